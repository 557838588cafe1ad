// Tests of the HTTP tunnel transport: against a scripted HTTP peer in this
// process (exact queries, odd answers, failures, timing) and end to end
// through the project's relay endpoint (testserver/http_tunnel.py) to a
// local echo server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net_exceptions.h"
#include "tcp_test_util.h"
#include "vio/vio_http.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using tcp_test::EchoServer;
using tcp_test::FreePort;
using tcp_test::Listen;
using tcp_test::Process;
using tcp_test::SendAll;
using tcp_test::TempDir;

// One request as Serve parsed and stored it. Header names are kept in the client's spelling, so
// lookups are case-sensitive, and a repeated header keeps its last value.
struct Request {
  std::string Method;
  std::string Target;  // as sent, undecoded
  std::map<std::string, std::string> Headers;
  std::string Body;
  // Gives the raw, still percent-encoded value of the first parameter with this name, or "" when
  // there is none. The '=' is part of the compared key, so Param("p") does not match "port=0".
  std::string Param(const std::string& Name) const {
    std::string key = Name + "=";
    size_t q = Target.find('?');
    if (q == std::string::npos) return "";
    std::string query = Target.substr(q + 1);
    size_t pos = 0;
    // The bound includes size() because a query ending in '&' leaves pos exactly there; substr
    // accepts that and yields an empty last part.
    while (pos <= query.size()) {
      size_t amp = query.find('&', pos);
      std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      if (part.compare(0, key.size(), key) == 0) return part.substr(key.size());
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    return "";
  }
  std::string Command() const { return Param("a"); }
};

struct Answer {
  int Status = 200;
  std::string Body;
  int DelayMs = 0;  // before answering (cut short when the peer stops)
};

// An HTTP peer on loopback: one thread per connection, one exchange each,
// answers from a handler; keeps every request it saw.
class FakeScript {
 public:
  using Handler = std::function<Answer(const Request&)>;
  // Listen fills fd_ before the acceptor starts, as Run reads it without a lock. The thread is
  // started in the body, when the members declared after acceptor_ exist too.
  explicit FakeScript(Handler h) : handler_(std::move(h)) {
    std::tie(fd_, port_) = Listen();
    acceptor_ = std::thread([this] { Run(); });
  }
  ~FakeScript() { Stop(); }
  // Ends the peer in a fixed order: raise the flag, wake delayed answers, break accept4, join the
  // acceptor, and only then close the socket and join the workers. With the acceptor gone, no new
  // worker can appear. A second call, such as the destructor's after an explicit Stop, returns at
  // the flag.
  void Stop() {
    {
      std::lock_guard<std::mutex> g(m_);
      if (stop_) return;
      stop_ = true;
    }
    cv_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    close(fd_);
    // The threads are moved out and joined without the lock, because Serve needs m_ to record its
    // request and to leave its delay. Joining under the lock would deadlock.
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> g(m_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }
  int Port() const { return port_; }
  std::string Url(const std::string& path = "/tunnel.php") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy taken under the lock, so a test can walk it while workers still append.
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }
  // Counts requests that were read and recorded, whether or not they were answered yet. Tests use
  // this to learn that a request is in flight.
  int Count(const std::string& cmd) {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (auto& r : requests_)
      if (r.Command() == cmd) ++n;
    return n;
  }

 private:
  void Run() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard<std::mutex> g(m_);
      // A client accepted after Stop raised the flag gets no worker; its socket is closed here,
      // since no Serve will do it.
      if (stop_) {
        close(c);
        return;
      }
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  // Handles one exchange: read up to the blank line, read the body, record the request, ask the
  // handler, wait out the delay, answer and close. Each early return closes the socket itself.
  void Serve(int c) {
    // Bounds each recv to 10 s, so a client that connects and sends nothing cannot hold up the
    // join in Stop for longer.
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[65536];
    size_t end;
    // The header may arrive in several pieces, so the end mark is searched in all the data so far,
    // not just in the latest piece.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        close(c);
        return;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    Request r;
    std::istringstream head(data.substr(0, end));
    std::string line;
    std::getline(head, line);
    std::istringstream rl(line);
    rl >> r.Method >> r.Target;
    // Stays 0 without a "Content-Length" header in exactly this spelling; the body is then just
    // what arrived along with the header.
    size_t length = 0;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      r.Headers[name] = value;
      if (name == "Content-Length") length = std::stoul(value);
    }
    // The last recv may have read past the blank line (4 bytes, hence end + 4). Those bytes start
    // the body, and the loop fetches the rest. If the client stops early, the shorter body is
    // recorded.
    r.Body = data.substr(end + 4);
    while (r.Body.size() < length) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      r.Body.append(buf, static_cast<size_t>(n));
    }
    {
      // Recorded before the handler runs and before any delay, so Count already sees a request
      // whose answer is being held back.
      std::lock_guard<std::mutex> g(m_);
      requests_.push_back(r);
    }
    // Called on the connection's own thread without the lock, so several calls may overlap. State
    // that a handler shares with its test must be thread-safe.
    Answer a = handler_(r);
    if (a.DelayMs > 0) {
      std::unique_lock<std::mutex> g(m_);
      // Waiting releases m_, so other connections go on meanwhile. The predicate also catches a
      // Stop that came before the wait began, when the notification would be missed.
      cv_.wait_for(g, std::chrono::milliseconds(a.DelayMs), [this] { return stop_; });
    }
    // Any status other than 200 and 401 gets the 500 phrase. The text matters: the keep-alive test
    // expects this phrase as the transport's last error.
    std::string reason = a.Status == 200 ? "OK" : a.Status == 401 ? "Unauthorized" : "Internal Server Error";
    std::string out = "HTTP/1.1 " + std::to_string(a.Status) + " " + reason +
                      "\r\nContent-Length: " + std::to_string(a.Body.size()) + "\r\nConnection: close\r\n";
    if (a.Status == 401) out += "WWW-Authenticate: Basic realm=\"x\"\r\n";
    out += "\r\n" + a.Body;
    SendAll(c, out);
    shutdown(c, SHUT_WR);
    close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex m_;
  std::condition_variable cv_;
  // Guarded by m_, like workers_ and requests_; a plain bool is enough because it is read and
  // written only under the lock.
  bool stop_ = false;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
};

