// The wallet storage against wallets over openssl pkcs12 -export (modern
// and -legacy encryption): the items it finds, when it reads the file, how
// it recovers from a failed read, and the split of a wallet path.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "crypto/crypto_library.h"
#include "pki/pki_library.h"
#include "pki/keys/kq_key.h"
#include "pki/storage/kq_file_storage.h"
#include "pki/storage/kq_memory_storage.h"
#include "pki/x509/kq_certificate.h"
#include "scratch_dir.h"
#include "ssh/sso_storage.h"
#include "ssl_test_files.h"

namespace tavrin {
namespace {

using ssltest::TSslTestFiles;

// The subject texts of the storage's certificates, sorted.
std::vector<std::string> Subjects(TKqStorage& Storage) {
  std::vector<std::string> subjects;
  TKqCertificateList* list = Storage.GetCertificates();
  for (int i = 0; i < list->GetCount(); ++i)
    subjects.push_back(static_cast<TKqCertificate*>(list->GetItem(i))->GetSubjectName()->ToString());
  // Sorting keeps the comparisons independent of the order in which a wallet stores its
  // certificates.
  std::sort(subjects.begin(), subjects.end());
  return subjects;
}

void CopyFile(const std::string& From, const std::string& To) {
  // Without overwrite_existing, copy_file would throw when a test replaces a wallet that is
  // already there.
  std::filesystem::copy_file(From, To, std::filesystem::copy_options::overwrite_existing);
}

class SsoStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CryptoLibraryStart();
    PkiLibraryStart();
  }
  // The startup directory outlives a single test, so the value saved when the fixture was built is
  // put back for the tests that follow.
  void TearDown() override { SetStartupDirectory(startup_); }
  testing::ScratchDir Scratch;

 private:
  std::string startup_ = StartupDirectory();
};

TEST_F(SsoStorageTest, WalletGivesTheClientKeyAndCertificates) {
  const auto& files = TSslTestFiles::Get();
  for (const char* wallet : {"modern.sso", "legacy.sso"}) {
    SCOPED_TRACE(wallet);
    TSsoFileStorage storage;
    storage.SetPath(files.Dir());
    storage.SetFileName(wallet);
    // Setting the path and name reads nothing; the first request for a list does.
    EXPECT_FALSE(storage.Loaded());
    // Upper case sorts before lower case, so "CN=Handler Test CA" precedes "CN=client".
    EXPECT_EQ(Subjects(storage), (std::vector<std::string>{"CN=Handler Test CA", "CN=client"}));
    EXPECT_TRUE(storage.Loaded());
    // "client" is the friendly name MakeWallet gives with -name, not the subject.
    auto* client = static_cast<TKqCertificate*>(storage.GetCertificates()->FindItem("client"));
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->GetKey()->GetIsPrivate());
  }
}

TEST_F(SsoStorageTest, FileIsReadOnceAndNeverWritten) {
  const std::string file = Scratch.File("cwallet.sso");
  CopyFile(TSslTestFiles::Get().Path("modern.sso"), file);
  TSsoFileStorage storage;
  storage.SetPath(Scratch.Path());
  // No file name is set, so this first read relies on the default, cwallet.sso.
  ASSERT_EQ(storage.GetCertificates()->GetCount(), 2);
  // Gone from disk: the other lists come from the store already read.
  std::filesystem::remove(file);
  EXPECT_EQ(storage.GetKeys()->GetCount(), 1);
  EXPECT_EQ(storage.GetCertificates()->GetCount(), 2);

  // The wallet is put back so that a write by the edits below would have a file to change, and its
  // size and time would show it.
  CopyFile(TSslTestFiles::Get().Path("modern.sso"), file);
  const auto before = std::filesystem::last_write_time(file);
  const auto size = std::filesystem::file_size(file);
  TKqCertificateList* list = storage.GetCertificates();
  list->GetItem(0)->SetItemName("renamed");
  list->Remove(list->GetItem(1));
  EXPECT_EQ(list->GetCount(), 1);
  // Empties the storage's lists but must leave the wallet on disk.
  storage.DeleteStorage();
  EXPECT_EQ(storage.GetCertificates()->GetCount(), 0);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), size);
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
}

TEST_F(SsoStorageTest, DotPathIsTheStartupDirectory) {
  CopyFile(TSslTestFiles::Get().Path("legacy.sso"), Scratch.File("cwallet.sso"));
  SetStartupDirectory(Scratch.Path());
  // The startup and working directories must differ, or the test could not tell which of them "."
  // resolves to.
  ASSERT_NE(std::filesystem::current_path().string(), Scratch.Path());
  TSsoFileStorage storage;
  EXPECT_EQ(storage.Path(), ".");
  EXPECT_EQ(storage.FileName(), "cwallet.sso");
  // The path is appended as text, so "." remains in the result; an absolute path is used as it
  // stands.
  EXPECT_EQ(storage.GetFullPath(), Scratch.Path() + "/.");
  EXPECT_EQ(storage.GetCertificates()->GetCount(), 2);
  storage.SetPath("./sub");
  EXPECT_EQ(storage.GetFullPath(), Scratch.Path() + "/./sub");
  storage.SetPath("/abs");
  EXPECT_EQ(storage.GetFullPath(), "/abs");
}

