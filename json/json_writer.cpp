// The stream writer and the compact JSON text writer: escaping, separators,
// the extended-JSON forms of the BSON kinds, number and date-time text, and
// the text length estimate of a value tree.
#include "json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/base64.h"
#include "base/clr_exceptions.h"
#include "base/encoding.h"
#include "base/rtl_streams.h"
#include "json/json_text.h"

namespace tavrin::json {

// to_chars gives the shortest text that reads back as the same double, at most 24 characters, so
// the buffer suffices and the error code needs no test. It writes no terminating zero, hence the
// length taken from result.ptr.
std::string DoubleToText(double Value) {
  char buffer[32];
  const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, Value);
  return std::string(buffer, result.ptr);
}

// Keeps a whole number recognisable as a double: 3 becomes "3.0", while "1e+22" already shows its
// kind. Without the finite test an infinity would turn into "inf.0".
std::string DoubleKindText(double Value) {
  std::string text = DoubleToText(Value);
  if (std::isfinite(Value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// std::to_string promotes the tag to an integer, so the message shows its number.
void RaiseInvalidTag(const char* Where, TCRJSONTag Tag) {
  throw Exception(Format(SInternalErrorInvalidValue, Where, "Value.Tag", std::to_string(Tag).c_str()));
}

namespace {

// The extended-JSON "$date" value of a date-time: the ISO-8601 text in UTC
// (the stored value is UTC) for the years 1970 to 9999, as the relaxed form
// has it, else the milliseconds; empty for the second.
std::string IsoDateTimeText(TDateTime Value) {
  // Negative milliseconds lie before 1970. The empty result tells WriteDateTime to use the number
  // form.
  if (DateTimeToUnixMilliseconds(Value) < 0) return std::string();
  uint16_t year, month, day, hour, minute, second, msec;
  DecodeDateTime(Value, year, month, day, hour, minute, second, msec);
  if (year > 9999) return std::string();
  char buffer[64];
  // Gives 24 characters, for example "2024-01-02T03:04:05.006Z".
  std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", year, month, day, hour, minute, second,
                msec);
  return buffer;
}

int32_t TextLength(const std::string& Text) { return static_cast<int32_t>(Text.size()); }

}  // namespace

// ---------------------------------------------------------------------------
// TJSONStreamWriter

TJSONStreamWriter::~TJSONStreamWriter() = default;

void TJSONStreamWriter::SetStream(TStream* Stream) {
  // Without this test, passing the stream the writer already owns would free it and leave stream_
  // dangling.
  if (Stream == stream_) return;
  owned_.reset();
  stream_ = Stream;
}

// Frees the stream owned before. A null argument leaves the writer without a stream, and the next
// use of Target raises.
void TJSONStreamWriter::OwnStream(std::unique_ptr<TStream> Stream) {
  owned_ = std::move(Stream);
  stream_ = owned_.get();
}

TStream& TJSONStreamWriter::Target() const {
  if (stream_ == nullptr) throw EAssertionFailed("The JSON writer has no stream");
  return *stream_;
}

// Truncates the attached stream whether it is owned or not, including anything that was in it
// before.
void TJSONStreamWriter::Reset() { Target().SetSize(0); }

// ---------------------------------------------------------------------------
// TJSONTextWriter

TJSONTextWriter::TJSONTextWriter() { OwnStream(std::make_unique<TMemoryStream>()); }

void TJSONTextWriter::PutBytes(const void* Data, size_t Count) {
  if (Count > 0) Target().WriteBuffer(Data, static_cast<int64_t>(Count));
}

void TJSONTextWriter::Put(const char* Text) { PutBytes(Text, std::char_traits<char>::length(Text)); }

// lastToken_ is the one piece of state behind the separators: WriteComma drops a comma after an
// opening bracket or another comma, and the closing methods take back a trailing one. Methods that
// write through Put must therefore set it themselves.
void TJSONTextWriter::Token(const char* Text, TCRJSONTag Tag) {
  Put(Text);
  lastToken_ = Tag;
}

// Leaves an open object such as {"$oid": behind; the caller writes the value and closes it. The
// name goes through WriteAnsiString so that its "$" stays plain, unlike in WriteFirstMemberName.
void TJSONTextWriter::BeginExtended(const char* Name) {
  WriteObjectBegin(0);
  WriteAnsiString(Name, false, false);
  WriteColon();
}

void TJSONTextWriter::Reset() {
  TJSONStreamWriter::Reset();
  // The remembered token belonged to the text just discarded.
  lastToken_ = jtNone;
}

void TJSONTextWriter::WriteObjectBegin(int32_t) { Token("{", jtObject); }

void TJSONTextWriter::WriteObjectEnd() {
  // Steps back one byte so that the brace overwrites the comma: {"a":1, ends as {"a":1}. A caller
  // may thus write a comma after each member, but the stream must be able to seek.
  if (lastToken_ == jtComma) Target().Seek(-1, soCurrent);
  Token("}", jtObjectEnd);
}

void TJSONTextWriter::WriteArrayBegin(int32_t) { Token("[", jtArray); }

void TJSONTextWriter::WriteArrayEnd() {
  // Same as for objects: [1,2, ends as [1,2].
  if (lastToken_ == jtComma) Target().Seek(-1, soCurrent);
  Token("]", jtArrayEnd);
}

// The code string comes next. For code with scope, WriteComma, WriteScopeBegin and the scope
// object follow; WriteCodeEnd closes the whole.
void TJSONTextWriter::WriteCodeBegin() {
  BeginExtended("$code");
  lastToken_ = jtJavaCode;
}

// Writes the brace without taking back a comma, so none may be pending here.
void TJSONTextWriter::WriteCodeEnd() { Token("}", jtJavaCode); }

// Puts no comma before the name; the caller writes it after the code string.
void TJSONTextWriter::WriteScopeBegin() {
  WriteAnsiString("$scope", false, false);
  Token(":", jtJavaScopeCode);
}

// First step of writing a regex in parts: pattern, WriteComma, WriteOptionsBegin, options and
// WriteRegexEnd follow. WriteRegex does all this in one call.
void TJSONTextWriter::WriteRegexBegin() {
  BeginExtended("$regex");
  lastToken_ = jtRegex;
}

void TJSONTextWriter::WriteOptionsBegin() {
  WriteAnsiString("$options", false, false);
  Token(":", jtRegex);
}

void TJSONTextWriter::WriteRegexEnd() { Token("}", jtRegex); }

void TJSONTextWriter::WriteDBPointerBegin() {
  BeginExtended("$ref");
  lastToken_ = jtDBPointer;
}

void TJSONTextWriter::WriteDBPointerIdBegin() {
  // The id as an "$oid" object, as a DBRef's id is written and read
  // elsewhere; a bare hex string would read as text there.
  WriteAnsiString("$id", false, false);
  WriteColon();
  BeginExtended("$oid");
  lastToken_ = jtDBPointer;
}

// Writes just the quoted hex digits. After WriteDBPointerIdBegin use this and not WriteObjectId,
// which would open a second "$oid" object.
void TJSONTextWriter::WriteObjectIdValue(const TObjectIdBytes& Value) {
  WriteQuoted(BytesToHex(Value.data(), Value.size()), false);
  lastToken_ = jtObjectId;
}

// Two braces: one for the "$oid" object opened by WriteDBPointerIdBegin, one for the "$ref" object
// around it.
void TJSONTextWriter::WriteDBPointerEnd() { Token("}}", jtDBPointer); }

void TJSONTextWriter::WriteComma() {
  // Makes the call harmless before a first item or when repeated, so a loop need not treat its
  // first round specially.
  if (lastToken_ == jtObject || lastToken_ == jtArray || lastToken_ == jtComma) return;
  Token(",", jtComma);
}

void TJSONTextWriter::WriteColon() { Token(":", jtColon); }

void TJSONTextWriter::WriteQuote() { Token("\"", jtString); }

namespace {

// JSON's number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJSONNumberText(const std::string& Text) noexcept {
  size_t i = 0;
  const size_t n = Text.size();
  // Moves i past a run of digits and tells whether there was at least one, so "1." and "1e" fail
  // below.
  auto digits = [&] {
    const size_t from = i;
    while (i < n && Text[i] >= '0' && Text[i] <= '9') ++i;
    return i > from;
  };
  if (i < n && Text[i] == '-') ++i;
  // A leading zero must stand alone: for "007" i stops at 1, and the final length test then
  // refuses the text.
  if (i < n && Text[i] == '0')
    ++i;
  else if (!digits())
    return false;
  if (i < n && Text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (Text[i] == 'e' || Text[i] == 'E')) {
    ++i;
    if (i < n && (Text[i] == '+' || Text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // The whole text must be used up: "12abc" stops at 2 of 5 characters. Empty text has already
  // failed for want of a digit.
  return i == n;
}

}  // namespace

void TJSONTextWriter::WriteNumber(const std::string& Text, TCRJSONTag) {
  // A number kept as the text it was read from is written only when it is
  // a JSON number: anything else would make text no reader takes back.
  if (!IsJSONNumberText(Text)) throw JSONException("Invalid Number");
  Put(Text);
  // Plain values share this tag; what matters to WriteComma is that it is neither an opening
  // bracket nor a comma.
  lastToken_ = jtString;
}

// Adds no quotes. Without Escape the bytes go out as they are, so the caller must know that they
// need no escaping.
void TJSONTextWriter::WriteRaw(const std::string& Text, bool Escape) {
  if (!Escape) {
    Put(Text);
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(Text.size() + 8);
    for (const char ch : Text) {
      // char may be signed, and then a UTF-8 byte from 0x80 up would compare as below 0x20. As
      // unsigned, such bytes pass through unchanged.
      const auto c = static_cast<uint8_t>(ch);
      switch (c) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '/': out += "\\/"; break;
        case '\\': out += "\\\\"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(ch);
          }
      }
    }
    Put(out);
  }
  lastToken_ = jtString;
}

void TJSONTextWriter::WriteQuoted(const std::string& Text, bool Escape) {
  WriteQuote();
  WriteRaw(Text, Escape);
  WriteQuote();
}

void TJSONTextWriter::WriteFirstMemberName(const std::string& Name) {
  if (ExtendedKeyTag(Name) == jtNone) {
    WriteQuoted(Name, true);
    return;
  }
  WriteQuote();
  Put("\\u0024");
  // The "$" is one byte, so the rest of the name starts at 1; it is escaped as usual.
  WriteRaw(Name.substr(1), true);
  WriteQuote();
}

// The UTF-8 bytes go out without quotes or escaping, unlike WriteWideString, which quotes and can
// escape.
void TJSONTextWriter::WriteRawWide(const WideString& Text) { WriteRaw(Utf8EncodeWide(Text), false); }

void TJSONTextWriter::WriteAnsiString(const std::string& Text, bool, bool Escape) { WriteQuoted(Text, Escape); }

void TJSONTextWriter::WriteWideString(const WideString& Text, bool, bool Escape) {
  WriteQuoted(Utf8EncodeWide(Text), Escape);
}

void TJSONTextWriter::WriteBoolean(bool Value) { Token(Value ? "true" : "false", jtString); }

void TJSONTextWriter::WriteNull() { Token("null", jtString); }

void TJSONTextWriter::WriteObjectId(const TObjectIdBytes& Value) {
  BeginExtended("$oid");
  WriteObjectIdValue(Value);
  WriteObjectEnd();
}

void TJSONTextWriter::WriteInt32(int32_t Value) {
  Put(std::to_string(Value));
  lastToken_ = jtString;
}

void TJSONTextWriter::WriteInt64(int64_t Value, bool Extended) {
  if (!Extended) {
    Put(std::to_string(Value));
    lastToken_ = jtString;
    return;
  }
  BeginExtended("$numberLong");
  // Quoted digits keep all 64 bits even in parsers that hold numbers as doubles, which are exact
  // only up to 2^53.
  WriteQuoted(std::to_string(Value), false);
  WriteObjectEnd();
}

void TJSONTextWriter::WriteDateTime(TDateTime Value) {
  const std::string text = IsoDateTimeText(Value);
  BeginExtended("$date");
  // One second before 1970 has no ISO text here and is written as
  // {"$date":{"$numberLong":"-1000"}}.
  if (text.empty())
    WriteInt64(DateTimeToUnixMilliseconds(Value), true);
  else
    WriteQuoted(text, false);
  WriteObjectEnd();
}

void TJSONTextWriter::WriteUndefined() {
  BeginExtended("$undefined");
  WriteBoolean(true);
  WriteObjectEnd();
}

void TJSONTextWriter::WriteRegex(const std::string& Pattern, const std::string& Options) {
  BeginExtended("$regex");
  // The pattern is escaped as JSON text, so \d is written as \\d.
  WriteQuoted(Pattern, true);
  WriteComma();
  WriteAnsiString("$options", false, false);
  WriteColon();
  WriteQuoted(Options, true);
  WriteObjectEnd();
}

void TJSONTextWriter::WriteTimestamp(const TCRJSONTimestamp& Value) {
  // BSON holds both halves unsigned; the tree's signed values are their bits.
  const auto time = static_cast<uint32_t>(RequiredChild(Value.Time()).Value());
  const auto increment = static_cast<uint32_t>(RequiredChild(Value.Increment()).Value());
  // Both halves were fetched before this first output, so a failure there leaves no half-written
  // object.
  BeginExtended("$timestamp");
  WriteObjectBegin(0);
  WriteAnsiString("t", false, false);
  WriteColon();
  // WriteInt64 is needed because an unsigned half can exceed int32_t: a stored -1 goes out as
  // 4294967295.
  WriteInt64(time, false);
  WriteComma();
  WriteAnsiString("i", false, false);
  WriteColon();
  WriteInt64(increment, false);
  WriteObjectEnd();
  WriteObjectEnd();
}

void TJSONTextWriter::WriteBinary(const TBytes& Data, uint8_t Subtype) {
  BeginExtended("$binary");
  WriteQuoted(TBase64::EncodeText(Data), false);
  WriteComma();
  WriteAnsiString("$type", false, false);
  WriteColon();
  // Two digits and the terminating zero, which fits any 8-bit subtype: 4 gives "04" and 128 gives
  // "80".
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", Subtype);
  WriteQuoted(hex, false);
  WriteObjectEnd();
}

void TJSONTextWriter::WriteDouble(double Value) {
  // JSON has no number text for infinities and NaN, so they are refused before anything is
  // written.
  if (!std::isfinite(Value)) throw JSONException("Invalid value");
  Put(DoubleToText(Value));
  lastToken_ = jtString;
}

void TJSONTextWriter::WriteMinKey() {
  BeginExtended("$minkey");
  WriteInt32(1);
  WriteObjectEnd();
}

void TJSONTextWriter::WriteMaxKey() {
  BeginExtended("$maxkey");
  WriteInt32(1);
  WriteObjectEnd();
}

void TJSONTextWriter::WriteDecimal128(const std::string& Text) {
  BeginExtended("$numberDecimal");
  // A decimal text never needs escaping; one that does is not let out raw.
  WriteQuoted(Text, true);
  WriteObjectEnd();
}

TBytes TJSONTextWriter::GetAsBytes() {
  TStream& stream = Target();
  const int64_t size = stream.GetSize();
  TBytes bytes(static_cast<size_t>(size));
  // Reading from the start through the last byte leaves the position at the end again, so writing
  // can go on afterwards.
  stream.SetPosition(0);
  if (size > 0) stream.ReadBuffer(bytes.data(), size);
  return bytes;
}

std::string TJSONTextWriter::GetAsString() {
  const TBytes bytes = GetAsBytes();
  return std::string(bytes.begin(), bytes.end());
}

// Works bottom up: children are measured first, then the value stores its own Size and enters the
// index. Text is counted in bytes as stored, before escaping, so the result is an estimate and not
// an exact buffer length.
int32_t TJSONTextWriter::CalcSize(TCRJSONValue& Value, TStringList* Index) {
  int64_t size = 0;
  switch (Value.Tag()) {
    case jtObject: {
      auto& object = static_cast<TCRJSONObject&>(Value);
      const int count = object.Pairs().Count();
      // Two braces and the commas between members; the guard keeps an empty object at 2.
      // {"a":1,"b":22} gives 3 + 5 + 6 = 14, the 1 added for each member being its colon.
      size = 2 + (count > 0 ? count - 1 : 0);
      for (int i = 0; i < count; ++i) {
        TCRJSONPair& pair = *object.Pairs().GetItem(i);
        size += CalcSize(RequiredChild(pair.Name()), Index) + 1 + CalcSize(RequiredChild(pair.Value()), Index);
      }
      break;
    }
    case jtPair: {
      auto& pair = static_cast<TCRJSONPair&>(Value);
      // The pair's own Size is left alone.
      return CalcSize(RequiredChild(pair.Name()), Index) + 1 + CalcSize(RequiredChild(pair.Value()), Index);
    }
    case jtArray: {
      auto& array = static_cast<TCRJSONArray&>(Value);
      const int count = array.Elements().Count();
      // Brackets and commas as for objects: [1,22] gives 3 + 1 + 2 = 6.
      size = 2 + (count > 0 ? count - 1 : 0);
      for (int i = 0; i < count; ++i) size += CalcSize(*array.Elements().GetItem(i), Index);
      break;
    }
    case jtString: size = TextLength(static_cast<TCRJSONString&>(Value).GetStringValue()) + 2; break;
    case jtNumber: size = TextLength(static_cast<TCRJSONNumber&>(Value).GetStringValue()); break;
    // The length of "false"; "true" is counted one byte too long.
    case jtBoolean: size = 5; break;
    case jtNull: size = 4; break;
    // {"$oid":" takes 9, the hex digits of the 12 bytes 24, and the closing quote and brace 2.
    case jtObjectId: size = 35; break;
    case jtInt32: size = TextLength(std::to_string(static_cast<TCRJSONInt32&>(Value).Value())); break;
    // The 18 is the wrapping {"$numberLong":" with 16 characters and the closing quote and brace.
    case jtInt64: size = TextLength(std::to_string(static_cast<TCRJSONInt64&>(Value).Value())) + 18; break;
    case jtDateTime: size = 35; break;
    case jtJavaCode: size = CalcSize(RequiredChild(static_cast<TCRJSONJavaCode&>(Value).Code()), Index) + 10; break;
    case jtUndefined: size = 19; break;
    case jtJavaScopeCode: {
      auto& code = static_cast<TCRJSONJavaScopeCode&>(Value);
      // The 20 covers {"$code": with 9, ,"$scope": with 10 and the closing brace. The quotes of
      // the code string are part of its own size.
      size = CalcSize(RequiredChild(code.Code()), Index) + CalcSize(RequiredChild(code.Scope()), Index) + 20;
      break;
    }
    case jtRegex: {
      auto& regex = static_cast<TCRJSONRegex&>(Value);
      // {"$regex": takes 10, ,"$options": 12 and the closing brace 1.
      size = CalcSize(RequiredChild(regex.Pattern()), Index) + CalcSize(RequiredChild(regex.Options()), Index) + 23;
      break;
    }
    case jtTimestamp: {
      auto& stamp = static_cast<TCRJSONTimestamp&>(Value);
      // The 26 is the frame {"$timestamp":{"t":,"i":}} without its two numbers.
      size = CalcSize(RequiredChild(stamp.Time()), Index) + CalcSize(RequiredChild(stamp.Increment()), Index) + 26;
      break;
    }
    case jtBinary: {
      const size_t n = RequiredChild(static_cast<TCRJSONBinary&>(Value).Data()).GetValue().size();
      // Base64 turns each started group of three bytes into four characters: 4 bytes make (4 + 2)
      // / 3 = 2 groups, so 8 characters.
      size = 4 * static_cast<int64_t>((n + 2) / 3) + 26;
      break;
    }
    case jtDouble: size = TextLength(DoubleKindText(static_cast<TCRJSONDouble&>(Value).Value())); break;
    case jtMinKey:
    case jtMaxKey: size = 13; break;
    case jtDBPointer: {
      auto& pointer = static_cast<TCRJSONDBPointer&>(Value);
      size = CalcSize(RequiredChild(pointer.Ref()), Index) + CalcSize(RequiredChild(pointer.GetId()), Index) + 18;
      break;
    }
    // The frame {"$numberDecimal":""} takes 21 characters.
    case jtDecimal128: size = TextLength(static_cast<TCRJSONDecimal128&>(Value).GetStringValue()) + 21; break;
    // Reached by tags that are no tree value here, such as jtComma; the raise keeps a size of 0
    // from being stored.
    default: RaiseInvalidTag("TJSONTextWriter.CalcSize", Value.Tag());
  }
  // Tested before the narrowing casts below. When it raises, the children already carry their new
  // sizes and index entries.
  if (size > INT32_MAX) throw JSONException("Invalid value");
  Value.SetSize(static_cast<int32_t>(size));
  // A value with an empty path, such as a root, is left out. Children are entered before their
  // container.
  if (Index != nullptr && !Value.Path().empty()) Index->AddObject(Value.Path(), &Value);
  return static_cast<int32_t>(size);
}

}  // namespace tavrin::json
