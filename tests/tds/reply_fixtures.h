// Test helpers for reading server replies: a token builder for hand-made
// streams, the reply packets of a test-server scenario (its --dump output),
// a protocol and command context connected to a loopback peer that answers
// one request with canned bytes, and texts of timestamps and money amounts
// for comparing decoded values.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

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

// A protocol at Version (no login) whose peer answers the first request
// with Wire; Request() sends a one-byte SQL batch.
struct CannedReplySession {
  QuietEvents Q;
  ScriptedPeer Peer;
  std::unique_ptr<TTDS7Protocol> Protocol = std::make_unique<TTDS7Protocol>();
  std::unique_ptr<TTDS7CommandContext> Ctx;

  CannedReplySession(Bytes Wire, uint32_t Version)
      : Peer([Wire](int fd) {
          ReadMessage(fd);
          SendAll(fd, Wire);
          uint8_t b;
          while (::recv(fd, &b, 1, 0) > 0) {
          }
        }) {
    Protocol->SetPacketSize(4096);
    Protocol->SetTDSVersion(Version);
    Protocol->CreateVio("127.0.0.1", Peer.Port());
    TTDSConnectionSettings s;
    Protocol->TTDSProtocol::Connect(s, false, TTDSConnectionErrorEvent::Bind<&QuietEvents::OnConnectionError>(&Q),
                                    TTDSServerErrorsEvent::Bind<&QuietEvents::OnServerErrors>(&Q),
                                    TTDSServerMessageEvent::Bind<&QuietEvents::OnServerMessage>(&Q));
    Ctx = std::make_unique<TTDS7CommandContext>(Protocol.get());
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
