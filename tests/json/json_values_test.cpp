// The JSON value tree's containers: member and element paths and their
// upkeep, path search, cloning, assignment by name and index, the shape
// comparison, and ownership when children are replaced or removed (the
// sanitizer build reports any leak or use after free).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/clr_exceptions.h"
#include "json/json_leaves.h"
#include "json/json_values.h"

namespace tavrin::json {
namespace {

// Builds the pair completely before handing it over. The returned pointer is non-owning: Object
// keeps the pair, so the pointer is good only until that pair is removed or Object is destroyed.
TCRJSONPair* AddMember(TCRJSONObject& Object, const std::string& Name, std::unique_ptr<TCRJSONValue> Value,
                       bool Wide = false) {
  auto pair = std::make_unique<TCRJSONPair>(&Object, Name, Wide);
  pair->SetValue(std::move(Value));
  return Object.AddPair(std::move(pair));
}

// Keeps the number as text, so GetAsString can be compared with the same literal later. Parent is
// a plain back pointer; ownership travels in the returned unique_ptr.
std::unique_ptr<TCRJSONValue> Number(TCRJSONValue* Parent, const std::string& Text) {
  return std::make_unique<TCRJSONNumber>(Parent, Text, jtInt32);
}

// {"a": {"c": 1}, "b": [2, 3]}, built the way a reader builds it: every value
// created under its container.
struct SampleTree {
  std::unique_ptr<TCRJSONObject> root = std::make_unique<TCRJSONObject>(nullptr);
  // These three point into the tree that root owns. They dangle once root is destroyed or the node
  // they name is removed or replaced.
  TCRJSONObject* a = nullptr;
  TCRJSONValue* c = nullptr;
  TCRJSONArray* b = nullptr;

  SampleTree() {
    auto aPair = std::make_unique<TCRJSONPair>(root.get(), "a", false);
    auto aObject = std::make_unique<TCRJSONObject>(aPair.get());
    // The raw pointer has to be taken here, because aObject is empty after the move into the pair
    // below.
    a = aObject.get();
    // c joins while a is still detached from root, so its final path "a.c" can only come out right
    // if attaching a later also refreshes the paths beneath it.
    c = AddMember(*a, "c", Number(nullptr, "1"))->Value();
    aPair->SetValue(std::move(aObject));
    root->AddPair(std::move(aPair));

    auto bPair = std::make_unique<TCRJSONPair>(root.get(), "b", false);
    auto bArray = std::make_unique<TCRJSONArray>(bPair.get());
    b = bArray.get();
    bPair->SetValue(std::move(bArray));
    root->AddPair(std::move(bPair));
    // This branch runs in the opposite order: b already hangs in the tree when its elements
    // arrive, so their paths must be set from b's existing path as they are added.
    b->AddElement(Number(b, "2"));
    b->AddElement(Number(b, "3"));
  }

