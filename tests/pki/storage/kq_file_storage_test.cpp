// The file storage against the tools that read and write the same files:
// its private keys open in openssl, its certificates and CRLs in openssl
// x509 / crl, key files made by openssl, ssh-keygen and puttygen load as
// keys, and "KQ" records built by an independent script read as their keys.
// Then the rules of names and extensions, file and directory modes, and the
// failure paths that must keep every stored item: a save that fails, a
// save whose rename fails, a password change that fails part-way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "base/rtl_streams.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/keys/kq_key.h"
#include "pki/keys/kq_key_support.h"
#include "pki/storage/kq_file_storage.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_crl.h"
#include "scratch_dir.h"
#include "source_dir.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::ReadFileBytes;
using asn1test::SplitLines;
using asn1test::TestPkiFiles;
using testing::RunCommand;
using testing::ScratchDir;

const std::string kPassword = "st\xc3\xb6re pw";

// A user stand-in: its record body is one text. The storage knows users by
// class name only.
class TKqUser : public TKqStorageItem {
 public:
  TAVRIN_STORAGE_ITEM_CLASS(TKqUser, TKqStorageItem)
  explicit TKqUser(TKqStorageList* List = nullptr) : TKqStorageItem(List) {}
  void SetText(const std::string& Text) {
    text_ = Text;
    SetReadyFlag(true);
  }
  const std::string& Text() const { return text_; }
  void ReadData(const TBytes& Body) override { SetText(std::string(Body.begin(), Body.end())); }
  void WriteData(TBytes& Body) override { Body.assign(text_.begin(), text_.end()); }

 private:
  std::string text_;
};

// Fails the Nth item write (1-based) after some bytes are written.
class TFaultyStorage : public TKqFileStorage {
 public:
  int FailAt = 0;
  int Writes = 0;

 protected:
  void WriteItem(TStream& Stream, TKqStorageItem* Item, const std::string& Password) override {
    if (++Writes == FailAt) {
      Stream.WriteBuffer("partial", 7);
      throw EStreamError("injected write fault");
    }
    TKqFileStorage::WriteItem(Stream, Item, Password);
  }
};

std::string Quoted(const std::string& Text) { return "'" + Text + "'"; }

std::string Hex(const TBytes& Bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : Bytes) s += {kDigits[b >> 4], kDigits[b & 15]};
  return s;
}

std::string ModeOf(const std::string& Path) { return RunCommand("stat -c %a " + Quoted(Path)); }

std::set<std::string> FilesIn(const std::string& Dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Dir)) names.insert(entry.path().filename().string());
  return names;
}

std::string TextOf(const std::string& Path) {
  const TBytes bytes = ReadFileBytes(Path);
  return std::string(bytes.begin(), bytes.end());
}

// The SSH public blob of a key from its one-line form.
std::string BlobOfLine(const std::string& Line) {
  TBytes blob;
  std::string comment;
  TKqKey::ParseOpenSSHPublicKeyLine(blob, SplitLines(Line).at(0), comment);
  return Hex(blob);
}

std::string BlobOf(TKqKey& Key) {
  TBytes blob;
  Key.ExportSSHPublicKey(blob);
  return Hex(blob);
}

std::unique_ptr<TKqKey> NewKey(const std::string& Name) {
  auto key = std::make_unique<TKqKey>();
  key->SetItemName(Name);
  key->GenerateEC(secp256r1, nullptr);
  return key;
}

class FileStorageTest : public asn1test::PkiTest {
 protected:
  void SetUp() override {
    PkiTest::SetUp();
    SetStartupDirectory("");
    Store = Scratch.Path() + "/store";
  }
  void Configure(TKqFileStorage& Storage, const std::string& Password = kPassword) {
    Storage.SetPath(Store);
    Storage.SetPassword(Password);
  }
  // A detached key read by a fresh storage with Password.
  std::unique_ptr<TKqKey> Reread(const std::string& Name, const std::string& Password = kPassword) {
    TKqFileStorage storage;
    Configure(storage, Password);
    auto key = std::make_unique<TKqKey>();
    key->SetItemName(Name);
    storage.LoadItem(key.get());
    return key;
  }

  ScratchDir Scratch;
  std::string Store;
};

