// Connection start-up up to LOGIN7: the PRELOGIN request bytes, the parsing
// of the reply (scripted peers), and TLS inside PRELOGIN against the test
// server with the TLS engine: the encryption table, the certificate
// checks, the client's offer as the server saw it, and the refusal to go
// on without an engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scripted_peer.h"
#include "tds/tds_command_context.h"
#include "tds/tds_prelogin.h"
#include "tds/tds_protocol.h"
#include "tds/tds_security_options.h"
#include "tds/tds_streams.h"
#include "tds/tds_token.h"
#include "tls_engine.h"
#include "tls_testserver.h"

namespace tavrin {
namespace {

using tdstest::Bytes;

// ---------------------------------------------------------------------------
// PRELOGIN request bytes

struct PreLoginCase {
  const char* Name;
  uint32_t Version;
  const char* Instance;
  bool Encrypt;
  bool Mars;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print a failing
// parameter. Without it the struct would be dumped as raw bytes.
void PrintTo(const PreLoginCase& c, std::ostream* os) { *os << c.Name; }

class PreLoginRequestTest : public ::testing::TestWithParam<PreLoginCase> {};

// Reads two bytes high byte first, so 0x00 0x1A gives 26. There is no bounds check: At + 1 must
// lie inside B, which is why the callers assert the body size before they use it.
int32_t BE16(const Bytes& B, size_t At) { return (B[At] << 8) | B[At + 1]; }

// Captures one PRELOGIN body and checks the option table first, then the data it points to. The
// peer's callback fills body, and the checks start after the inner block, once both the protocol
// and the peer have been destroyed.
TEST_P(PreLoginRequestTest, OptionTableAndData) {
  const PreLoginCase& c = GetParam();
  Bytes body;
  {
    tdstest::ScriptedPeer peer([&body](int fd) { body = tdstest::Bodies(tdstest::ReadMessage(fd)); });
    TTDS7Protocol p;
    p.SetTDSVersion(c.Version);
    p.CreateVio("127.0.0.1", peer.Port());
    TTDSConnectionSettings s;
    s.Server = "127.0.0.1";
    s.InstanceName = c.Instance;
    s.MultipleActiveResultSets = c.Mars;
    tdstest::ConnectCallbacks cb;
    EXPECT_ANY_THROW(cb.Connect(p, s, c.Encrypt));  // the peer hangs up
  }
  // The MARS option is written from TDS 7.2 on. Below that the table has four entries, and the
  // data ends with the thread id.
  const bool v72 = c.Version >= TDS_VERSION_72;
  const int32_t l = static_cast<int32_t>(std::string(c.Instance).size());
  const int32_t count = v72 ? 5 : 4;
  // Table entries of 5 bytes, the terminator, then version (6), encryption (1), instance plus NUL
  // (l + 1), thread id (4) and, from 7.2, MARS (1). For "SQL1" at 7.4 this is 25 + 1 + 6 + 1 + 5 +
  // 4 + 1 = 43. It is an ASSERT because the code below indexes into the body without further
  // checks.
  ASSERT_EQ(body.size(), static_cast<size_t>(count * 5 + 1 + 6 + 1 + l + 1 + 4 + (v72 ? 1 : 0)));
  // Data begins right after the table and its terminator: 5 * 5 + 1 = 26, or 4 * 5 + 1 = 21
  // without MARS.
  const int32_t start = v72 ? 26 : 21;
  // Rows hold token, offset and length. Offsets count from the start of the body, and each
  // option's data follows the previous one without a gap: with "SQL1" at 7.4 the instance is at 33
  // for 5 bytes, the thread id at 38 and MARS at 42, the last byte of the 43. The fifth row goes
  // unused when count is 4.
  const int32_t want[5][3] = {{0x00, start, 6},
                              {0x01, start + 6, 1},
                              {0x02, start + 7, l + 1},
                              {0x03, start + 8 + l, 4},
                              {0x04, start + 12 + l, 1}};
  for (int32_t i = 0; i < count; ++i) {
    EXPECT_EQ(body[static_cast<size_t>(i * 5)], want[i][0]) << i;
    EXPECT_EQ(BE16(body, static_cast<size_t>(i * 5 + 1)), want[i][1]) << i;
    EXPECT_EQ(BE16(body, static_cast<size_t>(i * 5 + 3)), want[i][2]) << i;
  }
  EXPECT_EQ(body[static_cast<size_t>(count * 5)], 0xFF);
  const Bytes version(body.begin() + start, body.begin() + start + 6);
  // The version bytes follow the TDS version chosen for the connection: one fixed value from 7.2
  // on, another below it.
  EXPECT_EQ(version, v72 ? Bytes({9, 0, 0, 0, 0, 0}) : Bytes({8, 0, 1, 0x55, 0, 0}));
  EXPECT_EQ(body[static_cast<size_t>(start + 6)], c.Encrypt ? 1 : 0);
  const std::string inst(body.begin() + start + 7, body.begin() + start + 7 + l);
  EXPECT_EQ(inst, c.Instance);
  // The instance name carries a closing NUL, and the length in the table counts it. An empty name
  // therefore still takes one byte.
  EXPECT_EQ(body[static_cast<size_t>(start + 7 + l)], 0);
  // The 7.1 case asks for MARS too. There the exact size check above proves that the request
  // leaves the option out.
  if (v72) {
    EXPECT_EQ(body.back(), c.Mars ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreLoginRequestTest,
    ::testing::Values(PreLoginCase{"Tds74EmptyInstance", TDS_VERSION_74, "", false, false},
                      PreLoginCase{"Tds74InstanceMarsEncrypt", TDS_VERSION_74, "SQL1", true, true},
                      PreLoginCase{"Tds72Mars", TDS_VERSION_72, "", false, true},
                      PreLoginCase{"Tds71NoMarsOption", TDS_VERSION_71, "INST", false, true}),
    [](const auto& I) { return std::string(I.param.Name); });

// Pins absolute positions for the default version and an empty instance name. Data starts at 26,
// so version takes 26 to 31, encryption 32, the instance NUL 33, the thread id 34 to 37 and MARS
// 38. Table entry i starts at i * 5, with its offset at i * 5 + 1 and its length at i * 5 + 3.
TEST(PreLoginRequest, EmptyInstanceGivesThreadIdAt34AndMarsAt38) {
  Bytes body;
  {
    tdstest::ScriptedPeer peer([&body](int fd) { body = tdstest::Bodies(tdstest::ReadMessage(fd)); });
    TTDS7Protocol p;
    p.CreateVio("127.0.0.1", peer.Port());
    TTDSConnectionSettings s;
    tdstest::ConnectCallbacks cb;
    EXPECT_ANY_THROW(cb.Connect(p, s, false));
  }
  // Byte 38 has to exist for the MARS offset to point at real data, hence at least 39 bytes.
  ASSERT_GE(body.size(), 39u);
  EXPECT_EQ(BE16(body, 13), 1);   // INSTOPT length
  EXPECT_EQ(body[33], 0x00);      // its only byte
  EXPECT_EQ(BE16(body, 16), 34);  // THREADID offset
  EXPECT_EQ(BE16(body, 21), 38);  // MARS offset
}

// ---------------------------------------------------------------------------
// PRELOGIN reply parsing

class PreLoginProbe : public TTDS7Protocol {
 public:
  // The base connect and the PRELOGIN exchange only.
  void Exchange(const TTDSConnectionSettings& S, tdstest::ConnectCallbacks& Cb) {
    // The qualified call runs the base class connect alone. Going through the derived Connect
    // would start the complete login, and the scripted peer has no answer for that.
    TTDSProtocol::Connect(S, false, TTDSConnectionErrorEvent::Bind<&tdstest::ConnectCallbacks::OnConnectionError>(&Cb),
                          TTDSServerErrorsEvent::Bind<&tdstest::ConnectCallbacks::OnServerErrors>(&Cb), nullptr);
    WritePreLogin(false);
    TTDSReadMemoryStream& rs = GetContext().GetReadStream();
    // The whole reply is buffered before it is parsed, because the table's offsets refer to
    // positions further on in the same message.
    rs.BeginResponse();
    rs.ReadRemaining();
    ReadPreLoginResponse(rs);
  }
};

// Body is the message without its packet header, which the test adds. In rows with an Error the
// Answer value is not checked.
struct ReplyCase {
  const char* Name;
  Bytes Body;
  int32_t Answer;     // expected EncryptionAnswer when no error
  const char* Error;  // expected message, or nullptr
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.Name; }

const Bytes kVersion = {16, 0, 0, 0, 0, 0};

// Two rows show the state before the encryption option has been understood: with the unknown value
// 9, or with token 6 ending the parse early, the answer stays at 2. The value 3 is folded into 1,
// so later code needs to test just one "on" value.
std::vector<ReplyCase> ReplyCases() {
  using tdstest::PreLoginReply;
  // The last two rows are written as raw bytes to place a bad offset. In the first, 0x00 0x40 is
  // offset 64 in a reply of six bytes; in the second, offset 1 falls inside the table itself. Both
  // must fail with the option, offset and length named in the message.
  return {
      {"EncryptOff", PreLoginReply({{0, kVersion}, {1, {0}}, {2, {0}}}), 0, nullptr},
      {"EncryptOn", PreLoginReply({{0, kVersion}, {1, {1}}}), 1, nullptr},
      {"EncryptNotSupported", PreLoginReply({{0, kVersion}, {1, {2}}}), 2, nullptr},
      {"EncryptRequiredCountsAsOn", PreLoginReply({{1, {3}}, {0, kVersion}}), 1, nullptr},
      {"UnknownValueLeavesAnswer", PreLoginReply({{1, {9}}}), 2, nullptr},
      {"Token06FirstEndsParse", PreLoginReply({{6, {1}}, {1, {1}}}), 2, nullptr},
      {"ZeroLengthOptionsSkipped", PreLoginReply({{0, {}}, {1, {1}}, {2, {}}, {3, {}}}), 1, nullptr},
      {"InstOptZeroContinues", PreLoginReply({{1, {0}}, {2, {0}}, {3, {1, 2, 3, 4}}, {4, {1}}}), 0, nullptr},
      {"InstOptMismatch", PreLoginReply({{1, {0}}, {2, {1}}}), 0,
       "Connection terminated due to INSTOPT: Server reported instance name mismatch for SQL1"},
      // An entry pointing past the reply must not be read from elsewhere.
      {"OffsetPastReply", Bytes({0x01, 0x00, 0x40, 0x00, 0x01, 0xFF}), 0,
       "Invalid PRELOGIN response: option 1 at 64, length 1"},
      {"OffsetInsideTable", Bytes({0x01, 0x00, 0x01, 0x00, 0x01, 0xFF, 0x01}), 0,
       "Invalid PRELOGIN response: option 1 at 1, length 1"},
  };
}

class PreLoginReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// Plays one canned reply to a fresh connection and checks either the stored encryption answer or
// the exact error text.
TEST_P(PreLoginReplyTest, SetsAnswerOrFails) {
  const ReplyCase& c = GetParam();
  tdstest::ScriptedPeer peer(tdstest::AnswerOnce(tdstest::Packet(4, 1, c.Body, 1)));
  PreLoginProbe p;
  p.CreateVio("127.0.0.1", peer.Port());
  TTDSConnectionSettings s;
  // Set for every row, since the mismatch error quotes the client's own instance name.
  s.InstanceName = "SQL1";
  tdstest::ConnectCallbacks cb;
  if (c.Error) {
    try {
      p.Exchange(s, cb);
      // FAIL records the failure and returns from the test body, so an exchange that wrongly
      // succeeds cannot pass for the expected error.
      FAIL() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Error);
    }
    // An instance mismatch must also close the transport. The rows with bad offsets make no
    // statement about the connection's state.
    if (std::string(c.Name) == "InstOptMismatch") {
      EXPECT_TRUE(p.GetVio()->GetClosed());
    }
  } else {
    p.Exchange(s, cb);
    EXPECT_EQ(p.EncryptionAnswer, c.Answer);
  }
  p.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Cases, PreLoginReplyTest, ::testing::ValuesIn(ReplyCases()),
                         [](const auto& I) { return std::string(I.param.Name); });

// A server flight spread over several PRELOGIN messages (the first in two
// packets) reaches the TLS engine in order, whatever the read sizes.
TEST(PreLoginTLSRecords, HandshakeDataSpanningMessagesArrivesInOrder) {
  // The bytes form three messages: "ab" and "c" as two packets of the first (status 0 means more
  // follows, 1 ends a message), then "defgh", then "i". Sent as one block, they leave it to the
  // reader to find the packet and message borders.
  tdstest::ScriptedPeer peer([](int fd) {
    Bytes wire = tdstest::Packet(18, 0, {'a', 'b'}, 1);
    for (const Bytes& p : {tdstest::Packet(18, 1, {'c'}, 2), tdstest::Packet(18, 1, {'d', 'e', 'f', 'g', 'h'}, 1),
                           tdstest::Packet(18, 1, {'i'}, 1)})
      wire.insert(wire.end(), p.begin(), p.end());
    tdstest::SendAll(fd, wire);
    // Keeps the socket open after sending, so that the reads under test do not run into an end of
    // stream.
    tdstest::HoldUntilClosed(fd);
  });
  PreLoginProbe p;
  p.CreateVio("127.0.0.1", peer.Port());
  tdstest::ConnectCallbacks cb;
  p.TTDSProtocol::Connect(TTDSConnectionSettings{}, false,
                          TTDSConnectionErrorEvent::Bind<&tdstest::ConnectCallbacks::OnConnectionError>(&cb),
                          TTDSServerErrorsEvent::Bind<&tdstest::ConnectCallbacks::OnServerErrors>(&cb), nullptr);
  // Called once, for the first message. ReadTLSData has to step over the later message borders by
  // itself.
  p.GetContext().GetReadStream().BeginResponse();
  std::string got;
  // The request sizes do not line up with the packets. Data is written from index 1 to exercise
  // the offset argument, so the largest request touches 1 + 5 = 6 of the 8 bytes. A short read is
  // allowed, an empty one is not.
  for (int32_t ask : {2, 5, 1, 3}) {
    uint8_t buf[8] = {};
    const int32_t n = p.ReadTLSData(buf, 1, ask);
    ASSERT_GT(n, 0);
    ASSERT_LE(n, ask);
    got.append(reinterpret_cast<char*>(buf + 1), static_cast<size_t>(n));
  }
  // The four requests add up to 11, but short reads at packet borders can leave some of the 9
  // bytes unread. The loop stops at exactly 9, as one more read would wait for data the peer does
  // not send.
  while (got.size() < 9) {
    uint8_t buf[4];
    const int32_t n = p.ReadTLSData(buf, 0, 4);
    ASSERT_GT(n, 0);
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "abcdefghi");
  p.Disconnect();
}

// ---------------------------------------------------------------------------
// TLS inside PRELOGIN against the test server

class TLSEnvironment {
 public:
  // The function-local static is built on first use and shared by the tests in this process, so
  // the certificates are made once and stay valid until exit.
  static TLSEnvironment& Get() {
    static TLSEnvironment e;
    return e;
  }
  tdstest::TestCertificates Certs;
};

class TLSTestBase : public ::testing::Test {
 protected:
  // The engine and the trusted CA are set through free functions, outside any protocol object.
  // They must be in place before a test connects.
  void SetUp() override {
    tdstest::InstallTLSEngineForTests();
    tdstest::SetTrustedCA(Env().Certs.File("ca.pem"));
  }
  // Undoes SetUp even when a test fails, so that later tests which expect no engine do not inherit
  // this one. WithoutEngineNothingGoesInClear has already uninstalled it by this point, so a
  // second uninstall has to be harmless.
  void TearDown() override {
    tdstest::UninstallTLSEngineForTests();
    tdstest::SetTrustedCA("");
  }
  static TLSEnvironment& Env() { return TLSEnvironment::Get(); }
  // Encryption is the value the server answers in PRELOGIN. Cert is a base name that selects both
  // the .pem and the .key file, so the two must exist as a pair. Extra arguments go last.
  static std::unique_ptr<tdstest::TestServer> StartServer(int Encryption, const std::string& Cert = "leaf",
                                                          const std::vector<std::string>& Extra = {}) {
    const auto& c = Env().Certs;
    std::vector<std::string> args{"--encryption", std::to_string(Encryption), "--cert", c.File(Cert + ".pem"),
                                  "--key",        c.File(Cert + ".key")};
    args.insert(args.end(), Extra.begin(), Extra.end());
    return std::make_unique<tdstest::TestServer>(args, Password());
  }
  // Server and client both call this. The result depends on the process id alone, so the two agree
  // within one run.
  static std::string Password() { return "Pw-" + std::to_string(::getpid()) + "-tls"; }
  static TTDSConnectionSettings Settings(const std::string& Server) {
    TTDSConnectionSettings s;
    s.Server = Server;
    s.UserName = "sa";
    s.Password = Password();
    s.ApplicationName = "tavrin-test";
    return s;
  }
};

// None sends everything in plain, LoginOnly protects LOGIN7 and then drops TLS, Full keeps TLS for
// the whole connection, and Refused means that the client gives up before it sends LOGIN7.
enum class Mode { None, LoginOnly, Full, Refused };

// "SELECT 1" as an SQL batch (TDS 7.2+ ALL_HEADERS) on the protocol's own
// context; the first token of the reply.
uint8_t SelectOne(TTDS7Protocol& P) {
  TTDSWriteMemoryStream& ws = P.GetContext().GetWriteStream();
  ws.Clear();
  // Leaves room for the 8-byte packet header in front of the body.
  ws.Reserve(8);
  // The ALL_HEADERS block: total length 22 = 4 + 18, then one header of 18 = 4 (its length) + 2
  // (type) + 8 (transaction descriptor) + 4 (outstanding requests). A wrong sum would make the
  // server misread where the SQL text starts.
  ws.WriteInt32(22);
  ws.WriteInt32(18);
  ws.WriteWord(2);
  ws.WriteInt64(0);
  ws.WriteInt32(1);
  // Widens each char to one UTF-16 unit, which is correct for ASCII text.
  for (char c : std::string("SELECT 1")) ws.WriteWord(static_cast<uint16_t>(c));
  P.GetContext().SendPacket(TDS_PKT_SQLBATCH, 0);
  TTDSReadMemoryStream& rs = P.GetContext().GetReadStream();
  rs.BeginResponse();
  // Takes in the complete reply although just the first byte is returned, so nothing is left over
  // when SelectOne is called again on the same connection.
  rs.ReadRemaining();
  return rs.ReadByte();
}

struct EncryptionRow {
  const char* Name;
  bool Encrypt;
  int ServerAnswer;
  Mode Result;
};

void PrintTo(const EncryptionRow& c, std::ostream* os) { *os << c.Name; }

// Uses WithParamInterface rather than TestWithParam, because TLSTestBase already derives from
// ::testing::Test and a second such base would be ambiguous.
class EncryptionTableTest : public TLSTestBase, public ::testing::WithParamInterface<EncryptionRow> {};

// Checks each row from both ends: the client's state while connected, then the server's log. The
// server outlives the inner block, so its log is read after the client has disconnected.
TEST_P(EncryptionTableTest, NegotiatesAsTheTableSays) {
  const EncryptionRow& r = GetParam();
  auto server = StartServer(r.ServerAnswer);
  {
    TTDS7Protocol p;
    p.CreateVio("localhost", server->Port());
    tdstest::ConnectCallbacks cb;
    if (r.Result == Mode::Refused) {
      try {
        cb.Connect(p, Settings("localhost"), r.Encrypt);
        FAIL() << "connected";
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "SQL Server does not support encryption");
      }
      EXPECT_EQ(p.GetTLSState(), 0);
    } else {
      cb.Connect(p, Settings("localhost"), r.Encrypt);
      EXPECT_TRUE(p.LoginAcknowledged);
      // State 0 is also right for LoginOnly, because TLS has been dropped again by the time
      // Connect returns. The security options are released with it, as the next check shows.
      EXPECT_EQ(p.GetTLSState(), r.Result == Mode::Full ? 1 : 0);
      EXPECT_EQ(p.GetSecurityOptions() != nullptr, r.Result == Mode::Full);
      // A real query after login shows that both ends agree on whether the stream is encrypted. It
      // also produces the request line that is looked up in the log below.
      EXPECT_EQ(SelectOne(p), TDS_TOKEN_COLMETADATA);
    }
    p.Disconnect();
  }
  if (r.Result != Mode::Refused) {
    const auto req = server->LogLines({"\"request\"", "\"type\": 1"});
    ASSERT_EQ(req.size(), 1u);
    // The transport of the batch tells Full from LoginOnly: after a login-only handshake the query
    // must arrive over plain TCP.
    EXPECT_NE(req[0].find(r.Result == Mode::Full ? "\"transport\": \"tls\"" : "\"transport\": \"tcp\""),
              std::string::npos)
        << req[0];
  }
  switch (r.Result) {
    case Mode::None:
      EXPECT_TRUE(server->LogLines({"\"login\"", "\"ok\": true"}).size() == 1);
      EXPECT_EQ(server->Log().find("tls_handshake"), std::string::npos);
      break;
    case Mode::LoginOnly:
      EXPECT_EQ(server->LogLines({"\"login\"", "\"ok\": true"}).size(), 1u);
      EXPECT_EQ(server->LogLines({"\"tls_handshake\""}).size(), 1u);
      // The login reply came in plain: the server dropped TLS after LOGIN7.
      EXPECT_EQ(server->LogLines({"\"tls_dropped\""}).size(), 1u);
      break;
    case Mode::Full: {
      EXPECT_EQ(server->LogLines({"\"login\"", "\"ok\": true"}).size(), 1u);
      const auto rec = server->LogLines({"\"tls_records\""});
      ASSERT_EQ(rec.size(), 1u);
      // With full encryption the server must have counted no record outside TLS, so nothing
      // slipped past the engine after the handshake.
      EXPECT_NE(rec[0].find("\"non_tls\": 0"), std::string::npos) << rec[0];
      EXPECT_EQ(server->Log().find("tls_dropped"), std::string::npos);
      EXPECT_EQ(server->Log().find("tls_raw_record_in_handshake"), std::string::npos);
      break;
    }
    case Mode::Refused:
      // No LOGIN7 in the log means that the user name and password did not leave the client.
      EXPECT_EQ(server->Log().find("\"login7\""), std::string::npos);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, EncryptionTableTest,
                         ::testing::Values(EncryptionRow{"OffOff", false, 0, Mode::LoginOnly},
                                           EncryptionRow{"OffOn", false, 1, Mode::Full},
                                           EncryptionRow{"OffRequired", false, 3, Mode::Full},
                                           EncryptionRow{"OffNotSupported", false, 2, Mode::None},
                                           EncryptionRow{"OnOn", true, 1, Mode::Full},
                                           EncryptionRow{"OnRequired", true, 3, Mode::Full},
                                           EncryptionRow{"OnOff", true, 0, Mode::Refused},
                                           EncryptionRow{"OnNotSupported", true, 2, Mode::Refused}),
                         [](const auto& I) { return std::string(I.param.Name); });

// Full and login-only encryption at TLS 1.3 and 1.0 (the encryption table
// runs at 1.2, the test server's default highest).
TEST_F(TLSTestBase, EveryVersionCarriesTheConnection) {
  // Answer doubles as the client's choice: 1 connects with encryption requested, 0 without it,
  // which gives login-only TLS. The quotes inside Negotiated matter, since they stop "TLSv1" from
  // matching "TLSv1.3".
  struct Case {
    std::vector<std::string> Versions;
    int Answer;
    const char* Negotiated;
  };
  for (const Case& c : {Case{{"--tls-max", "1.3"}, 1, "\"TLSv1.3\""},
                        Case{{"--tls-max", "1.3"}, 0, "\"TLSv1.3\""},
                        Case{{"--tls-min", "1.0", "--tls-max", "1.0"}, 1, "\"TLSv1\""}}) {
    auto server = StartServer(c.Answer, "leaf", c.Versions);
    {
      TTDS7Protocol p;
      p.CreateVio("localhost", server->Port());
      tdstest::ConnectCallbacks cb;
      cb.Connect(p, Settings("localhost"), c.Answer == 1);
      EXPECT_TRUE(p.LoginAcknowledged);
      EXPECT_EQ(SelectOne(p), TDS_TOKEN_COLMETADATA);
      // The second batch shows that the stream is still in step after a full request and reply.
      EXPECT_EQ(SelectOne(p), TDS_TOKEN_COLMETADATA);
      p.Disconnect();
    }
    EXPECT_EQ(server->LogLines({"\"tls_handshake\"", c.Negotiated}).size(), 1u) << server->Log();
    if (c.Answer == 0) {
      EXPECT_EQ(server->LogLines({"\"tls_dropped\""}).size(), 1u) << server->Log();
    } else {
      EXPECT_EQ(server->Log().find("tls_dropped"), std::string::npos);
      const auto rec = server->LogLines({"\"tls_records\""});
      ASSERT_EQ(rec.size(), 1u);
      EXPECT_NE(rec[0].find("\"non_tls\": 0"), std::string::npos) << rec[0];
    }
  }
}

// Host is both the address to connect to and the default name to check. A non-empty
// HostNameInCertificate replaces it for the check, and an empty Pin leaves the server certificate
// setting untouched.
struct CertificateRow {
  const char* Name;
  const char* ServerCert;  // "leaf" (CA-signed, DNS:localhost) or "self"
  const char* Host;
  const char* HostNameInCertificate;
  const char* Pin;  // certificate file name or ""
  bool TrustServer;
  bool TrustSelfSigned;
  const char* Error;  // the engine's text; null: connects
};

void PrintTo(const CertificateRow& c, std::ostream* os) { *os << c.Name; }

class CertificateTest : public TLSTestBase, public ::testing::WithParamInterface<CertificateRow> {};

// The rows fix how the settings combine. TrustSelfSigned waives the issuer check but not the name
// check, while TrustServer waives both. A matching pin stands in for the CA but still leaves the
// name to be checked, and a differing pin fails whatever else is trusted.
TEST_P(CertificateTest, VerifiesAsConfigured) {
  const CertificateRow& r = GetParam();
  auto server = StartServer(1, r.ServerCert);
  TTDS7Protocol p;
  p.CreateVio(r.Host, server->Port());
  TTDSConnectionSettings s = Settings(r.Host);
  s.HostNameInCertificate = r.HostNameInCertificate;
  if (*r.Pin) s.ServerCertificate = Env().Certs.File(r.Pin);
  s.TrustServerCertificate = r.TrustServer;
  s.TrustSelfSignedCertificate = r.TrustSelfSigned;
  tdstest::ConnectCallbacks cb;
  if (!r.Error) {
    cb.Connect(p, s, true);
    EXPECT_EQ(p.GetTLSState(), 1);
  } else {
    try {
      cb.Connect(p, s, true);
      FAIL() << "connected";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), r.Error);
    }
    // A rejected certificate must leave no half-open TLS state behind and must stop the connection
    // before LOGIN7.
    EXPECT_EQ(p.GetTLSState(), 0);
    EXPECT_EQ(p.GetSecurityOptions(), nullptr);
    EXPECT_EQ(server->Log().find("\"login7\""), std::string::npos);
  }
  p.Disconnect();
}

// Compared as whole strings, so the wording has to match the engine's text character for
// character.
constexpr const char* kWrongName = "The certificate subject name is not complies the server DNS name";
constexpr const char* kUntrusted = "The certificate is not trusted by the trust provider";

INSTANTIATE_TEST_SUITE_P(
    Rows, CertificateTest,
    ::testing::Values(
        CertificateRow{"NameMatches", "leaf", "localhost", "", "", false, false, nullptr},
        CertificateRow{"WrongNameFails", "leaf", "127.0.0.1", "", "", false, false, kWrongName},
        CertificateRow{"HostNameInCertificate", "leaf", "127.0.0.1", "localhost", "", false, false, nullptr},
        CertificateRow{"HostNameInCertificateWrong", "leaf", "localhost", "db.example", "", false, false, kWrongName},
        CertificateRow{"SelfSignedRefused", "self", "localhost", "", "", false, false, kUntrusted},
        CertificateRow{"SelfSignedTrusted", "self", "localhost", "", "", false, true, nullptr},
        CertificateRow{"SelfSignedTrustedWrongName", "self", "127.0.0.1", "", "", false, true, kWrongName},
        CertificateRow{"TrustServerAcceptsAny", "self", "127.0.0.1", "", "", true, false, nullptr},
        CertificateRow{"PinMatches", "self", "localhost", "", "self.pem", false, false, nullptr},
        CertificateRow{"PinMatchesNameStillChecked", "self", "127.0.0.1", "", "self.pem", false, false, kWrongName},
        CertificateRow{"PinMatchesWithTrust", "self", "127.0.0.1", "", "self.pem", true, false, nullptr},
        CertificateRow{"PinDiffers", "self", "localhost", "", "other.pem", false, true, kUntrusted},
        CertificateRow{"PinDiffersEvenWithTrust", "leaf", "localhost", "", "other.pem", true, false, kUntrusted}),
    [](const auto& I) { return std::string(I.param.Name); });

// The strings of a flat JSON array of strings in a log line; GREASE values
// (0x?A?A) left out.
std::vector<std::string> LoggedList(const std::string& Line, const std::string& Key) {
  // A missing key and an empty array both give an empty result, so a caller that needs values has
  // to check for them.
  std::vector<std::string> out;
  const size_t start = Line.find("\"" + Key + "\": [");
  if (start == std::string::npos) return out;
  // The first closing bracket ends the list, which holds for a flat array whose strings contain no
  // bracket.
  const size_t end = Line.find(']', start);
  size_t pos = Line.find('[', start) + 1;
  while (pos < end) {
    const size_t q1 = Line.find('"', pos);
    // A quote beyond the bracket belongs to the next key of the log line, not to this list.
    if (q1 == std::string::npos || q1 > end) break;
    const size_t q2 = Line.find('"', q1 + 1);
    const std::string v = Line.substr(q1 + 1, q2 - q1 - 1);
    // "0x0A0A" matches: digits 2 and 4 are equal, and 3 and 5 are both 'A'. "0xCCAA" is kept
    // because its digit 3 is 'C'. The test relies on upper-case hex in the log.
    const bool grease = v.size() == 6 && v[3] == 'A' && v[5] == 'A' && v[2] == v[4];
    if (!grease) out.push_back(v);
    pos = q2 + 1;
  }
  return out;
}

// The cipher and group lists are compared whole, so adding, removing or reordering an entry fails
// here. GREASE values are filtered out first.
TEST_F(TLSTestBase, ClientHelloCarriesTheOffer) {
  auto server = StartServer(1);
  {
    TTDS7Protocol p;
    p.CreateVio("localhost", server->Port());
    tdstest::ConnectCallbacks cb;
    cb.Connect(p, Settings("localhost"), true);
  }
  const auto hello = server->LogLines({"\"tls_client_hello\""});
  ASSERT_EQ(hello.size(), 1u);
  const std::string& h = hello[0];
  // The whole offer, in order, by IANA code: TLS 1.3 and ChaCha20, then
  // forward-secret AEAD, CBC, static RSA last.
  EXPECT_EQ(LoggedList(h, "cipher_suites"),
            std::vector<std::string>({"0x1301", "0x1302", "0x1303", "0xCCA9", "0xCCA8", "0xCCAA", "0xC02B", "0xC02F",
                                      "0xC02C", "0xC030", "0x009E", "0x009F", "0xC023", "0xC027", "0xC024", "0xC028",
                                      "0xC009", "0xC013", "0xC00A", "0xC014", "0x0067", "0x006B", "0x0033", "0x0039",
                                      "0x009C", "0x009D", "0x003C", "0x003D", "0x002F", "0x0035"}))
      << h;
  const std::vector<std::string> versions = LoggedList(h, "versions");
  ASSERT_FALSE(versions.empty()) << h;
  // The newest version must lead the list and TLS 1.2 must be present. SSL 3.0 must be absent,
  // while the versions in between are left open.
  EXPECT_EQ(versions.front(), "TLS1.3") << h;
  EXPECT_NE(std::find(versions.begin(), versions.end(), "TLS1.2"), versions.end()) << h;
  EXPECT_EQ(std::find(versions.begin(), versions.end(), "SSL3.0"), versions.end()) << h;
  EXPECT_EQ(LoggedList(h, "groups"), std::vector<std::string>({"0x001D", "0x0017", "0x0018"})) << h;
  EXPECT_NE(h.find("\"server_name\": \"localhost\""), std::string::npos) << h;
  // server_name, supported_groups, signature_algorithms,
  // extended_master_secret, renegotiation_info.
  for (const char* type : {"0,", " 10,", " 13,", " 23,", " 65281"})
    EXPECT_NE(h.substr(h.find("\"extensions\"")).find(type), std::string::npos) << type << " in " << h;
}

// server_name is the name the certificate is checked against; an address
// is never sent as one.
TEST_F(TLSTestBase, ServerNameIsTheCheckedName) {
  // Both cases connect to 127.0.0.1. The first supplies a name to check, which is then sent. The
  // second has only the address, and it needs TrustServer because the leaf certificate does not
  // match that address.
  struct Case {
    const char* HostNameInCertificate;
    bool TrustServer;
    const char* Logged;
  };
  for (const Case& c : {Case{"localhost", false, "\"server_name\": \"localhost\""},
                        Case{"", true, "\"server_name\": null"}}) {
    auto server = StartServer(1);
    {
      TTDS7Protocol p;
      p.CreateVio("127.0.0.1", server->Port());
      TTDSConnectionSettings s = Settings("127.0.0.1");
      s.HostNameInCertificate = c.HostNameInCertificate;
      s.TrustServerCertificate = c.TrustServer;
      tdstest::ConnectCallbacks cb;
      cb.Connect(p, s, true);
      EXPECT_EQ(p.GetTLSState(), 1);
    }
    const auto hello = server->LogLines({"\"tls_client_hello\""});
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_NE(hello[0].find(c.Logged), std::string::npos) << hello[0];
  }
}

// Queued statement releases still go through TLS; TLS is dropped after them.
class ReleaseRecordingProtocol : public TTDS7Protocol {
 public:
  std::vector<int32_t> TLSStateAtRelease;

