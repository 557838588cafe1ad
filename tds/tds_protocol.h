// The TDS packet layer and the protocol object of one SQL Server connection.
// TTDSProtocol owns the transport (chosen by CreateVio), the transport
// option objects, the negotiated version and packet size, the copy of the
// login settings, the failure callbacks and the read-ahead reader. It cuts a
// request held in a write stream into packets in place (each header is
// written into the 8 bytes before its chunk, which belong to the previous,
// already sent packet) and reads packets back with their header checks.
// Invariants: ResponseComplete, PacketSize and TDSVersion may be read by the
// read-ahead thread, so they are atomic; the reader is destroyed before the
// transport, and a read it is blocked in is broken first; handlers outlive
// the Vio that drives them. Once a read or write of the transport failed,
// the protocol is broken and never touches that transport again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/rtl_exception.h"
#include "base/rtl_classes.h"
#include "base/rtl_threads.h"
#include "tds/tds_connection_settings.h"
#include "tds/tds_types.h"
#include "vio/cr_vio.h"
#include "vio/io_handler.h"
#include "vio/vio_options.h"

namespace tavrin {

class TTDSReader;
class TSMPProtocol;
class TTDSWriteMemoryStream;
class TTDS7CommandContext;
class TTDSReadMemoryStream;
struct TTDSServerErrorContext;
struct TTDS7TransactionContext;
namespace tdstls {
class TKqSecurityOptions;
class TTLSHelloExtensions;
class TTLSClientController;
}  // namespace tdstls
using tdstls::TTLSClientController;

// Packet types of requests.
inline constexpr uint8_t TDS_PKT_SQLBATCH = 1;
inline constexpr uint8_t TDS_PKT_RPC = 3;
inline constexpr uint8_t TDS_PKT_ATTENTION = 6;
inline constexpr uint8_t TDS_PKT_TRANSMGR = 14;
inline constexpr uint8_t TDS_PKT_LOGIN7 = 16;
inline constexpr uint8_t TDS_PKT_SSPI = 17;
inline constexpr uint8_t TDS_PKT_PRELOGIN = 18;
inline constexpr uint8_t TDS_STATUS_EOM = 0x01;
// Status of the first packet of a request: reset the session before it runs.
inline constexpr uint8_t TDS_STATUS_RESETCONNECTION = 0x08;
inline constexpr int32_t TDS_HEADER_SIZE = 8;

// TDS version values and their short forms.
inline constexpr uint32_t TDS_VERSION_50 = 0x05000000;
inline constexpr uint32_t TDS_VERSION_70 = 0x70000000;
inline constexpr uint32_t TDS_VERSION_71 = 0x71000001;
inline constexpr uint32_t TDS_VERSION_72 = 0x72090002;
inline constexpr uint32_t TDS_VERSION_73 = 0x730A0003;
inline constexpr uint32_t TDS_VERSION_73B = 0x730B0003;
inline constexpr uint32_t TDS_VERSION_74 = 0x74000004;

enum class TTDSVersion : uint16_t {
  tds50 = 0x0500,
  tds70 = 0x0700,
  tds71 = 0x0701,
  tds72 = 0x0702,
  tds73 = 0x0703,
  tds74 = 0x0704,
};

// "Unknown protocol version %X" for anything outside the table.
TTDSVersion TDSVersionToEnum(uint32_t Version);
uint32_t EnumToTDSVersion(TTDSVersion Version);

// A MARS session as the protocol hands it to command contexts. IsFree is
// false while a reply on it is not read to its end; Owner (compared only,
// never followed) is the context that sent on it last; Closed marks a
// session that went with its connection. Owner and Closed change only under
// the protocol's session-info lock.
struct TSMPSessionInfo {
  explicit TSMPSessionInfo(uint32_t ASID) : SID(ASID) {}
  const uint32_t SID;
  std::atomic<bool> IsFree{true};
  const void* Owner = nullptr;
  bool Closed = false;
};
using TSMPSessionInfoRef = std::shared_ptr<TSMPSessionInfo>;

// A token of a reply the client refuses to follow (a packet size out of
// range): raised by the token readers, it breaks the connection like a
// transport failure (the token loop sees to that).
class ETDSFramingError : public Exception {
 public:
  using Exception::Exception;
};

using TTDSConnectionErrorEvent = TMethod<void(int32_t ErrorCode, const std::string& Message, TObject* Owner)>;
using TTDSServerErrorsEvent =
    TMethod<void(const std::vector<TTDSServerErrorContext>& Errors, TObject* Owner)>;
using TTDSServerMessageEvent = TMethod<void(const TTDSServerErrorContext& Message)>;
// LOGINACK: program name, "major.minor.build", major, minor.
using TTDSLoginAckEvent =
    TMethod<void(const std::string& ProgName, const std::string& Version, int32_t MajorVer, int32_t MinorVer)>;
// ENVCHANGE 7: the first 4 bytes of the new collation, little-endian.
using TTDSCollationChangedEvent = TMethod<void(int32_t Collation)>;

class TTDSProtocol : public TObject {
  TAVRIN_CLASS(TTDSProtocol, TObject)

