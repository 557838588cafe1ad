// Argon2d, Argon2i and Argon2id (see argon2.h). The lanes are filled slice by
// slice, each slice lane after lane, so that a segment only references
// blocks of finished segments of other lanes exactly as a parallel filling
// would; the tags are therefore those of any RFC 9106 implementation.
#include "pki/keys/argon2.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#include "base/clr_exceptions.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/kq_utils.h"

namespace tavrin {

namespace {

constexpr uint32_t kVersion = 0x13;
constexpr uint32_t kSlices = 4;  // synchronisation points per pass
constexpr uint32_t kAddressesPerBlock = TArgon2Block::kWords;
constexpr int32_t kMaxHashLength = 1024;
// RFC 9106 asks for tags of at least 4 bytes; below that no other
// implementation gives a tag to compare with.
constexpr int32_t kMinHashLength = 4;
// Two blocks per slice: with one, the first segment of a lane computes
// nothing and later ones overwrite their own reference.
constexpr int64_t kMinLaneBlocks = 2 * kSlices;

std::atomic<argon2_testing::TLaneAllocationHook> g_allocation_hook{nullptr};
std::atomic<argon2_testing::TLaneReleaseHook> g_release_hook{nullptr};

// The multiplication that hardens BLAKE2b's G against trade-offs.
inline uint64_t LowProduct2(uint64_t x, uint64_t y) { return 2 * (x & 0xffffffffu) * (y & 0xffffffffu); }

inline void BlaMkaG(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d) {
  a = a + b + LowProduct2(a, b);
  d = std::rotr(d ^ a, 32);
  c = c + d + LowProduct2(c, d);
  b = std::rotr(b ^ c, 24);
  a = a + b + LowProduct2(a, b);
  d = std::rotr(d ^ a, 16);
  c = c + d + LowProduct2(c, d);
  b = std::rotr(b ^ c, 63);
}

// One BLAKE2b round over sixteen words, with BlaMkaG.
inline void Permute(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3, uint64_t& v4, uint64_t& v5,
                    uint64_t& v6, uint64_t& v7, uint64_t& v8, uint64_t& v9, uint64_t& v10, uint64_t& v11,
                    uint64_t& v12, uint64_t& v13, uint64_t& v14, uint64_t& v15) {
  BlaMkaG(v0, v4, v8, v12);
  BlaMkaG(v1, v5, v9, v13);
  BlaMkaG(v2, v6, v10, v14);
  BlaMkaG(v3, v7, v11, v15);
  BlaMkaG(v0, v5, v10, v15);
  BlaMkaG(v1, v6, v11, v12);
  BlaMkaG(v2, v7, v8, v13);
  BlaMkaG(v3, v4, v9, v14);
}

// The block as an 8 x 8 matrix of 16-byte registers: row r is words
// 16r .. 16r+15.
void RoundRows(TArgon2Block& b) {
  for (size_t r = 0; r < 8; ++r) {
    uint64_t* w = b.Words + 16 * r;
    Permute(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13], w[14],
            w[15]);
  }
}

// Column c is registers c, c+8, ..., c+56: words 2c, 2c+1, 2c+16, 2c+17, ...
void RoundColumns(TArgon2Block& b) {
  for (size_t c = 0; c < 8; ++c) {
    uint64_t* w = b.Words + 2 * c;
    Permute(w[0], w[1], w[16], w[17], w[32], w[33], w[48], w[49], w[64], w[65], w[80], w[81], w[96], w[97],
            w[112], w[113]);
  }
}

void LoadBlock(TArgon2Block& b, const uint8_t* bytes) {
  for (size_t i = 0; i < TArgon2Block::kWords; ++i) b.Words[i] = GetUInt64LE(bytes, 8 * i);
}

void StoreBlock(uint8_t* bytes, const TArgon2Block& b) {
  for (size_t i = 0; i < TArgon2Block::kWords; ++i) PutUInt64LE(b.Words[i], bytes, 8 * i);
}

void HashLE32(THash_Blake2b& h, uint32_t v) {
  uint8_t b[4];
  PutUInt32LE(v, b, 0);
  h.HashCore(b, 0, 4);
}

void HashField(THash_Blake2b& h, const TBytes& field) {
  HashLE32(h, static_cast<uint32_t>(field.size()));
  h.HashCore(field.data(), 0, static_cast<int64_t>(field.size()));
}

// Finishes h into out (count bytes, at most its digest size) and wipes the
// digest's own copy.
void TakeDigest(THash_Blake2b& h, uint8_t* out, size_t count) {
  TBytes digest = h.HashFinal();
  std::memcpy(out, digest.data(), count);
  SecureZero(digest.data(), digest.size());
}

[[noreturn]] void RaiseArgon2(const char* message) { throw InvalidOperationException(message); }

}  // namespace

