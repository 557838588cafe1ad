// TKqWebSocketClient: the client end of a WebSocket connection (RFC 6455,
// version 13). Connect sends an HTTP/1.1 upgrade through the HTTP client,
// checks the answer and takes over its TCP (or TLS) connection; frames then
// travel both ways, received ones going to OnMessage or to a queue that the
// Receive forms read. The options, the heart-beat and watchdog settings and
// the frame type and close-status tables live here too.
// Invariants:
//  - Lock order: connect lock, then state lock, then send lock; the queue
//    lock is taken alone and never held across a wait.
//  - Frames of one Send call are written under the send lock, so concurrent
//    senders never interleave; every frame sent is masked with a fresh key.
//  - The close codes 1005, 1006, 1015 and 0 never go on the wire: a received
//    close without code is answered with an empty close, an unsendable one
//    with 1002.
//  - The receive buffer grows only with bytes that arrived; a frame or a
//    message longer than 2^31-1 bytes ends the connection with 1009.
//  - Each Connect draws a fresh Sec-WebSocket-Key, the interval thread's
//    reconnections included.
//  - The interval thread (heart-beat and watchdog) takes the connect lock
//    only by polling with its stop request in view, so a caller holding the
//    connect lock may stop and join it; it is joined before the destructor
//    drops the connection. The thread lock guards only the thread pointer and
//    is the innermost lock.
//  - The option values and the state the interval thread reads are atomic.
//  - The connection is only released on a caller's thread, after its closed
//    callback has run; releasing it joins its receive thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/cancellation_token.h"
#include "base/kq_async_events.h"
#include "base/net_exceptions.h"
#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "base/rtl_threads.h"
#include "base/rtl_types.h"
#include "crypto/random/kq_random.h"
#include "tls/ssl_client.h"
#include "vio/cr_vio.h"
#include "vio/http_response.h"
#include "vio/secure_connection.h"
#include "vio/vio_options.h"

