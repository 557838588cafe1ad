// The reader interface, the stream-holding reader and the JSON lexer
// (json_reader.h).
#include "json/json_reader.h"

#include <typeinfo>

#include "base/clr_exceptions.h"
#include "base/encoding.h"
#include "base/rtl_streams.h"
#include "base/rtl_sysutils.h"

namespace tavrin::json {

TDepthGuard::TDepthGuard(int& Depth, const char* Message) : depth_(Depth) {
  // The test comes before the increment because no destructor runs for an object whose constructor
  // threw, so a refused level must leave the count as it was. A depth of 255 is accepted and
  // becomes 256; the next guard raises.
  if (depth_ >= kMaxJSONDepth) throw JSONException(Message);
  ++depth_;
}

// ---------------------------------------------------------------------------
// TCustomJSONReader

void TCustomJSONReader::AbstractError(const char* Operation) const {
  // Raised as a plain Exception, not the JSONException of Check, so that an unsupported operation
  // is not taken for malformed input.
  throw Exception(Format("Abstract error: %s.%s is not supported", ClassName(), Operation));
}

void TCustomJSONReader::Check(bool Condition, const char* Message) {
  if (!Condition) throw JSONException(Message);
}

// These defaults let a reader override just the operations it supports. The ones with a result
// need no return statement because AbstractError is [[noreturn]].
void TCustomJSONReader::BeginRead() { AbstractError("BeginRead"); }
void TCustomJSONReader::EndRead() { AbstractError("EndRead"); }
TCRJSONTag TCustomJSONReader::ReadTag() { AbstractError("ReadTag"); }
TCRJSONTag TCustomJSONReader::ReadValueTag(TCRJSONTag) { AbstractError("ReadValueTag"); }
int32_t TCustomJSONReader::ReadObjectSize() { AbstractError("ReadObjectSize"); }
int32_t TCustomJSONReader::ReadArraySize() { AbstractError("ReadArraySize"); }
void TCustomJSONReader::SkipElementName(std::string&) { AbstractError("SkipElementName"); }
void TCustomJSONReader::ReadString(std::string&, bool, bool, int32_t&) { AbstractError("ReadString"); }
void TCustomJSONReader::ReadWideString(WideString&, bool, bool, int32_t&) { AbstractError("ReadWideString"); }
bool TCustomJSONReader::ReadColon() { AbstractError("ReadColon"); }
bool TCustomJSONReader::ReadComma() { AbstractError("ReadComma"); }
void TCustomJSONReader::ReadNumber(std::string&, TCRJSONTag&) { AbstractError("ReadNumber"); }
bool TCustomJSONReader::ReadBoolean() { AbstractError("ReadBoolean"); }
void TCustomJSONReader::ReadObjectId(TObjectIdBytes&) { AbstractError("ReadObjectId"); }
void TCustomJSONReader::ReadUndefined() { AbstractError("ReadUndefined"); }
int32_t TCustomJSONReader::ReadInt32() { AbstractError("ReadInt32"); }
int64_t TCustomJSONReader::ReadInt64() { AbstractError("ReadInt64"); }
TDateTime TCustomJSONReader::ReadDateTime() { AbstractError("ReadDateTime"); }
int32_t TCustomJSONReader::ReadTimestampTime() { AbstractError("ReadTimestampTime"); }
int32_t TCustomJSONReader::ReadTimestampIncrement() { AbstractError("ReadTimestampIncrement"); }
void TCustomJSONReader::ReadKeyEnd() { AbstractError("ReadKeyEnd"); }
void TCustomJSONReader::ReadDBPointerId(TObjectIdBytes&) { AbstractError("ReadDBPointerId"); }
void TCustomJSONReader::ReadRegexOptionsName() { AbstractError("ReadRegexOptionsName"); }
void TCustomJSONReader::ReadRegexEnd() { AbstractError("ReadRegexEnd"); }
int32_t TCustomJSONReader::ReadCodeWithScopeSize() { AbstractError("ReadCodeWithScopeSize"); }
void TCustomJSONReader::ReadJavaCode(std::string&, bool&, int32_t&) { AbstractError("ReadJavaCode"); }
void TCustomJSONReader::ReadCodeWithScopeEnd() { AbstractError("ReadCodeWithScopeEnd"); }
int32_t TCustomJSONReader::ReadBinary(TBytes&, int32_t&) { AbstractError("ReadBinary"); }
double TCustomJSONReader::ReadDouble() { AbstractError("ReadDouble"); }
void TCustomJSONReader::ReadDecimal128(std::string&) { AbstractError("ReadDecimal128"); }
int64_t TCustomJSONReader::GetPosition() { AbstractError("GetPosition"); }

// Forwards to the virtual overload, so it works for a reader that overrides just that one. Such an
// override hides this name in the derived class unless a using-declaration brings it back.
void TCustomJSONReader::ReadString(std::string& Value) {
  int32_t length = 0;
  ReadString(Value, false, false, length);
}

// ---------------------------------------------------------------------------
// TJSONStreamReader

TJSONStreamReader::~TJSONStreamReader() = default;

// A null Stream detaches the reader: an owned stream is freed and the base offset returns to 0.
void TJSONStreamReader::SetStream(TStream* Stream, int64_t StreamSize) {
  // Re-attaching the reader's own stream must not hand it to nobody: it
  // stays owned (and alive) rather than leak.
  if (Stream != stream_) owned_.reset();
  stream_ = Stream;
  // Taken from where the stream stands now, so a stream handed over at position 16 gives a base
  // offset of 16. Attaching the same stream again takes the position it has reached by then.
  baseOffset_ = Stream != nullptr ? Stream->GetPosition() : 0;
  streamSize_ = StreamSize;
}

// The new stream is filled before any member changes, so if filling it raises, the reader keeps
// its former input.
void TJSONStreamReader::SetText(const std::string& Text) {
  auto stream = std::make_unique<TMemoryStream>();
  if (!Text.empty()) stream->WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
  // Writing leaves the position behind the last byte; reading has to start at the first.
  stream->SetPosition(0);
  // Frees the stream of an earlier SetText; one that came through SetStream is merely let go.
  owned_ = std::move(stream);
  stream_ = owned_.get();
  baseOffset_ = 0;
  streamSize_ = -1;
}

// ---------------------------------------------------------------------------
// TJSONParser

int32_t TJSONParser::GetNext(std::string& Lexem) {
  try {
    return TParser::GetNext(Lexem);
  } catch (const Exception& e) {
    // Only the base lexer's own unknown-symbol error is turned into a JSON
    // error; stream and other failures pass as they are.
    if (typeid(e) == typeid(Exception) && e.Message().rfind("Parser: The unknown symbol", 0) == 0)
      throw JSONException(e.Message());
    // A bare throw passes on the original object with its real type, where throwing e would cut a
    // derived exception down to Exception.
    throw;
  }
}

// Each pass lets the base scan find the next quote, then decides whether that quote is escaped.
// Pos is 1-based and is left on the closing quote, or past TextLength when the string is never
// closed.
void TJSONParser::SkipToCharCountingLines(char Quote) {
  for (;;) {
    TParser::SkipToCharCountingLines(Quote);
    if (Pos > TextLength || GetChar(Pos) != Quote) return;
    // With no backslash directly before it the quote is real. Testing Pos == 1 first keeps GetChar
    // from being asked for position 0.
    if (Pos == 1 || GetChar(Pos - 1) != '\\') return;
    // Backslashes before the one next to the quote: an odd count makes the
    // run even, so they pair up and the quote is real.
    int32_t before = 0;
    // The backslash next to the quote is not counted here. One backslash gives before = 0, so the
    // quote is escaped; two give 1, an escaped backslash followed by a real quote; three give 2,
    // escaped again.
    for (int32_t p = Pos - 2; p >= 1 && GetChar(p) == '\\'; --p) ++before;
    if (before % 2 == 1) return;
    // Steps over the escaped quote so the next pass scans on from behind it.
    ++Pos;
  }
}

}  // namespace tavrin::json
