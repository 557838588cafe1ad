// Vector values: element storages, index rules, text form, arrays, bytes,
// assignment and comparison. Storages never read or write outside Data:
// every typed access goes through CheckPosition, and the vector grows a
// dense storage (or finds a sparse position) before it touches an element.
#include "memdata/vector.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "memdata/dac_utils.h"

namespace tavrin {

namespace {

const char* const SUnsupportedVectorType = "Unsupported vector type";
// Takes the first and the last valid index, both inclusive: low index 1 with 3 dimensions reports
// 1 - 3.
const char* const SIndexOutOfRange = "Index out of range. The value must be in range %d - %d.";
const char* const SCannotAccessAs = "Cannot access a %s vector as desired type";
const char* const SSparseAsArray = "Cannot access a sparse vector as a consistent array. Use AsSparseArray instead.";
const char* const SDenseAsSparse =
    "Cannot access a consistent vector as a sparse array. Use appropriate AsArray instead.";
const char* const SInvalidDimensions = "Invalid vector dimensions. The value must be in range 0 - %d.";
const char* const SDimensionMismatch = "Dimension mismatch. The value must be a multiple of 8.";
const char* const SInvalidBytesNumber = "Invalid bytes number";
const char* const SInvalidVectorString = "Invalid vector string";
const char* const SInvalidAssignType = "Invalid assign type";
const char* const SInvalidCompareType = "Invalid compare type";

// ---- element text ----

template <class F>
std::string FloatText(F value, const TCRVector* owner) {
  // Without an owner the text takes the shortest form with a point; a digit count of zero or less
  // also selects the shortest form.
  const int32_t digits = owner ? owner->GetFloatDigits() : 0;
  const char dec = owner ? owner->FormatSettings().DecimalSeparator : '.';
  std::string s;
  if (std::isnan(value)) return "nan";
  if (digits > 0) {
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, "%.*f", digits, static_cast<double>(value));
    // snprintf returns the full length the text needs even when it had to cut it. A double near
    // 1e308 has 309 digits before the point, so a large digit count can exceed 512 bytes; the
    // second pass then uses n + 1 bytes to hold the text and its zero byte.
    if (n < 0 || n >= static_cast<int>(sizeof buf)) {
      std::vector<char> big(static_cast<size_t>(n > 0 ? n + 1 : 1));
      std::snprintf(big.data(), big.size(), "%.*f", digits, static_cast<double>(value));
      s.assign(big.data());
    } else {
      s.assign(buf, static_cast<size_t>(n));
    }
  } else {
    // Shortest text that reads back to the same value.
    char buf[64];
    // to_chars writes no zero byte, so the string is built from the returned end pointer. The
    // shortest form of a double takes at most 24 characters, well inside the buffer.
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    s.assign(buf, r.ptr);
  }
  // The separator is swapped last, on the finished text: with a comma configured, 1.5 becomes 1,5.
  if (dec != '.') std::replace(s.begin(), s.end(), '.', dec);
  return s;
}

// Text to the float type F with the vector's settings; EConvertError for
// text that is no number. The platform parser checks the form; the value
// is read correctly rounded for F.
template <class F>
F ParseFloat(const std::string& text, const TCRVector* owner) {
  const TFormatSettings& fs = owner ? owner->FormatSettings() : DefaultFormatSettings();
  const std::string t = Trim(text);
  long double checked;
  // The first parse decides whether the text is acceptable under the vector's settings. Its long
  // double result is kept as the fallback for the exact read below.
  if (!TryStrToFloat(t, checked, fs)) throw EConvertError(Format("\"%s\" is an invalid float", t.c_str()));
  // Infinities and NaN need no exact rounding, so they are cast directly and skip the second
  // parse.
  if (!std::isfinite(checked)) return static_cast<F>(checked);
  std::string norm = t;
  // from_chars accepts neither a leading plus nor a decimal separator other than the point, so the
  // text is normalised first: with a comma separator, "+1,5" becomes "1.5".
  if (!norm.empty() && norm[0] == '+') norm.erase(0, 1);
  if (fs.DecimalSeparator != '.') std::replace(norm.begin(), norm.end(), fs.DecimalSeparator, '.');
  F v{};
  const auto r = std::from_chars(norm.data(), norm.data() + norm.size(), v);
  // Reading straight into F avoids rounding twice, first to long double and then to F. The result
  // counts only if the whole text was consumed; a partial read or a value outside F's range falls
  // through to the narrowed first result.
  if (r.ec == std::errc() && r.ptr == norm.data() + norm.size()) return v;
  return static_cast<F>(checked);
}

// Keeps the low 8 bits instead of rejecting larger numbers: "300" gives 44 and "-1" gives 255.
uint8_t ParseLow8(const std::string& text) { return static_cast<uint8_t>(StrToInt(Trim(text)) & 0xFF); }

// less is tested first, so a caller passes two conditions that exclude each other; with neither
// set the result is 0.
int Sign3(bool less, bool greater) noexcept { return less ? -1 : greater ? 1 : 0; }

// Pairs a storage's class info with the function that constructs it, which lets TCRVector::Init
// create storages without naming their types.
template <class Value>
const TCRVectorValueClass& ValueClassOf() {
  // The function-local static gives one descriptor per storage type, created on first use. It
  // lives until program exit, so ValueClass can return its address.
  static const TCRVectorValueClass cls{Value::StaticClassInfo(), &TCRVectorValueClass::Construct<Value>};
  return cls;
}

}  // namespace

// ---- storage base ----

void TCRVectorValue::CheckPosition(int32_t Position) const {
  // Valid positions run from 0 to Count - 1, so an empty storage rejects every position. Positions
  // are storage slots, not the vector's indexes: low index and sparse lookup are resolved before
  // this point.
  if (Position < 0 || Position >= Count)
    throw EAssertionFailed(Format("Vector element position %d outside 0 - %d", Position, Count - 1));
}

// Growing appends zero bytes, which read as 0 in the numeric kinds; shrinking drops the tail.
// Negative values are treated as 0. Count changes after the resize, so a failed allocation leaves
// both as they were.
void TCRVectorValue::SetCount(int32_t Value) {
  if (Value < 0) Value = 0;
  if (Value == Count) return;
  Data.resize(static_cast<size_t>(Value) * static_cast<size_t>(ItemSize), 0);
  Count = Value;
}