// A handler that connects at once with the given test answer and takes
// Other for every other command.
FakeScript::Handler Scripted(std::string TestAnswer, std::function<Answer(const Request&)> Other = nullptr) {
  // Captures by value, since the handler is kept by the peer and called long after the arguments
  // are gone. An empty Other means a plain "OK:" for the remaining commands.
  return [TestAnswer, Other](const Request& r) -> Answer {
    std::string a = r.Command();
    if (a == "c") return {200, "OK:"};
    if (a == "t") return {200, TestAnswer};
    if (Other) return Other(r);
    return {200, "OK:"};
  };
}

// Makes SendCommand callable from the tests, so that a single command can be sent and its
// exception checked directly.
class TestVioHttp : public TCRVioHttp {
 public:
  using TCRVioHttp::SendCommand;
  using TCRVioHttp::TCRVioHttp;
};

std::unique_ptr<TestVioHttp> MakeVio(const std::string& Url, const std::string& Host = "127.0.0.1",
                                     int32_t Port = 1433) {
  THttpOptions o;
  o.Url = Url;
  // Building the object contacts nobody, so tests may use a made-up host and just read the
  // addresses. IPv4 matches the peer, which listens on the IPv4 loopback only.
  auto v = std::make_unique<TestVioHttp>(nullptr, o, nullptr, Host, Port, ivIPv4);
  v->SetConnectionTimeout(2);
  return v;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ---------------------------------------------------------------------------
// Addresses and the keep-alive rule

TEST(VioHttpTest, ScriptAddressGetsSlashUnlessDirOrPhp) {
  // Blanks around the address are trimmed. The ".php" ending is matched with case and at the very
  // end, so "tunnel.PHP" and "tunnel.php5" count as folders and get the slash.
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/tunnel.php", "http://h/tunnel.php"},
      {"  http://h/dir  ", "http://h/dir/"},
      {"http://h/dir/", "http://h/dir/"},
      {"http://h/tunnel.PHP", "http://h/tunnel.PHP/"},
      {"http://h/tunnel.php5", "http://h/tunnel.php5/"},
  };
  for (auto& [url, want] : cases) EXPECT_EQ(MakeVio(url)->GetScriptAddress(), want) << url;
}

TEST(VioHttpTest, QueryValuesAreEncodedAndIdIsRandom) {
  auto v = MakeVio("http://h/t.php", "a&p=1#?=", 1433);
  const std::string id = v->GetSessionId();
  // "<1-6 digits>_<1-6 digits>"
  const size_t us = id.find('_');
  ASSERT_NE(us, std::string::npos) << id;
  // us is the number of digits before the underscore and size - us - 1 the number after it; both
  // must be 1 to 6.
  EXPECT_TRUE(us >= 1 && us <= 6 && id.size() - us - 1 >= 1 && id.size() - us - 1 <= 6) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789_"), std::string::npos) << id;
  EXPECT_EQ(id.find('_', us + 1), std::string::npos) << id;
  // Unencoded, the host "a&p=1#?=" would add a second p parameter and cut the address at '#'.
  // Encoded, it stays one value of s.
  EXPECT_EQ(v->GetConnectAddress(), "http://h/t.php?a=c&s=a%26p%3D1%23%3F%3D&p=1433&id=" + id);
  EXPECT_EQ(v->GetTestAddress(), "http://h/t.php?a=t&s=a%26p%3D1%23%3F%3D&p=1433&id=" + id);
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.insert(MakeVio("http://h/")->GetSessionId());
  // The ids are random, so one coincidence among the 20 is tolerated: 19 distinct ids still pass.
  EXPECT_GT(ids.size(), 18u);
  EXPECT_EQ(EncodeQueryValue("[::1] x~-._"), "%5B%3A%3A1%5D%20x~-._");
}

