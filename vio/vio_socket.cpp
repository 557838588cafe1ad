// Socket routines and the socket Vio base. All sockets are blocking; waits
// use poll, so descriptors above FD_SETSIZE are as good as any other.
#include "vio/vio_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tavrin {

// ---------------------------------------------------------------------------
// TResolvedAddress

uint16_t TResolvedAddress::GetPort() const noexcept {
  // The family stored in Address decides which layout the bytes are read with; whatever is not
  // AF_INET6 is treated as IPv4. The port is kept in network order and converted here.
  if (Address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&Address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&Address)->sin_port);
}

// ResolveHost sets no port in its records, so the caller puts it in here, in host order. The
// family must already be set, since it selects the field written.
void TResolvedAddress::SetPort(uint16_t APort) noexcept {
  if (Address.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&Address)->sin6_port = htons(APort);
  else
    reinterpret_cast<sockaddr_in*>(&Address)->sin_port = htons(APort);
}

// Points into the record itself, so the pointer is valid only while the record lives. The bytes
// are in network order, and AddressBytesLength gives how many there are.
uint8_t* TResolvedAddress::AddressBytes() noexcept {
  if (Address.ss_family == AF_INET6)
    return reinterpret_cast<uint8_t*>(&reinterpret_cast<sockaddr_in6*>(&Address)->sin6_addr);
  return reinterpret_cast<uint8_t*>(&reinterpret_cast<sockaddr_in*>(&Address)->sin_addr);
}

const uint8_t* TResolvedAddress::AddressBytes() const noexcept {
  // The cast only reuses the other overload, which writes nothing; the caller still gets a pointer
  // to const.
  return const_cast<TResolvedAddress*>(this)->AddressBytes();
}

int32_t TResolvedAddress::AddressBytesLength() const noexcept { return Address.ss_family == AF_INET6 ? 16 : 4; }

std::string TResolvedAddress::AddressText() const {
  char text[INET6_ADDRSTRLEN] = {};
  // inet_ntop fails for a family it does not know, and the text is then empty. The buffer size
  // covers the longest IPv6 text with its terminator, so IPv4 fits as well.
  if (!inet_ntop(Address.ss_family, AddressBytes(), text, sizeof text)) return std::string();
  return text;
}

namespace {

std::unique_ptr<TResolvedAddress> MakeRecord(int family) {
  auto rec = std::make_unique<TResolvedAddress>();
  rec->Family = family;
  rec->SocketType = SOCK_STREAM;
  rec->Protocol = IPPROTO_TCP;
  // The length is that of the concrete address structure, not of the larger storage: 28 bytes for
  // IPv6 and 16 for IPv4 on Linux.
  rec->AddressLength = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // Must be set before AddressBytes or SetPort is used on the record, as both pick their layout by
  // it.
  rec->Address.ss_family = static_cast<sa_family_t>(family);
  return rec;
}

// The first address of Host in Family from the system resolver.
bool LookupName(const std::string& Host, int Family, std::unique_ptr<TResolvedAddress>& Record, int& rc) {
  addrinfo hints{};
  hints.ai_family = Family;
  // Fixing type and protocol keeps the resolver from listing the same address once per socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  rc = getaddrinfo(Host.c_str(), nullptr, &hints, &list);
  // After a failure there is no list to free, so returning here leaks nothing.
  if (rc != 0) return false;
  bool found = false;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != Family || !ai->ai_addr) continue;
    auto rec = MakeRecord(Family);
    std::memcpy(rec->AddressBytes(),
                Family == AF_INET6
                    ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                    : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr),
                Family == AF_INET6 ? 16 : 4);
    // A link-local IPv6 address is usable only together with its interface index, so the scope is
    // carried over with the 16 address bytes.
    if (Family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&rec->Address)->sin6_scope_id =
          reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_scope_id;
    Record = std::move(rec);
    found = true;
    break;
  }
  freeaddrinfo(list);
  // A successful call without a usable entry is turned into an error code, so that rc is never 0
  // when the result is false.
  if (!found) rc = EAI_NONAME;
  return found;
}

