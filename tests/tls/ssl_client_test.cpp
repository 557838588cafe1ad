// The TLS client component: its defaults and refusals, the TLS settings its
// secure switch builds (time-outs, names, sessions), copies between
// clients and from client options, and, against real servers, the same
// component end to end: openssl s_server, nginx and a Python ssl server,
// directly and through tinyproxy (HTTP CONNECT) and microsocks (SOCKS5);
// the server_name sent (Python's sni_callback) and the name checked; the
// default offer read from s_server -trace; session resumption ("Reused" on
// the s_server -www page); the client certificate picked by the server's
// acceptable CAs; a server certificate revoked by a list downloaded from a
// loopback HTTP server; and OnAsyncReceive in each call mode.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/kq_errors.h"
#include "base/rtl_threads.h"
#include "crypto/crypto_library.h"
#include "pki/keys/kq_key_unit.h"
#include "pki/pki_library.h"
#include "pki/storage/kq_file_storage.h"
#include "pki/storage/kq_memory_storage.h"
#include "pki/x509/kq_certificate.h"
#include "scratch_dir.h"
#include "source_dir.h"
#include "tls/secure_connection_base.h"
#include "tls/ssl_client.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls/tls_session.h"
#include "tls_client_fixture.h"
#include "tls_peer.h"
#include "tls_test_util.h"
#include "vio/vio_tcp.h"

