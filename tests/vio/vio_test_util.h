// Test helpers of the transport tests: a connected loopback TCP pair, a socket
// Vio that adopts a descriptor, and polling with a generous deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "vio/vio_socket.h"

namespace tavrin::vio_test {

// The loopback address of the family (port 0) in addr; returns its length.
inline socklen_t LoopbackAddress(bool ipv6, sockaddr_storage& addr) {
  addr = sockaddr_storage{};
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&addr);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof(sockaddr_in);
}

// Two connected TCP sockets on loopback (client, server), or (-1, -1).
inline std::pair<int, int> LoopbackPair(bool ipv6 = false) {
  const int family = ipv6 ? AF_INET6 : AF_INET;
  int listener = socket(family, SOCK_STREAM, 0);
  if (listener < 0) return {-1, -1};
  sockaddr_storage addr{};
  socklen_t len = LoopbackAddress(ipv6, addr);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listener);
    return {-1, -1};
  }
  int client = socket(family, SOCK_STREAM, 0);
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (client >= 0) close(client);
    close(listener);
    return {-1, -1};
  }
  int server = accept(listener, nullptr, nullptr);
  close(listener);
  if (server < 0) {
    close(client);
    return {-1, -1};
  }
  return {client, server};
}

// A socket Vio over an adopted, already connected descriptor.
class TTestSocketVio : public TCRVioSocket {
 public:
  explicit TTestSocketVio(TVioFamily Family = vfDatabase) : TCRVioSocket("127.0.0.1", 0, ivIPv4, Family) {}
  ~TTestSocketVio() override { CloseOnDestroy(); }

  void Adopt(int fd) {
    TryConnect();
    SocketHandle.store(fd);
    Aborted.store(false);
  }
  void Connect() override { throw SocketException("not used"); }
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    ClearLastError();
    ssize_t n = recv(static_cast<int>(GetSocket()), Buffer + Offset, static_cast<size_t>(Count), 0);
    if (n < 0) {
      SetLastError("receive failed", SocketErrorCode());
      return 0;
    }
    return static_cast<int32_t>(n);
  }
  int32_t WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    ClearLastError();
    ssize_t n = send(static_cast<int>(GetSocket()), Buffer + Offset, static_cast<size_t>(Count), MSG_NOSIGNAL);
    if (n < 0) {
      SetLastError("send failed", SocketErrorCode());
      return 0;
    }
    return static_cast<int32_t>(n);
  }
  // Whether another thread can take the Vio's lock right now.
  bool LockFreeForOtherThread() {
    bool free = false;
    std::thread t([&] {
      free = Lock.TryEnter();
      if (free) Lock.Leave();
    });
    t.join();
    return free;
  }
};

// Polls cond every few milliseconds until it holds or timeout passes.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace tavrin::vio_test