TEST_F(SsoStorageTest, FailedLoadIsTriedAgain) {
  TSsoFileStorage storage;
  storage.SetPath(Scratch.Path());
  // The scratch directory holds no wallet yet. A failed read leaves Loaded() false, so the next
  // request tries the file again.
  EXPECT_THROW(storage.GetCertificates(), EStreamError);
  EXPECT_FALSE(storage.Loaded());

  // A broken header: the wallet format's own error.
  TBytes wallet = TBytes(100, 'x');
  Scratch.Write("cwallet.sso", wallet);
  try {
    // A different error from the first shows that the file was read again instead of the earlier
    // failure being repeated.
    storage.GetKeys();
    ADD_FAILURE() << "a broken header loaded";
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, sePKCS12DataBroken);
    EXPECT_STREQ(e.what(), "PKCS #12 data is broken");
  }
  EXPECT_FALSE(storage.Loaded());

  // A good wallet under the same name is enough to recover; the path is not set again.
  CopyFile(TSslTestFiles::Get().Path("modern.sso"), Scratch.File("cwallet.sso"));
  EXPECT_EQ(storage.GetCertificates()->GetCount(), 2);
  EXPECT_EQ(storage.GetKeys()->GetCount(), 1);
}

TEST_F(SsoStorageTest, NewPathOrFileNameReloads) {
  const auto& files = TSslTestFiles::Get();
  testing::ScratchDir other;
  // Exported below without -certfile, so this wallet holds one certificate and cannot be confused
  // with modern.sso, which holds two.
  files.IssueCertificate("solo", "/CN=solo");
  testing::RunCommand("cd " + files.Dir() +
                      " && openssl pkcs12 -export -inkey solo.key -in solo.pem -passout pass:" +
                      ssltest::kWalletPassword + " -out solo.p12 && /usr/bin/python3 " + testing::SourceDir() +
                      "/tests/ssh/wallet_maker.py solo.p12 " + other.File("solo.sso") + " " +
                      ssltest::kWalletPassword);
  TSsoFileStorage storage;
  storage.SetPath(files.Dir());
  storage.SetFileName("modern.sso");
  ASSERT_EQ(storage.GetCertificates()->GetCount(), 2);
  // Surrounding blanks are trimmed, and the new path drops the loaded state. No list may be
  // requested until the name changes too, because the new directory has no modern.sso.
  storage.SetPath(" " + other.Path() + "\t");
  EXPECT_EQ(storage.Path(), other.Path());
  EXPECT_FALSE(storage.Loaded());
  storage.SetFileName("solo.sso\n");
  EXPECT_EQ(Subjects(storage), std::vector<std::string>{"CN=solo"});
  // Freed lists come back whole, not empty.
  storage.Invalidate();
  EXPECT_EQ(Subjects(storage), std::vector<std::string>{"CN=solo"});

  TSsoFileStorage copy;
  // Copies path and file name to another wallet storage; a storage of a different kind is refused
  // with EConvertError.
  storage.AssignTo(copy);
  EXPECT_EQ(copy.Path(), other.Path());
  EXPECT_EQ(copy.FileName(), "solo.sso");
  TKqMemoryStorage memory;
  EXPECT_THROW(storage.AssignTo(memory), EConvertError);
}

// The last part counts as a file name only when it has a dot that is neither its first nor its
// last character: wallet.sso does, .hidden and "name." do not. Otherwise the whole text is the
// directory and the name is cwallet.sso. The dot in /etc/my.app/wallets is ignored because it lies
// in an earlier part.
TEST(SplitWalletPathTest, FileOrDirectory) {
  struct Case {
    const char* WalletPath;
    const char* Path;
    const char* FileName;
  } cases[] = {
      {"/etc/app/wallet.sso", "/etc/app/", "wallet.sso"},
      {"/etc/app/wallets", "/etc/app/wallets", "cwallet.sso"},
      {"/etc/app/.hidden", "/etc/app/.hidden", "cwallet.sso"},
      {"/etc/app/wallets/", "/etc/app/wallets/", "cwallet.sso"},
      {"/etc/app/name.", "/etc/app/name.", "cwallet.sso"},
      {"/etc/my.app/wallets", "/etc/my.app/wallets", "cwallet.sso"},
      {"ewallet.p12", "", "ewallet.p12"},
      {"", "", "cwallet.sso"},
  };
  for (const Case& c : cases) {
    // A fresh storage for each case keeps a name left by the previous one from passing as the
    // default.
    TSsoFileStorage storage;
    SplitWalletPath(storage, c.WalletPath);
    // An empty directory part replaces the default "." with an empty path, as with "ewallet.p12".
    EXPECT_EQ(storage.Path(), c.Path) << c.WalletPath;
    EXPECT_EQ(storage.FileName(), c.FileName) << c.WalletPath;
  }
}

}  // namespace
}  // namespace tavrin
