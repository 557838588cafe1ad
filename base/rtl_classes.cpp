// Out-of-line parts of the object model and containers of rtl_classes.h:
// list errors, the persistent base, the string list and the collection.
#include "base/rtl_classes.h"
#include "base/ascii.h"

namespace tavrin {

const TClassInfo& TObject::StaticClassInfo() noexcept {
  // The local static is built on the first call, so it is ready even when other static objects ask
  // for it during their own construction.
  static const TClassInfo info{"TObject", nullptr};
  return info;
}

void ListIndexError(int index) { throw EListError(Format("List index out of bounds (%d)", index)); }

void ListCountError(int count) { throw EListError(Format("List count out of bounds (%d)", count)); }

// ---------------------------------------------------------------------------
// TPersistent

void TPersistent::Assign(const TPersistent* Source) {
  // An override handles the source types it knows and passes the rest here. The source then gets
  // its turn through AssignTo, whose base form raises, so a pair that neither side supports ends
  // in EConvertError.
  if (!Source) RaiseAssignError(nullptr, *this);
  Source->AssignTo(*this);
}

void TPersistent::AssignTo(TPersistent& Dest) const { RaiseAssignError(this, Dest); }

void TPersistent::RaiseAssignError(const TPersistent* Source, const TPersistent& Dest) {
  throw EConvertError(
      Format("Cannot assign a %s to a %s", Source ? Source->ClassName() : "nil", Dest.ClassName()));
}

// ---------------------------------------------------------------------------
// TStringList

TStringList::TStringList(bool OwnsObjects) : ownsObjects_(OwnsObjects) {}

TStringList::~TStringList() {
  // The handlers are cleared first so that nothing an owned object's destructor does to this list
  // can reach them.
  OnChange = nullptr;
  OnChanging = nullptr;
  for (Item& it : items_) DropObject(it.obj);
}

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
}

// Guards the operations that put text at a place chosen by the caller, since Find's binary search
// relies on the sort order.
void TStringList::CheckUnsorted() const {
  if (sorted_) throw EListError("Operation not allowed on sorted list");
}

void TStringList::DropObject(TObject* obj) noexcept {
  if (ownsObjects_) delete obj;
}

// Find, Sort and IndexOfName share this comparison, so order and lookup follow the same case rule.
int TStringList::CompareStrings(const std::string& s1, const std::string& s2) const {
  if (caseSensitive_) {
    int c = s1.compare(s2);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return CompareTextAscii(s1, s2);
}

void TStringList::Changing() {
  if (updateCount_ == 0 && OnChanging) OnChanging(this);
}

void TStringList::Changed() {
  if (updateCount_ == 0 && OnChange) OnChange(this);
}

void TStringList::EndUpdate() {
  if (updateCount_ <= 0) return;
  // With nested updates only the outermost end notifies, and it does so even if nothing was
  // changed. An unmatched call is ignored above.
  if (--updateCount_ == 0) Changed();
}

// The reference points into the list's own storage, so an insert, delete or sort can make it
// invalid or leave it showing another entry.
const std::string& TStringList::Strings(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].str;
}

void TStringList::SetStrings(int index, const std::string& s) {
  CheckUnsorted();
  CheckIndex(index);
  Changing();
  items_[static_cast<size_t>(index)].str = s;
  Changed();
}

TObject* TStringList::Objects(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].obj;
}

// Allowed on a sorted list, because objects have no part in the order.
void TStringList::SetObjects(int index, TObject* obj) {
  CheckIndex(index);
  Changing();
  TObject*& slot = items_[static_cast<size_t>(index)].obj;
  // Storing the object already held must not delete it, or the slot would keep a dangling pointer.
  if (slot != obj) {
    DropObject(slot);
    slot = obj;
  }
  Changed();
}

// Does no checking: callers pass an index from 0 to Count and, on a sorted list, one that keeps
// the order.
void TStringList::InsertItem(int index, const std::string& s, TObject* obj) {
  Changing();
  items_.insert(items_.begin() + index, Item{s, obj});
  Changed();
}

// An unsorted list appends and ignores the duplicates setting. In a sorted list Find supplies the
// insertion place even when it reports no match. The result is the index of the new entry, or of
// the existing one under dupIgnore.
int TStringList::AddObject(const std::string& s, TObject* obj) {
  int index;
  if (!sorted_) {
    index = Count();
  } else if (Find(s, index)) {
    switch (duplicates_) {
      case dupIgnore:
        // The list keeps its own entry; an owned object offered with the
        // duplicate would otherwise leak.
        if (obj != items_[static_cast<size_t>(index)].obj) DropObject(obj);
        return index;
      case dupError:
        // The object has been neither stored nor deleted at this point, so it remains the
        // caller's.
        throw EListError("String list does not allow duplicates");
      // Find returned the first equal entry, so the new one goes in front of its equals.
      case dupAccept:
        break;
    }
  }
  InsertItem(index, s, obj);
  return index;
}

