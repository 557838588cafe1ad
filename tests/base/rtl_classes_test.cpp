/*
 * Pins down the runtime classes: creation through class references, method pointers, pointer and
 * string lists, assignment, collections and reference-counted interfaces. Small derived classes
 * and handlers record notifications, change events and item updates in logs, which the tests
 * compare with the expected sequence. The counters and flags that destructors write live outside
 * the destroyed objects, because the tests read them afterwards. The tests share no changing
 * state, so they can run in any order.
 */
#include "base/rtl_classes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/rtl_intf.h"

namespace tavrin {
namespace {

// --- class identity and class references -----------------------------------

// A base that creates its companion through a virtual class function: each
// shape class names its own editor class, and the editor reference carries a
// virtual class function of its own.
class TEditor;
class TEditorClass : public TClassRef<TEditor, int> {
 public:
  using TClassRef::TClassRef;
  // Because this is virtual on the reference object itself, class references are passed as const
  // TEditorClass&. Copying a derived one into a TEditorClass value would slice it, and Kind would
  // answer "plain".
  virtual const char* Kind() const { return "plain"; }
};

class TEditor : public TObject {
 public:
  TAVRIN_CLASS(TEditor, TObject)
  explicit TEditor(int id) : id(id) {}
  int id;
};

class TFancyEditor : public TEditor {
 public:
  TAVRIN_CLASS(TFancyEditor, TEditor)
  using TEditor::TEditor;
};

// Changes only Kind. Which editor gets built is decided by the construct function handed to the
// constructor, not by this type.
class TFancyEditorClass : public TEditorClass {
 public:
  using TEditorClass::TEditorClass;
  const char* Kind() const override { return "fancy"; }
};

// The static is built on the first call and lives until the program ends, so the returned
// reference stays valid. The class info and the Construct argument must name the same class.
const TEditorClass& PlainEditorClass() {
  static const TEditorClass c{TEditor::StaticClassInfo(), &TEditorClass::Construct<TEditor>};
  return c;
}
const TEditorClass& FancyEditorClass() {
  // The object really is a TFancyEditorClass although the function returns the base type, which is
  // what lets Kind answer "fancy".
  static const TFancyEditorClass c{TFancyEditor::StaticClassInfo(), &TEditorClass::Construct<TFancyEditor>};
  return c;
}

class TShape : public TObject {
 public:
  TAVRIN_CLASS(TShape, TObject)
  virtual const TEditorClass& GetEditorClass() const { return PlainEditorClass(); }
  // Not virtual itself: it asks the virtual GetEditorClass, so a derived shape changes its editor
  // by overriding that one function.
  std::unique_ptr<TEditor> CreateEditor(int id) const { return GetEditorClass().Create(id); }
};

class TCircle : public TShape {
 public:
  TAVRIN_CLASS(TCircle, TShape)
  const TEditorClass& GetEditorClass() const override { return FancyEditorClass(); }
};

TEST(RtlClasses, ClassIdentityAndVirtualConstructors) {
  TCircle circle;
  EXPECT_STREQ(circle.ClassName(), "TCircle");
  EXPECT_TRUE(circle.InheritsFrom(TShape::StaticClassInfo()));
  EXPECT_TRUE(circle.InheritsFromName("TObject"));
  // Inheritance is tested in one direction only: a circle is a shape, but a plain shape is not a
  // circle.
  EXPECT_FALSE(TShape().InheritsFrom(TCircle::StaticClassInfo()));

  // The call runs in TShape, gets the fancy reference from TCircle's override and passes 7 on to
  // TFancyEditor's constructor.
  std::unique_ptr<TEditor> e = circle.CreateEditor(7);
  EXPECT_STREQ(e->ClassName(), "TFancyEditor");
  EXPECT_EQ(e->id, 7);
  EXPECT_STREQ(circle.GetEditorClass().Kind(), "fancy");
  EXPECT_STREQ(TShape().CreateEditor(1)->ClassName(), "TEditor");
  EXPECT_STREQ(TShape().GetEditorClass().Kind(), "plain");

  // The reference is typed on TShape but stands for TCircle, so Create below returns a TCircle.
  const auto& ref = TClassRef<TShape>::Of<TCircle>();
  EXPECT_TRUE(ref == (TClassRef<TShape>::Of<TCircle>()));
  EXPECT_FALSE(ref == TClassRef<TShape>::Of<TShape>());
  EXPECT_TRUE(ref.InheritsFrom(TShape::StaticClassInfo()));
  EXPECT_STREQ(ref.Create()->ClassName(), "TCircle");
}

// --- method pointers ------------------------------------------------------

struct TReceiver {
  int hits = 0;
  int last = 0;
  void A(int v) {
    ++hits;
    last = v;
  }
  // Leaves hits alone and stores the negated value, so a test can tell which of the two methods
  // ran.
  void B(int v) { last = -v; }
};

TEST(RtlClasses, MethodEqualityIsCodeAndObject) {
  using M = TMethod<void(int)>;
  TReceiver r1, r2;
  M a1 = M::Bind<&TReceiver::A>(&r1);
  M a1again = M::Bind<&TReceiver::A>(&r1);
  M a2 = M::Bind<&TReceiver::A>(&r2);
  M b1 = M::Bind<&TReceiver::B>(&r1);
  M none;
  EXPECT_TRUE(SameMethod(a1, a1again));
  EXPECT_FALSE(SameMethod(a1, a2));  // same code, other object
  EXPECT_FALSE(SameMethod(a1, b1));  // same object, other code
  EXPECT_FALSE(SameMethod(a1, none));
  // A default-made method and one made from nullptr are both empty and count as the same.
  EXPECT_TRUE(SameMethod(none, M(nullptr)));
  EXPECT_FALSE(none);

  a1(5);
  EXPECT_EQ(r1.hits, 1);
  EXPECT_EQ(r1.last, 5);
  b1(3);
  EXPECT_EQ(r1.last, -3);
  // Calling an empty method raises an exception instead of jumping through a null pointer.
  EXPECT_THROW(none(1), EAssertionFailed);

  // Through a derived object (the receiver is not its first base): the
  // object is adjusted to the declaring class, so both forms are one method.
  struct TPad {
    // The virtual destructor and the field give TDerived a nonempty first base, so &d and its
    // TReceiver part have different addresses.
    virtual ~TPad() = default;
    int pad = 0;
  };
  struct TDerived : TPad, TReceiver {};
  TDerived d;
  M viaDerived = M::Bind<&TReceiver::A>(&d);
  M viaBase = M::Bind<&TReceiver::A>(static_cast<TReceiver*>(&d));
  EXPECT_TRUE(SameMethod(viaDerived, viaBase));
  // Equality alone would not show that the stored object is right; the call must also land in d's
  // own last.
  viaDerived(4);
  EXPECT_EQ(d.last, 4);

  struct TConstGetter {
    int v = 11;
    int Get() const { return v; }
  };
  // The object is const, so Bind must accept a const object together with a const method.
  const TConstGetter cg;
  EXPECT_EQ(TMethod<int()>::Bind<&TConstGetter::Get>(&cg)(), 11);

  // A plain function with its data as the object part.
  M f(+[](void* data, int v) { *static_cast<int*>(data) = v * 2; }, &r2.last);
  f(21);
  EXPECT_EQ(r2.last, 42);
}

// --- pointer list -----------------------------------------------------------

class TLoggingList : public TList {
 public:
  std::vector<std::pair<void*, TListNotification>> log;
  // Clears here, while log and this class's Notify still exist. During the base destructor a
  // virtual call no longer reaches this override, so the final deletions would go unlogged.
  ~TLoggingList() override { Clear(); }

