// The secure library's TCP connection and listening server thread. The
// connection forwards each operation to its socket and chains the socket's
// close notification; the server thread runs the accept loop, reporting
// accept failures without ending.
#include "vio/kq_tcp_connection.h"

#include <exception>
#include <utility>

#include "base/kq_errors.h"
#include "base/thread_exception_report.h"

namespace tavrin {

// ---------------------------------------------------------------------------
// TKqTCPConnection

TIntfPtr<IKqTCPConnection> TKqTCPConnection::Create() {
  auto vio = std::make_unique<TCRVioTcp>(vfSecure);
  // The raw pointer is taken first: argument order is unspecified, so get() beside std::move(vio)
  // in the call below could already yield null.
  TCRVioTcp* raw = vio.get();
  return TIntfPtr<IKqTCPConnection>(new TKqTCPConnection(raw, std::move(vio)));
}

TIntfPtr<IKqTCPConnection> TKqTCPConnection::CreateFromVio(TCRVioTcp* Vio, bool OwnsVio) {
  if (!Vio) throw EKqError(seInvalidInputArgs);
  // Ownership is taken before new, so a failed allocation or a throwing constructor still frees
  // the socket. For a caller's socket it is null, while Vio is set either way.
  std::unique_ptr<TCRVioTcp> owned(OwnsVio ? Vio : nullptr);
  return TIntfPtr<IKqTCPConnection>(new TKqTCPConnection(Vio, std::move(owned)));
}

TKqTCPConnection::TKqTCPConnection(TCRVioTcp* AVio, std::unique_ptr<TCRVioTcp> AOwnedVio)
    : OwnedVio(std::move(AOwnedVio)), Vio(AVio) {
  // The earlier handler is read before our own goes in; in the other order PreviousOnClose would
  // hold DoVioClose, which would then call itself without end.
  PreviousOnClose = Vio->GetOnClose();
  Vio->SetOnClose(OwnHandler());
}

// A caller's socket must still exist here, because it is asked for its handler. Connections
// stacked on one socket have to go in reverse order of creation, as the later one holds the
// earlier one's handler in PreviousOnClose.
TKqTCPConnection::~TKqTCPConnection() {
  // The socket may outlive this object (and an owned one closes as it is
  // freed below): from now on its close reaches only the earlier handler.
  if (Vio->GetOnClose() == OwnHandler()) Vio->SetOnClose(PreviousOnClose);
}

// An exception from OnClose is held until PreviousOnClose has run. If both raise, the one from
// PreviousOnClose leaves and the held one is dropped.
void TKqTCPConnection::DoVioClose(TObject* Sender) {
  std::exception_ptr failure;
  try {
    if (OnClose) OnClose(this);
  } catch (...) {
    failure = std::current_exception();
  }
  if (PreviousOnClose) PreviousOnClose(Sender);
  if (failure) std::rethrow_exception(failure);
}

namespace {
// With Size 4, counts 0 to 4 pass; -1 and 5 raise seInvalidInputArgs before the socket is touched.
void CheckBufferCount(size_t Size, int32_t Count) {
  if (Count < 0 || static_cast<size_t>(Count) > Size) throw EKqError(seInvalidInputArgs);
}
}  // namespace

void TKqTCPConnection::Bind() { Vio->Bind(); }
void TKqTCPConnection::Connect() { Vio->Connect(); }
void TKqTCPConnection::Close() { Vio->Close(); }
bool TKqTCPConnection::GetIsClosed() { return !Vio->GetConnected(); }

int32_t TKqTCPConnection::ReadNoWait(TBytes& Buffer, int32_t Count) {
  CheckBufferCount(Buffer.size(), Count);
  return Vio->ReadNoWait(Buffer.data(), 0, Count);
}

int32_t TKqTCPConnection::Write(const TBytes& Buffer, int32_t Count) {
  CheckBufferCount(Buffer.size(), Count);
  return Vio->Write(Buffer.data(), 0, Count);
}

bool TKqTCPConnection::WaitForData(int32_t Timeout) { return Vio->WaitForData(Timeout); }
std::string TKqTCPConnection::GetLocalAddress() { return Vio->GetLocalAddress(); }
int32_t TKqTCPConnection::GetLocalPort() { return Vio->GetLocalPort(); }
std::string TKqTCPConnection::GetRemoteAddress() { return Vio->GetRemoteAddress(); }
int32_t TKqTCPConnection::GetRemotePort() { return Vio->GetRemotePort(); }
std::string TKqTCPConnection::GetLastErrorMessage() { return Vio->GetLastError(); }
int32_t TKqTCPConnection::GetLastErrorCode() { return Vio->GetLastErrorCode(); }
TSockAddr TKqTCPConnection::GetLocalSockAddr() { return Vio->GetLocalSockAddr(); }
TSockAddr TKqTCPConnection::GetRemoteSockAddr() { return Vio->GetRemoteSockAddr(); }
std::string TKqTCPConnection::GetBindAddress() { return Vio->GetBindAddress(); }
void TKqTCPConnection::SetBindAddress(const std::string& Value) { Vio->SetBindAddress(Value); }
std::string TKqTCPConnection::GetHost() { return Vio->GetHost(); }
void TKqTCPConnection::SetHost(const std::string& Value) { Vio->SetHost(Value); }
int32_t TKqTCPConnection::GetPort() { return Vio->GetPort(); }
void TKqTCPConnection::SetPort(int32_t Value) { Vio->SetPort(Value); }
TIPVersion TKqTCPConnection::GetIPVersion() { return Vio->GetIPVersion(); }
void TKqTCPConnection::SetIPVersion(TIPVersion Value) { Vio->SetIPVersion(Value); }
int32_t TKqTCPConnection::GetConnectionTimeout() { return Vio->GetConnectionTimeout(); }
void TKqTCPConnection::SetConnectionTimeout(int32_t Value) { Vio->SetConnectionTimeout(Value); }
int32_t TKqTCPConnection::GetSendTimeout() { return Vio->GetSendTimeout(); }
void TKqTCPConnection::SetSendTimeout(int32_t Value) { Vio->SetSendTimeout(Value); }
int32_t TKqTCPConnection::GetReceiveTimeout() { return Vio->GetReceiveTimeout(); }
void TKqTCPConnection::SetReceiveTimeout(int32_t Value) { Vio->SetReceiveTimeout(Value); }
bool TKqTCPConnection::GetConnected() { return Vio->GetConnected(); }
TCRVioTcp* TKqTCPConnection::GetVio() { return Vio; }
TNotifyEvent TKqTCPConnection::GetOnClose() { return OnClose; }
void TKqTCPConnection::SetOnClose(TNotifyEvent Value) { OnClose = Value; }

// ---------------------------------------------------------------------------
// TKqTCPServerThread

void TKqTCPServerThread::Create(std::unique_ptr<TKqTCPServerThread>& ThreadRef,
                                const TKqTCPServerThreadHandlers& Handlers, const std::string& Host, int32_t Port,
                                TIPVersion IPVersion, int32_t ReceiveTimeout, bool KeepAlive, int32_t Backlog,
                                int32_t MaxConnections) {
  // The constructor already starts the thread, but Execute blocks on StartEvent until ThreadRef is
  // set, so handlers can find the object through it. If the constructor throws, ThreadRef keeps
  // its old value.
  ThreadRef.reset(
      new TKqTCPServerThread(Handlers, Host, Port, IPVersion, ReceiveTimeout, KeepAlive, Backlog, MaxConnections));
  ThreadRef->StartEvent.SetEvent();
}

TKqTCPServerThread::TKqTCPServerThread(const TKqTCPServerThreadHandlers& AHandlers, const std::string& Host,
                                       int32_t Port, TIPVersion IPVersion, int32_t ReceiveTimeout, bool KeepAlive,
                                       int32_t Backlog, int32_t AMaxConnections)
    : Handlers(AHandlers), MaxConnections(AMaxConnections), ListenVio(std::make_unique<TCRVioTcp>(vfSecure)) {
  ListenVio->SetBindAddress(Host);
  ListenVio->SetBindPort(Port);
  ListenVio->SetIPVersion(IPVersion);
  ListenVio->SetReceiveTimeout(ReceiveTimeout);
  // Runs on the creating thread with the settings applied and nothing bound yet, so the handler
  // can still adjust GetListenVio(). ThreadRef does not point to this object yet.
  if (Handlers.OnBeforeListen) Handlers.OnBeforeListen(this);
  ListenVio->Bind();
  if (ListenVio->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, KeepAlive ? 1 : 0) != 0) {
    // The code is fetched before Close, whose own socket calls could overwrite it.
    const int32_t code = SocketErrorCode();
    ListenVio->Close();
    throw SocketException(
        KqFormat(TcpMessages(vfSecure).SErrorOnSettingOptions, {SocketErrorMessage(code), code, code}), code);
  }
  ListenVio->Listen(Backlog);
  Start();
}

