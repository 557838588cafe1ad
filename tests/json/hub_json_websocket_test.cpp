// The test hub client over the WebSocket client against the hub fixture
// (signalr_hub.py run as a program): the exchange the npm SignalR client had
// (signalr_transcript.json) made again over ws, with the same handshake,
// ping, invocation with a result, invocation with an error, stream and
// close; then the hub's \u-escaped non-ASCII text. The fixture's own
// transcripts of our connections are judged against the npm client's by
// Python's json module, invocation ids aside (and the race of the two
// close frames that end the first connection).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto_library.h"
#include "json/hub_json_test_client.h"
#include "json/json_test_util.h"
#include "json/websocket_client.h"
#include "websocket_test_util.h"

namespace tavrin::json {
namespace {

using namespace std::chrono_literals;
using testing::HubTestClient;
using testing::TypeOf;

// The hub fixture as a program on a free port: it prints a transcript line
// per connection once that connection has ended.
std::unique_ptr<testing::Peer> HubProcess() {
  return std::make_unique<testing::Peer>(
      std::vector<std::string>{"/usr/bin/python3", testing::SourceFile("signalr_hub.py")});
}

// The transcripts printed so far, one JSON text each, waiting up to a
// generous deadline for Count of them.
std::vector<std::string> Transcripts(const testing::Peer& Hub, size_t Count) {
  std::vector<std::string> r;
  if (Hub.WaitForLine("transcript ", static_cast<int>(Count))) {
    for (const std::string& line : Hub.Lines())
      if (line.rfind("transcript ", 0) == 0) r.push_back(line.substr(11));
  }
  return r;
}

// One hub connection: the hub client's records go out as text messages and
// the received messages feed it.
class HubConnection {
 public:
  explicit HubConnection(const std::string& Url) : socket_(Url) {
    socket_.SetEventsCallMode(ecDirectly);
    socket_.Connect();
  }
  HubTestClient& Hub() { return hub_; }
  TKqWebSocketClient& Socket() { return socket_; }

  void Send(const std::string& Record) { socket_.Send(Record); }
  // The next Count hub messages (fewer when the connection ends first).
  std::vector<std::unique_ptr<TKqHubMessage>> Take(size_t Count) {
    while (ready_.size() < Count) {
      TBytes data;
      TKqWebSocketMessageType type;
      socket_.Receive(data, 15000, type);
      if (type == mtClose) break;
      for (auto& m : hub_.Receive(std::string(data.begin(), data.end()))) ready_.push_back(std::move(m));
    }
    std::vector<std::unique_ptr<TKqHubMessage>> r;
    const size_t n = std::min(Count, ready_.size());
    for (size_t i = 0; i < n; ++i) r.push_back(std::move(ready_[i]));
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(n));
    return r;
  }
  // The handshake and the hub's first ping.
  void Open() {
    Send(hub_.Handshake());
    std::vector<std::unique_ptr<TKqHubMessage>> m = Take(1);
    ASSERT_NE(hub_.HandshakeResponse(), nullptr);
    EXPECT_EQ(hub_.HandshakeResponse()->Error(), "");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_NE(dynamic_cast<TKqPingMessage*>(m[0].get()), nullptr);
  }

 private:
  TKqWebSocketClient socket_;
  HubTestClient hub_;
  std::vector<std::unique_ptr<TKqHubMessage>> ready_;
};

template <class T>
const T* As(const std::vector<std::unique_ptr<TKqHubMessage>>& Messages, size_t Index) {
  return Index < Messages.size() ? dynamic_cast<const T*>(Messages[Index].get()) : nullptr;
}

// argv: the npm client's transcript file, ours (a JSON array of the
// fixture's transcripts).
constexpr const char* kJudge = R"(import json, sys
expected = json.load(open(sys.argv[1]))
ours = json.load(open(sys.argv[2]))

def value(record):
    kind, text = record
    if kind == "closed":
        return record
    v = json.loads(text)
    if isinstance(v, dict):
        v.pop("invocationId", None)
    return [kind, v]

if len(ours) != 3:
    print("connections:", len(ours)); sys.exit(1)
# After the close message the client closes the socket without code (1005)
# while the hub closes it with 1000: which close frame the hub reads first
# is a race on any client, so either code ends the first connection.
if ours[0] and ours[0][-1] == ["closed", 1000]:
    ours[0][-1] = ["closed", 1005]
for i in range(2):
    if [value(r) for r in expected[i]] != [value(r) for r in ours[i]]:
        print("differ:", expected[i], ours[i]); sys.exit(1)
# The hub escapes non-ASCII text (json's ensure_ascii).
out = [t for k, t in ours[2] if k == "out" and '"result"' in t]
if len(out) != 1 or "\\u00e9" not in out[0]:
    print("no escapes:", ours[2]); sys.exit(1)
print("ok")
)";

