// TKqStorage: the component that holds a program's keys, users, certificates
// and revocation lists. It gives each kind a typed list, made on first use,
// and decides where items are read from and written to through the six
// protected Internal* operations of a concrete storage. The lists reach a
// storage only through the operations here; each runs one Internal*
// operation under the storage lock, and every operation that changes stored
// data first refuses a read-only storage (EKqError 215). It also imports
// files of concatenated certificates (PEM bundles) into its certificate list,
// and carries the handlers that have the last word on SSH user checks.
// Components that name a storage without owning it register for its free
// notification and forget it when it is destroyed.
// Invariants:
//  - the storage lock is re-entrant and is the innermost of the storage
//    locks (list, then item, then storage); no two Internal* calls of one
//    storage run at the same time;
//  - the storage owns its four lists; a list lives from its first use until
//    Invalidate, and freeing it frees its item objects, never stored data;
//  - lists are made and freed outside the storage lock, because both take
//    the list's own lock, which comes before the storage's.
// The item classes stand above this layer, so the list accessors are
// templates: a list class only has to be complete where its accessor is
// called.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <type_traits>

#include "base/free_notification.h"
#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "base/rtl_threads.h"
#include "base/kq_base_utils.h"
#include "base/secret_string.h"
#include "crypto/cipher/symmetric_algorithm.h"
#include "pki/storage/kq_ssh_user_info.h"
#include "pki/storage/kq_storage_item.h"
#include "pki/storage/kq_storage_list.h"
#include "pki/storage/kq_storage_lists.h"

namespace tavrin {

class TKqPKCS12Processor;

// The final word on an SSH client's password or public-key check: Accept
// arrives with the verdict of the storage's users and may be changed
// either way.
using TKqCheckUserPass =
    TMethod<void(TObject* Sender, TKqSSHUserInfo* ClientInfo, const TSecretString& Password, bool& Accept)>;
using TKqCheckUserKey = TMethod<void(TObject* Sender, TKqSSHUserInfo* ClientInfo, TKqKey* Key, bool& Accept)>;

class TKqStorage : public TObject, public TFreeNotifier {
 public:
  TAVRIN_CLASS(TKqStorage, TObject)

  TKqStorage() = default;
  TKqStorage(const TKqStorage&) = delete;
  TKqStorage& operator=(const TKqStorage&) = delete;
  // Invalidate: the lists and their item objects go, stored data stays.
  ~TKqStorage() override;

  // The four lists. The first call makes the list for this storage and,
  // for a storage that keeps data beyond its objects, fills it with the
  // stored names (TKqStorageList::Refresh). TList is the library's list
  // class; a caller may name another list class of the same kind, and a
  // list already made as a different class raises EKqError 5.
  template <class TList = TKqKeyList>
  TList* GetKeys() {
    return TypedList<TList>(lkKeys);
  }
  template <class TList = TKqUserList>
  TList* GetUsers() {
    return TypedList<TList>(lkUsers);
  }
  template <class TList = TKqCertificateList>
  TList* GetCertificates() {
    return TypedList<TList>(lkCertificates);
  }
  template <class TList = TKqCRLList>
  TList* GetCRLs() {
    return TypedList<TList>(lkCRLs);
  }

  // Frees the four lists and their item objects without touching stored
  // data; the next use of a list makes it again. List pointers handed out
  // before are dangling afterwards: no other thread may be using them.
  virtual void Invalidate();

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
  // Deletes everything stored (215 when read-only), under the storage
  // lock; a memory storage, whose data are its lists, empties them outside
  // it, keeping the lock order.
  void DeleteStorage();

  // The lists' read-only check; a descendant may replace it.
  virtual void CheckReadOnly();
  // EKqError 215 "Cannot change read-only storage" when read-only.
  void DoCheckReadOnly() const;
  bool ReadOnly() const noexcept { return readOnly_.load(std::memory_order_acquire); }
  // A change of the value frees the lists (Invalidate); the same value
  // keeps them and their items.
  void SetReadOnly(bool Value);

  // Adds every certificate of the file in file order, named Prefix0,
  // Prefix1, ...; an empty Prefix is the file's name without directory and
  // extension, followed by "_" (ca-bundle.pem gives ca-bundle_0, ...).
  void ImportCertificatesFromFile(const std::string& FileName, const std::string& Prefix = std::string());
  // The same from the stream's position: PEM blocks (or one DER
  // certificate) until only white space (bytes below 33) is left. A
  // certificate that does not read or add raises its error; those added
  // before stay in the storage.
  void ImportCertificatesFromStream(TStream& Stream, const std::string& Prefix);

  // PKCS#12 (kq_storage_pkcs12.cpp). The file or stream is read with a
  // TKqPKCS12Processor (its errors propagate, nothing is added then), and
  // ImportFromPKCS12 adopts the processor's keys, then certificates, then
  // CRLs: an item equal to one the list holds stays with the processor; the
  // others are named from their friendly name, or the list's prefix and a
  // number (key0) without one, and a name that is taken, or that the
  // storage refuses as an item name, becomes the prefix and the next free
  // number from 1 (key1, key2, ...).
  void ImportFromPKCS12File(const std::string& FileName, const std::string& Password);
  void ImportFromPKCS12Stream(TStream& Stream, const std::string& Password);
  void ImportFromPKCS12(TKqPKCS12Processor& Processor);

  // True for a storage whose items exist only as the objects of its lists:
  // its lists are never rebuilt from stored names.
  virtual bool IsMemoryStorage() const noexcept { return false; }

