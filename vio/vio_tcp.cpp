// The TCP transport: connecting (directly or through the connect thread),
// transfers, the server side, socket options and addresses. Proxy
// negotiation lives in proxy_connect.cpp.
// A bound socket that a later connect reuses is taken out of SocketHandle
// for the connect step, which owns it from then on: it is closed exactly once
// (by the step on failure, by the Vio after success).
// The main thread waits for the connect thread and for data serving the
// synchronise queue, so worker threads' Synchronize calls are not held up.
#include "vio/vio_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace tavrin {

namespace {

// Holds a replacement for the system's connect call for the whole process; null means ::connect.
std::atomic<TSocketConnectCall> ConnectCall{nullptr};

int SystemConnect(int Socket, const sockaddr* Address, socklen_t Length) {
  // Loaded once into a local, so a concurrent change back to null cannot slip in between the test
  // and the call.
  TSocketConnectCall call = ConnectCall.load(std::memory_order_acquire);
  if (call) return call(Socket, Address, Length);
  return ::connect(Socket, Address, Length);
}

}  // namespace

void SetSocketConnectCall(TSocketConnectCall Call) noexcept { ConnectCall.store(Call, std::memory_order_release); }

// ---------------------------------------------------------------------------
// TConnector: one timed connect on its own thread.

class TConnector final : public TThread {
 public:
  // ASocket passes into the connector's slot: -1 lets ConnectSocket create a socket, another value
  // is one that Bind made. AMessages is kept by reference, so the table must outlive the thread.
  TConnector(TCRVioTcp* AVio, std::string AHost, int32_t APort, TIPVersion AIPVersion, TCRConnectMode AMode,
             int64_t ASocket, const TVioTcpMessages& AMessages)
      : Vio(AVio),
        Host(std::move(AHost)),
        Port(APort),
        IPVersion(AIPVersion),
        ConnectMode(AMode),
        SocketHandle(ASocket),
        Messages(AMessages) {}
  // The wait belongs in this destructor: Host, Lock and the slot that Execute uses are gone by the
  // time the base destructor runs.
  ~TConnector() override { TerminateAndWait(); }

  TCRVioTcp* Vio;  // guarded by Lock; null once the result is handed over or given up
  // Lock order is this one first, then the Vio's SocketLock, as in Execute. Abort therefore
  // releases SocketLock before it takes this lock.
  TCriticalSection Lock;
  // Separate from the Vio's own flag, which the next TryConnect resets to false while a thread
  // that was given up must stay aborted.
  std::atomic<bool> Aborted{false};
  const std::string Host;
  const int32_t Port;
  const TIPVersion IPVersion;
  const TCRConnectMode ConnectMode;
  int64_t SocketHandle;  // guarded by Lock

 protected:
  // Runs the blocking connect without holding Lock, then settles under Lock who gets the result: a
  // Vio that is still waiting receives socket, address and error, otherwise the thread closes the
  // socket itself.
  void Execute() override {
    std::unique_ptr<TSockAddr> address;
    std::string error;
    int32_t code = 0;
    try {
      // The socket lives in SocketHandle (under Lock), where Abort finds it.
      TCRVioTcp::ConnectSocket(Host, Port, IPVersion, ConnectMode, Aborted, Lock, SocketHandle, address, error, code,
                               Messages);
    } catch (const std::exception& e) {
      // The code stays 0 here. A socket left in the slot is still handed over below, and
      // TryConnect closes it because the error text is not empty.
      error = e.what();
    }
    std::lock_guard<TCriticalSection> guard(Lock);
    const int64_t socket = SocketHandle;
    // Abort clears Vio under the same Lock, and the Vio's destructor calls Abort. A non-null
    // pointer therefore stays valid for this whole block, including the SetEvent call.
    if (Vio) {
      {
        std::lock_guard<TCriticalSection> g(Vio->SocketLock);
        Vio->SocketHandle.store(socket);
        Vio->RemoteSockAddr = std::move(address);
        Vio->SetLastError(error, code);
      }
      Vio->ConnectEvent.SetEvent();
      // Null now means "handed over": a later Abort joins this thread instead of passing it to the
      // reaper.
      Vio = nullptr;
    } else if (socket != -1) {
      CloseSocketHandle(socket);
    }
    SocketHandle = -1;
  }

