// The JSON text reader: lexems of a TJSONParser over the attached stream,
// presented through the reader interface, with the extended-JSON objects
// whose first member name is one of thirteen "$" keys ("$oid",
// "$numberLong", "$date", "$regex", "$timestamp", "$binary", "$undefined",
// "$code", "$scope", "$minkey", "$maxkey", "$ref", "$numberDecimal", any
// case) read as single values of the BSON kinds.
//
// The reader is lenient on purpose, and these forms are accepted:
//  - bare words as strings (hello reads as "hello"), true, false and null in
//    any case, a leading "+" on numbers;
//  - number text unchecked: "007", "12abc", "1.2.3" are gathered as written;
//    any ".", "e" or "E" in it makes a double, else a 32-bit integer;
//  - raw control characters inside strings, and unknown escapes ("\x")
//    kept as written.
// Single-quoted strings, unterminated strings, comments and the words and,
// not, or give jtNone. A control byte outside strings raises JSONException.
//
// Unescaping decodes the JSON escapes, \uXXXX included: a surrogate pair
// becomes one UTF-8 sequence, a lone surrogate U+FFFD, and a "\u" without
// four hex digits stays as written. "$date" reads "yyyy-mm-dd h:mm:ss" with
// optional fractions of a second (the writer's form), whatever the locale.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "json/json_reader.h"

namespace tavrin::json {

class TJSONTextReader : public TJSONStreamReader {
  TAVRIN_CLASS(TJSONTextReader, TJSONStreamReader)

  TJSONTextReader() = default;
  ~TJSONTextReader() override;

  using TCustomJSONReader::ReadString;

  // Without an attached stream, ArgumentException.
  void BeginRead() override;
  void EndRead() override;
  TCRJSONTag ReadTag() override;
  TCRJSONTag ReadValueTag(TCRJSONTag Tag) override;
  int32_t ReadObjectSize() override { return 0; }
  int32_t ReadArraySize() override { return 0; }
  void SkipElementName(std::string& Name) override { Name.clear(); }
  void ReadString(std::string& Value, bool CString, bool Unescape, int32_t& Length) override;
  void ReadWideString(WideString& Value, bool CString, bool Unescape, int32_t& Length) override;
  bool ReadColon() override;
  bool ReadComma() override;
  void ReadNumber(std::string& Text, TCRJSONTag& NumberTag) override;
  bool ReadBoolean() override;
  void ReadObjectId(TObjectIdBytes& Id) override;
  void ReadUndefined() override;
  // Not supported by text: ReadTag never gives jtInt32 or jtDouble.
  int32_t ReadInt32() override;
  int64_t ReadInt64() override;
  TDateTime ReadDateTime() override;
  int32_t ReadTimestampTime() override;
  int32_t ReadTimestampIncrement() override;
  void ReadKeyEnd() override;
  void ReadDBPointerId(TObjectIdBytes& Id) override;
  void ReadRegexOptionsName() override;
  void ReadRegexEnd() override;
  int32_t ReadCodeWithScopeSize() override { return 0; }
  void ReadJavaCode(std::string& Code, bool& HasScope, int32_t& Length) override;
  void ReadCodeWithScopeEnd() override;
  int32_t ReadBinary(TBytes& Data, int32_t& Subtype) override;
  double ReadDouble() override;
  void ReadDecimal128(std::string& Text) override;
  int64_t GetPosition() override;

  // The next lexem's text without its double quotes, unescaped when asked;
  // empty at the end of input.
  virtual void ReadLexemText(std::string& Text, bool Unescape);
  virtual void NextLexem();
  // The next lexem read is the last one again.
  void Back();

  // Skips the rest of the current value; the next ReadTag gives the
  // separator or container end that follows it.
  void SkipValue();

  int32_t LexemCode() const noexcept { return lexemCode_; }
  const std::string& LexemText() const noexcept { return lexemText_; }
  TJSONParser* Parser() const noexcept { return parser_.get(); }

 private:
  TJSONParser& Lexer() const;
  // The next lexem must be a double-quoted string; its unquoted text.
  std::string ExpectString(const char* Message);
  // The next lexem must be a string equal to Name ignoring case, then a colon.
  void ExpectName(const char* Name, const char* Message);
  void ExpectCloseBrace(const char* Message);
  int32_t ReadTimestampHalf(const char* Name);

  std::unique_ptr<TJSONParser> parser_;
  int32_t lexemCode_ = lcEnd;
  std::string lexemText_;
};

// The text with its JSON escapes decoded (see above).
std::string UnescapeJSONText(const std::string& Text);

}  // namespace tavrin::json