  TCriticalSection& StorageLock() const noexcept { return lock_; }

  // --- One item in a stream (kq_storage_record.cpp) ---------------------------
  // Reads Item from the stream's position: a certificate or CRL as DER or
  // PEM; a key as any key file (Password as its passphrase) or as a "KQ"
  // record; a user (any other item that reads record bodies) as a "KQ"
  // record. 167 for 4 bytes or fewer, a record that is short or whose
  // digest fails (a wrong password too), or a non-key item without a
  // record header. While the item's loading flag is set the call does
  // nothing: that ends the nested read a key import makes back into it.
  static void LoadItemFromStream(TStream& Stream, TKqStorageItem* Item, TKqSymmetricAlgorithm Algorithm,
                                 const std::string& Password);
  // Writes a Ready item (142 otherwise): a private key as encrypted PKCS#8
  // PEM under Password, a public key as PKCS#1/SubjectPublicKeyInfo PEM,
  // certificates and CRLs as PEM, a user as a "KQE2" ("KQP2" without a
  // password) record; any other item 2.
  static void SaveItemToStream(TStream& Stream, TKqStorageItem* Item, TKqSymmetricAlgorithm Algorithm,
                               const std::string& Password);
  // The record cipher: keyed by SHA-1 of Password's bytes cut to or filled
  // with zeros up to the algorithm's key size, with a zero IV. Weak (no
  // salt, no stretching, a fixed IV), kept because stored records use it.
  static TSymmetricAlgorithmPtr CreateStorageCipher(TKqSymmetricAlgorithm Algorithm, const std::string& Password);
  // The "KQ" record layer alone. DecodeRecord answers false when Data does
  // not start with one of the four headers, else sets Body (decrypted when
  // the header says so and Password is given) after the digest checks (167).
  // EncodeRecord writes Body as "KQE2" (encrypted in place under Password)
  // or "KQP2" in lines of 64 characters through Writer's line writer.
  static bool DecodeRecord(const TBytes& Data, TKqSymmetricAlgorithm Algorithm, const std::string& Password,
                           TBytes& Body);
  static void EncodeRecord(TStream& Stream, TKqStorageItem& Writer, TBytes& Body, TKqSymmetricAlgorithm Algorithm,
                           const std::string& Password);

  // --- SSH user checks (kq_storage_users.cpp) ---------------------------------
  // With Accept true on entry, the user named by ClientInfo's user name
  // decides (and fills ClientInfo); no such user refuses. With Accept false
  // on entry no user is looked up. Then the handler, when set, has the last
  // word. The list and user locks come before the storage lock, so the
  // checks and the handler run outside it.
  void CheckUserPass(TKqSSHUserInfo* ClientInfo, const TSecretString& Password, bool& Accept);
  void CheckUserKey(TKqSSHUserInfo* ClientInfo, TKqKey* Key, bool& Accept);

  // The last word of the user checks (called outside the storage lock).
  TKqCheckUserPass OnCheckUserPass;
  TKqCheckUserKey OnCheckUserKey;

 protected:
  virtual void InternalLoad(TKqStorageItem* Item) = 0;
  virtual void InternalSave(TKqStorageItem* Item) = 0;
  virtual void InternalDelete(TKqStorageItem* Item) = 0;
  virtual void InternalRename(TKqStorageItem* Item, const std::string& NewName, bool MustExist) = 0;
  virtual void InternalGetNames(const TKqStorageItemClass& ItemClass, TStringList& Names) = 0;
  virtual void InternalDeleteStorage() = 0;
  // Runs after InternalDeleteStorage, outside the storage lock: the place
  // for a storage that keeps data beyond its lists to free them
  // (Invalidate takes list locks, which come before the storage's).
  virtual void AfterDeleteStorage() {}

  // The read-only flag as such, keeping the lists.
  void SetReadOnlyFlag(bool Value) noexcept { readOnly_.store(Value, std::memory_order_release); }
  // Clear (every item removed from the storage and freed) on the key, user,
  // certificate and CRL lists, in this order. A list not made yet holds
  // nothing and stays unmade.
  void ClearLists();
  // EKqError 168: <short class name> "<item name>" not found.
  [[noreturn]] static void RaiseItemNotFound(const TKqStorageItem& Item);

 private:
  // The kinds in the order of deletion.
  enum TListKind { lkKeys, lkUsers, lkCertificates, lkCRLs, lkCount };
  using TListFactory = std::unique_ptr<TKqStorageList> (*)(TKqStorage*);

  template <class TList>
  static std::unique_ptr<TKqStorageList> MakeList(TKqStorage* Storage) {
    return std::make_unique<TList>(Storage);
  }
  template <class TList>
  TList* TypedList(TListKind Kind) {
    static_assert(std::is_base_of_v<TKqStorageList, TList>, "a storage list class");
    TKqStorageList* list = List(Kind, &MakeList<TList>);
    auto* typed = dynamic_cast<TList*>(list);
    if (!typed) RaiseListClass(TList::StaticClassInfo(), *list);
    return typed;
  }
  // The list of Kind, made with Factory and refreshed when there is none.
  TKqStorageList* List(TListKind Kind, TListFactory Factory);
  [[noreturn]] static void RaiseListClass(const TClassInfo& Wanted, const TKqStorageList& Held);

  mutable TCriticalSection lock_;
  std::unique_ptr<TKqStorageList> lists_[lkCount];
  std::atomic<bool> readOnly_{false};
};

}  // namespace tavrin
