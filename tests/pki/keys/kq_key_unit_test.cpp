// The key unit's start and stop: the CRL cache under $HOME (and none without
// it), the start directory that anchors "." paths whatever the process does
// later, the trust-store hooks run in order, a failed start undone; and the
// key utilities' RSA record that takes the integers it is given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/keys/kq_key.h"
#include "pki/keys/kq_key_unit.h"
#include "pki/keys/kq_key_utils.h"
#include "pki/keys/key_unit_env.h"
#include "pki/storage/kq_memory_storage.h"
#include "pki/storage/kq_user.h"
#include "pki/x509/kq_crl.h"
#include "pki/x509/kq_padding_mode.h"
#include "scratch_dir.h"

namespace tavrin {
namespace {

using testing::ScratchDir;

// Restarts the unit under a chosen HOME and current directory; both (and
// the unit) are put back afterwards.
class KeyUnitTest : public asn1test::PkiTest {
 protected:
  void SetUp() override {
    PkiTest::SetUp();
    saved_ = std::make_unique<keyunit_test::TSavedEnvironment>();
  }
  void TearDown() override {
    SetSystemTrustStoreHooks(nullptr, nullptr);
    saved_.reset();
  }
  // nullopt: HOME unset.
  void Restart(const std::optional<std::string>& Home, const std::string& Directory) {
    std::filesystem::current_path(Directory);
    keyunit_test::RestartKeyUnit(Home);
  }

  ScratchDir Scratch;

