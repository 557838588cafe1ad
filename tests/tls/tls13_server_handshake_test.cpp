// The TLS 1.3 server flight against openssl s_client, Python ssl and our
// own client on another thread: every TLS 1.3 suite with a megabyte echoed,
// the HelloRetryRequest for a group only the second hello can bring, the
// signature schemes of each certificate kind (an RSASSA-PSS key among
// them), tickets, and the answer to KeyUpdate. A scripted client
// (tls13_scripted_client.py) shows the order of the client's certificate
// messages and what a PSK needs: a good binder, psk_dhe_ke and a ticket of
// this version.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "source_dir.h"
#include "tls/tls_session_ticket.h"
#include "tls_server_fixture.h"

namespace tavrin {
namespace {

using clienttest::RawSocket;
using servertest::LoopbackServer;
using servertest::PeerScript;
using servertest::RunSClient;
using servertest::ServerOutcome;
using tlspeer::KeyKind;

void ServeTls13(TKqSecurityOptions& Options) { Options.Protocols = TKqSSLProtocols{spTls12, spTls13}; }

// s_client at TLS 1.3 with Args, sending about a megabyte in lines and
// waiting for the last one to come back.
std::string EchoMegabyte(int Port, std::vector<std::string> Args, const std::string& Name) {
  std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(Port), "-tls1_3"};
  argv.insert(argv.end(), Args.begin(), Args.end());
  tlspeer::PeerProcess client(argv, tlspeer::ScratchPath() + "/sclient13_" + Name + ".log");
  // Lines of 'x': s_client reads a line that starts with a command letter
  // as that command.
  const std::string line(1023, 'x');
  std::string data;
  for (int i = 0; i < 1024; ++i) data += line + "\n";
  client.WriteInput(data);
  const std::string last = "the last line\n";
  client.WriteInput(last);
  EXPECT_TRUE(clienttest::WaitForOutput(client, last)) << Name;
  client.CloseInput();
  client.WaitExit();
  return client.Log();
}

struct SuiteCase {
  const char* Name;
  TKqSSLCipherAlgorithm Suite;
};

const SuiteCase kSuites[] = {
    {"TLS_AES_128_GCM_SHA256", caAES_128_GCM_SHA256},
    {"TLS_AES_256_GCM_SHA384", caAES_256_GCM_SHA384},
    {"TLS_CHACHA20_POLY1305_SHA256", caCHACHA20_POLY1305_SHA256},
};

class Tls13SuiteWithSClient : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(Tls13SuiteWithSClient, EchoesAMegabyte) {
  const SuiteCase& k = GetParam();
  LoopbackServer server(&ServeTls13);
  const std::string log = EchoMegabyte(server.Port(), {"-ciphersuites", k.Name}, k.Name);
  EXPECT_NE(log.find("New, TLSv1.3, Cipher is " + std::string(k.Name)), std::string::npos) << log.substr(0, 4000);
  const ServerOutcome outcome = server.WaitOne();
  EXPECT_TRUE(outcome.Completed) << outcome.Message;
  EXPECT_EQ(outcome.Protocol, spTls13);
  EXPECT_EQ(outcome.Suite, k.Suite);
  EXPECT_FALSE(outcome.Retry);
  EXPECT_GE(outcome.Echoed, 1024u * 1024u);
}

INSTANTIATE_TEST_SUITE_P(OpenSsl, Tls13SuiteWithSClient, ::testing::ValuesIn(kSuites),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Tls13ServerSClient, RetryRequestForTheOnlyAllowedGroup) {
  LoopbackServer server([](TKqSecurityOptions& o) {
    ServeTls13(o);
    o.NamedGroups = TKqKExNamedGroupTypes{kex_secp256r1};
  });
  // s_client sends an X25519 share only; P-256 needs the second hello.
  const std::string log = RunSClient(server.Port(), {"-tls1_3", "-groups", "X25519:P-256"}, "hrr");
  EXPECT_NE(log.find("Server Temp Key: ECDH, prime256v1"), std::string::npos) << log;
  const ServerOutcome outcome = server.WaitOne();
  EXPECT_TRUE(outcome.Completed) << outcome.Message;
  EXPECT_TRUE(outcome.Retry);
}

TEST(Tls13ServerSClient, NoCommonGroupIsRefused) {
  LoopbackServer server([](TKqSecurityOptions& o) {
    ServeTls13(o);
    o.NamedGroups = TKqKExNamedGroupTypes{kex_secp384r1};
  });
  RunSClient(server.Port(), {"-tls1_3", "-groups", "X25519:P-256"}, "nogroup", false);
  const ServerOutcome outcome = server.WaitOne();
  EXPECT_TRUE(outcome.Failed);
  EXPECT_EQ(outcome.Error, seVerifyKeyExAlgFailed);
}

struct SchemeCase {
  const char* Name;
  KeyKind Kind;
  const char* Scheme;
  // The type as s_client names it (the scheme itself is the only one
  // offered).
  const char* Shown;
};

const SchemeCase kSchemes[] = {
    {"P384", KeyKind::P384, "ecdsa_secp384r1_sha384", "ECDSA"},
    {"Ed25519", KeyKind::Ed25519, "ed25519", "ed25519"},
    {"RsaPssRsae", KeyKind::Rsa, "rsa_pss_rsae_sha384", "RSA-PSS"},
    // An RSASSA-PSS key (PKCS#8 from openssl genpkey -algorithm RSA-PSS).
    {"RsaPssPss", KeyKind::RsaPss, "rsa_pss_pss_sha256", "RSA-PSS"},
};

// s_client's stdin letters: `k` updates its own keys, `K` asks for ours too.
// A letter must arrive as a read of its own (s_client takes a whole read
// for the command), so each waits for s_client's KEYUPDATE line first.
TEST(Tls13ServerSClient, KeyUpdatesAreFollowedAndAnswered) {
  LoopbackServer server(&ServeTls13);
  tlspeer::PeerProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.Port()),
                               "-tls1_3", "-msg"},
                              tlspeer::ScratchPath() + "/sclient_keyupdate.log");
  const auto count = [&](const std::string& Text) {
    const std::string log = client.Log();
    size_t n = 0;
    for (size_t at = log.find(Text); at != std::string::npos; at = log.find(Text, at + 1)) ++n;
    return n;
  };
  const auto waitFor = [&](const std::string& Text, size_t Times) {
    for (int i = 0; i < 3000 && count(Text) < Times; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count(Text) >= Times;
  };
  client.WriteInput("line one\n");
  ASSERT_TRUE(waitFor("line one", 1)) << client.Log();  // its echo
  client.WriteInput("k\n");
  ASSERT_TRUE(waitFor("KEYUPDATE", 1)) << client.Log();
  client.WriteInput("line two\n");
  EXPECT_TRUE(waitFor("line two", 1)) << client.Log();
  // Only our answer to K is a KeyUpdate that s_client receives.
  EXPECT_EQ(count("<<< TLS 1.3, Handshake [length 0005], KeyUpdate"), 0u) << client.Log();
  client.WriteInput("K\n");
  ASSERT_TRUE(waitFor("KEYUPDATE", 2)) << client.Log();
  client.WriteInput("line three\n");
  EXPECT_TRUE(waitFor("line three", 1)) << client.Log();
  EXPECT_EQ(count("<<< TLS 1.3, Handshake [length 0005], KeyUpdate"), 1u) << client.Log();
  client.CloseInput();
  client.WaitExit();
  const ServerOutcome outcome = server.WaitOne();
  EXPECT_TRUE(outcome.Completed) << outcome.Message;
  EXPECT_EQ(outcome.Protocol, spTls13);
}

