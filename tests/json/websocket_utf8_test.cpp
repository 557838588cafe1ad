// The WebSocket client against python3-websockets 10.4 on text that is and
// is not UTF-8: the server writes the frames raw (websocket_echo_server.py
// raw-text / raw-close), the client fails the connection with 1007 (RFC 6455
// 8.1) and the server reports the code it received; well-formed text of any
// size, and characters cut by fragment ends, still come through.
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "websocket_test_util.h"

namespace tavrin::json::testing {
namespace {

using namespace kqwebsocketclient;

std::unique_ptr<Peer> PythonEchoServer() {
  return std::make_unique<Peer>(
      std::vector<std::string>{"/usr/bin/python3", FixturePath("websocket_echo_server.py")});
}

struct ErrorLog {
  std::mutex Lock;
  std::vector<std::string> Messages;
  void Attach(TKqWebSocketClient& C) {
    C.SetOnAsyncError([this](TKqWebSocketClient*, const Exception& E) {
      std::lock_guard<std::mutex> g(Lock);
      Messages.push_back(E.Message());
    });
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> g(Lock);
    return Messages;
  }
};

class WebSocketUtf8Test : public WebSocketTest {
 protected:
  void SetUp() override {
    WebSocketTest::SetUp();
    server_ = PythonEchoServer();
    ASSERT_TRUE(server_->Started()) << server_->Log();
    client_ = std::make_unique<TKqWebSocketClient>(server_->Url());
    client_->SetEventsCallMode(ecDirectly);
    errors_.Attach(*client_);
    client_->Connect();
    ASSERT_EQ(client_->GetState(), sOpen);
  }

  std::unique_ptr<Peer> server_;
  std::unique_ptr<TKqWebSocketClient> client_;
  ErrorLog errors_;
};

struct BadText {
  const char* Name;
  const char* Command;  // to the echo server
  const char* Message;  // OnAsyncError's
};

void PrintTo(const BadText& Case, std::ostream* Out) { *Out << Case.Name; }

class WebSocketBadText : public WebSocketUtf8Test, public ::testing::WithParamInterface<BadText> {};

TEST_P(WebSocketBadText, FailsTheConnectionWith1007) {
  TKqWebSocketClient& c = *client_;
  c.Send(GetParam().Command);
  ASSERT_TRUE(WaitForState(c, {sAborted, sClosed})) << c.GetState();
  EXPECT_EQ(c.GetState(), sAborted);
  EXPECT_EQ(errors_.Get(), std::vector<std::string>{GetParam().Message});
  EXPECT_TRUE(server_->WaitForLine("closed 1007")) << server_->Log();
  // Nothing of the broken message was taken for a whole one.
  bool whole = false;
  while (c.QueuedFrameCount() > 0) {
    TBytes buffer(64);
    TKqWebSocketMessageType type = mtBinary;
    bool end = false;
    c.Receive(buffer, 0, 64, type, end);
    whole = whole || (type == mtText && end);
  }
  EXPECT_FALSE(whole);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, WebSocketBadText,
    ::testing::Values(BadText{"LoneByte", "raw-text:61ff62", SInvalidUtf8Text},
                      BadText{"Overlong", "raw-text:c0af", SInvalidUtf8Text},
                      BadText{"Surrogate", "raw-text:eda080", SInvalidUtf8Text},
                      BadText{"BeyondU10FFFF", "raw-text:f4908080", SInvalidUtf8Text},
                      BadText{"FrameEndsInsideACharacter", "raw-text:61e282", SInvalidUtf8Text},
                      BadText{"BadByteInSecondFragment", "raw-text:6162,63ff", SInvalidUtf8Text},
                      BadText{"CutCharacterContinuedWrongly", "raw-text:61e2,8228", SInvalidUtf8Text},
                      BadText{"MessageEndsInsideACharacter", "raw-text:61,e282", SInvalidUtf8Text},
                      BadText{"LeadByteBeforeEmptyFragments", "raw-text:61ff,,,62", SInvalidUtf8Text},
                      BadText{"CloseReasonBadByte", "raw-close:03e86279ff", SInvalidUtf8CloseReason},
                      BadText{"CloseReasonCutCharacter", "raw-close:03e8e282", SInvalidUtf8CloseReason}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Characters cut anywhere by fragment ends are joined again, and a close
// reason in UTF-8 is kept.
TEST_F(WebSocketUtf8Test, CharactersSplitOverFragmentsAndCloseReasons) {
  TKqWebSocketClient& c = *client_;
  const struct {
    const char* Command;
    std::string Text;
  } cases[] = {
      {"raw-text:61e2,82,ac62", "a\xe2\x82\xac" "b"},
      {"raw-text:f0,9f,98,80", "\xf0\x9f\x98\x80"},
      {"raw-text:c3,,a9", "\xc3\xa9"},
      {"raw-text:,", ""},
      {"raw-text:efbbbf", "\xef\xbb\xbf"},
      {"raw-text:f48fbfbf", "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Command);
    c.Send(k.Command);
    TBytes back;
    TKqWebSocketMessageType type = mtBinary;
    c.Receive(back, 15000, type);
    EXPECT_EQ(type, mtText);
    EXPECT_EQ(AsText(back), k.Text);
  }
  c.Send("raw-close:03e8c3a9");
  ASSERT_TRUE(WaitForState(c, {sClosed, sAborted}));
  EXPECT_EQ(c.GetState(), sClosed);
  EXPECT_EQ(c.GetCloseStatusDescription(), "\xc3\xa9");
  EXPECT_TRUE(errors_.Get().empty());
  EXPECT_TRUE(server_->WaitForLine("closed 1000")) << server_->Log();
}

// Well-formed text of every length class up to 16 MiB, with characters of
// one to four bytes, goes to the server (which checks it too) and back.
TEST_F(WebSocketUtf8Test, WellFormedTextEchoesUpTo16MiB) {
  TKqWebSocketClient& c = *client_;
  const std::string pattern = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  for (size_t n : {size_t{0}, size_t{1}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{16} << 20}) {
    SCOPED_TRACE(n);
    std::string text;
    text.reserve(n);
    while (text.size() + pattern.size() <= n) text += pattern;
    text.append(n - text.size(), 'x');
    TBytes data = Bytes(text);
    c.Send(data, static_cast<int32_t>(data.size()), mtText);
    TBytes back;
    TKqWebSocketMessageType type = mtBinary;
    c.Receive(back, 60000, type);
    EXPECT_EQ(type, mtText);
    EXPECT_TRUE(back == data) << back.size();
  }
  // The client's own fragments cut characters too; the server joins them.
  c.Options().SetMaxFragmentSize(3);
  TBytes data = Bytes(pattern + pattern);
  c.Send(data, static_cast<int32_t>(data.size()), mtText);
  TBytes back;
  TKqWebSocketMessageType type = mtBinary;
  c.Receive(back, 15000, type);
  EXPECT_EQ(AsText(back), pattern + pattern);
  EXPECT_TRUE(errors_.Get().empty());
  c.Close();
  EXPECT_TRUE(server_->WaitForLine("closed 1000")) << server_->Log();
}

}  // namespace
}  // namespace tavrin::json::testing
