// The file storage: item names to file names, the item files themselves and
// the password change that re-encrypts them as one step.
#include "pki/storage/kq_file_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/kq_errors.h"
#include "base/replace_file.h"
#include "base/rtl_exception.h"
#include "base/rtl_streams.h"
#include "base/rtl_sysutils.h"
#include "base/secure_wipe.h"
#include "crypto/kq_utils.h"
#include "pki/keys/kq_key.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_crl.h"

namespace tavrin {

namespace {

// Key and user files, and the files staged beside a target, get the private mode; InternalSave
// gives the public one to certificates and CRLs alone.
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPublicFileMode = 0644;
constexpr mode_t kDirectoryMode = 0700;
// The user class stands above this layer; the storage knows it by name.
constexpr std::string_view kUserClassName = "TKqUser";

// Guards startupDirectory alone and is separate from the storages' own locks, so GetFullPath can
// read the directory while ChangePassword holds a storage lock.
std::mutex startupLock;
std::string startupDirectory;

// Takes the error number as a parameter because a later system call may overwrite errno; callers
// pass it on or save it first.
[[noreturn]] void RaiseOSError(const char* What, const std::string& Name, int Error) {
  throw EStreamError(Format("Cannot %s \"%s\". %s", What, Name.c_str(), std::strerror(Error)));
}

// A name is one file name inside the directory, never a path.
bool IsSafeName(const std::string& Name) {
  // The explicit length 3 keeps the NUL inside the searched set; a plain literal would end at it.
  // Two dots are refused anywhere, so "a..b" fails while "a.b" passes.
  return !Name.empty() && Name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos &&
         Name.find("..") == std::string::npos;
}

void CheckItemName(const std::string& Name) {
  if (Name.empty()) throw EKqError(seNullName);
  if (!IsSafeName(Name)) throw EKqError(seInvalidInputArgs);
}

// lstat does not follow a symbolic link, so a link whose target is gone still counts as existing
// and keeps its name taken.
bool FileExists(const std::string& FileName) {
  struct stat st {};
  return ::lstat(FileName.c_str(), &st) == 0;
}

// Dir and its missing parents, each made owner-only.
void MakeDirectories(const std::string& Dir) {
  std::string made;
  for (const auto& part : std::filesystem::path(Dir)) {
    // Grows the path one part at a time: "/a/b" gives "/", "/a" and "/a/b". The check for a
    // trailing slash keeps the root from turning into "//a".
    made = made.empty() ? part.string() : (made.back() == '/' ? made : made + "/") + part.string();
    if (made == "/" || ::mkdir(made.c_str(), kDirectoryMode) == 0) continue;
    // Saved before stat can overwrite errno. A part that already exists is accepted if it is a
    // directory, also through a symbolic link; a plain file in its place raises the mkdir error.
    const int error = errno;
    struct stat st {};
    if (error != EEXIST || ::stat(made.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      RaiseOSError("create directory", made, error);
  }
}

// A second name for an existing file, unpredictable and beside it, so that
// the file survives the rename of another over its first name.
std::string LinkBeside(const std::string& FileName) {
  for (;;) {
    // An empty file is written only to obtain an unused name, then removed, because link refuses a
    // name that exists. If someone takes the name in between, link fails with EEXIST and the loop
    // tries another.
    const std::string name = WriteFileBeside(FileName, nullptr, 0, kPrivateFileMode);
    ::unlink(name.c_str());
    if (::link(FileName.c_str(), name.c_str()) == 0) return name;
    if (errno != EEXIST) RaiseOSError("create file", name, errno);
  }
}

// A user record's body held as such: what a password change needs of a
// user, without the user class.
class TRecordBody : public TKqStorageItem {
 public:
  ~TRecordBody() override { WipeBytes(body_); }
  void ReadData(const TBytes& Body) override {
    WipeBytes(body_);
    body_ = Body;
    SetReadyFlag(true);
  }
  // Gives back the very bytes ReadData took, so a user record's content passes through a password
  // change untouched and only its encryption is renewed.
  void WriteData(TBytes& Body) override { Body = body_; }

 private:
  TBytes body_;
};

// The files of a password change: each original, its re-encrypted form
// and, once replaced, the second name that keeps the original.
struct TStagedFile {
  std::string Target;
  // Emptied once the file has been renamed onto Target; while it is set, RollBack has a staged
  // file to delete.
  std::string Fresh;
  // Empty until LinkBeside has run for this entry; once set, RollBack renames it back over Target.
  std::string Original;
};

// Undoes as much as each entry's fields show was done. If linking the third of three files fails,
// the first two have Original set and Fresh empty and are renamed back, while the third has only
// Fresh, which is deleted. It must not throw, since it runs while ChangePassword handles another
// exception.
void RollBack(std::vector<TStagedFile>& Staged) noexcept {
  for (TStagedFile& file : Staged) {
    if (!file.Original.empty()) ::rename(file.Original.c_str(), file.Target.c_str());
    if (!file.Fresh.empty()) ::unlink(file.Fresh.c_str());
  }
}

}  // namespace

std::string StartupDirectory() {
  std::lock_guard guard(startupLock);
  return startupDirectory;
}

void SetStartupDirectory(const std::string& Directory) {
  std::lock_guard guard(startupLock);
  startupDirectory = Directory;
}

TKqFileStorage::~TKqFileStorage() { WipeString(password_); }

void TKqFileStorage::AssignTo(TKqStorage& Dest) const {
  auto* dest = dynamic_cast<TKqFileStorage*>(&Dest);
  if (!dest)
    throw EConvertError(Format("Cannot assign a %s to a %s", ClassName(), Dest.ClassName()));
  if (dest == this) return;
  // Each getter and setter takes and releases its own storage's lock, so this method never holds
  // both locks at once. The local copy of the password is wiped as soon as the destination has it.
  std::string password = Password();
  dest->SetReadOnlyFlag(ReadOnly());
  dest->SetAlgorithm(Algorithm());
  dest->SetPassword(password);
  WipeString(password);
  dest->SetPath(Path());
  dest->SetKeyExt(KeyExt());
  dest->SetUserExt(UserExt());
  dest->SetCertificateExt(CertificateExt());
  dest->SetCRLExt(CRLExt());
}

std::string TKqFileStorage::Password() const {
  std::lock_guard guard(StorageLock());
  return password_;
}

// Changes only the password used from now on; files already stored stay encrypted under the old
// one. ChangePassword is the call that re-encrypts them.
void TKqFileStorage::SetPassword(const std::string& Value) {
  std::lock_guard guard(StorageLock());
  AssignSecret(password_, Value);
}

TKqSymmetricAlgorithm TKqFileStorage::Algorithm() const {
  std::lock_guard guard(StorageLock());
  return algorithm_;
}

void TKqFileStorage::SetAlgorithm(TKqSymmetricAlgorithm Value) {
  std::lock_guard guard(StorageLock());
  algorithm_ = Value;
}

std::string TKqFileStorage::Path() const {
  std::lock_guard guard(StorageLock());
  return path_;
}

std::string TKqFileStorage::KeyExt() const {
  std::lock_guard guard(StorageLock());
  return keyExt_;
}

std::string TKqFileStorage::UserExt() const {
  std::lock_guard guard(StorageLock());
  return userExt_;
}

std::string TKqFileStorage::CertificateExt() const {
  std::lock_guard guard(StorageLock());
  return certificateExt_;
}

std::string TKqFileStorage::CRLExt() const {
  std::lock_guard guard(StorageLock());
  return crlExt_;
}

void TKqFileStorage::SetPath(const std::string& Value) {
  {
    std::lock_guard guard(StorageLock());
    if (Value == path_) return;
    path_ = Trim(Value);
  }
  // Outside the storage lock: freeing a list takes its lock first.
  Invalidate();
}

// One body for the four extension setters, with Field choosing the member. CheckExtension throws
// before the assignment, so a blank value leaves the old extension and the lists as they were.
void TKqFileStorage::SetExtension(std::string TKqFileStorage::*Field, const std::string& Value) {
  {
    std::lock_guard guard(StorageLock());
    if (Value == this->*Field) return;
    this->*Field = CheckExtension(Value);
  }
  Invalidate();
}

void TKqFileStorage::SetKeyExt(const std::string& Value) { SetExtension(&TKqFileStorage::keyExt_, Value); }
void TKqFileStorage::SetUserExt(const std::string& Value) { SetExtension(&TKqFileStorage::userExt_, Value); }
void TKqFileStorage::SetCertificateExt(const std::string& Value) {
  SetExtension(&TKqFileStorage::certificateExt_, Value);
}
void TKqFileStorage::SetCRLExt(const std::string& Value) { SetExtension(&TKqFileStorage::crlExt_, Value); }

std::string TKqFileStorage::CheckExtension(const std::string& Ext) {
  std::string result = Trim(Ext);
  if (result.empty()) throw EKqError(seEmptyFileExtension);
  return result;
}

// Tests only the first character, so "./keys", "../keys" and ".keys" are all anchored: with
// "/srv/app" the first becomes "/srv/app/./keys". A path such as "keys" is returned unchanged and
// stays relative to the current directory at the time of use.
std::string AnchorAtStartupDirectory(const std::string& Path) {
  const std::string startup = StartupDirectory();
  if (Path.empty() || Path[0] != '.' || startup.empty()) return Path;
  return startup.back() == '/' ? startup + Path : startup + "/" + Path;
}

std::string TKqFileStorage::GetFullPath() const { return AnchorAtStartupDirectory(Path()); }

std::string TKqFileStorage::GetExtension(const TKqStorageItemClass& ItemClass) const {
  // Classes are compared for identity, so a class derived from one of these matches none of the
  // tests and raises unless its name is that of the user class.
  if (ItemClass == TKqKey::Class()) return KeyExt();
  if (ItemClass == TKqCertificate::Class()) return CertificateExt();
  if (ItemClass == TKqCRL::Class()) return CRLExt();
  if (ItemClass.ClassName() == kUserClassName) return UserExt();
  throw EKqError(seInvalidInputArgs);
}

std::string TKqFileStorage::PathOf(const std::string& Name, const std::string& Ext) const {
  CheckItemName(Name);
  const std::string dir = GetFullPath();
  // An empty directory is the current one, never the root.
  if (dir.empty()) return Name + "." + Ext;
  // "keys" with name "a" and extension "key" gives "keys/a.key"; a directory that already ends in
  // a slash, such as "/", gets no second one.
  return (dir.back() == '/' ? dir : dir + "/") + Name + "." + Ext;
}

std::string TKqFileStorage::ItemPath(const std::string& Name, const TKqStorageItemClass& ItemClass) const {
  return PathOf(Name, CheckExtension(GetExtension(ItemClass)));
}

std::string TKqFileStorage::GetItemFileName(const TKqStorageItem& Item, bool ForWrite) const {
  // Built first because it checks the name: a refused name raises before any directory is created.
  const std::string fileName = ItemPath(Item.ItemName(), Item.ItemClass());
  if (ForWrite) {
    // Trailing slashes are dropped, "keys//" becoming "keys", but a lone "/" is kept as the root.
    std::string dir = GetFullPath();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!dir.empty()) MakeDirectories(dir);
  }
  return fileName;
}

// The password is a parameter, not password_, so that ChangePassword can write under the new
// password while the old one is still in force.
void TKqFileStorage::WriteItem(TStream& Stream, TKqStorageItem* Item, const std::string& Password) {
  SaveItemToStream(Stream, Item, Algorithm(), Password);
}

TBytes TKqFileStorage::StoredForm(TKqStorageItem* Item, const std::string& Password) {
  TMemoryStream stream;
  // The stream's buffer is zeroed on failure as well as on success, before the stream releases it.
  // The returned bytes are the caller's to wipe; both callers do so with TWipeBytesOnExit.
  try {
    WriteItem(stream, Item, Password);
  } catch (...) {
    if (stream.Size() > 0) SecureZero(stream.Memory(), static_cast<size_t>(stream.Size()));
    throw;
  }
  TBytes data(stream.Memory(), stream.Memory() + stream.Size());
  if (stream.Size() > 0) SecureZero(stream.Memory(), static_cast<size_t>(stream.Size()));
  return data;
}

void TKqFileStorage::InternalLoad(TKqStorageItem* Item) {
  const std::string fileName = GetItemFileName(*Item, false);
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) RaiseItemNotFound(*Item);
  std::unique_ptr<TFileStream> file;
  // The file can vanish or be unreadable after the stat above, so a failed open is also reported
  // as a missing item. RaiseItemNotFound has to throw, since the load below dereferences file.
  try {
    file = std::make_unique<TFileStream>(fileName, fmOpenRead);
  } catch (const EStreamError&) {
    RaiseItemNotFound(*Item);
  }
  LoadItemFromStream(*file, Item, Algorithm(), Password());
}

void TKqFileStorage::InternalSave(TKqStorageItem* Item) {
  const std::string fileName = GetItemFileName(*Item, true);
  // The whole form is built in memory before the disk is touched, so an item that fails to encode
  // or encrypt leaves the stored file alone.
  TBytes data = StoredForm(Item, Password());
  TWipeBytesOnExit wipe(data);
  const bool isPublic = Item->ItemClass() == TKqCertificate::Class() || Item->ItemClass() == TKqCRL::Class();
  ReplaceFile(fileName, data.data(), data.size(), isPublic ? kPublicFileMode : kPrivateFileMode);
}

void TKqFileStorage::InternalDelete(TKqStorageItem* Item) {
  const std::string fileName = GetItemFileName(*Item, false);
  // A file that is already gone is no error, so deleting an item that was never saved succeeds.
  if (FileExists(fileName) && ::unlink(fileName.c_str()) != 0) RaiseOSError("delete file", fileName, errno);
}

void TKqFileStorage::InternalRename(TKqStorageItem* Item, const std::string& NewName, bool MustExist) {
  if (Item->ItemName().empty() || NewName.empty()) throw EKqError(seNullName);
  const std::string oldName = ItemPath(Item->ItemName(), Item->ItemClass());
  const std::string newName = ItemPath(NewName, Item->ItemClass());
  // The new name is examined only when the old file exists: with no old file and MustExist false,
  // nothing happens even if NewName is taken. Renaming an item to its own name finds that file and
  // raises.
  if (FileExists(oldName)) {
    // Needed because the rename below would silently replace another item's file.
    if (FileExists(newName))
      throw EKqError::CreateFmt(KqErrorMessage(seObjectAlreadyExists), {NewName}, seObjectAlreadyExists);
    RenameFileOver(oldName, newName);
  } else if (MustExist) {
    RaiseItemNotFound(*Item);
  }
}

void TKqFileStorage::ListNames(const std::string& Ext, TStringList& Names) const {
  const std::string dir = GetFullPath();
  std::error_code error;
  const std::filesystem::path where = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
  if (!std::filesystem::is_directory(where, error)) return;
  const std::string suffix = "." + Ext;
  for (std::filesystem::directory_iterator it(where, error), end; !error && it != end; it.increment(error)) {
    // An entry that cannot be examined is skipped; the increment that follows resets error, so one
    // such entry does not end the listing.
    if (!it->is_regular_file(error)) continue;
    const std::string file = it->path().filename().string();
    // With extension "key", "a.b.key" yields "a.b", while ".key" is skipped because it would leave
    // an empty name.
    if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string name = file.substr(0, file.size() - suffix.size());
    // A name this storage could not have written is none of its items.
    if (IsSafeName(name) && Names.IndexOf(name) < 0) Names.Add(name);
  }
  // A listing cut short raises, so callers such as ChangePassword never take a partial list for
  // the full one.
  if (error) RaiseOSError("list directory", where.string(), error.value());
}

void TKqFileStorage::InternalGetNames(const TKqStorageItemClass& ItemClass, TStringList& Names) {
  ListNames(CheckExtension(GetExtension(ItemClass)), Names);
}

void TKqFileStorage::InternalDeleteStorage() {
  for (const std::string& ext : {KeyExt(), UserExt(), CertificateExt(), CRLExt()}) {
    TStringList names;
    ListNames(ext, names);
    for (int i = 0; i < names.Count(); ++i) ::unlink(PathOf(names.Strings(i), ext).c_str());
  }
  const std::string dir = GetFullPath();
  // rmdir removes only an empty directory, so one that holds other files stays. An empty path
  // stands for the current directory and is left alone.
  if (!dir.empty()) ::rmdir(dir.c_str());
}

void TKqFileStorage::ChangePassword(const std::string& NewPassword) {
  DoCheckReadOnly();
  // Held to the end, so path, extensions and algorithm cannot change midway. PathOf and WriteItem
  // take the same lock again on this thread, so it has to be recursive.
  std::lock_guard guard(StorageLock());
  std::string oldPassword = password_;
  // Lengths are compared first because SecureCompare gets a single length for both buffers. An
  // unchanged password returns without rewriting a file.
  if (NewPassword.size() == oldPassword.size() &&
      SecureCompare(NewPassword.data(), oldPassword.data(), NewPassword.size()) == 0) {
    WipeString(oldPassword);
    return;
  }
  const TKqSymmetricAlgorithm algorithm = algorithm_;
  std::vector<TStagedFile> staged;
  // Stages one item: read under the old password, its new form written
  // beside it under the new one.
  auto stage = [&](TKqStorageItem& Item, const std::string& Target) {
    TFileStream file(Target, fmOpenRead);
    LoadItemFromStream(file, &Item, algorithm, oldPassword);
    TBytes data = StoredForm(&Item, NewPassword);
    TWipeBytesOnExit wipe(data);
    // Recorded as soon as it is written, so a failure on a later item lets RollBack delete this
    // one. Target itself is still untouched here.
    staged.push_back({Target, WriteFileBeside(Target, data.data(), data.size(), kPrivateFileMode), {}});
  };
  // Only keys and users are staged; certificates and CRLs are not stored under the password.
  try {
    TStringList keys;
    ListNames(keyExt_, keys);
    for (int i = 0; i < keys.Count(); ++i) {
      // A key of its own, in no list: no other thread can reach it, so its
      // lock taken here under the storage lock cannot wait on anyone.
      TKqKey key;
      key.SetItemName(keys.Strings(i));
      stage(key, PathOf(keys.Strings(i), keyExt_));
    }
    TStringList users;
    ListNames(userExt_, users);
    for (int i = 0; i < users.Count(); ++i) {
      TRecordBody user;
      stage(user, PathOf(users.Strings(i), userExt_));
    }
    // Every new file exists: now the originals are replaced, each kept
    // under a second name until all are.
    for (TStagedFile& file : staged) {
      // Linking leaves Target in place and the rename swaps it in one step, so the item's file
      // name never goes missing between the two.
      file.Original = LinkBeside(file.Target);
      RenameFileOver(file.Fresh, file.Target);
      file.Fresh.clear();
    }
  } catch (...) {
    RollBack(staged);
    WipeString(oldPassword);
    throw;
  }
  // The kept originals go only after every replacement has succeeded, for until then RollBack
  // needs them. password_ changes last, so a failure above leaves it matching the restored files.
  for (const TStagedFile& file : staged) ::unlink(file.Original.c_str());
  AssignSecret(password_, NewPassword);
  WipeString(oldPassword);
}

}  // namespace tavrin
