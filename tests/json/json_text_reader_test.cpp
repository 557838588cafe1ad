// The JSON lexer and text reader: lexems and the escaped-quote search (also
// across stream blocks), number gathering, unescaping with \u escapes, the
// extended-JSON forms (read back from the text writer), lenient values,
// SkipValue, input handling, and text from Python's json and from
// python3-bson's json_util read token by token to the values the oracle
// holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clr_exceptions.h"
#include "base/rtl_datetime.h"
#include "base/rtl_streams.h"
#include "json/json_test_util.h"
#include "json/json_text_reader.h"
#include "json/json_writer.h"

namespace tavrin::json {
namespace {

using testing::Hex;

// Returns the bare message for comparison with a table entry. Exceptions of other types pass
// through, and a call that raises nothing gives a placeholder that matches no expected message.
std::string JSONMessage(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const JSONException& e) {
    return e.Message();
  }
  return "(no JSONException)";
}

// A lexem compares equal when both code and text match, so the tables below pin down the
// classification as well as the cut points.
struct Lexem {
  int32_t Code;
  std::string Text;
  bool operator==(const Lexem& Other) const { return Code == Other.Code && Text == Other.Text; }
};

// GoogleTest finds this function by argument lookup and uses it to show lexems in failure
// messages.
void PrintTo(const Lexem& L, std::ostream* Out) { *Out << "(" << L.Code << ", \"" << L.Text << "\")"; }

// Lexems of Text as the text reader sets the lexer up.
std::vector<Lexem> Lex(const std::string& Text) {
  TJSONTextReader reader;
  reader.SetText(Text);
  // BeginRead comes after the text is set and before the first lexem is fetched. The end lexem
  // stops the loop and is not part of the result.
  reader.BeginRead();
  std::vector<Lexem> out;
  for (reader.NextLexem(); reader.LexemCode() != lcEnd; reader.NextLexem())
    out.push_back({reader.LexemCode(), reader.LexemText()});
  return out;
}

// The lexer cuts finer than JSON does: a sign, a dot and an exponent are lexems apart from the
// digits, so 1e5 gives the number 1 and the identifier e5, and ReadNumber has to join them. String
// lexems keep their quotes and escapes, and the words and and or come back in upper case.
TEST(JsonParser, Lexems) {
  const struct {
    const char* text;
    std::vector<Lexem> lexems;
  } cases[] = {
      {"-12.5", {{13, "-"}, {lcNumber, "12.5"}}},
      {"1e5", {{lcNumber, "1"}, {lcIdent, "e5"}}},
      {"1.", {{lcNumber, "1"}, {14, "."}}},
      {"{\"a\":[1,2]}",
       {{lcSymbol, "{"}, {lcString, "\"a\""}, {16, ":"}, {23, "["}, {lcNumber, "1"}, {12, ","},
        {lcNumber, "2"}, {25, "]"}, {lcSymbol, "}"}}},
      // The escaped quote does not end the string; paired backslashes do.
      {R"("a\"b")", {{lcString, R"("a\"b")"}}},
      {R"("a\\"b")", {{lcString, R"("a\\")"}, {lcIdent, "b"}, {lcString, "\""}}},
      {R"("a\\\"b" 1)", {{lcString, R"("a\\\"b")"}, {lcNumber, "1"}}},
      {R"("\"")", {{lcString, R"("\"")"}}},
      {"'x' // c\n/* d */", {{lcString, "'x'"}, {lcComment, "// c"}, {lcComment, "/* d */"}}},
      {"and Or", {{29, "AND"}, {31, "OR"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lex(c.text), c.lexems) << c.text;
}

// Lex reads up to the end of the text, so the exception may come from a later lexem, as in the
// second text, where a bracket, a number and a comma precede the bad byte.
TEST(JsonParser, ControlByteOutsideStringsIsJSONException) {
  for (const char* text : {"\x01", "[1,\x1f]", "{\"a\":\x1b"}) {
    EXPECT_THROW(Lex(text), JSONException) << Hex(std::string(text));
  }
  // Byte 127 has a lexem; inside strings control bytes are kept.
  EXPECT_EQ(Lex("\x7f"), (std::vector<Lexem>{{lcSymbol, "\x7f"}}));
  EXPECT_EQ(Lex("\"a\tb\x01\""), (std::vector<Lexem>{{lcString, "\"a\tb\x01\""}}));
}

// The closing quote is found across a 64 KiB block boundary of the stream,
// wherever the escape falls relative to it.
TEST(JsonParser, EscapedQuoteAcrossStreamBlocks) {
  // The bodies cover an escaped quote, a pair of backslashes right before the closing quote, and
  // both in a row. A search that looked just one byte back would take the second body's closing
  // quote for an escaped one.
  const struct {
    std::string body;  // between the quotes
  } cases[] = {{"a\\\"b"}, {"a\\\\"}, {"\\\\\\\"x"}};
  for (const auto& c : cases) {
    // The shift is the distance from the opening quote to the block boundary. At 0 the opening
    // quote is the first byte of the second block, and at body size plus 1 the closing quote is;
    // the values between put the boundary inside the body.
    for (size_t shift = 0; shift < c.body.size() + 2; ++shift) {
      const size_t lead = TParser::BlockSize - shift;
      // One bracket and lead - 1 blanks place the opening quote at offset lead.
      const std::string text = "[" + std::string(lead - 1, ' ') + "\"" + c.body + "\",7]";
      TMemoryStream stream;
      stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
      // Writing has moved the position to the end, and the reader starts at the stream's current
      // position.
      stream.SetPosition(0);
      TJSONTextReader reader;
      reader.SetStream(&stream);
      reader.BeginRead();
      ASSERT_EQ(reader.ReadTag(), jtArray);
      ASSERT_EQ(reader.ReadTag(), jtString) << shift;
      std::string value;
      reader.ReadString(value);
      // ReadString with one argument drops the quotes but leaves the escapes as written, so the
      // value equals the body.
      EXPECT_EQ(value, c.body) << shift;
      // Reading on to the end shows that the lexer stands right behind the closing quote and has
      // neither lost nor repeated bytes at the boundary.
      EXPECT_TRUE(reader.ReadComma());
      std::string number;
      TCRJSONTag kind;
      reader.ReadNumber(number, kind);
      EXPECT_EQ(number, "7");
      EXPECT_EQ(reader.ReadTag(), jtArrayEnd);
      EXPECT_EQ(reader.ReadTag(), jtNone);
    }
  }
}

// ReadNumber is called without a tag read before it and joins adjoining lexems until a blank or
// another symbol. A dot or an exponent makes the kind jtDouble; 12abc is gathered whole and stays
// jtInt32, so the kind tells the shape of the text and not that it converts. A blank after the
// sign ends the number, so "- 5" gives "-" and leaves the 5 as a second number.
TEST(JsonTextReader, Numbers) {
  const struct {
    const char* text;
    const char* number;
    TCRJSONTag kind;
    TCRJSONTag next;  // the tag after the number
  } cases[] = {
      {"-12.5e+3", "-12.5e+3", jtDouble, jtNone},
      {"1e5", "1e5", jtDouble, jtNone},
      {"1E5", "1E5", jtDouble, jtNone},
      {"1e+5]", "1e+5", jtDouble, jtArrayEnd},
      {"1.5,", "1.5", jtDouble, jtComma},
      {"15}", "15", jtInt32, jtObjectEnd},
      {"+15", "+15", jtInt32, jtNone},
      {"- 5", "-", jtInt32, jtNumber},
      {"007 ,", "007", jtInt32, jtComma},
      {"12abc", "12abc", jtInt32, jtNone},
      {",", "", jtInt32, jtComma},
  };
  for (const auto& c : cases) {
    TJSONTextReader reader;
    reader.SetText(c.text);
    reader.BeginRead();
    std::string text;
    TCRJSONTag kind = jtNone;
    reader.ReadNumber(text, kind);
    EXPECT_EQ(text, c.number) << c.text;
    EXPECT_EQ(kind, c.kind) << c.text;
    // Blanks must be visible while a number is gathered, or "- 5" would be joined. Afterwards they
    // must be omitted again, since the tag reading that follows relies on it, as with the blank
    // before the comma in "007 ,".
    EXPECT_TRUE(reader.Parser()->OmitBlank);
    EXPECT_EQ(reader.ReadTag(), c.next) << c.text;
  }
  TJSONTextReader reader;
  reader.SetText("");
  reader.BeginRead();
  std::string text;
  TCRJSONTag kind;
  // The end of the input is an error here, while a text that starts with a comma gives an empty
  // number and no exception.
  EXPECT_EQ(JSONMessage([&] { reader.ReadNumber(text, kind); }), "Invalid Number");
  // A failing lexem inside a number leaves blanks omitted again.
  reader.SetText("12\x01");
  reader.BeginRead();
  // The digits are gathered first and the byte behind them raises the exception, so the flag has
  // to be restored on the way out as well.
  EXPECT_THROW(reader.ReadNumber(text, kind), JSONException);
  EXPECT_TRUE(reader.Parser()->OmitBlank);
}

// A surrogate pair is joined into one code point: D83D and DE00 give 10000 + 3D * 400 + 200 =
// 1F600 in hex, which is four bytes of UTF-8. A surrogate without its partner becomes U+FFFD, and
// the text after it is kept. Unknown or incomplete escapes and a final backslash stay as written.
// The result is not scanned again, so an escaped backslash followed by u0041 does not turn into A.
TEST(JsonTextReader, Unescape) {
  const struct {
    const char* text;
    const char* value;
  } cases[] = {
      {R"(\u0041)", "A"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\u00e9\u20AC)", "\xC3\xA9\xE2\x82\xAC"},
      {R"(\u0000)", ""},  // checked separately: one NUL byte
      {R"(\ud800)", "\xEF\xBF\xBD"},
      {R"(\ude00x)", "\xEF\xBF\xBDx"},
      {R"(\ud83dA)", "\xEF\xBF\xBD" "A"},
      {R"(\ud83d\u0041)", "\xEF\xBF\xBD" "A"},
      {R"(\x)", R"(\x)"},
      {R"(\u00G1)", R"(\u00G1)"},
      {R"(\u12)", R"(\u12)"},
      {R"(\\u0041)", R"(\u0041)"},
      {R"(a\tb\"\/\b\f\n\r)", "a\tb\"/\b\f\n\r"},
      {"a\\", "a\\"},
  };
  for (const auto& c : cases) {
    // The expected value is a C string and would end at the NUL, so this case is compared with a
    // one-byte std::string instead.
    if (std::string(c.text) == R"(\u0000)") {
      EXPECT_EQ(UnescapeJSONText(c.text), std::string(1, '\0'));
      continue;
    }
    // Comparing hex keeps a mismatch readable when the bytes are control characters or parts of a
    // UTF-8 sequence.
    EXPECT_EQ(Hex(UnescapeJSONText(c.text)), Hex(std::string(c.value))) << c.text;
  }
}

// The third argument of the long ReadString form switches unescaping on. The same reader is asked
// both ways, for names and for values, in UTF-8 and in wide text.
TEST(JsonTextReader, StringsAndNamesAreUnescapedOnRequest) {
  TJSONTextReader reader;
  reader.SetText(R"({"\ud83d\ude00\u0041": "x\u00e9", "w": "\ud83d\ude00"})");
  reader.BeginRead();
  ASSERT_EQ(reader.ReadTag(), jtObject);
  ASSERT_EQ(reader.ReadTag(), jtString);
  std::string name;
  int32_t length = 0;
  reader.ReadString(name, false, true, length);
  EXPECT_EQ(Hex(name), "f09f988041");
  // The length counts bytes of the unescaped UTF-8 text: four for U+1F600 and one for the A.
  EXPECT_EQ(length, 5);
  ASSERT_TRUE(reader.ReadColon());
  ASSERT_EQ(reader.ReadValueTag(jtNone), jtString);
  std::string raw;
  // With unescaping off the six characters of the escape come back untouched.
  reader.ReadString(raw, false, false, length);
  EXPECT_EQ(raw, R"(x\u00e9)");
  ASSERT_TRUE(reader.ReadComma());
  ASSERT_EQ(reader.ReadTag(), jtString);
  reader.ReadString(raw);
  EXPECT_EQ(raw, "w");
  ASSERT_TRUE(reader.ReadColon());
  ASSERT_EQ(reader.ReadTag(), jtString);
  WideString wide;
  reader.ReadWideString(wide, false, true, length);
  EXPECT_EQ(wide, WideString(u"\U0001F600"));
  // For wide text the length counts UTF-16 units, and U+1F600 takes a surrogate pair, hence 2.
  EXPECT_EQ(length, 2);
  EXPECT_EQ(reader.ReadTag(), jtObjectEnd);
}

// ---------------------------------------------------------------------------
// A token dump of a value as the value-tree builder reads it, one line a
// token; the oracle scripts print the same form from their own values.

std::string Token(const std::string& Kind, const std::string& Rest) { return Kind + " " + Rest + "\n"; }

// Declared ahead because members and values call each other for nested input.
void DumpValue(TJSONTextReader& R, TCRJSONTag Tag, std::string& Out);

// The opening brace has already been read as a tag when this is called; the closing one is
// consumed here. The ASSERT macros return from the function they stand in and need it to be void,
// which is why the dump is handed on through Out.
void DumpMembers(TJSONTextReader& R, std::string& Out) {
  Out += "{\n";
  for (;;) {
    TCRJSONTag tag = R.ReadTag();
    if (tag == jtObjectEnd) break;
    ASSERT_EQ(tag, jtString) << Out;
    std::string name;
    int32_t length;
    R.ReadString(name, false, true, length);
    Out += Token("K", Hex(name));
    ASSERT_TRUE(R.ReadColon()) << Out;
    DumpValue(R, R.ReadValueTag(tag), Out);
    // The result is ignored because the last member has no comma; the next ReadTag then sees the
    // closing brace.
    R.ReadComma();
  }
  Out += "}\n";
}

// Tag has already been read, and the value is consumed up to its end, including the closing brace
// of an extended form. The reading calls of a form must come in the order of its text, since the
// reader moves forward through one stream of lexems.
void DumpValue(TJSONTextReader& R, TCRJSONTag Tag, std::string& Out) {
  std::string a, b;
  int32_t length = 0;
  // For an extended form the tag is known once its key, such as "$oid", has been read, and the
  // colon after it is still to come. The plain kinds have no such key, and the JavaScript kinds go
  // straight to ReadJavaCode without a colon being read here.
  if (Tag != jtObject && Tag != jtArray && Tag != jtString && Tag != jtNumber && Tag != jtBoolean &&
      Tag != jtNull && Tag != jtJavaCode && Tag != jtJavaScopeCode) {
    ASSERT_TRUE(R.ReadColon()) << Out;
  }
  switch (Tag) {
    case jtObject: DumpMembers(R, Out); return;
    case jtArray:
      Out += "[\n";
      for (TCRJSONTag tag = R.ReadTag(); tag != jtArrayEnd; tag = R.ReadTag()) {
        // Inside an array a comma arrives as a tag of its own and carries no value.
        if (tag == jtComma) continue;
        // At the end of the input ReadTag keeps giving jtNone, so without this check an unclosed
        // array would never leave the loop.
        ASSERT_NE(tag, jtNone) << Out;
        DumpValue(R, tag, Out);
      }
      Out += "]\n";
      return;
    case jtString: R.ReadString(a, false, true, length); Out += Token("S", Hex(a)); return;
    case jtNumber: {
      TCRJSONTag kind;
      R.ReadNumber(a, kind);
      // The number is dumped as it stands in the text, without conversion, so no rounding can hide
      // or cause a difference from the oracle.
      Out += Token(kind == jtDouble ? "D" : "I", a);
      return;
    }
    case jtBoolean: Out += R.ReadBoolean() ? "T\n" : "F\n"; return;
    case jtNull: Out += "Z\n"; return;
    case jtObjectId: {
      TObjectIdBytes id;
      R.ReadObjectId(id);
      Out += Token("OID", Hex(std::string(id.begin(), id.end())));
      return;
    }
    case jtInt64: Out += Token("L", std::to_string(R.ReadInt64())); return;
    case jtDateTime: Out += Token("DATE", std::to_string(R.ReadDateTime())); return;
    case jtRegex:
      R.ReadString(a, false, true, length);
      ASSERT_TRUE(R.ReadComma());
      // This call consumes the name of the options member and rejects a wrong one; the options
      // themselves are an ordinary string read next.
      R.ReadRegexOptionsName();
      R.ReadString(b, false, true, length);
      R.ReadRegexEnd();
      Out += Token("RE", Hex(a) + " " + Hex(b));
      return;
    case jtTimestamp: {
      // The time comes back as a signed 32-bit value, so 4294967295 in the text is dumped as -1.
      const int32_t t = R.ReadTimestampTime();
      ASSERT_TRUE(R.ReadComma());
      const int32_t i = R.ReadTimestampIncrement();
      Out += Token("TS", std::to_string(t) + " " + std::to_string(i));
      return;
    }
    case jtBinary: {
      TBytes data;
      // The start value is none of the subtypes expected below, so one left unset would show in
      // the dump.
      int32_t subtype = -1;
      const int32_t n = R.ReadBinary(data, subtype);
      EXPECT_EQ(n, static_cast<int32_t>(data.size()));
      Out += Token("BIN", Hex(data) + " " + std::to_string(subtype));
      return;
    }
    case jtUndefined: R.ReadUndefined(); Out += "U\n"; return;
    case jtJavaCode:
    case jtJavaScopeCode: {
      // The scope flag set by ReadJavaCode decides which token is written, not which of the two
      // tags came in.
      bool scope = false;
      R.ReadJavaCode(a, scope, length);
      Out += Token(scope ? "CODEWS" : "CODE", Hex(a));
      if (scope) {
        // The scope is dumped like any object, after which the brace that closes the outer object
        // is still open and needs its own call.
        ASSERT_EQ(R.ReadTag(), jtObject);
        DumpMembers(R, Out);
        R.ReadCodeWithScopeEnd();
      }
      return;
    }
    // Both keys end alike, so one call consumes the value and the closing brace for either; the
    // tag alone tells them apart.
    case jtMinKey: R.ReadKeyEnd(); Out += "MIN\n"; return;
    case jtMaxKey: R.ReadKeyEnd(); Out += "MAX\n"; return;
    case jtDBPointer: {
      R.ReadString(a);
      ASSERT_TRUE(R.ReadComma());
      TObjectIdBytes id;
      // The id may be a plain hex string or a nested $oid object; this call takes both.
      R.ReadDBPointerId(id);
      Out += Token("DBP", Hex(a) + " " + Hex(std::string(id.begin(), id.end())));
      return;
    }
    case jtDecimal128: R.ReadDecimal128(a); Out += Token("DEC", a); return;
    case jtInt32: Out += Token("I32", std::to_string(R.ReadInt32())); return;
    case jtDouble: {
      char buffer[40];
      // Seventeen significant digits are enough to tell any two doubles apart, and the format also
      // prints an infinity, as -inf.
      std::snprintf(buffer, sizeof buffer, "%.17g", R.ReadDouble());
      Out += Token("DBL", buffer);
      return;
    }
    // A tag without a case above fails the test and shows how far the dump got.
    default: FAIL() << "tag " << int(Tag) << " after " << Out;
  }
}

// Reads exactly one value and then expects the end of the input, so text left over behind a value
// is reported too. A JSONException from the reader passes through to the caller, which the tests
// of malformed input depend on.
std::string Dump(const std::string& Text) {
  TJSONTextReader reader;
  reader.SetText(Text);
  reader.BeginRead();
  std::string out;
  DumpValue(reader, reader.ReadTag(), out);
  EXPECT_EQ(reader.ReadTag(), jtNone) << Text;
  reader.EndRead();
  return out;
}

// ---------------------------------------------------------------------------
// Extended values.

TEST(JsonTextReader, ExtendedValues) {
  // The digits mix upper and lower case; the dump prints the bytes again in lower case, so either
  // must be understood.
  const std::string id = "0123456789abcdefABCDEF01";
  const std::string sixteen(16, '1');
  // Keys match in any case, as "$OID", "$Options" and "$minkey" show. Timestamp parts may use the
  // full unsigned or signed 32-bit range, and 4294967295 wraps to -1. A binary subtype is read as
  // hex in both layouts: "80" is 8 * 16 = 128 and "0a" is 10. Dates are accepted as plain text, as
  // ISO text ending in Z, or as milliseconds counted from 1970.
  const struct {
    std::string text;
    std::string dump;
  } cases[] = {
      {"{\"$OID\": \"" + id + "\"}", "OID 0123456789abcdefabcdef01\n"},
      {"{\"$numberLong\": \"-9223372036854775808\"}", "L -9223372036854775808\n"},
      {"{\"$date\": \"2020-01-02 10:20:30\"}",
       Token("DATE", std::to_string(EncodeDateTime(2020, 1, 2, 10, 20, 30, 0)))},
      {"{\"$regex\": \"a\\\\d\", \"$Options\": \"i\"}", "RE 615c64 69\n"},
      {"{\"$timestamp\": {\"t\": 2, \"i\": 1}}", "TS 2 1\n"},
      {"{\"$timestamp\": {\"t\": 4294967295, \"i\": -2147483648}}", "TS -1 -2147483648\n"},
      {"{\"$binary\": \"AQID\", \"$type\": \"0\"}", "BIN 010203 0\n"},
      // The subtype is hex, as the format writes it.
      {"{\"$binary\": \"AQ==\", \"$type\": \"80\"}", "BIN 01 128\n"},
      {"{\"$binary\": {\"base64\": \"AQ==\", \"subType\": \"0a\"}}", "BIN 01 10\n"},
      {"{\"$numberInt\": \"-2147483648\"}", "I32 -2147483648\n"},
      {"{\"$numberDouble\": \"-1.5e-3\"}", "DBL -0.0015\n"},
      {"{\"$numberDouble\": \"-Infinity\"}", "DBL -inf\n"},
      {"{\"$date\": {\"$numberLong\": \"0\"}}", Token("DATE", std::to_string(EncodeDateTime(1970, 1, 1, 0, 0, 0, 0)))},
      {"{\"$date\": \"2020-01-02T10:20:30Z\"}",
       Token("DATE", std::to_string(EncodeDateTime(2020, 1, 2, 10, 20, 30, 0)))},
      {"{\"$ref\": \"c\", \"$id\": {\"$oid\": \"" + id + "\"}}", "DBP 63 0123456789abcdefabcdef01\n"},
      {"{\"$undefined\": TRUE}", "U\n"},
      {"{\"$code\": \"f()\"}", "CODE 662829\n"},
      {"{\"$code\": \"f()\", \"$scope\": {\"x\": 1}}", "CODEWS 662829\n{\nK 78\nI 1\n}\n"},
      {"{\"$minkey\": 1}", "MIN\n"},
      {"{\"$maxKey\": 1}", "MAX\n"},
      {"{\"$ref\": \"c\", \"$id\": \"" + id + "\"}", "DBP 63 0123456789abcdefabcdef01\n"},
      {"{\"$numberDecimal\": \"-1.234567890123456789012345678901234E-6143\"}",
       "DEC -1.234567890123456789012345678901234E-6143\n"},
      // Not a key: an ordinary object.
      {"{\"$other\": 1}", "{\nK 246f74686572\nI 1\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dump(c.text), c.dump) << c.text;
}

// The message names the kind whose key was read, whatever went wrong inside it. Several entries
// sit one step outside an accepted form: 9223372036854775808 is one above the largest int64,
// 4294967296 one above the largest unsigned 32-bit value, and the ISO date lacks the Z that the
// accepted one has. Others leave out the closing brace, put a number where quoted text is needed
// or add a second member.
TEST(JsonTextReader, MalformedExtendedValues) {
  const std::string id = "0123456789abcdef01234567";
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"{\"$oid\": 5}", "Invalid ObjectId"},
      {"{\"$oid\": \"0123\"}", "Invalid ObjectId"},
      {"{\"$oid\": \"" + id + "\", \"x\": 1}", "Invalid ObjectId"},
      {"{\"$numberLong\": \"9223372036854775808\"}", "Invalid Int64"},
      {"{\"$numberLong\": 5}", "Invalid Int64"},
      {"{\"$date\": 1.5}", "Invalid DateTime"},
      {"{\"$date\": \"2020-13-02 10:20:30\"}", "Invalid DateTime"},
      {"{\"$date\": \"2020-01-02T10:20:30\"}", "Invalid DateTime"},
      {"{\"$numberInt\": \"1\"", "Invalid Integer"},
      {"{\"$numberDouble\": \"Inf\"}", "Invalid Double"},
      {"{\"$numberDecimal\": \"1.2.3\"}", "Invalid Decimal128"},
      {"{\"$regex\": \"a\", \"$flags\": \"i\"}", "Invalid Regex"},
      {"{\"$timestamp\": {\"t\": \"2\", \"i\": 1}}", "Invalid TimeStamp"},
      {"{\"$timestamp\": {\"t\": 2, \"i\": 1}", "Invalid TimeStamp"},
      {"{\"$timestamp\": {\"t\": 4294967296, \"i\": 1}}", "Invalid TimeStamp"},
      {"{\"$timestamp\": {\"t\": 2, \"i\": 1.5}}", "Invalid TimeStamp"},
      {"{\"$timestamp\": {\"x\": 2, \"i\": 1}}", "Invalid TimeStamp"},
      {"{\"$binary\": \"AQID\"}", "Invalid Binary"},
      {"{\"$binary\": \"AQID\", \"$type\": \"x\"}", "Invalid Binary"},
      {"{\"$binary\": {\"base64\": \"AQID\", \"subType\": \"\"}}", "Invalid Binary"},
      {"{\"$undefined\": false}", "Invalid Undefined"},
      {"{\"$code\": \"f\", \"$scopes\": {}}", "Invalid JavaScript"},
      {"{\"$scope\": {\"x\": 1}}", "Invalid JavaScript"},
      {"{\"$minkey\": 1.0}", "Invalid Key"},
      {"{\"$maxkey\": \"1\"}", "Invalid Key"},
      {"{\"$ref\": \"c\", \"id\": \"" + id + "\"}", "Invalid DBPointer"},
      {"{\"$numberDecimal\": \"" + std::string(44, '1') + "\"}", "Invalid Decimal128"},
      {"{\"$numberDecimal\": \"1\"", "Invalid Decimal128"},
  };
  // A malformed text that was accepted would show up as "(no JSONException)" next to the message
  // it should have raised.
  for (const auto& c : cases) EXPECT_EQ(JSONMessage([&] { Dump(c.text); }), c.message) << c.text;
}

// What the text writer puts out for each extended kind reads back.
TEST(JsonTextReader, ReadsTheWritersExtendedForms) {
  // The last byte is 250, so the hex dump ends in fa and a letter digit is covered as well.
  const TObjectIdBytes id = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 250};
  TCRJSONTimestamp stamp(nullptr);
  stamp.SetTime(testing::Int(7));
  stamp.SetIncrement(testing::Int(-1));
  // The 987 milliseconds check that the fraction of a second survives the trip through text.
  const TDateTime when = EncodeDateTime(1999, 12, 31, 23, 59, 58, 987);
  // Each entry pairs one writer call with the dump its text must give. An empty binary leaves two
  // blanks in "BIN  10" because its hex is empty. The date one millisecond before 1970 covers a
  // negative count with a fraction, and the regex and string entries hold quotes, backslashes and
  // control bytes that must be escaped and restored.
  const struct {
    std::function<void(TJSONTextWriter&)> write;
    std::string dump;
  } cases[] = {
      {[&](TJSONTextWriter& w) { w.WriteObjectId(id); }, "OID 000102030405060708090afa\n"},
      {[](TJSONTextWriter& w) { w.WriteInt64(-5, true); }, "L -5\n"},
      {[&](TJSONTextWriter& w) { w.WriteDateTime(when); }, Token("DATE", std::to_string(when))},
      {[](TJSONTextWriter& w) { w.WriteRegex("a\"\\/", "im"); }, "RE 61225c2f 696d\n"},
      {[&](TJSONTextWriter& w) { w.WriteTimestamp(stamp); }, "TS 7 -1\n"},
      {[](TJSONTextWriter& w) { w.WriteBinary(TBytes{0xFF, 0, 0x80, 1}, 128); }, "BIN ff008001 128\n"},
      {[](TJSONTextWriter& w) { w.WriteBinary(TBytes{}, 10); }, "BIN  10\n"},
      {[](TJSONTextWriter& w) { w.WriteDateTime(EncodeDateTime(1969, 12, 31, 23, 59, 59, 999)); },
       Token("DATE", std::to_string(EncodeDateTime(1969, 12, 31, 23, 59, 59, 999)))},
      {[](TJSONTextWriter& w) { w.WriteUndefined(); }, "U\n"},
      {[](TJSONTextWriter& w) { w.WriteMinKey(); }, "MIN\n"},
      {[](TJSONTextWriter& w) { w.WriteMaxKey(); }, "MAX\n"},
      {[](TJSONTextWriter& w) { w.WriteDecimal128("-1.5E+6144"); }, "DEC -1.5E+6144\n"},
      {[](TJSONTextWriter& w) { w.WriteAnsiString("\x01\"\xC3\xA9\\", false, true); }, "S 0122c3a95c\n"},
  };
  for (const auto& c : cases) {
    // A new writer for each case keeps the texts apart.
    TJSONTextWriter writer;
    c.write(writer);
    const std::string text = writer.GetAsString();
    EXPECT_EQ(Dump(text), c.dump) << text;
  }
}