  // Reads the paths afresh on each call, in the fixed order a, c, b, b[0], b[1], so the same list
  // can be compared before and after a change to the root.
  std::vector<std::string> Paths() const {
    return {a->Path(), c->Path(), b->Path(), b->Elements().GetItem(0)->Path(), b->Elements().GetItem(1)->Path()};
  }
};

TEST(JsonTree, MembersAndElementsCarryDottedPathsThatFollowTheRoot) {
  SampleTree t;
  EXPECT_EQ(t.Paths(), (std::vector<std::string>{"a", "a.c", "b", "b.0", "b.1"}));
  // Changing the root alone must reach each descendant. While the root path was empty, members had
  // no leading dot: "a.c" becomes "root.a.c".
  t.root->SetPath("root");
  EXPECT_EQ(t.Paths(), (std::vector<std::string>{"root.a", "root.a.c", "root.b", "root.b.0", "root.b.1"}));
  // The pair itself has no path of its own: the path lives on its value.
  EXPECT_EQ(t.root->Pairs().GetItem(0)->Path(), "");
}

TEST(JsonTree, RemovingAnElementRenumbersTheRest) {
  TCRJSONArray array(nullptr);
  array.SetPath("list");
  for (const char* text : {"10", "11", "12"}) array.AddElement(Number(&array, text));
  // Lives on the stack, so RemoveElement must find an element by identity before freeing anything;
  // deleting this one would be a memory error.
  TCRJSONNumber stranger(nullptr);
  array.RemoveElement(&stranger);  // not an element: nothing happens
  ASSERT_EQ(array.Elements().Count(), 3);

  // Removing index 0 shifts the others down: "11" moves from list.1 to list.0 and "12" from list.2
  // to list.1.
  array.RemoveElement(array.Elements().GetItem(0));
  ASSERT_EQ(array.Elements().Count(), 2);
  EXPECT_EQ(array.Elements().GetItem(0)->GetAsString(), "11");
  EXPECT_EQ(array.Elements().GetItem(0)->Path(), "list.0");
  EXPECT_EQ(array.Elements().GetItem(1)->Path(), "list.1");
  // AddElement returns the index of the new element. Two are left after the removal, so "13" lands
  // at index 2 and its path continues the renumbered sequence.
  EXPECT_EQ(array.AddElement(Number(&array, "13")), 2);
  EXPECT_EQ(array.Elements().GetItem(2)->Path(), "list.2");
}

TEST(JsonTree, FindByPathSearchesDepthFirstIgnoringCase) {
  SampleTree t;
  EXPECT_EQ(FindByPath(t.root.get(), "C"), t.c);  // a bare name matches at any depth
  EXPECT_EQ(FindByPath(t.root.get(), "a.c"), t.c);
  EXPECT_EQ(FindByPath(t.root.get(), "b.1"), t.b->Elements().GetItem(1));
  EXPECT_EQ(FindByPath(t.root.get(), "B"), t.b);
  // b has elements 0 and 1 only. An index past the end is a plain miss that yields null, not an
  // exception as with GetItem.
  EXPECT_EQ(FindByPath(t.root.get(), "b.2"), nullptr);
  EXPECT_EQ(FindByPath(t.root.get(), "d"), nullptr);
  EXPECT_EQ(FindByPath(nullptr, "a"), nullptr);
  // After a new root path only the full paths and bare names still match.
  t.root->SetPath("root");
  EXPECT_EQ(FindByPath(t.root.get(), "ROOT.b.0"), t.b->Elements().GetItem(0));
  // The element's full path is now "root.b.0", and "b.0" is neither that nor a bare name. The same
  // kind of query matched earlier only because the root path was empty.
  EXPECT_EQ(FindByPath(t.root.get(), "b.0"), nullptr);
}

TEST(JsonTree, FindPairIgnoresCaseAndRemovePairFreesOnlyMembers) {
  TCRJSONObject object(nullptr);
  AddMember(object, "first", Number(nullptr, "1"));
  TCRJSONPair* second = AddMember(object, "name", Number(nullptr, "2"));
  AddMember(object, "Name", Number(nullptr, "3"));  // duplicates are kept; the first one wins
  // "name" at index 1 and "Name" at index 2 both match; the lookup returns the earlier one.
  EXPECT_EQ(object.FindPair("NAME"), second);
  EXPECT_EQ(object.FindPair("missing"), nullptr);

  // Shares its name with a real member, which shows that RemovePair goes by identity and not by
  // name. It is also a stack object that must not be freed.
  TCRJSONPair outsider(nullptr, "name", false);
  object.RemovePair(&outsider);
  EXPECT_EQ(object.Pairs().Count(), 3);
  // Frees the pair, so second must not be used after this. The later duplicate, holding "3", then
  // becomes the match for "name".
  object.RemovePair(second);
  ASSERT_EQ(object.Pairs().Count(), 2);
  EXPECT_EQ(object.FindPair("name")->Value()->GetAsString(), "3");
}

TEST(JsonTree, NullChildrenAreRefusedWithoutChangingTheContainer) {
  TCRJSONArray array(nullptr);
  array.AddElement(Number(&array, "1"));
  try {
    array.AddElement(nullptr);
    // FAIL leaves the test function at once, so the count below is checked only if the exception
    // was thrown.
    FAIL() << "no exception";
  } catch (const JSONException& e) {
    EXPECT_EQ(e.Message(), "Invalid value");
  }
  EXPECT_EQ(array.Elements().Count(), 1);
  // Two different failures: a null item at a valid index raises JSONException, while index 1 in a
  // list of one raises EListError.
  EXPECT_THROW(array.Elements().SetItem(0, nullptr), JSONException);
  EXPECT_THROW(array.Elements().GetItem(1), EListError);

  TCRJSONObject object(nullptr);
  EXPECT_THROW(object.AddPair(nullptr), JSONException);
  EXPECT_EQ(object.Pairs().Count(), 0);
}

TEST(JsonTree, ContainersHaveNoRawPayload) {
  TCRJSONObject object(nullptr);
  TCRJSONArray array(nullptr);
  TCRJSONPair pair(nullptr);
  // The casts give the braced list a single element type, which the loop needs to deduce it from
  // three different classes.
  for (TCRJSONValue* value : {static_cast<TCRJSONValue*>(&object), static_cast<TCRJSONValue*>(&array),
                              static_cast<TCRJSONValue*>(&pair)}) {
    try {
      value->GetValuePtr();
      FAIL() << value->ClassName();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Cannot access ValuePtr");
    }
  }
}

TEST(JsonTree, NewValuesTakeTheContextOfTheirParent) {
  int handle = 0;
  TCRJSONObject root(nullptr);
  // The context must be set before the pair is built, since the pair picks it up from its parent
  // during construction and passes it on to its name object.
  root.SetContext(&handle);
  TCRJSONPair pair(&root, "x", false);
  EXPECT_EQ(pair.Context(), &handle);
  EXPECT_EQ(pair.Name()->Context(), &handle);
  EXPECT_EQ(TCRJSONNull(nullptr).Context(), nullptr);
}

TEST(JsonTree, CloneIsDeepCarriesTheGivenContextAndOutlivesItsSource) {
  int handle = 0;
  auto source = std::make_unique<SampleTree>();
  source->root->SetPath("doc");
  source->root->SetSize(77);
  std::unique_ptr<TCRJSONValue> copy = source->root->Clone(nullptr, &handle);
  // Has to run before the source is released. It compares shape only, so the texts, kinds and
  // contexts are checked one by one further down.
  ASSERT_TRUE(copy->IsEqual(*source->root));
  source.reset();  // the clone shares nothing with it

  EXPECT_EQ(copy->Path(), "doc");
  EXPECT_EQ(copy->Size(), 77);
  EXPECT_EQ(copy->Context(), &handle);
  TCRJSONValue* c = FindByPath(copy.get(), "doc.a.c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetAsString(), "1");
  EXPECT_EQ(c->Context(), &handle);
  EXPECT_EQ(dynamic_cast<TCRJSONNumber*>(c)->Kind(), jtInt32);
  TCRJSONValue* second = FindByPath(copy.get(), "doc.b.1");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetAsString(), "3");
  EXPECT_EQ(second->Context(), &handle);
  // The back pointers must lead to nodes inside the copy: value to pair, pair to cloned root.
  // Links carried over from the source would now point to freed memory.
  auto* pair = static_cast<TCRJSONObject*>(copy.get())->Pairs().GetItem(0);
  EXPECT_EQ(pair->Parent(), copy.get());
  EXPECT_EQ(pair->Value()->Parent(), pair);
}

TEST(JsonTree, AssignCopiesOnlyMembersBothSidesName) {
  TCRJSONObject target(nullptr);
  AddMember(target, "x", Number(nullptr, "1"));
  AddMember(target, "y", Number(nullptr, "2"));
  TCRJSONObject source(nullptr);
  AddMember(source, "Y", Number(nullptr, "20"));
  AddMember(source, "z", Number(nullptr, "30"));

  // Members are matched ignoring case: y takes "20" from Y, x has no partner and keeps "1", and z
  // is not added.
  target.Assign(source);
  ASSERT_EQ(target.Pairs().Count(), 2);
  EXPECT_EQ(target.FindPair("x")->Value()->GetAsString(), "1");
  EXPECT_EQ(target.FindPair("y")->Value()->GetAsString(), "20");
  EXPECT_EQ(target.FindPair("z"), nullptr);
  // The pair's name follows the source's too.
  EXPECT_EQ(target.Pairs().GetItem(1)->NameText(), "Y");
}

TEST(JsonTree, AssignOverlapsArraysByIndex) {
  TCRJSONArray target(nullptr);
  for (const char* text : {"1", "2", "3"}) target.AddElement(Number(&target, text));
  TCRJSONArray source(nullptr);
  for (const char* text : {"7", "8"}) source.AddElement(Number(&source, text));
  // Only the indexes present on both sides are copied, here 0 and 1. The target's third element
  // stays, giving 7, 8, 3.
  target.Assign(source);
  EXPECT_EQ(target.Elements().GetItem(0)->GetAsString(), "7");
  EXPECT_EQ(target.Elements().GetItem(1)->GetAsString(), "8");
  EXPECT_EQ(target.Elements().GetItem(2)->GetAsString(), "3");
}

TEST(JsonTree, AssignAcrossClassesOrWithoutChildrenIsRefused) {
  // Each case builds its own objects inside run, so one refusal cannot affect the next.
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"object from array", [] { TCRJSONObject(nullptr).Assign(TCRJSONArray(nullptr)); }},
      {"member of another class",
       [] {
         TCRJSONObject target(nullptr), source(nullptr);
         // The names match, so the assignment gets as far as the values, where a number meets a
         // null.
         AddMember(target, "m", Number(nullptr, "1"));
         AddMember(source, "m", std::make_unique<TCRJSONNull>(nullptr));
         target.Assign(source);
       }},
      {"pair without value",
       [] {
         TCRJSONPair target(nullptr, "m", false), source(nullptr, "m", false);
         source.SetValue(Number(nullptr, "1"));
         target.Assign(source);
       }},
      {"pair without name",
       [] {
         TCRJSONPair target(nullptr), source(nullptr, "m", false);
         target.Assign(source);
       }},
      {"number from plain string", [] { TCRJSONNumber(nullptr).Assign(TCRJSONAnsiString(nullptr, "x")); }},
      {"timestamp without children", [] { TCRJSONTimestamp(nullptr).Assign(TCRJSONTimestamp(nullptr)); }},
      {"regex from timestamp", [] { TCRJSONRegex(nullptr).Assign(TCRJSONTimestamp(nullptr)); }},
      {"code without code", [] { TCRJSONJavaCode(nullptr).Assign(TCRJSONJavaCode(nullptr)); }},
      {"scope code without scope",
       [] {
         TCRJSONJavaScopeCode target(nullptr), source(nullptr);
         // Both sides have code, so the absent scope is the one thing left to cause the refusal.
         target.SetCode(std::make_unique<TCRJSONAnsiString>(nullptr, "f()"));
         source.SetCode(std::make_unique<TCRJSONAnsiString>(nullptr, "g()"));
         target.Assign(source);
       }},
      {"int32 from int64", [] { TCRJSONInt32(nullptr).Assign(TCRJSONInt64(nullptr)); }},
  };
  for (const Case& c : cases) {
    try {
      c.run();
      // Unlike FAIL, this records the failure and lets the loop go on to the remaining cases.
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const JSONException& e) {
      EXPECT_EQ(e.Message(), "Invalid value") << c.what;
    }
  }
}