namespace tavrin {
namespace {

using tlspeer::KeyKind;
using tlspeer::OpenSslServer;
using tlspeer::PeerProcess;
using tlstest::ExpectKqCode;
using tlstest::ExpectKqError;

// Handed to ExpectKqError together with seClientOpened, so the tests tie down the wording as well
// as the code. A reworded message in the component has to be changed here too.
constexpr const char* kOpenText = "Changing an option is not allowed when the client is open";
constexpr const char* kClosedText = "Changing an option is not allowed when the client is closed";

// The script StartHttps runs for ServerKind::Python. It gets the word "https", the port, a
// certificate chain file and the leaf's key file, in that order.
std::string PeerScript() { return testing::SourceDir() + "/tests/tls/ssl_client_peer.py"; }

// Reads the whole file in one go. A file that cannot be opened gives an empty string here and no
// error.
std::string FileText(const std::string& Path) {
  std::ifstream in(Path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Until Done holds (at most 30 seconds), the main thread's synchronise
// queue served meanwhile; whether it did.
template <class F>
bool PumpUntil(F&& Done) {
  // 3000 rounds of at most 10 ms make the 30 seconds. Handlers that are queued for the main thread
  // run inside CheckSynchronize, so a plain sleep here would leave them waiting. Done is asked
  // once more after the loop, which lets a change made in the last round still count.
  for (int i = 0; i < 3000 && !Done(); ++i) TThread::CheckSynchronize(10);
  return Done();
}

// Loads the certificate alone. For the leaf files this means no private key comes with it, which
// ConnectRefusals and ClientCertificateByAcceptableCA depend on; a leaf with its key comes from
// tlspeer::LeafWithKey instead.
std::unique_ptr<TKqCertificate> LoadCertificate(const std::string& File) {
  auto certificate = std::make_unique<TKqCertificate>();
  certificate->ImportFromFile(File);
  return certificate;
}

// Expects one Write call to take the whole text. A short count is a non-fatal failure, but an
// exception from Write passes through to the caller, and AsyncReceiveErrorThreads catches it
// there.
void WriteText(TKqSSLClient& C, const std::string& Text) {
  const TBytes bytes(Text.begin(), Text.end());
  EXPECT_EQ(C.Write(bytes, 0, static_cast<int32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
}

// One HTTP/1.0 GET and everything the server sends until it closes.
std::string HttpGet(TKqSSLClient& C) {
  // HTTP/1.0 without keep-alive makes the server close after its answer, and that close is what
  // ends the reading loop below.
  WriteText(C, "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n");
  std::string page;
  uint8_t buffer[4096];
  try {
    // The loop ends when nothing comes for 15 seconds, when a read gives no bytes, or when the
    // connection raises an error. In each case the text collected so far is returned, so a cut-off
    // page shows up as a missing marker in the caller's check.
    while (C.WaitForData(15000)) {
      const int32_t n = C.ReadNoWait(buffer, sizeof buffer);
      if (n <= 0) break;
      page.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    }
  } catch (const Exception&) {
    // A server that closes without close_notify ends the page this way.
  }
  return page;
}

// The kinds come in list order, so comparing the result with an expected vector checks the order
// of the extensions as well as their presence.
std::vector<TTLSExtensionType> Kinds(const TTLSHelloExtensions& List) {
  std::vector<TTLSExtensionType> kinds;
  for (int i = 0; i < List.Count(); ++i) kinds.push_back(List.Items(i)->GetExtensionType());
  return kinds;
}

// Reads the client's own extension list, not what went over the wire; the two differ for an
// address, which stays in the list but is not sent. Without a server_name extension the result is
// empty.
std::vector<std::string> ServerNames(TKqSSLClient& C) {
  std::vector<std::string> names;
  if (const auto* e = C.ClientHelloExtensions().Find<TTLSServerNameExtension>())
    for (int i = 0; i < e->ServerNames.Count(); ++i) names.push_back(e->ServerNames.Strings(i));
  return names;
}

// s_server's arguments with the intermediate sent after the leaf.
std::vector<std::string> Chained(std::vector<std::string> Args, KeyKind Kind = KeyKind::Rsa) {
  // The clients here trust just the root, so the server has to supply the intermediate for a path
  // from the leaf to be built. The switch goes after the caller's arguments, which keep their
  // order.
  Args.insert(Args.end(), {"-cert_chain", tlspeer::Certificates(Kind).IntermediateCert});
  return Args;
}

class SslClientTest : public ::testing::Test {
 protected:
  // Runs before each test, so the three start calls are repeated many times in one process and
  // have to tolerate that.
  void SetUp() override {
    CryptoLibraryStart();
    PkiLibraryStart();
    TlsLibraryStart();
  }

  // The name must be set before the move, because Certificate is null afterwards. Tests later find
  // the entry by this name, through SetCertName, SetCACertName or FindCertificate.
  void Store(const std::string& Name, std::unique_ptr<TKqCertificate> Certificate) {
    Certificate->SetItemName(Name);
    Storage.GetCertificates()->Add(std::move(Certificate), true);
  }

  // A client of Host:Port trusting the RSA test root (stored as "root").
  std::unique_ptr<TKqSSLClient> Client(int Port, const std::string& Host = "localhost") {
    // The root is loaded for the first client of a test and found by name for the later ones, so a
    // test that makes two clients does not store it twice.
    if (!Storage.GetCertificates()->FindCertificate("root"))
      Store("root", LoadCertificate(tlspeer::Certificates(KeyKind::Rsa).RootCert));
    auto c = std::make_unique<TKqSSLClient>();
    c->SetHostName(Host);
    c->SetPort(Port);
    c->SetTimeout(15);
    // The client gets a plain pointer to the fixture's storage. That holds because clients are
    // locals of the test body and are gone before the fixture's members are destroyed.
    c->SetStorage(&Storage);
    c->SetCACertName("root");
    return c;
  }

  // Connected and secure, or a test failure.
  static void Open(TKqSSLClient& C) {
    // The ASSERT macros need a function returning void and leave just this function. After a fatal
    // failure here the calling test goes on with its next statement.
    C.Connect();
    ASSERT_TRUE(C.GetConnected());
    C.SetIsSecure(true);
    ASSERT_TRUE(C.GetIsSecure());
  }

  // A client over data events whose handshake ends at the first read: what
  // the secure switch hands the connection can then be read back.
  static void SwitchOverDeadEvents(TKqSSLClient& C, TBytes* Sent = nullptr) {
    // The first read throws, which makes SetIsSecure throw in turn, but by then the ClientHello
    // has been written and Connection() holds the options it was built from. Callers read both
    // after this returns.
    C.UseDataEvents([](uint8_t*, int32_t, int32_t) -> int32_t { throw Exception("no peer here"); },
                    [Sent](const uint8_t* Buffer, int32_t Offset, int32_t Count) {
                      // Appends, so a hello written in several pieces is still collected whole.
                      // With Sent null the bytes are dropped.
                      if (Sent) Sent->insert(Sent->end(), Buffer + Offset, Buffer + Offset + Count);
                    });
    EXPECT_THROW(C.SetIsSecure(true), Exception);
  }

  // Shared by the clients of one test and new for the next one, since gtest builds a fixture
  // object per test.
  TKqMemoryStorage Storage;
};

// ---------------------------------------------------------------------------
// Without a peer

TEST_F(SslClientTest, FreshClientDefaults) {
  TKqSSLClient c;
  EXPECT_TRUE(c.GetProtocols() == (TKqSSLProtocols{spTls12, spTls13}));
  EXPECT_TRUE(TKqSSLCipherSuites::IsDefault(c.GetCipherSuites()));
  EXPECT_EQ(c.GetMinDHEKeyLength(), 2048u);
  EXPECT_EQ(c.GetTimeout(), 30);
  EXPECT_EQ(c.GetPort(), 0);
  EXPECT_EQ(c.GetIPVersion(), ivIPv4);
  EXPECT_EQ(c.GetCompression(), csNone);
  EXPECT_EQ(c.GetEventsCallMode(), ecAsynchronous);
  EXPECT_TRUE(c.GetAsyncMode());
  EXPECT_EQ(c.Connection(), nullptr);
  // Compares addresses, not values: the HTTP tunnel must use the very proxy options object of the
  // client, so that a proxy set on the client also counts for the tunnel.
  EXPECT_EQ(&c.GetHttpOptions().GetProxyOptions(), &c.GetProxyOptions());

  const TKqSSLSecurityOptions& s = c.GetSecurityOptions();
  EXPECT_TRUE(s.AllowLoadCRLByHttp);
  // Everything that would loosen the certificate check starts switched off, together with
  // client-initiated renegotiation. The flags are copied into the list, so a failure does not tell
  // which one was set.
  for (bool flag : {s.DisableCRLValidation, s.IgnoreServerCertificateConstraints, s.IgnoreServerCertificateInsecurity,
                    s.IgnoreServerCertificateValidity, s.TrustSelfSignedCertificate, s.TrustServerCertificate,
                    s.TrustStorageCertificates, s.UseClientInitiatedRenegotiation})
    EXPECT_FALSE(flag);
  EXPECT_TRUE(s.ServerName.empty());

  TKqSSLClientOptions options;
  EXPECT_TRUE(options.Protocols == (TKqSSLProtocols{spTls12, spTls13}));
  EXPECT_TRUE(TKqSSLCipherSuites::IsDefault(options.CipherSuites()));
  EXPECT_EQ(options.Extensions().Count(), 0);
  EXPECT_TRUE(options.AllowLoadCRLByHttp);

  // Security options work on an owner's extension list, and building them without an owner is
  // refused at once.
  EXPECT_THROW(TKqSSLSecurityOptions(nullptr), EKqError);
}

TEST_F(SslClientTest, ExtensionSwitchesEditTheHelloList) {
  TKqSSLClient c;
  TKqSSLSecurityOptions& s = c.GetSecurityOptions();
  TTLSHelloExtensions& hello = c.ClientHelloExtensions();
  using Kindlist = std::vector<TTLSExtensionType>;
  // This is the default order of the list. A switch that is turned on later appends its extension
  // at the end, which the session ticket shows below.
  EXPECT_EQ(Kinds(hello), (Kindlist{etExtendedMasterSecret, etRenegotiationIndication, etSignatureAlgorithms}));
  EXPECT_TRUE(s.GetUseExtendedMasterSecret() && s.GetUseSecureRenegotiation() &&
              s.GetUseSignatureAlgorithmsExtension());
  EXPECT_FALSE(s.GetUseSecureSessionResumption());

  s.SetUseSecureSessionResumption(true);
  EXPECT_EQ(Kinds(hello),
            (Kindlist{etExtendedMasterSecret, etRenegotiationIndication, etSignatureAlgorithms, etSessionTicket}));
  s.SetUseSecureSessionResumption(true);  // already there: not twice
  EXPECT_EQ(hello.Count(), 4);

  s.SetUseExtendedMasterSecret(false);
  s.SetUseSecureRenegotiation(false);
  s.SetUseSignatureAlgorithmsExtension(false);
  EXPECT_EQ(Kinds(hello), (Kindlist{etSessionTicket}));

  // signature_algorithms_cert counts as the signature switch.
  hello.Add(TTLSSignatureAlgorithmsCertExtension::CreateDefault());
  EXPECT_TRUE(s.GetUseSignatureAlgorithmsExtension());
  // Taken out again so that the next switch-on starts with neither signature extension present;
  // otherwise the switch would already read as on and the default list would not be tested.
  hello.Remove<TTLSSignatureAlgorithmsCertExtension>();
  // Switched on again, the list gets the default schemes, not an empty one.
  s.SetUseSignatureAlgorithmsExtension(true);
  const auto* signatures = hello.Find<TTLSSignatureAlgorithmsExtension>();
  ASSERT_NE(signatures, nullptr);
  // The expected number comes from a newly made default, so a change of the default schemes needs
  // no edit here. The check for more than zero rules out that both lists are empty.
  auto fresh = TTLSSignatureAlgorithmsExtension::CreateDefault();
  EXPECT_EQ(signatures->Count(), fresh->Count());
  EXPECT_GT(signatures->Count(), 0);
}

// Setup spoils one setting of a client that is otherwise ready to connect. Code and Text are what
// Connect must then raise.
struct RefusalCase {
  const char* Name;
  std::function<void(TKqSSLClient&, TKqMemoryStorage&)> Setup;
  TKqErrorCode Code;
  const char* Text;
};

// A connect that its settings refuse leaves no connection and does not
// reach AfterConnect.
TEST_F(SslClientTest, ConnectRefusals) {
  const RefusalCase cases[] = {
      {"NoHost", [](TKqSSLClient& c, TKqMemoryStorage&) { c.SetHostName("  "); }, seWrongHostname,
       "Wrong host name"},
      {"PortZero", [](TKqSSLClient& c, TKqMemoryStorage&) { c.SetPort(0); }, seWrongPort, "Wrong port number"},
      {"PortBeyond16Bits", [](TKqSSLClient& c, TKqMemoryStorage&) { c.SetPort(65536); }, seWrongPort,
       "Wrong port number"},
      {"CertNameWithoutStorage",
       [](TKqSSLClient& c, TKqMemoryStorage&) {
         // The CA name is cleared so that the client certificate's name is the one setting left
         // that needs a storage. The next case does the reverse and keeps the CA name from Client.
         c.SetStorage(nullptr);
         c.SetCACertName("");
         c.SetCertName("me");
       },
       seStorageNoSet, "Storage is no set"},
      {"CACertNameWithoutStorage", [](TKqSSLClient& c, TKqMemoryStorage&) { c.SetStorage(nullptr); },
       seStorageNoSet, "Storage is no set"},
      {"CertificateWithoutKey",
       [](TKqSSLClient& c, TKqMemoryStorage& s) {
         // The certificate is found by its name, so the refusal is about the missing key and not
         // about an unknown name.
         auto leaf = LoadCertificate(tlspeer::Certificates(KeyKind::Rsa).LeafCert);
         leaf->SetItemName("nokey");
         s.GetCertificates()->Add(std::move(leaf), true);
         c.SetCertName("nokey");
       },
       seCertificateMustBePrivate, "If a certificate is specified, it must have a private key"},
  };
  for (const RefusalCase& rc : cases) {
    SCOPED_TRACE(rc.Name);
    // Nothing is started on this port, so each error has to come from the settings and not from
    // the network. A new client per case keeps one spoiled setting out of the next case.
    auto c = Client(tlspeer::FreePort());
    int before = 0, after = 0;
    c->BeforeConnect = [&](TObject* Sender) {
      EXPECT_EQ(Sender, c.get());
      ++before;
    };
    c->AfterConnect = [&](TObject*) { ++after; };
    rc.Setup(*c, Storage);
    ExpectKqError([&] { c->Connect(); }, rc.Code, rc.Text);
    EXPECT_EQ(c->Connection(), nullptr);
    EXPECT_FALSE(c->GetConnected());
    // BeforeConnect runs even for a connect that is then refused, exactly once, while AfterConnect
    // stays silent. A handler therefore cannot take BeforeConnect as a sign that the settings were
    // accepted.
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 0);
  }
}

// A closed client refuses the secure switch and otherwise gives nothing.
TEST_F(SslClientTest, ClosedClientIsQuiet) {
  TKqSSLClient c;
  ExpectKqError([&] { c.SetIsSecure(true); }, seClientClosed, kClosedText);
  TBytes bytes(8);
  // On a closed client reads and writes with a valid range return 0 and raise nothing. Code that
  // loops until a read gives 0 thus simply ends.
  EXPECT_EQ(c.Read(bytes, 0, 8), 0);
  EXPECT_EQ(c.ReadNoWait(bytes, 0, 8), 0);
  EXPECT_EQ(c.Write(bytes, 0, 8), 0);
  EXPECT_FALSE(c.WaitForData(10));
  EXPECT_EQ(c.GetAvailableCount(), 0);
  EXPECT_EQ(c.GetRemoteAddress(), "");
  EXPECT_EQ(c.GetLocalPort(), 0);
  EXPECT_FALSE(c.SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, 1));
  EXPECT_EQ(c.GetLastException(), nullptr);
  EXPECT_EQ(c.GetSessionInfo(), nullptr);
  c.Renegotiate();  // nothing to renegotiate
  c.Disconnect();
  // A range outside the bytes is refused before anything else.
  ExpectKqCode([&] { c.Read(bytes, 4, 5); }, seInvalidInputArgs);
  // The first range ends at 4 + 5 = 9, one past the 8 bytes; this one starts before them. Both are
  // refused even though the client is closed and would otherwise have answered 0.
  ExpectKqCode([&] { c.Write(bytes, -1, 2); }, seInvalidInputArgs);
}

// Timeout is given to the client in seconds and Milliseconds is what the connection must receive.
// An empty ServerName leaves HostName as the name to check.
struct SwitchCase {
  const char* Name;
  int32_t Timeout;
  const char* HostName;
  const char* ServerName;
  uint32_t Milliseconds;
  const char* Checked;  // the name the certificate is checked against
};

// What the secure switch hands the connection, read back after a
// handshake that had no peer.
TEST_F(SslClientTest, SecureSwitchBuildsTheTlsSettings) {
  // The limit is 0x7FFFFFFF = 2147483647 ms. 2147483 s gives 2147483000 ms and still fits, while
  // 2147484 s would give 2147484000 ms and is cut to the limit. A time-out of 0 means no limit and
  // becomes the same largest value.
  const SwitchCase cases[] = {
      {"NoLimit", 0, "db.example", "", 0x7FFFFFFFu, "db.example"},
      {"Seconds", 45, "db.example", "", 45000u, "db.example"},
      {"LargestInMilliseconds", 2147483, "db.example", "", 2147483000u, "db.example"},
      {"BeyondMilliseconds", 2147484, "db.example", "", 0x7FFFFFFFu, "db.example"},
      {"ServerNameWins", 30, "10.1.2.3", "sql.example", 30000u, "sql.example"},
      {"IpLiteralHost", 30, "10.1.2.3", "", 30000u, "10.1.2.3"},
  };
  // Port 1 is a filler: UseDataEvents takes the place of a TCP connect, so no socket is opened to
  // it.
  auto c = Client(1);
  Store("leaf", tlspeer::LeafWithKey(KeyKind::Rsa));
  for (const SwitchCase& sc : cases) {
    SCOPED_TRACE(sc.Name);
    // The host name cannot be changed on an open client, and the failed handshake of the previous
    // round leaves its connection in place. It has to be closed before the settings of this round
    // go in.
    c->Disconnect();
    c->SetTimeout(sc.Timeout);
    c->SetHostName(sc.HostName);
    c->GetSecurityOptions().ServerName = sc.ServerName;
    TBytes hello;
    SwitchOverDeadEvents(*c, &hello);
    ASSERT_NE(c->Connection(), nullptr);
    const TKqSecurityOptions& o = c->Connection()->Options();
    EXPECT_EQ(o.Timeout, sc.Milliseconds);
    EXPECT_EQ(o.ServerHostName, sc.Checked);
    // The list names only the current host; an IP literal is never sent.
    EXPECT_EQ(ServerNames(*c), std::vector<std::string>{sc.Checked});
    const std::string wire(hello.begin(), hello.end());
    EXPECT_EQ(wire.find(sc.Checked) != std::string::npos, std::string(sc.Checked) != "10.1.2.3");
    // 0x16 is the TLS record type for handshake messages, so the first thing written was a
    // handshake record. An empty capture gives 0 and fails.
    EXPECT_EQ(hello.empty() ? 0 : hello[0], 0x16);

    EXPECT_TRUE(o.Protocols == (TKqSSLProtocols{spTls12, spTls13}));
    TKqSSLCipherAlgorithmArray suites;
    TKqSSLCipherSuites::ToArray(c->GetCipherSuites(), suites);
    EXPECT_EQ(o.CipherAlgorithms, suites);
    EXPECT_EQ(o.MinDHEKeyLength, 2048u);
    // The connection points at the client's own extension lists instead of copies. They must
    // therefore outlive the connection, and what the handshake puts in them is seen through the
    // client.
    EXPECT_EQ(o.ClientHelloExtensions, &c->ClientHelloExtensions());
    EXPECT_EQ(o.ServerHelloExtensions, &c->ServerHelloExtensions());
    // Both flags follow the client's async mode, which is on by default. The second part of the
    // test switches it off and expects both to be off.
    EXPECT_TRUE(o.WaitForReceivedData && o.StartBackgroundReceive);
    EXPECT_FALSE(o.TrustServerCertificate);
    // The CA name has been looked up by now: the connection gets the storage's own certificate
    // object, so the storage must keep it while the connection lives.
    EXPECT_EQ(o.CACertificate, Storage.GetCertificates()->FindCertificate("root"));
    EXPECT_EQ(o.TrustStorage, nullptr);
    EXPECT_TRUE(o.OnCertificateRequest);
    EXPECT_TRUE(o.OnObtainCRL);
    // The connection's handler is filled in just when the client has one. Leaving it empty here
    // shows that no wrapper is installed for a missing handler.
    EXPECT_FALSE(o.OnServerCertificateValidation);
  }

  // The switches that change the handlers and the trust.
  c->GetSecurityOptions().DisableCRLValidation = true;
  c->GetSecurityOptions().TrustStorageCertificates = true;
  c->GetSecurityOptions().TrustSelfSignedCertificate = true;
  TObject* validatedBy = nullptr;
  c->OnServerCertificateValidation = [&](TObject* Sender, TKqCertificate*, TKqCertificateList*,
                                         TKqCertificateStatusSet&) { validatedBy = Sender; };
  // The async mode is refused on an open client, so the last round's connection is closed first.
  c->Disconnect();
  c->SetAsyncMode(false);
  SwitchOverDeadEvents(*c);
  const TKqSecurityOptions& o = c->Connection()->Options();
  EXPECT_FALSE(o.OnObtainCRL);
  EXPECT_EQ(o.TrustStorage, &Storage);
  EXPECT_TRUE(o.TrustSelfSignedCertificate);
  EXPECT_FALSE(o.WaitForReceivedData || o.StartBackgroundReceive);
  ASSERT_TRUE(o.OnServerCertificateValidation);
  TKqCertificateStatusSet errors;
  // The call passes a null sender on purpose. The wrapper the client installed has to replace it
  // with the client itself, which is what a user's handler expects to see.
  o.OnServerCertificateValidation(nullptr, nullptr, nullptr, errors);
  EXPECT_EQ(validatedBy, c.get());
}

// A saved session pins the suite and the version; a TLS 1.2 one carries
// its first ticket in session_ticket.
TEST_F(SslClientTest, SessionSettingsFromASavedSession) {
  TKqSSLSessionInfo saved;
  saved.Protocol = spTls12;
  saved.CipherAlgorithm = caECDHE_RSA_AES_128_GCM_SHA256;
  saved.DisableInsertEmptyFragment = true;
  // 48 bytes is the length of a TLS 1.2 master secret. The value of the bytes does not matter, as
  // this session never reaches a server.
  saved.SetMasterSecret(TBytes(48, 7));
  // Two tickets that differ in their first byte, so the check below can tell which was taken: the
  // one starting with 0xA1, added first.
  for (uint8_t first : {0xA1, 0xB2}) {
    auto ticket = std::make_unique<TKqNewSessionTicket>();
    ticket->Ticket = TBytes{first, 2, 3};
    saved.Tickets().Add(std::move(ticket));
  }
  TKqSSLClient c;
  ExpectKqCode([&] { c.SetSessionInfo(nullptr); }, seInvalidInputArgs);
  c.SetSessionInfo(&saved);
  ASSERT_EQ(c.GetCipherSuites().Count(), 1);
  EXPECT_EQ(c.GetCipherSuites().Items(0)->CipherAlgorithm, caECDHE_RSA_AES_128_GCM_SHA256);
  EXPECT_TRUE(c.GetProtocols() == TKqSSLProtocols{spTls12});
  EXPECT_TRUE(c.GetDisableInsertEmptyFragment());
  // Resumption is off in a new client, so it was SetSessionInfo that switched it on and added the
  // session_ticket extension.
  EXPECT_TRUE(c.GetSecurityOptions().GetUseSecureSessionResumption());
  const auto* ticket = c.ClientHelloExtensions().Find<TTLSSessionTicketExtension>();
  ASSERT_NE(ticket, nullptr);
  EXPECT_EQ(ticket->Ticket, (TBytes{0xA1, 2, 3}));

  // Without session resumption the saved TLS 1.2 session is not offered.
  c.GetSecurityOptions().SetUseSecureSessionResumption(false);
  c.SetHostName("db.example");
  SwitchOverDeadEvents(c);
  // The connection still gets a session object, but an invalid one without the saved master
  // secret. Code that asks whether a session is offered must look at GetValid, not for a null
  // pointer.
  ASSERT_NE(c.Connection()->Options().SessionInfo, nullptr);
  EXPECT_FALSE(c.Connection()->Options().SessionInfo->GetValid());
  EXPECT_TRUE(c.Connection()->Options().SessionInfo->GetMasterSecret().empty());

  TKqSSLSessionInfo tls13;
  tls13.Protocol = spTls13;
  tls13.CipherAlgorithm = caAES_128_GCM_SHA256;
  TKqSSLClient d;
  d.SetSessionInfo(&tls13);
  EXPECT_TRUE(d.GetProtocols() == TKqSSLProtocols{spTls13});
  // TLS 1.3 offers its tickets in pre_shared_key instead of session_ticket, so a 1.3 session must
  // not add that extension.
  EXPECT_EQ(d.ClientHelloExtensions().Find<TTLSSessionTicketExtension>(), nullptr);

  TKqSSLSessionInfo noTickets;
  noTickets.Protocol = spTls12;
  noTickets.CipherAlgorithm = caECDHE_RSA_AES_128_GCM_SHA256;
  TKqSSLClient e;
  e.GetSecurityOptions().SetUseSecureSessionResumption(true);
  // A left-over ticket from earlier use. The session set next has none, and the extension must be
  // emptied; otherwise the hello would offer a ticket that belongs to another session.
  e.ClientHelloExtensions().Find<TTLSSessionTicketExtension>()->Ticket = TBytes{9, 9};
  e.SetSessionInfo(&noTickets);
  EXPECT_TRUE(e.ClientHelloExtensions().Find<TTLSSessionTicketExtension>()->Ticket.empty());

  // A client that was never connected has no session to give. A null source is a different error,
  // seInvalidInputArgs.
  TKqSSLClient fresh;
  ExpectKqCode([&] { e.AssignSessionFrom(nullptr); }, seInvalidInputArgs);
  ExpectKqError([&] { e.AssignSessionFrom(&fresh); }, seSourceConnectionNotSecure,
                "Source connection is not secure");
}

TEST_F(SslClientTest, AssignCopiesSettingsButNotEvents) {
  TKqSSLClient source;
  source.SetBindAddress(" 127.0.0.1 ");
  source.SetHostName("db.example");
  source.SetPort(1433);
  source.SetTimeout(7);
  source.SetIPVersion(ivIPBoth);
  // Emptied first, because a new client's list already holds the defaults. With one suite left,
  // the count on the target proves that its own defaults were replaced and not added to.
  source.GetCipherSuites().Clear();
  source.GetCipherSuites().Add(caAES_256_GCM_SHA384);
  source.SetProtocols(TKqSSLProtocols{spTls13});
  source.SetDisableInsertEmptyFragment(true);
  source.SetDisableCloseSocketOnShutdownAlert(true);
  source.SetMinDHEKeyLength(3072);
  source.SetEventsCallMode(ecDirectly);
  source.SetStorage(&Storage);
  source.SetCertName("me");
  source.SetCACertName("ca");
  source.GetProxyOptions().Hostname = "proxy.example";
  source.GetHttpOptions().Url = "https://tunnel.example/";
  source.GetSecurityOptions().ServerName = "sql.example";
  source.GetSecurityOptions().TrustStorageCertificates = true;
  source.GetSecurityOptions().SetUseSecureSessionResumption(true);
  // The user agent, the async mode and the AfterConnect handler are the three things Assign must
  // leave alone. Each is set to something other than its default, so a copy made by mistake would
  // show at the end of the test.
  source.UserAgent = "agent";
  source.SetAsyncMode(false);
  source.AfterConnect = [](TObject*) {};

  TKqSSLClient target;
  target.Assign(&source);
  EXPECT_EQ(target.GetBindAddress(), "127.0.0.1");
  EXPECT_EQ(target.GetHostName(), "db.example");
  EXPECT_EQ(target.GetPort(), 1433);
  EXPECT_EQ(target.GetTimeout(), 7);
  EXPECT_EQ(target.GetIPVersion(), ivIPBoth);
  ASSERT_EQ(target.GetCipherSuites().Count(), 1);
  EXPECT_EQ(target.GetCipherSuites().Items(0)->CipherAlgorithm, caAES_256_GCM_SHA384);
  EXPECT_TRUE(target.GetProtocols() == TKqSSLProtocols{spTls13});
  EXPECT_TRUE(target.GetDisableInsertEmptyFragment());
  EXPECT_TRUE(target.GetDisableCloseSocketOnShutdownAlert());
  EXPECT_EQ(target.GetMinDHEKeyLength(), 3072u);
  EXPECT_EQ(target.GetEventsCallMode(), ecDirectly);
  EXPECT_EQ(target.GetStorage(), &Storage);
  EXPECT_EQ(target.GetCertName(), "me");
  EXPECT_EQ(target.GetCACertName(), "ca");
  EXPECT_EQ(target.GetProxyOptions().Hostname, "proxy.example");
  EXPECT_EQ(target.GetHttpOptions().Url, "https://tunnel.example/");
  // The tunnel still goes through the target's own proxy options.
  EXPECT_EQ(&target.GetHttpOptions().GetProxyOptions(), &target.GetProxyOptions());
  EXPECT_EQ(target.GetSecurityOptions().ServerName, "sql.example");
  EXPECT_TRUE(target.GetSecurityOptions().TrustStorageCertificates);
  EXPECT_TRUE(target.GetSecurityOptions().GetUseSecureSessionResumption());
  EXPECT_NE(target.ClientHelloExtensions().Find<TTLSSessionTicketExtension>(), nullptr);
  EXPECT_EQ(target.UserAgent, "");
  EXPECT_TRUE(target.GetAsyncMode());
  EXPECT_FALSE(target.AfterConnect);
}

TEST_F(SslClientTest, AssignOptionsAppliesAPortableSet) {
  TKqSSLClientOptions options;
  options.CipherSuites().Clear();
  options.CipherSuites().Add(caECDHE_RSA_AES_256_GCM_SHA384);
  options.Protocols = TKqSSLProtocols{spTls12};
  options.SetStorage(&Storage);
  options.ClientCertificateName = "me";
  options.CACertificateName = "ca";
  options.TrustSelfSignedCertificate = true;
  options.AllowLoadCRLByHttp = false;
  options.ServerName = "sql.example";
  options.UseSecureSessionResumption = true;
  options.DisableInsertEmptyFragment = true;
  options.OnObtainCRL = [](TObject*, const TKqGeneralNames*, bool, TKqCRL*&) {};
  auto alpn = std::make_unique<TTLSApplicationLayerProtocolNegotiationExtension>();
  alpn->Protocols.Add("tds/8.0");
  options.Extensions().Add(std::move(alpn));

  // Options copy whole, the lists as copies.
  TKqSSLClientOptions copy;
  // The client below is set from this copy and not from the original, so a setting lost in either
  // step fails the checks that follow.
  copy.Assign(&options);
  EXPECT_EQ(copy.GetStorage(), &Storage);
  EXPECT_EQ(copy.CipherSuites().Count(), 1);
  ASSERT_EQ(copy.Extensions().Count(), 1);
  // The copy owns its own extension objects. If both lists held the same one, changing or freeing
  // it through one set of options would affect the other.
  EXPECT_NE(copy.Extensions().Items(0), options.Extensions().Items(0));

  TKqSSLClient c;
  ExpectKqCode([&] { c.AssignOptions(nullptr); }, seInvalidInputArgs);
  c.AssignOptions(&copy);
  ASSERT_EQ(c.GetCipherSuites().Count(), 1);
  EXPECT_EQ(c.GetCipherSuites().Items(0)->CipherAlgorithm, caECDHE_RSA_AES_256_GCM_SHA384);
  EXPECT_TRUE(c.GetProtocols() == TKqSSLProtocols{spTls12});
  EXPECT_EQ(c.GetStorage(), &Storage);
  EXPECT_EQ(c.GetCertName(), "me");
  EXPECT_EQ(c.GetCACertName(), "ca");
  EXPECT_TRUE(c.GetSecurityOptions().TrustSelfSignedCertificate);
  EXPECT_FALSE(c.GetSecurityOptions().AllowLoadCRLByHttp);
  EXPECT_EQ(c.GetSecurityOptions().ServerName, "sql.example");
  EXPECT_TRUE(c.GetDisableInsertEmptyFragment());
  // Unlike Assign between clients, which leaves the events behind, AssignOptions does carry the
  // OnObtainCRL handler over.
  EXPECT_TRUE(c.OnObtainCRL);
  // The options' extensions join the client's own.
  const auto* added = c.ClientHelloExtensions().Find<TTLSApplicationLayerProtocolNegotiationExtension>();
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->Protocols.Strings(0), "tds/8.0");
  // The ticket extension stands before the protocol list, so the resumption switch has to be
  // applied before the extensions of the options are appended.
  EXPECT_EQ(Kinds(c.ClientHelloExtensions()),
            (std::vector<TTLSExtensionType>{etExtendedMasterSecret, etRenegotiationIndication, etSignatureAlgorithms,
                                            etSessionTicket, etApplicationLayerProtocolNegotiation}));
}

TEST_F(SslClientTest, FreedStorageIsForgotten) {
  auto storage = std::make_unique<TKqMemoryStorage>();
  TKqSSLClient c;
  TKqSSLClientOptions options;
  c.SetStorage(storage.get());
  options.SetStorage(storage.get());
  // Declared after c and so destroyed before it. By then c has moved back to the first storage and
  // holds no pointer to this one.
  TKqMemoryStorage other;
  c.SetStorage(&other);  // moved: the first storage no longer tells c
  c.SetStorage(storage.get());
  storage.reset();
  // Both the client and the options are told when the storage goes and drop their pointers.
  // Without that they would keep an address of freed memory.
  EXPECT_EQ(c.GetStorage(), nullptr);
  EXPECT_EQ(options.GetStorage(), nullptr);
}

// ---------------------------------------------------------------------------
// Servers and routes

enum class ServerKind { OpenSsl, Nginx, Python };
// The way to the server: straight to its port, or through a proxy that StartProxy runs. Socks5
// means microsocks, HttpConnect means tinyproxy.
enum class Route { Direct, HttpConnect, Socks5 };

// One HTTPS server on a free loopback port serving the RSA leaf chain,
// stopped with the object.
struct HttpsServer {
  int Port = 0;
  std::string Marker;  // in every page it serves
  // StartHttps fills exactly one of these two pointers: OpenSsl for s_server, Process for nginx
  // and Python. Peer relies on that when it picks the process.
  std::unique_ptr<OpenSslServer> OpenSsl;
  std::unique_ptr<PeerProcess> Process;

  PeerProcess& Peer() { return OpenSsl ? OpenSsl->Process() : *Process; }
};

// Chain replaces the certificate chain for nginx and Python; empty means the RSA leaf chain. The
// s_server case does not look at it. In every case the private key is the RSA leaf's, so a chain
// passed here has to match that key.
std::unique_ptr<HttpsServer> StartHttps(ServerKind Kind, const std::string& Chain = "") {
  auto s = std::make_unique<HttpsServer>();
  const tlspeer::CertificateSet& certs = tlspeer::Certificates(KeyKind::Rsa);
  const std::string chain = Chain.empty() ? certs.LeafChain : Chain;
  switch (Kind) {
    case ServerKind::OpenSsl:
      s->OpenSsl = std::make_unique<OpenSslServer>(KeyKind::Rsa, Chained({"-www"}));
      s->Port = s->OpenSsl->Port();
      s->Marker = "Ciphers supported in s_server binary";
      // Returns instead of breaking out, because the check after the switch goes through
      // s->Process, which stays null for s_server.
      return s;
    case ServerKind::Nginx: {
      s->Port = tlspeer::FreePort();
      // The port in the name keeps the folders of several nginx servers apart within one scratch
      // path.
      const std::string dir = tlspeer::ScratchPath() + "/nginx-" + std::to_string(s->Port);
      tlstest::RunOracle("mkdir -p '" + dir + "/www' && printf 'nginx-ok\\n' > '" + dir + "/www/index.html'");
      // The stream is a temporary that closes at the end of this statement, so the file is
      // complete before nginx starts. nginx runs as a single foreground process, which PeerProcess
      // can then stop, and its pid, log and temporary paths all lie in the folder, as the built-in
      // locations may not be writable.
      std::ofstream(dir + "/nginx.conf")
          << "daemon off; master_process off; worker_processes 1;\n"
          << "pid " << dir << "/nginx.pid; error_log " << dir << "/error.log info;\n"
          << "events { worker_connections 64; }\n"
          << "http {\n  access_log " << dir << "/access.log;\n"
          << "  client_body_temp_path " << dir << "/tb; proxy_temp_path " << dir << "/tp; fastcgi_temp_path "
          << dir << "/tf; uwsgi_temp_path " << dir << "/tu; scgi_temp_path " << dir << "/ts;\n"
          << "  server {\n    listen 127.0.0.1:" << s->Port << " ssl;\n"
          << "    ssl_certificate " << chain << "; ssl_certificate_key " << certs.LeafKey << ";\n"
          << "    ssl_protocols TLSv1.2 TLSv1.3;\n    root " << dir << "/www;\n  }\n}\n";
      // The -e switch names the error log even for the time before the configuration is read, so a
      // mistake in that file is logged in the same folder.
      s->Process = std::make_unique<PeerProcess>(
          std::vector<std::string>{"nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"},
          dir + "/nginx.out");
      s->Marker = "nginx-ok";
      break;
    }
    case ServerKind::Python:
      s->Port = tlspeer::FreePort();
      s->Process = std::make_unique<PeerProcess>(
          std::vector<std::string>{"/usr/bin/python3", PeerScript(), "https", std::to_string(s->Port), chain,
                                   certs.LeafKey},
          tlspeer::ScratchPath() + "/https-" + std::to_string(s->Port) + ".log");
      s->Marker = "sni=";
      break;
  }
  // A non-fatal failure: the object is still returned and the test runs on, most likely failing
  // again at its connect. The process's log is printed because it usually tells why the port was
  // not opened.
  if (!s->Process->WaitListening(s->Port)) ADD_FAILURE() << "server did not start:\n" << s->Process->Log();
  return s;
}

// tinyproxy or microsocks on a free loopback port, stopped with the object.
std::unique_ptr<PeerProcess> StartProxy(Route Way, TProxyOptions& Options) {
  // Options is filled in for the caller, who hands it to the client afterwards. The port is chosen
  // first, since the proxy's configuration, its log name and the client all need the same one.
  Options.Port = tlspeer::FreePort();
  Options.Hostname = "127.0.0.1";
  Options.SocksVersion = Way == Route::Socks5 ? svSocks5 : svNoSocks;
  const std::string dir = tlspeer::ScratchPath();
  const std::string port = std::to_string(Options.Port);
  std::unique_ptr<PeerProcess> p;
  if (Way == Route::HttpConnect) {
    const std::string conf = dir + "/tinyproxy-" + port + ".conf";
    std::ofstream(conf) << "User nobody\nGroup nogroup\nPort " << port
                        << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\n"
                           "Allow 127.0.0.1\nDisableViaHeader Yes\n";
    // The -d switch keeps tinyproxy in the foreground; a daemon would leave the process that
    // PeerProcess holds and stops.
    p = std::make_unique<PeerProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf},
                                      dir + "/tinyproxy-" + port + ".log");
  } else {
    p = std::make_unique<PeerProcess>(std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", port},
                                      dir + "/microsocks-" + port + ".log");
  }
  if (!p->WaitListening(Options.Port)) ADD_FAILURE() << "proxy did not start:\n" << p->Log();
  return p;
}

// Name also becomes the gtest case name through the lambda at the instantiation, so it must be
// unique and made of letters and digits.
struct RouteCase {
  const char* Name;
  ServerKind Server;
  Route Way;
};

class SslClientRoutes : public SslClientTest, public ::testing::WithParamInterface<RouteCase> {};

// Through a proxy the host is an address and the name is set apart: the
// certificate is still checked against "localhost", which server_name
// carries.
TEST_P(SslClientRoutes, GetsAPage) {
  const RouteCase& rc = GetParam();
  std::unique_ptr<HttpsServer> server = StartHttps(rc.Server);
  auto c = Client(server->Port, rc.Way == Route::Direct ? "localhost" : "127.0.0.1");
  std::unique_ptr<PeerProcess> proxy;
  if (rc.Way != Route::Direct) {
    TProxyOptions proxyOptions;
    proxy = StartProxy(rc.Way, proxyOptions);
    // Set before Open, because proxy options are refused on a connected client.
    c->SetProxyOptions(proxyOptions);
    c->GetSecurityOptions().ServerName = "localhost";
  }
  int closed = 0;
  c->AfterDisconnect = [&](TObject*) { ++closed; };
  Open(*c);
  // The socket ends at the proxy when there is one, so the remote port is the proxy's and not the
  // server's. This also proves that the proxy was really used and not passed by.
  EXPECT_EQ(c->GetRemotePort(), rc.Way == Route::Direct ? server->Port : c->GetProxyOptions().Port);
  EXPECT_GT(c->GetLocalPort(), 0);
  EXPECT_TRUE(c->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, 1));
  const std::string page = HttpGet(*c);
  EXPECT_NE(page.find(server->Marker), std::string::npos) << page;
  if (rc.Server == ServerKind::Python) {
    EXPECT_NE(page.find("sni=localhost"), std::string::npos) << page;
  }
  c->Disconnect();
  EXPECT_FALSE(c->GetConnected());
  EXPECT_GE(closed, 1);
}

