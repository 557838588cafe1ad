// The TLS trust decision on chains made with openssl: issuer order, the
// trust anchors (system store, CA certificate, trust storage), the status
// bits and the error each reports, the Ignore options, RFC 6125 host names
// and key usage; and the system trust store's loading. openssl verify
// -purpose sslserver (sslclient for a server's check) with -verify_hostname
// or -verify_ip is the oracle of every verdict it can give.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kq_errors.h"
#include "chain_certificates.h"
#include "pki/storage/kq_memory_storage.h"
#include "scratch_dir.h"
#include "tls/system_trust_store.h"
#include "tls/tls_certificate_chain.h"
#include "tls_test_util.h"

namespace tavrin {
namespace {

namespace cc = chaincerts;

using TOwned = std::vector<std::unique_ptr<TKqCertificate>>;

// The pointers are borrowed: Owned keeps the certificates and must outlive both the result and the
// call that takes it.
std::vector<TKqCertificate*> Pointers(const TOwned& Owned) {
  std::vector<TKqCertificate*> out;
  for (const auto& c : Owned) out.push_back(c.get());
  return out;
}

// The order of Names is kept, and the tests rely on it: the first name is the leaf, and the rest
// stand in the order the peer would send them.
TOwned LoadAll(const std::vector<std::string>& Names) {
  TOwned out;
  for (const auto& n : Names) out.push_back(cc::Load(n));
  return out;
}

bool IsIp(const std::string& Host) { return Host.find_first_not_of("0123456789.:") == std::string::npos; }

// openssl's verdict: true for "OK". Trust: the oracle's anchor arguments.
bool OpensslAccepts(const std::vector<std::string>& Sent, const std::string& Trust, const std::string& Host,
                    const std::string& Purpose = "sslserver") {
  // The cd comes first because Trust and the certificate names are relative: "-CApath store" or
  // "-CAfile rootA.crt" means something only inside the certificates' folder.
  std::string command = "cd '" + cc::Folder() + "' && openssl verify -purpose " + Purpose + " " + Trust;
  // Whatever follows the leaf goes in as -untrusted: openssl may build the path through it but
  // does not anchor on it. So for good, inter, rootA with an empty store, the root that was sent
  // earns no trust.
  for (size_t i = 1; i < Sent.size(); ++i) command += " -untrusted " + Sent[i] + ".crt";
  // Without a host openssl checks no name at all, whereas VerifyChain as a client reports 187 for
  // an empty one. That is why the NoHostAtAll row has no oracle.
  if (!Host.empty()) command += (IsIp(Host) ? " -verify_ip '" : " -verify_hostname '") + Host + "'";
  command += " " + Sent[0] + ".crt >/dev/null 2>&1";
  // Only the exit status counts, as the output is discarded. Any status but zero reads as a
  // refusal, so the oracle tells that a chain is refused but not why.
  return std::system(command.c_str()) == 0;
}

// The error a handshake would report for Status, or 0.
int Reported(TKqCertificateStatusSet Status, const TKqSecurityOptions& Options) {
  // Filled in by the call below and meaningful only when that returns true. Zero is free to mean
  // "nothing to report" because no status has it as its error code.
  TKqCertificateStatus bit;
  return TLSCertificateStatusToReport(Status, Options, bit) ? CertificateStatusErrorCode(bit) : 0;
}

class CertificateChainTest : public ::testing::Test {
 protected:
  void SetUp() override { cc::Folder(); }
};

// --- chains

enum Tweak : unsigned {
  // Each value is a bit of its own, so a row combines them with |: kTrustSelfSigned |
  // kIgnoreValidity is 3. A new tweak needs the next free power of two and a line in the test body
  // that acts on it.
  kNone = 0,
  kTrustSelfSigned = 1,
  kIgnoreValidity = 2,
  kIgnoreConstraints = 4,
  kCACertificateRootA = 8,
  kTrustStorageInter = 16,
  // Turns the check round: VerifyChain runs as the server judging a client's certificate, and the
  // oracle's purpose changes from sslserver to sslclient with it.
  kServerSide = 32,
  kCACertificateRootOld = 64,
  kTrustStorageRootA = 128,
};

// One row of the table: what the peer sends, what is trusted, which options are set, and the
// verdict wanted from VerifyChain and, where it has one, from openssl.
struct ChainCase {
  const char* Name;
  // The leaf comes first. The others may be out of order or superfluous, as some rows intend.
  std::vector<std::string> Sent;
  const char* Store;  // trust folder under the certificates' folder
  std::string Host;
  unsigned Tweaks;
  // The code of the one status that is reported, so a row does not show which further bits were
  // set.
  int Expected;       // the reported error code, 0 for a trusted chain
  const char* Oracle; // openssl's anchor arguments; null: options openssl has no form of
};

// The parameter comes in through WithParamInterface because the fixture already derives from
// ::testing::Test; TestWithParam would bring in a second Test base.
class ChainVerdict : public CertificateChainTest, public ::testing::WithParamInterface<ChainCase> {};

// Turns a row into options, takes VerifyChain's status, reduces it to one error code, and then
// compares plain acceptance with openssl's. Both sides must get the same setting: a tweak that
// changes the options needs its counterpart in the row's Oracle, or a null there.
TEST_P(ChainVerdict, ReportsTheExpectedErrorAndAgreesWithOpenssl) {
  const ChainCase& c = GetParam();
  // Puts the row's folder in place as the system trust store for as long as this object lives, so
  // it has to be declared before VerifyChain runs and stay in scope past it.
  cc::ScopedTrustFolder trust(c.Store);
  TOwned sent = LoadAll(c.Sent);
  // The options hold plain pointers to these roots and to the storage, so all three are locals of
  // the test body, alive until the verdict is in. They are loaded for every row, but trusted only
  // if a tweak says so.
  std::unique_ptr<TKqCertificate> rootA = cc::Load("rootA");
  std::unique_ptr<TKqCertificate> rootOld = cc::Load("rootOld");
  TKqMemoryStorage storage;
  TKqSecurityOptions options;
  options.ServerHostName = c.Host;
  options.TrustSelfSignedCertificate = c.Tweaks & kTrustSelfSigned;
  options.IgnoreServerCertificateValidity = c.Tweaks & kIgnoreValidity;
  options.IgnoreServerCertificateConstraints = c.Tweaks & kIgnoreConstraints;
  if (c.Tweaks & kCACertificateRootA) options.CACertificate = rootA.get();
  // Both root tweaks write the same field, so a row should set one of them; with both, rootOld
  // would win.
  if (c.Tweaks & kCACertificateRootOld) options.CACertificate = rootOld.get();
  // Both files go into the one storage, so the two tweaks can be combined. An intermediate placed
  // here only helps to complete the path in IntermediateFromTrustStorage, whose root still comes
  // from the store folder.
  for (const auto& [tweak, file] :
       {std::pair{kTrustStorageInter, "inter.crt"}, std::pair{kTrustStorageRootA, "rootA.crt"}})
    if (c.Tweaks & tweak) {
      storage.ImportCertificatesFromFile(cc::Path(file));
      options.TrustStorage = &storage;
    }
  if (c.Tweaks & kServerSide) options.Entity = ceServer;
  // A copy of the encoded bytes, taken before the call. VerifyChain works with pointers to these
  // very objects, so a change to one of them would otherwise leave nothing to compare with.
  const std::vector<TBytes> before = [&] {
    std::vector<TBytes> d;
    for (auto& s : sent) d.push_back(s->GetRawData());
    return d;
  }();

  const TKqCertificateStatusSet status = TKqTLSCertificateChain::VerifyChain(Pointers(sent), options);
  // The raw bits are printed on failure because the reported code shows one status only, and the
  // others often explain why the chain went wrong.
  EXPECT_EQ(Reported(status, options), c.Expected) << "status bits 0x" << std::hex << status.ToBits();
  if (c.Oracle) {
    // openssl gives a yes or no here, so it is held against "Expected is 0" and not against the
    // code: 185, 187 and 188 all have to match a plain refusal.
    EXPECT_EQ(OpensslAccepts(c.Sent, c.Oracle, c.Host, c.Tweaks & kServerSide ? "sslclient" : "sslserver"),
              c.Expected == 0);
  }
  // The caller's certificates stay as they were, in their order.
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i]->GetRawData(), before[i]);
}

