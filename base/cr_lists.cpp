// The owning object list and the keyed string lists (cr_lists.h).
// Both keyed lists share the name comparison, the search and the rule for a
// repeated name; an insertion is complete (item in the list) before any
// change is signalled, and a refused insertion leaves the list as it was.
#include "base/cr_lists.h"

#include "base/ascii.h"

namespace tavrin {

// Ownership sits here: an item reported as lnDeleted is freed, while any other action leaves the
// object alive.
void TCRObjectList::Notify(TObject* item, TListNotification action) {
  if (action == lnDeleted) delete item;  // item is never null here
  TListOf<TObject>::Notify(item, action);
}

// Sort and the binary search in FindName both go through this one comparison. If they ordered
// names differently, the search would halve towards the wrong side and miss entries that exist.
int CompareNames(const std::string& a, const std::string& b) noexcept { return CompareTextAscii(a, b); }

namespace {

// Find of both keyed lists; NameOf gives an entry's name.
template <class Items, class NameOf>
bool FindName(const Items& items, bool sorted, const std::string& name, int& index, NameOf nameOf) {
  const int count = static_cast<int>(items.size());
  // An unsorted list is scanned from the front, so the first of several equal names wins. A miss
  // gives -1, which is no insertion point; the Add methods therefore call Find only when the list
  // is sorted.
  if (!sorted) {
    for (int i = 0; i < count; ++i)
      if (CompareNames(nameOf(*items[static_cast<size_t>(i)]), name) == 0) {
        index = i;
        return true;
      }
    index = -1;
    return false;
  }
  // On a miss, low ends at the place where the name belongs. With A, C, E and the name D: middle 1
  // (C) is smaller, so low becomes 2; middle 2 (E) is greater, so high becomes 1; the loop ends
  // with index 2, between C and E. An empty list gives 0.
  int low = 0, high = count - 1;
  bool hit = false;
  while (low <= high) {
    int middle = (low + high) / 2;
    int c = CompareNames(nameOf(*items[static_cast<size_t>(middle)]), name);
    if (c < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
      if (c == 0) {
        hit = true;
        // With high already at middle - 1, this ends the loop at the first hit. Equal names can be
        // present when they were appended before the list was sorted; the index is then one of
        // them, not necessarily the first. Three equal names give index 1.
        low = middle;
      }
    }
  }
  index = low;
  return hit;
}

[[noreturn]] void DuplicateName(const std::string& name) {
  throw Exception(Format("String \"%s\" is already in the list", name.c_str()));
}

}  // namespace

// ---------------------------------------------------------------------------
// TIntValueStringList

TIntValueStringList::~TIntValueStringList() { Clear(); }

// The callers subscript items_ right after this without a test of their own, so they rely on
// ListIndexError not returning.
void TIntValueStringList::CheckIndex(int Index) const {
  if (Index < 0 || Index >= GetCount()) ListIndexError(Index);
}

// The reference points into the stored item, so it must not be used after that entry is deleted or
// the list cleared.
const std::string& TIntValueStringList::GetName(int Index) const {
  CheckIndex(Index);
  return items_[static_cast<size_t>(Index)]->Name;
}

int32_t TIntValueStringList::GetValue(int Index) const {
  CheckIndex(Index);
  return items_[static_cast<size_t>(Index)]->Value;
}

void TIntValueStringList::SetValue(int Index, int32_t Value) {
  CheckIndex(Index);
  items_[static_cast<size_t>(Index)]->Value = Value;
}

bool TIntValueStringList::Find(const std::string& Name, int& Index) const {
  return FindName(items_, sorted_, Name, Index, [](const TIntValueItem& it) -> const std::string& { return it.Name; });
}

int TIntValueStringList::Add(const std::string& Name, int32_t Value) {
  int index = GetCount();
  // Find replaces index with the sorted position. In an unsorted list it is not called: index
  // stays at the end and a repeated name is accepted.
  if (sorted_ && Find(Name, index)) DuplicateName(Name);
  auto item = std::make_unique<TIntValueItem>();
  item->Name = Name;
  item->Value = Value;
  items_.insert(items_.begin() + index, std::move(item));
  Changed();
  return index;
}

void TIntValueStringList::Delete(int Index) {
  CheckIndex(Index);
  items_.erase(items_.begin() + Index);
  Changed();
}

void TIntValueStringList::Clear() {
  items_.clear();
  Changed();
}

void TIntValueStringList::Sort() {
  QuickSort(items_.begin(), items_.end(),
            [](const std::unique_ptr<TIntValueItem>& a, const std::unique_ptr<TIntValueItem>& b) {
              return CompareNames(a->Name, b->Name);
            });
  // From here on Find halves instead of scanning, and Add inserts in order and refuses repeated
  // names.
  sorted_ = true;
  Changed();
}

int TIntValueStringList::IndexOf(const std::string& Name) const {
  int index;
  return Find(Name, index) ? index : -1;
}

bool TIntValueStringList::TryGetValue(const std::string& Name, int32_t& Value) const {
  int index;
  if (Find(Name, index)) {
    Value = items_[static_cast<size_t>(index)]->Value;
    return true;
  }
  // A miss also writes 0, so only the return value tells it from a stored 0.
  Value = 0;
  return false;
}

void TIntValueStringList::Assign(const TIntValueStringList& Source) {
  if (&Source == this) return;  // clearing first would lose every entry
  // Clear keeps this list's own sorted_ flag, so a sorted target puts the entries in name order
  // and raises on a repeated name, whatever order Source had.
  Clear();
  for (const auto& it : Source.items_) Add(it->Name, it->Value);
}

// ---------------------------------------------------------------------------
// TStrValueStringList

TStrValueStringList::~TStrValueStringList() {
  updateCount_ = 1;
  items_.clear();
}

void TStrValueStringList::CheckIndex(int Index) const {
  if (Index < 0 || Index >= GetCount()) ListIndexError(Index);
}

void TStrValueStringList::Signal() {
  if (updateCount_ == 0) Changed();
}

void TStrValueStringList::Changed() {
  if (OnChange) OnChange(this);
}

// With nested updates only the outermost call brings the count to 0 and signals. It does so even
// when nothing was changed in between.
void TStrValueStringList::EndUpdate() {
  --updateCount_;
  Signal();
}

const std::string& TStrValueStringList::GetKey(int Index) const {
  CheckIndex(Index);
  return items_[static_cast<size_t>(Index)]->Key;
}

const std::string& TStrValueStringList::GetValueAt(int Index) const {
  CheckIndex(Index);
  return items_[static_cast<size_t>(Index)]->Value;
}

void TStrValueStringList::SetValueAt(int Index, const std::string& Value) {
  CheckIndex(Index);
  items_[static_cast<size_t>(Index)]->Value = Value;
  Signal();
}

// A missing key and a stored empty value look the same here; TryGetValue tells them apart.
std::string TStrValueStringList::GetValue(const std::string& Key) const {
  int index;
  return Find(Key, index) ? items_[static_cast<size_t>(index)]->Value : std::string();
}

void TStrValueStringList::SetValue(const std::string& Key, const std::string& Value) {
  int index;
  if (Find(Key, index)) {
    items_[static_cast<size_t>(index)]->Value = Value;
    Signal();
  } else {
    InsertItem(GetCount(), Key, Value);
  }
}

bool TStrValueStringList::Find(const std::string& Key, int& Index) const {
  return FindName(items_, sorted_, Key, Index, [](const TStrValueItem& it) -> const std::string& { return it.Key; });
}

int TStrValueStringList::InsertItem(int Index, const std::string& Key, const std::string& Value) {
  // Runs before the item is created, so an exception from it stops the insertion. Index was worked
  // out earlier and would no longer fit if this call added or removed entries.
  BeforeInsert(Key, Value);
  auto item = std::make_unique<TStrValueItem>();
  item->Key = Key;
  item->Value = Value;
  items_.insert(items_.begin() + Index, std::move(item));
  Signal();
  return Index;
}

int TStrValueStringList::Add(const std::string& Key, const std::string& Value) {
  int index = GetCount();
  if (sorted_ && Find(Key, index)) DuplicateName(Key);
  return InsertItem(index, Key, Value);
}

void TStrValueStringList::Delete(int Index) {
  CheckIndex(Index);
  items_.erase(items_.begin() + Index);
  Signal();
}

// A missing key is ignored without a signal; of several equal keys one call removes just one.
void TStrValueStringList::Remove(const std::string& Key) {
  int index;
  if (Find(Key, index)) Delete(index);
}

void TStrValueStringList::Clear() {
  items_.clear();
  Signal();
}

void TStrValueStringList::Sort() {
  QuickSort(items_.begin(), items_.end(),
            [](const std::unique_ptr<TStrValueItem>& a, const std::unique_ptr<TStrValueItem>& b) {
              return CompareNames(a->Key, b->Key);
            });
  sorted_ = true;
}

int TStrValueStringList::IndexOf(const std::string& Key) const {
  int index;
  return Find(Key, index) ? index : -1;
}

bool TStrValueStringList::TryGetValue(const std::string& Key, std::string& Value) const {
  int index;
  if (Find(Key, index)) {
    Value = items_[static_cast<size_t>(index)]->Value;
    return true;
  }
  Value.clear();
  return false;
}

void TStrValueStringList::AssignTo(TPersistent& Dest) const {
  auto* dest = dynamic_cast<TStrValueStringList*>(&Dest);
  // A destination of another class is left to the base class.
  if (!dest) {
    TPersistent::AssignTo(Dest);
    return;
  }
  if (dest == this) return;  // clearing first would lose every entry
  dest->BeginUpdate();
  try {
    dest->Clear();
    for (const auto& it : items_) dest->Add(it->Key, it->Value);
  } catch (...) {
    // Closes the update before passing the exception on; otherwise the count would stay raised and
    // dest would stop signalling. The pairs added so far remain.
    dest->EndUpdate();
    throw;
  }
  dest->EndUpdate();
}

// Entries already in the list stay, and the pairs are added to them under the rules of Add, with
// one signal at the end unless an outer update is open.
void TStrValueStringList::AssignStrings(const TStringList& Strings) {
  BeginUpdate();
  try {
    for (int i = 0; i < Strings.Count(); ++i) Add(Strings.Names(i), Strings.ValueFromIndex(i));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStrValueStringList::AddList(const TStrValueStringList& Source) {
  BeginUpdate();
  try {
    // Count taken once and pairs copied: Source may be this list.
    const int count = Source.GetCount();
    // Adding an unsorted list of 3 pairs to itself reads indexes 0 to 2 while the copies land at 3
    // to 5. A sorted, non-empty list raises on its first pair, whose key is already there.
    for (int i = 0; i < count; ++i) {
      std::string key = Source.items_[static_cast<size_t>(i)]->Key;
      std::string value = Source.items_[static_cast<size_t>(i)]->Value;
      Add(key, value);
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

}  // namespace tavrin