// Each of the three servers with each of the three routes, nine cases in all. A new server kind
// needs a case in StartHttps as well as its three lines here.
INSTANTIATE_TEST_SUITE_P(
    Servers, SslClientRoutes,
    ::testing::Values(RouteCase{"OpenSslDirect", ServerKind::OpenSsl, Route::Direct},
                      RouteCase{"OpenSslHttpConnect", ServerKind::OpenSsl, Route::HttpConnect},
                      RouteCase{"OpenSslSocks5", ServerKind::OpenSsl, Route::Socks5},
                      RouteCase{"NginxDirect", ServerKind::Nginx, Route::Direct},
                      RouteCase{"NginxHttpConnect", ServerKind::Nginx, Route::HttpConnect},
                      RouteCase{"NginxSocks5", ServerKind::Nginx, Route::Socks5},
                      RouteCase{"PythonDirect", ServerKind::Python, Route::Direct},
                      RouteCase{"PythonHttpConnect", ServerKind::Python, Route::HttpConnect},
                      RouteCase{"PythonSocks5", ServerKind::Python, Route::Socks5}),
    [](const auto& info) { return std::string(info.param.Name); });

// A transport opened elsewhere becomes the client's connection, owned or
// not; TLS then starts over it as over the client's own.
TEST_F(SslClientTest, UsesAnExistingTransport) {
  for (bool owned : {true, false}) {
    SCOPED_TRACE(owned ? "Owned" : "Borrowed");
    OpenSslServer server(KeyKind::Rsa, Chained({"-www", "-naccept", "1"}));
    ASSERT_TRUE(server.Started());
    // Connected by the test itself. Client gets the same port, but its Connect is not called in
    // this test.
    auto vio = std::make_unique<TCRVioTcp>(nullptr, std::string(), "127.0.0.1", server.Port(), ivIPv4, vfSecure);
    vio->Connect();
    auto c = Client(server.Port());
    if (owned)
      TKqSSLClientUtils::UseExistingConnection(*c, std::move(vio));
    else
      c->UseExistingConnection(*vio);
    // Taking over an open transport is enough for the client to count as connected, and its port
    // is read from that transport.
    ASSERT_TRUE(c->GetConnected());
    EXPECT_EQ(c->GetRemotePort(), server.Port());
    c->SetIsSecure(true);
    EXPECT_NE(HttpGet(*c).find("New, TLSv1.3"), std::string::npos);
    c.reset();  // before a borrowed transport goes
  }
  TKqSSLClient c;
  // An empty pointer is refused as a bad argument before anything about the client changes hands.
  ExpectKqCode([&] { c.UseExistingConnection(std::unique_ptr<TCRVio>()); }, seInvalidInputArgs);
}