// Neighbouring rows differ in one thing, which isolates its effect. The expired self-signed
// certificate gives 183 when only trusted, and 0 once validity is ignored as well. The name
// a.b.example.test gives 187 because the wildcard *.example.test covers a single label. Each row's
// Name becomes part of the test's name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Chains, ChainVerdict,
    ::testing::Values(
        ChainCase{"LeafAndIntermediate", {"good", "inter"}, "store", "a.example.test", kNone, 0, "-CApath store"},
        // A root of the right name but another key, sent by the peer: the
        // stored root completes the chain instead.
        ChainCase{"PeerRootUnused", {"good", "inter", "rootOld"}, "store", "a.example.test", kNone, 0, "-CApath store"},
        ChainCase{"PeerRootAloneNotTrusted", {"good", "inter", "rootA"}, "empty", "a.example.test", kNone, 188,
                  "-CApath empty"},
        ChainCase{"LeafRootIntermediateReordered", {"good", "rootOld", "inter"}, "store", "a.example.test", kNone, 0,
                  "-CApath store"},
        ChainCase{"UnknownRoot", {"goodB", "interB", "rootB"}, "store", "a.example.test", kNone, 188, "-CApath store"},
        ChainCase{"MissingIntermediate", {"good"}, "store", "a.example.test", kNone, 188, "-CApath store"},
        // The trusted root is not the leaf's issuer: the issuer is not
        // found, which is no bad signature.
        ChainCase{"MissingIntermediateWithCACertificate", {"good"}, "empty", "a.example.test", kCACertificateRootA, 188,
                  "-CAfile rootA.crt"},
        ChainCase{"MissingIntermediateWithRootInTrustStorage", {"good"}, "empty", "a.example.test", kTrustStorageRootA,
                  188, "-CAfile rootA.crt"},
        // A root of the issuer's name whose key identifier is not the one
        // the intermediate names holds another key: no issuer either.
        ChainCase{"CACertificateOfAnotherKey", {"good", "inter"}, "empty", "a.example.test", kCACertificateRootOld, 188,
                  "-CAfile rootOld.crt"},
        ChainCase{"StoredRootOfAnotherKey", {"good", "inter"}, "oldonly", "a.example.test", kNone, 188,
                  "-CApath oldonly"},
        // The issuer found by name and key identifier, its signature spoilt.
        ChainCase{"SpoiltIntermediateSignature", {"good", "interbadsig"}, "store", "a.example.test", kNone, 189,
                  "-CApath store"},
        ChainCase{"SpoiltIntermediateSignatureWithCACertificate", {"good", "interbadsig"}, "empty", "a.example.test",
                  kCACertificateRootA, 189, "-CAfile rootA.crt"},
        ChainCase{"RenewedRootBesideItsPredecessor", {"good", "inter"}, "renewed", "a.example.test", kNone, 0,
                  "-CApath renewed"},
        // Without a key identifier to pick by, each root of the name is tried.
        ChainCase{"RenewedRootFoundWithoutKeyId", {"goodnokeyid", "internokeyid"}, "renewed", "a.example.test", kNone, 0,
                  "-CApath renewed"},
        ChainCase{"CACertificate", {"good", "inter"}, "empty", "a.example.test", kCACertificateRootA, 0,
                  "-CAfile rootA.crt"},
        ChainCase{"IntermediateFromTrustStorage", {"good"}, "store", "a.example.test", kTrustStorageInter, 0,
                  "-CApath store -untrusted inter.crt"},
        ChainCase{"LoneSelfSigned", {"self"}, "store", "self.example.test", kNone, 188, "-CApath store"},
        ChainCase{"LoneSelfSignedTrusted", {"self"}, "store", "self.example.test", kTrustSelfSigned, 0, nullptr},
        ChainCase{"ExpiredSelfSignedTrusted", {"expired"}, "store", "self.example.test", kTrustSelfSigned, 183,
                  nullptr},
        ChainCase{"ExpiredSelfSignedValidityIgnored", {"expired"}, "store", "self.example.test",
                  kTrustSelfSigned | kIgnoreValidity, 0, nullptr},
        ChainCase{"KeyUsageWithoutDigitalSignature", {"nodigital", "inter"}, "store", "a.example.test", kNone, 185,
                  "-CApath store"},
        ChainCase{"KeyUsageIgnored", {"nodigital", "inter"}, "store", "a.example.test", kIgnoreConstraints, 0,
                  nullptr},
        ChainCase{"ClientAuthOnlyNotCritical", {"client", "inter"}, "store", "a.example.test", kNone, 185,
                  "-CApath store"},
        ChainCase{"ClientAuthOnlyCritical", {"clientcritical", "inter"}, "store", "a.example.test", kNone, 185,
                  "-CApath store"},
        ChainCase{"WrongHost", {"good", "inter"}, "store", "a.b.example.test", kNone, 187, "-CApath store"},
        ChainCase{"NoHostAtAll", {"good", "inter"}, "store", "", kNone, 187, nullptr},
        ChainCase{"NoCommonNameNoSubjectAltName", {"nocn", "inter"}, "store", "a.example.test", kNone, 187,
                  "-CApath store"},
        ChainCase{"IpAddressEntry", {"good", "inter"}, "store", "127.0.0.1", kNone, 0, "-CApath store"},
        // A server checks a client's certificate: clientAuth, and no name.
        ChainCase{"ClientCertificateAtServer", {"client", "inter"}, "store", "", kServerSide, 0, "-CApath store"},
        ChainCase{"ServerOnlyCertificateAtServer", {"good", "inter"}, "store", "", kServerSide, 185,
                  "-CApath store"}),
    [](const ::testing::TestParamInfo<ChainCase>& Info) { return std::string(Info.param.Name); });

