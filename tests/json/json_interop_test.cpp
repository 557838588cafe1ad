// JSON, extended JSON and BSON against Python's json, bson and
// bson.json_util (python3-bson) as oracles: numbers keep their width from
// JSON text to BSON or are refused with JSONException; the extended forms
// json_util writes in canonical and in relaxed mode read to the BSON it makes
// of them, and the text written here reads in json_util to the BSON it came
// from; malformed extended values and BSON that python3-bson refuses are
// refused; a byte order mark before JSON text is skipped.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clr_exceptions.h"
#include "base/cr_functions.h"
#include "base/rtl_streams.h"
#include "json/json_deserializer.h"
#include "json/json_serializer.h"
#include "json/json_test_util.h"
#include "json/json_text.h"

namespace tavrin::json {
namespace {

std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "JSONException: <message>", "<class>: <message>" for any other class, or
// "no exception".
std::string Refusal(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const JSONException& e) {
    return "JSONException: " + e.Message();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "no exception";
}

std::string Bson(TCRJSONValue& Value) {
  TJSONSerializer serializer;
  TMemoryStream stream;
  serializer.ToBinary(Value, stream);
  std::string bytes(static_cast<size_t>(stream.GetSize()), '\0');
  stream.SetPosition(0);
  if (!bytes.empty()) stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

std::unique_ptr<TCRJSONValue> FromText(const std::string& Text) {
  TJSONDeserializer deserializer;
  return deserializer.FromText(Text);
}

std::unique_ptr<TCRJSONValue> FromBson(const std::string& Bytes) {
  TMemoryStream stream;
  if (!Bytes.empty()) stream.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  stream.SetPosition(0);
  TJSONDeserializer deserializer;
  return deserializer.FromBSON(stream);
}

std::string TextOf(const TCRJSONValue& Value) { return TJSONSerializer().ToText(Value); }

// ---------------------------------------------------------------------------
// Numbers from JSON text to BSON.

// Prints, per argument, the hex of bson.encode(json.loads(argument)).
const char* const kPythonBsonOfJson = R"PY(
import bson, json, sys
for text in sys.argv[1:]:
    print(bson.encode(json.loads(text)).hex())
)PY";

TEST(JsonInterop, IntegersTakeTheWidthTheirValueNeeds) {
  const std::vector<std::string> texts = {
      "{\"a\":1099511627776}",        "{\"a\":2147483647}",         "{\"a\":-2147483648}",
      "{\"a\":2147483648}",           "{\"a\":-2147483649}",        "{\"a\":9223372036854775807}",
      "{\"a\":-9223372036854775808}", "{\"a\":[1,4294967296,-1]}",  "{\"d\":1e308,\"e\":-2.5E-3}",
  };
  std::string args;
  for (const std::string& t : texts) args += " '" + t + "'";
  int status = 0;
  std::istringstream out(testing::RunPython(kPythonBsonOfJson, args, status));
  ASSERT_EQ(status, 0) << out.str();
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string want;
    std::getline(out, want);
    auto tree = FromText(text);
    ASSERT_NE(tree, nullptr);
    const std::string bytes = Bson(*tree);
    EXPECT_EQ(testing::Hex(bytes), want);
    // And back to the same text, the 64-bit values included.
    if (text.find('e') == std::string::npos) {
      auto back = FromBson(bytes);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(TextOf(*back), text);
    }
  }
}

// What has no BSON number is refused with the JSON exception class (which
// JSON callers catch), never a conversion error of another class.
TEST(JsonInterop, NumbersBeyondBsonAreRefusedAsJson) {
  for (const char* text : {"{\"d\":1e400}", "{\"d\":-1e400}", "{\"d\":[1.5,1E999]}", "{\"i\":9223372036854775808}",
                           "{\"i\":-9223372036854775809}", "{\"i\":18446744073709551616}",
                           "{\"i\":123456789012345678901234567890}", "{\"x\":12abc}"}) {
    SCOPED_TRACE(text);
    auto tree = FromText(text);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(Refusal([&] { Bson(*tree); }), "JSONException: Invalid Number");
  }
}

// ---------------------------------------------------------------------------
// Extended JSON both ways with bson.json_util.

// Writes the document in canonical and relaxed json_util text, its BSON, and
// the BSON json_util makes of each text (relaxed mode drops some types:
// that is the oracle for reading it).
const char* const kPythonExtendedDocs = R"PY(
import datetime, sys
import bson
from bson import json_util
from bson.binary import Binary
from bson.decimal128 import Decimal128
from bson.int64 import Int64
from bson.objectid import ObjectId
from bson.son import SON
from bson.timestamp import Timestamp

from bson.tz_util import utc
doc = SON([
    ("bin80", Binary(b"\x00\x01\xfe\xff", 0x80)),
    ("bin0", Binary(b"abc", 0)),
    ("ts", Timestamp(2**31 + 5, 2**32 - 1)),
    ("date", datetime.datetime(2020, 1, 2, 10, 20, 30, 123000, tzinfo=utc)),
    ("whole", datetime.datetime(2021, 6, 7, 8, 9, 10, tzinfo=utc)),
    ("old", datetime.datetime(1960, 3, 4, 5, 6, 7, 8000, tzinfo=utc)),
    ("i32", 5), ("neg", -2147483648),
    ("i64", Int64(5)), ("big", Int64(1099511627776)), ("min64", Int64(-2**63)),
    ("dbl", 1.5), ("one", 1.0), ("negzero", -0.0), ("tiny", 5e-324),
    ("dec", Decimal128("-12.50E+3")), ("decnan", Decimal128("NaN")),
    ("oid", ObjectId("507f1f77bcf86cd799439011")),
    ("s", "h\u00e9llo \U0001F600"),
])
out = sys.argv[1]
raw = bson.encode(doc)
open(out + "/doc.bson", "wb").write(raw)
for mode, options in (("canonical", json_util.CANONICAL_JSON_OPTIONS), ("relaxed", json_util.RELAXED_JSON_OPTIONS)):
    text = json_util.dumps(doc, json_options=options)
    open(out + "/" + mode + ".json", "w").write(text)
    back = json_util.loads(text, json_options=options)
    open(out + "/" + mode + ".bson", "wb").write(bson.encode(back))
# Non-finite doubles are written as "$numberDouble" in both modes.
special = SON([("nan", float("nan")), ("inf", float("inf")), ("ninf", float("-inf"))])
open(out + "/special.json", "w").write(json_util.dumps(special, json_options=json_util.RELAXED_JSON_OPTIONS))
open(out + "/special.bson", "wb").write(bson.encode(special))
assert bson.decode(open(out + "/canonical.bson", "rb").read()) == bson.decode(raw)
print("ok")
)PY";

