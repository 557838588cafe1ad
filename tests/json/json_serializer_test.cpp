// The serializer's walk in text form: members, arrays and every composite
// kind, values' own text, reuse of the writer across calls and streams, and
// python3-bson's json_util reading the extended-JSON forms it shares.
#include <gtest/gtest.h>

#include <string>

#include "base/clr_exceptions.h"
#include "base/rtl_streams.h"
#include "json/json_serializer.h"
#include "json/json_test_util.h"
#include "json/json_text.h"

namespace tavrin::json {
namespace {

using testing::Add;
using testing::Int;
using testing::Text;

// A single serializer writes the root, t, names and composites trees in turn, so state left behind
// by one call would show in the text of the next. Members come out in the order they were added,
// with no blanks between tokens.
TEST(JsonSerializer, WritesTreesAsCompactText) {
  TCRJSONObject root(nullptr);
  Add<TCRJSONAnsiString>(root, "a", "x");
  auto& b = Add<TCRJSONArray>(root, "b");
  b.AddElement(Int(1));
  // This element is built with the array as its parent while Int(1) above has none; both are
  // written alike.
  b.AddElement(std::make_unique<TCRJSONNull>(&b));
  TJSONSerializer serializer;
  EXPECT_EQ(serializer.ToText(root), "{\"a\":\"x\",\"b\":[1,null]}");

  TCRJSONObject t(nullptr);
  auto& stamp = Add<TCRJSONTimestamp>(t, "t");
  stamp.SetTime(Int(1));
  stamp.SetIncrement(Int(2));
  EXPECT_EQ(serializer.ToText(t), "{\"t\":{\"$timestamp\":{\"t\":1,\"i\":2}}}");

  // A 64-bit value keeps its type in text through the $numberLong wrapper with quoted digits,
  // while the 32-bit 1 in the array above is a bare number.
  TCRJSONInt64 seven(nullptr);
  seven.SetValue(7);
  EXPECT_EQ(seven.GetAsString(), "{\"$numberLong\":\"7\"}");
  EXPECT_EQ(TCRJSONBoolean(nullptr, true).GetAsString(), "true");
  EXPECT_EQ(TCRJSONAnsiString(nullptr, "a\"b").GetAsString(), "a\"b");  // its own text
  EXPECT_EQ(TCRJSONObject(nullptr).GetAsString(), "{}");
  EXPECT_EQ(TCRJSONArray(nullptr).GetAsString(), "[]");

  TCRJSONObject names(nullptr);
  // Unlike GetAsString on a lone string, the serializer escapes quotes, in the member name as well
  // as in the value: q" comes out as q\".
  Add<TCRJSONAnsiString>(names, "q\"", "v\"");
  EXPECT_EQ(serializer.ToText(names), "{\"q\\\"\":\"v\\\"\"}");

  TCRJSONObject composites(nullptr);
  auto& regex = Add<TCRJSONRegex>(composites, "r");
  // The slash in a pattern is written as \/, so a/b becomes a\/b in the expected text.
  regex.SetPattern(Text("a/b"));
  regex.SetOptions(Text("i"));
  auto& pointer = Add<TCRJSONDBPointer>(composites, "p");
  pointer.SetRef(Text("co\"ll"));
  // The id object has to be set before GetId() is dereferenced on the next line to fill it.
  pointer.SetId(std::make_unique<TCRJSONObjectId>(nullptr));
  // The hex digits go in as lower case and come out as upper case, 0a0b as 0A0B, because the value
  // is held as bytes.
  pointer.GetId()->SetValue(HexToObjectId("000102030405060708090a0b"));
  auto& code = Add<TCRJSONJavaCode>(composites, "c");
  code.SetCode(Text("f()"));
  auto& scoped = Add<TCRJSONJavaScopeCode>(composites, "s");
  scoped.SetCode(Text("g()"));
  // The scope must exist before Scope() is dereferenced below to add x. The code member c gets no
  // scope, and its text then has no $scope.
  scoped.SetScope(std::make_unique<TCRJSONObject>(nullptr));
  Add<TCRJSONInt32>(*scoped.Scope(), "x").SetValue(3);
  Add<TCRJSONDecimal128>(composites, "d").SetStringValue("1.5");
  Add<TCRJSONUndefined>(composites, "u");
  EXPECT_EQ(serializer.ToText(composites),
            "{\"r\":{\"$regex\":\"a\\/b\",\"$options\":\"i\"},"
            "\"p\":{\"$ref\":\"co\\\"ll\",\"$id\":{\"$oid\":\"000102030405060708090A0B\"}},"
            "\"c\":{\"$code\":\"f()\"},"
            "\"s\":{\"$code\":\"g()\",\"$scope\":{\"x\":3}},"
            "\"d\":{\"$numberDecimal\":\"1.5\"},"
            "\"u\":{\"$undefined\":true}}");

  // A member without a value, or a composite without a child, has no text.
  TCRJSONObject broken(nullptr);
  broken.AddPair(std::make_unique<TCRJSONPair>(&broken, "a", false));
  EXPECT_THROW(serializer.ToText(broken), JSONException);
  EXPECT_THROW(serializer.ToText(TCRJSONRegex(nullptr)), JSONException);
}

// The serializer keeps its writer between calls of the same kind, which makes pointer identity the
// check here, and it must let go of a caller's stream before the call returns.
TEST(JsonSerializer, KeepsOneWriterPerKindAndNeverACallersStream) {
  TCRJSONObject root(nullptr);
  Add<TCRJSONInt32>(root, "a").SetValue(1);
  TJSONSerializer serializer;
  EXPECT_EQ(serializer.ToText(root), "{\"a\":1}");
  TCustomJSONWriter* first = serializer.Writer();
  EXPECT_EQ(serializer.ToText(root), "{\"a\":1}");
  EXPECT_EQ(serializer.Writer(), first);

  {
    TMemoryStream stream;
    serializer.ToBinary(root, stream);
    // In BSON, {"a":1} takes 12 bytes: 4 for the length, 1 for the type, 2 for the name with its
    // zero byte, 4 for the int32 and 1 for the end marker.
    EXPECT_EQ(stream.Size(), 12);
    EXPECT_STREQ(serializer.Writer()->ClassName(), "TJSONBinaryWriter");
    // The stream is destroyed at the end of this block while the writer lives on, so a pointer
    // kept here would dangle.
    EXPECT_EQ(static_cast<TJSONStreamWriter*>(serializer.Writer())->Stream(), nullptr);
  }
  {
    TMemoryStream stream;
    // The 11 old bytes are longer than the 7 bytes of output, so a plain overwrite from the start
    // would leave "tent" behind and an append would keep the old text in front. The exact
    // comparison below rules out both.
    stream.WriteBuffer("old content", 11);
    serializer.ToStream(root, stream);
    const TBytes bytes = stream.ToBytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "{\"a\":1}");
  }
  EXPECT_EQ(serializer.ToText(root), "{\"a\":1}");  // after the caller's stream is gone
}

// json_util reads back the forms both dialects share.
TEST(JsonSerializer, PythonJsonUtilReadsTheSharedExtendedForms) {
  TCRJSONObject root(nullptr);
  Add<TCRJSONObjectId>(root, "oid").SetValue(HexToObjectId("507f1f77bcf86cd799439011"));
  // The value lies below the 32-bit minimum of -2147483648, so the script can check that BSON
  // stores it as int64: byte 4 of the encoded document, right after the length, is the element
  // type 0x12.
  Add<TCRJSONInt64>(root, "long").SetValue(-9000000000LL);
  auto& regex = Add<TCRJSONRegex>(root, "re");
  // The slash and the quote both need escaping in the text, and json_util has to undo both.
  regex.SetPattern(Text("^a/b\"c"));
  regex.SetOptions(Text("im"));
  auto& stamp = Add<TCRJSONTimestamp>(root, "ts");
  stamp.SetTime(Int(1700000000));
  stamp.SetIncrement(Int(7));
  Add<TCRJSONDecimal128>(root, "dec").SetStringValue("-1.5E-7");
  // For subtype 0 json_util may hand back plain bytes without a subtype attribute, which is why
  // the script reads it with a default of 0.
  for (int subtype : {0, 5, 9}) {
    auto& binary = Add<TCRJSONBinary>(root, "bin" + std::to_string(subtype));
    binary.SetSubtype(Int(subtype));
    auto data = std::make_unique<TCRJSONBytes>(nullptr);
    data->SetValue({0xFF, 0x00, 0x7F, 0x80, 0x01});
    binary.SetData(std::move(data));
  }
  testing::ScratchDir dir;
  // The folder object is declared before the file is written and outlives the Python run below.
  const std::string file = dir.Write("doc.json", TJSONSerializer().ToText(root));
  // The script prints ok after its last assert; a failed assert exits with a nonzero status and
  // leaves its traceback in the output.
  const char* script = R"(
import sys
import bson
from bson import json_util, ObjectId, Int64, Regex, Timestamp, Decimal128, Binary
doc = json_util.loads(open(sys.argv[1], encoding='utf-8').read())
assert doc['oid'] == ObjectId('507f1f77bcf86cd799439011'), doc['oid']
# Beyond 32 bits a plain number (the relaxed form), which BSON holds as int64.
assert doc['long'] == -9000000000 and bson.encode({'x': doc['long']})[4] == 0x12, repr(doc['long'])
r = doc['re']
r = r if isinstance(r, Regex) else Regex.from_native(r)
assert r.pattern == '^a/b"c', r.pattern
assert r.flags in ('im', 2 | 8), r.flags
assert doc['ts'] == Timestamp(1700000000, 7), doc['ts']
assert doc['dec'] == Decimal128('-1.5E-7'), doc['dec']
for subtype in (0, 5, 9):
    b = doc['bin%d' % subtype]
    assert bytes(b) == bytes([0xff, 0, 0x7f, 0x80, 1]), b
    assert getattr(b, 'subtype', 0) == subtype, (b, subtype)
print('ok')
)";
  EXPECT_TRUE(testing::PythonSaysOk(script, file));
}

}  // namespace
}  // namespace tavrin::json
