// Column values of TDS rows into SQL Server records (tds_record_values.h).
#include "mssql/tds_record_values.h"

#include <algorithm>
#include <cstring>

#include "base/byte_conv.h"
#include "base/encoding.h"
#include "base/rtl_bcd.h"
#include "base/rtl_exception.h"
#include "memdata/shared_object.h"
#include "memdata/sql_timestamp.h"
#include "mssql/ms_table_info.h"
#include "mssql/ms_types.h"
#include "mssql/tds_fields.h"
#include "tds/tds_command_context.h"
#include "tds/tds_values.h"

namespace tavrin {

const char* const SFieldIndexOutOfRange = "Field index out of range";

namespace {

uint8_t* At(void* p, int32_t offset) noexcept { return static_cast<uint8_t*>(p) + offset; }

// A value longer than needed passes, and callers then use only its leading bytes. A zero-length
// value arrives in CopyFieldValue as a null pointer, so this check has to come before the bytes
// are read.
void CheckLength(int32_t Have, int32_t Need, const TFieldDesc& Field) {
  if (Have < Need)
    throw Exception(Format("Broken value of field %s: %d bytes, %d expected", Field.Name.c_str(), Have, Need));
}

// Reads N little-endian bytes as a two's complement number. N must be at least 1, since the top
// byte P[N - 1] is read for the sign. For example FE FF with N = 2 loads as 0xFFFE, the sign bit
// is set, the upper 48 bits are filled with ones and the result is -2.
int64_t SignedLE(const uint8_t* P, int32_t N) {
  uint64_t v = LoadLEBytes(P, N);
  // With N = 8 there is nothing to extend, and a shift by 64 bits would be undefined, hence the N
  // < 8 test.
  if (N < 8 && (P[N - 1] & 0x80)) v |= ~uint64_t{0} << (8 * N);
  return static_cast<int64_t>(v);
}

// The date and time fields of an offset stamp replaced, its offset kept.
void SetWallTime(TSQLTimeStampOffset& O, const TSQLTimeStamp& T) noexcept {
  O.Year = T.Year;
  O.Month = T.Month;
  O.Day = T.Day;
  O.Hour = T.Hour;
  O.Minute = T.Minute;
  O.Second = T.Second;
  O.Fractions = T.Fractions;
}

// A DECIMAL value as an amount in 1/10000 units; digits past the fourth
// place are cut. EConvertError "Numeric overflow" beyond the 64-bit range.
int64_t NumericToCurrency(int32_t Precision, int32_t Scale, const uint8_t* Data, int32_t Length) {
  DB_NUMERIC n;
  MakeNumeric(n, Precision, Scale, Data, Length);
  unsigned __int128 m = 0;
  // Val holds the magnitude with its least significant byte first, so the loop runs from the last
  // byte down.
  for (int i = 15; i >= 0; --i) m = (m << 8) | n.Val[i];
  // Sign 0 means negative here. The negative side reaches one unit further (2^63) than the
  // positive side (2^63 - 1).
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (n.Sign == 0 ? 1 : 0);
  int s = n.Scale;
  // Integer division cuts and does not round: 12.34567 with scale 5 is 1234567 and becomes 123456,
  // that is 12.3456.
  for (; s > 4; --s) m /= 10;
  for (; s < 4; ++s) {
    // Testing against limit / 10 before multiplying stops the growth as soon as the product would
    // pass the limit. 12.34 with scale 2 goes from 1234 through 12340 to 123400.
    if (m > limit / 10) throw EConvertError("Numeric overflow");
    m *= 10;
  }
  // Still needed after the loops, because a value with scale 4 or more never met the check in the
  // second loop.
  if (m > limit) throw EConvertError("Numeric overflow");
  // The magnitude 2^63 does not fit a positive int64_t, so it cannot be cast and negated like the
  // others and is returned as INT64_MIN directly.
  if (n.Sign == 0) return m == limit ? INT64_MIN : -static_cast<int64_t>(m);
  return static_cast<int64_t>(m);
}

}  // namespace

// The one-byte integers take a single byte in the record, which matches the one-byte copy in
// CopyFieldValue; the two must stay in step. The qualified call for the other types runs the base
// class version itself, without virtual dispatch.
int32_t SqlRecordBufferSize(TDataType DataType, int32_t DataLen) {
  if (DataType == dtInt8 || DataType == dtUInt8) return 1;
  return TData::Class().TDataClass::GetBufferSize(DataType, DataLen);
}

// XML cells hold a TBlob like the memo types, so dtXML counts as a blob type on top of those the
// base class knows.
bool SqlIsBlobDataType(TDataType DataType) {
  return DataType == dtXML || TData::Class().TDataClass::IsBlobDataType(DataType);
}

TTDSRecordValues::TTDSRecordValues(TData& AData, TTDS7CommandContext& AContext) : Data(AData), Context(AContext) {}

// N is a length in bytes as received. Ten bytes are 5 characters when the field has the Unicode
// subtype and 10 otherwise.
int32_t TTDSRecordValues::CharCount(const TFieldDesc& Field, int32_t N) const {
  return (Field.SubDataType() & SubTypeUnicode) ? N / 2 : N;
}

// Gives the bytes the text needs as two-byte characters: ten bytes stay 10 for a Unicode field and
// become 20 for single-byte text.
int32_t TTDSRecordValues::WideByteCount(const TFieldDesc& Field, int32_t N) const {
  return (Field.SubDataType() & SubTypeUnicode) ? N : 2 * N;
}

bool TTDSRecordValues::GetTrimOption(bool Fixed) const { return Fixed ? Data.TrimFixedChar : Data.TrimVarChar; }

// The blob comes back empty and with rollback enabled, so whoever fills it with a fetched value
// must commit afterwards, as CopyFieldValue does. The Unicode flag set here also decides there
// whether wide text has to be converted first.
TSharedRef<TBlob> TTDSRecordValues::CreateFieldBlob(const TFieldDesc& Field) {
  TSharedRef<TBlob> blob = MakeShared<TCompressedBlob>();
  if (Field.DataType() == dtWideMemo || Field.DataType() == dtXML) blob->SetIsUnicode(true);
  blob->SetRollbackEnabled();
  return blob;
}

// Takes over the caller's reference: callers pass a detached object, and the cell then owns it.
// The new handle is stored before the old object is freed, so the cell does not point at a freed
// object in between. The cell must hold a valid pointer or null on entry, because its old content
// is read.
void TTDSRecordValues::StoreObject(const TFieldDesc& Field, void* RecBuf, TSharedObject* Obj) {
  void* cell = At(RecBuf, Field.DataOffset);
  auto* old = static_cast<TSharedObject*>(Load<void*>(cell));
  Store<void*>(cell, Obj ? Obj->GetHandle() : nullptr);
  if (old && old != Obj) old->Free();
}

// Puts a string heap buffer into the cell and disposes the one it replaces; a null Buf just
// empties the cell, as for a NULL value. When the heap reports itself empty, the old pointer is
// overwritten without being disposed.
void TTDSRecordValues::StoreHeapBuf(const TFieldDesc& Field, void* RecBuf, void* Buf) {
  void* cell = At(RecBuf, Field.DataOffset);
  void* old = Load<void*>(cell);
  Store<void*>(cell, Buf);
  if (old && old != Buf && !Data.StringHeap().Empty()) Data.StringHeap().DisposeBuf(old);
}

// ---------------------------------------------------------------------------
// Text

void TTDSRecordValues::ReadAnsiField(const TFieldDesc& Field, const TTDSFieldInfo& Info, const uint8_t* Bytes,
                                     void* Dest, int32_t& Length) {
  // The limit is the most bytes the characters can take in the default encoding, since converted
  // text may be longer than the bytes received.
  int32_t limit = Context.GetDefaultEncoding().GetMaxByteCount(CharCount(Field, Length));
  limit = std::min<int32_t>(limit, Field.Length);  // the cell holds Length bytes and a zero
  if (Bytes && Length > 0 && Context.AnsiTextUnchanged(Info, Bytes, Length)) {
    // Straight from the read buffer into the cell (what ConvertAnsiText
    // would give: the bytes cut to the limit, trailing blanks trimmed).
    int32_t n = std::max<int32_t>(0, std::min(Length, limit));
    // Blanks and zero bytes are both trimmed, and only after the cut to the limit: 'a', 'b',
    // blank, zero is stored as 2 bytes.
    if (GetTrimOption(Field.Fixed))
      while (n > 0 && (Bytes[n - 1] == ' ' || Bytes[n - 1] == 0)) --n;
    Length = std::clamp<int32_t>(n, 0, Field.Length);
    std::memcpy(Dest, Bytes, static_cast<size_t>(Length));
    static_cast<char*>(Dest)[Length] = 0;
    return;
  }
  TStringHeap& heap = Data.StringHeap();
  char* text = Context.ConvertAnsiText(Info, Bytes, Length, limit, GetTrimOption(Field.Fixed), Field.Fixed, heap);
  // The clamp bounds both the copy and the closing zero, which lands at index Field.Length at
  // most.
  Length = std::clamp<int32_t>(Length, 0, Field.Length);
  std::memcpy(Dest, text, static_cast<size_t>(Length));
  static_cast<char*>(Dest)[Length] = 0;
  heap.DisposeBuf(text);
}

// Length goes in as bytes but is used as characters after the conversion, so the copy and the
// closing zero double it. The cell must have room for 2 * Field.Length + 2 bytes.
void TTDSRecordValues::ReadWideField(const TFieldDesc& Field, const TTDSFieldInfo& Info, const uint8_t* Bytes,
                                     void* Dest, int32_t& Length) {
  int32_t limit = WideByteCount(Field, Length);
  // Field.Length counts characters and the limit counts bytes, hence the factor 2.
  limit = std::min<int32_t>(limit, 2 * static_cast<int32_t>(Field.Length));
  TStringHeap& heap = Data.StringHeap();
  WideChar* text = Context.ConvertWideText(Info, Bytes, Length, limit, GetTrimOption(Field.Fixed), Field.Fixed, heap);
  Length = std::clamp<int32_t>(Length, 0, Field.Length);
  std::memcpy(Dest, text, static_cast<size_t>(Length) * 2);
  Store<uint16_t>(static_cast<uint8_t*>(Dest) + 2 * Length, 0);
  heap.DisposeBuf(text);
}

// Unlike ReadAnsiField, the converted buffer is not copied and disposed: the cell keeps the
// pointer itself. The previous pointer in Dest is overwritten without being released, so the
// caller must load it beforehand and dispose it.
void TTDSRecordValues::ReadAnsiFieldToString(const TFieldDesc& Field, const TTDSFieldInfo& Info, const uint8_t* Bytes,
                                             void* Dest, int32_t& Length) {
  int32_t limit = Context.GetDefaultEncoding().GetMaxByteCount(CharCount(Field, Length));
  limit = std::min<int32_t>(limit, Field.Length);
  char* text =
      Context.ConvertAnsiText(Info, Bytes, Length, limit, GetTrimOption(Field.Fixed), Field.Fixed, Data.StringHeap());
  Store<void*>(Dest, text);
}

// The wide form of ReadAnsiFieldToString, with the same duty on the caller to release the previous
// buffer.
void TTDSRecordValues::ReadWideFieldToString(const TFieldDesc& Field, const TTDSFieldInfo& Info, const uint8_t* Bytes,
                                             void* Dest, int32_t& Length) {
  int32_t limit = WideByteCount(Field, Length);
  limit = std::min<int32_t>(limit, 2 * static_cast<int32_t>(Field.Length));
  WideChar* text =
      Context.ConvertWideText(Info, Bytes, Length, limit, GetTrimOption(Field.Fixed), Field.Fixed, Data.StringHeap());
  Store<void*>(Dest, text);
}

// ---------------------------------------------------------------------------
// Rows

namespace {

// Gives the descriptor only when it is a timestamp column tied to a table, and null otherwise. The
// cast is done here so that CopyPlan can resolve it once per field instead of once per row.
const TMSFieldDesc* StampSide(const TFieldDesc& Field) {
  const auto* ms = dynamic_cast<const TMSFieldDesc*>(&Field);
  return ms && ms->IsTimestamp && ms->TableInfo ? ms : nullptr;
}

}  // namespace

// Collects the fields a row has to fill, so that the tests and the cast do not run again for each
// row. Hidden fields, fields without a column number and fields of a kind other than fdkData are
// left out, so CopyRowToRecord does not touch their cells. The plan holds plain pointers to the
// descriptors and must be rebuilt when the field list changes.
std::vector<TTDSRecordValues::TCopyField> TTDSRecordValues::CopyPlan() {
  TFieldDescs& fields = Data.Fields();
  std::vector<TCopyField> plan;
  plan.reserve(static_cast<size_t>(fields.Count()));
  for (int32_t i = 0; i < fields.Count(); ++i) {
    const TFieldDesc* fd = fields[i];
    if (!fd || fd->Hidden || fd->ActualFieldNo == -1 || fd->FieldDescKind != fdkData) continue;
    plan.push_back({fd, StampSide(*fd)});
  }
  return plan;
}

// Fields are written in plan order; when one throws, those before it are already in the record.
void TTDSRecordValues::CopyRowToRecord(const TTDSCellValues& Row, void* RecBuf, const std::vector<TCopyField>& Plan) {
  for (const TCopyField& f : Plan) CopyFieldValue(*f.Field, RecBuf, Row, f.Stamp);
}

void TTDSRecordValues::CopyFieldValue(const TFieldDesc& Field, void* RecBuf, const TTDSCellValues& Row) {
  CopyFieldValue(Field, RecBuf, Row, StampSide(Field));
}

// Writes one column into the record: first the null flag, then the value in the form the field's
// type asks for, and the length prefix where the field has one. Cells that hold pointers must be
// valid or null on entry, because their old content is released.
void TTDSRecordValues::CopyFieldValue(const TFieldDesc& Field, void* RecBuf, const TTDSCellValues& Row,
                                      const TMSFieldDesc* Stamp) {
  const int32_t col = Field.ActualFieldNo;
  // The column number must fit both the column metadata and the row, since each is indexed with it
  // below.
  if (col < 0 || col >= static_cast<int32_t>(Context.FieldInfos.size()) || col >= static_cast<int32_t>(Row.size()))
    throw Exception(SFieldIndexOutOfRange);
  const TTDSFieldInfo& info = Context.FieldInfos[static_cast<size_t>(col)];
  const TTDSCellValue& cell = Row[static_cast<size_t>(col)];
  // An empty value becomes a null pointer, so the cases below check the length before they read or
  // copy any bytes themselves.
  const uint8_t* bytes = cell.Bytes().empty() ? nullptr : cell.Bytes().data();
  const int32_t length = static_cast<int32_t>(cell.Bytes().size());
  const TDataType dt = Field.DataType();
  uint8_t* dest = At(RecBuf, Field.DataOffset);
  // The prefix is 16 bits wide and lies at Field.Offset, while the value itself starts at
  // Field.DataOffset.
  auto setLength = [&](int32_t n) {
    if (Field.HasValueLen()) Marshal::WriteUInt16(RecBuf, Field.Offset, static_cast<uint16_t>(n));
  };

  // Set for values as well as NULLs, because the record buffer may still carry the flag of an
  // earlier row.
  Data.SetNull(Field, RecBuf, cell.IsNull);
  if (cell.IsNull) {
    // Only cells that own something need work for a NULL. Blob and variant cells get a fresh empty
    // object, string cells a null pointer; plain cells keep their old bytes, and readers go by the
    // null flag, as GetFieldAsString does.
    switch (dt) {
      case dtExtString: case dtExtWideString: case dtExtVarBytes:
        StoreHeapBuf(Field, RecBuf, nullptr);
        break;
      case dtBlob: case dtMemo: case dtWideMemo: case dtXML:
        StoreObject(Field, RecBuf, CreateFieldBlob(Field).Detach());
        break;
      case dtVariant:
        StoreObject(Field, RecBuf, MakeShared<TVariantObject>().Detach());
        break;
      default:
        break;
    }
    return;
  }

  if (Stamp) {
    if (length != 8) throw EAssertionFailed("A row version must be 8 bytes");
    uint64_t v = 0;
    // The row version arrives most significant byte first, so 00 00 00 00 00 00 07 D1 gives 0x7D1,
    // which is 2001. The table info is told of each value that is not NULL.
    for (int32_t i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
    if (auto* table = dynamic_cast<TSqlTableInfo*>(Stamp->TableInfo)) table->NoteTimestamp(v);
  }

  switch (dt) {
    case dtString: {
      int32_t n = length;
      ReadAnsiField(Field, info, bytes, dest, n);
      setLength(n);
      break;
    }
    case dtExtString: {
      int32_t n = length;
      // The old buffer has to be picked up before the read, which overwrites the pointer. It is
      // disposed only afterwards, so a failed conversion leaves the cell with its previous buffer.
      void* old = Load<void*>(dest);
      ReadAnsiFieldToString(Field, info, bytes, dest, n);
      if (old && !Data.StringHeap().Empty()) Data.StringHeap().DisposeBuf(old);
      setLength(n);
      break;
    }
    case dtWideString: {
      int32_t n = length;
      ReadWideField(Field, info, bytes, dest, n);
      setLength(n);
      break;
    }
    case dtExtWideString: {
      int32_t n = length;
      void* old = Load<void*>(dest);
      ReadWideFieldToString(Field, info, bytes, dest, n);
      if (old && !Data.StringHeap().Empty()) Data.StringHeap().DisposeBuf(old);
      setLength(n);
      break;
    }
    case dtInt8: case dtUInt8:
      CheckLength(length, 1, Field);
      std::memcpy(dest, bytes, 1);
      break;
    case dtInt16: case dtUInt16:
      CheckLength(length, 2, Field);
      std::memcpy(dest, bytes, 2);
      break;
    case dtInt32: case dtUInt32: case dtSingle:
      CheckLength(length, 4, Field);
      std::memcpy(dest, bytes, 4);
      break;
    case dtInt64: case dtUInt64:
      CheckLength(length, 8, Field);
      std::memcpy(dest, bytes, 8);
      break;
    case dtFloat: {
      double v;
      if (Field.SubDataType() & 0xCA) {
        v = NumericValueToDouble(info.Precision, info.Scale, bytes, length);
      } else if (info.TdsFieldType == FLT4TYPE) {
        // A REAL fetched as a float: the float widened, not its bits.
        CheckLength(length, 4, Field);
        float f;
        std::memcpy(&f, bytes, 4);
        v = f;
      } else if (length >= 8 && (info.TdsFieldType == FLT8TYPE || info.TdsFieldType == FLTNTYPE)) {
        std::memcpy(&v, bytes, 8);
      } else if (info.TdsFieldType == INT1TYPE) {
        CheckLength(length, 1, Field);
        // The one-byte integer is unsigned: 0xFF becomes 255, not -1.
        v = bytes[0];
      } else if (info.TdsFieldType == INT2TYPE || info.TdsFieldType == INT4TYPE || info.TdsFieldType == INT8TYPE ||
                 info.TdsFieldType == INTNTYPE) {
        CheckLength(length, 2, Field);
        v = static_cast<double>(SignedLE(bytes, std::min<int32_t>(length, 8)));
      } else if (length >= 8) {
        std::memcpy(&v, bytes, 8);
      } else {
        CheckLength(length, 4, Field);
        v = static_cast<double>(SignedLE(bytes, 4));
      }
      Store(dest, v);
      break;
    }
    case dtCurrency:
      Store(dest, MoneyToDouble(bytes, length));
      break;
    case dtBCD:
      // A decimal has to be rescaled to four decimal places and may overflow; the other values of
      // this type are read from the money format.
      if (Field.SubDataType() == SubTypeDecimal)
        Store(dest, NumericToCurrency(info.Precision, info.Scale, bytes, length));
      else
        Store(dest, MoneyToInt64(bytes, length));
      break;
    case dtFMTBCD: {
      TBcd bcd{};
      NumericValueToBcd(info.Precision, info.Scale, bytes, length, bcd);
      std::memcpy(dest, &bcd, sizeof bcd);
      break;
    }
    case dtDate: case dtTime: case dtDateTime:
      Store(dest, ReadDateTimeValue(info.TdsFieldType, info.Scale, bytes, length));
      break;
    case dtSQLTimeStamp: {
      TSQLTimeStamp ts;
      ReadDateTimeNValue(info.TdsFieldType, info.Scale, bytes, length, ts);
      std::memcpy(dest, &ts, sizeof ts);
      break;
    }
    case dtSQLTimeStampOffset: {
      // The wall time at the value's own offset, the offset kept beside it.
      TSQLTimeStampOffset o;
      ReadDateTimeOffsetValue(info.Scale, bytes, length, o);
      SetWallTime(o, ApplyTimeZoneOffset(o));
      std::memcpy(dest, &o, sizeof o);
      break;
    }
    case dtBoolean:
      CheckLength(length, 1, Field);
      // True is stored as a 16-bit value with all bits set, so a received 1 becomes 0xFFFF.
      Store<uint16_t>(dest, bytes[0] == 0 ? 0 : 0xFFFF);
      break;
    case dtBytes: case dtVarBytes: {
      // Longer values are cut to the field's length, and setLength records the cut length. An
      // empty value has a null pointer, so the copy is skipped for it.
      const int32_t n = std::min<int32_t>(length, Field.Length);
      if (n > 0) std::memcpy(dest, bytes, static_cast<size_t>(n));
      setLength(n);
      break;
    }
    case dtExtVarBytes: {
      const int32_t n = std::min<int32_t>(length, Field.Length);
      // The new buffer is filled before StoreHeapBuf swaps it in and disposes the old one.
      void* buf = Data.StringHeap().NewBuf(n);
      if (n > 0) std::memcpy(buf, bytes, static_cast<size_t>(n));
      StoreHeapBuf(Field, RecBuf, buf);
      setLength(n);
      break;
    }
    case dtBlob: case dtMemo: case dtWideMemo: case dtXML: {
      TSharedRef<TBlob> blob = CreateFieldBlob(Field);
      TStoreBlobType mode = sbImage;
      // Only memo fields are written as text, wide or ANSI by the column's type; dtBlob and dtXML
      // go in as sbImage.
      if (dt == dtMemo || dt == dtWideMemo) mode = info.TypeDetails->IsWideText ? sbWide : sbAnsi;
      // Covers wide text going into a blob not marked Unicode, which is a dtMemo field, while
      // AutoTranslate is off. The text is decoded from UTF-16 and written in the default encoding.
      if (mode == sbWide && !blob->IsUnicode() && !Context.AutoTranslate && length > 0) {
        // UTF-16 text is always converted, whatever the code-page setting says.
        const WideString w = Encoding::Unicode().GetWideString(TBytes(bytes, bytes + length));
        const TBytes out = Context.GetDefaultEncoding().GetBytesWide(w);
        if (!out.empty()) blob->Write(0, static_cast<int32_t>(out.size()), out.data());
      } else {
        Context.WriteTextToBlob(*blob, bytes, length, info.Collation, mode);
      }
      // The fetched value is the blob's starting point: a later edit keeps
      // it as the rollback copy, not the empty blob before the fill.
      blob->Commit();
      // Until this call the local reference owns the blob, so an exception while filling it
      // releases it and leaves the cell's old object in place.
      StoreObject(Field, RecBuf, blob.Detach());
      break;
    }
    case dtVariant: {
      TSharedRef<TVariantObject> obj = MakeShared<TVariantObject>();
      Variant v;
      // A variant value starts with the byte that names its base type, and that byte picks the
      // branch; an empty value takes 0.
      const uint8_t base = length > 0 ? bytes[0] : 0;
      TTDSVariantParts parts;
      if (base == DATETIMEOFFSETNTYPE) {
        // Kept with its offset (the context's form drops it).
        if (SplitVariantValue(bytes, length, *Context.TypeTable, true, parts)) {
          TSQLTimeStampOffset o;
          ReadDateTimeOffsetValue(parts.Base.Scale, parts.Value, parts.Length, o);
          SetWallTime(o, ApplyTimeZoneOffset(o));
          v = VarSQLTimeStampOffsetCreate(o);
        }
      } else if ((base == TIMENTYPE || base == DATETIME2NTYPE || base == DATETIMETYPE || base == DATETIM4TYPE ||
                  base == DATETIMNTYPE) &&
                 SplitVariantValue(bytes, length, *Context.TypeTable, true, parts) && parts.Length > 0) {
        // Every fractional digit kept (the context's date-time value holds
        // milliseconds), and the value's kind kept apart from a DATE (which
        // stays a whole-day date value): a time has no date part at all.
        TSQLTimeStamp stamp;
        ReadDateTimeNValue(base, parts.Base.Scale, parts.Value, parts.Length, stamp);
        if (base == TIMENTYPE) stamp.Year = stamp.Month = stamp.Day = 0;
        v = VarSQLTimeStampCreate(stamp);
      } else {
        Context.ReadVariantValue(v, cell);
      }
      // Overrides the flag set at the top when the variant turns out to hold no value. The object
      // is stored in either case, so the cell has one even when the field is null.
      if (v.IsEmpty() || v.IsNull()) Data.SetNull(Field, RecBuf, true);
      else obj->Value = v;
      StoreObject(Field, RecBuf, obj.Detach());
      break;
    }
    case dtGuid: {
      CheckLength(length, 16, Field);
      const std::string text = TDSGuidToStr(bytes, GuidWithBraces);
      // A text of 38 characters is kept whole only when Field.Size is at least 41; a smaller field
      // cuts it. The closing zero then follows at dest[n].
      const int32_t n = std::min<int32_t>(static_cast<int32_t>(text.size()), Field.Size - 3);
      std::memcpy(dest, text.data(), static_cast<size_t>(n));
      dest[n] = 0;
      setLength(n);
      break;
    }
    default:
      throw EAssertionFailed(Format("Unexpected data type %d of field %s", dt, Field.Name.c_str()));
  }
}

// ---------------------------------------------------------------------------
// Blob and XML fields

bool TTDSRecordValues::CreateComplexField(void* RecBuf, const TFieldDesc& Field) {
  switch (Field.DataType()) {
    case dtBlob: case dtMemo: case dtWideMemo: case dtXML:
      StoreObject(Field, RecBuf, CreateFieldBlob(Field).Detach());
      return true;
    default:
      return false;
  }
}

// Handles XML cells only and returns false for the rest, blobs included. An empty XML cell counts
// as handled.
bool TTDSRecordValues::FreeComplexField(void* RecBuf, const TFieldDesc& Field) {
  if (Field.DataType() != dtXML) return false;
  void* cell = At(RecBuf, Field.DataOffset);
  auto* obj = static_cast<TSharedObject*>(Load<void*>(cell));
  if (!obj) return true;
  // The count is read before Free, because the object may no longer exist after it.
  const bool last = obj->RefCount() == 1;
  obj->Free();
  if (last) Store<void*>(cell, nullptr);
  return true;
}

// Reads XML values only. A cell without a blob gives an empty string rather than an empty variant.
bool TTDSRecordValues::GetDataAsVariant(const void* Source, TDataType DataType, bool UseRollback, Variant& Value) {
  if (DataType != dtXML) return false;
  auto* blob = static_cast<TBlob*>(Load<void*>(Source));
  if (!blob) {
    Value = Variant(std::string());
    return true;
  }
  // The blob is switched to its rollback copy just for this read and switched back on both the
  // normal and the exception path. A blob already in that mode is read as it is and keeps its
  // setting.
  if (UseRollback && !blob->GetUseRollback() && blob->CanRollback()) {
    blob->SetUseRollback(true);
    try {
      Value = Variant(blob->GetAsString());
    } catch (...) {
      blob->SetUseRollback(false);
      throw;
    }
    blob->SetUseRollback(false);
    return true;
  }
  Value = Variant(blob->GetAsString());
  return true;
}

// Wide text comes back as UTF-8, while ANSI text is returned with its bytes unchanged. A null
// field and a pointer cell without a buffer both give an empty string.
std::string TTDSRecordValues::GetFieldAsString(void* RecBuf, const TFieldDesc& Field) {
  if (Data.GetNull(Field, RecBuf)) return std::string();
  const uint8_t* cell = At(RecBuf, Field.DataOffset);
  // For wide fields the prefix counts characters, not bytes. Fields without a prefix get 0, so
  // types that reach the default branch without one give an empty string.
  const int32_t n = Field.HasValueLen() ? Marshal::ReadUInt16(RecBuf, Field.Offset) : 0;
  auto wide = [](const uint8_t* p, int32_t chars) {
    WideString w(static_cast<size_t>(chars), u'\0');
    if (chars > 0) std::memcpy(w.data(), p, static_cast<size_t>(chars) * 2);
    return Encoding::UTF8().GetBytesWide(w);
  };
  switch (Field.DataType()) {
    case dtWideString: {
      // Text inside the record is bounded by the field's length so that the copy stays within the
      // cell.
      const TBytes b = wide(cell, std::min<int32_t>(n, Field.Length));
      return std::string(b.begin(), b.end());
    }
    case dtExtWideString: {
      const auto* p = static_cast<const uint8_t*>(Load<void*>(cell));
      if (!p) return std::string();
      const TBytes b = wide(p, n);
      return std::string(b.begin(), b.end());
    }
    case dtExtString: {
      const auto* p = static_cast<const char*>(Load<void*>(cell));
      return p ? std::string(p, static_cast<size_t>(n)) : std::string();
    }
    case dtMemo: case dtWideMemo: case dtXML: {
      const auto* blob = static_cast<const TBlob*>(Load<void*>(cell));
      return blob ? blob->GetAsString() : std::string();
    }
    default: {
      // The two bytes of the length prefix are part of Field.Size and are taken off: a size of 12
      // with a prefix leaves at most 10 bytes to copy.
      const int32_t limit = std::max<int32_t>(0, Field.Size - (Field.HasValueLen() ? 2 : 0));
      return std::string(reinterpret_cast<const char*>(cell), static_cast<size_t>(std::min(n, limit)));
    }
  }
}

}  // namespace tavrin