// Reads argv[1] (text written here) with json_util in both modes; the BSON
// of each must be argv[2]'s bytes.
const char* const kPythonJudgeText = R"PY(
import sys
import bson
from bson import json_util
text = open(sys.argv[1], encoding="utf-8").read()
want = open(sys.argv[2], "rb").read()
for options in (json_util.CANONICAL_JSON_OPTIONS, json_util.RELAXED_JSON_OPTIONS):
    got = bson.encode(json_util.loads(text, json_options=options))
    if got != want:
        print("mode", options.json_mode, "\n", bson.decode(got), "\n", bson.decode(want))
        sys.exit(1)
print("ok")
)PY";

class JsonUtilInterop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::PythonSaysOk(kPythonExtendedDocs, dir_.Path())); }
  std::string File(const std::string& Name) const { return ReadFile(dir_.File(Name)); }

  testing::ScratchDir dir_;
};

TEST_F(JsonUtilInterop, JsonUtilTextReadsToTheBsonJsonUtilMakesOfIt) {
  // The forms are there to be read: each "$number" kind, both "$date" forms,
  // the "$binary" object with subtype "80" and the unsigned timestamp.
  for (const char* form : {"{\"$numberInt\": \"5\"}", "{\"$numberLong\": \"1099511627776\"}",
                           "{\"$numberDouble\": \"1.0\"}", "{\"$numberDecimal\": \"-1.250E+4\"}",
                           "{\"$date\": {\"$numberLong\": \"1577960430123\"}}", "\"subType\": \"80\"",
                           "{\"t\": 2147483653, \"i\": 4294967295}"})
    EXPECT_NE(File("canonical.json").find(form), std::string::npos) << form << "\n" << File("canonical.json");
  for (const char* form : {"{\"$date\": \"2020-01-02T10:20:30.123Z\"}", "{\"$date\": \"2021-06-07T08:09:10Z\"}",
                           "{\"$date\": {\"$numberLong\": \"-310157632992\"}}", "\"big\": 1099511627776"})
    EXPECT_NE(File("relaxed.json").find(form), std::string::npos) << form << "\n" << File("relaxed.json");
  for (const char* mode : {"canonical", "relaxed", "special"}) {
    SCOPED_TRACE(mode);
    const std::string text = File(std::string(mode) + ".json");
    auto tree = FromText(text);
    ASSERT_NE(tree, nullptr) << text;
    EXPECT_EQ(testing::Hex(Bson(*tree)), testing::Hex(File(std::string(mode) + ".bson"))) << text;
  }
}