 private:
  std::unique_ptr<keyunit_test::TSavedEnvironment> saved_;
};

TEST_F(KeyUnitTest, TheCRLCacheLivesUnderHome) {
  Restart(Scratch.Path(), Scratch.Path());
  ASSERT_NE(CRLStorage(), nullptr);
  EXPECT_EQ(CRLStorage()->Path(), Scratch.Path() + "/CRL");
  EXPECT_EQ(CRLCache(), CRLStorage()->GetCRLs());
  // Made when the first list is written, not before.
  EXPECT_FALSE(std::filesystem::exists(Scratch.File("CRL")));

  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(home ? "HOME empty" : "HOME unset");
    Restart(home, Scratch.Path());
    EXPECT_EQ(CRLStorage(), nullptr);
    EXPECT_EQ(CRLCache(), nullptr);
  }
  StopKeyUnit();
  EXPECT_EQ(CRLStorage(), nullptr);
  EXPECT_EQ(CRLCache(), nullptr);
}

TEST_F(KeyUnitTest, ADotPathNamesTheDirectoryCurrentAtStart) {
  ScratchDir later;
  Restart(Scratch.Path(), Scratch.Path());
  std::filesystem::current_path(later.Path());
  EXPECT_EQ(StartupDirectory(), Scratch.Path());
  TKqFileStorage storage;
  storage.SetPath("./keys");
  auto key = std::make_unique<TKqKey>();
  key->SetItemName("k");
  key->GenerateEC(secp256r1, nullptr);
  storage.GetKeys()->Add(std::move(key), true);
  EXPECT_TRUE(std::filesystem::exists(Scratch.File("keys/k.key")));
  EXPECT_FALSE(std::filesystem::exists(later.File("keys")));
  StopKeyUnit();
  EXPECT_EQ(StartupDirectory(), "");
}

TEST_F(KeyUnitTest, TheTrustStoreLoadsLastAndIsReleasedAfterTheCache) {
  std::vector<std::string> events;
  auto snapshot = [&events](const char* Step) {
    events.push_back(std::string(Step) + (CRLStorage() ? " cache" : " no cache") +
                     (StartupDirectory().empty() ? " no directory" : " directory"));
  };
  Restart(Scratch.Path(), Scratch.Path());
  SetSystemTrustStoreHooks([&] { snapshot("load"); }, [&] { snapshot("free"); });
  StopKeyUnit();
  StartKeyUnit();
  StopKeyUnit();
  // Stop frees the cache, then the trust store, then the start directory;
  // start loads the trust store once the cache and the directory are there.
  EXPECT_EQ(events, (std::vector<std::string>{"free no cache directory", "load cache directory",
                                               "free no cache directory"}));

  // A load that fails undoes the start.
  events.clear();
  SetSystemTrustStoreHooks([] { throw EKqError(seInternalError); }, [&] { snapshot("free"); });
  keyunit_test::SetHome(Scratch.Path());
  EXPECT_THROW(StartKeyUnit(), EKqError);
  EXPECT_EQ(CRLStorage(), nullptr);
  EXPECT_EQ(CRLCache(), nullptr);
  EXPECT_EQ(StartupDirectory(), "");
  EXPECT_TRUE(events.empty());
  SetSystemTrustStoreHooks(nullptr, nullptr);
  StartKeyUnit();
  EXPECT_NE(CRLStorage(), nullptr);
}

// ---------------------------------------------------------------------------
// Key utilities

class KeyUtilsTest : public asn1test::PkiTest {};

TEST_F(KeyUtilsTest, SetRSADataTakesTheIntegersThemselves) {
  TKqKey source;
  source.Generate(aaRSA, 1024, nullptr);
  const TKqRSAData& rsa = source.RSAData();
  TKqRSAComponents components;
  const TBigInteger* parts[] = {rsa.D.get(), rsa.P.get(), rsa.Q.get(), rsa.U.get(),
                                rsa.DP.get(), rsa.DQ.get(), rsa.E.get(), rsa.N.get()};
  for (size_t i = 0; i < components.size(); ++i) components[i] = TBigInteger::CreateCopy(*parts[i]);
  std::vector<const TBigInteger*> given;
  for (const auto& c : components) given.push_back(c.get());

  TKqKey key;
  key.GenerateEC(secp256r1, nullptr);
  TKqKeyUtils::SetRSAData(key, std::move(components));
  for (const auto& c : components) EXPECT_EQ(c, nullptr);
  const TKqRSAData& held = key.RSAData();
  EXPECT_EQ((std::vector<const TBigInteger*>{held.D.get(), held.P.get(), held.Q.get(), held.U.get(), held.DP.get(),
                                             held.DQ.get(), held.E.get(), held.N.get()}),
            given);
  EXPECT_TRUE(key.Ready());
  EXPECT_EQ(key.GetAlgorithm(), aaRSA);
  EXPECT_TRUE(key.GetIsPrivate());
  EXPECT_TRUE(key.Equals(&source));
  TBytes signature;
  key.Sign(signature, TBytes{1, 2, 3}, haSHA2_256, pmPKCS1);
  EXPECT_TRUE(source.Verify(TBytes{1, 2, 3}, signature, haSHA2_256, pmPKCS1));

  // One integer missing: refused, the key as it was.
  TKqRSAComponents partial;
  partial[6] = TBigInteger::CreateCopy(*rsa.E);
  EXPECT_THROW(TKqKeyUtils::SetRSAData(key, std::move(partial)), EKqError);
  EXPECT_EQ(partial[6], nullptr);
  EXPECT_TRUE(key.Ready());
  EXPECT_EQ(key.RSAData().N.get(), given[7]);
}

TEST_F(KeyUtilsTest, ForwardersReachTheirObjects) {
  TKqKey key;
  key.GenerateEC(secp256r1, nullptr);
  TBytes blob;
  TKqKeyUtils::ExportSSH2PublicKey(blob, key);
  TKqKey copy;
  TKqKeyUtils::ImportSSH2PublicKey(copy, blob);
  EXPECT_TRUE(copy.Equals(&key));
  TBytes der;
  TKqKeyUtils::ExportToDER(der, copy);
  TKqKey fromDer;
  TKqKeyUtils::ImportByExFormat(fromDer, der, kefDefault, aaEC, true);
  EXPECT_TRUE(fromDer.Equals(&key));

  TKqMemoryStorage storage;
  storage.GetUsers();
  TKqStorageUtils::Invalidate(storage);
  struct TClientRecord : TKqSSHUserInfo {
  } client;
  TKqSSHUserInfoUtils::SetUser(client, "nobody");
  bool accept = true;
  TKqStorageUtils::CheckUserPass(storage, &client, "pw", accept);
  EXPECT_FALSE(accept);
  accept = true;
  TKqStorageUtils::CheckUserKey(storage, &client, &key, accept);
  EXPECT_FALSE(accept);
}

}  // namespace
}  // namespace tavrin