 private:
  const TVioTcpMessages& Messages;
};

namespace {

// Joins connector threads that were given up while still connecting, once
// they end; the rest at process exit.
class TConnectorReaper {
 public:
  ~TConnectorReaper() {
    std::lock_guard<std::mutex> guard(Lock);
    for (auto& c : List) c->WaitFor();
  }
  // Finished threads are moved to a local list and joined after the lock is released, so neither
  // the wait nor a connector's destructor runs under it. Each call also clears out what ended
  // since the previous one.
  void Add(std::shared_ptr<TConnector> C) {
    std::vector<std::shared_ptr<TConnector>> done;
    {
      std::lock_guard<std::mutex> guard(Lock);
      for (auto it = List.begin(); it != List.end();) {
        if ((*it)->Finished()) {
          done.push_back(std::move(*it));
          it = List.erase(it);
        } else {
          ++it;
        }
      }
      List.push_back(std::move(C));
    }
    for (auto& c : done) c->WaitFor();
  }

 private:
  std::mutex Lock;
  std::vector<std::shared_ptr<TConnector>> List;
};

TConnectorReaper& Reaper() {
  static TConnectorReaper r;
  return r;
}

// The code is passed twice because the templates show it in decimal and in hexadecimal: 104 fills
// "%d($%X)" as 104($68).
std::string ErrorFormat(const char* Fmt, int32_t Code) { return KqFormat(Fmt, {SocketErrorMessage(Code), Code, Code}); }

}  // namespace

// ---------------------------------------------------------------------------
// TCRVioTcp

TCRVioTcp::TCRVioTcp(const TProxyOptions* AProxyOptions, const std::string& AUserAgent, const std::string& AHost,
                     int32_t APort, TIPVersion AIPVersion, TVioFamily Family)
    : TCRVioSocket(AHost, APort, AIPVersion, Family) {
  // Must come before the Assign below, since it creates the ProxyOptions object. A null
  // AProxyOptions leaves the defaults in place.
  InitTcpDefaults();
  UserAgent = AUserAgent;
  if (AProxyOptions) ProxyOptions->Assign(AProxyOptions);
}

TCRVioTcp::TCRVioTcp(TVioFamily Family) : TCRVioSocket(Family) { InitTcpDefaults(); }

TCRVioTcp::~TCRVioTcp() {
  // Comes first so that a thread still connecting loses its pointer to this object before any
  // member is destroyed.
  Abort();
  CloseOnDestroy();
  WipeString(SystemProxyPassword);
}

void TCRVioTcp::InitTcpDefaults() {
  ConnectMode = cmConnect;
  SocksServerVersion = 0;
  ProxyOptions = std::make_unique<TProxyOptions>();
}

