// Test helpers for reading server replies: a token builder for hand-made
// streams, the reply packets of a test-server scenario (its --dump output),
// a protocol (and a command context) connected to a scripted loopback peer,
// the one that answers one request with canned bytes among them, hex and
// concatenation of bytes, and texts of timestamps and money amounts for
// comparing decoded values.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/rtl_exception.h"
#include "memdata/sql_timestamp.h"
#include "scripted_peer.h"
#include "source_dir.h"
#include "tds/tds_command_context.h"
#include "tds/tds_protocol.h"

namespace tavrin::tdstest {

// Little-endian token bytes; texts are ASCII written as UTF-16LE.
struct TokenWriter {
  Bytes B;
  TokenWriter& u8(uint8_t v) {
    B.push_back(v);
    return *this;
  }
  TokenWriter& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
  TokenWriter& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
  TokenWriter& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
  TokenWriter& raw(const Bytes& b) {
    B.insert(B.end(), b.begin(), b.end());
    return *this;
  }
  TokenWriter& chars(const std::string& ascii) {
    for (char c : ascii) u16(static_cast<uint8_t>(c));
    return *this;
  }
  TokenWriter& bvar(const std::string& ascii) { return u8(static_cast<uint8_t>(ascii.size())).chars(ascii); }
  TokenWriter& usvar(const std::string& ascii) { return u16(static_cast<uint16_t>(ascii.size())).chars(ascii); }
  // A length-prefixed token around Body.
  TokenWriter& token(uint8_t t, const Bytes& body) { return u8(t).u16(static_cast<uint16_t>(body.size())).raw(body); }
};

using testing::SourceDir;

// The reply packets the test server sends for Scenario at Version; empty
// when the server could not make them.
inline Bytes DumpReply(const std::string& Scenario, const std::string& Version = "7.4") {
  char path[] = "/tmp/tavrin-dump-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  const std::string cmd = "cd '" + SourceDir() + "' && /usr/bin/python3 -m testserver --dump " + Scenario + " " +
                          path + " --tds-version " + Version + " >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream in(path, std::ios::binary);
  Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path);
  return rc == 0 ? b : Bytes{};
}

// Connection events nobody looks at.
struct QuietEvents {
  void OnConnectionError(int32_t, const std::string&, TObject*) {}
  void OnServerErrors(const std::vector<TTDSServerErrorContext>&, TObject*) {}
  void OnServerMessage(const TTDSServerErrorContext&) {}
};

// Connection events that turn a server error into an exception in the
// reading thread.
struct ThrowOnServerErrors {
  void OnConnectionError(int32_t, const std::string&, TObject*) {}
  void OnServerErrors(const std::vector<TTDSServerErrorContext>& E, TObject*) {
    throw Exception(E.empty() ? std::string("server error") : E.front().Message);
  }
  void OnServerMessage(const TTDSServerErrorContext&) {}
};

// A protocol at Version connected over the transport alone (no PRELOGIN,
// no LOGIN7) to a peer running Script. Ev receives the connection's events;
// an Events without OnServerMessage leaves that event unbound. Prepare, when
// given, runs on the protocol before the transport opens.
template <class Events = QuietEvents>
struct PeerConnection {
  Events Ev;
  ScriptedPeer Peer;
  std::unique_ptr<TTDS7Protocol> Protocol = std::make_unique<TTDS7Protocol>();

  explicit PeerConnection(std::function<void(int)> Script, uint32_t Version = TDS_VERSION_74,
                          uint16_t PacketSize = 4096, const std::function<void(TTDS7Protocol&)>& Prepare = {})
      : Peer(std::move(Script)) {
    Protocol->SetPacketSize(PacketSize);
    Protocol->SetTDSVersion(Version);
    if (Prepare) Prepare(*Protocol);
    Protocol->CreateVio("127.0.0.1", Peer.Port());
    TTDSServerMessageEvent onMessage = nullptr;
    if constexpr (requires { &Events::OnServerMessage; })
      onMessage = TTDSServerMessageEvent::Bind<&Events::OnServerMessage>(&Ev);
    Protocol->TTDSProtocol::Connect(TTDSConnectionSettings{}, false,
                                    TTDSConnectionErrorEvent::Bind<&Events::OnConnectionError>(&Ev),
                                    TTDSServerErrorsEvent::Bind<&Events::OnServerErrors>(&Ev), onMessage);
  }
};

// A PeerConnection with a command context of its own (translating text);
// Request() sends a one-byte SQL batch.
template <class Events = QuietEvents>
struct ReplySession : PeerConnection<Events> {
  std::unique_ptr<TTDS7CommandContext> Ctx;

  explicit ReplySession(std::function<void(int)> Script, uint32_t Version = TDS_VERSION_74)
      : PeerConnection<Events>(std::move(Script), Version) {
    Ctx = std::make_unique<TTDS7CommandContext>(this->Protocol.get());
    Ctx->AutoTranslate = true;
  }
  void Request() {
    TTDSWriteMemoryStream& w = Ctx->GetWriteStream();
    w.Clear();
    w.Reserve(8);
    w.WriteByte(0x42);
    Ctx->SendPacket(TDS_PKT_SQLBATCH, 0);
  }
  bool Drained() const {
    return !Ctx->TokenPending && Ctx->GetResponseComplete() && !Ctx->GetReadStream().HasMoreData();
  }
};

// A ReplySession whose peer answers the first request with Wire.
struct CannedReplySession : ReplySession<> {
  CannedReplySession(Bytes Wire, uint32_t Version) : ReplySession<>(AnswerOnce(std::move(Wire)), Version) {}
};

// Upper-case hex of N bytes of B from From, a space between bytes.
inline std::string Hex(const Bytes& B, size_t From = 0, size_t N = std::string::npos) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = From; i < B.size() && i - From < N; ++i) {
    if (i > From) s += ' ';
    s += d[B[i] >> 4];
    s += d[B[i] & 15];
  }
  return s;
}

// The parts one after the other.
inline Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes out;
  for (const Bytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// "yyyy-mm-dd hh:mm:ss.ffffff" of a timestamp (Fractions in microseconds).
inline std::string StampText(const TSQLTimeStamp& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%06u", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                t.Second, t.Fractions);
  return buf;
}

// The decimal text of an amount in ten-thousandths ("-1.2345").
inline std::string MoneyText(int64_t v) {
  const bool neg = v < 0;
  const uint64_t a = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%llu.%04llu", neg ? "-" : "", static_cast<unsigned long long>(a / 10000),
                static_cast<unsigned long long>(a % 10000));
  return buf;
}

}  // namespace tavrin::tdstest
