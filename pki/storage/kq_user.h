// TKqUser: the account of an SSH client as a server side sees it - the
// authentication methods it may use, its password (in memory only; stored as
// its digest), the public key accepted for it, its channel permissions and
// the three texts handed to the session. Users are storage items kept in a
// storage's user list; a file storage writes each as a "KQ" record whose body
// is the user record written and read here.
// Invariants:
//  - the key object exists exactly while uaPublicKey is allowed, and has the
//    user among its dependents, so a change of the key saves the user;
//  - HashPassword is the lower-case hex SHA-1 of Password's UTF-8 bytes
//    (empty for an empty password). It is an unsalted, unstretched digest,
//    weak against guessing, kept because stored records carry it;
//  - the password and the digest are wiped when replaced and when the user
//    goes; password and digest checks are constant-time, and an empty
//    password never authenticates;
//  - making a user not Ready keeps its fields.
// Locks: the item lock guards the fields; saves run after it is released.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/kq_small_set.h"
#include "base/rtl_types.h"
#include "base/secret_string.h"
#include "pki/keys/kq_key.h"
#include "pki/storage/kq_ssh_user_info.h"
#include "pki/storage/kq_storage_item.h"
#include "pki/storage/kq_storage_lists.h"

namespace tavrin {

enum TKqUserAuthentication : uint8_t { uaPublicKey, uaPassword, uaOSAuthentication };
using TKqUserAuthentications = TKqSmallSet<TKqUserAuthentication>;

class TKqUser : public TKqStorageItem {
 public:
  TAVRIN_STORAGE_ITEM_CLASS(TKqUser, TKqStorageItem)

  // Every channel permission, no authentication, empty texts. With a list,
  // the list owns the user.
  explicit TKqUser(TKqStorageList* List = nullptr);
  ~TKqUser() override;

  // --- Storage item ---------------------------------------------------------
  // A new name renames the item (and its stored data), then the user is
  // Ready and saved.
  void SetItemName(const std::string& Name) override;
  // Source must be a TKqUser (EKqError 5): its fields, its key's data and
  // its Ready flag are copied, then its name taken (SetItemName).
  void AssignItem(const TKqStorageItem* Source) override;
  // Another TKqUser of the same name (exact).
  bool Equals(TKqStorageItem* Item) override;
  // The user record, versions 1 to 4 (4 is written).
  void ReadData(const TBytes& Body) override;
  void WriteData(TBytes& Body) override;

  // --- Fields (each setter saves a Ready listed user when the value changed)
  std::string Domain() const;
  std::string HomePath() const;
  std::string ExtData() const;
  TKqSSHChannelPermissions SSHChannelPermissions() const;
  TKqUserAuthentications Authentications() const;
  TSecretString Password() const;
  TSecretString HashPassword() const;
  void SetDomain(const std::string& Value);
  void SetHomePath(const std::string& Value);
  void SetExtData(const std::string& Value);
  void SetSSHChannelPermissions(TKqSSHChannelPermissions Value);
  // The old password and digest are wiped; the digest follows the value.
  void SetPassword(const TSecretString& Value);
  // Creates or frees the key to follow uaPublicKey.
  void SetAuthentications(TKqUserAuthentications Value);

  // The accepted public key; null while uaPublicKey is not allowed.
  TKqKey* Key() const noexcept { return key_.get(); }
  // The user's key takes Value's data and the user is saved. Nothing for
  // the user's own key object; without public-key authentication EKqError
  // 166; a null Value 2.
  void SetKey(TKqKey* Value);
  // Creates the key (no list, the user a dependent) when uaPublicKey is
  // allowed and there is none; frees it when it is not allowed.
  void UpdateKeyObject();

  // --- Checks ----------------------------------------------------------------
  // ClientInfo takes the domain, the OS-authentication flag, the home path,
  // the permissions and the extended data. Accept is true only for a user
  // with uaPassword whose password (or, for a user read from a record, its
  // digest) matches a non-empty Password.
  void CheckUserPass(TKqSSHUserInfo* ClientInfo, const TSecretString& Password, bool& Accept);
  // ClientInfo takes the home path, the permissions and the extended data.
  // Accept is true only with uaPublicKey and Key's algorithm and public
  // values equal to the user's key. A user key that cannot be made Ready
  // raises its error.
  void CheckUserKey(TKqSSHUserInfo* ClientInfo, TKqKey* Key, bool& Accept);

  // --- The key inside the record ---------------------------------------------
  // Version (11 for a private elliptic-curve key, else 1), private flag, then
  // the SSH public blob, the PKCS#8 DER (private EC) or the plain IETF blob
  // (other private keys). A key that is not Ready raises 143.
  TBytes WriteKeyBlob();
  // The key is emptied, then read; a version other than 1 and 11 raises 167,
  // data that give no key 144.
  void ReadKeyBlob(const TBytes& Blob);

  TKqUserList* GetUserList() const;
  [[nodiscard]] std::unique_ptr<TKqStorageItem> SetUserList(TKqUserList* List) { return SetStorageList(List); }

 private:
  // The lower-case hex SHA-1 of Password's bytes; empty for an empty one.
  static TSecretString PasswordDigest(std::string_view Password);
  // Stores Value in Field under the item lock; true when it changed.
  template <class T>
  bool Store(T& Field, const T& Value);
  // A copy of Field taken under the item lock.
  template <class T>
  T Load(const T& Field) const;
  // ClientInfo takes the home path, the permissions and the extended data.
  void FillSessionInfo(TKqSSHUserInfo* ClientInfo) const;

  std::string domain_;
  std::string homePath_;
  std::string extData_;
  TKqSSHChannelPermissions permissions_ = AllSSHChannelPermissions;
  TKqUserAuthentications authentications_;
  TSecretString password_;
  TSecretString hashPassword_;
  std::unique_ptr<TKqKey> key_;
};

}  // namespace tavrin
