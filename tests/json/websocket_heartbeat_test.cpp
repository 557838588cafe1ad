// The WebSocket client's heart-beat and watchdog thread: the ping schedule
// and the time-out close against the raw server (which never answers a
// ping) and python3-websockets (which does), reconnection of lost
// connections with fresh keys, the back-off schedule and the end of the
// attempts, close handshakes that end reconnection, and destruction while
// the thread waits. The schedules are followed on a test clock, which
// replaces the thread's times, delays and chance.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/websocket_interval_thread.h"
#include "websocket_test_util.h"

namespace tavrin::json::testing {
namespace {

using namespace std::chrono_literals;

// Virtual time for the interval thread. Free-running, a delay passes at once
// and moves the time on; stepped, delay number k passes once Step has been
// called k times (or at once when the thread's event is set). Every delay
// asked for is kept.
class TestClock : public TKqWSIntervalClock {
 public:
  explicit TestClock(bool Stepped, std::optional<uint32_t> Random = std::nullopt)
      : stepped_(Stepped), random_(Random) {}

  uint64_t NowMs() noexcept override { return now_.load(); }

  TWaitResult Delay(TEvent& Event, int64_t TimeoutMs) override {
    std::unique_lock<std::mutex> g(lock_);
    delays_.push_back(TimeoutMs);
    const size_t mine = delays_.size();
    changed_.notify_all();
    if (stepped_) {
      while (steps_ < mine && !Event.IsSet()) changed_.wait_for(g, 5ms);
      if (steps_ < mine) return TWaitResult::wrSignaled;
    } else if (Event.IsSet()) {
      return TWaitResult::wrSignaled;
    }
    now_ += static_cast<uint64_t>(TimeoutMs);
    return TWaitResult::wrTimeout;
  }

  uint32_t Random32(IKqRandom& Random) override {
    return random_ ? *random_ : TKqWSIntervalClock::Random32(Random);
  }

  void Step() {
    std::lock_guard<std::mutex> g(lock_);
    ++steps_;
    changed_.notify_all();
  }
  // Waits until Count delays were asked for.
  bool WaitForDelays(size_t Count) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, 15s, [&] { return delays_.size() >= Count; });
  }
  std::vector<int64_t> Delays() {
    std::lock_guard<std::mutex> g(lock_);
    return delays_;
  }

 private:
  const bool stepped_;
  const std::optional<uint32_t> random_;
  std::atomic<uint64_t> now_{1000000};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<int64_t> delays_;
  size_t steps_ = 0;
};

// The real clock, keeping the delays asked for.
class RecordingClock : public TKqWSIntervalClock {
 public:
  TWaitResult Delay(TEvent& Event, int64_t TimeoutMs) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      delays_.push_back(TimeoutMs);
    }
    return TKqWSIntervalClock::Delay(Event, TimeoutMs);
  }
  bool WaitForDelay(int64_t Ms) {
    auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> g(lock_);
        for (int64_t d : delays_)
          if (d == Ms) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<int64_t> delays_;
};

std::unique_ptr<Peer> PythonEcho(int Port = 0) {
  return std::make_unique<Peer>(std::vector<std::string>{"/usr/bin/python3", FixturePath("websocket_echo_server.py")},
                                std::vector<std::string>{}, Port);
}

std::unique_ptr<TKqWebSocketClient> Client(const Peer& Server, std::shared_ptr<TKqWSIntervalClock> Clock = nullptr) {
  auto c = std::make_unique<TKqWebSocketClient>(Server.Url("/hb"));
  c->SetEventsCallMode(ecDirectly);
  if (Clock) SetWebSocketIntervalClock(*c, std::move(Clock));
  return c;
}