TEST_F(JsonUtilInterop, OurTextReadsInJsonUtilToTheBsonItCameFrom) {
  const std::string bson = File("doc.bson");
  auto tree = FromBson(bson);
  ASSERT_NE(tree, nullptr);
  const std::string text = TextOf(*tree);
  // The forms the format defines, as json_util's relaxed mode writes them.
  for (const char* form : {"\"bin80\":{\"$binary\":\"AAH+/w==\",\"$type\":\"80\"}",
                           "\"ts\":{\"$timestamp\":{\"t\":2147483653,\"i\":4294967295}}",
                           "\"date\":{\"$date\":\"2020-01-02T10:20:30.123Z\"}",
                           "\"old\":{\"$date\":{\"$numberLong\":\"-310157632992\"}}", "\"i64\":{\"$numberLong\":\"5\"}",
                           "\"big\":1099511627776", "\"one\":1.0", "\"negzero\":-0.0"})
    EXPECT_NE(text.find(form), std::string::npos) << form << "\n" << text;
  const std::string file = dir_.Write("ours.json", text);
  EXPECT_TRUE(testing::PythonSaysOk(kPythonJudgeText, file + " " + dir_.File("doc.bson"))) << text;
  // And our own reader takes it back to the same bytes.
  auto again = FromText(text);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(testing::Hex(Bson(*again)), testing::Hex(bson));
}

// The serializer's DBRef text: "$id" as an "$oid" object, which json_util
// reads as a DBRef to an ObjectId, and which reads back here (so does the
// bare hex id written before).
TEST(JsonInterop, DBRefTextReadsBackHereAndInJsonUtil) {
  const std::string text = "{\"p\":{\"$ref\":\"coll\",\"$id\":{\"$oid\":\"507F1F77BCF86CD799439011\"}}}";
  auto tree = FromText(text);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(TextOf(*tree), text);
  const std::string bson = Bson(*tree);
  auto fromBson = FromBson(bson);
  ASSERT_NE(fromBson, nullptr);
  EXPECT_EQ(TextOf(*fromBson), text);
  auto bare = FromText("{\"p\":{\"$ref\":\"coll\",\"$id\":\"507f1f77bcf86cd799439011\"}}");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(TextOf(*bare), text);
  testing::ScratchDir dir;
  const char* script = R"PY(
import sys
from bson import json_util
from bson.dbref import DBRef
from bson.objectid import ObjectId
doc = json_util.loads(open(sys.argv[1]).read())
assert doc["p"] == DBRef("coll", ObjectId("507f1f77bcf86cd799439011")), repr(doc["p"])
print("ok")
)PY";
  EXPECT_TRUE(testing::PythonSaysOk(script, dir.Write("dbref.json", text)));
}