 public:
  TTDSProtocol();
  TTDSProtocol(const TTDSProtocol&) = delete;
  TTDSProtocol& operator=(const TTDSProtocol&) = delete;
  ~TTDSProtocol() override;

  virtual int32_t Read(uint8_t* Buffer, int32_t Offset, int32_t Count);
  virtual int32_t Write(const uint8_t* Buffer, int32_t Offset, int32_t Count);
  // Pending handle releases, then the transport and its handlers go. The
  // transport is freed also when the releases fail (the failure passes on).
  virtual void Disconnect();
  virtual void Connect(const TTDSConnectionSettings& ASettings, bool Encrypt, TTDSConnectionErrorEvent AOnConnectionError,
                       TTDSServerErrorsEvent AOnServerErrors, TTDSServerMessageEvent AOnServerMessage);
  virtual bool CanSendAttention() = 0;
  virtual void ReleaseHandles() {}

  // Chooses the transport: TLS handler (over an SSH handler when SSH is on
  // too), else SSH handler, else the HTTP tunnel, else TCP with the proxy.
  void CreateVio(const std::string& Host, int32_t Port);

  void SetConnectionTimeout(int32_t Seconds);
  void SetCommandTimeout(int32_t Seconds);
  // One deadline for a whole login (TCP connect, PRELOGIN, the TLS
  // handshake, LOGIN7 and its reply, a routed second login), Seconds from
  // now; 0 or less: none. While it runs, every read of the transport waits
  // only for what is left of it, so a server that trickles its bytes or
  // stalls inside a packet fails at the deadline all the same, with a
  // SocketException of code ETIMEDOUT.
  void StartLoginDeadline(int32_t Seconds) noexcept;
  void EndLoginDeadline() noexcept { LoginDeadlineMs.store(0, std::memory_order_release); }
  // Whole seconds left (rounded up, at least 0); Seconds of no deadline: -1.
  int32_t LoginSecondsLeft() const noexcept;
  // The deadline ran out in a read since it was started (whatever layer,
  // TLS included, turned the failure into its own).
  bool GetLoginTimedOut() const noexcept { return LoginTimedOut.load(std::memory_order_acquire); }
  // True when a reply packet may be read on the caller's own thread instead
  // of through the read-ahead thread: the caller's wait for the server then
  // serves Synchronize just as the wait for the thread's signal does. So
  // it is off the main thread (nothing to serve there), while a login
  // deadline runs (its reads serve it on any transport) and over TCP (its
  // wait for readable data serves it); not over the TLS, SSH or HTTP
  // handlers, whose reads block without serving.
  bool CallerReadServesSynchronize() const noexcept;
  // Asked for and granted in PRELOGIN: a server that did not agree (or a
  // version without the option) is spoken to without sessions.
  bool IsMARS() const noexcept {
    return Settings.MultipleActiveResultSets && MARSGranted.load(std::memory_order_acquire);
  }
  void SetMARSGranted(bool Value) noexcept { MARSGranted.store(Value, std::memory_order_release); }
  virtual bool IsReadyForRequest() const { return IsMARS() || GetResponseComplete(); }
  // The session a context's next request goes on: Kept when it is still
  // open and not busy with another context's reply, else a free or a new
  // one; marked busy for Owner. (A MARS connection only.)
  virtual TSMPSessionInfoRef ClaimSMPSession(const void* Owner, const TSMPSessionInfoRef& Kept);
  // A context that goes gives up its claim.
  void ReleaseSMPSession(const void* Owner, const TSMPSessionInfoRef& Session) noexcept;
  TSMPProtocol* GetSMP() const noexcept { return SMP.get(); }

