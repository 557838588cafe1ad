// A scripted TDS peer for the packet-layer tests: a loopback listener on a
// free port whose thread accepts one connection and runs a script over the
// raw socket, plus helpers to frame and read packets and the common scripts
// (answer one request; record every message and answer each).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrin::tdstest {

using Bytes = std::vector<uint8_t>;

inline Bytes Packet(uint8_t type, uint8_t status, const Bytes& body, uint8_t id, int32_t lengthOverride = -1) {
  const int32_t len = lengthOverride >= 0 ? lengthOverride : static_cast<int32_t>(body.size()) + 8;
  Bytes p;
  p.reserve(8 + body.size());
  p.assign({type, status, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, id, 0});
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// The body split into packets of at most maxBody bytes, the last with EOM.
inline Bytes Reply(const Bytes& body, int32_t maxBody) {
  Bytes out;
  size_t off = 0;
  uint8_t id = 1;
  do {
    const size_t n = std::min<size_t>(static_cast<size_t>(maxBody), body.size() - off);
    const bool last = off + n == body.size();
    Bytes chunk(body.begin() + static_cast<std::ptrdiff_t>(off), body.begin() + static_cast<std::ptrdiff_t>(off + n));
    Bytes p = Packet(4, last ? 1 : 0, chunk, id++);
    out.insert(out.end(), p.begin(), p.end());
    off += n;
  } while (off < body.size());
  return out;
}

inline bool RecvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline void SendAll(int fd, const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    const ssize_t r = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (r <= 0) return;
    off += static_cast<size_t>(r);
  }
}

// The raw packets of one message (until a packet with EOM).
inline std::vector<Bytes> ReadMessage(int fd) {
  std::vector<Bytes> packets;
  for (;;) {
    Bytes h(8);
    if (!RecvAll(fd, h.data(), 8)) return packets;
    const int32_t len = (h[2] << 8) | h[3];
    Bytes p = h;
    p.resize(static_cast<size_t>(len));
    if (len > 8 && !RecvAll(fd, p.data() + 8, static_cast<size_t>(len - 8))) return packets;
    packets.push_back(p);
    if (h[1] & 1) return packets;
  }
}

// The bodies of Packets joined (their headers left out).
inline Bytes Bodies(const std::vector<Bytes>& Packets) {
  Bytes out;
  for (const Bytes& p : Packets) out.insert(out.end(), p.begin() + 8, p.end());
  return out;
}

// Reads and drops whatever comes until the client closes the connection.
inline void HoldUntilClosed(int fd) {
  uint8_t b;
  while (::recv(fd, &b, 1, 0) > 0) {
  }
}

// Reads one request, answers it with Wire (whole packets), then holds the
// connection until the client closes it.
inline std::function<void(int)> AnswerOnce(Bytes Wire) {
  return [Wire](int fd) {
    ReadMessage(fd);
    SendAll(fd, Wire);
    HoldUntilClosed(fd);
  };
}

// One client message: its packet type and the bodies of its packets joined.
struct Message {
  uint8_t Type = 0;
  Bytes Body;
};

// A DONE token with status, command and count zero (the count 32 bits wide
// before TDS 7.2).
inline Bytes EmptyDone(bool LongCount = true) {
  Bytes b(LongCount ? 13 : 9, 0);
  b[0] = 0xFD;
  return b;
}

// The messages a peer received, in order, and the reply it gives to each:
// what Answer returns (set at any time), an EmptyDone when unset. The peer
// thread appends while the test thread reads, under Lock.
struct MessageLog {
  std::mutex Lock;
  std::vector<Message> Received;
  std::function<Bytes(const Message&)> Answer;

  // The peer's script: LongCount picks the default DONE's layout.
  std::function<void(int)> Script(bool LongCount) {
    return [this, LongCount](int fd) {
      for (;;) {
        std::vector<Bytes> packets = ReadMessage(fd);
        if (packets.empty()) return;
        Message m{packets.front()[0], Bodies(packets)};
        std::function<Bytes(const Message&)> answer;
        {
          std::lock_guard<std::mutex> g(Lock);
          Received.push_back(m);
          answer = Answer;
        }
        SendAll(fd, Reply(answer ? answer(m) : EmptyDone(LongCount), 4088));
      }
    };
  }
  void SetAnswer(std::function<Bytes(const Message&)> A) {
    std::lock_guard<std::mutex> g(Lock);
    Answer = std::move(A);
  }
  Message Last() {
    std::lock_guard<std::mutex> g(Lock);
    return Received.empty() ? Message{} : Received.back();
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(Lock);
    return Received.size();
  }
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int)> script) : Script(std::move(script)) {
    Listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(Listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(Listener, 1) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t l = sizeof a;
    ::getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &l);
    PortNo = ntohs(a.sin_port);
    Worker = std::thread([this] {
      // A pending connection is always accepted; only an idle listener
      // gives up once the peer is being destroyed.
      int fd = -1;
      for (;;) {
        pollfd pfd{Listener, POLLIN, 0};
        if (::poll(&pfd, 1, 50) > 0) {
          fd = ::accept(Listener, nullptr, nullptr);
          break;
        }
        if (Stop.load()) break;
      }
      if (fd < 0) return;
      Script(fd);
      ::close(fd);
    });
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  ~ScriptedPeer() {
    Stop.store(true);
    Worker.join();
    ::close(Listener);
  }
  int Port() const { return PortNo; }

 private:
  std::function<void(int)> Script;
  int Listener = -1;
  int PortNo = 0;
  std::atomic<bool> Stop{false};
  std::thread Worker;
};

}  // namespace tavrin::tdstest