class Tls13CertificateWithSClient : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(Tls13CertificateWithSClient, SignsUnderTheOfferedScheme) {
  const SchemeCase& k = GetParam();
  LoopbackServer server([&](TKqSecurityOptions& o) {
    ServeTls13(o);
    o.OnCertificateRequest = [&](const TKqDistinguishedNameList*, TKqCertificateList& Own) {
      servertest::AddServerChain(k.Kind, Own);
    };
  });
  const std::string log = RunSClient(server.Port(), {"-tls1_3", "-sigalgs", k.Scheme}, std::string("sig_") + k.Name);
  EXPECT_NE(log.find(std::string("Peer signature type: ") + k.Shown + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("New, TLSv1.3"), std::string::npos) << log;
  const ServerOutcome outcome = server.WaitOne();
  EXPECT_TRUE(outcome.Completed) << outcome.Message;
}

INSTANTIATE_TEST_SUITE_P(OpenSsl, Tls13CertificateWithSClient, ::testing::ValuesIn(kSchemes),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Tls13ServerPython, ServesTls13) {
  LoopbackServer server(&ServeTls13);
  const std::string out = tlstest::RunOracle("/usr/bin/python3 " + PeerScript() + " " +
                                             std::to_string(server.Port()) + " --min 1.3 --max 1.3 --count 3");
  EXPECT_NE(out.find("version TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(out.find("matched 3"), std::string::npos) << out;
  for (const ServerOutcome& outcome : server.WaitOutcomes(3)) {
    EXPECT_TRUE(outcome.Completed) << outcome.Message;
    EXPECT_EQ(outcome.Protocol, spTls13);
  }
}

TEST(Tls13ServerPython, ServesAnRsaPssCertificate) {
  // Only the rsa_pss_pss schemes fit the key; Python offers them.
  LoopbackServer server([](TKqSecurityOptions& o) {
    ServeTls13(o);
    o.OnCertificateRequest = [](const TKqDistinguishedNameList*, TKqCertificateList& Own) {
      servertest::AddServerChain(KeyKind::RsaPss, Own);
    };
  });
  const std::string out = tlstest::RunOracle("/usr/bin/python3 " + PeerScript() + " " +
                                             std::to_string(server.Port()) + " --min 1.3 --max 1.3");
  EXPECT_NE(out.find("version TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(out.find("matched 1"), std::string::npos) << out;
  const ServerOutcome outcome = server.WaitOne();
  EXPECT_TRUE(outcome.Completed) << outcome.Message;
}

TEST(Tls13ServerSClient, TicketsResume) {
  const std::string session = tlspeer::ScratchPath() + "/server_ticket13.sess";
  LoopbackServer server([](TKqSecurityOptions& o) {
    ServeTls13(o);
    o.SessionTicketCount = 2;
  });
  const std::string first = RunSClient(
      server.Port(), {"-tls1_3", "-sess_out", session, "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "ticket13_out");
  EXPECT_NE(first.find("New, TLSv1.3"), std::string::npos) << first;
  const std::string second = RunSClient(server.Port(), {"-tls1_3", "-sess_in", session}, "ticket13_in");
  EXPECT_NE(second.find("Reused, TLSv1.3"), std::string::npos) << second;
  // Another hash than the ticket's suite: a full handshake.
  const std::string third = RunSClient(
      server.Port(), {"-tls1_3", "-sess_in", session, "-ciphersuites", "TLS_AES_128_GCM_SHA256"}, "ticket13_hash");
  EXPECT_NE(third.find("New, TLSv1.3"), std::string::npos) << third;
  const std::vector<ServerOutcome> outcomes = server.WaitOutcomes(3);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_FALSE(outcomes[0].Abbreviated);
  EXPECT_TRUE(outcomes[1].Abbreviated) << outcomes[1].Message;
  EXPECT_FALSE(outcomes[2].Abbreviated);
  for (const ServerOutcome& outcome : outcomes) EXPECT_TRUE(outcome.Completed) << outcome.Message;
}

TEST(Tls13ServerPython, SessionReused) {
  LoopbackServer server([](TKqSecurityOptions& o) {
    ServeTls13(o);
    o.SessionTicketCount = 2;
  });
  const std::string out = tlstest::RunOracle("/usr/bin/python3 " + PeerScript() + " " +
                                             std::to_string(server.Port()) + " --min 1.3 --max 1.3 --resume");
  EXPECT_NE(out.find("version TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(out.find("matched 2"), std::string::npos) << out;
  EXPECT_NE(out.find("reused True"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// The scripted client

std::string ScriptedClient(int Port, const std::string& Args) {
  return tlstest::RunOracle("/usr/bin/python3 " + testing::SourceDir() + "/tests/tls/tls13_scripted_client.py " +
                            std::to_string(Port) + " " + Args);
}

bool Saw(const std::string& Out, const std::string& Line) {
  return ("\n" + Out).find("\n" + Line + "\n") != std::string::npos;
}

std::string HexText(const TBytes& Bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : Bytes) s += {kDigits[b >> 4], kDigits[b & 15]};
  return s;
}

// A certificate proves nothing without its CertificateVerify: Finished
// right after a non-empty Certificate is out of order. An empty one may be
// followed by Finished, and the handler sees an empty list.
TEST(Tls13ScriptedClient, FinishedFollowsOnlyAnEmptyCertificate) {
  CryptoLibraryStart();
  PkiLibraryStart();
  const servertest::ClientCertificates& certs = servertest::MakeClientCertificates();
  TKqCertificate root;
  root.ImportFromFile(certs.Root);
  std::atomic<int> emptyLists{0};
  LoopbackServer server([&](TKqSecurityOptions& o) {
    ServeTls13(o);
    o.RequestClientCertificate = true;
    o.CACertificate = &root;
    o.OnServerCertificateValidation = [&](TObject*, TKqCertificate* Remote, TKqCertificateList* List,
                                          TKqCertificateStatusSet&) {
      if (!Remote && List && List->GetCount() == 0) ++emptyLists;
    };
  });
  const std::string refused = ScriptedClient(server.Port(), "certificate " + certs.ClientCert);
  EXPECT_TRUE(Saw(refused, "alert 2 10")) << refused;
  const std::string empty = ScriptedClient(server.Port(), "empty-certificate");
  EXPECT_TRUE(Saw(empty, "echo ok")) << empty;
  const std::vector<ServerOutcome> outcomes = server.WaitOutcomes(2);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].Failed);
  EXPECT_EQ(outcomes[0].Error, seUnexpectedPacketType) << outcomes[0].Message;
  EXPECT_TRUE(outcomes[1].Completed) << outcomes[1].Message;
  EXPECT_FALSE(outcomes[1].PeerCertificate);
  EXPECT_EQ(emptyLists.load(), 1);
}

// A ticket of this server resumes under psk_dhe_ke with its binder; a
// changed binder byte ends the handshake with decrypt_error (RFC 8446
// 4.2.11: the hello is not the ticket holder's), and psk_ke alone gets a
// full handshake.
TEST(Tls13ScriptedClient, ResumptionNeedsAGoodBinderAndPskDheKe) {
  LoopbackServer server([](TKqSecurityOptions& o) {
    ServeTls13(o);
    o.SessionTicketCount = 1;
  });
  const std::string first = ScriptedClient(server.Port(), "plain");
  ASSERT_TRUE(Saw(first, "echo ok")) << first;
  std::istringstream in(first.substr(first.find("ticket ")));
  std::string word, ticket, nonce, ageAdd, secret;
  in >> word >> ticket >> word >> nonce >> word >> ageAdd >> word >> secret;
  ASSERT_FALSE(secret.empty()) << first;
  const std::string psk = "psk " + ticket + " " + secret + " " + nonce + " " + ageAdd;

  const struct {
    const char* Options;
    const char* Seen;  // after the ServerHello, or the alert
    bool Completed, Abbreviated;
  } kRows[] = {
      {"", "resumed", true, true},
      {" --flip-binder", "alert 2 51", false, false},
      {" --modes ke", "full", true, false},
      {" --modes both", "resumed", true, true},
  };
  for (const auto& row : kRows) {
    const std::string out = ScriptedClient(server.Port(), psk + row.Options);
    EXPECT_TRUE(Saw(out, row.Seen)) << row.Options << ": " << out;
    EXPECT_EQ(Saw(out, "echo ok"), row.Completed) << row.Options << ": " << out;
  }
  const std::vector<ServerOutcome> outcomes = server.WaitOutcomes(1 + std::size(kRows));
  ASSERT_EQ(outcomes.size(), 1 + std::size(kRows));
  EXPECT_FALSE(outcomes[0].Abbreviated);
  for (size_t i = 0; i < std::size(kRows); ++i) {
    SCOPED_TRACE(kRows[i].Options);
    EXPECT_EQ(outcomes[i + 1].Completed, kRows[i].Completed) << outcomes[i + 1].Message;
    EXPECT_EQ(outcomes[i + 1].Abbreviated, kRows[i].Abbreviated);
  }
  EXPECT_EQ(outcomes[2].Error, seHashVerificationNotCorrespond) << outcomes[2].Message;
}

// A ticket resumes only in its own version: one sealed for a TLS 1.2
// session, offered as a PSK with a binder made from its master secret, gets
// a full handshake (its binder is not even looked at); the same session
// sealed as TLS 1.3 resumes.
TEST(Tls13ScriptedClient, ATls12TicketIsNoPsk) {
  LoopbackServer server(&ServeTls13);
  const struct {
    TKqSSLProtocol Sealed;
    TKqSSLCipherAlgorithm Suite;
    size_t SecretLength;
    const char* Options;
    const char* Seen;
  } kRows[] = {
      {spTls12, caECDHE_RSA_AES_128_GCM_SHA256, 48, "", "full"},
      {spTls12, caECDHE_RSA_AES_128_GCM_SHA256, 48, " --flip-binder", "full"},
      {spTls13, caAES_128_GCM_SHA256, 32, "", "resumed"},
  };
  for (const auto& row : kRows) {
    TKqSSLSessionInfo session;
    session.CipherAlgorithm = row.Suite;
    session.SetMasterSecret(tlstest::Pattern(row.SecretLength, 3));
    TKqNewSessionTicket ticket;
    ticket.ReceivedTime = TicketClockNow();
    ticket.Nonce = TicketNonceBytes(0);
    TBytes name, key;
    CurrentTicketKeys(name, key);
    const TBytes sealed = SealTicket(name, key, ticket, session, row.Sealed);
    const std::string out =
        ScriptedClient(server.Port(), "psk " + HexText(sealed) + " " + HexText(session.GetMasterSecret()) + " " +
                                          HexText(ticket.Nonce) + row.Options);
    EXPECT_TRUE(Saw(out, row.Seen)) << row.Options << ": " << out;
    EXPECT_TRUE(Saw(out, "echo ok")) << row.Options << ": " << out;
  }
  const std::vector<ServerOutcome> outcomes = server.WaitOutcomes(std::size(kRows));
  ASSERT_EQ(outcomes.size(), std::size(kRows));
  for (size_t i = 0; i < std::size(kRows); ++i) {
    EXPECT_TRUE(outcomes[i].Completed) << outcomes[i].Message;
    EXPECT_EQ(outcomes[i].Abbreviated, kRows[i].Sealed == spTls13);
  }
}

// ---------------------------------------------------------------------------
// Our client on another thread

class Tls13OwnClient : public servertest::ServerHandshake {};

TEST_F(Tls13OwnClient, EachSuiteAndARetry) {
  for (const SuiteCase& k : kSuites) {
    for (bool retry : {false, true}) {
      SCOPED_TRACE(std::string(k.Name) + (retry ? " with retry" : ""));
      LoopbackServer server([&](TKqSecurityOptions& o) {
        ServeTls13(o);
        if (retry) o.NamedGroups = TKqKExNamedGroupTypes{kex_secp384r1};
      });
      Options.CipherAlgorithms = {k.Suite, caECDHE_RSA_AES_128_GCM_SHA256};
      RawSocket socket(server.Port());
      Options.Protocols = TKqSSLProtocols{spTls12, spTls13};
      auto c = ConnectOurClient(socket);
      EXPECT_EQ(Layer(*c).GetProtocol(), spTls13);
      EXPECT_EQ(c->SessionInfo().CipherAlgorithm, k.Suite);
      ExpectEcho(*c, "first line\n");
      ExpectEcho(*c, std::string(100000, 'z'));
      // A KeyUpdate asking for one back, then data under the new keys.
      c->Renegotiate();
      ExpectEcho(*c, "after the key update\n");
      c->Shutdown();
      c->Close();
      const ServerOutcome outcome = server.WaitOne();
      EXPECT_TRUE(outcome.Completed) << outcome.Message;
      EXPECT_EQ(outcome.Retry, retry);
      EXPECT_EQ(outcome.Suite, k.Suite);
    }
  }
}

}  // namespace
}  // namespace tavrin