  void AddReleasedHandle(int32_t Handle) { ReleasedHandles.push_back(Handle); }
  bool HasReleasedHandles() const noexcept { return !ReleasedHandles.empty(); }
  const std::vector<int32_t>& GetReleasedHandles() const noexcept { return ReleasedHandles; }

  void SetCodePage(int32_t ACodePage);
  int32_t GetCodePage() const noexcept { return CodePage; }
  Encoding& GetEncoding() const noexcept { return *CodePageEncoding; }

  // The next SQL batch, RPC or transaction-manager request asks the server to
  // reset the session first (status 0x08 on its first packet); once only.
  // A connection handed to a new user starts with the server's login state.
  void RequestSessionReset() noexcept { SessionResetPending.store(true, std::memory_order_release); }
  bool GetSessionResetPending() const noexcept { return SessionResetPending.load(std::memory_order_acquire); }

  // Sends Stream (8 reserved header bytes, then the body) as one message.
  void WritePackets(uint8_t Type, uint8_t Status, TTDSWriteMemoryStream& Stream, int32_t SessionID);
  // One read; "Connection has been gracefully closed by server" (code -1)
  // or the transport's error when nothing arrives.
  int32_t ReadBytes(uint8_t* Buffer, int32_t Offset, int32_t Count, int32_t SessionID);
  void ReadPacketHeader(uint8_t& Type, int32_t& BodyLength, bool& EndOfMessage, int32_t SessionID);
  void ReadPacketBody(uint8_t* Buffer, int32_t Count, bool EndOfMessage, int32_t SessionID);

  // Hands a transport failure to OnConnectionError (when assigned).
  void NotifyConnectionError(int32_t ErrorCode, const std::string& Message, TObject* Owner);
  // A reply the client cannot follow (a packet header it refuses, a packet
  // size out of range): the rest of the reply, and whatever comes after it,
  // can no longer be told apart, so the connection is broken as by a
  // transport failure, and the failure is a SocketException with Message.
  [[noreturn]] void RaiseFramingError(const std::string& Message);
  // The session is out of step with the server (a reply left half read):
  // later requests and reads fail with SConnectionBroken.
  void BreakSession() noexcept { MarkBroken(); }

  // Set by the first failed read or write of the transport (the peer's
  // close and a time-out included), by a framing error and by a reply left
  // half read, from whichever thread met it: from
  // then on every packet read and write fails at once with
  // SConnectionBroken, and queued handle releases are dropped. A new
  // transport (Disconnect, CreateVio) clears it.
  bool IsBroken() const noexcept { return Broken.load(std::memory_order_acquire); }

  bool GetResponseComplete() const noexcept { return ResponseComplete.load(std::memory_order_acquire); }
  void SetResponseComplete(bool Value) noexcept { ResponseComplete.store(Value, std::memory_order_release); }
  uint16_t GetPacketSize() const noexcept { return PacketSize.load(std::memory_order_acquire); }
  void SetPacketSize(uint16_t Value) noexcept { PacketSize.store(Value, std::memory_order_release); }
  uint32_t GetTDSVersion() const noexcept { return TDSVersion.load(std::memory_order_acquire); }
  void SetTDSVersion(uint32_t Value) noexcept { TDSVersion.store(Value, std::memory_order_release); }

  TCriticalSection& GetConnectionLock() noexcept { return ConnectionLock; }
  TTDSReader* GetReader() const noexcept { return Reader.get(); }
  TCRVio* GetVio() const noexcept { return Vio.get(); }
  TCRIOHandler* GetIOHandler() const noexcept { return IOHandler.get(); }
  TCRIOHandler* GetInnerIOHandler() const noexcept { return InnerIOHandler.get(); }
  const TTDSConnectionSettings& GetSettings() const noexcept { return Settings; }