// TrustSelfSignedCertificate stays off here: being the configured CA certificate is enough for a
// self-signed leaf, even with an empty system store.
TEST_F(CertificateChainTest, ConfiguredSelfSignedCertificateIsItsOwnAnchor) {
  cc::ScopedTrustFolder trust("empty");
  std::unique_ptr<TKqCertificate> self = cc::Load("self");
  // The same file loaded into a second object, so the match has to come from the certificate's
  // content and not from the pointers being equal.
  std::unique_ptr<TKqCertificate> anchor = cc::Load("self");
  TKqSecurityOptions options;
  options.ServerHostName = "self.example.test";
  options.CACertificate = anchor.get();
  TKqCertificate* list[] = {self.get()};
  EXPECT_TRUE(TKqTLSCertificateChain::VerifyChain(list, options).Empty());
  EXPECT_TRUE(OpensslAccepts({"self"}, "-CAfile self.crt", "self.example.test"));
}

TEST_F(CertificateChainTest, LoneSelfSignedGivesOtherErrorAndUntrustedRoot) {
  cc::ScopedTrustFolder trust("store");
  std::unique_ptr<TKqCertificate> self = cc::Load("self");
  TKqSecurityOptions options;
  options.ServerHostName = "self.example.test";
  TKqCertificate* list[] = {self.get()};
  // Both bits are set, yet the LoneSelfSigned row, with this same certificate and store, reports
  // 188: csUntrustedRoot is chosen over csOtherError.
  EXPECT_EQ(TKqTLSCertificateChain::VerifyChain(list, options), (TKqCertificateStatusSet{csOtherError, csUntrustedRoot}));
  // The higher bit is the one reported.
  options.IgnoreServerCertificateValidity = true;
  // Ignoring validity masks csOtherError along with csExpired, so of the two bits csUntrustedRoot
  // remains and gives 188.
  EXPECT_EQ(Reported({csOtherError, csUntrustedRoot}, options), 188);
}

