// The secure socket over its transport (writes until every byte left,
// reads of what one receive brings, the transport's read-ahead bytes
// first, the TCP-only operations) and the socket controller's
// background reception: one asynchronous read at a time into the record
// message, the records processed on the receive thread, and the
// close_notify rules.
#include "tls/secure_socket.h"

#include <sys/socket.h>

#include "base/kq_errors.h"
#include "base/net_exceptions.h"
#include "base/rtl_exception.h"
#include "tls/tls_messages.h"
#include "vio/vio_http.h"
#include "vio/vio_tcp.h"

namespace tavrin {

// ---------------------------------------------------------------------------
// TSecureSocketController

TSecureSocketController::TSecureSocketController(TKqSecurityOptions& Options,
                                                 THandshakeLayerClass HandshakeLayerClass, TCRVio& Vio)
    : TSecureController(Options, HandshakeLayerClass), Transport(Vio) {}

// The callback holds a bare pointer to this object and uses Stopping and Transport, so the reads
// are taken back here, while those members still exist.
TSecureSocketController::~TSecureSocketController() { StopReading(); }

void TSecureSocketController::StopReading() {
  // The flag goes up before the first disarm: a running callback then either sees it and starts
  // nothing, or has already started a read for the second disarm. It stays set, so further
  // reception needs it cleared.
  Stopping.store(true, std::memory_order_release);
  // The first disarm waits for a running callback, which may have armed
  // the next read before it saw Stopping; the second takes that one back.
  Transport.SetAsyncReceiveActive(false);
  Transport.SetAsyncReceiveActive(false);
}

void TSecureSocketController::RestartHandshake() {
  if (Options().StartBackgroundReceive) {
    StopReading();
    // ReadCompleted starts no further read while Stopping is set. Left set, background reception
    // after the new handshake would end with its first read.
    Stopping.store(false, std::memory_order_release);
  }
  TSecureController::RestartHandshake();
}

void TSecureSocketController::Connect() {
  try {
    TSecureController::Connect();
    // Started only after the handshake call has returned without an exception; from here each
    // completed read starts the next.
    if (Options().StartBackgroundReceive) StartRead();
  } catch (const Exception& e) {
    CloseWithError(&e);
    throw;
  }
}

void TSecureSocketController::StartRead() {
  TRecordMessage& m = Incoming();
  // Room is made before Data and WritePos are taken, so the read gets the buffer as it stands
  // afterwards. WritePos moves only in ReadCompleted, once the number of bytes is known.
  m.EnsureFree(kBackgroundReadSize);
  Transport.BeginRead(m.Data, m.WritePos, kBackgroundReadSize, nullptr,
                      TAsyncCallback::Bind<&TSecureSocketController::ReadCompleted>(this));
}

// Finishes one read: the bytes are added to the record message, the complete step of processing
// runs, and only then is another read started, so reading and processing never use the message at
// once. A read that brings nothing closes the controller without an error.
void TSecureSocketController::ReadCompleted(TAsyncResult* Result) {
  try {
    const int32_t n = Transport.EndRead(Result);
    if (n <= 0) {
      CloseWithError(nullptr);
      return;
    }
    TRecordMessage& m = Incoming();
    m.WritePos += n;
    const TKqSSLStatus status = ProcessIncoming();
    if (status == ssShuttedDown) {
      if (!Options().DisableCloseSocketOnShutdownAlert) CloseWithError(nullptr);
      if (GetClosed()) return;
      // Reached only if the controller is still open after close_notify. Bytes left in the message
      // then came after it: with WritePos 80 and ReadPos 50, 30 bytes remain, and the handler
      // below closes with this error.
      if (m.WritePos > m.ReadPos) throw EKqError(seDataSentAfterShutdown);
      // Nothing follows a close_notify: the socket stays open for the
      // owner, unread.
      Transport.SetAsyncReceiveActive(false);
      return;
    }
    if (!GetClosed() && !Stopping.load(std::memory_order_acquire)) StartRead();
  } catch (const EKqError& e) {
    // A fatal alert has already closed the connection, without an error.
    KeepAlertError(e);
    CloseWithError(&e);
  } catch (const Exception& e) {
    CloseWithError(&e);
  } catch (const std::exception& e) {
    // CloseWithError is given an Exception, so a standard exception is wrapped first, keeping its
    // text.
    const Exception wrapped(e.what());
    CloseWithError(&wrapped);
  }
}

// ---------------------------------------------------------------------------
// TSecureSocket

namespace {

std::unique_ptr<TCRVio> MakeTransport(const THttpOptions* HttpOptions, const TProxyOptions* ProxyOptions,
                                      const std::string& UserAgent, const std::string& HostName, int32_t Port,
                                      TIPVersion IPVersion) {
  // Options that are given but not enabled still lead to a TCP transport. UserAgent is passed to
  // the TCP transport only.
  if (HttpOptions && HttpOptions->Enabled)
    return std::make_unique<TCRVioHttp>(nullptr, *HttpOptions, ProxyOptions, HostName, Port, IPVersion, vfSecure);
  return std::make_unique<TCRVioTcp>(ProxyOptions, UserAgent, HostName, Port, IPVersion, vfSecure);
}

}  // namespace

TSecureSocket::TSecureSocket(TCRVio* Vio, bool OwnsVio) : Transport(Vio) {
  if (!Vio) throw EAssertionFailed("TSecureSocket: no transport");
  // Ownership is taken only after the null check. Transport is the pointer used everywhere else;
  // OwnedVio just decides who deletes it.
  if (OwnsVio) OwnedVio.reset(Vio);
}

// The delegated constructor is told false because the parameter still owns the transport: if it
// throws, the parameter frees it, and there are never two owners. Ownership moves over once it has
// succeeded.
TSecureSocket::TSecureSocket(std::unique_ptr<TCRVio> Vio) : TSecureSocket(Vio.get(), false) {
  OwnedVio = std::move(Vio);
}

TSecureSocket::TSecureSocket(const THttpOptions* HttpOptions, const TProxyOptions* ProxyOptions,
                             const std::string& UserAgent, const std::string& HostName, int32_t Port,
                             TIPVersion IPVersion, bool BackgroundReceive)
    : TSecureSocket(MakeTransport(HttpOptions, ProxyOptions, UserAgent, HostName, Port, IPVersion)) {
  Options().WaitForReceivedData = BackgroundReceive;
  Options().StartBackgroundReceive = BackgroundReceive;
}

std::unique_ptr<TSecureSocket> TSecureSocket::CreateForVio(TCRVio* Vio, bool OwnsVio) {
  // The constructor is private, so make_unique could not call it. Without OwnsVio the caller must
  // keep Vio alive longer than the socket, whose destructor closes it all the same.
  return std::unique_ptr<TSecureSocket>(new TSecureSocket(Vio, OwnsVio));
}

TSecureSocket::~TSecureSocket() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot raise; the failure was recorded by Close.
  }
  // The receive thread may still run the controller's callback: it ends
  // before the controller goes.
  try {
    Transport->Close();
  } catch (...) {
  }
  Transport->WaitForReceiveThreadDone();
  // Freed here, not left to the base destructor, which runs after OwnedVio is gone: the
  // controller's own destructor still calls the transport to take back its read.
  FreeController();
  OwnedVio.reset();
}

