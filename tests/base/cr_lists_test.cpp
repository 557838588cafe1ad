/*
 * Checks a list that owns its objects and two lists keyed by case-insensitive strings, one with
 * integer and one with string values. Ownership is watched from outside, through destructors that
 * raise a counter or log an id. The keyed lists share a set of typed tests; their differences,
 * such as change notification, have tests of their own. Sort switches a keyed list to other rules:
 * before it, repeats are accepted and a lookup gives the first match; after it, Add inserts in
 * order and refuses a repeat.
 */
#include "base/cr_lists.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tavrin {
namespace {

// Counts its own destruction.
class TTracked : public TObject {
 public:
  // The counter belongs to the test and must outlive the object, so the tests declare it before
  // the list that owns the objects.
  explicit TTracked(int* freed) : freed_(freed) {}
  ~TTracked() override { ++*freed_; }

 private:
  int* freed_;
};

TEST(CRObjectList, DeleteFreesExtractDoesNot) {
  int freed = 0;
  TCRObjectList list;
  auto* a = new TTracked(&freed);
  auto* b = new TTracked(&freed);
  list.Add(a);
  list.Add(b);
  list.Add(nullptr);  // null entries are allowed and never freed

  list.Delete(0);
  EXPECT_EQ(freed, 1);
  ASSERT_EQ(list.Count(), 2);

  // Extract removes the entry and leaves ownership with the caller; without the unique_ptr b would
  // leak.
  std::unique_ptr<TObject> extracted(list.Extract(b));
  EXPECT_EQ(extracted.get(), b);
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(list.Count(), 1);
  extracted.reset();
  EXPECT_EQ(freed, 2);

  // b has been destroyed by now, so the search may compare the address but must not read the
  // object.
  EXPECT_EQ(list.Extract(b), nullptr);  // no longer there
  list.Delete(0);                       // the null entry
  EXPECT_EQ(freed, 2);
}

// Eight objects are created in all: five, one replacement and two more. The counter follows them:
// 1 after Remove, 2 after the replacement, 4 after four entries shrink to two, 6 after Clear and 8
// at the end of the scope.
TEST(CRObjectList, EveryRemovalPathFrees) {
  int freed = 0;
  {
    TCRObjectList list;
    for (int i = 0; i < 5; ++i) list.Add(new TTracked(&freed));
    TObject* third = list[2];
    EXPECT_EQ(list.Remove(third), 2);
    EXPECT_EQ(freed, 1);
    list.SetItems(0, new TTracked(&freed));  // replacing frees the old object
    EXPECT_EQ(freed, 2);
    list.SetCount(2);  // shrinking deletes the two last
    EXPECT_EQ(freed, 4);
    list.Clear();
    EXPECT_EQ(freed, 6);
    list.Add(new TTracked(&freed));
    list.Add(new TTracked(&freed));
  }  // destruction frees the rest
  EXPECT_EQ(freed, 8);
}

TEST(CRObjectList, ClearDeletesFromLastToFirst) {
  std::vector<int> order;
  class TOrdered : public TObject {
   public:
    TOrdered(std::vector<int>* log, int id) : log_(log), id_(id) {}
    ~TOrdered() override { log_->push_back(id_); }

   private:
    std::vector<int>* log_;
    int id_;
  };
  TCRObjectList list;
  for (int i = 0; i < 4; ++i) list.Add(new TOrdered(&order, i));
  list.Clear();
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 0}));
}

TEST(CRObjectList, IndexErrors) {
  TCRObjectList list;
  EXPECT_THROW(list.Delete(0), EListError);
  EXPECT_THROW(list.Items(-1), EListError);
  EXPECT_THROW(list.Insert(1, nullptr), EListError);
  try {
    list.Items(3);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (3)");
  }
}

