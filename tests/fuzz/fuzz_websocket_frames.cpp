// Fuzz target: the frames a WebSocket server sends after the opening
// handshake, read by the client's receive thread: opcodes, reserved bits,
// the three length forms, masking refused, fragmentation and continuation,
// control frames (ping, pong, close with and without code and reason)
// between fragments, and what Receive hands out. The server is a thread of
// this process on a loopback port: it answers the upgrade correctly, sends
// the input as the frame stream, and closes.
//
// Input: the frame bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/rtl_exception.h"
#include "crypto/hash/kq_hash.h"
#include "fuzz_json_common.h"
#include "json/websocket_client.h"

namespace tavrin::fuzz {
namespace {

constexpr const char* kName = "websocket_frames";

// One listening socket for the whole run; Serve answers one client.
class TFrameServer {
 public:
  TFrameServer() {
    Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(Listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(Listener, 4) != 0 ||
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("websocket_frames: listen");
      std::abort();
    }
    Port = ntohs(a.sin_port);
  }
  int Port = 0;

  // Accepts one connection, answers its upgrade, sends Frames, closes.
  void Serve(const Bytes& Frames) {
    const int fd = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && ::recv(fd, &c, 1, 0) == 1)
      head.push_back(c);
    const std::string field = "Sec-WebSocket-Key: ";
    const size_t at = head.find(field);
    std::string key;
    if (at != std::string::npos) key = head.substr(at + field.size(), head.find("\r\n", at) - at - field.size());
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    THash_SHA1 sha;
    const TBytes digest = sha.ComputeHash(TBytes(joined.begin(), joined.end()));
    const TBytes accept = TBase64::Encode(digest);
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " +
                              std::string(accept.begin(), accept.end()) + "\r\n\r\n";
    SendAll(fd, reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    SendAll(fd, Frames.data(), Frames.size());
    ::shutdown(fd, SHUT_WR);
    // Until the client has gone (what it sends is of no interest).
    uint8_t sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
  }

 private:
  static void SendAll(int Fd, const uint8_t* Data, size_t Count) {
    for (size_t done = 0; done < Count;) {
      const ssize_t n = ::send(Fd, Data + done, Count - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  int Listener = -1;
};

TFrameServer* Server = nullptr;

}  // namespace
}  // namespace tavrin::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::StartJson();
  tavrin::fuzz::Server = new tavrin::fuzz::TFrameServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  const Bytes frames(Data, Data + Size);
  std::thread server([&] { Server->Serve(frames); });
  {
    TKqWebSocketClient client("ws://127.0.0.1:" + std::to_string(Server->Port) + "/fuzz");
    try {
      client.Connect();
      for (int i = 0; i < 64; ++i) {
        TBytes message;
        TKqWebSocketMessageType type;
        client.Receive(message, 2000, type);
      }
    } catch (const Exception& e) {
      NoteRefusal(kName, e.Message());
    }
    try {
      client.Abort();
    } catch (const Exception& e) {
      NoteRefusal(kName, e.Message());
    }
  }
  server.join();
  return 0;
}
