// The run-time's object model and general containers:
//  - TObject, the root of classes that lists own and events name as sender,
//    with a class identity (name and parent chain) declared by TAVRIN_CLASS;
//  - TClassRef, a class reference whose Create is the class's virtual
//    constructor; refinements add virtual class functions;
//  - TMethod, a bound member function compared by (code, object);
//  - TListOf<T> / TList, a pointer list that reports every change through
//    its virtual Notify, with an (unstable) quick sort;
//  - TPersistent, the Assign/AssignTo base;
//  - TStringList, an ordered list of strings with objects, name=value access,
//    optional sorting and duplicate policy, and change events;
//  - TCollection / TCollectionItem, an owned collection of items of one class
//    with an update counter.
// Invariants: list indices are 0-based and checked (EListError); a list
// never holds a dangling entry after Notify runs; none of these classes is
// thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/rtl_exception.h"

namespace tavrin {

// ---------------------------------------------------------------------------
// Root object with class identity.

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject() = default;

  static const TClassInfo& StaticClassInfo() noexcept;
  virtual const TClassInfo& ClassInfo() const noexcept { return StaticClassInfo(); }
  const char* ClassName() const noexcept { return ClassInfo().Name; }
  bool InheritsFrom(const TClassInfo& cls) const noexcept { return ClassInfo().InheritsFrom(cls); }
  bool InheritsFromName(const std::string& name) const noexcept {
    return ClassInfo().InheritsFromName(name);
  }
};

