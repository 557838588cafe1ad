// The TLS transport handler against openssl s_server (-rev: each line comes
// back reversed, and its log names the protocol, the client's cipher list
// and the client certificate): protocols and host-name checks, the default
// offer, client certificates from files, a storage and wallets, an inner
// transport, and https through the HTTP client.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "base/net_exceptions.h"
#include "pki/keys/kq_key.h"
#include "pki/storage/kq_memory_storage.h"
#include "pki/x509/kq_certificate.h"
#include "ssh/ssl_io_handler.h"
#include "ssh/sso_storage.h"
#include "ssl_rev_server.h"
#include "ssl_test_files.h"
#include "tls/ssl_client.h"
#include "tls/tls_settings.h"
#include "vio/vio_tcp.h"

namespace tavrin {
namespace {

using ssltest::Rsa;
using ssltest::RoundTrip;
using ssltest::TRevServer;
using ssltest::TSslTestFiles;

// Fetches the TLS handle behind an opened Vio, which keeps ownership of it. The cast result is
// dereferenced unchecked, so call this only on a Vio connected through a TSSLIOHandler. The handle
// can still be asked for after Close, as TlsOverAnInnerHandler does.
TSSLIOHandle& HandleOf(TCRVioHandler& Vio) { return *dynamic_cast<TSSLIOHandle*>(Vio.GetHandle()); }

class SslIOHandlerTest : public ::testing::Test {
 protected:
  // Registration is per suite, not per test: most tests build a TSSLIOHandler directly, but
  // UnswitchedConnectionIsPlainAndSaysSo creates one by the name "ssl" and needs the registration
  // to be in place.
  static void SetUpTestSuite() { ssltest::StartLibrariesWithSslHandler(); }
  static void TearDownTestSuite() { UnregisterSSLIOHandler(); }
  // Trusts the test root, as a caller naming a CA file does.
  static std::unique_ptr<TSSLOptions> TrustingOptions() {
    auto options = std::make_unique<TSSLOptions>();
    // Enabled does not by itself start TLS: a connection opened with these options stays plain
    // until SetIsSecure(true).
    options->Enabled = true;
    options->CA = Rsa().RootCert;
    return options;
  }
  // Opens the transport and stops short of the handshake, so a test can inspect the handle or the
  // client's settings before it calls SetIsSecure(true). The Vio receives plain pointers to
  // Handler and Options; callers declare both before the Vio, so that they are destroyed after it.
  static std::unique_ptr<TCRVioHandler> Open(TSSLIOHandler& Handler, int Port, const TSSLOptions& Options,
                                             const std::string& Host = "localhost") {
    auto vio = std::make_unique<TCRVioHandler>(Host, Port, &Handler, nullptr, nullptr, &Options, nullptr, ivIPv4);
    vio->Connect();
    return vio;
  }
};

TEST_F(SslIOHandlerTest, Defaults) {
  TSSLIOHandler handler;
  EXPECT_EQ(handler.GetHandlerName(), "ssl");
  EXPECT_EQ(handler.Protocols(), (TKqSSLProtocols{spTls12, spTls13}));
  EXPECT_TRUE(handler.DisableInsertEmptyFragment());
  EXPECT_TRUE(handler.SecurityOptions().GetUseExtendedMasterSecret());
  EXPECT_TRUE(handler.SecurityOptions().GetUseSecureRenegotiation());
  EXPECT_TRUE(handler.SecurityOptions().GetUseSignatureAlgorithmsExtension());
  EXPECT_EQ(handler.Extensions().Count(), 3);
  EXPECT_TRUE(TKqSSLCipherSuites::IsDefault(handler.CipherSuites()));
  TKqSSLCipherAlgorithmArray suites;

  TKqSSLCipherSuites mine;
  mine.Add(caECDHE_RSA_AES_128_GCM_SHA256);
  handler.SetCipherSuites(mine);
  // Added after the set was handed over. The handler must hold its own copy, so the list read back
  // below still has one suite, not two.
  mine.Add(caAES_128_GCM_SHA256);
  TKqSSLCipherSuites::ToArray(handler.CipherSuites(), suites);
  EXPECT_EQ(suites, TKqSSLCipherAlgorithmArray{caECDHE_RSA_AES_128_GCM_SHA256});
}

TEST_F(SslIOHandlerTest, ConnectThenSecureChecksTheHostName) {
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    // The server is pinned to one version per round, while the handler keeps its default offer of
    // TLS 1.2 and 1.3. Each half of that offer is thus negotiated once.
    TRevServer server({version});
    TSSLIOHandler handler;
    std::unique_ptr<TSSLOptions> options = TrustingOptions();
    std::unique_ptr<TCRVioHandler> vio = Open(handler, server.Port(), *options);
    EXPECT_FALSE(vio->GetIsSecure());
    EXPECT_FALSE(handler.IsCurrentSecure());
    vio->SetIsSecure(true);
    EXPECT_TRUE(vio->GetIsSecure());
    EXPECT_TRUE(handler.IsCurrentSecure());
    EXPECT_EQ(RoundTrip(*vio, "hello"), "olleh\n");
    EXPECT_EQ(server.LogLine("Protocol version: "), std::string(version) == "-tls1_3" ? "TLSv1.3" : "TLSv1.2");
    vio->Close();
    // The handler's state follows the connection: closing the Vio takes back what the switch had
    // set, although the handler itself lives on.
    EXPECT_FALSE(handler.IsCurrentSecure());
  }
  // A certificate for another name fails the secure switch.
  TRevServer wrong({}, Rsa().WrongNameCert, Rsa().LeafKey);
  TSSLIOHandler handler;
  std::unique_ptr<TSSLOptions> options = TrustingOptions();
  std::unique_ptr<TCRVioHandler> vio = Open(handler, wrong.Port(), *options);
  try {
    vio->SetIsSecure(true);
    ADD_FAILURE() << "a certificate for another host was accepted";
  } catch (const EKqError& e) {
    // Other handshake failures can throw too, so the code is compared: it pins the refusal on the
    // name in the certificate rather than, say, on an untrusted root.
    EXPECT_EQ(e.ErrorCode, seInvalidSubjectName) << e.what();
  }
  // A handshake that fails part way must not leave the handler claiming a secure connection.
  EXPECT_FALSE(handler.IsCurrentSecure());
}

TEST_F(SslIOHandlerTest, DefaultOfferHasNo3DesAndPutsAeadEcdheFirst) {
  TRevServer server({"-tls1_2"});
  TSSLIOHandler handler;
  std::unique_ptr<TSSLOptions> options = TrustingOptions();
  std::unique_ptr<TCRVioHandler> vio = Open(handler, server.Port(), *options);
  vio->SetIsSecure(true);
  EXPECT_EQ(RoundTrip(*vio, "abc"), "cba\n");
  std::vector<std::string> offered;
  // The server logs the client's offer as one line of OpenSSL suite names separated by colons, in
  // the order the client sent them. That order is what the loop below judges.
  std::istringstream list(server.LogLine("Client cipher list: "));
  for (std::string name; std::getline(list, name, ':');) offered.push_back(name);
  ASSERT_FALSE(offered.empty()) << server.Log();
  // Recognises AEAD suites by name. A CCM suite has neither substring and would count among the
  // others.
  const auto isAead = [](const std::string& N) {
    return N.find("GCM") != std::string::npos || N.find("CHACHA20") != std::string::npos;
  };
  // Index of the last ECDHE AEAD suite and of the first suite of any other kind. With
  // TLS_AES_128_GCM_SHA256, ECDHE-RSA-AES128-GCM-SHA256, ECDHE-RSA-CHACHA20-POLY1305,
  // ECDHE-RSA-AES128-SHA the first is skipped and the values end as 2 and 3, which passes. With
  // the last two swapped they are 3 and 2, which fails. firstOther starts at the list size, so an
  // offer without other suites passes as well.
  size_t lastEcdheAead = 0, firstOther = offered.size();
  for (size_t i = 0; i < offered.size(); ++i) {
    const std::string& name = offered[i];
    // OpenSSL names the 3DES suites with DES-CBC3, so this substring catches them. It stands
    // before the skip below and so covers the TLS_ names too.
    EXPECT_EQ(name.find("DES"), std::string::npos) << name;
    if (name.rfind("TLS_", 0) == 0) continue;  // TLS 1.3 suites and the SCSV
    if (name.rfind("ECDHE-", 0) == 0 && isAead(name))
      lastEcdheAead = i;
    else
      firstOther = std::min(firstOther, i);
  }
  EXPECT_LT(lastEcdheAead, firstOther) << server.LogLine("Client cipher list: ");
  // Also keeps the order check from passing on nothing: an offer of TLS_ names alone would leave 0
  // and the list size, which compare as ordered.
  EXPECT_NE(std::find(offered.begin(), offered.end(), "ECDHE-RSA-CHACHA20-POLY1305"), offered.end());
}

TEST_F(SslIOHandlerTest, Tls10OnlyWhenAsked) {
  // At higher security levels OpenSSL can turn TLS 1.0 down itself. Level 0 makes the server
  // willing, so that the refusal in the first half comes from the handler's default protocols.
  const std::vector<std::string> tls10{"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"};
  std::unique_ptr<TSSLOptions> options = TrustingOptions();
  {
    TRevServer server(tls10);
    TSSLIOHandler handler;
    std::unique_ptr<TCRVioHandler> vio = Open(handler, server.Port(), *options);
    // The kind of exception is left open, since the test is about the missing common version and
    // not about how the failure is reported.
    EXPECT_ANY_THROW(vio->SetIsSecure(true));
  }
  TRevServer server(tls10);
  TSSLIOHandler handler;
  // Replaces the whole default set, so TLS 1.2 and 1.3 are named again. The server speaks TLS 1.0
  // alone, which OpenSSL logs as "TLSv1".
  handler.SetProtocols(TKqSSLProtocols{spTls1, spTls12, spTls13});
  std::unique_ptr<TCRVioHandler> vio = Open(handler, server.Port(), *options);
  vio->SetIsSecure(true);
  EXPECT_EQ(RoundTrip(*vio, "old"), "dlo\n");
  EXPECT_EQ(server.LogLine("Protocol version: "), "TLSv1");
}

// s_server that requires a client certificate issued by the wallet's CA
// and names that CA in its request. A client that names no certificate (a
// wallet) picks one the server's CA names accept: TLS 1.2 carries them in
// the request itself, TLS 1.3 in its certificate_authorities.
std::vector<std::string> RequireClientCertificate(const std::string& Version) {
  // The capital -Verify makes the client certificate mandatory, where -verify would merely ask for
  // one. -verify_return_error turns a failed check into a failed handshake; without it s_server
  // reports the error and carries on, and a wrong certificate would go unnoticed.
  return {Version, "-Verify", "1", "-verify_return_error", "-CAfile", TSslTestFiles::Get().Path("ca.pem")};
}

TEST_F(SslIOHandlerTest, ClientCertificateFromOptionFiles) {
  const auto& files = TSslTestFiles::Get();
  TRevServer server(RequireClientCertificate("-tls1_3"));
  TSSLIOHandler handler;
  std::unique_ptr<TSSLOptions> options = TrustingOptions();
  options->Cert = files.Path("client.pem");
  options->Key = files.Path("client.key");
  options->TrustSelfSignedCertificate = true;
  std::unique_ptr<TCRVioHandler> vio = Open(handler, server.Port(), *options);

  // The handle has already loaded the files when Open returns, so the client's storage and names
  // are checked here before any handshake.
  TSSLIOHandle& handle = HandleOf(*vio);
  TKqSSLClient& client = handle.Client();
  ASSERT_NE(handle.OwnedStorage(), nullptr);
  EXPECT_TRUE(handle.OwnedStorage()->IsMemoryStorage());
  // The CA file and the client certificate end up in the same storage, and these two names are
  // what tells the client which entry plays which part.
  EXPECT_EQ(client.GetCACertName(), "cacert1");
  EXPECT_EQ(client.GetCertName(), "cert2");
  TKqCertificateList* list = client.GetStorage()->GetCertificates();
  ASSERT_EQ(list->GetCount(), 2);
  // The key comes from a file of its own. It must have been joined to the certificate, because a
  // client certificate without its private key cannot sign the handshake.
  EXPECT_TRUE(static_cast<TKqCertificate*>(list->FindItem("cert2"))->GetKey()->GetIsPrivate());
  // Of these three flags the options set just TrustSelfSignedCertificate. The other two must stay
  // off, as either would loosen the check of the server.
  EXPECT_FALSE(client.GetSecurityOptions().IgnoreServerCertificateInsecurity);
  EXPECT_TRUE(client.GetSecurityOptions().TrustSelfSignedCertificate);
  EXPECT_FALSE(client.GetSecurityOptions().TrustServerCertificate);

  vio->SetIsSecure(true);
  EXPECT_EQ(RoundTrip(*vio, "mtls"), "sltm\n");
  EXPECT_NE(server.Log().find("CN = client"), std::string::npos) << server.Log();
}

TEST_F(SslIOHandlerTest, ClientCertificateFromWalletOrStorage) {
  const auto& files = TSslTestFiles::Get();
  // An empty WalletPath selects the handler's own storage; the branch below tests for that.
  struct Case {
    const char* Name;
    std::string WalletPath;
  } cases[] = {
      {"modern wallet", files.Path("modern.sso")},
      {"legacy wallet", files.Path("legacy.sso")},
      {"handler storage", std::string()},
      // A second connect reuses the CA entry the first added.
      {"handler storage again", std::string()},
  };
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    // The handler's storage, which a wallet path overrides.
    TKqMemoryStorage storage;
    {
      // Built anew for each version, so the count after the cases starts from this single entry.
      // The item name set here has to match the handler's CertName, by which the client finds the
      // certificate.
      auto certificate = std::make_unique<TKqCertificate>();
      certificate->ImportFromFile(files.Path("client.pem"));
      certificate->GetKey()->ImportFromFile(files.Path("client.key"), "");
      certificate->SetItemName("mine");
      storage.GetCertificates()->Add(std::move(certificate), true);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + " " + version);
      TRevServer server(RequireClientCertificate(version));
      TSSLIOHandler handler;
      handler.SetStorage(&storage);
      // Set in the wallet cases as well, where it must not carry over: the client's certificate
      // name is then empty, and the choice is left to the CA names the server sends.
      handler.CertName = "mine";
      std::unique_ptr<TSSLOptions> options = TrustingOptions();
      options->WalletPath = c.WalletPath;
      std::unique_ptr<TCRVioHandler> vio = Open(handler, server.Port(), *options);
      TKqSSLClient& client = HandleOf(*vio).Client();
      if (c.WalletPath.empty()) {
        EXPECT_EQ(client.GetStorage(), &storage);
        EXPECT_EQ(client.GetCertName(), "mine");
      } else {
        EXPECT_NE(dynamic_cast<TSsoFileStorage*>(client.GetStorage()), nullptr);
        EXPECT_EQ(client.GetCertName(), "");
      }
      // Just the prefix is compared, because the same check serves the wallets and the handler's
      // storage.
      EXPECT_EQ(client.GetCACertName().rfind("cacert", 0), 0u) << client.GetCACertName();
      vio->SetIsSecure(true);
      EXPECT_EQ(RoundTrip(*vio, "wallet"), "tellaw\n");
      EXPECT_NE(server.Log().find("CN = client"), std::string::npos) << server.Log();
    }
    // "mine" and the one CA entry both handler-storage connects used.
    EXPECT_EQ(storage.GetCertificates()->GetCount(), 2);
  }
}