// ---------------------------------------------------------------------------
// Lenient values and input handling.

TEST(JsonTextReader, LenientValues) {
  // Literals match in any case, and a bare word that is no literal reads as a string, NaN
  // included. The word and, single-quoted text, comments and an unclosed string give jtNone, as
  // the end of the input does, so that tag alone does not prove that the input is used up. In the
  // last string case the two backslashes pair up, so the quote closes it and the value is one
  // backslash, 5c.
  const struct {
    const char* text;
    TCRJSONTag tag;
    const char* dump;  // nullptr: no value to read
  } cases[] = {
      {"TRUE", jtBoolean, "T\n"},
      {"fAlse", jtBoolean, "F\n"},
      {"Null", jtNull, "Z\n"},
      {"hello", jtString, "S 68656c6c6f\n"},
      {"NaN", jtString, "S 4e614e\n"},
      {"\"a\tb\\x\"", jtString, "S 6109625c78\n"},
      {"and", jtNone, nullptr},
      {"'x'", jtNone, nullptr},
      {"\"open", jtNone, nullptr},
      {"\"open\\\"", jtNone, nullptr},
      {"\"\\\\\"", jtString, "S 5c\n"},
      {"// comment", jtNone, nullptr},
      {"/* comment */ 1", jtNone, nullptr},
      {"", jtNone, nullptr},
      {"   \r\n", jtNone, nullptr},
      {"@", jtNone, nullptr},
  };
  for (const auto& c : cases) {
    TJSONTextReader reader;
    reader.SetText(c.text);
    reader.BeginRead();
    const TCRJSONTag tag = reader.ReadTag();
    EXPECT_EQ(tag, c.tag) << c.text;
    EXPECT_EQ(reader.CurrentTag(), c.tag);
    if (c.dump != nullptr) {
      // Dump starts over with its own reader, since this one has already moved past the tag.
      EXPECT_EQ(Dump(c.text), c.dump) << c.text;
    }
  }
  TJSONTextReader reader;
  // The bad byte comes after the comma, so the first three tags are read normally and the
  // exception appears at the read that reaches it.
  reader.SetText("[1, \x02 2]");
  reader.BeginRead();
  EXPECT_EQ(reader.ReadTag(), jtArray);
  EXPECT_EQ(reader.ReadTag(), jtNumber);
  std::string number;
  TCRJSONTag kind;
  reader.ReadNumber(number, kind);
  EXPECT_EQ(reader.ReadTag(), jtComma);
  EXPECT_THROW(reader.ReadTag(), JSONException);
}

