// The published-property table and property assignment: inheritance order
// and case-blind lookup, texts, numbers (range-checked by width), booleans,
// array elements, nullables created on demand, nested objects, list items
// and nulls (the sanitizer build reports leaks of replaced objects).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/clr_exceptions.h"
#include "json/json_object_deserializer.h"
#include "json/json_test_util.h"

namespace tavrin::json {
namespace {

class TChild : public TSerializedObject {
  TAVRIN_CLASS(TChild, TSerializedObject)
  int32_t Id = 0;
};

class TPlain : public TObject {  // no mappable kind
  TAVRIN_CLASS(TPlain, TObject)
};

// A base class with published properties of its own, so that the order of inherited and own
// properties can be tested.
class TBaseSample : public TSerializedObject {
  TAVRIN_CLASS(TBaseSample, TSerializedObject)
  int32_t Id = 0;
  std::string Title;
};

// The underlying type is one byte, and numbers are checked against that width: 256 is refused in
// the mismatch test.
enum class TColor : uint8_t { Red, Green };

// One field per kind that the deserializer has to tell apart. The pointer members start as nil, so
// the tests can see which ones are created on demand.
class TSample : public TBaseSample {
  TAVRIN_CLASS(TSample, TBaseSample)
  int32_t Count = 0;
  uint8_t Small = 0;
  int16_t Short = 0;
  uint32_t Unsigned = 0;
  int64_t Long = 0;
  double Ratio = 0;
  TDateTime Born = 0;
  bool Flag = false;
  TColor Color = TColor::Red;
  WideString Wide;
  std::vector<int32_t> Ints;
  std::vector<double> Doubles;
  std::vector<int64_t> Longs;
  std::vector<TDateTime> Dates;
  std::vector<uint8_t> Bytes;
  std::vector<std::unique_ptr<IntegerNullable>> NInts;
  std::vector<std::unique_ptr<BooleanNullable>> NBools;
  std::unique_ptr<DoubleNullable> Price;
  std::unique_ptr<IntegerNullable> Quantity;
  std::unique_ptr<StringNullable> Note;
  std::unique_ptr<DateTimeNullable> When;
  std::unique_ptr<BooleanNullable> Active;
  std::unique_ptr<TIntArrNullable> Codes;
  // Left nil on purpose: the list's item class is given to its constructor, so the deserializer
  // cannot create the list by itself.
  std::unique_ptr<TSerializedList> Items;
  std::unique_ptr<TChild> Child;
  std::unique_ptr<TStringList> Tags;
  std::unique_ptr<TPlain> Plain;
};

// The registrations fill the property table, and their order is the order GetPropList reports
// within a class. Moving a line can break the checks on the first and last names.
TAVRIN_PUBLISHED(TChild, Id);
TAVRIN_PUBLISHED(TBaseSample, Id);
TAVRIN_PUBLISHED(TBaseSample, Title);
TAVRIN_PUBLISHED(TSample, Count);
TAVRIN_PUBLISHED(TSample, Small);
TAVRIN_PUBLISHED(TSample, Short);
TAVRIN_PUBLISHED(TSample, Unsigned);
TAVRIN_PUBLISHED(TSample, Long);
TAVRIN_PUBLISHED(TSample, Ratio);
// Dates use their own macro so that the type is recorded as TDateTime. It is this recorded type
// that lets a text be parsed as a date.
TAVRIN_PUBLISHED_DATETIME(TSample, Born);
TAVRIN_PUBLISHED(TSample, Flag);
TAVRIN_PUBLISHED(TSample, Color);
TAVRIN_PUBLISHED(TSample, Wide);
TAVRIN_PUBLISHED(TSample, Ints);
TAVRIN_PUBLISHED(TSample, Doubles);
TAVRIN_PUBLISHED(TSample, Longs);
TAVRIN_PUBLISHED_DATETIME(TSample, Dates);
TAVRIN_PUBLISHED(TSample, Bytes);
TAVRIN_PUBLISHED(TSample, NInts);
TAVRIN_PUBLISHED(TSample, NBools);
TAVRIN_PUBLISHED(TSample, Price);
TAVRIN_PUBLISHED(TSample, Quantity);
TAVRIN_PUBLISHED(TSample, Note);
TAVRIN_PUBLISHED(TSample, When);
TAVRIN_PUBLISHED(TSample, Active);
TAVRIN_PUBLISHED(TSample, Codes);
TAVRIN_PUBLISHED(TSample, Items);
TAVRIN_PUBLISHED(TSample, Child);
TAVRIN_PUBLISHED(TSample, Tags);
TAVRIN_PUBLISHED(TSample, Plain);

using testing::MessageOf;

TEST(PublishedProperties, InheritedFirstInDeclarationOrderFoundIgnoringCase) {
  std::vector<std::string> names;
  for (const TPropInfo* p : GetPropList(TSample::StaticClassInfo())) names.push_back(p->Name);
  // Stops the test before the fixed indexes below could read past the end.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "Id");
  EXPECT_EQ(names[1], "Title");
  EXPECT_EQ(names[2], "Count");
  EXPECT_EQ(names.back(), "Plain");
  // The base list stays at two entries: properties registered for the derived class do not appear
  // in it.
  EXPECT_EQ(GetPropList(TBaseSample::StaticClassInfo()).size(), 2u);

  const TPropInfo* born = GetPropInfo(TSample::StaticClassInfo(), "BORN");
  ASSERT_NE(born, nullptr);
  EXPECT_EQ(born->Type->Name, "TDateTime");
  EXPECT_EQ(GetPropInfo(TSample::StaticClassInfo(), "Price")->Type->Name, "DoubleNullable");
  EXPECT_EQ(GetPropInfo(TSample::StaticClassInfo(), "small")->Type->Name, "Byte");
  EXPECT_EQ(GetPropInfo(TSample::StaticClassInfo(), "Missing"), nullptr);
  // Lookup goes from a class to its ancestors and not to its descendants, so a property of TSample
  // is unknown to TBaseSample.
  EXPECT_EQ(GetPropInfo(TBaseSample::StaticClassInfo(), "Count"), nullptr);
}

// Serialized objects, nullables and collection items can be created. A null class and an
// unsuitable one raise different exception types, and MessageOf puts the type before the message
// so both are checked.
TEST(ObjectDeserializer, CreatesOnlyMappableClasses) {
  TCustomObjectDeserializer d;
  EXPECT_STREQ(d.CreateInstance(&TObjectClass::Of<TChild>())->ClassName(), "TChild");
  EXPECT_STREQ(d.CreateInstance(ObjectClassOf<DoubleNullable>())->ClassName(), "DoubleNullable");
  EXPECT_STREQ(d.CreateInstance(ObjectClassOf<TCollectionItem>())->ClassName(), "TCollectionItem");
  EXPECT_EQ(MessageOf([&] { d.CreateInstance(nullptr); }), "ArgumentException: Can not deserialize the nil class");
  EXPECT_EQ(MessageOf([&] { d.CreateInstance(&TObjectClass::Of<TPlain>()); }),
            "JSONException: Can not deserialize the TPlain class");
}

TEST(ObjectDeserializer, AssignsTextsNumbersAndBooleans) {
  TCustomObjectDeserializer d;
  TSample s;
  // Written in lower case while the property is Title, which shows that assignment uses the
  // case-blind lookup.
  d.SetStringProperty(&s, "title", "hello");
  d.SetStringProperty(&s, "Wide", "\xC3\xA9t\xC3\xA9");
  // The fraction and the zone mark are accepted and dropped, so the stored value has whole
  // seconds.
  d.SetStringProperty(&s, "Born", "2020-01-02T10:20:30.999Z");
  d.SetStringProperty(&s, "Note", "n");
  d.SetStringProperty(&s, "When", "2021-02-03T04:05:06");
  d.SetNumberProperty(&s, "Count", "-12");
  // 255, -32768 and 4294967295 are the last values that fit their types; the mismatch test uses
  // the next ones, such as 32768.
  d.SetNumberProperty(&s, "Small", "255");
  d.SetNumberProperty(&s, "Short", "-32768");
  d.SetNumberProperty(&s, "Unsigned", "4294967295");
  d.SetNumberProperty(&s, "Long", "-9000000000");
  d.SetNumberProperty(&s, "Ratio", "2.5");
  d.SetNumberProperty(&s, "Color", "1");
  d.SetNumberProperty(&s, "Price", "12");
  // Too large for 32 bits. The nullable integer stores 64 bits, unlike the plain int32_t
  // properties.
  d.SetNumberProperty(&s, "Quantity", "9000000000");
  d.SetBooleanProperty(&s, "Flag", true);
  d.SetBooleanProperty(&s, "Active", false);
  d.SetNumberProperty(&s, "Nothing", "1");  // unknown names do nothing
  // A null object is ignored without an error, in the same way as an unknown name.
  d.SetStringProperty(nullptr, "Title", "x");

  EXPECT_EQ(s.Title, "hello");
  EXPECT_EQ(s.Wide, u"\u00E9t\u00E9");
  EXPECT_EQ(s.Born, EncodeDateTime(2020, 1, 2, 10, 20, 30, 0));
  // These pointers were nil at the start, so each had to be created by its assignment. The test
  // must stop here if one was not.
  ASSERT_TRUE(s.Note && s.When && s.Price && s.Quantity && s.Active);
  EXPECT_EQ(s.Note->Value(), "n");
  EXPECT_EQ(s.When->Value(), EncodeDateTime(2021, 2, 3, 4, 5, 6, 0));
  EXPECT_EQ(s.Count, -12);
  EXPECT_EQ(s.Small, 255);
  EXPECT_EQ(s.Short, -32768);
  EXPECT_EQ(s.Unsigned, 4294967295u);
  EXPECT_EQ(s.Long, -9000000000LL);
  EXPECT_EQ(s.Ratio, 2.5);
  EXPECT_EQ(s.Color, TColor::Green);
  EXPECT_FALSE(s.Price->IsNull());
  EXPECT_EQ(s.Price->Value(), 12);
  EXPECT_EQ(s.Quantity->Value(), 9000000000LL);
  EXPECT_TRUE(s.Flag);
  // False is a value and not the absence of one: the nullable must be non-null and hold false.
  EXPECT_FALSE(s.Active->IsNull());
  EXPECT_FALSE(s.Active->Value());
}

TEST(ObjectDeserializer, ValuesAPropertyCannotHoldAreDataMismatches) {
  TCustomObjectDeserializer d;
  TSample s;
  // A recognisable value that the failing assignments to Count must leave untouched.
  s.Count = 7;
  // The rows cover malformed numbers, values outside the type's width, kinds that do not match and
  // bad array access. Numbers and texts are not converted into each other: "1" as a string is
  // refused for Count although its digits would fit.
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { d.SetNumberProperty(&s, "Count", "abc"); }, "Count"},
      {[&] { d.SetNumberProperty(&s, "Small", "300"); }, "Small"},
      {[&] { d.SetNumberProperty(&s, "Small", "-1"); }, "Small"},
      {[&] { d.SetNumberProperty(&s, "Count", "3000000000"); }, "Count"},
      {[&] { d.SetNumberProperty(&s, "Unsigned", "-1"); }, "Unsigned"},
      {[&] { d.SetNumberProperty(&s, "Short", "32768"); }, "Short"},
      {[&] { d.SetNumberProperty(&s, "Color", "256"); }, "Color"},
      {[&] { d.SetNumberProperty(&s, "Ratio", "1,5"); }, "Ratio"},
      {[&] { d.SetNumberProperty(&s, "Title", "1"); }, "Title"},
      {[&] { d.SetNumberProperty(&s, "Child", "1"); }, "Child"},
      {[&] { d.SetNumberProperty(&s, "Price", "cheap"); }, "Price"},
      {[&] { d.SetStringProperty(&s, "Count", "1"); }, "Count"},
      {[&] { d.SetStringProperty(&s, "Ratio", "1"); }, "Ratio"},
      {[&] { d.SetStringProperty(&s, "Born", "yesterday"); }, "Born"},
      {[&] { d.SetStringProperty(&s, "When", "2020-02-30T00:00:00"); }, "When"},
      {[&] { d.SetStringProperty(&s, "Price", "1"); }, "Price"},
      {[&] { d.SetBooleanProperty(&s, "Count", true); }, "Count"},
      {[&] { d.SetBooleanProperty(&s, "Price", true); }, "Price"},
      {[&] { d.SetNumberElement(&s, "Bytes", 0, "1"); }, "Bytes"},
      {[&] { d.SetNumberElement(&s, "NBools", 0, "1"); }, "NBools"},
      {[&] { d.SetNumberElement(&s, "Ints", 0, "2147483648"); }, "Ints"},
      {[&] { d.SetBooleanElement(&s, "Ints", 0, true); }, "Ints"},
      {[&] { d.SetStringElement(&s, "Ints", 0, "x"); }, "Ints"},
      {[&] { d.GetArrayElement(&s, "Count", 0); }, "Count"},
      {[&] { d.GetArrayElement(&s, "Ints", -1); }, "Ints"},
      {[&] { d.CreateObjectProperty(&s, "Count"); }, "Count"},
      {[&] { d.SetNullProperty(&s, "Count"); }, "Count"},
      {[&] { d.RejectNullElement(&s, "Ints"); }, "Ints"},
  };
  // The message names the class of the object and the property, so the table only has to hold the
  // property name. The exception type is part of the comparison.
  for (const auto& [run, name] : cases)
    EXPECT_EQ(MessageOf(run), std::string("JSONException: Data mismatch for property TSample.") + name) << name;
  EXPECT_EQ(s.Count, 7);  // nothing half-written
}