namespace tavrin {

namespace kqwebsocketclient {
inline constexpr const char* SChangingOptionClientOpened = "Changing an option is not allowed when the client is open";
inline constexpr const char* SClientOpened = "The operation is not allowed when the client is open";
inline constexpr const char* SClientOpening = "The operation is not allowed when the client is opening";
inline constexpr const char* SClientClosed = "The operation is not allowed when the client is closed";
inline constexpr const char* SServerNotUseWebSocket = "WebSocket protocol is not used by the server";
inline constexpr const char* SHeaderFieldNotFound = kqhttp::SHeaderFieldNotFound;
inline constexpr const char* SHeaderFieldIncorrect = "\"%s\" header field is incorrect";
inline constexpr const char* SMaskedFrameFromServer = "The client detects a masked frame from the server";
inline constexpr const char* SInvalidFrameType = "Protocol error: frame type is invalid";
inline constexpr const char* SCallingReceiveProhibited =
    "Calling the Receive method is prohibited when the OnMessage event handler is set";
inline constexpr const char* SNotEnoughData = "There is no enough data to read";
inline constexpr const char* STimeoutExpired = "Timeout expired, server has not responded";
inline constexpr const char* SEmptyRequestUri = "The RequestUri cannot be empty";
inline constexpr const char* SUseCloseMethod = "Use the Close method to send the close message";
inline constexpr const char* SMessageTypeNotEqualPrev = "The MessageType argument is not equal to the previous value";
// Refusals of frames RFC 6455 forbids (each ends the connection with 1002
// or 1009).
inline constexpr const char* SReservedBitsSet = "Protocol error: reserved bits are set";
inline constexpr const char* SInvalidControlFrame = "Protocol error: control frame is fragmented or too long";
inline constexpr const char* SUnexpectedContinuation = "Protocol error: continuation frame without a message";
inline constexpr const char* SUnfinishedMessage = "Protocol error: new message before the previous one ended";
inline constexpr const char* SMessageTooBig = "Message is too big";
// RFC 6455 8.1: text and close reasons that are not UTF-8 end the
// connection with 1007.
inline constexpr const char* SInvalidUtf8Text = "Text message is not valid UTF-8";
inline constexpr const char* SInvalidUtf8CloseReason = "Close reason is not valid UTF-8";
inline constexpr const char* SReservedHeader = "The '%s' header is set by the WebSocket client";
}  // namespace kqwebsocketclient

enum TKqWebSocketState : int { sConnecting, sOpen, sCloseSent, sCloseReceived, sClosed, sAborted };
enum TKqWebSocketMessageType : int { mtBinary, mtText, mtClose };
enum TKqWebSocketControlMessageType : int { cmtPing, cmtPong };
enum TKqWebSocketFrameType : int { ftContinue, ftText, ftBinary, ftClose, ftPing, ftPong };
enum TKqWebSocketCloseStatus : int {
  csNormalClosure,
  csEndpointUnavailable,
  csProtocolError,
  csUnsupportedData,
  csEmpty,
  csAbnormalClosure,
  csInvalidPayloadData,
  csPolicyViolation,
  csMessageTooBig,
  csMandatoryExtension,
  csInternalServerError,
  csTLSHandshakeError,
  csUnknown
};

// The opcode of a frame type, and back (another opcode raises
// WebSocketException "Protocol error: frame type is invalid").
uint8_t WebSocketOpcode(TKqWebSocketFrameType Type) noexcept;
TKqWebSocketFrameType WebSocketFrameType(uint8_t Opcode);
// The code of a close status, and back (csUnknown for a code not listed).
uint16_t WebSocketCloseCode(TKqWebSocketCloseStatus Status) noexcept;
TKqWebSocketCloseStatus WebSocketCloseStatus(int32_t Code) noexcept;
// Whether an endpoint may put Code into a close frame (RFC 6455 7.4).
bool WebSocketCloseCodeSendable(int32_t Code) noexcept;

// Builds one client frame (masked with Mask) into Buffer from position 0,
// growing it as needed; returns the frame's length.
int32_t WriteWebSocketFrame(TBytes& Buffer, const uint8_t* Payload, int32_t Count, TKqWebSocketFrameType Type,
                            bool Fin, const uint8_t Mask[4]);

// WebSocketException with the library's "Invalid input argument: %s" for
// the argument Name.
WebSocketException InvalidArgument(const char* Name);

// A frame the receive side refused: the exception that reaches OnAsyncError
// (as a WebSocketException) and the close code the client answers with.
class WebSocketFrameError : public WebSocketException {
 public:
  WebSocketFrameError(std::string Msg, uint16_t ACloseCode) : WebSocketException(std::move(Msg)), CloseCode(ACloseCode) {}
  uint16_t CloseCode;
  TAVRIN_EXCEPTION_CLASS(WebSocketFrameError, WebSocketException)
};

class TKqWebSocketClient;
class TKqWSConnectionIntervalThread;
class TKqWSIntervalClock;

// The part of the options' behaviour that depends on the owning client.
class TKqWebSocketOwned : public TPersistent {
  TAVRIN_CLASS(TKqWebSocketOwned, TPersistent)

 public:
  explicit TKqWebSocketOwned(TKqWebSocketClient* AOwner) : Owner(AOwner) {}

 protected:
  // Raises "Changing an option is not allowed when the client is open" when
  // Changed and the owner is neither closed nor aborted.
  void CheckChange(bool Changed) const;
  TKqWebSocketClient* Owner;
};

class TKqWebSocketClientOptions : public TKqWebSocketOwned {
  TAVRIN_CLASS(TKqWebSocketClientOptions, TKqWebSocketOwned)

 public:
  explicit TKqWebSocketClientOptions(TKqWebSocketClient* AOwner = nullptr);
  ~TKqWebSocketClientOptions() override;

