// Growable string builders for 8-bit (AnsiStringBuilder) and UTF-16
// (WideStringBuilder) text. The buffer grows by fixed rules (see
// string_builder.cpp) and never shrinks; Length units from the start are in
// use, the rest of the buffer keeps whatever it held (GetChar may read it).
// Indices are 0-based. Arguments that would reach outside the given text or
// the used part of the buffer raise ArgumentException.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/rtl_types.h"

namespace tavrin {

template <typename CharT>
class BasicKqStringBuilder {
 public:
  using StringType = std::basic_string<CharT>;
  using ViewType = std::basic_string_view<CharT>;

  // Create(Capacity): empty, with a buffer of Capacity units.
  explicit BasicKqStringBuilder(int32_t Capacity);
  // CreateFromString(Value, Capacity).
  BasicKqStringBuilder(ViewType Value, int32_t Capacity);

  void Append(ViewType Value);
  // Count units of Value from StartIndex.
  void AppendRange(ViewType Value, int32_t StartIndex, int32_t Count);
  // Raw form: the caller vouches that Value holds StartIndex + Count units.
  // (A distinct name: as an overload it would capture string literals and
  // skip the bounds check of the form above.)
  void AppendRangeRaw(const CharT* Value, int32_t StartIndex, int32_t Count);
  void AppendChar(CharT C);
  void AppendRepeated(CharT C, int32_t RepeatCount);
  // The used units of Other; null or empty changes nothing.
  void AppendBuilder(const BasicKqStringBuilder* Other);
  void AppendBuilder(const BasicKqStringBuilder& Other) { AppendBuilder(&Other); }
  // Index 0 .. Length.
  void Insert(int32_t Index, ViewType Value);
  // Every occurrence of OldValue, left to right; text produced by a
  // replacement is not searched again. Empty OldValue replaces nothing.
  void Replace(ViewType OldValue, ViewType NewValue);
  // The unit at Index, or 0 when Index is negative or not below the capacity.
  CharT GetChar(int32_t Index) const;
  void SetLength(int32_t NewLength);
  int32_t Length() const noexcept { return length_; }
  int32_t Capacity() const noexcept { return static_cast<int32_t>(buffer_.size()); }
  StringType ToString() const { return StringType(buffer_.data(), static_cast<size_t>(length_)); }

 private:
  // Makes room for n more units by the append rule.
  void GrowForAppend(int64_t n);
  void GrowTo(int64_t capacity);
  void InsertAt(int32_t index, const CharT* data, int32_t count);

  std::vector<CharT> buffer_;
  int32_t length_ = 0;
};

extern template class BasicKqStringBuilder<char>;
extern template class BasicKqStringBuilder<char16_t>;

class AnsiStringBuilder : public BasicKqStringBuilder<char> {
 public:
  using BasicKqStringBuilder<char>::BasicKqStringBuilder;
  static AnsiStringBuilder Create(int32_t Capacity) { return AnsiStringBuilder(Capacity); }
  static AnsiStringBuilder CreateFromString(std::string_view Value, int32_t Capacity) {
    return AnsiStringBuilder(Value, Capacity);
  }
};

class WideStringBuilder : public BasicKqStringBuilder<char16_t> {
 public:
  using BasicKqStringBuilder<char16_t>::BasicKqStringBuilder;
  static WideStringBuilder Create(int32_t Capacity) { return WideStringBuilder(Capacity); }
  static WideStringBuilder CreateFromString(std::u16string_view Value, int32_t Capacity) {
    return WideStringBuilder(Value, Capacity);
  }
};

}  // namespace tavrin