// TLS over the owner's own byte stream (here a plain loopback socket), as
// a transport handler runs it over an inner one.
TEST_F(SslClientTest, RunsOverDataEvents) {
  OpenSslServer server(KeyKind::Rsa, Chained({"-www", "-naccept", "1"}));
  ASSERT_TRUE(server.Started());
  const int fd = tlspeer::ConnectLoopback(server.Port());
  ASSERT_GE(fd, 0);
  auto c = Client(server.Port());
  // Must come before UseDataEvents, since the mode is refused on a connected client. With it off,
  // no background thread calls the receive function.
  c->SetAsyncMode(false);
  TKqSSLClientUtils::UseDataEvents(
      *c,
      [fd](uint8_t* Buffer, int32_t Offset, int32_t Count) -> int32_t {
        // recv gives 0 when the peer has closed and -1 on an error; both are passed on as 0, which
        // means the end of the data.
        const ssize_t n = ::recv(fd, Buffer + Offset, static_cast<size_t>(Count), 0);
        return n > 0 ? static_cast<int32_t>(n) : 0;
      },
      [fd](const uint8_t* Buffer, int32_t Offset, int32_t Count) {
        // send may take less than it was given. If 1000 of 1500 bytes go out, Offset rises by 1000
        // and the next round sends the other 500. MSG_NOSIGNAL turns a closed peer into an error
        // return, where the default SIGPIPE would end the test process.
        while (Count > 0) {
          const ssize_t n = ::send(fd, Buffer + Offset, static_cast<size_t>(Count), MSG_NOSIGNAL);
          if (n <= 0) throw Exception("send failed");
          Offset += static_cast<int32_t>(n);
          Count -= static_cast<int32_t>(n);
        }
      });
  ASSERT_TRUE(c->GetConnected());
  EXPECT_EQ(c->GetRemoteAddress(), "");  // no TCP transport of its own
  EXPECT_FALSE(c->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, 1));
  c->SetIsSecure(true);
  // Nothing receives in the background: each read pulls from the events.
  WriteText(*c, "GET / HTTP/1.0\r\n\r\n");
  std::string page;
  uint8_t buffer[4096];
  // Reads until a call gives 0, which happens once the server has sent its page and closed.
  for (int32_t n; (n = c->ReadNoWait(buffer, sizeof buffer)) > 0;) page.append(reinterpret_cast<char*>(buffer), n);
  EXPECT_NE(page.find("New, TLSv1.3"), std::string::npos) << page;
  // The client goes before the socket does, because its two functions still use fd and may be
  // called while it shuts down.
  c.reset();
  ::close(fd);
}