TEST(JsonTree, IsEqualComparesShapesNotContents) {
  // Members keep the order given, which matters because IsEqual compares them position by
  // position. The wide flag chooses the string class of the names.
  auto object = [](std::vector<std::pair<std::string, std::string>> members, bool wide = false) {
    auto o = std::make_unique<TCRJSONObject>(nullptr);
    for (auto& [name, text] : members) AddMember(*o, name, Number(nullptr, text), wide);
    return o;
  };
  auto ab = object({{"a", "1"}, {"b", "2"}});
  struct Case {
    const char* what;
    std::unique_ptr<TCRJSONObject> left, right;
    bool equal;
  };
  // Names compare by exact text, case included, unlike FindPair. The string class does not count:
  // the same two bytes are equal as wide and ansi, while names differing in the second byte are
  // not.
  Case cases[] = {
      {"other contents", object({{"a", "1"}}), object({{"a", "2"}}), true},
      {"name case differs", object({{"a", "1"}}), object({{"A", "1"}}), false},
      {"members reordered", object({{"a", "1"}, {"b", "2"}}), object({{"b", "2"}, {"a", "1"}}), false},
      {"one member fewer", object({{"a", "1"}, {"b", "2"}}), object({{"a", "1"}}), false},
      {"wide against ansi names", object({{"\xC3\xA9", "1"}}, true), object({{"\xC3\xA9", "1"}}), true},
      {"wide names differ", object({{"\xC3\xA9", "1"}}, true), object({{"\xC3\xA8", "1"}}), false},
  };
  for (Case& c : cases) EXPECT_EQ(c.left->IsEqual(*c.right), c.equal) << c.what;

  TCRJSONArray array(nullptr);
  EXPECT_FALSE(ab->IsEqual(array));
  auto other = object({{"a", "1"}, {"b", "2"}});
  // Names, order and count still agree with ab, so only the second value's kind, null against
  // number, can make the result false.
  other->Pairs().GetItem(1)->SetValue(std::make_unique<TCRJSONNull>(nullptr));
  EXPECT_FALSE(ab->IsEqual(*other));  // kinds of the values are compared
}

