// The deserializer over text and BSON: the JSONTestSuite files (each y_
// file's tree read by Python's json to what Python reads from the file; n_
// files refused unless a listed lenient rule accepts them), nesting limits
// on a small stack, the BSON reader against python3-bson documents with
// truncations and corrupted lengths, the fixed error texts, and trees of
// every kind read back from the serializer's text and BSON.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/clr_exceptions.h"
#include "base/rtl_streams.h"
#include "json/json_binary_reader.h"
#include "json/json_deserializer.h"
#include "json/json_serializer.h"
#include "json/json_test_util.h"
#include "json/json_text_reader.h"

namespace tavrin::json {
namespace {

// Binary mode keeps 0 bytes and line ends as they are, which both the BSON documents and the
// suite's malformed texts need. A file that can't be opened gives an empty string and no error, so
// callers check first that the file or directory exists, or that the script which writes it
// succeeded.
std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Turns a refusal into text that EXPECT_EQ can compare. Just JSONException is caught: an exception
// of another type passes through and fails the test that called. An action that doesn't throw
// gives a marker in brackets, so a missing refusal shows up in the failure output.
std::string Message(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const JSONException& e) {
    return e.Message();
  }
  return "(no JSONException)";
}

std::string TextOf(const TCRJSONValue& Value) {
  TJSONSerializer serializer;
  return serializer.ToText(Value);
}

// Writing leaves the stream at its end, so it is set back to 0 before the read. Empty input skips
// the write and is read from an empty stream. The stream and the deserializer are both gone when
// the caller gets the tree, so the tree must not depend on either.
std::unique_ptr<TCRJSONValue> FromBSONBytes(const std::string& Bytes) {
  TMemoryStream stream;
  if (!Bytes.empty()) stream.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  stream.SetPosition(0);
  TJSONDeserializer deserializer;
  return deserializer.FromBSON(stream);
}

// ---------------------------------------------------------------------------
// JSONTestSuite.

// n_ files the lenient reading accepts, each with the rule that lets it in.
const std::map<std::string, const char*>& AcceptedNFiles();

// Goes up three directories from the tests' source directory, so the path follows the source tree
// and not the directory the tests are run from.
std::filesystem::path SuiteDir() {
  return std::filesystem::path(testing::SourceFile("")) / ".." / ".." / ".." / "shared" / "vectors" / "jsontestsuite";
}

TEST(JsonDeserializerSuite, JSONTestSuiteFiles) {
  const std::filesystem::path dir = SuiteDir();
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir << " is missing";
  testing::ScratchDir scratch;
  std::vector<std::string> yFiles;
  std::set<std::string> acceptedN;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Takes names such as y_x.json, with a letter, an underscore and the extension. Files with a
    // first letter other than y or n are parsed and counted too. Their outcome is not compared,
    // but an exception other than JSONException still ends the test.
    if (name.size() < 2 || name[1] != '_' || entry.path().extension() != ".json") continue;
    ++count;
    const std::string text = ReadFile(entry.path().string());
    std::unique_ptr<TCRJSONValue> value;
    // Kept apart from value because there are three outcomes: an exception, a tree, or a null
    // result without an exception, as for empty text.
    bool refused = false;
    try {
      // Each file gets its own deserializer, so a refused file can't leave reader state behind for
      // the next one.
      TJSONDeserializer deserializer;
      value = deserializer.FromText(text);
    } catch (const JSONException&) {
      refused = true;
    }
    if (name[0] == 'y') {
      ASSERT_FALSE(refused) << name;
      ASSERT_NE(value, nullptr) << name;
      // The tree's text is stored under the name of its source file, which is how the Python
      // script pairs the two.
      scratch.Write(name, TextOf(*value));
      yFiles.push_back(name);
    } else if (name[0] == 'n' && !refused && value != nullptr) {
      // An n_ file that gives a null result holds no value, so it doesn't count as accepted and
      // needs no entry in the list.
      acceptedN.insert(name);
    }
  }
  // Guards against a directory that exists but is nearly empty, where the checks in the loop would
  // pass with little or nothing to look at.
  EXPECT_GT(count, 300);
  std::set<std::string> listed;
  // The rule text is there for the reader of the list; the comparison uses the names. Since whole
  // sets are compared, the test fails when a new n_ file gets accepted, when a listed one becomes
  // refused, and when a listed file is no longer in the directory.
  for (const auto& [name, rule] : AcceptedNFiles()) listed.insert(name);
  EXPECT_EQ(acceptedN, listed);
  // Python reads our tree's text to what it reads from the file.
  const char* script = R"PY(
import json, os, sys
src, ours = sys.argv[1], sys.argv[2]
bad = []
for name in sorted(os.listdir(ours)):
    with open(os.path.join(src, name), "rb") as f: want = json.loads(f.read())
    with open(os.path.join(ours, name), "rb") as f: got = json.loads(f.read())
    if want != got: bad.append(name)
print("ok" if not bad else " ".join(bad))
)PY";
  // The script lists the scratch directory, so it compares just the y_ files written above. It
  // compares parsed values and not text, so spacing, escapes and the order of object members may
  // differ. The two paths arrive as its first and second argument.
  EXPECT_TRUE(testing::PythonSaysOk(script, dir.string() + " " + scratch.Path()));
}

