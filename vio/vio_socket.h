// The socket layer shared by the TCP and UDP transports: small routines over
// the system's socket interface (error code, address text, host resolution
// with the IP-version choice, socket options, a readiness wait), the socket
// messages of both transport families, and TCRVioSocket, the abstract socket
// Vio holding host, port, bind address, IP version, time-outs, buffer sizes
// and the socket handle.
// Invariants:
//  - SocketHandle is -1 or an open descriptor; CloseSocket closes it once,
//    under SocketLock, and readers see -1 afterwards.
//  - Host, port, bind address and IP version change only without a socket.
//  - A time-out or buffer size reaches the socket only when it differs from
//    the stored value.
//  - Name resolution never gets an address literal: literals are parsed here
//    (IPv4 strictly as four parts 0..255), names go to getaddrinfo.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "vio/cr_vio.h"

namespace tavrin {

// A resolved socket address in the system's layout (family, port in network
// order, address), zero-filled before it is written; the caller sets the port.
struct TResolvedAddress {
  int32_t Family = 0;      // AF_INET (2) or AF_INET6 (10)
  int32_t SocketType = 0;  // SOCK_STREAM (1)
  int32_t Protocol = 0;    // IPPROTO_TCP (6)
  int32_t AddressLength = 0;  // 16 for IPv4, 28 for IPv6
  sockaddr_storage Address{};

  sockaddr* SockAddr() noexcept { return reinterpret_cast<sockaddr*>(&Address); }
  const sockaddr* SockAddr() const noexcept { return reinterpret_cast<const sockaddr*>(&Address); }
  uint16_t GetPort() const noexcept;      // host order
  void SetPort(uint16_t Port) noexcept;   // host order
  // The IP address bytes (4 or 16) and their count.
  uint8_t* AddressBytes() noexcept;
  const uint8_t* AddressBytes() const noexcept;
  int32_t AddressBytesLength() const noexcept;
  // The address as text ("127.0.0.1", "::1").
  std::string AddressText() const;
};

// The calling thread's last system error number.
int32_t SocketErrorCode() noexcept;
// The system's text for an error number.
std::string SocketErrorMessage(int32_t Code);

// An IPv4 address in network byte order from exactly four decimal parts of
// 0..255 separated by "."; all ones (0xFFFFFFFF) when the text is no address.
uint32_t TextToIPv4(const std::string& Text) noexcept;
// As TextToIPv4, telling failure apart from 255.255.255.255.
bool TryTextToIPv4(const std::string& Text, uint32_t& Address) noexcept;

// Resolves Host for IPVersion (ivIPBoth: IPv6 first, then IPv4) into a new
// record; 0 on success, non-zero on failure (the caller reads SocketErrorCode).
int ResolveHost(const std::string& Host, TIPVersion IPVersion, std::unique_ptr<TResolvedAddress>& Record);
void FreeAddressRecord(std::unique_ptr<TResolvedAddress>& Record) noexcept;

// Option setters; the result of the system call is ignored. Seconds are whole.
void SetSocketSendTimeout(int64_t Socket, int32_t Seconds) noexcept;     // only for Seconds >= 1
void SetSocketReceiveTimeout(int64_t Socket, int32_t Seconds) noexcept;  // 0 clears the limit
void SetSocketSendBufferSize(int64_t Socket, int32_t Bytes) noexcept;    // only for Bytes > 0
void SetSocketReceiveBufferSize(int64_t Socket, int32_t Bytes) noexcept;
void SetSocketKeepAlive(int64_t Socket, bool On) noexcept;
void SetSocketBroadcast(int64_t Socket, bool On) noexcept;
// Switches TCP_NODELAY on (a request/response protocol wants no Nagle delay);
// returns the call's result. The type of service is left at 0.
int SetSocketNoDelay(int64_t Socket) noexcept;

// A new socket (close-on-exec) or -1.
int64_t CreateSocketHandle(int Family, int Type, int Protocol) noexcept;
void ShutdownSocketHandle(int64_t Socket, int How) noexcept;
void CloseSocketHandle(int64_t Socket) noexcept;
// Waits until Socket is readable (data, end of data or an error condition)
// for Timeout ms (-1 without limit, 0 poll). Error is 0 on success and on a
// time-out, the system error otherwise. Any descriptor number works (poll).
bool WaitSocketReadable(int64_t Socket, int32_t Timeout, int32_t& Error) noexcept;

// The socket messages; both families carry the same texts.
struct TVioSocketMessages {
  const char* SCannotChangeHost;
  const char* SCannotChangePort;
  const char* SCannotChangeTCPVersion;
  const char* SSocketNotConnected;
  const char* SErrorOnDataWaiting;
  const char* SSocketError;
};

inline constexpr TVioSocketMessages crviosocket = {
    "Cannot change host for the active connection",
    "Cannot change port for the active connection",
    "Cannot change TCP/IP version for the active connection",
    "Socket not connected",
    "Error on data waiting from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)",
    "Socket error",
};

inline constexpr TVioSocketMessages kqviosocket = crviosocket;

inline const TVioSocketMessages& SocketMessages(TVioFamily Family) noexcept {
  return Family == vfSecure ? kqviosocket : crviosocket;
}

class TCRVioSocket : public TCRVio {
  TAVRIN_CLASS(TCRVioSocket, TCRVio)

