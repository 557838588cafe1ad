// Column descriptions and values of a TDS 7 reply: the type information of
// COLMETADATA and RETURNVALUE, one value into a raw cell (PLP, text pointer
// and length-prefixed forms), and the conversions of raw values into
// variants, record-buffer text, blobs and output parameters.
// Invariants: a raw cell never holds more bytes than its length prefix
// announced and the stream delivered; buffers grow with the bytes actually
// read, never ahead of them by more than a step, so a hostile length cannot
// make a large allocation without the data to fill it.
#include <algorithm>
#include <cstring>

#include "base/byte_conv.h"
#include "base/cr_functions.h"
#include "base/rtl_exception.h"
#include "memdata/shared_object.h"
#include "tds/tds_protocol.h"
#include "tds/tds_command_context.h"

namespace tavrin {
namespace {

// Reads a column's type description from the shared ReadStream, uses it to read single values into
// cells, and converts the cells. The description must come first: its size and TypeDetails tell
// ReadLongValue which length prefix, null mark and limit apply. Both steps must consume exactly
// the bytes of their item, even for skipped values, or the next read starts in the wrong place.
// The conversions work on a filled cell and leave the stream alone. Output parameters enter
// through ReadFieldValue, which sends text to a blob where needed and unpacks a sql_variant by
// calling itself with the base type.
constexpr int64_t MaxInt = 0x7FFFFFFF;
// Largest single request of ReadCellFromStream, 1 MiB: a value of 2.5 MiB is read in three steps.
constexpr uint32_t ReadStep = 1u << 20;

void Assert(bool Ok, const char* What) {
  if (!Ok) throw EAssertionFailed(What);
}

[[noreturn]] void BrokenPacket(int64_t Length, int64_t Size) {
  throw Exception(Format("Broken packet, data length %lld exceeds field length %lld", static_cast<long long>(Length),
                         static_cast<long long>(Size)));
}

// Adds N bytes from the stream to the cell: a view when they lie whole in
// one block, else gathered step by step into the cell's buffer (kept from
// row to row: its capacity stays, nothing is zero-filled first).
void ReadCellFromStream(TTDSReadMemoryStream& In, TTDSCellValue& Cell, uint64_t N) {
  while (N > 0) {
    // The minimum is taken in 64 bits before narrowing, so a large N cannot wrap. The bytes add to
    // what the cell holds, which is how the chunks of a PLP value join.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(N, ReadStep));
    In.ReadCellBytes(Cell, static_cast<int32_t>(n));
    N -= n;
  }
}

void SkipFromStream(TTDSReadMemoryStream& In, uint64_t N) {
  while (N > 0) {
    // Steps of at most 2^30 keep the count positive in the int32_t that Skip takes.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(N, 0x40000000));
    In.Skip(static_cast<int32_t>(n));
    N -= n;
  }
}

uint64_t LE(const uint8_t* P, int32_t N) { return LoadLEBytes(P, N); }

// Builds each character from two bytes, low byte first, so neither the alignment of Data nor the
// byte order of the machine matters. An odd last byte is dropped: Length 5 gives two characters.
// Length must not be negative.
WideString WideFromBytes(const uint8_t* Data, int32_t Length) {
  WideString w(static_cast<size_t>(Length / 2), u'\0');
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<WideChar>(Data[2 * i] | (Data[2 * i + 1] << 8));
  return w;
}

bool IsDateTimeType(uint8_t T) {
  return T == DATENTYPE || T == TIMENTYPE || T == DATETIME2NTYPE || T == DATETIMEOFFSETNTYPE || T == DATETIM4TYPE ||
         T == DATETIMETYPE || T == DATETIMNTYPE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Type information

void TTDS7CommandContext::ReadColumnType(TTDSFieldInfo& FieldInfo, int32_t Index) {
  FieldInfo.Index = static_cast<uint16_t>(Index);
  FieldInfo.Ordinal = static_cast<uint16_t>(Index);
  FieldInfo.Kind = fdkData;
  // The user type is 4 bytes wide from TDS 7.2 on and 2 before; the wrong width would shift all
  // the fields after it.
  FieldInfo.UserType = IsTDS72() ? ReadStream->ReadUInt32() : ReadStream->ReadWord();
  FieldInfo.Flags = ReadStream->ReadWord();
  FieldInfo.TdsFieldType = ReadStream->ReadByte();
  // Points into the type table, which must therefore outlive the field description.
  FieldInfo.TypeDetails = &(*TypeTable)[FieldInfo.TdsFieldType];
  // The layout of an unknown type is unknown too, so the rest of the description could not be
  // read.
  if (!FieldInfo.TypeDetails->IsKnown()) throw Exception(Format("Unknown Sql type %X", FieldInfo.TdsFieldType));
  ReadValueLength(FieldInfo);
}

void TTDS7CommandContext::ReadValueLength(TTDSFieldInfo& F) {
  const TTdsTypeDatails& d = *F.TypeDetails;
  const TTdsTypeToDetailsArray& t = *TypeTable;
  switch (d.LengthClass) {
    case LENGTH_TYPE_BYTE: {
      // DATE sends no length byte here, so reading one would take a byte of the next item.
      F.Size = F.TdsFieldType == DATENTYPE ? static_cast<uint32_t>(d.MaxSize) : ReadStream->ReadByte();
      if (d.IsSizedByLength) {
        const uint32_t size = F.Size;
        // Zero means that no fixed type has this length.
        const uint8_t fixed = FixedTdsTypeOfLength(F.TdsFieldType, size);
        if (fixed == 0) throw Exception(Format("Unacceptable length %d", static_cast<int>(size)));
        const uint8_t sized = F.TdsFieldType;
        // Only the type code changes. TypeDetails stays that of the type on the wire, so
        // ReadLongValue still reads a length byte before each value, while ReadFieldValue needs
        // cases for INT4TYPE and its like but none for INTNTYPE.
        F.TdsFieldType = fixed;
        // The numeric ones take the fixed type's scale and a precision.
        if (sized == INTNTYPE || sized == FLTNTYPE || sized == MONEYNTYPE) F.Scale = static_cast<uint16_t>(t[fixed].Scale);
        // Decimal digits that the 4-byte and 8-byte floating-point formats hold reliably.
        if (sized == FLTNTYPE) F.Precision = size == 4 ? 7 : 15;
        // The largest amounts are 214748.3647 with 10 digits and 922337203685477.5807 with 19.
        if (sized == MONEYNTYPE) F.Precision = size == 4 ? 10 : 19;
      } else {
        switch (F.TdsFieldType) {
          case GUIDTYPE:
            // The length byte has been read to keep the stream in step, but the size is fixed.
            F.Size = 16;
            break;
          case DATENTYPE:
            F.Size = static_cast<uint32_t>(d.Precision);
            break;
          case TIMENTYPE:
          case DATETIME2NTYPE:
          case DATETIMEOFFSETNTYPE:
            // For these types the byte just read is the scale, not a length, so it moves to Scale.
            // Size then comes from the type table and becomes the limit that ReadLongValue checks
            // values against.
            F.Scale = static_cast<uint16_t>(F.Size);
            F.Size = static_cast<uint32_t>(d.Precision);
            break;
          case VARBINARYTYPE:
          case VARCHARTYPE:
          case DECIMALNTYPE:
          case NUMERICNTYPE:
            break;
          default:
            throw Exception(Format("Type %d not defined yet", F.TdsFieldType));
        }
      }
      break;
    }
    case LENGTH_TYPE_USHORT:
      F.Size = ReadStream->ReadWord();
      break;
    case LENGTH_TYPE_LONG:
      F.Size = ReadStream->ReadUInt32();
      break;
    default:
      // These types send no plain length here, so the table's size stands unless ReadTypeInfo
      // replaces it, as it does for a UDT.
      F.Size = static_cast<uint32_t>(d.MaxSize);
      ReadTypeInfo(F);
      break;
  }
  // The collation, or the precision and scale, follow the length on the wire, so this must come
  // after the switch.
  if (d.HasCollation) {
    ReadCollation(F);
  } else if (d.HasPrecisionScale) {
    F.Precision = ReadStream->ReadByte();
    F.Scale = ReadStream->ReadByte();
  }
}

void TTDS7CommandContext::ReadTypeInfo(TTDSFieldInfo& F) {
  if (F.TdsFieldType == UDTTYPE) {
    if (!IsTDS72()) return;
    // Replaces the table's size. The names after it must be read in this order, even if nobody
    // uses them, to reach the next column.
    F.Size = ReadStream->ReadWord();
    ReadStream->ReadBVarChar(F.UDTInfo.DatabaseName, false);
    ReadStream->ReadBVarChar(F.UDTInfo.SchemaName, false);
    ReadStream->ReadBVarChar(F.UDTInfo.TypeName, false);
    ReadStream->ReadUSVarChar(F.UDTInfo.AssemblyQualifiedName, false);
  } else if (F.TdsFieldType == XMLTYPE) {
    // A zero byte means that the XML column has no schema, and then no names follow.
    if (ReadStream->ReadByte() != 0) {
      ReadStream->ReadBVarChar(F.XMLInfo.DatabaseName, false);
      ReadStream->ReadBVarChar(F.XMLInfo.OwningSchema, false);
      ReadStream->ReadUSVarChar(F.XMLInfo.SchemaCollection, false);
    }
  }
}

void TTDS7CommandContext::ReadCollation(TTDSFieldInfo& F) {
  // For these versions nothing is read and F.Collation keeps its value; taking 5 bytes that were
  // not sent would misplace the rest of the reply.
  if (TDSVersion() <= 0x71000000u) return;
  uint8_t b[5];
  ReadStream->ReadBytes(b, 5);
  F.Collation = TTDSCollation::FromBytes(b);
}

// ---------------------------------------------------------------------------
// One value

void TTDS7CommandContext::ReadLongValue(const TTDSFieldInfo& F, TTDSCellValue& Cell, bool SkipValues) {
  const TTdsTypeDatails& d = *F.TypeDetails;
  TTDSReadMemoryStream& in = *ReadStream;
  // The cell is reused from row to row, so null flag, PLP flag and bytes of the last value must go
  // before any early return.
  Cell.IsNull = false;
  Cell.IsPLP = false;
  Cell.Clear();
  if (d.HasTextPointer) {
    const uint8_t pointerLength = in.ReadByte();
    // A text pointer of length 0 marks NULL, and neither timestamp nor data follows it.
    if (pointerLength == 0) {
      Cell.IsNull = true;
      return;
    }
    in.Skip(pointerLength + 8);  // text pointer and timestamp
  }
  // From TDS 7.2 on a declared size of 0xFFFF marks a column of unlimited length, sent in chunks;
  // UDT and XML values come in chunks whatever their size.
  Cell.IsPLP = IsTDS72() && d.CanBePLP && (F.Size == 0xFFFF || d.IsUDT || d.IsXML);
  if (Cell.IsPLP) {
    const int64_t total = in.ReadInt64();
    // -1 marks NULL and is followed by no chunks; -2 means that the total is not known in advance.
    if (total == -1) {
      Cell.IsNull = true;
      return;
    }
    if (total < 0 && total != -2) return;
    if (total > MaxInt) throw Exception(Format("Data length %lld exceeds MaxInt", static_cast<long long>(total)));
    int64_t received = 0;
    for (;;) {
      // Each chunk has its own 4-byte length, and a chunk of length 0 ends the value. An empty
      // value is thus a total of 0 followed directly by that end mark.
      const uint32_t chunk = in.ReadUInt32();
      if (chunk == 0) break;
      // Added up before the chunk is read, so an oversized chunk raises before its bytes are
      // fetched. The sum is 64-bit and checked in each round, so it cannot overflow.
      received += chunk;
      // A chunk past the declared total would make a longer value than the
      // column announced (an unknown total, -2, has no such bound).
      if (total >= 0 && received > total) BrokenPacket(received, total);
      if (received > MaxInt) throw Exception(Format("Data length %lld exceeds MaxInt", static_cast<long long>(received)));
      // Skipping still walks the chunk lengths, so the stream ends at the right place and IsNull
      // is right; only the bytes are missing from the cell.
      if (SkipValues)
        SkipFromStream(in, chunk);
      else
        ReadCellFromStream(in, Cell, chunk);
    }
    return;
  }
  int64_t length;
  switch (d.LengthClass) {
    case LENGTH_TYPE_BYTE: {
      const uint8_t b = in.ReadByte();
      // Both 0 and 0xFF mean NULL, so a type with a one-byte length cannot deliver an empty value.
      if (b == 0 || b == 0xFF) {
        Cell.IsNull = true;
        return;
      }
      length = b;
      break;
    }
    case LENGTH_TYPE_USHORT: {
      const uint16_t w = in.ReadWord();
      // Here only 0xFFFF is NULL; a length of 0 is an empty value.
      if (w == 0xFFFF) {
        Cell.IsNull = true;
        return;
      }
      length = w;
      break;
    }
    case LENGTH_TYPE_LONG: {
      const int32_t l = in.ReadInt32();
      if (l == -1) {
        Cell.IsNull = true;
        return;
      }
      length = l;
      // Must be caught here: a negative length would pass the size check below and turn into a
      // huge count in the cast to uint64_t.
      if (length < 0) BrokenPacket(length, F.Size);
      break;
    }
    default:
      // Fixed-size types send no length and no null mark, so the value is exactly F.Size bytes.
      length = F.Size;
      break;
  }
  // Compared in 64 bits, because F.Size is unsigned and may exceed the int32_t range.
  if (length > static_cast<int64_t>(F.Size)) BrokenPacket(length, F.Size);
  if (SkipValues)
    SkipFromStream(in, static_cast<uint64_t>(length));
  else
    ReadCellFromStream(in, Cell, static_cast<uint64_t>(length));
}

// ---------------------------------------------------------------------------
// Conversions

void TTDS7CommandContext::ValueToVariant(Variant& Value, const TTDSFieldInfo& F, const uint8_t* Data, int32_t Length) {
  // Whatever is not ANSI text is decoded as UTF-16, so callers must pass character types only.
  if (!F.TypeDetails->IsAnsiText) {
    Value = Variant(WideFromBytes(Data, Length));
    return;
  }
  if (Length <= 0) {
    Value = Variant(std::string());
    return;
  }
  // Both stay null when AutoTranslate is off, so they compare equal below and the bytes are taken
  // over unconverted. The same path serves a collation whose encoding is the default one.
  const Encoding* source = nullptr;
  const Encoding* target = nullptr;
  if (AutoTranslate) {
    source = &GetEncodingByCollation(F.Collation);
    target = &Encoding::Default();
  }
  if (source == target) {
    Value = Variant(std::string(reinterpret_cast<const char*>(Data), static_cast<size_t>(Length)));
    return;
  }
  const TBytes out = Encoding::Convert(*source, *target, TBytes(Data, Data + Length));
  Value = Variant(std::string(out.begin(), out.end()));
}

void TTDS7CommandContext::ReadVariantValue(Variant& Value, const TTDSCellValue& Cell) {
  if (Cell.IsNull || Cell.Bytes().empty()) {
    Value = Variant::Null();
    return;
  }
  const int32_t total = static_cast<int32_t>(Cell.Bytes().size());
  if (total > TDS_MAX_VARIANT_LENGTH) BrokenPacket(total, TDS_MAX_VARIANT_LENGTH);
  TTDSVariantParts parts;
  // The result can be ignored: it is false only for a length of 0, which has returned above.
  SplitVariantValue(Cell.Bytes().data(), total, *TypeTable, TDSVersion() >= TDS_VERSION_71, parts);
  const TTDSFieldInfo& b = parts.Base;
  const uint8_t type = b.TdsFieldType;
  const uint8_t* p = parts.Value;
  int32_t len = parts.Length;
  switch (b.TypeDetails->LengthClass) {
    case LENGTH_TYPE_NONE:
      // Fixed-size base types have at least one byte, so an empty one is an error here and does
      // not reach the branch for empty values.
      Assert(len >= 1 && len <= 8, "Wrong sql_variant value length");
      break;
    case LENGTH_TYPE_BYTE:
      break;
    case LENGTH_TYPE_USHORT:
      // Cuts the value to the maximum length its own properties declare: 10 bytes with a declared
      // size of 8 give 8.
      len = std::min<int32_t>(len, static_cast<int32_t>(b.Size));
      break;
    default:
      throw Exception(Format("Unknown LengthType %d for dtVariant", b.TypeDetails->LengthClass));
  }
  // Such a value is present but empty, so it becomes an empty or zero value, not Null. This must
  // come before the switch below, which reads p[0] for several types without another check.
  if (len == 0) {
    switch (type) {
      case GUIDTYPE:
        Value = Variant("{00000000-0000-0000-0000-000000000000}");
        break;
      case BINARYTYPE:
      case BIGVARBINTYPE:
      case BIGBINARYTYPE:
        Value = Variant::FromBytes(TBytes());
        break;
      case BITNTYPE:
        Value = Variant(false);
        break;
      case BIGVARCHRTYPE:
        Value = Variant(std::string());
        break;
      case NVARCHARTYPE:
        Value = Variant(WideString());
        break;
      default:
        Value = Variant(uint8_t{0});
    }
    return;
  }
  switch (type) {
    case GUIDTYPE:
      Assert(len == 16, "Wrong sql_variant GUID length");
      Value = Variant(TDSGuidToStr(p, GuidWithBraces));
      return;
    case INTNTYPE:
      // The value's length picks the integer width. One byte is read unsigned, as SQL Server's
      // tinyint runs from 0 to 255; the others are signed.
      switch (len) {
        case 1: Value = Variant(static_cast<uint8_t>(p[0])); return;
        case 2: Value = Variant(static_cast<int16_t>(LE(p, 2))); return;
        case 4: Value = Variant(static_cast<int32_t>(LE(p, 4))); return;
        case 8: Value = Variant(static_cast<long long>(LE(p, 8))); return;
        default: throw Exception(Format("TDS_INTNTYPE: unknown DataLen %d", len));
      }
    case DATENTYPE:
    case TIMENTYPE:
    case DATETIME2NTYPE:
    case DATETIM4TYPE:
    case DATETIMETYPE:
    case DATETIMNTYPE:
      // Gives a date number, for which ReadDateTimeValue checks scale and length itself.
      Value = Variant::FromDate(ReadDateTimeValue(type, b.Scale, p, len));
      return;
    // A date number has no room for the offset, so this type goes through a time stamp with
    // offset. ReadFieldValue differs: it hands the same type on as a plain UTC date number.
    case DATETIMEOFFSETNTYPE: {
      TSQLTimeStampOffset o;
      ReadDateTimeOffsetValue(b.Scale, p, len, o);
      Value = VarSQLTimeStampCreate(ApplyTimeZoneOffset(o));
      return;
    }
    case BINARYTYPE:
    case BIGVARBINTYPE:
    case BIGBINARYTYPE:
      Value = Variant::FromBytes(TBytes(p, p + len));
      return;
    case INT1TYPE:
      Value = Variant(static_cast<uint8_t>(p[0]));
      return;
    case BITTYPE:
    case BITNTYPE:
      Value = Variant(p[0] != 0);
      return;
    case INT2TYPE:
      Assert(len >= 2, "Wrong sql_variant smallint length");
      Value = Variant(static_cast<int16_t>(LE(p, 2)));
      return;
    case INT4TYPE:
      Assert(len == 4, "Wrong sql_variant int length");
      Value = Variant(static_cast<int32_t>(LE(p, 4)));
      return;
    case INT8TYPE:
      Assert(len == 8, "Wrong sql_variant bigint length");
      Value = Variant(static_cast<long long>(LE(p, 8)));
      return;
    case FLT4TYPE: {
      Assert(len == 4, "Wrong sql_variant real length");
      float f;
      // Copied with memcpy because p may stand at any address, and reading a float through a cast
      // pointer there would be undefined.
      std::memcpy(&f, p, 4);
      Value = Variant(f);
      return;
    }
    case FLT8TYPE: {
      Assert(len == 8, "Wrong sql_variant float length");
      double f;
      std::memcpy(&f, p, 8);
      Value = Variant(f);
      return;
    }
    case FLTNTYPE:
      if (len == 4) {
        float f;
        std::memcpy(&f, p, 4);
        Value = Variant(f);
      } else if (len == 8) {
        double f;
        std::memcpy(&f, p, 8);
        Value = Variant(f);
      } else {
        throw Exception(Format("TDS_FLTNTYPE: unknown DataLen %d", len));
      }
      return;
    case MONEYTYPE:
    case MONEYNTYPE:
    case MONEY4TYPE:
      // Kept exact: a currency variant holds the amount in 1/10000 units.
      Value = Variant::FromCurrency(MoneyToInt64(p, len));
      return;
    case DECIMALNTYPE:
    case NUMERICNTYPE: {
      TBcd bcd;
      // Precision and scale were taken from the variant's property bytes; values they cannot
      // describe make MakeNumeric throw.
      NumericValueToBcd(b.Precision, b.Scale, p, len, bcd);
      Value = Variant(bcd);
      return;
    }
    case BIGVARCHRTYPE:
    case BIGCHARTYPE:
    case NVARCHARTYPE:
    case NCHARTYPE:
      // The base description carries the collation from the properties, which ValueToVariant needs
      // to choose the source encoding.
      ValueToVariant(Value, b, p, len);
      return;
    default:
      throw Exception(Format("Unknown VarFieldInfo.TdsFieldType %d", type));
  }
}

// Tells whether an encoding maps the bytes 0 to 127 to the same characters in both directions.
// UTF-16 does not, for example, since it takes two bytes for a character. The test runs once per
// encoding and is then looked up by address, so an Encoding must stay at its address while this
// context is in use.
bool TTDS7CommandContext::AgreesOnAscii(const Encoding& E) {
  for (const auto& [known, agrees] : AsciiAgreement)
    if (known == &E) return agrees;
  TBytes ascii(128);
  WideString wide(128, u'\0');
  for (size_t i = 0; i < 128; ++i) {
    ascii[i] = static_cast<uint8_t>(i);
    wide[i] = static_cast<WideChar>(i);
  }
  const bool agrees = E.GetWideString(ascii) == wide && E.GetBytesWide(wide) == ascii;
  AsciiAgreement.emplace_back(&E, agrees);
  return agrees;
}

// Tells whether the bytes can be used as they are, without conversion: translation is off, both
// encodings are the same object, or the text is pure ASCII and both encodings agree on ASCII.
// "abc" can pass this way; a text with the byte 0xE9 cannot, unless one of the first two
// conditions holds.
bool TTDS7CommandContext::AnsiTextUnchanged(const TTDSFieldInfo& F, const uint8_t* Data, int32_t Length) {
  if (!F.TypeDetails->IsAnsiText) return false;
  if (!AutoTranslate) return true;
  Encoding& source = GetEncodingByCollation(F.Collation);
  Encoding& target = GetDefaultEncoding();
  if (&source == &target) return true;
  // Any byte with its top bit set, eight at a time.
  uint64_t high = 0;
  int32_t i = 0;
  // Collects all bits by OR and tests them once at the end. With Length 11 this loop takes 8 bytes
  // and the next takes 3, whose top bits land in the lowest byte of the mask.
  for (; i + 8 <= Length; i += 8) high |= LoadLE<uint64_t>(Data + i);
  for (; i < Length; ++i) high |= Data[i];
  if (high & 0x8080808080808080ull) return false;
  // Remembers the last pair that passed, so the rows of one column need no search through the
  // list. Only a positive answer is stored.
  if (&source == AsciiSource && &target == AsciiTarget) return true;
  if (!AgreesOnAscii(source) || !AgreesOnAscii(target)) return false;
  AsciiSource = &source;
  AsciiTarget = &target;
  return true;
}

// Length comes in as source bytes and goes out as bytes of the result in the default encoding, cut
// to MaxLength. The returned text comes from Heap, not from Data.
char* TTDS7CommandContext::ConvertAnsiText(const TTDSFieldInfo& F, const uint8_t* Data, int32_t& Length,
                                        int32_t MaxLength, bool Trim, bool /*Pad*/, TStringHeap& Heap) {
  if (!Data || Length <= 0) {
    Length = 0;
    return Heap.AllocStr("", 0);
  }
  // Declared outside the branches because p may point into it until the text is handed to the
  // heap.
  TBytes converted;
  const uint8_t* p = Data;
  if (F.TypeDetails->IsAnsiText) {
    // The cheap test comes first, so plain ASCII text is passed on without a temporary copy.
    if (AutoTranslate && !AnsiTextUnchanged(F, Data, Length)) {
      Encoding& source = GetEncodingByCollation(F.Collation);
      Encoding& target = GetDefaultEncoding();
      if (&source != &target) {
        converted = Encoding::Convert(source, target, TBytes(Data, Data + Length));
        p = converted.data();
        Length = static_cast<int32_t>(converted.size());
      }
    }
  } else {
    converted = GetDefaultEncoding().GetBytesWide(WideFromBytes(Data, Length));
    p = converted.data();
    Length = static_cast<int32_t>(converted.size());
  }
  // Cut after the conversion, since the limit applies to result bytes and a conversion can change
  // the length. A negative MaxLength gives an empty text.
  Length = std::min(Length, MaxLength);
  if (Length < 0) Length = 0;
  const char* s = reinterpret_cast<const char*>(p);
  if (Length == 0) return Heap.AllocStr("", 0);
  return Trim ? Heap.AllocTrimmedStr(s, Length) : Heap.AllocStr(s, Length);
}

// Length comes in as bytes of the source but goes out as a number of characters, while MaxLength
// is in bytes.
WideChar* TTDS7CommandContext::ConvertWideText(const TTDSFieldInfo& F, const uint8_t* Data, int32_t& Length,
                                            int32_t MaxLength, bool Trim, bool /*Pad*/, TStringHeap& Heap) {
  static const WideChar empty[1] = {0};
  if (!Data || Length <= 0) {
    Length = 0;
    return Heap.AllocWideStr(empty, 0);
  }
  WideString w;
  if (F.TypeDetails->IsAnsiText) {
    const TBytes bytes(Data, Data + Length);
    Encoding& target = GetDefaultEncoding();
    // ANSI bytes have to be decoded in either case; with translation off they are read in the
    // default encoding instead of the column's.
    if (AutoTranslate) {
      Encoding& source = GetEncodingByCollation(F.Collation);
      w = &source != &target ? source.GetWideString(bytes) : target.GetWideString(bytes);
    } else {
      w = target.GetWideString(bytes);
    }
  } else {
    w = WideFromBytes(Data, Length);
  }
  int32_t bytes = static_cast<int32_t>(w.size()) * 2;
  // Five characters are 10 bytes; with a MaxLength of 7 that leaves 7 / 2 = 3 characters, so no
  // half character is kept.
  bytes = std::max(0, std::min(bytes, MaxLength));
  Length = bytes / 2;
  if (Length == 0) return Heap.AllocWideStr(empty, 0);
  return Trim ? Heap.AllocTrimmedWideStr(w.data(), Length) : Heap.AllocWideStr(w.data(), Length);
}

void TTDS7CommandContext::WriteTextToBlob(TBlob& Blob, const uint8_t* Data, int32_t Length,
                                        const TTDSCollation& Collation, TStoreBlobType StoreType) {
  if (Length <= 0) return;
  if (AutoTranslate) {
    // The blob decides the target form, the stored type the source form. sbImage takes the target
    // as its source, so the two are equal and binary data is written unconverted. Wide text into a
    // Unicode blob takes the same way.
    Encoding& target = Blob.IsUnicode() ? Encoding::Unicode() : GetDefaultEncoding();
    Encoding& source = StoreType == sbWide   ? Encoding::Unicode()
                       : StoreType == sbAnsi ? GetEncodingByCollation(Collation)
                                             : target;
    if (&source != &target) {
      const TBytes out = Encoding::ConvertRange(source, target, TBytes(Data, Data + Length), 0, Length);
      if (!out.empty()) Blob.Write(0, static_cast<int32_t>(out.size()), out.data());
      return;
    }
  }
  Blob.Write(0, Length, Data);
}

// ---------------------------------------------------------------------------
// Output parameters

void TTDS7CommandContext::StoreBlobOutput(const TTDSParamRef& Ref, const TTDSOnParamSetValue& SetValue,
                                        const TTDSOnParamGetObject& GetObject, const TTDSFieldInfo& F,
                                        const TTDSCellValue& Cell) {
  if (!GetObject) return;
  TSharedRef<TBlob> created;
  TBlob* blob = nullptr;
  if (TSharedObject* o = GetObject(Ref.Idx, Ref.ItemIdx)) {
    // Checked before the static_cast, which would not notice an object of another class.
    if (!o->InheritsFrom(TBlob::StaticClassInfo())) throw EAssertionFailed("The parameter object is not a blob");
    blob = static_cast<TBlob*>(o);
  } else {
    // The parameter takes its own reference when it keeps the new blob.
    created = TSharedRef<TBlob>::Create(false);
    blob = created.get();
    Variant v;
    blob->ToVariant(v);
    // The parameter gets the blob before the text is written into it. The local reference keeps
    // the blob alive until the end, even if the parameter does not keep it.
    SetValue(Ref.Idx, Ref.ItemIdx, v);
  }
  const TTdsTypeDatails& d = *F.TypeDetails;
  const TStoreBlobType st = d.IsWideText ? sbWide : d.IsAnsiText ? sbAnsi : sbImage;
  WriteTextToBlob(*blob, Cell.Bytes().data(), static_cast<int32_t>(Cell.Bytes().size()), F.Collation, st);
  blob->SetRollbackEnabled();
}

void TTDS7CommandContext::StoreVariantOutput(const TTDSParamRef& Ref, const TTDSOnParamSetValue& SetValue,
                                           const TTDSCellValue& Cell) {
  TTDSVariantParts parts;
  const int32_t total = static_cast<int32_t>(Cell.Bytes().size());
  if (total > TDS_MAX_VARIANT_LENGTH) BrokenPacket(total, TDS_MAX_VARIANT_LENGTH);
  // False means a NULL variant, and the parameter's value is then left alone.
  if (!SplitVariantValue(Cell.Bytes().data(), total, *TypeTable, TDSVersion() >= TDS_VERSION_71, parts)) return;
  const TTDSFieldInfo& b = parts.Base;
  TTDSCellValue inner;
  inner.IsNull = false;
  int32_t len = parts.Length;
  // The same cut to the declared maximum length as in ReadVariantValue.
  if (b.TypeDetails->LengthClass == LENGTH_TYPE_USHORT) len = std::min<int32_t>(len, static_cast<int32_t>(b.Size));
  // A view into the outer cell, which outlives it.
  inner.SetView(parts.Value, static_cast<size_t>(len));
  // SSVARIANTTYPE is not in this list, so a variant naming itself as its base type ends here and
  // cannot start a recursion.
  switch (b.TdsFieldType) {
    case GUIDTYPE:
    case DATENTYPE:
    case TIMENTYPE:
    case DATETIME2NTYPE:
    case DATETIMEOFFSETNTYPE:
    case DATETIM4TYPE:
    case DATETIMETYPE:
    case INT1TYPE:
    case BITTYPE:
    case INT2TYPE:
    case INT4TYPE:
    case INT8TYPE:
    case FLT4TYPE:
    case FLT8TYPE:
    case MONEYTYPE:
    case MONEY4TYPE:
    case DECIMALNTYPE:
    case NUMERICNTYPE:
    case BIGVARBINTYPE:
    case BIGBINARYTYPE:
    case BIGVARCHRTYPE:
    case BIGCHARTYPE:
    case NVARCHARTYPE:
    case NCHARTYPE: {
      // Through the plain output path with the base type's description.
      TTDSParamRef ref = Ref;
      // Clears a user type that belongs to the outer parameter, so a decimal inside a variant is
      // delivered as an exact Bcd and not as a double.
      ref.UserType = 0;
      // SetNull is left out because the outer call has already reported the null state.
      ReadFieldValue(nullptr, SetValue, ref, nullptr, b, inner);
      return;
    }
    default:
      return;
  }
}

// Delivers one cell to an output parameter. The null state is reported first, for present values
// too, and a NULL goes no further. Cases that end in break share the SetValue at the bottom; those
// that return have stored the value through a helper or have nothing to set.
void TTDS7CommandContext::ReadFieldValue(const TTDSOnParamSetNull& SetNull, const TTDSOnParamSetValue& SetValue,
                                       const TTDSParamRef& Ref, const TTDSOnParamGetObject& GetObject,
                                       const TTDSFieldInfo& F, const TTDSCellValue& Cell) {
  if (SetNull) SetNull(Ref.Idx, Ref.ItemIdx, Cell.IsNull);
  if (Cell.IsNull || !SetValue) return;
  const std::span<const uint8_t> bytes = Cell.Bytes();
  const uint8_t* p = bytes.data();
  const int32_t len = static_cast<int32_t>(bytes.size());
  const uint8_t type = F.TdsFieldType;
  // ReadLongValue only rules out values longer than the column. This also rejects shorter ones: an
  // INT4TYPE value of 2 bytes would otherwise be read past its end.
  auto need = [&](int32_t N) {
    if (len != N) throw Exception(Format("Broken packet, data length %d does not match field length %d", len, N));
  };
  Variant v;
  // DATETIMNTYPE is left to the switch, where it ends in the exception for unknown types; its
  // fixed forms are handled here.
  if (IsDateTimeType(type) && type != DATETIMNTYPE) {
    v = Variant::FromDate(ReadDateTimeValue(type, F.Scale, p, len));
  } else {
    switch (type) {
      case GUIDTYPE:
        need(16);
        v = Variant(TDSGuidToStr(p, true));
        break;
      case INT1TYPE:
        need(1);
        v = Variant(static_cast<uint8_t>(p[0]));
        break;
      case BITTYPE:
        // Any non-zero byte counts as true, and an empty value gives false without reading a byte.
        v = Variant(std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; }));
        break;
      case INT2TYPE:
        need(2);
        v = Variant(static_cast<int16_t>(LE(p, 2)));
        break;
      case INT4TYPE:
        need(4);
        v = Variant(static_cast<int32_t>(LE(p, 4)));
        break;
      case INT8TYPE:
        need(8);
        v = Variant(static_cast<long long>(LE(p, 8)));
        break;
      case FLT4TYPE: {
        need(4);
        float f;
        std::memcpy(&f, p, 4);
        v = Variant(f);
        break;
      }
      case FLT8TYPE: {
        need(8);
        double f;
        std::memcpy(&f, p, 8);
        v = Variant(f);
        break;
      }
      case MONEYTYPE:
      case MONEY4TYPE:
        // Stays in whole 1/10000 units, so no amount is rounded; MoneyToInt64 accepts 4 or 8 bytes
        // and throws on other lengths.
        v = Variant::FromCurrency(MoneyToInt64(p, len));
        break;
      case DECIMALNTYPE:
      case NUMERICNTYPE:
        // This user type asks for a double, which may round; all others get the exact decimal.
        if (Ref.UserType == 8) {
          v = Variant(NumericValueToDouble(F.Precision, F.Scale, p, len));
        } else {
          TBcd bcd;
          NumericValueToBcd(F.Precision, F.Scale, p, len, bcd);
          v = Variant(bcd);
        }
        break;
      case VARBINARYTYPE:
      case BINARYTYPE:
      case BIGVARBINTYPE:
      case BIGBINARYTYPE:
        if (len == 0) return;
        v = Variant::FromBytes(Cell.CopyBytes());
        break;
      case VARCHARTYPE:
      case CHARTYPE:
      case BIGVARCHRTYPE:
      case BIGCHARTYPE:
      case NVARCHARTYPE:
      case NCHARTYPE:
        // A parameter bound to an object gets the text in its blob. StoreBlobOutput sets the
        // parameter itself if it has to create one, hence the return without the common SetValue.
        if (OnParamIsObject && OnParamIsObject(Ref.Idx, Ref.ItemIdx)) {
          StoreBlobOutput(Ref, SetValue, GetObject, F, Cell);
          return;
        }
        ValueToVariant(v, F, p, len);
        break;
      case TEXTTYPE:
        StoreBlobOutput(Ref, SetValue, GetObject, F, Cell);
        return;
      case SSVARIANTTYPE:
        StoreVariantOutput(Ref, SetValue, Cell);
        return;
      default:
        throw Exception(Format("Unknown FieldInfo.TdsFieldType %d", type));
    }
  }
  SetValue(Ref.Idx, Ref.ItemIdx, v);
}

}  // namespace tavrin