// Fallbacks for a storage that does not override them: reads give an empty string or Null, writes
// are dropped without an error.
std::string TCRVectorValue::GetItemAsString(int32_t) const { return std::string(); }
void TCRVectorValue::SetItemAsString(int32_t, const std::string&) {}
Variant TCRVectorValue::GetItemAsVariant(int32_t) const { return Variant::Null(); }
void TCRVectorValue::SetItemAsVariant(int32_t, const Variant&) {}

// Length must be a whole number of elements: with 4-byte items 12 bytes give Count 3, while 10
// bytes raise. The check comes before any change, so a rejected call keeps the old content.
void TCRVectorValue::SetBytes(const void* Source, int32_t Length) {
  if (Length < 0 || Length % ItemSize != 0) throw Exception(SInvalidBytesNumber);
  // A null Source empties the storage even when Length is positive.
  if (!Source || Length == 0) {
    Data.clear();
    Count = 0;
    return;
  }
  const auto* p = static_cast<const uint8_t*>(Source);
  // Source must not point into Data itself, because vector::assign does not allow a range from its
  // own elements. TCRVector::Assign returns early on self-assignment and so avoids this.
  Data.assign(p, p + Length);
  Count = Length / ItemSize;
}

// Swaps the element bytes of two slots. Both positions are checked before any byte moves, so a bad
// one changes nothing. The indexes of a sparse vector are kept by TCRVector and do not move with
// the elements.
void TCRVectorValue::Exchange(int32_t Position1, int32_t Position2) {
  CheckPosition(Position1);
  CheckPosition(Position2);
  std::swap_ranges(Data.begin() + static_cast<ptrdiff_t>(Position1) * ItemSize,
                   Data.begin() + static_cast<ptrdiff_t>(Position1 + 1) * ItemSize,
                   Data.begin() + static_cast<ptrdiff_t>(Position2) * ItemSize);
}

// The longer storage is greater whatever its values; with equal counts the first differing element
// decides. The equal counts also let CompareItem use one position for both sides.
int TCRVectorValue::Compare(const TCRVectorValue& Other) const {
  if (Count != Other.Count) return Count > Other.Count ? 1 : -1;
  for (int32_t i = 0; i < Count; ++i) {
    const int r = CompareItem(Other, i);
    if (r != 0) return r;
  }
  return 0;
}

// Goes through the target's SetBytes, so the target applies its own length check and works out its
// own Count.
void TCRVectorValue::CopyTo(TCRVectorValue& Other) const {
  Other.SetBytes(Data.empty() ? nullptr : Data.data(), ByteCount());
}

// ---- the typed kinds ----

namespace {

// Each kind's element rules, chosen by its tag.
std::string ElementText(THalfVectorKind, uint16_t v, const TCRVector* owner) { return FloatText(HalfToSingle(v), owner); }
std::string ElementText(TSingleVectorKind, float v, const TCRVector* owner) { return FloatText(v, owner); }
std::string ElementText(TDoubleVectorKind, double v, const TCRVector* owner) { return FloatText(v, owner); }
std::string ElementText(TShortIntVectorKind, int8_t v, const TCRVector*) { return std::to_string(v); }
std::string ElementText(TByteVectorKind, uint8_t v, const TCRVector*) { return std::to_string(v); }

// Half elements are held as raw 16-bit patterns, so text is parsed as a float and then reduced.
// ElementText makes the same trip in the other direction.
uint16_t ElementOfText(THalfVectorKind, const std::string& t, const TCRVector* owner) {
  return SingleToHalf(ParseFloat<float>(t, owner));
}
float ElementOfText(TSingleVectorKind, const std::string& t, const TCRVector* owner) {
  return ParseFloat<float>(t, owner);
}
double ElementOfText(TDoubleVectorKind, const std::string& t, const TCRVector* owner) {
  return ParseFloat<double>(t, owner);
}
// The low byte is reinterpreted as signed: "-1" becomes 255 and then -1 again, while "200" becomes
// -56.
int8_t ElementOfText(TShortIntVectorKind, const std::string& t, const TCRVector*) {
  return static_cast<int8_t>(ParseLow8(t));
}
uint8_t ElementOfText(TByteVectorKind, const std::string& t, const TCRVector*) { return ParseLow8(t); }

// A half travels in a variant as its 16-bit pattern, not as a fraction. GetItemAsVariant returns
// the same pattern, so the two must change together.
uint16_t ElementOfVariant(THalfVectorKind, const Variant& v) { return static_cast<uint16_t>(v.AsInt64() & 0xFFFF); }
float ElementOfVariant(TSingleVectorKind, const Variant& v) { return static_cast<float>(v.AsDouble()); }
double ElementOfVariant(TDoubleVectorKind, const Variant& v) { return v.AsDouble(); }
int8_t ElementOfVariant(TShortIntVectorKind, const Variant& v) { return static_cast<int8_t>(v.AsInt64() & 0xFF); }
uint8_t ElementOfVariant(TByteVectorKind, const Variant& v) { return static_cast<uint8_t>(v.AsInt64() & 0xFF); }

// The patterns are not compared as integers; HalfGreater is asked in both directions, and two
// values where neither is greater count as equal.
int CompareElements(THalfVectorKind, uint16_t a, uint16_t b) {
  if (HalfGreater(a, b)) return 1;
  if (HalfGreater(b, a)) return -1;
  return 0;
}
// The tolerance is absolute, not scaled to the operands. Values near zero therefore merge, as 1e-8
// and 5e-8 do, while 1.0 and 1.001 differ.
int CompareElements(TSingleVectorKind, float a, float b) {
  const float tolerance = 1.19e-7f;
  if (std::fabs(a - b) <= tolerance) return 0;
  return a < b ? -1 : 1;
}
// Same rule as for float with a smaller absolute tolerance: 1.0 and 1.0 + 1e-15 are still told
// apart.
int CompareElements(TDoubleVectorKind, double a, double b) {
  if (std::fabs(a - b) <= 2.22e-16) return 0;
  return a < b ? -1 : 1;
}
int CompareElements(TShortIntVectorKind, int8_t a, int8_t b) { return Sign3(a < b, a > b); }
int CompareElements(TByteVectorKind, uint8_t a, uint8_t b) { return Sign3(a < b, a > b); }

}  // namespace

