// Access to one field of one record buffer: null indicators, reading and
// writing values in their outside form (what converters and the Python
// module exchange), variant reads and writes, and the translation between
// the stored date-time float and the outside date forms.
// Invariants: every cell is read and written with unaligned moves at the
// descriptor's offsets; a value is fully computed (parsed, range checked,
// heap buffer taken) before anything in the record changes, so a failing
// put leaves the value, its length word, the null indicator and the change
// mark as they were; a new heap buffer is taken before the old one is given
// back. Text is cut to the declared length without splitting a UTF-8
// sequence or a UTF-16 surrogate pair.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/byte_conv.h"
#include "base/rtl_sysutils.h"
#include "memdata/blob.h"
#include "memdata/dac_utils.h"
#include "memdata/data.h"
#include "memdata/shared_object.h"
#include "memdata/sql_timestamp.h"

namespace tavrin {

const char* const SNeedBlobType = "Field is not BLOB";

namespace {

// ---- raw cell access ----

uint8_t* At(void* p, int32_t offset) noexcept { return static_cast<uint8_t*>(p) + offset; }
const uint8_t* At(const void* p, int32_t offset) noexcept { return static_cast<const uint8_t*>(p) + offset; }

// Cells hold untyped addresses: text and byte buffers of the string heap for the heap-held types,
// object handles for large objects and variants. The field's data type alone decides how an
// address is read.
void* LoadPtr(const void* p) noexcept { return Load<void*>(p); }
// The cast is unchecked, so the cell must hold either null or a handle written by StoreObj; a
// zeroed cell therefore reads as having no object.
TSharedObject* LoadObj(const void* p) noexcept { return static_cast<TSharedObject*>(Load<void*>(p)); }
// Neither this nor LoadObj touches a reference count. Whoever stores a new object must already
// hold the reference that the record buffer is to own.
void StoreObj(void* p, TSharedObject* obj) noexcept { Store<void*>(p, obj ? obj->GetHandle() : nullptr); }

// A count of zero or less does nothing, which lets callers pass a null source with an empty value.
// memmove also permits source and destination to overlap, as when a value is put back into the
// cell it came from.
void MoveBytes(void* dst, const void* src, int32_t n) noexcept {
  if (n > 0) std::memmove(dst, src, static_cast<size_t>(n));
}

// Characters (or bytes) a cell of an in-record type can hold, from its Size.
int32_t CellCapacity(TDataType dt, int32_t size) noexcept {
  // Size covers the whole cell, so the overhead has to come off first. A dtString cell of 13 bytes
  // holds 13 - 3 = 10 bytes of text; a dtWideString cell of 24 bytes holds (24 - 4) / 2 = 10
  // characters.
  int32_t c;
  switch (dt) {
    case dtString: case dtGuid: c = size - 3; break;   // length word, text, zero
    case dtWideString: c = (size - 4) / 2; break;
    case dtBytes: case dtVarBytes: c = size - 2; break;
    // Heap-held types have no limit from the cell itself, so in a std::min with the declared
    // length the latter decides.
    default: return std::numeric_limits<int32_t>::max();
  }
  // A cell smaller than its own overhead has no room for content; the clamp keeps a negative count
  // out of the length arithmetic.
  return c > 0 ? c : 0;
}

// Cut lengths that never leave half a character behind.
int32_t CutUtf8(const char* s, int32_t len, int32_t limit) noexcept {
  // Text that fits is returned whole. Past this test len > limit holds, so reading the byte at
  // index limit below stays inside the source.
  if (len <= limit) return len;
  if (limit <= 0) return 0;
  const auto* u = reinterpret_cast<const uint8_t*>(s);
  int32_t k = limit;
  int back = 0;
  // Steps back from the first byte that would be dropped to the start of its character. Three
  // steps are enough because a UTF-8 sequence has at most four bytes; if no step is taken, the
  // limit already lies on a character boundary.
  while (k > 0 && back < 3 && (u[k] & 0xC0) == 0x80) {
    --k;
    ++back;
  }
  // The cut moves back just when a lead byte was found whose sequence runs past the limit. For the
  // bytes 61 C3 A9 with limit 2, k goes from 2 to 1, C3 needs 2 bytes, 1 + 2 > 2, and the result
  // is 1. Malformed bytes without a lead are cut at the plain limit.
  if (back > 0 && (u[k] & 0xC0) == 0xC0) {
    const int need = u[k] >= 0xF0 ? 4 : u[k] >= 0xE0 ? 3 : 2;
    if (k + need > limit) return k;
  }
  return limit;
}

int32_t CutUtf16(const WideChar* s, int32_t len, int32_t limit) noexcept {
  if (len <= limit) return len;
  if (limit <= 0) return 0;
  // A high surrogate just before the cut with its low half just after it means the pair would be
  // split, so both units are dropped. With limit 5 and a pair at indexes 4 and 5 the result is 4.
  // An unpaired surrogate does not move the cut.
  if (s[limit - 1] >= 0xD800 && s[limit - 1] <= 0xDBFF && s[limit] >= 0xDC00 && s[limit] <= 0xDFFF)
    return limit - 1;
  return limit;
}

int32_t MinLen(int32_t a, int32_t b, int32_t c) noexcept { return std::min(a, std::min(b, c)); }

// Copies text widening each lone line feed to CR LF, up to a zero unit, the
// end of the source or Cap output units; writes a terminator.
template <class Ch>
int32_t CopyWideningEOL(const Ch* src, int32_t len, Ch* dst, int32_t cap) noexcept {
  // The destination needs cap + 1 units, because the terminator is written after at most cap units
  // of text. Source and destination must not overlap, since the output can run ahead of the input.
  int32_t o = 0;
  for (int32_t i = 0; i < len && o < cap; ++i) {
    const Ch c = src[i];
    if (c == 0) break;
    // A line feed that already follows a carriage return is copied as it is, so text with CR LF
    // endings does not grow. Only a lone one adds a unit: "a", LF, "b" becomes 4 units.
    if (c == Ch('\n') && (i == 0 || src[i - 1] != Ch('\r'))) {
      // The added pair goes in whole or not at all. With cap 2, "a" followed by LF stops after "a"
      // instead of leaving a carriage return without its line feed.
      if (o + 2 > cap) break;
      dst[o++] = Ch('\r');
      dst[o++] = Ch('\n');
    } else {
      dst[o++] = c;
    }
  }
  dst[o] = 0;
  return o;
}

// Zero units are trimmed together with spaces, in whatever order they end the text, so zero
// padding goes as well. Text made up of nothing else gives 0, and with len 0 the pointer is not
// read, so it may be null.
template <class Ch>
int32_t TrimmedLength(const Ch* s, int32_t len) noexcept {
  while (len > 0 && (s[len - 1] == Ch(' ') || s[len - 1] == 0)) --len;
  return len;
}

// ---- rounding to the field's scale ----

template <class F>
F RoundToScale(F value, int scale) noexcept {
  // Rounds half away from zero, unlike NumericToInt, which rounds half to even. With scale 2,
  // 0.125 gives x = 12.5, then trunc(13.0) = 13 and 0.13; -0.125 gives -0.13.
  if (scale <= 0) return value;
  // Zero, subnormals, infinities and NaN come back unchanged, as do magnitudes from 2^50 up.
  if (std::fpclassify(value) != FP_NORMAL || std::fabs(value) >= F(1125899906842624.0)) return value;  // 2^50
  F p = 1;
  for (int i = 0; i < scale; ++i) p *= 10;
  const F x = value * p;
  // A value that already fits the scale is returned as it came, which spares it the error of a
  // multiplication and a division. The finite test covers a scale so large that the power of ten
  // overflows.
  if (!std::isfinite(x) || x == std::trunc(x)) return value;
  const F r = value > 0 ? std::trunc(x + F(0.5)) : std::trunc(x - F(0.5));
  return r / p;
}

// ---- variant kinds ----

bool IsIntegerKind(TVarType vt) noexcept {
  // Booleans and dates are left out on purpose of the callers' logic: VariantToRangedInt accepts
  // them through a separate flag, and VariantToFloat refuses them.
  switch (vt) {
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64: case varUInt64:
      return true;
    default:
      return false;
  }
}
bool IsNumericKind(TVarType vt) noexcept {
  return IsIntegerKind(vt) || vt == varSingle || vt == varDouble || vt == varCurrency;
}
bool IsTextKind(TVarType vt) noexcept { return vt == varString || vt == varOleStr || vt == varUString; }

[[noreturn]] void CannotConvert() { throw EConvertError("Cannot convert type"); }

[[noreturn]] void OutOfRange(const Variant& v) {
  std::string text;
  // Turning the value into text for the message may itself fail; the fallback makes sure that the
  // caller still gets the range error and not a second, unrelated exception.
  try {
    text = VarToStr(v);
  } catch (const Exception&) {
    text = "?";
  }
  throw EConvertError(Format(ConvertStatusMessage(csValueOutOfRange), text.c_str()));
}

// A numeric variant as an integer: floats rounded half to even (as the
// variant conversions do), currency likewise.
__int128 NumericToInt(const Variant& v) {
  // The result is 128 bits wide so that the full signed and unsigned 64-bit ranges fit one type
  // and the caller can compare before narrowing. varUInt64 has its own case because values above
  // INT64_MAX would not survive AsInt64.
  switch (v.VarType()) {
    case varUInt64: return static_cast<__int128>(v.AsUInt64());
    case varCurrency: {
      // Currency is an integer counting ten-thousandths. 2.5 is 25000, giving q = 2 and r = 5000,
      // and the even q stays 2; 3.5 gives q = 3, which is odd and goes to 4. Negative amounts
      // mirror this: -3.5 gives -4.
      const int64_t c = v.AsCurrency();
      int64_t q = c / 10000;
      const int64_t r = c % 10000;
      const int64_t ar = r < 0 ? -r : r;
      if (ar > 5000 || (ar == 5000 && (q & 1) != 0)) q += r < 0 ? -1 : 1;
      return q;
    }
    case varSingle: case varDouble: case varDate: {
      long double f = v.AsExtended();
      // Infinity and NaN have no integer form, and a float outside the target's range makes the
      // cast undefined. The limit of 1e38 lies below the 128-bit maximum of about 1.7e38, so the
      // cast that follows is defined.
      if (!std::isfinite(f)) OutOfRange(v);
      f = std::nearbyint(f);
      if (std::fabs(f) >= 1.0e38L) OutOfRange(v);
      return static_cast<__int128>(f);
    }
    default:
      return static_cast<__int128>(v.AsInt64());
  }
}

// Text parsed as a whole decimal integer of up to 64 bits, either sign; the
// destination's range is checked by the caller.
__int128 TextToInt(const Variant& v) {
  // Signed parsing comes first and covers the negative numbers; the unsigned attempt then picks up
  // 9223372036854775808 to 18446744073709551615. Text that fails both reaches the last call for
  // the exception it raises.
  const std::string s = v.AsString();
  int64_t i;
  if (TryStrToInt64(s, i)) return i;
  uint64_t u;
  if (TryStrToUInt64(s, u)) return static_cast<__int128>(u);
  return StrToInt64(s);  // raises the integer conversion error
}

// Common path of the integer cells: convert by kind into 128 bits, then compare with the target's
// limits, so that the caller's narrowing cast cannot lose anything. 300 for a dtUInt8 cell fails
// on 300 > 255. The flag admits booleans and dates and is set by the 8-bit types alone; for the
// others such a variant raises the conversion error.
__int128 VariantToRangedInt(const Variant& v, __int128 lo, __int128 hi, bool acceptBoolDate) {
  const TVarType vt = v.VarType();
  __int128 n;
  if (IsNumericKind(vt)) {
    n = NumericToInt(v);
  } else if (IsTextKind(vt)) {
    n = TextToInt(v);
  } else if (acceptBoolDate && vt == varBoolean) {
    n = v.AsBoolean() ? 1 : 0;
  } else if (acceptBoolDate && vt == varDate) {
    n = NumericToInt(v);
  } else {
    CannotConvert();
  }
  if (n < lo || n > hi) OutOfRange(v);
  return n;
}

// Float kinds of the float cells: integers unrounded, floats and currency
// rounded unless NoRound, text parsed with the default settings.
long double VariantToFloat(const Variant& v, int scale, bool noRound) {
  const TVarType vt = v.VarType();
  // Integers skip the rounding below, so the field's scale has no effect on them. Unsigned 64-bit
  // values are read apart because their upper half does not fit AsInt64.
  if (IsIntegerKind(vt)) return vt == varUInt64 ? static_cast<long double>(v.AsUInt64()) : v.AsInt64();
  long double f;
  if (vt == varSingle || vt == varDouble || vt == varCurrency) {
    f = v.AsExtended();
  } else if (IsTextKind(vt)) {
    const std::string s = v.AsString();
    // The second call is there for the exception it raises on text that does not parse; its result
    // is not used.
    if (!TryStrToFloat(s, f, DefaultFormatSettings())) StrToFloat(s, DefaultFormatSettings());
  } else {
    CannotConvert();
  }
  return noRound ? f : RoundToScale(f, scale);
}

bool VariantToBoolean(const Variant& v) {
  const TVarType vt = v.VarType();
  if (vt == varBoolean) return v.AsBoolean();
  if (IsNumericKind(vt)) return v.AsBoolean();  // any non-zero value is true
  if (IsTextKind(vt)) return StrToBool(v.AsString());
  CannotConvert();
}

// Returns a reference into the variant instead of a copy, so the variant must outlive its use.
// Whatever is not a byte array, text included, is refused here before a buffer is taken or a cell
// touched.
const TBytes& CheckedBytes(const Variant& v) {
  if (!VarIsArrayOfBytes(v)) throw EAssertionFailed("Invalid VType");
  return v.Bytes();
}

TSQLTimeStamp VariantToSQLTimeStamp(const Variant& v) {
  // This test comes before the others so that the fields of an offset timestamp are taken as they
  // stand; the offset is neither applied nor carried over.
  if (VarIsSQLTimeStampOffset(v)) {
    const TSQLTimeStampOffset o = VarToSQLTimeStampOffset(v);
    return TSQLTimeStamp{o.Year, o.Month, o.Day, o.Hour, o.Minute, o.Second, o.Fractions};
  }
  if (IsTextKind(v.VarType())) return StrToSQLTimeStamp(v.AsString(), MillisecondDigits);
  return VarToSQLTimeStamp(v);
}

// The blob or variant object of a cell, created when the cell is empty (the
// buffer owns the new reference).
TBlob* CellBlob(void* cell, TDataType dt) {
  // An existing object is reused and changed in place, so every record buffer that shares it sees
  // the new content. The cast relies on the field's type, since the cell does not say which kind
  // of object it holds.
  if (auto* obj = LoadObj(cell)) return static_cast<TBlob*>(obj);
  // The local reference holds the blob while it is being set up, so an exception there leaves the
  // cell empty. Detach then hands that one reference over to the cell, which is why nothing is
  // released at the end.
  TSharedRef<TBlob> blob = MakeShared<TCompressedBlob>();
  if (dt == dtWideMemo) blob->SetIsUnicode(true);
  blob->SetRollbackEnabled();
  TBlob* raw = blob.Detach();
  StoreObj(cell, raw);
  return raw;
}

TVariantObject* CellVariant(void* cell) {
  if (auto* obj = LoadObj(cell)) return static_cast<TVariantObject*>(obj);
  // As in CellBlob, the detached reference becomes the one owned by the record buffer.
  TVariantObject* raw = MakeShared<TVariantObject>().Detach();
  StoreObj(cell, raw);
  return raw;
}

// Shows a blob's rollback copy while it lives, when asked and possible.
class RollbackView {
 public:
  RollbackView(TBlob* blob, bool use) {
    // A blob already switched to its rollback copy by someone else is left alone, and so is one
    // that has none. blob_ is set after the switch has succeeded, so the destructor undoes exactly
    // what this object did.
    if (use && blob && !blob->GetUseRollback() && blob->CanRollback()) {
      blob->SetUseRollback(true);
      blob_ = blob;
    }
  }
  ~RollbackView() {
    if (blob_) {
      try {
        blob_->SetUseRollback(false);
      } catch (...) {
        // Switching back only restores a parked pointer; nothing to report.
      }
    }
  }
  RollbackView(const RollbackView&) = delete;
  RollbackView& operator=(const RollbackView&) = delete;

