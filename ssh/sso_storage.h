// Auto-login wallet storage: a key and certificate storage whose items come
// from a wallet file (a PKCS#12 store behind a short header that carries
// the store's password) and then live only in memory. TSsoStorage keeps
// the loaded store; TSsoFileStorage finds the wallet by directory and file
// name. SplitWalletPath turns one configured wallet path into the two.
// Invariants:
//  - the wallet is read at most once per loaded state: the first list that
//    is built loads it, later lists find it loaded;
//  - nothing is ever written back: saving, deleting and renaming an item
//    change only the in-memory lists;
//  - a failed load leaves no loaded store, so the next access reads the
//    file again; freeing the lists (a new Path or FileName, a read-only
//    change) also forgets the store, so the next access reloads rather than
//    finding empty lists;
//  - the wallet's password is derived from its own header: such a file is
//    as good as clear text to anyone who can read it.
#pragma once

#include <memory>
#include <string>

#include "base/rtl_classes.h"
#include "pki/storage/kq_storage.h"

namespace tavrin {

class TKqPKCS12Processor;

class TSsoStorage : public TKqStorage {
 public:
  TAVRIN_CLASS(TSsoStorage, TKqStorage)

  TSsoStorage();
  ~TSsoStorage() override;

  // Frees the lists and forgets the loaded wallet.
  void Invalidate() override;
  bool Loaded() const;

 protected:
  void InternalLoad(TKqStorageItem* Item) override;
  void InternalSave(TKqStorageItem* Item) override;
  void InternalDelete(TKqStorageItem* Item) override;
  void InternalRename(TKqStorageItem* Item, const std::string& NewName, bool MustExist) override;
  // Loads the wallet when none is loaded; names come only from the load.
  void InternalGetNames(const TKqStorageItemClass& ItemClass, TStringList& Names) override;
  // Empties the lists and forgets the wallet; the file stays.
  void InternalDeleteStorage() override;

  // Reads the wallet and fills the lists (under the storage lock).
  virtual void Load() = 0;
  // Reads the PKCS#12 data from Stream's position with Password into a new
  // processor kept by the storage and adopts its items; on failure the
  // processor goes and the error propagates.
  void LoadFromStream(TStream& Stream, const std::string& Password);

 private:
  std::unique_ptr<TKqPKCS12Processor> processor_;
};

class TSsoFileStorage : public TSsoStorage {
 public:
  TAVRIN_CLASS(TSsoFileStorage, TSsoStorage)

  static constexpr const char* DefaultPath = ".";
  static constexpr const char* DefaultFileName = "cwallet.sso";

  TSsoFileStorage() = default;

  // Path and FileName through the destination's setters; another
  // destination raises EConvertError.
  void AssignTo(TKqStorage& Dest) const;

  std::string Path() const;
  std::string FileName() const;
  // A different value is stored trimmed of blanks and control characters
  // at both ends and frees the lists (the next access reloads).
  void SetPath(const std::string& Value);
  void SetFileName(const std::string& Value);
  // Path, anchored at the directory recorded at start-up when it begins
  // with ".".
  std::string GetFullPath() const;

 protected:
  // Opens GetFullPath/FileName read-only, reads the header, then the store.
  // A missing file raises the file stream's error.
  void Load() override;

 private:
  friend void SplitWalletPath(TSsoFileStorage& Storage, const std::string& WalletPath);
  void SetField(std::string TSsoFileStorage::*Field, const std::string& Value);

  std::string path_ = DefaultPath;
  std::string fileName_ = DefaultFileName;
};

// A path whose last component has an extension (a dot that is neither its
// first nor its last character) names the wallet file itself: Path becomes
// the directory with its trailing "/", FileName the component. Any other
// path names the wallet's directory: Path is all of it, FileName the
// default. The fields are set as given (no trimming) and the lists kept.
void SplitWalletPath(TSsoFileStorage& Storage, const std::string& WalletPath);

}  // namespace tavrin