TCRVioTcp* TSecureSocket::Tcp() noexcept { return dynamic_cast<TCRVioTcp*>(Transport); }

std::unique_ptr<Exception> TSecureSocket::TransportError() {
  const std::string message = Transport->GetLastError();
  // The text alone decides whether there is a failure; the code is not looked at when the message
  // is empty.
  if (message.empty()) return nullptr;
  return std::make_unique<SocketException>(message, Transport->GetLastErrorCode());
}

void TSecureSocket::SetTimeout(int32_t Seconds) {
  const int32_t before = GetTimeoutSeconds();
  TCustomSecureConnection::SetTimeout(Seconds);
  // Comparing before and after leaves the transport alone when the base's value did not change:
  // setting 30 over 30 does nothing, 60 over 30 passes 60 on.
  if (GetTimeoutSeconds() != before) Transport->SetTimeout(Seconds);
}

void TSecureSocket::StartSecure() {
  // From now on the controller's reads take the socket's bytes.
  Transport->SetAsyncReceiveActive(false);
  TCustomSecureConnection::StartSecure();
}

void TSecureSocket::SetOnDataReceived(TNotifyEvent Event) {
  if (Controller()) {
    TCustomSecureConnection::SetOnDataReceived(Event);
    return;
  }
  // Kept so that Connect can start the receive thread when the transport was not open here. A null
  // event turns reception off whether or not the transport is open.
  OnDataReceived = Event;
  Transport->SetOnAsyncReceive(Event);
  // A receive thread on a transport that is not open would fail at once
  // and close it for good: it starts with the connection instead.
  if (!Event || Transport->GetConnected()) Transport->SetAsyncReceiveActive(static_cast<bool>(Event));
}

TNotifyEvent TSecureSocket::GetOnClose() { return Transport->GetOnClose(); }

void TSecureSocket::SetOnClose(TNotifyEvent Event) { Transport->SetOnClose(Event); }

std::unique_ptr<TSecureController> TSecureSocket::CreateController(THandshakeLayerClass HandshakeLayerClass) {
  return std::make_unique<TSecureSocketController>(Options(), HandshakeLayerClass, *Transport);
}

void TSecureSocket::SendDataToTarget(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  // One Write may take only part: of 1000 bytes it may take 600, and the next turn sends the
  // remaining 400 from the moved offset. A result of 0 or less raises, as looping on it might
  // never end.
  while (Count > 0) {
    const int32_t n = Transport->Write(Buffer, Offset, Count);
    if (n <= 0) {
      if (std::unique_ptr<Exception> error = TransportError()) RaiseKqException(*error);
      throw EKqError(seCannotWriteSocketData);
    }
    Offset += n;
    Count -= n;
  }
}