TEST(ObjectDeserializer, ArrayElementsGrowInPlace) {
  TCustomObjectDeserializer d;
  TSample s;
  // Writing index 3 of an empty array extends it to four elements, and the skipped ones are zero.
  d.SetNumberElement(&s, "Ints", 3, "9");
  EXPECT_EQ(s.Ints, (std::vector<int32_t>{0, 0, 0, 9}));
  d.SetNumberElement(&s, "Doubles", 0, "0.25");
  d.SetNumberElement(&s, "Longs", 1, "-9000000000");
  d.SetStringElement(&s, "Dates", 0, "2020-01-02T10:20:30");
  // Here the skipped element stays nil, because a nullable is only created for the index that is
  // written.
  d.SetNumberElement(&s, "NInts", 1, "5");
  d.SetBooleanElement(&s, "NBools", 0, true);
  // For a string list the index is not a position. The text is appended, so indexes 7 and 8 give a
  // list of two.
  d.SetStringElement(&s, "Tags", 7, "first");
  d.SetStringElement(&s, "Tags", 8, "second");
  // The nullable array is created first and then grows like a plain one, giving {0, 0, 4}. Having
  // elements is what makes it non-null.
  d.SetNumberElement(&s, "Codes", 2, "4");
  d.SetNumberElement(&s, "Missing", 0, "1");

  EXPECT_EQ(s.Doubles, (std::vector<double>{0.25}));
  EXPECT_EQ(s.Longs, (std::vector<int64_t>{0, -9000000000LL}));
  EXPECT_EQ(s.Dates, (std::vector<TDateTime>{EncodeDateTime(2020, 1, 2, 10, 20, 30, 0)}));
  ASSERT_EQ(s.NInts.size(), 2u);
  EXPECT_EQ(s.NInts[0], nullptr);
  EXPECT_EQ(s.NInts[1]->Value(), 5);
  ASSERT_EQ(s.NBools.size(), 1u);
  EXPECT_TRUE(s.NBools[0]->Value());
  ASSERT_TRUE(s.Tags);
  EXPECT_EQ(s.Tags->Count(), 2);
  EXPECT_EQ(s.Tags->Strings(1), "second");
  ASSERT_TRUE(s.Codes);
  EXPECT_EQ(s.Codes->Value, (TIntArr{0, 0, 4}));
  EXPECT_FALSE(s.Codes->IsNull());
}