  TIPVersion GetIPVersion() const noexcept { return FIPVersion; }
  void SetIPVersion(TIPVersion Value);
  int32_t GetReadWriteTimeout() const noexcept { return FReadWriteTimeout.load(); }
  // Allowed while open: the connection's time-out follows.
  void SetReadWriteTimeout(int32_t Value);
  // -1 (no limit) for a negative value, else seconds x 1000 up to 2147483647.
  int32_t GetTimeoutMs() const noexcept { return FTimeoutMs.load(); }
  const TKqNetworkCredential& GetCredentials() const { return *FCredentials; }
  void SetCredentials(const TKqNetworkCredential& Value);
  const std::string& GetOrigin() const noexcept { return FOrigin; }
  void SetOrigin(const std::string& Value);
  const std::string& GetSubProtocols() const noexcept { return FSubProtocols; }
  void SetSubProtocols(const std::string& Value);
  const std::string& GetExtensions() const noexcept { return FExtensions; }
  void SetExtensions(const std::string& Value);
  const std::string& GetCookies() const noexcept { return FCookies; }
  void SetCookies(const std::string& Value);
  const std::string& GetUserAgent() const noexcept { return FUserAgent; }
  void SetUserAgent(const std::string& Value);
  // Headers added to the upgrade request. Host, Upgrade, Connection and the
  // Sec-WebSocket-* headers belong to the client and are refused, as are
  // line breaks.
  TKqWebHeaderCollection& RequestHeaders() { return *FRequestHeaders; }
  void SetRequestHeaders(const TKqWebHeaderCollection& Value);
  // The stream form of RequestHeaders (name=value lines, as the collection
  // reads them back).
  std::string GetRequestHeadersText() const { return FRequestHeaders->ToNameValueText(); }
  void SetRequestHeadersText(const std::string& Text);
  uint32_t GetMaxFragmentSize() const noexcept { return FMaxFragmentSize.load(); }
  void SetMaxFragmentSize(uint32_t Value) noexcept { FMaxFragmentSize.store(Value); }

  // Raises HttpException for a header the client sets itself.
  static void CheckUserHeader(const std::string& Name, const std::string& Value);

 protected:
  void AssignTo(TPersistent& Dest) const override;

 private:
  TIPVersion FIPVersion = ivIPv4;
  std::atomic<int32_t> FReadWriteTimeout{30};
  std::atomic<int32_t> FTimeoutMs{30000};
  std::unique_ptr<TKqNetworkCredential> FCredentials;
  std::string FOrigin;
  std::string FSubProtocols;
  std::string FExtensions;
  std::string FCookies;
  std::string FUserAgent;
  std::unique_ptr<TKqWebHeaderCollection> FRequestHeaders;
  std::atomic<uint32_t> FMaxFragmentSize{0};
};

class TKqHeartBeatOptions : public TKqWebSocketOwned {
  TAVRIN_CLASS(TKqHeartBeatOptions, TKqWebSocketOwned)

 public:
  explicit TKqHeartBeatOptions(TKqWebSocketClient* AOwner = nullptr) : TKqWebSocketOwned(AOwner) {}
  bool GetEnabled() const noexcept { return FEnabled; }
  void SetEnabled(bool Value);
  int32_t GetInterval() const noexcept { return FInterval; }
  void SetInterval(int32_t Value);
  int32_t GetTimeout() const noexcept { return FTimeout; }
  void SetTimeout(int32_t Value);

 protected:
  void AssignTo(TPersistent& Dest) const override;

 private:
  std::atomic<bool> FEnabled{false};
  std::atomic<int32_t> FInterval{15};
  std::atomic<int32_t> FTimeout{120};
};

class TKqWatchDogOptions : public TKqWebSocketOwned {
  TAVRIN_CLASS(TKqWatchDogOptions, TKqWebSocketOwned)

 public:
  explicit TKqWatchDogOptions(TKqWebSocketClient* AOwner = nullptr) : TKqWebSocketOwned(AOwner) {}
  bool GetEnabled() const noexcept { return FEnabled; }
  void SetEnabled(bool Value);
  int32_t GetAttempts() const noexcept { return FAttempts; }
  void SetAttempts(int32_t Value);
  int32_t GetInterval() const noexcept { return FInterval; }
  void SetInterval(int32_t Value);

 protected:
  void AssignTo(TPersistent& Dest) const override;

 private:
  std::atomic<bool> FEnabled{false};
  std::atomic<int32_t> FAttempts{0};
  std::atomic<int32_t> FInterval{-1};
};

// One received frame waiting for Receive.
struct TKqWebSocketDataFrame {
  TBytes Data;
  int32_t Position = 0;  // bytes of Data already handed out
  TKqWebSocketMessageType MessageType = mtBinary;
  bool EndOfMessage = false;
};

using TKqWebSocketNotifyEvent = std::function<void(TKqWebSocketClient* Sender)>;
using TKqOnWebSocketMessageEvent =
    std::function<void(TKqWebSocketClient* Sender, const TBytes& Data, TKqWebSocketMessageType MessageType,
                       bool EndOfMessage)>;
using TKqOnWebSocketControlMessageEvent =
    std::function<void(TKqWebSocketClient* Sender, TKqWebSocketControlMessageType ControlMessageType)>;
using TKqErrorEvent = std::function<void(TKqWebSocketClient* Sender, const Exception& E)>;

class TKqWebSocketClient : public TObject {
  TAVRIN_CLASS(TKqWebSocketClient, TObject)

