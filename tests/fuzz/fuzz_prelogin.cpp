// Fuzz target: the PRELOGIN reply (option table, offsets and lengths,
// ENCRYPTION, INSTOPT and the ignored options), read as a connect reads it,
// then the same message path the TLS handshake uses inside PRELOGIN
// packets (ReadTLSData), fed in packets of input-chosen sizes.
//
// Input: byte 0 options (bit 0 encryption asked for, bits 1-3 the TDS
// version), byte 1 the seed of the packet and read sizes, then the reply
// body; the four bytes "NEXT", if present, end the PRELOGIN reply, and what
// follows is served as the next PRELOGIN messages (one per further "NEXT").
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/rtl_exception.h"
#include "fuzz_support.h"
#include "tds/tds_streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  TInput in(Data, Size);
  const uint8_t options = in.Byte();
  const uint8_t seed = in.Byte();
  const Bytes all = in.TakeRest();
  static const uint8_t cut[4] = {'N', 'E', 'X', 'T'};
  std::vector<Bytes> messages;
  for (auto from = all.begin();;) {
    auto at = std::search(from, all.end(), cut, cut + 4);
    messages.emplace_back(from, at);
    if (at == all.end()) break;
    from = at + 4;
  }

  TMemoryProtocol protocol(seed);
  protocol.SetTDSVersion(PickVersion(options >> 1));
  TSplitter split(seed);
  Bytes wire;
  for (const Bytes& m : messages) {
    const Bytes framed = FrameReply(m, split, 4088);
    wire.insert(wire.end(), framed.begin(), framed.end());
  }
  protocol.Load(std::move(wire));
  try {
    protocol.WritePreLogin(options & 1);
    TTDSReadMemoryStream& rs = protocol.GetContext().GetReadStream();
    rs.BeginResponse();
    rs.ReadRemaining();
    protocol.ReadPreLoginResponse(rs);
    // Handshake records: every further message, read in small pieces.
    uint8_t buf[97];
    for (size_t i = 1; i < messages.size(); ++i) {
      SendRequest(protocol.GetContext(), TDS_PKT_PRELOGIN);
      int32_t got = 0;
      do {
        got = protocol.ReadTLSData(buf, 0, 1 + static_cast<int32_t>(split.Next() % sizeof buf));
      } while (got > 0 && rs.GetPosition() < rs.GetReceivedLength());
    }
  } catch (const Exception& e) {
    NoteRefusal("prelogin", e.Message());
  }
  return 0;
}