// Idle limit and receive time-out are in seconds, the result in milliseconds. 120 and 30 give 120
// - 30 = 90 s. With 40 and 30 only 10 s would remain, so half the limit, 20 s, is expected. A
// time-out of 0 also gives half, 7.5 s becoming 8. Zero and negative limits give 1 s. The cap
// depends on the limit itself: 2147483 s still fits 32 bits as milliseconds, 2147484 s does not.
TEST(VioHttpTest, KeepAliveIntervalRule) {
  struct Case {
    int64_t Idle;
    int32_t ReceiveTimeout;
    int32_t Want;
  } cases[] = {{120, 30, 90000}, {40, 30, 20000}, {1, 30, 1000},      {4, 1, 3000},
               {10, 0, 5000},    {15, 0, 8000},   {0, 30, 1000},      {-5, 30, 1000},
               {2147483, 30, 2147453000}, {2147484, 30, INT32_MAX}};
  for (auto& c : cases)
    EXPECT_EQ(TCRVioHttp::KeepAliveIntervalFor(c.Idle, c.ReceiveTimeout), c.Want) << c.Idle << "/" << c.ReceiveTimeout;
}

// ---------------------------------------------------------------------------
// Against the scripted peer

TEST(VioHttpTest, TestAnswerGivesSessionPortAndKeepAlive) {
  // The first line of the answer after "OK:" is the session port, the second the idle limit in
  // seconds. Blanks, CRLF line ends and a lower-case "ok:" are accepted. The intervals agree with
  // a receive time-out of 30: 120 gives 90 s, 40 gives 20 s.
  struct Case {
    const char* Answer;
    int32_t Port;
    int32_t KeepAlive;
  } cases[] = {{"OK:7\n120\n", 7, 90000}, {"OK: 12 \r\n 40 \r\n", 12, 20000}, {"ok:9\n1\n", 9, 1000}};
  for (auto& c : cases) {
    FakeScript peer(Scripted(c.Answer));
    auto v = MakeVio(peer.Url());
    ASSERT_NO_THROW(v->Connect()) << c.Answer;
    EXPECT_TRUE(v->GetConnected());
    EXPECT_EQ(v->GetSessionPort(), c.Port) << c.Answer;
    EXPECT_EQ(v->GetKeepAliveInterval(), c.KeepAlive) << c.Answer;
    v->Close();
    EXPECT_FALSE(v->GetConnected());
    // Every later command names the session port; the connect request 0.
    auto reqs = peer.Requests();
    ASSERT_GE(reqs.size(), 3u);
    for (auto& r : reqs) {
      if (r.Command() == "c") {
        EXPECT_EQ(r.Param("port"), "0");
      }
      if (r.Command() == "x") {
        EXPECT_EQ(r.Param("port"), std::to_string(c.Port));
      }
      EXPECT_EQ(r.Headers["Cache-Control"], "no-store,no-cache");
      EXPECT_EQ(r.Method, "GET");
    }
    // The transport still exists here, so this one "x" comes from the explicit Close and not from
    // the destructor.
    EXPECT_EQ(peer.Count("x"), 1);
  }
}

TEST(VioHttpTest, MalformedTestAnswersRepeatUntilTheRoundLimit) {
  const char* bodies[] = {"OK:x\n1\n", "OK:7\nabc\n", "ER:not ready"};
  for (const char* body : bodies) {
    // The connect command is held open, so only the time limit ends a round.
    FakeScript peer([body](const Request& r) -> Answer {
      if (r.Command() == "c") return {200, "OK:", 5000};
      return {200, body};
    });
    auto v = MakeVio(peer.Url());
    v->SetConnectionTimeout(1);
    auto start = std::chrono::steady_clock::now();
    try {
      v->Connect();
      FAIL() << "connected with " << body;
    } catch (const HttpException& e) {
      // rfind with position 0 tests for a prefix; what follows the prefix varies.
      EXPECT_EQ(e.Message().rfind("Cannot establish HTTP connection: ", 0), 0u) << e.Message();
    }
    // The limit set above is 1 s, so at least 2.5 s means that it applies to each round and that
    // more than one round was made.
    EXPECT_GE(Seconds(start), 2.5);
    EXPECT_FALSE(v->GetConnected());
    // A reused, aborted connect request would send "c" in the first round only.
    EXPECT_GE(peer.Count("c"), 2) << "a fresh connect request every round";
    EXPECT_LE(peer.Count("c"), 3);
    // With no more than three connect requests, more than three "t" requests mean that the test
    // command is also repeated within a round.
    EXPECT_GT(peer.Count("t"), 3) << body;
  }
}