namespace argon2_detail {

void BeforeLaneAllocation(size_t count) {
  if (auto hook = g_allocation_hook.load(std::memory_order_relaxed)) hook(count);
}

void WipeLaneMemory(void* p, size_t count) noexcept {
  SecureZero(p, count);
  if (auto hook = g_release_hook.load(std::memory_order_relaxed)) hook(p, count);
}

}  // namespace argon2_detail

namespace argon2_testing {

void SetLaneAllocationHook(TLaneAllocationHook hook) { g_allocation_hook.store(hook); }
void SetLaneReleaseHook(TLaneReleaseHook hook) { g_release_hook.store(hook); }

}  // namespace argon2_testing

// ---------------------------------------------------------------------------
// TArgon2

const TArgon2Block TArgon2::ZeroBlock = {};

TArgon2::TArgon2(int32_t HashLength) : HashLength(HashLength) {}

TArgon2::~TArgon2() {
  ReleaseWorkMemory();
  SecureZero(Secret.data(), Secret.size());
}

void TArgon2::CompressXor(TArgon2Block& Dest, const TArgon2Block& X, const TArgon2Block& Y,
                          TArgon2Block& Work) {
  // Work := R = X xor Y before Dest changes, so Dest may alias X or Y.
  for (size_t i = 0; i < TArgon2Block::kWords; ++i) Work.Words[i] = X.Words[i] ^ Y.Words[i];
  for (size_t i = 0; i < TArgon2Block::kWords; ++i) Dest.Words[i] ^= Work.Words[i];
  RoundRows(Work);
  RoundColumns(Work);
  for (size_t i = 0; i < TArgon2Block::kWords; ++i) Dest.Words[i] ^= Work.Words[i];
}

void TArgon2::HashPrime(uint8_t* Out, uint32_t OutLength, const uint8_t* In, size_t InLength) {
  constexpr uint32_t kFull = 64;  // BLAKE2b's longest digest
  constexpr uint32_t kHalf = kFull / 2;
  THash_Blake2b h;
  h.SetDigestSize(static_cast<int>(OutLength <= kFull ? OutLength : kFull));
  HashLE32(h, OutLength);
  h.HashCore(In, 0, static_cast<int64_t>(InLength));
  if (OutLength <= kFull) {
    TakeDigest(h, Out, OutLength);
    return;
  }
  // V1 := H(LE32(T) || In), V(i+1) := H(V(i)); the first half of each V goes
  // out while more than one full digest remains, then the rest in one piece.
  uint8_t v[kFull];
  TakeDigest(h, v, kFull);
  uint32_t remaining = OutLength;
  for (;;) {
    std::memcpy(Out, v, kHalf);
    Out += kHalf;
    remaining -= kHalf;
    if (remaining <= kFull) break;
    h.SetDigestSize(kFull);
    h.HashCore(v, 0, kFull);
    TakeDigest(h, v, kFull);
  }
  h.SetDigestSize(static_cast<int>(remaining));
  h.HashCore(v, 0, kFull);
  TakeDigest(h, Out, remaining);
  SecureZero(v, sizeof v);
}

void TArgon2::Hash(TBytes& Tag, const TBytes& Password) {
  Validate();
  struct Cleanup {
    TArgon2& self;
    ~Cleanup() { self.ReleaseWorkMemory(); }
  } cleanup{*this};
  ComputeH0(Password);
  InitLanes();
  const auto passes = static_cast<uint32_t>(Iterations);
  const auto lanes = static_cast<uint32_t>(DegreeOfParallelism);
  for (uint32_t pass = 0; pass < passes; ++pass)
    for (uint32_t slice = 0; slice < kSlices; ++slice)
      for (uint32_t lane = 0; lane < lanes; ++lane) FillSegment(pass, slice, lane);
  Finalize(Tag);
}

