// Typed comparison of field values for sorting, locating and key matching.
// Values are read with unaligned moves; a null value pointer (a blank cell
// a caller did not test) sorts first instead of being read.
#include <cmath>
#include <cstring>
#include <string>

#include "base/byte_conv.h"
#include "base/encoding.h"
#include "base/rtl_bcd.h"
#include "base/rtl_sysutils.h"
#include "memdata/blob.h"
#include "memdata/compare.h"
#include "memdata/data.h"
#include "memdata/mem_data.h"
#include "memdata/shared_object.h"
#include "memdata/sql_timestamp.h"
#include "memdata/vector.h"

namespace tavrin {

namespace {

// Date-time floats differing by no more than this are equal (just under 1 ms).
constexpr double DateTimeTolerance = 1.15e-8;

// Ext types keep a pointer in the cell instead of the data, so this reads one level of
// indirection. A null cell gives null, which the text and byte paths below treat as an empty
// value.
const void* Deref(const void* cell) noexcept { return cell ? Load<const void*>(cell) : nullptr; }

// Compares instead of subtracting: for int32 values -2147483648 and 1 a difference would overflow,
// while this returns -1. Only operator< is used, so an unordered pair such as a NaN and a number
// gives 0.
template <class T>
int Cmp(T a, T b) noexcept {
  return a < b ? -1 : b < a ? 1 : 0;
}

// The tolerance must be tested before the ordering, or values equal but for rounding would sort
// apart. With 0.5 and 0.50000001 the gap is 1e-8, so the result is 0; with 0.5 and 0.50000002 it
// is 2e-8, so the result is -1.
int CompareDates(double a, double b) noexcept {
  if (std::fabs(a - b) <= DateTimeTolerance) return 0;
  return a < b ? -1 : 1;
}

bool IsText8(TDataType t) noexcept { return t == dtString || t == dtExtString || t == dtGuid; }
bool IsText16(TDataType t) noexcept { return t == dtWideString || t == dtExtWideString; }

// Text of Len characters (up to the first zero when Len < 1).
std::string Text8(const char* p, int32_t len) {
  // A null pointer must be caught before std::string sees it. A length of 1 or more copies exactly
  // that many characters, embedded zeros included, so the buffer must hold them.
  if (!p) return std::string();
  if (len < 1) return std::string(p);
  return std::string(p, static_cast<size_t>(len));
}
WideString Text16(const WideChar* p, int32_t len) {
  if (!p) return WideString();
  if (len < 1) return WideString(p);
  return WideString(p, static_cast<size_t>(len));
}

// Removes padding of both kinds in any mixture, so "AB", a space and two zeros become "AB".
// Leading and inner characters stay, and a text made only of padding becomes empty.
template <class S>
void TrimTrailing(S& s) {
  while (!s.empty() && (s.back() == 0 || s.back() == ' ')) s.pop_back();
}

// The cell holds the object's address, which must have been stored as a TSharedObject pointer for
// the cast from void to be valid. The result is a plain pointer: no reference is added, so the
// cell's owner must keep the object alive during the comparison.
TSharedObject* ObjectAt(const void* cell) noexcept {
  return cell ? static_cast<TSharedObject*>(const_cast<void*>(Deref(cell))) : nullptr;
}

// Being noreturn, it lets callers use a pointer right after their null check and end a
// value-returning function without a return statement.
[[noreturn]] void InvalidValueType(TDataType t) {
  throw Exception("Internal error in TData.InternalCompareFieldValuer.\r\nInvalid ValueType: " + std::to_string(t));
}

}  // namespace

// The result is a complete option set holding at most one bit. A sort type other than these two
// adds no option.
TCompareOptions TData::GetSortOptions(const TSortColumn& SortColumn) const {
  switch (SortColumn.SortType) {
    case stCaseInsensitive: return CompareOptionBit(coCaseInsensitive);
    case stBinary: return CompareOptionBit(coOrdinalCompare);
    default: return 0;
  }
}

// Value is the left operand and the field the right one, so a negative result means Value sorts
// before the record's field. Whether the field is null is not tested here; CompareFields does that
// before it calls.
int TData::CompareFieldValue(const void* Value, int32_t ValueLen, TDataType ValueType, const TFieldDesc& FieldDesc,
                             void* RecBuf, TCompareOptions Options, bool UseFieldBuf) {
  uint16_t len = 0;
  TDataType type = FieldDesc.DataType();
  bool fixed = FieldDesc.Fixed;
  void* buf;
  bool native = true;
  // GetFieldBuf may replace the length, type and fixed flag as well as the buffer, so the
  // comparison below must use these locals and not FieldDesc.
  if (UseFieldBuf) {
    bool blank;
    buf = GetFieldBuf(RecBuf, FieldDesc, len, type, fixed, blank, native);
  } else {
    // Without GetFieldBuf the data is read in place: the length sits at Offset and the data at
    // DataOffset. A field with no stored length keeps len 0, which makes a text run to its first
    // zero.
    buf = static_cast<uint8_t*>(RecBuf) + FieldDesc.DataOffset;
    if (FieldDesc.HasValueLen()) len = Marshal::ReadUInt16(RecBuf, FieldDesc.Offset);
  }
  // A buffer that is not native was allocated for this call and must be freed, even if the
  // comparison throws. The guard copies buf and native, so it has to be created after GetFieldBuf
  // has set them; it runs once the result has been computed.
  struct Release {
    void* p;
    bool native;
    ~Release() {
      if (!native) Marshal::FreeHGlobal(p);
    }
  } release{buf, native};
  return InternalCompareFieldValue(Value, ValueLen, ValueType, buf, len, type, false, fixed, Options);
}

// Nulls are settled here and only two filled fields reach CompareFieldValue, with the first
// record's field as the value. The sign therefore reads as record 1 against record 2.
int TData::CompareFields(void* RecBuf1, void* RecBuf2, const TFieldDesc& FieldDesc, TCompareOptions Options,
                         bool UseFieldBuf) {
  const bool invert = HasCompareOption(Options, coInvertNullOrder);
  uint16_t len = 0;
  TDataType type = FieldDesc.DataType();
  bool fixed = FieldDesc.Fixed;
  bool null1;
  bool native = true;
  void* buf;
  if (UseFieldBuf) {
    buf = GetFieldBuf(RecBuf1, FieldDesc, len, type, fixed, null1, native);
  } else {
    null1 = GetNull(FieldDesc, RecBuf1);
    buf = static_cast<uint8_t*>(RecBuf1) + FieldDesc.DataOffset;
    if (FieldDesc.HasValueLen()) len = Marshal::ReadUInt16(RecBuf1, FieldDesc.Offset);
  }
  // Declared before the null tests so that their early returns also free the first record's
  // buffer. The second record's buffer is obtained and freed inside CompareFieldValue.
  struct Release {
    void* p;
    bool native;
    ~Release() {
      if (!native) Marshal::FreeHGlobal(p);
    }
  } release{buf, native};
  const bool null2 = GetNull(FieldDesc, RecBuf2);
  if (null1 && null2) return 0;
  // By default nulls come first: null against 5 gives -1. With coInvertNullOrder it gives 1, so
  // nulls come last. Two nulls are equal either way.
  if (null1) return invert ? 1 : -1;
  if (null2) return invert ? -1 : 1;
  return CompareFieldValue(buf, len, type, FieldDesc, RecBuf2, Options, UseFieldBuf);
}

// Type1 chooses the kind of comparison. Text and blobs turn the second value into text, a variant
// turns it into a variant, and the remaining cases expect a second value of compatible storage.
// Types that fit no case throw.
int TData::InternalCompareFieldValue(const void* Value1, int32_t Len1, TDataType Type1, const void* Value2,
                                     int32_t Len2, TDataType Type2, bool DateFlag, bool Fixed,
                                     TCompareOptions Options) {
  // Settles null pointers before any load below. The null side sorts first whatever the options
  // are; coInvertNullOrder is not consulted here.
  if (!Value1 || !Value2) return Value1 == Value2 ? 0 : (Value1 ? 1 : -1);
  const bool trimming = Fixed ? TrimFixedChar : TrimVarChar;
  // Used only to keep partial comparisons off the in-place string path, which passes on a reduced
  // set of options.
  const bool partial = HasCompareOption(Options, coPartialKey) || HasCompareOption(Options, coPartialCompare);

  // The second value as text, for the comparison across types.
  auto secondAsText = [&](bool& secondIsText) -> std::string {
    // Tells the caller whether the second value was text by nature, since only then is the first
    // value trimmed too. Text cases break to reach the trimming at the end; numbers, dates and
    // bytes return directly and are never trimmed.
    secondIsText = IsText8(Type2) || IsText16(Type2);
    std::string s;
    switch (Type2) {
      case dtString: case dtGuid: s = Text8(static_cast<const char*>(Value2), Len2); break;
      case dtExtString: s = Text8(static_cast<const char*>(Deref(Value2)), Len2); break;
      case dtWideString: s = Utf8EncodeWide(Text16(static_cast<const WideChar*>(Value2), Len2)); break;
      case dtExtWideString: s = Utf8EncodeWide(Text16(static_cast<const WideChar*>(Deref(Value2)), Len2)); break;
      case dtInt8: return std::to_string(Load<int8_t>(Value2));
      case dtInt16: return std::to_string(Load<int16_t>(Value2));
      case dtInt32: return std::to_string(Load<int32_t>(Value2));
      case dtInt64: return std::to_string(Load<int64_t>(Value2));
      case dtUInt8: return std::to_string(Load<uint8_t>(Value2));
      case dtUInt16: return std::to_string(Load<uint16_t>(Value2));
      case dtUInt32: return std::to_string(Load<uint32_t>(Value2));
      case dtUInt64: return std::to_string(Load<uint64_t>(Value2));
      case dtSingle: return SingleToStr(Load<float>(Value2));
      case dtFloat: case dtCurrency: return FloatToStr(Load<double>(Value2));
      case dtExtended: {
        // The stored value takes 10 bytes, while a long double may be larger, so only 10 are
        // copied and the zero start value defines the rest.
        long double v = 0;
        std::memcpy(&v, Value2, 10);
        return ExtendedToStr(v);
      }
      case dtBCD: return CurrToStr(Load<int64_t>(Value2));
      case dtFMTBCD: return BcdToStr(Load<TBcd>(Value2));
      case dtDate: return DateToStr(Load<double>(Value2));
      case dtTime: return TimeToStr(Load<double>(Value2));
      case dtDateTime: return DateTimeToStr(Load<double>(Value2));
      case dtSQLTimeStamp: case dtSQLTimeStampOffset: case dtBoolean: case dtVariant: {
        Variant v;
        if (Type2 == dtVariant) {
          auto* obj = static_cast<TVariantObject*>(ObjectAt(Value2));
          if (obj) v = obj->Value;
        } else if (Type2 == dtSQLTimeStampOffset) {
          VarSQLTimeStampOffsetCreate(v, Load<TSQLTimeStampOffset>(Value2));
        } else if (Type2 == dtSQLTimeStamp) {
          VarSQLTimeStampCreate(v, Load<TSQLTimeStamp>(Value2));
        } else {
          return BoolToStr(Load<uint8_t>(Value2) != 0);
        }
        return VarToStr(v);
      }
      case dtBytes: case dtVarBytes:
        return std::string(static_cast<const char*>(Value2), static_cast<size_t>(Len2 > 0 ? Len2 : 0));
      case dtExtVarBytes: {
        const void* p = Deref(Value2);
        return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(Len2 > 0 ? Len2 : 0)) : std::string();
      }
      default:
        // Blob types are recognised by the data class, not by a fixed case label. IsText8 and
        // IsText16 do not know them, so the flag is set here to have blob text trimmed like other
        // text.
        if (ClassType().IsBlobDataType(Type2)) {
          auto* blob = static_cast<TBlob*>(ObjectAt(Value2));
          secondIsText = true;
          s = blob ? (blob->IsUnicode() ? Utf8EncodeWide(blob->GetAsWideString()) : blob->GetAsAnsiString())
                   : std::string();
          break;
        }
        InvalidValueType(Type2);
    }
    if (trimming && secondIsText) TrimTrailing(s);
    return s;
  };
  // Depends on the second type alone. For a GUID this makes texts that differ only in the case of
  // their hex digits equal, even if the caller asked for no such option.
  auto addedOptions = [&]() -> TCompareOptions {
    return (Type2 == dtBCD || Type2 == dtFMTBCD || Type2 == dtGuid) ? CompareOptionBit(coCaseInsensitive) : 0;
  };
  // A text against a vector: a vector of the same class and shape read
  // from the text.
  auto textAgainstVector = [&](const std::string& text) {
    // The cast also yields null for a cell without an object, so an empty cell throws here instead
    // of being read. The new vector takes its shape from the stored one because the text alone
    // does not carry it.
    auto* vec = dynamic_cast<TCRVector*>(ObjectAt(Value2));
    if (!vec) InvalidValueType(Type2);
    TSharedRef<TCRVector> key = vec->ClassType().Create(vec->DataType(), vec->GetDimensions());
    key->FromString(text);
    return key->Compare(*vec);
  };
  auto text8 = [&](std::string s1) {
    // Vectors must be taken out first, as secondAsText has no conversion for them. The first text
    // is passed by value so that it can be trimmed without touching the caller's data.
    if (IsVectorDataType(Type2)) return textAgainstVector(s1);
    bool secondIsText;
    const std::string s2 = secondAsText(secondIsText);
    if (trimming && secondIsText) TrimTrailing(s1);
    return CompareStrings(s1, s2, Options | addedOptions());
  };
  auto text16 = [&](WideString s1) {
    if (IsVectorDataType(Type2)) return textAgainstVector(Utf8EncodeWide(s1));
    bool secondIsText;
    WideString s2;
    // Wide text and Unicode blobs stay wide, avoiding a round trip through UTF-8. Everything else,
    // a null blob included, goes through secondAsText, which has already trimmed its result.
    if (Type2 == dtWideString || Type2 == dtExtWideString) {
      secondIsText = true;
      s2 = Text16(static_cast<const WideChar*>(Type2 == dtWideString ? Value2 : Deref(Value2)), Len2);
      if (trimming) TrimTrailing(s2);
    } else if (ClassType().IsBlobDataType(Type2) && ObjectAt(Value2) &&
               static_cast<TBlob*>(ObjectAt(Value2))->IsUnicode()) {
      secondIsText = true;
      s2 = static_cast<TBlob*>(ObjectAt(Value2))->GetAsWideString();
      if (trimming) TrimTrailing(s2);
    } else {
      s2 = Utf8DecodeToWide(secondAsText(secondIsText));
    }
    if (trimming && secondIsText) TrimTrailing(s1);
    return CompareWideStrings(s1, s2, Options | addedOptions());
  };