TEST_F(FileStorageTest, SavedPrivateKeyOpensInOpensslWithOwnerOnlyModes) {
  const std::string top = Store;
  Store += "/deep/er";
  TKqFileStorage storage;
  Configure(storage);
  TKqKey* key = static_cast<TKqKey*>(storage.GetKeys()->Add(NewKey("k1"), true));
  const std::string file = Store + "/k1.key";

  EXPECT_EQ(TextOf(file).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(ModeOf(file), "600\n");
  for (const std::string& dir : {top, top + "/deep", Store}) EXPECT_EQ(ModeOf(dir), "700\n") << dir;
  // openssl reads it with the password and finds the same public key.
  const std::string line = RunCommand("openssl pkcs8 -in " + file + " -passin pass:" + Quoted(kPassword) +
                                      " -out " + Scratch.File("plain.pem") + " && ssh-keygen -y -f " +
                                      Scratch.File("plain.pem"));
  EXPECT_EQ(BlobOfLine(line), BlobOf(*key));

  std::unique_ptr<TKqKey> back = Reread("k1");
  EXPECT_TRUE(back->Ready());
  EXPECT_TRUE(back->GetIsPrivate());
  EXPECT_EQ(BlobOf(*back), BlobOf(*key));
}

TEST_F(FileStorageTest, CertificatesAndCRLsAreStoredAsPEMThatOpensslReads) {
  TestPkiFiles pki;
  TKqFileStorage storage;
  Configure(storage);
  storage.ImportCertificatesFromFile(pki.dir.File("rsa.pem"), "ca");
  auto crl = std::make_unique<TKqCRL>();
  crl->SetItemName("list");
  TFileStream crlFile(pki.dir.File("crl.pem"), fmOpenRead);
  crl->ImportFromStream(crlFile);
  storage.GetCRLs()->Add(std::move(crl), true);

  const auto fingerprint = [](const std::string& Tool, const std::string& File) {
    return RunCommand("openssl " + Tool + " -in " + File + " -noout -fingerprint -sha256");
  };
  EXPECT_EQ(fingerprint("x509", Store + "/ca0.crt"), fingerprint("x509", pki.dir.File("rsa.pem")));
  EXPECT_EQ(fingerprint("crl", Store + "/list.crl"), fingerprint("crl", pki.dir.File("crl.pem")));
  EXPECT_EQ(ModeOf(Store + "/ca0.crt"), "644\n");

  TKqFileStorage again;
  Configure(again);
  ASSERT_EQ(again.GetCertificates()->GetCount(), 1);
  TKqCertificate* certificate = again.GetCertificates()->CertificateByName("ca0");
  EXPECT_TRUE(certificate->Equals(storage.GetCertificates()->CertificateByName("ca0")));
  EXPECT_TRUE(again.GetCRLs()->CRLByName("list")->Equals(storage.GetCRLs()->CRLByName("list")));
}

TEST_F(FileStorageTest, KeyFilesOfOtherToolsDroppedIntoTheDirectoryLoad) {
  std::filesystem::create_directory(Store);
  const auto F = [&](const std::string& Name) { return Store + "/" + Name + ".key"; };
  const std::string pw = Quoted(kPassword);
  RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + F("pkcs8") +
             " 2>/dev/null && openssl rsa -traditional -in " + F("pkcs8") + " -out " + F("traditional") +
             " 2>/dev/null && openssl pkcs8 -topk8 -in " + F("pkcs8") + " -passout pass:" + pw + " -out " +
             F("encrypted") + " && openssl pkey -in " + F("pkcs8") + " -outform DER -out " + F("der") +
             " && openssl ecparam -genkey -name prime256v1 -noout -out " + F("sec1"));
  RunCommand("ssh-keygen -q -t ed25519 -N '' -f " + Scratch.File("ed") + " < /dev/null && cp " +
             Scratch.File("ed") + " " + F("openssh") + " && cp " + Scratch.File("ed.pub") + " " + F("oneline"));
  RunCommand("puttygen -q -t rsa -b 1024 -o " + F("putty") + " --new-passphrase /dev/null 2>/dev/null || "
             "puttygen -t rsa -b 1024 -o " + F("putty"));
  std::map<std::string, std::string> expected;
  for (const std::string name : {"pkcs8", "traditional", "der", "sec1"})
    expected[name] = BlobOfLine(RunCommand("openssl pkey -in " + F(name) + (name == "der" ? " -inform DER" : "") +
                                           " -out " + Scratch.File(name + ".pem") + " && ssh-keygen -y -f " +
                                           Scratch.File(name + ".pem")));
  expected["encrypted"] = expected["pkcs8"];
  expected["openssh"] = expected["oneline"] = BlobOfLine(TextOf(Scratch.File("ed.pub")));
  expected["putty"] = BlobOfLine(RunCommand("puttygen " + F("putty") + " -O public-openssh -o /dev/stdout"));

  TKqFileStorage storage;
  Configure(storage);
  TStringList names;
  storage.GetKeys()->GetKeyNames(names);
  EXPECT_EQ(names.Count(), static_cast<int>(expected.size()));
  for (const auto& [name, blob] : expected) {
    SCOPED_TRACE(name);
    TKqKey* key = storage.GetKeys()->KeyByName(name);
    key->CheckReady();
    EXPECT_EQ(BlobOf(*key), blob);
  }
}

