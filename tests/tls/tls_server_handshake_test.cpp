// The server handshake layer against independent clients (openssl
// s_client, Python ssl, gnutls-cli in a network namespace of its own) and
// against our own client on another thread, plus hand-built ClientHellos
// for the refusals a real client never provokes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pki/x509/kq_distinguished_name.h"
#include "tls/tls_session_ticket.h"
#include "tls_server_fixture.h"

namespace tavrin {
namespace {

using clienttest::RawSocket;
using clienttest::ReadExactly;
using clienttest::Send;
using clienttest::WaitForOutput;
using servertest::Codes;
using servertest::Concat;
using servertest::Extension;
using servertest::LoopbackServer;
using servertest::PeerScript;
using servertest::RunSClient;
using servertest::ServerHandshake;
using servertest::ServerOutcome;
using servertest::ClientCertificates;
using servertest::MakeClientCertificates;
using tlspeer::KeyKind;


// ---------------------------------------------------------------------------
// openssl s_client

struct SClientCase {
  // Used three ways: the suffix of the test's name, the label RunSClient gets for the run, and a
  // help when reading a failure. It has to be unique within the table.
  const char* Name;
  KeyKind Kind;
  std::vector<std::string> Args;
  // Protocol and Cipher are spelled as s_client prints them in its session summary, since the test
  // searches its output for these strings.
  const char* Protocol;
  const char* Cipher;
};

const SClientCase kSClientCases[] = {
    {"Tls12EcdheRsa", KeyKind::Rsa, {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
     "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"Tls12EcdheEcdsa", KeyKind::P256, {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"},
     "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"Tls12DheRsa", KeyKind::Rsa, {"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"},
     "TLSv1.2", "DHE-RSA-AES128-GCM-SHA256"},
    {"Tls12RsaAes128Sha", KeyKind::Rsa, {"-tls1_2", "-cipher", "AES128-SHA"}, "TLSv1.2", "AES128-SHA"},
    // An RSASSA-PSS key signs (rsa_pss_pss) but decrypts no premaster: the
    // RSA key exchange the client prefers is passed over.
    {"Tls12RsaPssKey", KeyKind::RsaPss,
     {"-tls1_2", "-sigalgs", "rsa_pss_pss_sha256", "-cipher", "AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"},
     "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"Tls11", KeyKind::Rsa, {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "TLSv1.1",
     "ECDHE-RSA-AES256-SHA"},
    {"Tls10", KeyKind::Rsa, {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "TLSv1",
     "ECDHE-RSA-AES256-SHA"},
};

class ServerWithSClient : public ::testing::TestWithParam<SClientCase> {};

// Two views of one connection are compared with the row: what s_client prints about the session,
// and what the server reports as its outcome. The row's KeyKind decides the chain the server
// presents, so a row's suite must suit its key: an ECDSA suite needs an EC key, an RSA suite an
// RSA one.
TEST_P(ServerWithSClient, HandshakesAndEchoes) {
  const SClientCase& k = GetParam();
  LoopbackServer server([&](TKqSecurityOptions& o) {
    o.OnCertificateRequest = [&](const TKqDistinguishedNameList*, TKqCertificateList& Own) {
      servertest::AddServerChain(k.Kind, Own);
    };
  });
  const std::string log = RunSClient(server.Port(), k.Args, k.Name);
  // The line end is part of the search. Without it "TLSv1" would also match "TLSv1.2", and below
  // it "AES128-SHA" would match "AES128-SHA256", so a wrong result could pass.
  EXPECT_NE(log.find(std::string("Protocol  : ") + k.Protocol + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("Cipher    : ") + k.Cipher + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Secure Renegotiation IS supported"), std::string::npos) << log;
  const ServerOutcome outcome = server.WaitOne();
  EXPECT_TRUE(outcome.Completed) << outcome.Message;
  EXPECT_GE(outcome.Echoed, 17u);
}

// The row's Name becomes the end of the test name. GoogleTest accepts only letters, digits and
// underscores there, and no duplicates, which binds the names in the other tables of this file
// too.
INSTANTIATE_TEST_SUITE_P(OpenSsl, ServerWithSClient, ::testing::ValuesIn(kSClientCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ServerSClient, TicketResumption) {
  // The session file carries the ticket from one s_client process to the next. It is written by
  // the first run, read by the second and read again after the first server is gone.
  const std::string session = tlspeer::ScratchPath() + "/server_ticket.sess";
  {
    LoopbackServer server([](TKqSecurityOptions& o) { o.SessionTicketCount = 1; });
    const std::string first = RunSClient(server.Port(), {"-tls1_2", "-sess_out", session}, "ticket_out");
    EXPECT_NE(first.find("New, TLSv1.2"), std::string::npos) << first;
    EXPECT_NE(first.find("TLS session ticket lifetime hint: 600"), std::string::npos) << first;
    // With -msg s_client lists the handshake messages it sees. The searches for ",
    // NewSessionTicket" depend on it, above all those further down that expect no match: without
    // -msg they would pass whatever the server sent.
    const std::string second = RunSClient(server.Port(), {"-tls1_2", "-msg", "-sess_in", session}, "ticket_in");
    EXPECT_NE(second.find("Reused, TLSv1.2"), std::string::npos) << second;
    // A resumed handshake renews the ticket.
    EXPECT_NE(second.find(", NewSessionTicket"), std::string::npos) << second;
    const std::vector<ServerOutcome> outcomes = server.WaitOutcomes(2);
    // An ASSERT rather than an EXPECT, because the next lines index the vector and a missing
    // outcome would make them read past its end.
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[0].Abbreviated);
    EXPECT_TRUE(outcomes[1].Abbreviated);
  }
  // A server with SessionTicketCount 0 still resumes the session (its
  // ticket keys are the process's), but issues no ticket, neither in the
  // resumed nor in a full handshake.
  LoopbackServer server([](TKqSecurityOptions& o) { o.SessionTicketCount = 0; });
  // The session file still holds a ticket that came from the first server, now destroyed. "Reused"
  // here therefore shows that the ticket outlives the server object that issued it.
  const std::string resumed = RunSClient(server.Port(), {"-tls1_2", "-msg", "-sess_in", session}, "ticket_in0");
  EXPECT_NE(resumed.find("Reused, TLSv1.2"), std::string::npos) << resumed;
  EXPECT_EQ(resumed.find(", NewSessionTicket"), std::string::npos) << resumed;
  const std::string full = RunSClient(server.Port(), {"-tls1_2", "-msg"}, "ticket_none");
  EXPECT_NE(full.find("New, TLSv1.2"), std::string::npos) << full;
  EXPECT_EQ(full.find(", NewSessionTicket"), std::string::npos) << full;
  EXPECT_EQ(server.WaitOutcomes(2).size(), 2u);
}

TEST(ServerSClient, ClientCertificateNeedsClientAuth) {
  CryptoLibraryStart();
  PkiLibraryStart();
  const ClientCertificates& certs = MakeClientCertificates();
  // root and authorities are handed to the server by address, so both are declared before it.
  // Locals are destroyed in reverse order, and the server is gone before the objects it points to.
  TKqCertificate root;
  root.ImportFromFile(certs.Root);
  TKqDistinguishedNameList authorities;
  // The subject name is rebuilt by encoding it and decoding the bytes into a name of its own,
  // which authorities then takes over. The list thus does not share the name object that belongs
  // to root.
  auto name = std::make_unique<TKqDistinguishedName>();
  ASSERT_TRUE(name->Decode(root.GetSubjectName()->Encode()));
  authorities.Add(std::move(name));
  LoopbackServer server([&](TKqSecurityOptions& o) {
    o.RequestClientCertificate = true;
    o.AcceptClientRenegotiation = true;
    o.CACertificate = &root;
    o.AcceptableCertificateAuthorities = &authorities;
  });
  const std::string good =
      RunSClient(server.Port(), {"-tls1_2", "-cert", certs.ClientCert, "-key", certs.Key}, "mtls_client");
  // The name is searched for directly after the heading, so it must be the first in the list that
  // s_client received, which is the one added to authorities above.
  EXPECT_NE(good.find("Acceptable client certificate CA names\nCN = tavrin mtls root"), std::string::npos) << good;
  RunSClient(server.Port(), {"-tls1_2", "-cert", certs.ServerOnlyCert, "-key", certs.Key}, "mtls_serveronly", false);
  {
    // A renegotiation asks again, and the certificate is checked again.
    tlspeer::PeerProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.Port()),
                                 "-tls1_2", "-state", "-cert", certs.ClientCert, "-key", certs.Key},
                                tlspeer::ScratchPath() + "/sclient_mtls_reneg.log");
    // The first line is sent and its echo awaited before the renegotiation, so the first handshake
    // is known to be finished and to carry data by then.
    client.WriteInput("before renegotiation\n");
    EXPECT_TRUE(WaitForOutput(client, "before renegotiation")) << client.Log();
    // A line holding just R is a command to s_client, which starts a renegotiation and does not
    // send the line as data.
    client.WriteInput("R\n");
    EXPECT_TRUE(WaitForOutput(client, "RENEGOTIATING"));
    client.WriteInput("after renegotiation\n");
    EXPECT_TRUE(WaitForOutput(client, "after renegotiation")) << client.Log();
    const std::string log = client.Log();
    size_t sent = 0;
    // Counts the state lines written because of -state. Each search starts one character after the
    // last hit, so it finds the next one and ends at npos. Two hits mean the certificate was sent
    // in the first handshake and again in the second.
    for (size_t at = log.find("write client certificate"); at != std::string::npos;
         at = log.find("write client certificate", at + 1))
      ++sent;
    EXPECT_EQ(sent, 2u) << log;
    client.CloseInput();
    client.WaitExit();
  }
  // The outcomes are read in the order of the connections: 0 is the clientAuth certificate, 1 the
  // serverAuth one, 2 the renegotiating client.
  const std::vector<ServerOutcome> outcomes = server.WaitOutcomes(3);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[2].Completed);
  // "before renegotiation" and "after renegotiation" with their line ends are 21 + 20 = 41 bytes.
  // A count of 40 or more can't be reached by the first line alone, so data passed on both sides
  // of the renegotiation.
  EXPECT_GE(outcomes[2].Echoed, 40u);
  EXPECT_TRUE(outcomes[0].Completed) << outcomes[0].Message;
  EXPECT_TRUE(outcomes[0].PeerCertificate);
  EXPECT_GE(outcomes[0].Echoed, 17u);
  EXPECT_TRUE(outcomes[1].Failed);
  // The error code is checked, not just the failure: the refusal has to come from the
  // certificate's usage and not, say, from its chain or the handshake itself.
  EXPECT_EQ(outcomes[1].Error, seCertKeyUsageNotValid) << outcomes[1].Message;
  EXPECT_FALSE(outcomes[1].Completed);
}

TEST(ServerSClient, Tls13ClientCertificate) {
  // Asked for in the encrypted flight: a clientAuth certificate passes, a
  // serverAuth one is refused, and no certificate reaches the handler as
  // an empty list.
  CryptoLibraryStart();
  PkiLibraryStart();
  const ClientCertificates& certs = MakeClientCertificates();
  TKqCertificate root;
  root.ImportFromFile(certs.Root);
  // Atomic, so that the handler can add to it from another thread than the one that reads it at
  // the end. It stands before the server, which keeps a reference to it through the handler.
  std::atomic<int> emptyLists{0};
  LoopbackServer server([&](TKqSecurityOptions& o) {
    o.Protocols = TKqSSLProtocols{spTls12, spTls13};
    o.RequestClientCertificate = true;
    o.CACertificate = &root;
    o.OnServerCertificateValidation = [&](TObject*, TKqCertificate* Remote, TKqCertificateList* List,
                                          TKqCertificateStatusSet&) {
      // An absent client certificate is told by a null Remote together with a list that exists but
      // has no entries. Both are tested, so a call that brings a certificate does not count. The
      // status set is left as it came.
      if (!Remote && List && List->GetCount() == 0) ++emptyLists;
    };
  });
  const std::string good =
      RunSClient(server.Port(), {"-tls1_3", "-cert", certs.ClientCert, "-key", certs.Key}, "mtls13_client");
  EXPECT_NE(good.find("New, TLSv1.3"), std::string::npos) << good;
  RunSClient(server.Port(), {"-tls1_3", "-cert", certs.ServerOnlyCert, "-key", certs.Key}, "mtls13_serveronly",
             false);
  // No -cert, so s_client answers the request with an empty certificate message. The server asks
  // for a certificate but does not insist on one: this connection completes with PeerCertificate
  // false.
  RunSClient(server.Port(), {"-tls1_3"}, "mtls13_none");
  const std::vector<ServerOutcome> outcomes = server.WaitOutcomes(3);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0].Completed) << outcomes[0].Message;
  EXPECT_EQ(outcomes[0].Protocol, spTls13);
  EXPECT_TRUE(outcomes[0].PeerCertificate);
  EXPECT_TRUE(outcomes[1].Failed);
  EXPECT_EQ(outcomes[1].Error, seCertKeyUsageNotValid) << outcomes[1].Message;
  EXPECT_TRUE(outcomes[2].Completed) << outcomes[2].Message;
  EXPECT_FALSE(outcomes[2].PeerCertificate);
  // Exactly one of the three connections may come with an empty list, the last one. A higher count
  // would mean that a connection with a certificate was reported as having none.
  EXPECT_EQ(emptyLists.load(), 1);
}