 protected:
  void Notify(void* item, TListNotification action) override { log.emplace_back(item, action); }
};

TEST(RtlClasses, ListNotifiesEveryChange) {
  int a, b, c, d;
  TLoggingList list;
  list.Add(&a);
  list.Add(nullptr);  // nulls are stored, never notified
  list.Insert(0, &b);
  // The list is b, a, null at this point. Replacing reports the old item as deleted first, then
  // the new one as added.
  list.SetItems(1, &c);  // replaces a
  list.SetItems(1, &c);  // same item: no change
  // Extract returns the item and reports lnExtracted, so a Notify override can tell handing an
  // item over from deleting it.
  EXPECT_EQ(list.Extract(&b), &b);
  EXPECT_EQ(list.Extract(&d), nullptr);
  list.Add(&d);
  // The list is now c, null, d, and Remove returns the index the item had. The null in the middle
  // still takes a place.
  EXPECT_EQ(list.Remove(&d), 2);
  EXPECT_EQ(list.Remove(&d), -1);
  list.Clear();
  using V = std::vector<std::pair<void*, TListNotification>>;
  EXPECT_EQ(list.log, (V{{&a, lnAdded},
                         {&b, lnAdded},
                         {&a, lnDeleted},
                         {&c, lnAdded},
                         {&b, lnExtracted},
                         {&d, lnAdded},
                         {&d, lnDeleted},
                         {&c, lnDeleted}}));
  EXPECT_EQ(list.Count(), 0);
}

TEST(RtlClasses, ListEditingAndErrors) {
  int v[4] = {0, 1, 2, 3};
  TListOf<int> list;
  for (int& x : v) list.Add(&x);
  // From 0,1,2,3 the move gives 1,2,3,0, and the exchange of the first two then gives 2,1,3,0.
  list.Move(0, 3);
  list.Exchange(0, 1);
  std::vector<int> seen;
  for (int* p : list) seen.push_back(*p);
  EXPECT_EQ(seen, (std::vector<int>{2, 1, 3, 0}));
  EXPECT_EQ(*list.First(), 2);
  EXPECT_EQ(*list.Last(), 0);
  // Growing the count fills the new places with null.
  list.SetCount(6);
  EXPECT_EQ(list[5], nullptr);
  EXPECT_THROW(list.SetCount(-1), EListError);
  // With six items a move target must lie in 0..5, whereas Insert also takes 6, the place after
  // the last item.
  EXPECT_THROW(list.Move(0, 6), EListError);
  EXPECT_THROW(list.Insert(7, nullptr), EListError);
  list.Insert(6, nullptr);  // at the end is allowed
  EXPECT_EQ(list.Count(), 7);
  TListOf<int> empty;
  EXPECT_THROW(empty.First(), EListError);
}

TEST(RtlClasses, ListSortOrdersAndSurvivesBadComparators) {
  // The fixed seed makes each run use the same values and the same random comparator answers.
  std::mt19937 rng(42);
  for (int n : {0, 1, 2, 3, 17, 100, 2000}) {
    // The list stores pointers into this vector, so it must not be resized once they are added.
    std::vector<int> values(static_cast<size_t>(n));
    // Only 50 distinct values, so the larger sizes are sure to contain many equal keys.
    for (int& x : values) x = static_cast<int>(rng() % 50);
    TListOf<int> list;
    for (int& x : values) list.Add(&x);
    list.Sort([](int* a, int* b) { return *a - *b; });
    std::vector<int> got;
    for (int* p : list) got.push_back(*p);
    std::vector<int> want = values;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << n;

    // Random answers must not corrupt memory or lose entries.
    list.Sort([&rng](int*, int*) { return static_cast<int>(rng() % 3) - 1; });
    // The order is meaningless after random answers, so only the contents are checked: the same
    // count, and the same values once sorted.
    EXPECT_EQ(list.Count(), n);
    std::vector<int> after;
    for (int* p : list) after.push_back(*p);
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, want);
  }
  // Already sorted and reversed input (quadratic traps for naive pivots).
  std::vector<int> big(5000);
  // Fills 5000 down to 1, fully reversed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<int>(big.size() - i);
  TListOf<int> list;
  for (int& x : big) list.Add(&x);
  list.Sort([](int* a, int* b) { return *a - *b; });
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](int* a, int* b) { return *a < *b; }));
}

