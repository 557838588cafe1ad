// TStringHeap: small reference-counted buffers for values a record keeps
// outside its buffer (dtExtString, dtExtWideString, dtExtVarBytes). A buffer
// is a 6-byte header (signed 32-bit size, 16-bit reference word) followed by
// the data; callers hold the data address. Buffers of up to 2000 bytes are
// carved from 16 KiB blocks and recycled through 250 free lists by 8-byte
// size class; larger ones are separate allocations.
// Invariants: the reference word is 100 + references (101 when handed out,
// 100 while in a free list); a free buffer's first 8 data bytes link to the
// next free buffer of its class. With ThreadSafety on, every operation that
// reads or writes a reference word or the lists (AddRefStr included) runs
// under the heap's lock.
#pragma once

#include <cstdint>
#include <memory>

#include "base/rtl_threads.h"
#include "base/rtl_types.h"

namespace tavrin {

inline constexpr int32_t StrBlockDataSize = 16376;  // data area of a heap block
inline constexpr int32_t StrBlockAllocSize = 16384; // link + data area
inline constexpr int32_t StrHeapSmallClasses = 250; // classes of 8 .. 2000 bytes
inline constexpr int32_t StrHeapBufHeaderSize = 6;  // size (4) + reference word (2)
inline constexpr uint16_t StrHeapRefFree = 100;

class TStringHeap {
 public:
  TStringHeap();
  TStringHeap(const TStringHeap&) = delete;
  TStringHeap& operator=(const TStringHeap&) = delete;
  ~TStringHeap();

  // At least Size data bytes with one reference; null for Size <= 0.
  void* NewBuf(int32_t Size);
  // Drops one reference; the last one frees the buffer. Null is ignored.
  void DisposeBuf(void* Buf);
  // Adds one reference. Null is ignored.
  void AddRefStr(void* Buf);

  // Copies Len bytes (measured up to the zero byte when negative) and a zero
  // byte into a new buffer; null Str gives null.
  char* AllocStr(const char* Str, int32_t Len = -1);
  // Drops trailing zero bytes and blanks first; Len becomes the kept length.
  char* AllocTrimmedStr(const char* Str, int32_t& Len);
  // As AllocStr for 16-bit characters (2 x Len + 2 bytes).
  WideChar* AllocWideStr(const WideChar* Str, int32_t Len = -1);
  WideChar* AllocTrimmedWideStr(const WideChar* Str, int32_t& Len);

  // Frees every block at once; separately allocated large buffers stay with
  // their owners. Nothing while Empty.
  void Clear();
  // Creates (true) or frees (false) the lock. Switch it while no other
  // thread uses the heap (before a background fetch starts, after it ends).
  void SetThreadSafety(bool Value);

  bool Empty() const noexcept { return empty_; }
  bool HasLargeBuffers() const noexcept { return hasLargeBuffers_; }
  bool ThreadSafety() const noexcept { return threadSafety_; }
  int32_t FreeSpace() const noexcept { return freeSpace_; }

  // Header fields of a buffer handed out by a heap.
  static int32_t BufSize(const void* Buf) noexcept;
  static uint16_t BufRefWord(const void* Buf) noexcept;

 private:
  class Guard;
  void* NewBufLocked(int32_t Size);
  void* NewBlock();
  void PushSmall(uint8_t* Buf, int32_t Class) noexcept;

  uint8_t* smallTab_[StrHeapSmallClasses + 1] = {};  // index 1..250: data addresses
  int32_t freeSpace_ = StrBlockDataSize;
  void* root_ = nullptr;  // newest block; its first 8 bytes link to the older one
  bool empty_ = true;
  bool hasLargeBuffers_ = false;
  bool threadSafety_ = false;
  std::unique_ptr<TCriticalSection> lock_;
};

}  // namespace tavrin
