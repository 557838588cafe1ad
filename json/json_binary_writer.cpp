// The BSON writer: type bytes, payloads, date-time milliseconds, and the
// measuring pass that stores container lengths and checks every leaf.
#include "json/json_binary_writer.h"

#include <cmath>
#include <limits>

#include "base/byte_conv.h"
#include "base/clr_exceptions.h"
#include "base/encoding.h"
#include "base/rtl_sysutils.h"
#include "json/json_decimal128.h"
#include "json/json_text.h"

namespace tavrin::json {

namespace {

// Writes JSON values as BSON bytes and computes the byte lengths that BSON puts in front of its
// containers. CalcSize has to walk a tree before it is written, since it stores the sizes that the
// begin methods later receive. TypeOf, CalcSize and WriteNumber all settle a number's width
// through BinaryNumber, so type byte, measured length and payload agree. All output passes through
// PutRaw to the target stream, and a change to the bytes of a write method needs the same change
// in CalcSize.
constexpr char kInvalidNumber[] = "Invalid Number";

// A number value's text as BSON: a double for Kind jtDouble, else an
// integer as wide as its value needs (int64 for Kind jtInt64 or a value
// outside 32 bits). Text that is no number, an integer beyond 64 bits and a
// double beyond the double range raise JSONException, the class callers of
// the JSON code catch.
struct TBinaryNumber {
  TJSONBinaryType Type;
  // Holds the value for btInt32 and btInt64; it is 0 for btDouble, whose value is in Double.
  int64_t Integer;
  double Double;
};

TBinaryNumber BinaryNumber(const std::string& Text, TCRJSONTag Kind) {
  if (Kind == jtDouble) {
    std::string text = Text;
    // A decimal comma is turned into a point, and the parser is set to the point below, so the
    // result does not depend on the system's regional settings.
    for (char& c : text)
      if (c == ',') c = '.';
    TFormatSettings fs = DefaultFormatSettings();
    fs.DecimalSeparator = '.';
    double value = 0;
    if (!TryStrToFloat(text, value, fs) || !std::isfinite(value)) throw JSONException(kInvalidNumber);
    return {btDouble, 0, value};
  }
  int64_t value = 0;
  if (!TryStrToInt64(Text, value)) throw JSONException(kInvalidNumber);
  const bool fits32 = value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
  // "5" becomes an int32, but an int64 when Kind is jtInt64; "3000000000" is above 2147483647 and
  // becomes an int64 for either Kind. "1.5" with an integer Kind has already raised above.
  return {Kind != jtInt64 && fits32 ? btInt32 : btInt64, value, 0};
}

TBinaryNumber BinaryNumber(const TCRJSONNumber& Number) { return BinaryNumber(Number.GetStringValue(), Number.Kind()); }

// UTF-8 text for a cstring, which ends at its first zero byte.
const std::string& CString(const std::string& Text) {
  // A zero byte inside the text would end the cstring early, and a reader would take the rest for
  // the next data.
  if (Text.find('\0') != std::string::npos) throw JSONException("Invalid value");
  return Text;
}

// Counts bytes, not characters: a two-byte letter such as é adds 2.
int64_t Utf8Length(const TCRJSONString& Text) { return static_cast<int64_t>(Text.GetStringValue().size()); }

int64_t CStringLength(const TCRJSONString& Text) {
  return static_cast<int64_t>(CString(Text.GetStringValue()).size());
}

// The length of an array index as WriteIndex writes it: 1 for index 9, 2 for index 10.
int DecimalDigits(int N) { return static_cast<int>(std::to_string(N).size()); }

TDecimal128 CheckedDecimal128(const std::string& Text) {
  TDecimal128 value;
  // The result must be tested, because a failed conversion leaves a NaN in value that would
  // otherwise be written as if it were the number.
  if (!StringToDecimal128(Text, value)) throw JSONException("Invalid value");
  return value;
}

}  // namespace

void TJSONBinaryWriter::PutRaw(const void* Data, size_t Count) {
  // An empty array may have a null data pointer, so nothing is passed on for a zero count.
  if (Count > 0) Target().WriteBuffer(Data, static_cast<int64_t>(Count));
}

void TJSONBinaryWriter::PutByte(uint8_t Value) { PutRaw(&Value, 1); }

void TJSONBinaryWriter::PutBytes(const TBytes& Value) { PutRaw(Value.data(), Value.size()); }

void TJSONBinaryWriter::PutInt32(int32_t Value) {
  uint8_t bytes[4];
  Marshal::WriteInt32(bytes, Value);
  PutRaw(bytes, sizeof bytes);
}

void TJSONBinaryWriter::PutInt64(int64_t Value) {
  uint8_t bytes[8];
  Marshal::WriteInt64(bytes, Value);
  PutRaw(bytes, sizeof bytes);
}

TJSONBinaryType TJSONBinaryWriter::TypeOf(const TCRJSONValue& Value) {
  switch (Value.Tag()) {
    case jtObject: return btObject;
    case jtArray: return btArray;
    case jtString: return btString;
    // The type depends on the value as well as on Kind, so the text is parsed here and bad number
    // text raises.
    case jtNumber: return BinaryNumber(static_cast<const TCRJSONNumber&>(Value)).Type;
    case jtBoolean: return btBoolean;
    case jtNull: return btNull;
    case jtObjectId: return btObjectId;
    case jtInt32: return btInt32;
    case jtInt64: return btInt64;
    case jtDateTime: return btDateTime;
    case jtJavaCode: return btJavaCode;
    case jtUndefined: return btUndefined;
    case jtJavaScopeCode: return btJavaScopeCode;
    case jtRegex: return btRegex;
    case jtTimestamp: return btTimeStamp;
    case jtBinary: return btBinary;
    case jtDouble: return btDouble;
    case jtMinKey: return btMinKey;
    case jtMaxKey: return btMaxKey;
    case jtDBPointer: return btDBPointer;
    case jtDecimal128: return btDecimal128;
    default: RaiseInvalidTag("TJSONBinaryWriter.WriteTag", Value.Tag());
  }
}

void TJSONBinaryWriter::WriteTag(const TCRJSONValue& Value) { PutByte(TypeOf(Value)); }

// BSON names array elements by their position, "0", "1" and so on, written as a cstring without a
// length.
void TJSONBinaryWriter::WriteIndex(int Index) { WriteAnsiString(std::to_string(Index), false, false); }

void TJSONBinaryWriter::WriteObjectIdValue(const TObjectIdBytes& Value) { PutRaw(Value.data(), Value.size()); }

void TJSONBinaryWriter::WriteNumber(const std::string& Text, TCRJSONTag Kind) {
  // Kind must be the one the value was tagged and measured with; another could choose 8 bytes
  // where 4 were counted.
  const TBinaryNumber number = BinaryNumber(Text, Kind);
  if (number.Type == btDouble)
    WriteDouble(number.Double);
  else if (number.Type == btInt32)
    PutInt32(static_cast<int32_t>(number.Integer));
  else
    PutInt64(number.Integer);
}

void TJSONBinaryWriter::WriteAnsiString(const std::string& Text, bool WithLength, bool) {
  // BSON text is UTF-8, and its reader refuses anything else: a text that is
  // not would make a document that cannot be read back.
  if (!IsWellFormedUtf8(Text)) throw JSONException("Invalid value");
  if (WithLength) {
    // The length written includes the closing 0 byte, so the longest text is 2147483646 bytes.
    // "hi" is written as the length 3, the two letters and a 0.
    if (Text.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw JSONException("Invalid value");
    PutInt32(static_cast<int32_t>(Text.size()) + 1);
  }
  PutRaw(Text.data(), Text.size());
  PutByte(0);
}

void TJSONBinaryWriter::WriteWideString(const WideString& Text, bool WithLength, bool Escape) {
  WriteAnsiString(Utf8EncodeWide(Text), WithLength, Escape);
}

void TJSONBinaryWriter::WriteDateTime(TDateTime Value) { PutInt64(DateTimeToUnixMilliseconds(Value)); }

void TJSONBinaryWriter::WriteRegex(const std::string& Pattern, const std::string& Options) {
  // A pattern and its options are two cstrings in a row with nothing but their 0 bytes between
  // them, so a zero byte inside either would shift the border.
  WriteWideString(Utf8DecodeToWide(CString(Pattern)), false, false);
  WriteWideString(Utf8DecodeToWide(CString(Options)), false, false);
}

void TJSONBinaryWriter::WriteTimestamp(const TCRJSONTimestamp& Value) {
  const auto time = static_cast<uint32_t>(RequiredChild(Value.Time()).Value());
  const auto increment = static_cast<uint32_t>(RequiredChild(Value.Increment()).Value());
  // The time fills the upper half and the increment the lower, so in little-endian order the
  // increment comes out first, as the reader expects. The unsigned casts keep a negative increment
  // from spreading its sign over the time. Time 1 with increment 2 gives 0x0000000100000002.
  PutInt64(static_cast<int64_t>(static_cast<uint64_t>(time) << 32 | increment));
}

void TJSONBinaryWriter::WriteBinary(const TBytes& Data, uint8_t Subtype) {
  if (Data.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw JSONException("Invalid value");
  // The length counts the data alone; the subtype byte is left out of it.
  PutInt32(static_cast<int32_t>(Data.size()));
  PutByte(Subtype);
  PutBytes(Data);
}

void TJSONBinaryWriter::WriteDouble(double Value) {
  uint8_t bytes[8];
  Marshal::WriteDouble(bytes, Value);
  PutRaw(bytes, sizeof bytes);
}

void TJSONBinaryWriter::WriteDecimal128(const std::string& Text) {
  // Converted before any output, so a bad text raises without leaving half a value in the stream.
  const TDecimal128 value = CheckedDecimal128(Text);
  PutInt64(static_cast<int64_t>(value.Low));
  PutInt64(static_cast<int64_t>(value.High));
}

// Works bottom-up: each container adds the results of its children to its own fixed bytes. A pair
// returns its whole element, type byte and name included, while other values return only their
// payload. For {"a":1} the pair takes 1 + 1 + 1 + 4 = 7 bytes and the object 5 + 7 = 12.
int32_t TJSONBinaryWriter::CalcSize(TCRJSONValue& Value) {
  int64_t size = 0;
  switch (Value.Tag()) {
    case jtObject: {
      auto& object = static_cast<TCRJSONObject&>(Value);
      // Four length bytes and the final 0 byte, which is the size of an empty object.
      size = 5;
      for (int i = 0; i < object.Pairs().Count(); ++i) size += CalcSize(*object.Pairs().GetItem(i));
      break;
    }
    case jtPair: {
      auto& pair = static_cast<TCRJSONPair&>(Value);
      TCRJSONValue& value = RequiredChild(pair.Value());
      // Called only for its exception: CalcSize can measure a pair, but a pair has no BSON type
      // and cannot be a value.
      TypeOf(value);
      return static_cast<int32_t>(1 + CStringLength(RequiredChild(pair.Name())) + 1 + CalcSize(value));
    }
    case jtArray: {
      auto& array = static_cast<TCRJSONArray&>(Value);
      size = 5;
      for (int i = 0; i < array.Elements().Count(); ++i) {
        TCRJSONValue& element = *array.Elements().GetItem(i);
        TypeOf(element);
        // Type byte, index digits, the 0 after them and the payload. The array [true] measures 5 +
        // 1 + 1 + 1 + 1 = 9.
        size += 1 + DecimalDigits(i) + 1 + CalcSize(element);
      }
      break;
    }
    // Four length bytes and the closing 0 byte are added to the text, so "hi" takes 7.
    case jtString: size = Utf8Length(static_cast<TCRJSONString&>(Value)) + 5; break;
    case jtNumber: size = BinaryNumber(static_cast<TCRJSONNumber&>(Value)).Type == btInt32 ? 4 : 8; break;
    case jtBoolean: size = 1; break;
    case jtNull:
    case jtUndefined:
    case jtMinKey:
    // These carry no payload; their type byte is counted by the enclosing pair or array.
    case jtMaxKey: size = 0; break;
    case jtObjectId: size = 12; break;
    case jtInt32: size = 4; break;
    case jtDateTime:
      // The result is dropped; the call is there for a date it may refuse, so that this shows
      // while measuring.
      DateTimeToUnixMilliseconds(static_cast<TCRJSONDateTime&>(Value).Value());
      size = 8;
      break;
    case jtTimestamp: {
      auto& stamp = static_cast<TCRJSONTimestamp&>(Value);
      RequiredChild(stamp.Time());
      RequiredChild(stamp.Increment());
      size = 8;
      break;
    }
    case jtInt64:
    case jtDouble: size = 8; break;
    case jtJavaCode: size = Utf8Length(RequiredChild(static_cast<TCRJSONJavaCode&>(Value).Code())) + 5; break;
    case jtJavaScopeCode: {
      auto& code = static_cast<TCRJSONJavaScopeCode&>(Value);
      // The 9 is the total length (4), the code's own length (4) and its 0 byte (1). Code "x" with
      // an empty scope gives 1 + 9 + 5 = 15. Measuring the scope also stores its Size.
      size = Utf8Length(RequiredChild(code.Code())) + 9 + CalcSize(RequiredChild(code.Scope()));
      break;
    }
    case jtRegex: {
      auto& regex = static_cast<TCRJSONRegex&>(Value);
      // Two closing 0 bytes and no length fields.
      size = CStringLength(RequiredChild(regex.Pattern())) + CStringLength(RequiredChild(regex.Options())) + 2;
      break;
    }
    case jtBinary: {
      auto& binary = static_cast<TCRJSONBinary&>(Value);
      RequiredChild(binary.Subtype());
      size = static_cast<int64_t>(RequiredChild(binary.Data()).GetValue().size()) + 5;
      break;
    }
    case jtDBPointer: {
      auto& pointer = static_cast<TCRJSONDBPointer&>(Value);
      RequiredChild(pointer.GetId());
      // A string's 5 extra bytes and the 12 bytes of the id.
      size = Utf8Length(RequiredChild(pointer.Ref())) + 17;
      break;
    }
    case jtDecimal128:
      CheckedDecimal128(static_cast<TCRJSONDecimal128&>(Value).GetStringValue());
      size = 16;
      break;
    default: RaiseInvalidTag("TJSONBinaryWriter.CalcSize", Value.Tag());
  }
  // BSON lengths are signed 32-bit numbers, so a larger total is refused before it is stored.
  if (size > std::numeric_limits<int32_t>::max()) throw JSONException("Invalid value");
  // Only these three are written with their total length in front, so only they need it kept.
  if (Value.Tag() == jtObject || Value.Tag() == jtArray || Value.Tag() == jtJavaScopeCode)
    Value.SetSize(static_cast<int32_t>(size));
  return static_cast<int32_t>(size);
}

}  // namespace tavrin::json
