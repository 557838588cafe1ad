// Shared pieces of the fuzz targets (the TDS regression tests use them too):
// a TDS protocol whose transport is a byte buffer in memory, the framing of
// a reply body into packets of sizes chosen by the input, and a small reader
// over the fuzz input.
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

#include "tds/tds_command_context.h"
#include "tds/tds_protocol.h"
#include "tds/tds_token.h"
#include "vio/cr_vio.h"

namespace tavrin::fuzz {

using Bytes = std::vector<uint8_t>;

// Consumes the fuzz input from the front.
class TInput {
 public:
  TInput(const uint8_t* Data, size_t Size) : P(Data), N(Size) {}
  uint8_t Byte() {
    if (N == 0) return 0;
    --N;
    return *P++;
  }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  size_t Left() const { return N; }
  const uint8_t* Rest() const { return P; }
  Bytes Take(size_t Count) {
    Count = std::min(Count, N);
    Bytes b(P, P + Count);
    P += Count;
    N -= Count;
    return b;
  }
  Bytes TakeRest() { return Take(N); }

 private:
  const uint8_t* P;
  size_t N;
};

// Deterministic sizes from a seed (xorshift32), so a crashing input replays.
class TSplitter {
 public:
  explicit TSplitter(uint32_t Seed) : S(Seed * 2654435761u + 0x9E3779B9u) {
    if (S == 0) S = 1;
  }
  uint32_t Next() {
    S ^= S << 13;
    S ^= S >> 17;
    S ^= S << 5;
    return S;
  }
  // 1..Max, small sizes more often than large ones.
  int32_t Size(int32_t Max) {
    const uint32_t r = Next();
    const int32_t cap = (r & 3) == 0 ? Max : std::min(Max, 64);
    return 1 + static_cast<int32_t>((r >> 2) % static_cast<uint32_t>(cap));
  }

 private:
  uint32_t S;
};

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

// A transport over memory: writes vanish (or are kept, for a target that
// checks what is sent), reads come from the loaded wire
// bytes in pieces of sizes the splitter picks; past the end a read answers 0
// with no error code (a closed connection).
class TMemoryVio : public TCRVio {
 public:
  explicit TMemoryVio(uint32_t Seed) : ReadSplit(Seed ^ 0xA5A5A5A5u) {}
  void Load(Bytes AWire) {
    Wire = std::move(AWire);
    Pos = 0;
  }
  void Connect() override {}
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    if (Count <= 0 || Pos >= Wire.size()) return 0;
    const size_t n = std::min<size_t>(static_cast<size_t>(ReadSplit.Size(Count)), Wire.size() - Pos);
    std::memcpy(Buffer + Offset, Wire.data() + Pos, n);
    Pos += n;
    return static_cast<int32_t>(n);
  }
  int32_t WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    if (Capture && Count > 0) Written.insert(Written.end(), Buffer + Offset, Buffer + Offset + Count);
    return Count;
  }
  // With Capture set, what the driver sends is kept here (packet headers included).
  bool Capture = false;
  Bytes Written;
  // Read and Write are the transport's own: exact reads looping over the
  // short pieces ReadNoWait gives, through its read-ahead buffer.

 private:
  TSplitter ReadSplit;
  Bytes Wire;
  size_t Pos = 0;
};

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

// With TAVRIN_FUZZ_VERBOSE set, the error an input ended with goes to stderr
// (to see how far a seed gets).
inline void NoteRefusal(const char* Target, const std::string& Message) {
  static const bool verbose = std::getenv("TAVRIN_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "%s: %s\n", Target, Message.c_str());
}

// TDS versions a target can pick by one input byte.
inline uint32_t PickVersion(uint8_t B) {
  static const uint32_t versions[] = {TDS_VERSION_70, TDS_VERSION_71, TDS_VERSION_72, TDS_VERSION_73,
                                      TDS_VERSION_73B, TDS_VERSION_74, TDS_VERSION_74, TDS_VERSION_74};
  return versions[B & 7];
}

}  // namespace tavrin::fuzz
