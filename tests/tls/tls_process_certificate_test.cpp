// The Certificate message at the handshake layer, on chains made with
// openssl: which certificate becomes the remote one, the key checks, the
// choice of the name checked, the alerts the status bits give (and the
// options that let them pass or skip the check), and the empty list at a
// client and at a server. openssl verify gives the verdicts these rest on
// (tls_certificate_chain_test.cpp); here the alert records and codes are
// what is shown.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "chain_certificates.h"
#include "handshake_stub.h"
#include "tls/tls_hello_extensions.h"
#include "tls_test_util.h"

namespace tavrin {
namespace {

namespace cc = chaincerts;
using tlsstub::HandshakeMessageBytes;
using tlsstub::StubChannel;

constexpr uint8_t kBadCertificate = 42;
constexpr uint8_t kHandshakeFailure = 40;
constexpr uint8_t kInsufficientSecurity = 71;
constexpr uint8_t kDecodeError = 50;

// Writes the low 24 bits of Value in big-endian order, the width TLS gives certificate lengths.
// Higher bits are dropped, so Value has to stay below 2^24. For example, 1000 goes out as 00 03
// E8.
void Put24(TBytes& Out, size_t Value) {
  Out.push_back(static_cast<uint8_t>(Value >> 16));
  Out.push_back(static_cast<uint8_t>(Value >> 8));
  Out.push_back(static_cast<uint8_t>(Value));
}

// A TLS 1.2 Certificate message (header included) of the named certificates.
TBytes CertificateMessage(const std::vector<std::string>& Names) {
  // Each entry is a three-byte length followed by the DER bytes. The body then puts one more
  // three-byte length in front, counting the entries with their own prefixes. An empty Names
  // leaves just 00 00 00, which is how the empty-list tests get their message.
  TBytes entries;
  for (const auto& name : Names) {
    const TBytes der = cc::Der(name);
    Put24(entries, der.size());
    entries.insert(entries.end(), der.begin(), der.end());
  }
  TBytes body;
  Put24(body, entries.size());
  body.insert(body.end(), entries.begin(), entries.end());
  return HandshakeMessageBytes(htCertificate, body);
}

class ProcessCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override { cc::Folder(); }