TEST(ServerSClient, Renegotiation) {
  // Asked for by the client with and without AcceptClientRenegotiation,
  // then by our server (a HelloRequest after the first line).
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    // Mode 0 is a client request that is allowed, mode 1 a client request that is not, and mode 2
    // a request by the server. In mode 2 accept is false as well, so the server's own
    // renegotiation is shown not to depend on AcceptClientRenegotiation.
    const bool accept = mode == 0;
    const bool ours = mode == 2;
    LoopbackServer server([&](TKqSecurityOptions& o) { o.AcceptClientRenegotiation = accept; },
                          [&](TSecureController& C) {
                            // In mode 2 this callback takes the first line itself and has to echo
                            // it, because the client side waits for that echo before going on. The
                            // 21 bytes of the line fit the 64-byte buffer. Renegotiate comes after
                            // the write, so the HelloRequest follows the echo.
                            if (!ours) return;
                            uint8_t buffer[64];
                            const int32_t n = C.ReadData(buffer, 0, sizeof buffer);
                            C.WriteData(buffer, 0, n);
                            C.Renegotiate();
                          });
    std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.Port()),
                                  "-tls1_2", "-state"};
    tlspeer::PeerProcess client(argv, tlspeer::ScratchPath() + "/sclient_reneg" + std::to_string(mode) + ".log");
    client.WriteInput("before renegotiation\n");
    EXPECT_TRUE(WaitForOutput(client, "before renegotiation")) << client.Log();
    // In mode 2 the client must not ask, or two renegotiations would be under way and the count of
    // Finished messages below would no longer be 2.
    if (!ours) client.WriteInput("R\n");
    if (accept || ours) {
      if (!ours) {
        EXPECT_TRUE(WaitForOutput(client, "RENEGOTIATING"));
      }
      // (s_client answers a HelloRequest from its read loop.)
      for (int i = 0; i < 300 && ours && client.Log().find("read hello request") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // With the server asking, the loop above has waited up to 300 times 10 ms, 3 seconds, for
      // the HelloRequest to show in the log. It does not fail by itself when the time runs out;
      // the checks below would then tell.
      client.WriteInput("after renegotiation\n");
      EXPECT_TRUE(WaitForOutput(client, "after renegotiation")) << client.Log();
      const std::string log = client.Log();
      // One "read finished" belongs to the first handshake and one to the second. An echo alone
      // would not prove the renegotiation, since data also flows when none took place.
      size_t finished = 0;
      for (size_t at = log.find("read finished"); at != std::string::npos; at = log.find("read finished", at + 1))
        ++finished;
      EXPECT_EQ(finished, 2u) << log;
    } else {
      // The warning comes back; OpenSSL itself then gives up the
      // connection, since it asked for the renegotiation.
      EXPECT_TRUE(WaitForOutput(client, "warning:no renegotiation")) << client.Log();
    }
    client.CloseInput();
    client.WaitExit();
    const ServerOutcome outcome = server.WaitOne();
    // Completed holds in mode 1 too: a refused renegotiation does not undo the first handshake,
    // which was finished before.
    EXPECT_TRUE(outcome.Completed);
  }
}

