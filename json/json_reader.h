// The reader interface shared by the JSON text and BSON codecs, the reader
// that holds an input stream, and the JSON lexer.
//
// A reader turns its input into a sequence of TCRJSONTag values: ReadTag
// says what comes next, and the matching typed read consumes it. Calling
// order: attach input (SetText or SetStream), BeginRead, ReadTag and the
// typed reads, EndRead; a reader may read several inputs in turn.
//
// Invariants:
//  - the stream reader owns its stream only when it made it (SetText) or
//    when it holds none; a stream given with SetStream stays the caller's;
//  - positions are 0-based offsets of the next unread input unit, counted
//    from the start of the stream (BaseOffset included);
//  - malformed input raises JSONException with a short fixed message
//    (Check); the JSON lexer raises JSONException for a byte it has no
//    lexem for, so callers catch one class.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/cr_parser.h"
#include "base/rtl_classes.h"
#include "base/rtl_datetime.h"
#include "base/rtl_stream.h"
#include "base/rtl_types.h"
#include "json/json_leaves.h"

namespace tavrin::json {

// The deepest nesting of objects, arrays and code scopes a reader's
// consumers build; deeper input is refused, so no input exhausts the stack.
constexpr int kMaxJSONDepth = 256;

// Counts one level of nesting for as long as it lives; past kMaxJSONDepth
// levels it raises JSONException with Message instead.
class TDepthGuard {
 public:
  TDepthGuard(int& Depth, const char* Message);
  ~TDepthGuard() { --depth_; }
  TDepthGuard(const TDepthGuard&) = delete;
  TDepthGuard& operator=(const TDepthGuard&) = delete;

 private:
  int& depth_;
};

// A set of tags, tag n as bit n.
using TCRJSONTagSet = uint32_t;
constexpr TCRJSONTagSet TagBit(TCRJSONTag Tag) noexcept { return TCRJSONTagSet{1} << Tag; }

class TCustomJSONReader : public TObject {
  TAVRIN_CLASS(TCustomJSONReader, TObject)

  TCustomJSONReader() = default;
  TCustomJSONReader(const TCustomJSONReader&) = delete;
  TCustomJSONReader& operator=(const TCustomJSONReader&) = delete;
  ~TCustomJSONReader() override = default;

  // Operations an implementation does not support raise an abstract error
  // naming the operation.
  virtual void BeginRead();
  virtual void EndRead();
  virtual TCRJSONTag ReadTag();
  // The tag of a member's value once its name (and colon) is read.
  virtual TCRJSONTag ReadValueTag(TCRJSONTag Tag);
  virtual int32_t ReadObjectSize();
  virtual int32_t ReadArraySize();
  virtual void SkipElementName(std::string& Name);
  // CString: the BSON NUL-terminated form; Unescape: decode text escapes.
  virtual void ReadString(std::string& Value, bool CString, bool Unescape, int32_t& Length);
  virtual void ReadWideString(WideString& Value, bool CString, bool Unescape, int32_t& Length);
  virtual bool ReadColon();
  virtual bool ReadComma();
  virtual void ReadNumber(std::string& Text, TCRJSONTag& NumberTag);
  virtual bool ReadBoolean();
  virtual void ReadObjectId(TObjectIdBytes& Id);
  virtual void ReadUndefined();
  virtual int32_t ReadInt32();
  virtual int64_t ReadInt64();
  virtual TDateTime ReadDateTime();
  virtual int32_t ReadTimestampTime();
  virtual int32_t ReadTimestampIncrement();
  virtual void ReadKeyEnd();
  virtual void ReadDBPointerId(TObjectIdBytes& Id);
  virtual void ReadRegexOptionsName();
  virtual void ReadRegexEnd();
  virtual int32_t ReadCodeWithScopeSize();
  virtual void ReadJavaCode(std::string& Code, bool& HasScope, int32_t& Length);
  virtual void ReadCodeWithScopeEnd();
  // Returns the number of data bytes.
  virtual int32_t ReadBinary(TBytes& Data, int32_t& Subtype);
  virtual double ReadDouble();
  virtual void ReadDecimal128(std::string& Text);
  virtual int64_t GetTagPosition() const { return tagPosition_; }
  virtual int64_t GetPosition();

  // ReadString without CString and Unescape, dropping the length.
  void ReadString(std::string& Value);

  // JSONException with Message unless Condition holds.
  static void Check(bool Condition, const char* Message);

  TCRJSONTag CurrentTag() const noexcept { return currentTag_; }
  TCRJSONTagSet ArrayEndTags() const noexcept { return arrayEndTags_; }
  TCRJSONTagSet InvalidInArrayTags() const noexcept { return invalidInArrayTags_; }
  bool IsArrayEndTag(TCRJSONTag Tag) const noexcept { return (arrayEndTags_ & TagBit(Tag)) != 0; }
  bool IsInvalidInArrayTag(TCRJSONTag Tag) const noexcept { return (invalidInArrayTags_ & TagBit(Tag)) != 0; }

 protected:
  [[noreturn]] void AbstractError(const char* Operation) const;

  TCRJSONTag currentTag_ = jtNone;
  int64_t tagPosition_ = 0;
  TCRJSONTagSet arrayEndTags_ = 0;
  TCRJSONTagSet invalidInArrayTags_ = 0;
};

// The class reference the deserializer creates readers through.
using TJSONReaderClass = TClassRef<TCustomJSONReader>;

class TJSONStreamReader : public TCustomJSONReader {
  TAVRIN_CLASS(TJSONStreamReader, TCustomJSONReader)

  TJSONStreamReader() = default;
  ~TJSONStreamReader() override;

  TStream* Stream() const noexcept { return stream_; }
  bool OwnsStream() const noexcept { return stream_ == nullptr || owned_ != nullptr; }
  int64_t BaseOffset() const noexcept { return baseOffset_; }
  int64_t StreamSize() const noexcept { return streamSize_; }

  // Input from the stream's current position, StreamSize bytes (-1: to its
  // end); the stream stays the caller's. Attaching the stream the reader
  // already holds frees nothing and keeps who owns it.
  void SetStream(TStream* Stream, int64_t StreamSize = -1);
  // Input from Text as UTF-8 bytes in a memory stream of the reader's own.
  void SetText(const std::string& Text);

 private:
  std::unique_ptr<TStream> owned_;
  TStream* stream_ = nullptr;
  int64_t baseOffset_ = 0;
  int64_t streamSize_ = -1;
};

// The lexer of JSON text: the base lexer's tables, with a string's closing
// quote found by backslash parity, so an escaped quote never ends a string.
class TJSONParser : public TParser {
 public:
  TAVRIN_CLASS(TJSONParser, TParser)

  explicit TJSONParser(const std::string& Text) : TParser(Text) {}
  TJSONParser(TStream* Source, int64_t Size, const tavrin::Encoding* Enc) : TParser(Source, Size, Enc) {}

  // The base scan, with its unknown-symbol error raised as JSONException.
  int32_t GetNext(std::string& Lexem) override;

 protected:
  void SkipToCharCountingLines(char Quote) override;
};

}  // namespace tavrin::json