TEST(VioHttpTest, ScriptStatusFailuresRaiseAndClose) {
  struct Case {
    const char* Body;
    const char* Message;  // null: success
  } cases[] = {
      {"ER:msg", "msg"},
      {"ER:", "HTTP script reported error"},
      {"OK", "Invalid script response. Failed to read success flag"},
      {"", "Invalid script response. Failed to read success flag"},
      {"XYZ", "HTTP script unknown error: XYZ"},
      {"XYZ more", "HTTP script unknown error: XYZ more"},
      {"oK:", nullptr},
  };
  for (auto& c : cases) {
    std::string body = c.Body;
    // The body answers every command except "c" and "t", so the "x" sent while closing gets the
    // same failing answer. The peer is declared before the transport and so outlives it.
    FakeScript peer(Scripted("OK:7\n120\n", [body](const Request&) { return Answer{200, body}; }));
    auto v = MakeVio(peer.Url());
    v->Connect();
    if (!c.Message) {
      // The success flag is compared without case, so "oK:" passes and the session stays open.
      EXPECT_NO_THROW(v->SendCommand(hcKeepAlive, true, -1, true));
      EXPECT_TRUE(v->GetConnected());
      continue;
    }
    try {
      v->SendCommand(hcKeepAlive, true, -1, true);
      FAIL() << "no error for " << c.Body;
    } catch (const HttpException& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
    // An error reported by the script closes the session. Exactly one "x" is expected, though its
    // own answer is an error as well.
    EXPECT_FALSE(v->GetConnected()) << c.Body;
    EXPECT_EQ(peer.Count("x"), 1);
  }
}

TEST(VioHttpTest, ReadAndWriteFailuresAreRecorded) {
  FakeScript peer(Scripted("OK:7\n120\n", [](const Request& r) -> Answer {
    if (r.Command() == "r") return {200, "ER:boom"};
    if (r.Command() == "w") return {500, "nope"};
    return {200, "OK:"};
  }));
  auto v = MakeVio(peer.Url());
  v->Connect();
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_EQ(v->WriteNoWait(b, 0, 4), 0);
  EXPECT_NE(v->GetLastErrorCode(), 0);
  EXPECT_TRUE(v->GetConnected());  // an HTTP status is no script verdict
  // Unlike SendCommand, the read does not throw: it returns 0 and leaves the script's text as the
  // last error. An "ER:" answer here also ends the session, while the 500 above left it open.
  EXPECT_EQ(v->ReadNoWait(b, 0, 4), 0);
  EXPECT_EQ(v->GetLastError(), "boom");
  EXPECT_NE(v->GetLastErrorCode(), 0);
  EXPECT_FALSE(v->GetConnected());
  EXPECT_EQ(v->ReadNoWait(b, 0, 4), 0);  // closed: nothing sent
  EXPECT_EQ(peer.Count("r"), 1);
}

TEST(VioHttpTest, RefusedCredentialsGive401) {
  FakeScript peer([](const Request&) { return Answer{401, "ER:unauthorized"}; });
  auto v = MakeVio(peer.Url());
  try {
    v->Connect();
    FAIL();
  } catch (const HttpException& e) {
    // The status must survive the wrapping into the general connect message, so that callers can
    // tell refused credentials from an unreachable script.
    EXPECT_EQ(e.StatusCode, 401);
    EXPECT_NE(e.Message().find("Cannot establish HTTP connection"), std::string::npos);
  }
}

TEST(VioHttpTest, WaitForDataKeepsTheCallersDeadline) {
  // Atomic because the test changes it while the peer's threads read it in the handler.
  std::atomic<int> mode{0};  // 0 hold every "s", 1 refuse at once, 2 data ready
  FakeScript peer(Scripted("OK:7\n120\n", [&mode](const Request& r) -> Answer {
    if (r.Command() != "s") return {200, "OK:"};
    if (mode == 0) return {200, "ER:timeout", 14000};
    if (mode == 1) return {200, "ER:unknown session"};
    return {200, "OK:"};
  }));
  auto v = MakeVio(peer.Url());
  v->Connect();
  // A zero time-out with nothing kept answers false without asking the script, as the count shows.
  EXPECT_FALSE(v->WaitForData(0));
  EXPECT_EQ(peer.Count("s"), 0);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(v->WaitForData(2000));
  double spent = Seconds(start);
  // The script would hold "s" for 14 s, so the caller's 2 s must cut the request short. The upper
  // bound leaves room for a slow machine.
  EXPECT_GE(spent, 1.9);
  EXPECT_LT(spent, 4.5);

  mode = 1;
  int before = peer.Count("s");
  start = std::chrono::steady_clock::now();
  // A refusal arrives at once but does not end the wait: the transport asks again until the 3 s
  // are over. Nor does it close the session, since the last wait below succeeds on the same one.
  EXPECT_FALSE(v->WaitForData(3000));
  EXPECT_GE(Seconds(start), 2.9);
  // 100, 200, 400, 800, 1600 ms pauses: a handful, not a flood.
  EXPECT_LE(peer.Count("s") - before, 8);

  mode = 2;
  EXPECT_TRUE(v->WaitForData(3000));
}

TEST(VioHttpTest, FailingKeepAliveSurfacesOnTheNextRead) {
  // Idle limit 2 s with receive time-out 1: keep-alive every second.
  FakeScript peer(Scripted("OK:7\n2\n", [](const Request& r) -> Answer {
    if (r.Command() == "l") return {500, "down"};
    return {200, "OK:data"};
  }));
  auto v = MakeVio(peer.Url());
  // Set before Connect, where the script's answer brings the idle limit; with 2 s and 1 s the
  // interval is 2 - 1 = 1 s.
  v->SetReceiveTimeout(1);
  v->Connect();
  EXPECT_EQ(v->GetKeepAliveInterval(), 1000);
  ASSERT_TRUE(vio_test::WaitUntil([&] { return peer.Count("l") >= 1; }, 10s));
  std::this_thread::sleep_for(800ms);  // the failed answer is kept
  uint8_t b[8];
  // The kept keep-alive failure is reported in place of reading: the result is 0, the error is the
  // 500, and no "r" reaches the peer.
  EXPECT_EQ(v->ReadNoWait(b, 0, 8), 0);
  EXPECT_EQ(v->GetLastError(), "Internal Server Error");
  EXPECT_EQ(v->GetLastErrorCode(), 500);
  EXPECT_EQ(peer.Count("r"), 0);
  EXPECT_TRUE(v->GetConnected());
  v->Close();
  // Once closed, the timer sends nothing more.
  int ls = peer.Count("l");
  // Longer than the 1 s interval, so a timer still running would have sent at least one more "l".
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(peer.Count("l"), ls);
}

TEST(VioHttpTest, RefusedConnectRequestEndsItsRoundAtOnce) {
  const int port = FreePort();  // nothing listens there
  auto v = MakeVio("http://127.0.0.1:" + std::to_string(port) + "/t.php");
  v->SetConnectionTimeout(30);
  auto start = std::chrono::steady_clock::now();
  try {
    v->Connect();
    FAIL();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.Message().rfind("Cannot establish HTTP connection: ", 0), 0u) << e.Message();
    EXPECT_GT(e.Message().size(), std::string("Cannot establish HTTP connection: ").size());
  }
  // With a limit of 30 s, waiting out even one round would go past 10 s; a refused connection must
  // therefore end its round early.
  EXPECT_LT(Seconds(start), 10.0);
}

