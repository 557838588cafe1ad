// The JSON text reader: lexems of a TJSONParser over the attached stream,
// presented through the reader interface, with the extended-JSON objects
// whose first member name is one of fifteen "$" keys ("$oid", "$numberInt",
// "$numberLong", "$numberDouble", "$numberDecimal", "$date", "$regex",
// "$timestamp", "$binary", "$undefined", "$code", "$scope", "$minkey",
// "$maxkey", "$ref", any case) read as single values of the BSON kinds. Such
// an object that does not have the form its key promises raises
// JSONException ("Invalid Integer", "Invalid Int64", ...); it is never read
// as a plain sub-document.
//
// The reader is lenient on purpose, and these forms are accepted:
//  - bare words as strings (hello reads as "hello"), true, false and null in
//    any case, a leading "+" on numbers;
//  - number text unchecked: "007", "12abc", "1.2.3" are gathered as written;
//    any ".", "e" or "E" in it makes a double, else a 32-bit integer;
//  - raw control characters inside strings, and unknown escapes ("\x")
//    kept as written;
//  - a UTF-8 byte order mark before the text (skipped).
// Single-quoted strings, unterminated strings, comments and the words and,
// not, or give jtNone. A control byte outside strings raises JSONException.
//
// Unescaping decodes the JSON escapes, \uXXXX included: a surrogate pair
// becomes one UTF-8 sequence, a lone surrogate U+FFFD, and a "\u" without
// four hex digits stays as written.
//
// The extended forms read as both modes of the extended-JSON format write
// them, and as this system's writer did before:
//  - "$date": an ISO-8601 text with "Z" or an offset ("+hh:mm", "+hhmm",
//    "+hh"), {"$numberLong": milliseconds}, a number of milliseconds, or
//    "yyyy-mm-dd h:mm:ss" with optional fractions of a second (no zone);
//  - "$binary": {"base64": ..., "subType": hex} or the legacy string with
//    "$type" beside it; the subtype is one or two hex digits;
//  - "$timestamp": "t" and "i" from 0 to 2^32 - 1 (a negative value down to
//    -2^31 is taken as its 32 bits);
//  - "$numberDouble": a decimal text, "Infinity", "-Infinity" or "NaN";
//    "$numberDecimal": a text that is an exact decimal128;
//  - "$ref" with "$id" as {"$oid": ...} or as the bare hex string.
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
  // The "$numberInt" and "$numberDouble" forms.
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
  // The current lexem starts an integer: an optional minus, then a number;
  // it must fit int64_t. The integer's value.
  int64_t TakeSignedInteger(const char* Message);
  // The next lexem is "{" (consumed, true) or not (stepped back, false).
  bool NextIsOpenBrace();

  std::unique_ptr<TJSONParser> parser_;
  int32_t lexemCode_ = lcEnd;
  std::string lexemText_;
  // Bytes of a byte order mark skipped before the lexer's input.
  int64_t skipped_ = 0;
};

// The text with its JSON escapes decoded (see above).
std::string UnescapeJSONText(const std::string& Text);

}  // namespace tavrin::json
