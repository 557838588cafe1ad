// The wallet storage: loading a wallet file into the storage lists on the
// first list built, and the split of a configured wallet path.
#include "ssh/sso_storage.h"

#include <mutex>
#include <string>

#include "base/rtl_exception.h"
#include "base/rtl_streams.h"
#include "base/rtl_sysutils.h"
#include "base/secret_string.h"
#include "pki/pkcs12/kq_pkcs12.h"
#include "pki/storage/kq_file_storage.h"

namespace tavrin {

// ---------------------------------------------------------------------------
// TSsoStorage

TSsoStorage::TSsoStorage() = default;

TSsoStorage::~TSsoStorage() = default;

void TSsoStorage::Invalidate() {
  std::unique_ptr<TKqPKCS12Processor> dropped;
  {
    std::lock_guard guard(StorageLock());
    dropped = std::move(processor_);
  }
  TKqStorage::Invalidate();
}

bool TSsoStorage::Loaded() const {
  std::lock_guard guard(StorageLock());
  return processor_ != nullptr;
}

void TSsoStorage::InternalLoad(TKqStorageItem* /*Item*/) {}

void TSsoStorage::InternalSave(TKqStorageItem* /*Item*/) {}

void TSsoStorage::InternalDelete(TKqStorageItem* /*Item*/) {}

void TSsoStorage::InternalRename(TKqStorageItem* /*Item*/, const std::string& /*NewName*/, bool /*MustExist*/) {}

void TSsoStorage::InternalGetNames(const TKqStorageItemClass& /*ItemClass*/, TStringList& /*Names*/) {
  // The load fills the lists itself: the list asking here is made again
  // by the import and this one is dropped, while the lists made once the
  // store is loaded find it and ask for nothing.
  if (!processor_) Load();
}

void TSsoStorage::InternalDeleteStorage() {
  ClearLists();
  processor_.reset();
}

void TSsoStorage::LoadFromStream(TStream& Stream, const std::string& Password) {
  // Kept before the import, so the lists it makes find the store loaded.
  processor_ = std::make_unique<TKqPKCS12Processor>();
  try {
    processor_->ImportFromStream(Stream, Password);
    ImportFromPKCS12(*processor_);
  } catch (...) {
    processor_.reset();
    throw;
  }
}

// ---------------------------------------------------------------------------
// TSsoFileStorage

void TSsoFileStorage::AssignTo(TKqStorage& Dest) const {
  auto* dest = dynamic_cast<TSsoFileStorage*>(&Dest);
  if (!dest) throw EConvertError(Format("Cannot assign a %s to a %s", ClassName(), Dest.ClassName()));
  if (dest == this) return;
  dest->SetPath(Path());
  dest->SetFileName(FileName());
}

std::string TSsoFileStorage::Path() const {
  std::lock_guard guard(StorageLock());
  return path_;
}

std::string TSsoFileStorage::FileName() const {
  std::lock_guard guard(StorageLock());
  return fileName_;
}

void TSsoFileStorage::SetField(std::string TSsoFileStorage::*Field, const std::string& Value) {
  {
    std::lock_guard guard(StorageLock());
    if (Value == this->*Field) return;
    this->*Field = Trim(Value);
  }
  // Outside the storage lock: freeing a list takes its lock first.
  Invalidate();
}

void TSsoFileStorage::SetPath(const std::string& Value) { SetField(&TSsoFileStorage::path_, Value); }

void TSsoFileStorage::SetFileName(const std::string& Value) { SetField(&TSsoFileStorage::fileName_, Value); }

std::string TSsoFileStorage::GetFullPath() const { return AnchorAtStartupDirectory(Path()); }

void TSsoFileStorage::Load() {
  std::string fileName = GetFullPath();
  if (!fileName.empty() && fileName.back() != '/') fileName += '/';
  fileName += FileName();
  TFileStream file(fileName, fmOpenRead);
  TSecretString secret;
  TKqPKCS12Processor::ReadWalletHeader(secret, file);
  std::string password(secret.View());
  TWipeOnExit wipe(password);
  LoadFromStream(file, password);
}

void SplitWalletPath(TSsoFileStorage& Storage, const std::string& WalletPath) {
  const size_t slash = WalletPath.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::string last = WalletPath.substr(start);
  const size_t dot = last.rfind('.');
  const bool namesFile = dot != std::string::npos && dot > 0 && dot + 1 < last.size();
  std::lock_guard guard(Storage.StorageLock());
  if (namesFile) {
    Storage.path_ = WalletPath.substr(0, start);
    Storage.fileName_ = last;
  } else {
    Storage.path_ = WalletPath;
    Storage.fileName_ = TSsoFileStorage::DefaultFileName;
  }
}

}  // namespace tavrin