TEST(VioHttpTest, CloseFromAnotherThreadBreaksABlockedRead) {
  FakeScript peer(Scripted("OK:7\n120\n", [](const Request& r) -> Answer {
    if (r.Command() == "r") return {200, "OK:late", 14000};
    return {200, "OK:"};
  }));
  auto v = MakeVio(peer.Url());
  v->Connect();
  // Starts at -1 so that the 0 of a broken read can be told from a read that never returned.
  std::atomic<int32_t> got{-1};
  std::thread reader([&] {
    uint8_t b[16];
    got = v->ReadNoWait(b, 0, 16);
  });
  // Close must come while the read is blocked. The count rises once the peer has the request, and
  // its answer is then 14 s away.
  ASSERT_TRUE(vio_test::WaitUntil([&] { return peer.Count("r") == 1; }, 10s));
  auto start = std::chrono::steady_clock::now();
  v->Close();
  reader.join();
  EXPECT_LT(Seconds(start), 5.0);
  EXPECT_EQ(got.load(), 0);
  EXPECT_FALSE(v->GetConnected());
}

TEST(VioHttpTest, HttpsWithoutTlsEngineIsRefused) {
  auto v = MakeVio("https://127.0.0.1:1/t.php");
  if (TCRIOHandlerUtils::HandlerAvailable("ssl")) GTEST_SKIP() << "a TLS engine is plugged in";
  try {
    v->Connect();
    FAIL();
  } catch (const SocketException& e) {
    EXPECT_EQ(e.Message(), "Secure connection is not available");
  }
  EXPECT_FALSE(v->GetConnected());
}

TEST(VioHttpTest, IPVersionIsFixedWhileConnected) {
  FakeScript peer(Scripted("OK:7\n120\n"));
  auto v = MakeVio(peer.Url());
  // Before Connect the version may be changed freely, even twice; only the change after Connect is
  // refused.
  v->SetIPVersion(ivIPBoth);
  v->SetIPVersion(ivIPv4);
  v->Connect();
  try {
    v->SetIPVersion(ivIPv6);
    FAIL();
  } catch (const SocketException& e) {
    EXPECT_EQ(e.Message(), "Cannot change TCP/IP version for the active connection");
  }
  // The refusal is both thrown and kept as the last error, and the old version stays in force.
  EXPECT_EQ(v->GetLastError(), "Cannot change TCP/IP version for the active connection");
  EXPECT_EQ(v->GetIPVersion(), ivIPv4);
}