void TSecureSocket::ControllerClosed(TSecureController&) { Transport->Close(); }

int32_t TSecureSocket::ReceiveDataFromSource(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  const int32_t n = Transport->ReadSome(Buffer, Offset, Count);
  // Nothing read is an error only if the transport has recorded one; otherwise the 0 or negative
  // count goes back to the caller to interpret.
  if (n <= 0)
    if (std::unique_ptr<Exception> error = TransportError()) RaiseKqException(*error);
  return n;
}

int32_t TSecureSocket::GetAvailable() {
  if (GetIsSecure()) return TCustomSecureConnection::GetAvailable();
  // For a plain connection this is a yes or no, not a byte count: 500 waiting bytes still give 1.
  // Read-ahead bytes are asked for first because they have already left the socket; the wait of 0
  // only polls.
  return Transport->GetConnected() && (Transport->HasBufferedData() || Transport->WaitForData(0)) ? 1 : 0;
}

bool TSecureSocket::GetConnected() { return Transport->GetConnected(); }

bool TSecureSocket::HasData() {
  if (Controller()) return TCustomSecureConnection::HasData();
  // True here means the connection is open, not that a byte is waiting.
  return Transport->GetConnected();
}

void TSecureSocket::Connect(TKqCancellationToken* CancellationToken) {
  FreeController();
  ClearLastError();
  // Cancelling closes the transport, which is how a Connect in progress on another thread is
  // broken off.
  const TKqCallback abort = KqMethodCallback<&TCRVio::Close>(Transport);
  if (CancellationToken) CancellationToken->Register(abort);
  try {
    Transport->Connect();
  } catch (...) {
    if (CancellationToken) CancellationToken->Unregister(abort);
    // A cancelled Connect fails with some transport error; this raises the cancellation in its
    // place, and only without one does the original error go on.
    if (CancellationToken) CancellationToken->ThrowIfCancellationRequested();
    throw;
  }
  if (CancellationToken) {
    // Unregistered first, so a later cancel cannot close the connection just made; one that
    // arrived during Connect still raises on the next line.
    CancellationToken->Unregister(abort);
    CancellationToken->ThrowIfCancellationRequested();
  }
  if (GetIsSecure())
    StartSecure();
  else if (OnDataReceived)
    Transport->SetAsyncReceiveActive(true);
}

bool TSecureSocket::WaitForData(int32_t Timeout) {
  if (GetIsSecure()) return TCustomSecureConnection::WaitForData(Timeout);
  // Without the first test, a wait on the socket could run its full timeout while read-ahead bytes
  // lie in memory.
  return Transport->HasBufferedData() || Transport->WaitForData(Timeout);
}

void TSecureSocket::Shutdown() {
  if (GetIsSecure()) {
    TCustomSecureConnection::Shutdown();
    return;
  }
  try {
    if (TCRVioTcp* tcp = Tcp(); tcp && tcp->GetConnected()) tcp->Shutdown(SHUT_RDWR);
  } catch (...) {
    // As the secure shutdown: a courtesy to the peer, never a failure.
  }
}

void TSecureSocket::Close() {
  // Cleared first, so an error found afterwards belongs to this close and not to an earlier
  // operation.
  ClearLastError();
  Recorded([&] {
    if (TSecureController* c = Controller())
      c->Close();
    else
      Transport->Close();
  });
}

const Exception* TSecureSocket::GetLastError() {
  const Exception* error = TCustomSecureConnection::GetLastError();
  if (error || GetIsSecure()) return error;
  // The transport's error is stored in the connection, so the returned pointer refers to an object
  // that outlives this call.
  if (std::unique_ptr<Exception> transport = TransportError()) SetLastError(std::move(transport));
  return TCustomSecureConnection::GetLastError();
}

void TSecureSocket::Bind(const std::string& Address) {
  if (TCRVioTcp* tcp = Tcp()) {
    tcp->SetBindAddress(Address);
    tcp->Bind();
  }
}

bool TSecureSocket::SetSocketOption(int32_t Level, int32_t Option, int32_t Value) {
  TCRVioTcp* tcp = Tcp();
  // False covers both a transport that is not TCP and an option the socket refused; 0 is the
  // success result.
  return tcp && tcp->SetSocketOption(Level, Option, Value) == 0;
}

std::string TSecureSocket::LocalAddress() {
  TCRVioTcp* tcp = Tcp();
  return tcp ? tcp->GetLocalAddress() : std::string();
}

int32_t TSecureSocket::LocalPort() {
  TCRVioTcp* tcp = Tcp();
  return tcp ? tcp->GetLocalPort() : 0;
}

std::string TSecureSocket::RemoteAddress() {
  TCRVioTcp* tcp = Tcp();
  return tcp ? tcp->GetRemoteAddress() : std::string();
}

int32_t TSecureSocket::RemotePort() {
  TCRVioTcp* tcp = Tcp();
  return tcp ? tcp->GetRemotePort() : 0;
}

}  // namespace tavrin
