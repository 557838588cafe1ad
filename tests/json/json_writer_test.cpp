// The JSON text writer: separators and the tokens they follow, the
// extended-JSON forms, escaping (checked by Python's strict json module),
// doubles that read back exactly under a comma-decimal locale, streams, and
// the text length estimate.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "base/clr_exceptions.h"
#include "base/rtl_classes.h"
#include "base/rtl_streams.h"
#include "json/json_serializer.h"
#include "json/json_test_util.h"
#include "json/json_writer.h"

namespace tavrin::json {
namespace {

// One row of the table below: write runs on a freshly reset writer, text must equal the whole
// output, and lastToken is what LastToken must report afterwards. The member is a std::function
// because some rows capture id, stamp or high by reference, so those locals have to exist before
// the table and stay alive through the loop.
struct WriterCase {
  const char* what;
  std::function<void(TJSONTextWriter&)> write;
  const char* text;
  TCRJSONTag lastToken;
};

TEST(JsonTextWriter, SeparatorsAndExtendedForms) {
  const TObjectIdBytes id = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // The value objects are handed over first and then filled through Time() and Increment(), so
  // each Set call has to come before the matching getter is used.
  TCRJSONTimestamp stamp(nullptr);
  stamp.SetTime(std::make_unique<TCRJSONInt32>(nullptr));
  stamp.Time()->SetValue(1);
  stamp.SetIncrement(std::make_unique<TCRJSONInt32>(nullptr));
  stamp.Increment()->SetValue(2);
  // Both halves are unsigned 32-bit in BSON and in the text.
  TCRJSONTimestamp high(nullptr);
  // 0x80000005 stored as int32_t is negative, and the row expects it written as 2147483653. In the
  // same way an increment of -1 must come out as 4294967295.
  high.SetTime(testing::Int(static_cast<int32_t>(0x80000005u)));
  high.SetIncrement(testing::Int(-1));
  const WriterCase cases[] = {
      {"object with a trailing comma",
       [](TJSONTextWriter& w) {
         // WriteComma is called with nothing after it, yet the expected text has no comma. A
         // separator may reach the output only when another element follows, so callers can write
         // one after each element without tracking the last.
         w.WriteObjectBegin(0);
         w.WriteString("a", false, false);
         w.WriteColon();
         w.WriteInt32(1);
         w.WriteComma();
         w.WriteObjectEnd();
       },
       "{\"a\":1}", jtObjectEnd},
      {"commas right after a bracket",
       [](TJSONTextWriter& w) {
         w.WriteArrayBegin(0);
         w.WriteComma();
         w.WriteComma();
         w.WriteArrayEnd();
       },
       "[]", jtArrayEnd},
      {"array with a trailing comma",
       [](TJSONTextWriter& w) {
         w.WriteArrayBegin(0);
         w.WriteInt32(1);
         w.WriteComma();
         w.WriteArrayEnd();
       },
       "[1]", jtArrayEnd},
      {"no double comma",
       [](TJSONTextWriter& w) {
         // Two WriteComma calls in a row must give one comma, and the closing bracket must not
         // bring back a second one.
         w.WriteArrayBegin(0);
         w.WriteNull();
         w.WriteComma();
         w.WriteComma();
         w.WriteBoolean(false);
         w.WriteArrayEnd();
       },
       "[null,false]", jtArrayEnd},
      {"int64 extended", [](TJSONTextWriter& w) { w.WriteInt64(5, true); }, "{\"$numberLong\":\"5\"}", jtObjectEnd},
      {"int64 plain", [](TJSONTextWriter& w) { w.WriteInt64(-5, false); }, "-5", jtString},
      {"binary", [](TJSONTextWriter& w) { w.WriteBinary({0, 1, 2, 3}, 128); },
       "{\"$binary\":\"AAECAw==\",\"$type\":\"80\"}", jtObjectEnd},
      {"binary subtype 5", [](TJSONTextWriter& w) { w.WriteBinary({}, 5); }, "{\"$binary\":\"\",\"$type\":\"05\"}",
       jtObjectEnd},
      {"object id", [&](TJSONTextWriter& w) { w.WriteObjectId(id); }, "{\"$oid\":\"000102030405060708090A0B\"}",
       jtObjectEnd},
      {"object id value", [&](TJSONTextWriter& w) { w.WriteObjectIdValue(id); }, "\"000102030405060708090A0B\"",
       jtObjectId},
      {"undefined", [](TJSONTextWriter& w) { w.WriteUndefined(); }, "{\"$undefined\":true}", jtObjectEnd},
      {"min key", [](TJSONTextWriter& w) { w.WriteMinKey(); }, "{\"$minkey\":1}", jtObjectEnd},
      {"max key", [](TJSONTextWriter& w) { w.WriteMaxKey(); }, "{\"$maxkey\":1}", jtObjectEnd},
      {"decimal128", [](TJSONTextWriter& w) { w.WriteDecimal128("-1.5E-7"); }, "{\"$numberDecimal\":\"-1.5E-7\"}",
       jtObjectEnd},
      {"regex", [](TJSONTextWriter& w) { w.WriteRegex("a/b\"", "i"); },
       "{\"$regex\":\"a\\/b\\\"\",\"$options\":\"i\"}", jtObjectEnd},
      {"timestamp", [&](TJSONTextWriter& w) { w.WriteTimestamp(stamp); }, "{\"$timestamp\":{\"t\":1,\"i\":2}}",
       jtObjectEnd},
      {"timestamp unsigned", [&](TJSONTextWriter& w) { w.WriteTimestamp(high); },
       "{\"$timestamp\":{\"t\":2147483653,\"i\":4294967295}}", jtObjectEnd},
      {"date-time", [](TJSONTextWriter& w) { w.WriteDateTime(EncodeDateTime(2020, 1, 2, 10, 20, 30, 456)); },
       "{\"$date\":\"2020-01-02T10:20:30.456Z\"}", jtObjectEnd},
      {"date-time before 1970", [](TJSONTextWriter& w) { w.WriteDateTime(EncodeDateTime(1969, 12, 31, 0, 0, 0, 0)); },
       "{\"$date\":{\"$numberLong\":\"-86400000\"}}", jtObjectEnd},
      {"number text as is", [](TJSONTextWriter& w) { w.WriteNumber("1.50", jtDouble); }, "1.50", jtString},
      {"raw", [](TJSONTextWriter& w) { w.WriteRaw("a\"b", true); }, "a\\\"b", jtString},
      {"quoted", [](TJSONTextWriter& w) { w.WriteQuoted("a\"b", false); }, "\"a\"b\"", jtString},
      {"raw wide", [](TJSONTextWriter& w) { w.WriteRawWide(u"\u00E9\""); }, "\xC3\xA9\"", jtString},
      {"code with scope",
       [](TJSONTextWriter& w) {
         // The code string and the scope object are the two members of one outer object, and the
         // WriteComma between them separates these members. The output ends with a brace, but the
         // last token must be jtJavaCode, not the jtObjectEnd that the inner object leaves behind.
         w.WriteScopeCodeBegin(0);
         w.WriteCodeBegin();
         w.WriteString("f()", true, true);
         w.WriteComma();
         w.WriteScopeBegin();
         w.WriteObjectBegin(0);
         w.WriteObjectEnd();
         w.WriteScopeEnd();
         w.WriteCodeEnd();
       },
       "{\"$code\":\"f()\",\"$scope\":{}}", jtJavaCode},
  };
  // One writer serves all rows, so the table also tests that nothing carries over from one row to
  // the next.
  TJSONTextWriter writer;
  for (const WriterCase& c : cases) {
    // Reset has to clear both the text and the last token. A token left from the previous row
    // could change how the next row's first separator is treated.
    writer.Reset();
    EXPECT_EQ(writer.LastToken(), jtNone);
    c.write(writer);
    EXPECT_EQ(writer.GetAsString(), c.text) << c.what;
    EXPECT_EQ(writer.LastToken(), c.lastToken) << c.what;
  }
  writer.Reset();
  EXPECT_EQ(writer.GetAsString(), "");
}

TEST(JsonTextWriter, EscapesEveryControlByteQuoteSlashAndBackslash) {
  TJSONTextWriter writer;
  writer.WriteAnsiString("\n\"/\t\\\b\f\r\x01\x1f\x7f\xC3\xA9", false, true);
  EXPECT_EQ(writer.GetAsString(), "\"\\n\\\"\\/\\t\\\\\\b\\f\\r\\u0001\\u001f\x7f\xC3\xA9\"");
  writer.Reset();
  // With escaping off only the enclosing quotes are added, so the inner quote and the raw control
  // bytes appear as they are and the result is not valid JSON.
  writer.WriteAnsiString("\n\"/\t\x01", false, false);
  EXPECT_EQ(writer.GetAsString(), "\"\n\"/\t\x01\"");
}

// Every name and value the writer produces is strict JSON that Python reads
// back to the same text, for text of every control byte, quotes, slashes,
// backslashes and non-ASCII characters, in both text forms.
TEST(JsonTextWriter, PythonStrictJsonReadsBackEveryString) {
  std::vector<std::string> texts;
  // The control byte sits between x and y, so a byte lost at either end would show. For c = 0 the
  // std::string keeps its length across the NUL.
  for (int c = 0; c < 0x20; ++c) texts.push_back(std::string("x") + static_cast<char>(c) + "y");
  // The single NUL needs the count constructor, because a literal would convert to an empty
  // string. The last text would close its value and open another object if its quotes were written
  // unescaped.
  texts.insert(texts.end(), {std::string(1, '\0'), "\"", "\\", "/", "\\\"", "</script>", "\xC3\xA9\xE2\x82\xAC",
                             "\xF0\x9F\x98\x80", "\x7f", "", "}],{\"injected\":1"});
  TCRJSONObject root(nullptr);
  std::string expected;  // "name value" hex pairs for the script
  for (size_t i = 0; i < texts.size(); ++i) {
    // Python's dict merges equal names, so the index suffix keeps the member count meaningful. It
    // also gives the empty text a name, "#41".
    const std::string name = texts[i] + "#" + std::to_string(i);  // unique names
    // The third argument alternates every entry and the value class changes every third, so the
    // four combinations of name form and value class all occur within the first four entries.
    auto pair = std::make_unique<TCRJSONPair>(&root, name, i % 2 == 1);
    if (i % 3 == 0)
      pair->SetValue(std::make_unique<TCRJSONWideString>(nullptr, texts[i]));
    else
      pair->SetValue(std::make_unique<TCRJSONAnsiString>(nullptr, texts[i]));
    root.AddPair(std::move(pair));
    // Hex keeps newlines and colons from the texts out of this file, which the script splits by
    // line and then at the colon. An empty text leaves nothing after the colon and still splits
    // into two parts.
    expected += testing::Hex(name) + ":" + testing::Hex(texts[i]) + "\n";
  }
  testing::ScratchDir dir;
  const std::string text = dir.Write("doc.json", TJSONSerializer().ToText(root));
  const std::string want = dir.Write("want.txt", expected);
  // json.loads in its default strict mode rejects raw control characters inside strings, and the
  // strict decode rejects broken UTF-8. Comparing the key list checks the order of the members
  // too, since a dict keeps insertion order. The script prints ok only after every assertion has
  // passed.
  const char* script = R"(
import json, sys
raw = open(sys.argv[1], 'rb').read()
doc = json.loads(raw.decode('utf-8', 'strict'))
want = [l.split(':') for l in open(sys.argv[2]).read().splitlines()]
assert list(doc.keys()) == [bytes.fromhex(n).decode() for n, v in want], 'names'
for n, v in want:
    assert doc[bytes.fromhex(n).decode()] == bytes.fromhex(v).decode(), n
assert len(doc) == len(want), 'member count'
print('ok')
)";
  EXPECT_TRUE(testing::PythonSaysOk(script, text + " " + want));
}

// Doubles come out as the shortest text that reads back to the same value,
// with "." as the point even while the C locale uses ",".
TEST(JsonTextWriter, DoublesReadBackExactlyUnderACommaLocale) {
  // The object is a named local so that the comma locale covers the whole test, including the
  // checks after the loop.
  const testing::CommaLocale locale;
  ASSERT_TRUE(locale.Ok()) << "no de_DE.UTF-8 locale (localedef, package locales)";

  std::vector<double> values = {0.5, 0.1, 5e-324, 1.7976931348623157e308, -0.0, 1e21, 1e-7, 123456789012345678.0,
                                -2.5e-300, 100.0};
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(20261227);
  for (int i = 0; i < 2000; ++i) {
    uint64_t bits = rng();
    double d;
    // Copying random bits into a double spreads the values over all exponents and both signs,
    // which a uniform range of numbers would not do.
    std::memcpy(&d, &bits, sizeof d);
    // NaN and the infinities are left out because WriteDouble refuses them, as the end of this
    // test checks.
    if (std::isfinite(d)) values.push_back(d);
  }
  TJSONTextWriter writer;
  for (double value : values) {
    writer.Reset();
    writer.WriteDouble(value);
    const std::string text = writer.GetAsString();
    EXPECT_EQ(text.find(','), std::string::npos) << text;
    // strtod under the comma locale would stop at "."; read with the C rules.
    double back = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
    // The parse must stop exactly at the end; a trailing character would otherwise go unnoticed.
    EXPECT_EQ(result.ptr, text.data() + text.size()) << text;
    // The bytes are compared because == treats -0.0 and 0.0 as equal and would miss a lost sign.
    EXPECT_EQ(std::memcmp(&back, &value, sizeof back), 0) << text;
    // The longest shortest-form text has 24 characters, for example -2.2250738585072014e-308: a
    // sign, 17 digits, a point and a five-character exponent.
    EXPECT_LE(text.size(), 24u) << text;
    // The value tree's form: a point or an exponent always, so that an
    // integral double reads back as a double, not as an integer.
    const std::string typed = DoubleKindText(value);
    EXPECT_NE(typed.find_first_of(".e"), std::string::npos) << typed;
    const auto typedResult = std::from_chars(typed.data(), typed.data() + typed.size(), back);
    EXPECT_EQ(typedResult.ptr, typed.data() + typed.size()) << typed;
    EXPECT_EQ(std::memcmp(&back, &value, sizeof back), 0) << typed;
  }
  writer.Reset();
  writer.WriteDouble(100.0);
  EXPECT_EQ(writer.GetAsString(), "100");
  EXPECT_EQ(DoubleKindText(100.0), "100.0");
  EXPECT_EQ(DoubleKindText(-0.0), "-0.0");
  // The exponent already marks the value as a double, so no ".0" is added here, unlike for 100.0.
  EXPECT_EQ(DoubleKindText(1e21), "1e+21");
  writer.Reset();
  writer.WriteDouble(0.5);
  EXPECT_EQ(writer.GetAsString(), "0.5");
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    try {
      writer.WriteDouble(bad);
      ADD_FAILURE() << bad;
    } catch (const JSONException& e) {
      EXPECT_EQ(e.Message(), "Invalid value");
    }
  }
}

