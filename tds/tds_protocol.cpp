// The TDS packet layer: transport choice, message framing in place, packet
// header checks and the protocol object's life cycle (see tds_protocol.h).
#include "tds/tds_protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "base/net_exceptions.h"
#include "base/rtl_exception.h"
#include "tds/tds_command_context.h"
#include "tds/tds_messages.h"
#include "tds/tds_reader.h"
#include "tds/tds_security_options.h"
#include "tds/tds_smp.h"
#include "tds/tds_streams.h"
#include "vio/vio_http.h"
#include "vio/vio_tcp.h"

namespace tavrin {

TTDSVersion TDSVersionToEnum(uint32_t Version) {
  switch (Version) {
    case TDS_VERSION_50: return TTDSVersion::tds50;
    case TDS_VERSION_70: return TTDSVersion::tds70;
    case TDS_VERSION_71: return TTDSVersion::tds71;
    case TDS_VERSION_72: return TTDSVersion::tds72;
    case TDS_VERSION_73:
    case TDS_VERSION_73B: return TTDSVersion::tds73;
    case TDS_VERSION_74: return TTDSVersion::tds74;
    default: throw Exception(Format(tdsmsg::SUnknownProtocolVersion, Version));
  }
}

uint32_t EnumToTDSVersion(TTDSVersion Version) {
  switch (Version) {
    case TTDSVersion::tds50: return TDS_VERSION_50;
    case TTDSVersion::tds70: return TDS_VERSION_70;
    case TTDSVersion::tds71: return TDS_VERSION_71;
    case TTDSVersion::tds72: return TDS_VERSION_72;
    case TTDSVersion::tds73: return TDS_VERSION_73;
    case TTDSVersion::tds74: return TDS_VERSION_74;
  }
  throw Exception(Format(tdsmsg::SUnknownProtocolVersion, static_cast<unsigned>(Version)));
}

// ---------------------------------------------------------------------------
// TTDSProtocol

TTDSProtocol::TTDSProtocol()
    : Reader(std::make_unique<TTDSReader>()),
      HttpOptions(std::make_unique<THttpOptions>()),
      SSLOptions(std::make_unique<TSSLOptions>()),
      SSHOptions(std::make_unique<TSSHOptions>()),
      ProxyOptions(std::make_unique<TProxyOptions>()),
      CodePageEncoding(&Encoding::Default()) {}

TTDSProtocol::~TTDSProtocol() {
  // Pending handle releases are not sent from here: the session that holds
  // them ends with the connection. The read-ahead thread stops before the
  // multiplexer goes: it looks at it on every read.
  ShutdownReader();
  SMP.reset();
  FreeTransport();
}

void TTDSProtocol::ShutdownReader() noexcept {
  if (!Reader) return;
  // A read-ahead blocked on the network would hold the reader's lock
  // forever; breaking the transport lets it finish with an error.
  if (Vio && (!Reader->IsQuiet() || Reader->IsReadingAhead())) {
    try {
      Vio->ShutdownIO();
    } catch (...) {
    }
  }
  Reader.reset();
}

void TTDSProtocol::FreeTransport() noexcept {
  Vio.reset();
  IOHandler.reset();
  InnerIOHandler.reset();
  Broken.store(false, std::memory_order_release);
}

namespace {
int64_t SteadyNowMs() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void TTDSProtocol::StartLoginDeadline(int32_t Seconds) noexcept {
  LoginTimedOut.store(false, std::memory_order_release);
  // 0 stands for "none", so a deadline never falls on it.
  LoginDeadlineMs.store(Seconds > 0 ? std::max<int64_t>(SteadyNowMs() + int64_t{Seconds} * 1000, 1) : 0,
                        std::memory_order_release);
}

int32_t TTDSProtocol::LoginSecondsLeft() const noexcept {
  const int64_t deadline = LoginDeadlineMs.load(std::memory_order_acquire);
  if (deadline == 0) return -1;
  const int64_t left = deadline - SteadyNowMs();
  return left <= 0 ? 0 : static_cast<int32_t>(std::min<int64_t>((left + 999) / 1000, INT32_MAX));
}

bool TTDSProtocol::CallerReadServesSynchronize() const noexcept {
  // The TCP transport's wait for readable data serves it; the handlers'
  // reads (TLS, SSH, HTTP: other classes) do not.
  return !TThread::IsMainThread() || LoginDeadlineMs.load(std::memory_order_acquire) != 0 ||
         dynamic_cast<const TCRVioTcp*>(Vio.get()) != nullptr;
}

int32_t TTDSProtocol::ReadBeforeDeadline(uint8_t* Buffer, int32_t Offset, int32_t Count, int64_t DeadlineMs) {
  while (!Vio->HasBufferedData()) {
    const int64_t left = DeadlineMs - SteadyNowMs();
    if (left <= 0) {
      // Every later read of the login fails at once the same way.
      LoginTimedOut.store(true, std::memory_order_release);
      throw SocketException(tdsmsg::SLoginDeadlinePassed, ETIMEDOUT);
    }
    const uint32_t limit = static_cast<uint32_t>(std::min<int64_t>(left, INT32_MAX));
    bool ready;
    if (TThread::IsMainThread())
      ready = TThread::WaitServingSynchronize(limit, [this](uint32_t SliceMs) {
        return Vio->WaitForData(SliceMs == INFINITE ? -1 : static_cast<int32_t>(SliceMs));
      });
    else
      ready = Vio->WaitForData(static_cast<int32_t>(limit));
    if (ready) break;
    // A wait that failed is the transport's failure; one that ran out
    // (perhaps a millisecond early) is looked at again.
    if (Vio->GetLastErrorCode() != 0) return 0;
  }
  // One receive: a read that waited for all of Count would let a server
  // that sends a byte at a time hold the login past its deadline.
  return Vio->ReadSome(Buffer, Offset, Count);
}

int32_t TTDSProtocol::Read(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (!Vio) return 0;
  if (const int64_t deadline = LoginDeadlineMs.load(std::memory_order_acquire); deadline != 0)
    return ReadBeforeDeadline(Buffer, Offset, Count, deadline);
  // Every wait for the server's bytes on the caller's thread passes here:
  // PRELOGIN and the TLS handshake inside it, the login reply, a packet the
  // read-ahead thread is not reading, and each read of the session
  // multiplexer. On the main thread it serves worker threads' Synchronize
  // calls meanwhile. It sits below TLS and below the multiplexer, so only
  // a read that needs bytes from the transport waits: what those layers
  // (or the transport's read-ahead) already hold is taken at once.
  if (!Vio->WaitReadable()) return 0;
  return Vio->Read(Buffer, Offset, Count);
}

int32_t TTDSProtocol::Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (!Vio) return 0;
  return Vio->Write(Buffer, Offset, Count);
}

void TTDSProtocol::Connect(const TTDSConnectionSettings& ASettings, bool, TTDSConnectionErrorEvent AOnConnectionError,
                           TTDSServerErrorsEvent AOnServerErrors, TTDSServerMessageEvent AOnServerMessage) {
  Settings = ASettings;
  RoutingRequested = false;
  RoutingServer.clear();
  RoutingPort = 0;
  if (!AOnConnectionError || !AOnServerErrors)
    throw EAssertionFailed("The connection-error and server-error callbacks must be assigned");
  OnConnectionError = AOnConnectionError;
  OnServerErrors = AOnServerErrors;
  OnServerMessage = AOnServerMessage;
  if (!Vio) throw EAssertionFailed("The transport must be created before Connect");
  Vio->Connect();
  SetResponseComplete(true);
}

void TTDSProtocol::Disconnect() {
  std::exception_ptr failure;
  try {
    ReleaseHandles();
  } catch (...) {
    failure = std::current_exception();
  }
  CloseSMP();
  FreeTransport();
  // A new login starts a fresh session anyway.
  SessionResetPending.store(false, std::memory_order_release);
  if (failure) std::rethrow_exception(failure);
}

std::unique_ptr<TCRIOHandler> TTDSProtocol::NewIOHandler(const std::string& Name) {
  return TCRIOHandlerUtils::CreateHandler(Name, nullptr);
}

void TTDSProtocol::SetInternalIOHandler(TCRIOHandler& Outer, TCRIOHandler& Inner) {
  Outer.SetInternalIOHandler(&Inner);
}

std::unique_ptr<TCRVio> TTDSProtocol::NewHttpVio(TCRIOHandler* Handler, const std::string& Host, int32_t Port) {
  return std::make_unique<TCRVioHttp>(Handler, *HttpOptions, ProxyOptions.get(), Host, Port, IPVersion);
}

std::unique_ptr<TCRVio> TTDSProtocol::NewTcpVio(const std::string& Host, int32_t Port) {
  return std::make_unique<TCRVioTcp>(ProxyOptions.get(), std::string(), Host, Port, IPVersion);
}

void TTDSProtocol::CreateVio(const std::string& Host, int32_t Port) {
  Broken.store(false, std::memory_order_release);
  if (SSLOptions->Enabled || SSHOptions->Enabled) {
    if (IOHandler) throw EAssertionFailed("The transport handler already exists");
    std::unique_ptr<TCRIOHandler> outer = NewIOHandler(SSLOptions->Enabled ? "ssl" : "ssh");
    std::unique_ptr<TCRIOHandler> inner;
    if (SSLOptions->Enabled && SSHOptions->Enabled) {
      inner = NewIOHandler("ssh");
      SetInternalIOHandler(*outer, *inner);
    }
    auto vio = std::make_unique<TCRVioHandler>(Host, Port, outer.get(), HttpOptions.get(), ProxyOptions.get(),
                                               SSLOptions.get(), SSHOptions.get(), IPVersion);
    Vio.reset();
    InnerIOHandler = std::move(inner);
    IOHandler = std::move(outer);
    Vio = std::move(vio);
    return;
  }
  if (HttpOptions->Enabled) {
    if (IOHandler) throw EAssertionFailed("The transport handler already exists");
    // TLS is only for an https script; a plain http one talks TCP, so it
    // works without a TLS engine.
    std::unique_ptr<TCRIOHandler> handler;
    if (TCRVioHttp::IsSecureScriptAddress(HttpOptions->Url)) handler = NewIOHandler("ssl");
    std::unique_ptr<TCRVio> vio = NewHttpVio(handler.get(), Host, Port);
    Vio.reset();
    IOHandler = std::move(handler);
    Vio = std::move(vio);
    return;
  }
  Vio = NewTcpVio(Host, Port);
}

void TTDSProtocol::SetConnectionTimeout(int32_t Seconds) {
  if (Vio) Vio->SetTimeout(Seconds);
}

void TTDSProtocol::SetCommandTimeout(int32_t Seconds) {
  if (Vio) Vio->SetReceiveTimeout(Seconds);
}

void TTDSProtocol::SetCodePage(int32_t ACodePage) {
  CodePage = ACodePage;
  CodePageEncoding = &Encoding::GetEncoding(ACodePage < 1 ? 1252 : ACodePage);
}

void TTDSProtocol::NotifyConnectionError(int32_t ErrorCode, const std::string& Message, TObject* Owner) {
  if (OnConnectionError) OnConnectionError(ErrorCode, Message, Owner);
}

void TTDSProtocol::RaiseTransportError() {
  MarkBroken();
  if (!Vio || Vio->GetLastErrorCode() == 0) throw SocketException(tdsmsg::SGracefullyClosed, -1);
  throw SocketException(Vio->GetLastError(), Vio->GetLastErrorCode());
}

void TTDSProtocol::RaiseFramingError(const std::string& Message) {
  MarkBroken();
  throw SocketException(Message, -1);
}

void TTDSProtocol::RaiseSMPError(const std::exception_ptr& Failure) {
  MarkBroken();
  try {
    std::rethrow_exception(Failure);
  } catch (const SocketException&) {
    throw;
  } catch (const Exception& e) {
    if (Vio && Vio->GetLastErrorCode() != 0) throw SocketException(Vio->GetLastError(), Vio->GetLastErrorCode());
    // A protocol violation of the peer keeps its own message: "closed by
    // server" would send the user looking in the wrong place.
    throw SocketException(e.Message(), -1);
  }
}

TSMPSessionInfoRef TTDSProtocol::ClaimSMPSession(const void*, const TSMPSessionInfoRef&) {
  throw EAssertionFailed("This protocol has no session multiplexing");
}

void TTDSProtocol::ReleaseSMPSession(const void* Owner, const TSMPSessionInfoRef& Session) noexcept {
  std::lock_guard<TCriticalSection> guard(SMPInfoLock);
  if (Session && Session->Owner == Owner) Session->Owner = nullptr;
}

void TTDSProtocol::CloseSMP() noexcept {
  {
    std::lock_guard<TCriticalSection> guard(SMPInfoLock);
    for (auto& info : SMPSessions) info->Closed = true;
    SMPSessions.clear();
  }
  if (SMP) {
    if (!IsBroken()) SMP->CloseAll();
    SMP.reset();
  }
}

void TTDSProtocol::CheckNotBroken() const {
  if (IsBroken()) throw SocketException(tdsmsg::SConnectionBroken, -1);
}

void TTDSProtocol::WritePackets(uint8_t Type, uint8_t Status, TTDSWriteMemoryStream& Stream, int32_t SessionID) {
  if (Stream.GetSize() < TDS_HEADER_SIZE) throw EAssertionFailed("The request has no packet header area");
  CheckNotBroken();
  const int32_t packetSize = GetPacketSize();
  const int32_t maxBody = packetSize - TDS_HEADER_SIZE;
  if (maxBody <= 0) throw Exception(tdsmsg::SPacketSizeExceeds);
  uint8_t* buf = Stream.GetBuffer();
  int32_t remaining = Stream.GetSize() - TDS_HEADER_SIZE;
  int32_t offset = 0;
  uint8_t packetId = 1;
  // The reset travels on the first packet of a request the server runs.
  const bool resets = (Type == TDS_PKT_SQLBATCH || Type == TDS_PKT_RPC || Type == TDS_PKT_TRANSMGR) &&
                      SessionResetPending.exchange(false, std::memory_order_acq_rel);
  do {
    int32_t chunk, length;
    uint8_t status = packetId == 1 && resets ? static_cast<uint8_t>(Status | TDS_STATUS_RESETCONNECTION) : Status;
    if (maxBody < remaining) {
      chunk = maxBody;
      length = packetSize;
    } else {
      chunk = remaining;
      length = remaining + TDS_HEADER_SIZE;
      status = static_cast<uint8_t>(status | TDS_STATUS_EOM);
    }
    uint8_t* h = buf + offset;
    h[0] = Type;
    h[1] = status;
    h[2] = static_cast<uint8_t>(length >> 8);
    h[3] = static_cast<uint8_t>(length);
    h[4] = 0;
    h[5] = 0;
    h[6] = packetId;
    h[7] = 0;
    if (!Vio) throw SocketException(tdsmsg::SGracefullyClosed, -1);
    int32_t written;
    if (SMP && SessionID != -1) {
      try {
        SMP->Write(static_cast<uint16_t>(SessionID), buf, offset, chunk + TDS_HEADER_SIZE);
      } catch (...) {
        RaiseSMPError(std::current_exception());
      }
      written = chunk + TDS_HEADER_SIZE;
    } else try {
      written = Write(buf, offset, chunk + TDS_HEADER_SIZE);
    } catch (...) {
      MarkBroken();
      throw;
    }
    if (written < chunk + TDS_HEADER_SIZE) {
      // Part of a request may have gone out: the session cannot go on.
      MarkBroken();
      throw SocketException(Vio->GetLastError(), Vio->GetLastErrorCode());
    }
    ++packetId;
    offset += chunk;
    remaining -= chunk;
  } while (remaining > 0);
  LastRequestType.store(Type, std::memory_order_release);
  SetResponseComplete(false);
}

int32_t TTDSProtocol::ReadBytes(uint8_t* Buffer, int32_t Offset, int32_t Count, int32_t SessionID) {
  CheckNotBroken();
  int32_t n = 0;
  if (SMP && SessionID != -1) {
    try {
      n = SMP->Read(static_cast<uint16_t>(SessionID), Buffer, Offset, Count);
    } catch (...) {
      RaiseSMPError(std::current_exception());
    }
  } else try {
    n = Read(Buffer, Offset, Count);
  } catch (...) {
    MarkBroken();
    throw;
  }
  if (n <= 0) RaiseTransportError();
  return n;
}

void TTDSProtocol::ReadPacketHeader(uint8_t& Type, int32_t& BodyLength, bool& EndOfMessage, int32_t SessionID) {
  try {
    uint8_t h[TDS_HEADER_SIZE];
    int32_t got = 0;
    while (got < TDS_HEADER_SIZE) got += ReadBytes(h, got, TDS_HEADER_SIZE - got, SessionID);
    Type = h[0];
    EndOfMessage = (h[1] & TDS_STATUS_EOM) != 0;
    const int32_t length = (h[2] << 8) | h[3];
    const int32_t packetSize = GetPacketSize();
    // The last packet of a reply is bounded by the session's size too,
    // except for the replies to PRELOGIN and LOGIN7 (they may come in the
    // server's own default size, before the size is agreed). TDS 7.2
    // servers may send longer packets.
    const uint8_t request = LastRequestType.load(std::memory_order_acquire);
    const bool login = request == TDS_PKT_PRELOGIN || request == TDS_PKT_LOGIN7 || request == TDS_PKT_SSPI;
    const bool bounded = GetTDSVersion() > TDS_VERSION_72 && (!EndOfMessage || !login);
    // A refused header leaves the rest of its packet, and of the reply, on
    // the socket: the connection cannot be used again.
    if (length < TDS_HEADER_SIZE || packetSize < 512 || packetSize > 32767 || (bounded && length > packetSize))
      RaiseFramingError(tdsmsg::SPacketSizeExceeds);
    BodyLength = length - TDS_HEADER_SIZE;
    if (BodyLength == 0) SetResponseComplete(EndOfMessage);
  } catch (...) {
    SetResponseComplete(true);
    throw;
  }
}

void TTDSProtocol::ReadPacketBody(uint8_t* Buffer, int32_t Count, bool EndOfMessage, int32_t SessionID) {
  try {
    int32_t got = 0;
    while (got < Count) got += ReadBytes(Buffer, got, Count - got, SessionID);
    SetResponseComplete(EndOfMessage);
  } catch (...) {
    SetResponseComplete(true);
    throw;
  }
}

// ---------------------------------------------------------------------------
// TTDS7Protocol

TTDS7Protocol::TTDS7Protocol() : Context(std::make_unique<TTDS7CommandContext>(this)) {
  SetTDSVersion(TDS_VERSION_74);
}

TTDS7Protocol::~TTDS7Protocol() {
  ShutdownReader();
  SMP.reset();
  DropTLS();
  Context.reset();
}

TSMPSessionInfoRef TTDS7Protocol::GetSMPSession() {
  if (!SMP)
    SMP = std::make_unique<TSMPProtocol>(
        [this](const uint8_t* Buffer, int32_t Offset, int32_t Count) { return Write(Buffer, Offset, Count); },
        [this](uint8_t* Buffer, int32_t Offset, int32_t Count) { return Read(Buffer, Offset, Count); });
  // A session that ended (the server's FIN) is not handed out again.
  std::erase_if(SMPSessions, [this](const TSMPSessionInfoRef& info) {
    if (SMP->IsEstablished(static_cast<uint16_t>(info->SID))) return false;
    info->Closed = true;
    return true;
  });
  for (auto& info : SMPSessions)
    if (info->IsFree.load(std::memory_order_acquire)) return info;
  auto info = std::make_shared<TSMPSessionInfo>(SMP->CreateSession());
  SMPSessions.push_back(info);
  return info;
}

TSMPSessionInfoRef TTDS7Protocol::ClaimSMPSession(const void* Owner, const TSMPSessionInfoRef& Kept) {
  std::lock_guard<TCriticalSection> guard(SMPInfoLock);
  TSMPSessionInfoRef s = Kept;
  // A kept session another context has taken since (its reply may be
  // unread) is not this context's any more.
  if (!s || s->Closed || (s->Owner != Owner && (s->Owner != nullptr || !s->IsFree.load(std::memory_order_acquire)))) {
    try {
      s = GetSMPSession();
    } catch (...) {
      RaiseSMPError(std::current_exception());
    }
  }
  s->Owner = Owner;
  s->IsFree.store(false, std::memory_order_release);
  return s;
}

void TTDS7Protocol::UnprepareHandle(int32_t Handle) { Context->ExecutePrepared(15, Handle); }

void TTDS7Protocol::ReleaseHandles() {
  // The handles of a broken session went with it.
  if (IsBroken()) ReleasedHandles.clear();
  if (!IsReadyForRequest() || !HasReleasedHandles()) return;
  std::vector<int32_t> handles;
  handles.swap(ReleasedHandles);
  for (int32_t h : handles) UnprepareHandle(h);
}

}  // namespace tavrin
