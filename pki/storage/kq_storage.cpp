// The storage operations the lists call: the read-only refusal, then the
// concrete storage's Internal* operation under the storage lock.
#include "pki/storage/kq_storage.h"

#include <mutex>

#include "base/kq_errors.h"

namespace tavrin {

void TKqStorage::LoadItem(TKqStorageItem* Item) {
  std::lock_guard guard(lock_);
  InternalLoad(Item);
}

void TKqStorage::SaveItem(TKqStorageItem* Item) {
  DoCheckReadOnly();
  std::lock_guard guard(lock_);
  InternalSave(Item);
}

void TKqStorage::DeleteItem(TKqStorageItem* Item) {
  DoCheckReadOnly();
  std::lock_guard guard(lock_);
  InternalDelete(Item);
}

void TKqStorage::RenameItem(TKqStorageItem* Item, const std::string& NewName, bool MustExist) {
  DoCheckReadOnly();
  std::lock_guard guard(lock_);
  InternalRename(Item, NewName, MustExist);
}

void TKqStorage::GetNames(const TKqStorageItemClass& ItemClass, TStringList& Names) {
  std::lock_guard guard(lock_);
  Names.BeginUpdate();
  try {
    Names.Clear();
    InternalGetNames(ItemClass, Names);
  } catch (...) {
    Names.EndUpdate();
    throw;
  }
  Names.EndUpdate();
}

void TKqStorage::CheckReadOnly() { DoCheckReadOnly(); }

void TKqStorage::DoCheckReadOnly() const {
  if (ReadOnly()) throw EKqError(seChangingReadOnlyStorage);
}

}  // namespace tavrin