TEST_F(SslIOHandlerTest, StorageAndInnerHandlerAreWatched) {
  TSSLIOHandler handler;
  {
    // Destroyed before the handler, with no SetStorage(nullptr) in between. The handler has to
    // learn of it and clear its pointer, or it would be left dangling. The inner handler below is
    // held to the same rule.
    TKqMemoryStorage storage;
    handler.SetStorage(&storage);
    EXPECT_EQ(handler.Storage(), &storage);
  }
  EXPECT_EQ(handler.Storage(), nullptr);
  {
    TSSLIOHandler inner;
    handler.SetInternalIOHandler(&inner);
    EXPECT_EQ(handler.GetInternalIOHandler(), &inner);
  }
  EXPECT_EQ(handler.GetInternalIOHandler(), nullptr);
}

// An inner handler that carries the bytes over plain TCP, as an SSH
// tunnel's channel would; one that fails to connect.
class TTcpHandle final : public TObject {
 public:
  std::unique_ptr<TCRVioTcp> Vio;
};

class TTcpInnerHandler : public TCRIOHandler {
 public:
  bool Fail = false;
  int Connects = 0;
  // Ignores the HTTP, proxy, TLS and SSH options and opens plain TCP. The handle returned belongs
  // to the caller, who passes it back as a raw pointer to the other methods.
  std::unique_ptr<TObject> Connect(const std::string& Hostname, int32_t Port, const THttpOptions*,
                                   const TProxyOptions*, const TSSLOptions*, const TSSHOptions*,
                                   TIPVersion IPVersion) override {
    // Counted before the Fail check, so a refused attempt counts too.
    ++Connects;
    if (Fail) throw SocketException("tunnel refused", -1);
    auto handle = std::make_unique<TTcpHandle>();
    handle->Vio = std::make_unique<TCRVioTcp>(nullptr, std::string(), Hostname, Port, IPVersion);
    handle->Vio->Connect();
    return handle;
  }
  // Closes the connection but does not free the handle, which stays with its owner.
  void Disconnect(TObject* Handle) override { Of(Handle).Close(); }
  int32_t ReadNoWait(TObject* Handle, uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    return Of(Handle).ReadNoWait(Buffer, Offset, Count);
  }
  int32_t Write(TObject* Handle, const uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    return Of(Handle).Write(Buffer, Offset, Count);
  }
  bool WaitForData(TObject* Handle, int32_t Timeout) override { return Of(Handle).WaitForData(Timeout); }
  int32_t GetTimeout(TObject* Handle) override { return Of(Handle).GetTimeout(); }
  void SetTimeout(TObject* Handle, int32_t Value) override { Of(Handle).SetTimeout(Value); }

