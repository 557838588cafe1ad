// TKqMemoryStorage: a storage that keeps its items only as the objects of its
// lists. Nothing is written anywhere, so every load fails (EKqError 168) and
// saving, deleting, renaming and listing names do nothing; deleting the
// storage empties its lists.
// Invariants: its lists are never rebuilt from stored names, so they hold
// exactly the items added to them; an item that is made not Ready cannot be
// read back.
#pragma once

#include <string>

#include "base/rtl_classes.h"
#include "pki/storage/kq_storage.h"

namespace tavrin {

class TKqMemoryStorage : public TKqStorage {
 public:
  TAVRIN_CLASS(TKqMemoryStorage, TKqStorage)

  TKqMemoryStorage() = default;

  bool IsMemoryStorage() const noexcept override { return true; }

 protected:
  // EKqError 168 <short class name> "<item name>" not found.
  void InternalLoad(TKqStorageItem* Item) override;
  void InternalSave(TKqStorageItem* Item) override;
  void InternalDelete(TKqStorageItem* Item) override;
  void InternalRename(TKqStorageItem* Item, const std::string& NewName, bool MustExist) override;
  void InternalGetNames(const TKqStorageItemClass& ItemClass, TStringList& Names) override;
  // Clears the key, user, certificate and CRL lists, in this order.
  void InternalDeleteStorage() override;
};

}  // namespace tavrin