// memcpy moves the elements out of the byte buffer without an aligned typed access. The Count test
// avoids passing a null data pointer to memcpy for an empty storage.
template <class Kind>
typename TCRTypedVectorValue<Kind>::Array TCRTypedVectorValue<Kind>::GetArray() const {
  Array a(static_cast<size_t>(Count));
  if (Count) std::memcpy(a.data(), Data.data(), a.size() * sizeof(Element));
  return a;
}
// Replaces the whole content through SetBytes; an empty array passes null and so clears the
// storage.
template <class Kind>
void TCRTypedVectorValue<Kind>::SetArray(const Array& Value) {
  SetBytes(Value.empty() ? nullptr : Value.data(), static_cast<int32_t>(Value.size() * sizeof(Element)));
}
// Kind{} is an empty tag that selects the ElementText overload at compile time. Owner supplies the
// digit count and the decimal separator for the float kinds.
template <class Kind>
std::string TCRTypedVectorValue<Kind>::GetItemAsString(int32_t Position) const {
  return ElementText(Kind{}, GetItem(Position), Owner);
}
// The text is converted before SetItem runs, so text that fails to parse leaves the element
// unchanged.
template <class Kind>
void TCRTypedVectorValue<Kind>::SetItemAsString(int32_t Position, const std::string& Text) {
  SetItem(Position, ElementOfText(Kind{}, Text, Owner));
}
template <class Kind>
Variant TCRTypedVectorValue<Kind>::GetItemAsVariant(int32_t Position) const {
  return Variant(GetItem(Position));
}
template <class Kind>
void TCRTypedVectorValue<Kind>::SetItemAsVariant(int32_t Position, const Variant& Value) {
  SetItem(Position, ElementOfVariant(Kind{}, Value));
}
// The downcast is unchecked: Other must be the same storage class. TCRVector::Compare verifies
// that before it starts a comparison.
template <class Kind>
int TCRTypedVectorValue<Kind>::CompareItem(const TCRVectorValue& Other, int32_t Position) const {
  return CompareElements(Kind{}, GetItem(Position), static_cast<const TCRTypedVectorValue&>(Other).GetItem(Position));
}

// The member bodies above are visible in this source file alone, so a new element kind needs an
// instantiation here, along with its own element overloads.
template class TCRTypedVectorValue<THalfVectorKind>;
template class TCRTypedVectorValue<TSingleVectorKind>;
template class TCRTypedVectorValue<TDoubleVectorKind>;
template class TCRTypedVectorValue<TShortIntVectorKind>;
template class TCRTypedVectorValue<TByteVectorKind>;

// ---- bits ----

void TCRBitVectorValue::SetCount(int32_t Value) {
  // The count is in bits but storage is whole bytes: 16 gives 2 bytes, while 12 raises. Unlike the
  // base storage, a negative count is an error here.
  if (Value < 0 || Value % 8 != 0) throw Exception(SDimensionMismatch);
  if (Value == Count) return;
  byteCount_ = Value / 8;
  Data.resize(static_cast<size_t>(byteCount_), 0);
  Count = Value;
}

void TCRBitVectorValue::SetBytes(const void* Source, int32_t Length) {
  if (Length < 0) throw Exception(SInvalidBytesNumber);
  if (!Source || Length == 0) {
    Data.clear();
    Count = byteCount_ = 0;
    return;
  }
  // Count is Length * 8 in 32 bits, so a longer source would overflow it. The test precedes the
  // copy and leaves the old content in place.
  if (Length > std::numeric_limits<int32_t>::max() / 8) throw Exception(SInvalidBytesNumber);
  const auto* p = static_cast<const uint8_t*>(Source);
  Data.assign(p, p + Length);
  byteCount_ = Length;
  Count = Length * 8;
}

// Bits are numbered from the lowest bit of each byte upward: position 10 is bit 2 of byte 1.
uint8_t TCRBitVectorValue::GetItem(int32_t Position) const {
  CheckPosition(Position);
  return (Data[static_cast<size_t>(Position / 8)] >> (Position % 8)) & 1u;
}

void TCRBitVectorValue::SetItem(int32_t Position, int32_t Value) {
  CheckPosition(Position);
  uint8_t& b = Data[static_cast<size_t>(Position / 8)];
  const auto mask = static_cast<uint8_t>(1u << (Position % 8));
  // Looks at the low byte of Value, and just the value 1 sets the bit: 0 and 2 both clear it.
  // Callers with a wider idea of true must map it to 1 first, as SetAsBitArray does.
  if ((Value & 0xFF) == 1) b = static_cast<uint8_t>(b | mask);
  else b = static_cast<uint8_t>(b & ~mask);
}

// Unpacks to one byte per bit, so 16 stored bits become 16 entries of 0 or 1.
TByteVectorArray TCRBitVectorValue::GetArray() const {
  TByteVectorArray a(static_cast<size_t>(Count));
  for (int32_t i = 0; i < Count; ++i) a[static_cast<size_t>(i)] = GetItem(i);
  return a;
}

std::string TCRBitVectorValue::GetItemAsString(int32_t Position) const { return std::to_string(GetItem(Position)); }
void TCRBitVectorValue::SetItemAsString(int32_t Position, const std::string& Text) {
  SetItem(Position, StrToInt(Trim(Text)));
}
Variant TCRBitVectorValue::GetItemAsVariant(int32_t Position) const { return Variant(GetItem(Position)); }
void TCRBitVectorValue::SetItemAsVariant(int32_t Position, const Variant& Value) {
  SetItem(Position, static_cast<int32_t>(Value.AsInt64() & 0xFF));
}
// Bits share bytes, so the base version's byte swap does not fit. Both values are read first,
// which also keeps the result right when the two positions are equal.
void TCRBitVectorValue::Exchange(int32_t Position1, int32_t Position2) {
  const uint8_t a = GetItem(Position1);
  const uint8_t b = GetItem(Position2);
  SetItem(Position1, b);
  SetItem(Position2, a);
}
// Position counts bytes here, not bits, unlike in GetItem and SetItem. That suits Compare below,
// which walks the packed data; at() raises if a position lies outside either buffer.
int TCRBitVectorValue::CompareItem(const TCRVectorValue& Other, int32_t Position) const {
  const uint8_t a = Data.at(static_cast<size_t>(Position));
  const uint8_t b = Other.Data.at(static_cast<size_t>(Position));
  return Sign3(a < b, a > b);
}
// Compares eight bits at a time; the first differing byte decides by its unsigned value. Within a
// byte the higher position weighs more: bit 7 alone (128) is greater than bits 0 to 6 together
// (127).
int TCRBitVectorValue::Compare(const TCRVectorValue& Other) const {
  if (Count != Other.Count) return Count > Other.Count ? 1 : -1;
  const int32_t n = std::min(byteCount_, static_cast<int32_t>(Other.Data.size()));
  for (int32_t i = 0; i < n; ++i) {
    const int r = CompareItem(Other, i);
    if (r != 0) return r;
  }
  return 0;
}