 private:
  TBlob* blob_ = nullptr;
};

// Frees a buffer that PrepareFieldBuf made.
struct PreparedBuf {
  // Must be declared before the buffer is fetched and stay in scope until the value has been
  // converted. With native true, buf points at memory owned by somebody else, such as the record,
  // and is not freed.
  void* buf = nullptr;
  bool native = true;
  ~PreparedBuf() {
    if (!native) Marshal::FreeHGlobal(buf);
  }
};

}  // namespace

// ---- dates ----

void TDataClass::GetDateFromBuf(const void* Source, void* Dest, bool, TDateFormat Format) const {
  // Source is the stored float, with days in the whole part and the time of day in the fraction.
  // The size written to Dest depends on the format, 8 bytes for the first two and 4 for the
  // others; an unlisted format leaves Dest untouched.
  const double v = Load<double>(Source);
  switch (Format) {
    case dfMSecs: Store<double>(Dest, TimeStampToMSecs(DateTimeToTimeStamp(v))); break;
    case dfDateTime: Store<double>(Dest, v); break;
    case dfTime: Store<int32_t>(Dest, DateTimeToTimeStamp(v).Time); break;
    case dfDate: Store<int32_t>(Dest, DateTimeToTimeStamp(v).Date); break;
  }
}

void TDataClass::PutDateToBuf(void* Dest, const void* Source, bool, TDateFormat Format) const {
  double v = 0;
  switch (Format) {
    // Fractions of a millisecond are dropped before the total is split into day and time.
    case dfMSecs: v = TimeStampToDateTime(MSecsToTimeStamp(std::trunc(Load<double>(Source)))); break;
    case dfDateTime: v = Load<double>(Source); break;
    // DateDelta is the day number of float day 0, so a bare time is stored as a pure fraction:
    // 43200000 milliseconds become 0.5.
    case dfTime: v = TimeStampToDateTime(TTimeStamp{Load<int32_t>(Source), DateDelta}); break;
    // A day number goes in with time 0 and gives a whole float, so date cells written this way
    // compare equal for equal days.
    case dfDate: v = TimeStampToDateTime(TTimeStamp{0, Load<int32_t>(Source)}); break;
    default: break;
  }
  // The single store comes after the conversion, so a day or time that raises leaves the cell as
  // it was.
  Store<double>(Dest, v);
}

// ---- null indicators and change marks ----

bool TData::GetNull(const TFieldDesc& FieldDesc, void* RecBuf) {
  // Reading can write: content placed directly into a blob, past PutField, makes the stale
  // indicator wrong, and it is put right here. That is why RecBuf is not const and callers need a
  // writable buffer. An indicator byte other than 1 counts as not null.
  if (Marshal::ReadByte(RecBuf, IndicatorOffset(FieldDesc)) != 1) return false;
  if (FieldDesc.IsBlob()) {
    auto* blob = static_cast<TBlob*>(LoadObj(At(RecBuf, FieldDesc.DataOffset)));
    if (blob && blob->GetSize() != 0) {
      SetNull(FieldDesc, RecBuf, false);
      return false;
    }
  }
  return true;
}

void TData::SetNull(const TFieldDesc& FieldDesc, void* RecBuf, bool Value) {
  // For types other than large objects only the indicator changes. The old value, its length word
  // and a string heap buffer stay in the cell, and the next put or the freeing of the record gives
  // that buffer back.
  Marshal::WriteByte(RecBuf, IndicatorOffset(FieldDesc), Value ? 1 : 0);
  if (Value && FieldDesc.IsBlob()) {
    // Clear acts on the object itself, so other record buffers sharing this blob lose the content
    // too. The blob stays in the cell for later use.
    if (auto* blob = static_cast<TBlob*>(LoadObj(At(RecBuf, FieldDesc.DataOffset)))) blob->Clear();
  }
}

// The plain model keeps no change marks; the put methods still report to SetFieldChanged on
// success, nulls included, so a descendant overriding the pair needs no further hook.
bool TData::GetFieldChanged(const TFieldDesc&, const void*) { return false; }

void TData::SetFieldChanged(const TFieldDesc&, void*, bool) {}

void TData::CheckFieldConstraint(const TFieldDesc&, void*, const void*, uint16_t, TFieldConstraint*) {}

// ---- reading ----

void TData::GetField(const TFieldDesc& FieldDesc, void* RecBuf, void* Dest, uint16_t& DestLen, bool UseMapping,
                     bool& IsBlank) {
  // DestLen is reset first, so a blank field or a null Dest reports length 0 in every early
  // return.
  DestLen = 0;
  IsBlank = GetNull(FieldDesc, RecBuf);
  if (!Dest) return;
  const TDataType dt = FieldDesc.DataType();
  // A blank value leaves Dest unwritten, so callers must test IsBlank first. Blank large objects
  // go on, because their handle is still copied out and lets the caller reach the object behind a
  // null field.
  if (IsBlank && (!FieldDesc.IsComplex() || dt == dtExtString || dt == dtExtWideString || dt == dtExtVarBytes ||
                  dt == dtVariant))
    return;
  // The length word lies at Offset and the value at DataOffset. Types without a length word pass
  // 0, report DestLen 0 and so skip the trimming below.
  uint16_t len = FieldDesc.HasValueLen() ? Marshal::ReadUInt16(RecBuf, FieldDesc.Offset) : 0;
  GetMappedFieldData(FieldDesc, At(RecBuf, FieldDesc.DataOffset), len, Dest, UseMapping);
  DestLen = len;
  if (IsBlank || DestLen == 0) return;
  switch (FieldDesc.GetDataType()) {
    case dtString: case dtExtString:
      // Trimming works on the copy in Dest and leaves the record as it is. Fixed selects which of
      // the two trim settings applies.
      if (FieldDesc.Fixed ? TrimFixedChar : TrimVarChar) {
        auto* s = static_cast<char*>(Dest);
        DestLen = static_cast<uint16_t>(TrimmedLength(s, DestLen));
        s[DestLen] = '\0';
      }
      break;
    case dtWideString: case dtExtWideString:
      if (FieldDesc.Fixed ? TrimFixedChar : TrimVarChar) {
        auto* s = static_cast<WideChar*>(Dest);
        DestLen = static_cast<uint16_t>(TrimmedLength(s, DestLen));
        s[DestLen] = 0;
      }
      break;
    case dtBytes: {
      // Pads a short binary value with zeros to the declared length without changing DestLen: with
      // length 8 and 5 stored bytes, bytes 5 to 7 are cleared and 5 is reported.
      const int32_t full = FieldDesc.GetLength();
      if (full > DestLen) std::memset(At(Dest, DestLen), 0, static_cast<size_t>(full - DestLen));
      break;
    }
    default:
      break;
  }
}

// ValueLen goes in as the stored length and comes out as the length in Dest, which line-feed
// widening can raise and a missing heap buffer sets to 0. For heap-held types Source is the cell
// holding the buffer's address, not the text itself.
void TData::GetMappedFieldData(const TFieldDesc& FieldDesc, const void* Source, uint16_t& ValueLen, void* Dest,
                               bool) {
  const TDataType dt = FieldDesc.DataType();
  switch (dt) {
    case dtString: case dtExtString: {
      const char* src = dt == dtString ? static_cast<const char*>(Source) : static_cast<const char*>(LoadPtr(Source));
      auto* dst = static_cast<char*>(Dest);
      if (!src) {
        ValueLen = 0;
        dst[0] = '\0';
      } else if (NeedConvertEOL()) {
        // Widening can make the text longer than what is stored, so the limit is the declared
        // length and Dest needs room for Length characters plus the terminator.
        ValueLen = static_cast<uint16_t>(CopyWideningEOL(src, ValueLen, dst, FieldDesc.Length));
      } else {
        MoveBytes(dst, src, ValueLen);
        dst[ValueLen] = '\0';
      }
      break;
    }
    case dtWideString: case dtExtWideString: {
      const auto* src = dt == dtWideString ? static_cast<const WideChar*>(Source)
                                           : static_cast<const WideChar*>(LoadPtr(Source));
      auto* dst = static_cast<WideChar*>(Dest);
      if (!src) {
        ValueLen = 0;
        dst[0] = 0;
      } else if (NeedConvertEOL()) {
        ValueLen = static_cast<uint16_t>(CopyWideningEOL(src, ValueLen, dst, FieldDesc.Length));
      } else {
        MoveBytes(dst, src, int32_t{ValueLen} * 2);
        dst[ValueLen] = 0;
      }
      break;
    }
    case dtUInt32: Store<uint64_t>(Dest, Load<uint32_t>(Source)); break;
    case dtSingle: Store<double>(Dest, static_cast<double>(Load<float>(Source))); break;
    case dtFMTBCD: MoveBytes(Dest, Source, 34); break;
    case dtDate: GetDateFromBuf(Source, Dest, false, dfDate); break;
    case dtTime: GetDateFromBuf(Source, Dest, false, dfTime); break;
    case dtDateTime: GetDateFromBuf(Source, Dest, false, dfMSecs); break;
    case dtBytes: MoveBytes(Dest, Source, ValueLen); break;
    case dtVarBytes: case dtExtVarBytes: {
      const void* src = dt == dtVarBytes ? Source : LoadPtr(Source);
      // The length is corrected before it is stored, so a cell without a buffer yields a length
      // word of 0 and no bytes. The prefix in Dest is not counted in ValueLen.
      if (!src) ValueLen = 0;
      Store<uint16_t>(Dest, ValueLen);
      MoveBytes(At(Dest, 2), src, ValueLen);
      break;
    }
    case dtVariant: {
      auto* obj = static_cast<TVariantObject*>(LoadObj(Source));
      *static_cast<Variant*>(Dest) = obj ? obj->Value : Variant();
      break;
    }
    case dtGuid:
      MoveBytes(Dest, Source, ValueLen);
      static_cast<char*>(Dest)[ValueLen] = '\0';
      break;
    default:
      // Integers, floats and the like are copied as stored. For a large object this copies the
      // handle without adding a reference, so the caller may use it as long as the record keeps
      // its own.
      MoveBytes(Dest, Source, FieldDesc.Size);
      break;
  }
}

void* TData::GetFieldBuf(void* RecBuf, const TFieldDesc& FieldDesc, uint16_t& ValueLen, TDataType& DataType,
                         bool& Fixed, bool& IsBlank, bool& Native) {
  // The outputs get their plain values before the null test, so they are defined even when null is
  // returned.
  DataType = FieldDesc.DataType();
  Fixed = FieldDesc.Fixed;
  Native = true;
  ValueLen = 0;
  IsBlank = GetNull(FieldDesc, RecBuf);
  // A blank variant or large object still yields the address of its cell, so IsBlank and not the
  // returned pointer tells whether there is a value.
  if (IsBlank && (!FieldDesc.IsComplex() || DataType == dtExtString || DataType == dtExtWideString ||
                  DataType == dtExtVarBytes))
    return nullptr;
  if (FieldDesc.HasValueLen()) ValueLen = Marshal::ReadUInt16(RecBuf, FieldDesc.Offset);
  // The address normally points into RecBuf and is good for as long as that buffer. For heap-held
  // types it is the address of the cell that holds the buffer's address; MapExtType takes the
  // further step.
  return PrepareFieldBuf(FieldDesc, At(RecBuf, FieldDesc.DataOffset), ValueLen, DataType, Fixed, Native);
}

void* TData::PrepareFieldBuf(const TFieldDesc&, void* Source, uint16_t&, TDataType&, bool&, bool& Native) {
  Native = true;
  return Source;
}

// ---- writing ----

void TData::PutField(const TFieldDesc& FieldDesc, void* RecBuf, const void* Source, uint16_t SourceLen,
                     bool DateFlag, bool NoRound) {
  // The constraint is checked before the null case as well, so it sees attempts to clear the
  // field, with Value null, and can stop them by raising before the record changes.
  if (FieldDesc.FieldConstraint)
    CheckFieldConstraint(FieldDesc, RecBuf, Source, SourceLen, FieldDesc.FieldConstraint);
  if (!Source) {
    SetNull(FieldDesc, RecBuf, true);
    SetFieldChanged(FieldDesc, RecBuf, true);
    return;
  }
  if (FieldDesc.HasValueLen()) {
    // PutFieldData works on a copy of the length word, which goes back to the record only after
    // the value has been written. An exception in between skips this write, the indicator and the
    // change mark.
    uint16_t len = Marshal::ReadUInt16(RecBuf, FieldDesc.Offset);
    PutFieldData(FieldDesc, At(RecBuf, FieldDesc.DataOffset), &len, Source, SourceLen, DateFlag, NoRound);
    Marshal::WriteUInt16(RecBuf, FieldDesc.Offset, len);
  } else {
    PutFieldData(FieldDesc, At(RecBuf, FieldDesc.DataOffset), nullptr, Source, SourceLen, DateFlag, NoRound);
  }
  SetNull(FieldDesc, RecBuf, false);
  SetFieldChanged(FieldDesc, RecBuf, true);
}

void TData::PutFieldData(const TFieldDesc& FieldDesc, void* Dest, uint16_t* ValueLen, const void* Source,
                         uint16_t SourceLen, bool DateFlag, bool NoRound) {
  // ValueLen is null for types without a length word, and setLen then does nothing. The indicator
  // is left to the caller: this method writes just the value.
  const TDataType dt = FieldDesc.DataType();
  const auto setLen = [ValueLen](int32_t n) {
    if (ValueLen) *ValueLen = static_cast<uint16_t>(n);
  };
  switch (dt) {
    case dtString: case dtGuid: {
      const auto* src = static_cast<const char*>(Source);
      int32_t n = src ? SourceLen : 0;
      // Both limits count. The declared length is the rule for the data, while the capacity keeps
      // text and terminator inside the cell, so a neighbouring field is not overwritten if the two
      // disagree.
      n = CutUtf8(src, n, std::min<int32_t>(FieldDesc.Length, CellCapacity(dt, FieldDesc.Size)));
      MoveBytes(Dest, src, n);
      static_cast<char*>(Dest)[n] = '\0';
      setLen(n);
      break;
    }
    case dtExtString: {
      const auto* src = static_cast<const char*>(Source);
      int32_t n = src ? SourceLen : 0;
      n = CutUtf8(src, n, FieldDesc.Length);
      // Allocation comes first because it can fail; the cell then still points at the old buffer.
      // Disposing after the store also lets Source be the old buffer itself. The cell must hold a
      // valid address or null on entry, so a fresh record has to be initialised before its first
      // put.
      char* buf = src ? StringHeap().AllocStr(src, n) : nullptr;
      void* old = LoadPtr(Dest);
      Store<void*>(Dest, buf);
      StringHeap().DisposeBuf(old);
      setLen(n);
      break;
    }
    case dtWideString: {
      const auto* src = static_cast<const WideChar*>(Source);
      int32_t n = src ? SourceLen : 0;
      n = CutUtf16(src, n, std::min<int32_t>(FieldDesc.Length, CellCapacity(dt, FieldDesc.Size)));
      MoveBytes(Dest, src, n * 2);
      Store<WideChar>(At(Dest, n * 2), 0);
      setLen(n);
      break;
    }
    case dtExtWideString: {
      const auto* src = static_cast<const WideChar*>(Source);
      int32_t n = src ? SourceLen : 0;
      n = CutUtf16(src, n, FieldDesc.Length);
      WideChar* buf = src ? StringHeap().AllocWideStr(src, n) : nullptr;
      void* old = LoadPtr(Dest);
      Store<void*>(Dest, buf);
      StringHeap().DisposeBuf(old);
      setLen(n);
      break;
    }
    case dtUInt32: Store<uint32_t>(Dest, Load<uint32_t>(Source)); break;
    case dtSingle: Store<float>(Dest, static_cast<float>(Load<double>(Source))); break;
    case dtFloat: {
      const double v = Load<double>(Source);
      // The field's scale applies to dtFloat alone in this method; a dtSingle value is narrowed
      // without rounding.
      Store<double>(Dest, NoRound ? v : RoundToScale(v, FieldDesc.Scale));
      break;
    }
    case dtDate: PutDateToBuf(Dest, Source, DateFlag, dfDate); break;
    case dtTime: PutDateToBuf(Dest, Source, DateFlag, dfTime); break;
    case dtDateTime: PutDateToBuf(Dest, Source, DateFlag, dfMSecs); break;
    case dtBytes: {
      const int32_t n = Source ? MinLen(SourceLen, FieldDesc.Length, CellCapacity(dt, FieldDesc.Size)) : 0;
      MoveBytes(Dest, Source, n);
      setLen(n);
      break;
    }
    case dtVarBytes: {
      int32_t n = 0;
      // The length comes from the 16-bit prefix of the outside form, not from SourceLen, and
      // excess bytes are cut off without an error.
      if (Source) n = MinLen(Load<uint16_t>(Source), FieldDesc.Length, CellCapacity(dt, FieldDesc.Size));
      if (n > 0) MoveBytes(Dest, At(Source, 2), n);
      setLen(n);
      break;
    }
    case dtExtVarBytes: {
      int32_t n = 0;
      void* buf = nullptr;
      if (Source) {
        n = std::min<int32_t>(Load<uint16_t>(Source), FieldDesc.Length);
        buf = StringHeap().NewBuf(n);
        MoveBytes(buf, At(Source, 2), n);
      }
      void* old = LoadPtr(Dest);
      Store<void*>(Dest, buf);
      StringHeap().DisposeBuf(old);
      setLen(n);
      break;
    }
    case dtVariant: {
      // The copy is made before the cell's object is fetched or created, so a failing copy changes
      // nothing. The assignment then replaces the value inside the existing object, which buffers
      // sharing that object will see.
      Variant v = Source ? *static_cast<const Variant*>(Source) : Variant();
      CellVariant(Dest)->Value = std::move(v);
      break;
    }
    default:
      // This also covers large objects: the handle is overwritten byte for byte, with no reference
      // taken on the new object and none released on the old. Callers settle the counts
      // themselves.
      if (Source) MoveBytes(Dest, Source, FieldDesc.Size);
      break;
  }
}

// ---- variants ----

void TData::GetFieldAsVariant(const TFieldDesc& FieldDesc, void* RecBuf, Variant& Value, bool UseRollback) {
  // Reads the cell directly, without the PrepareFieldBuf hook; GetMappedFieldAsVariant is the form
  // that goes through it.
  if (GetNull(FieldDesc, RecBuf)) {
    Value = Variant::Null();
    return;
  }
  const uint16_t len = FieldDesc.HasValueLen() ? Marshal::ReadUInt16(RecBuf, FieldDesc.Offset) : 0;
  GetDataAsVariant(At(RecBuf, FieldDesc.DataOffset), len, FieldDesc.DataType(), FieldDesc.SubDataType(), false,
                   FieldDesc.Fixed, Value, UseRollback);
}

namespace {
// An in-record twin view of a heap-held value (2 as 1, 4 as 3, 30 as 28).
const void* MapExtType(const void* source, TDataType& dt, uint16_t& len) noexcept {
  // Follows the cell to its buffer and renames the type to match, so the converter does not follow
  // the address a second time. Type and pointer must change together; types outside these three
  // pass through unchanged.
  switch (dt) {
    case dtExtString: dt = dtString; break;
    case dtExtWideString: dt = dtWideString; break;
    case dtExtVarBytes: dt = dtVarBytes; break;
    default: return source;
  }
  const void* p = LoadPtr(source);
  // A cell without a buffer becomes an in-record value of length 0, which the converter turns into
  // empty text or an empty byte array.
  if (!p) len = 0;
  return p;
}
}  // namespace

void TData::GetMappedFieldAsVariant(const TFieldDesc& FieldDesc, void* RecBuf, Variant& Value, bool UseRollback,
                                    bool MapExtTypes) {
  uint16_t len;
  TDataType dt;
  bool fixed, blank;
  // Frees a converted buffer on every way out, including the blank return and an exception in the
  // conversion. Value holds its own copy by then.
  PreparedBuf prepared;
  prepared.buf = GetFieldBuf(RecBuf, FieldDesc, len, dt, fixed, blank, prepared.native);
  if (blank) {
    Value = Variant::Null();
    return;
  }
  const void* src = prepared.buf;
  if (MapExtTypes) src = MapExtType(src, dt, len);
  GetDataAsVariant(src, len, dt, FieldDesc.SubDataType(), false, fixed, Value, UseRollback);
}

void TData::GetMappedDataAsVariant(const TFieldDesc& FieldDesc, const void* Source, uint16_t SourceLen,
                                   Variant& Value, bool UseRollback, bool MapExtTypes) {
  if (!Source) {
    Value = Variant::Null();
    return;
  }
  TDataType dt = FieldDesc.DataType();
  // In the outside form a variant is the object itself, while GetDataAsVariant expects a cell
  // holding a handle, so it is copied here and skips the hook.
  if (dt == dtVariant) {
    Value = *static_cast<const Variant*>(Source);
    return;
  }
  // The outside form turned into the stored form (heap-held types as a cell
  // pointing at the caller's bytes), so that the hook sees a stored value.
  alignas(16) uint8_t cell[16] = {};
  // Types whose outside and stored forms agree keep pointing at the caller's memory; the others
  // are rebuilt in the local cell, which must live until the conversion at the end.
  const void* stored = Source;
  uint16_t len = SourceLen;
  switch (dt) {
    case dtExtString: case dtExtWideString:
      Store<const void*>(cell, Source);
      stored = cell;
      break;
    case dtVarBytes:
      // The prefix replaces SourceLen as the length, and the value starts behind it.
      len = Load<uint16_t>(Source);
      stored = At(Source, 2);
      break;
    case dtExtVarBytes:
      len = Load<uint16_t>(Source);
      Store<const void*>(cell, At(Source, 2));
      stored = cell;
      break;
    case dtUInt32: Store<uint32_t>(cell, static_cast<uint32_t>(Load<uint64_t>(Source))); stored = cell; break;
    case dtSingle: Store<float>(cell, static_cast<float>(Load<double>(Source))); stored = cell; break;
    case dtDate: PutDateToBuf(cell, Source, false, dfDate); stored = cell; break;
    case dtTime: PutDateToBuf(cell, Source, false, dfTime); stored = cell; break;
    case dtDateTime: PutDateToBuf(cell, Source, false, dfMSecs); stored = cell; break;
    default: break;
  }
  bool fixed = FieldDesc.Fixed;
  PreparedBuf prepared;
  // The const_cast merely fits the hook's signature. Source may be the caller's own constant data,
  // so an override has to return a new buffer instead of changing this one in place.
  prepared.buf = PrepareFieldBuf(FieldDesc, const_cast<void*>(stored), len, dt, fixed, prepared.native);
  const void* src = prepared.buf;
  if (MapExtTypes) src = MapExtType(src, dt, len);
  GetDataAsVariant(src, len, dt, FieldDesc.SubDataType(), false, fixed, Value, UseRollback);
}

void TData::GetDataAsVariant(const void* Source, uint16_t ValueLen, TDataType DataType, uint16_t, bool, bool Fixed,
                             Variant& Value, bool UseRollback) {
  const bool trim = Fixed ? TrimFixedChar : TrimVarChar;
  switch (DataType) {
    case dtString: case dtExtString: {
      const char* s = DataType == dtString ? static_cast<const char*>(Source)
                                           : static_cast<const char*>(LoadPtr(Source));
      // A missing heap buffer gives empty text, not a null variant; whether a field is null is
      // decided by the callers through the indicator.
      int32_t n = s ? ValueLen : 0;
      if (trim) n = TrimmedLength(s, n);
      Value = Variant(std::string(s ? s : "", static_cast<size_t>(n)));
      break;
    }
    case dtWideString: case dtExtWideString: {
      const auto* s = DataType == dtWideString ? static_cast<const WideChar*>(Source)
                                               : static_cast<const WideChar*>(LoadPtr(Source));
      int32_t n = s ? ValueLen : 0;
      if (trim) n = TrimmedLength(s, n);
      Value = Variant(s ? WideString(s, static_cast<size_t>(n)) : WideString());
      break;
    }
    case dtInt8: Value = Variant(Load<int8_t>(Source)); break;
    case dtInt16: Value = Variant(Load<int16_t>(Source)); break;
    case dtInt32: Value = Variant(Load<int32_t>(Source)); break;
    case dtInt64: Value = Variant(static_cast<long long>(Load<int64_t>(Source))); break;
    case dtUInt8: Value = Variant(Load<uint8_t>(Source)); break;
    case dtUInt16: Value = Variant(Load<uint16_t>(Source)); break;
    case dtUInt32: Value = Variant(Load<uint32_t>(Source)); break;
    case dtUInt64: Value = Variant(static_cast<unsigned long long>(Load<uint64_t>(Source))); break;
    case dtSingle: Value = Variant(static_cast<double>(Load<float>(Source))); break;
    case dtFloat: case dtCurrency: Value = Variant(Load<double>(Source)); break;
    case dtExtended: {
      long double ld = 0;
      // The cell holds the 10 significant bytes of an x87 extended value, not the padded size of
      // long double. Reading sizeof(long double) bytes would run into the next field.
      std::memcpy(&ld, Source, 10);
      Value = Variant(static_cast<double>(ld));
      break;
    }
    case dtBCD: Value = Variant::FromCurrency(Load<int64_t>(Source)); break;
    case dtFMTBCD: {
      TBcd b;
      std::memcpy(&b, Source, sizeof b);
      Value = Variant(b);
      break;
    }
    case dtDate: Value = Variant::FromDate(std::trunc(Load<double>(Source))); break;
    case dtTime:
      // Going through the time stamp drops the day part: a stored 1.25 has time 21600000 and gives
      // 0.25.
      Value = Variant::FromDate(static_cast<double>(DateTimeToTimeStamp(Load<double>(Source)).Time) / MSecsPerDay);
      break;
    case dtDateTime:
      // Rounds to a whole number of milliseconds, which takes the float noise out of the fraction.
      Value = Variant::FromDate(std::round(Load<double>(Source) * MSecsPerDay) / MSecsPerDay);
      break;
    case dtSQLTimeStamp: case dtSQLTimeStampOffset: {
      TSQLTimeStamp ts;
      std::memcpy(&ts, Source, sizeof ts);
      VarSQLTimeStampCreate(Value, ts);
      break;
    }
    case dtBoolean: Value = Variant(Load<uint16_t>(Source) != 0); break;
    case dtBytes: case dtVarBytes: case dtExtVarBytes: {
      const auto* p = static_cast<const uint8_t*>(DataType == dtExtVarBytes ? LoadPtr(Source) : Source);
      TBytes bytes;
      if (p && ValueLen > 0) bytes.assign(p, p + ValueLen);
      Value = Variant::FromBytes(std::move(bytes));
      break;
    }
    case dtBlob: case dtMemo: case dtWideMemo: {
      auto* blob = static_cast<TBlob*>(LoadObj(Source));
      // Lives to the end of the case, so the null test and the read see the same version of the
      // content, and the blob is switched back even when a read raises.
      RollbackView view(blob, UseRollback);
      if (!blob || blob->IsNull()) {
        Value = Variant::Null();
      } else if (DataType == dtBlob) {
        Value = Variant::FromBytes(blob->GetAsBytes());
      } else if (DataType == dtMemo) {
        Value = Variant(blob->GetAsAnsiString());
      } else {
        Value = Variant(blob->GetAsWideString());
      }
      break;
    }
    case dtVariant: {
      auto* obj = static_cast<TVariantObject*>(LoadObj(Source));
      Value = obj ? obj->Value : Variant();
      break;
    }
    case dtGuid: {
      const auto* s = static_cast<const char*>(Source);
      Value = ValueLen == 0 ? Variant("{00000000-0000-0000-0000-000000000000}")
                            : Variant(std::string(s, ValueLen));
      break;
    }
    default:
      throw EConvertError("Cannot convert type " + std::to_string(DataType));
  }
}

void TData::PutFieldAsVariant(const TFieldDesc& FieldDesc, void* RecBuf, const Variant& Value, bool NoRound) {
  // Null and empty variants are treated alike. A null field still gets its change mark at the end,
  // since clearing a value is an edit too.
  if (Value.IsNull() || Value.IsEmpty()) {
    SetNull(FieldDesc, RecBuf, true);
  } else {
    const TDataType dt = FieldDesc.DataType();
    void* cell = At(RecBuf, FieldDesc.DataOffset);
    if (FieldDesc.HasValueLen()) {
      // The smaller of declared length and cell capacity goes down as the limit, because
      // PutDataAsVariant knows nothing of the cell's size. Heap-held types have unlimited
      // capacity, so their declared length applies.
      const int32_t limit = std::min<int32_t>(FieldDesc.Length, CellCapacity(dt, FieldDesc.Size));
      uint16_t len = Marshal::ReadUInt16(RecBuf, FieldDesc.Offset);
      PutDataAsVariant(cell, &len, dt, limit, FieldDesc.Scale, false, Value, NoRound);
      Marshal::WriteUInt16(RecBuf, FieldDesc.Offset, len);
    } else {
      // Without a length word the limit argument carries the cell's Size, which the 8-bit integer
      // types use to pick how many bytes to write.
      PutDataAsVariant(cell, nullptr, dt, FieldDesc.Size, FieldDesc.Scale, false, Value, NoRound);
    }
    SetNull(FieldDesc, RecBuf, false);
  }
  SetFieldChanged(FieldDesc, RecBuf, true);
}

void TData::PutDataAsVariant(void* Dest, uint16_t* ValueLen, TDataType DataType, int32_t LengthLimit,
                             uint16_t Scale, bool, const Variant& Value, bool NoRound) {
  const auto setLen = [ValueLen](int32_t n) {
    if (ValueLen) *ValueLen = static_cast<uint16_t>(n);
  };
  const TVarType vt = Value.VarType();
  // Each case finishes its conversion before it stores, so bad input raises with the cell
  // unchanged.
  switch (DataType) {
    case dtString: case dtGuid: {
      const std::string s = Value.AsString();
      // The size is capped before the cast, so a huge string cannot turn into a negative length. A
      // direct caller must leave room for the terminator behind LengthLimit bytes.
      const int32_t n = CutUtf8(s.data(), static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX)), LengthLimit);
      MoveBytes(Dest, s.data(), n);
      static_cast<char*>(Dest)[n] = '\0';
      setLen(n);
      break;
    }
    case dtExtString: {
      const std::string s = Value.AsString();
      // The second cap is the 16-bit length word: with a declared length of 100000, a text of
      // 70000 single-byte characters is cut to 65535.
      const int32_t n = CutUtf8(s.data(), static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX)),
                                std::min<int32_t>(LengthLimit, UINT16_MAX));
      char* buf = StringHeap().AllocStr(s.data(), n);
      void* old = LoadPtr(Dest);
      Store<void*>(Dest, buf);
      StringHeap().DisposeBuf(old);
      setLen(n);
      break;
    }
    case dtWideString: {
      const WideString s = Value.AsWideString();
      const int32_t n = CutUtf16(s.data(), static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX)), LengthLimit);
      MoveBytes(Dest, s.data(), n * 2);
      Store<WideChar>(At(Dest, n * 2), 0);
      setLen(n);
      break;
    }
    case dtExtWideString: {
      const WideString s = Value.AsWideString();
      const int32_t n = CutUtf16(s.data(), static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX)),
                                 std::min<int32_t>(LengthLimit, UINT16_MAX));
      WideChar* buf = StringHeap().AllocWideStr(s.data(), n);
      void* old = LoadPtr(Dest);
      Store<void*>(Dest, buf);
      StringHeap().DisposeBuf(old);
      setLen(n);
      break;
    }
    case dtInt8: case dtUInt8: {
      // An 8-bit value may sit in a cell of one or two bytes. The wider one gets the sign-extended
      // value, so -1 fills both bytes and does not leave the upper one stale.
      if (LengthLimit != 1 && LengthLimit != 2) throw EAssertionFailed("Invalid data size");
      const __int128 n = DataType == dtInt8 ? VariantToRangedInt(Value, INT8_MIN, INT8_MAX, true)
                                            : VariantToRangedInt(Value, 0, UINT8_MAX, true);
      if (LengthLimit == 1) {
        Store<uint8_t>(Dest, static_cast<uint8_t>(n));
      } else {
        Store<int16_t>(Dest, static_cast<int16_t>(n));
      }
      break;
    }
    case dtInt16: Store<int16_t>(Dest, static_cast<int16_t>(VariantToRangedInt(Value, INT16_MIN, INT16_MAX, false))); break;
    case dtUInt16: Store<uint16_t>(Dest, static_cast<uint16_t>(VariantToRangedInt(Value, 0, UINT16_MAX, false))); break;
    case dtInt32: Store<int32_t>(Dest, static_cast<int32_t>(VariantToRangedInt(Value, INT32_MIN, INT32_MAX, false))); break;
    case dtUInt32: Store<uint32_t>(Dest, static_cast<uint32_t>(VariantToRangedInt(Value, 0, UINT32_MAX, false))); break;
    case dtInt64: Store<int64_t>(Dest, static_cast<int64_t>(VariantToRangedInt(Value, INT64_MIN, INT64_MAX, false))); break;
    case dtUInt64:
      // Currency is refused up front for this type, whereas the other integer types round it to a
      // whole number.
      if (vt == varCurrency) CannotConvert();
      Store<uint64_t>(Dest, static_cast<uint64_t>(VariantToRangedInt(Value, 0, UINT64_MAX, false)));
      break;
    case dtSingle: Store<float>(Dest, static_cast<float>(VariantToFloat(Value, Scale, NoRound))); break;
    case dtFloat: case dtCurrency: Store<double>(Dest, static_cast<double>(VariantToFloat(Value, Scale, NoRound))); break;
    case dtExtended: {
      const long double f = VariantToFloat(Value, Scale, NoRound);
      // Writes 10 bytes, matching the read in GetDataAsVariant; the padding of long double must
      // not spill into the next cell.
      std::memcpy(Dest, &f, 10);
      break;
    }
    case dtBCD: Store<int64_t>(Dest, Value.AsCurrency()); break;
    case dtFMTBCD: {
      const TBcd b = Value.AsBcd();
      std::memcpy(Dest, &b, sizeof b);
      break;
    }
    case dtDate: case dtTime: case dtDateTime: Store<double>(Dest, Value.AsDateTime()); break;
    case dtSQLTimeStamp: case dtSQLTimeStampOffset: {
      const TSQLTimeStamp ts = VariantToSQLTimeStamp(Value);
      std::memcpy(Dest, &ts, sizeof ts);
      break;
    }
    case dtBoolean: Store<uint16_t>(Dest, VariantToBoolean(Value) ? 1 : 0); break;
    case dtBytes: case dtVarBytes: {
      const TBytes& bytes = CheckedBytes(Value);
      // Binary data that is too long raises here, whereas PutFieldData cuts it to fit.
      if (bytes.size() > static_cast<size_t>(std::max(LengthLimit, 0))) throw EAssertionFailed("Invalid data size");
      const auto n = static_cast<int32_t>(bytes.size());
      MoveBytes(Dest, bytes.data(), n);
      setLen(n);
      break;
    }
    case dtExtVarBytes: {
      const TBytes& bytes = CheckedBytes(Value);
      // The length word cannot count more.
      if (bytes.size() > UINT16_MAX) throw EAssertionFailed("Invalid data size");
      const auto n = static_cast<int32_t>(bytes.size());
      void* buf = StringHeap().NewBuf(n);
      MoveBytes(buf, bytes.data(), n);
      void* old = LoadPtr(Dest);
      Store<void*>(Dest, buf);
      StringHeap().DisposeBuf(old);
      setLen(n);
      break;
    }
    case dtBlob: case dtMemo: {
      // The text is converted before the blob is fetched or created, so a variant without a text
      // form leaves an empty cell empty.
      const std::string s = Value.AsString();
      CellBlob(Dest, DataType)->SetAsAnsiString(s);
      break;
    }
    case dtWideMemo: {
      const WideString s = Value.AsWideString();
      CellBlob(Dest, DataType)->SetAsWideString(s);
      break;
    }
    // Replaces the value within the cell's object, creating the object on first use; record
    // buffers sharing it see the new value.
    case dtVariant: CellVariant(Dest)->Value = Value; break;
    default:
      CannotConvert();
  }
}

}  // namespace tavrin