// Declares the class identity of a TObject descendant inside its body
// (leaves the access at public).
#define TAVRIN_CLASS(Name, ParentClass)                                             \
 public:                                                                            \
  static const ::tavrin::TClassInfo& StaticClassInfo() noexcept {                   \
    static const ::tavrin::TClassInfo info{#Name, &ParentClass::StaticClassInfo()}; \
    return info;                                                                    \
  }                                                                                 \
  const ::tavrin::TClassInfo& ClassInfo() const noexcept override { return StaticClassInfo(); }

// ---------------------------------------------------------------------------
// Class references.
//
// A TClassRef<Base, Args...> names Base or a class derived from it and creates
// instances through Create(args...), the virtual constructor. One static
// instance exists per class (TClassRef::Of<T>()), so references compare by
// identity. A base that needs virtual class functions derives its own
// reference type, e.g.
//
//   class TShapeClass : public TClassRef<TShape, int> {
//    public:
//     using TClassRef::TClassRef;
//     virtual int Corners() const { return 0; }
//   };
//   class TSquareClass : public TShapeClass { ... int Corners() const override; };
//   const TShapeClass& TSquare::Class() {
//     static const TSquareClass c{StaticClassInfo(), &TShapeClass::Construct<TSquare>};
//     return c;
//   }
template <class Base, class... Args>
class TClassRef {
 public:
  using BaseType = Base;
  using Factory = std::unique_ptr<Base> (*)(Args...);

  constexpr TClassRef(const TClassInfo& info, Factory factory) noexcept
      : info_(&info), factory_(factory) {}
  TClassRef(const TClassRef&) = delete;
  TClassRef& operator=(const TClassRef&) = delete;
  virtual ~TClassRef() = default;

  // The plain reference to class T (which declares its identity with TAVRIN_CLASS).
  template <class T>
  static const TClassRef& Of() {
    static const TClassRef ref{T::StaticClassInfo(), &Construct<T>};
    return ref;
  }
  // Factory that makes a T; give it to the constructor of a refined reference.
  template <class T>
  static std::unique_ptr<Base> Construct(Args... args) {
    return std::make_unique<T>(std::forward<Args>(args)...);
  }

  // The virtual constructor.
  std::unique_ptr<Base> Create(Args... args) const { return factory_(std::forward<Args>(args)...); }

  const TClassInfo& ClassInfo() const noexcept { return *info_; }
  const char* ClassName() const noexcept { return info_->Name; }
  bool InheritsFrom(const TClassInfo& cls) const noexcept { return info_->InheritsFrom(cls); }

  friend bool operator==(const TClassRef& a, const TClassRef& b) noexcept { return a.info_ == b.info_; }

 private:
  const TClassInfo* info_;
  Factory factory_;
};

// ---------------------------------------------------------------------------
// Method pointers.
//
// TMethod<R(Args...)> is a member function bound to an object. Two methods are
// equal when they have the same code and the same object (SameMethod). An
// unassigned method is empty; calling it raises EAssertionFailed.
//
//   auto m = TMethod<void(TObject*)>::Bind<&TFoo::Changed>(&foo);
//   if (m) m(sender);
template <class Sig>
class TMethod;

namespace rtl_detail {
// The class (const-qualified for const members) that declares a member function.
template <class M>
struct MemberClass;
template <class C, class R, class... A>
struct MemberClass<R (C::*)(A...)> { using type = C; };
template <class C, class R, class... A>
struct MemberClass<R (C::*)(A...) noexcept> { using type = C; };
template <class C, class R, class... A>
struct MemberClass<R (C::*)(A...) const> { using type = const C; };
template <class C, class R, class... A>
struct MemberClass<R (C::*)(A...) const noexcept> { using type = const C; };
}  // namespace rtl_detail

template <class R, class... Args>
class TMethod<R(Args...)> {
 public:
  // Code of a method: called with the object (or data) pointer first.
  using Code = R (*)(void*, Args...);

  TMethod() noexcept = default;
  TMethod(std::nullptr_t) noexcept {}  // NOLINT: unassigned
  TMethod(Code code, void* data) noexcept : code_(code), data_(data) {}

  // Binds Member to obj. The object is taken as the class that declares
  // Member, so binding one member to one object always gives equal methods.
  template <auto Member>
  static TMethod Bind(typename rtl_detail::MemberClass<decltype(Member)>::type* obj) noexcept {
    using C = typename rtl_detail::MemberClass<decltype(Member)>::type;
    return TMethod(&Thunk<Member, C>, const_cast<void*>(static_cast<const void*>(obj)));
  }

  bool Assigned() const noexcept { return code_ != nullptr; }
  explicit operator bool() const noexcept { return Assigned(); }
  Code GetCode() const noexcept { return code_; }
  void* GetData() const noexcept { return data_; }

  R operator()(Args... args) const {
    if (!code_) throw EAssertionFailed("Method not assigned");
    return code_(data_, std::forward<Args>(args)...);
  }

  friend bool operator==(const TMethod& a, const TMethod& b) noexcept {
    return a.code_ == b.code_ && a.data_ == b.data_;
  }

 private:
  template <auto Member, class C>
  static R Thunk(void* obj, Args... args) {
    return (static_cast<C*>(obj)->*Member)(std::forward<Args>(args)...);
  }

  Code code_ = nullptr;
  void* data_ = nullptr;
};

template <class Sig>
bool SameMethod(const TMethod<Sig>& a, const TMethod<Sig>& b) noexcept {
  return a == b;
}

// An event that takes only its sender.
using TNotifyEvent = TMethod<void(TObject* Sender)>;

// ---------------------------------------------------------------------------
// Quick sort shared by the lists: not stable; safe (no out-of-range access)
// even with an inconsistent comparison. cmp(a, b) < 0 means a sorts first.

namespace rtl_detail {
template <class It, class Cmp>
void QuickSort(It first, It last, Cmp cmp, int depth);
}  // namespace rtl_detail

template <class It, class Cmp>
void QuickSort(It first, It last, Cmp cmp) {
  int depth = 2;
  for (auto n = last - first; n > 1; n >>= 1) depth += 2;
  rtl_detail::QuickSort(first, last, cmp, depth);
}

namespace rtl_detail {
template <class It, class Cmp>
void QuickSort(It first, It last, Cmp cmp, int depth) {
  using std::swap;
  while (last - first > 16) {
    if (--depth < 0) {
      // Degenerate partitions: finish with a heap sort (bounded by indices).
      auto less = [&cmp](const auto& a, const auto& b) { return cmp(a, b) < 0; };
      std::make_heap(first, last, less);
      std::sort_heap(first, last, less);
      return;
    }
    It mid = first + (last - first) / 2;
    It back = last - 1;
    if (cmp(*mid, *first) < 0) swap(*mid, *first);
    if (cmp(*back, *mid) < 0) {
      swap(*back, *mid);
      if (cmp(*mid, *first) < 0) swap(*mid, *first);
    }
    swap(*mid, *first);  // pivot at first
    It i = first + 1;
    It j = back;
    for (;;) {
      while (i <= j && cmp(*i, *first) < 0) ++i;
      while (j >= i && cmp(*first, *j) < 0) --j;
      if (i >= j) break;
      swap(*i, *j);
      ++i;
      --j;
    }
    swap(*first, *j);
    // Recurse into the smaller side, loop over the larger one.
    if (j - first < last - (j + 1)) {
      QuickSort(first, j, cmp, depth);
      first = j + 1;
    } else {
      QuickSort(j + 1, last, cmp, depth);
      last = j;
    }
  }
  for (It i = first + (first != last ? 1 : 0); i < last; ++i)
    for (It k = i; k > first && cmp(*k, *(k - 1)) < 0; --k) swap(*k, *(k - 1));
}
}  // namespace rtl_detail

// ---------------------------------------------------------------------------
// Pointer list with change notification.

enum TListNotification : int { lnAdded = 0, lnExtracted = 1, lnDeleted = 2 };

// Raises EListError "List index out of bounds (%d)".
[[noreturn]] void ListIndexError(int index);
[[noreturn]] void ListCountError(int count);

// An ordered list of T* (null allowed), indexed from 0. After every change it
// calls Notify(item, action) for each non-null item it took in (lnAdded) or
// out (lnExtracted by Extract, lnDeleted otherwise). Replacing an entry through
// SetItems notifies the old item deleted and the new one added.
// C++ note: the destructor clears without virtual dispatch, so a descendant
// whose Notify must see the final clear calls Clear() in its own destructor
// (TCRObjectList does).
template <class T>
class TListOf {
 public:
  using value_type = T*;
  using const_iterator = typename std::vector<T*>::const_iterator;

  TListOf() = default;
  TListOf(const TListOf&) = delete;
  TListOf& operator=(const TListOf&) = delete;
  virtual ~TListOf() { Clear(); }

  int Count() const noexcept { return static_cast<int>(items_.size()); }
  bool Empty() const noexcept { return items_.empty(); }
  int Capacity() const noexcept { return static_cast<int>(items_.capacity()); }
  void SetCapacity(int capacity) {
    if (capacity < Count()) ListCountError(capacity);
    items_.reserve(static_cast<size_t>(capacity));
  }
  // Grows with null entries, or deletes the entries beyond count (last first).
  void SetCount(int count) {
    if (count < 0) ListCountError(count);
    if (count > Count()) {
      items_.resize(static_cast<size_t>(count), nullptr);
    } else {
      for (int i = Count() - 1; i >= count; --i) Delete(i);
    }
  }

  T* Items(int index) const {
    CheckIndex(index);
    return items_[static_cast<size_t>(index)];
  }
  T* operator[](int index) const { return Items(index); }
  void SetItems(int index, T* item) {
    CheckIndex(index);
    T* old = items_[static_cast<size_t>(index)];
    if (old == item) return;
    items_[static_cast<size_t>(index)] = item;
    if (old) Notify(old, lnDeleted);
    if (item) Notify(item, lnAdded);
  }
  T* First() const { return Items(0); }
  T* Last() const { return Items(Count() - 1); }

  int Add(T* item) {
    items_.push_back(item);
    if (item) Notify(item, lnAdded);
    return Count() - 1;
  }
  void Insert(int index, T* item) {
    if (index < 0 || index > Count()) ListIndexError(index);
    items_.insert(items_.begin() + index, item);
    if (item) Notify(item, lnAdded);
  }
  void Delete(int index) {
    CheckIndex(index);
    T* item = items_[static_cast<size_t>(index)];
    items_.erase(items_.begin() + index);
    if (item) Notify(item, lnDeleted);
  }
  // Deletes the first entry equal to item; returns its former index or -1.
  int Remove(const T* item) {
    int index = IndexOf(item);
    if (index >= 0) Delete(index);
    return index;
  }
  // Takes the first entry equal to item out without deleting; returns it or null.
  T* Extract(const T* item) {
    int index = IndexOf(item);
    if (index < 0) return nullptr;
    T* found = items_[static_cast<size_t>(index)];
    items_.erase(items_.begin() + index);
    if (found) Notify(found, lnExtracted);
    return found;
  }
  // Deletes every entry, from the last to the first.
  void Clear() {
    SetCount(0);
    items_.shrink_to_fit();
  }

  int IndexOf(const T* item) const noexcept {
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i] == item) return static_cast<int>(i);
    return -1;
  }
  void Exchange(int index1, int index2) {
    CheckIndex(index1);
    CheckIndex(index2);
    std::swap(items_[static_cast<size_t>(index1)], items_[static_cast<size_t>(index2)]);
  }
  void Move(int curIndex, int newIndex) {
    CheckIndex(curIndex);
    CheckIndex(newIndex);
    if (curIndex == newIndex) return;
    T* item = items_[static_cast<size_t>(curIndex)];
    items_.erase(items_.begin() + curIndex);
    items_.insert(items_.begin() + newIndex, item);
  }
  // Quick sort (not stable) with compare(a, b) -> int (<0, 0, >0). No notification.
  template <class Compare>
  void Sort(Compare compare) {
    QuickSort(items_.begin(), items_.end(), compare);
  }

  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }

 protected:
  virtual void Notify(T* /*item*/, TListNotification /*action*/) {}
  void CheckIndex(int index) const {
    if (index < 0 || index >= Count()) ListIndexError(index);
  }

 private:
  std::vector<T*> items_;
};