// An extended object that does not have its key's form is an error, never a
// sub-document with a "$" member.
TEST(JsonInterop, MalformedExtendedValuesAreRefused) {
  const struct {
    const char* Text;
    const char* Message;
  } cases[] = {
      {"{\"$numberInt\":\"x\"}", "Invalid Integer"},
      {"{\"$numberInt\":5}", "Invalid Integer"},
      {"{\"$numberInt\":\"2147483648\"}", "Invalid Integer"},
      {"{\"$numberInt\":\"5\",\"x\":1}", "Invalid Integer"},
      {"{\"$numberLong\":\"1.5\"}", "Invalid Int64"},
      {"{\"$numberLong\":\"9223372036854775808\"}", "Invalid Int64"},
      {"{\"$numberDouble\":\"abc\"}", "Invalid Double"},
      {"{\"$numberDouble\":\"inf\"}", "Invalid Double"},
      {"{\"$numberDouble\":\"1e400\"}", "Invalid Double"},
      {"{\"$numberDouble\":1.5}", "Invalid Double"},
      {"{\"$numberDecimal\":\"abc\"}", "Invalid Decimal128"},
      {"{\"$numberDecimal\":5}", "Invalid Decimal128"},
      {"{\"$binary\":{\"base64\":\"AA==\",\"subType\":\"100\"}}", "Invalid Binary"},
      {"{\"$binary\":{\"base64\":\"AA==\"}}", "Invalid Binary"},
      {"{\"$binary\":{\"base64\":\"AA==\",\"base64\":\"AA==\"}}", "Invalid Binary"},
      {"{\"$binary\":\"AA==\",\"$type\":\"zz\"}", "Invalid Binary"},
      {"{\"$binary\":\"AA==\",\"$type\":\"128\"}", "Invalid Binary"},
      {"{\"$date\":\"2020-13-01T00:00:00Z\"}", "Invalid DateTime"},
      {"{\"$date\":\"2020-01-01T00:00:00+2500\"}", "Invalid DateTime"},
      {"{\"$date\":{\"$numberLong\":\"x\"}}", "Invalid DateTime"},
      {"{\"$date\":{\"$numberLong\":\"1\",\"y\":2}}", "Invalid DateTime"},
      {"{\"$timestamp\":{\"t\":4294967296,\"i\":0}}", "Invalid TimeStamp"},
      {"{\"$ref\":\"c\",\"$id\":{\"$oid\":\"12\"}}", "Invalid ObjectId"},
      {"{\"$ref\":\"c\",\"$id\":{\"$oid\":\"507f1f77bcf86cd799439011\"},\"x\":1}", "Invalid DBPointer"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Text);
    EXPECT_EQ(Refusal([&] { FromText(std::string("{\"v\":") + k.Text + "}"); }),
              std::string("JSONException: ") + k.Message);
  }
}