// ---------------------------------------------------------------------------
// Python ssl

TEST(ServerPython, Tls12WithResumptionAndDowngradeMark) {
  LoopbackServer server([](TKqSecurityOptions& o) {
    // TLS 1.3 has to be enabled although the client stops at 1.2. The mark ending in 01 is written
    // by a server that could do 1.3 and settled for 1.2; a server with 1.2 as its highest version
    // would leave the random unmarked.
    o.Protocols = TKqSSLProtocols{spTls12, spTls13};
    o.SessionTicketCount = 1;
  });
  // The script makes two connections, hence "matched 2" and the two random lines. The second
  // resumes the first, so the mark is checked in a full and in an abbreviated handshake.
  const std::string out = tlstest::RunOracle("/usr/bin/python3 " + PeerScript() + " " +
                                             std::to_string(server.Port()) + " --max 1.2 --resume --random");
  EXPECT_NE(out.find("version TLSv1.2"), std::string::npos) << out;
  EXPECT_NE(out.find("matched 2"), std::string::npos) << out;
  EXPECT_NE(out.find("reused True"), std::string::npos) << out;
  // "DOWNGRD" 01 in both ServerHellos.
  EXPECT_NE(out.find("random 444f574e47524401\nrandom 444f574e47524401"), std::string::npos) << out;
}

