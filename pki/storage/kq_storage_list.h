// TKqStorageList: the list of one kind of item of a storage. It holds one
// entry per stored item, a name and the item object, which is made from the
// name and read from the storage only when the item is first used. Entries
// keep their order; names are compared without regard to ASCII letter case.
// Invariants:
//  - the list owns the object of every entry; an object is held by at most
//    one entry, and the object's owner list is this list;
//  - a failing operation leaves the entries as they were before the step
//    that failed.
// Locks: the list lock (re-entrant) guards the entries and is taken before
// the lock of any item the list handles; the storage takes its own lock
// inside both. Moving an item takes the target list's lock, then the former
// list's, then the item's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/rtl_classes.h"
#include "base/rtl_threads.h"
#include "pki/storage/kq_storage_item.h"

namespace tavrin {

class TKqStorage;

class TKqStorageList : public TObject {
 public:
  TAVRIN_CLASS(TKqStorageList, TObject)

  // Storage may be none: such a list only holds objects.
  explicit TKqStorageList(TKqStorage* Storage);
  TKqStorageList(const TKqStorageList&) = delete;
  TKqStorageList& operator=(const TKqStorageList&) = delete;
  // Frees the item objects (ReleaseItems); stored data is not touched.
  ~TKqStorageList() override;

  // The class of the list's items, and the word that names items arriving
  // without a name.
  virtual const TKqStorageItemClass& GetItemClassType() const = 0;
  virtual std::string GetItemNamePrefix() const = 0;
  // The storage's read-only check, when the list has a storage.
  virtual void CheckReadOnly();

  TKqStorage* Storage() const noexcept { return storage_; }
  TCriticalSection& ListLock() const noexcept { return lock_; }

  int GetCount() const;
  // The item of entry Index (EListError outside 0 .. GetCount - 1). An
  // entry without an object gets a new item of the item class, named as
  // the entry, which is then read from the storage; when that read fails
  // the error propagates and the item stays in the entry, not Ready, to be
  // read again on its next use.
  TKqStorageItem* GetItem(int Index);
  // Value must be an instance of the item class (EKqError 5); the item at
  // Index takes it over with Assign.
  void SetItem(int Index, const TKqStorageItem* Value);

  // Adds a detached item: checks its name (CheckItemName), makes it Ready
  // (a detached item that is not Ready raises 145), writes it to this
  // list's storage and appends it. The list owns the item from then on;
  // when any step fails the item stays with the caller. Returns the item.
  TKqStorageItem* Add(std::unique_ptr<TKqStorageItem>&& Item, bool CheckUnique);
  // Moves an item of another list (or of this one) here: the same steps,
  // the item is read from its former storage when it is not Ready, and the
  // former list keeps an equal copy in its entry, so both storages hold the
  // data afterwards. A detached item raises EKqError 2: it is handed over
  // with the overload above.
  void Add(TKqStorageItem* Item, bool CheckUnique);
  // Deletes the item's data from the storage (a read-only storage refuses
  // with 215), then its entry, and returns the object, which the list gives
  // up (null when the item was not in this list; nothing happens then).
  std::unique_ptr<TKqStorageItem> Remove(TKqStorageItem* Item);
  // Removes and frees every item, last first, reading each one first: every
  // item is deleted from the storage.
  void Clear();
  // Frees every item object and drops every entry; the storage is not
  // touched.
  void ReleaseItems();

  // The item named Name (any letter case), or null.
  TKqStorageItem* FindItem(const std::string& Name);
  // FindItem; a missing name raises EKqError 168 <short class name> "<Name>" not found.
  TKqStorageItem* ItemByName(const std::string& Name);
  // The entry holding the object, or -1.
  int IndexOfItem(const TKqStorageItem* Item) const;
  // An empty Name while the list has a storage: EKqError 172; with
  // CheckUnique, a name FindItem finds: 173.
  void CheckItemName(const std::string& Name, bool CheckUnique);
  // Renames the entry of Item (an item of this list; another one raises
  // EKqError 2, no item too). A named item's stored data is renamed by the
  // storage (it must exist when the item is Ready); an unnamed Ready item is
  // written under the new name. The caller, SetItemName, then sets the
  // item's own name.
  void ChangeItemName(TKqStorageItem* Item, const std::string& NewName);
  // Clears Strings and adds every entry name in order, inside one update.
  void GetItemNames(TStringList& Strings) const;
  // True when an item of the list (each read when needed) answers
  // Equals (Item); stops at the first.
  bool ContainsEqual(TKqStorageItem* Item);
  // Only with a storage that keeps data beyond its objects (not a memory
  // storage): frees the items and rebuilds the entries from the names the
  // storage lists for the item class.
  void Refresh();

  // The storage's operations on one item; nothing without a storage or an
  // item. They take no list lock.
  void LoadItem(TKqStorageItem* Item);
  void SaveItem(TKqStorageItem* Item);
  void DeleteItem(TKqStorageItem* Item);
  void RenameItem(TKqStorageItem* Item, const std::string& NewName, bool MustExist);

 private:
  friend class TKqStorageItem;

  struct Entry {
    std::string Name;
    std::unique_ptr<TKqStorageItem> Item;
  };

  int IndexOfName(const std::string& Name) const;
  // Refuses (EKqError 5) an object that is not of the item class; null
  // raises EKqError 2.
  void CheckItemClass(const TObject* Item) const;
  // An add after its class and ownership checks; Handed carries a detached
  // item's ownership and is emptied only once the item is in.
  void AddItem(TKqStorageItem* Item, std::unique_ptr<TKqStorageItem>* Handed, bool CheckUnique);

  TKqStorage* storage_;
  mutable TCriticalSection lock_;
  std::vector<Entry> entries_;
};

}  // namespace tavrin
