// String heap. Buffer headers are read and written with unaligned moves at
// fixed offsets before the data address (size at -6, reference word at -2).
// A block whose tail is too short for another buffer is retired at once and
// the next request starts a new block, so a request never allocates memory
// it does not use and a failed allocation leaves the heap unchanged.
#include "memdata/string_heap.h"

#include <climits>
#include <cstring>
#include <mutex>

#include "base/byte_conv.h"
#include "base/rtl_exception.h"

namespace tavrin {

namespace {
// Both are negative because callers hold the address of the data, not of the header: the size
// fills bytes -6 to -3 and the reference word bytes -2 and -1.
constexpr int32_t SizeOffset = -6;
constexpr int32_t RefOffset = -2;
constexpr int32_t MinBufSpace = 14;  // smallest buffer (8) and its header (6)

void WriteHeader(uint8_t* data, int32_t size, uint16_t ref) noexcept {
  Marshal::WriteInt32(data, SizeOffset, size);
  Marshal::WriteUInt16(data, RefOffset, ref);
}
}  // namespace

// Takes the lock only while thread safety is on.
class TStringHeap::Guard {
 public:
  // The pointer is kept for the destructor, so the lock that was entered is the one that is left,
  // also when the guarded code throws.
  explicit Guard(TStringHeap& heap) : lock_(heap.lock_.get()) {
    if (lock_) lock_->Enter();
  }
  ~Guard() {
    if (lock_) lock_->Leave();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  TCriticalSection* lock_;
};

TStringHeap::TStringHeap() = default;

TStringHeap::~TStringHeap() { Clear(); }

int32_t TStringHeap::BufSize(const void* Buf) noexcept { return Marshal::ReadInt32(Buf, SizeOffset); }
uint16_t TStringHeap::BufRefWord(const void* Buf) noexcept { return Marshal::ReadUInt16(Buf, RefOffset); }

void* TStringHeap::NewBlock() {
  void* block = Marshal::AllocHGlobal(StrBlockAllocSize);
  // The first 8 bytes of a block link to the block before it, and Clear follows this chain. root_
  // itself is left for the caller to change.
  Marshal::WriteIntPtr(block, root_);
  return block;
}

void TStringHeap::PushSmall(uint8_t* Buf, int32_t Class) noexcept {
  // A free buffer stores the link to the next one in its own data, which is why no buffer is
  // smaller than 8 bytes.
  Marshal::WriteIntPtr(Buf, smallTab_[Class]);
  smallTab_[Class] = Buf;
}

void* TStringHeap::NewBuf(int32_t Size) {
  if (Size <= 0) return nullptr;
  Guard guard(*this);
  return NewBufLocked(Size);
}

void* TStringHeap::NewBufLocked(int32_t Size) {
  // Rounds up to units of 8 in 64 bits, so a Size close to INT32_MAX does not overflow. A Size of
  // 13 gives class 2, or 16 bytes.
  const int64_t n = (int64_t{Size} + 7) / 8;
  if (n > StrHeapSmallClasses) {
    auto* mem = static_cast<uint8_t*>(Marshal::AllocHGlobal(static_cast<size_t>(Size) + StrHeapBufHeaderSize));
    uint8_t* data = mem + StrHeapBufHeaderSize;
    WriteHeader(data, Size, StrHeapRefFree + 1);
    empty_ = false;
    hasLargeBuffers_ = true;
    return data;
  }
  const auto cls = static_cast<int32_t>(n);
  // A reused buffer keeps the size in its header; only the reference word changes, back to one
  // reference.
  if (uint8_t* data = smallTab_[cls]) {
    smallTab_[cls] = static_cast<uint8_t*>(Marshal::ReadIntPtr(data));
    Marshal::WriteUInt16(data, RefOffset, StrHeapRefFree + 1);
    empty_ = false;
    return data;
  }
  int32_t size = cls * 8;
  if (!root_) {
    root_ = NewBlock();
    freeSpace_ = StrBlockDataSize;
  } else if (freeSpace_ < size + StrHeapBufHeaderSize) {
    void* block = NewBlock();  // allocate first: a failure changes nothing
    // The rest of the old block becomes a free buffer: with 30 bytes left, (30 - 6) / 8 gives
    // class 3. The rest was too short for this request, so m is below cls and stays inside
    // smallTab_.
    const int32_t m = (freeSpace_ - StrHeapBufHeaderSize) / 8;
    if (m >= 1) {
      // Skips the 8-byte link, the part already handed out and the new header.
      uint8_t* tail = static_cast<uint8_t*>(root_) + 8 + (StrBlockDataSize - freeSpace_) + StrHeapBufHeaderSize;
      WriteHeader(tail, m * 8, StrHeapRefFree);
      PushSmall(tail, m);
    }
    root_ = block;
    freeSpace_ = StrBlockDataSize;
  }
  uint8_t* data = static_cast<uint8_t*>(root_) + 8 + (StrBlockDataSize - freeSpace_) + StrHeapBufHeaderSize;
  freeSpace_ -= size + StrHeapBufHeaderSize;
  if (freeSpace_ < MinBufSpace) {
    // Too little left for another buffer: give the whole multiple of 8 to
    // this one while it stays a small buffer, then retire the block.
    const int32_t extra = freeSpace_ / 8 * 8;
    // With 10 bytes left, a 16-byte buffer grows to 24. The header records the larger size, so
    // DisposeBuf later files it under class 3.
    if (size + extra <= StrHeapSmallClasses * 8) size += extra;
    freeSpace_ = 0;
  }
  WriteHeader(data, size, StrHeapRefFree + 1);
  empty_ = false;
  return data;
}

void TStringHeap::DisposeBuf(void* Buf) {
  if (!Buf) return;
  Guard guard(*this);
  auto* data = static_cast<uint8_t*>(Buf);
  const uint16_t ref = BufRefWord(data);
  if (ref <= StrHeapRefFree) throw EAssertionFailed("DisposeBuf failed");
  // Other holders remain, so only the count drops.
  if (ref > StrHeapRefFree + 1) {
    Marshal::WriteUInt16(data, RefOffset, static_cast<uint16_t>(ref - 1));
    return;
  }
  const int64_t n = (int64_t{BufSize(data)} + 7) / 8;
  if (n <= 0) throw EAssertionFailed("SmallTab in DisposeBuf failed");
  // Marked free before it joins the list, so disposing of it again is caught by the test above
  // while it waits there.
  Marshal::WriteUInt16(data, RefOffset, StrHeapRefFree);
  if (n <= StrHeapSmallClasses) {
    PushSmall(data, static_cast<int32_t>(n));
  } else {
    // The allocation began at the header, so that address must be given back.
    Marshal::FreeHGlobal(data - StrHeapBufHeaderSize);
  }
}

void TStringHeap::AddRefStr(void* Buf) {
  if (!Buf) return;
  Guard guard(*this);
  const uint16_t ref = BufRefWord(Buf);
  if (ref <= StrHeapRefFree) throw EAssertionFailed("AddRefStr failed");
  Marshal::WriteUInt16(Buf, RefOffset, static_cast<uint16_t>(ref + 1));
}

char* TStringHeap::AllocStr(const char* Str, int32_t Len) {
  if (!Str) return nullptr;
  if (Len < 0) Len = static_cast<int32_t>(std::strlen(Str));
  // Leaves room for the closing zero: Len + 1 must still fit in 32 bits.
  if (Len > INT32_MAX - 1) throw EOutOfMemory("Out of memory");
  auto* buf = static_cast<char*>(NewBuf(Len + 1));
  if (Len > 0) std::memmove(buf, Str, static_cast<size_t>(Len));
  buf[Len] = '\0';
  return buf;
}

char* TStringHeap::AllocTrimmedStr(const char* Str, int32_t& Len) {
  if (!Str) return nullptr;
  if (Len < 0) Len = static_cast<int32_t>(std::strlen(Str));
  while (Len > 0 && (Str[Len - 1] == ' ' || Str[Len - 1] == '\0')) --Len;
  // Len now holds the trimmed length and goes back to the caller: "ab  " passed with -1 returns 2.
  // A null Str leaves it unchanged.
  return AllocStr(Str, Len);
}

namespace {
int32_t WideLen(const WideChar* s) noexcept {
  int32_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}
}  // namespace

WideChar* TStringHeap::AllocWideStr(const WideChar* Str, int32_t Len) {
  if (!Str) return nullptr;
  if (Len < 0) Len = WideLen(Str);
  // Keeps 2 * Len + 2 within 32 bits: the largest Len, 1073741822, needs 2147483646 bytes.
  if (Len > (INT32_MAX - 2) / 2) throw EOutOfMemory("Out of memory");
  auto* buf = static_cast<WideChar*>(NewBuf(2 * Len + 2));
  if (Len > 0) std::memmove(buf, Str, static_cast<size_t>(Len) * 2);
  buf[Len] = 0;
  return buf;
}

WideChar* TStringHeap::AllocTrimmedWideStr(const WideChar* Str, int32_t& Len) {
  if (!Str) return nullptr;
  if (Len < 0) Len = WideLen(Str);
  while (Len > 0 && (Str[Len - 1] == u' ' || Str[Len - 1] == 0)) --Len;
  return AllocWideStr(Str, Len);
}

void TStringHeap::Clear() {
  Guard guard(*this);
  if (empty_) return;
  void* block = root_;
  while (block) {
    // The link lies inside the block, so it is read before the block is freed.
    void* older = Marshal::ReadIntPtr(block);
    Marshal::FreeHGlobal(block);
    block = older;
  }
  root_ = nullptr;
  freeSpace_ = StrBlockDataSize;
  // The free lists point into the blocks just released, so they must be emptied with them.
  for (auto& head : smallTab_) head = nullptr;
  empty_ = true;
  hasLargeBuffers_ = false;
}

void TStringHeap::SetThreadSafety(bool Value) {
  // Setting the current state again does nothing, so a lock in use is not replaced.
  if (Value == threadSafety_) return;
  if (Value) {
    if (lock_) throw EAssertionFailed("SetThreadSafety failed");
    lock_ = std::make_unique<TCriticalSection>();
  } else {
    lock_.reset();
  }
  threadSafety_ = Value;
}

}  // namespace tavrin