bool WaitThreadEnded(TKqWebSocketClient& C) {
  auto end = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < end) {
    if (!WebSocketIntervalThreadRunning(C)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The Sec-WebSocket-Key of every request the raw server logged.
std::vector<std::string> RequestKeys(const Peer& Server) {
  std::vector<std::string> keys;
  const std::string field = "Sec-WebSocket-Key: ";
  for (const std::string& line : Server.Lines()) {
    if (line.rfind("request ", 0) != 0) continue;
    size_t at = line.find(field);
    if (at == std::string::npos) continue;
    at += field.size();
    keys.push_back(line.substr(at, line.find('|', at) - at));
  }
  return keys;
}

// The key python3-websockets logged for its first connection.
std::string OpenedKey(const Peer& Server) {
  for (const std::string& line : Server.Lines())
    if (line.rfind("open ", 0) == 0) return line.substr(5);
  return std::string();
}

const std::string kPingLine = "frame fin=1 rsv=0 opcode=9 masked=1 len=0 ";

// Who reported what, and on which thread.
struct Reports {
  std::mutex Lock;
  std::vector<std::thread::id> Errors;
  std::vector<std::thread::id> Fails;
  void Attach(TKqWebSocketClient& C) {
    C.SetOnAsyncError([this](TKqWebSocketClient*, const Exception&) {
      std::lock_guard<std::mutex> g(Lock);
      Errors.push_back(std::this_thread::get_id());
    });
    C.SetOnConnectFail([this](TKqWebSocketClient*) {
      std::lock_guard<std::mutex> g(Lock);
      Fails.push_back(std::this_thread::get_id());
    });
  }
  bool WaitForFail() {
    auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> g(Lock);
        if (!Fails.empty()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Interval 1, Timeout 3, a peer that never pongs, one virtual second a step:
// a ping after each of the steps 1 to 4 (none at the open), all timed from
// the first, and the close at step 5, four seconds after the first ping,
// with 1001 on the wire and 1006 reported.
TEST_F(WebSocketTest, HeartBeatScheduleWithoutPongs) {
  auto server = RawServer("ok");
  ASSERT_TRUE(server->Started()) << server->Log();
  auto clock = std::make_shared<TestClock>(true);
  auto c = Client(*server, clock);
  c->HeartBeatOptions().SetEnabled(true);
  c->HeartBeatOptions().SetInterval(1);
  c->HeartBeatOptions().SetTimeout(3);
  c->Connect();
  ASSERT_TRUE(clock->WaitForDelays(1));
  for (size_t step = 1; step <= 4; ++step) {
    clock->Step();
    ASSERT_TRUE(clock->WaitForDelays(step + 1)) << step;
    EXPECT_EQ(c->GetState(), sOpen) << step;
    ASSERT_TRUE(server->WaitForLine(kPingLine, static_cast<int>(step))) << step << server->Log();
  }
  clock->Step();
  ASSERT_TRUE(WaitForState(*c, {sAborted, sClosed}));
  ASSERT_TRUE(server->WaitForLine("eof")) << server->Log();
  std::vector<LoggedFrame> f = LoggedFrames(*server);
  ASSERT_EQ(f.size(), 5u) << server->Log();
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(f[i].Opcode, 9) << i;
    EXPECT_EQ(f[i].Length, 0) << i;
  }
  EXPECT_EQ(f[4].Opcode, 8);
  EXPECT_EQ(f[4].Payload, "03e9");
  EXPECT_EQ(c->GetCloseStatus(), csAbnormalClosure);
  EXPECT_EQ(c->GetCloseCode(), 1006);
  for (int64_t d : clock->Delays()) EXPECT_EQ(d, 1000);
  // The watchdog is off: the thread ends with the connection.
  EXPECT_TRUE(WaitThreadEnded(*c));
}

// The same on the real clock, with wide bounds: the first ping a second or
// more after the open, the close at least about four seconds after it.
TEST_F(WebSocketTest, HeartBeatTimeOutOnTheRealClock) {
  auto server = RawServer("ok");
  ASSERT_TRUE(server->Started()) << server->Log();
  auto c = Client(*server);
  c->HeartBeatOptions().SetEnabled(true);
  c->HeartBeatOptions().SetInterval(1);
  c->HeartBeatOptions().SetTimeout(3);
  c->Connect();
  ASSERT_TRUE(server->WaitForLine("frame fin=1 rsv=0 opcode=8")) << server->Log();
  ASSERT_TRUE(WaitForState(*c, {sAborted, sClosed}));
  EXPECT_EQ(c->GetCloseStatus(), csAbnormalClosure);
  double open = 0;
  for (const std::string& line : server->Lines())
    if (line.rfind("open ", 0) == 0) open = std::stod(LogFields(line)["at"]);
  std::vector<LoggedFrame> f = LoggedFrames(*server);
  ASSERT_GE(f.size(), 2u) << server->Log();
  EXPECT_EQ(f.front().Opcode, 9);
  EXPECT_EQ(f.back().Opcode, 8);
  EXPECT_EQ(f.back().Payload, "03e9");
  for (size_t i = 0; i + 1 < f.size(); ++i) EXPECT_EQ(f[i].Opcode, 9) << i;
  EXPECT_GE(f.front().At - open, 0.9) << server->Log();
  EXPECT_LT(f.front().At - open, 10.0) << server->Log();
  EXPECT_GE(f.back().At - f.front().At, 3.5) << server->Log();
  EXPECT_LT(f.back().At - f.front().At, 20.0) << server->Log();
}

// python3-websockets answers every ping: ten seconds on, the connection is
// open, the pongs came and the server saw no close.
TEST_F(WebSocketTest, HeartBeatAnsweredKeepsTheConnection) {
  auto server = PythonEcho();
  ASSERT_TRUE(server->Started()) << server->Log();
  auto c = Client(*server);
  std::atomic<int> pongs{0};
  c->SetOnControlMessage([&](TKqWebSocketClient*, TKqWebSocketControlMessageType T) {
    if (T == cmtPong) ++pongs;
  });
  c->HeartBeatOptions().SetEnabled(true);
  c->HeartBeatOptions().SetInterval(1);
  c->HeartBeatOptions().SetTimeout(3);
  c->Connect();
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(c->GetState(), sOpen);
  EXPECT_GE(pongs.load(), 3);
  EXPECT_EQ(server->Log().find("closed"), std::string::npos) << server->Log();
  c->Send("still here");
  TBytes back;
  TKqWebSocketMessageType type;
  c->Receive(back, 15000, type);
  EXPECT_EQ(AsText(back), "still here");
  c->Close();
  EXPECT_TRUE(server->WaitForLine("closed 1000")) << server->Log();
}

// Interval -1: the first delay is drawn (1 to 5000 ms), the next ones grow
// by half until one has reached 120000 ms. A drawn 3999 gives the schedule
// 4000, 6000, 9000, ...; a first delay of 1 ms grows too.
TEST_F(WebSocketTest, WatchDogBackOff) {
  struct Case {
    std::optional<uint32_t> Random;
    std::vector<int64_t> Expected;  // empty: follow the rule from the first
  };
  const Case cases[] = {
      {3999u, {4000, 6000, 9000, 13500, 20250, 30375, 45562, 68343, 102514, 153771, 153771, 153771}},
      {0u, {}},
      {std::nullopt, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Random ? std::to_string(*k.Random) : "generator");
    auto server = RawServer("drop-and-exit");
    ASSERT_TRUE(server->Started()) << server->Log();
    auto clock = std::make_shared<TestClock>(false, k.Random);
    auto c = Client(*server, clock);
    Reports reports;
    reports.Attach(*c);
    c->WatchDogOptions().SetEnabled(true);
    c->WatchDogOptions().SetAttempts(12);
    c->Connect();
    ASSERT_TRUE(reports.WaitForFail());
    ASSERT_TRUE(WaitThreadEnded(*c));
    std::vector<int64_t> d = clock->Delays();
    ASSERT_EQ(d.size(), 12u);
    if (!k.Expected.empty()) {
      EXPECT_EQ(d, k.Expected);
    } else {
      EXPECT_GE(d[0], 1);
      EXPECT_LE(d[0], 5000);
      for (size_t i = 1; i < d.size(); ++i)
        EXPECT_EQ(d[i], d[i - 1] < 120000 ? d[i - 1] + std::max<int64_t>(d[i - 1] / 2, 1) : d[i - 1]) << i;
    }
    EXPECT_EQ(RequestKeys(*server).size(), 1u);
  }
}

// A closed port, Attempts 3, Interval 1: three delays of a second, three
// failures through OnAsyncError and one OnConnectFail, all on the interval
// thread, which then ends; the client stays closed.
TEST_F(WebSocketTest, WatchDogGivesUpAfterItsAttempts) {
  auto server = RawServer("drop-and-exit");
  ASSERT_TRUE(server->Started()) << server->Log();
  auto clock = std::make_shared<TestClock>(false);
  auto c = Client(*server, clock);
  Reports reports;
  reports.Attach(*c);
  c->WatchDogOptions().SetEnabled(true);
  c->WatchDogOptions().SetAttempts(3);
  c->WatchDogOptions().SetInterval(1);
  c->Connect();
  ASSERT_TRUE(reports.WaitForFail());
  ASSERT_TRUE(WaitThreadEnded(*c));
  EXPECT_EQ(clock->Delays(), (std::vector<int64_t>{1000, 1000, 1000}));
  EXPECT_EQ(c->GetState(), sAborted);
  std::lock_guard<std::mutex> g(reports.Lock);
  ASSERT_EQ(reports.Fails.size(), 1u);
  int onThread = 0;
  for (std::thread::id id : reports.Errors) onThread += id == reports.Fails[0];
  EXPECT_EQ(onThread, 3);
}

// Connections the server drops without a close frame are reconnected
// (Attempts 0: without limit), each request with a key of its own; the
// application's Close then ends the thread and nothing reconnects.
TEST_F(WebSocketTest, WatchDogReconnectsDroppedConnections) {
  auto server = RawServer("drop3");
  ASSERT_TRUE(server->Started()) << server->Log();
  auto clock = std::make_shared<TestClock>(false);
  auto c = Client(*server, clock);
  c->WatchDogOptions().SetEnabled(true);
  c->WatchDogOptions().SetInterval(1);
  c->Connect();
  ASSERT_TRUE(server->WaitForLine("request ", 4)) << server->Log();
  ASSERT_TRUE(server->WaitForLine("open ", 4)) << server->Log();
  ASSERT_TRUE(WaitForState(*c, {sOpen}));
  c->Send("after the drops");
  ASSERT_TRUE(server->WaitForLine("frame fin=1 rsv=0 opcode=1")) << server->Log();
  c->Close();
  EXPECT_EQ(c->GetState(), sClosed);
  EXPECT_TRUE(WaitThreadEnded(*c));
  std::vector<std::string> keys = RequestKeys(*server);
  ASSERT_EQ(keys.size(), 4u) << server->Log();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 4u) << server->Log();
  for (const std::string& k : keys) EXPECT_EQ(k.size(), 24u) << k;
}

// A python3-websockets server stopped (no close frame) and started again on
// the same port: the client is back, with a new key.
TEST_F(WebSocketTest, WatchDogReconnectsARestartedServer) {
  auto first = PythonEcho();
  ASSERT_TRUE(first->Started()) << first->Log();
  const int port = first->Port();
  auto c = Client(*first);
  c->WatchDogOptions().SetEnabled(true);
  c->WatchDogOptions().SetInterval(1);
  c->Connect();
  ASSERT_TRUE(first->WaitForLine("open ")) << first->Log();
  const std::string key1 = OpenedKey(*first);
  first.reset();
  ASSERT_TRUE(WaitForState(*c, {sAborted}));
  auto second = PythonEcho(port);
  ASSERT_TRUE(second->Started()) << second->Log();
  ASSERT_TRUE(WaitForState(*c, {sOpen}));
  ASSERT_TRUE(second->WaitForLine("open ")) << second->Log();
  const std::string key2 = OpenedKey(*second);
  EXPECT_EQ(key1.size(), 24u) << key1;
  EXPECT_EQ(key2.size(), 24u) << key2;
  EXPECT_NE(key1, key2);
  c->Send("back");
  TBytes back;
  TKqWebSocketMessageType type;
  c->Receive(back, 15000, type);
  EXPECT_EQ(AsText(back), "back");
  c->Close();
  EXPECT_TRUE(WaitThreadEnded(*c));
}

// A close handshake, started by the application or by the server, ends the
// watchdog: the thread ends and the server sees one request only.
TEST_F(WebSocketTest, CloseHandshakesEndTheWatchDog) {
  for (const char* scenario : {"ok", "close-reason"}) {
    SCOPED_TRACE(scenario);
    auto server = RawServer(scenario);
    ASSERT_TRUE(server->Started()) << server->Log();
    // The real clock: the heart-beat runs beside the watchdog, whose
    // reconnection would follow at once (Interval 0).
    auto c = Client(*server);
    c->WatchDogOptions().SetEnabled(true);
    c->WatchDogOptions().SetInterval(0);
    c->HeartBeatOptions().SetEnabled(true);
    c->HeartBeatOptions().SetInterval(1);
    c->Connect();
    if (std::string(scenario) == "ok") c->Close();
    ASSERT_TRUE(WaitForState(*c, {sClosed}));
    EXPECT_TRUE(WaitThreadEnded(*c));
    EXPECT_TRUE(server->WaitForLine("eof")) << server->Log();
    EXPECT_EQ(RequestKeys(*server).size(), 1u) << server->Log();
  }
}

// Destroying the client while the watchdog waits out an hour-long delay
// returns at once (well within the bound, far from the hour).
TEST_F(WebSocketTest, DestroyWhileTheWatchDogWaits) {
  auto server = RawServer("drop-and-exit");
  ASSERT_TRUE(server->Started()) << server->Log();
  auto clock = std::make_shared<RecordingClock>();
  auto c = Client(*server, clock);
  c->WatchDogOptions().SetEnabled(true);
  c->WatchDogOptions().SetInterval(3600);
  c->Connect();
  ASSERT_TRUE(clock->WaitForDelay(3600000));
  const auto start = std::chrono::steady_clock::now();
  c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

// Three senders and the receive thread's pongs while the heart-beat pings
// every second and the watchdog stands by: every message comes back and
// the connection stays open (run under ThreadSanitizer too).
TEST(WebSocketThreads, SendersWithAHeartBeat) {
  CryptoLibraryStart();
  auto server = PythonEcho();
  ASSERT_TRUE(server->Started()) << server->Log();
  TKqWebSocketClient c(server->Url());
  c.SetEventsCallMode(ecDirectly);
  c.HeartBeatOptions().SetEnabled(true);
  c.HeartBeatOptions().SetInterval(1);
  c.HeartBeatOptions().SetTimeout(5);
  c.WatchDogOptions().SetEnabled(true);
  std::atomic<int> pongs{0}, received{0};
  c.SetOnControlMessage([&](TKqWebSocketClient*, TKqWebSocketControlMessageType T) {
    if (T == cmtPong) ++pongs;
  });
  c.SetOnMessage([&](TKqWebSocketClient*, const TBytes&, TKqWebSocketMessageType, bool) { ++received; });
  c.Connect();
  constexpr int kSenders = 3, kMessages = 60;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s)
    threads.emplace_back([&, s] {
      for (int n = 0; n < kMessages; ++n) {
        c.Send("s" + std::to_string(s) + "-" + std::to_string(n));
        std::this_thread::sleep_for(50ms);
      }
    });
  for (std::thread& t : threads) t.join();
  auto end = std::chrono::steady_clock::now() + 20s;
  while ((received.load() < kSenders * kMessages || pongs.load() < 2) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(received.load(), kSenders * kMessages);
  EXPECT_GE(pongs.load(), 2);
  EXPECT_EQ(c.GetState(), sOpen);
  c.Close();
  EXPECT_TRUE(WaitThreadEnded(c));
}

}  // namespace
}  // namespace tavrin::json::testing