TEST(JsonTree, ReplacedChildrenAreFreed) {
  TCRJSONPair pair(nullptr, "k", false);
  pair.SetValue(Number(nullptr, "1"));
  pair.SetValue(std::make_unique<TCRJSONObject>(nullptr));
  static_cast<TCRJSONObject*>(pair.Value())->AddPair(std::make_unique<TCRJSONPair>(nullptr, "inner", true));
  // The new name is created without a parent; SetName must link it to the pair as well as free the
  // old one.
  pair.SetName(std::make_unique<TCRJSONWideString>(nullptr, "k2"));
  EXPECT_EQ(pair.NameText(), "k2");
  EXPECT_EQ(pair.Name()->Parent(), &pair);
  // Null is accepted here and empties the pair, whereas AddElement, SetItem and AddPair refuse it.
  pair.SetValue(nullptr);
  EXPECT_EQ(pair.Value(), nullptr);

  TCRJSONArray array(nullptr);
  array.AddElement(std::make_unique<TCRJSONArray>(&array));
  // Puts an object where the nested array was; the tag confirms the swap, and the old array must
  // be freed by the list.
  array.Elements().SetItem(0, std::make_unique<TCRJSONObject>(&array));
  EXPECT_EQ(array.Elements().GetItem(0)->Tag(), jtObject);
  array.Elements().Clear();
  EXPECT_EQ(array.Elements().Count(), 0);
}

}  // namespace
}  // namespace tavrin::json