// --- persistent base ---------------------------------------------------------

class TPoint : public TPersistent {
 public:
  TAVRIN_CLASS(TPoint, TPersistent)
  int x = 0;
  void Assign(const TPersistent* Source) override {
    // The cast gives null both for a foreign class and for a null source, so both reach the base
    // Assign, which raises the error.
    if (auto* p = dynamic_cast<const TPoint*>(Source)) {
      x = p->x;
      return;
    }
    TPersistent::Assign(Source);
  }
};

class TOther : public TPersistent {
 public:
  // Has no Assign of its own, so even a valid source is refused by the base class.
  TAVRIN_CLASS(TOther, TPersistent)
};

TEST(RtlClasses, PersistentAssignError) {
  TPoint a, b;
  b.x = 9;
  a.Assign(&b);
  EXPECT_EQ(a.x, 9);
  TOther other;
  struct Case {
    const TPersistent* source;
    TPersistent* dest;
    const char* message;
  } cases[] = {
      {&other, &a, "Cannot assign a TOther to a TPoint"},
      {&a, &other, "Cannot assign a TPoint to a TOther"},
      {nullptr, &a, "Cannot assign a nil to a TPoint"},
  };
  // The message names the source class, or nil for a null source, and then the destination class.
  for (const Case& c : cases) {
    try {
      c.dest->Assign(c.source);
      ADD_FAILURE() << c.message;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

// --- string list ------------------------------------------------------------

struct TEvents {
  std::vector<std::string> log;
  // The handlers ignore the sender and record only which event came, so the log shows order and
  // number.
  void Changing(TObject*) { log.push_back("changing"); }
  void Changed(TObject*) { log.push_back("changed"); }
};

TEST(RtlClasses, StringListSortedDuplicates) {
  struct Case {
    TDuplicates dup;
    bool caseSensitive;
    // Ignoring case, B and the second a are duplicates: ignoring them leaves 3 and accepting them
    // gives 5. dupError raises at B, with only b and a stored. With case, B is new and only the
    // second a is dropped, which leaves 4.
    int countAfter;  // after adding b, a, B, c, a
    bool raises;
  } cases[] = {
      {dupIgnore, false, 3, false},
      {dupAccept, false, 5, false},
      {dupError, false, 2, true},
      {dupIgnore, true, 4, false},
  };
  for (const Case& c : cases) {
    TStringList list;
    list.SetCaseSensitive(c.caseSensitive);
    list.SetDuplicates(c.dup);
    list.SetSorted(true);
    bool raised = false;
    try {
      for (const char* s : {"b", "a", "B", "c", "a"}) list.Add(s);
    } catch (const EListError& e) {
      raised = true;
      EXPECT_EQ(e.Message(), "String list does not allow duplicates");
    }
    EXPECT_EQ(raised, c.raises);
    EXPECT_EQ(list.Count(), c.countAfter) << c.dup;
    // Order is checked with the list's own CompareStrings, so the check follows the case setting
    // of each row.
    for (int i = 1; i < list.Count(); ++i)
      EXPECT_LE(list.CompareStrings(list.Strings(i - 1), list.Strings(i)), 0);
  }
  TStringList list;
  list.SetSorted(true);
  list.Add("m");
  // A sorted list chooses positions itself, so inserting or replacing at a given index is refused.
  EXPECT_THROW(list.Insert(0, "a"), EListError);
  EXPECT_THROW(list.SetStrings(0, "a"), EListError);
  int index;
  EXPECT_FALSE(list.Find("z", index));
  // On a miss, index is the place where the string would go: "z" belongs after "m", so 1.
  EXPECT_EQ(index, 1);
}

TEST(RtlClasses, StringListNameValue) {
  TStringList list;
  // Mixes the three line ends: \r\n counts as one break, and a lone \n or \r also ends a line,
  // which gives five lines.
  list.SetText("Server=db1\r\nport=1433\nnovalue\rEmpty=\nA=b=c");
  ASSERT_EQ(list.Count(), 5);
  EXPECT_EQ(list.Names(0), "Server");
  // The split is at the first '=', so later ones belong to the value. A line without '=' has an
  // empty name.
  EXPECT_EQ(list.ValueFromIndex(4), "b=c");
  EXPECT_EQ(list.Names(2), "");
  EXPECT_EQ(list.Values("PORT"), "1433");
  EXPECT_EQ(list.Values("missing"), "");
  EXPECT_EQ(list.IndexOfName("empty"), 3);
  // The name is found ignoring case and the whole line is rewritten, so the new spelling "Port"
  // replaces "port". An unknown name is appended instead.
  list.SetValues("Port", "1434");
  EXPECT_EQ(list.Strings(1), "Port=1434");
  list.SetValues("New", "x");
  EXPECT_EQ(list.Strings(5), "New=x");
  list.AddPair("k", "v");
  // Text ends each line with \n, the last one included, whatever line ends were read in.
  EXPECT_EQ(list.Text(), "Server=db1\nPort=1434\nnovalue\nEmpty=\nA=b=c\nNew=x\nk=v\n");
  EXPECT_EQ(list.IndexOf("NOVALUE"), 2);
  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOf("NOVALUE"), -1);
}

TEST(RtlClasses, StringListEventsAndBrackets) {
  TStringList list;
  TEvents ev;
  list.OnChanging = TNotifyEvent::Bind<&TEvents::Changing>(&ev);
  list.OnChange = TNotifyEvent::Bind<&TEvents::Changed>(&ev);
  list.Add("a");
  EXPECT_EQ(ev.log, (std::vector<std::string>{"changing", "changed"}));
  ev.log.clear();
  list.BeginUpdate();
  list.Add("b");
  list.Delete(0);
  list.SetText("x\ny");
  list.EndUpdate();
  // Three edits inside the update pair give one "changed" at the end and no "changing" at all.
  EXPECT_EQ(ev.log, (std::vector<std::string>{"changed"}));
  ev.log.clear();
  list.EndUpdate();  // unmatched: ignored
  EXPECT_EQ(list.UpdateCount(), 0);
  EXPECT_TRUE(ev.log.empty());

  TStringList copy;
  TEvents ev2;
  copy.OnChange = TNotifyEvent::Bind<&TEvents::Changed>(&ev2);
  copy.Assign(&list);
  EXPECT_EQ(copy.Text(), "x\ny\n");
  // Assign counts as one change, although it copies two lines.
  EXPECT_EQ(ev2.log.size(), 1u);
}

class TCountedObj : public TObject {
 public:
  // The counter belongs to the caller and must outlive the object, since the destructor adds to
  // it.
  explicit TCountedObj(int* freed) : freed_(freed) {}
  ~TCountedObj() override { ++*freed_; }

 private:
  int* freed_;
};

TEST(RtlClasses, StringListOwnedObjects) {
  int freed = 0;
  {
    // The true argument makes the list own its objects: it frees them when they are deleted,
    // replaced or left at destruction.
    TStringList list(true);
    list.AddObject("a", new TCountedObj(&freed));
    list.AddObject("b", new TCountedObj(&freed));
    list.AddObject("c", new TCountedObj(&freed));
    list.Delete(0);
    EXPECT_EQ(freed, 1);
    list.SetObjects(0, new TCountedObj(&freed));
    EXPECT_EQ(freed, 2);
    list.SetSorted(true);
    // The list takes the object over even when it drops the string, so the caller must not free
    // it.
    list.AddObject("B", new TCountedObj(&freed));  // ignored duplicate: object freed too
    EXPECT_EQ(freed, 3);
    EXPECT_EQ(list.Count(), 2);
  }
  // Three were freed earlier, and the two still in the list go with it: five created, five freed.
  EXPECT_EQ(freed, 5);

  TStringList custom;
  custom.SetText("ccc\na\nbb");
  custom.CustomSort([](const TStringList& l, int i, int j) {
    // The comparator gets indexes into the list, not strings. The sizes are cast before
    // subtracting because 1 - 3 in size_t would wrap to a huge number instead of -2.
    return static_cast<int>(l.Strings(i).size()) - static_cast<int>(l.Strings(j).size());
  });
  EXPECT_EQ(custom.Text(), "a\nbb\nccc\n");
  EXPECT_FALSE(custom.Sorted());
}

// --- collection ---------------------------------------------------------------

class TNamedItem : public TCollectionItem {
 public:
  TAVRIN_CLASS(TNamedItem, TCollectionItem)
  using TCollectionItem::TCollectionItem;
  std::string name;
  void SetName(const std::string& n) {
    name = n;
    // Passing false reports a change to this item alone, so the collection's Update receives the
    // item.
    Changed(false);
  }
  // Copies the name directly rather than through SetName, so it does not call Changed itself.
  // Other sources and null go to the base class, which raises.
  void Assign(const TPersistent* Source) override {
    if (auto* s = dynamic_cast<const TNamedItem*>(Source)) {
      name = s->name;
      return;
    }
    TCollectionItem::Assign(Source);
  }
};

class TWatchedCollection : public TCollection {
 public:
  // The class reference tells Add what to create. The static_casts to TNamedItem in the test rely
  // on it.
  TWatchedCollection() : TCollection(TCollectionItemClass::Of<TNamedItem>()) {}
  std::vector<TCollectionItem*> updates;

 protected:
  void Update(TCollectionItem* item) override { updates.push_back(item); }
};

TEST(RtlClasses, CollectionOwnsItemsAndCountsUpdates) {
  TWatchedCollection coll;
  auto* a = static_cast<TNamedItem*>(coll.Add());
  auto* b = static_cast<TNamedItem*>(coll.Add());
  EXPECT_STREQ(a->ClassName(), "TNamedItem");
  EXPECT_EQ(a->Collection(), &coll);
  EXPECT_EQ(coll.updates.size(), 2u);
  b->SetName("b");
  EXPECT_EQ(coll.updates.back(), b);
  EXPECT_EQ(b->Index(), 1);
  EXPECT_EQ(coll.FindItemID(b->ID()), b);
  EXPECT_NE(a->ID(), b->ID());

  coll.updates.clear();
  coll.BeginUpdate();
  coll.Add();
  a->SetName("a");
  coll.Delete(2);
  coll.EndUpdate();
  // The add, the rename and the delete collapse into one Update, with null in place of a single
  // item.
  EXPECT_EQ(coll.updates, (std::vector<TCollectionItem*>{nullptr}));

  b->SetIndex(0);
  EXPECT_EQ(coll.Items(0), b);
  EXPECT_THROW(coll.Items(2), EListError);

  TWatchedCollection copy;
  // Gives the target an item of its own, to show that Assign replaces the contents instead of
  // adding to them.
  copy.Add();
  copy.Assign(&coll);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(static_cast<TNamedItem*>(copy.Items(0))->name, "b");
  EXPECT_EQ(static_cast<TNamedItem*>(copy.Items(1))->name, "a");
  EXPECT_THROW(copy.Assign(nullptr), EConvertError);
  copy.Clear();
  EXPECT_EQ(copy.Count(), 0);
}

// --- reference-counted interfaces ------------------------------------------------

struct IGreeter : virtual IInterface {
  virtual std::string Hello() = 0;
};
struct INamed : virtual IInterface {
  virtual std::string Name() = 0;
};

// Both interfaces inherit IInterface virtually, so they share one such base here and one reference
// count covers both.
class TGreeter : public TInterfacedObject, public IGreeter, public INamed {
 public:
  explicit TGreeter(bool* freed) : freed_(freed) {}
  ~TGreeter() override { *freed_ = true; }
  std::string Hello() override { return "hello"; }
  std::string Name() override { return "greeter"; }

 private:
  bool* freed_;
};

TEST(RtlClasses, InterfaceLivesWhileReferenced) {
  // Declared before the pointers so that it outlives them; the object's destructor writes to it.
  bool freed = false;
  TIntfPtr<IGreeter> g;
  {
    TIntfPtr<TGreeter> obj = MakeIntf<TGreeter>(&freed);
    EXPECT_EQ(obj->RefCount(), 1);
    g = obj;
    // Building from a raw pointer also adds a reference. With obj and g that makes 3, whichever
    // interface each pointer uses.
    TIntfPtr<INamed> n(obj.get());
    EXPECT_EQ(obj->RefCount(), 3);
    EXPECT_EQ(n->Name(), "greeter");
  }
  // Leaving the block dropped obj and n, and g alone keeps the object alive.
  EXPECT_FALSE(freed);
  EXPECT_EQ(g->Hello(), "hello");
  // The move hands over the reference and leaves g empty, so the reset of moved releases the last
  // one and destroys the object.
  TIntfPtr<IGreeter> moved = std::move(g);
  EXPECT_FALSE(g);
  moved.reset();
  EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace tavrin
