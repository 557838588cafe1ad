// TCRVioTcp, the TCP transport. As a client it resolves the server, connects
// (on the caller's thread, or in a short-lived TConnector thread when a
// connection time-out is set), applies the socket options and, when a proxy
// is configured, negotiates the tunnel (SOCKS4, SOCKS5 or HTTP CONNECT)
// before the caller's first byte. As a server it binds (loopback unless an
// address is given), listens and accepts, and plays the server side of
// SOCKS 4 and 5 for dynamic port forwarding.
// Invariants:
//  - Lock order: a connector's Lock first, then the Vio's SocketLock; Abort
//    takes the connector out under SocketLock alone and releases it before
//    it takes the connector's Lock.
//  - Only one side handles a connect result: the thread hands it over while
//    its Vio is set; after Abort it closes the socket itself. A socket that
//    arrives after the time-out ran out never reaches the Vio.
//  - Every connector thread is joined: by Abort when it has handed its
//    result over, otherwise by the process-wide reaper once it ends.
//  - Proxy negotiation sends nothing that is longer than its length byte
//    allows and no header text with line breaks or control characters.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/secret_string.h"
#include "vio/vio_options.h"
#include "vio/vio_socket.h"

namespace tavrin {

enum TCRConnectMode : int { cmBind = 0, cmConnect = 1 };

// The TCP messages; both families carry the same texts.
struct TVioTcpMessages {
  const char* SUnknownSocketError;
  const char* SWSAStartupFailed;
  const char* SUnknownHost;
  const char* SCannotCreateSocket;
  const char* SSocketAborted;
  const char* SCannotBind;
  const char* SCannotConnect;
  const char* SConnectionTimeout;
  const char* SErrorOnListening;
  const char* SErrorOnAccepting;
  const char* SErrorOnSettingOptions;
  const char* SErrorOnRetrievingOptions;
  const char* SErrorOnDataReading;
  const char* SErrorOnDataWriting;
  const char* SInvalidDataWriting;
  const char* SSocketErrWithErr;
  const char* SHttpResponseTooLarge;
  const char* SUnknownHttpVersion;
  const char* SHttpError;
  const char* SSocksAccessDenided;
  const char* SSocksResponseTooLarge;
  const char* SUnknownSocksAddressType;
  const char* SUnsupportedCommandType;
  const char* SUnsupportedAuthType;
  const char* SUnknownSocksVersion;
  // Refusals before anything is sent to a proxy.
  const char* SSocksUserNameTooLong;
  const char* SSocksPasswordTooLong;
  const char* SSocksHostNameTooLong;
  const char* SInvalidProxyHost;
  const char* SInvalidUserAgent;
};

inline constexpr TVioTcpMessages crviotcp = {
    "Unknown socket error",
    "WSAStartup failed.\r\nSocket Error Code: %d",
    "Unknown host '%s'.\r\nSocket Error Code: %d($%X)",
    "Cannot create TCP/IP socket:\r\n%s.\r\nSocket Error Code: %d($%X)",
    "Socket was aborted",
    "Cannot bind to address '%s':\r\n%s.\r\nSocket Error Code: %d($%X)",
    "Cannot connect to server on host '%s':\r\n%s.\r\nSocket Error Code: %d($%X)",
    "Cannot connect to server on host '%s': Connection timed out",
    "Error on listening for incoming connection:\r\n%s.\r\nSocket Error Code: %d($%X)",
    "Error on accepting of incoming connection attempt:\r\n%s.\r\nSocket Error Code: %d($%X)",
    "Error on setting socket options:\r\n%s.\r\nSocket Error Code: %d($%X)",
    "Error on retrieving socket options:\r\n%s.\r\nSocket Error Code: %d($%X)",
    "Error on data reading from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)",
    "Error on data writing to the connection:\r\n%s.\r\nSocket Error Code: %d($%X)",
    "Error on data writing to the connection: Invalid socket",
    "Socket error.\r\nSocket Error Code = %d($%X)",
    "HTTP response is too large",
    "Unknown HTTP version: ",
    "HTTP error: ",
    "Socks access denided",
    "Socks response is too large",
    "Unknown Socks address type",
    "Unsupported Socks command type",
    "Unsupported Socks auth type",
    "Unknown Socks version",
    "Socks user name is longer than 255 bytes",
    "Socks password is longer than 255 bytes",
    "Socks host name is longer than 255 bytes",
    "The host name for the proxy contains blanks, line breaks or control characters",
    "The user agent contains line breaks or control characters",
};

inline constexpr TVioTcpMessages kqviotcp = crviotcp;

inline const TVioTcpMessages& TcpMessages(TVioFamily Family) noexcept {
  return Family == vfSecure ? kqviotcp : crviotcp;
}

// A socket address with its length.
struct TSockAddr {
  sockaddr_storage Address{};
  socklen_t Length = 0;
  sockaddr* Ptr() noexcept { return reinterpret_cast<sockaddr*>(&Address); }
  const sockaddr* Ptr() const noexcept { return reinterpret_cast<const sockaddr*>(&Address); }
};

// The system connect call of the connect step. Tests replace it to model a
// server that never answers; nullptr restores the system call.
using TSocketConnectCall = int (*)(int Socket, const sockaddr* Address, socklen_t Length);
void SetSocketConnectCall(TSocketConnectCall Call) noexcept;

class TConnector;

class TCRVioTcp : public TCRVioSocket {
  TAVRIN_CLASS(TCRVioTcp, TCRVioSocket)