// Works on its arguments alone, so the calling thread and TConnector can both run it. ASocket is a
// slot guarded by SlotLock: -1 on entry asks for a new socket. When the result is true the slot
// holds the connected or bound socket and SockAddr its address; when it is false the slot has been
// closed and set to -1.
bool TCRVioTcp::ConnectSocket(const std::string& AHost, int32_t APort, TIPVersion AIPVersion, TCRConnectMode Mode,
                              const std::atomic<bool>& AAborted, TCriticalSection& SlotLock, int64_t& ASocket,
                              std::unique_ptr<TSockAddr>& SockAddr, std::string& ErrorText, int32_t& ErrorCode,
                              const TVioTcpMessages& Msgs) {
  bool result = false;
  // Closing and setting -1 happen under one lock, so Abort cannot shut down a descriptor number
  // that the system has already given to something else.
  auto closeSlot = [&] {
    std::lock_guard<TCriticalSection> guard(SlotLock);
    if (ASocket != -1) CloseSocketHandle(ASocket);
    ASocket = -1;
  };
  std::unique_ptr<TResolvedAddress> rec;
  // The abort flag is first looked at after this call, so an abort during a slow name lookup takes
  // effect when the lookup returns. A bound socket passed in is closed on failure too.
  if (ResolveHost(AHost, AIPVersion, rec) != 0) {
    ErrorCode = SocketErrorCode();
    ErrorText = KqFormat(Msgs.SUnknownHost, {AHost, ErrorCode, ErrorCode});
    closeSlot();
    return false;
  }
  int64_t socket;
  {
    std::lock_guard<TCriticalSection> guard(SlotLock);
    socket = ASocket;
  }
  if (!AAborted.load() && socket == -1) {
    socket = CreateSocketHandle(rec->Family, SOCK_STREAM, IPPROTO_TCP);
    if (socket == -1) {
      ErrorCode = SocketErrorCode();
      ErrorText = ErrorFormat(Msgs.SCannotCreateSocket, ErrorCode);
    } else {
      SetSocketKeepAlive(socket, true);
      std::lock_guard<TCriticalSection> guard(SlotLock);
      // Published before the connect call blocks: this is where Abort finds the socket to wake it.
      ASocket = socket;
    }
  } else if (AAborted.load()) {
    ErrorText = Msgs.SSocketAborted;
  }
  if (socket != -1 && !AAborted.load()) {
    rec->SetPort(static_cast<uint16_t>(APort));
    int rc;
    const char* msg;
    if (Mode == cmConnect) {
      rc = SystemConnect(static_cast<int>(socket), rec->SockAddr(), static_cast<socklen_t>(rec->AddressLength));
      msg = Msgs.SCannotConnect;
    } else {
      // Lets a server bind its port again while old connections on it are still in the TIME_WAIT
      // state.
      int on = 1;
      (void)setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      rc = ::bind(static_cast<int>(socket), rec->SockAddr(), static_cast<socklen_t>(rec->AddressLength));
      msg = Msgs.SCannotBind;
    }
    if (rc != 0) {
      // Read straight after the failed call, before another system call can overwrite the error
      // number.
      ErrorCode = SocketErrorCode();
      ErrorText = KqFormat(msg, {AHost, SocketErrorMessage(ErrorCode), ErrorCode, ErrorCode});
    } else {
      result = true;
    }
  }
  // An abort that arrives just after a successful connect still counts as a failure; the socket is
  // closed and the aborted text is supplied because no error was recorded.
  if (!result || AAborted.load()) {
    if (result && ErrorText.empty()) ErrorText = Msgs.SSocketAborted;
    closeSlot();
    return false;
  }
  SockAddr = std::make_unique<TSockAddr>();
  // Copies just the family's length, 16 bytes for IPv4 or 28 for IPv6. In bind mode this is the
  // bound address, which TryConnect then keeps in RemoteSockAddr.
  std::memcpy(&SockAddr->Address, &rec->Address, static_cast<size_t>(rec->AddressLength));
  SockAddr->Length = static_cast<socklen_t>(rec->AddressLength);
  return true;
}

