// Packet operations and collation rules of the TDS command contexts.
#include "tds/tds_command_context.h"

#include "base/net_exceptions.h"
#include "tds/tds_protocol.h"
#include "tds/tds_reader.h"

namespace tavrin {

TTDSCommandContext::TTDSCommandContext(TTDSProtocol* AProtocol, std::unique_ptr<TTDSWriteMemoryStream> AWriteStream)
    : Protocol(AProtocol),
      ReadStream(std::make_unique<TTDSReadMemoryStream>(this)),
      WriteStream(std::move(AWriteStream)) {}

TTDSCommandContext::~TTDSCommandContext() {
  // The read-ahead thread has to let go of the read stream before the session is released and the
  // members are destroyed, because it may still be writing into that stream.
  DetachReadAhead();
  if (Protocol && SMPSession) Protocol->ReleaseSMPSession(this, SMPSession);
}

void TTDSCommandContext::SetProtocol(TTDSProtocol* AProtocol) {
  // The session belongs to the old protocol, so it is released there while Protocol still points
  // to it. Clearing it makes the next SendPacket claim one from the new protocol.
  if (Protocol && SMPSession) Protocol->ReleaseSMPSession(this, SMPSession);
  SMPSession.reset();
  Protocol = AProtocol;
}

// These packets travel before MARS multiplexing starts, so SendPacket gives them no session.
static bool IsLoginPacket(uint8_t Type) {
  return Type == TDS_PKT_LOGIN7 || Type == TDS_PKT_SSPI || Type == TDS_PKT_PRELOGIN;
}

void TTDSCommandContext::DetachReadAhead() noexcept {
  if (ReadStream && Protocol != nullptr)
    if (TTDSReader* r = Protocol->GetReader()) r->ForgetStream(*ReadStream);
}

std::unique_ptr<TTDSWriteMemoryStream> TTDSCommandContext::CreateWriteStream() const {
  return std::make_unique<TTDSWriteMemoryStream>();
}

void TTDSCommandContext::SendPacket(uint8_t Type, uint8_t Status) {
  if (!Protocol) throw EAssertionFailed("The command context has no connection");
  LastPacketType = Type;
  // Stays -1, meaning no session, without MARS and for login packets.
  int32_t sid = -1;
  try {
    if (Protocol->IsMARS() && !IsLoginPacket(Type)) {
      SMPSession = Protocol->ClaimSMPSession(this, SMPSession);
      sid = static_cast<int32_t>(SMPSession->SID);
    }
    Protocol->WritePackets(Type, Status, *WriteStream, sid);
  } catch (const SocketException& e) {
    // Only socket failures reach the callback; any other exception passes straight to the caller.
    Protocol->NotifyConnectionError(e.ErrorCode, e.Message(), Component);
    throw;
  }
  SetResponseComplete(Protocol->GetResponseComplete());
  // Marks the session busy until SetSessionFree sees the last packet of the reply.
  if (SMPSession) SMPSession->IsFree.store(false, std::memory_order_release);
}

int32_t TTDSCommandContext::SessionID() const noexcept {
  return SMPSession ? static_cast<int32_t>(SMPSession->SID) : -1;
}

void TTDSCommandContext::SetSessionFree(bool EndOfMessage) noexcept {
  if (SMPSession) SMPSession->IsFree.store(EndOfMessage, std::memory_order_release);
}

void TTDSCommandContext::ReadPacketHeader(int32_t& BodyLength, bool& EndOfMessage) {
  try {
    uint8_t type = 0;
    Protocol->ReadPacketHeader(type, BodyLength, EndOfMessage, SessionID());
    LastReplyPacketType.store(type, std::memory_order_release);
    // A packet without a body may bring no ReadPacketData call, so its end-of-message flag is
    // applied to the session here.
    if (BodyLength == 0) SetSessionFree(EndOfMessage);
  } catch (...) {
    SetResponseComplete(true);
    throw;
  }
}

void TTDSCommandContext::ReadPacketData(uint8_t* Buffer, int32_t Count, bool EndOfMessage) {
  try {
    Protocol->ReadPacketBody(Buffer, Count, EndOfMessage, SessionID());
  } catch (...) {
    SetResponseComplete(true);
    throw;
  }
  // Set only after the body is in Buffer: the release store lets a thread that sees the reply
  // complete also see its bytes.
  SetResponseComplete(EndOfMessage);
  SetSessionFree(EndOfMessage);
}

void TTDSCommandContext::ExecutePrepared(int32_t, int32_t&) {
  throw EAssertionFailed("Prepared-statement requests are not available in this context");
}

TTDS7CommandContext::TTDS7CommandContext(TTDSProtocol* AProtocol)
    : TTDSCommandContext(AProtocol, std::make_unique<TTDS7WriteMemoryStream>()) {}

// Detaches here, while the object is still a TTDS7CommandContext; once the base destructor runs,
// virtual calls from the read-ahead thread would no longer reach this class.
TTDS7CommandContext::~TTDS7CommandContext() { DetachReadAhead(); }

std::unique_ptr<TTDSWriteMemoryStream> TTDS7CommandContext::CreateWriteStream() const {
  return std::make_unique<TTDS7WriteMemoryStream>();
}

Encoding& TTDS7CommandContext::GetEncodingByCollation(const TTDSCollation& Collation) {
  return TdsEncodingByCollation(Collation);
}

void TTDS7CommandContext::SetCollationByCharset(const std::string& Charset) {
  const uint32_t lcid = Charset.empty() ? 0 : LCIDByLanguageCode(Charset);
  CharsetLCID = static_cast<uint16_t>(lcid & 0xFFFF);
  // Bits 16 to 19 of the LCID go into the low four bits: 0x10407 gives CharsetLCID 0x0407 and
  // flags 0xD1. An LCID of 0 leaves the flags as they were.
  if (lcid != 0) CharsetCollationFlags = static_cast<uint8_t>(((lcid >> 16) & 0x0F) | 0xD0);
}

}  // namespace tavrin
