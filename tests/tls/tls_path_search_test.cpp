// The path search over trust-store candidates whose key is of another
// kind: two roots of one name, an RSA one (first in the store, no key
// identifier in the leaf to tell them apart) and the EC one that signed the
// leaf, made with openssl. The RSA candidate is a failed signature, never
// an error, so the search goes on to the EC root: the chain is trusted as
// openssl verify -CApath trusts it, the validation handler is reached with
// the failed status when the RSA root is all there is, and a connection to
// openssl s_server serving the leaf is made through the store. A candidate
// whose key this library cannot use (Ed448) is passed over the same way;
// alone, its error is what the check gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "chain_certificates.h"
#include "scratch_dir.h"
#include "tls/tls_certificate_chain.h"
#include "tls_client_fixture.h"

namespace tavrin {
namespace {

using clienttest::ClientHandshake;
using clienttest::RawSocket;

constexpr const char* kMakeScript = R"SH(set -e
cd "$1"
cat > ext.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = none
authorityKeyIdentifier = none
subjectAltName = DNS:localhost,IP:127.0.0.1
CNF
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ecroot.key 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsaroot.key 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leaf.key 2>/dev/null
openssl genpkey -algorithm ED448 -out edroot.key 2>/dev/null
for r in ecroot rsaroot edroot; do
  openssl req -x509 -new -key $r.key -subj "/O=tavrin/CN=tavrin path root" -days 3650 -config ext.cnf \
    -extensions ca -out $r.crt
done
openssl req -new -key leaf.key -subj "/CN=localhost" -config ext.cnf -out leaf.csr
openssl x509 -req -in leaf.csr -CA ecroot.crt -CAkey ecroot.key -set_serial 7 -days 365 -extfile ext.cnf \
  -extensions leaf -out leaf.crt 2>/dev/null
h=$(openssl x509 -hash -noout -in ecroot.crt)
mkdir both rsaonly edfirst edonly
cp rsaroot.crt both/$h.0; cp ecroot.crt both/$h.1
cp rsaroot.crt rsaonly/$h.0
cp edroot.crt edfirst/$h.0; cp ecroot.crt edfirst/$h.1
cp edroot.crt edonly/$h.0
)SH";

class PathSearch : public ClientHandshake {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::ScratchDir();
    const std::string script = dir_->Write("make.sh", kMakeScript);
    testing::RunCommand("sh " + script + " " + dir_->Path() + " 2>&1");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string F(const std::string& Name) { return dir_->File(Name); }
  static std::unique_ptr<TKqCertificate> Load(const std::string& Name) {
    auto certificate = std::make_unique<TKqCertificate>();
    certificate->ImportFromFile(F(Name));
    return certificate;
  }
  static bool OpensslAccepts(const std::string& Folder) {
    return std::system(("openssl verify -purpose sslserver -CApath " + F(Folder) + " -verify_hostname localhost " +
                        F("leaf.crt") + " >/dev/null 2>&1")
                           .c_str()) == 0;
  }

  static testing::ScratchDir* dir_;
};

testing::ScratchDir* PathSearch::dir_ = nullptr;

TEST_F(PathSearch, CandidateOfAnotherKeyKindIsPassedOver) {
  std::unique_ptr<TKqCertificate> leaf = Load("leaf.crt");
  TKqCertificate* list[] = {leaf.get()};
  TKqSecurityOptions options;
  options.ServerHostName = "localhost";
  TKqCertificateStatusSet seen{csExpired};
  int calls = 0;
  options.OnServerCertificateValidation = [&](TObject*, TKqCertificate*, TKqCertificateList*,
                                              TKqCertificateStatusSet& Errors) {
    ++calls;
    seen = Errors;
  };
  {
    chaincerts::ScopedTrustFolder trust(F("both"));
    TKqCertificateStatusSet status{csExpired};
    EXPECT_NO_THROW(status = TKqTLSCertificateChain::VerifyChain(list, options));
    EXPECT_TRUE(status.Empty()) << "status bits 0x" << std::hex << status.ToBits();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(seen.Empty());
  }
  EXPECT_TRUE(OpensslAccepts("both"));
  {
    // The RSA root alone: a bad signature, which the handler sees.
    chaincerts::ScopedTrustFolder trust(F("rsaonly"));
    TKqCertificateStatusSet status;
    EXPECT_NO_THROW(status = TKqTLSCertificateChain::VerifyChain(list, options));
    EXPECT_EQ(status, TKqCertificateStatusSet{csInvalidSignature});
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seen, TKqCertificateStatusSet{csInvalidSignature});
    TKqCertificateStatus reported;
    ASSERT_TRUE(TLSCertificateStatusToReport(status, options, reported));
    EXPECT_EQ(CertificateStatusErrorCode(reported), seCertSignatureNotValid);
  }
  EXPECT_FALSE(OpensslAccepts("rsaonly"));
}

TEST_F(PathSearch, CandidateWhoseKeyCannotBeUsedIsPassedOver) {
  std::unique_ptr<TKqCertificate> leaf = Load("leaf.crt");
  TKqCertificate* list[] = {leaf.get()};
  TKqSecurityOptions options;
  options.ServerHostName = "localhost";
  {
    chaincerts::ScopedTrustFolder trust(F("edfirst"));
    TKqCertificateStatusSet status{csExpired};
    EXPECT_NO_THROW(status = TKqTLSCertificateChain::VerifyChain(list, options));
    EXPECT_TRUE(status.Empty()) << "status bits 0x" << std::hex << status.ToBits();
  }
  EXPECT_TRUE(OpensslAccepts("edfirst"));
  chaincerts::ScopedTrustFolder trust(F("edonly"));
  EXPECT_THROW(TKqTLSCertificateChain::VerifyChain(list, options), EKqError);
}

TEST_F(PathSearch, ConnectionValidatesThroughTheRightCandidate) {
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    chaincerts::ScopedTrustFolder trust(F("both"));
    const int port = tlspeer::FreePort();
    tlspeer::PeerProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                 F("leaf.crt"), "-key", F("leaf.key"), "-naccept", "1", "-rev", version},
                                tlspeer::ScratchPath() + "/path_search_s_server" + version + ".log");
    ASSERT_TRUE(server.WaitListening(port)) << server.Log();
    Options.Protocols = TKqSSLProtocols{spTls12, spTls13};
    OfferDefaultSuites();
    Options.CACertificate = nullptr;
    Options.ServerHostName = "localhost";
    RawSocket socket(port);
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    ASSERT_NO_THROW(c->Connect());
    clienttest::Send(*c, "path\n");
    EXPECT_EQ(clienttest::ReadExactly(*c, 5), "htap\n");
  }
}

}  // namespace
}  // namespace tavrin
