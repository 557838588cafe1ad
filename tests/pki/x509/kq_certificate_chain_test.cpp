// Chain verification against openssl verify: root, intermediate and leaf
// certificates made at test time by chain_oracle.sh (openssl req, x509 and
// ca; delta lists by python3-cryptography) in a private scratch directory.
// Each row of the chain table is checked both by openssl verify -x509_strict
// (accept, or the error it names) and by TKqCertificateChain::Verify (the
// exact status set). Further groups: delta lists and stale lists through the
// clock seam, what the CRL handler's absence, nil answers and exceptions
// give, signature strength whatever the signed key, issuers of another key
// kind as failed signatures, the validity boundaries
// under two time zones, policies, and eight threads verifying shared
// certificates at once.
#include "pki/x509/kq_certificate_chain.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/kq_errors.h"
#include "base/rtl_datetime.h"
#include "param_names.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_clock.h"
#include "pki/x509/kq_crl.h"
#include "pki/x509/kq_general_name.h"
#include "source_dir.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::RunCommand;
using asn1test::ScratchDir;
using testing::SourceDir;

constexpr const char* kRootURL = "http://crl.test/root.crl";
constexpr const char* kInterURL = "http://crl.test/inter.crl";
constexpr const char* kDeltaURL = "http://crl.test/delta.crl";

// "YYYYmmddHHMMSSZ" of the current time moved by Seconds.
std::string OpensslTime(int Seconds) {
  const std::time_t t = std::time(nullptr) + Seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
  return text;
}

class ChainFiles {
 public:
  static const ChainFiles& Get() {
    static const ChainFiles files;
    return files;
  }
  std::string Path(const std::string& Name) const { return dir_.File(Name); }
  const ScratchDir& Dir() const { return dir_; }

 private:
  ChainFiles() {
    RunCommand("sh " + SourceDir() + "/tests/pki/x509/chain_oracle.sh " + dir_.Path() + " " + OpensslTime(-1200) + " " +
               OpensslTime(1200) + " >/dev/null 2>&1");
  }
  ScratchDir dir_;
};

std::string StatusText(TKqCertificateStatusSet Status) {
  static const char* const kNames[] = {"csValid",
                                       "csOtherError",
                                       "csExpired",
                                       "csInsecureSignature",
                                       "csForbiddenSignature",
                                       "csInvalidPolicies",
                                       "csUnknownCriticalExtension",
                                       "csCRLNotFound",
                                       "csCRLIsNotValid",
                                       "csCertificateIsRevoked",
                                       "csInvalidBasicConstraints",
                                       "csInvalidKeyUsage",
                                       "csIssuerNotEqualSubject",
                                       "csInvalidSubjectName",
                                       "csUntrustedRoot",
                                       "csInvalidSignature"};
  std::string text = "{";
  for (int i = 0; i < 16; ++i) {
    if (!Status.Contains(static_cast<TKqCertificateStatus>(i))) continue;
    if (text.size() > 1) text += ", ";
    text += kNames[i];
  }
  return text + "}";
}

// The CRL handler of a test: the list of each distribution point URL, and a
// different one for Update when given; every call is recorded.
struct CRLHandler {
  std::map<std::string, TKqCRL*> Lists;
  std::map<std::string, TKqCRL*> Updated;
  std::vector<std::pair<std::string, bool>> Calls;
  bool Record = true;

  TKqObtainCRLEvent Event() {
    return [this](TObject*, const TKqGeneralNames* Names, bool Update, TKqCRL*& CRL) {
      const std::string url = Names->GetName(0)->Value;
      if (Record) Calls.emplace_back(url, Update);
      const auto& from = Update && Updated.count(url) ? Updated : Lists;
      auto it = from.find(url);
      CRL = it == from.end() ? nullptr : it->second;
    };
  }
};

class ChainTest : public asn1test::PkiTest {
 protected:
  void TearDown() override { SetKqClockSource(nullptr); }