// The untyped pointer list.
using TList = TListOf<void>;

// ---------------------------------------------------------------------------
// Persistent base.

class TPersistent : public TObject {
 public:
  TAVRIN_CLASS(TPersistent, TObject)

  // Copies Source into this object: Source->AssignTo(*this). A null Source or
  // a pair that neither side knows raises EConvertError
  // "Cannot assign a <source class> to a <destination class>" ("nil" for null).
  virtual void Assign(const TPersistent* Source);

  [[noreturn]] static void RaiseAssignError(const TPersistent* Source, const TPersistent& Dest);

 protected:
  // Copies this object into Dest; raises the assignment error here.
  virtual void AssignTo(TPersistent& Dest) const;
};

// ---------------------------------------------------------------------------
// String list.

enum TDuplicates : int { dupIgnore = 0, dupAccept = 1, dupError = 2 };

class TStringList;
// Compare for CustomSort: the list and two indices; result <0, 0, >0.
using TStringListSortCompare = int (*)(const TStringList& List, int Index1, int Index2);

// Ordered strings, each with an optional object. Lines of the form
// name=value are read through Names/ValueFromIndex/Values. Sorted lists keep
// their order on Add and apply the Duplicates policy; comparisons ignore ASCII
// case unless CaseSensitive is set. OnChanging/OnChange fire around every
// change while the update counter is 0; EndUpdate back to 0 fires OnChange
// once. With OwnsObjects the list deletes the objects it drops.
class TStringList : public TPersistent {
 public:
  TAVRIN_CLASS(TStringList, TPersistent)

