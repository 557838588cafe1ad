// Storage lists: entries made on demand from stored names, adding and moving
// items between lists, names and renames, and the rebuild from a storage.
#include "pki/storage/kq_storage_list.h"

#include <mutex>
#include <utility>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "pki/storage/kq_storage.h"

namespace tavrin {

TKqStorageList::TKqStorageList(TKqStorage* Storage) : storage_(Storage) {}

TKqStorageList::~TKqStorageList() { ReleaseItems(); }

void TKqStorageList::CheckReadOnly() {
  if (storage_) storage_->CheckReadOnly();
}

int TKqStorageList::GetCount() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(entries_.size());
}

TKqStorageItem* TKqStorageList::GetItem(int Index) {
  std::lock_guard guard(lock_);
  if (Index < 0 || Index >= static_cast<int>(entries_.size())) ListIndexError(Index);
  Entry& entry = entries_[static_cast<size_t>(Index)];
  if (entry.Item) {
    entry.Item->ownerList_.store(this, std::memory_order_release);
    return entry.Item.get();
  }
  std::unique_ptr<TKqStorageItem> created = GetItemClassType().Create(nullptr);
  created->ownerList_.store(this, std::memory_order_release);
  created->itemName_ = entry.Name;
  TKqStorageItem* item = created.get();
  entry.Item = std::move(created);
  LoadItem(item);
  return item;
}

void TKqStorageList::SetItem(int Index, const TKqStorageItem* Value) {
  CheckItemClass(Value);
  std::lock_guard guard(lock_);
  GetItem(Index)->Assign(Value);
}

void TKqStorageList::CheckItemClass(const TObject* Item) const {
  if (!Item) throw EKqError(seInvalidInputArgs);
  const TKqStorageItemClass& itemClass = GetItemClassType();
  // The class test compares names; the cast check keeps a same-named class
  // that is no storage item out.
  if (!IsClass(Item, itemClass.ClassInfo()) || !dynamic_cast<const TKqStorageItem*>(Item))
    throw EKqError::CreateFmt(KqErrorMessage(seInvalidObjectClass), {itemClass.ClassName(), Item->ClassName()},
                              seInvalidObjectClass);
}

TKqStorageItem* TKqStorageList::Add(std::unique_ptr<TKqStorageItem>&& Item, bool CheckUnique) {
  TKqStorageItem* item = Item.get();
  CheckItemClass(item);
  // A listed item belongs to its list; no one else can hand it over.
  if (item->OwnerList()) throw EKqError(seInvalidInputArgs);
  AddItem(item, &Item, CheckUnique);
  return item;
}

void TKqStorageList::Add(TKqStorageItem* Item, bool CheckUnique) {
  CheckItemClass(Item);
  // The list could not tell whether the caller still owns a detached item.
  if (!Item->OwnerList()) throw EKqError(seInvalidInputArgs);
  AddItem(Item, nullptr, CheckUnique);
}

void TKqStorageList::AddItem(TKqStorageItem* Item, std::unique_ptr<TKqStorageItem>* Handed, bool CheckUnique) {
  std::lock_guard guard(lock_);
  CheckItemName(Item->ItemName(), CheckUnique);
  Item->SetReady(true);
  SaveItem(Item);

  // From here on nothing may fail between taking the object and appending
  // its entry, or the object would be lost.
  std::string name = Item->ItemName();
  entries_.reserve(entries_.size() + 1);
  std::unique_ptr<TKqStorageItem> object;
  if (Handed) {
    std::lock_guard itemGuard(Item->lock_);
    object = std::move(*Handed);
    Item->ownerList_.store(this, std::memory_order_release);
  } else {
    for (;;) {
      TKqStorageList* former = Item->OwnerList();
      // Detached by another thread since the check: whoever did it owns it.
      if (!former) throw EKqError(seInvalidInputArgs);
      std::lock_guard formerGuard(former->lock_);
      std::lock_guard itemGuard(Item->lock_);
      if (Item->OwnerList() != former) continue;
      const int index = former->IndexOfItem(Item);
      if (index < 0) throw EKqError(seInvalidInputArgs);
      // The former list keeps an equal copy in place of the object.
      std::unique_ptr<TKqStorageItem> copy = Item->Clone();
      copy->ownerList_.store(former, std::memory_order_release);
      Entry& held = former->entries_[static_cast<size_t>(index)];
      object = std::move(held.Item);
      held.Item = std::move(copy);
      Item->ownerList_.store(this, std::memory_order_release);
      break;
    }
  }
  entries_.push_back(Entry{std::move(name), std::move(object)});
}

std::unique_ptr<TKqStorageItem> TKqStorageList::Remove(TKqStorageItem* Item) {
  if (!Item) return nullptr;
  std::lock_guard guard(lock_);
  const int index = IndexOfItem(Item);
  if (index < 0) return nullptr;
  DeleteItem(Item);
  std::unique_ptr<TKqStorageItem> object = std::move(entries_[static_cast<size_t>(index)].Item);
  entries_.erase(entries_.begin() + index);
  std::lock_guard itemGuard(Item->lock_);
  Item->ownerList_.store(nullptr, std::memory_order_release);
  return object;
}