  const ChainFiles& Files() { return ChainFiles::Get(); }
  TKqCertificate* Cert(const std::string& Name) {
    auto& slot = certificates_[Name];
    if (!slot) {
      slot = std::make_unique<TKqCertificate>();
      slot->ImportFromFile(Files().Path(Name + ".pem"));
    }
    return slot.get();
  }
  TKqCRL* List(const std::string& File) {
    auto& slot = lists_[File];
    if (!slot) {
      slot = std::make_unique<TKqCRL>();
      slot->ImportFromFile(Files().Path(File));
    }
    return slot.get();
  }
  std::vector<TKqCertificate*> Certs(const std::vector<std::string>& Names) {
    std::vector<TKqCertificate*> certificates;
    for (const std::string& name : Names) certificates.push_back(Cert(name));
    return certificates;
  }
  TKqCertificateStatusSet Chain(const std::vector<std::string>& Names, const std::vector<std::string>& Trusted,
                                const TKqObtainCRLEvent& Event = TKqObtainCRLEvent()) {
    TKqCertificateStatusSet status{csExpired, csInvalidSignature};  // overwritten
    TKqCertificateChain::Verify(Event, Certs(Names), Certs(Trusted), status);
    return status;
  }
  TKqCertificateStatusSet WithIssuer(const std::string& Name, const std::string& Issuer) {
    TKqCertificateStatusSet status;
    Cert(Name)->VerifyWithIssuer(TKqObtainCRLEvent(), Cert(Issuer), status);
    return status;
  }
  CRLHandler Standard() {
    CRLHandler handler;
    handler.Lists = {{kInterURL, List("inter.crl")}, {kRootURL, List("root.crl")}};
    return handler;
  }

 private:
  std::map<std::string, std::unique_ptr<TKqCertificate>> certificates_;
  std::map<std::string, std::unique_ptr<TKqCRL>> lists_;
};

// One chain: openssl verify's verdict ("OK" or "error N") and ours.
struct ChainRow {
  const char* Name;
  std::vector<std::string> Chain;  // leaf first
  std::string Trusted;
  bool CheckCRLs;
  std::string Openssl;
  TKqCertificateStatusSet Expected;
};

void PrintTo(const ChainRow& Row, std::ostream* Out) { *Out << Row.Name; }

const ChainRow kChainRows[] = {
    {"trusted", {"leaf", "inter", "root"}, "root", false, "OK", {}},
    {"untrusted_root", {"leaf", "inter", "root"}, "otherroot", false, "error 19", {csUntrustedRoot}},
    {"expired_leaf", {"expired", "inter", "root"}, "root", false, "error 10", {csExpired}},
    {"issuer_ca_false", {"leaf", "inter_noca", "root"}, "root", false, "error 79", {csInvalidBasicConstraints}},
    {"issuer_no_constraints", {"leaf", "inter_nobc", "root"}, "root", false, "error 79", {csInvalidBasicConstraints}},
    {"issuer_no_keycertsign", {"leaf", "inter_noku", "root"}, "root", false, "error 79", {csInvalidKeyUsage}},
    {"root_pathlen0_over_inter",
     {"leaf", "inter", "rootpl0"},
     "rootpl0",
     false,
     "error 25",
     {csInvalidBasicConstraints}},
    {"root_pathlen0_over_leaf", {"leafr", "rootpl0"}, "rootpl0", false, "OK", {}},
    {"critical_name_constraints",
     {"leaf", "inter_nc", "root"},
     "root",
     false,
     "error 47",
     {csUnknownCriticalExtension}},
    {"bad_signature", {"badsig", "inter", "root"}, "root", false, "error 7", {csInvalidSignature}},
    {"crl_good", {"leaf", "inter", "root"}, "root", true, "OK", {}},
    {"crl_key_compromise", {"revoked", "inter", "root"}, "root", true, "error 23", {csCertificateIsRevoked}},
};

class ChainRowTest : public ChainTest, public ::testing::WithParamInterface<ChainRow> {};