// Serves both Connect and TryBind, told apart by ConnectMode. Ends any earlier attempt, picks the
// target, runs ConnectSocket here or on a TConnector, then applies the options. An ordinary
// failure returns false with the last error set; a failed thread start or option setting is
// raised.
bool TCRVioTcp::TryConnect() {
  TCRVio::TryConnect();
  Abort();
  {
    std::lock_guard<TCriticalSection> guard(SocketLock);
    LocalSockAddr.reset();
    RemoteSockAddr.reset();
  }
  // CloseSocket leaves this flag set, so without the reset a Vio that was closed once could not
  // connect again.
  Aborted.store(false);
  ClearLastError();
  if (Host.empty()) Host = "localhost";
  UseSystemProxyCredentials = false;
  SystemProxyUsername.clear();
  WipeString(SystemProxyPassword);

  // 2: a caller that talks to the HTTP proxy itself.
  if (ProxyOptions->SocksVersion == svNoSocks && ProxyOptions->HttpProxyByCaller) ProxyOptions->Hostname.clear();

  // 3: the target.
  std::string host;
  int32_t port = 0;
  // Binding uses the local address and no proxy. Otherwise a system proxy comes first, then the
  // configured proxy, then Host itself. With Host db1:3306 and a configured proxy gate:1080 the
  // socket goes to gate:1080, and Connect negotiates the way to db1 afterwards.
  if (ConnectMode == cmBind) {
    host = BindAddress;
    port = BindPort;
  } else {
    bool system = false;
    // Connect reads this flag to decide on negotiation, so a value from an earlier attempt must
    // not survive.
    ProxyOptions->SystemProxyFound = false;
    if (ProxyOptions->UseSystemSettings) {
      TSystemProxy p;
      if (ProxyOptions->GetSystemProxy(p)) {
        system = true;
        host = p.Host;
        port = p.Port;
        if (!p.Username.empty()) {
          UseSystemProxyCredentials = true;
          SystemProxyUsername = p.Username;
          SystemProxyPassword = p.Password;
        }
      }
    }
    if (!system) {
      if (!ProxyOptions->Hostname.empty()) {
        host = ProxyOptions->Hostname;
        port = ProxyOptions->Port;
      } else {
        host = Host;
        port = Port;
      }
    }
  }

  // A socket that Bind made is reused; the connect step owns it now.
  int64_t socket;
  {
    std::lock_guard<TCriticalSection> guard(SocketLock);
    socket = SocketHandle.exchange(-1);
  }

  bool result = false;
  // Without a time-out the connect blocks the calling thread. The slot and its lock are local, so
  // Abort cannot wake this call; a close from another thread is noticed through Aborted once it
  // returns.
  if (ConnectionTimeout < 1) {
    std::unique_ptr<TSockAddr> address;
    std::string error;
    int32_t code = 0;
    TCriticalSection slotLock;
    result = ConnectSocket(host, port, IPVersion, ConnectMode, Aborted, slotLock, socket, address, error, code,
                           TcpMsgs());
    if (result) {
      // The flag is tested and the handle stored under the lock that CloseSocket uses: a close
      // either came before and is seen here, or comes later and finds the handle.
      std::lock_guard<TCriticalSection> guard(SocketLock);
      if (Aborted.load()) {  // closed from another thread meanwhile
        CloseSocketHandle(socket);
        error = TcpMsgs().SSocketAborted;
        result = false;
      } else {
        SocketHandle.store(socket);
        RemoteSockAddr = std::move(address);
      }
    }
    SetLastError(error, code);
  } else {
    // Abort also signals this event, so a leftover signal would end the wait below at once.
    ConnectEvent.ResetEvent();
    // Shared ownership keeps the connector alive for this function even when Abort on another
    // thread takes it out of the member.
    auto connector = std::make_shared<TConnector>(this, host, port, IPVersion, ConnectMode, socket, TcpMsgs());
    {
      std::lock_guard<TCriticalSection> guard(SocketLock);
      Connector = connector;
    }
    try {
      connector->Start();
    } catch (...) {
      {
        std::lock_guard<TCriticalSection> guard(SocketLock);
        Connector.reset();
      }
      // Execute never ran, so the bound socket given to the connector is closed here.
      CloseSocketHandle(socket);
      throw;
    }
    if (Aborted.load()) Abort();  // closed before the connector was published
    const int64_t wait = static_cast<int64_t>(ConnectionTimeout) * 1000;
    // The product is computed in 64 bits and capped: 15 seconds give 15000, while 3000000 seconds
    // would give 3000000000 and become 2147483647.
    const uint32_t waitMs = wait > INT32_MAX ? static_cast<uint32_t>(INT32_MAX) : static_cast<uint32_t>(wait);
    std::string waitError;
    if (WaitForConnect(*connector, waitMs, waitError)) {
      // A signal means the attempt ended, not that it succeeded, since Abort signals too. Success
      // needs an empty error and a stored handle.
      result = GetLastError().empty() && GetSocket() != -1;
    } else {
      // Given up: the thread keeps its late result to itself.
      Abort();
      Aborted.store(true);
      // Set after Abort, whose own "aborted" text would otherwise hide the time-out.
      SetLastError(!waitError.empty() ? waitError : KqFormat(TcpMsgs().SConnectionTimeout, {host}), 0);
    }
  }

  if (result) {
    try {
      ApplySocketOptions(ConnectMode == cmConnect);
    } catch (...) {
      CloseSocket();
      throw;
    }
  } else {
    // Also closes a socket that the thread handed over just as the wait ran out.
    CloseSocket();
  }
  return result;
}