// Digits and dots only: a dotted-decimal text, never a host name.
bool LooksDottedDecimal(const std::string& s) {
  // Looser than TryTextToIPv4: "1.2.3" and "999" pass here though they are no valid addresses,
  // which lets ResolveHost refuse them without asking the resolver.
  if (s.empty()) return false;
  for (char c : s)
    if (c != '.' && (c < '0' || c > '9')) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Routines

int32_t SocketErrorCode() noexcept { return errno; }

std::string SocketErrorMessage(int32_t Code) {
  char buf[256] = {};
  // The GNU strerror_r returns the text and may leave buf unused, so the string is built from the
  // returned pointer and not from buf.
  return std::string(strerror_r(Code, buf, sizeof buf));
}

// Needs exactly four decimal parts with nothing before, between or after them but the three dots.
// Leading zeros do not mean octal: "010" is 10. Address is written only on success.
bool TryTextToIPv4(const std::string& Text, uint32_t& Address) noexcept {
  uint8_t bytes[4];
  int part = 0;
  size_t i = 0;
  const size_t n = Text.size();
  while (true) {
    if (i >= n || Text[i] < '0' || Text[i] > '9') return false;
    uint32_t v = 0;
    while (i < n && Text[i] >= '0' && Text[i] <= '9') {
      v = v * 10 + static_cast<uint32_t>(Text[i] - '0');
      // Checked after each digit, so v never exceeds 255 * 10 + 9 = 2559 and cannot overflow
      // however long the text is. "256" passes through 2 and 25 and is refused at 256.
      if (v > 255) return false;  // never wrapped into another address
      ++i;
    }
    bytes[part++] = static_cast<uint8_t>(v);
    if (part == 4) break;
    if (i >= n || Text[i] != '.') return false;
    ++i;
  }
  if (i != n) return false;
  std::memcpy(&Address, bytes, 4);  // network order: first part first
  return true;
}

// The failure value equals the all-ones broadcast address; a caller that has to tell the two apart
// uses TryTextToIPv4.
uint32_t TextToIPv4(const std::string& Text) noexcept {
  uint32_t a;
  return TryTextToIPv4(Text, a) ? a : 0xFFFFFFFFu;
}

// Returns 0 with Record filled, or a nonzero code with Record null. For ivIPBoth, IPv6 is tried
// first and IPv4 only if that yields nothing.
int ResolveHost(const std::string& Host, TIPVersion IPVersion, std::unique_ptr<TResolvedAddress>& Record) {
  Record.reset();
  const bool wantV6 = IPVersion == ivIPv6 || IPVersion == ivIPBoth;
  const bool wantV4 = IPVersion == ivIPv4 || IPVersion == ivIPBoth;
  in6_addr a6{};
  uint32_t a4 = 0;
  const bool v6Literal = inet_pton(AF_INET6, Host.c_str(), &a6) == 1;
  const bool v4Literal = TryTextToIPv4(Host, a4);
  // Literals (also malformed dotted-decimal ones and "::") never reach the
  // resolver; an empty name never resolves.
  const bool askResolver = !Host.empty() && !v6Literal && !v4Literal && !LooksDottedDecimal(Host);
  // Stands when the resolver is not asked, for example for an empty name or a literal of a family
  // that was not requested. If both families are looked up in vain, the code of the IPv4 lookup is
  // the one returned.
  int rc = EAI_NONAME;
  if (wantV6) {
    if (v6Literal && !IN6_IS_ADDR_UNSPECIFIED(&a6)) {
      Record = MakeRecord(AF_INET6);
      std::memcpy(Record->AddressBytes(), &a6, 16);
      return 0;
    }
    if (askResolver && LookupName(Host, AF_INET6, Record, rc)) return 0;
  }
  if (wantV4) {
    if (v4Literal) {
      Record = MakeRecord(AF_INET);
      std::memcpy(Record->AddressBytes(), &a4, 4);
      return 0;
    }
    if (askResolver && LookupName(Host, AF_INET, Record, rc)) return 0;
  }
  // Resolver failures other than system errors carry no errno.
  if (rc != EAI_SYSTEM) errno = 0;
  // rc is nonzero on each path that gets here; the -1 keeps 0 reserved for success.
  return rc != 0 ? rc : -1;
}

void FreeAddressRecord(std::unique_ptr<TResolvedAddress>& Record) noexcept { Record.reset(); }

namespace {
// The result is dropped on purpose: if the system refuses the option, the socket keeps its former
// value and stays usable. A time of zero means no limit.
void SetTimeValueOption(int64_t Socket, int Option, int32_t Seconds) noexcept {
  timeval tv{};
  tv.tv_sec = Seconds;
  tv.tv_usec = 0;
  (void)setsockopt(static_cast<int>(Socket), SOL_SOCKET, Option, &tv, sizeof tv);
}
void SetIntOption(int64_t Socket, int Level, int Option, int Value) noexcept {
  (void)setsockopt(static_cast<int>(Socket), Level, Option, &Value, sizeof Value);
}
}  // namespace

// Values below 1 leave the socket's present send timeout as it is, whereas the receive counterpart
// passes 0 on, which removes the limit.
void SetSocketSendTimeout(int64_t Socket, int32_t Seconds) noexcept {
  if (Socket != -1 && Seconds >= 1) SetTimeValueOption(Socket, SO_SNDTIMEO, Seconds);
}

void SetSocketReceiveTimeout(int64_t Socket, int32_t Seconds) noexcept {
  if (Socket != -1) SetTimeValueOption(Socket, SO_RCVTIMEO, Seconds);
}

void SetSocketSendBufferSize(int64_t Socket, int32_t Bytes) noexcept {
  if (Socket != -1 && Bytes > 0) SetIntOption(Socket, SOL_SOCKET, SO_SNDBUF, Bytes);
}

void SetSocketReceiveBufferSize(int64_t Socket, int32_t Bytes) noexcept {
  if (Socket != -1) SetIntOption(Socket, SOL_SOCKET, SO_RCVBUF, Bytes);
}

void SetSocketKeepAlive(int64_t Socket, bool On) noexcept { SetIntOption(Socket, SOL_SOCKET, SO_KEEPALIVE, On ? 1 : 0); }

void SetSocketBroadcast(int64_t Socket, bool On) noexcept { SetIntOption(Socket, SOL_SOCKET, SO_BROADCAST, On ? 1 : 0); }

// Unlike the other setters, this one hands the result to the caller: 0, or -1 with the reason in
// errno.
int SetSocketNoDelay(int64_t Socket) noexcept {
  int on = 1;
  return setsockopt(static_cast<int>(Socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A failure gives -1, the same value the other routines take as "no socket".
int64_t CreateSocketHandle(int Family, int Type, int Protocol) noexcept {
  // Close-on-exec: a child process must not inherit the connection.
  return socket(Family, Type | SOCK_CLOEXEC, Protocol);
}

// Ends the traffic but keeps the descriptor open; CloseSocketHandle is still needed to release it.
void ShutdownSocketHandle(int64_t Socket, int How) noexcept {
  if (Socket != -1) (void)shutdown(static_cast<int>(Socket), How);
}

void CloseSocketHandle(int64_t Socket) noexcept {
  if (Socket != -1) (void)close(static_cast<int>(Socket));
}

// Timeout is in milliseconds: negative waits without limit, 0 looks once. False with Error 0 means
// the time ran out, and false with a nonzero Error means the wait failed.
bool WaitSocketReadable(int64_t Socket, int32_t Timeout, int32_t& Error) noexcept {
  using Clock = std::chrono::steady_clock;
  // The end is fixed once, on a clock that does not jump, so interrupted waits do not add up: with
  // 1000 ms and a signal after 300, the next poll gets about 700.
  const auto deadline = Clock::now() + std::chrono::milliseconds(Timeout > 0 ? Timeout : 0);
  pollfd p{};
  p.fd = static_cast<int>(Socket);
  p.events = POLLIN | POLLPRI;
  int rc;
  for (;;) {
    int wait = -1;
    if (Timeout >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    p.revents = 0;
    rc = poll(&p, 1, wait);
    if (rc < 0 && errno == EINTR) continue;  // a signal is no failure
    break;
  }
  if (rc < 0) {
    Error = SocketErrorCode();
    return false;
  }
  if (rc == 0) {
    Error = 0;
    return false;
  }
  // poll reports a closed descriptor as an event with a positive rc, not as a failure, so it has
  // to be turned into an error here.
  if (p.revents & POLLNVAL) {  // the descriptor is not open (closed meanwhile)
    Error = EBADF;
    return false;
  }
  Error = 0;
  // Readable as select sees it: data, end of data or a pending error.
  return (p.revents & (POLLIN | POLLPRI | POLLHUP | POLLERR)) != 0;
}

// ---------------------------------------------------------------------------
// TCRVioSocket

TCRVioSocket::TCRVioSocket(TVioFamily AFamily) : TCRVio(AFamily) { InitDefaults(); }

// InitDefaults does not touch Host, Port and IPVersion, so the values set in the initializer list
// survive it.
TCRVioSocket::TCRVioSocket(const std::string& AHost, int32_t APort, TIPVersion AIPVersion, TVioFamily AFamily)
    : TCRVio(AFamily), Host(AHost), Port(APort), IPVersion(AIPVersion) {
  InitDefaults();
}

TCRVioSocket::~TCRVioSocket() { CloseOnDestroy(); }

void TCRVioSocket::InitDefaults() {
  BindAddress.clear();
  BindPort = 0;
  ConnectionTimeout = 0;
  SendTimeout = 0;
  ReceiveTimeout = DefaultReceiveTimeout;
  SendBufferSize = DefaultBufferSize;
  ReceiveBufferSize = DefaultBufferSize;
  // -1 marks the absence of a socket; the setters and the closing code depend on it.
  SocketHandle.store(-1);
  Aborted.store(false);
}

int32_t TCRVioSocket::GetConnectionTimeout() { return ConnectionTimeout; }
void TCRVioSocket::SetConnectionTimeout(int32_t Value) { ConnectionTimeout = Value; }
int32_t TCRVioSocket::GetSendTimeout() { return SendTimeout; }

// Without a socket the value is only stored, because the helper skips -1. An unchanged value
// causes no system call.
void TCRVioSocket::SetSendTimeout(int32_t Value) {
  if (Value == SendTimeout) return;
  SendTimeout = Value;
  SetSocketSendTimeout(GetSocket(), Value);
}

int32_t TCRVioSocket::GetReceiveTimeout() { return ReceiveTimeout; }

void TCRVioSocket::SetReceiveTimeout(int32_t Value) {
  if (Value == ReceiveTimeout) return;
  ReceiveTimeout = Value;
  SetSocketReceiveTimeout(GetSocket(), Value);
}

void TCRVioSocket::SetSendBufferSize(int32_t Value) {
  if (Value == SendBufferSize) return;
  SendBufferSize = Value;
  SetSocketSendBufferSize(GetSocket(), Value);
}

void TCRVioSocket::SetReceiveBufferSize(int32_t Value) {
  if (Value == ReceiveBufferSize) return;
  ReceiveBufferSize = Value;
  SetSocketReceiveBufferSize(GetSocket(), Value);
}

// Tells only that a handle is held, not that the peer is still there.
bool TCRVioSocket::GetConnected() { return GetSocket() != -1; }

void TCRVioSocket::ShutdownIO() {
  // The same lock guards CloseSocket, so the descriptor cannot be closed, and its number reused,
  // between reading it and shutting it down. A thread blocked on the socket wakes up, while the
  // handle stays for CloseSocket.
  std::lock_guard<TCriticalSection> guard(SocketLock);
  ShutdownSocketHandle(GetSocket(), SHUT_RDWR);
}

void TCRVioSocket::ReleaseHandle() { CloseSocket(); }

void TCRVioSocket::CloseSocket() {
  std::lock_guard<TCriticalSection> guard(SocketLock);
  Aborted.store(true);
  // The exchange takes the handle out before it is closed, so a second call finds -1 and does
  // nothing, and no descriptor is closed twice.
  int64_t h = SocketHandle.exchange(-1);
  if (h != -1) CloseSocketHandle(h);
}

// Does not return: the message is stored as the last error and then thrown, so a setter calling it
// leaves its field unchanged.
void TCRVioSocket::RaiseSettingError(const char* Msg) {
  SetLastError(Msg, 0);
  throw SocketException(Msg);
}

// This and the following setters accept a value only while no socket is held, since a change would
// not affect an existing connection.
void TCRVioSocket::SetHost(const std::string& Value) {
  if (GetConnected()) RaiseSettingError(Messages().SCannotChangeHost);
  Host = Value;
}

void TCRVioSocket::SetPort(int32_t Value) {
  if (GetConnected()) RaiseSettingError(Messages().SCannotChangePort);
  Port = Value;
}

void TCRVioSocket::SetBindAddress(const std::string& Value) {
  if (GetConnected()) RaiseSettingError(Messages().SCannotChangeHost);
  BindAddress = Value;
}

void TCRVioSocket::SetBindPort(int32_t Value) {
  if (GetConnected()) RaiseSettingError(Messages().SCannotChangePort);
  BindPort = Value;
}

void TCRVioSocket::SetIPVersion(TIPVersion Value) {
  if (GetConnected()) RaiseSettingError(Messages().SCannotChangeTCPVersion);
  IPVersion = Value;
}

// Timeout is in milliseconds, unlike the send and receive timeouts, which are in seconds. A
// timeout gives false with the last error cleared; a failed wait throws.
bool TCRVioSocket::WaitForData(int32_t Timeout) {
  const int64_t h = GetSocket();
  if (h == -1) throw SocketException(Messages().SSocketNotConnected);
  int32_t code = 0;
  bool result = WaitSocketReadable(h, Timeout, code);
  if (code != 0) {
    // The wait ran on a copy of the handle, so CloseSocket in another thread can make it fail. The
    // handle is read again to tell that case from a real error; it gives false without an
    // exception, with the code kept in the last error.
    if (GetSocket() == -1) {  // closed meanwhile: no error to report
      SetLastError(std::string(), code);
      return false;
    }
    std::string msg = KqFormat(Messages().SErrorOnDataWaiting, {SocketErrorMessage(code), code, code});
    SetLastError(msg, code);
    throw SocketException(msg, code);
  }
  SetLastError(std::string(), 0);
  return result;
}

}  // namespace tavrin
