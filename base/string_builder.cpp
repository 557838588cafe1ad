// String builder growth and editing. Growth rules, counted in units:
//   Append/AppendRange/AppendBuilder/AppendRepeated/Insert of N units: when
//     capacity - Length < N the buffer grows to N + Length + capacity div 2;
//   AppendChar: when Length >= capacity it grows to capacity div 2 + Length + 1;
//   SetLength(L): when capacity - Length < L (the whole new length, not the
//     difference) it grows to L + Length + capacity div 2.
// A grown buffer keeps its contents and zero-fills the new space; nothing
// ever shrinks it. Sizes stay within int32; a larger request is EOutOfMemory.
#include "base/string_builder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/clr_exceptions.h"
#include "base/rtl_exception.h"

namespace tavrin {

namespace {
[[noreturn]] void BadArgument(const char* what) { throw ArgumentException(std::string(what)); }
}  // namespace

template <typename CharT>
BasicKqStringBuilder<CharT>::BasicKqStringBuilder(int32_t Capacity) {
  // Checked before the cast below, since a negative value turned into size_t would become a huge
  // size.
  if (Capacity < 0) BadArgument("Capacity must not be negative");
  buffer_.assign(static_cast<size_t>(Capacity), CharT(0));
}

// Capacity is only a starting size, and a longer Value grows past it: Capacity 4 with 10 units
// gives a buffer of 10 + 0 + 2 = 12.
template <typename CharT>
BasicKqStringBuilder<CharT>::BasicKqStringBuilder(ViewType Value, int32_t Capacity)
    : BasicKqStringBuilder(Capacity) {
  Append(Value);
}

// A request no larger than the current buffer does nothing. Growing may move the buffer, so
// pointers taken from it earlier must be fetched again. The size check comes first, so a refused
// request leaves contents and length as they were.
template <typename CharT>
void BasicKqStringBuilder<CharT>::GrowTo(int64_t capacity) {
  if (capacity > std::numeric_limits<int32_t>::max()) throw EOutOfMemory("String builder too large");
  if (capacity > static_cast<int64_t>(buffer_.size())) buffer_.resize(static_cast<size_t>(capacity), CharT(0));
}

// The sums are done in 64 bits, so they cannot wrap before GrowTo checks the limit. With capacity
// 16, length 10 and n = 8, only 6 units are free, so the buffer grows to 8 + 10 + 8 = 26.
template <typename CharT>
void BasicKqStringBuilder<CharT>::GrowForAppend(int64_t n) {
  int64_t cap = Capacity();
  if (cap - length_ < n) GrowTo(n + length_ + cap / 2);
}

// The shared path of the appends and inserts; appending is inserting at length_, where the tail to
// move is empty. The caller guarantees 0 <= index <= length_ and that data does not point into
// this buffer.
template <typename CharT>
void BasicKqStringBuilder<CharT>::InsertAt(int32_t index, const CharT* data, int32_t count) {
  if (count <= 0) return;
  GrowForAppend(count);
  CharT* buf = buffer_.data();
  // The tail's old and new places can overlap, hence memmove; it must move before the new units
  // overwrite it.
  std::memmove(buf + index + count, buf + index, sizeof(CharT) * static_cast<size_t>(length_ - index));
  std::memcpy(buf + index, data, sizeof(CharT) * static_cast<size_t>(count));
  length_ += count;
}

template <typename CharT>
void BasicKqStringBuilder<CharT>::Append(ViewType Value) {
  if (Value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw EOutOfMemory("String builder too large");
  InsertAt(length_, Value.data(), static_cast<int32_t>(Value.size()));
}

template <typename CharT>
void BasicKqStringBuilder<CharT>::AppendRange(ViewType Value, int32_t StartIndex, int32_t Count) {
  // Signs are tested before the casts, and the 64-bit sum cannot wrap, so a large StartIndex plus
  // Count cannot pass as a small one.
  if (StartIndex < 0 || Count < 0 ||
      static_cast<uint64_t>(StartIndex) + static_cast<uint64_t>(Count) > Value.size())
    BadArgument("Index and count must refer to a location within the string");
  InsertAt(length_, Value.data() + StartIndex, Count);
}

template <typename CharT>
void BasicKqStringBuilder<CharT>::AppendRangeRaw(const CharT* Value, int32_t StartIndex, int32_t Count) {
  // A zero count returns before the other checks, so a null Value is accepted with it.
  if (Count == 0) return;
  if (!Value || StartIndex < 0 || Count < 0) BadArgument("Index and count must refer to a location within the string");
  InsertAt(length_, Value + StartIndex, Count);
}

template <typename CharT>
void BasicKqStringBuilder<CharT>::AppendChar(CharT C) {
  // The + 1 guarantees room even from capacity 0, where half the capacity adds nothing: successive
  // appends give capacities 1, 2, 4.
  if (length_ >= Capacity()) GrowTo(static_cast<int64_t>(Capacity()) / 2 + length_ + 1);
  buffer_[static_cast<size_t>(length_++)] = C;
}

template <typename CharT>
void BasicKqStringBuilder<CharT>::AppendRepeated(CharT C, int32_t RepeatCount) {
  if (RepeatCount <= 0) return;
  GrowForAppend(RepeatCount);
  std::fill_n(buffer_.data() + length_, RepeatCount, C);
  length_ += RepeatCount;
}

template <typename CharT>
void BasicKqStringBuilder<CharT>::AppendBuilder(const BasicKqStringBuilder* Other) {
  if (!Other || Other->length_ == 0) return;
  if (Other == this) {  // appending to itself: copy first, the buffer may move
    StringType copy = ToString();
    Append(copy);
    return;
  }
  InsertAt(length_, Other->buffer_.data(), Other->length_);
}

template <typename CharT>
void BasicKqStringBuilder<CharT>::Insert(int32_t Index, ViewType Value) {
  // Index equal to the length is allowed and appends.
  if (Index < 0 || Index > length_) BadArgument("Index must be within the builder's length");
  if (Value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw EOutOfMemory("String builder too large");
  // Value may view this builder's own buffer, which growing would free.
  StringType copy(Value);
  InsertAt(Index, copy.data(), static_cast<int32_t>(copy.size()));
}

template <typename CharT>
void BasicKqStringBuilder<CharT>::Replace(ViewType OldValue, ViewType NewValue) {
  // An empty pattern would match at every position, so the loop below might never finish.
  if (OldValue.empty()) return;
  // Own copies: either text may view this builder's buffer.
  const StringType oldv(OldValue), newv(NewValue);
  const int32_t oldLen = static_cast<int32_t>(oldv.size());
  const int32_t newLen = static_cast<int32_t>(newv.size());
  int32_t pos = 0;
  while (true) {
    if (length_ - pos < oldLen) return;
    // Fetched again on each pass because InsertAt may have moved the buffer.
    const CharT* begin = buffer_.data();
    const CharT* hit = std::search(begin + pos, begin + length_, oldv.begin(), oldv.end());
    if (hit == begin + length_) return;
    int32_t at = static_cast<int32_t>(hit - begin);
    // Text that is no longer than the match is written over it and the tail closes the gap: in
    // "abcd", "bc" replaced by "x" moves "d" from 3 to 2 and gives "axd".
    if (newLen <= oldLen) {
      CharT* buf = buffer_.data();
      std::memcpy(buf + at, newv.data(), sizeof(CharT) * static_cast<size_t>(newLen));
      if (newLen < oldLen) {
        std::memmove(buf + at + newLen, buf + at + oldLen,
                     sizeof(CharT) * static_cast<size_t>(length_ - at - oldLen));
        length_ -= oldLen - newLen;
      }
    } else {
      // A longer text fills the match first, then only its surplus is inserted: "X" to "12" in
      // "aXb" writes "1" at 1 and inserts "2" at 2.
      std::memcpy(buffer_.data() + at, newv.data(), sizeof(CharT) * static_cast<size_t>(oldLen));
      InsertAt(at + oldLen, newv.data() + oldLen, newLen - oldLen);
    }
    // The search resumes after the new text, so replacing "a" with "aa" does not match its own
    // output.
    pos = at + newLen;
  }
}

template <typename CharT>
CharT BasicKqStringBuilder<CharT>::GetChar(int32_t Index) const {
  // The bound is the capacity, not the length, so an index past the length reads whatever the
  // buffer holds there.
  if (Index < 0 || Index >= Capacity()) return CharT(0);
  return buffer_[static_cast<size_t>(Index)];
}

template <typename CharT>
void BasicKqStringBuilder<CharT>::SetLength(int32_t NewLength) {
  if (NewLength < 0) BadArgument("Length must not be negative");
  int64_t cap = Capacity();
  // With capacity 16 and length 10, a new length of 12 grows the buffer to 12 + 10 + 8 = 30.
  // Growth precedes the length change, so a failure keeps the old length.
  if (cap - length_ < NewLength) GrowTo(static_cast<int64_t>(NewLength) + length_ + cap / 2);
  length_ = NewLength;
}

// The member templates are defined in this source file, so each character type used elsewhere
// needs an explicit instantiation here to link.
template class BasicKqStringBuilder<char>;
template class BasicKqStringBuilder<char16_t>;

}  // namespace tavrin