TKqTCPServerThread::~TKqTCPServerThread() {
  // Terminate goes first, so a thread released by the event skips its accept loop, and one woken
  // by Close takes the failed wait as its end, not as an accept error.
  Terminate();
  StartEvent.SetEvent();
  // An exception must not leave a destructor, and WaitFor has to run even when Close fails:
  // Execute uses the members that are freed next.
  try {
    ListenVio->Close();
  } catch (const std::exception& E) {
    ReportThreadException(E);
  }
  WaitFor();
}

bool TKqTCPServerThread::CheckStop() {
  // With MaxConnections 3, the check after the third accept returns true without asking
  // OnCheckStop.
  if (MaxConnections > 0 && GetAcceptedCount() >= MaxConnections) return true;
  bool stop = false;
  if (Handlers.OnCheckStop) Handlers.OnCheckStop(this, stop);
  return stop;
}

// A std::exception from the wait, the accept or OnAccept itself is handled below and the loop goes
// on. Anything else thrown, or an exception out of OnAcceptError, leaves through Execute and ends
// the thread.
void TKqTCPServerThread::AcceptOne() {
  try {
    if (!ListenVio->WaitForData(-1) || Terminated()) return;
    int64_t handle = -1;
    std::unique_ptr<TSockAddr> address;
    ListenVio->Accept(handle, address);
    // Counted before the socket is wrapped and handed over, so a connection whose OnAccept raises
    // still uses up one of MaxConnections.
    AcceptedCount.fetch_add(1, std::memory_order_acq_rel);
    std::unique_ptr<TCRVioTcp> vio = ListenVio->CopySocketOptions(handle, std::move(address));
    // Without a taker the connection is closed as vio goes out of scope.
    if (Handlers.OnAccept) Handlers.OnAccept(this, std::move(vio));
  } catch (const std::exception& E) {
    // A listener closed to stop this thread fails its wait or accept; that is
    // the way out, not an error.
    if (Terminated() || ListenVio->GetClosed()) return;
    if (Handlers.OnAcceptError)
      Handlers.OnAcceptError(this, E);
    else
      ReportThreadException(E);
  }
}

void TKqTCPServerThread::Execute() {
  StartEvent.WaitFor();
  try {
    // The inner try closes the listener and calls OnThreadStop on failure; the outer one sets
    // Stopped even when OnThreadStop raises.
    try {
      if (Handlers.OnThreadStart) Handlers.OnThreadStart(this);
      while (!Terminated() && !ListenVio->GetClosed() && !CheckStop()) AcceptOne();
      ListenVio->Close();
    } catch (...) {
      // A thread that cannot serve must not leave its port accepting.
      try {
        ListenVio->Close();
      } catch (const std::exception& E) {
        ReportThreadException(E);
      }
      if (Handlers.OnThreadStop) Handlers.OnThreadStop(this);
      throw;
    }
    // Stays outside the inner try, so an OnThreadStop that raises is not called a second time.
    if (Handlers.OnThreadStop) Handlers.OnThreadStop(this);
  } catch (...) {
    Stopped.store(true, std::memory_order_release);
    throw;
  }
  // The release store pairs with the acquire in GetStopped: whoever reads true also sees what this
  // thread wrote before.
  Stopped.store(true, std::memory_order_release);
}

}  // namespace tavrin
