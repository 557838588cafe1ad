// Objects to JSON and back: a sample tree survives the round trip (and
// Python reads the text), the text and tree mappers refuse malformed and
// misshapen input without returning anything partial, ValueToVariant keeps
// every type code within its range, and the serializer writes each kind as
// a reader expects it (unsigned values never negative, texts escaped).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/clr_exceptions.h"
#include "json/json_deserializer.h"
#include "json/json_object_mapper.h"
#include "json/json_object_serializer.h"
#include "json/json_test_util.h"

namespace tavrin::json {
namespace {

// Used both as the list item and as the single child, so the same class is mapped along two
// routes.
class TLine : public TSerializedObject {
  TAVRIN_CLASS(TLine, TSerializedObject)
  int32_t Id = 0;
  std::string Name;
};

// Enumerations are written as their ordinal, so Dark becomes 2 in the JSON and reordering the
// names would change the expected text.
enum class TShade : uint8_t { Light, Mid, Dark };

// One property per kind that can be written and read back. The constructor creates Lines, since
// the mapper cannot create a list by itself; the other pointers start as nil.
class TOrder : public TSerializedObject {
  TAVRIN_CLASS(TOrder, TSerializedObject)
  TOrder() : Lines(std::make_unique<TSerializedList>(TSerializedObjectClass::Of<TLine>())) {}