 public:
  static constexpr int32_t InitialSendBufferSize = 1024;
  static constexpr int32_t InitialReceiveBufferSize = 2048;
  static constexpr int32_t MaxControlPayload = 125;

  // Raises "Internal Error" when the library's random generator is absent.
  TKqWebSocketClient();
  explicit TKqWebSocketClient(const std::string& ARequestUri);
  ~TKqWebSocketClient() override;
  TKqWebSocketClient(const TKqWebSocketClient&) = delete;
  TKqWebSocketClient& operator=(const TKqWebSocketClient&) = delete;

  // Published settings.
  const std::string& GetRequestUri() const noexcept { return FRequestUri; }
  void SetRequestUri(const std::string& Value);
  TKqWebSocketClientOptions& Options() { return *FOptions; }
  void SetOptions(const TKqWebSocketClientOptions& Value);
  // The proxy settings are handed to the HTTP client unchanged; change
  // them and the TLS settings only while the client is closed.
  TKqWebProxy& Proxy() { return *FProxy; }
  void SetProxy(const TKqWebProxy& Value);
  // A wss connection takes the trust flags and the storage's CA and client
  // certificates of these options (see MapSSLOptions in the .cpp); the
  // other settings stay the TLS transport handler's.
  TKqSSLClientOptions& SSLOptions() { return *FSSLOptions; }
  void SetSSLOptions(const TKqSSLClientOptions& Value);
  TKqHeartBeatOptions& HeartBeatOptions() { return *FHeartBeatOptions; }
  void SetHeartBeatOptions(const TKqHeartBeatOptions& Value);
  TKqWatchDogOptions& WatchDogOptions() { return *FWatchDogOptions; }
  void SetWatchDogOptions(const TKqWatchDogOptions& Value);
  TKqEventCallMode GetEventsCallMode() const noexcept { return FEventsCallMode; }
  void SetEventsCallMode(TKqEventCallMode Value);
  // Copies RequestUri, EventsCallMode and the five option objects.
  void AssignFrom(TKqWebSocketClient& Source);

  // Events; any thread may assign them.
  void SetBeforeConnect(TKqWebSocketNotifyEvent Handler);
  void SetAfterConnect(TKqWebSocketNotifyEvent Handler);
  void SetAfterDisconnect(TKqWebSocketNotifyEvent Handler);
  void SetOnAsyncError(TKqErrorEvent Handler);
  void SetOnConnectFail(TKqWebSocketNotifyEvent Handler);
  void SetOnMessage(TKqOnWebSocketMessageEvent Handler);
  void SetOnControlMessage(TKqOnWebSocketControlMessageEvent Handler);

  // Readable attributes.
  TKqWebSocketState GetState() const noexcept { return FState.load(); }
  TKqWebSocketCloseStatus GetCloseStatus() const;
  int32_t GetCloseCode() const;
  std::string GetCloseStatusDescription() const;
  std::string GetSubProtocol() const;
  std::string GetServerExtensions() const;
  TKqWebHeaderCollection& ResponseHeaders() { return *FResponseHeaders; }
  bool GetIsSecure();
  // The frame queue's length (frames received and not yet handed out).
  int32_t QueuedFrameCount();

  // Opening handshake.
  void Connect(TKqCancellationToken* CancellationToken = nullptr);
  void Connect(const std::string& ARequestUri, TKqCancellationToken* CancellationToken = nullptr);
  // Close handshake: sends Status (1006, 1015 and csUnknown are refused;
  // csEmpty sends a close without code) and waits for the server's close.
  // Both end reconnection by the watchdog, also when no connection is left.
  void Close(TKqWebSocketCloseStatus Status = csNormalClosure, const std::string& Description = std::string());
  void Abort();

  // Sending.
  void Send(const std::string& Text);
  void Send(const TBytes& Data, int32_t Count, TKqWebSocketMessageType MessageType, bool EndOfMessage = true);
  void Send(const TBytes& Data, int32_t Offset, int32_t Count, TKqWebSocketMessageType MessageType,
            bool EndOfMessage = true);
  void Ping();
  void Ping(const TBytes& Data);
  void Pong();
  void Pong(const TBytes& Data);