bool TCRVioTcp::WaitForConnect(TConnector&, uint32_t Timeout, std::string& ErrorText) {
  // Left empty on a time-out, which makes TryConnect use its standard time-out text.
  ErrorText.clear();
  return ConnectEvent.WaitForServing(Timeout) == TWaitResult::wrSignaled;
}

void TCRVioTcp::ApplySocketOptions(bool NoDelay) {
  const int64_t h = GetSocket();
  if (NoDelay) (void)SetSocketNoDelay(h);
  // Each setter applies only a changed value: force the stored one.
  if (SendTimeout != 0) {
    // With 30 stored, the field becomes -1, the setter sees 30 as a change, passes it to the
    // socket and stores 30 again. A send time-out of 0 is skipped, as a new socket has no limit.
    int32_t v = SendTimeout;
    SendTimeout = -1;
    SetSendTimeout(v);
  }
  {
    int32_t v = ReceiveTimeout;
    ReceiveTimeout = -1;
    SetReceiveTimeout(v);
  }
  // A size equal to DefaultBufferSize is not sent to the socket, which then keeps the system's own
  // size.
  if (SendBufferSize != DefaultBufferSize) {
    int32_t v = SendBufferSize;
    SendBufferSize = -1;
    SetSendBufferSize(v);
  }
  if (ReceiveBufferSize != DefaultBufferSize) {
    int32_t v = ReceiveBufferSize;
    ReceiveBufferSize = -1;
    SetReceiveBufferSize(v);
  }
}

// Taking Connector out under SocketLock lets one caller deal with it; a second finds null and
// returns. If the thread still holds the Vio pointer it is cut loose, otherwise its result has
// been handed over and it is joined.
void TCRVioTcp::Abort() {
  std::shared_ptr<TConnector> c;
  {
    std::lock_guard<TCriticalSection> guard(SocketLock);
    c = std::move(Connector);
  }
  if (!c) return;
  bool orphan = false;
  {
    std::lock_guard<TCriticalSection> guard(c->Lock);
    if (c->Vio) {
      // Still connecting: wake the connect call; the thread closes its socket.
      c->Aborted.store(true);
      // Shutdown wakes the blocked connect but keeps the descriptor number reserved until the
      // thread closes it.
      if (c->SocketHandle != -1) ShutdownSocketHandle(c->SocketHandle, SHUT_RDWR);
      c->Vio = nullptr;
      orphan = true;
      SetLastError(TcpMsgs().SSocketAborted, 0);
    }
  }
  // Releases a TryConnect that is waiting on another thread.
  ConnectEvent.SetEvent();
  // Runs outside both locks, because Execute needs them to finish. A thread cut loose may still
  // sit in a name lookup, so it goes to the reaper instead of being waited for.
  if (orphan)
    Reaper().Add(std::move(c));
  else
    c->WaitFor();  // it has handed its result over and is ending
}

void TCRVioTcp::RaiseLastError() { throw SocketException(GetLastError(), GetLastErrorCode()); }

void TCRVioTcp::RaiseProtocolError(const std::string& Msg) { throw SocketException(Msg, 0); }

void TCRVioTcp::Connect() {
  ConnectMode = cmConnect;
  if (!TryConnect()) {
    std::string error = GetLastError();
    if (error.empty()) error = TcpMsgs().SUnknownSocketError;
    throw SocketException(error, GetLastErrorCode());
  }
  // No proxy was used, so the socket already leads to the target. An HttpProxyByCaller setup also
  // ends here unless a system proxy was found, since TryConnect cleared Hostname.
  if (ProxyOptions->Hostname.empty() && !ProxyOptions->SystemProxyFound) return;
  try {
    switch (ProxyOptions->SocksVersion) {
      case svNoSocks: HttpProxyConnect(); break;
      case svSocks4: Socks4Connect(); break;
      case svSocks5: Socks5Connect(); break;
    }
  } catch (...) {
    CloseSocket();
    throw;
  }
}