int TStringList::AddPair(const std::string& name, const std::string& value) {
  return Add(name + separator_ + value);
}

void TStringList::AddStrings(const TStringList& strings) {
  // Snapshot first: strings may be this list.
  std::vector<Item> copy = strings.items_;
  BeginUpdate();
  try {
    // An owning list takes the strings without their objects; otherwise two lists could delete the
    // same object.
    for (const Item& it : copy) AddObject(it.str, ownsObjects_ ? nullptr : it.obj);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStringList::InsertObject(int index, const std::string& s, TObject* obj) {
  CheckUnsorted();
  // An index equal to Count is allowed and appends.
  if (index < 0 || index > Count()) ListIndexError(index);
  InsertItem(index, s, obj);
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  Changing();
  TObject* obj = items_[static_cast<size_t>(index)].obj;
  // The entry leaves the list before its object is deleted, so the object's destructor cannot find
  // itself here.
  items_.erase(items_.begin() + index);
  DropObject(obj);
  Changed();
}

void TStringList::Clear() {
  if (items_.empty()) return;
  Changing();
  std::vector<Item> old;
  // The entries are moved out first, so the list is already empty while the objects are destroyed,
  // last to first. A list that was empty from the start sends no notification.
  old.swap(items_);
  for (auto it = old.rbegin(); it != old.rend(); ++it) DropObject(it->obj);
  Changed();
}

void TStringList::Exchange(int index1, int index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  Changing();
  std::swap(items_[static_cast<size_t>(index1)], items_[static_cast<size_t>(index2)]);
  Changed();
}

void TStringList::Move(int curIndex, int newIndex) {
  CheckUnsorted();
  CheckIndex(curIndex);
  CheckIndex(newIndex);
  if (curIndex == newIndex) return;
  Changing();
  Item it = std::move(items_[static_cast<size_t>(curIndex)]);
  items_.erase(items_.begin() + curIndex);
  // newIndex is the final position, counted after the removal: moving 0 to 2 in A, B, C, D gives
  // B, C, A, D.
  items_.insert(items_.begin() + newIndex, std::move(it));
  Changed();
}

// On a miss, index is -1 in an unsorted list but the insertion place in a sorted one, which
// AddObject depends on.
bool TStringList::Find(const std::string& s, int& index) const {
  if (!sorted_) {
    for (int i = 0; i < Count(); ++i)
      if (CompareStrings(items_[static_cast<size_t>(i)].str, s) == 0) {
        index = i;
        return true;
      }
    index = -1;
    return false;
  }
  int lo = 0, hi = Count() - 1;
  bool hit = false;
  // Searching for c in a, c, c, e with dupAccept first hits index 1, continues left, and ends with
  // lo at 1. Searching for d ends with lo at 3, where it belongs. Without dupAccept, a hit sets lo
  // to mid and hi below it, which ends the loop.
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int c = CompareStrings(items_[static_cast<size_t>(mid)].str, s);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        hit = true;
        // With duplicates accepted, keep searching left for the first one.
        if (duplicates_ != dupAccept) lo = mid;
      }
    }
  }
  index = lo;
  return hit;
}

int TStringList::IndexOf(const std::string& s) const {
  int index;
  // In a sorted list a miss leaves the insertion place in index, so it has to be turned into -1.
  return Find(s, index) ? index : -1;
}

// Scans in list order even when sorted, because the order is that of whole lines, not of names.
// Lines without the separator are skipped and the first match wins.
int TStringList::IndexOfName(const std::string& name) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& line = items_[static_cast<size_t>(i)].str;
    size_t p = line.find(separator_);
    if (p != std::string::npos && CompareStrings(line.substr(0, p), name) == 0) return i;
  }
  return -1;
}

int TStringList::IndexOfObject(const TObject* obj) const noexcept {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].obj == obj) return static_cast<int>(i);
  return -1;
}

std::string TStringList::Names(int index) const {
  const std::string& line = Strings(index);
  size_t p = line.find(separator_);
  return p == std::string::npos ? std::string() : line.substr(0, p);
}

std::string TStringList::ValueFromIndex(int index) const {
  const std::string& line = Strings(index);
  size_t p = line.find(separator_);
  // Only the first separator splits the line: with "=" as the separator, "a=b=c" has the value
  // "b=c".
  return p == std::string::npos ? std::string() : line.substr(p + 1);
}

