// Pooled HTTP connections against a keep-alive loopback server that counts
// the TCP connections it accepts: requests of one connection group share a
// connection once each answer has been read, and an answer that says
// "Connection: close", a server that drops an idle connection, or a request
// without a group all end up on a new one.
#include <poll.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tcp_test_util.h"
#include "vio/http_request.h"

namespace tavrin {
namespace {

using tcp_test::Listen;
using tcp_test::SendAll;

// Serves any number of requests per connection (HTTP/1.1 keep-alive):
//   /close  answers with "Connection: close" and closes;
//   /drop   answers normally, then closes the connection while it is idle;
//   others  answer "ok" and keep the connection.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    std::tie(fd_, port_) = Listen();
    acceptor_ = std::thread([this] { Run(); });
  }
  ~KeepAliveServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Accepted() const { return accepted_.load(); }

 private:
  // One request head (these requests carry no body); empty at the peer's
  // close or when stopping.
  std::string ReadHead(int c, std::string& pending) {
    char buf[4096];
    while (pending.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      int r = poll(&p, 1, 50);
      if (stop_) return std::string();
      if (r <= 0) continue;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return std::string();
      pending.append(buf, static_cast<size_t>(n));
    }
    size_t end = pending.find("\r\n\r\n") + 4;
    std::string head = pending.substr(0, end);
    pending.erase(0, end);
    return head;
  }
  void Serve(int c) {
    std::string pending;
    for (;;) {
      std::string head = ReadHead(c, pending);
      if (head.empty()) break;
      if (head.rfind("GET /close ", 0) == 0) {
        SendAll(c, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
        break;
      }
      SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      if (head.rfind("GET /drop ", 0) == 0) break;
    }
    close(c);
  }
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // joined after the acceptor
};

// One exchange of a scenario: the answer is read to its end and released,
// then the server's count of accepted connections is checked.
struct Step {
  const char* path;
  const char* group;
  bool keepAlive;
  int acceptedAfter;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

class HttpPoolTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(HttpPoolTest, ConnectionsAreReusedOnlyWhileSound) {
  KeepAliveServer s;
  for (const Step& step : GetParam().steps) {
    TKqHttpWebRequest r(s.Url(step.path));
    r.SetConnectionGroupName(step.group);
    r.SetKeepAlive(step.keepAlive);
    EXPECT_EQ(r.GetResponse()->ReadAsString(), "ok") << step.path;
    EXPECT_EQ(s.Accepted(), step.acceptedAfter) << step.path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, HttpPoolTest,
    ::testing::Values(
        // Three requests share one connection; the server's "Connection:
        // close" keeps that one from being handed out again.
        Scenario{"KeepAliveUntilClose",
                 {{"/a", "g", true, 1}, {"/a", "g", true, 1}, {"/a", "g", true, 1}, {"/close", "g", true, 1},
                  {"/a", "g", true, 2}, {"/a", "g", true, 2}}},
        // The pooled connection died while idle: the request still gets its
        // answer, on a new one.
        Scenario{"DroppedWhileIdle", {{"/drop", "g", true, 1}, {"/a", "g", true, 2}, {"/a", "g", true, 2}}},
        Scenario{"NoGroup", {{"/a", "", true, 1}, {"/a", "", true, 2}}},
        Scenario{"NoKeepAlive", {{"/a", "g", false, 1}, {"/a", "g", false, 2}}},
        Scenario{"GroupsDoNotShare", {{"/a", "one", true, 1}, {"/a", "two", true, 2}, {"/a", "one", true, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
