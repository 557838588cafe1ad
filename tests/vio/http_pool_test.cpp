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

// One complete exchange: the answer read to its end, then released.
std::string Fetch(const std::string& Url, const std::string& Group) {
  TKqHttpWebRequest r(Url);
  r.SetConnectionGroupName(Group);
  auto response = r.GetResponse();
  return response->ReadAsString();
}

TEST(HttpPoolTest, GroupSharesOneConnectionUntilTheServerCloses) {
  KeepAliveServer s;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Fetch(s.Url("/a"), "pool-test"), "ok");
  EXPECT_EQ(s.Accepted(), 1);

  // The server said it closes: that connection is not handed out again.
  EXPECT_EQ(Fetch(s.Url("/close"), "pool-test"), "ok");
  EXPECT_EQ(Fetch(s.Url("/a"), "pool-test"), "ok");
  EXPECT_EQ(s.Accepted(), 2);
  EXPECT_EQ(Fetch(s.Url("/a"), "pool-test"), "ok");
  EXPECT_EQ(s.Accepted(), 2);
}

TEST(HttpPoolTest, ConnectionDroppedWhileIdleIsReplaced) {
  KeepAliveServer s;
  EXPECT_EQ(Fetch(s.Url("/drop"), "pool-test"), "ok");
  // The pooled connection is dead by now; the request still gets its answer,
  // on a new connection.
  EXPECT_EQ(Fetch(s.Url("/a"), "pool-test"), "ok");
  EXPECT_EQ(s.Accepted(), 2);
  EXPECT_EQ(Fetch(s.Url("/a"), "pool-test"), "ok");
  EXPECT_EQ(s.Accepted(), 2);
}

TEST(HttpPoolTest, NoGroupOrNoKeepAliveMeansNoPool) {
  KeepAliveServer s;
  EXPECT_EQ(Fetch(s.Url("/a"), ""), "ok");
  EXPECT_EQ(Fetch(s.Url("/a"), ""), "ok");
  EXPECT_EQ(s.Accepted(), 2);
  for (int i = 0; i < 2; ++i) {
    TKqHttpWebRequest r(s.Url("/a"));
    r.SetConnectionGroupName("pool-test");
    r.SetKeepAlive(false);
    EXPECT_EQ(r.GetResponse()->ReadAsString(), "ok");
  }
  EXPECT_EQ(s.Accepted(), 4);
}

// A different group is a different pool.
TEST(HttpPoolTest, GroupsDoNotShare) {
  KeepAliveServer s;
  EXPECT_EQ(Fetch(s.Url("/a"), "one"), "ok");
  EXPECT_EQ(Fetch(s.Url("/a"), "two"), "ok");
  EXPECT_EQ(Fetch(s.Url("/a"), "one"), "ok");
  EXPECT_EQ(s.Accepted(), 2);
}

}  // namespace
}  // namespace tavrin