  // Receiving (only without an OnMessage handler).
  int32_t Receive(TBytes& Buffer, int32_t Offset, int32_t Count, TKqWebSocketMessageType& MessageType,
                  bool& EndOfMessage);
  void Receive(TStream& Stream, TKqWebSocketMessageType& MessageType);
  void Receive(TStream& Stream, int32_t Timeout, TKqWebSocketMessageType& MessageType);
  void Receive(TBytes& Data, TKqWebSocketMessageType& MessageType);
  void Receive(TBytes& Data, int32_t Timeout, TKqWebSocketMessageType& MessageType);

 private:
  friend class TKqWebSocketOwned;
  friend class TKqWebSocketClientOptions;
  friend class TKqWSConnectionIntervalThread;
  friend void SetWebSocketIntervalClock(TKqWebSocketClient& Client, std::shared_ptr<TKqWSIntervalClock> Clock);
  friend bool WebSocketIntervalThreadRunning(TKqWebSocketClient& Client);
  struct TLife;
  class TCallEvent;

  void CheckInactive(bool Changed) const;
  void CheckConnection();
  void CheckReceiveAllowed();
  TKqSecureConnection* CurrentConnection() const noexcept { return FConnection.load(); }

  // Opening handshake pieces. ConnectLocked runs with the connect lock held
  // by Guard and releases it before AfterConnect.
  void ConnectLocked(std::unique_lock<std::mutex>& Guard, TKqCancellationToken* CancellationToken);
  void DropConnection();
  void MakeKey();
  void CheckResponse(TKqHttpWebResponse& Response);

  // Event delivery by EventsCallMode.
  void Deliver(std::function<void()> Call);
  void DeliverAsyncError(const Exception& E);
  void DeliverStoredError();
  void DeliverConnectFail();

  // The interval thread: created (or a stopped one replaced) by Connect when
  // the heart-beat or the watchdog is enabled; woken and stopped from the
  // close paths. Stop requests reach a thread that has not ended yet.
  void PrepareIntervalThread();
  void WakeIntervalThread();
  void StopIntervalThread();
  // Takes the connect lock for the interval thread: false once Thread was
  // asked to stop.
  bool LockConnectFor(std::unique_lock<std::mutex>& Guard, const TThread& Thread);
  // The watchdog's reconnection; false when Thread was asked to stop first.
  bool ReconnectFrom(const TThread& Thread);
  // A heart-beat time-out: 1001 on the wire, 1006 reported.
  void CloseAfterHeartBeatTimeout(const TThread& Thread);

  // Frame-level send (under the send lock).
  void SendFrame(const uint8_t* Data, int32_t Count, TKqWebSocketFrameType Type, bool EndOfMessage);
  void WriteOneFrame(TKqSecureConnection& Connection, const uint8_t* Data, int32_t Count, TKqWebSocketFrameType Type,
                     bool Fin);
  // When the state is sOpen or sCloseReceived: stores Code and Description
  // as the close code and description and sends a close frame, empty when
  // not WithCode, else with WireCode (Code when 0; 1002 in place of a code
  // no endpoint may send) and Description. Unless the self-closing flag is
  // set, this ends the watchdog.
  void SendCloseFrame(int32_t Code, const std::string& Description, bool WithCode = true, int32_t WireCode = 0);

  // Receive side (the connection's receive thread).
  void OnConnectionReceive(TObject* Sender);
  void OnConnectionClosed(TObject* Sender);
  void CloseConnection(TKqSecureConnection& Connection);
  void ReceiveLoop(TKqSecureConnection& Connection);
  bool EnsureBytes(TKqSecureConnection& Connection, int64_t Count);
  bool ReadFrame(TKqSecureConnection& Connection, TBytes& Payload, TKqWebSocketFrameType& Type, bool& Fin);
  void ProcessDataFrame(TKqSecureConnection& Connection, TBytes Payload, TKqWebSocketFrameType Type, bool Fin);
  void ProcessClose(const TBytes& Payload);
  // Raises WebSocketFrameError 1007 unless the fragment continues the text
  // message as UTF-8; a character cut by a fragment's end waits for the next.
  void CheckIncomingText(const TBytes& Payload, bool First, bool Fin);
  void ProcessControlMessage(const TBytes& Payload, TKqWebSocketFrameType Type);
  void DispatchControlMessages();
  void EndAfterError(TKqSecureConnection& Connection, const Exception& E, uint16_t Code);