// ReadBoolean is called without a tag before it. A bare word other than true or false fails with
// the same message as an empty input.
TEST(JsonTextReader, BooleanAndUnsupportedReads) {
  TJSONTextReader reader;
  reader.SetText("yes");
  reader.BeginRead();
  EXPECT_EQ(JSONMessage([&] { reader.ReadBoolean(); }), "Invalid Boolean");
  reader.SetText("");
  reader.BeginRead();
  EXPECT_EQ(JSONMessage([&] { reader.ReadBoolean(); }), "Invalid Boolean");
  // The "$numberInt" and "$numberDouble" values, after their key: at the
  // end of the input they are malformed.
  EXPECT_EQ(JSONMessage([&] { reader.ReadInt32(); }), "Invalid Integer");
  EXPECT_EQ(JSONMessage([&] { reader.ReadDouble(); }), "Invalid Double");
}

// SkipValue from the point the caller stands at; then the tag that follows.
TEST(JsonTextReader, SkipValue) {
  // For the arrays the opening bracket has already been read as a tag, so SkipValue has to run to
  // the matching bracket, past nested ones. For the members the reader stands behind the colon
  // with no tag read for the value. The string holding a comma and a brace shows that such
  // characters inside quotes do not end the skip.
  const struct {
    const char* text;
    int tagsBefore;  // ReadTag calls before SkipValue
    bool nameAndColon;
    TCRJSONTag after;
  } cases[] = {
      {"[1, [2, 3], {\"a\": [4]}] , 5", 1, false, jtComma},
      {"[1, [2, 3]]", 1, false, jtNone},
      {"{\"a\": 5, \"b\": 6}", 2, true, jtComma},
      {"{\"a\": 5}", 2, true, jtObjectEnd},
      {"{\"a\": \"x,}\"}", 2, true, jtObjectEnd},
      {"{\"a\": {\"x\": [1, {}]}, \"b\": 1}", 2, true, jtComma},
      {"{\"a\": [1, 2]}", 2, true, jtObjectEnd},
      {"{\"a\": {\"x\": 1}}", 2, true, jtObjectEnd},
  };
  for (const auto& c : cases) {
    TJSONTextReader reader;
    reader.SetText(c.text);
    reader.BeginRead();
    // Two tags bring the reader past the opening brace and onto the member name, which the block
    // below then reads.
    for (int i = 0; i < c.tagsBefore; ++i) reader.ReadTag();
    if (c.nameAndColon) {
      std::string name;
      reader.ReadString(name);
      ASSERT_EQ(name, "a");
      ASSERT_TRUE(reader.ReadColon());
    }
    reader.SkipValue();
    EXPECT_EQ(reader.ReadTag(), c.after) << c.text;
  }
}