// ---------------------------------------------------------------------------
// Nesting.

struct TDeepResult {
  // Set before the thread starts and only read by it.
  std::string text;
  // Holds "value", "none", the JSONException message or "other exception". The thread writes it
  // and the caller reads it after the join, so no lock is needed.
  std::string outcome;
};

// Thread entry point. The tree is a temporary inside the condition, so it is also destroyed here:
// both the recursion that builds it and the one that frees it must fit the small stack. The last
// handler is needed because an exception that leaves a thread's start function ends the whole
// process and not just the test.
void* ParseDeep(void* Arg) {
  auto* r = static_cast<TDeepResult*>(Arg);
  try {
    TJSONDeserializer deserializer;
    r->outcome = deserializer.FromText(r->text) ? "value" : "none";
  } catch (const JSONException& e) {
    r->outcome = e.Message();
  } catch (...) {
    r->outcome = "other exception";
  }
  return nullptr;
}

// Runs the parse on a thread with a 1 MiB stack.
std::string ParseOnSmallStack(const std::string& Text) {
  // Lives on the caller's stack while the other thread uses it through a pointer. The join below
  // must therefore come before this function returns.
  TDeepResult result{Text, ""};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  EXPECT_EQ(pthread_create(&thread, &attr, ParseDeep, &result), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return result.outcome;
}

// Pins the limit from both sides: 256 nested arrays are read, 257 are refused. The message names
// the kind of container, "Invalid Array" or "Invalid Object". Running on a small stack shows that
// the limit takes effect before the recursion uses up the stack, even with 100000 opening
// brackets.
TEST(JsonDeserializer, NestingLimit) {
  const std::filesystem::path deep = SuiteDir() / "n_structure_100000_opening_arrays.json";
  ASSERT_TRUE(std::filesystem::exists(deep)) << deep << " is missing";
  EXPECT_EQ(ParseOnSmallStack(ReadFile(deep.string())), "Invalid Array");
  EXPECT_EQ(ParseOnSmallStack(std::string(256, '[') + std::string(256, ']')), "value");
  EXPECT_EQ(ParseOnSmallStack(std::string(257, '[') + std::string(257, ']')), "Invalid Array");
  std::string objects;
  for (int i = 0; i < 257; ++i) objects += "{\"a\":";
  EXPECT_EQ(ParseOnSmallStack(objects), "Invalid Object");
  // BSON: 300 nested arrays.
  std::string doc = std::string(4, '\0') + std::string(1, '\0');
  // Builds the document from the inside out, as each length depends on what it encloses. A round
  // wraps doc as one array element (type 4) named "a" and adds 8 bytes: 4 for the length, 1 for
  // the type, 2 for the name with its 0, and 1 for the closing 0. The 5 bytes at the start become
  // 13, then 21, and 2405 after 300 rounds.
  for (int i = 0; i < 300; ++i) {
    std::string outer(4, '\0');
    outer += '\x04';
    outer += "a";
    outer += '\0';
    outer += doc;
    outer += '\0';
    const uint32_t n = static_cast<uint32_t>(outer.size());
    // The length is stored low byte first and counts its own four bytes and the closing 0. It can
    // be filled in only now that outer is complete. The last round's 2405 is 0x965, stored as 65
    // 09 00 00.
    for (int k = 0; k < 4; ++k) outer[static_cast<size_t>(k)] = static_cast<char>(n >> (8 * k));
    doc = outer;
  }
  EXPECT_EQ(Message([&] { FromBSONBytes(doc); }), "Invalid Array");
}

// ---------------------------------------------------------------------------
// Fixed error texts and small cases.

TEST(JsonDeserializer, TextCases) {
  // The table pins the lenient rules as well as the errors. Missing and repeated commas are
  // skipped, a repeated name is kept as a second pair in its original order, and an empty name is
  // allowed. Text after the first value is ignored, and -1.5e3 is written back as it was spelled.
  // A $scope that is an empty object is refused, while one with a member is read.
  const struct {
    const char* text;
    const char* result;  // the tree's text, or the JSONException message
  } cases[] = {
      {"{\"a\": :}", "Invalid value"},
      {"{\"a\" 1}", "Invalid Object"},
      {"[1}", "Invalid Array"},
      {"[:]", "Invalid value"},
      {"{\"a\": ]}", "Invalid value"},
      {"{\"a\": 1", "Invalid Object"},
      {"[1,,2,]", "[1,2]"},
      {"{\"a\": 1 \"b\": 2}", "{\"a\":1,\"b\":2}"},
      {"{\"a\": 1, \"a\": 2}", "{\"a\":1,\"a\":2}"},
      {"{\"\": 1}", "{\"\":1}"},
      {"{\"\\u0041\\ud83d\\ude00\": \"\\u00e9\"}", "{\"A\xF0\x9F\x98\x80\":\"\xC3\xA9\"}"},
      {"\"s\" trailing", "\"s\""},
      {"true false", "true"},
      {"null", "null"},
      {"[-1.5e3, 7]", "[-1.5e3,7]"},
      {"{\"$code\": \"f\", \"$scope\": {}}", "Invalid Object"},
      {"{\"$code\": \"f\", \"$scope\": {\"x\": 1}}", "{\"$code\":\"f\",\"$scope\":{\"x\":1}}"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // A new deserializer for each row keeps a refused text from affecting the rows after it.
      TJSONDeserializer deserializer;
      auto value = deserializer.FromText(c.text);
      got = value ? TextOf(*value) : "(none)";
    } catch (const JSONException& e) {
      got = e.Message();
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
  TJSONDeserializer deserializer;
  // Text without any value gives a null result and not an exception, so callers have to test the
  // pointer.
  EXPECT_EQ(deserializer.FromText(""), nullptr);
  EXPECT_EQ(deserializer.FromText("// only a comment"), nullptr);
}

// Takes ints so that bytes above 127, such as 0xFF, can be listed without a narrowing error.
// Building the string byte by byte also keeps the 0 bytes, at which a string made from a C literal
// would stop.
std::string Bson(std::initializer_list<int> Bytes) {
  std::string out;
  for (int b : Bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(JsonDeserializer, BsonCases) {
  // {"t": Timestamp} with bytes 01 00 00 00 02 00 00 00.
  auto stamp = FromBSONBytes(Bson({16, 0, 0, 0, 0x11, 't', 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}));
  ASSERT_NE(stamp, nullptr);
  // A BSON document always has an object at the top, which is why the outer cast is static. The
  // value's kind is what is being tested, so it gets a dynamic cast, which gives null for any
  // other kind.
  auto* ts = dynamic_cast<TCRJSONTimestamp*>(static_cast<TCRJSONObject&>(*stamp).Pairs().GetItem(0)->Value());
  ASSERT_NE(ts, nullptr);
  // The increment comes first in the bytes and the time second, both low byte first: 01 00 00 00
  // is the increment 1, and 02 00 00 00 is the time 2.
  EXPECT_EQ(ts->Time()->Value(), 2);
  EXPECT_EQ(ts->Increment()->Value(), 1);
  // A boolean byte of 2 reads false.
  auto flag = FromBSONBytes(Bson({9, 0, 0, 0, 8, 'b', 0, 2, 0}));
  EXPECT_EQ(TextOf(*flag), "{\"b\":false}");
  // Empty name, and a string of declared length 1.
  auto empty = FromBSONBytes(Bson({12, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0}));
  // A BSON string's length counts its closing 0, so 1 is the smallest valid length and means an
  // empty string. The failures table below has the length 0, which is refused.
  EXPECT_EQ(TextOf(*empty), "{\"\":\"\"}");
  // The type byte 0x14 is the 20 in the message. This refusal has to be an Exception that is not a
  // JSONException, so the JSONException handler stands first and fails the test. The ADD_FAILURE
  // after the call covers a document that is read without complaint.
  try {
    FromBSONBytes(Bson({8, 0, 0, 0, 0x14, 'x', 0, 0}));
    ADD_FAILURE();
  } catch (const JSONException&) {
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Internal error in TJSONBinaryReader.ReadTag.\r\nInvalid Tag: 20");
  }
  // The symbol row is well formed, with 4 + 1 + 2 + 4 + 1 + 1 = 13 bytes, and is refused for its
  // type, hence the different message. In the "no 0 byte" row the length 1 covers just 'x', where
  // the closing 0 should stand. The last row declares 0x7FFFFFFF bytes but has 5.
  const struct {
    std::string bytes;
    const char* message;
  } failures[] = {
      {Bson({13, 0, 0, 0, 0x0E, 's', 0, 1, 0, 0, 0, 0, 0}), "Invalid Object"},  // symbol
      {Bson({12, 0, 0, 0, 2, 'a', 0, 0, 0, 0, 0, 0}), "Invalid BSON"},           // string length 0
      {Bson({13, 0, 0, 0, 2, 'a', 0, 1, 0, 0, 0, 'x', 0}), "Invalid BSON"},      // no 0 byte
      {Bson({6, 0, 0, 0, 0, 0}), "Invalid BSON"},                                // ends before its length
      {Bson({5, 0, 0, 0, 1}), "Invalid BSON"},                                   // no 0 type byte
      {Bson({0xFF, 0xFF, 0xFF, 0x7F, 0}), "Invalid BSON"},
  };
  for (const auto& f : failures)
    EXPECT_EQ(Message([&] { FromBSONBytes(f.bytes); }), f.message) << testing::Hex(f.bytes);
}

// ---------------------------------------------------------------------------
// python3-bson documents.

constexpr char kBsonDocsScript[] = R"PY(
import bson, datetime, sys
from bson import Int64, Decimal128, ObjectId, Binary, Timestamp, MinKey, MaxKey, Regex, Code
docs = [
    {"s": "caf\u00e9 \U0001f600", "i": -5, "l": Int64(2**40), "d": 1.5, "b": True, "n": None,
     "o": ObjectId("0123456789abcdef01234567"), "dt": datetime.datetime(2020, 1, 2, 10, 20, 30, 123000),
     "re": Regex("^a", "im"), "ts": Timestamp(1577960430, 9), "bin": Binary(b"\x00\x01\xff", 0x80),
     "code": Code("f()"), "cws": Code("g(y)", {"y": [1, {"z": None}]}), "min": MinKey(), "max": MaxKey(),
     "dec": Decimal128("-1.5E-20"), "doc": {"a": [], "": {}}, "arr": [1, "x", [2.5]]},
    {},
    {"only": [[], [[]], {"x": {"y": "z"}}]},
]
import ctypes
lib = ctypes.CDLL("libbson-1.0.so.0")
lib.bson_new_from_json.restype = ctypes.c_void_p
lib.bson_new_from_json.argtypes = [ctypes.c_char_p, ctypes.c_ssize_t, ctypes.c_void_p]
lib.bson_get_data.restype = ctypes.POINTER(ctypes.c_uint8)
lib.bson_get_data.argtypes = [ctypes.c_void_p]
lib.bson_destroy.argtypes = [ctypes.c_void_p]
err = ctypes.create_string_buffer(512)
b = lib.bson_new_from_json(b"""{"s": "x\\u00e9", "i": {"$numberInt": "-3"}, "l": {"$numberLong": "9000000000"},
  "d": {"$numberDouble": "-0.25"}, "t": true, "n": null, "o": {"$oid": "507f1f77bcf86cd799439011"},
  "dt": {"$date": {"$numberLong": "1577960430123"}}, "re": {"$regularExpression": {"pattern": "a", "options": "i"}},
  "ts": {"$timestamp": {"t": 5, "i": 6}}, "bin": {"$binary": {"base64": "AQID", "subType": "05"}},
  "code": {"$code": "f()"}, "cws": {"$code": "g", "$scope": {"k": 1}}, "min": {"$minKey": 1},
  "max": {"$maxKey": 1}, "dec": {"$numberDecimal": "12.5E+3"}, "a": [[], {"": "e"}]}""", -1, err)
assert b, "libbson refused the text"
n = ctypes.cast(b, ctypes.POINTER(ctypes.c_uint32))[1]
written = bytes(lib.bson_get_data(b)[:n])
lib.bson_destroy(b)
with open(sys.argv[1], "wb") as f:
    for d in docs: f.write(bson.encode(d))
    f.write(written)
)PY";

// Reads four bytes, low byte first, by starting at the highest: 0D 00 00 00 gives 13. The cast to
// uint8_t matters where char is signed, since a byte of 0xFF would otherwise widen to 0xFFFFFFFF
// and overwrite the bytes gathered before it. The caller makes sure that At + 4 is within the
// string.
uint32_t Le32(const std::string& Bytes, size_t At) {
  uint32_t n = 0;
  for (int k = 3; k >= 0; --k) n = n << 8 | static_cast<uint8_t>(Bytes[At + static_cast<size_t>(k)]);
  return n;
}

// BSON documents written one after another need no separator, since each begins with its own total
// length.
std::vector<std::string> SplitDocuments(const std::string& All) {
  std::vector<std::string> docs;
  size_t at = 0;
  while (at + 4 <= All.size()) {
    const uint32_t n = Le32(All, at);
    // The smallest document has 5 bytes, a length and a closing 0. Stopping below that also
    // prevents an endless loop, as a length of 0 would never move the position.
    if (n < 5) break;
    docs.push_back(All.substr(at, n));
    at += n;
  }
  return docs;
}

// python3-bson's documents and a libbson-written one.
TEST(JsonDeserializerBson, OracleDocumentsReadBackAndRewriteTheSameBytes) {
  testing::ScratchDir scratch;
  const std::string file = scratch.Path() + "/docs.bson";
  int status = 0;
  // The script writes its documents to the path it gets as its argument. If Python, a module or
  // libbson is missing, the status is not 0 and the script's output becomes the failure message.
  const std::string out = testing::RunPython(kBsonDocsScript, file, status);
  ASSERT_EQ(status, 0) << out;
  const std::vector<std::string> docs = SplitDocuments(ReadFile(file));
  // Three documents encoded by python3-bson and the one written by libbson. The count also shows
  // that the file was split at the right places.
  ASSERT_EQ(docs.size(), 4u);
  for (const std::string& doc : docs) {
    auto value = FromBSONBytes(doc);
    ASSERT_NE(value, nullptr);
    TJSONSerializer serializer;
    TMemoryStream again;
    serializer.ToBinary(*value, again);
    std::string bytes(static_cast<size_t>(again.GetSize()), '\0');
    // The stream stands at its end after ToBinary, so it must be set back before its bytes can be
    // read.
    again.SetPosition(0);
    again.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    // Comparing bytes is stricter than comparing trees: the order of the elements, the type bytes
    // and the difference between 32-bit and 64-bit integers all have to survive. Hex makes a
    // mismatch readable.
    EXPECT_EQ(testing::Hex(bytes), testing::Hex(doc));
  }
}

// Every prefix of a document fails, and every 4-byte field overwritten
// with a hostile length either fails with JSONException or reads; never
// anything else (ASan watches the reads and allocations).
TEST(JsonDeserializerBson, TruncatedAndCorruptedDocuments) {
  testing::ScratchDir scratch;
  const std::string file = scratch.Path() + "/docs.bson";
  int status = 0;
  const std::string out = testing::RunPython(kBsonDocsScript, file, status);
  ASSERT_EQ(status, 0) << out;
  // The first document holds the widest mix of types from python3-bson. With at(), an empty list
  // throws and fails the test instead of being read out of bounds.
  const std::string doc = SplitDocuments(ReadFile(file)).at(0);
  // Starts with the empty prefix and stops one byte short of the whole document, which would be
  // read without an error.
  for (size_t n = 0; n < doc.size(); ++n)
    EXPECT_EQ(Message([&] { FromBSONBytes(doc.substr(0, n)); }), "Invalid BSON") << n;
  const int64_t hostile[] = {0, -1, 0x7FFFFFFF};
  // Moves on by one byte at a time, so it reaches each length field without having to know where
  // it is. On the way it also overwrites type bytes, names and values.
  for (size_t at = 0; at + 4 <= doc.size(); ++at) {
    const uint32_t original = Le32(doc, at);
    // Besides the fixed values, the lengths one above and one below the real one are tried, which
    // put the end of an element or a document just one byte off. The cast to uint32_t below keeps
    // the low 32 bits, so an original 0 minus 1 is written as FF FF FF FF.
    for (int64_t v : {hostile[0], hostile[1], hostile[2], int64_t{original} + 1, int64_t{original} - 1}) {
      // Each attempt damages a fresh copy, so a failure reported for one offset comes from that
      // one change.
      std::string bad = doc;
      for (int k = 0; k < 4; ++k)
        bad[at + static_cast<size_t>(k)] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * k));
      try {
        // The result is dropped, because reading successfully is allowed too: a change inside a
        // number, for example, still leaves a valid document.
        FromBSONBytes(bad);
      } catch (const JSONException&) {
      } catch (const Exception& e) {
        // An unknown type byte is the only other refusal.
        EXPECT_NE(e.Message().find("Invalid Tag"), std::string::npos) << at << ": " << e.Message();
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Trees of every kind through the serializer and back.

TEST(JsonDeserializer, SerializerOutputReadsBackToTheSameText) {
  // One member for each kind of value. The test compares the first written text with the second
  // and not with this one, so the input may use spellings the serializer would not choose.
  const std::string text =
      "{\"s\":\"a\\\"\\\\\\/\\u0001\xC3\xA9\",\"n\":-1.5,\"i\":7,\"t\":true,\"z\":null,"
      "\"o\":{\"$oid\":\"0123456789ABCDEF01234567\"},\"l\":{\"$numberLong\":\"-9\"},"
      "\"d\":{\"$date\":\"2020-01-02 10:20:30.123\"},\"r\":{\"$regex\":\"^a\",\"$options\":\"i\"},"
      "\"ts\":{\"$timestamp\":{\"t\":1,\"i\":2}},\"b\":{\"$binary\":\"AAH/\",\"$type\":\"80\"},"
      "\"u\":{\"$undefined\":true},\"c\":{\"$code\":\"f()\"},"
      "\"cs\":{\"$code\":\"g\",\"$scope\":{\"y\":[1]}},\"mi\":{\"$minkey\":1},\"ma\":{\"$maxkey\":1},"
      "\"p\":{\"$ref\":\"coll\",\"$id\":\"0123456789ABCDEF01234567\"},"
      "\"dec\":{\"$numberDecimal\":\"-1.5E-20\"},\"a\":[[],{},[1,[2]]]}";
  TJSONDeserializer deserializer;
  auto tree = deserializer.FromText(text);
  ASSERT_NE(tree, nullptr);
  const std::string written = TextOf(*tree);
  auto again = deserializer.FromText(written);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(TextOf(*again), written);
  EXPECT_TRUE(deserializer.OwnsReader());
  // Kept just to compare addresses with later readers. It must not be used to reach the reader
  // after the deserializer has moved on to another one.
  TCustomJSONReader* textReader = deserializer.Reader();

  // Through BSON.
  TJSONSerializer serializer;
  TMemoryStream bson;
  serializer.ToBinary(*tree, bson);
  bson.SetPosition(0);
  auto fromBson = deserializer.FromBSON(bson);
  ASSERT_NE(fromBson, nullptr);
  EXPECT_NE(deserializer.Reader(), textReader);
  // Equal text after the trip through BSON shows that the binary form keeps each of these kinds
  // apart, including $undefined, the $ref pair and both forms of $code.
  EXPECT_EQ(TextOf(*fromBson), written);

  // The text reader is made again for text and then reused.
  auto third = deserializer.FromText(written);
  TCustomJSONReader* reused = deserializer.Reader();
  deserializer.FromText("[1]");
  // Two text reads in a row share one reader, while the change from text to BSON above replaced
  // it.
  EXPECT_EQ(deserializer.Reader(), reused);
}

TEST(JsonDeserializer, WideStringsAndLentReaders) {
  TJSONDeserializer deserializer;
  // With true as the third argument, both names and string values come out wide, which the checks
  // below test on one of each.
  auto tree = deserializer.FromText("{\"k\\u00e9\": [\"v\"]}", nullptr, true);
  auto& object = static_cast<TCRJSONObject&>(*tree);
  TCRJSONPair* pair = object.Pairs().GetItem(0);
  EXPECT_TRUE(pair->Name()->IsWide());
  EXPECT_EQ(pair->Name()->GetAsWideString(), WideString(u"k\u00e9"));
  auto* element = dynamic_cast<TCRJSONString*>(static_cast<TCRJSONArray*>(pair->Value())->Elements().GetItem(0));
  ASSERT_NE(element, nullptr);
  EXPECT_TRUE(element->IsWide());

  // A lent reader is read as it stands and left to its owner.
  TJSONTextReader reader;
  reader.SetText("[1] [2]");
  // With a lent reader the caller makes the BeginRead and EndRead calls itself. FromReader takes
  // one value and leaves the position behind it, so the second call goes on with [2].
  reader.BeginRead();
  EXPECT_EQ(TextOf(*deserializer.FromReader(reader)), "[1]");
  EXPECT_EQ(TextOf(*deserializer.FromReader(reader)), "[2]");
  // Lending lasts for the call: afterwards the deserializer no longer reports the lent reader as
  // its own.
  EXPECT_FALSE(deserializer.Reader() == &reader);
  reader.EndRead();
}

const std::map<std::string, const char*>& AcceptedNFiles() {
  // For example, [1,,2,] is read as [1,2], and two pairs without a comma between them are read as
  // two pairs.
  static constexpr char kCommas[] = "missing, repeated or trailing commas";
  // For example, "true false" gives true, and the rest of the text is never looked at.
  static constexpr char kAfterTop[] = "input after the top value is not read";
  static constexpr char kNumberText[] = "number text is gathered unchecked";
  static constexpr char kBareWords[] = "bare words are strings, literals in any case";
  static constexpr char kNameLexems[] = "any lexem in name position is a name (non-string keys)";
  static constexpr char kStringContent[] = "raw control characters and unknown or malformed escapes stay in strings";
  static constexpr char kUnchecked8Bit[] = "bytes of 128 and up are word characters; text is not checked as UTF-8";
  // Built once, on the first call. Any change in what the reader accepts has to be matched here,
  // as the suite test requires this list and the accepted files to be the same set. A name entered
  // twice would keep just its first rule.
  static const std::map<std::string, const char*> files = {
      {"n_array_1_true_without_comma.json", kCommas},
      {"n_array_a_invalid_utf8.json", kUnchecked8Bit},
      {"n_array_comma_after_close.json", kAfterTop},
      {"n_array_comma_and_number.json", kCommas},
      {"n_array_double_comma.json", kCommas},
      {"n_array_double_extra_comma.json", kCommas},
      {"n_array_extra_close.json", kAfterTop},
      {"n_array_extra_comma.json", kCommas},
      {"n_array_inner_array_no_comma.json", kCommas},
      {"n_array_invalid_utf8.json", kUnchecked8Bit},
      {"n_array_items_separated_by_semicolon.json", kNumberText},
      {"n_array_just_comma.json", kCommas},
      {"n_array_just_minus.json", kNumberText},
      {"n_array_missing_value.json", kCommas},
      {"n_array_number_and_comma.json", kCommas},
      {"n_array_number_and_several_commas.json", kCommas},
      {"n_incomplete_false.json", kBareWords},
      {"n_incomplete_null.json", kBareWords},
      {"n_incomplete_true.json", kBareWords},
      {"n_number_++.json", kNumberText},
      {"n_number_+1.json", kNumberText},
      {"n_number_+Inf.json", kNumberText},
      {"n_number_-01.json", kNumberText},
      {"n_number_-1.0..json", kNumberText},
      {"n_number_-2..json", kNumberText},
      {"n_number_-NaN.json", kNumberText},
      {"n_number_0.1.2.json", kNumberText},
      {"n_number_0.3e+.json", kNumberText},
      {"n_number_0.3e.json", kNumberText},
      {"n_number_0.e1.json", kNumberText},
      {"n_number_0_capital_E+.json", kNumberText},
      {"n_number_0_capital_E.json", kNumberText},
      {"n_number_0e+.json", kNumberText},
      {"n_number_0e.json", kNumberText},
      {"n_number_1.0e+.json", kNumberText},
      {"n_number_1.0e-.json", kNumberText},
      {"n_number_1.0e.json", kNumberText},
      {"n_number_1_000.json", kCommas},
      {"n_number_1eE2.json", kNumberText},
      {"n_number_2.e+3.json", kNumberText},
      {"n_number_2.e-3.json", kNumberText},
      {"n_number_2.e3.json", kNumberText},
      {"n_number_9.e+.json", kNumberText},
      {"n_number_Inf.json", kBareWords},
      {"n_number_NaN.json", kBareWords},
      {"n_number_U+FF11_fullwidth_digit_one.json", kUnchecked8Bit},
      {"n_number_expression.json", kNumberText},
      {"n_number_hex_1_digit.json", kNumberText},
      {"n_number_hex_2_digits.json", kNumberText},
      {"n_number_infinity.json", kBareWords},
      {"n_number_invalid+-.json", kNumberText},
      {"n_number_invalid-negative-real.json", kNumberText},
      {"n_number_invalid-utf-8-in-bigger-int.json", kNumberText},
      {"n_number_invalid-utf-8-in-exponent.json", kNumberText},
      {"n_number_invalid-utf-8-in-int.json", kNumberText},
      {"n_number_minus_infinity.json", kNumberText},
      {"n_number_minus_sign_with_trailing_garbage.json", kNumberText},
      {"n_number_minus_space_1.json", kCommas},
      {"n_number_neg_int_starting_with_zero.json", kNumberText},
      {"n_number_neg_real_without_int_part.json", kNumberText},
      {"n_number_neg_with_garbage_at_end.json", kNumberText},
      {"n_number_real_garbage_after_e.json", kNumberText},
      {"n_number_real_with_invalid_utf8_after_e.json", kNumberText},
      {"n_number_real_without_fractional_part.json", kNumberText},
      {"n_number_with_alpha.json", kNumberText},
      {"n_number_with_alpha_char.json", kNumberText},
      {"n_number_with_leading_zero.json", kNumberText},
      {"n_object_bad_value.json", kBareWords},
      {"n_object_lone_continuation_byte_in_key_and_trailing_comma.json", kCommas},
      {"n_object_non_string_key.json", kNameLexems},
      {"n_object_several_trailing_commas.json", kCommas},
      {"n_object_trailing_comma.json", kCommas},
      {"n_object_trailing_comment.json", kAfterTop},
      {"n_object_trailing_comment_open.json", kAfterTop},
      {"n_object_trailing_comment_slash_open.json", kAfterTop},
      {"n_object_trailing_comment_slash_open_incomplete.json", kAfterTop},
      {"n_object_two_commas_in_a_row.json", kCommas},
      {"n_object_unquoted_key.json", kNameLexems},
      {"n_object_with_trailing_garbage.json", kAfterTop},
      {"n_string_1_surrogate_then_escape_u.json", kStringContent},
      {"n_string_1_surrogate_then_escape_u1.json", kStringContent},
      {"n_string_1_surrogate_then_escape_u1x.json", kStringContent},
      {"n_string_accentuated_char_no_quotes.json", kUnchecked8Bit},
      {"n_string_backslash_00.json", kStringContent},
      {"n_string_escape_x.json", kStringContent},
      {"n_string_escaped_ctrl_char_tab.json", kStringContent},
      {"n_string_escaped_emoji.json", kStringContent},
      {"n_string_incomplete_escaped_character.json", kStringContent},
      {"n_string_incomplete_surrogate.json", kStringContent},
      {"n_string_incomplete_surrogate_escape_invalid.json", kStringContent},
      {"n_string_invalid-utf-8-in-escape.json", kUnchecked8Bit},
      {"n_string_invalid_backslash_esc.json", kStringContent},
      {"n_string_invalid_unicode_escape.json", kStringContent},
      {"n_string_invalid_utf8_after_escape.json", kUnchecked8Bit},
      {"n_string_single_string_no_double_quotes.json", kBareWords},
      {"n_string_unescaped_ctrl_char.json", kStringContent},
      {"n_string_unescaped_newline.json", kStringContent},
      {"n_string_unescaped_tab.json", kStringContent},
      {"n_string_unicode_CapitalU.json", kStringContent},
      {"n_string_with_trailing_garbage.json", kAfterTop},
      {"n_structure_U+2060_word_joined.json", kUnchecked8Bit},
      {"n_structure_array_trailing_garbage.json", kAfterTop},
      {"n_structure_array_with_extra_array_close.json", kAfterTop},
      {"n_structure_ascii-unicode-identifier.json", kUnchecked8Bit},
      {"n_structure_capitalized_True.json", kBareWords},
      {"n_structure_close_unopened_array.json", kAfterTop},
      {"n_structure_double_array.json", kAfterTop},
      {"n_structure_incomplete_UTF8_BOM.json", kUnchecked8Bit},
      {"n_structure_lone-invalid-utf-8.json", kUnchecked8Bit},
      {"n_structure_number_with_trailing_garbage.json", kAfterTop},
      {"n_structure_object_followed_by_closing_object.json", kAfterTop},
      {"n_structure_object_with_trailing_garbage.json", kAfterTop},
      {"n_structure_single_eacute.json", kUnchecked8Bit},
      {"n_structure_trailing_#.json", kAfterTop},
      {"n_structure_unicode-identifier.json", kUnchecked8Bit},
      {"n_structure_whitespace_U+2060_word_joiner.json", kUnchecked8Bit},
  };
  return files;
}

}  // namespace
}  // namespace tavrin::json
