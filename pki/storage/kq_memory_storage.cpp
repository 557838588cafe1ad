// The memory storage: its items are its list objects, so nothing is stored.
#include "pki/storage/kq_memory_storage.h"

namespace tavrin {

void TKqMemoryStorage::InternalLoad(TKqStorageItem* Item) { RaiseItemNotFound(*Item); }

void TKqMemoryStorage::InternalSave(TKqStorageItem* /*Item*/) {}

void TKqMemoryStorage::InternalDelete(TKqStorageItem* /*Item*/) {}

void TKqMemoryStorage::InternalRename(TKqStorageItem* /*Item*/, const std::string& /*NewName*/,
                                      bool /*MustExist*/) {}

void TKqMemoryStorage::InternalGetNames(const TKqStorageItemClass& /*ItemClass*/, TStringList& /*Names*/) {}

void TKqMemoryStorage::InternalDeleteStorage() { ClearLists(); }

}  // namespace tavrin