TEST_F(FileStorageTest, RecordsBuiltByAnIndependentScriptReadAsTheirKeys) {
  std::filesystem::create_directory(Store);
  RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + Scratch.File("rsa.pem"));
  std::map<std::string, std::string> oracle;
  for (const std::string& line :
       SplitLines(RunCommand("/usr/bin/python3 " + testing::SourceDir() + "/tests/pki/storage/kq_record_oracle.py " +
                             Scratch.File("rsa.pem") + " " + Store + " " + Quoted(kPassword))))
    if (const size_t eq = line.find('='); eq != std::string::npos) oracle[line.substr(0, eq)] = line.substr(eq + 1);
  ASSERT_EQ(oracle.size(), 2u);
  TKqFileStorage storage;
  Configure(storage);
  storage.SetKeyExt("kqp1");
  TKqKey* publicKey = storage.GetKeys()->KeyByName("public");
  publicKey->CheckReady();
  EXPECT_FALSE(publicKey->GetIsPrivate());
  EXPECT_EQ(BlobOf(*publicKey), oracle["blob"]);
  // A plain record needs no password: the key import reaches it too.
  TKqKey imported;
  imported.ImportFromFile(Store + "/public.kqp1", "");
  EXPECT_EQ(BlobOf(imported), oracle["blob"]);

  for (const std::string ext : {"kqe1", "kqe2"}) {
    SCOPED_TRACE(ext);
    storage.SetKeyExt(ext);
    TKqKey* key = storage.GetKeys()->KeyByName("private");
    key->CheckReady();
    EXPECT_TRUE(key->GetIsPrivate());
    EXPECT_EQ(BlobOf(*key), oracle["blob"]);
    EXPECT_EQ(keytest::HexOf(*key->RSAData().D), oracle["d"]);
  }
  // A variant-2 record under another password, or none, fails its digest.
  for (const std::string password : {"other", ""}) {
    TKqFileStorage wrong;
    Configure(wrong, password);
    wrong.SetKeyExt("kqe2");
    TKqKey key;
    key.SetItemName("private");
    ExpectKqError(seWrongDataFormat, [&] { wrong.LoadItem(&key); }, "password '" + password + "'");
  }
}

TEST_F(FileStorageTest, UserRecordsAreKQ2LinesOf64AndNeedTheirPassword) {
  const std::string text(150, 'u');
  for (const std::string password : {"", "secret"}) {
    SCOPED_TRACE(password);
    TKqFileStorage storage;
    Configure(storage, password);
    TKqUser user;
    user.SetItemName("alice");
    user.SetText(text);
    storage.SaveItem(&user);
    const std::string file = TextOf(Store + "/alice.usr");
    EXPECT_EQ(file.substr(0, 4), password.empty() ? "KQP2" : "KQE2");
    const std::vector<std::string> lines = SplitLines(file);
    ASSERT_GT(lines.size(), 2u);
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u);
    EXPECT_LE(lines.back().size(), 64u);
    EXPECT_EQ(file.back(), '\n');
    EXPECT_EQ(ModeOf(Store + "/alice.usr"), "600\n");

    TKqUser back;
    back.SetItemName("alice");
    storage.LoadItem(&back);
    EXPECT_EQ(back.Text(), text);
    if (!password.empty())
      for (const std::string other : {"other", ""}) {
        TKqFileStorage wrong;
        Configure(wrong, other);
        TKqUser read;
        read.SetItemName("alice");
        ExpectKqError(seWrongDataFormat, [&] { wrong.LoadItem(&read); }, "other password");
      }
  }
}

