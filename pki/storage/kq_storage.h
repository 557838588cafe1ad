// TKqStorage: where the items of the storage lists are read from and written
// to. The lists reach a storage only through the operations here; each runs
// one of the protected Internal* operations of the concrete storage under
// the storage lock, and every operation that changes stored data first
// refuses a read-only storage (EKqError 215).
// Invariants: the storage lock is re-entrant and is the innermost of the
// storage locks (list, then item, then storage); no two Internal* calls of
// one storage run at the same time.
#pragma once

#include <atomic>
#include <string>

#include "base/rtl_classes.h"
#include "base/rtl_threads.h"
#include "pki/storage/kq_storage_item.h"

namespace tavrin {

class TKqStorage : public TObject {
 public:
  TAVRIN_CLASS(TKqStorage, TObject)

  TKqStorage() = default;
  TKqStorage(const TKqStorage&) = delete;
  TKqStorage& operator=(const TKqStorage&) = delete;

  // Reads the item's data into the item.
  void LoadItem(TKqStorageItem* Item);
  // Writes, deletes or renames the item's stored data (215 when read-only).
  void SaveItem(TKqStorageItem* Item);
  void DeleteItem(TKqStorageItem* Item);
  void RenameItem(TKqStorageItem* Item, const std::string& NewName, bool MustExist);
  // Clears Names and adds the names of the stored items of ItemClass, inside
  // one update of Names. A storage may attach an item object to a name;
  // Names then owns it until the caller takes it.
  void GetNames(const TKqStorageItemClass& ItemClass, TStringList& Names);

  // The lists' read-only check; a descendant may replace it.
  virtual void CheckReadOnly();
  // EKqError 215 "Cannot change read-only storage" when read-only.
  void DoCheckReadOnly() const;
  bool ReadOnly() const noexcept { return readOnly_.load(std::memory_order_acquire); }
  void SetReadOnly(bool Value) noexcept { readOnly_.store(Value, std::memory_order_release); }

  // True for a storage whose items exist only as the objects of its lists:
  // its lists are never rebuilt from stored names.
  virtual bool IsMemoryStorage() const noexcept { return false; }

  TCriticalSection& StorageLock() const noexcept { return lock_; }

 protected:
  virtual void InternalLoad(TKqStorageItem* Item) = 0;
  virtual void InternalSave(TKqStorageItem* Item) = 0;
  virtual void InternalDelete(TKqStorageItem* Item) = 0;
  virtual void InternalRename(TKqStorageItem* Item, const std::string& NewName, bool MustExist) = 0;
  virtual void InternalGetNames(const TKqStorageItemClass& ItemClass, TStringList& Names) = 0;

 private:
  mutable TCriticalSection lock_;
  std::atomic<bool> readOnly_{false};
};

}  // namespace tavrin