  // Calls the certificate step directly, so no hello has to be exchanged first. Whatever it raises
  // goes on to the caller, and bytes is a named local so that it outlives message.
  void Process(StubChannel& C, const std::vector<std::string>& Names) {
    const TBytes bytes = CertificateMessage(Names);
    THandshakeMessage message(bytes, 0);
    C.Layer().ProcessCertificate(message);
  }
  void ExpectAlert(StubChannel& C, const std::vector<std::string>& Names, uint8_t Description, TKqErrorCode Code) {
    // The 2 is the fatal alert level. The second lambda hands the helper what the channel wrote,
    // so the record on the wire and the raised code are checked together.
    tlstest::ExpectAlertRecord([&] { Process(C, Names); }, [&] { return C.Drain(); }, 2, Description, Code);
  }
  void ExpectAccepted(StubChannel& C, const std::vector<std::string>& Names) {
    EXPECT_NO_THROW(Process(C, Names));
    // Acceptance is silent at this step. Draining here also catches an alert that was written
    // without an exception.
    EXPECT_TRUE(C.Drain().empty());
  }
};

void OfferServerName(TTLSHelloExtensions& Extensions, const std::string& Name) {
  auto sni = std::make_unique<TTLSServerNameExtension>();
  sni->ServerNames.Add(Name);
  Extensions.Add(std::move(sni));
}

TEST_F(ProcessCertificateTest, TrustedChainBecomesTheRemoteCertificateAndNamesTheServerNameChecked) {
  cc::ScopedTrustFolder trust("store");
  StubChannel c({spTls12}, ceClient);
  TTLSHelloExtensions offered;
  OfferServerName(offered, "a.example.test");
  c.Options.ClientHelloExtensions = &offered;
  // ServerHostName is still unset at this point, so the name can only come from the offered
  // extension.
  EXPECT_EQ(c.Layer().GetServerName(), "a.example.test");
  ExpectAccepted(c, {"good", "inter", "rootOld"});
  ASSERT_NE(c.Layer().GetRemoteCertificate(), nullptr);
  EXPECT_EQ(c.Layer().GetRemoteCertificate()->GetRawData(), cc::Der("good"));
  // Compares pointers, not contents: the session info and the layer must share one certificate
  // object.
  EXPECT_EQ(c.Layer().SessionInfo().RemoteCertificate.get(), c.Layer().GetRemoteCertificate());
  // The test never set this option. Processing wrote the name it checked back into it, so callers
  // that reuse the options will find it filled.
  EXPECT_EQ(c.Options.ServerHostName, "a.example.test");
  EXPECT_TRUE(c.Options.SortCertificateChain);
}

TEST_F(ProcessCertificateTest, TheCallersHostNameWinsOverTheServerName) {
  cc::ScopedTrustFolder trust("store");
  StubChannel c({spTls12}, ceClient);
  TTLSHelloExtensions offered;
  OfferServerName(offered, "a.example.test");
  c.Options.ClientHelloExtensions = &offered;
  // The test above shows that this chain passes for a.example.test. The refusal below therefore
  // proves that this name was compared and the offered one was not used as a second chance.
  c.Options.ServerHostName = "a.b.example.test";
  ExpectAlert(c, {"good", "inter"}, kBadCertificate, seInvalidSubjectName);
  // Processing went as far as the remote certificate.
  ASSERT_NE(c.Layer().GetRemoteCertificate(), nullptr);
  EXPECT_EQ(c.Layer().GetRemoteCertificate()->GetRawData(), cc::Der("good"));
}

TEST_F(ProcessCertificateTest, WithoutAnyNameAServerCertificateIsRefused) {
  cc::ScopedTrustFolder trust("store");
  StubChannel c({spTls12}, ceClient);
  EXPECT_EQ(c.Layer().GetServerName(), "");
  // With neither a host name nor an offered extension the check has nothing to compare, and that
  // counts as a mismatch, not as a reason to skip it. The chain itself is trusted.
  ExpectAlert(c, {"good", "inter"}, kBadCertificate, seInvalidSubjectName);
}

// One row of the alert table. Host is put into the options before Set runs, so Set may change
// anything, the host included. Code is read only when Description is not 0, and accepted rows
// carry seSuccess there.
struct AlertCase {
  const char* Name;
  std::vector<std::string> Sent;
  std::string Host;
  std::function<void(TKqSecurityOptions&)> Set;
  uint8_t Description;  // 0: accepted
  TKqErrorCode Code;
};

class CertificateAlert : public ProcessCertificateTest, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(CertificateAlert, GoesOutAsTheStatusAndOptionsSay) {
  const AlertCase& k = GetParam();
  cc::ScopedTrustFolder trust("store");
  StubChannel c({spTls12}, ceClient);
  c.Options.ServerHostName = k.Host;
  // Calling an empty std::function would throw std::bad_function_call, so a row may leave Set out.
  if (k.Set) k.Set(c.Options);
  if (k.Description == 0)
    ExpectAccepted(c, k.Sent);
  else
    ExpectAlert(c, k.Sent, k.Description, k.Code);
}

auto Nothing = [](TKqSecurityOptions&) {};

INSTANTIATE_TEST_SUITE_P(
    Alerts, CertificateAlert,
    ::testing::Values(
        AlertCase{"UnknownRoot", {"goodB", "interB", "rootB"}, "a.example.test", Nothing, kBadCertificate,
                  seCertNotTrusted},
        AlertCase{"LoneSelfSigned", {"self"}, "self.example.test", Nothing, kBadCertificate, seCertNotTrusted},
        AlertCase{"ExpiredSelfSignedTrusted", {"expired"}, "self.example.test",
                  [](TKqSecurityOptions& O) { O.TrustSelfSignedCertificate = true; }, kBadCertificate,
                  seCertNotValidityPeriod},
        AlertCase{"ExpiredValidityIgnored", {"expired"}, "self.example.test",
                  [](TKqSecurityOptions& O) {
                    // Both options are needed. The row above sets just this one and is still
                    // refused for its validity period.
                    O.TrustSelfSignedCertificate = true;
                    O.IgnoreServerCertificateValidity = true;
                  },
                  0, seSuccess},
        AlertCase{"KeyUsageWithoutDigitalSignature", {"nodigital", "inter"}, "a.example.test", Nothing,
                  kBadCertificate, seCertKeyUsageNotValid},
        AlertCase{"ClientAuthOnly", {"client", "inter"}, "a.example.test", Nothing, kBadCertificate,
                  seCertKeyUsageNotValid},
        AlertCase{"NoCommonName", {"nocn", "inter"}, "a.example.test", Nothing, kBadCertificate, seInvalidSubjectName},
        // Nothing is computed: neither the chain nor the handler is looked at.
        AlertCase{"TrustServerCertificate", {"self"}, "",
                  [](TKqSecurityOptions& O) {
                    O.TrustServerCertificate = true;
                    // Fails the test if it is called at all. The empty host of this row would be
                    // refused in a normal check, so its acceptance shows that the name is skipped
                    // too.
                    O.OnServerCertificateValidation = [](TObject*, TKqCertificate*, TKqCertificateList*,
                                                         TKqCertificateStatusSet&) { ADD_FAILURE() << "validated"; };
                  },
                  0, seSuccess},
        AlertCase{"NeedVerifyDeclined", {"goodB", "interB"}, "a.example.test",
                  [](TKqSecurityOptions& O) { O.OnNeedVerifyCertificate = [](bool& Need) { Need = false; }; }, 0,
                  seSuccess},
        AlertCase{"HandlerClearsTheStatus", {"goodB", "interB"}, "a.example.test",
                  [](TKqSecurityOptions& O) {
                    // The status set comes by reference, and what the handler leaves in it decides
                    // the outcome. Without the handler this chain is refused with
                    // seCertNotTrusted.
                    O.OnServerCertificateValidation = [](TObject*, TKqCertificate*, TKqCertificateList*,
                                                         TKqCertificateStatusSet& Errors) {
                      Errors = TKqCertificateStatusSet{};
                    };
                  },
                  0, seSuccess},
        // The key checks come before trust: even TrustServerCertificate
        // does not take a DSA or short RSA key.
        AlertCase{"DsaLeaf", {"dsa"}, "a.example.test",
                  [](TKqSecurityOptions& O) { O.TrustServerCertificate = true; }, kHandshakeFailure,
                  seInvalidPublicKeyAlgorithm},
        AlertCase{"Rsa1000Leaf", {"rsa1000"}, "a.example.test",
                  [](TKqSecurityOptions& O) { O.TrustServerCertificate = true; }, kInsufficientSecurity,
                  seErrorPublicKeyLength}),
    [](const ::testing::TestParamInfo<AlertCase>& Info) { return std::string(Info.param.Name); });

TEST_F(ProcessCertificateTest, ShortRsaKeyKeepsItsText) {
  StubChannel c({spTls12}, ceClient);
  try {
    Process(c, {"rsa1000"});
    // Without this line the test would pass if no error were raised.
    ADD_FAILURE() << "accepted";
  } catch (const EKqAlertError& e) {
    // The text is compared letter for letter, spelling included, so a change to the message has to
    // be made here as well.
    EXPECT_EQ(e.Message(), "The pulic key length should be at least 1024 bits");
  }
}

TEST_F(ProcessCertificateTest, AnEmptyListIsADecodeErrorAtAClient) {
  StubChannel c({spTls12}, ceClient);
  ExpectAlert(c, {}, kDecodeError, sePeerCertificateNotReceived);
  EXPECT_EQ(c.Layer().GetRemoteCertificate(), nullptr);
}

TEST_F(ProcessCertificateTest, AnEmptyListAtAServerIsTheHandlersCall) {
  {
    StubChannel c({spTls12}, ceServer);
    // With no handler set, a client that sends no certificate is let through.
    ExpectAccepted(c, {});
    EXPECT_EQ(c.Layer().GetRemoteCertificate(), nullptr);
  }
  {
    StubChannel c({spTls12}, ceServer);
    int calls = 0;
    c.Options.OnServerCertificateValidation = [&](TObject*, TKqCertificate* Leaf, TKqCertificateList* List,
                                                  TKqCertificateStatusSet& Errors) {
      ++calls;
      EXPECT_EQ(Leaf, nullptr);
      ASSERT_NE(List, nullptr);
      EXPECT_EQ(List->GetCount(), 0);
      // The set is empty on entry, so the status added below is the sole cause of the alert.
      EXPECT_TRUE(Errors.Empty());
      Errors.Include(csUntrustedRoot);
    };
    // The code is the general seCertificateNotValid, not the seCertNotTrusted that an untrusted
    // chain gives at a client.
    ExpectAlert(c, {}, kBadCertificate, seCertificateNotValid);
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(ProcessCertificateTest, AServerChecksAClientCertificateForClientAuthAndNoName) {
  cc::ScopedTrustFolder trust("store");
  {
    StubChannel c({spTls12}, ceServer);
    // The same chain is refused at a client in the ClientAuthOnly row. At a server it passes, and
    // no host name is set.
    ExpectAccepted(c, {"client", "inter"});
  }
  {
    StubChannel c({spTls12}, ceServer);
    // The reverse case: a chain that a client accepts for a.example.test lacks the usage a server
    // asks of its peer.
    ExpectAlert(c, {"good", "inter"}, kBadCertificate, seCertKeyUsageNotValid);
  }
}

TEST_F(ProcessCertificateTest, AnotherCertificateReplacesTheRemoteOne) {
  cc::ScopedTrustFolder trust("store");
  StubChannel c({spTls12}, ceClient);
  c.Options.ServerHostName = "a.example.test";
  ExpectAccepted(c, {"good", "inter"});
  // The remote certificate is set before the chain is judged, so a refused message replaces the
  // earlier, accepted one as well. A non-null remote certificate is therefore no proof that it
  // passed.
  ExpectAlert(c, {"goodB", "interB"}, kBadCertificate, seCertNotTrusted);
  ASSERT_NE(c.Layer().GetRemoteCertificate(), nullptr);
  EXPECT_EQ(c.Layer().GetRemoteCertificate()->GetRawData(), cc::Der("goodB"));
}

TEST_F(ProcessCertificateTest, VerifyingNothingIsAHandshakeFailure) {
  StubChannel c({spTls12}, ceClient);
  // Calls the verification directly with nothing in it. Through ProcessCertificate an empty list
  // at a client ends earlier, with decode_error.
  tlstest::ExpectAlertRecord([&] { c.Layer().VerifyRemoteCertificate({}); }, [&] { return c.Drain(); }, 2,
                             kHandshakeFailure, seCertificateNotExists);
}

}  // namespace
}  // namespace tavrin