  explicit TStringList(bool OwnsObjects = false);
  TStringList(const TStringList&) = delete;
  TStringList& operator=(const TStringList&) = delete;
  ~TStringList() override;

  int Count() const noexcept { return static_cast<int>(items_.size()); }
  const std::string& Strings(int index) const;
  void SetStrings(int index, const std::string& s);  // not on a sorted list
  TObject* Objects(int index) const;
  void SetObjects(int index, TObject* obj);

  int Add(const std::string& s) { return AddObject(s, nullptr); }
  int AddObject(const std::string& s, TObject* obj);
  int AddPair(const std::string& name, const std::string& value);
  // Adds every line (with its object unless this list owns objects).
  void AddStrings(const TStringList& strings);
  void Insert(int index, const std::string& s) { InsertObject(index, s, nullptr); }
  void InsertObject(int index, const std::string& s, TObject* obj);  // not on a sorted list
  void Delete(int index);
  void Clear();
  void Exchange(int index1, int index2);
  void Move(int curIndex, int newIndex);  // not on a sorted list

  int IndexOf(const std::string& s) const;
  int IndexOfName(const std::string& name) const;
  int IndexOfObject(const TObject* obj) const noexcept;
  // Sorted: binary search; true on a hit, else index is the insertion point.
  // Unsorted: linear search; index -1 on a miss.
  bool Find(const std::string& s, int& index) const;

  // name=value access. A line without the separator has an empty name.
  char NameValueSeparator() const noexcept { return separator_; }
  void SetNameValueSeparator(char c) noexcept { separator_ = c; }
  std::string Names(int index) const;
  std::string ValueFromIndex(int index) const;
  std::string Values(const std::string& name) const;  // "" when absent
  // Replaces the value of the first line named name, or adds name=value.
  void SetValues(const std::string& name, const std::string& value);

  bool Sorted() const noexcept { return sorted_; }
  void SetSorted(bool value);
  TDuplicates Duplicates() const noexcept { return duplicates_; }
  void SetDuplicates(TDuplicates value) noexcept { duplicates_ = value; }
  bool CaseSensitive() const noexcept { return caseSensitive_; }
  void SetCaseSensitive(bool value);
  bool OwnsObjects() const noexcept { return ownsObjects_; }
  void SetOwnsObjects(bool value) noexcept { ownsObjects_ = value; }
  void Sort();
  void CustomSort(TStringListSortCompare compare);

