// Fuzz target: the session multiplexing (MARS) packets a server sends: the
// 16-byte SMP headers (SMID, flags SYN / ACK / FIN / DATA, SID, length,
// sequence number, window) and their payloads, dispatched to two open
// sessions, with the window and sequence checks.
//
// Input: the server's bytes after the two sessions were opened.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/rtl_exception.h"
#include "fuzz_common.h"
#include "tds/tds_smp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  static const char* const kName = "smp_packets";
  TInput in(Data, Size);
  TSplitter split(static_cast<uint32_t>(Size));
  TSMPProtocol smp([](const uint8_t*, int32_t, int32_t Count) { return Count; },
                   [&](uint8_t* Buffer, int32_t Offset, int32_t Count) -> int32_t {
                     if (Count <= 0 || in.Left() == 0) return 0;
                     const Bytes piece = in.Take(static_cast<size_t>(split.Size(Count)));
                     std::memcpy(Buffer + Offset, piece.data(), piece.size());
                     return static_cast<int32_t>(piece.size());
                   });
  try {
    (void)smp.CreateSession();
    (void)smp.CreateSession();
    while (in.Left() > 0) smp.ReadPacket();
  } catch (const Exception& e) {
    NoteRefusal(kName, e.Message());
  }
  smp.CloseAll();
  return 0;
}