  int32_t Count = 0;
  uint32_t Big = 0;
  int64_t Long = 0;
  double Ratio = 0;
  TDateTime Born = 0;
  bool Flag = false;
  TShade Shade = TShade::Light;
  std::string Title;
  WideString Wide;
  std::vector<int32_t> Ints;
  std::vector<double> Doubles;
  std::vector<int64_t> Longs;
  // The elements are written as plain day numbers, unlike the single date in Born, which becomes
  // an ISO text.
  std::vector<TDateTime> Dates;
  std::unique_ptr<IntegerNullable> NInt;
  std::unique_ptr<DoubleNullable> NDouble;
  std::unique_ptr<BooleanNullable> NBool;
  std::unique_ptr<StringNullable> NText;
  std::unique_ptr<DateTimeNullable> NWhen;
  std::unique_ptr<TIntArrNullable> NCodes;
  std::unique_ptr<TStringList> Tags;
  std::unique_ptr<TSerializedList> Lines;
  std::unique_ptr<TLine> Main;
};

// Registration order is also the order of the members in the JSON text, and several tests compare
// that text exactly.
TAVRIN_PUBLISHED(TLine, Id);
TAVRIN_PUBLISHED(TLine, Name);
TAVRIN_PUBLISHED(TOrder, Count);
TAVRIN_PUBLISHED(TOrder, Big);
TAVRIN_PUBLISHED(TOrder, Long);
TAVRIN_PUBLISHED(TOrder, Ratio);
TAVRIN_PUBLISHED_DATETIME(TOrder, Born);
TAVRIN_PUBLISHED(TOrder, Flag);
TAVRIN_PUBLISHED(TOrder, Shade);
TAVRIN_PUBLISHED(TOrder, Title);
TAVRIN_PUBLISHED(TOrder, Wide);
TAVRIN_PUBLISHED(TOrder, Ints);
TAVRIN_PUBLISHED(TOrder, Doubles);
TAVRIN_PUBLISHED(TOrder, Longs);
TAVRIN_PUBLISHED_DATETIME(TOrder, Dates);
TAVRIN_PUBLISHED(TOrder, NInt);
TAVRIN_PUBLISHED(TOrder, NDouble);
TAVRIN_PUBLISHED(TOrder, NBool);
TAVRIN_PUBLISHED(TOrder, NText);
TAVRIN_PUBLISHED(TOrder, NWhen);
TAVRIN_PUBLISHED(TOrder, NCodes);
TAVRIN_PUBLISHED(TOrder, Tags);
TAVRIN_PUBLISHED(TOrder, Lines);
TAVRIN_PUBLISHED(TOrder, Main);

// A property kind the serializer has no form for.
class TOdd : public TSerializedObject {
  TAVRIN_CLASS(TOdd, TSerializedObject)
  int32_t Before = 1;
  // Filled from an array: GCC 12 at -O3 loses track of a brace list's
  // backing store in a default member initialiser.
  static constexpr uint8_t kBytes[] = {1, 2};
  std::vector<uint8_t> Bytes = std::vector<uint8_t>(std::begin(kBytes), std::end(kBytes));
};
// Before comes first, so part of the object has been written by the time Bytes fails. This lets
// the tests check that the partial text is discarded.
TAVRIN_PUBLISHED(TOdd, Before);
TAVRIN_PUBLISHED(TOdd, Bytes);

// Publishes nothing, for the case where an object has no members to write.
class TEmpty : public TSerializedObject {
  TAVRIN_CLASS(TEmpty, TSerializedObject)
};

// Refers to its own class, so objects can be nested to any depth with a single property.
class TNested : public TSerializedObject {
  TAVRIN_CLASS(TNested, TSerializedObject)
  std::unique_ptr<TNested> Next;
};
TAVRIN_PUBLISHED(TNested, Next);

const TObjectClass* OrderClass() { return ObjectClassOf<TOrder>(); }

using testing::MessageOf;

// SetValue also clears the null flag, so the result counts as present even for values such as
// false or 0.
template <class N, class V>
std::unique_ptr<N> Nullable(const V& Value) {
  auto n = std::make_unique<N>();
  n->SetValue(Value);
  return n;
}

// Builds the reference object for the round trip. The values sit where a mapper could lose
// something: numbers beyond 32 bits, texts that need escaping and characters outside ASCII. The
// dates have no milliseconds, because the text form would drop them.
std::unique_ptr<TOrder> SampleOrder() {
  auto o = std::make_unique<TOrder>();
  o->Count = -7;
  // Above the signed 32-bit maximum, so a writer that treated it as signed would print a negative
  // number.
  o->Big = 4000000000u;
  o->Long = -9000000000000000000;
  // Has no exact binary form, so it tests whether enough digits are written to read the same
  // double back.
  o->Ratio = 0.1;
  o->Born = EncodeDateTime(2020, 1, 2, 10, 20, 30, 0);
  o->Flag = true;
  o->Shade = TShade::Dark;
  // Holds a quote, a backslash, a line feed and a control character, which JSON does not allow
  // unescaped inside a string.
  o->Title = "quote \" backslash \\ line\nend \x01";
  // The last character lies outside the 16-bit range and takes two units in the wide string.
  o->Wide = Utf8DecodeToWide("\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80");
  o->Ints = {1, -2, 2147483647};
  o->Doubles = {1.5, -0.25};
  // The lowest 64-bit value is written as a subtraction because 9223372036854775808 on its own
  // does not fit a signed 64-bit literal.
  o->Longs = {5, -9223372036854775807 - 1};
  o->Dates = {EncodeDateTime(2021, 3, 4, 5, 6, 7, 0)};
  o->NInt = Nullable<IntegerNullable>(int64_t{42});
  o->NDouble = Nullable<DoubleNullable>(2.5);
  // Present but false, which must not be written as null.
  o->NBool = Nullable<BooleanNullable>(false);
  o->NText = Nullable<StringNullable>(std::string("tab\there"));
  o->NWhen = Nullable<DateTimeNullable>(EncodeDateTime(1999, 12, 31, 23, 59, 59, 0));
  o->NCodes = std::make_unique<TIntArrNullable>();
  o->NCodes->Value = {3, 4};
  o->Tags = std::make_unique<TStringList>();
  o->Tags->Add("a");
  o->Tags->Add("b\"c");
  for (int i = 1; i <= 2; ++i) {
    auto line = std::make_unique<TLine>();
    line->Id = i;
    line->Name = "line " + std::to_string(i);
    // The list owns its items, so the unique_ptr gives up the line when it is added.
    o->Lines->Add(line.release());
  }
  o->Main = std::make_unique<TLine>();
  o->Main->Id = 9;
  return o;
}

// The text is the yardstick: it is read back directly and through the value tree, and both results
// must serialize to it again. Python then checks the content, since a writer and reader that
// shared a mistake would still agree with each other.
TEST(ObjectMapping, SampleTreeSurvivesTextAndTreeRoundTripsAndPythonReadsIt) {
  const std::unique_ptr<TOrder> sample = SampleOrder();
  TObjectSerializer serializer;
  const std::string text = serializer.Serialize(sample.get());

  TTextToObjectDeserializer fromText;
  const std::unique_ptr<TObject> back = fromText.FromText(text, OrderClass());
  auto& o = static_cast<TOrder&>(*back);
  EXPECT_EQ(o.Big, 4000000000u);
  EXPECT_EQ(o.Long, sample->Long);
  EXPECT_EQ(o.Title, sample->Title);
  EXPECT_EQ(o.Wide, sample->Wide);
  EXPECT_EQ(o.Dates, sample->Dates);
  EXPECT_EQ(o.NCodes->Value, sample->NCodes->Value);
  ASSERT_EQ(o.Lines->Count(), 2);
  EXPECT_EQ(static_cast<TLine*>(o.Lines->Items(1))->Name, "line 2");
  // Comparing the whole text also covers the properties that have no check of their own above.
  EXPECT_EQ(serializer.Serialize(back.get()), text);

  // The same text through the value tree.
  TJSONDeserializer deserializer;
  // The tree is borrowed by the mapper and has to stay alive through the FromJSON call.
  const std::unique_ptr<TCRJSONValue> tree = deserializer.FromText(text);
  TJSONToObjectDeserializer fromTree;
  const std::unique_ptr<TObject> viaTree = fromTree.FromJSON(tree.get(), OrderClass());
  EXPECT_EQ(serializer.Serialize(viaTree.get()), text);

  // A raw string, so the backslashes reach Python unchanged and are interpreted there.
  const std::string script = R"(
import json, sys
d = json.loads(open(sys.argv[1], encoding='utf-8').read())
assert d['Big'] == 4000000000, d['Big']
assert d['Long'] == -9000000000000000000
assert d['Born'] == '2020-01-02T10:20:30.000'
assert d['Flag'] is True and d['Shade'] == 2
assert d['Title'] == 'quote " backslash \\ line\nend \x01', repr(d['Title'])
assert d['Wide'] == '\u00e9t\u00e9 \U0001F600', repr(d['Wide'])
assert d['Ints'] == [1, -2, 2147483647] and d['Longs'] == [5, -2**63]
assert isinstance(d['Dates'][0], float)
assert d['NInt'] == 42 and d['NBool'] is False and d['NText'] == 'tab\there'
assert d['NWhen'] == '1999-12-31T23:59:59.000' and d['NCodes'] == [3, 4]
assert d['Tags'] == ['a', 'b"c']
assert d['Lines'] == [{'Id': 1, 'Name': 'line 1'}, {'Id': 2, 'Name': 'line 2'}]
assert d['Main'] == {'Id': 9, 'Name': ''}
print('ok')
)";
  testing::ScratchDir dir;
  EXPECT_TRUE(testing::PythonSaysOk(script, dir.Write("order.json", text)));
}

// A list has no surrounding object, so the item class must be passed in when reading it back.
TEST(ObjectMapping, ListsRoundTripAndNilPropertiesStayNull) {
  TSerializedList list(TSerializedObjectClass::Of<TLine>());
  for (int i = 0; i < 3; ++i) {
    auto line = std::make_unique<TLine>();
    line->Id = i;
    list.Add(line.release());
  }
  TObjectSerializer serializer;
  const std::string text = serializer.SerializeList(list);
  EXPECT_EQ(text, R"([{"Id":0,"Name":""},{"Id":1,"Name":""},{"Id":2,"Name":""}])");
  TTextToObjectDeserializer mapper;
  const std::unique_ptr<TSerializedList> back = mapper.FromTextList(text, TSerializedObjectClass::Of<TLine>());
  ASSERT_EQ(back->Count(), 3);
  EXPECT_EQ(serializer.SerializeList(*back), text);

  // A fresh order: nullables and the child are nil, the list empty.
  TOrder fresh;
  const std::string empty = serializer.Serialize(&fresh);
  // The fragment spans six neighbouring members, so it checks their order as well as the nulls.
  EXPECT_NE(empty.find(R"("NInt":null,"NDouble":null,"NBool":null,"NText":null,"NWhen":null,"NCodes":null)"),
            std::string::npos)
      << empty;
  // Tags is nil here and still appears as an empty array, whereas the nil child is written as
  // null.
  EXPECT_NE(empty.find(R"("Tags":[],"Lines":[],"Main":null})"), std::string::npos) << empty;
  const std::unique_ptr<TObject> back2 = mapper.FromText(empty, OrderClass());
  // Whether Tags comes back as nil or as an empty list makes no difference to the text, so the
  // comparison holds either way.
  EXPECT_EQ(serializer.Serialize(back2.get()), empty);
}

TEST(TextToObject, RefusesMisshapenAndMalformedInput) {
  TTextToObjectDeserializer mapper;
  const auto& line = TSerializedObjectClass::Of<TLine>();
  struct Case {
    std::string text;
    bool list;
    std::string message;
  };
  // The first rows fail on the outer shape, the middle ones on syntax or missing ends, the last on
  // values that do not fit a property. An object holding just $numberLong is read as a number,
  // which is why it is refused as an object declaration. Unclosed input names the innermost open
  // construct: "Invalid Array" when the text stops inside Ints.
  const std::vector<Case> cases = {
      {"[1]", false, "JSONException: JSON is not an object declaration"},
      {R"({"$numberLong":"5"})", false, "JSONException: JSON is not an object declaration"},
      {R"({"Id":1})", true, "JSONException: JSON is not an object array declaration"},
      {"[1]", true, "JSONException: JSON is not an object array declaration"},
      {R"({"a" 1})", false, "JSONException: Invalid Object"},
      {R"({"Count":1)", false, "JSONException: Invalid Object"},
      {R"({"Count":1,"Ints":[1,2)", false, "JSONException: Invalid Array"},
      {R"({"Count":)", false, "JSONException: Invalid Object"},
      {R"({"Count":{"$numberLong":"5"}})", false, "JSONException: JSON deserializer internal error"},
      {R"({"Ints":[1,[2]]})", false, "JSONException: Data mismatch for property TOrder.Ints"},
      {R"({"Ints":[1,null]})", false, "JSONException: Data mismatch for property TOrder.Ints"},
      {R"({"Count":"x"})", false, "JSONException: Data mismatch for property TOrder.Count"},
      {R"([{"Id":1},{"Id":"x"}])", true, "JSONException: Data mismatch for property TLine.Id"},
  };
  for (const Case& c : cases) {
    // The result of the mapper is dropped inside the lambda, so only the exception text is left to
    // compare.
    const std::string got = MessageOf([&] {
      if (c.list)
        mapper.FromTextList(c.text, line);
      else
        mapper.FromText(c.text, OrderClass());
    });
    EXPECT_EQ(got, c.message) << c.text;
  }
  // The reader is still usable after every failure.
  const std::unique_ptr<TObject> ok = mapper.FromText(R"({"count":3})", OrderClass());
  // The lower-case "count" still finds the property.
  EXPECT_EQ(static_cast<TOrder&>(*ok).Count, 3);
}

TEST(TextToObject, SkipsUnknownMembersWholeAndDecodesNames) {
  TTextToObjectDeserializer mapper;
  const std::string text =
      R"({"unknown":{"a":[1,{"b":[null,[2,3]]}],"c":{"d":null}},"Co\u0075nt":5,)"
      R"("other":[[1],[null],{"x":1}],"Title":"a\nb","NText":null,"Main":{"Id":4,"extra":[true]},)"
      R"("Lines":[{"Id":1},{"Id":2}],"Tags":["x","y"]})";
  const std::unique_ptr<TObject> obj = mapper.FromText(text, OrderClass());
  const auto& o = static_cast<TOrder&>(*obj);
  EXPECT_EQ(o.Count, 5);
  EXPECT_EQ(o.Title, "a\nb");
  ASSERT_NE(o.NText, nullptr);
  // The null created the nullable and left it null, which differs from a member that was absent.
  EXPECT_TRUE(o.NText->IsNull());
  ASSERT_NE(o.Main, nullptr);
  EXPECT_EQ(o.Main->Id, 4);
  EXPECT_EQ(o.Lines->Count(), 2);
  ASSERT_NE(o.Tags, nullptr);
  EXPECT_EQ(o.Tags->Count(), 2);

  const std::unique_ptr<TObject> empty = mapper.FromText("{}", OrderClass());
  // An empty object is valid and leaves the defaults from the constructor in place.
  EXPECT_EQ(static_cast<TOrder&>(*empty).Count, 0);
}

TEST(ObjectMappers, RefuseNestingPastTheLimit) {
  std::string deep;
  // Openings and closings match in number, so the text is well-formed and its depth is the one
  // thing that can be refused. The five extra levels put it clearly past the limit.
  for (int i = 0; i < kMaxJSONDepth + 5; ++i) deep += R"({"Next":)";
  deep += "null";
  for (int i = 0; i < kMaxJSONDepth + 5; ++i) deep += "}";
  TTextToObjectDeserializer mapper;
  EXPECT_EQ(MessageOf([&] { mapper.FromText(deep, ObjectClassOf<TNested>()); }), "JSONException: Invalid Object");

  // A tree built by hand, deeper than any reader would build.
  auto top = std::make_unique<TCRJSONObject>(nullptr);
  TCRJSONObject* at = top.get();
  // The pointer steps down to the object just added while top keeps ownership of the whole chain.
  for (int i = 0; i < kMaxJSONDepth + 5; ++i) at = &testing::Add<TCRJSONObject>(*at, "Next");
  TJSONToObjectDeserializer tree;
  EXPECT_EQ(MessageOf([&] { tree.FromJSON(top.get(), ObjectClassOf<TNested>()); }), "JSONException: Invalid Object");
  // Item 0 is the pair and not the object inside it, so it is refused at the entrance before any
  // depth is counted. The tree mapper reports this as an ArgumentException, where the text mapper
  // uses a JSONException.
  EXPECT_EQ(MessageOf([&] { tree.FromJSON(top->Pairs().GetItem(0), ObjectClassOf<TNested>()); }),
            "ArgumentException: JSON is not an object declaration");
}

TEST(JSONToObject, RefusesArraysAndNestedArraysAndSkipsUnknownMembers) {
  TJSONToObjectDeserializer mapper;
  TCRJSONArray array(nullptr);
  EXPECT_EQ(MessageOf([&] { mapper.FromJSON(&array, OrderClass()); }),
            "ArgumentException: JSON is not an object declaration");

  TCRJSONObject object(nullptr);
  testing::Add<TCRJSONAnsiString>(object, "Title", "t");
  // A typed Int32 node is refused for an integer property, although the node that the reader makes
  // from plain digits is accepted, as Ints shows further down.
  testing::Add<TCRJSONInt32>(object, "Count").SetValue(3);
  const std::string got = MessageOf([&] { mapper.FromJSON(&object, OrderClass()); });
  EXPECT_EQ(got, "JSONException: Data mismatch for property TOrder.Count");

  TJSONDeserializer deserializer;
  const std::unique_ptr<TCRJSONValue> nested = deserializer.FromText(R"({"Ints":[1,[2]]})");
  EXPECT_EQ(MessageOf([&] { mapper.FromJSON(nested.get(), OrderClass()); }),
            "JSONException: Data mismatch for property TOrder.Ints");
  // The unknown member x comes first and z sits inside a known child, so skipping is tested at two
  // levels before and after values that must arrive.
  const std::unique_ptr<TCRJSONValue> unknown =
      deserializer.FromText(R"({"x":[[null],{"y":[null]}],"Ints":[4,5],"Main":{"Id":2,"z":[[1]]}})");
  const std::unique_ptr<TObject> obj = mapper.FromJSON(unknown.get(), OrderClass());
  const auto& o = static_cast<const TOrder&>(*obj);
  EXPECT_EQ(o.Ints, (std::vector<int32_t>{4, 5}));
  ASSERT_NE(o.Main, nullptr);
  EXPECT_EQ(o.Main->Id, 2);
}

// ValueToVariant over a table: value text (read into a tree), type code,
// and the variant's text or the error.
TEST(JSONToObject, ValueToVariantKeepsEachTypeInRange) {
  struct Case {
    std::string json;
    TVarType type;
    std::string expect;  // "=text" for a value, else the error message
  };
  // Builds the expected message from the class found and the class wanted. The wanted name stands
  // for a group of types: varByte and varWord also ask for a TCRJSONInt32.
  auto unexpected = [](const char* cls, const char* expected) {
    return std::string("InvalidDataException: Unexpected JSON token type '") + cls + "'. Expected a " + expected +
           " type";
  };
  // Most integer rows come in pairs around a limit, such as 32768 just past varSmallint and -32768
  // just inside it. A number in quotes is not accepted as an integer, and an unquoted word like x1
  // is read as a string. Asking for varString on an object gives its JSON text.
  const std::vector<Case> cases = {
      {"12.5", varInteger, unexpected("TCRJSONNumber", "TCRJSONInt32")},
      {"2147483647", varInteger, "=2147483647"},
      {"2147483648", varInteger, unexpected("TCRJSONNumber", "TCRJSONInt32")},
      {"-32768", varSmallint, "=-32768"},
      {"32768", varSmallint, unexpected("TCRJSONNumber", "TCRJSONInt32")},
      {"-128", varShortInt, "=-128"},
      {"128", varShortInt, unexpected("TCRJSONNumber", "TCRJSONInt32")},
      {"255", varByte, "=255"},
      {"300", varByte, unexpected("TCRJSONNumber", "TCRJSONInt32")},
      {"-1", varByte, unexpected("TCRJSONNumber", "TCRJSONInt32")},
      {"65535", varWord, "=65535"},
      {"65536", varWord, unexpected("TCRJSONNumber", "TCRJSONInt32")},
      {"4000000000", varLongWord, "=4000000000"},
      {"4294967296", varLongWord, unexpected("TCRJSONNumber", "TCRJSONInt32")},
      {"-1", varLongWord, unexpected("TCRJSONNumber", "TCRJSONInt32")},
      {R"("5")", varInteger, unexpected("TCRJSONAnsiString", "TCRJSONInt32")},
      {R"({"$numberLong":"9000000000"})", varInt64, "=9000000000"},
      {R"({"$numberLong":"9000000000"})", varInteger, unexpected("TCRJSONInt64", "TCRJSONInt32")},
      {"-9223372036854775808", varInt64, "=-9223372036854775808"},
      {"9223372036854775808", varInt64, unexpected("TCRJSONNumber", "TCRJSONInt64")},
      {"18446744073709551615", varUInt64, "=18446744073709551615"},
      {"-1", varUInt64, unexpected("TCRJSONNumber", "TCRJSONInt64")},
      {"1.5", varDouble, "=1.5"},
      {"x1", varDouble, unexpected("TCRJSONAnsiString", "TCRJSONDouble")},
      {"true", varBoolean, "=True"},
      {"1", varBoolean, unexpected("TCRJSONNumber", "TCRJSONBoolean")},
      {R"("2020-01-02T10:20:30.999Z")", varDate, "=2020-01-02 10:20:30"},
      {R"("not a date")", varDate, unexpected("TCRJSONAnsiString", "TCRJSONDateTime")},
      {R"({"a":[1,"x"]})", varString, R"(={"a":[1,"x"]})"},
      {R"("text")", varString, "=text"},
      {"1", varNull, unexpected("TCRJSONNumber", "TCRJSONNull")},
      {"[1]", varObjectRef, unexpected("TCRJSONArray", "TCRJSONObject")},
      {"1", varOleStr, "=1"},
      {"true", varOleStr, unexpected("TCRJSONBoolean", "TCRJSONString")},
      {R"("\u00e9")", varUString, "=\xc3\xa9"},
  };
  TJSONDeserializer deserializer;
  TJSONToObjectDeserializer mapper;
  for (const Case& c : cases) {
    const std::unique_ptr<TCRJSONValue> value = deserializer.FromText(c.json);
    // A null result would be dereferenced in the next step, so the test stops here.
    ASSERT_NE(value, nullptr) << c.json;
    Variant v;
    std::string got = MessageOf([&] {
      mapper.ValueToVariant(v, *value, c.type, nullptr);
      // Success is also turned into an exception, so MessageOf returns one string for both
      // outcomes and the table needs a single expected column.
      throw Exception("=" + v.AsString());
    });
    // "Exception: " is 11 characters long, so cutting them leaves "=" and the value. Real errors
    // have another type name in front and stay as they are.
    got = got.rfind("Exception: =", 0) == 0 ? got.substr(11) : got;
    EXPECT_EQ(got, c.expect) << c.json << " as " << c.type;
    if (c.expect[0] == '=') {
      // The text alone would not show the type: 255 looks the same as a byte or an integer, so the
      // variant's own code is checked too.
      EXPECT_EQ(v.VarType(), c.type) << c.json;
    }
  }

  // A null gives null whatever the type.
  for (TVarType type : {varInteger, varBoolean, varString, varObjectRef, varOleStr}) {
    TCRJSONNull null(nullptr);
    // Starts with a value, so the check proves that the null was written and not that nothing
    // happened.
    Variant v = 5;
    mapper.ValueToVariant(v, null, type, nullptr);
    EXPECT_TRUE(v.IsNull()) << type;
  }
}

TEST(JSONToObject, ValueToVariantBuildsOwnedObjects) {
  TJSONDeserializer deserializer;
  const std::unique_ptr<TCRJSONValue> value = deserializer.FromText(R"({"Id":7,"Name":"x"})");
  TJSONToObjectDeserializer mapper;
  Variant v;
  // The class argument tells the mapper what to build; the variant then owns the object.
  mapper.ValueToVariant(v, *value, varObjectRef, ObjectClassOf<TLine>());
  ASSERT_TRUE(VarIsObject(v));
  const auto* line = static_cast<const TLine*>(VarToObject(v));
  EXPECT_EQ(line->Id, 7);
  EXPECT_EQ(line->Name, "x");
  // Two variants holding the same owned object would both free it, so copying is refused and
  // moving is the way to pass it on.
  EXPECT_EQ(MessageOf([&] { Variant copy(v); }), "EVariantError: Invalid variant operation");
  Variant moved = std::move(v);
  // The same address after the move: the object was handed over, not rebuilt, and the pointer in
  // line remains usable.
  EXPECT_EQ(VarToObject(moved), line);

  TObjectSerializer serializer;
  TJSONTextWriter writer;
  serializer.WriteVariantTo(writer, moved);
  EXPECT_EQ(writer.GetAsString(), R"({"Id":7,"Name":"x"})");
  // The writer was supplied by the caller, so writing to it must not make the serializer believe
  // it owns one.
  EXPECT_FALSE(serializer.OwnsWriter());
}

// The type code decides the form, not the digits: 5 as a 64-bit value is wrapped in $numberLong,
// while the small types print bare numbers.
TEST(ObjectSerializer, WritesVariantsByType) {
  struct Case {
    Variant value;
    std::string json;
  };
  std::vector<Case> cases;
  cases.push_back({Variant(), "null"});
  cases.push_back({Variant::Null(), "null"});
  cases.push_back({Variant(int16_t{-5}), "-5"});
  cases.push_back({Variant(uint8_t{200}), "200"});
  cases.push_back({Variant(uint32_t{4000000000u}), "4000000000"});
  cases.push_back({Variant(0.5), "0.5"});
  // Currency is an integer scaled by 10000, so 12500 stands for 1.25.
  cases.push_back({Variant::FromCurrency(12500), "1.25"});
  cases.push_back({Variant::FromDate(EncodeDateTime(2020, 1, 2, 10, 20, 30, 456)), R"("2020-01-02T10:20:30.000")"});
  cases.push_back({Variant(true), "true"});
  cases.push_back({Variant(5LL), R"({"$numberLong":"5"})"});
  cases.push_back({Variant(5ULL), R"({"$numberLong":"5"})"});
  // This value exceeds the signed 64-bit maximum, so it cannot use the $numberLong form and is
  // written as bare digits.
  cases.push_back({Variant(18446744073709551615ULL), "18446744073709551615"});
  cases.push_back({Variant(std::string("say \"hi\"\nnow")), R"("say \"hi\"\nnow")"});
  TObjectSerializer serializer;
  TJSONTextWriter writer;
  for (const Case& c : cases) {
    // One writer serves all rows, and without the reset the text of earlier rows would still be in
    // front.
    writer.Reset();
    serializer.WriteVariantTo(writer, c.value);
    EXPECT_EQ(writer.GetAsString(), c.json) << c.value.VarType();
  }
}

// A 64-bit property is written as a plain 5, unlike a 64-bit variant, and a double without a
// fraction as 2 without a decimal point.
TEST(ObjectSerializer, WritesPropertiesByKind) {
  TOrder o;
  o.Ratio = 2;
  o.Long = 5;
  o.Flag = true;
  o.Shade = TShade::Mid;
  o.Born = EncodeDateTime(2020, 1, 2, 10, 20, 30, 456);
  // 2020-01-02 is day 43832 counted from 1899-12-30, and midnight leaves no fraction, so it prints
  // as a whole number.
  o.Dates = {EncodeDateTime(2020, 1, 2, 0, 0, 0, 0), 1.5};
  o.NInt = std::make_unique<IntegerNullable>();  // present but null
  o.NCodes = std::make_unique<TIntArrNullable>();
  o.NCodes->SetIsNull(false);  // empty counts as null
  TObjectSerializer serializer;
  const std::string text = serializer.Serialize(&o);
  // The comma at the end of each fragment pins the value's end: without it, "Shade":1 would also
  // match 12.
  for (const char* part : {R"("Long":5,)", R"("Ratio":2,)", R"("Flag":true,)", R"("Shade":1,)",
                           R"("Born":"2020-01-02T10:20:30.000",)", R"("Dates":[43832,1.5],)", R"("NInt":null,)",
                           R"("NCodes":null,)"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;

  // A null object gives an empty object and not the word null, the same text as for a class
  // without published properties.
  EXPECT_EQ(serializer.Serialize(nullptr), "{}");
  TEmpty empty;
  EXPECT_EQ(serializer.Serialize(&empty), "{}");
}

TEST(ObjectSerializer, UnsupportedKindRaisesAndLeavesNothing) {
  TObjectSerializer serializer;
  TOdd odd;
  EXPECT_EQ(MessageOf([&] { serializer.Serialize(&odd); }), "JSONException: Can not serialize TOdd.array of Byte");
  // The serializer has created its own writer by now. The cast gives access to the text, and the
  // pointer is reused below to check that the writer stays the same.
  auto* writer = dynamic_cast<TJSONTextWriter*>(serializer.Writer());
  ASSERT_NE(writer, nullptr);
  // The member Before had been written when Bytes failed, so an empty text means the partial
  // output was dropped.
  EXPECT_EQ(writer->GetAsString(), "");

  TSerializedList list(TSerializedObjectClass::Of<TOdd>());
  // The list takes ownership of the raw pointer, so it is not deleted here.
  list.Add(new TOdd);
  EXPECT_EQ(MessageOf([&] { serializer.SerializeList(list); }), "JSONException: Can not serialize TOdd.array of Byte");
  // For a list the opening bracket and the start of the item must be discarded too.
  EXPECT_EQ(writer->GetAsString(), "");
  // The same writer serves the next call.
  TLine line;
  EXPECT_EQ(serializer.Serialize(&line), R"({"Id":0,"Name":""})");
  EXPECT_EQ(serializer.Writer(), writer);
}

}  // namespace
}  // namespace tavrin::json