void TArgon2::Validate() const {
  if (HashLength > kMaxHashLength)
    RaiseArgon2("Current implementation of Argon2 only supports generating up to 1024 bytes");
  if (HashLength < kMinHashLength)
    RaiseArgon2("Argon2 requires at least 4 bytes of output (HashLength >= 4)");
  if (Iterations < 1) RaiseArgon2("Cannot perform an Argon2 Hash with out at least 1 iteration");
  if (MemorySize < 4) RaiseArgon2("Argon2 requires a minimum of 4kB of memory (MemorySize >= 4)");
  if (DegreeOfParallelism < 1) RaiseArgon2("Argon2 requires at least 1 thread (DegreeOfParallelism)");
  // m' / p = 4 * floor(m / 4p) is at least kMinLaneBlocks exactly when m is
  // at least kMinLaneBlocks * p.
  if (static_cast<int64_t>(MemorySize) < kMinLaneBlocks * DegreeOfParallelism)
    RaiseArgon2("Memory should be enough to provide at least 4 blocks per DegreeOfParallelism");
}

void TArgon2::ComputeH0(const TBytes& Password) {
  THash_Blake2b h;  // 64-byte digest
  HashLE32(h, static_cast<uint32_t>(DegreeOfParallelism));
  HashLE32(h, static_cast<uint32_t>(HashLength));
  HashLE32(h, static_cast<uint32_t>(MemorySize));
  HashLE32(h, static_cast<uint32_t>(Iterations));
  HashLE32(h, kVersion);
  HashLE32(h, GetType());
  HashField(h, Password);
  HashField(h, Salt);
  HashField(h, Secret);
  HashField(h, AssociatedData);
  TakeDigest(h, h0_, 64);
}

void TArgon2::InitLanes() {
  const auto p = static_cast<uint64_t>(DegreeOfParallelism);
  const uint64_t q = kSlices * (static_cast<uint64_t>(MemorySize) / (kSlices * p));
  MemorySize = static_cast<int32_t>(q * p);  // m' <= m
  lane_length_ = static_cast<uint32_t>(q);
  segment_length_ = lane_length_ / kSlices;
  Lanes.clear();
  Lanes.reserve(p);
  // Each lane is made and seeded before the next is taken from the heap, so
  // a failing allocation leaves seeded lanes behind to be wiped.
  for (uint32_t l = 0; l < p; ++l) {
    TArgon2Lane& lane = Lanes.emplace_back(q);  // zero blocks
    PutUInt32LE(l, h0_, 68);
    for (uint32_t i = 0; i < 2; ++i) {
      PutUInt32LE(i, h0_, 64);
      HashPrime(block_bytes_, TArgon2Block::kBytes, h0_, sizeof h0_);
      LoadBlock(lane[i], block_bytes_);
    }
  }
}

uint32_t TArgon2::ReferenceIndex(uint32_t Pass, uint32_t Slice, uint32_t Index, bool SameLane,
                                 uint32_t J1) const {
  const uint64_t s = segment_length_;
  const uint64_t q = lane_length_;
  // The blocks that may be referenced: in the first pass those of the
  // slices before this one, in later passes the whole lane but the current
  // slice; in the own lane also this segment's blocks before the previous
  // one; in another lane the last of them is left out while a segment's
  // first block is made.
  const uint64_t finished = Pass == 0 ? Slice * s : q - s;
  const uint64_t area = SameLane ? finished + Index - 1 : finished - (Index == 0 ? 1 : 0);
  const uint64_t start = (Pass != 0 && Slice != kSlices - 1) ? (Slice + 1) * s : 0;
  const uint64_t x = (static_cast<uint64_t>(J1) * J1) >> 32;
  const uint64_t y = (area * x) >> 32;
  return static_cast<uint32_t>((start + area - 1 - y) % q);
}

void TArgon2::FillSegment(uint32_t Pass, uint32_t Slice, uint32_t Lane) {
  TIntfPtr<IArgon2PseudoRands> rands;
  CreatePseudoRands(rands, Lanes, segment_length_, Pass, Lane, Slice);
  const bool firstSlice = Pass == 0 && Slice == 0;
  const auto lanes = static_cast<uint32_t>(DegreeOfParallelism);
  TArgon2Lane& own = Lanes[Lane];
  for (uint32_t j = firstSlice ? 2 : 0; j < segment_length_; ++j) {
    const uint32_t c = Slice * segment_length_ + j;
    const uint32_t prev = c == 0 ? lane_length_ - 1 : c - 1;
    const uint64_t J = rands->GetRand(j, Lane, prev);
    const auto J1 = static_cast<uint32_t>(J);
    const auto J2 = static_cast<uint32_t>(J >> 32);
    const uint32_t refLane = firstSlice ? Lane : J2 % lanes;
    const uint32_t refIndex = ReferenceIndex(Pass, Slice, j, refLane == Lane, J1);
    // The first pass finds zero blocks here, so XOR-ing in writes G itself.
    CompressXor(own[c], own[prev], Lanes[refLane][refIndex], work_);
  }
}