TEST_P(ChainRowTest, AgreesWithOpensslVerify) {
  const ChainRow& row = GetParam();
  // openssl gets every certificate above the leaf that is not the trust
  // anchor as untrusted.
  std::string untrusted;
  for (size_t i = 1; i < row.Chain.size(); ++i)
    if (row.Chain[i] != row.Trusted) untrusted += " " + Files().Path(row.Chain[i] + ".pem");
  std::string command = "cd " + Files().Dir().Path() + " && ";
  if (!untrusted.empty()) command += "cat" + untrusted + " > untrusted_" + row.Name + ".pem && ";
  command += "openssl verify -x509_strict -CAfile " + row.Trusted + ".pem";
  if (!untrusted.empty()) command += std::string(" -untrusted untrusted_") + row.Name + ".pem";
  if (row.CheckCRLs) command += " -crl_check_all -CRLfile inter.crl -CRLfile root.crl";
  command += " " + row.Chain[0] + ".pem 2>&1; true";
  const std::string verdict = RunCommand(command);
  if (row.Openssl == "OK")
    EXPECT_NE(verdict.find(": OK"), std::string::npos) << verdict;
  else
    EXPECT_NE(verdict.find(row.Openssl + " at"), std::string::npos) << verdict;

  CRLHandler handler = Standard();
  const TKqCertificateStatusSet status = Chain(row.Chain, {row.Trusted}, row.CheckCRLs ? handler.Event() : nullptr);
  EXPECT_EQ(StatusText(status), StatusText(row.Expected));
}

INSTANTIATE_TEST_SUITE_P(Chains, ChainRowTest, ::testing::ValuesIn(kChainRows),
                         testing::NameFromLabel<&ChainRow::Name>());

TEST_F(ChainTest, RootMustEndTheChainAndBeTrustedByItsBytes) {
  TKqCertificateStatusSet status{csExpired};
  TKqCertificateChain::Verify(nullptr, std::vector<TKqCertificate*>(), Certs({"root"}), status);
  EXPECT_EQ(StatusText(status), StatusText({csUntrustedRoot}));
  // The last certificate is not self-signed, though trusted.
  EXPECT_EQ(StatusText(Chain({"leaf", "inter"}, {"root", "inter"})), StatusText({csUntrustedRoot}));
  // The same name and key in another certificate is not the trusted one.
  EXPECT_EQ(StatusText(Chain({"leaf", "inter", "root"}, {"rootpl0"})), StatusText({csUntrustedRoot}));
  // Through storage lists.
  TKqCertificateList chain(nullptr), trusted(nullptr);
  for (const char* name : {"leaf", "inter", "root"}) {
    auto copy = std::make_unique<TKqCertificate>();
    copy->AssignItem(Cert(name));
    chain.Add(std::move(copy), false);
  }
  auto root = std::make_unique<TKqCertificate>();
  root->AssignItem(Cert("root"));
  trusted.Add(std::move(root), false);
  TKqCertificateChain::Verify(nullptr, chain, &trusted, status);
  EXPECT_TRUE(status.Empty()) << StatusText(status);
  TKqCertificateChain::Verify(nullptr, chain, nullptr, status);
  EXPECT_EQ(StatusText(status), StatusText({csUntrustedRoot}));
  std::vector<TKqCertificate*> withNull{Cert("leaf"), nullptr};
  ExpectKqError(
      seInvalidInputArgs, [&] { TKqCertificateChain::Verify(nullptr, withNull, {}, status); }, "null entry");
}

TEST_F(ChainTest, DeltaRemoveFromCRLLiftsOnlyAHold) {
  CRLHandler handler = Standard();
  handler.Lists[kInterURL] = List("base.crl");
  handler.Lists[kDeltaURL] = List("delta.crl");
  EXPECT_EQ(StatusText(Chain({"hold", "inter", "root"}, {"root"}, handler.Event())), StatusText({}));
  EXPECT_EQ(StatusText(Chain({"kc", "inter", "root"}, {"root"}, handler.Event())),
            StatusText({csCertificateIsRevoked}));
  bool askedForDelta = false;
  for (const auto& [url, update] : handler.Calls) askedForDelta |= url == kDeltaURL;
  EXPECT_TRUE(askedForDelta);
  // Without its delta list the hold stands.
  handler.Lists.erase(kDeltaURL);
  EXPECT_EQ(StatusText(Chain({"hold", "inter", "root"}, {"root"}, handler.Event())),
            StatusText({csCertificateIsRevoked}));
}