void TKqStorageList::Clear() {
  std::lock_guard guard(lock_);
  while (!entries_.empty()) {
    TKqStorageItem* item = GetItem(static_cast<int>(entries_.size()) - 1);
    std::unique_ptr<TKqStorageItem> removed = Remove(item);
  }
}

void TKqStorageList::ReleaseItems() {
  std::lock_guard guard(lock_);
  while (!entries_.empty()) {
    // Out of the entry first: the item's destructor looks for its entry.
    std::unique_ptr<TKqStorageItem> object = std::move(entries_.back().Item);
    entries_.pop_back();
    object.reset();
  }
}

int TKqStorageList::IndexOfName(const std::string& Name) const {
  std::lock_guard guard(lock_);
  for (size_t i = 0; i < entries_.size(); ++i)
    if (SameTextAscii(entries_[i].Name, Name)) return static_cast<int>(i);
  return -1;
}

TKqStorageItem* TKqStorageList::FindItem(const std::string& Name) {
  std::lock_guard guard(lock_);
  const int index = IndexOfName(Name);
  return index < 0 ? nullptr : GetItem(index);
}

TKqStorageItem* TKqStorageList::ItemByName(const std::string& Name) {
  TKqStorageItem* item = FindItem(Name);
  if (!item)
    throw EKqError(TKqStorageItem::ShortClassName(GetItemClassType()) + " \"" + Name + "\" not found",
                   seObjectNotFound);
  return item;
}

int TKqStorageList::IndexOfItem(const TKqStorageItem* Item) const {
  std::lock_guard guard(lock_);
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].Item.get() == Item) return static_cast<int>(i);
  return -1;
}

void TKqStorageList::CheckItemName(const std::string& Name, bool CheckUnique) {
  std::lock_guard guard(lock_);
  if (Name.empty() && storage_) throw EKqError(seObjNameMissing);
  if (CheckUnique && FindItem(Name)) throw EKqError(seDuplicateObjName);
}

void TKqStorageList::ChangeItemName(TKqStorageItem* Item, const std::string& NewName) {
  if (!Item) throw EKqError(seInvalidInputArgs);
  std::lock_guard guard(lock_);
  // Only an item this list holds can be renamed here: the list cannot take
  // over an object it is only shown.
  const int index = IndexOfItem(Item);
  if (index < 0) throw EKqError(seInvalidInputArgs);
  CheckItemName(NewName, true);
  if (!Item->ItemName().empty()) {
    RenameItem(Item, NewName, Item->Ready());
  } else if (Item->Ready()) {
    // An unnamed item was never stored: it is written under its new name,
    // and keeps its old one when that fails.
    Item->itemName_ = NewName;
    try {
      SaveItem(Item);
    } catch (...) {
      Item->itemName_.clear();
      throw;
    }
  }
  entries_[static_cast<size_t>(index)].Name = NewName;
}

void TKqStorageList::GetItemNames(TStringList& Strings) const {
  std::lock_guard guard(lock_);
  Strings.BeginUpdate();
  try {
    Strings.Clear();
    for (const Entry& entry : entries_) Strings.Add(entry.Name);
  } catch (...) {
    Strings.EndUpdate();
    throw;
  }
  Strings.EndUpdate();
}

bool TKqStorageList::ContainsEqual(TKqStorageItem* Item) {
  std::lock_guard guard(lock_);
  for (int i = 0; i < static_cast<int>(entries_.size()); ++i)
    if (GetItem(i)->Equals(Item)) return true;
  return false;
}

void TKqStorageList::Refresh() {
  if (!storage_ || storage_->IsMemoryStorage()) return;
  std::lock_guard guard(lock_);
  ReleaseItems();
  // The storage may attach an item object to a name. The temporary list
  // owns those until they are moved into owners here, so none is lost when
  // a step fails.
  TStringList names(true);
  storage_->GetNames(GetItemClassType(), names);
  std::vector<std::unique_ptr<TObject>> supplied(static_cast<size_t>(names.Count()));
  names.SetOwnsObjects(false);
  for (int i = 0; i < names.Count(); ++i) supplied[static_cast<size_t>(i)].reset(names.Objects(i));

  std::vector<Entry> rebuilt;
  rebuilt.reserve(supplied.size());
  for (int i = 0; i < names.Count(); ++i) {
    std::unique_ptr<TObject>& object = supplied[static_cast<size_t>(i)];
    std::unique_ptr<TKqStorageItem> item;
    if (object) {
      CheckItemClass(object.get());
      item.reset(static_cast<TKqStorageItem*>(object.release()));
      item->ownerList_.store(this, std::memory_order_release);
    }
    rebuilt.push_back(Entry{names.Strings(i), std::move(item)});
  }
  entries_ = std::move(rebuilt);
}

void TKqStorageList::LoadItem(TKqStorageItem* Item) {
  if (storage_ && Item) storage_->LoadItem(Item);
}

void TKqStorageList::SaveItem(TKqStorageItem* Item) {
  if (storage_ && Item) storage_->SaveItem(Item);
}

void TKqStorageList::DeleteItem(TKqStorageItem* Item) {
  if (storage_ && Item) storage_->DeleteItem(Item);
}

void TKqStorageList::RenameItem(TKqStorageItem* Item, const std::string& NewName, bool MustExist) {
  if (storage_ && Item) storage_->RenameItem(Item, NewName, MustExist);
}

}  // namespace tavrin