// ServerName, when set, takes the place of HostName both in what is sent and in what is checked.
// Seen is the text looked for in the page, for example "sni=None" when no name was sent.
struct NameCase {
  const char* Name;
  bool WrongNameServer;  // the certificate names wrong.example only
  const char* HostName;
  const char* ServerName;
  const char* Seen;  // by the server's sni_callback; null: the check refuses
};

// One client, one host after another: server_name names only the current
// host, never an address, and the certificate is always checked.
TEST_F(SslClientTest, ServerNamesAndTheirCheck) {
  // Both servers run for the whole test, so one client can go back and forth between them without
  // a restart in between.
  std::unique_ptr<HttpsServer> right = StartHttps(ServerKind::Python);
  std::unique_ptr<HttpsServer> wrong =
      StartHttps(ServerKind::Python, tlspeer::Certificates(KeyKind::Rsa).WrongNameChain);
  const NameCase cases[] = {
      {"AddressMatchesTheIpEntry", false, "127.0.0.1", "", "sni=None"},
      {"HostName", false, "localhost", "", "sni=localhost"},
      {"WrongHostIsRefused", true, "localhost", "", nullptr},
      {"ServerNameOfASecondHost", true, "localhost", "wrong.example", "sni=wrong.example"},
      {"BackToTheFirst", false, "localhost", "", "sni=localhost"},
  };
  auto c = Client(right->Port);
  for (const NameCase& nc : cases) {
    SCOPED_TRACE(nc.Name);
    // Port and host name are refused on an open client, and this is also what clears away the
    // connection of a refused handshake.
    c->Disconnect();
    c->SetPort(nc.WrongNameServer ? wrong->Port : right->Port);
    c->SetHostName(nc.HostName);
    c->GetSecurityOptions().ServerName = nc.ServerName;
    c->Connect();
    if (!nc.Seen) {
      // The chain itself leads to the trusted root, so the name is the one thing wrong with the
      // certificate. The loop then goes on, and the next case shows the client is still usable
      // after the refusal.
      ExpectKqCode([&] { c->SetIsSecure(true); }, seInvalidSubjectName);
      continue;
    }
    c->SetIsSecure(true);
    EXPECT_NE(HttpGet(*c).find(nc.Seen), std::string::npos);
    // Still one name after several hosts: each secure switch replaces the entry instead of adding
    // one. For the address case the list holds the address, while the server saw no name.
    EXPECT_EQ(ServerNames(*c).size(), 1u);
  }
}