void TCRVioTcp::Close() {
  // A socket still being connected is not in SocketHandle, so the base Close alone would miss it.
  Abort();
  TCRVio::Close();
}

void TCRVioTcp::CloseSocket() {
  TCRVioSocket::CloseSocket();
  std::lock_guard<TCriticalSection> guard(SocketLock);
  LocalSockAddr.reset();
  RemoteSockAddr.reset();
}

// A result of 0 for a positive Count means either end of data or an error; the last error, cleared
// before the read, tells them apart. Fewer bytes than Count may arrive.
int32_t TCRVioTcp::ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  const int64_t h = GetSocket();
  if (h == -1) throw SocketException(Messages().SSocketNotConnected);
  ClearLastError();
  if (Count <= 0) return 0;
  // A signal is retried; the receive time-out (EAGAIN) is an answer: the
  // caller's time-out is the socket's, not a multiple of it.
  for (int attempt = 0;; ++attempt) {
    ssize_t n = recv(static_cast<int>(h), Buffer + Offset, static_cast<size_t>(Count), 0);
    if (n >= 0) return static_cast<int32_t>(n);
    const int32_t code = SocketErrorCode();
    // Allows five retries, so at most six recv calls; a sixth interruption is reported as an
    // error.
    if (code == EINTR && attempt < 5) continue;
    SetLastError(ErrorFormat(TcpMsgs().SErrorOnDataReading, code), code);
    return 0;
  }
}

bool TCRVioTcp::WaitReadable() {
  // Other threads simply block in the read, and data already read ahead needs no wait.
  if (!TThread::IsMainThread() || HasReadAhead()) return true;
  const int32_t seconds = ReceiveTimeout;
  const uint32_t limit =
      seconds > 0 ? static_cast<uint32_t>(std::min<int64_t>(int64_t{seconds} * 1000, INT32_MAX)) : INFINITE;
  const bool ready = TThread::WaitServingSynchronize(limit, [this](uint32_t SliceMs) {
    // The wait comes in slices so that queued Synchronize calls run in between; INFINITE becomes
    // -1, the "no limit" value of WaitForData.
    return WaitForData(SliceMs == INFINITE ? -1 : static_cast<int32_t>(SliceMs));
  });
  // Reports EAGAIN, the code recv gives when the socket's own time-out expires, so callers see one
  // kind of time-out.
  if (!ready) SetLastError(ErrorFormat(TcpMsgs().SErrorOnDataReading, EAGAIN), EAGAIN);
  return ready;
}

int32_t TCRVioTcp::WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  const int64_t h = GetSocket();
  if (h == -1) throw SocketException(Messages().SSocketNotConnected);
  ClearLastError();
  if (Count <= 0) return 0;
  for (int attempt = 0;; ++attempt) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    ssize_t n = send(static_cast<int>(h), Buffer + Offset, static_cast<size_t>(Count), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int32_t>(n);
    const int32_t code = SocketErrorCode();
    if (code == EINTR && attempt < 5) continue;
    SetLastError(ErrorFormat(TcpMsgs().SErrorOnDataWriting, code), code);
    return 0;
  }
}

int32_t TCRVioTcp::Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  // A missing socket is reported through the last error here, whereas WriteNoWait would raise.
  if (GetSocket() == -1) {
    SetLastError(TcpMsgs().SInvalidDataWriting, 0);
    return 0;
  }
  return TCRVio::Write(Buffer, Offset, Count);
}

bool TCRVioTcp::DataAvailable() {
  if (GetSocket() == -1) throw SocketException(Messages().SSocketNotConnected);
  // End of data also counts as readable, so true does not promise that bytes will follow.
  return WaitForData(0);
}

// ---------------------------------------------------------------------------
// Server side

