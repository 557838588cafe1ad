// TKqFileStorage: a storage that keeps every item in a file of its own, in
// one directory, named <item name>.<extension of its kind>: keys, users,
// certificates and CRLs each have an extension. Keys are key files
// (encrypted PKCS#8 PEM for private keys under Password), users "KQ"
// records encrypted under Password, certificates and CRLs PEM text.
// Invariants:
//  - no file is ever touched outside the directory: an item name holding
//    "/", "\", NUL or ".." is refused (EKqError 2);
//  - a stored file is only ever replaced whole (a new file beside it,
//    flushed, renamed over it), so a failed save keeps the old one; key and
//    user files are owner-only (0600), certificates and CRLs 0644, and the
//    directories it creates 0700;
//  - ChangePassword either re-encrypts every key and user or, on any
//    failure, leaves every file and Password as they were;
//  - Path, the extensions, Password and Algorithm are read and changed under
//    the storage lock; a change of Path or an extension frees the lists.
#pragma once

#include <string>

#include "base/kq_base_utils.h"
#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "pki/storage/kq_storage.h"

namespace tavrin {

// The process's current directory when the library started, which anchors
// a storage Path that starts with "."; empty until it is set.
std::string StartupDirectory();
void SetStartupDirectory(const std::string& Directory);
// Path itself, or StartupDirectory with a "/" in front of it when Path
// starts with "." and that directory is known.
std::string AnchorAtStartupDirectory(const std::string& Path);

class TKqFileStorage : public TKqStorage {
 public:
  TAVRIN_CLASS(TKqFileStorage, TKqStorage)

  TKqFileStorage() = default;
  // The password is wiped.
  ~TKqFileStorage() override;

  // Another file storage: ReadOnly (without freeing its lists), Algorithm
  // and Password copied, then Path and the extensions through its setters.
  // Another destination raises EConvertError.
  void AssignTo(TKqStorage& Dest) const;

  std::string Password() const;
  void SetPassword(const std::string& Value);
  TKqSymmetricAlgorithm Algorithm() const;
  void SetAlgorithm(TKqSymmetricAlgorithm Value);
  std::string Path() const;
  // Leading and trailing characters below 33 removed; a change frees the
  // lists.
  void SetPath(const std::string& Value);
  std::string KeyExt() const;
  std::string UserExt() const;
  std::string CertificateExt() const;
  std::string CRLExt() const;
  // CheckExtension (Value); a change frees the lists.
  void SetKeyExt(const std::string& Value);
  void SetUserExt(const std::string& Value);
  void SetCertificateExt(const std::string& Value);
  void SetCRLExt(const std::string& Value);

  // Ext with leading and trailing characters below 33 removed; empty:
  // EKqError 237.
  static std::string CheckExtension(const std::string& Ext);
  // Path, anchored at StartupDirectory when it starts with ".".
  std::string GetFullPath() const;
  // The extension of TKqKey, TKqUser, TKqCertificate or TKqCRL (exactly
  // these classes); another class raises EKqError 2.
  std::string GetExtension(const TKqStorageItemClass& ItemClass) const;
  // Dir/Name.Ext. An empty name raises 160, a name that would leave the
  // directory 2. ForWrite: the directory and its missing parents are made
  // (0700).
  std::string GetItemFileName(const TKqStorageItem& Item, bool ForWrite) const;

  // Re-encrypts every stored key and user under NewPassword (215 when
  // read-only). Every new file is written before any original is replaced;
  // a failure removes the new files, restores any original already
  // replaced and keeps Password.
  void ChangePassword(const std::string& NewPassword);

 protected:
  // Missing or empty file: EKqError 168.
  void InternalLoad(TKqStorageItem* Item) override;
  void InternalSave(TKqStorageItem* Item) override;
  void InternalDelete(TKqStorageItem* Item) override;
  // 168 for a missing file that must exist, 170 when NewName is taken; a
  // failed rename raises.
  void InternalRename(TKqStorageItem* Item, const std::string& NewName, bool MustExist) override;
  void InternalGetNames(const TKqStorageItemClass& ItemClass, TStringList& Names) override;
  // Deletes every item file, then the directory if it is empty.
  void InternalDeleteStorage() override;
  void AfterDeleteStorage() override { Invalidate(); }

  // Writes the stored form of Item; every save and re-encryption goes
  // through here.
  virtual void WriteItem(TStream& Stream, TKqStorageItem* Item, const std::string& Password);

 private:
  void SetExtension(std::string TKqFileStorage::*Field, const std::string& Value);
  // Dir/Name.Ext for a checked Name; ItemPath with the extension of the
  // class.
  std::string PathOf(const std::string& Name, const std::string& Ext) const;
  std::string ItemPath(const std::string& Name, const TKqStorageItemClass& ItemClass) const;
  // Adds the names of the regular files with extension Ext (exact), each
  // once; nothing when the directory does not exist.
  void ListNames(const std::string& Ext, TStringList& Names) const;
  // The bytes of Item's stored form under Password.
  TBytes StoredForm(TKqStorageItem* Item, const std::string& Password);

  std::string password_;
  TKqSymmetricAlgorithm algorithm_ = saTripleDES_cbc;
  std::string path_ = ".";
  std::string keyExt_ = "key";
  std::string userExt_ = "usr";
  std::string certificateExt_ = "crt";
  std::string crlExt_ = "crl";
};

}  // namespace tavrin