  switch (Type1) {
    case dtString: case dtExtString: case dtGuid: {
      const char* p1 = static_cast<const char*>(Type1 == dtExtString ? Deref(Value1) : Value1);
      // Compares in place without copying. The lengths are ignored and both texts end at their
      // first zero, so both must be zero-terminated. A GUID as second type is left out because it
      // needs the option added in text8.
      if ((Type2 == dtString || Type2 == dtExtString) && !partial && !trimming) {
        const char* p2 = static_cast<const char*>(Type2 == dtExtString ? Deref(Value2) : Value2);
        const std::string_view a(p1 ? p1 : ""), b(p2 ? p2 : "");
        // Ordinal comparison wins if both options are set; otherwise only the case option is
        // passed on.
        if (HasCompareOption(Options, coOrdinalCompare)) return CompareStrings(a, b, CompareOptionBit(coOrdinalCompare));
        return CompareStrings(a, b, Options & CompareOptionBit(coCaseInsensitive));
      }
      return text8(Text8(p1, Len1));
    }
    case dtWideString: case dtExtWideString:
      return text16(Text16(static_cast<const WideChar*>(Type1 == dtExtWideString ? Deref(Value1) : Value1), Len1));
    // From here the scalar cases load both values with the layout of Type1, so the caller must
    // pair values of the same storage.
    case dtInt8: return Cmp(Load<int8_t>(Value1), Load<int8_t>(Value2));
    case dtInt16: return Cmp(Load<int16_t>(Value1), Load<int16_t>(Value2));
    case dtInt32: return Cmp(Load<int32_t>(Value1), Load<int32_t>(Value2));
    case dtInt64: return Cmp(Load<int64_t>(Value1), Load<int64_t>(Value2));
    case dtUInt8: return Cmp(Load<uint8_t>(Value1), Load<uint8_t>(Value2));
    case dtUInt16: return Cmp(Load<uint16_t>(Value1), Load<uint16_t>(Value2));
    case dtUInt32: return Cmp(Load<uint32_t>(Value1), Load<uint32_t>(Value2));
    case dtUInt64: return Cmp(Load<uint64_t>(Value1), Load<uint64_t>(Value2));
    case dtSingle: return Cmp(Load<float>(Value1), Load<float>(Value2));
    case dtFloat: case dtCurrency:
      // A plain float compared with a date gets the date tolerance, so the result is the same
      // whichever side the date is on.
      if (Type2 == dtDate || Type2 == dtTime || Type2 == dtDateTime)
        return CompareDates(Load<double>(Value1), Load<double>(Value2));
      return Cmp(Load<double>(Value1), Load<double>(Value2));
    case dtBCD:
      return Cmp(static_cast<double>(Load<int64_t>(Value1)), static_cast<double>(Load<int64_t>(Value2)));
    case dtFMTBCD: return BcdCompare(Load<TBcd>(Value1), Load<TBcd>(Value2));
    case dtDate: case dtTime: case dtDateTime: return CompareDates(Load<double>(Value1), Load<double>(Value2));
    case dtSQLTimeStamp: return CompareSQLTimeStamp(Load<TSQLTimeStamp>(Value1), Load<TSQLTimeStamp>(Value2));
    case dtSQLTimeStampOffset:
      return CompareSQLTimeStampOffset(Load<TSQLTimeStampOffset>(Value1), Load<TSQLTimeStampOffset>(Value2));
    case dtBoolean: {
      // Any nonzero byte counts as true, so 1 and 255 are equal; false sorts before true.
      const bool a = Load<uint8_t>(Value1) != 0;
      const bool b = Load<uint8_t>(Value2) != 0;
      return a == b ? 0 : (a ? 1 : -1);
    }
    case dtBytes: case dtVarBytes: case dtExtVarBytes: {
      const void* p1 = Type1 == dtExtVarBytes ? Deref(Value1) : Value1;
      const void* p2 = Type2 == dtExtVarBytes ? Deref(Value2) : Value2;
      // A null pointer gets length 0, so the loops below never index it.
      int32_t l1 = p1 ? Len1 : 0;
      int32_t l2 = p2 ? Len2 : 0;
      // Only the longer value is shortened, and never below the other's length. Bytes 01 02 00 00
      // against 01 02 go from length 4 to 2 and match; 01 02 03 00 stops at 3 and stays longer.
      if (Type1 == dtBytes) {
        // Zero bytes that fill a fixed-length value are not part of it.
        const auto* a = static_cast<const uint8_t*>(p1);
        const auto* b = static_cast<const uint8_t*>(p2);
        while (l1 > l2 && a[l1 - 1] == 0) --l1;
        while (l2 > l1 && b[l2 - 1] == 0) --l2;
      }
      return CompareBinary(p1, l1, p2, l2, Options);
    }
    case dtVariant: {
      auto* o1 = static_cast<TVariantObject*>(ObjectAt(Value1));
      // A cell without an object compares as an empty variant. Any other second type is converted
      // first, the only place where DateFlag is used.
      Variant v1 = o1 ? o1->Value : Variant();
      Variant v2;
      if (Type2 == dtVariant) {
        auto* o2 = static_cast<TVariantObject*>(ObjectAt(Value2));
        if (o2) v2 = o2->Value;
      } else {
        GetDataAsVariant(Value2, static_cast<uint16_t>(Len2), Type2, 0, DateFlag, Fixed, v2);
      }
      return CompareVariants(v1, v2);
    }
    default:
      if (IsVectorDataType(Type1)) {
        auto* a = dynamic_cast<TCRVector*>(ObjectAt(Value1));
        if (!a) InvalidValueType(Type1);
        // A vector as first value compares only with another vector; every other second type
        // throws.
        if (IsVectorDataType(Type2)) {
          auto* b = dynamic_cast<TCRVector*>(ObjectAt(Value2));
          if (!b) InvalidValueType(Type2);
          return a->Compare(*b);
        }
        InvalidValueType(Type1);
      }
      if (ClassType().IsBlobDataType(Type1)) {
        auto* blob = static_cast<TBlob*>(ObjectAt(Value1));
        // The first blob's own Unicode flag picks the wide or narrow path, and a missing blob
        // counts as empty text. Both paths then handle the second value as for ordinary strings.
        if (blob && blob->IsUnicode()) return text16(blob->GetAsWideString());
        return text8(blob ? blob->GetAsAnsiString() : std::string());
      }
      InvalidValueType(Type1);
  }
}

}  // namespace tavrin