  THttpOptions& GetHttpOptions() noexcept { return *HttpOptions; }
  TSSLOptions& GetSSLOptions() noexcept { return *SSLOptions; }
  TSSHOptions& GetSSHOptions() noexcept { return *SSHOptions; }
  TProxyOptions& GetProxyOptions() noexcept { return *ProxyOptions; }
  TIPVersion IPVersion = ivIPv4;

  bool RoutingRequested = false;
  std::string RoutingServer;
  int32_t RoutingPort = 0;

  TTDSConnectionErrorEvent OnConnectionError;
  TTDSServerErrorsEvent OnServerErrors;
  TTDSServerMessageEvent OnServerMessage;

 protected:
  std::atomic<bool> SessionResetPending{false};
  // Transport construction steps of CreateVio, replaceable where a transport
  // comes from elsewhere.
  virtual std::unique_ptr<TCRIOHandler> NewIOHandler(const std::string& Name);
  // Stacks Outer (TLS) over Inner (SSH); Inner stays the protocol's.
  virtual void SetInternalIOHandler(TCRIOHandler& Outer, TCRIOHandler& Inner);
  virtual std::unique_ptr<TCRVio> NewHttpVio(TCRIOHandler* Handler, const std::string& Host, int32_t Port);
  virtual std::unique_ptr<TCRVio> NewTcpVio(const std::string& Host, int32_t Port);
  [[noreturn]] void RaiseTransportError();
  // Read while a login deadline runs: a wait for what is left of it, then
  // at most Count bytes in one receive.
  int32_t ReadBeforeDeadline(uint8_t* Buffer, int32_t Offset, int32_t Count, int64_t DeadlineMs);
  // A failure of the multiplexer as a transport failure; the connection
  // is broken from then on.
  [[noreturn]] void RaiseSMPError(const std::exception_ptr& Failure);
  // Ends every session (FIN) and frees the multiplexer.
  void CloseSMP() noexcept;
  void MarkBroken() noexcept { Broken.store(true, std::memory_order_release); }
  // SConnectionBroken when the transport failed before.
  void CheckNotBroken() const;
  // Breaks a read the read-ahead thread is blocked in, then joins it. The
  // thread calls the virtual Read, so a class derived from TTDS7Protocol
  // calls this in its own destructor, before its part of the object goes.
  void ShutdownReader() noexcept;
  void FreeTransport() noexcept;

  TCriticalSection ConnectionLock;
  // Session multiplexer of a MARS connection, created by the first request
  // after login; it calls the virtual Read and Write, so it goes before the
  // derived part of the object and before the transport.
  std::unique_ptr<TSMPProtocol> SMP;
  TCriticalSection SMPInfoLock;
  std::vector<TSMPSessionInfoRef> SMPSessions;
  std::unique_ptr<TTDSReader> Reader;
  std::unique_ptr<THttpOptions> HttpOptions;
  std::unique_ptr<TSSLOptions> SSLOptions;
  std::unique_ptr<TSSHOptions> SSHOptions;
  std::unique_ptr<TProxyOptions> ProxyOptions;
  std::unique_ptr<TCRIOHandler> InnerIOHandler;  // under IOHandler; freed after it
  std::unique_ptr<TCRIOHandler> IOHandler;
  std::unique_ptr<TCRVio> Vio;  // freed before the handlers
  TTDSConnectionSettings Settings;
  std::vector<int32_t> ReleasedHandles;
  std::atomic<bool> ResponseComplete{true};
  std::atomic<bool> Broken{false};
  std::atomic<bool> MARSGranted{false};
  // Steady-clock milliseconds of the login deadline (0: none), and whether
  // it ran out; read by the read-ahead thread.
  std::atomic<int64_t> LoginDeadlineMs{0};
  std::atomic<bool> LoginTimedOut{false};
  // Packet type of the last request sent; read by the read-ahead thread.
  std::atomic<uint8_t> LastRequestType{0};
  std::atomic<uint16_t> PacketSize{4096};
  std::atomic<uint32_t> TDSVersion{0};
  int32_t CodePage = 0;
  Encoding* CodePageEncoding;
};

class TTDS7Protocol : public TTDSProtocol {
  TAVRIN_CLASS(TTDS7Protocol, TTDSProtocol)