TEST_F(FileStorageTest, PathsAndExtensions) {
  // A relative Path starting with "." is anchored at the start directory.
  SetStartupDirectory(Scratch.Path());
  TKqFileStorage storage;
  storage.SetPath(" ./keys\t");
  EXPECT_EQ(storage.Path(), "./keys");
  EXPECT_EQ(storage.GetFullPath(), Scratch.Path() + "/./keys");
  storage.GetKeys()->Add(NewKey("key1"), true);
  EXPECT_TRUE(std::filesystem::is_regular_file(Scratch.Path() + "/keys/key1.key"));

  storage.SetKeyExt(" pem ");
  EXPECT_EQ(storage.KeyExt(), "pem");
  for (const std::string blank : {"", "   ", "\t\n"})
    ExpectKqError(seEmptyFileExtension, [&] { storage.SetUserExt(blank); }, "blank extension");
  EXPECT_EQ(storage.UserExt(), "usr");

  // Only the exact extension is listed.
  const std::string keys = Scratch.Path() + "/keys/";
  std::filesystem::copy_file(keys + "key1.key", keys + "a.pem");
  std::filesystem::copy_file(keys + "key1.key", keys + "b.PEM");
  std::filesystem::copy_file(keys + "key1.key", keys + "c.Pem");
  std::filesystem::create_directory(keys + "dir.pem");
  TStringList names;
  storage.GetNames(TKqKey::Class(), names);
  ASSERT_EQ(names.Count(), 1);
  EXPECT_EQ(names.Strings(0), "a");
  SetStartupDirectory("");
}

