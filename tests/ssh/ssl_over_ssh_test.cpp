// TLS inside the SSH handler's tunnel, as the TDS layer stacks them when
// TLS and SSH are both configured: the TLS handler runs over an inner SSH
// transport (OpenSSH's direct-tcpip channel) to openssl s_server, and a
// tunnel that cannot log in clears the inner handler.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/kq_errors.h"
#include "crypto/crypto_library.h"
#include "pki/pki_library.h"
#include "ssh/ssh_client_rig.h"
#include "ssh/ssh_io_handler.h"
#include "ssh/sshd_fixture.h"
#include "ssh/ssl_io_handler.h"
#include "ssl_rev_server.h"
#include "tls/ssl_client.h"

namespace tavrin {
namespace {

using ssltest::RoundTrip;
using ssltest::Rsa;
using ssltest::TRevServer;

class SslOverSshTest : public testing::TSshServersTest<::testing::Test> {
 protected:
  static void SetUpTestSuite() {
    CryptoLibraryStart();
    PkiLibraryStart();
    StartServers(std::string());
  }
  static void LoginOptions(TSSHOptions& o) {
    o.Enabled = true;
    o.Hostname = "127.0.0.1";
    o.Port = sshd_->Port();
    o.Username = testing::TSshTestUser::Name;
    o.ClientKey = sshd_->ClientKey("ed25519");
    o.ServerKey = sshd_->File("host_ecdsa.pub");
  }
};

TEST_F(SslOverSshTest, TlsRunsInsideTheTunnel) {
  TRevServer server({"-tls1_3"});
  TSSHIOHandler ssh;
  TSSLIOHandler ssl;
  ssl.SetInternalIOHandler(&ssh);
  TSSLOptions sslOptions;
  sslOptions.Enabled = true;
  sslOptions.CA = Rsa().RootCert;
  TSSHOptions sshOptions;
  LoginOptions(sshOptions);
  TCRVioHandler vio("localhost", server.Port(), &ssl, nullptr, nullptr, &sslOptions, &sshOptions, ivIPv4);
  vio.Connect();
  ASSERT_NE(dynamic_cast<TSSLIOHandle*>(vio.GetHandle())->InnerTransport(), nullptr);
  vio.SetIsSecure(true);
  EXPECT_TRUE(vio.GetIsSecure());
  EXPECT_EQ(RoundTrip(vio, "inside ssh"), "hss edisni\n");
  EXPECT_EQ(server.LogLine("Protocol version: "), "TLSv1.3");
  vio.Close();
  EXPECT_EQ(ssl.GetInternalIOHandler(), &ssh);
}

TEST_F(SslOverSshTest, FailedTunnelClearsTheInnerHandler) {
  TSSHIOHandler ssh;
  TSSLIOHandler ssl;
  ssl.SetInternalIOHandler(&ssh);
  TSSLOptions sslOptions;
  TSSHOptions sshOptions;
  LoginOptions(sshOptions);
  sshOptions.Username = "nobody-here";
  TCRVioHandler vio("localhost", 9, &ssl, nullptr, nullptr, &sslOptions, &sshOptions, ivIPv4);
  EXPECT_ANY_THROW(vio.Connect());
  EXPECT_EQ(ssl.GetInternalIOHandler(), nullptr);
  EXPECT_EQ(vio.GetHandle(), nullptr);
}

}  // namespace
}  // namespace tavrin