TEST(ServerPython, TwoThousandDheHandshakes) {
  // One in 256 shared secrets starts with a zero byte, which DHE strips
  // from the premaster (RFC 5246 8.1.2); 2000 handshakes meet it often.
  LoopbackServer server([](TKqSecurityOptions& o) { o.CipherAlgorithms = {caDHE_RSA_AES_128_GCM_SHA256}; });
  // At one in 256, 2000 handshakes meet a leading zero byte about 2000 / 256 = 7.8 times. The
  // chance of meeting none is roughly 0.04 percent, so a wrong premaster length would hardly go
  // unseen.
  const std::string out =
      tlstest::RunOracle("/usr/bin/python3 " + PeerScript() + " " + std::to_string(server.Port()) +
                         " --count 2000 --ciphers DHE-RSA-AES128-GCM-SHA256");
  EXPECT_NE(out.find("matched 2000"), std::string::npos) << out;
  EXPECT_NE(out.find("cipher DHE-RSA-AES128-GCM-SHA256"), std::string::npos) << out;
  const std::vector<ServerOutcome> outcomes = server.WaitOutcomes(2000, std::chrono::seconds(600));
  size_t completed = 0;
  // Completed is a bool and adds 1 or 0. A missing outcome lowers the sum just as a failed one
  // does, so the one comparison with 2000 covers both.
  for (const ServerOutcome& o : outcomes) completed += o.Completed;
  EXPECT_EQ(completed, 2000u);
}

// ---------------------------------------------------------------------------
// gnutls-cli

struct GnutlsCase {
  const char* Name;
  // A GnuTLS priority string, read from left to right: it starts from NORMAL, clears a whole
  // category with a minus sign and puts single entries back with a plus sign.
  const char* Priority;
  TKqSSLCipherAlgorithm Suite;
  // The session description as gnutls-cli prints it: version, key exchange, cipher and MAC.
  const char* Expected;
};

// In the first row versions, ciphers and key exchanges are emptied and refilled with TLS 1.0,
// ARCFOUR-128 and RSA. With one entry left in each, the client can't fall back to a stronger suite
// and hide a server that fails to offer the legacy one.
const GnutlsCase kGnutlsCases[] = {
    {"Arcfour128", "NORMAL:-VERS-ALL:+VERS-TLS1.0:-CIPHER-ALL:+ARCFOUR-128:-KX-ALL:+RSA:+SHA1", caRSA_RC4_128_SHA,
     "(TLS1.0-X.509)-(RSA)-(ARCFOUR-128)-(SHA1)"},
    {"TripleDes", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+3DES-CBC:-KX-ALL:+RSA:+SHA1", caRSA_3DES_168_CBC_SHA,
     "(TLS1.2-X.509)-(RSA)-(3DES-CBC)-(SHA1)"},
};

class ServerWithGnutls : public ::testing::TestWithParam<GnutlsCase> {};

TEST_P(ServerWithGnutls, LegacySuites) {
  const GnutlsCase& k = GetParam();
  EXPECT_TRUE(tlspeer::RunInPrivateNetwork([&] {
    // The suite is appended to the server's list, not put in its place. It is chosen because the
    // client offers nothing else.
    LoopbackServer server([&](TKqSecurityOptions& o) { o.CipherAlgorithms.push_back(k.Suite); });
    tlspeer::PeerProcess client({"gnutls-cli", "--insecure", "--port", std::to_string(server.Port()), "--priority",
                                 k.Priority, "127.0.0.1"},
                                tlspeer::ScratchPath() + "/gnutls_" + k.Name + ".log");
    client.WriteInput("gnutls echo line\n");
    EXPECT_TRUE(WaitForOutput(client, "- Simple Client Mode")) << client.Log();
    EXPECT_TRUE(WaitForOutput(client, "gnutls echo line")) << client.Log();
    client.CloseInput();
    client.WaitExit();
    EXPECT_NE(client.Log().find(k.Expected), std::string::npos) << client.Log();
    const ServerOutcome outcome = server.WaitOne();
    EXPECT_EQ(outcome.Suite, k.Suite);
  }));
}