 private:
  // The cast is unchecked: Handle must be one that this class's Connect returned.
  static TCRVioTcp& Of(TObject* Handle) { return *static_cast<TTcpHandle*>(Handle)->Vio; }
};

TEST_F(SslIOHandlerTest, TlsOverAnInnerHandler) {
  TRevServer server({"-tls1_3"});
  TTcpInnerHandler inner;
  TSSLIOHandler handler;
  handler.SetInternalIOHandler(&inner);
  std::unique_ptr<TSSLOptions> options = TrustingOptions();
  std::unique_ptr<TCRVioHandler> vio = Open(handler, server.Port(), *options);
  // Shows that the TLS handler went through the inner handler, once, instead of opening a socket
  // of its own.
  EXPECT_EQ(inner.Connects, 1);
  ASSERT_NE(HandleOf(*vio).InnerTransport(), nullptr);
  vio->SetIsSecure(true);
  EXPECT_EQ(RoundTrip(*vio, "tunnel"), "lennut\n");
  EXPECT_EQ(server.LogLine("Protocol version: "), "TLSv1.3");
  vio->Close();
  // Close releases the inner transport while the handle itself remains. The handler keeps its
  // inner handler, so it can connect through it again, as the next step does.
  EXPECT_EQ(HandleOf(*vio).InnerTransport(), nullptr);
  EXPECT_EQ(handler.GetInternalIOHandler(), &inner);

  inner.Fail = true;
  // The inner handler's exception must arrive with its own type, so that a caller can tell a
  // refused tunnel from a TLS failure.
  EXPECT_THROW(Open(handler, server.Port(), *options), SocketException);
  // Unlike a normal Close, a failed connect makes the handler let go of the inner handler,
  // although that object still exists.
  EXPECT_EQ(handler.GetInternalIOHandler(), nullptr);
}

