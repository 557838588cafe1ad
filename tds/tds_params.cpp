// RPC parameter declarations and value encoding (tds_params.h).
#include "tds/tds_params.h"

#include <cmath>
#include <cstring>

#include "access/sql_parser.h"
#include "base/byte_conv.h"
#include "base/cr_functions.h"
#include "base/encoding.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "memdata/blob.h"
#include "memdata/sql_timestamp.h"
#include "tds/tds_login.h"
#include "tds/tds_numeric.h"
#include "tds/tds_protocol.h"
#include "tds/tds_values.h"

namespace tavrin {

namespace {

// A short character or binary value holds at most 8000 bytes, which is 4000 characters of two
// bytes each. From TDS 7.2 on, GetParamDeclaration turns to MAX where these limits do not suffice.
constexpr int32_t kMaxShortBytes = 8000;
constexpr int32_t kMaxShortChars = 4000;
// CheckDeclName holds the name's size() against this, so it counts bytes, and the "@" added later
// is not included.
constexpr int32_t kMaxParamNameLength = 128;

// An unset Variant counts as NULL just like an explicit one, so a GetValue that finds nothing ends
// up as NULL on the wire.
bool IsNullValue(const Variant& V) noexcept { return V.IsEmpty() || V.IsNull(); }

bool IsByteArray(const Variant& V) { return VarIsArrayOfBytes(V); }

// Round to nearest, ties to even.
int64_t RoundEven(double X) { return static_cast<int64_t>(std::nearbyint(X)); }

// A value with an offset gives its own clock fields and the offset is dropped: 10:00 +02:00
// becomes 10:00, not 08:00. Only the DATETIMEOFFSETNTYPE branch of WriteByteLenValue converts to
// UTC.
TDateTime ValueToDateTime(const Variant& V) {
  if (VarIsSQLTimeStamp(V)) return SQLTimeStampToDateTime(VarToSQLTimeStamp(V));
  if (VarIsSQLTimeStampOffset(V)) {
    const TSQLTimeStampOffset o = VarToSQLTimeStampOffset(V);
    TSQLTimeStamp t{o.Year, o.Month, o.Day, o.Hour, o.Minute, o.Second, o.Fractions};
    return SQLTimeStampToDateTime(t);
  }
  return V.AsDateTime();
}

// The counterpart of ValueToDateTime for writers that need the separate fields. Timestamp values
// keep their Fractions exactly, because they never pass through a floating-point day number.
TSQLTimeStamp ValueToTimeStamp(const Variant& V) {
  if (VarIsSQLTimeStamp(V)) return VarToSQLTimeStamp(V);
  if (VarIsSQLTimeStampOffset(V)) {
    const TSQLTimeStampOffset o = VarToSQLTimeStampOffset(V);
    return TSQLTimeStamp{o.Year, o.Month, o.Day, o.Hour, o.Minute, o.Second, o.Fractions};
  }
  return DateTimeToSQLTimeStamp(V.AsDateTime());
}

// Day number (1900-01-01 = 0) and fraction of a date-time number.
void SplitDateTime(TDateTime D, int32_t& Day, double& Fraction) {
  // Day 0 of a TDateTime is 1899-12-30, hence the 2. The fraction counts forward even before that
  // day: 2.25 gives day 0 and 0.25, and -1.25 gives day -3 and 0.25, which is 06:00 on 1899-12-29.
  const double whole = std::trunc(D);
  Day = static_cast<int32_t>(whole) - 2;
  Fraction = std::fabs(D - whole);
}

void CheckDeclName(const std::string& Name) {
  if (static_cast<int32_t>(Name.size()) > kMaxParamNameLength)
    throw EAssertionFailed(Format("Parameter name longer than %d characters", kMaxParamNameLength));
}

// N is a field width, at most 8.
void WriteLEBytes(TTDSWriteMemoryStream& S, uint64_t V, int32_t N) {
  // The check guards the 8-byte buffer below; a larger N would write past its end.
  if (N > 8) throw EAssertionFailed(Format("Wrong field width %d", N));
  uint8_t b[8];
  StoreLEBytes(b, V, N);
  S.WriteBytes(b, N);
}

// Bytes needed for the largest time of day at each scale. Scale 2 counts up to 8640000, which fits
// 3 bytes; scale 3 reaches 86400000 and needs 4; scale 5 reaches 8640000000 and needs 5.
int32_t TimeLength(int32_t Scale) {
  static const int32_t k[8] = {3, 3, 3, 4, 4, 5, 5, 5};
  if (Scale < 0 || Scale > 7) throw EAssertionFailed(Format("Wrong time scale %d", Scale));
  return k[Scale];
}

// Length byte of a scaled time value: the time of day, 3 more bytes for the date, and 2 more for
// the zone offset. At scale 7 that makes 5, 8 and 10. It must equal what WriteByteLenValue then
// writes, or the server reads the next field from the wrong place.
int32_t ScaledLength(uint8_t TdsType, int32_t Scale) {
  const int32_t t = TimeLength(Scale);
  if (TdsType == DATETIME2NTYPE) return t + 3;
  if (TdsType == DATETIMEOFFSETNTYPE) return t + 5;
  return t;
}

}  // namespace

// Gives null both for a Variant without an object and for one holding some other class, so callers
// can use the result as the test for a blob. They use the pointer only while Value is alive.
TBlob* VariantBlob(const Variant& Value) noexcept {
  TObject* o = Value.VUnknownRef();
  if (!o || !o->InheritsFrom(TBlob::StaticClassInfo())) return nullptr;
  return static_cast<TBlob*>(o);
}

TTDS7ParamWriter::TTDS7ParamWriter(TTDSRequestContext& AContext) : Ctx(AContext) {}

uint32_t TTDS7ParamWriter::TDSVersion() const {
  if (!Ctx.Protocol) throw EAssertionFailed("The command context has no connection");
  return Ctx.Protocol->GetTDSVersion();
}

// The class is checked before the static_cast because the callers go on to use TDS 7 members such
// as DefaultCollation and GetEncoding.
TTDS7Protocol* TTDS7ParamWriter::Protocol7() const {
  if (!Ctx.Protocol || !Ctx.Protocol->InheritsFrom(TTDS7Protocol::StaticClassInfo()))
    throw EAssertionFailed("The command context has no TDS 7 connection");
  return static_cast<TTDS7Protocol*>(Ctx.Protocol);
}

const TParserClass& TTDS7ParamWriter::Lexer() const { return ParserClass ? *ParserClass : TSQLParser::Class(); }

// Assigning a fresh TTDSParamRef first clears the fields not passed in, such as Name, Size and
// Direction, so nothing of an earlier use survives.
void TTDS7ParamWriter::InitParamRef(TTDSParamRef& Ref, TTdsParamType ParamType, uint8_t TdsType, uint32_t UserType,
                                    uint8_t Status) {
  Ref = TTDSParamRef{};
  Ref.ParamType = ParamType;
  Ref.TdsType = TdsType;
  Ref.UserType = UserType;
  Ref.Status = Status;
}

// The callback gets both the parameter index and the item index and returns a pointer, which is
// copied here. A null pointer becomes an empty Variant, which IsNullValue treats as NULL.
Variant TTDS7ParamWriter::GetValue(const TTDSParamRef& Ref) {
  if (!Ctx.OnParamGetValue) throw EAssertionFailed("OnParamGetValue is not assigned");
  Variant* v = Ctx.OnParamGetValue(Ref.Idx, Ref.ItemIdx);
  return v ? *v : Variant();
}

// ---- collation and 8-bit text ---------------------------------------------

TTDSCollation TTDS7ParamWriter::AnsiTextCollation() {
  // Besides returning the collation, this sets AnsiEncoding, the encoding AnsiTextBytes converts
  // to. Both are chosen together so that the label on the wire and the bytes under it agree; a
  // change to one branch must keep them paired.
  TTDS7Protocol* p = Protocol7();
  // The charset collation only when its own code page can produce the
  // bytes; otherwise the bytes are the server's code page and say so.
  if (Ctx.AutoTranslate && Ctx.CharsetLCID != 0) {
    TTDSCollation c;
    c.LCIDLow = Ctx.CharsetLCID;
    c.FlagsWord = Ctx.CharsetCollationFlags;
    c.SortId = 0;
    Encoding& e = TdsEncodingByCollation(c);
    // The encodings are compared by address. UTF-8 or the default encoding here means that the
    // charset has no usable code page of its own, and the connection's encoding and collation are
    // taken instead.
    if (&e != &Encoding::UTF8() && &e != &Encoding::Default()) {
      AnsiEncoding = &e;
      return c;
    }
  }
  AnsiEncoding = &p->GetEncoding();
  return p->DefaultCollation;
}

TBytes TTDS7ParamWriter::AnsiTextBytes(const std::string& Utf8) {
  // Called for its effect on AnsiEncoding; the returned collation is not needed here. Calling it
  // each time also makes the result independent of whether WriteCollation ran before.
  AnsiTextCollation();
  const TBytes raw(Utf8.begin(), Utf8.end());
  Encoding& target = *AnsiEncoding;
  if (&target == &Encoding::UTF8() || &target == &Encoding::Default()) return raw;
  // The label names this code page, so the bytes follow it whatever the
  // auto-translate setting says (UTF-8 bytes under it would be misread).
  return Encoding::Convert(Encoding::UTF8(), target, raw);
}

void TTDS7ParamWriter::WriteCollation(TTDSWriteMemoryStream& Stream, bool IsAnsiText) {
  uint8_t b[5];
  // 8-bit text is labelled with the collation its bytes are converted to, wide text with the
  // server's default one.
  const TTDSCollation c = IsAnsiText ? AnsiTextCollation() : Protocol7()->DefaultCollation;
  c.ToBytes(b);
  Stream.WriteBytes(b, 5);
}

int64_t TTDS7ParamWriter::TextValueLength(const Variant& Value, bool IsWide) {
  // The unit depends on the kind of value: characters for wide text, bytes for 8-bit text, and
  // bytes for a byte array in either case. The -1 for NULL and for non-text values is below every
  // limit, so it never forces a MAX declaration.
  if (IsNullValue(Value)) return -1;
  if (IsByteArray(Value)) return Value.ArrayCount();
  if (TBlob* b = VariantBlob(Value)) {
    // GetSize counts bytes, so a Unicode blob's size is halved to get characters, without
    // converting its content.
    if (IsWide) return b->IsUnicode() ? b->GetSize() / 2 : static_cast<int64_t>(b->GetAsWideString().size());
    return b->IsUnicode() ? static_cast<int64_t>(b->GetAsAnsiString().size()) : b->GetSize();
  }
  const TVarType vt = Value.VarType() & varTypeMask;
  if (vt != varString && vt != varOleStr && vt != varUString) return -1;
  if (IsWide) return static_cast<int64_t>(Value.AsWideString().size());
  // Measured after conversion, because the code page changes the count: "é" takes two bytes in
  // UTF-8 but one in a single-byte code page.
  return static_cast<int64_t>(AnsiTextBytes(Value.AsString()).size());
}

// ---- declarations ----------------------------------------------------------

std::string TTDS7ParamWriter::GetParamDeclaration(const TTDSParamRef& Ref, const Variant& Value) {
  // The order of the branches matters. Table types and types without a format come first, then
  // those whose format takes arguments, then the types where one TdsType stands for several SQL
  // types and UserType decides.
  const TTdsTypeDatails& d = Details(Ref.TdsType);
  std::string decl;
  if (Ref.TdsType == TABLETYPE && !Ref.TableTypeDeclaration.empty()) {
    // The server binds a table-valued parameter only by its type, read-only.
    return Ref.TableTypeDeclaration + " READONLY";
  }
  if (d.DeclarationFormat.empty()) {
    decl = "SQL_VARIANT";
  } else if (d.HasPrecisionScale) {
    // A NULL has no digits to derive a precision from. It takes the Size and Scale of the
    // reference, for instance 18 and 4, or else 8 and 2.
    int32_t prec = 8, scale = 2;
    if (IsNullValue(Value)) {
      if (Ref.Size != 0) {
        prec = Ref.Size;
        scale = Ref.Scale;
      }
    } else {
      TBcd bcd = Value.AsBcd();
      // A decimal of precision 0 cannot be declared, so it is brought to precision 8 and scale 2
      // first.
      if (bcd.Precision == 0) {
        TBcd widened;
        NormalizeBcd(bcd, widened, 8, 2);
        bcd = widened;
      }
      DB_NUMERIC n;
      // The same conversion as in WriteByteLenValue, so the declared precision and scale are those
      // sent with the value: a decimal of precision 5 and scale 2 is declared with 5 and 2,
      // whatever Ref.Size says.
      BcdToNumeric(n, bcd);
      prec = n.Precision;
      scale = n.Scale;
    }
    decl = Format(d.DeclarationFormat.c_str(), prec, scale);
  } else if (d.HasSizeArgument) {
    std::string arg;
    switch (Ref.TdsType) {
      case TIMENTYPE:
      case DATETIME2NTYPE:
      case DATETIMEOFFSETNTYPE:
        // The argument of these types is the number of fraction digits, so it comes from Scale and
        // not from Size.
        arg = std::to_string(Ref.Scale);
        break;
      case BIGVARBINTYPE:
        arg = IsTDS72() ? "MAX" : "8000";
        break;
      case BIGVARCHRTYPE:
      case NVARCHARTYPE: {
        const bool wide = Ref.TdsType == NVARCHARTYPE;
        const int32_t limit = wide ? kMaxShortChars : kMaxShortBytes;
        // A value past the limit would be cut by the server under the
        // short declaration.
        const bool fits = Ref.Size > 0 && Ref.Size < limit && (!IsTDS72() || TextValueLength(Value, wide) <= limit);
        // Sizes below the limit all give the same declaration. With NVARCHAR on TDS 7.2, Size 50
        // and a 60-character value give 4000, while a 5000-character value or a Size of 0 gives
        // MAX. Before 7.2 there is no MAX and the limit is used in each case.
        arg = fits ? std::to_string(limit) : (IsTDS72() ? "MAX" : std::to_string(limit));
        break;
      }
      default:
        arg = std::to_string(Ref.Size);
        break;
    }
    decl = Format(d.DeclarationFormat.c_str(), arg.c_str());
  } else if (Ref.TdsType == DATETIMNTYPE && Ref.UserType == TDS_UT_SMALLDATETIME) {
    decl = "SMALLDATETIME";
  } else if (Ref.TdsType == INTNTYPE) {
    // INTNTYPE covers several widths, so the user type has to name one. Unsigned user types throw
    // here, although WriteByteLenValue has widths for them.
    switch (Ref.UserType) {
      case TDS_UT_TINYINT: decl = "TINYINT"; break;
      case TDS_UT_SMALLINT: decl = "SMALLINT"; break;
      case TDS_UT_INT: decl = "INT"; break;
      case TDS_UT_BIGINT: decl = "BIGINT"; break;
      default: throw Exception(Format(tdsparammsg::SUnknownDeclUserType, static_cast<int>(Ref.UserType)));
    }
  } else if (Ref.UserType == TDS_UT_REAL) {
    decl = "REAL";
  } else {
    decl = d.DeclarationFormat;
  }
  if (Ref.Direction != pdInput && Ref.TdsType != NULLTYPE) decl += " OUTPUT";
  return decl;
}

// Builds one text such as "@id INT,@p_2 NVARCHAR(4000) OUTPUT" and sends it as a single parameter.
// First and Last are inclusive indexes into ParamRefs, and a negative Last means up to the end.
// Each value is fetched through GetValue, because a declaration can depend on it.
void TTDS7ParamWriter::BuildParamDeclarations(int32_t First, int32_t Last) {
  std::string list;
  bool first = true;
  const size_t last = Last < 0 ? Ctx.ParamRefs.size() : std::min(Ctx.ParamRefs.size(), static_cast<size_t>(Last) + 1);
  for (size_t i = static_cast<size_t>(std::max(First, 0)); i < last; ++i) {
    const TTDSParamRef& r = Ctx.ParamRefs[i];
    // WriteParamValues skips by the same condition. The two must stay alike, or declarations and
    // values no longer match one to one.
    if (r.Omitted || (r.Direction == pdResult && !Ctx.ResultParamInRequest)) continue;
    if (!first) list += ',';
    first = false;
    CheckDeclName(r.Name);
    // A blank name gets one made from its position in ParamRefs, counted from 1. Skipped
    // parameters still count, so the third entry is "@p_3" even when the second was omitted.
    if (!Trim(r.Name).empty())
      list += "@" + r.Name;
    else
      list += "@p_" + std::to_string(i + 1);
    list += ' ';
    list += GetParamDeclaration(r, GetValue(r));
  }
  TTDSParamRef def;
  // The list goes out unnamed as long wide text, whose 4-byte length is not bound to the 8000
  // bytes of the short types. ptDefinition keeps WriteParam from adding the maximum size that
  // belongs to values.
  InitParamRef(def, ptDefinition, NTEXTTYPE, 0, 0);
  WriteParam(def, Variant(list));
  // The definition takes a parameter position of its own in the request, so the ordinals of the
  // values move up by one.
  ++Ctx.ParamOrdinalBase;
}

// ---- parameters ------------------------------------------------------------

void TTDS7ParamWriter::WriteParamValues(bool UseNames, int32_t First, int32_t Last) {
  // Unlike in BuildParamDeclarations, a negative Last writes nothing here. A Last past the end is
  // cut to the last parameter.
  const int32_t last = std::min<int32_t>(Last, static_cast<int32_t>(Ctx.ParamRefs.size()) - 1);
  for (int32_t i = std::max(First, 0); i <= last; ++i) {
    // A copy, since name, status and type are changed below for the wire only; Ctx.ParamRefs must
    // keep the originals for later use.
    TTDSParamRef r = Ctx.ParamRefs[static_cast<size_t>(i)];
    if (r.Omitted || (r.Direction == pdResult && !Ctx.ResultParamInRequest)) continue;
    r.Name = UseNames && !r.Name.empty() ? "@" + r.Name : std::string();
    const Variant value = GetValue(r);
    r.ParamType = ptValue;
    const bool output = r.Direction == pdOutput || r.Direction == pdInputOutput || r.Direction == pdResult;
    if (!output) {
      // An unbound input asks for the procedure's default. With NULLTYPE, WriteParam stops after
      // the type byte, so the fetched value is not sent.
      if (r.IsBound) {
        r.Status = 0;
      } else {
        r.Status = TDS_PARAM_DEFAULT;
        r.TdsType = NULLTYPE;
        r.UserType = 0;
      }
    } else {
      // An output parameter keeps its type even when unbound, because the server needs to know
      // what to return; its type information and value are therefore still written.
      r.Status = r.IsBound ? TDS_PARAM_BYREF : (TDS_PARAM_BYREF | TDS_PARAM_DEFAULT);
    }
    WriteParam(r, value);
  }
}

void TTDS7ParamWriter::WriteName(const std::string& Name) {
  const WideString w = Encoding::UTF8().GetWideString(TBytes(Name.begin(), Name.end()));
  // The length goes into one byte and counts UTF-16 units, including the "@" that WriteParamValues
  // adds. An empty name is a single zero byte.
  if (w.size() > 255) throw EAssertionFailed("Parameter name longer than 255 characters");
  Ws().WriteByte(static_cast<uint8_t>(w.size()));
  Ws().WriteWideChars(w);
}

void TTDS7ParamWriter::WriteParam(const TTDSParamRef& Ref, const Variant& Value) {
  // The server reads these fields by position: name, status, type, size, collation, then value.
  // Which of the optional ones appear follows from the type's details, so moving or dropping a
  // write shifts everything after it.
  TTDSWriteMemoryStream& s = Ws();
  WriteName(Ref.Name);
  s.WriteByte(Ref.Status);
  s.WriteByte(Ref.TdsType);
  if (Ref.TdsType == NULLTYPE) return;
  const TTdsTypeDatails& d = Details(Ref.TdsType);
  if (d.HasTextPointer) s.WriteInt32(GetParamLength(Ref, Value));
  // The maximum size of a variable-length type. 0xFFFF announces a value sent in chunks, so it has
  // to go together with the IsPLP argument given to WriteUShortLenValue below. Older versions get
  // 8000 bytes, for NVARCHAR as 4000 characters of two bytes.
  if (Ref.ParamType == ptValue && d.IsVariableLength) {
    if (IsTDS72()) {
      s.WriteWord(0xFFFF);
    } else {
      const int32_t maxBytes = Ref.TdsType == NVARCHARTYPE ? 2 * kMaxShortChars : kMaxShortBytes;
      if (d.LengthClass == LENGTH_TYPE_LONG)
        s.WriteInt32(maxBytes);
      else if (d.LengthClass == LENGTH_TYPE_BYTE)
        s.WriteByte(static_cast<uint8_t>(std::min(maxBytes, 255)));
      else
        s.WriteWord(static_cast<uint16_t>(maxBytes));
    }
  }
  if (d.HasCollation && IsTDS71()) WriteCollation(s, d.IsAnsiText);
  switch (d.LengthClass) {
    case LENGTH_TYPE_BYTE: {
      const bool isNull = IsNullValue(Value);
      // DATE has no size or scale in its type information, so the value's own length byte follows
      // the type directly. The other time types put their scale there instead.
      if (Ref.TdsType == DATENTYPE) {
        WriteByteLenRowValue(Ref.TdsType, Ref.UserType, 0, Ref.Scale, Value);
        break;
      }
      if (Ref.TdsType == TIMENTYPE || Ref.TdsType == DATETIME2NTYPE || Ref.TdsType == DATETIMEOFFSETNTYPE) {
        s.WriteByte(static_cast<uint8_t>(Ref.Scale));
        WriteByteLenRowValue(Ref.TdsType, Ref.UserType, 0, Ref.Scale, Value);
        break;
      }
      (void)isNull;
      // The remaining byte-length types announce their maximum size first. A decimal then sends
      // precision and scale from within WriteByteLenValue.
      s.WriteByte(static_cast<uint8_t>(GetVarlenSize(Ref)));
      WriteByteLenValue(Ref.TdsType, Ref.UserType, Ref.Scale, Value);
      break;
    }
    case LENGTH_TYPE_USHORT:
      WriteUShortLenValue(Ref.TdsType, IsTDS72(), Value);
      break;
    case LENGTH_TYPE_LONG:
      // The callback writes the content of a table-valued parameter straight into the stream.
      // Without one, WriteLongLenValue throws, as it has no case for TABLETYPE.
      if (Ref.TdsType == TABLETYPE && Ref.OnSetExtValue)
        Ref.OnSetExtValue(Ref.Idx, s);
      else
        WriteLongLenValue(Ref.TdsType, true, Value);
      break;
    default:
      throw Exception(Format(tdsparammsg::SUnknownLengthType, d.LengthClass));
  }
}

// The maximum size byte that WriteParam puts before a value. It must not be smaller than the
// length WriteByteLenValue writes for the same user type, for instance 4 for both REAL and
// SMALLDATETIME.
int32_t TTDS7ParamWriter::GetVarlenSize(const TTDSParamRef& Ref) const {
  const TTdsTypeDatails& d = Details(Ref.TdsType);
  if (d.IsSizedByLength) {
    switch (Ref.TdsType) {
      case INTNTYPE:
        switch (Ref.UserType) {
          case TDS_UT_TINYINT: return 1;
          case TDS_UT_SMALLINT: return 2;
          case TDS_UT_INT: return 4;
          case TDS_UT_BIGINT: return 8;
          default: throw Exception(Format(tdsparammsg::SVarlenWrongUserType, static_cast<int>(Ref.UserType)));
        }
      case BITNTYPE: return 1;
      case FLTNTYPE:
      case MONEYNTYPE: return Ref.UserType == TDS_UT_REAL ? 4 : 8;
      case DATETIMNTYPE: return Ref.UserType == TDS_UT_SMALLDATETIME ? 4 : 8;
      default: throw Exception(Format(tdsparammsg::SVarlenUnknownType, Ref.TdsType));
    }
  }
  // One sign byte and 16 magnitude bytes.
  if (Ref.TdsType == DECIMALNTYPE || Ref.TdsType == NUMERICNTYPE) return 17;
  return d.MaxSize;  // GUIDTYPE: 16
}

// The size in bytes that WriteParam announces ahead of text and binary types; NULL gives 0. Text
// held as 8 bits is doubled for a wide type.
int32_t TTDS7ParamWriter::GetParamLength(const TTDSParamRef& Ref, const Variant& Value) {
  const TTdsTypeDatails& d = Details(Ref.TdsType);
  if (TBlob* b = VariantBlob(Value)) return !b->IsUnicode() && d.IsWideText ? b->GetSize() * 2 : b->GetSize();
  if (IsByteArray(Value)) return Value.ArrayCount();
  if (IsNullValue(Value)) return 0;
  // AsString gives UTF-8, so for wide text this is an upper bound: "é" counts 2 bytes and gives 4,
  // while its UTF-16 form takes 2.
  const int32_t n = static_cast<int32_t>(Value.AsString().size());
  return d.IsWideText ? n * 2 : n;
}

// ---- byte-length values ----------------------------------------------------

void TTDS7ParamWriter::WriteByteLenValue(uint8_t TdsType, uint32_t UserType, int32_t Scale, const Variant& Value) {
  TTDSWriteMemoryStream& s = Ws();
  const bool isNull = IsNullValue(Value);
  if (TdsType == DECIMALNTYPE || TdsType == NUMERICNTYPE) {
    // Sent as the precision when there is none to take from the value, that is for NULL and for a
    // decimal of precision 0.
    const uint8_t defPrec = IsTDS71() ? 29 : 28;
    if (isNull) {
      s.WriteByte(defPrec);
      s.WriteByte(0);
      s.WriteByte(0);
      return;
    }
    DB_NUMERIC n;
    BcdToNumeric(n, Value.AsBcd());
    s.WriteByte(n.Precision == 0 ? defPrec : n.Precision);
    s.WriteByte(n.Scale);
    // The magnitude goes out in full width whatever its size; BcdToNumeric leaves its unused high
    // bytes zero.
    s.WriteByte(17);
    s.WriteByte(n.Sign);
    s.WriteBytes(n.Val, 16);
    return;
  }
  // For these types a zero length is the NULL. The date and scaled time cases below write no
  // length themselves: WriteByteLenRowValue puts it in front and does not call here for NULL.
  if (isNull) {
    s.WriteByte(0);
    return;
  }
  switch (TdsType) {
    case GUIDTYPE: {
      std::string t = Trim(Value.AsString());
      if (t.empty() || t.front() != '{') t = "{" + t + "}";
      uint8_t b[16];
      StringToGUID(t).ToBytes(b);
      s.WriteByte(16);
      s.WriteBytes(b, 16);
      break;
    }
    case INTNTYPE: {
      int32_t width;
      switch (UserType) {
        case TDS_UT_TINYINT: width = 1; break;
        case TDS_UT_SMALLINT:
        case TDS_UT_USMALLINT: width = 2; break;
        case TDS_UT_INT:
        case TDS_UT_UINT: width = 4; break;
        case TDS_UT_BIGINT:
        case TDS_UT_UBIGINT: width = 8; break;
        default: throw Exception(Format(tdsparammsg::SUnknownUserType, static_cast<int>(UserType)));
      }
      // An unsigned 64-bit value is read as such, so one above the signed range keeps its bits.
      // Negative values go out in two's complement: -1 as INT becomes four bytes of FF.
      const uint64_t v = (Value.VarType() & varTypeMask) == varUInt64 ? Value.AsUInt64()
                                                                       : static_cast<uint64_t>(Value.AsInt64());
      s.WriteByte(static_cast<uint8_t>(width));
      WriteLEBytes(s, v, width);
      break;
    }
    case BITNTYPE:
      s.WriteByte(1);
      s.WriteByte(Value.AsBoolean() ? 1 : 0);
      break;
    case FLTNTYPE:
      if (UserType == TDS_UT_REAL) {
        s.WriteByte(4);
        s.WriteSingle(static_cast<float>(Value.AsDouble()));
      } else if (UserType == TDS_UT_BCDFLOAT) {
        s.WriteByte(8);
        // AsCurrency counts ten-thousandths: 12.5 arrives as 125000 and is divided back to 12.5.
        s.WriteDouble(static_cast<double>(Value.AsCurrency()) / 10000.0);
      } else {
        s.WriteByte(8);
        s.WriteDouble(Value.AsDouble());
      }
      break;
    case MONEYNTYPE: {
      const int64_t c = Value.AsCurrency();
      s.WriteByte(8);
      // The high half goes first, each half being little-endian. The amount 429496.7296 is
      // 4294967296 ten-thousandths and is sent as 1, then 0.
      s.WriteInt32(static_cast<int32_t>(static_cast<uint64_t>(c) >> 32));
      s.WriteInt32(static_cast<int32_t>(static_cast<uint64_t>(c) & 0xFFFFFFFFu));
      break;
    }
    case DATETIMNTYPE: {
      int32_t day;
      double frac;
      SplitDateTime(ValueToDateTime(Value), day, frac);
      if (UserType == TDS_UT_SMALLDATETIME) {
        s.WriteByte(4);
        s.WriteWord(static_cast<uint16_t>(day));
        // Minutes since midnight: a fraction of 0.25 gives 360.
        s.WriteWord(static_cast<uint16_t>(RoundEven(frac * 1440.0)));
      } else {
        if (day < -53690) throw EAssertionFailed("DATETIME value before 1753-01-01");
        // DATETIME counts 300 ticks a second, 25920000 a day, so noon is 12960000. A time just
        // before midnight can round up to a full day; it is held at the last tick, since the day
        // number has already been taken.
        int64_t ticks = RoundEven(frac * 25920000.0);
        if (ticks > 25919999) ticks = 25919999;
        s.WriteByte(8);
        s.WriteInt32(day);
        s.WriteInt32(static_cast<int32_t>(ticks));
      }
      break;
    }
    case DATENTYPE: {
      // Only the day is kept; the time is cut off, not rounded. The day number is moved to the
      // origin of the wire format and sent in 3 bytes.
      const int64_t day = static_cast<int64_t>(std::trunc(ValueToDateTime(Value))) + TDS_DATE_OFFSET;
      WriteLEBytes(s, static_cast<uint64_t>(day), 3);
      break;
    }
    case TIMENTYPE: {
      uint64_t t;
      if (VarIsSQLTimeStamp(Value) || VarIsSQLTimeStampOffset(Value)) {
        // Exact from the fields: no float rounding of the fraction.
        const TSQLTimeStamp ts = ValueToTimeStamp(Value);
        t = ((uint64_t{ts.Hour} * 60 + ts.Minute) * 60 + ts.Second) * 10000000ull + uint64_t{ts.Fractions} * 10;
      } else {
        const TDateTime d = ValueToDateTime(Value);
        t = static_cast<uint64_t>(RoundEven(std::fabs(d - std::trunc(d)) * 864000000000.0));
      }
      // t counts units of 100 ns, and the division brings it to the scale. For 1.5 seconds after
      // midnight t is 15000000; at scale 3 the divisor is 10000 and 1500 is written. Excess digits
      // are cut off.
      uint64_t div = 1;
      for (int32_t i = Scale; i < 7; ++i) div *= 10;
      WriteLEBytes(s, t / div, TimeLength(Scale));
      break;
    }
    case DATETIME2NTYPE: {
      uint8_t b[16];
      // The encoder returns its byte count, which has to match the ScaledLength already written in
      // front.
      const int32_t n = EncodeDateTime2(ValueToTimeStamp(Value), Scale, b);
      s.WriteBytes(b, n);
      break;
    }
    case DATETIMEOFFSETNTYPE: {
      // The wire holds UTC plus the offset: an aware value keeps its
      // instant, a naive one is taken as UTC.
      TSQLTimeStampOffset o;
      if (VarIsSQLTimeStampOffset(Value)) {
        const TSQLTimeStampOffset local = VarToSQLTimeStampOffset(Value);
        // The fields are converted to UTC while the original offset is kept: 10:00 +02:00 is sent
        // as 08:00 with an offset of two hours.
        const TSQLTimeStamp utc = SQLTimeStampOffsetToUTC(local);
        o = TSQLTimeStampOffset{utc.Year, utc.Month, utc.Day, utc.Hour, utc.Minute, utc.Second, utc.Fractions,
                                local.TimeZoneHour, local.TimeZoneMinute};
      } else {
        const TSQLTimeStamp t = ValueToTimeStamp(Value);
        o = TSQLTimeStampOffset{t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Fractions, 0, 0};
      }
      uint8_t b[16];
      const int32_t n = EncodeDateTimeOffset(o, Scale, b);
      s.WriteBytes(b, n);
      break;
    }
    default:
      throw Exception(Format(tdsparammsg::SByteNotImplemented, TdsType));
  }
}

void TTDS7ParamWriter::WriteByteLenRowValue(uint8_t TdsType, uint32_t UserType, int32_t Precision, int32_t Scale,
                                            const Variant& Value) {
  // Writes a value as a length and its bytes, without the precision and scale that
  // WriteByteLenValue sends for a decimal. The caller must have announced them already.
  TTDSWriteMemoryStream& s = Ws();
  const bool isNull = IsNullValue(Value);
  switch (TdsType) {
    case DECIMALNTYPE:
    case NUMERICNTYPE: {
      if (isNull) {
        s.WriteByte(0);
        return;
      }
      // The magnitude counts units of the column's scale.
      const TBcd source = VarToBcd(Value);
      TBcd scaled{};
      // Since the scale is not sent with the value, the digits must be brought to it first: 1.5 at
      // scale 4 has to become 15000 units. A value that cannot be brought to this precision and
      // scale is refused.
      if (!NormalizeBcd(source, scaled, Precision, Scale))
        throw Exception(Format(tdsparammsg::SDecimalDoesNotFit, BcdToStr(source).c_str(), Precision, Scale));
      DB_NUMERIC n;
      BcdToNumeric(n, scaled);
      s.WriteByte(17);
      s.WriteByte(n.Sign);
      s.WriteBytes(n.Val, 16);
      return;
    }
    case DATENTYPE:
      s.WriteByte(isNull ? 0 : 3);
      break;
    case TIMENTYPE:
    case DATETIME2NTYPE:
    case DATETIMEOFFSETNTYPE:
      s.WriteByte(isNull ? 0 : static_cast<uint8_t>(ScaledLength(TdsType, Scale)));
      break;
    default:
      // These carry their length in front of their bytes themselves.
      WriteByteLenValue(TdsType, UserType, Scale, Value);
      return;
  }
  // For NULL the zero length written above is already the whole value.
  if (!isNull) WriteByteLenValue(TdsType, UserType, Scale, Value);
}

// ---- 2-byte-length values --------------------------------------------------

void TTDS7ParamWriter::WriteUShortLenValue(uint8_t TdsType, bool IsPLP, const Variant& Value) {
  TTDSWriteMemoryStream& s = Ws();
  // An empty vector's data() may be null, and a null pointer with length 0 is how NULL is written
  // below. Pointing at this byte keeps an empty value distinct from NULL.
  static const uint8_t kEmpty = 0;
  if (IsNullValue(Value)) {
    s.WriteUSVarByte(nullptr, 0, IsPLP);
    return;
  }
  switch (TdsType) {
    case BIGVARBINTYPE: {
      if (IsByteArray(Value)) {
        const TBytes& b = Value.Bytes();
        s.WriteUSVarChar(b.empty() ? &kEmpty : b.data(), static_cast<int32_t>(b.size()), IsPLP);
      } else if (TBlob* blob = VariantBlob(Value)) {
        s.WriteUSVarBlob(blob, IsPLP);
      } else {
        const TVarType vt = Value.VarType() & varTypeMask;
        TBytes b;
        // Text sent as binary keeps the form it is held in: a wide string "AB" gives 41 00 42 00,
        // while an 8-bit one gives 41 42.
        if (vt == varOleStr || vt == varUString) {
          const WideString w = Value.AsWideString();
          b = Encoding::Unicode().GetBytesWide(w);
        } else {
          const std::string t = Value.AsString();
          b.assign(t.begin(), t.end());
        }
        s.WriteUSVarChar(b.empty() ? &kEmpty : b.data(), static_cast<int32_t>(b.size()), IsPLP);
      }
      break;
    }
    case BIGVARCHRTYPE:
    case NVARCHARTYPE:
    case XMLTYPE:
      // A byte array is sent as it is, without conversion, so it must already be in the encoding
      // that the type and its collation announce.
      if (IsByteArray(Value)) {
        const TBytes& b = Value.Bytes();
        s.WriteUSVarChar(b.empty() ? &kEmpty : b.data(), static_cast<int32_t>(b.size()), IsPLP);
      } else {
        WriteUShortTextValue(Value, Details(TdsType).IsWideText, IsPLP);
      }
      break;
    default:
      throw Exception(Format(tdsparammsg::SUShortNotImplemented, TdsType));
  }
}

void TTDS7ParamWriter::WriteUShortTextValue(const Variant& Value, bool IsWide, bool IsPLP) {
  TTDSWriteMemoryStream& s = Ws();
  static const uint8_t kEmpty = 0;
  if (IsWide) {
    // A null blob means that the value itself is the text. An empty Unicode blob also takes the
    // string path below and is sent as empty text.
    TBlob* blob = VariantBlob(Value);
    // A wide blob already holds the UTF-16LE the wire wants: its bytes go
    // straight in, without a copy of the whole text on the way.
    if (blob != nullptr && blob->IsUnicode() && blob->GetSize() > 0) {
      s.WriteUSVarBlob(blob, IsPLP);
      return;
    }
    s.WriteUSVarWideChar(blob ? blob->GetAsWideString() : Value.AsWideString(), IsPLP);
    return;
  }
  std::string utf8;
  if (TBlob* blob = VariantBlob(Value)) {
    // AnsiTextBytes expects UTF-8, so blob and string content is brought to that form first and
    // converted to the code page in one place.
    if (blob->IsUnicode()) {
      const TBytes b = Encoding::UTF8().GetBytesWide(blob->GetAsWideString());
      utf8.assign(b.begin(), b.end());
    } else {
      utf8 = blob->GetAsAnsiString();
    }
  } else {
    utf8 = Value.AsString();
  }
  const TBytes b = AnsiTextBytes(utf8);
  s.WriteUSVarChar(b.empty() ? &kEmpty : b.data(), static_cast<int32_t>(b.size()), IsPLP);
}

// ---- 4-byte-length values --------------------------------------------------

void TTDS7ParamWriter::WriteLongLenValue(uint8_t TdsType, bool WriteLength, const Variant& Value) {
  TTDSWriteMemoryStream& s = Ws();
  // WriteLength matters only to the SSVARIANTTYPE case; the image and text cases write their
  // length regardless. A length of -1 stands for NULL, which keeps it apart from an empty value of
  // length 0.
  switch (TdsType) {
    case IMAGETYPE:
      if (IsNullValue(Value)) {
        s.WriteInt32(-1);
      } else if (IsByteArray(Value)) {
        const TBytes& b = Value.Bytes();
        s.WriteLVarByte(b.data(), static_cast<int32_t>(b.size()));
      } else if (TBlob* blob = VariantBlob(Value)) {
        s.WriteLVarBlob(blob);
      } else {
        // A string is not converted for IMAGE, in contrast to BIGVARBINTYPE, which takes its
        // bytes.
        throw Exception(tdsparammsg::SNotArrayOrBlob);
      }
      break;
    case TEXTTYPE:
    case NTEXTTYPE:
      if (IsNullValue(Value))
        s.WriteInt32(-1);
      else
        WriteLongTextValue(Value, Details(TdsType).IsWideText);
      break;
    case SSVARIANTTYPE:
      AddVariantParam(WriteLength, Value);
      break;
    default:
      throw Exception(Format(tdsparammsg::SLongNotImplemented, TdsType));
  }
}

void TTDS7ParamWriter::WriteLongTextValue(const Variant& Value, bool IsWide) {
  TTDSWriteMemoryStream& s = Ws();
  // The 4-byte-length counterpart of WriteUShortTextValue, except that byte arrays are handled
  // here too. The blob test comes first, and a byte array is sent unconverted even for wide text.
  if (TBlob* blob = VariantBlob(Value)) {
    if (IsWide) {
      s.WriteLVarWideChar(blob->GetAsWideString());
    } else {
      std::string utf8;
      if (blob->IsUnicode()) {
        const TBytes b = Encoding::UTF8().GetBytesWide(blob->GetAsWideString());
        utf8.assign(b.begin(), b.end());
      } else {
        utf8 = blob->GetAsAnsiString();
      }
      const TBytes b = AnsiTextBytes(utf8);
      s.WriteLVarByte(b.data(), static_cast<int32_t>(b.size()));
    }
    return;
  }
  if (IsByteArray(Value)) {
    const TBytes& b = Value.Bytes();
    s.WriteLVarByte(b.data(), static_cast<int32_t>(b.size()));
    return;
  }
  if (IsWide) {
    s.WriteLVarWideChar(Value.AsWideString());
    return;
  }
  const TBytes b = AnsiTextBytes(Value.AsString());
  s.WriteLVarByte(b.data(), static_cast<int32_t>(b.size()));
}

}  // namespace tavrin
