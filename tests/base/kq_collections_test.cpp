/*
 * Checks how a collection converts to and from text, and how a list of persistent objects owns,
 * checks and clones its items. The collection tests share a fixture that binds a counter to the
 * list's change event, so they can compare the content with the number of notifications. The list
 * tests pass items in as unique_ptr and follow them through a static count of live TValue objects,
 * which has to be back at zero when a test ends because the next one compares absolute numbers.
 */
#include "base/kq_collections.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

// Only EKqError is caught, so an exception outside that family reaches the test framework. The
// code is written only when something was caught; after a call that throws nothing, a reused
// variable still holds the earlier code.
template <class F>
std::string KqMessageOf(F&& f, TKqErrorCode* code = nullptr) {
  try {
    f();
  } catch (const EKqError& e) {
    if (code) *code = e.ErrorCode;
    return e.Message();
  }
  return "<no exception>";
}

// An item that keeps its text; "bad" is refused.
class TNameItem : public TKqCollectionItem {
 public:
  TAVRIN_CLASS(TNameItem, TKqCollectionItem)
  explicit TNameItem(TCollection* c) : TKqCollectionItem(c) {}
  std::string GetAsString() const override { return name_; }
  void SetAsString(const std::string& v) override {
    // Throws before name_ is assigned, so the refused item keeps its empty text.
    if (v == "bad") throw EKqError(seUnknownAlgorithm);
    name_ = v;
  }

 private:
  std::string name_;
};

struct ChangeCounter {
  int changes = 0;
  void OnChange(TObject*) { ++changes; }
};

class KqCollectionTest : public ::testing::Test {
 protected:
  KqCollectionTest() : list_(nullptr, TCollectionItemClass::Of<TNameItem>()) {
    list_.OnChange = TNotifyEvent::Bind<&ChangeCounter::OnChange>(&counter_);
  }
  // Declared before list_ so that it is destroyed after it; the list's change event holds this
  // object's address.
  ChangeCounter counter_;
  TKqCollection list_;
};

TEST_F(KqCollectionTest, TextRoundTrip) {
  EXPECT_EQ(list_.GetAsString(), "");
  list_.SetAsString("a,b");
  EXPECT_EQ(list_.GetAsString(), "a,b");
  EXPECT_EQ(counter_.changes, 1);

  // Pieces are trimmed and empty ones dropped, leaving two items. The raw text is what differs
  // from the current "a,b", so the list is rebuilt and notifies although the resulting text is the
  // same.
  list_.SetAsString(" a , , b ");
  ASSERT_EQ(list_.Count(), 2);
  EXPECT_EQ(list_.Items(0)->GetAsString(), "a");
  EXPECT_EQ(list_.Items(1)->GetAsString(), "b");
  EXPECT_EQ(counter_.changes, 2);  // one notification for the whole rebuild

  list_.SetAsString("a,b");  // the same text: nothing happens
  EXPECT_EQ(counter_.changes, 2);
  list_.SetAsString("A,b");  // case matters
  EXPECT_EQ(counter_.changes, 3);
  list_.SetAsString("");
  EXPECT_EQ(list_.Count(), 0);
  EXPECT_EQ(counter_.changes, 4);
}

TEST_F(KqCollectionTest, AFailingItemKeepsWhatWasAddedAndEndsTheUpdate) {
  // The item for "bad" is already in the list when it refuses its text, and "y" is never reached.
  // Two items remain, "x" and an empty one, which join to "x,".
  EXPECT_THROW(list_.SetAsString("x,bad,y"), EKqError);
  EXPECT_EQ(list_.GetAsString(), "x,");
  EXPECT_EQ(list_.UpdateCount(), 0);
  EXPECT_EQ(counter_.changes, 1);
}

TEST(KqCollection, RefusesItemClassesOfOtherFamilies) {
  TKqErrorCode code{};
  KqMessageOf([] { TKqCollection c(nullptr, TCollectionItemClass::Of<TCollectionItem>()); }, &code);
  EXPECT_EQ(code, seInvalidObjectClass);
}

// Persistent values for the list tests.
class TValue : public TKqPersistent {
 public:
  TAVRIN_CLASS(TValue, TKqPersistent)
  static int alive;
  explicit TValue(int v = 0) : value(v) { ++alive; }
  ~TValue() override { --alive; }
  // Uses the int constructor, which is the one that counts the new object in alive.
  std::unique_ptr<TKqPersistent> Clone() const override { return std::make_unique<TValue>(value); }
  void Assign(const TKqPersistent* Source) override {
    // The null test comes first because InheritsFrom is called through Source. RaiseAssignError
    // has to throw, since the cast below relies on the class being right.
    if (!Source || !Source->InheritsFrom(TValue::StaticClassInfo())) RaiseAssignError(this, Source);
    if (Source == this) return;
    // GCC 12 at -O2 follows the cast into the test's smaller TOther object on
    // a path the class check above has already ruled out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    value = static_cast<const TValue*>(Source)->value;
#pragma GCC diagnostic pop
  }
  int value;
};
int TValue::alive = 0;

