// Shared pieces of the fuzz targets (the TDS regression tests use them too):
// a TDS protocol whose transport is a byte buffer in memory and the framing
// of a reply body into packets of sizes chosen by the input (the reader over
// the fuzz input is in fuzz_common.h).
// Invariants: nothing touches the network or starts a thread (read-ahead is
// off); a read past the prepared bytes answers 0, which the packet layer
// reports as a closed connection, so every input ends in a value or an
// exception of the system's own class tree. Any other escape (a crash, a
// sanitizer report, a foreign exception, a hang) is a finding.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_memory_vio.h"
#include "tds/tds_command_context.h"
#include "tds/tds_protocol.h"
#include "tds/tds_token.h"
#include "vio/cr_vio.h"

namespace tavrin::fuzz {

// The body as reply packets (type 4) of sizes from the splitter, at most
// MaxBody bytes each; the last carries end of message. An empty body is one
// 8-byte packet.
inline Bytes FrameReply(const Bytes& Body, TSplitter& Split, int32_t MaxBody) {
  Bytes out;
  size_t off = 0;
  uint8_t id = 1;
  do {
    const size_t n = std::min<size_t>(static_cast<size_t>(Split.Size(MaxBody)), Body.size() - off);
    const bool last = off + n == Body.size();
    const size_t len = n + 8;
    const uint8_t h[8] = {4, static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>(len >> 8),
                          static_cast<uint8_t>(len), 0, 0, id++, 0};
    out.insert(out.end(), h, h + 8);
    out.insert(out.end(), Body.begin() + static_cast<std::ptrdiff_t>(off),
               Body.begin() + static_cast<std::ptrdiff_t>(off + n));
    off += n;
  } while (off < Body.size());
  return out;
}

// A TDS 7 protocol on a memory transport, with callbacks that only count.
class TMemoryProtocol : public TTDS7Protocol {
 public:
  explicit TMemoryProtocol(uint32_t Seed) {
    auto vio = std::make_unique<TMemoryVio>(Seed);
    Memory = vio.get();
    Vio = std::move(vio);
    SetPacketSize(4096);
    SetTDSVersion(TDS_VERSION_74);
    OnConnectionError = TTDSConnectionErrorEvent::Bind<&TMemoryProtocol::IgnoreConnectionError>(this);
    OnServerErrors = TTDSServerErrorsEvent::Bind<&TMemoryProtocol::CountServerErrors>(this);
    OnServerMessage = TTDSServerMessageEvent::Bind<&TMemoryProtocol::CountServerMessage>(this);
  }

  void Load(Bytes Wire) { Memory->Load(std::move(Wire)); }
  TMemoryVio& Transport() { return *Memory; }

  size_t ServerErrors = 0;
  size_t ServerMessages = 0;

 private:
  void IgnoreConnectionError(int32_t, const std::string&, TObject*) {}
  void CountServerErrors(const std::vector<TTDSServerErrorContext>& Errors, TObject*) {
    ServerErrors += Errors.size();
  }
  void CountServerMessage(const TTDSServerErrorContext&) { ++ServerMessages; }

  TMemoryVio* Memory;  // owned by Vio
};

// A request of Type on Context through the memory transport, so the context
// waits for a reply (and LastPacketType selects login-time reading).
inline void SendRequest(TTDSCommandContext& Context, uint8_t Type) {
  TTDSWriteMemoryStream& w = Context.GetWriteStream();
  w.Clear();
  w.Reserve(8);
  w.WriteByte(0);
  Context.SendPacket(Type, 0);
}

// TDS versions a target can pick by one input byte.
inline uint32_t PickVersion(uint8_t B) {
  static const uint32_t versions[] = {TDS_VERSION_70, TDS_VERSION_71, TDS_VERSION_72, TDS_VERSION_73,
                                      TDS_VERSION_73B, TDS_VERSION_74, TDS_VERSION_74, TDS_VERSION_74};
  return versions[B & 7];
}

}  // namespace tavrin::fuzz