TEST_F(FileStorageTest, NamesThatWouldLeaveTheDirectoryAreRefused) {
  TKqFileStorage storage;
  Configure(storage);
  storage.GetKeys()->Add(NewKey("ok"), true);
  for (const std::string& name : std::vector<std::string>{"../x", "a/b", "a\\b", std::string("a\0b", 3), "..", "/abs"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<TKqKey> key = NewKey(name);
    ExpectKqError(seInvalidInputArgs, [&] { storage.SaveItem(key.get()); }, "save");
    ExpectKqError(seInvalidInputArgs, [&] { storage.LoadItem(key.get()); }, "load");
    ExpectKqError(seInvalidInputArgs, [&] { storage.RenameItem(storage.GetKeys()->KeyByName("ok"), name, true); },
                  "rename");
  }
  EXPECT_EQ(FilesIn(Scratch.Path()), std::set<std::string>{"store"});
  EXPECT_EQ(FilesIn(Store), std::set<std::string>{"ok.key"});

  // The other errors of names.
  std::unique_ptr<TKqKey> unnamed = NewKey("");
  ExpectKqError(seNullName, [&] { storage.SaveItem(unnamed.get()); }, "empty name");
  std::unique_ptr<TKqKey> missing = NewKey("missing");
  ExpectKqError(seObjectNotFound, [&] { storage.LoadItem(missing.get()); }, "missing file");
  ExpectKqError(seObjectNotFound, [&] { storage.RenameItem(missing.get(), "m2", true); }, "rename missing");
  storage.GetKeys()->Add(NewKey("other"), true);
  ExpectKqError(seObjectAlreadyExists, [&] { storage.RenameItem(storage.GetKeys()->KeyByName("ok"), "other", true); },
                "rename onto another");
}

TEST_F(FileStorageTest, AFailedSaveOrRenameKeepsTheOldFileAndLeavesNothingBehind) {
  TFaultyStorage storage;
  Configure(storage);
  std::unique_ptr<TKqKey> key = NewKey("k");
  storage.SaveItem(key.get());
  const TBytes before = ReadFileBytes(Store + "/k.key");

  storage.FailAt = storage.Writes + 1;
  std::unique_ptr<TKqKey> other = NewKey("k");
  EXPECT_THROW(storage.SaveItem(other.get()), EStreamError);
  EXPECT_EQ(ReadFileBytes(Store + "/k.key"), before);
  EXPECT_EQ(FilesIn(Store), std::set<std::string>{"k.key"});

  // A directory in the way of the rename: raised, and no new file is left.
  std::filesystem::create_directories(Store + "/d.key/inside");
  std::unique_ptr<TKqKey> blocked = NewKey("d");
  EXPECT_THROW(storage.SaveItem(blocked.get()), EStreamError);
  EXPECT_EQ(FilesIn(Store), (std::set<std::string>{"k.key", "d.key"}));
  EXPECT_EQ(ReadFileBytes(Store + "/k.key"), before);
}

TEST_F(FileStorageTest, ChangePasswordIsAllOrNothing) {
  TFaultyStorage storage;
  Configure(storage);
  std::map<std::string, std::string> blobs;
  for (const std::string name : {"k1", "k2", "k3"}) {
    TKqKey* key = static_cast<TKqKey*>(storage.GetKeys()->Add(NewKey(name), true));
    blobs[name] = BlobOf(*key);
  }
  TKqUser user;
  user.SetItemName("bob");
  user.SetText("bob's record");
  storage.SaveItem(&user);
  const std::set<std::string> files = FilesIn(Store);
  std::map<std::string, TBytes> contents;
  for (const std::string& file : files) contents[file] = ReadFileBytes(Store + "/" + file);

  const auto readableUnder = [&](const std::string& Password) {
    for (const auto& [name, blob] : blobs) EXPECT_EQ(BlobOf(*Reread(name, Password)), blob) << name;
    TKqFileStorage reader;
    Configure(reader, Password);
    TKqUser back;
    back.SetItemName("bob");
    reader.LoadItem(&back);
    EXPECT_EQ(back.Text(), "bob's record");
  };

  storage.FailAt = storage.Writes + 3;
  EXPECT_THROW(storage.ChangePassword("new one"), EStreamError);
  EXPECT_EQ(storage.Password(), kPassword);
  EXPECT_EQ(FilesIn(Store), files);
  for (const std::string& file : files) EXPECT_EQ(ReadFileBytes(Store + "/" + file), contents[file]) << file;
  readableUnder(kPassword);

  storage.FailAt = 0;
  storage.ChangePassword("new one");
  EXPECT_EQ(storage.Password(), "new one");
  EXPECT_EQ(FilesIn(Store), files);
  readableUnder("new one");
  TKqUser stale;
  stale.SetItemName("bob");
  TKqFileStorage old;
  Configure(old, kPassword);
  ExpectKqError(seWrongDataFormat, [&] { old.LoadItem(&stale); }, "old password");

  storage.SetReadOnly(true);
  ExpectKqError(seChangingReadOnlyStorage, [&] { storage.ChangePassword("x"); }, "read-only");
}

TEST_F(FileStorageTest, DeleteStorageRemovesItsFilesAndDirectory) {
  TKqFileStorage storage;
  Configure(storage);
  storage.GetKeys()->Add(NewKey("k"), true);
  TKqUser user;
  user.SetItemName("u");
  user.SetText("x");
  storage.SaveItem(&user);
  storage.DeleteStorage();
  EXPECT_FALSE(std::filesystem::exists(Store));
  EXPECT_EQ(storage.GetKeys()->GetCount(), 0);

  TKqFileStorage copy;
  storage.AssignTo(copy);
  EXPECT_EQ(copy.Path(), Store);
  EXPECT_EQ(copy.Password(), kPassword);
}

// Deleting the storage frees its lists only once the storage lock is
// released: a thread that holds a list's lock and waits for the storage's
// must not wait forever on the deleting thread.
TEST_F(FileStorageTest, DeleteStorageFreesTheListsOutsideTheStorageLock) {
  class TSignallingStorage : public TKqFileStorage {
   public:
    std::promise<void> HasStorageLock;
    std::shared_future<void> ListLockTaken;

   protected:
    void InternalDeleteStorage() override {
      HasStorageLock.set_value();
      ListLockTaken.wait();
      TKqFileStorage::InternalDeleteStorage();
    }
  } storage;
  Configure(storage);
  storage.GetKeys()->Add(NewKey("k"), true);
  std::promise<void> listLockTaken;
  storage.ListLockTaken = listLockTaken.get_future().share();
  std::future<void> hasStorageLock = storage.HasStorageLock.get_future();

  std::thread deleter([&] { storage.DeleteStorage(); });
  {
    std::lock_guard guard(storage.GetKeys()->ListLock());
    listLockTaken.set_value();
    hasStorageLock.wait();
    TStringList names;
    storage.GetNames(TKqKey::Class(), names);
  }
  deleter.join();
  EXPECT_FALSE(std::filesystem::exists(Store));
}

}  // namespace
}  // namespace tavrin
