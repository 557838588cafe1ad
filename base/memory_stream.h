// MemoryStream: a byte stream over a growable byte array, in the style of a
// managed class library (the run-time's TStream family is separate). The
// buffer's length is the capacity; Size is the logical end. Reads and
// seeks from the end are bounded by Size, so bytes that lie in the buffer
// past the logical end (spare capacity, or data cut off by SetSize) are never
// returned. Writes make room first, so a write never leaves the buffer.
#pragma once

#include <cstdint>

#include "base/rtl_types.h"

namespace tavrin {

class MemoryStream {
 public:
  // Create(Capacity): Position and Size 0.
  explicit MemoryStream(int32_t Capacity = 0);
  static MemoryStream Create(int32_t Capacity) { return MemoryStream(Capacity); }

  // Empties the buffer (capacity 0); Position and Size stay as they were.
  void Close();

  int32_t GetSize() const noexcept { return size_; }
  // Grows the buffer when needed and sets Size (shrinking too).
  void SetSize(int32_t Value);
  int32_t GetPosition() const noexcept { return position_; }
  // Past Size, Size is raised to Value first.
  void SetPosition(int32_t Value);
  int32_t Capacity() const noexcept { return static_cast<int32_t>(buffer_.size()); }

  // Count bytes of Buffer from Offset; Count < 1 or a negative Position
  // writes nothing. Offset and Count must lie within Buffer.
  void Write(const TBytes& Buffer, int32_t Offset, int32_t Count);
  // Raw form: the caller vouches that Buffer holds Offset + Count bytes.
  void Write(const void* Buffer, int32_t Offset, int32_t Count);
  void WriteByte(uint8_t Value);

  // Up to Count bytes from Position, never past Size; returns the count.
  // Offset + Count must lie within Buffer.
  int32_t Read(TBytes& Buffer, int32_t Offset, int32_t Count);
  int32_t Read(void* Buffer, int32_t Offset, int32_t Count);
  // The byte at Position (Position then advances), or -1 at or past the
  // end, where Position stays.
  int32_t ReadByte();

  // The buffer itself (its length is the capacity).
  TBytes& GetBuffer() noexcept { return buffer_; }
  const TBytes& GetBuffer() const noexcept { return buffer_; }
  // A copy of the first Position bytes (Position, not Size).
  TBytes ToArray() const;

  // Origin 0: from the start, 1: from Position, 2: back from Size; any other
  // Origin keeps Position. The result is clamped to 0 .. Size.
  int32_t Seek(int64_t Offset, int32_t Origin);

 private:
  // Grows the buffer to hold n bytes: to capacity + capacity div 2, or to n
  // when that is still smaller.
  void EnsureCapacity(int64_t n);
  int32_t Readable() const noexcept;

  TBytes buffer_;
  int32_t position_ = 0;
  int32_t size_ = 0;
};

}  // namespace tavrin