// Follows one reader through text of its own, a borrowed stream, and its own text again, checking
// ownership and offsets at each change.
TEST(JsonTextReader, InputAndPositions) {
  TJSONTextReader reader;
  // A reader that was never given any input refuses to begin.
  EXPECT_THROW(reader.BeginRead(), ArgumentException);
  EXPECT_TRUE(reader.OwnsStream());

  reader.SetText("");
  reader.BeginRead();
  EXPECT_EQ(reader.ReadTag(), jtNone);

  // One reader, several inputs in turn; the caller's stream stays the caller's.
  auto stream = std::make_unique<TMemoryStream>();
  const std::string text = "junk [ true ]";
  stream->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  // Reading starts behind "junk ", and the positions reported below count from the start of the
  // stream, not from this point.
  stream->SetPosition(5);
  reader.SetStream(stream.get());
  EXPECT_FALSE(reader.OwnsStream());
  EXPECT_EQ(reader.BaseOffset(), 5);
  reader.BeginRead();
  EXPECT_EQ(reader.ReadTag(), jtArray);
  EXPECT_EQ(reader.GetTagPosition(), 5);
  EXPECT_EQ(reader.GetPosition(), 6);
  EXPECT_EQ(reader.ReadTag(), jtBoolean);
  // The bracket ends at 6 and the word starts at 7: the tag position is where the previous lexem
  // ended, so the blank in between belongs to it.
  EXPECT_EQ(reader.GetTagPosition(), 6);
  EXPECT_TRUE(reader.ReadBoolean());
  EXPECT_EQ(reader.ReadTag(), jtArrayEnd);
  // The closing bracket is at offset 12, the last byte of the 13.
  EXPECT_EQ(reader.GetPosition(), 13);
  reader.EndRead();

  // A size limit ends the input early.
  stream->SetPosition(5);
  // Six bytes from offset 5 cover "[ true", so the closing bracket lies outside the limit and the
  // next tag is jtNone.
  reader.SetStream(stream.get(), 6);
  reader.BeginRead();
  EXPECT_EQ(reader.ReadTag(), jtArray);
  EXPECT_EQ(reader.ReadTag(), jtBoolean);
  EXPECT_TRUE(reader.ReadBoolean());
  EXPECT_EQ(reader.ReadTag(), jtNone);

  // Switching back to text detaches the borrowed stream without freeing it; the unique_ptr above
  // still owns it.
  reader.SetText("{\"$oid\": \"0123456789abcdef01234567\"}");
  EXPECT_TRUE(reader.OwnsStream());
  // Attaching the reader's own stream again keeps it alive and owned.
  reader.SetStream(reader.Stream());
  EXPECT_TRUE(reader.OwnsStream());
  reader.BeginRead();
  EXPECT_EQ(reader.ReadTag(), jtObjectId);
  // The tag was given by the $oid key, so the colon has to be consumed before the id is read.
  EXPECT_TRUE(reader.ReadColon());
  TObjectIdBytes id;
  reader.ReadObjectId(id);
  // The id has 12 bytes, and the last one comes from the final two digits, 67.
  EXPECT_EQ(id[11], 0x67);
  EXPECT_EQ(reader.IsArrayEndTag(jtArrayEnd), true);
  EXPECT_EQ(reader.IsArrayEndTag(jtObjectEnd), false);
  EXPECT_EQ(reader.IsInvalidInArrayTag(jtObjectEnd), true);
  // The end of the input counts as invalid inside an array, just like a stray closing brace.
  EXPECT_EQ(reader.IsInvalidInArrayTag(jtNone), true);
}