// The host a.b.example.test is wrong on purpose, so that there is an error for the handler to see
// and clear. rootOld sits between leaf and intermediate so that the chain sent differs from the
// chain built.
TEST_F(CertificateChainTest, HandlerHasTheLastWordAndSeesTheWorkingChain) {
  cc::ScopedTrustFolder trust("store");
  TOwned sent = LoadAll({"good", "rootOld", "inter"});
  TKqSecurityOptions options;
  options.ServerHostName = "a.b.example.test";
  std::vector<TBytes> seenChain;
  TKqCertificate* seenLeaf = nullptr;
  TKqCertificateStatusSet seenStatus;
  options.OnServerCertificateValidation = [&](TObject* Sender, TKqCertificate* Leaf, TKqCertificateList* Chain,
                                              TKqCertificateStatusSet& Errors) {
    // VerifyChain is called directly, with no session object behind it, so the handler gets a null
    // sender and must not count on one.
    EXPECT_EQ(Sender, nullptr);
    seenLeaf = Leaf;
    // The bytes are copied out inside the handler, so the comparison further down does not depend
    // on how long the list lives.
    for (int i = 0; i < Chain->GetCount(); ++i) seenChain.push_back(Chain->GetCertificate(i)->GetRawData());
    // Must come before the reset below: Errors is a reference to the status under decision, and
    // clearing it is what makes VerifyChain return an empty set.
    seenStatus = Errors;
    Errors = TKqCertificateStatusSet{};
  };
  EXPECT_TRUE(TKqTLSCertificateChain::VerifyChain(Pointers(sent), options).Empty());
  // The handler is given the caller's own leaf object, not a copy of it.
  EXPECT_EQ(seenLeaf, sent[0].get());
  // The wrong name is the only error, which shows that the chain itself was built and trusted
  // although its certificates came out of order.
  EXPECT_EQ(seenStatus, TKqCertificateStatusSet{csInvalidSubjectName});
  // Issuer order, without the root the peer sent.
  EXPECT_EQ(seenChain, (std::vector<TBytes>{cc::Der("good"), cc::Der("inter")}));
}

