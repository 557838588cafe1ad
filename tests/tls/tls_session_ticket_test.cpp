// Session tickets: key rotation on an injected clock, the sealed format
// against python3-cryptography (tests/tls/ticket_oracle.py opens our tickets
// and seals forged ones), tampering, age limits, nonces, the four option
// events, and the TLS 1.2 NewSessionTicket messages, written by us and
// recorded from openssl s_server through the relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_conv.h"
#include "base/cr_functions.h"
#include "base/rtl_sysutils.h"
#include "crypto/cipher_suites.h"
#include "handshake_stub.h"
#include "source_dir.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_session.h"
#include "tls/tls_session_ticket.h"
#include "tls_peer.h"
#include "tls_test_util.h"

namespace tavrin {
namespace {

using tlsstub::StubChannel;

// Seals session state into fixed-length tickets, opens them again, and passes them through
// NewSessionTicket messages and resumption. In the fixture, Make seals Session and Decode opens
// bytes into another session; both take the time from gNow, so a test moves time by assigning it.
// The clock and the ticket keys are process-wide, so the fixture resets both around its tests. A
// Python script and the openssl command give a second reading of the bytes, independent of the C++
// code. The last test reads a message captured from a live openssl server.
constexpr uint32_t kStart = 1'700'000'000;
// The clock hook takes a plain function, so the time it returns has to live in a global.
uint32_t gNow = kStart;
uint32_t FakeClock() { return gNow; }

std::string OracleScript() { return testing::SourceDir() + "/tests/tls/ticket_oracle.py"; }

// A server-side service over a stub layer, on the injected clock, with a
// session worth resuming.
class TicketTest : public ::testing::Test {
 protected:
  // Session.Protocol is not set here, yet opened tickets report spTls12, the one version this
  // server is given.
  TicketTest() : Server({spTls12}, ceServer) {
    Session.CipherAlgorithm = caECDHE_RSA_AES_128_GCM_SHA256;
    Session.SessionId = TBytes(32, 0x51);
    Session.SetMasterSecret(TBytes(48, 0x4D));
    Server.Options.SessionTicketLifetime = 600;
  }
  void SetUp() override {
    gNow = kStart;
    SetTicketClock(&FakeClock);
    // With no keys left, the first Make of a test creates one dated kStart, which the rotation
    // tests count from.
    ClearTicketKeys();
  }
  void TearDown() override {
    SetTicketClock(nullptr);
    ClearTicketKeys();
  }

  THandshakeProtocolService& Service() { return *Server.Layer().ProtocolService(); }
  std::unique_ptr<TKqNewSessionTicketExt> Make() { return Service().CreateTicket(Session); }
  // A presented ticket of Bytes decoded into a fresh session.
  bool Decode(const TBytes& Bytes, TKqSSLSessionInfo* Into = nullptr, uint32_t ObfuscatedAge = 0) {
    TKqNewSessionTicketExt presented;
    presented.Ticket = Bytes;
    presented.Lifetime = ObfuscatedAge;
    TKqSSLSessionInfo scratch;
    return Service().DecodeTicket(presented, Into ? *Into : scratch);
  }

