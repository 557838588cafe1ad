// The BSON writer through the serializer: the byte layouts of single
// elements, a document of every kind compared byte for byte with
// python3-bson's encoder and checked by libbson's bson_validate, and trees
// that cannot be written failing before the caller's stream is touched.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/clr_exceptions.h"
#include "base/rtl_exception.h"
#include "base/rtl_streams.h"
#include "json/json_binary_writer.h"
#include "json/json_serializer.h"
#include "json/json_test_util.h"
#include "json/json_text.h"

namespace tavrin::json {
namespace {

// Builds objects member by member, each value created under its pair.
class Doc {
 public:
  // Only a reference is kept, so the object has to outlive the Doc. A temporary Doc around a
  // longer-lived object is fine.
  explicit Doc(TCRJSONObject& Object) : object_(Object) {}
  // Args go on to the constructor of the value, as in Add<TCRJSONNumber>("n", "7", jtInt32). The
  // returned reference lets the test set the value afterwards; the tree keeps ownership.
  template <class T, class... A>
  T& Add(const std::string& Name, A&&... Args) {
    return testing::Add<T>(object_, Name, std::forward<A>(Args)...);
  }

 private:
  TCRJSONObject& object_;
};

using testing::Int;

// Each call writes into a new stream, so the hex text holds this document and nothing else.
std::string Bson(TCRJSONValue& Root) {
  TMemoryStream stream;
  TJSONSerializer().ToBinary(Root, stream);
  return testing::Hex(stream.ToBytes());
}

TEST(JsonBinaryWriter, ElementLayouts) {
  struct Case {
    const char* what;
    std::function<void(Doc&)> build;
    const char* hex;
  };
  // The hex strings are split by field: total length, type, name with its NUL, value, closing 00.
  // Lengths are little-endian and count themselves: the int32 case is 4 + 1 + 2 + 4 + 1 = 12,
  // hence 0c000000. For the array the inner document is 4 + 1 + 2 + 1 + 1 = 9 bytes, with its
  // index "0" as the name, and the outer one 4 + 1 + 2 + 9 + 1 = 17.
  const Case cases[] = {
      {"empty document", [](Doc&) {}, "0500000000"},
      {"int32", [](Doc& d) { d.Add<TCRJSONInt32>("a").SetValue(1); }, "0c000000" "10" "6100" "01000000" "00"},
      {"array of true",
       [](Doc& d) {
         auto& a = d.Add<TCRJSONArray>("a");
         // The array takes the element over, and the element is created with that array as its
         // parent.
         a.AddElement(std::make_unique<TCRJSONBoolean>(&a, true));
       },
       "11000000" "04" "6100" "09000000" "08" "3000" "01" "00" "00"},
      {"string", [](Doc& d) { d.Add<TCRJSONAnsiString>("s", "ab"); }, "0f000000" "02" "7300" "03000000616200" "00"},
      {"int64 number", [](Doc& d) { d.Add<TCRJSONNumber>("n", "3000000000", jtInt64); },
       "10000000" "12" "6e00" "005ed0b200000000" "00"},
      {"int32 number", [](Doc& d) { d.Add<TCRJSONNumber>("n", "7", jtInt32); }, "0c000000" "10" "6e00" "07000000" "00"},
      // The reader's integers are of kind int32 whatever their value: one
      // beyond 32 bits takes the 64 it needs.
      {"int32-kind number beyond 32 bits", [](Doc& d) { d.Add<TCRJSONNumber>("n", "3000000000", jtInt32); },
       "10000000" "12" "6e00" "005ed0b200000000" "00"},
      {"int32-kind number below -2^31", [](Doc& d) { d.Add<TCRJSONNumber>("n", "-2147483649", jtInt32); },
       "10000000" "12" "6e00" "ffffff7fffffffff" "00"},
      {"small number of kind int64", [](Doc& d) { d.Add<TCRJSONNumber>("n", "7", jtInt64); },
       "10000000" "12" "6e00" "0700000000000000" "00"},
      {"double number, comma too", [](Doc& d) { d.Add<TCRJSONNumber>("n", "1,5", jtDouble); },
       "10000000" "01" "6e00" "000000000000f83f" "00"},
      {"day after the epoch", [](Doc& d) { d.Add<TCRJSONDateTime>("d").SetValue(EncodeDate(1970, 1, 2)); },
       "10000000" "09" "6400" "005c260500000000" "00"},
      {"day before the epoch", [](Doc& d) { d.Add<TCRJSONDateTime>("d").SetValue(EncodeDate(1969, 12, 31)); },
       "10000000" "09" "6400" "00a4d9faffffffff" "00"},
      {"noon before the epoch",
       [](Doc& d) { d.Add<TCRJSONDateTime>("d").SetValue(EncodeDateTime(1969, 12, 31, 12, 0, 0, 0)); },
       "10000000" "09" "6400" "00d26cfdffffffff" "00"},  // -43200000
      {"timestamp",
       [](Doc& d) {
         // The bytes hold the increment 2 before the time 1, the reverse of the order in which
         // they are set here.
         auto& t = d.Add<TCRJSONTimestamp>("t");
         t.SetTime(Int(1));
         t.SetIncrement(Int(2));
       },
       "10000000" "11" "7400" "0200000001000000" "00"},
      {"binary subtype 128",
       [](Doc& d) {
         // The value is the data length 3, then the subtype as one byte, 128 = 80, then the data:
         // 4 + 1 + 2 + 4 + 1 + 3 + 1 = 16 bytes in all.
         auto& b = d.Add<TCRJSONBinary>("b");
         b.SetSubtype(Int(128));
         auto data = std::make_unique<TCRJSONBytes>(nullptr);
         data->SetValue({1, 2, 3});
         b.SetData(std::move(data));
       },
       "10000000" "05" "6200" "0300000080010203" "00"},
  };
  for (const Case& c : cases) {
    // Every case gets a root of its own, so no member is carried over into the next length.
    TCRJSONObject root(nullptr);
    Doc doc(root);
    c.build(doc);
    EXPECT_EQ(Bson(root), c.hex) << c.what;
  }
  // The same double whatever the locale's decimal separator.
  const testing::CommaLocale locale;
  // Without a working comma locale the check below would pass without proving anything, so the
  // test stops here instead.
  ASSERT_TRUE(locale.Ok());
  TCRJSONObject root(nullptr);
  // The text uses a point while the locale expects a comma. A conversion that follows the locale
  // would stop at the point and lose the .5.
  Doc(root).Add<TCRJSONNumber>("n", "1.5", jtDouble);
  EXPECT_EQ(Bson(root), "10000000" "01" "6e00" "000000000000f83f" "00");
}

// A document of every kind python3-bson can encode, in its order.
TEST(JsonBinaryWriter, EveryKindMatchesPythonBsonAndPassesLibbsonValidation) {
  // Members must be added in the same order as in the Python document below, since the two
  // encodings are compared byte for byte. A new kind has to go into both lists at the same place.
  TCRJSONObject root(nullptr);
  Doc d(root);
  d.Add<TCRJSONAnsiString>("str", "h\xC3\xA9llo");
  d.Add<TCRJSONWideString>("wide", "\xE2\x82\xAC");
  d.Add<TCRJSONInt32>("i32").SetValue(-7);
  d.Add<TCRJSONInt64>("i64").SetValue(1234567890123LL);
  d.Add<TCRJSONDouble>("dbl").SetValue(0.1);
  // These three hold their number as text, and the kind passed with it decides the BSON type:
  // int32, int64 and double, as the script's 42, Int64 and 2.5 demand.
  d.Add<TCRJSONNumber>("n32", "42", jtInt32);
  d.Add<TCRJSONNumber>("n64", "-9000000000", jtInt64);
  d.Add<TCRJSONNumber>("ndbl", "2.5", jtDouble);
  d.Add<TCRJSONBoolean>("t", true);
  d.Add<TCRJSONBoolean>("f", false);
  d.Add<TCRJSONNull>("nul");
  d.Add<TCRJSONObjectId>("oid").SetValue(HexToObjectId("507f1f77bcf86cd799439011"));
  // The last argument is in milliseconds; Python's datetime takes microseconds, so 456 here is
  // 456000 there.
  d.Add<TCRJSONDateTime>("dt").SetValue(EncodeDateTime(2020, 1, 2, 10, 20, 30, 456));
  // Noon on the last day before the epoch gives a negative time, which goes wrong easily when day
  // and time of day are joined with the wrong sign.
  d.Add<TCRJSONDateTime>("old").SetValue(EncodeDateTime(1969, 12, 31, 12, 0, 0, 0));
  auto& code = d.Add<TCRJSONJavaCode>("code");
  code.SetCode(std::make_unique<TCRJSONAnsiString>(nullptr, "function(){}"));
  auto& scoped = d.Add<TCRJSONJavaScopeCode>("scoped");
  scoped.SetCode(std::make_unique<TCRJSONAnsiString>(nullptr, "x+1"));
  // The scope object has to be set before the next line, which fills it through Scope().
  scoped.SetScope(std::make_unique<TCRJSONObject>(nullptr));
  Doc(*scoped.Scope()).Add<TCRJSONInt32>("x").SetValue(1);
  auto& regex = d.Add<TCRJSONRegex>("re");
  regex.SetPattern(std::make_unique<TCRJSONAnsiString>(nullptr, "^a/b"));
  regex.SetOptions(std::make_unique<TCRJSONAnsiString>(nullptr, "i"));
  auto& stamp = d.Add<TCRJSONTimestamp>("ts");
  stamp.SetTime(Int(1700000000));
  stamp.SetIncrement(Int(5));
  auto& binary = d.Add<TCRJSONBinary>("bin");
  // Subtype 4 with exactly 16 bytes, matching bytes(range(16)) in the script.
  binary.SetSubtype(Int(4));
  auto data = std::make_unique<TCRJSONBytes>(nullptr);
  data->SetValue({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  binary.SetData(std::move(data));
  d.Add<TCRJSONMinKey>("min");
  d.Add<TCRJSONMaxKey>("max");
  d.Add<TCRJSONDecimal128>("dec").SetStringValue("-1.5E-7");
  auto& nested = d.Add<TCRJSONObject>("obj");
  auto& list = Doc(nested).Add<TCRJSONArray>("list");
  list.AddElement(std::make_unique<TCRJSONAnsiString>(&list, "a"));
  // An empty array inside an array checks that a nested length is right even with no elements.
  list.AddElement(std::make_unique<TCRJSONArray>(&list));
  // No value is set: the double is expected to start as 0.0, the last entry of the script's list.
  list.AddElement(std::make_unique<TCRJSONDouble>(&list));

  testing::ScratchDir dir;
  TMemoryStream stream;
  TJSONSerializer().ToBinary(root, stream);
  const TBytes bytes = stream.ToBytes();
  // The string is built from a range, not from a C string, because BSON is full of zero bytes that
  // would cut it short.
  const std::string file = dir.Write("doc.bson", std::string(bytes.begin(), bytes.end()));
  // The comparison comes first and prints both encodings in hex when they differ; libbson then
  // judges the same bytes on its own. The ctypes declarations are needed: without a restype the
  // returned pointer would be taken for an int and could lose its upper half. The script says ok
  // only after both checks have passed.
  const char* script = R"(
import ctypes, datetime, sys
import bson
from bson.son import SON
from bson import Int64, ObjectId, Code, Regex, Timestamp, Binary, MinKey, MaxKey, Decimal128
utc = datetime.timezone.utc
doc = SON([
    ('str', 'h\u00e9llo'), ('wide', '\u20ac'), ('i32', -7), ('i64', Int64(1234567890123)), ('dbl', 0.1),
    ('n32', 42), ('n64', Int64(-9000000000)), ('ndbl', 2.5), ('t', True), ('f', False), ('nul', None),
    ('oid', ObjectId('507f1f77bcf86cd799439011')),
    ('dt', datetime.datetime(2020, 1, 2, 10, 20, 30, 456000, tzinfo=utc)),
    ('old', datetime.datetime(1969, 12, 31, 12, 0, 0, tzinfo=utc)),
    ('code', Code('function(){}')), ('scoped', Code('x+1', SON([('x', 1)]))),
    ('re', Regex('^a/b', 'i')), ('ts', Timestamp(1700000000, 5)), ('bin', Binary(bytes(range(16)), 4)),
    ('min', MinKey()), ('max', MaxKey()), ('dec', Decimal128('-1.5E-7')),
    ('obj', SON([('list', ['a', [], 0.0])])),
])
ours = open(sys.argv[1], 'rb').read()
theirs = bson.encode(doc)
if ours != theirs:
    print('ours  ', ours.hex()); print('theirs', theirs.hex()); sys.exit(1)
lib = ctypes.CDLL('libbson-1.0.so.0')
lib.bson_new_from_data.restype = ctypes.c_void_p
lib.bson_new_from_data.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
lib.bson_validate.restype = ctypes.c_bool
lib.bson_validate.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_size_t)]
lib.bson_destroy.argtypes = [ctypes.c_void_p]
b = lib.bson_new_from_data(ours, len(ours))
assert b, 'libbson refused the document'
offset = ctypes.c_size_t(0)
ok = lib.bson_validate(b, 1 | 32, ctypes.byref(offset))  # UTF-8, no NUL inside strings
lib.bson_destroy(b)
assert ok, 'bson_validate failed at %d' % offset.value
print('ok')
)";
  EXPECT_TRUE(testing::PythonSaysOk(script, file));
}

// A failure halfway through writing would leave the caller with a torn document, so the error has
// to come up before the first byte goes out.
TEST(JsonBinaryWriter, TreesThatCannotBeWrittenLeaveTheStreamAlone) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<TCRJSONValue>()> build;
    const char* message;
  };
  // Wraps the usual case, a root object filled through a Doc. Cases with another root or a pair
  // without a value build their tree themselves.
  auto object = [](std::function<void(Doc&)> fill) {
    auto root = std::make_unique<TCRJSONObject>(nullptr);
    Doc doc(*root);
    fill(doc);
    return root;
  };
  // The first number is 2^63, one more than an int64 can hold, and 1e400 is beyond the largest
  // double, about 1.8e308. The number kinds share the text "Invalid Number", while the other bad
  // values give "Invalid value". Texts with a NUL are built with an explicit length, as a plain
  // literal would end at the NUL.
  const Case cases[] = {
      {"integer beyond 64 bits",
       [&] { return object([](Doc& d) { d.Add<TCRJSONNumber>("n", "9223372036854775808", jtInt32); }); },
       "Invalid Number"},
      {"no integer", [&] { return object([](Doc& d) { d.Add<TCRJSONNumber>("n", "1.5", jtInt64); }); },
       "Invalid Number"},
      {"no double", [&] { return object([](Doc& d) { d.Add<TCRJSONNumber>("n", "1.5x", jtDouble); }); },
       "Invalid Number"},
      {"double beyond its range", [&] { return object([](Doc& d) { d.Add<TCRJSONNumber>("n", "1e400", jtDouble); }); },
       "Invalid Number"},
      {"inexact decimal128", [&] { return object([](Doc& d) { d.Add<TCRJSONDecimal128>("x").SetStringValue("12x"); }); },
       "Invalid value"},
      {"name holding NUL", [&] { return object([](Doc& d) { d.Add<TCRJSONNull>(std::string("a\0b", 3)); }); },
       "Invalid value"},
      {"regex holding NUL",
       [&] {
         return object([](Doc& d) {
           auto& r = d.Add<TCRJSONRegex>("r");
           // Pattern and options are written as NUL-terminated strings in BSON, so a NUL inside
           // the pattern would end it early and shift everything behind it.
           r.SetPattern(std::make_unique<TCRJSONAnsiString>(nullptr, std::string("a\0", 2)));
           r.SetOptions(std::make_unique<TCRJSONAnsiString>(nullptr, ""));
         });
       },
       "Invalid value"},
      {"binary without data", [&] { return object([](Doc& d) { d.Add<TCRJSONBinary>("b").SetSubtype(Int(0)); }); },
       "Invalid value"},
      {"member without value",
       [&] {
         auto root = std::make_unique<TCRJSONObject>(nullptr);
         // The pair is in the object but nobody sets its value, so the writer meets a member with
         // nothing to write.
         root->AddPair(std::make_unique<TCRJSONPair>(root.get(), "a", false));
         return root;
       },
       "Invalid value"},
      {"string at the root", [] { return std::make_unique<TCRJSONAnsiString>(nullptr, "x"); }, "Invalid value"},
      {"bytes as an element",
       [] {
         auto root = std::make_unique<TCRJSONArray>(nullptr);
         // A bytes value has a place only as the data of a binary. As an element of its own it has
         // no BSON type, which the writer reports with the value's tag.
         root->AddElement(std::make_unique<TCRJSONBytes>(root.get()));
         return std::unique_ptr<TCRJSONValue>(std::move(root));
       },
       "Internal error in TJSONBinaryWriter.WriteTag.\r\nInvalid Value.Tag: 23"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TCRJSONValue> root = c.build();
    TMemoryStream stream;
    // The stream already holds four bytes and stands behind them, so output appended before the
    // failure would show up in the last check.
    stream.WriteBuffer("keep", 4);
    try {
      TJSONSerializer().ToBinary(*root, stream);
      // This records the failure without leaving the loop, so the stream is still checked and the
      // other cases still run.
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message) << c.what;
    }
    // Runs whether or not the exception came, and compares the whole content, so added as well as
    // overwritten bytes are found.
    EXPECT_EQ(testing::Hex(stream.ToBytes()), testing::Hex(std::string("keep"))) << c.what;
  }
  TJSONBinaryWriter writer;
  TCRJSONBytes bytes(nullptr);
  try {
    // Called directly, the size calculation has to refuse the same value under its own name.
    // Through the serializer the array case above shows the text of WriteTag instead.
    writer.CalcSize(bytes);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Internal error in TJSONBinaryWriter.CalcSize.\r\nInvalid Value.Tag: 23");
  }
}

}  // namespace
}  // namespace tavrin::json