// ---------------------------------------------------------------------------
// Oracles: Python's json (ASCII-only output) over random nested values, and
// python3-bson's json_util in legacy mode. Each script prints the text, a
// line "----" and the token dump of the values it holds.

constexpr char kDumpScript[] = R"PY(
def dump(v, out):
    import bson, uuid
    if isinstance(v, dict):
        out.append("{")
        for k, x in v.items():
            out.append("K " + k.encode().hex())
            dump(x, out)
        out.append("}")
    elif isinstance(v, list):
        out.append("[")
        for x in v: dump(x, out)
        out.append("]")
    elif isinstance(v, bool): out.append("T" if v else "F")
    elif v is None: out.append("Z")
    elif isinstance(v, bson.Code):
        if v.scope is None: out.append("CODE " + str(v).encode().hex())
        else:
            out.append("CODEWS " + str(v).encode().hex())
            dump(v.scope, out)
    elif isinstance(v, str): out.append("S " + v.encode().hex())
    elif isinstance(v, int): out.append("I " + json.dumps(v))
    elif isinstance(v, float): out.append("D " + json.dumps(v))
    elif isinstance(v, bson.ObjectId): out.append("OID " + str(v))
    elif isinstance(v, bson.Regex):
        flags = v.flags if isinstance(v.flags, str) else "".join(
            c for c, f in (("i", 2), ("l", 4), ("m", 8), ("s", 16), ("u", 32), ("x", 64)) if v.flags & f)
        out.append("RE " + v.pattern.encode().hex() + " " + flags.encode().hex())
    elif isinstance(v, bson.Timestamp): out.append("TS %d %d" % (v.time, v.inc))
    elif isinstance(v, bson.Binary): out.append("BIN %s %d" % (bytes(v).hex(), v.subtype))
    elif isinstance(v, bytes): out.append("BIN %s 0" % v.hex())
    elif isinstance(v, uuid.UUID): out.append("BIN %s 4" % v.bytes.hex())
    elif isinstance(v, bson.MinKey): out.append("MIN")
    elif isinstance(v, bson.MaxKey): out.append("MAX")
    elif isinstance(v, bson.Decimal128): out.append("DEC " + str(v))
    else: raise TypeError(type(v))
)PY";

