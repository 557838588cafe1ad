// Helpers of the TCP and proxy tests: a free loopback port, an echo server
// (optionally greeting each client with one byte the moment it connects),
// a scripted one-connection peer, and child processes (real proxies) that
// are started on loopback and stopped by their pid.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vio_test_util.h"

extern char** environ;

namespace tavrin::tcp_test {

// A listening loopback socket on a port the system picks; fd and port.
inline std::pair<int, int> Listen(bool ipv6 = false) {
  const int family = ipv6 ? AF_INET6 : AF_INET;
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  socklen_t len = vio_test::LoopbackAddress(ipv6, addr);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return {-1, 0};
  }
  int port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return {fd, port};
}

// A loopback port that was free a moment ago.
inline int FreePort() {
  auto [fd, port] = Listen();
  close(fd);
  return port;
}

inline bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Echoes every connection until the client closes; with a greeting, sends
// that byte first, as soon as the connection is accepted.
class EchoServer {
 public:
  explicit EchoServer(bool ipv6 = false, std::string greeting = std::string()) : greeting_(std::move(greeting)) {
    std::tie(fd_, port_) = Listen(ipv6);
    acceptor_ = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    close(fd_);
    std::lock_guard<std::mutex> g(m_);
    for (int c : clients_) shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : clients_) close(c);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  void Run() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        if (errno == EINTR) continue;
        return;
      }
      ++accepted_;
      std::lock_guard<std::mutex> g(m_);
      clients_.push_back(c);
      workers_.emplace_back([this, c] {
        if (!greeting_.empty()) SendAll(c, greeting_);
        char buf[16384];
        for (;;) {
          ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          if (!SendAll(c, std::string(buf, static_cast<size_t>(n)))) break;
        }
        shutdown(c, SHUT_WR);
      });
    }
  }

  std::string greeting_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
};

// One connection on a loopback port, handled by a script on its own thread;
// Join waits for the script.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int fd)> script) {
    std::tie(fd_, port_) = Listen();
    thread_ = std::thread([this, script] {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      script(c);
      close(c);
      done_ = true;
    });
  }
  ~ScriptedPeer() { Join(); }
  // Waits a while for the script, then gives up on a client that never came.
  void Join() {
    if (thread_.joinable()) {
      for (int i = 0; i < 500 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      shutdown(fd_, SHUT_RDWR);
      thread_.join();
      close(fd_);
    }
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Reads exactly n bytes (less when the peer closes).
inline std::string RecvN(int fd, size_t n) {
  std::string out;
  char buf[1024];
  while (out.size() < n) {
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Everything until the peer closes or goes quiet for quietMs.
inline std::string RecvUntilQuiet(int fd, int quietMs = 300) {
  std::string out;
  timeval tv{quietMs / 1000, (quietMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[1024];
  for (;;) {
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Child processes

inline bool OnPath(const std::string& exe) {
  if (exe.find('/') != std::string::npos) return access(exe.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  p += ":/usr/sbin:/sbin";
  std::stringstream ss(p);
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && access((dir + "/" + exe).c_str(), X_OK) == 0) return true;
  return false;
}

// A missing peer fails the test under CI and skips it elsewhere.
#define TAVRIN_REQUIRE_PEER(exe)                                                    \
  do {                                                                              \
    if (!::tavrin::tcp_test::OnPath(exe)) {                                         \
      const char* ci = std::getenv("CI");                                           \
      if (ci && std::string(ci) == "true") FAIL() << "peer missing: " << (exe);     \
      GTEST_SKIP() << "peer missing: " << (exe);                                    \
    }                                                                               \
  } while (0)

// Whether a TCP port is listening on loopback (from /proc/net/tcp).
inline bool PortListening(int port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream is(line);
    std::string sl, local, remote, state;
    is >> sl >> local >> remote >> state;
    if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
  }
  return false;
}

// A child process started with argv, its output to a file; stopped by pid.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::string& logPath) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t Pid() const { return pid_; }
  bool Running() {
    if (pid_ <= 0) return false;
    int status;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }
  // Waits until the child listens on port (or dies).
  bool WaitListening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (PortListening(port)) return true;
      if (!Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// A scratch folder (owner-only, unpredictable name), removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tavrin-vio-XXXXXX";
    const char* d = mkdtemp(tmpl);
    path_ = d ? d : "";
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      (void)std::system(cmd.c_str());
    }
  }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream f(File(name));
    f << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(File(name));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

}  // namespace tavrin::tcp_test