 protected:
  // Sends nothing and records the TLS state at the moment a release would go out.
  void UnprepareHandle(int32_t) override { TLSStateAtRelease.push_back(GetTLSState()); }
};

// Queues two handles on an encrypted connection and lets Disconnect flush them. Both must see
// state 1. Dropping TLS first would record 0 and would send the releases in plain.
TEST_F(TLSTestBase, DisconnectSendsReleasesBeforeDroppingTLS) {
  auto server = StartServer(1);
  ReleaseRecordingProtocol p;
  p.CreateVio("localhost", server->Port());
  tdstest::ConnectCallbacks cb;
  cb.Connect(p, Settings("localhost"), true);
  p.AddReleasedHandle(7);
  p.AddReleasedHandle(8);
  p.Disconnect();
  EXPECT_EQ(p.TLSStateAtRelease, std::vector<int32_t>({1, 1}));
  EXPECT_EQ(p.GetTLSState(), 0);
  EXPECT_EQ(p.GetSecurityOptions(), nullptr);
}

// Takes away the engine that SetUp installed. The server answers 0, so without requested
// encryption the login alone would need TLS and fails for lack of an engine. With requested
// encryption the answer itself is refused first, which explains the two messages.
TEST_F(TLSTestBase, WithoutEngineNothingGoesInClear) {
  tdstest::UninstallTLSEngineForTests();
  for (bool encrypt : {false, true}) {
    auto server = StartServer(0);
    TTDS7Protocol p;
    p.CreateVio("localhost", server->Port());
    tdstest::ConnectCallbacks cb;
    try {
      cb.Connect(p, Settings("localhost"), encrypt);
      FAIL() << "connected";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), encrypt ? "SQL Server does not support encryption" : "Secure connection is not available");
    }
    EXPECT_EQ(server->Log().find("\"login7\""), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrin
