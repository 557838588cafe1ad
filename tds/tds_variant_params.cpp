// sql_variant parameter values and table-valued column descriptions
// (tds_params.h). A variant value is built in a stream of its own first, so
// its length is known before it is copied in behind that length.
#include <cmath>

#include "base/encoding.h"
#include "base/rtl_exception.h"
#include "memdata/blob.h"
#include "memdata/sql_timestamp.h"
#include "tds/tds_params.h"
#include "tds/tds_protocol.h"

namespace tavrin {

namespace {

// Encodes an sql_variant parameter value and the description of one table-valued parameter column
// into the request stream that Ws() returns. AddVariantParam chooses a base type from the Variant,
// fills a local stream with type byte, property count, properties and data, then copies it behind
// its length; its own errors are thrown before anything is written to Ws(). WriteTVPColumnMetaData
// writes straight to Ws() in a fixed order: user type, flags, type byte, length, collation, name.
constexpr int32_t kMaxVariantBytes = 8000;
constexpr int32_t kMaxVariantChars = 4000;

TDateTime VariantDateTime(const Variant& V) {
  if (VarIsSQLTimeStamp(V)) return SQLTimeStampToDateTime(VarToSQLTimeStamp(V));
  return V.AsDateTime();
}

}  // namespace

void TTDS7ParamWriter::AddVariantParam(bool WriteLength, const Variant& Value) {
  TTDSWriteMemoryStream& ws = Ws();
  // A null has no base type and goes out as a zero length alone; WriteLength puts the same zero in
  // front once more.
  if (Value.IsEmpty() || Value.IsNull()) {
    if (WriteLength) ws.WriteInt32(0);
    ws.WriteInt32(0);
    return;
  }
  uint8_t base;
  // Blobs and byte arrays skip the type map. The pointer is kept because it later decides where
  // the bytes are read from.
  TBlob* blob = VariantBlob(Value);
  if (VarIsArrayOfBytes(Value) || blob) {
    base = BIGVARBINTYPE;
  } else {
    const int32_t vt = Value.VarType() & varTypeMask;
    // The bound has to be tested before the map is indexed; a zero entry in the map means the type
    // has no mapping.
    if (vt >= VariantTypeMapSize) throw Exception(Format(tdsparammsg::SVariantTypeOutOfRange, vt));
    base = VariantTypeToTdsParamType()[static_cast<size_t>(vt)];
    if (base == 0) throw Exception(Format(tdsparammsg::SUnknownVariantType, vt));
    // 8-bit text goes as UTF-16: the client's UTF-8 bytes would be read in
    // the collation's code page.
    if (base == BIGVARCHRTYPE) base = NVARCHARTYPE;
  }
  const TTdsTypeDatails& d = Details(base);
  TTDS7WriteMemoryStream v;
  v.WriteByte(base);
  v.WriteByte(d.VariantPropertyBytes);
  if (d.HasCollation && IsTDS71()) WriteCollation(v, d.IsAnsiText);
  switch (base) {
    case INT1TYPE:
      v.WriteByte(static_cast<uint8_t>(Value.AsInteger()));
      break;
    case BITTYPE:
      v.WriteByte(Value.AsBoolean() ? 1 : 0);
      break;
    case INT2TYPE:
      v.WriteWord(static_cast<uint16_t>(Value.AsInteger()));
      break;
    case INT4TYPE:
      v.WriteInt32(Value.AsInteger());
      break;
    case INT8TYPE:
      v.WriteInt64(Value.AsInt64());
      break;
    case FLT4TYPE:
      v.WriteSingle(static_cast<float>(Value.AsDouble()));
      break;
    case FLT8TYPE:
      v.WriteDouble(Value.AsDouble());
      break;
    case DATETIMETYPE: {
      const TDateTime dt = VariantDateTime(Value);
      // Day zero moves from 1899-12-30 to 1900-01-01, hence the 2, and time counts in 1/300
      // second, 25920000 a day. The fraction of a negative TDateTime still runs forward, so its
      // absolute value is used: -1.25 gives day -3 and 6480000 ticks, 06:00.
      const double whole = std::trunc(dt);
      const int32_t day = static_cast<int32_t>(whole) - 2;
      if (day < -53690) throw EAssertionFailed("DATETIME value before 1753-01-01");
      int64_t ticks = static_cast<int64_t>(std::nearbyint(std::fabs(dt - whole) * 25920000.0));
      // Rounding just before midnight can reach 25920000, which would be the next day, so the last
      // tick is kept.
      if (ticks > 25919999) ticks = 25919999;
      v.WriteInt32(day);
      v.WriteInt32(static_cast<int32_t>(ticks));
      break;
    }
    case NVARCHARTYPE: {
      const WideString w = Value.AsWideString();
      if (static_cast<int64_t>(w.size()) > kMaxVariantChars)
        throw EAssertionFailed("sql_variant text longer than 4000 characters");
      // The length is in bytes: "abc" writes 6. The check above keeps it at 8000 or less, well
      // inside 16 bits.
      v.WriteWord(static_cast<uint16_t>(w.size() * 2));
      v.WriteWideChars(w);
      break;
    }
    case BIGVARBINTYPE: {
      const TBytes b = blob ? blob->GetAsBytes() : Value.Bytes();
      if (static_cast<int64_t>(b.size()) > kMaxVariantBytes)
        throw EAssertionFailed("sql_variant binary value longer than 8000 bytes");
      v.WriteWord(static_cast<uint16_t>(b.size()));
      v.WriteBytes(b.data(), static_cast<int32_t>(b.size()));
      break;
    }
    default:
      throw Exception(Format(tdsparammsg::SVariantNotImplemented, base));
  }
  // This counts the type byte, property count, properties and data: 6 for an INT4TYPE value (1 + 1
  // + 4).
  const int32_t n = v.GetSize();
  if (WriteLength) ws.WriteInt32(n);
  ws.WriteInt32(n);
  ws.WriteBytes(v.GetBuffer(), n);
}

void TTDS7ParamWriter::WriteTVPColumnMetaData(bool IsTimestamp, uint16_t Flags, int32_t DataType, uint8_t TdsType,
                                              const TTdsTypeDatails& TypeDetails, const TTDSCollation& Collation,
                                              const std::string& Name, uint16_t Size, uint16_t Scale,
                                              uint8_t LengthByte) {
  TTDSWriteMemoryStream& s = Ws();
  const uint32_t userType = IsTimestamp ? 80 : 0;
  if (IsTDS72())
    s.WriteInt32(static_cast<int32_t>(userType));
  else
    s.WriteWord(static_cast<uint16_t>(userType));
  s.WriteWord(Flags);
  s.WriteByte(TdsType);
  switch (TypeDetails.LengthClass) {
    case LENGTH_TYPE_BYTE:
      if (DataType == 19 || DataType == 20) {  // the two BCD codes
        s.WriteByte(LengthByte);
        s.WriteByte(static_cast<uint8_t>(Size));
        s.WriteByte(static_cast<uint8_t>(Scale));
      } else if (DataType == 26) {  // boolean
        s.WriteByte(1);
      } else if (DataType == 39) {  // GUID
        s.WriteByte(16);
      } else if (TdsType == DATENTYPE) {
        // A DATE is described by its type byte alone.
      } else if (TdsType == TIMENTYPE || TdsType == DATETIME2NTYPE || TdsType == DATETIMEOFFSETNTYPE) {
        s.WriteByte(static_cast<uint8_t>(Scale));  // these are described by their scale
      } else {
        s.WriteByte(LengthByte);
      }
      break;
    case LENGTH_TYPE_USHORT:
      // Zero stands for the unlimited form, marked 0xFFFF. Otherwise the length is in bytes, so
      // wide text of 50 characters writes 100.
      if (Size > 0)
        s.WriteWord(static_cast<uint16_t>(TypeDetails.IsWideText ? Size * 2 : Size));
      else
        s.WriteWord(0xFFFF);
      break;
    case LENGTH_TYPE_LONG:
      s.WriteInt32(Size > 0 ? Size : 0x7FFFFFFF);
      break;
    default:
      break;
  }
  if (TypeDetails.HasCollation && IsTDS71()) {
    uint8_t b[5];
    Collation.ToBytes(b);
    s.WriteBytes(b, 5);
  }
  const WideString w = Encoding::UTF8().GetWideString(TBytes(Name.begin(), Name.end()));
  // The length goes out as one byte counting UTF-16 units, so the converted name has to fit in
  // 255, not its UTF-8 bytes.
  if (w.size() > 255) throw EAssertionFailed("Column name longer than 255 characters");
  s.WriteByte(static_cast<uint8_t>(w.size()));
  s.WriteWideChars(w);
}

}  // namespace tavrin