// The values of the extended forms as read here, beyond what BSON equality
// with json_util shows: offsets, cut fractions and this system's older text.
TEST(JsonInterop, ExtendedFormsReadAsTheirValues) {
  const struct {
    const char* Text;
    const char* Written;
  } cases[] = {
      {"{\"$date\":\"2020-01-02T11:20:30.1239+01:00\"}", "{\"$date\":\"2020-01-02T10:20:30.123Z\"}"},
      {"{\"$date\":\"2020-01-02T05:20:30-0500\"}", "{\"$date\":\"2020-01-02T10:20:30.000Z\"}"},
      {"{\"$date\":\"2020-01-02T12:20:30+02\"}", "{\"$date\":\"2020-01-02T10:20:30.000Z\"}"},
      {"{\"$date\":1577960430123}", "{\"$date\":\"2020-01-02T10:20:30.123Z\"}"},
      {"{\"$date\":-1}", "{\"$date\":{\"$numberLong\":\"-1\"}}"},
      {"{\"$date\":\"2020-01-02 10:20:30.123\"}", "{\"$date\":\"2020-01-02T10:20:30.123Z\"}"},
      {"{\"$numberInt\":\"-7\"}", "-7"},
      {"{\"$numberDouble\":\"-0.0\"}", "-0.0"},
      {"{\"$numberDouble\":\"2\"}", "2.0"},
      {"{\"$numberDecimal\":\"1.50\"}", "{\"$numberDecimal\":\"1.50\"}"},
      {"{\"$binary\":{\"subType\":\"5\",\"base64\":\"AQI=\"}}", "{\"$binary\":\"AQI=\",\"$type\":\"05\"}"},
      {"{\"$binary\":\"AQI=\",\"$type\":\"fF\"}", "{\"$binary\":\"AQI=\",\"$type\":\"ff\"}"},
      {"{\"$timestamp\":{\"t\":-1,\"i\":0}}", "{\"$timestamp\":{\"t\":4294967295,\"i\":0}}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Text);
    auto tree = FromText(k.Text);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(TextOf(*tree), k.Written);
  }
}

// ---------------------------------------------------------------------------
// Text written from a tree reads back to the same tree: the same text and,
// where the tree makes BSON, the same bytes. The fuzz findings kept under
// tests/fuzz/findings/json are among the cases.

std::string Unhex(const std::string& Hex) {
  const TBytes bytes = HexToBytes(Hex);
  return std::string(bytes.begin(), bytes.end());
}

struct TRoundTripCase {
  const char* Name;
  bool FromBson;      // Input is BSON, else JSON text
  bool Wide;          // read with wide strings
  std::string Input;
  const char* Form;   // in the written text
  const char* Oracle; // json_util's reading of the written text (kPythonReads), or nullptr
};

// Per pair of arguments (our text, the BSON of our tree): "ours" is how
// json_util reads our text against that BSON, "own" how it reads its own
// text of the same BSON (same, other, or refused), and "ref" the collection
// of a DBRef it reads, in hex.
const char* const kPythonReads = R"PY(
import sys
import bson
from bson import json_util
from bson.dbref import DBRef
args = sys.argv[1:]
for i in range(0, len(args), 2):
    text = open(args[i], encoding="utf-8").read()
    want = open(args[i + 1], "rb").read()
    def judge(t):
        try:
            return "same" if bson.encode(json_util.loads(t)) == want else "other"
        except Exception:
            return "refused"
    line = "ours " + judge(text) + " own " + judge(json_util.dumps(bson.decode(want)))
    refs = [v for v in json_util.loads(text).values() if isinstance(v, DBRef)] if line.startswith("ours same") or \
        line.startswith("ours other") else []
    if refs:
        line += " ref " + refs[0].collection.encode().hex()
    print(line)
)PY";

void PrintTo(const TRoundTripCase& Case, std::ostream* Out) { *Out << Case.Name; }

class JsonTextRoundTrip : public ::testing::TestWithParam<TRoundTripCase> {};

std::unique_ptr<TCRJSONValue> ReadCase(const TRoundTripCase& Case) {
  TJSONDeserializer deserializer;
  if (!Case.FromBson) return deserializer.FromText(Case.Input, nullptr, Case.Wide);
  TMemoryStream stream;
  stream.WriteBuffer(Case.Input.data(), static_cast<int64_t>(Case.Input.size()));
  stream.SetPosition(0);
  return deserializer.FromBSON(stream, nullptr, Case.Wide);
}

TEST_P(JsonTextRoundTrip, WrittenTextReadsBackToTheSameValue) {
  const TRoundTripCase& c = GetParam();
  auto tree = ReadCase(c);
  ASSERT_NE(tree, nullptr);
  const std::string text = TextOf(*tree);
  EXPECT_NE(text.find(c.Form), std::string::npos) << c.Form << "\n" << text;
  auto again = TJSONDeserializer().FromText(text, nullptr, c.Wide);
  ASSERT_NE(again, nullptr) << text;
  EXPECT_EQ(TextOf(*again), text);
  std::string bson;
  try {
    bson = Bson(*tree);
  } catch (const JSONException&) {
    // No BSON of it (a name with a zero byte): the text is all there is.
    EXPECT_EQ(c.Oracle, nullptr);
    return;
  }
  EXPECT_EQ(testing::Hex(Bson(*again)), testing::Hex(bson)) << text;
  if (c.Oracle == nullptr) return;
  testing::ScratchDir dir;
  int status = 0;
  const std::string out = testing::RunPython(
      kPythonReads, dir.Write("ours.json", text) + " " + dir.Write("tree.bson", bson), status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, std::string(c.Oracle) + "\n") << text;
}