// Unusable input raises and does not come back as a status bit: no certificates at all give
// seCertificateNotExists, a null entry gives seInvalidInputArgs. A caller that looks only at the
// returned set would miss both.
TEST_F(CertificateChainTest, EmptyOrNullListsRaise) {
  TKqSecurityOptions options;
  tlstest::ExpectKqCode([&] { TKqTLSCertificateChain::VerifyChain(std::span<TKqCertificate* const>(), options); },
                        seCertificateNotExists);
  TKqCertificate* list[] = {nullptr};
  tlstest::ExpectKqCode([&] { TKqTLSCertificateChain::VerifyChain(list, options); }, seInvalidInputArgs);
}

TEST(CertificateStatusTable, EachBitHasItsErrorAndTheIgnoreOptionsTheirBits) {
  struct Row {
    TKqCertificateStatus Status;
    int Code;
    const char* Message;
  };
  // Codes and texts are written out, not taken from the constants, so that renumbering or
  // rewording an error fails here. The order of the rows does not matter, since each is tested
  // alone.
  const Row table[] = {
      {csOtherError, 182, "The certificate is not valid"},
      {csExpired, 183, "The certificate is not within its validity period"},
      {csInsecureSignature, 190, "The certificate has insecure signature"},
      {csForbiddenSignature, 191, "The certificate has forbidden signature"},
      {csInvalidPolicies, 192, "The certificate policies extension is not valid"},
      {csUnknownCriticalExtension, 193, "The certificate contains unknown critical extension"},
      {csCRLNotFound, 194, "The CRL is not found"},
      {csCRLIsNotValid, 195, "The CRL is not valid"},
      {csCertificateIsRevoked, 196, "The certificate is revoked"},
      {csInvalidBasicConstraints, 184, "The basic constraints of the certificate are not valid, or they are missing"},
      {csInvalidKeyUsage, 185, "The certificate key usage extension is not valid"},
      {csIssuerNotEqualSubject, 186, "The certificate issuer is not equal to the parent certificate subject"},
      {csInvalidSubjectName, 187, "The certificate subject name is not complies the server DNS name"},
      {csUntrustedRoot, 188, "The certificate is not trusted by the trust provider"},
      {csInvalidSignature, 189, "The certificate signature is not valid"},
  };
  for (const Row& row : table) {
    const TKqErrorCode code = CertificateStatusErrorCode(row.Status);
    EXPECT_EQ(code, row.Code) << row.Message;
    EXPECT_EQ(EKqError(code).Message(), row.Message);
    // Alone in a set, each bit is reported with its own code.
    EXPECT_EQ(Reported(TKqCertificateStatusSet{row.Status}, TKqSecurityOptions()), row.Code);
  }
  // The flags are switched on one at a time and off again before the next, so each expected set
  // belongs to a single option. The last one, insecurity, is left on for the checks at the end.
  TKqSecurityOptions options;
  EXPECT_TRUE(IgnoredCertificateStatus(options).Empty());
  options.IgnoreServerCertificateValidity = true;
  EXPECT_EQ(IgnoredCertificateStatus(options), (TKqCertificateStatusSet{csOtherError, csExpired}));
  options.IgnoreServerCertificateValidity = false;
  options.IgnoreServerCertificateConstraints = true;
  EXPECT_EQ(IgnoredCertificateStatus(options), (TKqCertificateStatusSet{csInvalidBasicConstraints, csInvalidKeyUsage}));
  options.IgnoreServerCertificateConstraints = false;
  options.IgnoreServerCertificateInsecurity = true;
  EXPECT_EQ(IgnoredCertificateStatus(options), TKqCertificateStatusSet{csInsecureSignature});
  // Only csValid, or only ignored bits: nothing to report.
  TKqCertificateStatus bit;
  EXPECT_FALSE(TLSCertificateStatusToReport(TKqCertificateStatusSet{csValid}, options, bit));
  EXPECT_FALSE(TLSCertificateStatusToReport(TKqCertificateStatusSet{csInsecureSignature}, options, bit));
  // csInsecureSignature is still ignored at this point, so csExpired is the one left to report,
  // and the call hands it back in bit.
  EXPECT_TRUE(TLSCertificateStatusToReport(TKqCertificateStatusSet{csInsecureSignature, csExpired}, options, bit));
  EXPECT_EQ(bit, csExpired);
}