std::string TStringList::Values(const std::string& name) const {
  int i = IndexOfName(name);
  // A missing name and a name with an empty value both give an empty string; IndexOfName tells
  // them apart.
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValues(const std::string& name, const std::string& value) {
  int i = IndexOfName(name);
  // An empty value does not remove the entry; the line stays as the name and the separator.
  std::string line = name + separator_ + value;
  if (i < 0) {
    Add(line);
  } else if (sorted_) {
    // The name (and so the order) is kept; only the value changes.
    Changing();
    items_[static_cast<size_t>(i)].str = line;
    Changed();
  } else {
    SetStrings(i, line);
  }
}

// Turning sorting off leaves the entries in their present order.
void TStringList::SetSorted(bool value) {
  if (value && !sorted_) Sort();
  sorted_ = value;
}

void TStringList::SetCaseSensitive(bool value) {
  if (value == caseSensitive_) return;
  caseSensitive_ = value;
  // The case rule decides the order, so a sorted list must be sorted again before Find can search
  // it.
  if (sorted_) Sort();
}

void TStringList::Sort() {
  Changing();
  QuickSort(items_.begin(), items_.end(),
            [this](const Item& a, const Item& b) { return CompareStrings(a.str, b.str); });
  // Calling Sort directly also makes the list a sorted one: later adds go to their ordered place,
  // and SetStrings, InsertObject and Move are refused. The flag is set before Changed, so a
  // handler already sees that state.
  sorted_ = true;
  Changed();
}

void TStringList::CustomSort(TStringListSortCompare compare) {
  if (sorted_ || Count() < 2) return;
  Changing();
  // Sort a permutation so that compare sees the list as it stands.
  std::vector<int> order(items_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  // If compare throws, the entries have not been touched, since only the index array has been
  // reordered.
  QuickSort(order.begin(), order.end(), [&](int a, int b) { return compare(*this, a, b); });
  std::vector<Item> sorted;
  sorted.reserve(items_.size());
  // Each element of order is the old index of the entry that belongs there: 2, 0, 1 turns A, B, C
  // into C, A, B.
  for (int i : order) sorted.push_back(std::move(items_[static_cast<size_t>(i)]));
  items_.swap(sorted);
  Changed();
}

// Every entry ends with a line feed, the last one included. SetText adds no empty entry for that
// final break, so entries without line breaks of their own survive the round trip in an unsorted
// list.
std::string TStringList::Text() const {
  std::string out;
  for (const Item& it : items_) {
    out += it.str;
    out += '\n';
  }
  return out;
}

void TStringList::SetText(const std::string& text) {
  BeginUpdate();
  try {
    Clear();
    size_t i = 0;
    while (i < text.size()) {
      // CR, LF and the CR LF pair each end one line: "a\r\nb\n\nc" gives a, b, an empty entry and
      // c. Lines go through Add, so a sorted list still applies its order and duplicate rule.
      size_t j = text.find_first_of("\r\n", i);
      if (j == std::string::npos) {
        Add(text.substr(i));
        break;
      }
      Add(text.substr(i, j - i));
      i = j + 1;
      if (text[j] == '\r' && i < text.size() && text[i] == '\n') ++i;
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStringList::Assign(const TPersistent* Source) {
  const auto* src = dynamic_cast<const TStringList*>(Source);
  if (!src) {
    TPersistent::Assign(Source);
    return;
  }
  // Assigning a list to itself would otherwise clear the entries about to be copied.
  if (src == this) return;
  BeginUpdate();
  try {
    Clear();
    separator_ = src->separator_;
    caseSensitive_ = src->caseSensitive_;
    duplicates_ = src->duplicates_;
    // The sorted flag is taken with the comparison settings, and the entries are copied in the
    // source's order without Add, so Find works on the result without a new sort.
    sorted_ = src->sorted_;
    // Objects are shared, never owned twice.
    for (const Item& it : src->items_) items_.push_back(Item{it.str, ownsObjects_ ? nullptr : it.obj});
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// ---------------------------------------------------------------------------
// TCollectionItem / TCollection

TCollectionItem::TCollectionItem(TCollection* /*Collection*/) {}

TCollectionItem::~TCollectionItem() {
  // An item destroyed from outside leaves its collection first.
  if (collection_) {
    TCollection* c = collection_;
    int i = c->IndexOf(this);
    // The link is cut before Changed, so the collection no longer counts as this item's owner
    // while its Update runs. Delete and the collection's destructor clear the link themselves,
    // which makes this block a no-op for them.
    collection_ = nullptr;
    if (i >= 0) {
      c->items_.erase(c->items_.begin() + i);
      c->Changed();
    }
  }
}

int TCollectionItem::Index() const { return collection_ ? collection_->IndexOf(this) : -1; }

void TCollectionItem::SetIndex(int value) {
  if (!collection_) return;
  int cur = Index();
  if (cur == value) return;
  // The target is checked before the erase, so a bad index leaves the collection whole.
  collection_->CheckIndex(value);
  auto& v = collection_->items_;
  v.erase(v.begin() + cur);
  v.insert(v.begin() + value, this);
  Changed(true);
}

void TCollectionItem::Changed(bool AllItems) {
  // Update receives the single item that changed, or null when the whole collection may have.
  if (collection_ && collection_->updateCount_ == 0) collection_->Update(AllItems ? nullptr : this);
}

// Only the address of ItemClass is kept, so it must outlive the collection.
TCollection::TCollection(const TCollectionItemClass& ItemClass, TPersistent* Owner)
    : itemClass_(&ItemClass), owner_(Owner) {}

TCollection::~TCollection() {
  updateCount_ = 1;  // no notifications while dying
  while (!items_.empty()) {
    std::unique_ptr<TCollectionItem> item(items_.back());
    items_.pop_back();
    // Detaching the item keeps its destructor from searching and erasing in the list being
    // emptied.
    item->collection_ = nullptr;
  }
}

void TCollection::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
}

TCollectionItem* TCollection::Items(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)];
}

// Copies the source's content into the item already there; the item's identity and id stay.
void TCollection::SetItems(int index, const TCollectionItem* source) { Items(index)->Assign(source); }

void TCollection::InsertItem(std::unique_ptr<TCollectionItem> item, int index) {
  item->collection_ = this;
  // Ids come from a running counter, not from the position, so an item keeps its id when others
  // are inserted, moved or deleted.
  item->id_ = nextId_++;
  TCollectionItem* raw = item.get();
  items_.insert(items_.begin() + index, item.release());
  // The item is already linked and in the list when the notification goes out.
  Notify(raw, cnAdded);
  Changed();
}

TCollectionItem* TCollection::Add() { return Insert(Count()); }

TCollectionItem* TCollection::Insert(int index) {
  if (index < 0 || index > Count()) ListIndexError(index);
  // The base item constructor ignores the collection it is given; InsertItem makes the link. The
  // index is checked beforehand so that no item is created for a bad one.
  std::unique_ptr<TCollectionItem> item = itemClass_->Create(this);
  TCollectionItem* raw = item.get();
  InsertItem(std::move(item), index);
  return raw;
}

void TCollection::Delete(int index) {
  CheckIndex(index);
  TCollectionItem* raw = items_[static_cast<size_t>(index)];
  // cnDeleting is sent while the item is still whole and in its place. It is then removed,
  // detached so that its destructor leaves the list alone, and destroyed before Changed reports
  // the new state.
  Notify(raw, cnDeleting);
  items_.erase(items_.begin() + index);
  std::unique_ptr<TCollectionItem> item(raw);
  item->collection_ = nullptr;
  item.reset();
  Changed();
}

void TCollection::Clear() {
  if (items_.empty()) return;
  // The update bracket merges the Changed calls into one at the end, while Notify still runs for
  // each item.
  BeginUpdate();
  try {
    while (!items_.empty()) Delete(Count() - 1);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

TCollectionItem* TCollection::FindItemID(int id) const noexcept {
  for (TCollectionItem* it : items_)
    if (it->id_ == id) return it;
  return nullptr;
}

int TCollection::IndexOf(const TCollectionItem* item) const noexcept {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == item) return static_cast<int>(i);
  return -1;
}

void TCollection::Changed() {
  if (updateCount_ == 0) Update(nullptr);
}

void TCollection::EndUpdate() {
  if (updateCount_ <= 0) return;
  if (--updateCount_ == 0) Changed();
}

void TCollection::Assign(const TPersistent* Source) {
  const auto* src = dynamic_cast<const TCollection*>(Source);
  if (!src) {
    TPersistent::Assign(Source);
    return;
  }
  if (src == this) return;
  BeginUpdate();
  try {
    Clear();
    // Each copy is a new item of this collection's own class with a fresh id, filled by that
    // item's Assign. If one fails, the items added so far stay and the error passes on after
    // EndUpdate.
    for (TCollectionItem* it : src->items_) Add()->Assign(it);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

}  // namespace tavrin
