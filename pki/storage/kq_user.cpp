// SSH users: fields and their saving, copies, the password and key checks,
// and the user record with the key blob inside it.
#include "pki/storage/kq_user.h"

#include <mutex>

#include "base/ascii.h"
#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/cipher_factory.h"
#include "crypto/kq_utils.h"
#include "crypto/ssh_data_stream.h"

namespace tavrin {

namespace {

// WriteData stamps this number on each record, and ReadData accepts 1 up to it. ReadData also
// picks fields by version: from 2 on a record has the domain and the digest, from 3 on the home
// path. A change of layout therefore needs a new number and a matching condition there.
constexpr uint8_t kRecordVersion = 4;
constexpr uint8_t kKeyBlobVersion = 1;
constexpr uint8_t kECPrivateKeyBlobVersion = 11;
// Both tags are part of stored records: changing either text would make ReadData miss that section
// in records already written.
constexpr const char* kPermissionsTag = "SSHPERMS";
constexpr const char* kExtDataTag = "EXTDATA";

// TextOf and BytesOf copy bytes one for one, with no character conversion. A copy of a secret made
// by BytesOf is a plain buffer that the caller has to wipe, as WriteData does.
std::string TextOf(const TBytes& Bytes) { return std::string(Bytes.begin(), Bytes.end()); }
TBytes BytesOf(std::string_view Text) { return TBytes(Text.begin(), Text.end()); }

// Equal length and equal bytes, the bytes compared in constant time (only
// the lengths can show).
bool SecureEquals(std::string_view A, std::string_view B) {
  // The size test comes first because SecureCompare takes a single length for both buffers. Two
  // empty texts count as equal, so CheckUserPass rules out empty values before it calls this.
  return A.size() == B.size() && SecureCompare(A.data(), B.data(), A.size()) == 0;
}

}  // namespace

TKqUser::TKqUser(TKqStorageList* List) : TKqStorageItem(List) {}

TKqUser::~TKqUser() {
  // The key has this user among its dependents, so it is released first, while the user's other
  // fields still exist.
  key_.reset();
  // The secret strings wipe themselves as they go.
}

// The 20 digest bytes become 40 hex characters. The raw digest and the intermediate hex string are
// ordinary buffers, so both are wiped here and only the TSecretString leaves. CheckUserPass
// compares such texts directly, so the form must stay the same as in stored records.
TSecretString TKqUser::PasswordDigest(std::string_view Password) {
  if (Password.empty()) return TSecretString();
  TBytes digest = CipherFactory::CreateHash(haSHA1)->ComputeHashRange(
      reinterpret_cast<const uint8_t*>(Password.data()), 0, static_cast<int64_t>(Password.size()));
  TWipeBytesOnExit wipeDigest(digest);
  std::string hex = BytesToHex(digest);
  TSecretString result(hex);
  WipeString(hex);
  return result;
}

// ---------------------------------------------------------------------------
// Storage item

void TKqUser::SetItemName(const std::string& Name) {
  // An unchanged name ends here, so the user is neither marked Ready nor saved.
  if (Name == ItemName()) return;
  TKqStorageItem::SetItemName(Name);
  SetReadyFlag(true);
  SaveIfChanged();
}

void TKqUser::AssignItem(const TKqStorageItem* Source) {
  const auto* source = dynamic_cast<const TKqUser*>(Source);
  // A null Source also fails the cast and lands here, which is why the message has the "nil" case.
  if (!source)
    throw EKqError::CreateFmt(KqErrorMessage(seInvalidObjectClass), {"TKqUser", Source ? Source->ClassName() : "nil"},
                              seInvalidObjectClass);
  // Must come before the locking below, which would otherwise take the same item lock twice in one
  // scoped_lock.
  if (source == this) return;
  {
    // Takes both locks with deadlock avoidance, so two threads that assign a pair of users to each
    // other cannot block one another.
    std::scoped_lock guard(ItemLock(), source->ItemLock());
    authentications_ = source->authentications_;
    domain_ = source->domain_;
    homePath_ = source->homePath_;
    permissions_ = source->permissions_;
    extData_ = source->extData_;
    password_ = source->password_;
    hashPassword_ = source->hashPassword_;
    // Follows the authentications copied above: only after this call does key_ exist, or not, as
    // the new set demands, so the key data can be copied next.
    UpdateKeyObject();
    if (key_ && source->key_) key_->Assign(source->key_.get());
    SetReadyFlag(source->Ready());
  }
  // Runs after both locks are released, because a new name leads to a save.
  SetItemName(source->ItemName());
}

bool TKqUser::Equals(TKqStorageItem* Item) {
  const auto* other = dynamic_cast<TKqUser*>(Item);
  return other && other->ItemName() == ItemName();
}

// ---------------------------------------------------------------------------
// Fields

template <class T>
bool TKqUser::Store(T& Field, const T& Value) {
  std::lock_guard guard(ItemLock());
  if (Field == Value) return false;
  Field = Value;
  return true;
}

// Returns by value so that the caller's copy stays valid when another thread changes the field
// after the lock is released.
template <class T>
T TKqUser::Load(const T& Field) const {
  std::lock_guard guard(ItemLock());
  return Field;
}

std::string TKqUser::Domain() const { return Load(domain_); }
std::string TKqUser::HomePath() const { return Load(homePath_); }
std::string TKqUser::ExtData() const { return Load(extData_); }
TKqSSHChannelPermissions TKqUser::SSHChannelPermissions() const { return Load(permissions_); }
TKqUserAuthentications TKqUser::Authentications() const { return Load(authentications_); }
TSecretString TKqUser::Password() const { return Load(password_); }
TSecretString TKqUser::HashPassword() const { return Load(hashPassword_); }

void TKqUser::SetDomain(const std::string& Value) {
  if (Store(domain_, Value)) SaveIfChanged();
}

void TKqUser::SetHomePath(const std::string& Value) {
  if (Store(homePath_, Value)) SaveIfChanged();
}

void TKqUser::SetExtData(const std::string& Value) {
  if (Store(extData_, Value)) SaveIfChanged();
}

void TKqUser::SetSSHChannelPermissions(TKqSSHChannelPermissions Value) {
  if (Store(permissions_, Value)) SaveIfChanged();
}

void TKqUser::SetPassword(const TSecretString& Value) {
  {
    // Store is not used here because the password and its digest have to change under one lock;
    // otherwise a concurrent CheckUserPass could see a new password beside an old digest.
    std::lock_guard guard(ItemLock());
    if (SecureEquals(password_, Value)) return;
    // Assign wipes the old characters before it writes the new ones.
    password_ = Value;
    hashPassword_ = PasswordDigest(Value);
  }
  SaveIfChanged();
}

void TKqUser::SetAuthentications(TKqUserAuthentications Value) {
  {
    std::lock_guard guard(ItemLock());
    if (authentications_ == Value) return;
    authentications_ = Value;
    UpdateKeyObject();
  }
  SaveIfChanged();
}

void TKqUser::UpdateKeyObject() {
  // SetAuthentications, AssignItem and ReadData call this with the item lock already held, so the
  // lock has to be one that the same thread can take again.
  std::lock_guard guard(ItemLock());
  if (authentications_.Contains(uaPublicKey)) {
    if (key_) return;
    key_ = std::make_unique<TKqKey>();
    key_->AddDependent(this);
  } else {
    key_.reset();
  }
}

void TKqUser::SetKey(TKqKey* Value) {
  if (!Value) throw EKqError(seInvalidInputArgs);
  TKqKey* key;
  {
    std::lock_guard guard(ItemLock());
    if (Value == key_.get()) return;
    // Only UpdateKeyObject creates the key, so uaPublicKey must be among the authentications
    // before a key can be set.
    if (!key_) throw EKqError(seKeyAuthNotSupported);
    key = key_.get();
  }
  // The key's save tells this user, which saves itself.
  key->Assign(Value);
  SaveIfChanged();
}

// Null when the user is in no list or in a list of another kind.
TKqUserList* TKqUser::GetUserList() const { return dynamic_cast<TKqUserList*>(OwnerList()); }

// ---------------------------------------------------------------------------
// Checks

void TKqUser::FillSessionInfo(TKqSSHUserInfo* ClientInfo) const {
  // Takes no lock itself: both checks call it while they hold the item lock.
  TKqSSHUserInfoUtils::SetHomePath(*ClientInfo, homePath_);
  TKqSSHUserInfoUtils::SetChannelPermissions(*ClientInfo, permissions_);
  TKqSSHUserInfoUtils::SetExtData(*ClientInfo, extData_);
}

void TKqUser::CheckUserPass(TKqSSHUserInfo* ClientInfo, const TSecretString& Password, bool& Accept) {
  if (!ClientInfo) throw EKqError(seInvalidInputArgs);
  std::lock_guard guard(ItemLock());
  // ClientInfo is filled before the decision, so it is complete after a refusal too, and the
  // storage's handler, which runs next, can use it.
  TKqSSHUserInfoUtils::SetDomain(*ClientInfo, domain_);
  TKqSSHUserInfoUtils::SetOSAuthentication(*ClientInfo, authentications_.Contains(uaOSAuthentication));
  FillSessionInfo(ClientInfo);
  // An empty password is no proof of anything, whatever the user holds.
  if (!authentications_.Contains(uaPassword) || Password.empty()) {
    Accept = false;
  } else if (!password_.empty()) {
    // The password in memory takes precedence. A user read from a version 4 record written here
    // has an empty password_, so the next branch decides by hashing the offered password and
    // comparing the 40 hex characters.
    Accept = SecureEquals(password_, Password);
  } else if (!hashPassword_.empty()) {
    Accept = SecureEquals(hashPassword_, PasswordDigest(Password));
  } else {
    Accept = false;
  }
}

void TKqUser::CheckUserKey(TKqSSHUserInfo* ClientInfo, TKqKey* Key, bool& Accept) {
  if (!ClientInfo) throw EKqError(seInvalidInputArgs);
  TKqKey* own;
  {
    std::lock_guard guard(ItemLock());
    FillSessionInfo(ClientInfo);
    own = key_.get();
  }
  // A missing key on either side gives false without a comparison. The value Accept had on entry
  // plays no part.
  Accept = own && Key && own->Equals(Key);
}

// ---------------------------------------------------------------------------
// The user record

TBytes TKqUser::WriteKeyBlob() {
  // Requires key_ to exist; WriteData checks that, and that the key is Ready, before it calls.
  TKqKey& key = *key_;
  if (!key.Ready()) throw EKqError(seKeyNotReady);
  const bool isPrivate = key.GetIsPrivate();
  // True for private keys only, so a public elliptic-curve key gets version 1. The blob starts
  // with 11, 1 for a private EC key, 1, 1 for another private key and 1, 0 for a public one.
  const bool ecPrivate = isPrivate && key.GetAlgorithm() == aaEC;
  TBytes data;
  TWipeBytesOnExit wipeData(data);
  if (!isPrivate)
    key.ExportSSHPublicKey(data);
  else if (ecPrivate)
    key.ExportPKCS8(data);
  else
    key.ExportIETFPrivateKey(data, std::string());
  TBytes blob;
  // With the full size reserved the vector never reallocates, which would leave an unwiped copy of
  // private key bytes in freed memory.
  blob.reserve(data.size() + 2);
  blob.push_back(ecPrivate ? kECPrivateKeyBlobVersion : kKeyBlobVersion);
  blob.push_back(isPrivate ? 1 : 0);
  blob.insert(blob.end(), data.begin(), data.end());
  return blob;
}

void TKqUser::ReadKeyBlob(const TBytes& Blob) {
  if (!key_) throw EKqError(seKeyAuthNotSupported);
  TKqKey& key = *key_;
  // Cleared first so that the Ready test at the end reflects this import and not the key's
  // previous contents.
  key.SetReady(false);
  TSSH2DataReader reader(Blob);
  const uint8_t version = reader.ReadByte();
  if (version != kKeyBlobVersion && version != kECPrivateKeyBlobVersion) throw EKqError(seWrongDataFormat);
  const bool isPrivate = reader.ReadByte() != 0;
  TBytes data = reader.ReadRest();
  TWipeBytesOnExit wipeData(data);
  if (!isPrivate)
    key.ImportSSHPublicKey(data);
  else if (version == kECPrivateKeyBlobVersion)
    key.ImportPKCS8(data);
  else
    key.ImportIETFPrivateKey(data, std::string());
  if (!key.Ready()) throw EKqError(seBrokenKey);
}

void TKqUser::WriteData(TBytes& Body) {
  std::lock_guard guard(ItemLock());
  TSSH2DataStream stream;
  // The order of the writes is the format: ReadData takes the fields back in the same sequence,
  // with nothing but the position to tell them apart up to the tagged sections.
  stream.WriteByte(kRecordVersion);
  stream.WriteAString(ItemName());
  stream.WriteBoolean(authentications_.Contains(uaPublicKey));
  stream.WriteBoolean(authentications_.Contains(uaPassword));
  stream.WriteBoolean(authentications_.Contains(uaOSAuthentication));
  stream.WriteAString(domain_);
  stream.WriteAString(homePath_);
  // The password itself is never stored, only its digest.
  stream.WriteAString(std::string());
  TBytes digest = BytesOf(hashPassword_);
  TWipeBytesOnExit wipeDigest(digest);
  stream.WriteString(digest);
  // A user may allow uaPublicKey before any key is loaded; the record then holds false and no
  // blob.
  const bool hasKey = key_ && key_->Ready();
  stream.WriteBoolean(hasKey);
  if (hasKey) {
    TBytes blob = WriteKeyBlob();
    TWipeBytesOnExit wipeBlob(blob);
    stream.WriteString(blob);
  }
  stream.WriteAString(kPermissionsTag);
  stream.WriteUInt32(permissions_.ToBits());
  stream.WriteAString(kExtDataTag);
  stream.WriteAString(extData_);
  WipeBytes(Body);
  Body = stream.ToBytes();
}

void TKqUser::ReadData(const TBytes& Body) {
  std::lock_guard guard(ItemLock());
  // Stays false until the last line, so an exception on the way leaves the user not Ready.
  SetReadyFlag(false);
  TSSH2DataReader reader(Body);
  const uint8_t version = reader.ReadByte();
  if (version < 1 || version > kRecordVersion) throw EKqError(seWrongDataFormat);
  // The item must already bear its name: a record stored for another user is refused.
  if (TextOf(reader.ReadString()) != ItemName()) throw EKqError(seWrongDataFormat);

  TKqUserAuthentications authentications;
  if (reader.ReadBoolean()) authentications.Include(uaPublicKey);
  if (reader.ReadBoolean()) authentications.Include(uaPassword);
  if (reader.ReadBoolean()) authentications.Include(uaOSAuthentication);
  authentications_ = authentications;
  UpdateKeyObject();

  if (version >= 2) domain_ = TextOf(reader.ReadString());
  if (version >= 3) homePath_ = TextOf(reader.ReadString());
  {
    // Old records kept the password itself; its digest is computed here.
    TBytes stored = reader.ReadString();
    TWipeBytesOnExit wipeStored(stored);
    const std::string_view text(reinterpret_cast<const char*>(stored.data()), stored.size());
    // Version 1 records fill both fields from this text. Later records written here hold an empty
    // text, which clears both, and the digest that follows then sets hashPassword_ alone.
    password_ = text;
    hashPassword_ = PasswordDigest(text);
  }
  if (version >= 2) {
    TBytes digest = reader.ReadString();
    TWipeBytesOnExit wipeDigest(digest);
    hashPassword_ = std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  if (reader.ReadBoolean()) {
    // The blob is read even when there is no key object to take it, so that the reader stands at
    // the tagged sections afterwards.
    TBytes blob = reader.ReadString();
    TWipeBytesOnExit wipeBlob(blob);
    if (key_) ReadKeyBlob(blob);
  }

  // Defaults for records without the sections: no extended data and every channel permission.
  extData_.clear();
  permissions_ = AllSSHChannelPermissions;
  // The tagged sections; a section cut short ends them, keeping what was
  // read, so stray bytes after the last section are harmless.
  try {
    while (reader.Rest() > 0) {
      const std::string tag = TextOf(reader.ReadString());
      if (SameTextAscii(tag, kPermissionsTag)) {
        // Emptied before the mask is read, so a section cut off right after its tag leaves no
        // permissions instead of all of them. Mask bits outside the four listed below are ignored.
        permissions_ = TKqSSHChannelPermissions();
        const uint32_t mask = reader.ReadUInt32();
        for (TKqSSHChannelPermission p : {cpAllowLocalForwarding, cpAllowRemoteForwarding, cpAllowShell, cpAllowSFTP})
          if (mask & TKqSSHChannelPermissions::Bit(p)) permissions_.Include(p);
      } else if (tag == kExtDataTag) {
        extData_ = TextOf(reader.ReadString());
      }
    }
  } catch (const EKqError& e) {
    // Only running out of data is tolerated; another error goes on to the caller and the user
    // stays not Ready.
    if (e.ErrorCode != seUnexpectedEOP) throw;
  }
  SetReadyFlag(true);
}

}  // namespace tavrin
