// Transport choice of the protocol (with fake secure handlers), handle
// release, code pages, and wide-string reading.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/net_exceptions.h"
#include "reply_fixtures.h"
#include "tds/tds_command_context.h"
#include "tds/tds_protocol.h"
#include "vio/io_handler.h"
#include "vio/vio_tcp.h"

namespace tavrin {
namespace {

// Stands in for a secure transport handler: it reports a name and records what was stacked under
// it, without opening a socket.
class FakeHandler : public TCRIOHandler {
 public:
  explicit FakeHandler(std::string AName) : Name(std::move(AName)) {}
  std::string GetHandlerName() const override { return Name; }
  std::unique_ptr<TObject> Connect(const std::string&, int32_t, const THttpOptions*, const TProxyOptions*,
                                   const TSSLOptions*, const TSSHOptions*, TIPVersion) override {
    return std::make_unique<TObject>();
  }
  // With Stacks off the base class is not told about the inner handler, so the protocol can notice
  // that stacking failed. Inner is recorded either way.
  void SetInternalIOHandler(TCRIOHandler* Value) override {
    if (!Stacks) TCRIOHandler::SetInternalIOHandler(Value);
    Inner = Value;
  }
  std::string Name;
  bool Stacks = true;
  // A plain observer pointer; the fake does not own or free the inner handler.
  TCRIOHandler* Inner = nullptr;
};

std::unique_ptr<TCRIOHandler> MakeSsl(TObject*) { return std::make_unique<FakeHandler>("ssl"); }
std::unique_ptr<TCRIOHandler> MakeSsh(TObject*) { return std::make_unique<FakeHandler>("ssh"); }
// Builds a handler that reports the same name as the normal TLS fake but ignores the handler
// placed under it.
std::unique_ptr<TCRIOHandler> MakeRigidSsl(TObject*) {
  auto handler = std::make_unique<FakeHandler>("ssl");
  handler->Stacks = false;
  return handler;
}

// The protocol stacks the fake handlers through the handler interface.
using StackingProtocol = TTDS7Protocol;

// Registers both fakes for one scope. The destructor clears them even when an ASSERT leaves the
// test early, so tests that expect no handler are not affected.
struct HandlerRegistration {
  HandlerRegistration() {
    TCRIOHandlerUtils::RegisterHandlerFactory("ssl", &MakeSsl);
    TCRIOHandlerUtils::RegisterHandlerFactory("ssh", &MakeSsh);
  }
  ~HandlerRegistration() {
    TCRIOHandlerUtils::RegisterHandlerFactory("ssl", nullptr);
    TCRIOHandlerUtils::RegisterHandlerFactory("ssh", nullptr);
  }
};

struct VioChoiceCase {
  const char* Name;
  bool Ssl, Ssh, Http;
  const char* Url;
  const char* OuterHandler;  // "" when none
  const char* InnerHandler;
  const char* VioClass;
};

void PrintTo(const VioChoiceCase& c, std::ostream* os) { *os << c.Name; }

class VioChoiceTest : public ::testing::TestWithParam<VioChoiceCase> {};

// The registration is declared before the protocol, so it is undone after the protocol and its
// handlers are gone.
TEST_P(VioChoiceTest, ChoosesTransportByPrecedence) {
  const VioChoiceCase& c = GetParam();
  HandlerRegistration reg;
  StackingProtocol p;
  p.GetSSLOptions().Enabled = c.Ssl;
  p.GetSSHOptions().Enabled = c.Ssh;
  p.GetHttpOptions().Enabled = c.Http;
  p.GetHttpOptions().Url = c.Url;
  // Set in every row to see whether the chosen transport receives the proxy options.
  p.GetProxyOptions().Hostname = "proxy.invalid";
  p.CreateVio("db.example", 1433);
  ASSERT_NE(p.GetVio(), nullptr);
  EXPECT_STREQ(p.GetVio()->ClassName(), c.VioClass);
  if (*c.OuterHandler) {
    ASSERT_NE(p.GetIOHandler(), nullptr);
    EXPECT_EQ(p.GetIOHandler()->GetHandlerName(), c.OuterHandler);
  } else {
    EXPECT_EQ(p.GetIOHandler(), nullptr);
  }
  // Null when the row expects no handler, hence the ASSERT before it is used in the stacked case.
  auto* outer = dynamic_cast<FakeHandler*>(p.GetIOHandler());
  if (*c.InnerHandler) {
    ASSERT_NE(p.GetInnerIOHandler(), nullptr);
    EXPECT_EQ(p.GetInnerIOHandler()->GetHandlerName(), c.InnerHandler);
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->Inner, p.GetInnerIOHandler());
  } else {
    EXPECT_EQ(p.GetInnerIOHandler(), nullptr);
  }
  if (auto* hv = dynamic_cast<TCRVioHandler*>(p.GetVio())) {
    EXPECT_EQ(hv->GetHostname(), "db.example");
    EXPECT_EQ(hv->GetPort(), 1433);
    // Compares addresses: the transport must use the very handler the protocol reports, not
    // another one of the same name.
    EXPECT_EQ(&hv->GetIOHandler(), p.GetIOHandler());
    if (!c.Http) {
      EXPECT_EQ(hv->GetProxyOptions().Hostname, "proxy.invalid");
    }
  }
  if (auto* tcp = dynamic_cast<TCRVioTcp*>(p.GetVio())) {
    EXPECT_EQ(tcp->GetProxyOptions().Hostname, "proxy.invalid");
    EXPECT_EQ(tcp->GetUserAgent(), "");
  }
}

// TLS and SSH win over the HTTP tunnel even when it is enabled as well. With both on, TLS is the
// outer handler and SSH the inner one. The https row has a leading space and upper-case letters,
// so the scheme must be recognised despite them.
INSTANTIATE_TEST_SUITE_P(
    Cases, VioChoiceTest,
    ::testing::Values(VioChoiceCase{"TlsOverSsh", true, true, true, "https://t/", "ssl", "ssh", "TCRVioHandler"},
                      VioChoiceCase{"Tls", true, false, true, "https://t/", "ssl", "", "TCRVioHandler"},
                      VioChoiceCase{"Ssh", false, true, true, "https://t/", "ssh", "", "TCRVioHandler"},
                      // Only an https script needs the TLS handler.
                      VioChoiceCase{"HttpTunnel", false, false, true, "http://t/s.php", "", "", "TCRVioHttp"},
                      VioChoiceCase{"HttpsTunnel", false, false, true, " HTTPS://t/s.php", "ssl", "", "TCRVioHttp"},
                      VioChoiceCase{"Tcp", false, false, false, "", "", "", "TCRVioTcp"}),
    [](const auto& i) { return std::string(i.param.Name); });

// The order of the blocks matters: the first two need the factories to be absent, so the
// registration is created after them.
TEST(VioChoiceTest, RefusesWhatCannotBeBuilt) {
  {
    // No TLS engine plugged in: the secure transport is refused, never
    // replaced by plain TCP.
    TTDS7Protocol p;
    p.GetSSLOptions().Enabled = true;
    try {
      p.CreateVio("h", 1);
      FAIL();
    } catch (const SocketException& e) {
      EXPECT_EQ(e.Message(), "Secure connection is not available");
    }
    // A refused transport must leave nothing behind that could be mistaken for a usable
    // connection.
    EXPECT_EQ(p.GetVio(), nullptr);
  }
  {
    // An https tunnel script needs TLS as much as a direct connection does.
    TTDS7Protocol p;
    p.GetHttpOptions().Enabled = true;
    p.GetHttpOptions().Url = "https://h/tunnel.php";
    try {
      p.CreateVio("h", 1);
      FAIL();
    } catch (const SocketException& e) {
      EXPECT_EQ(e.Message(), "Secure connection is not available");
    }
    EXPECT_EQ(p.GetVio(), nullptr);
  }
  HandlerRegistration reg;
  {
    // TLS over SSH through a TLS handler that cannot stack: refused, not
    // TLS alone.
    TCRIOHandlerUtils::RegisterHandlerFactory("ssl", &MakeRigidSsl);
    TTDS7Protocol p;
    p.GetSSLOptions().Enabled = true;
    p.GetSSHOptions().Enabled = true;
    EXPECT_THROW(p.CreateVio("h", 1), Exception);
    EXPECT_EQ(p.GetVio(), nullptr);
    EXPECT_EQ(p.GetIOHandler(), nullptr);
    // Puts the stacking fake back for the block that follows, which needs CreateVio to succeed the
    // first time.
    TCRIOHandlerUtils::RegisterHandlerFactory("ssl", &MakeSsl);
  }
  {
    StackingProtocol p;
    p.GetSSLOptions().Enabled = true;
    p.CreateVio("h", 1);
    // A protocol accepts one transport; creating a second over a live one is an assertion failure,
    // not a silent replacement.
    EXPECT_THROW(p.CreateVio("h", 1), EAssertionFailed);
  }
}

class RecordingProtocol : public TTDS7Protocol {
 public:
  std::vector<int32_t> Sent;
  int32_t FailOn = 0;