// ---------------------------------------------------------------------------
// End to end through the relay endpoint

struct LogEntry {
  std::map<std::string, std::string> Fields;
};

// The endpoint's JSON-lines log, flattened to key -> text (no nesting there).
std::vector<LogEntry> ReadLog(const std::string& path) {
  std::vector<LogEntry> out;
  std::ifstream f(path);
  std::string line;
  // Each "key": "text" (escapes kept as written) or "key": number.
  while (std::getline(f, line)) {
    LogEntry e;
    size_t i = 0;
    // Looks for a quote, a run of lower-case letters and then '": '; any other quote is stepped
    // over. For {"cmd": "w"} the key starts at 2 and ends at 5, its value opens at 8, and the
    // search goes on at 11.
    while ((i = line.find('"', i)) != std::string::npos) {
      size_t k = i + 1;
      while (k < line.size() && line[k] >= 'a' && line[k] <= 'z') ++k;
      if (k == i + 1 || line.compare(k, 3, "\": ") != 0) {
        ++i;
        continue;
      }
      const std::string key = line.substr(i + 1, k - i - 1);
      size_t v = k + 3;
      if (v < line.size() && line[v] == '"') {
        size_t end = v + 1;
        while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
        // An escape advances by two, so an escaped quote does not end the text, but end may then
        // pass the end of an unfinished line; min keeps the length within it.
        e.Fields[key] = line.substr(v + 1, std::min(end, line.size()) - v - 1);
        i = end + 1;
      } else {
        size_t end = v;
        if (end < line.size() && line[end] == '-') ++end;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
        // Just an optional minus and digits are taken, so 1.5 is kept as "1", and a value such as
        // true or null leaves no field.
        if (end > v) e.Fields[key] = line.substr(v, end - v);
        i = std::max(end, v);
      }
    }
    out.push_back(e);
  }
  return out;
}

// Reads the log anew on each call, so the result covers what the endpoint has written so far. A
// line without an "event" or "cmd" field compares as "" and is left out.
std::vector<LogEntry> Commands(const std::string& path, const std::string& cmd) {
  std::vector<LogEntry> r;
  for (auto& e : ReadLog(path))
    if (e.Fields["event"] == "request" && e.Fields["cmd"] == cmd) r.push_back(e);
  return r;
}

