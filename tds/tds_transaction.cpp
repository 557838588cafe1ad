// Transaction-manager requests of a TDS 7 command context: the common
// request start (8 header bytes, ALL_HEADERS with the descriptor the
// protocol holds), the request type and its payload, sent as packet type 14
// and answered while the protocol's connection lock is held, so no other
// request of the connection can come between a request and its reply.
#include "tds/tds_transaction.h"

#include <mutex>

#include "base/encoding.h"
#include "base/rtl_exception.h"
#include "tds/tds_command_context.h"
#include "tds/tds_protocol.h"
#include "tds/tds_requests.h"

namespace tavrin {

namespace {

WideString Utf16(const std::string& S) { return Encoding::UTF8().GetWideString(TBytes(S.begin(), S.end())); }

// The B_VARBYTE form of a name: its byte count, then UTF-16LE.
void WriteName(TTDSWriteMemoryStream& S, const WideString& Name) {
  S.WriteByte(static_cast<uint8_t>(Name.size() * 2));
  if (!Name.empty()) S.WriteWideChars(Name);
}

}  // namespace

uint8_t TDSIsolationLevelByte(TCRIsolationLevel Level) noexcept {
  switch (Level) {
    case ilReadUnCommitted: return 1;
    case ilReadCommitted: return 2;
    case ilRepeatableRead: return 3;
    case ilIsolated: return 4;
    case ilSnapshot: return 5;
    default: return 0;
  }
}

void TTDS7CommandContext::SendTransactionManagerRequest(TTDS7Protocol& AProtocol, uint16_t RequestType,
                                                        TCRIsolationLevel IsolationLevel, const std::string& Name,
                                                        const TBytes& Cookie) {
  if (RequestType > TM_SAVE_XACT) throw EAssertionFailed(Format(tdstxmsg::SWrongRequestType, RequestType));

  std::lock_guard<TCriticalSection> guard(AProtocol.GetConnectionLock());
  if (!AProtocol.IsReadyForRequest()) throw Exception(tdstxmsg::SConnectionBusy);
  SetProtocol(&AProtocol);

  // Every check before the first byte is written, so a refusal sends
  // nothing and leaves no half-built request behind.
  if (RequestType > TM_PROPAGATE_XACT && RequestType < TM_BEGIN_XACT)
    throw EAssertionFailed(Format(tdstxmsg::SWrongRequestType, RequestType));
  if (RequestType >= TM_BEGIN_XACT && AProtocol.GetTDSVersion() < TDS_VERSION_72)
    throw EAssertionFailed(Format(tdstxmsg::SRequestNeedsTDS72, RequestType));
  const WideString name = Utf16(Name);
  if (static_cast<int64_t>(name.size()) > TM_MAX_NAME_CHARS)
    throw Exception(Format(tdstxmsg::SNameTooLong, Name.c_str(), TM_MAX_NAME_CHARS));
  if (RequestType == TM_PROPAGATE_XACT && Cookie.size() > 0xFFFF)
    throw Exception(Format(tdstxmsg::SCookieTooLong, static_cast<int32_t>(Cookie.size())));

  ResetReadStateAll();
  TTDS7RequestWriter writer(*this);
  writer.BeginRequest();
  TTDSWriteMemoryStream& s = GetWriteStream();
  s.WriteWord(RequestType);
  switch (RequestType) {
    case TM_GET_DTC_ADDRESS:
      s.WriteWord(0);
      break;
    case TM_PROPAGATE_XACT:
      s.WriteWord(static_cast<uint16_t>(Cookie.size()));
      if (!Cookie.empty()) s.WriteBytes(Cookie.data(), static_cast<int32_t>(Cookie.size()));
      break;
    case TM_BEGIN_XACT:
      s.WriteByte(TDSIsolationLevelByte(IsolationLevel));
      WriteName(s, name);
      break;
    case TM_PROMOTE_XACT:
      break;
    case TM_COMMIT_XACT:
      s.WriteByte(0);  // no name
      s.WriteByte(0);  // flags: no new transaction follows
      break;
    case TM_ROLLBACK_XACT:
      WriteName(s, name);
      s.WriteByte(0);  // flags
      break;
    case TM_SAVE_XACT:
      WriteName(s, name);
      break;
    default:
      break;
  }
  SendPacket(TDS_PKT_TRANSMGR, GetPacketStatus());
  // ENVCHANGE tokens move the descriptor (tds_login.cpp); server errors
  // reach the protocol's OnServerErrors at the end of the token loop. A
  // reply with rows (the DTC address) is read to its end as well.
  BeginReadResponse();
  SkipAllTokens();
}

}  // namespace tavrin