// --- host names

TEST(MatchHostName, FollowsRfc6125WithoutMaskSyntax) {
  struct Case {
    const char* Host;
    const char* Pattern;
    bool Matches;
  };
  // The rows pin down these rules: a wildcard must be the whole leftmost label, stands for exactly
  // one label that is not empty, and needs at least two labels after it, so *.test and * match
  // nothing. Case is ignored, as is the host's final dot. Other mask characters have no special
  // meaning, and addresses do not match here even when the texts are equal.
  const Case cases[] = {
      {"a.example.test", "*.example.test", true},
      {"A.Example.TEST", "*.example.test", true},
      {"www.example.test", "WWW.Example.TEST", true},
      {"a.example.test.", "a.example.test", true},
      {"a.b.example.test", "*.example.test", false},
      {"example.test", "*.example.test", false},
      {".example.test", "*.example.test", false},
      {"a.test", "*.test", false},
      {"a", "*", false},
      {"ab.example.test", "a*.example.test", false},
      {"ab.example.test", "*b.example.test", false},
      {"a.b.example.test", "a.*.example.test", false},
      {"a.example.test", "?.example.test", false},
      {"a.example.test", "[a].example.test", false},
      {"a.example.test", "*.*.test", false},
      {"127.0.0.1", "127.0.0.1", false},
      {"::1", "::1", false},
      {"", "*.example.test", false},
      {"a.example.test", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TKqTLSCertificateChain::MatchHostName(c.Host, c.Pattern), c.Matches) << c.Host << " vs " << c.Pattern;
}

struct NameCase {
  const char* Certificate;  // under the intermediate, so only the name decides
  const char* Host;
  bool Matches;
  // False marks a deliberate difference. The test then demands that openssl disagrees, so a row
  // cannot keep the flag once both give the same answer.
  bool OpensslAgrees;       // openssl takes partial wildcards ("a*") by default
};

class CertificateName : public CertificateChainTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(CertificateName, MatchesAsOpensslVerifyHostnameDoes) {
  const NameCase& c = GetParam();
  std::unique_ptr<TKqCertificate> leaf = cc::Load(c.Certificate);
  // Looks at the leaf's names alone: no chain, store or options take part in this half of the
  // test.
  EXPECT_EQ(TKqTLSCertificateChain::CertificateMatchesHost(*leaf, c.Host), c.Matches);
  // openssl has no such separate question here, so it verifies a complete chain that is valid
  // apart from the name. An address as host goes through -verify_ip.
  const bool accepted = OpensslAccepts({c.Certificate, "inter"}, "-CApath store", c.Host);
  if (c.OpensslAgrees)
    EXPECT_EQ(accepted, c.Matches);
  else
    EXPECT_NE(accepted, c.Matches);
}

INSTANTIATE_TEST_SUITE_P(
    Names, CertificateName,
    ::testing::Values(
        // good: DNS:*.example.test, IP:127.0.0.1, CN cn.example.test.
        NameCase{"good", "a.example.test", true, true}, NameCase{"good", "A.EXAMPLE.test", true, true},
        NameCase{"good", "a.b.example.test", false, true}, NameCase{"good", "example.test", false, true},
        NameCase{"good", "127.0.0.1", true, true}, NameCase{"good", "127.0.0.2", false, true},
        // pattern1..7: the one DNS name "*.test", "a*.example.test",
        // "?.example.test", "[a].example.test", "WWW.Example.TEST",
        // "a.*.example.test", "*"; all with CN a.example.test, which is not
        // consulted beside a DNS name.
        NameCase{"pattern1", "a.test", false, true}, NameCase{"pattern1", "a.example.test", false, true},
        NameCase{"pattern2", "ab.example.test", false, false}, NameCase{"pattern3", "a.example.test", false, true},
        NameCase{"pattern4", "a.example.test", false, true}, NameCase{"pattern5", "www.example.test", true, true},
        NameCase{"pattern6", "a.b.example.test", false, true}, NameCase{"pattern7", "a", false, true},
        // DNS name and CN "127.0.0.1": an address matches iPAddress entries only.
        NameCase{"ipdns", "127.0.0.1", false, true},
        // No subjectAltName: the common name "Cn.Example.Test".
        NameCase{"cnonly", "cn.example.test", true, true}, NameCase{"cnonly", "x.example.test", false, true},
        NameCase{"nocn", "a.example.test", false, true}),
    [](const ::testing::TestParamInfo<NameCase>& Info) {
      std::string name = std::string(Info.param.Certificate) + "_" + Info.param.Host;
      // Test names may hold only letters, digits and underscores, so good with a.example.test
      // becomes good_a_example_test. Upper case survives, which keeps the A.EXAMPLE.test row
      // distinct. The cast matters because isalnum is undefined for negative char values.
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// --- the system trust store

std::vector<TBytes> StoreContent() {
  std::vector<TBytes> out;
  // The local shared_ptr keeps the store alive through the loop, even if another thread replaces
  // it. A missing store and an empty one both yield an empty vector, so tests that care about the
  // difference check SystemTrustStore() as well.
  auto store = SystemTrustStore();
  if (!store) return out;
  TKqCertificateList* list = store->GetCertificates();
  for (int i = 0; i < list->GetCount(); ++i) out.push_back(list->GetCertificate(i)->GetRawData());
  return out;
}

TEST_F(CertificateChainTest, TrustStoreReadsHashNamedFilesElseTheBundle) {
  {
    cc::ScopedTrustFolder trust("store");
    EXPECT_EQ(StoreContent(), std::vector<TBytes>{cc::Der("rootA")});
  }
  {
    cc::ScopedTrustFolder trust("renewed");
    // The order is compared too: a folder that yields the same two roots the other way round would
    // fail.
    EXPECT_EQ(StoreContent(), (std::vector<TBytes>{cc::Der("rootOld"), cc::Der("rootA")}));
  }
  {
    cc::ScopedTrustFolder trust("bundle");
    EXPECT_EQ(StoreContent(), (std::vector<TBytes>{cc::Der("rootB"), cc::Der("rootA")}));
  }
  {
    cc::ScopedTrustFolder trust("empty");
    // An empty folder still gives a store, one with no certificates. Null is kept for "nothing
    // loaded", and the folder that does not exist below behaves like the empty one.
    ASSERT_NE(SystemTrustStore(), nullptr);
    EXPECT_TRUE(StoreContent().empty());
  }
  {
    cc::ScopedTrustFolder trust("no such folder");
    ASSERT_NE(SystemTrustStore(), nullptr);
    EXPECT_TRUE(StoreContent().empty());
  }
  // With the last guard gone, no store is loaded and the folder setting is back at the system's
  // own, so one test's folder does not leak into the next.
  EXPECT_EQ(SystemTrustStore(), nullptr);
  EXPECT_EQ(GetSystemTrustStoreFolder(), kSystemCertificateFolder);
}

TEST_F(CertificateChainTest, HashNamedFilesWinOverTheBundleAndBrokenFilesArePassedOver) {
  testing::ScratchDir folder;
  std::filesystem::copy_file(cc::Path("rootA.crt"), folder.File("0badf00d.0"));
  // This bundle holds rootB as well as rootA, so rootB in the result would show that the bundle
  // had been read despite the hash-named files.
  std::filesystem::copy_file(cc::Path("bundle/ca-certificates.crt"), folder.File("ca-certificates.crt"));
  // Two kinds of broken file, one with PEM markers around unusable content and one without any.
  // Neither may raise or stop the loading of the good file.
  folder.Write("00000000.0", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
  folder.Write("11111111.0", "not a certificate at all");
  // Not hash-named: a root.pem beside the hashes, a CRL hash.
  std::filesystem::copy_file(cc::Path("rootB.crt"), folder.File("rootB.pem"));
  std::filesystem::copy_file(cc::Path("rootB.crt"), folder.File("22222222.r0"));
  // Declared after the files are in place and after folder itself: destruction runs in reverse, so
  // the setting is restored before the scratch folder goes away.
  cc::ScopedTrustFolder trust(folder.Path());
  EXPECT_EQ(StoreContent(), std::vector<TBytes>{cc::Der("rootA")});
}

TEST_F(CertificateChainTest, LoadingWritesNothingIntoTheTemporaryFolder) {
  testing::ScratchDir temp;
  const char* saved = std::getenv("TMPDIR");
  // Copied at once because setenv may invalidate the pointer getenv returned. After that, saved is
  // only tested for null, to tell an unset variable from an empty one when restoring.
  const std::string previous = saved ? saved : "";
  setenv("TMPDIR", temp.Path().c_str(), 1);
  {
    cc::ScopedTrustFolder trust("bundle");
    // Proves that the bundle really was loaded; an empty temporary folder would otherwise mean
    // nothing.
    EXPECT_EQ(StoreContent().size(), 2u);
  }
  if (saved)
    setenv("TMPDIR", previous.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));
  // Nor into the trust folder.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(cc::Path("bundle"))) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(CertificateChainTest, ThisMachinesStoreLoadsEveryHashNamedRoot) {
  // Counts the names of eight hex digits, a dot and a number, the form the loader looks for. The
  // test therefore needs a machine with a populated certificate folder, and each such file has to
  // give one certificate for the totals to agree.
  const std::string count = testing::RunCommand(
      "ls /etc/ssl/certs | grep -cE '^[0-9a-f]{8}[.][0-9]+$'");
  cc::ScopedTrustFolder trust(kSystemCertificateFolder);
  const size_t loaded = StoreContent().size();
  EXPECT_GT(loaded, 100u);
  EXPECT_EQ(loaded, std::stoul(count));
}

// Handshakes verify on their own threads with their own lists against the
// one store, which may be loaded again meanwhile.
TEST_F(CertificateChainTest, ChainsVerifyOnManyThreadsAgainstOneStore) {
  cc::ScopedTrustFolder trust("store");
  std::atomic<int> trusted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each round loads its own certificates and options, so the trust store is the only thing the
    // threads share. Results go into an atomic counter and are judged after the joins: 4 threads
    // times 10 rounds is 40.
    threads.emplace_back([&trusted] {
      for (int i = 0; i < 10; ++i) {
        TOwned sent = LoadAll({"good", "inter"});
        TKqSecurityOptions options;
        options.ServerHostName = "a.example.test";
        if (TKqTLSCertificateChain::VerifyChain(Pointers(sent), options).Empty()) ++trusted;
      }
    });
  }
  // Reloads the same folder while the others verify. A chain caught in the middle of a reload must
  // still find its root, or the count falls short of 40.
  threads.emplace_back([] {
    for (int i = 0; i < 5; ++i) LoadSystemTrustStore();
  });
  // All threads must be joined before the counter is read and before trust goes out of scope, as
  // the reloading thread depends on the folder it set.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(trusted.load(), 40);
}

TEST_F(CertificateChainTest, AStoreInUseOutlivesItsReplacement) {
  cc::ScopedTrustFolder trust("store");
  // A second owner of the store, like a handshake that is still using it. Freeing drops the shared
  // reference only, so new callers get null while this holder can still read its one root.
  std::shared_ptr<TKqMemoryStorage> held = SystemTrustStore();
  FreeSystemTrustStore();
  EXPECT_EQ(SystemTrustStore(), nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->GetCertificates()->GetCount(), 1);
}

}  // namespace
}  // namespace tavrin