TEST_F(ChainTest, ListStillStaleAfterRefreshIsNotValid) {
  const TDateTime later = KqNowUTC() + 2.0 / 24;
  SetKqClockSource([later] { return later; });
  CRLHandler handler = Standard();
  handler.Lists[kInterURL] = List("stale.crl");
  EXPECT_EQ(StatusText(Chain({"leaf", "inter", "root"}, {"root"}, handler.Event())), StatusText({csCRLIsNotValid}));
  const std::vector<std::pair<std::string, bool>> expected{{kInterURL, false}, {kInterURL, true}, {kRootURL, false}};
  EXPECT_EQ(handler.Calls, expected);
  // A refresh that brings a current list clears the problem.
  handler.Updated[kInterURL] = List("inter.crl");
  EXPECT_EQ(StatusText(Chain({"leaf", "inter", "root"}, {"root"}, handler.Event())), StatusText({}));
  // Without a handler no list is asked for and no CRL bit is set.
  EXPECT_EQ(StatusText(Chain({"leaf", "inter", "root"}, {"root"})), StatusText({}));
}

TEST_F(ChainTest, HandlerWithoutListsGivesCRLNotFound) {
  CRLHandler empty;
  EXPECT_EQ(StatusText(Chain({"leaf", "inter", "root"}, {"root"}, empty.Event())), StatusText({csCRLNotFound}));
  const std::vector<std::pair<std::string, bool>> expected{{kInterURL, false}, {kRootURL, false}};
  EXPECT_EQ(empty.Calls, expected);
  // A handler that raises is a handler without a list.
  TKqObtainCRLEvent raising = [](TObject*, const TKqGeneralNames*, bool, TKqCRL*&) {
    throw std::runtime_error("unreachable distribution point");
  };
  EXPECT_EQ(StatusText(Chain({"leaf", "inter", "root"}, {"root"}, raising)), StatusText({csCRLNotFound}));
}

TEST_F(ChainTest, SignatureStrengthWhateverTheSignedKey) {
  const struct {
    const char* Leaf;
    const char* Issuer;
    TKqCertificateStatusSet Expected;
  } rows[] = {
      {"ecsha1", "root", {csInsecureSignature}},      // EC key, RSA with SHA-1
      {"rsaecsha1", "inter", {csInsecureSignature}},  // RSA key, ECDSA with SHA-1
      {"md5", "root", {csForbiddenSignature}},        // RSA with MD5
      {"edleaf", "edroot", {}},                       // Ed25519
      {"leafr", "root", {}},                          // RSA with SHA-256
  };
  for (const auto& row : rows)
    EXPECT_EQ(StatusText(WithIssuer(row.Leaf, row.Issuer)), StatusText(row.Expected)) << row.Leaf;
  EXPECT_EQ(StatusText(Chain({"edleaf", "edroot"}, {"edroot"})), StatusText({}));
}

// A certificate or list checked under an issuer whose key is of another
// kind (root: RSA, inter: EC) is a failed signature, never an error, so a
// chain with its intermediate missing or out of place ends with its status.
// openssl verify and openssl crl -CAfile are the oracles of each verdict.
TEST_F(ChainTest, IssuerOfAnotherKeyKindIsAFailedSignature) {
  const struct {
    const char* Name;
    std::vector<std::string> Chain;
    TKqCertificateStatusSet Expected;
  } chains[] = {
      // The EC-signed leaf under the RSA root.
      {"missing_intermediate", {"leaf", "root"}, {csIssuerNotEqualSubject, csInvalidSignature}},
      // The RSA-signed intermediate under itself at the end, the leaf under
      // the root, the root under the intermediate.
      {"out_of_order", {"leaf", "root", "inter"}, {csIssuerNotEqualSubject, csUntrustedRoot, csInvalidSignature}},
      // An RSA-signed leaf under the EC intermediate.
      {"rsa_signed_under_ec", {"leafr", "inter", "root"}, {csIssuerNotEqualSubject, csInvalidSignature}},
  };
  for (const auto& row : chains) {
    TKqCertificateStatusSet status;
    EXPECT_NO_THROW(status = Chain(row.Chain, {"root"})) << row.Name;
    EXPECT_EQ(StatusText(status), StatusText(row.Expected)) << row.Name;
  }
  const std::string verdict =
      RunCommand("cd " + Files().Dir().Path() + " && openssl verify -CAfile root.pem leaf.pem 2>&1; true");
  EXPECT_NE(verdict.find("error 20 at"), std::string::npos) << verdict;

  const struct {
    const char* List;
    const char* Issuer;
    TKqCertificateStatusSet Expected;
  } lists[] = {
      {"inter.crl", "root", {csIssuerNotEqualSubject, csInvalidSignature}},  // ECDSA under RSA
      {"root.crl", "inter", {csIssuerNotEqualSubject, csInvalidSignature}},  // RSA under EC
      {"inter.crl", "inter", {}},
      {"root.crl", "root", {}},
  };
  for (const auto& row : lists) {
    const std::string name = std::string(row.List) + " under " + row.Issuer;
    TKqCertificateStatusSet status;
    EXPECT_NO_THROW(List(row.List)->VerifyWithIssuer(Cert(row.Issuer), status)) << name;
    EXPECT_EQ(StatusText(status), StatusText(row.Expected)) << name;
    const std::string openssl = RunCommand("cd " + Files().Dir().Path() + " && openssl crl -noout -in " + row.List +
                                           " -CAfile " + row.Issuer + ".pem 2>&1; true");
    // openssl finds no issuer by a name that differs, or fails the
    // signature: either way the list does not verify under it.
    EXPECT_EQ(openssl.find("verify OK") != std::string::npos, row.Expected.Empty()) << name << openssl;
  }
}