 protected:
  void UnprepareHandle(int32_t Handle) override {
    // Recorded before the throw, so the handle that fails still shows up in Sent.
    Sent.push_back(Handle);
    if (Handle == FailOn) throw Exception("unprepare failed");
  }
};

// The queue must be empty after ReleaseHandles even if one release throws. With 1, 2, 3 queued and
// 2 failing, Sent is 1, 2; handle 3 is discarded and not kept for a retry.
TEST(ReleaseHandlesTest, SendsInOrderAndEmptiesQueueEvenOnFailure) {
  RecordingProtocol p;
  for (int32_t h : {7, 8, 9}) p.AddReleasedHandle(h);
  p.SetResponseComplete(false);  // a response is pending: nothing is sent
  p.ReleaseHandles();
  EXPECT_TRUE(p.Sent.empty());
  EXPECT_TRUE(p.HasReleasedHandles());
  p.SetResponseComplete(true);
  p.ReleaseHandles();
  EXPECT_EQ(p.Sent, (std::vector<int32_t>{7, 8, 9}));
  EXPECT_FALSE(p.HasReleasedHandles());

  p.Sent.clear();
  p.FailOn = 2;
  for (int32_t h : {1, 2, 3}) p.AddReleasedHandle(h);
  EXPECT_THROW(p.ReleaseHandles(), Exception);
  EXPECT_FALSE(p.HasReleasedHandles());
  EXPECT_EQ(p.Sent, (std::vector<int32_t>{1, 2}));
}

// Code page 0 selects the 1252 encoding. Addresses are compared, so GetEncoding has to return the
// same shared object for the same page.
TEST(ProtocolTest, DefaultsAndCodePage) {
  TTDS7Protocol p;
  EXPECT_EQ(p.GetTDSVersion(), TDS_VERSION_74);
  EXPECT_TRUE(p.GetResponseComplete());
  EXPECT_TRUE(p.CanSendAttention());
  EXPECT_TRUE(p.IsReadyForRequest());
  p.SetCodePage(0);
  EXPECT_EQ(&p.GetEncoding(), &Encoding::GetEncoding(1252));
  p.SetCodePage(1251);
  EXPECT_EQ(p.GetCodePage(), 1251);
  EXPECT_EQ(&p.GetEncoding(), &Encoding::GetEncoding(1251));
  p.SetResponseComplete(false);
  EXPECT_FALSE(p.IsReadyForRequest());
  // Connect insists on the two required callbacks.
  TTDSConnectionSettings s;
  s.MultipleActiveResultSets = true;
  // The first two callbacks are required and their absence must raise an assertion. No transport
  // has been created here, so the check cannot depend on one.
  EXPECT_THROW(p.Connect(s, false, nullptr, nullptr, nullptr), EAssertionFailed);
}

// Wide text read through a live reply: only trailing NULs are dropped.
TEST(ReadStringTest, WideStringsKeepInnerNul) {
  struct Case {
    std::u16string Wire;
    std::string Expected;
  };
  // Explicit lengths are needed because a string built from a bare literal would stop at the first
  // NUL. The fourth case turns two UTF-16 units into 2 + 3 = 5 bytes of UTF-8.
  const std::vector<Case> cases = {{u"AB", "AB"},
                                   {std::u16string(u"A\0B", 3), std::string("A\0B", 3)},
                                   {std::u16string(u"AB\0\0", 4), "AB"},
                                   {u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
                                   {std::u16string(u"\0\0", 2), ""}};
  tdstest::Bytes body;
  for (const Case& c : cases)
    for (char16_t ch : c.Wire) {
      // Low byte first, as wide text travels in TDS: 0x20AC becomes AC 20.
      body.push_back(static_cast<uint8_t>(ch));
      body.push_back(static_cast<uint8_t>(ch >> 8));
    }
  // Single-byte text directly after the wide strings. It reads back correctly only if the reads
  // before it consumed exactly 26 bytes, two for each of the 13 units.
  body.insert(body.end(), {'x', 'y', 'z'});
  struct Cb {
    void OnConnectionError(int32_t, const std::string&, TObject*) {}
    void OnServerErrors(const std::vector<TTDSServerErrorContext>&, TObject*) {}
  };
  // The transport alone, the TDS version left unset.
  tdstest::PeerConnection<Cb> conn(tdstest::AnswerOnce(tdstest::Reply(body, 4000)), 0);
  TTDS7CommandContext& ctx = conn.Protocol->GetContext();
  // The batch has no content; it is sent to make the scripted peer answer.
  ctx.GetWriteStream().Clear();
  ctx.GetWriteStream().Reserve(8);
  ctx.SendPacket(TDS_PKT_SQLBATCH, 0);
  TTDSReadMemoryStream& in = ctx.GetReadStream();
  in.BeginResponse();
  for (const Case& c : cases) {
    std::string s;
    // The length counts UTF-16 units, not bytes, and it includes the trailing NULs that are then
    // dropped from the result. With the last argument true, as below, it counts single bytes.
    in.ReadString(s, static_cast<int32_t>(c.Wire.size()), false);
    EXPECT_EQ(s, c.Expected);
  }
  std::string ansi;
  in.ReadString(ansi, 3, true);
  EXPECT_EQ(ansi, "xyz");
}

}  // namespace
}  // namespace tavrin