 public:
  TTDS7Protocol();
  ~TTDS7Protocol() override;

  bool CanSendAttention() override { return true; }
  // When idle, one sp_unprepare per queued handle, in order; the queue is
  // emptied also when a release fails (the failure passes on).
  void ReleaseHandles() override;

  TTDS7CommandContext& GetContext() noexcept { return *Context; }
  // The first free session, or a new one on the lowest free SID; the
  // multiplexer starts with the first call. Call under SMPInfoLock.
  TSMPSessionInfoRef GetSMPSession();
  TSMPSessionInfoRef ClaimSMPSession(const void* Owner, const TSMPSessionInfoRef& Kept) override;

  // Connection start-up (tds_prelogin.cpp, tds_login.cpp): the base
  // connect, PRELOGIN from TDS 7.1 on, TLS inside PRELOGIN when negotiated,
  // LOGIN7 and the login reply. LOGIN7 never goes in clear when Encrypt is
  // on or the server offered encryption.
  void Connect(const TTDSConnectionSettings& ASettings, bool Encrypt, TTDSConnectionErrorEvent AOnConnectionError,
               TTDSServerErrorsEvent AOnServerErrors, TTDSServerMessageEvent AOnServerMessage) override;
  // Queued releases go out first (through TLS when it is on), then TLS is
  // dropped and the transport freed.
  void Disconnect() override;
  // Through TLS while TLSState is 1.
  int32_t Read(uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;

  // PRELOGIN and TLS (tds_prelogin.cpp, tds_tls.cpp).
  void WritePreLogin(bool Encrypt);
  void ReadPreLoginResponse(TTDSReadMemoryStream& Stream);
  void StartTLS();
  void DropTLS() noexcept;
  void WriteTLSRecord(const uint8_t* Buffer, int32_t Offset, int32_t Count);
  int32_t ReadTLSData(uint8_t* Buffer, int32_t Offset, int32_t Count);
  [[noreturn]] void RaiseTLSError(const std::string& Reason);
  void NeedVerifyCertificate(bool& NeedVerify);
  int32_t GetTLSState() const noexcept { return TLSState.load(std::memory_order_acquire); }
  const tdstls::TKqSecurityOptions* GetSecurityOptions() const noexcept { return SecurityOptions.get(); }

  // LOGIN7 and the login reply (tds_login.cpp).
  void WriteLogin7(const TTDSConnectionSettings& ASettings);
  // Reads the whole reply to LOGIN7 and runs the token loop over it.
  void ReadLoginReply();
  // Only null -> object and object -> null change it.
  void SetCurrentTransaction(TTDS7TransactionContext* AContext) noexcept;
  TTDS7TransactionContext* GetCurrentTransaction() const noexcept { return CurrentTransaction; }

  std::string ClientInterfaceName;
  bool LoginAcknowledged = false;
  uint64_t TransactionDescriptor = 0;
  // 0 off (server supports it, not asked), 1 on, 2 not supported.
  int32_t EncryptionAnswer = 2;
  TTDSCollation DefaultCollation;
  TTDSLoginAckEvent OnLoginAck;
  TTDSCollationChangedEvent OnCollationChanged;

 protected:
  // One sp_unprepare through the protocol's own context.
  virtual void UnprepareHandle(int32_t Handle);

  std::unique_ptr<TTDS7CommandContext> Context;
  TTDS7TransactionContext* CurrentTransaction = nullptr;  // not owned
  // 0 no TLS (or a handshake inside PRELOGIN), 1 records straight on the
  // transport. Read by the read-ahead thread.
  std::atomic<int32_t> TLSState{0};
  // Freed in reverse order: the controller before what it refers to.
  std::unique_ptr<tdstls::TKqSecurityOptions> SecurityOptions;
  std::unique_ptr<tdstls::TTLSHelloExtensions> ClientHelloExtensions;
  std::unique_ptr<TTLSClientController> Controller;
  // The transport's reads are exact, so records are read whole (header,
  // then its length) and handed to the engine from here.
  TBytes TLSRecord;
  size_t TLSRecordPos = 0;
};

}  // namespace tavrin