struct OfferCase {
  const char* Name;
  bool SessionResumption;
};

// The ClientHello as s_server -trace decodes it.
TEST_F(SslClientTest, DefaultOfferInServerTrace) {
  for (const OfferCase& oc : {OfferCase{"Defaults", false}, OfferCase{"SessionResumption", true}}) {
    SCOPED_TRACE(oc.Name);
    // One connection per server, so the log holds a single handshake and the first ClientHello in
    // it is the one to look at.
    OpenSslServer server(KeyKind::Rsa, Chained({"-www", "-trace", "-naccept", "1"}));
    ASSERT_TRUE(server.Started());
    auto c = Client(server.Port());
    c->GetSecurityOptions().SetUseSecureSessionResumption(oc.SessionResumption);
    Open(*c);
    EXPECT_NE(HttpGet(*c).find("TLSv1.3"), std::string::npos);
    // The trace reaches the log through another process and may lag behind the page. Once
    // "ServerHello" is there, the ClientHello printed before it is complete.
    ASSERT_TRUE(clienttest::WaitForOutput(server.Process(), "ServerHello"));
    const std::string log = server.Process().Log();
    const size_t start = log.find("ClientHello");
    ASSERT_NE(start, std::string::npos);
    // Cut off at the ServerHello, so that the extensions and suites of the server's answer are not
    // counted as the client's offer.
    const std::string hello = log.substr(start, log.find("ServerHello", start) - start);
    std::vector<std::string> versions;
    std::vector<std::string> extensions;
    std::istringstream lines(hello);
    bool inVersions = false;
    for (std::string line; std::getline(lines, line);) {
      const size_t type = line.find("extension_type=");
      if (type != std::string::npos) {
        // "extension_type=" has 15 characters. In a line with "extension_type=server_name(0)" the
        // name starts 15 after type and runs up to the bracket, which gives "server_name".
        const std::string name = line.substr(type + 15, line.find('(', type) - type - 15);
        extensions.push_back(name);
        // Stays set until the next extension line, so the versions printed below
        // supported_versions are collected and a "TLS " anywhere else is not.
        inVersions = name == "supported_versions";
        continue;
      }
      if (inVersions && line.find("TLS ") != std::string::npos) versions.push_back(line.substr(line.find("TLS ")));
    }
    // The order matters, as the client lists the version it prefers first. 772 is 0x0304 and 771
    // is 0x0303, the wire numbers of TLS 1.3 and 1.2.
    EXPECT_EQ(versions, (std::vector<std::string>{"TLS 1.3 (772)", "TLS 1.2 (771)"}));
    for (const char* weak : {"3DES", "DES_CBC", "RC4", "NULL", "anon", "EXPORT"})
      EXPECT_EQ(hello.find(weak), std::string::npos) << weak;
    auto has = [&](const std::string& name) {
      return std::find(extensions.begin(), extensions.end(), name) != extensions.end();
    };
    EXPECT_TRUE(has("extended_master_secret")) << hello;
    EXPECT_TRUE(has("renegotiate")) << hello;  // openssl's name for renegotiation_info
    EXPECT_TRUE(has("signature_algorithms")) << hello;
    EXPECT_TRUE(has("server_name")) << hello;
    // Compared with the switch and not just expected, so the extension must also be missing when
    // resumption is off.
    EXPECT_EQ(has("session_ticket"), oc.SessionResumption) << hello;
  }
}