INSTANTIATE_TEST_SUITE_P(Gnutls, ServerWithGnutls, ::testing::ValuesIn(kGnutlsCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ServerGnutls, RequiredExtendedMasterSecretAndUnsafeRenegotiation) {
  EXPECT_TRUE(tlspeer::RunInPrivateNetwork([&] {
    {
      LoopbackServer server([](TKqSecurityOptions& o) { o.ExtendedMasterSecretMode = emsmRequire; });
      // %NO_SESSION_HASH makes the client leave the extended_master_secret extension out of its
      // hello, which is what a server with emsmRequire must refuse.
      tlspeer::PeerProcess client({"gnutls-cli", "--insecure", "--port", std::to_string(server.Port()), "--priority",
                                   "NORMAL:-VERS-ALL:+VERS-TLS1.2:%NO_SESSION_HASH", "127.0.0.1"},
                                  tlspeer::ScratchPath() + "/gnutls_noems.log");
      const ServerOutcome outcome = server.WaitOne();
      EXPECT_EQ(outcome.Error, seExtendedMasterSecretModeRequired) << outcome.Message;
      client.CloseInput();
      client.WaitExit();
      EXPECT_NE(client.Log().find("Handshake failed"), std::string::npos) << client.Log();
    }
    {
      // A first handshake without RFC 5746: a renegotiation is refused
      // whatever AcceptClientRenegotiation says.
      LoopbackServer server([](TKqSecurityOptions& o) { o.AcceptClientRenegotiation = true; });
      // %DISABLE_SAFE_RENEGOTIATION takes the RFC 5746 signalling out of the client, and
      // --rehandshake makes it ask for a second handshake. The option that would allow one is on,
      // so the refusal can only come from the missing signalling.
      tlspeer::PeerProcess client({"gnutls-cli", "--insecure", "--rehandshake", "--port",
                                   std::to_string(server.Port()), "--priority",
                                   "NORMAL:-VERS-ALL:+VERS-TLS1.2:%DISABLE_SAFE_RENEGOTIATION", "127.0.0.1"},
                                  tlspeer::ScratchPath() + "/gnutls_unsafe_reneg.log");
      EXPECT_TRUE(WaitForOutput(client, "No renegotiation is allowed")) << client.Log();
      client.CloseInput();
      client.WaitExit();
      const ServerOutcome outcome = server.WaitOne();
      EXPECT_TRUE(outcome.Completed);
    }
  }));
}

// ---------------------------------------------------------------------------
// Our client on another thread

struct OwnCase {
  const char* Name;
  TKqSSLProtocols Protocols;
  // The one suite the client offers. Both sides have to report it after the handshake.
  TKqSSLCipherAlgorithm Suite;
  KeyKind Kind;
};

const OwnCase kOwnCases[] = {
    {"Tls12EcdheRsaGcm", TKqSSLProtocols{spTls12}, caECDHE_RSA_AES_128_GCM_SHA256, KeyKind::Rsa},
    {"Tls12EcdheEcdsaChaCha", TKqSSLProtocols{spTls12}, caECDHE_ECDSA_CHACHA20_POLY1305_SHA256, KeyKind::P384},
    {"Tls12DheRsaCbc", TKqSSLProtocols{spTls12}, caDHE_RSA_AES_256_CBC_SHA256, KeyKind::Rsa},
    {"Tls12RsaGcm", TKqSSLProtocols{spTls12}, caRSA_AES_256_GCM_SHA384, KeyKind::Rsa},
    {"Tls11EcdheRsa", TKqSSLProtocols{spTls11}, caECDHE_RSA_AES_128_CBC_SHA, KeyKind::Rsa},
    {"Tls10Dhe", TKqSSLProtocols{spTls1}, caDHE_RSA_AES_128_CBC_SHA, KeyKind::Rsa},
    {"Ssl30RsaAes128", TKqSSLProtocols{spSsl3}, caRSA_AES_128_CBC_SHA, KeyKind::Rsa},
    {"Ssl30Rsa3Des", TKqSSLProtocols{spSsl3}, caRSA_3DES_168_CBC_SHA, KeyKind::Rsa},
    {"Ssl30RsaRc4Md5", TKqSSLProtocols{spSsl3}, caRSA_RC4_128_MD5, KeyKind::Rsa},
};

// Derives from WithParamInterface and not from TestWithParam: ServerHandshake already brings the
// GoogleTest base class, and TestWithParam would add it a second time.
class OwnClientAndServer : public ServerHandshake, public ::testing::WithParamInterface<OwnCase> {};

TEST_P(OwnClientAndServer, HandshakeAndEcho) {
  const OwnCase& k = GetParam();
  LoopbackServer server([&](TKqSecurityOptions& o) {
    o.Protocols = k.Protocols;
    // The server's list starts with a suite the client does not offer, so the server has to look
    // for a common one and can't simply take its first entry. In the ECDSA row that first suite
    // would not even suit the key.
    o.CipherAlgorithms = {caECDHE_RSA_AES_256_GCM_SHA384, k.Suite};
    o.OnCertificateRequest = [&](const TKqDistinguishedNameList*, TKqCertificateList& Own) {
      servertest::AddServerChain(k.Kind, Own);
    };
  });
  Options.Protocols = k.Protocols;
  Options.CipherAlgorithms = {k.Suite};
  RawSocket socket(server.Port());
  auto c = ConnectOurClient(socket);
  EXPECT_EQ(c->SessionInfo().CipherAlgorithm, k.Suite);
  // The rows name one protocol each, so the highest of the set is that protocol.
  EXPECT_EQ(Layer(*c).GetProtocol(), TKqSSLVersionHelper::HighestProtocol(k.Protocols));
  ExpectEcho(*c, "first line\n");
  // A record carries at most 16384 bytes of plaintext, so 40000 bytes need at least three, for
  // example 16384 + 16384 + 7232. This tests splitting and joining, and the cipher state from
  // record to record, which the short first line does not.
  ExpectEcho(*c, std::string(40000, 'z'));
  c->Shutdown();
  c->Close();
  const ServerOutcome outcome = server.WaitOne();
  EXPECT_TRUE(outcome.Completed) << outcome.Message;
  EXPECT_EQ(outcome.Suite, k.Suite);
}

INSTANTIATE_TEST_SUITE_P(Own, OwnClientAndServer, ::testing::ValuesIn(kOwnCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ServerHandshake, Ssl30OnlyWhenTheServerNamesIt) {
  // With nullptr no callback changes the options, so the server runs with its defaults, and these
  // do not include SSL 3.0. The client offers nothing else, which leaves no common version.
  LoopbackServer server(nullptr);
  Options.Protocols = TKqSSLProtocols{spSsl3};
  Options.CipherAlgorithms = {caRSA_AES_128_CBC_SHA};
  Options.TrustServerCertificate = true;
  RawSocket socket(server.Port());
  ASSERT_TRUE(socket.Open());
  auto c = Make(socket);
  EXPECT_THROW(c->Connect(), EKqError);
  const ServerOutcome outcome = server.WaitOne();
  EXPECT_EQ(outcome.Error, seNotAgreeOnProtocol);
}

TEST_F(ServerHandshake, OwnClientResumesByTicket) {
  uint32_t count = 1;
  // count is captured by reference, so the callback reads the value it has at the time of the
  // call: 1 for the first connection, and 0 once it has been changed below.
  LoopbackServer server([&](TKqSecurityOptions& o) { o.SessionTicketCount = count; });
  Options.CipherAlgorithms = {caECDHE_RSA_AES_128_GCM_SHA256};
  // The extension goes into the client's hello to say that it takes tickets. A server may not send
  // one to a client that has not offered this.
  Hello.Add(std::make_unique<TTLSSessionTicketExtension>());
  TKqSSLSessionInfo saved;
  {
    RawSocket socket(server.Port());
    auto c = ConnectOurClient(socket);
    ExpectEcho(*c, "full handshake\n");
    EXPECT_EQ(c->SessionInfo().Tickets().Count(), 1);
    // Saved while c still exists; c and its session end with this block. saved is declared
    // outside, because Options keeps its address for the second connection.
    saved.Assign(&c->SessionInfo());
    c->Shutdown();
    c->Close();
  }
  Options.SessionInfo = &saved;
  // The resumed handshake of a server that issues no tickets sends none.
  count = 0;
  RawSocket socket(server.Port());
  auto c = ConnectOurClient(socket);
  ExpectEcho(*c, "resumed handshake\n");
  c->Shutdown();
  c->Close();
  const std::vector<ServerOutcome> outcomes = server.WaitOutcomes(2);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[0].Abbreviated);
  EXPECT_TRUE(outcomes[1].Abbreviated);
  // In TLS 1.2 a server announces a new ticket with this extension in its ServerHello. A null
  // result from Find means it was not there, so the ticket was used for resumption but not
  // renewed.
  EXPECT_EQ(ServerHello.Find<TTLSSessionTicketExtension>(), nullptr);
}

// A client that leaves renegotiation_info out of its renegotiating hello,
// and takes a no_renegotiation warning as the end of its attempt.
class UnsafeRenegotiatingClient : public TClientHandshakeLayer {
 public:
  using TClientHandshakeLayer::TClientHandshakeLayer;
  // Starts the handshake directly instead of going through the base class. The extension is
  // removed here and not at construction, so the first handshake still carries it and counts as
  // secure; just the renegotiating hello lacks it.
  void Renegotiate() override {
    if (DropRenegotiationInfo) Options().ClientHelloExtensions->Remove<TTLSRenegotiationIndicationExtension>();
    StartHandshake();
  }
  TKqSSLStatus ProcessAlert(TRecordMessage& Record) override {
    const uint8_t* alert = Record.Payload().data() + Record.ReadPos;
    // An alert is two bytes, level and description: 1 is a warning and 100 is no_renegotiation.
    // The length is tested first, so the two bytes are not read from a shorter payload.
    if (Record.PayloadLength == 2 && alert[0] == 1 && alert[1] == 100) {
      ++Refusals;
      // Takes back the state that StartHandshake set up: no handshake running, no rekey pending,
      // and Finished as the last message. The connection then stands as it did after the first
      // handshake, and application data is accepted again under the old keys.
      SetHandshaking(false);
      SetRekeyPending(false);
      LastMessageType = htFinished;
      return ssOK;
    }
    return TClientHandshakeLayer::ProcessAlert(Record);
  }
  // Static because the controller is given a function that creates the layer, not a finished
  // object. The values last from one connection to the next, so a test sets those it depends on
  // before connecting.
  static bool DropRenegotiationInfo;
  static int Refusals;
};
bool UnsafeRenegotiatingClient::DropRenegotiationInfo = false;
int UnsafeRenegotiatingClient::Refusals = 0;

TEST_F(ServerHandshake, RenegotiationRefusedOrDenied) {
  Options.CipherAlgorithms = {caECDHE_RSA_AES_128_GCM_SHA256};
  Options.TrustServerCertificate = true;
  {
    // Not allowed: a warning each time, and the data flows on under the
    // keys of the first handshake.
    LoopbackServer server([](TKqSecurityOptions& o) { o.AcceptClientRenegotiation = false; });
    UnsafeRenegotiatingClient::DropRenegotiationInfo = false;
    UnsafeRenegotiatingClient::Refusals = 0;
    RawSocket socket(server.Port());
    ASSERT_TRUE(socket.Open());
    auto c = std::make_unique<TSecureController>(Options, &CreateHandshakeLayer<UnsafeRenegotiatingClient>);
    socket.Attach(*c);
    c->Connect();
    for (int i = 0; i < 2; ++i) {
      // The refusal is read on the way to the echo. Doing this twice shows that the first refusal
      // left a state from which another attempt can start.
      c->Renegotiate();
      ExpectEcho(*c, "line " + std::to_string(i) + " after a refused renegotiation\n");
    }
    EXPECT_EQ(UnsafeRenegotiatingClient::Refusals, 2);
    c->Shutdown();
    c->Close();
    const ServerOutcome outcome = server.WaitOne();
    // Each line has 37 bytes with its line end, 74 for both, so at least 70 means the server
    // echoed the two of them.
    EXPECT_GE(outcome.Echoed, 2 * 35u);
  }
  {
    // Allowed, but the hello comes without renegotiation_info.
    LoopbackServer server([](TKqSecurityOptions& o) { o.AcceptClientRenegotiation = true; });
    UnsafeRenegotiatingClient::DropRenegotiationInfo = true;
    RawSocket socket(server.Port());
    ASSERT_TRUE(socket.Open());
    auto c = std::make_unique<TSecureController>(Options, &CreateHandshakeLayer<UnsafeRenegotiatingClient>);
    socket.Attach(*c);
    c->Connect();
    c->Renegotiate();
    // The 10 bytes never come. The read is there to take in the server's answer to the hello, a
    // fatal alert 109, missing_extension, which surfaces as an exception.
    tlstest::ExpectKqError([&] { ReadExactly(*c, 10); }, seFailureAlert,
                           "The other side has sent a failure alert: [109]");
    const ServerOutcome outcome = server.WaitOne();
    EXPECT_TRUE(outcome.Completed);
  }
}

// ---------------------------------------------------------------------------
// Hand-built ClientHellos

struct HelloCase {
  const char* Name;
  // The version field of the hello itself. For TLS 1.3 it stays 0x0303, and the real offer is in
  // the supported_versions extension.
  uint16_t Version;
  TBytes Suites;
  TBytes Methods;
  TBytes Extensions;
  TBytes Alert;  // level, description; empty: closed without one
  // What the server reports. It is checked beside the alert because one alert can stand for
  // several errors: {2, 47} occurs with three different codes in the table.
  TKqErrorCode Error;
  // Served by a {1.2, 1.3} server.
  bool Tls13 = false;
};

const TBytes kEms = Extension(0x0017);
// One identity of 4 bytes with its age, one 32-byte binder.
const TBytes kPsk = Extension(
    41, Concat({tlstest::Bytes({0, 10, 0, 4, 1, 2, 3, 4, 0, 0, 0, 0}), tlstest::Bytes({0, 33, 32}),
                tlstest::Pattern(32, 1)}));

// A list of 2 bytes with the single version 0x0304, TLS 1.3.
const TBytes kVersions13 = Extension(43, tlstest::Bytes({2, 3, 4}));
// The list length 36 is 2 bytes of group, 2 of key length and 32 of key. Group 0x001D is x25519,
// whose public values are 32 bytes long.
const TBytes kShareX25519 = Extension(51, Concat({tlstest::Bytes({0, 36, 0, 0x1D, 0, 32}), tlstest::Pattern(32, 9)}));
// ffdhe3072, Y = 2: in range, but a group neither side's lists name.
const TBytes kShareFfdhe3072 =
    Extension(51, Concat({tlstest::Bytes({0x01, 0x84, 0x01, 0x01, 0x01, 0x80}), TBytes(383, 0), tlstest::Bytes({2})}));

// The rows copy the extension constants above while the program initialises its globals. That runs
// from top to bottom within a source file, so the constants must stay in front of this table. A
// row that leaves out the last field gets Tls13 false.
const HelloCase kHelloCases[] = {
    {"Tls13WithoutKeyShare", 0x0303, Codes({0x1301}), {0}, Concat({servertest::CommonExtensions(), kVersions13}),
     {2, 109}, seMissingExtension, true},
    {"Tls13WithDeflateOffered", 0x0303, Codes({0x1301}), {1, 0},
     Concat({servertest::CommonExtensions(), kVersions13, kShareX25519}), {2, 47}, seVerifyCompressAlgFailed, true},
    // Sent twice: the second hello still lacks the share the retry asked for.
    {"Tls13RetryNotFollowed", 0x0303, Codes({0x1301}), {0},
     Concat({servertest::CommonExtensions(), kVersions13, kShareFfdhe3072}), {2, 47}, seVerifyKeyExAlgFailed, true},
    {"PreSharedKeyNotLast", 0x0303, Codes({0xC02F}), {0}, Concat({servertest::CommonExtensions(), kPsk, kEms}),
     {2, 47}, seInvalidMessage},
    {"FourCompressionMethods", 0x0303, Codes({0xC02F}), {0, 1, 2, 3}, servertest::CommonExtensions(), {2, 50},
     seInvalidMessage},
    {"DeflateOnly", 0x0303, Codes({0xC02F}), {1}, servertest::CommonExtensions(), {2, 40},
     seVerifyCompressAlgFailed},
    {"NoSuites", 0x0303, {}, {0}, servertest::CommonExtensions(), {2, 50}, seInvalidMessage},
    {"NoSharedSuite", 0x0303, Codes({0x0005}), {0}, servertest::CommonExtensions(), {2, 40}, seVerifyEncAlgFailed},
    {"EcdheWithoutSupportedGroups", 0x0303, Codes({0xC02F}), {0},
     Extension(13, tlstest::Bytes({0, 2, 0x04, 0x01})), {2, 109}, seMissingExtension},
    {"Ssl30NotEnabled", 0x0300, Codes({0x002F}), {0}, {}, {}, seNotAgreeOnProtocol},
    {"MajorVersionTwo", 0x0200, Codes({0x002F}), {0}, {}, {2, 70}, seNotAgreeOnProtocol},
    {"SessionIdTooLong", 0x0303, Codes({0xC02F}), {0}, {}, {2, 50}, seInvalidMessage},
};

class HandBuiltHello : public ::testing::TestWithParam<HelloCase> {
 protected:
  void SetUp() override {
    CryptoLibraryStart();
    PkiLibraryStart();
    TlsLibraryStart();
  }
};

TEST_P(HandBuiltHello, Refused) {
  const HelloCase& k = GetParam();
  LoopbackServer server([&](TKqSecurityOptions& o) {
    if (k.Tls13) o.Protocols = TKqSSLProtocols{spTls12, spTls13};
  });
  // 33 bytes is one more than a session id may have. The row is recognised by its Name, so
  // renaming it would send an empty id and the hello would no longer be malformed.
  const TBytes sessionId = std::string(k.Name) == "SessionIdTooLong" ? tlstest::Pattern(33, 0) : TBytes();
  TBytes record = servertest::ClientHelloRecord(k.Version, k.Suites, k.Methods, k.Extensions, sessionId);
  // The retry row sends the same record twice. The first copy offers a share of a group the server
  // does not take and draws a retry request; the second, being identical, still has the wrong
  // share. This too hangs on the row's Name.
  if (std::string(k.Name) == "Tls13RetryNotFollowed") record = Concat({record, record});
  const TBytes alert = servertest::AlertFor(server.Port(), record);
  EXPECT_EQ(alert, k.Alert);
  const ServerOutcome outcome = server.WaitOne();
  EXPECT_TRUE(outcome.Failed);
  EXPECT_EQ(outcome.Error, k.Error) << outcome.Message;
}

INSTANTIATE_TEST_SUITE_P(Hand, HandBuiltHello, ::testing::ValuesIn(kHelloCases),
                         [](const auto& info) { return std::string(info.param.Name); });

class ServerHelloChoices : public ::testing::Test {
 protected:
  void SetUp() override {
    CryptoLibraryStart();
    PkiLibraryStart();
    TlsLibraryStart();
  }
};

TEST_F(ServerHelloChoices, AllowedCompressionIsAnInternalError) {
  LoopbackServer server([](TKqSecurityOptions& o) { o.Compression = csAllowed; });
  // The returned alert is not looked at; the outcome decides. The hello offers just the null
  // compression method, so the error comes from the server's own setting and not from what the
  // client sent.
  servertest::AlertFor(server.Port(),
                       servertest::ClientHelloRecord(0x0303, Codes({0xC02F}), {0}, servertest::CommonExtensions()));
  const ServerOutcome outcome = server.WaitOne();
  EXPECT_EQ(outcome.Error, seInternalError);
  EXPECT_EQ(outcome.Message, "Internal Error");
}

TEST_F(ServerHelloChoices, RequiredExtendedMasterSecret) {
  LoopbackServer server([](TKqSecurityOptions& o) { o.ExtendedMasterSecretMode = emsmRequire; });
  // The common extensions go without kEms, which the other tests add separately. That makes this
  // hello well formed and refused for the missing extension alone.
  const TBytes alert = servertest::AlertFor(
      server.Port(), servertest::ClientHelloRecord(0x0303, Codes({0xC02F}), {0}, servertest::CommonExtensions()));
  EXPECT_EQ(alert, tlstest::Bytes({2, 40}));
  EXPECT_EQ(server.WaitOne().Error, seExtendedMasterSecretModeRequired);
}

TEST_F(ServerHelloChoices, SuiteFollowsTheClientsOrder) {
  LoopbackServer server(nullptr);
  // One server takes the three hellos in turn, so the different answers can only come from the
  // order in the hello. The uint16_t braces give the pairs one common type, which a braced list in
  // a range for needs.
  for (const auto& [suites, chosen] : {std::pair{Codes({0x002F, 0xC02F}), uint16_t{0x002F}},
                                       std::pair{Codes({0xC02F, 0x002F}), uint16_t{0xC02F}},
                                       // A suite the server does not allow is passed over.
                                       std::pair{Codes({0x0005, 0x009C, 0x002F}), uint16_t{0x009C}}}) {
    const TBytes extensions = Concat({servertest::CommonExtensions(), kEms});
    const TBytes hello =
        tlspeer::ExchangeHello(server.Port(), servertest::ClientHelloRecord(0x0303, suites, {0}, extensions));
    TTLSHelloExtensions list;
    EXPECT_EQ(tlspeer::ParseServerHello(hello, list), chosen);
  }
}

TEST_F(ServerHelloChoices, DowngradeSentinels) {
  struct Row {
    TKqSSLProtocols Protocols;
    uint16_t Version;
    const char* Tail;  // nullptr: no sentinel
  };
  // The mark depends on the distance between the server's highest version and the one agreed. A
  // 1.2 server at 1.1 ends it with 0, a 1.3 server at 1.2 ends it with 1. At its own highest
  // version a server sets none, and neither does one whose highest is 1.1.
  const Row rows[] = {
      {TKqSSLProtocols{spTls1, spTls11, spTls12}, 0x0302, "DOWNGRD\0"},
      {TKqSSLProtocols{spTls1, spTls11, spTls12}, 0x0303, nullptr},
      {TKqSSLProtocols{spTls12, spTls13}, 0x0303, "DOWNGRD\x01"},
      {TKqSSLProtocols{spTls1, spTls11}, 0x0302, nullptr},
  };
  for (const Row& row : rows) {
    LoopbackServer server([&](TKqSecurityOptions& o) { o.Protocols = row.Protocols; });
    // Two suites are offered because GCM suites exist from TLS 1.2 on: at 0x0302 the server needs
    // 0xC013, a CBC suite with SHA-1.
    const TBytes hello = tlspeer::ExchangeHello(
        server.Port(), servertest::ClientHelloRecord(row.Version, Codes({0xC013, 0xC02F}), {0},
                                                     Concat({servertest::CommonExtensions(), kEms})));
    const TBytes random = servertest::ServerRandom(hello);
    ASSERT_EQ(random.size(), 32u);
    // The mark takes the last 8 of the 32 random bytes, hence offset 24. The 7 letters are
    // compared alone here, so that a row without a mark fails on either ending; the check below
    // compares all 8, ending included.
    const bool marked = std::memcmp(random.data() + 24, "DOWNGRD", 7) == 0;
    if (!row.Tail) {
      EXPECT_FALSE(marked) << row.Version;
    } else {
      EXPECT_EQ(std::memcmp(random.data() + 24, row.Tail, 8), 0) << row.Version;
    }
  }
}

TEST_F(ServerHelloChoices, SignallingSuiteCountsAsRenegotiationInfo) {
  LoopbackServer server(nullptr);
  for (bool scsv : {true, false}) {
    // 0x00FF is no real cipher suite but a signal that the client knows secure renegotiation. The
    // two hellos differ in nothing else, so the extension in the answer follows from it.
    const TBytes suites = scsv ? Codes({0xC02F, 0x00FF}) : Codes({0xC02F});
    const TBytes hello = tlspeer::ExchangeHello(
        server.Port(), servertest::ClientHelloRecord(0x0303, suites, {0}, servertest::CommonExtensions()));
    TTLSHelloExtensions list;
    tlspeer::ParseServerHello(hello, list);
    EXPECT_EQ(list.Find<TTLSRenegotiationIndicationExtension>() != nullptr, scsv);
  }
}

TEST_F(ServerHelloChoices, TicketResumesOnlyInItsVersion) {
  // A ticket sealed by this process for a TLS 1.2 session resumes it (the
  // session id comes back); the same session sealed as TLS 1.3 or 1.1 gets
  // a full handshake (no id).
  for (TKqSSLProtocol sealed : {spTls12, spTls13, spTls11}) {
    SCOPED_TRACE(static_cast<int>(sealed));
    LoopbackServer server(nullptr);
    TKqSSLSessionInfo session;
    session.CipherAlgorithm = caECDHE_RSA_AES_128_GCM_SHA256;
    // A TLS 1.2 master secret is 48 bytes long. Its value does not matter here, since the test
    // reads the ServerHello and goes no further than that.
    session.SetMasterSecret(tlstest::Pattern(48, 3));
    TKqNewSessionTicket ticket;
    ticket.ReceivedTime = TicketClockNow();
    ticket.Nonce = TicketNonceBytes(0);
    TBytes name, key;
    // The keys belong to the process, which the test shares with the server. A ticket sealed here
    // is therefore one the server can open as its own, and no first handshake is needed.
    CurrentTicketKeys(name, key);
    const TBytes sealedTicket = SealTicket(name, key, ticket, session, sealed);
    const TBytes id = tlstest::Pattern(32, 9);
    const TBytes hello = tlspeer::ExchangeHello(
        server.Port(), servertest::ClientHelloRecord(
                           0x0303, Codes({0xC02F}), {0},
                           Concat({servertest::CommonExtensions(), kEms, Extension(35, sealedTicket)}), id));
    // A server that accepts a ticket returns the session id the client sent along with it. An id
    // that comes back thus stands for resumption, an empty one for a full handshake.
    EXPECT_EQ(servertest::ServerSessionId(hello), sealed == spTls12 ? id : TBytes());
  }
}

}  // namespace
}  // namespace tavrin