class TOther : public TKqPersistent {
 public:
  TAVRIN_CLASS(TOther, TKqPersistent)
  std::unique_ptr<TKqPersistent> Clone() const override { return std::make_unique<TOther>(); }
  void Assign(const TKqPersistent* Source) override { RaiseAssignError(this, Source); }
};

// A list narrowed to TValue.
class TValueList : public TKqPersistentObjectList {
 public:
  const TClassInfo& GetItemClassType() const override { return TValue::StaticClassInfo(); }
};

TEST(KqPersistent, AssignOfNilOrAnotherClassRaises) {
  TValue v(1);
  TKqErrorCode code{};
  EXPECT_EQ(KqMessageOf([&] { v.Assign(nullptr); }, &code), "Cannot assign a nil to a TValue");
  EXPECT_EQ(code, seAssignError);
  TOther o;
  EXPECT_EQ(KqMessageOf([&] { v.Assign(&o); }), "Cannot assign a TOther to a TValue");
  TValue w(7);
  v.Assign(&w);
  EXPECT_EQ(v.value, 7);
}

TEST(KqPersistentObjectList, OwnsAndChecksItsItems) {
  {
    TValueList list;
    EXPECT_EQ(list.Add(std::make_unique<TValue>(1)), 0);
    EXPECT_EQ(list.Add(std::make_unique<TValue>(2)), 1);
    list.Insert(0, std::make_unique<TValue>(0));
    EXPECT_EQ(TValue::alive, 3);

    // A refused item stays with the caller and the list is unchanged.
    std::unique_ptr<TKqPersistent> other = std::make_unique<TOther>();
    TKqErrorCode code{};
    EXPECT_EQ(KqMessageOf([&] { list.Add(std::move(other)); }, &code),
              "Invalid object class: TValue expected instead of TOther");
    EXPECT_EQ(code, seInvalidObjectClass);
    // std::move alone transfers nothing. The pointer is still set because the list takes the item
    // over only after its checks have passed.
    EXPECT_NE(other, nullptr);
    EXPECT_THROW(list.SetItem(0, std::move(other)), EKqError);
    EXPECT_NE(other, nullptr);
    std::unique_ptr<TKqPersistent> none;
    KqMessageOf([&] { list.Add(std::move(none)); }, &code);
    EXPECT_EQ(code, seInvalidInputArgs);
    EXPECT_EQ(list.GetCount(), 3);

    std::unique_ptr<TKqPersistent> spare = std::make_unique<TValue>(9);
    EXPECT_THROW(list.Insert(7, std::move(spare)), EListError);
    EXPECT_NE(spare, nullptr);
    EXPECT_THROW(list.GetItem(3), EListError);

    list.SetItem(1, std::make_unique<TValue>(5));  // the old item is freed
    EXPECT_EQ(TValue::alive, 4);                   // three in the list, one spare
    EXPECT_EQ(static_cast<TValue*>(list.GetItem(1))->value, 5);
    TValue outside(3);
    EXPECT_EQ(list.Remove(&outside), -1);
    EXPECT_EQ(list.Remove(list.GetItem(0)), 0);
    // The list held 0, 5, 2 before the removal and now holds 5, 2.
    EXPECT_EQ(list.IndexOf(list.GetItem(1)), 1);
    list.Delete(0);
    EXPECT_EQ(list.GetCount(), 1);
  }
  EXPECT_EQ(TValue::alive, 0);
}

TEST(KqPersistentObjectList, AssignClones) {
  TValueList a, b;
  a.Add(std::make_unique<TValue>(1));
  a.Add(std::make_unique<TValue>(2));
  b.Add(std::make_unique<TValue>(99));
  b.Assign(&a);
  ASSERT_EQ(b.GetCount(), 2);
  EXPECT_NE(b.GetItem(0), a.GetItem(0));
  EXPECT_EQ(static_cast<TValue*>(b.GetItem(1))->value, 2);
  // Assigning a list to itself must not clear it before copying.
  b.Assign(&b);
  EXPECT_EQ(b.GetCount(), 2);
  TKqErrorCode code{};
  KqMessageOf([&] { b.Assign(nullptr); }, &code);
  EXPECT_EQ(code, seInvalidInputArgs);
  a.Clear();
  // Only b's two clones are left: a's items went with Clear, the 99 was freed by the first Assign,
  // and the refused null source removed nothing.
  EXPECT_EQ(TValue::alive, 2);
}

}  // namespace
}  // namespace tavrin