// Runs the relay as a child process for one test. Declare it after the echo server and the
// TempDir: it is then destroyed first, which stops the child before its log folder is removed.
class Endpoint {
 public:
  Endpoint(const TempDir& dir, int target, std::vector<std::string> extra = {}) {
    const char* root = std::getenv("TAVRIN_SOURCE_DIR");
    root_ = root ? root : "";
    port_ = FreePort();
    log_ = dir.File("tunnel.jsonl");
    // The child inherits this process's environment, so the module path must be set before it is
    // started. It stays set afterwards.
    setenv("PYTHONPATH", root_.c_str(), 1);
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "testserver.http_tunnel", "--port",
                                     std::to_string(port_), "--target", "127.0.0.1:" + std::to_string(target),
                                     "--log", log_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Process>(argv, dir.File("tunnel.out"));
    // Returns early when the child dies. The constructor does not throw, so each test has to check
    // Ready before connecting.
    ready_ = proc_->WaitListening(port_);
  }
  bool Ready() const { return ready_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tunnel.php"; }
  const std::string& Log() const { return log_; }
  void Stop() { proc_->Stop(); }

 private:
  std::string root_;
  int port_ = 0;
  std::string log_;
  std::unique_ptr<Process> proc_;
  bool ready_ = false;
};

// A macro, not a function, because FAIL and GTEST_SKIP return from the function they stand in,
// which has to be the test itself.
#define REQUIRE_ENDPOINT()                                                                     \
  do {                                                                                         \
    TAVRIN_REQUIRE_PEER("/usr/bin/python3");                                                   \
    if (!std::getenv("TAVRIN_SOURCE_DIR")) FAIL() << "TAVRIN_SOURCE_DIR is not set";           \
  } while (0)

std::unique_ptr<TestVioHttp> EndpointVio(const Endpoint& ep, int target, const std::string& user = "",
                                         const std::string& password = "", const std::string& token = "") {
  THttpOptions o;
  o.Url = ep.Url();
  o.Username = user;
  o.Password = password;
  o.Token = token;
  // A non-empty token selects bearer authentication and the user and password do not matter then;
  // otherwise it is basic, even with an empty user.
  o.AuthenticationType = token.empty() ? atBasic : atBearerToken;
  auto v = std::make_unique<TestVioHttp>(nullptr, o, nullptr, "127.0.0.1", target, ivIPv4);
  v->SetConnectionTimeout(10);
  v->SetReceiveTimeout(10);
  return v;
}

// Reads exactly n bytes through the transport (fewer on failure).
TBytes ReadExactly(TCRVio& v, size_t n) {
  TBytes out(n);
  size_t got = 0;
  auto end = std::chrono::steady_clock::now() + 60s;
  // A read of 0 bytes without an error just means nothing has arrived yet, so it is repeated until
  // the 60 s are over.
  while (got < n && std::chrono::steady_clock::now() < end) {
    int32_t r = v.ReadNoWait(out.data(), static_cast<int32_t>(got), static_cast<int32_t>(n - got));
    if (r < 0 || !v.GetLastError().empty()) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

TEST(VioHttpEndToEndTest, FiveMiBGoAsThreePostsAndComeBackWhole) {
  REQUIRE_ENDPOINT();
  EchoServer echo;
  TempDir dir;
  Endpoint ep(dir, echo.Port());
  ASSERT_TRUE(ep.Ready());
  auto v = EndpointVio(ep, echo.Port());
  v->Connect();
  // 5 MiB is 5242880 bytes: two posts of 2097152 and one of 1048576, as checked below.
  TBytes data(5 << 20);
  // Gives a changing sequence (0, 221, 187, ...) instead of equal bytes, so lost or shifted bytes
  // show in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 7919) >> 3);
  EXPECT_EQ(v->Write(data.data(), 0, static_cast<int32_t>(data.size())), static_cast<int32_t>(data.size()));
  auto posts = Commands(ep.Log(), "w");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].Fields["length"], "2097152");
  EXPECT_EQ(posts[1].Fields["length"], "2097152");
  EXPECT_EQ(posts[2].Fields["length"], "1048576");
  for (auto& p : posts) EXPECT_EQ(p.Fields["method"], "POST");
  TBytes back = ReadExactly(*v, data.size());
  EXPECT_EQ(v->GetLastError(), "");
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  v->Close();
}

TEST(VioHttpEndToEndTest, ShortReadIsServedFromTheKeptAnswer) {
  REQUIRE_ENDPOINT();
  EchoServer echo;
  TempDir dir;
  Endpoint ep(dir, echo.Port());
  ASSERT_TRUE(ep.Ready());
  auto v = EndpointVio(ep, echo.Port());
  v->Connect();
  const std::string text(100, 'q');
  ASSERT_EQ(v->Write(reinterpret_cast<const uint8_t*>(text.data()), 0, 100), 100);
  EXPECT_TRUE(v->WaitForData(10000));
  std::this_thread::sleep_for(300ms);  // the whole echo reaches the endpoint
  uint8_t b[100];
  // Takes 10 of the 100 bytes; the other 90 stay in the transport. That is why the zero wait below
  // is true and the log holds just one "r" at the end.
  ASSERT_EQ(v->ReadNoWait(b, 0, 10), 10);
  EXPECT_TRUE(v->WaitForData(0)) << "data pending in the kept answer";
  ASSERT_EQ(v->ReadNoWait(b, 10, 90), 90);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 100), text);
  EXPECT_EQ(Commands(ep.Log(), "r").size(), 1u);
  v->Close();
}

TEST(VioHttpEndToEndTest, ConnectAfterCloseOpensANewSession) {
  REQUIRE_ENDPOINT();
  EchoServer echo;
  TempDir dir;
  Endpoint ep(dir, echo.Port());
  ASSERT_TRUE(ep.Ready());
  auto v = EndpointVio(ep, echo.Port());
  for (int round = 0; round < 2; ++round) {
    v->Connect();
    // The last byte is '0' or '1' by round, so an echo left over from the first session would not
    // match in the second.
    uint8_t b[3] = {'a', 'b', static_cast<uint8_t>('0' + round)};
    ASSERT_EQ(v->Write(b, 0, 3), 3);
    TBytes back = ReadExactly(*v, 3);
    EXPECT_EQ(back, TBytes(b, b + 3));
    v->Close();
  }
  // The second Connect sent a connect command of its own after the close.
  auto log = ReadLog(ep.Log());
  // Starting at log.size() means "no close seen": no index is greater, so connectsAfter stays 0
  // and the test fails.
  size_t firstClose = log.size(), connectsAfter = 0, closes = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].Fields["event"] != "request") continue;
    if (log[i].Fields["cmd"] == "x" && ++closes == 1) firstClose = i;
    if (log[i].Fields["cmd"] == "c" && i > firstClose) ++connectsAfter;
  }
  EXPECT_EQ(closes, 2u);
  // At least one, since a connect may take more than one round; the echo server's count below
  // proves that just two sessions were opened.
  EXPECT_GE(connectsAfter, 1u);
  EXPECT_EQ(echo.Accepted(), 2);
}