TEST(ObjectDeserializer, NestedObjectsListItemsAndNulls) {
  TCustomObjectDeserializer d;
  TSample s;
  // The returned pointer is borrowed; the property owns the object.
  TObject* child = d.CreateObjectProperty(&s, "child");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child, s.Child.get());
  d.SetNumberProperty(child, "Id", "3");  // TChild's own property
  EXPECT_EQ(s.Child->Id, 3);
  // From here on the pointer in child is dangling, so the test reads through s.Child. An Id of 0
  // shows that a new object took the old one's place.
  d.CreateObjectProperty(&s, "Child");  // the first one is freed
  EXPECT_EQ(s.Child->Id, 0);
  EXPECT_EQ(d.CreateObjectProperty(&s, "Missing"), nullptr);
  // Plain is an object property, so it passes the kind check and fails later, when its class turns
  // out not to be creatable. That is why the message differs from a data mismatch.
  EXPECT_EQ(MessageOf([&] { d.CreateObjectProperty(&s, "Plain"); }),
            "JSONException: JSON deserializer internal error");

  EXPECT_EQ(MessageOf([&] { d.CreateListItem(&s, "Items"); }),
            "JSONException: Property TSample.Items is not initialized");
  // Once the list exists it supplies the item class, and CreateListItem needs nothing else to
  // build a TChild.
  s.Items = std::make_unique<TSerializedList>(TSerializedObjectClass::Of<TChild>());
  TObject* item = d.CreateListItem(&s, "Items");
  EXPECT_STREQ(item->ClassName(), "TChild");
  // The new item is already in the list when it is returned, so the caller fills it in place and
  // must not add or delete it.
  EXPECT_EQ(s.Items->Count(), 1);
  // An object property that is not a list gives the internal error, while one that is no object at
  // all, such as Count, gives a data mismatch.
  EXPECT_EQ(MessageOf([&] { d.CreateListItem(&s, "Child"); }), "JSONException: JSON deserializer internal error");
  EXPECT_EQ(MessageOf([&] { d.CreateListItem(&s, "Count"); }),
            "JSONException: Data mismatch for property TSample.Count");

  d.SetNullProperty(&s, "Child");  // a plain object is freed
  EXPECT_EQ(s.Child, nullptr);
  d.SetNumberProperty(&s, "Price", "1");
  d.SetNullProperty(&s, "Price");  // a nullable turns null, kept
  ASSERT_TRUE(s.Price);
  EXPECT_TRUE(s.Price->IsNull());
  d.SetNullProperty(&s, "Quantity");  // missing nullable: created null
  ASSERT_TRUE(s.Quantity);
  EXPECT_TRUE(s.Quantity->IsNull());
  d.SetNullProperty(&s, "Plain");  // nil, not nullable: stays nil
  EXPECT_EQ(s.Plain, nullptr);
  s.Ints = {1, 2};
  d.SetNullProperty(&s, "Ints");
  // A null for an array property empties it. The integer Count has no such state and refuses null.
  EXPECT_TRUE(s.Ints.empty());
}

}  // namespace
}  // namespace tavrin::json
