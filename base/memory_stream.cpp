// MemoryStream. Invariants: after every write, Position <= capacity, and
// the bytes a read returns lie below both Size and the capacity (they can
// differ after Close, which drops the buffer but keeps Size).
#include "base/memory_stream.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "base/clr_exceptions.h"
#include "base/rtl_exception.h"

namespace tavrin {

namespace {
[[noreturn]] void BadArgument(const char* what) { throw ArgumentException(std::string(what)); }
}  // namespace

MemoryStream::MemoryStream(int32_t Capacity) {
  if (Capacity < 0) BadArgument("Capacity must not be negative");
  buffer_.assign(static_cast<size_t>(Capacity), 0);
}

// Swapping with a temporary releases the storage, whereas clear() could keep the allocation.
void MemoryStream::Close() { TBytes().swap(buffer_); }

// Growing by half keeps repeated small writes from reallocating each time. With capacity 100,
// asking for 120 gives 150 and asking for 400 gives exactly 400; from capacity 0 the result is n
// itself. The sum is done in 64 bits, so it cannot overflow before it is capped at the int32
// maximum.
void MemoryStream::EnsureCapacity(int64_t n) {
  int64_t cap = Capacity();
  if (cap >= n) return;
  if (n > std::numeric_limits<int32_t>::max()) throw EOutOfMemory("Memory stream too large");
  int64_t grown = std::min<int64_t>(cap + cap / 2, std::numeric_limits<int32_t>::max());
  buffer_.resize(static_cast<size_t>(std::max(grown, n)), 0);
}

void MemoryStream::SetSize(int32_t Value) {
  if (Value < 0) BadArgument("Size must not be negative");
  EnsureCapacity(Value);
  size_ = Value;
}

// A negative Value is stored as it is. Reads and writes then do nothing and ToArray is empty until
// the position is set again.
void MemoryStream::SetPosition(int32_t Value) {
  if (Value > size_) SetSize(Value);
  position_ = Value;
}

void MemoryStream::Write(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  if (Count < 1 || position_ < 0) return;
  // Both values are known to be non-negative here, and adding them as 64-bit numbers keeps a large
  // Offset plus Count from wrapping past the check.
  if (Offset < 0 || static_cast<uint64_t>(Offset) + static_cast<uint64_t>(Count) > Buffer.size())
    BadArgument("Offset and count must lie within the buffer");
  Write(static_cast<const void*>(Buffer.data()), Offset, Count);
}

void MemoryStream::Write(const void* Buffer, int32_t Offset, int32_t Count) {
  if (Count < 1 || position_ < 0) return;
  if (!Buffer || Offset < 0) BadArgument("Offset and count must lie within the buffer");
  int64_t end = static_cast<int64_t>(position_) + Count;
  if (end > std::numeric_limits<int32_t>::max()) throw EOutOfMemory("Memory stream too large");
  // The source may lie in this stream's own buffer (GetBuffer), which growing
  // moves: keep it as an index into the buffer until the copy.
  const uint8_t* src = static_cast<const uint8_t*>(Buffer) + Offset;
  const uint8_t* own = buffer_.data();
  // std::less and std::less_equal order pointers into unrelated arrays, which the built-in
  // operators do not guarantee.
  bool inside = !buffer_.empty() && std::less_equal<const uint8_t*>()(own, src) &&
                std::less<const uint8_t*>()(src, own + buffer_.size());
  size_t ownIndex = inside ? static_cast<size_t>(src - own) : 0;
  if (end > size_)
    SetSize(static_cast<int32_t>(end));
  else
    EnsureCapacity(end);  // after Close, Size can exceed the capacity
  if (inside) src = buffer_.data() + ownIndex;
  // Source and destination can overlap when the data comes from this stream's own buffer, so
  // memcpy would not do.
  std::memmove(buffer_.data() + position_, src, static_cast<size_t>(Count));
  position_ = static_cast<int32_t>(end);
}

void MemoryStream::WriteByte(uint8_t Value) { Write(&Value, 0, 1); }

// Callers rule out a negative position first: with position -1 and 10 bytes held, the subtraction
// would give 11. After Close the capacity is 0, so nothing is readable whatever Size says.
int32_t MemoryStream::Readable() const noexcept {
  int32_t end = std::min(size_, Capacity());
  return position_ < end ? end - position_ : 0;
}

int32_t MemoryStream::Read(TBytes& Buffer, int32_t Offset, int32_t Count) {
  if (position_ < 0 || Count < 1) return 0;
  if (Offset < 0 || static_cast<uint64_t>(Offset) + static_cast<uint64_t>(Count) > Buffer.size())
    BadArgument("Offset and count must lie within the buffer");
  return Read(static_cast<void*>(Buffer.data()), Offset, Count);
}

int32_t MemoryStream::Read(void* Buffer, int32_t Offset, int32_t Count) {
  if (position_ < 0 || Count < 1) return 0;
  if (!Buffer || Offset < 0) BadArgument("Offset and count must lie within the buffer");
  // Readable never gives less than 0 here, so at the end n is 0 and the position stays.
  int32_t n = std::min(Count, Readable());
  if (n > 0) std::memmove(static_cast<uint8_t*>(Buffer) + Offset, buffer_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int32_t MemoryStream::ReadByte() {
  if (position_ < 0 || Readable() < 1) return -1;
  return buffer_[static_cast<size_t>(position_++)];
}

TBytes MemoryStream::ToArray() const {
  // The length is also cut to the capacity, so after Close the result is empty even though the
  // position is kept.
  size_t n = position_ > 0 ? std::min(static_cast<size_t>(position_), buffer_.size()) : 0;
  return TBytes(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(n));
}

int32_t MemoryStream::Seek(int64_t Offset, int32_t Origin) {
  // Offsets are clamped before the arithmetic so that no sum overflows.
  constexpr int64_t kLimit = int64_t{1} << 40;
  // The limit is far outside the int32 range, so an Offset cut here would have ended at 0 or Size
  // anyway.
  Offset = std::clamp<int64_t>(Offset, -kLimit, kLimit);
  int64_t target = position_;
  switch (Origin) {
    case 0: target = Offset; break;
    case 1: target = static_cast<int64_t>(position_) + Offset; break;
    // The offset counts backwards: with Size 10, Offset 3 gives 7, and a negative Offset is
    // clamped to 10.
    case 2: target = static_cast<int64_t>(size_) - Offset; break;
    default: break;
  }
  // The clamp applies to an unknown Origin too: if SetSize cut Size to 4 while the position was 9,
  // the position becomes 4.
  position_ = static_cast<int32_t>(std::clamp<int64_t>(target, 0, size_));
  return position_;
}

}  // namespace tavrin