// The expected signs pin folding to upper case: Z is 90 and _ is 95, so _ sorts after z, whereas
// folding to lower case (z is 122) would put it before. Bytes from 0x80 up are not folded, hence é
// and É differ.
TEST(KeyedLists, CompareNames) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"abc", "ABC", 0},   {"abc", "abd", -1},  {"_", "z", 1},      {"_", "Z", 1},
      {"ab", "abc", -1},   {"", "", 0},         {"\xC3\xA9", "\xC3\x89", 1},  // é vs É: bytes unchanged
      {"a\x80", "a", 1},   {"[", "a", 1},       {"@", "a", -1},
  };
  for (const Case& c : cases) {
    int r = CompareNames(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    int back = CompareNames(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

// Runs the same keyed-list checks on both lists.
template <class L>
struct KeyedOps;

// The lists differ in value type and in the name of the key getter, which these specializations
// level out. The primary template has no body, so using a list type without a specialization fails
// to compile.
template <>
struct KeyedOps<TIntValueStringList> {
  static int Add(TIntValueStringList& l, const std::string& k) { return l.Add(k, 1); }
  static const std::string& Key(TIntValueStringList& l, int i) { return l.GetName(i); }
};
template <>
struct KeyedOps<TStrValueStringList> {
  static int Add(TStrValueStringList& l, const std::string& k) { return l.Add(k, "v"); }
  static const std::string& Key(TStrValueStringList& l, int i) { return l.GetKey(i); }
};

template <class L>
class KeyedListTest : public ::testing::Test {};
using KeyedTypes = ::testing::Types<TIntValueStringList, TStrValueStringList>;
TYPED_TEST_SUITE(KeyedListTest, KeyedTypes);

TYPED_TEST(KeyedListTest, UnsortedAcceptsCaseVariants) {
  TypeParam list;
  using Ops = KeyedOps<TypeParam>;
  EXPECT_EQ(Ops::Add(list, "x"), 0);
  EXPECT_EQ(Ops::Add(list, "X"), 1);
  EXPECT_EQ(list.IndexOf("x"), 0);
  EXPECT_EQ(list.IndexOf("X"), 0);
  int index = 7;
  // The 7 put in beforehand shows that a miss writes the index; an unsorted list has no insertion
  // point to give, so the result is -1.
  EXPECT_FALSE(list.Find("y", index));
  EXPECT_EQ(index, -1);
}

TYPED_TEST(KeyedListTest, SortedRejectsDuplicateAndFindsInsertionPoints) {
  TypeParam list;
  using Ops = KeyedOps<TypeParam>;
  for (const char* k : {"e", "a", "c", "x"}) Ops::Add(list, k);
  list.Sort();
  EXPECT_TRUE(list.Sorted());
  // X equals x once case is ignored. The exact class matters, so EListError is caught first and
  // ClassName is checked on the rest, as a handler for Exception also takes derived classes.
  try {
    Ops::Add(list, "X");
    FAIL() << "duplicate accepted";
  } catch (const EListError&) {
    FAIL() << "wrong class";
  } catch (const Exception& e) {
    EXPECT_EQ(e.ClassName(), "Exception");
    EXPECT_EQ(e.Message(), "String \"X\" is already in the list");
  }
  ASSERT_EQ(list.GetCount(), 4);
  list.Delete(3);  // back to a, c, e

  // A miss gives the place where the name would go: d falls between c at 1 and e at 2, so 2; z
  // goes past the end, so 3; the digit 0 sorts before the letters, so 0.
  struct Case {
    const char* name;
    bool hit;
    int index;
  } cases[] = {{"d", false, 2}, {"z", false, 3}, {"0", false, 0}, {"A", true, 0},
               {"c", true, 1},  {"E", true, 2},  {"b", false, 1}};
  for (const Case& c : cases) {
    int index = -9;
    EXPECT_EQ(list.Find(c.name, index), c.hit) << c.name;
    EXPECT_EQ(index, c.index) << c.name;
  }
  // A miss inserts at the insertion point and keeps the order.
  EXPECT_EQ(Ops::Add(list, "d"), 2);
  EXPECT_EQ(Ops::Add(list, "_"), 4);
  std::vector<std::string> keys;
  for (int i = 0; i < list.GetCount(); ++i) keys.push_back(Ops::Key(list, i));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "d", "e", "_"}));
}

TYPED_TEST(KeyedListTest, IndexErrors) {
  TypeParam list;
  EXPECT_THROW(list.Delete(0), EListError);
  KeyedOps<TypeParam>::Add(list, "a");
  EXPECT_THROW(KeyedOps<TypeParam>::Key(list, 1), EListError);
  EXPECT_THROW(KeyedOps<TypeParam>::Key(list, -1), EListError);
}

class TCountingIntList : public TIntValueStringList {
 public:
  int changes = 0;

 protected:
  void Changed() override { ++changes; }
};