// The CA and server signed with SHA-1 (s_server needs security level 0 to
// serve them): a named CA file alone refuses the chain; the TLS options'
// IgnoreServerCertificateInsecurity, which passes SHA-1 signatures, lets it
// through.
TEST_F(SslIOHandlerTest, NamedCaStillRefusesSha1SignedChain) {
  const auto& files = TSslTestFiles::Get();
  for (bool ignoreInsecurity : {false, true}) {
    SCOPED_TRACE(ignoreInsecurity);
    TRevServer server({"-tls1_2", "-cipher", "DEFAULT:@SECLEVEL=0"}, files.Path("sha1server.pem"),
                      files.Path("sha1server.key"), std::string());
    TSSLIOHandler handler;
    TSSLOptions options;
    // The CA is named in both rounds, so the flag is the single difference between the refused and
    // the accepted handshake.
    options.CA = files.Path("sha1ca.pem");
    options.IgnoreServerCertificateInsecurity = ignoreInsecurity;
    std::unique_ptr<TCRVioHandler> vio = Open(handler, server.Port(), options);
    EXPECT_EQ(HandleOf(*vio).Client().GetSecurityOptions().IgnoreServerCertificateInsecurity, ignoreInsecurity);
    if (ignoreInsecurity) {
      vio->SetIsSecure(true);
      EXPECT_EQ(RoundTrip(*vio, "sha1"), "1ahs\n");
      continue;
    }
    try {
      vio->SetIsSecure(true);
      ADD_FAILURE() << "a SHA-1 chain was accepted";
    } catch (const EKqError& e) {
      EXPECT_EQ(e.ErrorCode, seInsecureSignature) << e.what();
    }
  }
}