  // Waits for the data-available event; false on time-out.
  bool WaitForData(int32_t Timeout);
  // Waits (QueueLock held by Guard, released meanwhile) until the queue
  // holds more than Count frames or no frame can come any more; false when
  // neither happened in Timeout milliseconds.
  bool WaitForMoreFrames(std::unique_lock<std::mutex>& Guard, size_t Count, int32_t Timeout);
  // Sets every event a waiter may sleep on.
  void ReleaseWaiters();
  // After closing the connection: waits until its closed callback has run
  // (it may run on the receive thread), so the close is complete on return.
  void WaitClosedHandled();
  static void CheckRange(const TBytes& Data, int32_t Offset, int32_t Count);

  std::string FRequestUri;
  std::unique_ptr<TKqWebSocketClientOptions> FOptions;
  std::unique_ptr<TKqWebProxy> FProxy;
  std::unique_ptr<TKqSSLClientOptions> FSSLOptions;
  std::unique_ptr<TKqHeartBeatOptions> FHeartBeatOptions;
  std::unique_ptr<TKqWatchDogOptions> FWatchDogOptions;
  std::atomic<TKqEventCallMode> FEventsCallMode{ecAsynchronous};

  mutable std::mutex EventLock;  // guards the handlers below
  TKqWebSocketNotifyEvent FBeforeConnect, FAfterConnect, FAfterDisconnect, FOnConnectFail;
  TKqErrorEvent FOnAsyncError;
  TKqOnWebSocketMessageEvent FOnMessage;
  TKqOnWebSocketControlMessageEvent FOnControlMessage;
  template <class T>
  T Handler(const T& Field) const {
    std::lock_guard<std::mutex> g(EventLock);
    return Field;
  }

  std::atomic<TKqSecureConnection*> FConnection{nullptr};
  std::string Key;
  std::string ExpectedAccept;
  int32_t CloseCode = 0;  // under StateLock
  std::string CloseDescription;
  std::atomic<TKqWebSocketState> FState{sClosed};
  std::string FSubProtocol;  // under StateLock
  std::string FServerExtensions;
  std::unique_ptr<TKqWebHeaderCollection> FResponseHeaders;

  // Send side (under SendLock).
  bool LastMessageComplete = true;
  TKqWebSocketFrameType SendMessageType = ftText;
  TBytes SendBuffer;

  // Receive side (receive thread only).
  TBytes ReceiveBuffer;
  int64_t ReadPos = 0;
  int64_t FillEnd = 0;
  TKqWebSocketMessageType ReceiveMessageType = mtBinary;
  bool MessageInProgress = false;
  int64_t MessageLength = 0;
  // The first bytes of a character the last text fragment ended inside (at
  // most three).
  TBytes TextCarry;
  bool ExtensionsNegotiated = false;

  // Queue side (under QueueLock).
  std::vector<std::unique_ptr<TKqWebSocketDataFrame>> Queue;
  std::vector<TKqWebSocketControlMessageType> PendingControl;
  std::condition_variable FrameQueued;
  bool ReceiveEnded = false;  // no frame can be queued any more

  // Milliseconds of the interval clock (64-bit monotonic: no wrap).
  std::atomic<uint64_t> LastPingTime{0};
  std::atomic<uint64_t> LastPongTime{0};
  std::atomic<bool> SelfClosing{false};
  std::unique_ptr<Exception> PendingError;  // under StateLock

  TEvent DataAvailable{false};
  TEvent PongReceived{false};
  TEvent ClosedEvent{false};
  // Set once the connection-closed callback of the current connection has
  // run (and while there is none).
  TEvent ClosedHandled{true};
  std::atomic<bool> ClosedReported{false};
  std::mutex QueueLock;
  mutable TCriticalSection StateLock;
  std::mutex SendLock;
  std::mutex ConnectLock;

  std::mutex ThreadLock;  // guards FIntervalThread
  std::unique_ptr<TKqWSConnectionIntervalThread> FIntervalThread;
  std::shared_ptr<TKqWSIntervalClock> FClock;

  TIntfPtr<IKqRandom> Random;
  std::shared_ptr<TLife> Life;
};

}  // namespace tavrin