const TRoundTripCase kRoundTripCases[] = {
    // tests/fuzz/findings/json/json_text-text-round-trip: a DBPointer's
    // "$ref" was read without unescaping, so the written "\u0001" came back
    // as six characters.
    {"TextFinding", false, true,
     Unhex("7b226f223a7b22246f6964223a22303132333435363738394142434445463031323334353637227d2c226c223a7b22246e756d6222"
           "3a224141482f222c222474797065223a22313238227d2c2275223a7b2224756e646566696e00000000000000026564223a747275"
           "657d2c226373223a7b2224636f6465223a2267222c222473636f7065223a7b2279223a5b315d7d7d2c226d69223a7b22246d696e"
           "6b6579223a317d2c226d61223a7b22246d61786b6579223a317d2c2270223a7b2224726566223a22636f6c6c010061200003940a"
           "222c22246964223a22303132333435363738394142434445463031323334353637227d2c2221646563223a7b22246e756d626572"
           "446563696d616c223a222d302e35452d3230227d7d"),
     "\"$ref\":\"coll\\u0001\\u0000a \\u0000\\u0003", nullptr},
    {"DBPointerRefFromText", false, false,
     "{\"p\":{\"$ref\":\"c\\u0001\\n\\\"\xC3\xA9\",\"$id\":{\"$oid\":\"0123456789abcdef01234567\"}}}",
     "\"$ref\":\"c\\u0001\\n\\\"\xC3\xA9\"", "ours other own other ref 63010a22c3a9"},
    // tests/fuzz/findings/json/bson-text-round-trip: the same from BSON
    // (code, regex, undefined and a DBPointer whose collection has a line
    // break and a zero byte).
    {"BsonFinding", true, false,
     Unhex("630000000d6a73000400000000107900014e3674617672696e31334a534f4e4578636570000002006f6c6c0000010200417900010000"
           "00000b7265005e6100690006756e646566000c7074720005000000636f0a0000000102030405068708090a0b00"),
     "\"ptr\":{\"$ref\":\"co\\n\\u0000\"", "ours other own other ref 636f0a00"},
    // Sub-documents whose first key is an extended-JSON key: written with
    // "\u0024" for the "$", they read back here as the documents they are.
    // json_util takes them for the wrapper whichever way they are written
    // (its own text of the same BSON does not read back either).
    {"ObjectIdLookAlike", true, false, Unhex("170000000361000f00000010246f696400050000000000"),
     "{\"a\":{\"\\u0024oid\":5}}", "ours refused own refused"},
    {"ObjectIdLookAlikeWithHex", true, false,
     Unhex("300000000361002800000002246f69640019000000303132333435363738396162636465663031323334353637000000"),
     "{\"\\u0024oid\":\"0123456789abcdef01234567\"}", "ours other own other"},
    {"CodeLookAlike", true, false, Unhex("1a000000036100120000000224636f6465000200000078000000"),
     "{\"a\":{\"\\u0024code\":\"x\"}}", "ours other own other"},
    {"TopLevelNumberLongLookAlike", true, false, Unhex("1800000002246e756d6265724c6f6e670002000000350000"),
     "{\"\\u0024numberLong\":\"5\"}", "ours refused own refused"},
    {"ScopeLookAlike", true, false,
     Unhex("240000000f73001c00000004000000662829001000000010246461746500010000000000"),
     "\"$scope\":{\"\\u0024date\":1}", "ours refused own refused"},
    // Keys compare without regard to case here; json_util knows only
    // "$minKey", so it reads the document as written.
    {"UpperCaseLookAlike", true, false, Unhex("1a0000000361001200000010244d696e4b657900010000000000"),
     "{\"\\u0024MinKey\":1}", "ours same own same"},
    // A DBRef document (python3-bson's DBRef): json_util reads it back as
    // the DBRef it was; here it stays a document, not a DBPointer.
    {"DBRefDocument", true, false,
     Unhex("2a0000000361002200000002247265660002000000630007246964000123456789abcdef012345670000"),
     "{\"\\u0024ref\":\"c\",\"$id\":{\"$oid\":\"0123456789ABCDEF01234567\"}}", "ours same own same ref 63"},
    {"EscapedKeyFromText", false, false, "{\"a\":{\"\\u0024oid\":5}}", "{\"a\":{\"\\u0024oid\":5}}",
     "ours refused own refused"},
};

