// Argon2 password hashing (RFC 9106, version 0x13): the abstract TArgon2 and
// its variants TArgon2d (data-dependent references), TArgon2i
// (data-independent references) and TArgon2id (Argon2i's references for the
// first half of the first pass, Argon2d's afterwards), with the two sources
// of a segment's pseudo-random values behind IArgon2PseudoRands.
//
// Invariants: the lanes are filled one after another on the caller's thread;
// DegreeOfParallelism only fixes their number. Every lane block lives in
// memory from TArgon2LaneAllocator, which overwrites it with zeros before it
// goes back to the heap, and Hash releases the lanes, H0 and its scratch
// buffers before it returns, on success and on failure alike. Hash refuses
// lanes of fewer than 8 blocks (memory below 8 KiB per lane), which no other
// Argon2 accepts, so every tag it gives is a standard one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/rtl_classes.h"
#include "base/rtl_intf.h"
#include "base/rtl_types.h"

namespace tavrin {

// One 1024-byte memory block as 128 64-bit words; the block's bytes are the
// words in little-endian order.
struct TArgon2Block {
  static constexpr size_t kWords = 128;
  static constexpr size_t kBytes = kWords * 8;
  uint64_t Words[kWords];
};

namespace argon2_detail {
// Runs the test hook, if one is set, before count bytes of lane memory are
// taken from the heap.
void BeforeLaneAllocation(size_t count);
// Overwrites count bytes at p with zeros and reports the release to the
// test hook, if one is set.
void WipeLaneMemory(void* p, size_t count) noexcept;
}  // namespace argon2_detail

// Heap memory that is wiped before release, for the lanes.
template <class T>
class TArgon2LaneAllocator {
 public:
  using value_type = T;
  TArgon2LaneAllocator() noexcept = default;
  template <class U>
  TArgon2LaneAllocator(const TArgon2LaneAllocator<U>&) noexcept {}  // NOLINT

  T* allocate(size_t count) {
    argon2_detail::BeforeLaneAllocation(count * sizeof(T));
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* p, size_t count) noexcept;

  template <class U>
  bool operator==(const TArgon2LaneAllocator<U>&) const noexcept {
    return true;
  }
};

using TArgon2Lane = std::vector<TArgon2Block, TArgon2LaneAllocator<TArgon2Block>>;
using PArgon2Lane = TArgon2Lane*;
using TArgon2LaneArray = std::vector<TArgon2Lane>;

template <class T>
void TArgon2LaneAllocator<T>::deallocate(T* p, size_t count) noexcept {
  argon2_detail::WipeLaneMemory(p, count * sizeof(T));
  std::allocator<T>().deallocate(p, count);
}

// The pseudo-random values J1 || J2 of one segment.
class IArgon2PseudoRands : public virtual IInterface {
 public:
  // The value for the segment's Index-th block of lane Lane, whose previous
  // block is block PreviousIndex of that lane.
  virtual uint64_t GetRand(uint32_t Index, uint32_t Lane, uint32_t PreviousIndex) = 0;
};

class TArgon2 : public TObject {
 public:
  TAVRIN_CLASS(TArgon2, TObject)
  ~TArgon2() override;
  TArgon2(const TArgon2&) = delete;
  TArgon2& operator=(const TArgon2&) = delete;

  // The y of RFC 9106: 0 for Argon2d, 1 for Argon2i, 2 for Argon2id.
  virtual uint32_t GetType() const = 0;
  // The source of the pseudo-random values of segment (Pass, Lane, Slice).
  virtual void CreatePseudoRands(TIntfPtr<IArgon2PseudoRands>& Rands, TArgon2LaneArray& Lanes,
                                 uint32_t SegmentLength, uint32_t Pass, uint32_t Lane,
                                 uint32_t Slice) = 0;

  // Tag := the HashLength-byte Argon2 tag of Password under the parameters
  // below. Raises InvalidOperationException for parameters out of range
  // (nothing changes then); replaces MemorySize by the memory actually used,
  // 4p * floor(m / 4p) KiB.
  void Hash(TBytes& Tag, const TBytes& Password);

  // G(X, Y) of RFC 9106 XORed into Dest. Dest may be X or Y; Work is
  // scratch that ends up holding P(X xor Y).
  static void CompressXor(TArgon2Block& Dest, const TArgon2Block& X, const TArgon2Block& Y,
                          TArgon2Block& Work);
  // H' of RFC 9106: the first OutLength bytes of the variable-length
  // BLAKE2b over LE32(OutLength) || In, into Out.
  static void HashPrime(uint8_t* Out, uint32_t OutLength, const uint8_t* In, size_t InLength);