// ---- vector: class and set-up ----

const TCRVectorClass& TCRVector::Class() {
  static const TCRVectorClass cls{StaticClassInfo(), [](TDataType t, int32_t d) {
                                    return TSharedRef<TCRVector>(TCRVector::Create<TCRVector>(t, d));
                                  }};
  return cls;
}

// Same shape as the descriptor above, but the creator builds a TInternalVector and returns it as a
// TCRVector reference.
const TCRVectorClass& TInternalVector::Class() {
  static const TCRVectorClass cls{StaticClassInfo(), [](TDataType t, int32_t d) {
                                    return TSharedRef<TCRVector>(TCRVector::Create<TInternalVector>(t, d));
                                  }};
  return cls;
}

TCRVector::~TCRVector() = default;

// The order matters: brackets, separator, format settings and digit count are ready before the
// storage is created with this vector as its owner, and SetDimensions comes last because it needs
// isSparse_ and values_.
void TCRVector::Init(TDataType DataType, int32_t Dimensions) {
  openBracket_ = OpeningBracket();
  closeBracket_ = ClosingBracket();
  separator_ = Separator();
  formatSettings_ = DefaultFormatSettings();
  formatSettings_.DecimalSeparator = DecimalSeparatorChar();
  dataType_ = DataType;
  isSparse_ = IsSparseType(DataType);
  floatDigits_ = FloatDigits(DataType);
  lowIndex_ = LowIndexValue();
  const TCRVectorValueClass* cls = ValueClass(DataType);
  // Raised for a type code without a storage class. The Variant codes have a name in TypeName but
  // no storage, so they end here.
  if (!cls) throw Exception(SUnsupportedVectorType);
  values_ = cls->Create(this);
  SetDimensions(Dimensions);
}

int32_t TCRVector::FloatDigits(TDataType) const { return 0; }

// Relies on the sparse codes forming one contiguous range in TDataType. A new sparse code must
// fall between these two ends, or the vector will be handled as dense.
bool TCRVector::IsSparseType(TDataType DataType) const {
  return DataType >= dtSparseVectorVariant && DataType <= dtSparseVectorUInt8;
}

std::string TCRVector::TypeName(TDataType DataType) const {
  switch (DataType) {
    case dtVectorVariant: case dtSparseVectorVariant: return "Variant";
    case dtVectorFloat16: case dtSparseVectorFloat16: return "Float16";
    case dtVectorFloat32: case dtSparseVectorFloat32: return "Float32";
    case dtVectorFloat64: case dtSparseVectorFloat64: return "Float64";
    case dtVectorInt8: case dtSparseVectorInt8: return "Int8";
    case dtVectorUInt8: case dtSparseVectorUInt8: return "UInt8";
    case dtVectorBit: return "Bit";
    default: return std::string();
  }
}

// Dense and sparse codes of one element type share a storage class: the storage holds packed
// elements, and the indexes belong to the vector.
const TCRVectorValueClass* TCRVector::ValueClass(TDataType DataType) const {
  switch (DataType) {
    case dtVectorFloat16: case dtSparseVectorFloat16: return &ValueClassOf<TCRHalfVectorValue>();
    case dtVectorFloat32: case dtSparseVectorFloat32: return &ValueClassOf<TCRSingleVectorValue>();
    case dtVectorFloat64: case dtSparseVectorFloat64: return &ValueClassOf<TCRDoubleVectorValue>();
    case dtVectorInt8: case dtSparseVectorInt8: return &ValueClassOf<TCRShortIntVectorValue>();
    case dtVectorUInt8: case dtSparseVectorUInt8: return &ValueClassOf<TCRByteVectorValue>();
    case dtVectorBit: return &ValueClassOf<TCRBitVectorValue>();
    default: return nullptr;
  }
}

// Sets the declared size. A dense vector is resized and keeps the elements that still fit; a
// sparse one drops its entries, since its storage holds written entries and not the declared size.
void TCRVector::SetDimensions(int32_t Value) {
  if (Value < 0 || Value > MaxDimensions()) throw Exception(Format(SInvalidDimensions, MaxDimensions()));
  if (isSparse_) {
    values_->SetCount(0);
    indexes_.clear();
    sorted_ = true;
  } else {
    values_->SetCount(Value);
  }
  // Assigned last, so a size the storage refuses, such as 12 for a bit vector, leaves the old
  // dimensions in force.
  dimensions_ = Value;
}

// Empties the content but keeps dimensions_, so index checks still apply afterwards and a dense
// vector grows again on its next access.
void TCRVector::Clear() {
  values_->SetBytes(nullptr, 0);
  indexes_.clear();
  sorted_ = true;
}

// Null means that no elements are stored. A sparse vector with declared dimensions but no entries
// is therefore null as well.
bool TCRVector::GetIsNull() const { return values_->GetCount() == 0; }
// The argument is ignored: passing false clears the vector too.
void TCRVector::SetIsNull(bool) { Clear(); }

// ---- index rules ----

void TCRVector::CheckType(std::initializer_list<TDataType> Codes) const {
  for (TDataType c : Codes)
    if (c == dataType_) return;
  throw Exception(Format(SCannotAccessAs, TypeName(dataType_).c_str()));
}

// Array setters call this after CheckType has let the sparse codes through, so a sparse vector
// gets the message that points to AsSparseArray.
void TCRVector::CheckDense() const {
  if (isSparse_) throw Exception(SSparseAsArray);
}

void TCRVector::RaiseIndex() const {
  throw Exception(Format(SIndexOutOfRange, lowIndex_, lowIndex_ + dimensions_ - 1));
}

void TCRVector::CheckIndex(int32_t Index) const {
  // With dimensions_ at 0 no size was declared, so just the lower bound applies. The upper bound
  // is computed in 64 bits because low index plus dimensions could overflow 32.
  if (Index < lowIndex_) RaiseIndex();
  if (dimensions_ > 0 && static_cast<int64_t>(Index) > static_cast<int64_t>(lowIndex_) + dimensions_ - 1)
    RaiseIndex();
}