bool TCRVioTcp::TryBind() {
  if (GetSocket() != -1) throw SocketException(Messages().SSocketError);
  // Nobody is let in from outside unless an address says so.
  if (BindAddress.empty()) BindAddress = IPVersion == ivIPv4 ? "127.0.0.1" : "::1";
  // TryConnect takes its bind branch from this mode. It is put back on every way out, including an
  // exception.
  ConnectMode = cmBind;
  bool result;
  try {
    result = TryConnect();
  } catch (...) {
    ConnectMode = cmConnect;
    throw;
  }
  ConnectMode = cmConnect;
  return result;
}

void TCRVioTcp::Bind() {
  if (!TryBind()) {
    std::string error = GetLastError();
    if (error.empty()) error = TcpMsgs().SUnknownSocketError;
    throw SocketException(error, GetLastErrorCode());
  }
}

void TCRVioTcp::Listen(int32_t Backlog) {
  const int64_t h = GetSocket();
  if (h == -1) throw SocketException(Messages().SSocketNotConnected);
  try {
    linger l{};
    l.l_onoff = 1;
    // Seconds: closing a socket with unsent data may block for up to this long.
    l.l_linger = 5;
    (void)setsockopt(static_cast<int>(h), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    if (::listen(static_cast<int>(h), Backlog) != 0) {
      const int32_t code = SocketErrorCode();
      std::string msg = ErrorFormat(TcpMsgs().SErrorOnListening, code);
      SetLastError(msg, code);
      throw SocketException(msg, code);
    }
  } catch (...) {
    CloseSocket();
    throw;
  }
}

void TCRVioTcp::Accept(int64_t& NewSocket, std::unique_ptr<TSockAddr>& Address) {
  const int64_t h = GetSocket();
  if (h == -1) throw SocketException(Messages().SSocketNotConnected);
  auto address = std::make_unique<TSockAddr>();
  {
    std::lock_guard<TCriticalSection> guard(SocketLock);
    // The length goes in as the room available and comes back as the size used. RemoteSockAddr
    // holds the bound address here, so its family gives the size: 16 or 28.
    address->Length = RemoteSockAddr ? static_cast<socklen_t>(GetSockAddrSize(*RemoteSockAddr))
                                     : static_cast<socklen_t>(sizeof(sockaddr_storage));
  }
  int fd;
  do {
    // Sets close-on-exec together with the accept, leaving no gap in which a child process could
    // inherit the descriptor.
    fd = accept4(static_cast<int>(h), address->Ptr(), &address->Length, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int32_t code = SocketErrorCode();
    std::string msg = ErrorFormat(TcpMsgs().SErrorOnAccepting, code);
    SetLastError(msg, code);
    throw SocketException(msg, code);
  }
  NewSocket = fd;
  Address = std::move(address);
}

std::unique_ptr<TCRVioTcp> TCRVioTcp::CreateAcceptedVio() { return std::make_unique<TCRVioTcp>(GetFamily()); }

// Takes over NewSocket from the call on: it is closed if the new Vio cannot be created, and
// belongs to that Vio afterwards.
std::unique_ptr<TCRVioTcp> TCRVioTcp::CopySocketOptions(int64_t NewSocket, std::unique_ptr<TSockAddr> Address) {
  std::unique_ptr<TCRVioTcp> vio;
  try {
    vio = CreateAcceptedVio();
  } catch (...) {
    CloseSocketHandle(NewSocket);
    throw;
  }
  vio->IPVersion = IPVersion;
  // The qualified name runs the base class's part alone; the override would start a new
  // connection.
  vio->TCRVio::TryConnect();
  // No time-out is applied to an accepted socket: the stored values say so.
  vio->ReceiveTimeout = 0;
  vio->SendTimeout = 0;
  {
    std::lock_guard<TCriticalSection> guard(vio->SocketLock);
    vio->SocketHandle.store(NewSocket);
    vio->Aborted.store(false);
    vio->RemoteSockAddr = std::move(Address);
  }
  (void)SetSocketNoDelay(NewSocket);
  vio->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, GetSocketOption(SOL_SOCKET, SO_KEEPALIVE));
  return vio;
}

// ---------------------------------------------------------------------------
// Options and addresses

int32_t TCRVioTcp::GetSocketOption(int32_t Level, int32_t Option) {
  const int64_t h = GetSocket();
  if (h == -1) throw SocketException(Messages().SSocketNotConnected);
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(static_cast<int>(h), Level, Option, &value, &len) != 0) {
    const int32_t code = SocketErrorCode();
    std::string msg = ErrorFormat(TcpMsgs().SErrorOnRetrievingOptions, code);
    SetLastError(msg, code);
    throw SocketException(msg, code);
  }
  return value;
}

