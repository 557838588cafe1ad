// Object types: attribute paths through structured attributes and array
// elements, their text form, failures, and the ownership of chains and
// object types (leaks and double frees show under ASan).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/rtl_exception.h"
#include "memdata/object_types.h"

namespace tavrin {
namespace {

constexpr TDataType kObject = 35;
constexpr TDataType kArray = 37;

TAttribute* Add(TObjectType& type, const std::string& name, TDataType dt, TObjectType* child = nullptr) {
  auto a = std::make_unique<TAttribute>();
  a->Name = name;
  a->DataType = dt;
  a->SetObjectType(child);
  return type.AddAttribute(std::move(a));
}

// ORDER: Id (int), Items (array of ITEM: Code (string), Qty (int)).
class ObjectTypeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TSharedRef<TObjectType> item = MakeShared<TObjectType>();
    Add(*item, "Code", dtString);
    Add(*item, "Qty", dtInt32);
    TSharedRef<TObjectType> array = MakeShared<TObjectType>();
    Add(*array, "ELEMENT", kObject, item.get());
    order = MakeShared<TObjectType>();
    Add(*order, "Id", dtInt32);
    Add(*order, "Items", kArray, array.get());
    EXPECT_EQ(item->RefCount(), 2);  // held here and by ELEMENT
  }

  TSharedRef<TObjectType> order;
};

TEST_F(ObjectTypeTest, ArrayElementPath) {
  std::unique_ptr<TAttributeChain> chain = order->GetAttributeChain("Items[2].Code");
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->Attribute()->Name, "Code");
  TAttributeChain* element = chain->Prev();
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->Attribute()->Name, "ELEMENT");
  EXPECT_EQ(element->Index(), 2);
  TAttributeChain* first = chain->First();
  EXPECT_EQ(first->Attribute()->Name, "Items");
  EXPECT_EQ(first->Index(), -1);
  EXPECT_EQ(first->Next(), element);
  EXPECT_EQ(first->Last(), chain.get());
  EXPECT_EQ(first->AsString(), "Items[2].Code");

  // The outermost link owns the chain just as well.
  std::unique_ptr<TAttributeChain> outer = order->AttributeChainByName("items[ 7 ].qty");
  EXPECT_EQ(outer->Attribute()->Name, "Items");
  EXPECT_EQ(outer->AsString(), "Items[7].Qty");
  // Freeing a middle link frees both directions.
  std::unique_ptr<TAttributeChain> mid(order->AttributeChainByName("Items[1]").release()->Last());
  EXPECT_EQ(mid->Index(), 1);
}

TEST_F(ObjectTypeTest, PathsThatResolveAndPathsThatDoNot) {
  const struct {
    const char* path;
    const char* found;  // innermost attribute, or null
  } cases[] = {
      {"Id", "Id"},           {"ID", "Id"},            {" items[0].code ", "Code"},
      {"Items[0]Qty", "Qty"}, {"Items[3]", "ELEMENT"}, {"Id.Code", nullptr},
      {"Items[x].Code", nullptr}, {"Items[2.Code", nullptr}, {"Items[-1].Code", nullptr},
      {"Nope", nullptr},      {"Items[1].Nope", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TAttribute* a = order->FindAttribute(c.path);
    if (c.found) {
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->Name, c.found);
    } else {
      EXPECT_EQ(a, nullptr);
    }
  }
  try {
    order->AttributeByName("Id.Code");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Attribute Id.Code not found");
  }
  EXPECT_THROW(order->AttributeChainByName("Nope"), Exception);
}

TEST_F(ObjectTypeTest, ObjectsHoldTheirType) {
  TSharedRef<TDBObject> obj = MakeShared<TDBObject>();
  obj->SetObjectType(order.get());
  EXPECT_EQ(order->RefCount(), 2);
  Variant v;
  bool isNull = false, found = false;
  obj->GetAttributeValue("Id", v, isNull, found);
  EXPECT_TRUE(isNull);
  EXPECT_TRUE(found);
  EXPECT_EQ(v.AsInteger(), 0);
  obj.Reset();
  EXPECT_EQ(order->RefCount(), 1);
}

}  // namespace
}  // namespace tavrin