std::pair<std::string, std::string> RunOracle(const std::string& Script) {
  int status = 0;
  // The import line comes first because kDumpScript and the scripts appended to it use json,
  // random and sys without importing them again.
  const std::string script = std::string("import json, random, sys\n") + kDumpScript + Script;
  const std::string out = testing::RunPython(script, "", status);
  EXPECT_EQ(status, 0) << out;
  const size_t split = out.find("\n----\n");
  // Without the separator the whole output goes into the second part, and the empty first part
  // makes the caller's assertion print it.
  if (split == std::string::npos) return {"", out};
  // The separator with its two line ends is 6 characters long. The dump keeps the line end that
  // print adds, which matches the one Token puts after its last line.
  return {out.substr(0, split), out.substr(split + 6)};
}

// A fixed seed gives the same documents on each run. From depth 5 on the choice is limited to the
// five leaf kinds, so nesting ends. The alphabet takes in all of ASCII with its control characters
// and code points above FFFF, which the ASCII-only output writes as surrogate pairs. Integers stay
// within 32 bits.
TEST(JsonTextReaderOracle, PythonJsonRandomValues) {
  const auto [text, expected] = RunOracle(R"PY(
rng = random.Random(20261227)
alphabet = [chr(c) for c in list(range(0, 0x80)) + [0xe9, 0x20ac, 0xfffd, 0xffff, 0x1f600, 0x10ffff, 0x10000]]
def text():
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))
def value(depth):
    k = rng.randrange(8 if depth < 5 else 5)
    if k == 0: return text()
    if k == 1: return rng.randrange(-2**31, 2**31)
    if k == 2: return rng.choice([0.5, -1e-7, 1e300, 2.5e-300, rng.uniform(-1e6, 1e6), 123456.0])
    if k == 3: return rng.choice([True, False])
    if k == 4: return None
    if k in (5, 6): return {text(): value(depth + 1) for _ in range(rng.randrange(0, 5))}
    return [value(depth + 1) for _ in range(rng.randrange(0, 5))]