 public:
  static constexpr int32_t DefaultReceiveTimeout = 30;
  static constexpr int32_t DefaultBufferSize = 8192;

  explicit TCRVioSocket(TVioFamily Family = vfDatabase);
  TCRVioSocket(const std::string& Host, int32_t Port, TIPVersion IPVersion, TVioFamily Family = vfDatabase);
  ~TCRVioSocket() override;

  int32_t GetConnectionTimeout() override;
  void SetConnectionTimeout(int32_t Value) override;
  int32_t GetSendTimeout() override;
  void SetSendTimeout(int32_t Value) override;
  int32_t GetReceiveTimeout() override;
  void SetReceiveTimeout(int32_t Value) override;
  bool GetConnected() override;
  void ShutdownIO() override;
  void ReleaseHandle() override;
  bool WaitForData(int32_t Timeout) override;

  const std::string& GetHost() const noexcept { return Host; }
  void SetHost(const std::string& Value);
  int32_t GetPort() const noexcept { return Port; }
  void SetPort(int32_t Value);
  const std::string& GetBindAddress() const noexcept { return BindAddress; }
  void SetBindAddress(const std::string& Value);
  int32_t GetBindPort() const noexcept { return BindPort; }
  void SetBindPort(int32_t Value);
  TIPVersion GetIPVersion() const noexcept { return IPVersion; }
  void SetIPVersion(TIPVersion Value);
  int32_t GetSendBufferSize() const noexcept { return SendBufferSize; }
  void SetSendBufferSize(int32_t Value);
  int32_t GetReceiveBufferSize() const noexcept { return ReceiveBufferSize; }
  void SetReceiveBufferSize(int32_t Value);

  int64_t GetSocket() const noexcept { return SocketHandle.load(std::memory_order_acquire); }

 protected:
  // Under SocketLock: marks Aborted and closes the socket once.
  virtual void CloseSocket();
  const TVioSocketMessages& Messages() const noexcept { return SocketMessages(GetFamily()); }
  // Records Msg as the last error (code 0) and raises it.
  [[noreturn]] void RaiseSettingError(const char* Msg);

  std::string BindAddress;
  int32_t BindPort = 0;
  std::string Host;
  int32_t Port = 0;
  int32_t ConnectionTimeout = 0;
  int32_t SendTimeout = 0;
  int32_t ReceiveTimeout = DefaultReceiveTimeout;
  int32_t SendBufferSize = DefaultBufferSize;
  int32_t ReceiveBufferSize = DefaultBufferSize;
  TIPVersion IPVersion = ivIPv4;
  TCriticalSection SocketLock;  // guards SocketHandle and Aborted against a concurrent close
  std::atomic<int64_t> SocketHandle{-1};
  std::atomic<bool> Aborted{false};

 private:
  void InitDefaults();
};

}  // namespace tavrin