TEST(VioHttpEndToEndTest, KeepAliveHoldsAnIdleSession) {
  REQUIRE_ENDPOINT();
  EchoServer echo;
  TempDir dir;
  Endpoint ep(dir, echo.Port(), {"--idle", "4"});
  ASSERT_TRUE(ep.Ready());
  auto v = EndpointVio(ep, echo.Port());
  v->SetReceiveTimeout(1);
  v->Connect();
  // An idle limit of 4 s less the receive time-out of 1 s gives 3 s.
  EXPECT_EQ(v->GetKeepAliveInterval(), 3000);
  // Without a keep-alive the session would pass its 4 s limit here. At a 3 s interval, signals are
  // due at about 3 s and 6 s.
  std::this_thread::sleep_for(6500ms);  // longer than the idle limit
  EXPECT_GE(Commands(ep.Log(), "l").size(), 1u);
  uint8_t b[2] = {'h', 'i'};
  ASSERT_EQ(v->Write(b, 0, 2), 2) << v->GetLastError();
  EXPECT_EQ(ReadExactly(*v, 2), TBytes(b, b + 2));
  v->Close();
}

TEST(VioHttpEndToEndTest, CredentialsAreChecked) {
  REQUIRE_ENDPOINT();
  EchoServer echo;
  TempDir dir;
  // The secrets reach the child through the inherited environment, so they are set before it
  // starts and removed right after, which keeps them from later children.
  setenv("HTTP_TUNNEL_PASSWORD", "s3cret&pw", 1);
  setenv("HTTP_TUNNEL_TOKEN", "tok-123", 1);
  Endpoint ep(dir, echo.Port(), {"--user", "alice"});
  unsetenv("HTTP_TUNNEL_PASSWORD");
  unsetenv("HTTP_TUNNEL_TOKEN");
  ASSERT_TRUE(ep.Ready());
  struct Case {
    const char* User;
    const char* Password;
    const char* Token;
    bool Good;
  } cases[] = {{"alice", "s3cret&pw", "", true}, {"", "", "tok-123", true},   {"alice", "wrong", "", false},
               {"", "", "tok-12", false},         {"", "", "", false}};
  for (auto& c : cases) {
    auto v = EndpointVio(ep, echo.Port(), c.User, c.Password, c.Token);
    // Shorter than the 10 s of EndpointVio, because the refused cases may use up several rounds.
    v->SetConnectionTimeout(1);
    if (c.Good) {
      EXPECT_NO_THROW(v->Connect()) << c.User << c.Token;
      EXPECT_TRUE(v->GetConnected());
      v->Close();
      continue;
    }
    try {
      v->Connect();
      FAIL() << "connected with " << c.User << "/" << c.Token;
    } catch (const HttpException& e) {
      EXPECT_EQ(e.StatusCode, 401) << e.Message();
    }
  }
}

TEST(VioHttpEndToEndTest, HostWithQueryCharactersStaysOneValue) {
  REQUIRE_ENDPOINT();
  EchoServer echo;
  TempDir dir;
  Endpoint ep(dir, echo.Port());
  ASSERT_TRUE(ep.Ready());
  THttpOptions o;
  o.Url = ep.Url();
  TCRVioHttp v(nullptr, o, nullptr, "a&p=1", echo.Port(), ivIPv4);
  v.SetConnectionTimeout(1);
  EXPECT_THROW(v.Connect(), HttpException);
  auto cs = Commands(ep.Log(), "c");
  // Without this check an empty log would pass the loop below unseen.
  ASSERT_FALSE(cs.empty());
  for (auto& c : cs) {
    // The log shows the decoded value: one s holding the whole host, and p still the real port,
    // not the "1" inside the host.
    EXPECT_EQ(c.Fields["s"], "a&p=1");
    EXPECT_EQ(c.Fields["p"], std::to_string(echo.Port()));
    EXPECT_EQ(c.Fields["id"], v.GetSessionId());
  }
  EXPECT_EQ(echo.Accepted(), 0) << "the endpoint opened a target it does not serve";
}

TEST(VioHttpEndToEndTest, StoppedEndpointEndsTheWait) {
  REQUIRE_ENDPOINT();
  EchoServer echo;
  TempDir dir;
  Endpoint ep(dir, echo.Port());
  ASSERT_TRUE(ep.Ready());
  auto v = EndpointVio(ep, echo.Port());
  v->Connect();
  // Returns only after the child has ended: Stop waits up to 5 s (200 times 25 ms) and then kills
  // it. The requests below therefore find nobody listening.
  ep.Stop();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(v->WaitForData(2000));
  EXPECT_LT(Seconds(start), 4.5);
  uint8_t b[1] = {0};
  // Against a dead endpoint the write reports failure by returning 0 and setting the last error,
  // without throwing; the Close after it must not throw either.
  EXPECT_EQ(v->Write(b, 0, 1), 0);
  EXPECT_NE(v->GetLastError(), "");
  v->Close();
}

}  // namespace
}  // namespace tavrin