// Settings refused once connected, and more once secure; the others follow
// the live connection.
TEST_F(SslClientTest, RefusalsWhileConnectedAndWhileSecure) {
  OpenSslServer server(KeyKind::Rsa, Chained({"-www", "-naccept", "1"}));
  ASSERT_TRUE(server.Started());
  auto c = Client(server.Port());
  c->Connect();
  // Each entry gives a value that differs from the current one; setting the same value again is
  // accepted, as the lines after the loop show.
  const std::pair<const char*, std::function<void()>> whileConnected[] = {
      {"BindAddress", [&] { c->SetBindAddress("127.0.0.2"); }},
      {"HostName", [&] { c->SetHostName("other"); }},
      {"Port", [&] { c->SetPort(server.Port() + 1); }},
      {"IPVersion", [&] { c->SetIPVersion(ivIPv6); }},
      {"EventsCallMode", [&] { c->SetEventsCallMode(ecDirectly); }},
      {"AsyncMode", [&] { c->SetAsyncMode(false); }},
      {"HttpOptions", [&] { c->SetHttpOptions(THttpOptions()); }},
      {"ProxyOptions", [&] { c->SetProxyOptions(TProxyOptions()); }},
  };
  for (const auto& [name, set] : whileConnected) {
    SCOPED_TRACE(name);
    ExpectKqError(set, seClientOpened, kOpenText);
  }
  // Unchanged values are no change; TLS settings still may change.
  c->SetPort(server.Port());
  c->SetHostName("localhost");
  // Still allowed, because the handshake has not begun. The limit to TLS 1.3 then takes effect at
  // the secure switch below and is seen in the page at the end.
  c->SetProtocols(TKqSSLProtocols{spTls13});
  c->SetMinDHEKeyLength(3072);
  c->SetCertName("");

  c->SetIsSecure(true);
  TKqSSLCipherSuites one;
  one.Add(caAES_128_GCM_SHA256);
  TKqSSLClientOptions options;
  // The refusal also covers changes made behind the setters: adding to the list that
  // GetCipherSuites returns is refused like replacing it. AssignOptions is refused as well, even
  // though its options are just the defaults.
  const std::pair<const char*, std::function<void()>> whileSecure[] = {
      {"Protocols", [&] { c->SetProtocols(TKqSSLProtocols{spTls12}); }},
      {"CipherSuites", [&] { c->SetCipherSuites(one); }},
      {"CipherSuitesContent", [&] { c->GetCipherSuites().Add(caAES_256_GCM_SHA384); }},
      {"Compression", [&] { c->SetCompression(csAllowed); }},
      {"DisableInsertEmptyFragment", [&] { c->SetDisableInsertEmptyFragment(true); }},
      {"CertName", [&] { c->SetCertName("me"); }},
      {"CACertName", [&] { c->SetCACertName("other"); }},
      {"MinDHEKeyLength", [&] { c->SetMinDHEKeyLength(4096); }},
      {"SecurityOptions", [&] { c->SetSecurityOptions(TKqSSLClient().GetSecurityOptions()); }},
      {"AssignOptions", [&] { c->AssignOptions(&options); }},
  };
  for (const auto& [name, set] : whileSecure) {
    SCOPED_TRACE(name);
    ExpectKqError(set, seClientOpened, kOpenText);
  }
  // These two settings are passed on to the live connection at once, so a new time-out needs no
  // reconnect.
  c->SetTimeout(20);
  EXPECT_EQ(c->Connection()->GetTimeoutSeconds(), 20);
  c->SetDisableCloseSocketOnShutdownAlert(true);
  EXPECT_TRUE(c->Connection()->Options().DisableCloseSocketOnShutdownAlert);
  // After all the refused changes the connection must still work, so a refusal may not leave
  // anything half changed.
  EXPECT_NE(HttpGet(*c).find("New, TLSv1.3"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Sessions

struct ResumeCase {
  // Shown is the text s_server prints for a resumed session. Null marks the case in which there is
  // no ticket to take over. Extra goes to s_server after the version switch.
  const char* Name;
  const char* Version;  // s_server's switch
  const char* Shown;    // on the second page
  std::vector<std::string> Extra;
};

// A second client resumes the first one's session.
TEST_F(SslClientTest, ResumesTheSessionOfAnotherClient) {
  const ResumeCase cases[] = {
      {"Tls12", "-tls1_2", "Reused, TLSv1.2", {}},
      {"Tls13", "-tls1_3", "Reused, TLSv1.3", {}},
      {"Tls13WithoutTickets", "-tls1_3", nullptr, {"-num_tickets", "0"}},
  };
  for (const ResumeCase& rc : cases) {
    SCOPED_TRACE(rc.Name);
    // Two connections, one for each client. The server must be the same process for both, since it
    // alone can decrypt the tickets it issued.
    std::vector<std::string> args{"-www", "-naccept", "2", rc.Version};
    args.insert(args.end(), rc.Extra.begin(), rc.Extra.end());
    OpenSslServer server(KeyKind::Rsa, Chained(args));
    ASSERT_TRUE(server.Started());
    auto first = Client(server.Port());
    Open(*first);
    // Reading the page does more than check for a full handshake: TLS 1.3 sends its tickets after
    // the handshake, so they arrive while the client reads. Taking the session before this could
    // find none.
    EXPECT_NE(HttpGet(*first).find("New, "), std::string::npos);
    auto second = Client(server.Port());
    if (!rc.Shown) {
      // With -num_tickets 0 the server issues none. The error is raised when the session is taken
      // over, not later as a silent full handshake.
      ExpectKqError([&] { second->AssignSessionFrom(first.get()); }, seSourceSessionTicketAbsent,
                    "Source client does not have Session ticket");
      continue;
    }
    second->AssignSessionFrom(first.get());
    // The defaults hold several suites, and the taken-over session narrows them to its own one,
    // and the versions likewise. A resumed handshake has to keep to the suite and version of the
    // first.
    EXPECT_EQ(second->GetCipherSuites().Count(), 1);
    EXPECT_TRUE(second->GetProtocols() == TKqSSLProtocols{first->GetSessionInfo()->Protocol});
    Open(*second);
    EXPECT_NE(HttpGet(*second).find(rc.Shown), std::string::npos);
  }
}

// A session saved from a client that is then freed, resumed by a second
// client: the saved copy and the resumed connection both still name the
// server's certificate (the first connection's handshake layer, which
// received it, is gone by then; ASan sees any read of it).
TEST_F(SslClientTest, ResumedSessionKeepsThePeerCertificateOfAFreedClient) {
  const std::pair<const char*, const char*> cases[] = {{"-tls1_2", "Reused, TLSv1.2"}, {"-tls1_3", "Reused, TLSv1.3"}};
  for (const auto& [version, shown] : cases) {
    SCOPED_TRACE(version);
    OpenSslServer server(KeyKind::Rsa, Chained({"-www", "-naccept", "2", version}));
    ASSERT_TRUE(server.Started());
    // Declared outside the block, so it outlives the first client and its connection. The
    // certificate it names must not depend on either.
    TKqSSLSessionInfo saved;
    {
      auto first = Client(server.Port());
      Open(*first);
      EXPECT_NE(HttpGet(*first).find("New, "), std::string::npos);
      ASSERT_NE(first->GetSessionInfo(), nullptr);
      saved.Assign(first->GetSessionInfo());
    }
    ASSERT_NE(saved.RemoteCertificate, nullptr);
    EXPECT_EQ(saved.RemoteCertificate->GetSubjectDisplayName(), "localhost");

    auto second = Client(server.Port());
    // Only the saved copy links the two clients here, whereas ResumesTheSessionOfAnotherClient
    // takes the session from a client that is still alive.
    second->SetSessionInfo(&saved);
    Open(*second);
    EXPECT_NE(HttpGet(*second).find(shown), std::string::npos);
    // A resumed handshake carries no Certificate message: the session's
    // certificate is the one of the handshake it resumes.
    const TKqSSLSessionInfo* resumed = second->GetSessionInfo();
    ASSERT_NE(resumed, nullptr);
    ASSERT_NE(resumed->RemoteCertificate, nullptr);
    EXPECT_EQ(resumed->RemoteCertificate->GetSubjectDisplayName(), "localhost");
    // And a third copy taken from the resumed one outlives both.
    TKqSSLSessionInfo again;
    again.Assign(resumed);
    // Both holders of the certificate are dealt with before the last check: the second client is
    // freed and the saved session is made invalid. The third copy must still be able to read the
    // subject.
    second.reset();
    saved.SetValid(false);
    ASSERT_NE(again.RemoteCertificate, nullptr);
    EXPECT_EQ(again.RemoteCertificate->GetSubjectDisplayName(), "localhost");
  }
}

// ---------------------------------------------------------------------------
// Client certificates

struct ClientCertCase {
  // With CertName empty the client chooses by the names in Acceptable, in their order. Sent tells
  // which leaf must be shown on the server's page.
  const char* Name;
  const char* Version;
  std::vector<KeyKind> Acceptable;  // the intermediates the server names
  const char* CertName;
  KeyKind Sent;
};

// The storage holds, in this order, an RSA leaf without its key, the RSA
// leaf and the P-256 leaf; each leaf's issuer is its kind's intermediate.
TEST_F(SslClientTest, ClientCertificateByAcceptableCA) {
  // Stored first on purpose. It has the same issuer as the full RSA leaf, so a choice by issuer
  // alone would stop here and find no key to sign with.
  Store("rsa-nokey", LoadCertificate(tlspeer::Certificates(KeyKind::Rsa).LeafCert));
  Store("rsa", tlspeer::LeafWithKey(KeyKind::Rsa));
  Store("p256", tlspeer::LeafWithKey(KeyKind::P256));
  const std::string verifyFile = tlspeer::ScratchPath() + "/client_verify.pem";
  // Verification accepts both kinds, while each case narrows just the CA names that are sent. A
  // wrongly chosen certificate therefore completes the handshake and is caught by the page check,
  // not by a less clear TLS error.
  tlstest::RunOracle("cat '" + clienttest::ClientCaFile(KeyKind::Rsa) + "' '" +
                     clienttest::ClientCaFile(KeyKind::P256) + "' > '" + verifyFile + "'");
  const ClientCertCase cases[] = {
      // The CA names reach the choice through TLS 1.2's CertificateRequest
      // and TLS 1.3's certificate_authorities; a named certificate goes out
      // on either version.
      {"OneCaTls12", "-tls1_2", {KeyKind::Rsa}, "", KeyKind::Rsa},
      {"FirstCaWithACertificate", "-tls1_2", {KeyKind::P256, KeyKind::Rsa}, "", KeyKind::P256},
      {"OneCaTls13", "-tls1_3", {KeyKind::Rsa}, "", KeyKind::Rsa},
      {"OtherCaTls13", "-tls1_3", {KeyKind::P256}, "", KeyKind::P256},
      {"FirstCaWithACertificateTls13", "-tls1_3", {KeyKind::P256, KeyKind::Rsa}, "", KeyKind::P256},
      {"NamedCertificateTls12", "-tls1_2", {KeyKind::Rsa}, "p256", KeyKind::P256},
      {"NamedCertificateTls13", "-tls1_3", {KeyKind::Rsa}, "p256", KeyKind::P256},
  };
  for (const ClientCertCase& cc : cases) {
    SCOPED_TRACE(cc.Name);
    const std::string acceptable = tlspeer::ScratchPath() + "/acceptable_" + cc.Name + ".pem";
    std::string cat = "cat";
    // The order of the files becomes the order of the names the server sends. For P-256 before RSA
    // the P-256 leaf must go out, although the RSA one comes earlier in the storage.
    for (KeyKind k : cc.Acceptable) cat += " '" + tlspeer::Certificates(k).IntermediateCert + "'";
    tlstest::RunOracle(cat + " > '" + acceptable + "'");
    // -Verify with a capital V makes the client certificate compulsory, so a client that sends
    // none fails at the handshake.
    OpenSslServer server(KeyKind::Rsa, Chained({"-www", "-naccept", "1", cc.Version, "-Verify", "1", "-CAfile",
                                                acceptable, "-verifyCAfile", verifyFile}));
    ASSERT_TRUE(server.Started());
    auto c = Client(server.Port());
    // Once a name is set it decides alone: the cases with "p256" send that leaf to a server that
    // names just the RSA CA.
    c->SetCertName(cc.CertName);
    Open(*c);
    const std::string page = HttpGet(*c);
    std::string pem = FileText(tlspeer::Certificates(cc.Sent).LeafCert);
    while (!pem.empty() && (pem.back() == '\n' || pem.back() == '\r')) pem.pop_back();
    // The page prints the client's certificate as PEM. The line ends at the end of the file were
    // removed above because the page may go on differently after the last line.
    EXPECT_NE(page.find(pem), std::string::npos) << page.substr(0, 2000);
  }
}

// ---------------------------------------------------------------------------
// Revocation

// A CA, a server certificate whose distribution point is a loopback URL,
// and the CA's list revoking it, served by python3 http.server.
class RevokedServer {
 public:
  // The port is needed before anything is written, because the list's URL goes into the signed
  // server certificate and cannot be changed later.
  RevokedServer() : HttpPort(tlspeer::FreePort()) {
    // Each openssl command works with bare file names, and ca.cnf sets its folder to ".", so they
    // must all run from inside the scratch folder.
    const std::string run = "cd '" + Dir.Path() + "' && ";
    Dir.Write("ca.cnf", std::string("[ ca ]\ndefault_ca = CA_default\n[ CA_default ]\ndir = .\n"
                                    "database = $dir/index.txt\ncrlnumber = $dir/crlnumber\nnew_certs_dir = $dir\n"
                                    "default_md = sha256\ndefault_crl_days = 7\npolicy = policy_any\n"
                                    "[ policy_any ]\ncommonName = supplied\n"
                                    "[ crl_ext ]\nauthorityKeyIdentifier = keyid:always\n"));
    // openssl ca needs both files to exist: index.txt is its database of certificates, empty at
    // first, and crlnumber holds the number of the next list.
    Dir.Write("index.txt", std::string());
    Dir.Write("crlnumber", std::string("01\n"));
    Dir.Write("server.ext", "subjectAltName = DNS:localhost, IP:127.0.0.1\n"
                            "keyUsage = critical, digitalSignature, keyEncipherment\n"
                            "extendedKeyUsage = serverAuth\n"
                            "crlDistributionPoints = URI:http://127.0.0.1:" +
                                std::to_string(HttpPort) + "/ca.crl\n");
    // The order is fixed. The CA signs the server's request, -revoke enters the certificate in
    // index.txt, and -gencrl builds the list from that file; a list made earlier would not name
    // it. The && chain stops at the first failure. The list is turned into DER for download, and
    // www holds nothing else, so the keys are not served.
    tlstest::RunOracle(run +
                       "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 "
                       "-subj '/O=Tavrin Test/CN=Revoking CA' -addext basicConstraints=critical,CA:TRUE "
                       "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
                       "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost "
                       "2>/dev/null && "
                       "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 0x5EED -days 30 "
                       "-extfile server.ext -out server.pem 2>/dev/null && "
                       "openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -revoke server.pem "
                       "-crl_reason keyCompromise 2>/dev/null && "
                       "openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -crlexts crl_ext "
                       "-out ca.crl.pem 2>/dev/null && mkdir www && "
                       "openssl crl -in ca.crl.pem -outform DER -out www/ca.crl");
    Http = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", std::to_string(HttpPort), "--bind",
                                 "127.0.0.1", "--directory", Dir.File("www")},
        Dir.File("http.log"));
    if (!Http->WaitListening(HttpPort)) ADD_FAILURE() << "http.server did not start:\n" << Http->Log();
  }

  std::string File(const std::string& Name) const { return Dir.File(Name); }
  // http.server logs each request, so the test can see here whether the list was fetched.
  std::string HttpLog() const { return Http->Log(); }

 private:
  // Members are destroyed in reverse order: the HTTP process stops first, while the folder it
  // serves and logs to still exists.
  testing::ScratchDir Dir;
  int HttpPort;
  std::unique_ptr<PeerProcess> Http;
};

// HandlerAsked tells whether OnObtainCRL has to be called. It is expected just when the list is
// needed and may not be downloaded.
struct RevocationCase {
  const char* Name;
  bool DisableCRLValidation;
  bool AllowLoadCRLByHttp;
  TKqErrorCode Error;  // seSuccess: the handshake completes
  const char* Text;
  bool HandlerAsked;
};

// Points the process's cache of downloaded revocation lists (under $HOME)
// at a folder of the test's own while it lives: a download must not leave a
// file in the caller's home.
class CrlCacheInScratch {
 public:
  explicit CrlCacheInScratch(const std::string& Path) : Storage(CRLStorage()) {
    // Without a cache there is no path to move, and the destructor tests the same pointer before
    // it restores one.
    if (!Storage) return;
    Saved = Storage->Path();
    Storage->SetPath(Path);
  }
  ~CrlCacheInScratch() {
    if (Storage) Storage->SetPath(Saved);
  }

 private:
  TKqFileStorage* Storage;
  std::string Saved;
};

TEST_F(SslClientTest, RevokedServerCertificate) {
  RevokedServer files;
  // Declared after files and so destroyed first: the old path is back before the scratch folder
  // goes.
  CrlCacheInScratch crlCache(files.File("crl-cache"));
  const RevocationCase cases[] = {
      // The process keeps a downloaded list: the case without a download
      // comes first. A list nobody can give refuses the server.
      {"NoDownloadAsksTheHandler", false, false, seCRLNotFound, "The CRL is not found", true},
      {"DownloadedListRevokes", false, true, seCertificateIsRevoked, "The certificate is revoked", false},
      {"ValidationOff", true, true, seSuccess, "", false},
  };
  for (const RevocationCase& rc : cases) {
    SCOPED_TRACE(rc.Name);
    // A storage for each case, with just the CA in it. A list kept in the storage of one case
    // could otherwise settle the next.
    TKqMemoryStorage storage;
    auto ca = LoadCertificate(files.File("ca.pem"));
    ca->SetItemName("ca");
    storage.GetCertificates()->Add(std::move(ca), true);
    // Chained is not used because this CA signs the server certificate directly, so there is no
    // intermediate to send.
    OpenSslServer revoked(KeyKind::Rsa, {"-www", "-naccept", "1", "-cert", files.File("server.pem"), "-key",
                                         files.File("server.key")});
    ASSERT_TRUE(revoked.Started());
    TKqSSLClient c;
    c.SetHostName("localhost");
    c.SetPort(revoked.Port());
    c.SetTimeout(15);
    c.SetStorage(&storage);
    c.SetCACertName("ca");
    c.GetSecurityOptions().DisableCRLValidation = rc.DisableCRLValidation;
    c.GetSecurityOptions().AllowLoadCRLByHttp = rc.AllowLoadCRLByHttp;
    int asked = 0;
    c.OnObtainCRL = [&](TObject* Sender, const TKqGeneralNames* Point, bool, TKqCRL*& CRL) {
      EXPECT_EQ(Sender, &c);
      EXPECT_NE(Point, nullptr);
      // The handler answers that it has no list either. The client must then refuse the server, as
      // an unknown revocation state does not count as valid.
      CRL = nullptr;
      ++asked;
    };
    c.Connect();
    if (rc.Error != seSuccess) {
      ExpectKqError([&] { c.SetIsSecure(true); }, rc.Error, rc.Text);
    } else {
      c.SetIsSecure(true);
      EXPECT_NE(HttpGet(c).find("New, TLSv1.3"), std::string::npos);
    }
    EXPECT_EQ(asked > 0, rc.HandlerAsked);
    // The log grows over all the cases. Before the second case it holds no request, and the third
    // passes on the request the second one left, since it makes none of its own with the
    // validation off. Changing the order of the cases breaks this check.
    EXPECT_EQ(files.HttpLog().find("GET /ca.crl") != std::string::npos, rc.AllowLoadCRLByHttp);
  }
}

// ---------------------------------------------------------------------------
// OnAsyncReceive

// The reversed lines of s_server -rev as OnAsyncReceive reads them.
struct AsyncReader {
  // Guards Received and Threads, which the receiving thread may fill while the test's thread looks
  // at them.
  std::mutex Lock;
  std::string Received;
  std::vector<std::thread::id> Threads;
  std::atomic<int> Errors{0};

  void Read(TKqSSLClient& C) {
    uint8_t buffer[4096];
    // Read outside the lock, so a test waiting in Holds is held up just for the short append and
    // not for the read.
    const int32_t n = C.ReadNoWait(buffer, sizeof buffer);
    std::lock_guard guard(Lock);
    // Noted even when the read gave nothing: which thread made the call matters for each call,
    // with data or without.
    Threads.push_back(std::this_thread::get_id());
    if (n > 0) Received.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
  }
  bool Holds(const std::string& Text) {
    std::lock_guard guard(Lock);
    return Received.find(Text) != std::string::npos;
  }
};

// OnMainThread is what every recorded call is compared with, the main thread being the one that
// runs the test.
struct CallModeCase {
  const char* Name;
  TKqEventCallMode Mode;
  bool OnMainThread;
};

TEST_F(SslClientTest, AsyncReceiveThreadsByCallMode) {
  const CallModeCase cases[] = {
      {"Asynchronous", ecAsynchronous, true},
      {"Synchronous", ecSynchronous, true},
      {"Directly", ecDirectly, false},
  };
  for (const CallModeCase& cm : cases) {
    SCOPED_TRACE(cm.Name);
    OpenSslServer server(KeyKind::Rsa, Chained({"-rev", "-naccept", "1"}));
    ASSERT_TRUE(server.Started());
    auto c = Client(server.Port());
    // Set before Open, as the call mode is refused once the client is connected.
    c->SetEventsCallMode(cm.Mode);
    AsyncReader reader;
    TKqSSLClient* self = c.get();
    c->SetOnAsyncReceive([&reader, self](TObject* Sender) {
      EXPECT_EQ(Sender, self);
      reader.Read(*self);
    });
    Open(*c);
    WriteText(*c, "first line\n");
    // s_server -rev sends each line back reversed, so "first line" returns as "enil tsrif". For
    // the two main-thread modes the handler runs inside PumpUntil; without the pumping it would
    // not be called while the test waits.
    ASSERT_TRUE(PumpUntil([&] { return reader.Holds("enil tsrif\n"); }));
    // Switched off and on again while connected.
    c->SetOnAsyncReceive(nullptr);
    c->SetOnAsyncReceive([&reader, self](TObject*) { reader.Read(*self); });
    WriteText(*c, "second\n");
    ASSERT_TRUE(PumpUntil([&] { return reader.Holds("dnoces\n"); }));
    // The connection is still open, and in direct mode its receiving thread could add an entry
    // during the loop.
    std::lock_guard guard(reader.Lock);
    // Works in both directions: the first two modes must stay on the test's thread for every call,
    // and the direct mode must not use it for any.
    for (std::thread::id id : reader.Threads) EXPECT_EQ(id == std::this_thread::get_id(), cm.OnMainThread);
  }
}

struct AsyncErrorCase {
  const char* Name;
  TKqEventCallMode Mode;
  bool ConnectionSurvives;  // the error is swallowed after OnAsyncError
};

// A failing handler is reported to OnAsyncError; only a direct delivery
// raises it again, on the receiving thread, where it ends the connection.
TEST_F(SslClientTest, AsyncReceiveErrorThreads) {
  const AsyncErrorCase cases[] = {
      {"Asynchronous", ecAsynchronous, true},
      {"Directly", ecDirectly, false},
  };
  for (const AsyncErrorCase& ec : cases) {
    SCOPED_TRACE(ec.Name);
    OpenSslServer server(KeyKind::Rsa, Chained({"-rev", "-naccept", "1"}));
    ASSERT_TRUE(server.Started());
    auto c = Client(server.Port());
    c->SetEventsCallMode(ec.Mode);
    std::atomic<int> failures{0};
    // Makes the handler throw on its first call alone, whichever thread that is on. Later calls do
    // nothing, which is why the failure count can be checked for exactly 1 at the end.
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::string reported;
    c->OnAsyncError = [&](TObject*, const Exception& E) {
      // In direct mode this runs on the receiving thread while the test may be reading the
      // message. The counter goes up after the text is stored, so a test that sees it above 0
      // finds the message in place.
      std::lock_guard guard(lock);
      reported = E.Message();
      ++failures;
    };
    c->SetOnAsyncReceive([&](TObject*) {
      if (!failed.exchange(true)) throw Exception("handler failed");
    });
    Open(*c);
    try {
      WriteText(*c, "one\n");
    } catch (const Exception& e) {
      // The reply came while the write still ran, and the error it raised
      // ended the connection already.
      EXPECT_FALSE(ec.ConnectionSurvives);
      EXPECT_EQ(e.Message(), "handler failed");
    }
    ASSERT_TRUE(PumpUntil([&] { return failures.load() > 0; }));
    {
      std::lock_guard guard(lock);
      EXPECT_EQ(reported, "handler failed");
    }
    if (ec.ConnectionSurvives) {
      // Taken off so that the test itself can read the bytes, with no handler being called beside
      // it.
      c->SetOnAsyncReceive(nullptr);
      std::string back(4, '\0');
      WriteText(*c, "two\n");
      EXPECT_EQ(c->Read(reinterpret_cast<uint8_t*>(back.data()), 4), 4);
      // The handler threw without reading, so the reply to "one" may still be waiting and come
      // first as "eno". Either reply shows that the connection outlived the error.
      EXPECT_TRUE(back == "eno\n" || back == "owt\n") << back;
    } else {
      // The connection is ended on the receiving thread, some time after the error was reported,
      // so the test waits for it. GetLastException then still holds the handler's own message.
      ASSERT_TRUE(PumpUntil([&] { return !c->GetConnected(); }));
      ASSERT_NE(c->GetLastException(), nullptr);
      EXPECT_EQ(c->GetLastException()->Message(), "handler failed");
    }
    EXPECT_EQ(failures.load(), 1);
  }
}

}  // namespace
}  // namespace tavrin
