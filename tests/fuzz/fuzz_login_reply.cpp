// Fuzz target: the reply to LOGIN7 (LOGINACK, ENVCHANGE of every type,
// ERROR/INFO, SSPI, DONE with the login-time count width), read by the
// protocol's own context exactly as a connect reads it, in packets of
// input-chosen sizes; then one more reply on a command context, where
// ENVCHANGE carries transaction descriptors and routing.
//
// Input: byte 0 options (bits 0-2 the TDS version asked for before LOGINACK,
// bit 3 a transaction context is current), byte 1 the seed of the packet and
// read sizes, then the reply body. The four bytes "NEXT", if present, end the
// login reply; what follows is the second reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/rtl_exception.h"
#include "fuzz_support.h"
#include "tds/tds_login.h"

namespace tavrin::fuzz {
namespace {

struct TLoginHooks {
  std::string Prog, Version;
  int32_t Collation = 0;
  void LoginAck(const std::string& P, const std::string& V, int32_t, int32_t) {
    Prog = P;
    Version = V;
  }
  void CollationChanged(int32_t C) { Collation = C; }
};

}  // namespace
}  // namespace tavrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  TInput in(Data, Size);
  const uint8_t options = in.Byte();
  const uint8_t seed = in.Byte();
  Bytes body = in.TakeRest();
  static const uint8_t cut[4] = {'N', 'E', 'X', 'T'};
  auto at = std::search(body.begin(), body.end(), cut, cut + 4);
  Bytes second = at == body.end() ? Bytes() : Bytes(at + 4, body.end());
  body.erase(at, body.end());

  TMemoryProtocol protocol(seed);
  protocol.SetTDSVersion(PickVersion(options));
  TLoginHooks hooks;
  protocol.OnLoginAck = TTDSLoginAckEvent::Bind<&TLoginHooks::LoginAck>(&hooks);
  protocol.OnCollationChanged = TTDSCollationChangedEvent::Bind<&TLoginHooks::CollationChanged>(&hooks);
  TTDS7TransactionContext transaction;
  if (options & 0x08) protocol.SetCurrentTransaction(&transaction);
  TSplitter split(seed);
  Bytes wire = FrameReply(body, split, 4088);
  if (!second.empty()) {
    const Bytes more = FrameReply(second, split, 4088);
    wire.insert(wire.end(), more.begin(), more.end());
  }
  protocol.Load(std::move(wire));
  try {
    SendRequest(protocol.GetContext(), TDS_PKT_LOGIN7);
    protocol.ReadLoginReply();
    (void)protocol.GetEncoding().IsSingleByte();
    if (!second.empty()) {
      TTDS7CommandContext ctx(&protocol);
      ctx.NoReadAhead = true;
      SendRequest(ctx, TDS_PKT_SQLBATCH);
      ctx.ReadResponseStart();
      while (ctx.TokenPending || !ctx.GetResponseComplete() || ctx.GetReadStream().HasMoreData()) {
        if (ctx.RowCurrent && ctx.TokenPending) {
          TTDSCellValues cells(ctx.FieldInfos.size());
          ctx.ReadRow(cells, true);
          continue;
        }
        ctx.ProcessNextToken();
      }
    }
  } catch (const Exception& e) {
    NoteRefusal("login_reply", e.Message());
  }
  return 0;
}