// The server certificate of the test files (subject CN=localhost, O=Org,
// ST=Bay) against an expected subject: a match connects, a mismatch fails
// the switch, and the handler's own event sees the certificate after the
// check, with the handler as Sender.
TEST_F(SslIOHandlerTest, ExpectedSubjectDecidesTheHandshake) {
  const auto& files = TSslTestFiles::Get();
  // The second subject has the right CN and O but leaves out ST. It must be refused, so matching
  // some of the attributes is not enough.
  struct Case {
    const char* Expected;
    bool Accepted;
  } cases[] = {{"ST=Bay, CN=localhost, O=Org", true}, {"CN=localhost, O=Org", false}, {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Expected);
    TRevServer server({"-tls1_3"}, files.Path("server.pem"), files.Path("server.key"), std::string());
    TSSLIOHandler handler;
    TObject* sender = nullptr;
    bool sawMismatch = false;
    // Records what it sees and leaves Errors as it is, so the outcome stays that of the check
    // itself. The captured locals are new in each round, so a value from one case cannot satisfy
    // the next.
    handler.OnServerCertificateValidation = [&](TObject* Sender, TKqCertificate*, TKqCertificateList*,
                                                TKqCertificateStatusSet& Errors) {
      sender = Sender;
      sawMismatch = Errors.Contains(csInvalidSubjectName);
    };
    TSSLOptions options;
    options.CA = files.Path("ca.pem");
    options.ServerCertDN = c.Expected;
    std::unique_ptr<TCRVioHandler> vio = Open(handler, server.Port(), options);
    if (c.Accepted) {
      vio->SetIsSecure(true);
      EXPECT_EQ(RoundTrip(*vio, "dn"), "nd\n");
    } else {
      try {
        vio->SetIsSecure(true);
        ADD_FAILURE() << "a subject other than the expected one was accepted";
      } catch (const EKqError& e) {
        EXPECT_EQ(e.ErrorCode, seInvalidSubjectName) << e.what();
      }
    }
    // Checked after both branches because the event must fire for a refused certificate as well.
    // For "CN=localhost, O=Org" sawMismatch is true and the handshake fails; for the accepted
    // subjects it is false.
    EXPECT_EQ(sender, &handler);
    EXPECT_EQ(sawMismatch, !c.Accepted);
  }
}