// Turns an index into a slot and grows the storage when the slot does not exist yet. Getters use
// it too, which is why reading can enlarge the storage and those getters are not const. The lower
// bound must already have been checked. dimensions_ is not changed by growth.
int32_t TCRVector::DensePosition(int32_t Index) {
  const int64_t pos = static_cast<int64_t>(Index) - lowIndex_;
  if (pos >= values_->GetCount()) {
    // Without declared dimensions the storage still stays within the limit.
    if (pos >= MaxDimensions())
      throw Exception(Format(SIndexOutOfRange, lowIndex_, lowIndex_ + MaxDimensions() - 1));
    int32_t n = static_cast<int32_t>(pos) + 1;
    // Bit storage accepts whole bytes, so the count is rounded up: position 9 needs 10 bits and
    // gets 16.
    if (dataType_ == dtVectorBit) n = (n + 7) / 8 * 8;
    values_->SetCount(n);
  }
  return static_cast<int32_t>(pos);
}

// Returns the slot of an index, or -1 when it has no entry. While a bulk update has left the
// indexes out of order, binary search would miss entries, so a linear scan is used.
int32_t TCRVector::FindIndex(uint32_t Index) const {
  if (!sorted_) {
    for (size_t i = 0; i < indexes_.size(); ++i)
      if (indexes_[i] == Index) return static_cast<int32_t>(i);
    return -1;
  }
  int32_t low = 0;
  int32_t high = static_cast<int32_t>(indexes_.size()) - 1;
  while (low <= high) {
    const int32_t mid = (low + high) / 2;
    const uint32_t v = indexes_[static_cast<size_t>(mid)];
    if (v == Index) return mid;
    if (v < Index) low = mid + 1;
    else high = mid - 1;
  }
  return -1;
}

// Returns the slot for writing and appends a zeroed one if the index is new; an existing index is
// reused, so a repeated index overwrites its value. Indexes and values must grow in step, because
// slot i of one belongs to slot i of the other.
int32_t TCRVector::SparseWritePosition(uint32_t Index) {
  int32_t pos = FindIndex(Index);
  if (pos >= 0) return pos;
  pos = values_->GetCount();
  values_->SetCount(pos + 1);
  if (!indexes_.empty() && indexes_.back() > Index) sorted_ = false;
  indexes_.push_back(Index);
  // Sorting moves the new entry, so its slot has to be looked up again. With 2 and 9 stored,
  // adding 5 appends slot 2, and the sort moves it to slot 1. During a bulk update the sort is
  // postponed, so many inserts cost one sort.
  if (!update_ && !sorted_) {
    SortIndexes();
    pos = FindIndex(Index);
  }
  return pos;
}