INSTANTIATE_TEST_SUITE_P(Cases, JsonTextRoundTrip, ::testing::ValuesIn(kRoundTripCases),
                         [](const ::testing::TestParamInfo<TRoundTripCase>& Info) { return Info.param.Name; });

// ---------------------------------------------------------------------------
// A byte order mark before JSON text.

TEST(JsonInterop, ByteOrderMarkIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  auto empty = FromText(bom + "{}");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Tag(), jtObject);
  EXPECT_EQ(static_cast<TCRJSONObject&>(*empty).Pairs().Count(), 0);
  auto object = FromText(bom + "{\"a\":[1]}");
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(TextOf(*object), "{\"a\":[1]}");
  // Positions stay those of the stream, the mark counted.
  EXPECT_EQ(object->SourceStart, 3);
  EXPECT_EQ(FromText(bom), nullptr);
  // From a stream whose text starts after other bytes.
  TMemoryStream stream;
  const std::string bytes = "xx" + bom + "[true]";
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(2);
  TJSONDeserializer deserializer;
  auto array = deserializer.FromStream(stream);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(TextOf(*array), "[true]");
  // Only at the start: further on it is text like any other.
  auto inner = FromText("[\"" + bom + "\"]");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(TextOf(*inner), "[\"" + bom + "\"]");
}

// ---------------------------------------------------------------------------
// BSON that python3-bson refuses.

// Each argument is the hex of a document python3-bson must refuse.
const char* const kPythonRefuses = R"PY(
import sys
import bson
from bson.errors import InvalidBSON
for h in sys.argv[1:]:
    try:
        bson.decode(bytes.fromhex(h))
    except InvalidBSON:
        continue
    print("accepted", h)
    sys.exit(1)
print("ok")
)PY";

std::string Le32(size_t N) {
  std::string s(4, '\0');
  for (int k = 0; k < 4; ++k) s[static_cast<size_t>(k)] = static_cast<char>(N >> (8 * k));
  return s;
}

// A document of the given elements (type byte, name, value bytes each).
std::string Document(const std::string& Elements) { return Le32(Elements.size() + 5) + Elements + std::string(1, '\0'); }

std::string StringValue(const std::string& Bytes) { return Le32(Bytes.size() + 1) + Bytes + std::string(1, '\0'); }

TEST(JsonInterop, BsonWithBadTextOrTrailingBytesIsRefused) {
  const std::string zero(1, '\0');
  const std::string good = Document("\x02s" + zero + StringValue("ab"));
  ASSERT_NE(FromBson(good), nullptr);
  const std::vector<std::string> bad = {
      Document("\x02s" + zero + StringValue("a\xff")),                  // string value
      Document("\x02s" + zero + StringValue("\xc0\xaf")),               // overlong
      Document("\x02s" + zero + StringValue("\xed\xa0\x80")),           // surrogate
      Document("\x02s" + zero + StringValue("a\xe2\x82")),              // cut character
      Document("\x02\xff" + zero + StringValue("ab")),                  // key
      Document("\x03o" + zero + Document("\x0a\xc3" + zero)),           // key in a sub-document
      Document("\x0br" + zero + "a\xff" + zero + "i" + zero),           // regex pattern
      Document("\x0dj" + zero + StringValue("\xfe")),                   // code
      good + zero,                                                      // a byte after the document
      good + good,                                                      // a second document
  };
  std::string args;
  for (const std::string& b : bad) args += " " + testing::Hex(b);
  EXPECT_TRUE(testing::PythonSaysOk(kPythonRefuses, args));
  for (const std::string& b : bad) EXPECT_EQ(Refusal([&] { FromBson(b); }), "JSONException: Invalid BSON") << testing::Hex(b);
  // python3-bson skips the names of array elements unread; they are keys
  // like any other here.
  const std::string index = Document("\x04" "a" + zero + Document("\x0a\x80" + zero));
  EXPECT_EQ(Refusal([&] { FromBson(index); }), "JSONException: Invalid BSON");
}

}  // namespace
}  // namespace tavrin::json