  // Lines each ended by "\n"; SetText splits at LF, CR LF and CR.
  std::string Text() const;
  void SetText(const std::string& text);

  void BeginUpdate() noexcept { ++updateCount_; }
  void EndUpdate();
  int UpdateCount() const noexcept { return updateCount_; }

  // From a TStringList: its lines, options and sort state; its objects too
  // unless this list owns objects (an object is never owned twice). One
  // OnChange at the end.
  void Assign(const TPersistent* Source) override;

  // Compares two strings by the list's case rule.
  virtual int CompareStrings(const std::string& s1, const std::string& s2) const;

  TNotifyEvent OnChange;
  TNotifyEvent OnChanging;

 protected:
  virtual void Changing();
  virtual void Changed();

 private:
  struct Item {
    std::string str;
    TObject* obj = nullptr;
  };
  void CheckIndex(int index) const;
  void CheckUnsorted() const;
  void InsertItem(int index, const std::string& s, TObject* obj);
  void DropObject(TObject* obj) noexcept;

  std::vector<Item> items_;
  bool sorted_ = false;
  bool caseSensitive_ = false;
  bool ownsObjects_ = false;
  TDuplicates duplicates_ = dupIgnore;
  char separator_ = '=';
  int updateCount_ = 0;
};

// ---------------------------------------------------------------------------
// Owned collection.

class TCollection;
class TCollectionItem;

// Class reference of collection items: the virtual constructor takes the
// collection that will hold the new item.
using TCollectionItemClass = TClassRef<TCollectionItem, TCollection*>;

// An item of one collection; knows its collection, index and a unique ID.
// Items are made by TCollection::Add/Insert and owned by their collection.
class TCollectionItem : public TPersistent {
 public:
  TAVRIN_CLASS(TCollectionItem, TPersistent)

  explicit TCollectionItem(TCollection* Collection);
  TCollectionItem(const TCollectionItem&) = delete;
  TCollectionItem& operator=(const TCollectionItem&) = delete;
  ~TCollectionItem() override;

  TCollection* Collection() const noexcept { return collection_; }
  int ID() const noexcept { return id_; }
  int Index() const;
  void SetIndex(int value);

 protected:
  // Tells the collection that this item (or, with AllItems, everything) changed.
  void Changed(bool AllItems);

 private:
  friend class TCollection;
  TCollection* collection_ = nullptr;
  int id_ = 0;
};

enum TCollectionNotification : int { cnAdded = 0, cnExtracting = 1, cnDeleting = 2 };

// Owns its items. Changes are reported through the virtual Update(item)
// (item null: the whole collection) while the update counter is 0; EndUpdate
// back to 0 calls Update(nullptr) once.
class TCollection : public TPersistent {
 public:
  TAVRIN_CLASS(TCollection, TPersistent)

  explicit TCollection(const TCollectionItemClass& ItemClass, TPersistent* Owner = nullptr);
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;
  ~TCollection() override;

  const TCollectionItemClass& ItemClass() const noexcept { return *itemClass_; }
  TPersistent* Owner() const noexcept { return owner_; }
  int Count() const noexcept { return static_cast<int>(items_.size()); }
  TCollectionItem* Items(int index) const;
  // Assigns source into the item at index.
  void SetItems(int index, const TCollectionItem* source);

  TCollectionItem* Add();
  TCollectionItem* Insert(int index);
  void Delete(int index);
  void Clear();
  TCollectionItem* FindItemID(int id) const noexcept;
  int IndexOf(const TCollectionItem* item) const noexcept;

  void BeginUpdate() noexcept { ++updateCount_; }
  void EndUpdate();
  int UpdateCount() const noexcept { return updateCount_; }

  // From another collection: clear, then one new item per source item, each
  // assigned from it, inside one update bracket.
  void Assign(const TPersistent* Source) override;

 protected:
  // The change notification: item changed, or everything when null.
  virtual void Update(TCollectionItem* /*item*/) {}
  virtual void Notify(TCollectionItem* /*item*/, TCollectionNotification /*action*/) {}
  void Changed();

 private:
  friend class TCollectionItem;
  void InsertItem(std::unique_ptr<TCollectionItem> item, int index);
  void CheckIndex(int index) const;

  const TCollectionItemClass* itemClass_;
  TPersistent* owner_;
  std::vector<TCollectionItem*> items_;  // owned
  int nextId_ = 0;
  int updateCount_ = 0;
};

}  // namespace tavrin