void TCRVector::SortIndexes() {
  if (sorted_) return;
  // Sort a permutation, then rebuild both parallel arrays from it.
  std::vector<size_t> order(indexes_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // order[i] is the old slot of the entry that ends up at slot i: indexes 9, 2, 5 give the order
  // 1, 2, 0.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return indexes_[a] < indexes_[b]; });
  const int32_t size = values_->GetItemSize();
  TBytes data(values_->Data.size());
  TCRVectorIndexArray idx(indexes_.size());
  for (size_t i = 0; i < order.size(); ++i) {
    idx[i] = indexes_[order[i]];
    std::memcpy(data.data() + i * static_cast<size_t>(size), values_->Data.data() + order[i] * static_cast<size_t>(size),
                static_cast<size_t>(size));
  }
  // New arrays are filled first and swapped in at the end, so a failed allocation leaves indexes
  // and values still matching.
  values_->Data.swap(data);
  indexes_.swap(idx);
  sorted_ = true;
}

// Length of the full array a sparse vector expands to. Declared dimensions win; otherwise it
// reaches the highest stored index: low index 1 with entries at 3 and 5 gives 5. The result is
// capped at MaxDimensions.
int32_t TCRVector::SparseEntryCount() const {
  if (dimensions_ > 0) return dimensions_;
  if (indexes_.empty()) return 0;
  // Searches for the maximum instead of taking the last index, so the result does not depend on
  // the order being sorted.
  const int64_t n = static_cast<int64_t>(*std::max_element(indexes_.begin(), indexes_.end())) - lowIndex_ + 1;
  return n > 0 ? static_cast<int32_t>(std::min<int64_t>(n, MaxDimensions())) : 0;
}

// ---- elements ----

#define TAVRIN_VECTOR_GET(Storage, Type)                                                   \
  if (isSparse_) {                                                                         \
    const int32_t pos = FindIndex(static_cast<uint32_t>(Index));                           \
    return pos < 0 ? Type{} : static_cast<const Storage&>(*values_).GetItem(pos);          \
  }                                                                                        \
  return static_cast<const Storage&>(*values_).GetItem(DensePosition(Index));

// Expands inside a setter and uses its Index and Value. CheckType must have run first because the
// cast to Storage is unchecked. The slot is found or created before the write, so SetItem meets a
// valid position.
#define TAVRIN_VECTOR_SET(Storage)                                                         \
  const int32_t pos = isSparse_ ? SparseWritePosition(static_cast<uint32_t>(Index)) : DensePosition(Index); \
  static_cast<Storage&>(*values_).SetItem(pos, Value);

// Returns the raw 16-bit pattern. As in the other typed getters, a sparse index without an entry
// reads as zero and adds nothing, while a dense read may grow the storage.
uint16_t TCRVector::GetAsHalf(int32_t Index) {
  CheckType({dtVectorFloat16, dtSparseVectorFloat16});
  CheckIndex(Index);
  TAVRIN_VECTOR_GET(TCRHalfVectorValue, uint16_t)
}
void TCRVector::SetAsHalf(int32_t Index, uint16_t Value) {
  CheckType({dtVectorFloat16, dtSparseVectorFloat16});
  CheckIndex(Index);
  TAVRIN_VECTOR_SET(TCRHalfVectorValue)
}

float TCRVector::GetAsSingle(int32_t Index) {
  CheckType({dtVectorFloat16, dtSparseVectorFloat16, dtVectorFloat32, dtSparseVectorFloat32});
  CheckIndex(Index);
  // Narrower floats are widened on the way out. GetAsDouble builds on this method in turn, so a
  // half read as double passes through both.
  if (dataType_ == dtVectorFloat16 || dataType_ == dtSparseVectorFloat16) return HalfToSingle(GetAsHalf(Index));
  TAVRIN_VECTOR_GET(TCRSingleVectorValue, float)
}
void TCRVector::SetAsSingle(int32_t Index, float Value) {
  CheckType({dtVectorFloat16, dtSparseVectorFloat16, dtVectorFloat32, dtSparseVectorFloat32});
  CheckIndex(Index);
  // The value is rounded to the half format, so a later read may return a slightly different
  // number.
  if (dataType_ == dtVectorFloat16 || dataType_ == dtSparseVectorFloat16) return SetAsHalf(Index, SingleToHalf(Value));
  TAVRIN_VECTOR_SET(TCRSingleVectorValue)
}

double TCRVector::GetAsDouble(int32_t Index) {
  CheckType({dtVectorFloat16, dtSparseVectorFloat16, dtVectorFloat32, dtSparseVectorFloat32, dtVectorFloat64,
             dtSparseVectorFloat64});
  CheckIndex(Index);
  if (dataType_ != dtVectorFloat64 && dataType_ != dtSparseVectorFloat64) return GetAsSingle(Index);
  TAVRIN_VECTOR_GET(TCRDoubleVectorValue, double)
}
void TCRVector::SetAsDouble(int32_t Index, double Value) {
  CheckType({dtVectorFloat16, dtSparseVectorFloat16, dtVectorFloat32, dtSparseVectorFloat32, dtVectorFloat64,
             dtSparseVectorFloat64});
  CheckIndex(Index);
  // Narrow storages are reached step by step: a double written to a Float16 vector becomes a float
  // here and a half in SetAsSingle.
  if (dataType_ != dtVectorFloat64 && dataType_ != dtSparseVectorFloat64)
    return SetAsSingle(Index, static_cast<float>(Value));
  TAVRIN_VECTOR_SET(TCRDoubleVectorValue)
}

int8_t TCRVector::GetAsShortInt(int32_t Index) {
  CheckType({dtVectorInt8, dtSparseVectorInt8});
  CheckIndex(Index);
  TAVRIN_VECTOR_GET(TCRShortIntVectorValue, int8_t)
}
void TCRVector::SetAsShortInt(int32_t Index, int8_t Value) {
  CheckType({dtVectorInt8, dtSparseVectorInt8});
  CheckIndex(Index);
  TAVRIN_VECTOR_SET(TCRShortIntVectorValue)
}

uint8_t TCRVector::GetAsByte(int32_t Index) {
  CheckType({dtVectorUInt8, dtSparseVectorUInt8});
  CheckIndex(Index);
  TAVRIN_VECTOR_GET(TCRByteVectorValue, uint8_t)
}
void TCRVector::SetAsByte(int32_t Index, uint8_t Value) {
  CheckType({dtVectorUInt8, dtSparseVectorUInt8});
  CheckIndex(Index);
  TAVRIN_VECTOR_SET(TCRByteVectorValue)
}

// There is no sparse bit type, so the index maps directly to a position.
uint8_t TCRVector::GetAsBit(int32_t Index) {
  CheckType({dtVectorBit});
  CheckIndex(Index);
  return static_cast<const TCRBitVectorValue&>(*values_).GetItem(DensePosition(Index));
}
void TCRVector::SetAsBit(int32_t Index, int32_t Value) {
  CheckType({dtVectorBit});
  CheckIndex(Index);
  static_cast<TCRBitVectorValue&>(*values_).SetItem(DensePosition(Index), Value);
}

#undef TAVRIN_VECTOR_GET
#undef TAVRIN_VECTOR_SET

Variant TCRVector::GetAsVariant(int32_t Index) {
  CheckIndex(Index);
  if (isSparse_) {
    const int32_t pos = FindIndex(static_cast<uint32_t>(Index));
    // The missing entry comes back as an integer 0 for all element types, the float kinds
    // included.
    return pos < 0 ? Variant(int32_t{0}) : values_->GetItemAsVariant(pos);
  }
  return values_->GetItemAsVariant(DensePosition(Index));
}

void TCRVector::SetAsVariant(int32_t Index, const Variant& Value) {
  // Sparse: no upper bound here (the sparse-array setter raises the
  // dimensions afterwards); an index below LowIndex could never be read.
  if (isSparse_) {
    if (Index < lowIndex_) RaiseIndex();
    values_->SetItemAsVariant(SparseWritePosition(static_cast<uint32_t>(Index)), Value);
  } else {
    CheckIndex(Index);
    values_->SetItemAsVariant(DensePosition(Index), Value);
  }
}

// ---- arrays ----

THalfVectorArray TCRVector::GetAsHalfArray() {
  // Float32 is not accepted here although SetAsHalfArray accepts it: halves can be stored widened,
  // but are not read back from a Float32 vector.
  CheckType({dtVectorFloat16, dtSparseVectorFloat16});
  if (!isSparse_) return static_cast<const TCRHalfVectorValue&>(*values_).GetArray();
  // Expands the sparse form, with zeros where no entry exists: low index 0, 4 dimensions and one
  // entry x at index 2 give 0, 0, x, 0.
  THalfVectorArray a(static_cast<size_t>(SparseEntryCount()));
  for (size_t i = 0; i < a.size(); ++i) a[i] = GetAsHalf(lowIndex_ + static_cast<int32_t>(i));
  return a;
}

void TCRVector::SetAsHalfArray(const THalfVectorArray& Value) {
  CheckType({dtVectorFloat16, dtSparseVectorFloat16, dtVectorFloat32, dtSparseVectorFloat32});
  CheckDense();
  // The vector takes the array's size, so earlier dimensions are replaced. This has to happen
  // before the element-wise branch, whose index checks use the new dimensions.
  SetDimensions(static_cast<int32_t>(Value.size()));
  if (dataType_ == dtVectorFloat16) {
    static_cast<TCRHalfVectorValue&>(*values_).SetArray(Value);
  } else {
    // 4-byte elements: each half converted.
    for (size_t i = 0; i < Value.size(); ++i) SetAsSingle(lowIndex_ + static_cast<int32_t>(i), HalfToSingle(Value[i]));
  }
}

TSingleVectorArray TCRVector::GetAsSingleArray() {
  CheckType({dtVectorFloat16, dtSparseVectorFloat16, dtVectorFloat32, dtSparseVectorFloat32});
  // A dense Float32 storage already has the result's layout and is copied in one piece; the other
  // types are converted element by element.
  if (dataType_ == dtVectorFloat32) return static_cast<const TCRSingleVectorValue&>(*values_).GetArray();
  const int32_t n = isSparse_ ? SparseEntryCount() : values_->GetCount();
  TSingleVectorArray a(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) a[static_cast<size_t>(i)] = GetAsSingle(lowIndex_ + i);
  return a;
}

void TCRVector::SetAsSingleArray(const TSingleVectorArray& Value) {
  CheckType({dtVectorFloat16, dtSparseVectorFloat16, dtVectorFloat32, dtSparseVectorFloat32});
  CheckDense();
  SetDimensions(static_cast<int32_t>(Value.size()));
  if (dataType_ == dtVectorFloat32) {
    static_cast<TCRSingleVectorValue&>(*values_).SetArray(Value);
  } else {
    for (size_t i = 0; i < Value.size(); ++i) SetAsSingle(lowIndex_ + static_cast<int32_t>(i), Value[i]);
  }
}

TDoubleVectorArray TCRVector::GetAsDoubleArray() {
  // Sparse float types are caught first to get the specific sparse message; CheckType alone would
  // report them as an inaccessible type. Sparse integer types still fail in CheckType.
  if (dataType_ == dtSparseVectorFloat16 || dataType_ == dtSparseVectorFloat32 || dataType_ == dtSparseVectorFloat64)
    CheckDense();
  CheckType({dtVectorFloat16, dtVectorFloat32, dtVectorFloat64});
  if (dataType_ == dtVectorFloat64) return static_cast<const TCRDoubleVectorValue&>(*values_).GetArray();
  const int32_t n = values_->GetCount();
  TDoubleVectorArray a(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) a[static_cast<size_t>(i)] = GetAsDouble(lowIndex_ + i);
  return a;
}

void TCRVector::SetAsDoubleArray(const TDoubleVectorArray& Value) {
  if (dataType_ == dtSparseVectorFloat16 || dataType_ == dtSparseVectorFloat32 || dataType_ == dtSparseVectorFloat64)
    CheckDense();
  CheckType({dtVectorFloat16, dtVectorFloat32, dtVectorFloat64});
  SetDimensions(static_cast<int32_t>(Value.size()));
  if (dataType_ == dtVectorFloat64) {
    static_cast<TCRDoubleVectorValue&>(*values_).SetArray(Value);
  } else {
    // SetDimensions has already sized the storage, so these calls write existing slots and do not
    // grow it.
    for (size_t i = 0; i < Value.size(); ++i) SetAsDouble(lowIndex_ + static_cast<int32_t>(i), Value[i]);
  }
}

TShortIntVectorArray TCRVector::GetAsShortIntArray() {
  CheckType({dtVectorInt8, dtSparseVectorInt8});
  if (!isSparse_) return static_cast<const TCRShortIntVectorValue&>(*values_).GetArray();
  TShortIntVectorArray a(static_cast<size_t>(SparseEntryCount()));
  for (size_t i = 0; i < a.size(); ++i) a[i] = GetAsShortInt(lowIndex_ + static_cast<int32_t>(i));
  return a;
}

void TCRVector::SetAsShortIntArray(const TShortIntVectorArray& Value) {
  CheckType({dtVectorInt8, dtSparseVectorInt8});
  CheckDense();
  SetDimensions(static_cast<int32_t>(Value.size()));
  static_cast<TCRShortIntVectorValue&>(*values_).SetArray(Value);
}

TByteVectorArray TCRVector::GetAsByteArray() {
  CheckType({dtVectorUInt8, dtSparseVectorUInt8});
  if (!isSparse_) return static_cast<const TCRByteVectorValue&>(*values_).GetArray();
  TByteVectorArray a(static_cast<size_t>(SparseEntryCount()));
  for (size_t i = 0; i < a.size(); ++i) a[i] = GetAsByte(lowIndex_ + static_cast<int32_t>(i));
  return a;
}

void TCRVector::SetAsByteArray(const TByteVectorArray& Value) {
  CheckType({dtVectorUInt8, dtSparseVectorUInt8});
  CheckDense();
  SetDimensions(static_cast<int32_t>(Value.size()));
  static_cast<TCRByteVectorValue&>(*values_).SetArray(Value);
}

TByteVectorArray TCRVector::GetAsBitArray() {
  CheckType({dtVectorBit});
  return static_cast<const TCRBitVectorValue&>(*values_).GetArray();
}

void TCRVector::SetAsBitArray(const TByteVectorArray& Value) {
  CheckType({dtVectorBit});
  // Raises unless the array has a multiple of 8 entries, as the storage holds whole bytes.
  SetDimensions(static_cast<int32_t>(Value.size()));
  auto& bits = static_cast<TCRBitVectorValue&>(*values_);
  // Every bit follows its entry, so no earlier bit survives.
  for (size_t i = 0; i < Value.size(); ++i) bits.SetItem(static_cast<int32_t>(i), Value[i] != 0 ? 1 : 0);
}

// A dense vector lists every element, zeros included, under its real index; a sparse one lists its
// stored entries.
TSparseVectorArray TCRVector::GetAsSparseArray() const {
  TSparseVectorArray a(static_cast<size_t>(values_->GetCount()));
  for (size_t i = 0; i < a.size(); ++i) {
    a[i].Index = isSparse_ ? indexes_[i] : static_cast<uint32_t>(lowIndex_ + static_cast<int32_t>(i));
    a[i].Value = values_->GetItemAsVariant(static_cast<int32_t>(i));
  }
  return a;
}

void TCRVector::SetAsSparseArray(const TSparseVectorArray& Value) {
  if (!isSparse_) throw Exception(SDenseAsSparse);
  // All indexes are checked before Clear, so one bad index leaves the previous content untouched.
  // The upper limit matters because the index is cast to int32_t below.
  for (const TSparseItem& item : Value) {
    if (item.Index < static_cast<uint32_t>(lowIndex_) || item.Index > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
      throw Exception(Format(SIndexOutOfRange, lowIndex_, std::numeric_limits<int32_t>::max()));
  }
  Clear();
  // Postpones sorting until the whole array is stored. The flag must be reset on both exits, or
  // later single writes would leave the indexes unsorted.
  update_ = true;
  try {
    uint32_t largest = 0;
    for (const TSparseItem& item : Value) {
      SetAsVariant(static_cast<int32_t>(item.Index), item.Value);
      largest = std::max(largest, item.Index);
    }
    const int64_t needed = static_cast<int64_t>(largest) - lowIndex_ + 1;
    // Dimensions are raised to cover the largest index but not lowered: low index 1 with entries 3
    // and 7 needs 7, so 5 declared dimensions become 7 and 10 stay 10.
    if (needed > dimensions_) dimensions_ = static_cast<int32_t>(needed);
  } catch (...) {
    update_ = false;
    // Entries stored before the failure remain, so the sorted order is restored before the
    // exception goes on.
    SortIndexes();
    throw;
  }
  update_ = false;
  SortIndexes();
}

// ---- text ----

std::string TCRVector::ToString() const {
  std::string s(1, openBracket_);
  const int32_t n = values_->GetCount();
  for (int32_t i = 0; i < n; ++i) {
    // The separator goes in front of each element but the first, so an empty vector gives just the
    // two brackets.
    if (i > 0) s.push_back(separator_);
    s += values_->GetItemAsString(i);
  }
  s.push_back(closeBracket_);
  return s;
}

// Finds the text between the brackets and counts its items without converting them. ItemStart and
// ItemEnd are inclusive: "[1,2,3]" gives 1, 5 and a count of 3. Text outside the brackets is
// ignored; a missing bracket returns false.
bool TCRVector::ParseBounds(const std::string& Text, int32_t& ItemStart, int32_t& ItemEnd, int32_t& ItemCount) const {
  ItemStart = ItemEnd = -1;
  ItemCount = 0;
  const size_t open = Text.find(openBracket_);
  if (open == std::string::npos) return false;
  bool content = false;
  int32_t separators = 0;
  size_t i = open + 1;
  for (; i < Text.size() && Text[i] != closeBracket_; ++i) {
    if (Text[i] == separator_) ++separators;
    else if (Text[i] != ' ') content = true;
  }
  if (i >= Text.size()) return false;
  ItemStart = static_cast<int32_t>(open + 1);
  ItemEnd = static_cast<int32_t>(i) - 1;
  // Two separators plus some content make three items. With blanks alone between the brackets both
  // terms are 0, so "[ ]" is an empty vector and not one blank item.
  ItemCount = separators + (content ? 1 : 0);
  return true;
}

void TCRVector::FromString(const std::string& Text) {
  int32_t start, end, count;
  if (!ParseBounds(Text, start, end, count)) throw Exception(SInvalidVectorString);
  // Sizing comes before parsing, so the previous content is already affected if an item fails to
  // convert. A bit vector raises here unless the item count is a multiple of 8.
  SetDimensions(count);
  if (count <= 0) return;
  update_ = true;
  try {
    int32_t k = 0;
    int32_t itemStart = start;
    // Runs one step past ItemEnd so that the closing bracket ends the last item like a separator.
    // For "[1,2,3]" items are cut at positions 2, 4 and 6.
    for (int32_t i = start; i <= end + 1 && k < count; ++i) {
      if (i == end + 1 || Text[static_cast<size_t>(i)] == separator_) {
        SetItemAsString(k, Trim(Text.substr(static_cast<size_t>(itemStart), static_cast<size_t>(i - itemStart))));
        ++k;
        itemStart = i + 1;
      }
    }
  } catch (...) {
    update_ = false;
    if (isSparse_) SortIndexes();
    throw;
  }
  update_ = false;
  if (isSparse_) SortIndexes();
}

// Position counts from 0 regardless of the low index: with low index 1, position 0 is index 1.
// Declared dimensions are not checked here; FromString sets them beforehand.
void TCRVector::SetItemAsString(int32_t Position, const std::string& Text) {
  if (Position < 0) RaiseIndex();
  if (isSparse_) {
    const int64_t index = static_cast<int64_t>(lowIndex_) + Position;
    if (index > std::numeric_limits<int32_t>::max()) RaiseIndex();
    values_->SetItemAsString(SparseWritePosition(static_cast<uint32_t>(index)), Text);
  } else {
    values_->SetItemAsString(DensePosition(lowIndex_ + Position), Text);
  }
}

// ---- bytes, assignment, comparison ----

void TCRVector::SetBytes(const void* Source, int32_t Length) {
  // The storage validates the length and raises before anything changes, so the indexes below are
  // rebuilt from an accepted element count. dimensions_ stays as it was.
  values_->SetBytes(Source, Length);
  if (isSparse_) {
    // Keep one index per element: the elements lie at consecutive indexes.
    indexes_.resize(static_cast<size_t>(values_->GetCount()));
    for (size_t i = 0; i < indexes_.size(); ++i) indexes_[i] = static_cast<uint32_t>(lowIndex_) + static_cast<uint32_t>(i);
    sorted_ = true;
  }
}

// Copies nothing: the pointer belongs to the storage, so use it before the vector is changed or
// destroyed. An empty vector gives null and 0.
void TCRVector::GetBytes(const void*& Buffer, int32_t& Length) const {
  Length = values_->ByteCount();
  Buffer = Length > 0 ? values_->GetData() : nullptr;
}

TBytes TCRVector::GetBytes() const {
  const void* p;
  int32_t n;
  GetBytes(p, n);
  const auto* b = static_cast<const uint8_t*>(p);
  // An independent copy that stays valid after the vector changes.
  return n > 0 ? TBytes(b, b + n) : TBytes();
}

void TCRVector::Assign(const TCRSharedObject* Source) {
  const auto* src = dynamic_cast<const TCRVector*>(Source);
  if (!src) throw EInvalidCast("Invalid class typecast");
  // The target's class must be the source's class or derived from it, so a derived vector can take
  // a base one but not the reverse.
  if (!InheritsFrom(src->ClassInfo())) throw Exception(SInvalidAssignType);
  // Must come before SetBytes, which would otherwise copy the storage's buffer onto itself.
  if (src == this) return;
  const void* p;
  int32_t n;
  src->GetBytes(p, n);
  SetBytes(p, n);
  // SetBytes has just numbered the entries consecutively; between two sparse vectors the source's
  // real indexes replace that numbering. The equal sizes keep one index for each stored element.
  if (src->isSparse_ && isSparse_ && src->indexes_.size() == indexes_.size()) {
    indexes_ = src->indexes_;
    sorted_ = src->sorted_;
  }
}

int TCRVector::Compare(const TCRVector& Other) const {
  // The direction is opposite to Assign: here Other must be of this vector's class or derived from
  // it.
  if (!Other.InheritsFrom(ClassInfo())) throw Exception(SInvalidCompareType);
  // Storages of different element kinds cannot be read against each other.
  if (&values_->ClassInfo() != &Other.values_->ClassInfo()) throw Exception(SInvalidCompareType);
  return values_->Compare(*Other.values_);
}

}  // namespace tavrin
