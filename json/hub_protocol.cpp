// Record framing, the handshake messages and the shared JSON reading
// routines of the hub protocol.
#include "json/hub_protocol.h"

#include <charconv>
#include <functional>

#include "base/clr_exceptions.h"
#include "base/rtl_exception.h"
#include "json/json_text_reader.h"
#include "json/json_writer.h"

namespace tavrin::json {

// Turns handshake messages into separator-terminated JSON records and back. Writing sends one
// object through a text writer to a pipe, then appends the separator. Reading lets TryParseMessage
// cut one complete record off the buffer, after which ReadHandshakeObject walks its tokens and a
// callback takes the members it knows. A false result means more bytes are needed, while malformed
// or oversized input raises. The TJsonUtils routines all advance one shared reader, so each relies
// on where the previous call left it.
std::string TKqTransferFormatHelper::ToString(TKqTransferFormat Format) {
  return Format == tfBinary ? "Binary" : "Text";
}

// ---------------------------------------------------------------------------
// Records

namespace {

[[noreturn]] void RaiseRecordTooLarge(int64_t MaxRecordSize) {
  // The cast gives the format a fixed argument type, whatever type int64_t is on the platform.
  throw InvalidDataException(Format(srecordtoolarge, static_cast<long long>(MaxRecordSize)));
}

}  // namespace

// False leaves Buffer untouched and Payload null; true leaves Buffer holding only what follows the
// separator. With two records buffered, one call yields the first and the next call the second.
bool TKqTextMessageParser::TryParseMessage(std::unique_ptr<TKqReadOnlySequence>& Buffer,
                                           std::unique_ptr<TKqReadOnlySequence>& Payload, int64_t MaxRecordSize) {
  Payload.reset();
  if (!Buffer) return false;
  const TKqSequencePosition separator = Buffer->PositionOf(kRecordSeparator);
  if (separator.IsEmpty()) {
    // Without a separator all buffered bytes belong to one unfinished record, so the limit applies
    // already and a peer cannot make the buffer grow without end. At a limit of 10, ten bytes wait
    // for more and eleven raise.
    if (Buffer->GetSequenceLength() > MaxRecordSize) RaiseRecordTooLarge(MaxRecordSize);
    return false;
  }
  auto payload = std::make_unique<TKqReadOnlySequence>(Buffer->SliceToPosition(0, separator));
  if (payload->GetSequenceLength() > MaxRecordSize) RaiseRecordTooLarge(MaxRecordSize);
  // Starts one past the separator, so that byte lands in neither part. Buffer is replaced only
  // after both slices exist, because the separator position refers to the old one.
  auto rest = std::make_unique<TKqReadOnlySequence>(Buffer->SliceFromPosition(Buffer->GetPosition(1, separator)));
  Buffer = std::move(rest);
  Payload = std::move(payload);
  return true;
}

void TKqTextMessageFormatter::WriteRecordSeparator(TStream& Stream) {
  const uint8_t separator = kRecordSeparator;
  // A short write raises, since a record without its separator would run into the next one.
  if (Stream.Write(&separator, 1) != 1) throw EStreamError("Stream write error");
}

void TKqTextMessageFormatter::WriteRecordSeparator(TKqPipeWriter& Writer) {
  const TKqMemoryRef memory = Writer.GetMemory(1);
  memory.Ptr()[0] = kRecordSeparator;
  // Advance counts the byte just stored as written; without it the separator would not become part
  // of the output.
  Writer.Advance(1);
}

// ---------------------------------------------------------------------------
// Handshake writing

namespace {

void WriteMemberName(TJSONTextWriter& Writer, const char* Name) {
  Writer.WriteString(Name, false, true);
  Writer.WriteColon();
}

}  // namespace

// Produces an object such as {"protocol":"json","version":1} and its separator. Nothing here
// flushes Output.
void TKqHandshakeProtocol::WriteRequestMessage(const TKqHandshakeRequestMessage& Request, TKqPipeWriter& Output) {
  TKqPipeWriterStream stream(&Output);
  TJSONTextWriter writer(&stream);
  writer.WriteObjectBegin(0);
  WriteMemberName(writer, "protocol");
  writer.WriteString(Request.Protocol(), false, true);
  writer.WriteComma();
  WriteMemberName(writer, "version");
  writer.WriteInt32(Request.Version());
  writer.WriteObjectEnd();
  TKqTextMessageFormatter::WriteRecordSeparator(Output);
}

void TKqHandshakeProtocol::WriteResponseMessage(const TKqHandshakeResponseMessage& Response,
                                                TKqPipeWriter& Output) {
  TKqPipeWriterStream stream(&Output);
  TJSONTextWriter writer(&stream);
  writer.WriteObjectBegin(0);
  // An empty error is left out altogether, so the peer reads success. The comma belongs to this
  // branch because minorVersion always follows as the last member.
  if (!Response.Error().empty()) {
    WriteMemberName(writer, "error");
    writer.WriteString(Response.Error(), false, true);
    writer.WriteComma();
  }
  WriteMemberName(writer, "minorVersion");
  writer.WriteInt32(Response.MinorVersion());
  writer.WriteObjectEnd();
  TKqTextMessageFormatter::WriteRecordSeparator(Output);
}

// ---------------------------------------------------------------------------
// Handshake reading

namespace {

// Reads one handshake object from Payload. Member reads each member Name
// whose value it takes (the reader stands after the colon) and returns
// false for a member to skip. UnexpectedToken gives the text raised for a
// token that is neither a member name, a comma between members nor the end,
// and for anything after the object.
void ReadHandshakeObject(const TKqReadOnlySequence& Payload,
                         const std::function<bool(const std::string& Name, TJSONTextReader& Reader)>& Member,
                         const std::function<std::string(TCRJSONTag Tag)>& UnexpectedToken) {
  // The stream works on Payload through a pointer, so Payload must outlive the whole read.
  TKqReadOnlyStream stream(&Payload);
  TJSONTextReader reader;
  reader.SetStream(&stream);
  reader.BeginRead();
  TJsonUtils::CheckRead(reader);
  if (reader.CurrentTag() != jtObject)
    throw InvalidDataException(Format(sunexpectedjsonobjecttokentype, TJsonUtils::TagName(reader.CurrentTag()).c_str()));
  // True once a value has been read, when another name is refused until a comma comes. In
  // {"a":1,"b":2} it goes true, false at the comma, then true again; {"a":1 "b":2} raises at "b".
  bool afterMember = false;
  for (;;) {
    // Raises at the end of input, so an unclosed object cannot keep the loop running.
    TJsonUtils::CheckRead(reader);
    const TCRJSONTag tag = reader.CurrentTag();
    if (tag == jtObjectEnd) break;
    if (tag == jtComma && afterMember) {
      afterMember = false;
      continue;
    }
    if (tag != jtString || afterMember) throw InvalidDataException(UnexpectedToken(tag));
    const std::string name = TJsonUtils::ReadMemberName(reader);
    // Skipping the value keeps the reader in step and lets a peer send unknown members. A callback
    // that returns true must have consumed the value itself.
    if (!Member(name, reader)) reader.SkipValue();
    afterMember = true;
  }
  // One record holds one object: anything after it is not a handshake.
  const TCRJSONTag trailing = reader.ReadTag();
  // ReadTag is called directly above because the end of input is the wanted outcome here, whereas
  // CheckRead would raise on it. A record of {}{} fails with jtObject.
  if (trailing != jtNone) throw InvalidDataException(UnexpectedToken(trailing));
  reader.EndRead();
}

}  // namespace

// The record leaves Buffer before its JSON is read, so a record that raises is already consumed
// and is not seen again.
bool TKqHandshakeProtocol::ParseHandshakeRequest(std::unique_ptr<TKqReadOnlySequence>& Buffer,
                                                 std::unique_ptr<TKqHandshakeRequestMessage>& Request) {
  Request.reset();
  std::unique_ptr<TKqReadOnlySequence> payload;
  if (!TKqTextMessageParser::TryParseMessage(Buffer, payload, kMaxHandshakeRecordSize)) return false;
  std::string protocol;
  // Marks a version not yet seen; a record that explicitly sends -1 is therefore reported as
  // lacking one.
  int32_t version = -1;
  ReadHandshakeObject(
      *payload,
      [&](const std::string& Name, TJSONTextReader& Reader) {
        // Names match exactly, including case, and a repeated member overwrites the earlier value.
        if (Name == "protocol") {
          protocol = TJsonUtils::ReadAsString(Reader, Name);
        } else if (Name == "version") {
          version = TJsonUtils::ReadAsInt32(Reader, Name);
        } else {
          return false;
        }
        return true;
      },
      [&](TCRJSONTag Tag) {
        return Format(sunexpectedrequesttoken, TJsonUtils::TagName(Tag).c_str(),
                      TJsonUtils::GetMessageContent(*payload).c_str());
      });
  // Protocol is tested first, so {} reports "protocol" and {"protocol":"json"} reports "version".
  // An empty protocol string counts as missing.
  const char* missing = protocol.empty() ? "protocol" : version == -1 ? "version" : nullptr;
  if (missing)
    throw InvalidDataException(Format(smissingrequiredproperty, missing) +
                               Format(smessagecontent, TJsonUtils::GetMessageContent(*payload).c_str()));
  Request = std::make_unique<TKqHandshakeRequestMessage>(std::move(protocol), version);
  return true;
}

// Neither member is required: {} gives minor version 0 and an empty error, which means success.
bool TKqHandshakeProtocol::ParseHandshakeResponse(std::unique_ptr<TKqReadOnlySequence>& Buffer,
                                                  std::unique_ptr<TKqHandshakeResponseMessage>& Response) {
  Response.reset();
  std::unique_ptr<TKqReadOnlySequence> payload;
  if (!TKqTextMessageParser::TryParseMessage(Buffer, payload, kMaxHandshakeRecordSize)) return false;
  std::string error;
  int32_t minorVersion = 0;
  ReadHandshakeObject(
      *payload,
      [&](const std::string& Name, TJSONTextReader& Reader) {
        // SignalR's ordinary hub messages carry "type", so meeting it means the peer sent one of
        // those in place of a handshake response.
        if (Name == "type") throw InvalidDataException(sexpectedhandshakeresponse);
        if (Name == "error") {
          error = TJsonUtils::ReadAsString(Reader, Name);
        } else if (Name == "minorVersion") {
          minorVersion = TJsonUtils::ReadAsInt32(Reader, Name);
        } else {
          return false;
        }
        return true;
      },
      [](TCRJSONTag Tag) { return Format(sunexpectedhandshakeresponsetoken, TJsonUtils::TagName(Tag).c_str()); });
  Response = std::make_unique<TKqHandshakeResponseMessage>(minorVersion, std::move(error));
  return true;
}

// ---------------------------------------------------------------------------
// Shared reading routines

bool TJsonUtils::CheckRead(TCustomJSONReader& Reader) {
  // Either raises or returns true, so callers can ignore the result.
  if (Reader.ReadTag() == jtNone) throw InvalidDataException(sunexpectedjsonend);
  return true;
}

std::string TJsonUtils::TagName(TCRJSONTag Tag) {
  static const char* const kNames[] = {
      "jtNone",     "jtObject",      "jtObjectEnd",     "jtPair",    "jtArray",     "jtArrayEnd",
      "jtString",   "jtNumber",      "jtBoolean",       "jtNull",    "jtComma",     "jtColon",
      "jtObjectId", "jtInt32",       "jtInt64",         "jtDateTime", "jtJavaCode", "jtUndefined",
      "jtJavaScopeCode", "jtRegex",  "jtTimestamp",     "jtBinary",  "jtDouble",    "jtBytes",
      "jtMinKey",   "jtMaxKey",      "jtDBPointer",     "jtDecimal128"};
  // Catches a missing or extra name but not two swapped ones: the list must follow the enum's
  // order, since the tag is the index.
  static_assert(std::size(kNames) == jtDecimal128 + 1, "one name per tag");
  return Tag < std::size(kNames) ? kNames[Tag] : std::to_string(static_cast<int>(Tag));
}

namespace {

[[noreturn]] void RaiseWrongType(const std::string& PropertyName, TCRJSONTag Expected) {
  throw InvalidDataException(
      Format(sexpectedpropertyoftype, PropertyName.c_str(), TJsonUtils::TagName(Expected).c_str()));
}

}  // namespace

int32_t TJsonUtils::ReadAsInt32(TCustomJSONReader& Reader, const std::string& PropertyName) {
  if (Reader.ReadTag() != jtNumber) RaiseWrongType(PropertyName, jtNumber);
  std::string text;
  TCRJSONTag numberTag = jtNone;
  Reader.ReadNumber(text, numberTag);
  // The text reader gathers number text unchecked; only a whole 32-bit
  // integer is a version.
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars accepts a minus but no plus, so one leading plus is dropped: "+5" reads as 5. In
  // "+-5" the plus stays, so parsing fails instead of yielding -5.
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  // Parsing must use up the whole text: "1.5" stops at the point and 2147483648 is out of range,
  // and both raise the same wrong-type error.
  if (first == last || ec != std::errc() || end != last) RaiseWrongType(PropertyName, jtNumber);
  return value;
}

std::string TJsonUtils::ReadAsString(TCustomJSONReader& Reader, const std::string& PropertyName) {
  // A JSON null is not a string, so "error":null raises instead of reading as empty.
  if (Reader.ReadTag() != jtString) RaiseWrongType(PropertyName, jtString);
  std::string value;
  int32_t length = 0;
  Reader.ReadString(value, false, true, length);
  return value;
}

// Expects the caller to have read the jtString tag already, unlike the ReadAs routines, which
// fetch their own. It also takes the colon, leaving the reader at the value.
std::string TJsonUtils::ReadMemberName(TCustomJSONReader& Reader) {
  std::string name;
  int32_t length = 0;
  Reader.ReadString(name, false, true, length);
  if (!Reader.ReadColon()) throw JSONException(sinvalidvalueseparator);
  return name;
}

std::string TJsonUtils::GetMessageContent(const TKqReadOnlySequence& Payload) {
  // Copies the bytes unchanged for use in error texts; for handshakes the record limit also bounds
  // their length.
  const TBytes bytes = Payload.ToArray();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace tavrin::json