 public:
  TCRVioTcp(const TProxyOptions* ProxyOptions, const std::string& UserAgent, const std::string& Host, int32_t Port,
            TIPVersion IPVersion, TVioFamily Family = vfDatabase);
  explicit TCRVioTcp(TVioFamily Family = vfDatabase);
  ~TCRVioTcp() override;

  bool DataAvailable() override;
  bool TryConnect() override;
  void Connect() override;
  void Close() override;
  // One receive; a receive time-out gives 0 at once with LastErrorCode 11.
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  // Polls the socket in slices (see TCRVio::WaitReadable); a wait that runs
  // out records the receive time-out failure (code 11), as a receive would.
  bool WaitReadable() override;

  // Detaches a running connect thread (its late result is discarded).
  void Abort();

  // Server side. An empty BindAddress binds to loopback (127.0.0.1, or ::1
  // for ivIPv6 and ivIPBoth).
  bool TryBind();
  void Bind();
  void Listen(int32_t Backlog);
  void Accept(int64_t& NewSocket, std::unique_ptr<TSockAddr>& Address);
  // A new Vio for an accepted connection (ownership of both passes).
  std::unique_ptr<TCRVioTcp> CopySocketOptions(int64_t NewSocket, std::unique_ptr<TSockAddr> Address);

  int32_t GetSocketOption(int32_t Level, int32_t Option);
  int SetSocketOption(int32_t Level, int32_t Option, int32_t Value);
  void Shutdown(int32_t How);

  static int32_t GetSockAddrSize(const TSockAddr& Address) noexcept;
  static std::string SockAddrToHost(const TSockAddr& Address);
  static int32_t SockAddrToPort(const TSockAddr& Address);
  TSockAddr GetLocalSockAddr();
  TSockAddr GetRemoteSockAddr();
  std::string GetLocalAddress();
  int32_t GetLocalPort();
  std::string GetRemoteAddress();
  int32_t GetRemotePort();

  // Proxy negotiation on the connected socket (run by Connect).
  void Socks4Connect();
  void Socks5Connect();
  void HttpProxyConnect();
  // Tunnel bytes that arrived with a proxy's reply: kept as the first bytes
  // the next Read returns.
  void KeepTunnelBytes(const uint8_t* Data, int32_t Count);
  // SOCKS server side on an accepted connection: read the client's request,
  // connect to Host:Port, then send the reply.
  void ReadSocksRequest(std::string& Host, int32_t& Port);
  void SendSocksReply(const std::string& Host, int32_t Port);
  uint8_t GetSocksServerVersion() const noexcept { return SocksServerVersion; }

  TProxyOptions& GetProxyOptions() noexcept { return *ProxyOptions; }
  const std::string& GetUserAgent() const noexcept { return UserAgent; }
  void SetUserAgent(const std::string& Value) { UserAgent = Value; }
  TCRConnectMode GetConnectMode() const noexcept { return ConnectMode; }

  // The connect step shared by TryConnect and the connect thread. The
  // socket is published in SocketHandle under SlotLock (so that an abort can
  // interrupt it); it is closed there on failure or abort.
  static bool ConnectSocket(const std::string& Host, int32_t Port, TIPVersion IPVersion, TCRConnectMode Mode,
                            const std::atomic<bool>& Aborted, TCriticalSection& SlotLock, int64_t& SocketHandle,
                            std::unique_ptr<TSockAddr>& SockAddr, std::string& ErrorText, int32_t& ErrorCode,
                            const TVioTcpMessages& Messages);

 protected:
  friend class TConnector;

  void CloseSocket() override;
  // Waits for the connect thread (serving the synchronise queue on the main
  // thread); true when it published its result.
  virtual bool WaitForConnect(TConnector& AConnector, uint32_t Timeout, std::string& ErrorText);
  // The virtual constructor of accepted connections.
  virtual std::unique_ptr<TCRVioTcp> CreateAcceptedVio();
  const TVioTcpMessages& TcpMsgs() const noexcept { return TcpMessages(GetFamily()); }

 private:
  void InitTcpDefaults();
  void ApplySocketOptions(bool NoDelay);
  [[noreturn]] void RaiseLastError();
  [[noreturn]] void RaiseProtocolError(const std::string& Msg);
  void SendRequest(const TBytes& Request);
  // One receive of a proxy's reply, waited for through WaitReadable.
  int32_t ReceiveReply(uint8_t* Buffer, int32_t Offset, int32_t Count);
  // Reads until Count bytes are held at Buffer or the peer stops; raises the
  // recorded error when short.
  void ReadExact(uint8_t* Buffer, int32_t Count);
  // The SOCKS5 address of Host:Port (type byte, address, port).
  void AppendSocks5Address(TBytes& Out, const std::string& AHost, int32_t APort);

  std::string UserAgent;
  std::unique_ptr<TProxyOptions> ProxyOptions;
  std::shared_ptr<TConnector> Connector;  // guarded by SocketLock
  TEvent ConnectEvent{false};
  std::unique_ptr<TSockAddr> LocalSockAddr;   // guarded by SocketLock
  std::unique_ptr<TSockAddr> RemoteSockAddr;  // guarded by SocketLock
  TCRConnectMode ConnectMode = cmConnect;
  uint8_t SocksServerVersion = 0;
  // Credentials of the proxy taken from the system settings (its URL's
  // userinfo), used instead of ProxyOptions' when present.
  bool UseSystemProxyCredentials = false;
  std::string SystemProxyUsername;
  TSecretString SystemProxyPassword;
};

}  // namespace tavrin