// Unlike GetSocketOption, a refused option is returned as a non-zero result and not raised; a
// missing socket still raises.
int TCRVioTcp::SetSocketOption(int32_t Level, int32_t Option, int32_t Value) {
  const int64_t h = GetSocket();
  if (h == -1) throw SocketException(Messages().SSocketNotConnected);
  int v = Value;
  return setsockopt(static_cast<int>(h), Level, Option, &v, sizeof v);
}

void TCRVioTcp::Shutdown(int32_t How) { ShutdownSocketHandle(GetSocket(), How); }

int32_t TCRVioTcp::GetSockAddrSize(const TSockAddr& Address) noexcept {
  // Any family other than IPv6 is sized as IPv4.
  return Address.Address.ss_family == AF_INET6 ? static_cast<int32_t>(sizeof(sockaddr_in6))
                                               : static_cast<int32_t>(sizeof(sockaddr_in));
}

std::string TCRVioTcp::SockAddrToHost(const TSockAddr& Address) {
  if (Address.Address.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&Address.Address)->sin_addr);
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
  }
  if (Address.Address.ss_family == AF_INET6) {
    const auto* a =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&Address.Address)->sin6_addr);
    std::string out;
    char group[8];
    for (int i = 0; i < 8; ++i) {
      // Two bytes in network order form one group: 0x20 and 0x01 give "2001". Zeros are not
      // shortened, so the loopback address ends in ":0001" after seven groups of "0000".
      std::snprintf(group, sizeof group, "%04X", (a[2 * i] << 8) | a[2 * i + 1]);
      if (i) out += ':';
      out += group;
    }
    return out;
  }
  throw SocketException(crviotcp.SUnknownSocketError);
}

int32_t TCRVioTcp::SockAddrToPort(const TSockAddr& Address) {
  if (Address.Address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&Address.Address)->sin_port);
  if (Address.Address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&Address.Address)->sin6_port);
  throw SocketException(crviotcp.SUnknownSocketError);
}

TSockAddr TCRVioTcp::GetLocalSockAddr() {
  std::lock_guard<TCriticalSection> guard(SocketLock);
  // Asked from the system on first use and cached until CloseSocket or TryConnect resets it.
  // RemoteSockAddr serves as the sign that a socket is in place.
  if (!LocalSockAddr && RemoteSockAddr) {
    auto local = std::make_unique<TSockAddr>();
    local->Length = static_cast<socklen_t>(sizeof(sockaddr_storage));
    if (getsockname(static_cast<int>(GetSocket()), local->Ptr(), &local->Length) != 0) {
      const int32_t code = SocketErrorCode();
      throw SocketException(KqFormat(TcpMsgs().SSocketErrWithErr, {code, code}), code);
    }
    LocalSockAddr = std::move(local);
  }
  if (!LocalSockAddr) throw SocketException(Messages().SSocketNotConnected);
  return *LocalSockAddr;
}

TSockAddr TCRVioTcp::GetRemoteSockAddr() {
  std::lock_guard<TCriticalSection> guard(SocketLock);
  if (!RemoteSockAddr) throw SocketException(Messages().SSocketNotConnected);
  // Returns a copy made under the lock, so a concurrent CloseSocket cannot free the address while
  // the caller uses it.
  return *RemoteSockAddr;
}

std::string TCRVioTcp::GetLocalAddress() { return SockAddrToHost(GetLocalSockAddr()); }
int32_t TCRVioTcp::GetLocalPort() { return SockAddrToPort(GetLocalSockAddr()); }
std::string TCRVioTcp::GetRemoteAddress() { return SockAddrToHost(GetRemoteSockAddr()); }
int32_t TCRVioTcp::GetRemotePort() { return SockAddrToPort(GetRemoteSockAddr()); }

}  // namespace tavrin
