// The storage component: its lists, the operations the lists call (the
// read-only refusal, then the concrete storage's Internal* operation under
// the storage lock) and the import of certificate bundles.
#include "pki/storage/kq_storage.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "pki/x509/kq_certificate.h"

namespace tavrin {

namespace {

// Moves Stream to its next byte of 33 or more and answers true; answers
// false when only white space and control bytes remain. A bundle's last
// line end is such a rest, and so are blank lines between blocks; a
// certificate itself starts with a marker or a DER SEQUENCE, never with
// one of them.
bool SkipWhiteSpace(TStream& Stream) {
  uint8_t chunk[256];
  for (;;) {
    const int64_t start = Stream.GetPosition();
    const int64_t got = Stream.Read(chunk, static_cast<int64_t>(sizeof chunk));
    if (got <= 0) return false;
    for (int64_t i = 0; i < got; ++i) {
      if (chunk[i] >= 33) {
        Stream.SetPosition(start + i);
        return true;
      }
    }
  }
}

}  // namespace

TKqStorage::~TKqStorage() { Invalidate(); }

TKqStorageList* TKqStorage::List(TListKind Kind, TListFactory Factory) {
  {
    std::lock_guard guard(lock_);
    if (lists_[Kind]) return lists_[Kind].get();
  }
  // Made and filled outside the storage lock: filling takes the new list's
  // lock, which comes before the storage's. A thread that loses the race to
  // another drops its own list, after the lock is released.
  std::unique_ptr<TKqStorageList> made = Factory(this);
  made->Refresh();
  std::lock_guard guard(lock_);
  if (!lists_[Kind]) lists_[Kind] = std::move(made);
  return lists_[Kind].get();
}

void TKqStorage::RaiseListClass(const TClassInfo& Wanted, const TKqStorageList& Held) {
  throw EKqError::CreateFmt(KqErrorMessage(seInvalidObjectClass), {Wanted.Name, Held.ClassName()},
                            seInvalidObjectClass);
}

void TKqStorage::Invalidate() {
  std::unique_ptr<TKqStorageList> dropped[lkCount];
  {
    std::lock_guard guard(lock_);
    for (int kind = 0; kind < lkCount; ++kind) dropped[kind] = std::move(lists_[kind]);
  }
  // Freed here, outside the storage lock: a list takes its own lock to free
  // its items.
}

void TKqStorage::ClearLists() {
  TKqStorageList* lists[lkCount];
  {
    std::lock_guard guard(lock_);
    for (int kind = 0; kind < lkCount; ++kind) lists[kind] = lists_[kind].get();
  }
  for (TKqStorageList* list : lists)
    if (list) list->Clear();
}

void TKqStorage::RaiseItemNotFound(const TKqStorageItem& Item) {
  throw EKqError(TKqStorageItem::ShortClassName(Item.ItemClass()) + " \"" + Item.ItemName() + "\" not found",
                 seObjectNotFound);
}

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

void TKqStorage::DeleteStorage() {
  DoCheckReadOnly();
  if (IsMemoryStorage()) {
    // Its data are its lists, and emptying a list takes the list's lock and
    // its items' locks, which come before the storage's: under the storage
    // lock it could deadlock with any thread adding or reading an item.
    // Every item removed still deletes its data under the storage lock.
    InternalDeleteStorage();
    return;
  }
  {
    std::lock_guard guard(lock_);
    InternalDeleteStorage();
  }
  AfterDeleteStorage();
}

void TKqStorage::CheckReadOnly() { DoCheckReadOnly(); }

void TKqStorage::DoCheckReadOnly() const {
  if (ReadOnly()) throw EKqError(seChangingReadOnlyStorage);
}

void TKqStorage::SetReadOnly(bool Value) {
  if (readOnly_.exchange(Value, std::memory_order_acq_rel) != Value) Invalidate();
}

void TKqStorage::ImportCertificatesFromFile(const std::string& FileName, const std::string& Prefix) {
  TFileStream file(FileName, fmOpenRead);
  ImportCertificatesFromStream(file,
                               Prefix.empty() ? std::filesystem::path(FileName).stem().string() + "_" : Prefix);
}

void TKqStorage::ImportCertificatesFromStream(TStream& Stream, const std::string& Prefix) {
  TKqCertificateList* certificates = GetCertificates();
  for (int i = 0; SkipWhiteSpace(Stream); ++i) {
    auto certificate = std::make_unique<TKqCertificate>();
    certificate->SetItemName(Prefix + std::to_string(i));
    certificate->ImportFromStream(Stream);
    // A certificate that fails to add stays here and is freed.
    certificates->Add(std::move(certificate), true);
  }
}

}  // namespace tavrin
