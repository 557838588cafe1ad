// LOGIN7 and the login reply: the message layout and password form as a
// scripted peer receives them, the limit checks, the LOGINACK and ENVCHANGE
// effects of scripted replies, logins to the test server at each version
// it can acknowledge, and the client collation from the locale.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scripted_peer.h"
#include "tds/tds_command_context.h"
#include "tds/tds_login.h"
#include "tds/tds_protocol.h"
#include "tds/tds_types.h"
#include "tls_testserver.h"

namespace tavrin {
namespace {

using tdstest::Bytes;

// Reads two bytes little-endian, so 0x09 0x04 gives 0x0409. There is no bounds check: the caller
// must know that At + 1 lies inside B.
uint16_t LE16(const Bytes& B, size_t At) { return static_cast<uint16_t>(B[At] | (B[At + 1] << 8)); }
// Little-endian as well, with At + 3 as the last byte read. The top byte is made unsigned before
// its shift, since a byte of 0x80 or more would otherwise move into the sign bit of an int.
uint32_t LE32(const Bytes& B, size_t At) {
  return B[At] | (B[At + 1] << 8) | (B[At + 2] << 16) | (static_cast<uint32_t>(B[At + 3]) << 24);
}

// UTF-16 text of a LOGIN7 (offset, length) pair, ASCII only.
std::string Field(const Bytes& B, size_t PairAt) {
  // The offset counts bytes from the start of the message, but the length counts UTF-16 units,
  // hence the step of two bytes per character below.
  const size_t off = LE16(B, PairAt), len = LE16(B, PairAt + 2);
  std::string s;
  // Keeps the low byte of each unit and drops the high one, which is why other text than ASCII
  // would come out wrong.
  for (size_t i = 0; i < len; ++i) s += static_cast<char>(B[off + 2 * i]);
  return s;
}

// Logs in to a scripted peer whose reply is Reply; Prepare runs on the
// protocol before the connect and Check after it (or with the error).
struct ScriptedLogin {
  // Filled once the peer's thread has ended, so it is still empty while Check runs.
  Bytes Login7;
  // Stays empty when the connect succeeds. It is set before Check is called, so a Check that
  // captures the ScriptedLogin can read it.
  std::string Error;
  // Either callback may be nullptr. An Exception from the connect is caught and kept in Error, so
  // Check and the disconnect run after a refused login too; one thrown by Prepare is not caught
  // here.
  void Run(const Bytes& Reply, const TTDSConnectionSettings& S, const std::function<void(TTDS7Protocol&)>& Prepare,
           const std::function<void(TTDS7Protocol&)>& Check) {
    // Declared outside the inner block because the peer's thread works on it by reference and it
    // is read again after that thread is gone.
    tdstest::LoginPeerScript script;
    script.Reply = Reply;
    {
      tdstest::ScriptedPeer peer([&script](int fd) { script(fd); });
      TTDS7Protocol p;
      // The listener is bound in the peer's constructor, so Port() is already valid here and a
      // connect cannot come too early.
      p.CreateVio("127.0.0.1", peer.Port());
      if (Prepare) Prepare(p);
      tdstest::ConnectCallbacks cb;
      try {
        cb.Connect(p, S, false);
      } catch (const Exception& e) {
        Error = e.Message();
      }
      if (Check) Check(p);
      // Closes the client's side before the peer's destructor joins its thread; a script that
      // waits for the connection to close would otherwise hold up that join.
      p.Disconnect();
    }
    // The end of the block above destroyed the peer and joined its thread, so this read needs no
    // lock.
    Login7 = script.Login7;
  }
};

// Joins the parts in the order given; an empty part adds nothing.
Bytes Concat(std::initializer_list<Bytes> Parts) {
  Bytes out;
  for (const Bytes& b : Parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Extra goes in front, so the client handles those tokens before the LOGINACK and the DONE that
// complete the login.
Bytes OkReply(const Bytes& Extra = {}) {
  return Concat({Extra, tdstest::LoginAckToken(TDS_VERSION_74), tdstest::DoneToken()});
}

// ---------------------------------------------------------------------------
// LOGIN7 layout

TEST(Login7Message, FieldsOffsetsAndPassword) {
  TTDSConnectionSettings s;
  s.UserName = "user1";
  // The two UTF-8 bytes of the second character become one UTF-16 unit: four bytes here, but a
  // length of 3 in the message.
  s.Password = "a\xC3\xA9Z";  // "aéZ"
  s.Server = "db1";
  s.InstanceName = "SQL1";
  s.Database = "";
  ScriptedLogin run;
  run.Run(OkReply(), s, [](TTDS7Protocol& p) { p.ClientInterfaceName = "Korvex TDS"; }, nullptr);
  EXPECT_EQ(run.Error, "");
  const Bytes& b = run.Login7;
  // An assertion that ends the test, because the checks below index the fixed 94-byte part
  // directly and would read past a shorter message.
  ASSERT_GE(b.size(), 94u);
  // The message starts with its own total length, which must equal the bytes the peer collected.
  EXPECT_EQ(LE32(b, 0), b.size());
  EXPECT_EQ(LE32(b, 4), TDS_VERSION_74);
  EXPECT_EQ(LE32(b, 8), 4096u);
  EXPECT_EQ(LE32(b, 12), 0x0683F2F8u);
  EXPECT_EQ(b[24], 0xE0);
  EXPECT_EQ(b[25], 0x03);
  EXPECT_EQ(b[26], 0x00);
  EXPECT_EQ(LE16(b, 36), 94);  // HostName is the first data
  EXPECT_EQ(Field(b, 40), "user1");
  EXPECT_EQ(Field(b, 48), "test_tds");  // the running program's file name
  // Server and InstanceName travel as one field, joined by a backslash.
  EXPECT_EQ(Field(b, 52), "db1\\SQL1");
  EXPECT_EQ(Field(b, 60), "Korvex TDS");
  // Empty texts take no bytes: Language and Database point where the next
  // data would start, the trailing empty fields at the body's end.
  EXPECT_EQ(LE16(b, 66), 0);
  // The next offset is the previous offset plus twice its length: the 10 characters at pair 60
  // take 20 bytes, so Language points 20 bytes further on.
  EXPECT_EQ(LE16(b, 64), LE16(b, 60) + 2 * LE16(b, 62));
  // Language took no bytes, so Database starts at the same offset.
  EXPECT_EQ(LE16(b, 68), LE16(b, 64));
  EXPECT_EQ(LE16(b, 56), LE16(b, 52) + 2 * LE16(b, 54));  // Extension
  // The pair at 86 is the change-password field, which the version test below looks at again.
  for (size_t pair : {78u, 82u, 86u}) {
    EXPECT_EQ(LE16(b, pair), b.size()) << pair;
    EXPECT_EQ(LE16(b, pair + 2), 0) << pair;
  }
  // Password: 3 characters; each UTF-16LE byte nibble-swapped, XOR 0xA5.
  ASSERT_EQ(LE16(b, 46), 3);
  const size_t pw = LE16(b, 44);
  // The password as UTF-16LE, low byte first, before it is encoded.
  const Bytes plain = {0x61, 0x00, 0xE9, 0x00, 0x5A, 0x00};
  for (size_t i = 0; i < plain.size(); ++i) {
    const uint8_t c = plain[i];
    // Traced for 0x61: the shifts give 0x616, the mask leaves 0x16, and XOR 0xA5 makes 0xB3. A
    // zero byte becomes 0xA5. The mask is needed because c is widened to int before it is shifted.
    EXPECT_EQ(b[pw + i], static_cast<uint8_t>((((c << 4) | (c >> 4)) & 0xFF) ^ 0xA5)) << i;
  }
  // The encoder called directly, with the two bytes worked out by hand, so the formula in the loop
  // is itself checked against fixed values.
  EXPECT_EQ(EncodePasswordBytes("a"), Bytes({0xB3, 0xA5}));
}

struct TypeFlagsCase {
  bool ReadOnly;
  uint32_t Version;
  // Expected value of byte 26 of the message.
  uint8_t Flags;
  // Whether the pair at 86 is filled in; when it is not, its bytes are expected to be zero.
  bool HasChangePassword;
};

// Googletest finds this overload through the argument's namespace and prints its text for a
// parameter instead of raw bytes. std::hex stays set on a stream, so std::dec puts it back.
void PrintTo(const TypeFlagsCase& c, std::ostream* os) {
  *os << (c.ReadOnly ? "read-only, " : "") << "version 0x" << std::hex << c.Version << std::dec;
}

class Login7VersionTest : public ::testing::TestWithParam<TypeFlagsCase> {};

TEST_P(Login7VersionTest, TypeFlagsAndChangePassword) {
  const TypeFlagsCase& c = GetParam();
  TTDSConnectionSettings s;
  s.ReadOnlyIntent = c.ReadOnly;
  s.UserName = "u";
  ScriptedLogin run;
  // What counts here is the message sent. OkReply acknowledges 7.4 whatever version was asked for,
  // so the outcome of the connect is not checked.
  run.Run(OkReply(), s, [&c](TTDS7Protocol& p) { p.SetTDSVersion(c.Version); }, nullptr);
  const Bytes& b = run.Login7;
  ASSERT_GE(b.size(), 94u);
  EXPECT_EQ(LE32(b, 4), c.Version);
  EXPECT_EQ(b[26], c.Flags);
  // No new password is set, so a filled pair holds the offset of the body's end, as for the other
  // trailing empty fields.
  EXPECT_EQ(LE16(b, 86), c.HasChangePassword ? b.size() : 0u);
}

// The read-only intent shows as 0x20 at 7.4, while the same setting at 7.3B and 7.1 leaves the
// byte zero. The 7.1 row is the one without a change-password pair.
INSTANTIATE_TEST_SUITE_P(Cases, Login7VersionTest,
                         ::testing::Values(TypeFlagsCase{true, TDS_VERSION_74, 0x20, true},
                                           TypeFlagsCase{false, TDS_VERSION_74, 0x00, true},
                                           TypeFlagsCase{true, TDS_VERSION_73B, 0x00, true},
                                           TypeFlagsCase{true, TDS_VERSION_71, 0x00, false}));

// ---------------------------------------------------------------------------
// Limits (checked before anything is sent)

struct LimitCase {
  // Also becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* Name;
  // Gets the protocol besides the settings because the client interface name is kept on the
  // protocol.
  std::function<void(TTDSConnectionSettings&, TTDS7Protocol&)> Set;
  const char* Error;  // nullptr: passes the checks
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.Name; }

class Login7LimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(Login7LimitTest, FirstFieldOverTheLimitFails) {
  const LimitCase& c = GetParam();
  TTDSConnectionSettings s;
  // Without a name the running program's file name is sent; a fixed short one keeps that out of
  // the limit checks.
  s.ApplicationName = "app";
  TTDS7Protocol p;  // no transport: a message that passes fails on sending
  c.Set(s, p);
  std::string msg;
  try {
    p.WriteLogin7(s);
  } catch (const Exception& e) {
    msg = e.Message();
  }
  if (c.Error) {
    EXPECT_EQ(msg, c.Error);
  } else {
    // A message within the limits still ends in an error for want of a transport, so passing is
    // judged by the limit text being absent, not by an empty msg.
    EXPECT_EQ(msg.find("exceeds maxlength"), std::string::npos) << msg;
  }
  // Searching for an empty string finds it at position 0, so the check makes sense just for cases
  // that set a password.
  if (!s.Password.empty()) {
    EXPECT_EQ(msg.find(s.Password), std::string::npos);
  }
}

// The longest text that is accepted and, below, one character more. At namespace scope, the
// lambdas in the tables can use them without a capture.
const std::string k128(128, 'x');
const std::string k129(129, 'x');

// The limit is inclusive: 128 characters pass. The user name's message repeats the value, while
// the password's names the field alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, Login7LimitTest,
    ::testing::Values(
        LimitCase{"UserName129", [](auto& s, auto&) { s.UserName = k129; },
                  "UserName xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                  "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx length exceeds maxlength 128"},
        LimitCase{"PasswordNotInMessage", [](auto& s, auto&) { s.Password = "S3cret" + std::string(130, 'p'); },
                  "Password length exceeds maxlength 128"},
        LimitCase{"ServerName128Passes", [](auto& s, auto&) { s.Server = k128; }, nullptr},
        LimitCase{"WindowsAuth", [](auto& s, auto&) { s.IntegratedSecurity = true; },
                  "Windows Authentication is not supported"}),
    [](const auto& I) { return std::string(I.param.Name); });

TEST(Login7Limits, MessagesNameTheField) {
  struct Row {
    std::function<void(TTDSConnectionSettings&, TTDS7Protocol&)> Set;
    const char* Prefix;
  };
  // The limit applies to the joined server name: 124 characters, a backslash and 4 more make 129.
  // In the second row both fields are too long and UserName is reported, which fixes its check
  // ahead of Database's.
  const Row rows[] = {
      {[](auto& s, auto&) { s.Server = std::string(124, 'x'), s.InstanceName = "SQL1"; }, "ServerName xxxx"},
      {[](auto& s, auto&) { s.Database = k129, s.UserName = "y" + k128; }, "UserName yxxx"},
      {[](auto& s, auto&) { s.ApplicationName = k129; }, "AppName xxx"},
      {[](auto&, auto& p) { p.ClientInterfaceName = k129; }, "CltIntName xxx"},
      {[](auto& s, auto&) { s.Language = k129; }, "Language xxx"},
      {[](auto& s, auto&) { s.Database = k129; }, "Database xxx"},
  };
  for (const Row& r : rows) {
    // New settings and a new protocol for each row, so an over-long field does not carry over into
    // the next one.
    TTDSConnectionSettings s;
    s.ApplicationName = "app";
    TTDS7Protocol p;
    r.Set(s, p);
    try {
      p.WriteLogin7(s);
      // ADD_FAILURE records the miss and lets the remaining rows run, where FAIL would leave the
      // test.
      ADD_FAILURE() << r.Prefix;
    } catch (const Exception& e) {
      // rfind with position 0 can match at the start alone, so this tests that the message begins
      // with the prefix.
      EXPECT_EQ(e.Message().rfind(r.Prefix, 0), 0u) << e.Message();
      EXPECT_NE(e.Message().find(" length exceeds maxlength 128"), std::string::npos) << e.Message();
    }
  }
}

// ---------------------------------------------------------------------------
// The login reply

struct ReplyCase {
  const char* Name;
  Bytes Tokens;  // before LOGINACK and DONE
  // May be nullptr; otherwise it runs before the connect, in time to attach a handler or a
  // transaction.
  std::function<void(TTDS7Protocol&)> Prepare;
  // Runs while the protocol is still connected or has just failed; Error is empty after a
  // successful login.
  std::function<void(TTDS7Protocol&, const std::string& Error)> Check;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.Name; }

// Shared between a case's Prepare and Check, which are separate lambdas without captures. Each
// Prepare that uses it resets it first, and it outlives the protocol that holds its address.
TTDS7TransactionContext GTransaction;
int32_t GCollationSeen = 0;

// The event binds a member function to an object, so a small object at namespace scope receives it
// and passes the value on through GCollationSeen.
struct CollationSink {
  void Changed(int32_t V) { GCollationSeen = V; }
} GSink;

// A length byte of 8 and then the descriptor, low byte first: Descriptor(1) reads as
// 0x0807060504030201.
Bytes Descriptor(uint8_t First) { return {8, First, 2, 3, 4, 5, 6, 7, 8}; }

std::vector<ReplyCase> ReplyCases() {
  using tdstest::EnvChangeText;
  using tdstest::EnvChangeToken;
  // In the collation and transaction bodies the new value comes first and the old one second, each
  // behind its own length byte; a lone 0 is an empty value.
  return {
      {"CollationLatin1",
       EnvChangeToken(7, {5, 0x09, 0x04, 0xD0, 0x00, 0x34, 0}),
       [](TTDS7Protocol& p) {
         // Cleared so that a value left by an earlier run cannot satisfy the check.
         GCollationSeen = 0;
         p.OnCollationChanged = TTDSCollationChangedEvent::Bind<&CollationSink::Changed>(&GSink);
       },
       [](TTDS7Protocol& p, const std::string&) {
         EXPECT_EQ(p.DefaultCollation.LCIDLow, 0x0409);
         EXPECT_EQ(p.DefaultCollation.FlagsWord, 0x00D0);
         EXPECT_EQ(p.DefaultCollation.SortId, 0x34);
         EXPECT_EQ(p.GetCodePage(), 1252);
         // The handler gets the first four collation bytes as one little-endian number: 09 04 D0
         // 00 is 0x00D00409, the flags word above the LCID. The sort id is not in it.
         EXPECT_EQ(GCollationSeen, 0x00D00409);
       }},
      // Sort id 30 (CP437 binary order) under the English LCID: the sort id
      // decides.
      {"CollationSortIdWins", EnvChangeToken(7, {5, 0x09, 0x04, 0xD0, 0x00, 30, 0}), nullptr,
       [](TTDS7Protocol& p, const std::string&) {
         EXPECT_EQ(p.DefaultCollation.SortId, 30);
         EXPECT_EQ(p.GetCodePage(), CodePageBySortId(30));
         // Shows that the two lookups differ for this input; if they agreed, the line above would
         // not tell which one decided.
         EXPECT_NE(p.GetCodePage(), CodePageByLCID(0x0409));
       }},
      {"CollationTooShort", EnvChangeToken(7, {3, 0x09, 0x04, 0xD0, 0}), nullptr,
       [](TTDS7Protocol&, const std::string& e) { EXPECT_FALSE(e.empty()); }},
      {"PacketSize", EnvChangeText(4, "8192", "4096"), nullptr,
       [](TTDS7Protocol& p, const std::string&) { EXPECT_EQ(p.GetPacketSize(), 8192); }},
      {"PacketSizeNotANumber", EnvChangeText(4, "big", "4096"), nullptr,
       [](TTDS7Protocol& p, const std::string&) { EXPECT_EQ(p.GetPacketSize(), 4096); }},
      // A size the packet header cannot follow is refused, not applied, and
      // the connection is broken (the packets after it would be misread).
      {"PacketSizeOne", EnvChangeText(4, "1", "4096"), nullptr,
       [](TTDS7Protocol& p, const std::string& e) {
         EXPECT_EQ(e, "The server asked for a packet size of 1 bytes, outside 512..32767");
         EXPECT_EQ(p.GetPacketSize(), 4096);
         EXPECT_TRUE(p.IsBroken());
       }},
      {"PacketSizeZero", EnvChangeText(4, "0", "4096"), nullptr,
       [](TTDS7Protocol& p, const std::string& e) {
         EXPECT_EQ(e, "The server asked for a packet size of 0 bytes, outside 512..32767");
         EXPECT_EQ(p.GetPacketSize(), 4096);
       }},
      {"PacketSize511", EnvChangeText(4, "511", "4096"), nullptr,
       [](TTDS7Protocol& p, const std::string& e) {
         EXPECT_EQ(e, "The server asked for a packet size of 511 bytes, outside 512..32767");
         EXPECT_EQ(p.GetPacketSize(), 4096);
       }},
      {"PacketSize32768", EnvChangeText(4, "32768", "4096"), nullptr,
       [](TTDS7Protocol& p, const std::string& e) {
         EXPECT_EQ(e, "The server asked for a packet size of 32768 bytes, outside 512..32767");
         EXPECT_EQ(p.GetPacketSize(), 4096);
       }},
      {"PacketSizeBounds", Concat({EnvChangeText(4, "512", "4096"), EnvChangeText(4, "32767", "512")}), nullptr,
       [](TTDS7Protocol& p, const std::string& e) {
         EXPECT_EQ(e, "");
         // Both ends of the range are accepted, and the later of the two changes is the one in
         // force.
         EXPECT_EQ(p.GetPacketSize(), 32767);
         EXPECT_FALSE(p.IsBroken());
       }},
      {"DatabaseLanguageCharset",
       Concat({EnvChangeText(1, "master", ""), EnvChangeText(2, "us_english", ""), EnvChangeText(3, "iso_1", "")}),
       nullptr, [](TTDS7Protocol& p, const std::string& e) {
         EXPECT_EQ(e, "");
         EXPECT_TRUE(p.LoginAcknowledged);
       }},
      {"RoutingEmpty", EnvChangeToken(20, {0, 0, 0, 0}), nullptr,
       [](TTDS7Protocol& p, const std::string&) { EXPECT_FALSE(p.RoutingRequested); }},
      {"Routing",
       EnvChangeToken(20, {13, 0, 0, 0x39, 0x30, 3, 0, 'd', 0, 'b', 0, '2', 0, 0, 0}), nullptr,
       [](TTDS7Protocol& p, const std::string& e) {
         EXPECT_EQ(e, "");
         EXPECT_TRUE(p.RoutingRequested);
         EXPECT_EQ(p.RoutingServer, "db2");
         // The port is little-endian: 0x39 0x30 is 0x3039, or 12345. The 3 after it counts UTF-16
         // characters, so the name takes six bytes.
         EXPECT_EQ(p.RoutingPort, 12345);
       }},
      {"RoutingNotTcp", EnvChangeToken(20, {13, 0, 1, 0x39, 0x30, 3, 0, 'd', 0, 'b', 0, '2', 0, 0, 0}), nullptr,
       [](TTDS7Protocol&, const std::string& e) { EXPECT_EQ(e, "The protocol must be 0, indicating TCP-IP protocol"); }},
      {"RoutingPortZero", EnvChangeToken(20, {13, 0, 0, 0, 0, 3, 0, 'd', 0, 'b', 0, '2', 0, 0, 0}), nullptr,
       [](TTDS7Protocol&, const std::string& e) {
         EXPECT_EQ(e, "The protocol property value of 0 is not allowed when Protocol is TCP-IP");
       }},
      {"BeginWithoutTransactionObject", EnvChangeToken(8, Concat({Descriptor(1), {0}})), nullptr,
       [](TTDS7Protocol& p, const std::string&) { EXPECT_EQ(p.TransactionDescriptor, 0x0807060504030201ull); }},
      {"BeginThenCommitWithTransactionObject",
       Concat({EnvChangeToken(8, Concat({Descriptor(9), {0}})), EnvChangeToken(9, Concat({{0}, Descriptor(9)}))}),
       [](TTDS7Protocol& p) {
         GTransaction = {};
         // Any count other than zero will do: it makes the reset by the commit visible.
         GTransaction.RequestCount = 3;
         p.SetCurrentTransaction(&GTransaction);
       },
       [](TTDS7Protocol& p, const std::string& e) {
         EXPECT_EQ(e, "");
         EXPECT_EQ(GTransaction.TransactionDescriptor, 0u);
         EXPECT_EQ(GTransaction.RequestCount, 0u);
         // The commit clears the object's descriptor and count and also detaches it from the
         // protocol.
         EXPECT_EQ(p.GetCurrentTransaction(), nullptr);
         EXPECT_EQ(p.TransactionDescriptor, 0u);
       }},
      {"BeginWithTransactionObject", EnvChangeToken(8, Concat({Descriptor(9), {0}})),
       [](TTDS7Protocol& p) {
         GTransaction = {};
         p.SetCurrentTransaction(&GTransaction);
       },
       [](TTDS7Protocol& p, const std::string&) {
         EXPECT_EQ(GTransaction.TransactionDescriptor, 0x0807060504030209ull);
         // With a transaction object attached, the new descriptor goes to the object and the
         // protocol's own field stays zero; without one, as in BeginWithoutTransactionObject, it
         // goes to the protocol.
         EXPECT_EQ(p.TransactionDescriptor, 0u);
         TTDS7TransactionContext other;
         p.SetCurrentTransaction(&other);  // a second object is ignored
         EXPECT_EQ(p.GetCurrentTransaction(), &GTransaction);
       }},
      {"BadDescriptorLength", EnvChangeToken(8, {4, 1, 2, 3, 4, 0}), nullptr,
       [](TTDS7Protocol&, const std::string& e) { EXPECT_FALSE(e.empty()); }},
      {"UnknownTypesSkipped", Concat({EnvChangeToken(13, {1, 2, 3}), EnvChangeToken(0x30, {9})}), nullptr,
       [](TTDS7Protocol& p, const std::string& e) {
         // Tokens of an unknown type must be passed over by their exact length, or the LOGINACK
         // behind them would not be found.
         EXPECT_EQ(e, "");
         EXPECT_TRUE(p.LoginAcknowledged);
       }},
  };
}

class LoginReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(LoginReplyTest, EnvChangeEffects) {
  const ReplyCase& c = GetParam();
  TTDSConnectionSettings s;
  s.UserName = "u";
  ScriptedLogin run;
  std::string error;
  // The lambda reads run.Error by reference when Run calls it, by which time the connect has set
  // it.
  run.Run(OkReply(c.Tokens), s, c.Prepare, [&](TTDS7Protocol& p) { c.Check(p, run.Error); });
}

INSTANTIATE_TEST_SUITE_P(Cases, LoginReplyTest, ::testing::ValuesIn(ReplyCases()),
                         [](const auto& I) { return std::string(I.param.Name); });

struct AckCase {
  // The version number as it stands in the LOGINACK token.
  uint32_t Wire;
  uint32_t InUse;  // 0: refused
};

void PrintTo(const AckCase& c, std::ostream* os) { *os << "0x" << std::hex << c.Wire << std::dec; }

class LoginAckVersionTest : public ::testing::TestWithParam<AckCase> {};

TEST_P(LoginAckVersionTest, MapsOrRefusesTheVersion) {
  const AckCase& c = GetParam();
  TTDSConnectionSettings s;
  ScriptedLogin run;
  // The DONE count is 8 bytes wide from 7.2 on and 4 before, so the reply must fit the version it
  // acknowledges. A refused version has no layout of its own here and gets the wide form.
  const bool wide = c.InUse == 0 || c.InUse >= TDS_VERSION_72;
  const Bytes reply = Concat({tdstest::LoginAckToken(c.Wire), tdstest::DoneToken(0, wide ? 8 : 4)});
  run.Run(reply, s, nullptr, [&](TTDS7Protocol& p) {
    if (c.InUse) {
      EXPECT_EQ(run.Error, "");
      EXPECT_EQ(p.GetTDSVersion(), c.InUse);
      EXPECT_TRUE(p.LoginAcknowledged);
    } else {
      // %X prints upper-case digits without a prefix, so 0x12345678 appears as 12345678.
      EXPECT_EQ(run.Error, Format("Unknown server protocol version %X", c.Wire));
      EXPECT_FALSE(p.LoginAcknowledged);
    }
  });
}

// Two different wire values stand for 7.0, and the last two rows are numbers the client does not
// know and must refuse.
INSTANTIATE_TEST_SUITE_P(Cases, LoginAckVersionTest,
                         ::testing::Values(AckCase{0x07000000, TDS_VERSION_70}, AckCase{0x07010000, TDS_VERSION_70},
                                           AckCase{TDS_VERSION_71, TDS_VERSION_71},
                                           AckCase{TDS_VERSION_73, TDS_VERSION_73},
                                           AckCase{TDS_VERSION_73B, TDS_VERSION_73B},
                                           AckCase{TDS_VERSION_74, TDS_VERSION_74}, AckCase{0x12345678, 0},
                                           AckCase{0x75000005, 0}));

// A reply that ends normally but lacks a LOGINACK must not count as a login, even though it
// carries no error token.
TEST(LoginReply, NoLoginAckIsAFailure) {
  TTDSConnectionSettings s;
  ScriptedLogin run;
  run.Run(tdstest::DoneToken(), s, nullptr, [&](TTDS7Protocol& p) { EXPECT_FALSE(p.LoginAcknowledged); });
  EXPECT_FALSE(run.Error.empty());
}

// ---------------------------------------------------------------------------
// Logins to the test server

struct ServerVersionCase {
  // Handed to the server as its --tds-version argument, either as a version name or as the raw
  // number to acknowledge.
  const char* Arg;
  uint32_t InUse;
};

void PrintTo(const ServerVersionCase& c, std::ostream* os) { *os << c.Arg; }

class TestServerLoginTest : public ::testing::TestWithParam<ServerVersionCase> {};

TEST_P(TestServerLoginTest, LogsInAndTheServerSeesTheFields) {
  const ServerVersionCase& c = GetParam();
  // The process id makes the text distinctive, so the search of the log below would find a leaked
  // password and not some chance match.
  const std::string password = "Pw-" + std::to_string(::getpid()) + "-login";
  tdstest::TestServer server({"--tds-version", c.Arg, "--packet-size-max", "8192"}, password);
  // Declared outside the block so that it outlives the protocol bound to it. The handler keeps the
  // program name and version text and ignores the two numbers.
  struct Info {
    std::string Prog, Version;
    void Ack(const std::string& P, const std::string& V, int32_t, int32_t) { Prog = P, Version = V; }
  } info;
  {
    TTDS7Protocol p;
    p.CreateVio("127.0.0.1", server.Port());
    p.SetPacketSize(16384);  // the server grants 8192 through ENVCHANGE 4
    p.OnLoginAck = TTDSLoginAckEvent::Bind<&Info::Ack>(&info);
    TTDSConnectionSettings s;
    s.Server = "127.0.0.1";
    s.InstanceName = "SQLEXPRESS";
    s.UserName = "sa";
    s.Password = password;
    s.ApplicationName = "tavrin-app";
    tdstest::ConnectCallbacks cb;
    cb.Connect(p, s, false);
    EXPECT_TRUE(p.LoginAcknowledged);
    EXPECT_EQ(p.GetTDSVersion(), c.InUse);
    EXPECT_EQ(p.GetPacketSize(), 8192);
    EXPECT_EQ(info.Prog, "Microsoft SQL Server");
    EXPECT_EQ(info.Version, "16.0.1000");
    p.Disconnect();
  }
  const auto login7 = server.LogLines({"\"login7\""});
  // Must end the test on a mismatch, since the first line is indexed next.
  ASSERT_EQ(login7.size(), 1u);
  const std::string& l = login7[0];
  // The log is JSON, where a backslash is written twice; the four in this literal are those two,
  // standing for one in the server name.
  EXPECT_NE(l.find("\"servername\": \"127.0.0.1\\\\SQLEXPRESS\""), std::string::npos) << l;
  // The log shows the size the client asked for, not the 8192 it was granted afterwards.
  EXPECT_NE(l.find("\"packet_size\": 16384"), std::string::npos) << l;
  EXPECT_NE(l.find("\"password_length\": " + std::to_string(password.size())), std::string::npos) << l;
  EXPECT_NE(l.find("\"appname\": \"tavrin-app\""), std::string::npos) << l;
  // The log may give the password's length but must not contain its text.
  EXPECT_EQ(l.find(password), std::string::npos);
  EXPECT_EQ(server.LogLines({"\"login\"", "\"ok\": true"}).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Versions, TestServerLoginTest,
                         ::testing::Values(ServerVersionCase{"7.4", TDS_VERSION_74},
                                           ServerVersionCase{"7.3b", TDS_VERSION_73B},
                                           ServerVersionCase{"7.3a", TDS_VERSION_73},
                                           ServerVersionCase{"7.2", TDS_VERSION_72},
                                           ServerVersionCase{"7.1", TDS_VERSION_71},
                                           ServerVersionCase{"0x07010000", TDS_VERSION_70},
                                           ServerVersionCase{"0x07000000", TDS_VERSION_70},
                                           ServerVersionCase{"7.0", TDS_VERSION_70}));

TEST(TestServerLogin, WrongPasswordFailsWithTheServerError) {
  tdstest::TestServer server({}, "Right-pw-1");
  TTDS7Protocol p;
  p.CreateVio("127.0.0.1", server.Port());
  TTDSConnectionSettings s;
  s.UserName = "sa";
  s.Password = "wrong-pw";
  tdstest::ConnectCallbacks cb;
  try {
    cb.Connect(p, s, false);
    // Reached when no exception came; FAIL leaves the test at once.
    FAIL() << "logged in";
  } catch (const Exception& e) {
    // The server's own error text must arrive unchanged as the exception's message.
    EXPECT_EQ(e.Message(), "Login failed for user 'sa'.");
  }
  EXPECT_FALSE(p.LoginAcknowledged);
}

// ---------------------------------------------------------------------------
// Client collation

TEST(ClientCollation, FromLcAddress) {
  struct Row {
    const char* Value;
    uint16_t LCID;
  };
  // Only the first row names a locale that is recognised. An unset value, "C", an empty text and
  // an unknown name fall back to 0x0409.
  const Row rows[] = {{"de_DE.UTF-8", 0x0407}, {nullptr, 0x0409}, {"C", 0x0409}, {"", 0x0409}, {"zz_ZZ", 0x0409}};
  for (const Row& r : rows) {
    // The locale text is passed in directly, so the result does not depend on the environment the
    // test runs in.
    const TTDSCollation c = ClientCollationFor(r.Value);
    // A null char pointer must not be streamed, so the unset row prints a label instead.
    EXPECT_EQ(c.LCIDLow, r.LCID) << (r.Value ? r.Value : "(unset)");
    EXPECT_EQ(c.FlagsWord, 0x00D0);
    EXPECT_EQ(c.SortId, 0);
  }
}

}  // namespace
}  // namespace tavrin