// Sets TZ for the life of the object.
class TimeZone {
 public:
  explicit TimeZone(const char* Zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    ::setenv("TZ", Zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (had_)
      ::setenv("TZ", saved_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(ChainTest, ValidityBoundariesAreUTCInstants) {
  // time.pem: 2026-03-01 10:00:00 to 2026-03-02 10:00:00 UTC.
  const struct {
    TDateTime At;
    TKqCertificateStatusSet Expected;
  } rows[] = {
      {EncodeDateTime(2026, 3, 1, 9, 59, 0, 0), {csExpired}}, {EncodeDateTime(2026, 3, 1, 9, 59, 59, 0), {csExpired}},
      {EncodeDateTime(2026, 3, 1, 10, 0, 0, 0), {}},          {EncodeDateTime(2026, 3, 2, 10, 0, 0, 0), {}},
      {EncodeDateTime(2026, 3, 2, 10, 0, 1, 0), {csExpired}},
  };
  for (const char* zone : {"UTC", "Asia/Tokyo"}) {
    TimeZone tz(zone);
    for (const auto& row : rows) {
      SetKqClockSource([at = row.At] { return at; });
      EXPECT_EQ(StatusText(WithIssuer("time", "inter")), StatusText(row.Expected)) << zone << " " << row.At;
    }
  }
  // The system clock in UTC: now.pem is valid for twenty minutes either side
  // of the start of the test, which any zone offset would leave.
  SetKqClockSource(nullptr);
  for (const char* zone : {"UTC", "Asia/Tokyo", "America/Los_Angeles"}) {
    TimeZone tz(zone);
    EXPECT_EQ(StatusText(WithIssuer("now", "inter")), StatusText({})) << zone;
  }
}

TEST_F(ChainTest, CriticalPoliciesMustBeAllowedByTheIssuer) {
  const struct {
    const char* Issuer;
    TKqCertificateStatusSet Expected;
  } rows[] = {
      {"inter_any", {}},                     // anyPolicy
      {"inter_pol5", {csInvalidPolicies}},   // another policy
      {"inter_nopol", {csInvalidPolicies}},  // none, and the issuer is not self-issued
  };
  for (const auto& row : rows)
    EXPECT_EQ(StatusText(WithIssuer("pol", row.Issuer)), StatusText(row.Expected)) << row.Issuer;
  // A certificate without critical policies is not compared.
  EXPECT_EQ(StatusText(WithIssuer("leaf", "inter_pol5")), StatusText({}));
}

TEST_F(ChainTest, ThreadsShareCertificatesAndLists) {
  CRLHandler handler = Standard();
  handler.Record = false;
  const TKqObtainCRLEvent event = handler.Event();
  const std::vector<TKqCertificate*> good = Certs({"leaf", "inter", "root"});
  const std::vector<TKqCertificate*> revoked = Certs({"revoked", "inter", "root"});
  const std::vector<TKqCertificate*> trusted = Certs({"root"});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        const bool isRevoked = (t + i) % 2 == 0;
        TKqCertificateStatusSet status;
        TKqCertificateChain::Verify(event, isRevoked ? revoked : good, trusted, status);
        if (!(status == (isRevoked ? TKqCertificateStatusSet{csCertificateIsRevoked} : TKqCertificateStatusSet{})))
          ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tavrin
