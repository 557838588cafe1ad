// Helpers of the SSH tests: a repeatable random source, the error of a call,
// a loopback echo server, the python3 oracles kept next to the tests, and
// the re-run of one test inside a private network namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <string>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/rtl_intf.h"
#include "crypto/random/kq_random.h"
#include "vio/cr_vio.h"
#include "scratch_dir.h"
#include "source_dir.h"

namespace tavrin::testing {

// Byte k of the stream is Pattern[k mod size].
class TPatternRandom : public TInterfacedObject, public IKqRandom {
 public:
  explicit TPatternRandom(TBytes Pattern) : pattern_(std::move(Pattern)) {}
  void Seed(const TBytes&) override {}
  void RandomRange(TBytes& Buffer, int Offset, int Count) override { Random(Buffer.data() + Offset, Count); }
  void Random(void* Buffer, int Count) override {
    auto* p = static_cast<uint8_t*>(Buffer);
    for (int i = 0; i < Count; ++i) p[i] = pattern_[pos_++ % pattern_.size()];
  }

 private:
  TBytes pattern_;
  size_t pos_ = 0;
};

// The message of the exception Call raises ("<none>" when it returns), and
// its EKqError code through Code.
inline std::string MessageOf(const std::function<void()>& Call, int* Code = nullptr) {
  try {
    Call();
  } catch (const EKqError& e) {
    if (Code != nullptr) *Code = e.ErrorCode;
    return e.Message();
  } catch (const Exception& e) {
    if (Code != nullptr) *Code = -1;
    return e.Message();
  }
  return "<none>";
}

// A transport over a connected stream socket (a socketpair end, a TCP
// connection); it closes the descriptor when freed.
class TFdVio final : public TCRVio {
 public:
  explicit TFdVio(int Fd) : TCRVio(vfSecure), fd_(Fd) {}
  ~TFdVio() override {
    CloseOnDestroy();
    ::close(fd_);
  }
  void Connect() override {}
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    const ssize_t n = ::recv(fd_, Buffer + Offset, static_cast<size_t>(Count), 0);
    return n < 0 ? 0 : static_cast<int32_t>(n);
  }
  int32_t WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    const ssize_t n = ::send(fd_, Buffer + Offset, static_cast<size_t>(Count), MSG_NOSIGNAL);
    ++Writes;
    return n < 0 ? 0 : static_cast<int32_t>(n);
  }
  bool WaitForData(int32_t Timeout) override {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, Timeout) > 0;
  }
  void ShutdownIO() override { ::shutdown(fd_, SHUT_RDWR); }

  // Write calls so far (one per packet on a local socket).
  std::atomic<int> Writes{0};

 private:
  int fd_;
};

// A TCP connection to Port on the loopback address, or -1.
inline int ConnectLoopback(int Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(Port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A loopback echo server: every connection gets its bytes back.
class TEchoServer {
 public:
  TEchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard<std::mutex> guard(lock_);
        clients_.push_back(c);
        echo_.emplace_back([c] {
          char buf[65536];
          for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;)
            for (ssize_t off = 0; off < n;) {
              // The far side closing mid-echo ends the echo, not the test process
              // (SIGPIPE).
              const ssize_t w = ::send(c, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
              if (w <= 0) return;
              off += w;
            }
        });
      }
    });
  }
  ~TEchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    std::lock_guard<std::mutex> guard(lock_);
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    for (std::thread& t : echo_) t.join();
    for (int c : clients_) ::close(c);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex lock_;
  std::vector<int> clients_;
  std::vector<std::thread> echo_;
};

inline std::string SshTestFile(const std::string& Name) { return SourceDir() + "/tests/ssh/" + Name; }

// Servers that listen on every address or on a well-known port only ever
// run inside a private network namespace: the test binary runs itself
// again, filtered to one test, under `unshare -n` with loopback up.
inline constexpr const char* kPrivateNetEnv = "TAVRIN_SSH_PRIVATE_NET";
inline bool InPrivateNetwork() { return std::getenv(kPrivateNetEnv) != nullptr; }
// Runs Test ("Suite.Name") so and expects it to pass.
inline void ExpectPassesInPrivateNetwork(const std::string& Test) {
  const std::string self = RunCommand("readlink /proc/" + std::to_string(::getpid()) + "/exe");
  const std::string out = RunCommand(std::string(kPrivateNetEnv) + "=1 unshare -n sh -c 'ip link set lo up && exec \"" +
                                     self.substr(0, self.size() - 1) + "\" --gtest_filter=" + Test + "' 2>&1");
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace tavrin::testing
