// Deterministic randomness and clock for the protocol targets, so a
// recorded conversation replays to its end: with Deterministic on, the
// operating system's random source (the seam of crypto/sys_random.h) gives
// a fixed xorshift stream restarted for each input, and time() a fixed
// second (the hello randoms carry the clock). Off, both are the real ones.
//
// Recording: a target run with TAVRIN_FUZZ_RECORD=PORT:FILE plays its one
// scenario against a real peer over loopback (connecting to PORT as a
// client, or listening on it as a server), with the same deterministic
// randomness, and writes its options byte and every byte the peer sent to
// FILE: a seed that replays to the same end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "crypto/sys_random.h"
#include "fuzz_common.h"

namespace tavrin::fuzz {

inline std::atomic<bool>& DeterministicFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}
inline uint64_t& RandomState() {
  static uint64_t state = 1;
  return state;
}

inline ssize_t DeterministicGetRandom(void* Buffer, size_t Count, unsigned) {
  uint8_t* p = static_cast<uint8_t*>(Buffer);
  uint64_t& s = RandomState();
  for (size_t i = 0; i < Count; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    p[i] = static_cast<uint8_t>(s >> 24);
  }
  return static_cast<ssize_t>(Count);
}

// The fixed second the hello randoms and ticket clocks read while
// deterministic: 2026-01-01.
inline constexpr time_t kFixedTime = 1767225600;

// Restarts the random stream and turns the fixed sources on.
inline void BeginDeterministic() {
  RandomState() = 0x9E3779B97F4A7C15ull;
  sysrandom_testing::SetGetRandom(&DeterministicGetRandom);
  DeterministicFlag().store(true);
}
inline void EndDeterministic() {
  DeterministicFlag().store(false);
  sysrandom_testing::SetGetRandom(nullptr);
}

// A byte source and sink for one conversation.
struct TWire {
  std::function<int32_t(uint8_t*, int32_t)> Receive;  // 0: closed
  std::function<void(const uint8_t*, int32_t)> Send;
};

// A wire over the fuzz input, in pieces of sizes the splitter picks.
class TInputWire {
 public:
  TInputWire(const uint8_t* Data, size_t Size, uint32_t Seed) : P(Data), N(Size), Split(Seed) {}
  TWire Wire() {
    return {[this](uint8_t* Buffer, int32_t Count) -> int32_t {
              if (Count <= 0 || N == 0) return 0;
              const size_t n = std::min<size_t>(static_cast<size_t>(Split.Size(Count)), N);
              std::memcpy(Buffer, P, n);
              P += n;
              N -= n;
              return static_cast<int32_t>(n);
            },
            [](const uint8_t*, int32_t) {}};
  }

 private:
  const uint8_t* P;
  size_t N;
  TSplitter Split;
};

// The recording run (see the file comment): false when TAVRIN_FUZZ_RECORD is
// not set. Scenario plays the conversation over the wire it is given.
inline bool RecordIfAsked(bool AsServer, uint8_t Options, const std::function<void(TWire&)>& Scenario) {
  const char* setting = std::getenv("TAVRIN_FUZZ_RECORD");
  if (!setting) return false;
  const std::string s(setting);
  const size_t colon = s.find(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "TAVRIN_FUZZ_RECORD must be PORT:FILE\n");
    std::exit(2);
  }
  const int port = std::atoi(s.substr(0, colon).c_str());
  const std::string file = s.substr(colon + 1);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (AsServer) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      std::perror("listen");
      std::exit(2);
    }
    std::fprintf(stderr, "listening on %d\n", port);
    const int c = ::accept(fd, nullptr, nullptr);
    ::close(fd);
    fd = c;
  } else if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(2);
  }
  Bytes got{Options};
  TWire wire{[&](uint8_t* Buffer, int32_t Count) -> int32_t {
               const ssize_t n = ::recv(fd, Buffer, static_cast<size_t>(Count), 0);
               if (n <= 0) return 0;
               got.insert(got.end(), Buffer, Buffer + n);
               return static_cast<int32_t>(n);
             },
             [&](const uint8_t* Buffer, int32_t Count) {
               int32_t done = 0;
               while (done < Count) {
                 const ssize_t n = ::send(fd, Buffer + done, static_cast<size_t>(Count - done), MSG_NOSIGNAL);
                 if (n <= 0) return;
                 done += static_cast<int32_t>(n);
               }
             }};
  BeginDeterministic();
  Scenario(wire);
  EndDeterministic();
  ::close(fd);
  FILE* out = std::fopen(file.c_str(), "wb");
  if (!out || std::fwrite(got.data(), 1, got.size(), out) != got.size()) {
    std::perror(file.c_str());
    std::exit(2);
  }
  std::fclose(out);
  std::fprintf(stderr, "recorded %zu bytes to %s\n", got.size(), file.c_str());
  std::exit(0);
}

}  // namespace tavrin::fuzz

// time() of the whole binary: the fixed second while deterministic (the
// libraries read the clock through it), else the kernel's. Expanded once,
// at file scope, by each target that replays (a strong definition in the
// executable takes the place of the C library's).
#define TAVRIN_FUZZ_FIXED_CLOCK()                                  \
  extern "C" time_t time(time_t* Out) noexcept {                   \
    time_t now;                                                    \
    if (tavrin::fuzz::DeterministicFlag().load()) {                \
      now = tavrin::fuzz::kFixedTime;                              \
    } else {                                                       \
      timespec ts{};                                               \
      ::clock_gettime(CLOCK_REALTIME, &ts);                        \
      now = ts.tv_sec;                                             \
    }                                                              \
    if (Out) *Out = now;                                           \
    return now;                                                    \
  }