void TArgon2::Finalize(TBytes& Tag) {
  TArgon2Block& c = work_;
  c = Lanes[0][lane_length_ - 1];
  for (size_t l = 1; l < Lanes.size(); ++l)
    for (size_t i = 0; i < TArgon2Block::kWords; ++i) c.Words[i] ^= Lanes[l][lane_length_ - 1].Words[i];
  StoreBlock(block_bytes_, c);
  TBytes tag(static_cast<size_t>(HashLength));
  HashPrime(tag.data(), static_cast<uint32_t>(HashLength), block_bytes_, sizeof block_bytes_);
  Tag.swap(tag);
  SecureZero(tag.data(), tag.size());  // whatever Tag held before
}

void TArgon2::ReleaseWorkMemory() noexcept {
  SecureZero(h0_, sizeof h0_);
  SecureZero(&work_, sizeof work_);
  SecureZero(block_bytes_, sizeof block_bytes_);
  TArgon2LaneArray().swap(Lanes);  // the allocator wipes each lane
}

// ---------------------------------------------------------------------------
// The variants

void TArgon2d::CreatePseudoRands(TIntfPtr<IArgon2PseudoRands>& Rands, TArgon2LaneArray& Lanes,
                                 uint32_t /*SegmentLength*/, uint32_t /*Pass*/, uint32_t /*Lane*/,
                                 uint32_t /*Slice*/) {
  Rands = MakeIntf<TPseudoRandsArgon2d>(Lanes);
}

void TArgon2i::CreatePseudoRands(TIntfPtr<IArgon2PseudoRands>& Rands, TArgon2LaneArray& /*Lanes*/,
                                 uint32_t SegmentLength, uint32_t Pass, uint32_t Lane, uint32_t Slice) {
  Rands = MakeIntf<TPseudoRandsArgon2i>(SegmentLength, Pass, Lane, Slice, static_cast<uint32_t>(MemorySize),
                                        static_cast<uint32_t>(Iterations), GetType());
}

void TArgon2id::CreatePseudoRands(TIntfPtr<IArgon2PseudoRands>& Rands, TArgon2LaneArray& Lanes,
                                  uint32_t SegmentLength, uint32_t Pass, uint32_t Lane, uint32_t Slice) {
  if (Pass == 0 && Slice < kSlices / 2)
    TArgon2i::CreatePseudoRands(Rands, Lanes, SegmentLength, Pass, Lane, Slice);
  else
    Rands = MakeIntf<TPseudoRandsArgon2d>(Lanes);
}

// ---------------------------------------------------------------------------
// Pseudo-random values

TPseudoRandsArgon2i::TPseudoRandsArgon2i(uint32_t SegmentLength, uint32_t Pass, uint32_t Lane,
                                         uint32_t Slice, uint32_t MemoryBlocks, uint32_t Iterations,
                                         uint32_t Type)
    : values_(SegmentLength) {
  TArgon2Block input = {};
  input.Words[0] = Pass;
  input.Words[1] = Lane;
  input.Words[2] = Slice;
  input.Words[3] = MemoryBlocks;
  input.Words[4] = Iterations;
  input.Words[5] = Type;
  uint64_t& counter = input.Words[6];
  TArgon2Block inner = {}, address = {}, work = {};
  for (uint32_t i = 0; i < SegmentLength; ++i) {
    if (i % kAddressesPerBlock == 0) {
      ++counter;
      inner = {};
      TArgon2::CompressXor(inner, TArgon2::ZeroBlock, input, work);
      address = {};
      TArgon2::CompressXor(address, TArgon2::ZeroBlock, inner, work);
    }
    values_[i] = address.Words[i % kAddressesPerBlock];
  }
  SecureZero(&inner, sizeof inner);
  SecureZero(&address, sizeof address);
  SecureZero(&work, sizeof work);
}

TPseudoRandsArgon2i::~TPseudoRandsArgon2i() { SecureZero(values_.data(), values_.size() * sizeof(uint64_t)); }

uint64_t TPseudoRandsArgon2i::GetRand(uint32_t Index, uint32_t /*Lane*/, uint32_t /*PreviousIndex*/) {
  return values_[Index];
}

uint64_t TPseudoRandsArgon2d::GetRand(uint32_t /*Index*/, uint32_t Lane, uint32_t PreviousIndex) {
  return lanes_[Lane][PreviousIndex].Words[0];
}

}  // namespace tavrin
