// The exchange the npm SignalR client had with the hub fixture
// (signalr_transcript.json), replayed through the test hub client with no
// socket: each record the npm client sent is written by our client and each
// record the hub sent is read by it (and written back, to show nothing was
// lost in reading). Python's json module judges every pair equal as JSON
// values, member order aside. The WebSocket close codes that end each
// connection belong to the transport and are not replayed here.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/rtl_streams.h"
#include "json/hub_json_test_client.h"
#include "json/json_deserializer.h"
#include "json/json_test_util.h"
#include "json/json_values.h"
#include "json/json_writer.h"

namespace tavrin::json {
namespace {

using testing::HubTestClient;
using testing::TypeOf;

const std::string RS = "\x1e";

std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << Path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The records of one connection: direction ("in" to the hub, "out" from it,
// "closed") and text.
using Records = std::vector<std::pair<std::string, std::string>>;

std::vector<Records> LoadTranscript() {
  TJSONDeserializer deserializer;
  std::unique_ptr<TCRJSONValue> top = deserializer.FromText(ReadFile(testing::SourceFile("signalr_transcript.json")));
  std::vector<Records> connections;
  auto* array = dynamic_cast<TCRJSONArray*>(top.get());
  if (array == nullptr) {
    ADD_FAILURE() << "the transcript is not a JSON array";
    return connections;
  }
  for (int i = 0; i < array->Elements().Count(); ++i) {
    Records records;
    const auto& connection = dynamic_cast<const TCRJSONArray&>(*array->Elements().GetItem(i));
    for (int j = 0; j < connection.Elements().Count(); ++j) {
      const auto& record = dynamic_cast<const TCRJSONArray&>(*connection.Elements().GetItem(j));
      records.emplace_back(record.Elements().GetItem(0)->GetAsString(), record.Elements().GetItem(1)->GetAsString());
    }
    connections.push_back(std::move(records));
  }
  return connections;
}

std::string WithoutSeparator(const std::string& Record) {
  EXPECT_FALSE(Record.empty());
  EXPECT_EQ(Record.back(), '\x1e');
  return Record.substr(0, Record.size() - 1);
}

// What our client makes of one connection.
struct Replay {
  std::vector<std::pair<std::string, std::string>> pairs;  // (recorded, ours)
  std::vector<std::unique_ptr<TKqHubMessage>> received;
};

Replay ReplayConnection(const Records& Connection, std::vector<std::function<std::string(HubTestClient&)>> Sends) {
  HubTestClient client;
  Replay replay;
  size_t next = 0;
  for (const auto& [direction, text] : Connection) {
    SCOPED_TRACE(direction + " " + text);
    if (direction == "in") {
      if (next >= Sends.size()) {
        ADD_FAILURE() << "the client has nothing more to send";
        break;
      }
      replay.pairs.emplace_back(text, WithoutSeparator(Sends[next++](client)));
    } else if (direction == "out") {
      const bool handshaken = client.HandshakeResponse() != nullptr;
      std::vector<std::unique_ptr<TKqHubMessage>> messages = client.Receive(text + RS);
      if (!handshaken) {
        EXPECT_TRUE(messages.empty());
        const TKqHandshakeResponseMessage* response = client.HandshakeResponse();
        EXPECT_NE(response, nullptr);
        if (response != nullptr) {
          EXPECT_EQ(response->Error(), "");
          EXPECT_EQ(response->MinorVersion(), 0);
        }
        continue;
      }
      EXPECT_EQ(messages.size(), 1u);
      for (auto& m : messages) {
        replay.pairs.emplace_back(text, WithoutSeparator(client.Record(*m)));
        replay.received.push_back(std::move(m));
      }
    }
  }
  EXPECT_EQ(next, Sends.size());
  EXPECT_EQ(client.Pending(), "");
  return replay;
}

// The pairs as a JSON array of two-string arrays, for the judge.
std::string PairsText(const std::vector<std::pair<std::string, std::string>>& Pairs) {
  TJSONTextWriter w;
  w.WriteArrayBegin(0);
  for (const auto& [recorded, ours] : Pairs) {
    w.WriteComma();
    w.WriteArrayBegin(0);
    w.WriteString(recorded, false, true);
    w.WriteComma();
    w.WriteString(ours, false, true);
    w.WriteArrayEnd();
  }
  w.WriteArrayEnd();
  return w.GetAsString();
}

constexpr const char* kJudge = R"(import json, sys
pairs = json.load(open(sys.argv[1]))
for recorded, ours in pairs:
    if json.loads(recorded) != json.loads(ours):
        print("differ:", recorded, ours)
        sys.exit(1)
print("ok")
)";

template <class T>
const T* As(const Replay& R, size_t Index) {
  if (Index >= R.received.size()) return nullptr;
  return dynamic_cast<const T*>(R.received[Index].get());
}

TEST(HubJsonTranscript, OurClientReplaysTheNpmClientsExchange) {
  const std::vector<Records> transcript = LoadTranscript();
  ASSERT_EQ(transcript.size(), 2u);

  const Replay first = ReplayConnection(transcript[0], {
      [](HubTestClient& c) { return c.Handshake(); },
      [](HubTestClient& c) { return c.Ping(); },
      [](HubTestClient& c) { return c.Invoke("Add", {Variant(1), Variant(2)}, TypeOf(varInteger)); },
      [](HubTestClient& c) { return c.Invoke("Fail", {}, TypeOf(varInteger)); },
      [](HubTestClient& c) { return c.Stream("Counter", {Variant(3)}, TypeOf(varInteger)); },
      [](HubTestClient& c) { return c.Close(); },
  });
  // What the npm client saw: the ping, 3, "boom", items 0 1 2 and the end.
  ASSERT_EQ(first.received.size(), 7u);
  EXPECT_NE(As<TKqPingMessage>(first, 0), nullptr);
  const auto* add = As<TKqCompletionMessage>(first, 1);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->InvocationId(), "0");
  EXPECT_EQ(add->Result().VarType(), varInteger);
  EXPECT_EQ(add->Result().AsInteger(), 3);
  const auto* fail = As<TKqCompletionMessage>(first, 2);
  ASSERT_NE(fail, nullptr);
  EXPECT_EQ(fail->Error(), "boom");
  for (int i = 0; i < 3; ++i) {
    const auto* item = As<TKqStreamItemMessage>(first, 3 + static_cast<size_t>(i));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->InvocationId(), "2");
    EXPECT_EQ(item->Item().AsInteger(), i);
  }
  const auto* end = As<TKqCompletionMessage>(first, 6);
  ASSERT_NE(end, nullptr);
  EXPECT_FALSE(end->HasResult());
  EXPECT_EQ(end->Error(), "");

  const Replay second = ReplayConnection(transcript[1], {
      [](HubTestClient& c) { return c.Handshake(); },
      [](HubTestClient& c) { return c.Ping(); },
      [](HubTestClient& c) { return c.Send("Close", {}); },
  });
  ASSERT_EQ(second.received.size(), 2u);
  const auto* close = As<TKqCloseMessage>(second, 1);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->Error(), "");

  std::vector<std::pair<std::string, std::string>> pairs = first.pairs;
  pairs.insert(pairs.end(), second.pairs.begin(), second.pairs.end());
  EXPECT_EQ(pairs.size(), 18u);  // every record but the two handshake responses
  testing::ScratchDir dir;
  const std::string file = dir.Write("pairs.json", PairsText(pairs));
  EXPECT_TRUE(testing::PythonSaysOk(kJudge, file));
}

}  // namespace
}  // namespace tavrin::json