TEST(JsonTextWriter, WritesIntoACallersStreamWithoutOwningIt) {
  TMemoryStream stream;
  {
    TJSONTextWriter writer(&stream);
    EXPECT_FALSE(writer.OwnsStream());
    writer.WriteNull();
    // GetAsString reads the text back from the caller's stream, not only from a stream the writer
    // made itself.
    EXPECT_EQ(writer.GetAsString(), "null");
  }
  EXPECT_EQ(stream.Size(), 4);  // still alive, content kept

  TJSONTextWriter owning;
  EXPECT_TRUE(owning.OwnsStream());
  owning.SetStream(&stream);  // frees its own memory stream
  EXPECT_FALSE(owning.OwnsStream());
  // Reset empties whichever stream is attached, so the four bytes left in the caller's stream by
  // the first writer are gone.
  owning.Reset();
  EXPECT_EQ(stream.Size(), 0);
  // A writer may be left without a stream, but Reset then raises an assertion error.
  owning.SetStream(nullptr);
  EXPECT_THROW(owning.Reset(), EAssertionFailed);
}

TEST(JsonTextWriter, CalcSizeStoresEstimatesAndIndexesPathsChildrenFirst) {
  TCRJSONObject root(nullptr);
  auto pair = std::make_unique<TCRJSONPair>(&root, "a", false);
  auto array = std::make_unique<TCRJSONArray>(pair.get());
  // The raw pointer stays usable after the move because the array ends up owned by root, through
  // its pair, for the rest of the test.
  TCRJSONArray* a = array.get();
  pair->SetValue(std::move(array));
  root.AddPair(std::move(pair));
  a->AddElement(std::make_unique<TCRJSONNumber>(a, "12", jtInt32));
  a->AddElement(std::make_unique<TCRJSONBoolean>(a, true));
  auto empty = std::make_unique<TCRJSONPair>(&root, "e", false);
  empty->SetValue(std::make_unique<TCRJSONObject>(empty.get()));
  root.AddPair(std::move(empty));

  TStringList index;
  TJSONTextWriter writer;
  // {"a":[12,true],"e":{}}: a = 2 + 1 + 2 + 5, e = 2, root = 2 + 1 + (3 + 1 + 10) + (3 + 1 + 2)
  EXPECT_EQ(writer.CalcSize(root, &index), 23);
  EXPECT_EQ(a->Size(), 10);
  EXPECT_EQ(root.Size(), 23);
  EXPECT_EQ(root.Pairs().GetItem(0)->Size(), 0);  // pairs keep theirs
  // Only members and elements get an entry, each after its own children; the root has none. Array
  // elements are named by position under the member's path.
  ASSERT_EQ(index.Count(), 4);
  EXPECT_EQ(index.Strings(0), "a.0");
  EXPECT_EQ(index.Strings(1), "a.1");
  EXPECT_EQ(index.Strings(2), "a");
  EXPECT_EQ(index.Strings(3), "e");
  EXPECT_EQ(index.Objects(2), a);

  // A value of this class has no estimate and must raise an error instead of counting as zero. The
  // 23 in the message is its tag number and has nothing to do with the size above.
  TCRJSONBytes bytes(nullptr);
  try {
    writer.CalcSize(bytes);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Internal error in TJSONTextWriter.CalcSize.\r\nInvalid Value.Tag: 23");
  }
}

}  // namespace
}  // namespace tavrin::json