  StubChannel Server;
  TKqSSLSessionInfo Session;
};

// A ticket begins with the 16-byte name of the key that sealed it. The argument must hold at least
// that many bytes.
TBytes NameOf(const TBytes& Ticket) { return TBytes(Ticket.begin(), Ticket.begin() + 16); }

// ---------------------------------------------------------------------------
// Keys

TEST_F(TicketTest, KeysRotateAfterADayAndThePreviousKeyStillOpens) {
  const TBytes first = Make()->Ticket;
  ASSERT_EQ(first.size(), kTicketLength);
  // A key exactly kTicketKeyRotation seconds old is still current; one second more replaces it.
  gNow = kStart + kTicketKeyRotation;
  // Tickets are measured against this option when opened. At 600 seconds, first would be too old
  // by the time its key has been rotated.
  Server.Options.SessionTicketLifetime = kKqMaxSessionTicketLifetime;
  const TBytes sameDay = Make()->Ticket;
  EXPECT_EQ(NameOf(sameDay), NameOf(first));

  gNow = kStart + kTicketKeyRotation + 1;
  const TBytes nextDay = Make()->Ticket;
  EXPECT_NE(NameOf(nextDay), NameOf(first));
  EXPECT_TRUE(Decode(first)) << "the previous key no longer opens";
  EXPECT_TRUE(Decode(nextDay));

  // Two rotations after the first ticket its key is gone.
  gNow = kStart + 2 * (kTicketKeyRotation + 1);
  const TBytes third = Make()->Ticket;
  EXPECT_NE(NameOf(third), NameOf(nextDay));
  // The lookup takes a whole ticket, reads the name at its front and gives an empty key for a name
  // it does not know.
  EXPECT_TRUE(TicketKeyForName(first).empty());
  EXPECT_FALSE(Decode(first));
  EXPECT_TRUE(Decode(nextDay));
}

TEST_F(TicketTest, AClockSetBackRotates) {
  const TBytes first = Make()->Ticket;
  // A key dated one second in the future counts as expired, just like one that is too old.
  gNow = kStart - 1;
  const TBytes earlier = Make()->Ticket;
  EXPECT_NE(NameOf(earlier), NameOf(first));
  gNow = kStart;
  EXPECT_EQ(NameOf(Make()->Ticket), NameOf(earlier)) << "rotated again a second later";
}

TEST_F(TicketTest, LibraryStopForgetsTheKeys) {
  const TBytes first = Make()->Ticket;
  ClearTicketKeys();
  // The clock has not moved, so age cannot explain this refusal; only the missing key can.
  EXPECT_FALSE(Decode(first));
  EXPECT_NE(NameOf(Make()->Ticket), NameOf(first));
}

// ---------------------------------------------------------------------------
// The format, against the oracle

int SuiteCode(TKqSSLCipherAlgorithm Suite) {
  TBytes code(2);
  TCipherSuites::WriteCipherCode(Suite, code, 0);
  return code[0] << 8 | code[1];
}

// Key and ticket travel as hex arguments. The script prints the opened fields on one line, or
// FAIL; trimming removes the newline so that the result compares exactly.
std::string OpenWithOracle(const TBytes& Key, const TBytes& Ticket) {
  return Trim(tlstest::RunOracle("/usr/bin/python3 '" + OracleScript() + "' open " + BytesToHex(Key) + " " +
                                 BytesToHex(Ticket)));
}

TEST_F(TicketTest, TheOracleOpensOurTicketsAndFindsEveryField) {
  struct Case {
    TBytes SessionId;
    size_t SecretLength;
    TKqCompression Compression;
    TKqSSLCipherAlgorithm Suite;
  };
  // Session ids of 32, 0 and 1 bytes and secrets of 48, 1 and 32 take the variable parts to both
  // ends of their ranges, while the ticket's length stays the same.
  const Case cases[] = {
      {TBytes(32, 0x51), 48, csNone, caECDHE_RSA_AES_128_GCM_SHA256},
      {TBytes(), 1, csRequired, caRSA_AES_256_GCM_SHA384},
      {TBytes{0x01}, 32, csNone, caAES_256_GCM_SHA384},
  };
  for (const Case& c : cases) {
    Session.SessionId = c.SessionId;
    TBytes secret(c.SecretLength);
    // Differing bytes, 0xA0 up to 0xCF for 48, expose a secret that is shifted or cut short.
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0xA0 + i);
    Session.SetMasterSecret(secret);
    Session.Compression = c.Compression;
    Session.CipherAlgorithm = c.Suite;
    // Sealed as eight big-endian bytes, 0000000001020304; four different digits show a wrong byte
    // order.
    Session.TicketNonceCounter = 0x01020304;
    const auto ticket = Make();
    const TBytes key = TicketKeyForName(ticket->Ticket);
    ASSERT_EQ(key.size(), kTicketKeyLength);

    std::ostringstream want;
    // The order is the script's output: time, age add, nonce, protocol, suite, compression,
    // session id ("-" when empty), master secret.
    want << kStart << ' ' << ticket->AgeAdd << " 0000000001020304 " << static_cast<int>(spTls12) << ' '
         << SuiteCode(c.Suite) << ' ' << (c.Compression == csRequired ? 1 : 0) << ' '
         << (c.SessionId.empty() ? "-" : BytesToHex(c.SessionId)) << ' ' << BytesToHex(secret);
    EXPECT_EQ(OpenWithOracle(key, ticket->Ticket), want.str());
    EXPECT_EQ(ticket->Lifetime, 600u);
    EXPECT_EQ(ticket->ReceivedTime, kStart);

    TKqSSLSessionInfo back;
    // The same ticket also goes back through our own decoder, so writer and reader are checked
    // against each other as well as against the script.
    ASSERT_TRUE(Decode(ticket->Ticket, &back));
    EXPECT_EQ(back.Protocol, spTls12);
    EXPECT_EQ(back.CipherAlgorithm, c.Suite);
    EXPECT_EQ(back.Compression, c.Compression == csRequired ? csRequired : csNone);
    EXPECT_EQ(back.SessionId, c.SessionId);
    EXPECT_EQ(back.GetMasterSecret(), secret);
    EXPECT_EQ(back.TicketNonce, HexToBytes("0000000001020304"));
  }
}

// Forged tickets sealed by the oracle under a key the events hand out: the
// decoder reads the oracle's layout, and refuses each field out of range.
TEST_F(TicketTest, TicketsSealedByTheOracleDecodeOrAreRefusedWhole) {
  // 18 bytes here and 3 in a later test: keys handed out by the events have no fixed length.
  const TBytes key = HexToBytes("00112233445566778899aabbccddeeff0123");
  const TBytes name(16, 0x6E);
  // The event receives the whole ticket, not just the name, and has to pick the name out itself.
  Server.Options.OnGetPasswordByTicketName = [&](TObject* Sender, const TBytes& Ticket, TBytes& Password) {
    EXPECT_EQ(Sender, &Service());
    EXPECT_EQ(NameOf(Ticket), name);
    Password = key;
  };
  const int gcm = SuiteCode(caECDHE_RSA_AES_128_GCM_SHA256);
  struct Case {
    const char* What;
    int Protocol;
    int Suite;
    int IdLength;
    const char* Id;
    int SecretLength;
    const char* Secret;
    bool Valid;
  };
  // Hex text: 64 digits make 32 bytes of 0xaa, 96 digits make 48 bytes of 0xbb.
  const std::string id32(64, 'a'), ms48(96, 'b');
  // Each refused case breaks one field. The lengths 33 and 49 come with only 32 and 48 bytes of
  // data, so the length value alone has to cause the refusal.
  const Case cases[] = {
      {"whole", 3, gcm, 32, id32.c_str(), 48, ms48.c_str(), true},
      {"no session id", 4, gcm, 0, "-", 1, "cc", true},
      {"session id of 33", 3, gcm, 33, id32.c_str(), 48, ms48.c_str(), false},
      {"no master secret", 3, gcm, 0, "-", 0, "-", false},
      {"master secret of 49", 3, gcm, 0, "-", 49, ms48.c_str(), false},
      {"protocol 5", 5, gcm, 0, "-", 48, ms48.c_str(), false},
      {"unknown suite", 3, 0xFEFE, 0, "-", 48, ms48.c_str(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::ostringstream cmd;
    // The fixed values are a time ten seconds back, an age add of 77, a nonce ending in aa and
    // compression 1; the checks below expect them again.
    cmd << "/usr/bin/python3 '" << OracleScript() << "' seal " << BytesToHex(key) << ' ' << BytesToHex(name) << ' '
        << (kStart - 10) << " 77 00000000000000aa " << c.Protocol << ' ' << c.Suite << " 1 " << c.IdLength << ' '
        << c.Id << ' ' << c.SecretLength << ' ' << c.Secret;
    const TBytes ticket = HexToBytes(Trim(tlstest::RunOracle(cmd.str())));
    ASSERT_EQ(ticket.size(), kTicketLength);
    TKqNewSessionTicketExt presented;
    presented.Ticket = ticket;
    TKqSSLSessionInfo back;
    // Filled beforehand so that a refusal has to clear the secret, not merely leave it alone.
    back.SetMasterSecret(TBytes(48, 0xEE));
    EXPECT_EQ(Service().DecodeTicket(presented, back), c.Valid);
    if (!c.Valid) {
      EXPECT_TRUE(back.GetMasterSecret().empty()) << "a refused ticket left a master secret";
      continue;
    }
    // Decoding writes the sealed time and age add back into the presented ticket, not into the
    // session.
    EXPECT_EQ(presented.ReceivedTime, kStart - 10);
    EXPECT_EQ(presented.AgeAdd, 77u);
    EXPECT_EQ(back.Protocol, static_cast<TKqSSLProtocol>(c.Protocol));
    EXPECT_EQ(back.CipherAlgorithm, caECDHE_RSA_AES_128_GCM_SHA256);
    EXPECT_EQ(back.Compression, csRequired);
    EXPECT_EQ(BytesToHex(back.SessionId), c.IdLength ? std::string(c.Id) : "");
    EXPECT_EQ(BytesToHex(back.GetMasterSecret()), std::string(c.Secret));
    EXPECT_EQ(back.TicketNonce, HexToBytes("00000000000000aa"));
  }
}

TEST_F(TicketTest, AnyAlteredByteOrLengthIsRefused) {
  const TBytes good = Make()->Ticket;
  ASSERT_TRUE(Decode(good));
  for (size_t i = 0; i < good.size(); ++i) {
    TBytes bad = good;
    // One flipped bit per position. In the first 16 bytes it spoils the key name, so no key is
    // found; further on the right key is found but the ticket must fail to open.
    bad[i] ^= 0x01;
    TKqSSLSessionInfo back;
    EXPECT_FALSE(Decode(bad, &back)) << "byte " << i;
    EXPECT_TRUE(back.GetMasterSecret().empty());
  }
  TBytes longer = good;
  // The length has to match exactly; an extra byte at the end is not ignored.
  longer.push_back(0);
  EXPECT_FALSE(Decode(longer));
}

TEST_F(TicketTest, AShortTicketIsRefusedBeforeAnyKeyLookup) {
  int lookups = 0;
  Server.Options.OnGetPasswordByTicketName = [&](TObject*, const TBytes& Ticket, TBytes& Password) {
    ++lookups;
    // Hands out the process-wide key, so the intact ticket still opens and shows that the counter
    // does count.
    Password = TicketKeyForName(Ticket);
  };
  const TBytes good = Make()->Ticket;
  // One byte short still leaves the whole name readable, so a lookup would be possible; the length
  // check has to come first.
  EXPECT_FALSE(Decode(TBytes(good.begin(), good.end() - 1)));
  EXPECT_FALSE(Decode(TBytes()));
  EXPECT_EQ(lookups, 0);
  EXPECT_TRUE(Decode(good));
  EXPECT_EQ(lookups, 1);
}

// ---------------------------------------------------------------------------
// Events

TEST_F(TicketTest, KeyEventsSealAndOpenUnderTheirOwnKey) {
  const TBytes password = HexToBytes("5a5a5a");
  Server.Options.OnGetTicketNameAndPassword = [&](TObject* Sender, TBytes& Name, TBytes& Password) {
    EXPECT_EQ(Sender, &Service());
    Name = TBytes(16, 0x33);
    Password = password;
  };
  const TBytes ticket = Make()->Ticket;
  EXPECT_EQ(NameOf(ticket), TBytes(16, 0x33));
  // The script opens the ticket with the event's password, which shows that this key sealed it.
  EXPECT_NE(OpenWithOracle(password, ticket), "FAIL");
  // The process-wide keys neither made it nor open it.
  EXPECT_FALSE(Decode(ticket));
  Server.Options.OnGetPasswordByTicketName = [&](TObject*, const TBytes&, TBytes& Password) { Password = password; };
  EXPECT_TRUE(Decode(ticket));
  // An empty password means that no key is known, and the ticket is refused.
  Server.Options.OnGetPasswordByTicketName = [&](TObject*, const TBytes&, TBytes& Password) { Password = {}; };
  EXPECT_FALSE(Decode(ticket));
}

TEST_F(TicketTest, ANameThatIsNot16BytesIsAnInternalError) {
  for (size_t length : {0u, 15u, 17u}) {
    Server.Options.OnGetTicketNameAndPassword = [length](TObject*, TBytes& Name, TBytes& Password) {
      Name = TBytes(length, 0x33);
      Password = TBytes(16, 1);
    };
    tlstest::ExpectKqError([&] { Make(); }, seInternalError, "Internal Error");
  }
  // The name is right this time but Password stays empty, which is an error as well: nothing may
  // be sealed without a key.
  Server.Options.OnGetTicketNameAndPassword = [](TObject*, TBytes& Name, TBytes&) { Name = TBytes(16, 0x33); };
  tlstest::ExpectKqError([&] { Make(); }, seInternalError, "Internal Error");
}

TEST_F(TicketTest, SessionsTheFormatCannotHoldAreNotSealed) {
  struct Case {
    size_t IdLength, SecretLength;
  };
  // Limits are 32 bytes for the id and 1 to 48 for the secret. An empty id is allowed, so in the
  // last two cases only the secret is at fault.
  for (const Case& c : {Case{33, 48}, Case{0, 0}, Case{0, 49}}) {
    Session.SessionId = TBytes(c.IdLength, 1);
    Session.SetMasterSecret(TBytes(c.SecretLength, 2));
    tlstest::ExpectKqError([&] { Make(); }, seInternalError, "Internal Error");
  }
}

TEST_F(TicketTest, CreateEventFillsTheTicketAfterTheCommonFields) {
  Session.TicketNonceCounter = 7;
  Server.Options.OnCreateNewSessionTicket = [&](TObject* Sender, TKqSSLSessionInfo& Info,
                                                TKqNewSessionTicket& Ticket) {
    EXPECT_EQ(Sender, &Service());
    // The event gets the caller's own session, not a copy.
    EXPECT_EQ(&Info, &Session);
    EXPECT_EQ(Ticket.ReceivedTime, kStart);
    EXPECT_EQ(Ticket.Lifetime, 600u);
    EXPECT_EQ(Ticket.Nonce, HexToBytes("0000000000000007"));
    Ticket.Ticket = HexToBytes("c0ffee");
  };
  const auto ticket = Make();
  // The event's bytes stand as they are; the built-in format does not seal over them.
  EXPECT_EQ(ticket->Ticket, HexToBytes("c0ffee"));
  // The nonce takes the counter's value before the increment: 7 goes into the ticket, 8 is left
  // for the next one, even when an event makes the ticket.
  EXPECT_EQ(Session.TicketNonceCounter, 8u);
}

// ---------------------------------------------------------------------------
// Age

TEST_F(TicketTest, AgeLimitsInSecondsAndInObfuscatedMilliseconds) {
  const auto ticket = Make();
  struct Case {
    uint32_t Elapsed;
    // Obfuscated age minus AgeAdd, in milliseconds; 0 sends none.
    int64_t AgeMs;
    bool Valid;
  };
  // Both limits are inclusive: 600 s and 600000 ms pass, 601 s and 600001 ms fail. The last case
  // shows that a small age from the client does not excuse a ticket that is too old by the
  // server's clock.
  const Case cases[] = {
      {600, 0, true},         {601, 0, false},         {0, 0, true},
      {10, 600000, true},     {10, 600001, false},     {10, -5, true},  // signed: a client clock a bit behind
      {10, 1, true},          {601, 1, false},
  };
  for (const Case& c : cases) {
    gNow = kStart + c.Elapsed;
    // The sum wraps modulo 2^32. With an AgeAdd of 2 and -5 ms it is 0xFFFFFFFD; taking 2 away
    // again gives -5 when read as signed.
    const uint32_t obfuscated = c.AgeMs == 0 ? 0 : static_cast<uint32_t>(ticket->AgeAdd + c.AgeMs);
    EXPECT_EQ(Decode(ticket->Ticket, nullptr, obfuscated), c.Valid) << c.Elapsed << " s, " << c.AgeMs << " ms";
  }
  // A ticket from the future is refused (the difference is unsigned).
  gNow = kStart - 1;
  EXPECT_FALSE(Decode(ticket->Ticket));
}

TEST_F(TicketTest, ATicketTheDecodeEventAcceptsStillHasToBeYoungEnough) {
  uint32_t received = 0;
  Server.Options.OnDecodeTicket = [&](TObject* Sender, TKqNewSessionTicket& Ticket, TKqSSLSessionInfo& Info,
                                      bool& IsValid) {
    EXPECT_EQ(Sender, &Service());
    EXPECT_FALSE(IsValid);
    // The age check uses the time the event sets here, so it has to run after the event.
    Ticket.ReceivedTime = received;
    Info.SetMasterSecret(TBytes(48, 9));
    IsValid = true;
  };
  received = kStart - 600;
  TKqSSLSessionInfo back;
  // A one-byte ticket passes, so the fixed length belongs to the built-in format and does not bind
  // the event.
  EXPECT_TRUE(Decode(HexToBytes("01"), &back));
  EXPECT_EQ(back.GetMasterSecret(), TBytes(48, 9));
  received = kStart - 601;
  EXPECT_FALSE(Decode(HexToBytes("01"), &back));
  // Too old after all: the secret that the event stored is cleared again.
  EXPECT_TRUE(back.GetMasterSecret().empty());
  Server.Options.OnDecodeTicket = [](TObject*, TKqNewSessionTicket&, TKqSSLSessionInfo&, bool& IsValid) {
    IsValid = false;
  };
  EXPECT_FALSE(Decode(Make()->Ticket)) << "a refusing event is overruled by the built-in format";
}

// ---------------------------------------------------------------------------
// Nonces

TEST_F(TicketTest, NoncesCountUpAndNeverRepeatWithinASession) {
  std::set<uint64_t> seen;
  for (uint32_t i = 0; i < 300; ++i) {
    const auto ticket = Make();
    ASSERT_EQ(ticket->Nonce.size(), 8u);
    // Up to 255 the counter fits in the last byte; later values carry into the one before it.
    if (i < 256) {
      EXPECT_EQ(ticket->Nonce, TBytes({0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i)})) << i;
    }
    seen.insert(LoadBE<uint64_t>(ticket->Nonce.data()));
    if (i == 299) {
      TKqSSLSessionInfo back;
      ASSERT_TRUE(Decode(ticket->Ticket, &back));
      // The 300th ticket has counter 299, which is 0x12b, so this also checks the carry.
      EXPECT_EQ(back.TicketNonce, HexToBytes("000000000000012b"));
    }
  }
  EXPECT_EQ(seen.size(), 300u);
  // The counter lives in the session, so nonces are unique within one session only.
  EXPECT_EQ(Session.TicketNonceCounter, 300u);
}

// ---------------------------------------------------------------------------
// TLS 1.2 messages

TEST_F(TicketTest, NewSessionTicketWrittenByTheServerIsReadByTheClient) {
  // The secret is given to the service and not to serverSession; writing the message has to copy
  // it into the session before sealing.
  Service().SetMasterSecret(TBytes(48, 0x7A));
  TKqSSLSessionInfo serverSession;
  serverSession.CipherAlgorithm = caECDHE_RSA_AES_128_GCM_SHA256;
  THandshakeMessage out;
  out.Init(htNewSessionTicket);
  Service().WriteNewSessionTicket(out, serverSession);
  out.WriteHeader();
  EXPECT_EQ(serverSession.GetMasterSecret(), TBytes(48, 0x7A));
  const TBytes wire = tlstest::WholeMessage(out);
  // A 4-byte handshake header, a 4-byte lifetime and a 2-byte length come before the ticket, which
  // puts these at offsets 4, 8 and 10.
  ASSERT_EQ(wire.size(), 4u + 4 + 2 + kTicketLength);
  EXPECT_EQ(LoadBE<uint32_t>(wire.data() + 4), 600u);
  EXPECT_EQ(LoadBE<uint16_t>(wire.data() + 8), kTicketLength);

  StubChannel client({spTls12}, ceClient);
  client.Layer().ProtocolService()->SetMasterSecret(TBytes(48, 0x7A));
  // The client stamps the ticket with its own time of receipt, five seconds after the server made
  // it.
  gNow = kStart + 5;
  THandshakeMessage in(wire, 0);
  TKqSSLSessionInfo clientSession;
  client.Layer().ProtocolService()->ReadNewSessionTicket(in, clientSession);
  ASSERT_EQ(clientSession.Tickets().Count(), 1);
  const TKqNewSessionTicket* got = clientSession.Tickets().GetItem(0);
  EXPECT_TRUE(got->InheritsFrom(TKqNewSessionTicketExt::StaticClassInfo()));
  EXPECT_EQ(got->Lifetime, 600u);
  EXPECT_EQ(got->ReceivedTime, kStart + 5);
  EXPECT_EQ(got->Ticket, TBytes(wire.begin() + 10, wire.end()));
  EXPECT_EQ(clientSession.GetMasterSecret(), TBytes(48, 0x7A));

  // The client presents it; the server resumes with its master secret.
  TTLSHelloExtensions hello;
  hello.FindOrAdd<TTLSSessionTicketExtension>()->Ticket = got->Ticket;
  // Overwrites the server's secret, so the 0x7A bytes found below can only have come out of the
  // ticket.
  Service().SetMasterSecret(TBytes(48, 0x01));
  TKqSSLSessionInfo resumed;
  // Starts at a value that is neither result, so the 0 must have been written by the call.
  int32_t index = 5;
  THandshakeMessage clientHello;
  Service().SelectResumption(clientHello, hello, resumed, index);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(Service().GetMasterSecret(), TBytes(48, 0x7A));
  EXPECT_EQ(resumed.Protocol, spTls12);
  EXPECT_EQ(resumed.CipherAlgorithm, caECDHE_RSA_AES_128_GCM_SHA256);
}

TEST_F(TicketTest, SelectResumptionWithoutAUsableTicketGivesMinusOne) {
  const TBytes good = Make()->Ticket;
  TBytes bad = good;
  // Byte 100 lies behind the key name, so the key is found and the refusal comes from opening the
  // ticket.
  bad[100] ^= 0x80;
  struct Case {
    const char* What;
    bool WithExtension;
    TBytes Ticket;
  };
  const Case cases[] = {{"no extension", false, {}}, {"empty ticket", true, {}}, {"altered ticket", true, bad}};
  for (const Case& c : cases) {
    TTLSHelloExtensions hello;
    if (c.WithExtension) hello.FindOrAdd<TTLSSessionTicketExtension>()->Ticket = c.Ticket;
    Service().SetMasterSecret(TBytes(48, 0x01));
    TKqSSLSessionInfo resumed;
    // Starts at the success value, so -1 has to be written in each case.
    int32_t index = 0;
    THandshakeMessage clientHello;
    Service().SelectResumption(clientHello, hello, resumed, index);
    EXPECT_EQ(index, -1) << c.What;
    // A failed resumption must leave the service's own master secret as it was.
    EXPECT_EQ(Service().GetMasterSecret(), TBytes(48, 0x01)) << c.What;
  }
}

TEST_F(TicketTest, MalformedNewSessionTicketsAreDecodeErrors) {
  // In order: nothing at all, a lifetime alone, half a length field, a length of 3 with 2 bytes
  // following, and a length of 1 with one byte left over.
  const char* bodies[] = {"", "00000e10", "00000e1000", "00000e100003aabb", "00000e100001aabb"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    // A fresh client for each body, so the alert drained below belongs to this message alone.
    StubChannel client({spTls12}, ceClient);
    const TBytes wire = tlsstub::HandshakeMessageBytes(htNewSessionTicket, HexToBytes(body));
    THandshakeMessage in(wire, 0);
    TKqSSLSessionInfo session;
    // Expects a fatal alert (level 2) with description 50, decode_error.
    tlstest::ExpectAlertRecord([&] { client.Layer().ProtocolService()->ReadNewSessionTicket(in, session); },
                               [&] { return client.Drain(); }, 2, 50, seInvalidMessage);
    EXPECT_EQ(session.Tickets().Count(), 0);
  }
}

// ---------------------------------------------------------------------------
// Recorded from openssl s_server

struct SessionTicketFromOpenSsl {
  TBytes Message;
  uint32_t Hint = 0;
  TBytes Ticket;
};

// The "TLS session ticket" lines of `openssl sess_id -text`: the hint, then
// a hex dump "    0000 - 3c 0e 9a ... 37-06 ...   <ascii>" of up to 16 bytes
// a line, ended by an empty line.
SessionTicketFromOpenSsl ReadSessionFile(const std::string& Path) {
  SessionTicketFromOpenSsl s;
  std::istringstream text(tlstest::RunOracle("openssl sess_id -in '" + Path + "' -noout -text"));
  const std::string hint = "TLS session ticket lifetime hint: ";
  bool inTicket = false;
  for (std::string line; std::getline(text, line);) {
    if (const size_t p = line.find(hint); p != std::string::npos) {
      s.Hint = static_cast<uint32_t>(std::stoul(line.substr(p + hint.size())));
    } else if (line.find("TLS session ticket:") != std::string::npos) {
      inTicket = true;
    } else if (inTicket) {
      const size_t dash = line.find(" - ");
      if (dash == std::string::npos) break;
      // Sixteen bytes at three characters each, two digits and a separator, make 48; this stops
      // short of the ASCII column, whose text could pass for hex.
      std::string hex = line.substr(dash + 3, 16 * 3);
      // The dump joins the eighth and ninth bytes with a dash, as in "37-06"; as a space it lets
      // the stream split them.
      std::replace(hex.begin(), hex.end(), '-', ' ');
      std::istringstream bytes(hex);
      for (std::string b; bytes >> b;) s.Ticket.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
    }
  }
  return s;
}

// The server's first NewSessionTicket in the relay's records: TLS 1.2 and
// older send it before their ChangeCipherSpec, in the clear.
TBytes RecordedNewSessionTicket(const std::vector<tlspeer::TlsRecord>& Records) {
  TBytes flight;
  for (const tlspeer::TlsRecord& r : Records) {
    if (r.FromClient) continue;
    // The server's first record that is not a handshake record (type 22) ends the readable part;
    // what follows ChangeCipherSpec is encrypted.
    if (r.ContentType != 22) break;
    // Fragments are joined first, because a handshake message may span records or share one with
    // others.
    flight.insert(flight.end(), r.Fragment.begin(), r.Fragment.end());
  }
  for (size_t p = 0; p + 4 <= flight.size();) {
    // The header is one type byte and a three-byte length, so the next message starts 4 + length
    // further on.
    const size_t length = LoadBE24(flight.data() + p + 1);
    if (p + 4 + length > flight.size()) break;
    // Type 4 is NewSessionTicket. The header is returned along with the body, as THandshakeMessage
    // is built from whole messages here.
    if (flight[p] == 4) return TBytes(flight.begin() + p, flight.begin() + p + 4 + length);
    p += 4 + length;
  }
  return TBytes();
}

// The parameter is a list of openssl options given to both server and client, so that the two
// agree on version and ciphers.
class OpenSslTicketTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(OpenSslTicketTest, RecordedNewSessionTicketReadsAsOpenSslStoredIt) {
  using namespace tlspeer;
  // With -naccept 1 the server exits after one connection, which lets the wait for it below
  // return.
  std::vector<std::string> serverArgs{"-naccept", "1", "-rev"};
  std::vector<std::string> clientArgs;
  for (const std::string& a : GetParam()) {
    serverArgs.push_back(a);
    clientArgs.push_back(a);
  }
  OpenSslServer server(KeyKind::Rsa, serverArgs);
  ASSERT_TRUE(server.Started()) << server.Process().Log();
  // The client connects to the relay and not to the server, so the records of both directions are
  // kept.
  RecordRelay relay(server.Port());
  // Keeps the session and log file names apart when both parameters run in one process.
  static int serial = 0;
  const std::string file = ScratchPath() + "/ticket-" + std::to_string(++serial) + ".sess";
  std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(relay.Port()),
                                "-sess_out", file, "-quiet", "-ign_eof"};
  argv.insert(argv.end(), clientArgs.begin(), clientArgs.end());
  PeerProcess client(argv, ScratchPath() + "/ticket-client-" + std::to_string(serial) + ".log");
  // s_server -rev ends the connection on CLOSE.
  client.WriteInput("hello\nCLOSE\n");
  EXPECT_EQ(client.WaitExit(), 0) << client.Log();
  // Both processes have ended before the records and the session file are read.
  server.Process().WaitExit();

  const TBytes wire = RecordedNewSessionTicket(relay.Records());
  ASSERT_FALSE(wire.empty()) << "no NewSessionTicket in the recording";
  const SessionTicketFromOpenSsl stored = ReadSessionFile(file);
  ASSERT_FALSE(stored.Ticket.empty()) << "openssl stored no ticket";

  StubChannel c({spTls1, spTls11, spTls12}, ceClient);
  c.Layer().ProtocolService()->SetMasterSecret(TBytes(48, 0x22));
  gNow = kStart;
  // This suite does not use the TicketTest fixture, so it sets the fake clock itself and takes it
  // out again before the next ASSERT could return early.
  SetTicketClock(&FakeClock);
  THandshakeMessage in(wire, 0);
  TKqSSLSessionInfo session;
  c.Layer().ProtocolService()->ReadNewSessionTicket(in, session);
  SetTicketClock(nullptr);
  ASSERT_EQ(session.Tickets().Count(), 1);
  const TKqNewSessionTicket* got = session.Tickets().GetItem(0);
  // Hint and ticket are compared with what openssl parsed from the same connection, so no expected
  // bytes are stored in the test.
  EXPECT_EQ(got->Lifetime, stored.Hint);
  EXPECT_EQ(got->Ticket, stored.Ticket);
  EXPECT_EQ(got->ReceivedTime, kStart);
  EXPECT_EQ(session.GetMasterSecret(), TBytes(48, 0x22));
}

// TLS 1.0 runs at security level 0, because higher levels in current OpenSSL reject the signatures
// it uses.
INSTANTIATE_TEST_SUITE_P(Versions, OpenSslTicketTest,
                         ::testing::Values(std::vector<std::string>{"-tls1_2"},
                                           std::vector<std::string>{"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& Info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // option text itself cannot serve as one.
                           return Info.param[0] == "-tls1_2" ? std::string("Tls12") : std::string("Tls10");
                         });

}  // namespace
}  // namespace tavrin