TEST(HubJsonWebSocket, TheNpmClientsExchangeOverWs) {
  CryptoLibraryStart();
  std::unique_ptr<testing::Peer> hub = HubProcess();
  ASSERT_TRUE(hub->Started()) << hub->Log();

  {
    // Invoke, fail, stream, then the client's close.
    HubConnection c(hub->Url("/hub"));
    c.Open();
    HubTestClient& h = c.Hub();
    c.Send(h.Ping());
    c.Send(h.Invoke("Add", {Variant(1), Variant(2)}, TypeOf(varInteger)));
    auto m = c.Take(1);
    const auto* add = As<TKqCompletionMessage>(m, 0);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->InvocationId(), "0");
    EXPECT_EQ(add->Result().AsInteger(), 3);
    c.Send(h.Invoke("Fail", {}, TypeOf(varInteger)));
    m = c.Take(1);
    const auto* fail = As<TKqCompletionMessage>(m, 0);
    ASSERT_NE(fail, nullptr);
    EXPECT_EQ(fail->Error(), "boom");
    EXPECT_FALSE(fail->HasResult());
    c.Send(h.Stream("Counter", {Variant(3)}, TypeOf(varInteger)));
    m = c.Take(4);
    ASSERT_EQ(m.size(), 4u);
    for (int i = 0; i < 3; ++i) {
      const auto* item = As<TKqStreamItemMessage>(m, static_cast<size_t>(i));
      ASSERT_NE(item, nullptr) << i;
      EXPECT_EQ(item->InvocationId(), "2");
      EXPECT_EQ(item->Item().AsInteger(), i);
    }
    const auto* end = As<TKqCompletionMessage>(m, 3);
    ASSERT_NE(end, nullptr);
    EXPECT_FALSE(end->HasResult());
    EXPECT_EQ(end->Error(), "");
    // As the npm client stops: the close message, then a close frame
    // without code.
    c.Send(h.Close());
    c.Socket().Close(csEmpty);
    EXPECT_EQ(c.Socket().GetState(), sClosed);
  }
  {
    // The hub closes on request: its close message, then code 1000.
    HubConnection c(hub->Url("/hub"));
    c.Open();
    c.Send(c.Hub().Ping());
    c.Send(c.Hub().Send("Close", {}));
    auto m = c.Take(1);
    const auto* close = As<TKqCloseMessage>(m, 0);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->Error(), "");
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (c.Socket().GetState() != sClosed && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(c.Socket().GetState(), sClosed);
    EXPECT_EQ(c.Socket().GetCloseCode(), 1000);
  }
  {
    // Text the hub writes as \u escapes comes out as UTF-8.
    HubConnection c(hub->Url("/hub"));
    c.Open();
    const std::string a = "\xc3\xa9t\xc3\xa9 ", b = "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80";  // "été ", "日本 😀"
    c.Send(c.Hub().Invoke("Add", {Variant(a), Variant(b)}, TypeOf(varString)));
    auto m = c.Take(1);
    const auto* add = As<TKqCompletionMessage>(m, 0);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->Result().AsString(), a + b);
    c.Send(c.Hub().Close());
    c.Socket().Close(csEmpty);
  }

  const std::vector<std::string> transcripts = Transcripts(*hub, 3);
  ASSERT_EQ(transcripts.size(), 3u) << hub->Log();
  std::string ours = "[";
  for (size_t i = 0; i < transcripts.size(); ++i) ours += (i ? "," : "") + transcripts[i];
  ours += "]";
  testing::ScratchDir dir;
  const std::string file = dir.Write("ours.json", ours);
  EXPECT_TRUE(testing::PythonSaysOk(kJudge, testing::SourceFile("signalr_transcript.json") + " " + file)) << ours;
}

}  // namespace
}  // namespace tavrin::json