// The hook count is 3 after the Adds, still 3 after SetValue, 4 after Sort, 5 after Delete and 6
// after Clear.
TEST(IntValueStringList, ValuesAndChangeHook) {
  TCountingIntList list;
  list.Add("one", 1);
  list.Add("two", 2);
  list.Add("three", 3);
  EXPECT_EQ(list.changes, 3);
  list.SetValue(1, 22);  // no hook
  EXPECT_EQ(list.changes, 3);
  int32_t v = -1;
  EXPECT_TRUE(list.TryGetValue("TWO", v));
  EXPECT_EQ(v, 22);
  EXPECT_FALSE(list.TryGetValue("four", v));
  EXPECT_EQ(v, 0);
  list.Sort();
  EXPECT_EQ(list.changes, 4);
  EXPECT_EQ(list.GetName(0), "one");
  EXPECT_EQ(list.GetName(2), "two");
  list.Delete(0);
  list.Clear();
  EXPECT_EQ(list.changes, 6);
}

// src is unsorted, so it can hold both k and K. The sorted receiver takes k, then j, and refuses K
// as a repeat of k, which leaves two entries behind the exception.
TEST(IntValueStringList, AssignCopiesAndSortedReceiverRejectsRepeats) {
  TIntValueStringList src;
  src.Add("k", 1);
  src.Add("j", 2);
  src.Add("K", 3);
  TIntValueStringList plain;
  plain.Add("old", 9);
  plain.Assign(src);
  ASSERT_EQ(plain.GetCount(), 3);
  EXPECT_EQ(plain.GetName(2), "K");
  EXPECT_EQ(plain.GetValue(2), 3);

  plain.Assign(plain);  // to itself: unchanged
  EXPECT_EQ(plain.GetCount(), 3);

  TIntValueStringList sorted;
  sorted.Sort();
  EXPECT_THROW(sorted.Assign(src), Exception);
  EXPECT_EQ(sorted.GetCount(), 2);  // pairs before the repeat stay
}

// Records OnChange calls.
struct TChangeCounter {
  int count = 0;
  TObject* lastSender = nullptr;
  // Several tests declare the counter after the list, so it is destroyed first; that relies on the
  // list firing no event from its destructor, which DestructionFiresNoEvent checks.
  void OnChange(TObject* sender) {
    ++count;
    lastSender = sender;
  }
};

TEST(StrValueStringList, UpdateBracketFiresOnce) {
  TStrValueStringList list;
  TChangeCounter counter;
  list.OnChange = TNotifyEvent::Bind<&TChangeCounter::OnChange>(&counter);

  list.BeginUpdate();
  list.Add("a", "1");
  list.Add("b", "2");
  list.Add("c", "3");
  EXPECT_EQ(counter.count, 0);
  list.EndUpdate();
  EXPECT_EQ(counter.count, 1);
  EXPECT_EQ(counter.lastSender, &list);

  list.BeginUpdate();
  list.EndUpdate();
  EXPECT_EQ(counter.count, 2);  // even with nothing changed

  // Each signalling operation outside a bracket fires once; Sort does not.
  list.SetValueAt(0, "x");
  // From 2, the count reaches 6 through SetValueAt, two SetValue calls (one changes b, one appends
  // new) and Delete; removing an absent key adds nothing.
  list.SetValue("b", "y");
  list.SetValue("new", "z");
  list.Delete(0);
  list.Remove("absent");
  list.Sort();
  EXPECT_EQ(counter.count, 6);
  list.Clear();
  EXPECT_EQ(counter.count, 7);

  // An unmatched EndUpdate silences the event until the count is back at 0.
  list.EndUpdate();
  EXPECT_EQ(counter.count, 7);
  // The update count is -1 here, not 0, so Add stays silent; BeginUpdate then brings it back to 0
  // without an event of its own.
  list.Add("q", "1");
  EXPECT_EQ(counter.count, 7);
  list.BeginUpdate();
  EXPECT_EQ(counter.count, 7);
  list.Add("r", "1");
  EXPECT_EQ(counter.count, 8);
}

TEST(StrValueStringList, DestructionFiresNoEvent) {
  TChangeCounter counter;
  {
    TStrValueStringList list;
    list.Add("a", "1");
    list.OnChange = TNotifyEvent::Bind<&TChangeCounter::OnChange>(&counter);
  }
  EXPECT_EQ(counter.count, 0);
}