docs = [value(0) for _ in range(60)]
out = []
dump(docs, out)
print(json.dumps(docs, ensure_ascii=True))
print("----")
print("\n".join(out))
)PY");
  ASSERT_FALSE(text.empty()) << expected;
  // Makes sure the random text did contain escapes; otherwise the comparison would pass without
  // touching them.
  ASSERT_NE(text.find("\\u"), std::string::npos);
  EXPECT_EQ(Dump(text), expected);
}

// Every legacy form json_util writes: also "$date" as milliseconds, "$type"
// in hex ("80" is 128) and a DBRef's "$id" as an {"$oid"} object; NaN and
// Infinity, which legacy mode writes as bare words, read as bare-word
// strings.
TEST(JsonTextReaderOracle, BsonJsonUtilLegacyForms) {
  // The dump is taken from the values json_util loads back from its own text, not from doc, so
  // both readers are compared on the same input and a type that json_util does not keep in this
  // mode causes no false mismatch.
  const auto [text, expected] = RunOracle(R"PY(
import bson
from bson import json_util
doc = {
    "oid": bson.ObjectId("0123456789abcdef01234567"),
    "long": bson.Int64(-9223372036854775808),
    "int": -7, "float": 1.25, "exp": 1e-300, "s": "caf\u00e9 \U0001f600 \"\\/\n",
    "re": bson.Regex("^a\\d+\"$", "imx"),
    "ts": bson.Timestamp(1577960430, 9),
    "bin": bson.Binary(b"\x00\x01\xfe\xff", 0),
    "bin2": bson.Binary(b"\x10" * 16, 4),
    "bin5": bson.Binary(b"md5", 5),
    "code": bson.Code("function() { return \"x\"; }"),
    "scope": bson.Code("f(y)", {"y": [1, {"z": None}]}),
    "min": bson.MinKey(), "max": bson.MaxKey(),
    "dec": bson.Decimal128("-1.234567890123456789012345678901234E-6143"),
    "list": [True, False, None, {}, []],
}
opts = json_util.LEGACY_JSON_OPTIONS
out = []
dump(json_util.loads(json_util.dumps(doc, json_options=opts), json_options=opts), out)
print(json_util.dumps(doc, json_options=opts))
print("----")
print("\n".join(out))
)PY");
  ASSERT_FALSE(text.empty()) << expected;
  EXPECT_EQ(Dump(text), expected) << text;

  // The dump function has no token for a datetime or a DBRef and would raise on them, so this
  // script prints nothing behind the separator and the expected tokens are written out below.
  const auto [other, unused] = RunOracle(R"PY(
import bson, datetime, uuid
from bson import json_util
from bson.dbref import DBRef
opts = json_util.LEGACY_JSON_OPTIONS
for v in [datetime.datetime(2020, 1, 2, 10, 20, 30, tzinfo=datetime.timezone.utc),
          bson.Binary(b"x", 0x80), DBRef("c", bson.ObjectId("0123456789abcdef01234567"))]:
    print(json_util.dumps(v, json_options=opts))
print("----")
)PY");
  // Named again: clang 14 cannot capture a structured binding.
  const std::string& printed = other;
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> v;
    size_t from = 0;
    for (size_t nl; (nl = printed.find('\n', from)) != std::string::npos; from = nl + 1)
      v.push_back(printed.substr(from, nl - from));
    // The separator took the line end of the last line with it, so that line is not found by the
    // loop and has to be added here.
    if (from < printed.size()) v.push_back(printed.substr(from));
    return v;
  }();
  // This has to stop the test on a wrong count, since the three lines are indexed below.
  ASSERT_EQ(lines.size(), 3u) << other;
  // The text holds milliseconds since 1970, here 1577960430000, and must give the same value as
  // encoding the calendar date directly.
  EXPECT_EQ(Dump(lines[0]), Token("DATE", std::to_string(EncodeDateTime(2020, 1, 2, 10, 20, 30, 0)))) << lines[0];
  // The byte x is 78 in hex, and the subtype 0x80 is printed as 128 in decimal.
  EXPECT_EQ(Dump(lines[1]), "BIN 78 128\n") << lines[1];
  // A DBRef has the same two members as a DBPointer and is read as one; 63 is the hex of the
  // collection name c.
  EXPECT_EQ(Dump(lines[2]), "DBP 63 0123456789abcdef01234567\n") << lines[2];
}

}  // namespace
}  // namespace tavrin::json