  TBytes AssociatedData;  // X; empty unless set
  TBytes Salt;            // S
  TBytes Secret;          // K; empty unless set, wiped with the object
  int32_t DegreeOfParallelism = 0;  // p, the number of lanes
  int32_t MemorySize = 0;           // m in KiB; m' after Hash
  int32_t Iterations = 0;           // t, the number of passes
  const int32_t HashLength;         // T, bytes of tag

  static const TArgon2Block ZeroBlock;

 protected:
  explicit TArgon2(int32_t HashLength);

  TArgon2LaneArray Lanes;

 private:
  void Validate() const;
  void ComputeH0(const TBytes& Password);
  void InitLanes();
  void FillSegment(uint32_t Pass, uint32_t Slice, uint32_t Lane);
  uint32_t ReferenceIndex(uint32_t Pass, uint32_t Slice, uint32_t Index, bool SameLane,
                          uint32_t J1) const;
  void Finalize(TBytes& Tag);
  // Wipes H0 and the scratch blocks and releases the lanes.
  void ReleaseWorkMemory() noexcept;

  uint32_t lane_length_ = 0;     // q, blocks per lane
  uint32_t segment_length_ = 0;  // q / 4
  // H0 followed by room for LE32(block index) || LE32(lane).
  uint8_t h0_[72] = {};
  // Scratch of CompressXor, and the byte form of a block for H'.
  TArgon2Block work_ = {};
  uint8_t block_bytes_[TArgon2Block::kBytes] = {};
};

class TArgon2d : public TArgon2 {
 public:
  TAVRIN_CLASS(TArgon2d, TArgon2)
  explicit TArgon2d(int32_t HashLength) : TArgon2(HashLength) {}
  uint32_t GetType() const override { return 0; }
  void CreatePseudoRands(TIntfPtr<IArgon2PseudoRands>& Rands, TArgon2LaneArray& Lanes,
                         uint32_t SegmentLength, uint32_t Pass, uint32_t Lane,
                         uint32_t Slice) override;
};

class TArgon2i : public TArgon2 {
 public:
  TAVRIN_CLASS(TArgon2i, TArgon2)
  explicit TArgon2i(int32_t HashLength) : TArgon2(HashLength) {}
  uint32_t GetType() const override { return 1; }
  void CreatePseudoRands(TIntfPtr<IArgon2PseudoRands>& Rands, TArgon2LaneArray& Lanes,
                         uint32_t SegmentLength, uint32_t Pass, uint32_t Lane,
                         uint32_t Slice) override;
};

class TArgon2id : public TArgon2i {
 public:
  TAVRIN_CLASS(TArgon2id, TArgon2i)
  explicit TArgon2id(int32_t HashLength) : TArgon2i(HashLength) {}
  uint32_t GetType() const override { return 2; }
  void CreatePseudoRands(TIntfPtr<IArgon2PseudoRands>& Rands, TArgon2LaneArray& Lanes,
                         uint32_t SegmentLength, uint32_t Pass, uint32_t Lane,
                         uint32_t Slice) override;
};

// Data-independent values, computed up front from the segment's position
// and the parameters: the words of the address blocks
// G(ZeroBlock, G(ZeroBlock, input block)), one block per 128 values.
class TPseudoRandsArgon2i : public TInterfacedObject, public IArgon2PseudoRands {
 public:
  TAVRIN_CLASS(TPseudoRandsArgon2i, TInterfacedObject)
  TPseudoRandsArgon2i(uint32_t SegmentLength, uint32_t Pass, uint32_t Lane, uint32_t Slice,
                      uint32_t MemoryBlocks, uint32_t Iterations, uint32_t Type);
  ~TPseudoRandsArgon2i() override;
  uint64_t GetRand(uint32_t Index, uint32_t Lane, uint32_t PreviousIndex) override;

 private:
  std::vector<uint64_t> values_;
};

// Data-dependent values: the first word of the previous block, read from
// the lanes at the moment of the call.
class TPseudoRandsArgon2d : public TInterfacedObject, public IArgon2PseudoRands {
 public:
  TAVRIN_CLASS(TPseudoRandsArgon2d, TInterfacedObject)
  explicit TPseudoRandsArgon2d(const TArgon2LaneArray& Lanes) : lanes_(Lanes) {}
  uint64_t GetRand(uint32_t Index, uint32_t Lane, uint32_t PreviousIndex) override;

 private:
  const TArgon2LaneArray& lanes_;
};

namespace argon2_testing {
// Test use only, from one thread; null removes a hook. The allocation hook
// runs before each piece of lane memory is taken from the heap and may
// throw to stand for an allocation failure; the release hook sees each
// piece just before it goes back to the heap, after the wipe.
using TLaneAllocationHook = void (*)(size_t count);
using TLaneReleaseHook = void (*)(const void* p, size_t count);
void SetLaneAllocationHook(TLaneAllocationHook hook);
void SetLaneReleaseHook(TLaneReleaseHook hook);
}  // namespace argon2_testing

}  // namespace tavrin