TEST(StrValueStringList, SetValueOnMissingKeyOfSortedListAppends) {
  TStrValueStringList list;
  list.Add("b", "1");
  list.Add("d", "2");
  list.Sort();
  // SetValue appends a missing key at the end, even in a list that reports itself sorted. The
  // order is now b, d, a, and a binary search for a looks before b and finds nothing. Add is the
  // call that keeps the order.
  list.SetValue("a", "3");
  ASSERT_EQ(list.GetCount(), 3);
  EXPECT_EQ(list.GetKey(2), "a");
  EXPECT_TRUE(list.Sorted());
  EXPECT_EQ(list.GetValue("a"), "");  // the binary search misses the appended pair
  EXPECT_EQ(list.GetValue("D"), "2");
  std::string v = "keep";
  EXPECT_FALSE(list.TryGetValue("zz", v));
  EXPECT_EQ(v, "");
}

class TGuardedList : public TStrValueStringList {
 protected:
  // Runs before the pair is stored, so throwing here cancels the insertion and its event. SetValue
  // on a missing key passes through here as well.
  void BeforeInsert(const std::string& Key, const std::string&) override {
    if (Key == "Host") throw Exception("protected header");
  }
};

TEST(StrValueStringList, InsertionHookRefusesWithoutChange) {
  TGuardedList list;
  TChangeCounter counter;
  list.OnChange = TNotifyEvent::Bind<&TChangeCounter::OnChange>(&counter);
  list.Add("Accept", "*/*");
  EXPECT_THROW(list.Add("Host", "x"), Exception);
  EXPECT_THROW(list.SetValue("Host", "x"), Exception);
  EXPECT_EQ(list.GetCount(), 1);
  EXPECT_EQ(counter.count, 1);
}

TEST(StrValueStringList, AssignAssignStringsAddList) {
  TStrValueStringList src;
  src.Add("k1", "v1");
  src.Add("k2", "v2");
  TStrValueStringList dest;
  dest.Add("old", "x");
  TChangeCounter counter;
  dest.OnChange = TNotifyEvent::Bind<&TChangeCounter::OnChange>(&counter);
  dest.Assign(&src);
  EXPECT_EQ(counter.count, 1);
  ASSERT_EQ(dest.GetCount(), 2);
  EXPECT_EQ(dest.GetKey(1), "k2");
  EXPECT_EQ(dest.GetValueAt(1), "v2");

  dest.Assign(&dest);  // to itself: unchanged
  EXPECT_EQ(dest.GetCount(), 2);

  // A sorted destination that already holds a key: the pairs before the
  // failure stay, and the bracket is closed (one event).
  TStrValueStringList sorted;
  sorted.Sort();
  TStrValueStringList dup;
  dup.Add("a", "1");
  dup.Add("b", "2");
  dup.Add("A", "3");
  TChangeCounter sc;
  sorted.OnChange = TNotifyEvent::Bind<&TChangeCounter::OnChange>(&sc);
  // a and b go in, then A repeats a and raises. An update count left above 0 by the exception
  // would silence later changes, which is why UpdateCount is checked too.
  EXPECT_THROW(sorted.Assign(&dup), Exception);
  EXPECT_EQ(sorted.GetCount(), 2);
  EXPECT_EQ(sorted.UpdateCount(), 0);
  EXPECT_EQ(sc.count, 1);

  // Any other destination class: the persistent base's error.
  TStringList strings;
  try {
    strings.Assign(&src);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TStrValueStringList to a TStringList");
  }

  // Lines are split at the first equals sign, so b gets x=y. With pre already at 0, the four lines
  // take indexes 1 to 4.
  strings.SetText("a=1\nb=x=y\nnoequals\nc=\n");
  TStrValueStringList fromLines;
  fromLines.Add("pre", "0");
  TChangeCounter fc;
  fromLines.OnChange = TNotifyEvent::Bind<&TChangeCounter::OnChange>(&fc);
  fromLines.AssignStrings(strings);
  EXPECT_EQ(fc.count, 1);
  ASSERT_EQ(fromLines.GetCount(), 5);  // not cleared first
  EXPECT_EQ(fromLines.GetValue("b"), "x=y");
  EXPECT_EQ(fromLines.GetKey(3), "");  // a line without "=" has an empty name
  EXPECT_EQ(fromLines.GetValueAt(3), "");
  EXPECT_EQ(fromLines.GetValue("c"), "");
  EXPECT_EQ(fromLines.IndexOf("c"), 4);

  TStrValueStringList self;
  self.Add("p", "1");
  self.Add("q", "2");
  // The list is both source and destination, so its length has to be settled before appending; a
  // loop up to the growing count would not end.
  self.AddList(self);  // appends a copy of its pairs once
  ASSERT_EQ(self.GetCount(), 4);
  EXPECT_EQ(self.GetKey(3), "q");
}

}  // namespace
}  // namespace tavrin