// The database path: the handler opens the transport and nothing switches
// it secure, so the bytes reach an echo server as they are and nothing
// claims TLS.
TEST_F(SslIOHandlerTest, UnswitchedConnectionIsPlainAndSaysSo) {
  const int port = tlspeer::FreePort();
  // Serves a single connection and ends when the client closes it. Unlike s_server it returns the
  // bytes in their original order.
  tlspeer::PeerProcess echo({"/usr/bin/python3", "-c",
                             "import socket,sys\n"
                             "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                             "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(1); c,_=s.accept()\n"
                             "while True:\n d=c.recv(4096)\n if not d: break\n c.sendall(d)\n",
                             std::to_string(port)},
                            tlspeer::ScratchPath() + "/plain-" + std::to_string(port) + ".log");
  ASSERT_TRUE(echo.WaitListening(port)) << echo.Log();
  // Created by name through the registry, so this also exercises the registration made in
  // SetUpTestSuite.
  std::unique_ptr<TCRIOHandler> handler = TCRIOHandlerUtils::CreateHandler("ssl");
  std::unique_ptr<TSSLOptions> options = TrustingOptions();
  TCRVioHandler vio("localhost", port, handler.get(), nullptr, nullptr, options.get(), nullptr, ivIPv4);
  vio.Connect();
  // Had a handshake begun, the server would have echoed the ClientHello instead of this text. The
  // options have Enabled set, so the plain reply also shows that the flag alone does not secure
  // the connection.
  EXPECT_EQ(RoundTrip(vio, "\x12\x01plain"), "\x12\x01plain\n");
  EXPECT_FALSE(vio.GetIsSecure());
  EXPECT_FALSE(static_cast<TSSLIOHandler&>(*handler).IsCurrentSecure());
}

}  // namespace
}  // namespace tavrin
