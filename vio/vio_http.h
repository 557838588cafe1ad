// TCRVioHttp: a byte-stream transport carried by HTTP exchanges with a
// server-side relay script. The script opens the database connection on its
// side; the client posts what it writes ("w"), fetches what arrived ("r"),
// waits for data ("s"), keeps the session alive ("l") and closes it ("x");
// "c" opens the session and "t" asks for its number and idle limit. Every
// answer body starts with "OK:" or "ER:".
// Also here: THttpConnector (runs the long connect request on its own thread)
// and TTimerThread (sends keep-alive commands while the transport is idle).
// Invariants:
//  - Every query value is percent-encoded; the session identifier comes from
//    the system's random source.
//  - Every command gets a request of its own (the connect request too, once
//    per connect round); nothing is reused across commands.
//  - HttpClosed goes false only at the end of a successful Connect and true
//    only in Close, under the Vio's Lock.
//  - ShutdownIO aborts every request and answer in flight, so a Close from
//    another thread never waits for a blocked exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vio/cr_vio.h"
#include "vio/http_request.h"
#include "vio/http_response.h"
#include "vio/io_handler.h"
#include "vio/vio_options.h"

namespace tavrin {

namespace kqviohttp {
inline constexpr const char* SInvalidScriptResponse = "Invalid script response. Failed to read success flag";
inline constexpr const char* SUnknownError = "HTTP script unknown error: ";
inline constexpr const char* SScriptReportedError = "HTTP script reported error";
inline constexpr const char* SCannotEstablishConnection = "Cannot establish HTTP connection";
inline constexpr const char* SInvalidHttpResponse = "Invalid HTTP script response on connection";
}  // namespace kqviohttp

// The flags every answer body starts with ("OK:", "ER:"; any case).
enum ScriptResponseFlags : int { rfSuccess = 0, rfError = 1 };
const char* ScriptResponseFlagText(ScriptResponseFlags Flag) noexcept;

// The commands of the script, in the order of their letters "xrwslct".
enum THttpScriptCommand : int { hcClose, hcRead, hcWrite, hcWait, hcKeepAlive, hcConnect, hcTest };
char ScriptCommandLetter(THttpScriptCommand Command) noexcept;

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~),
// so that a value can never add or change a query parameter.
std::string EncodeQueryValue(const std::string& Value);

// Calls Callback every Interval ms of quiet: it checks every Interval/10 ms
// and fires once (now - last activity) + Interval/10 reaches Interval.
class TTimerThread : public TThread {
 public:
  using TCallback = std::function<void(TTimerThread& Timer)>;
  TTimerThread(int32_t IntervalMs, TCallback Callback);
  ~TTimerThread() override;

  void NoteActivity() noexcept;
  // Asks the thread to end and wakes it; does not wait.
  void Stop() noexcept;
  int32_t GetInterval() const noexcept { return Interval; }

 protected:
  void Execute() override;

 private:
  const int32_t Interval;
  TCallback Callback;
  std::atomic<uint64_t> LastActivity;
  TEvent Wake{false};
};

// Runs one long step (Run) on its own thread; Abort breaks it. The
// destructor aborts and waits.
class THttpConnector : public TThread {
 public:
  THttpConnector(std::function<void()> Run, std::function<void()> Abort);
  ~THttpConnector() override;
  bool IsFinished() const noexcept { return Done.load(std::memory_order_acquire); }

 protected:
  void Execute() override;

 private:
  std::function<void()> RunStep;
  std::function<void()> AbortStep;
  std::atomic<bool> Done{false};
};

class TCRVioHttp : public TCRVio {
  TAVRIN_CLASS(TCRVioHttp, TCRVio)

 public:
  // Round count of Connect and the largest body of one "w" command.
  static constexpr int32_t ConnectRounds = 3;
  static constexpr int32_t MaxWritePiece = 2097152;

  // TransportHandler (may be null, not owned) carries TLS for an https
  // script address; ProxyOptions may be null. Nothing is sent here.
  TCRVioHttp(TCRIOHandler* TransportHandler, const THttpOptions& HttpOptions, const TProxyOptions* ProxyOptions,
             const std::string& Host, int32_t Port, TIPVersion IPVersion, TVioFamily Family = vfDatabase);
  ~TCRVioHttp() override;

  int32_t GetConnectionTimeout() override { return ConnectionTimeout.load(); }
  void SetConnectionTimeout(int32_t Value) override { ConnectionTimeout.store(Value); }
  int32_t GetSendTimeout() override { return SendTimeout.load(); }
  void SetSendTimeout(int32_t Value) override { SendTimeout.store(Value); }
  int32_t GetReceiveTimeout() override { return ReceiveTimeout.load(); }
  void SetReceiveTimeout(int32_t Value) override { ReceiveTimeout.store(Value); }
  bool GetConnected() override { return !HttpClosed.load(std::memory_order_acquire); }

  void Connect() override;
  void Close() override;
  void ShutdownIO() override;
  // Failures return 0 with LastError set and a non-zero LastErrorCode (the
  // socket error, else the HTTP status, else -1).
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  // True at once for a kept read answer; 0 polls that only. Otherwise sends
  // "s" until one says "OK:", the transport closes (true) or Timeout ms
  // (-1: no limit) have passed (false); a failed "s" is followed by a pause
  // of 100 ms doubling to 2 s.
  bool WaitForData(int32_t Timeout) override;

  TIPVersion GetIPVersion() const noexcept { return IPVersion.load(); }
  void SetIPVersion(TIPVersion Value);

  const std::string& GetScriptAddress() const noexcept { return ScriptAddress; }
  const std::string& GetConnectAddress() const noexcept { return ConnectAddress; }
  const std::string& GetTestAddress() const noexcept { return TestAddress; }
  const std::string& GetSessionId() const noexcept { return SessionId; }
  int32_t GetSessionPort() const noexcept { return SessionPort.load(); }
  int32_t GetKeepAliveInterval() const noexcept { return KeepAliveInterval.load(); }

  // True for an https script address: only that needs a TLS handler.
  static bool IsSecureScriptAddress(const std::string& Url);

  // Keep-alive interval in ms for the idle limit T (seconds) the script
  // answered and the receive time-out (seconds).
  static int32_t KeepAliveIntervalFor(int64_t IdleSeconds, int32_t ReceiveTimeout) noexcept;

 protected:
  // The request of one command, built fresh.
  std::unique_ptr<TCRHttpWebRequest> BuildRequest(THttpScriptCommand Command);
  // Sends one command: raises the pending keep-alive error first when asked,
  // sets the read/write time-out when Timeout >= 0, sends Body (a POST) and,
  // when asked, checks the script status (a failed check closes a connected
  // transport, then raises HttpException). The answer is positioned after
  // "OK:" when checked.
  std::unique_ptr<TKqHttpWebResponse> SendCommand(THttpScriptCommand Command, bool CheckPending, int32_t Timeout,
                                                  bool CheckStatus, const uint8_t* Body = nullptr,
                                                  int32_t BodyCount = 0);

 private:
  class TActiveGuard;

  void CheckScriptStatus(TKqHttpWebResponse& Response);
  void ReadTestAnswer(TKqHttpWebResponse& Response);
  void RaisePendingError();
  void KeepPendingError(std::exception_ptr Error);
  void NoteActivity();
  void KeepAliveTick(TTimerThread& Timer);
  void StopKeepAliveTimer();
  void RecordFailure(const std::exception_ptr& Error);

  TCRIOHandler* TransportHandler;  // not owned, may be null
  std::unique_ptr<THttpOptions> HttpOptions;
  std::unique_ptr<TProxyOptions> ProxyOptions;
  std::string Host;
  int32_t Port;
  std::string ScriptAddress;
  std::string ConnectAddress;
  std::string TestAddress;
  std::string SessionId;
  std::atomic<int32_t> SessionPort{0};
  std::atomic<bool> HttpClosed{true};
  std::atomic<int32_t> ConnectionTimeout{30};
  std::atomic<int32_t> SendTimeout{0};
  std::atomic<int32_t> ReceiveTimeout{30};
  std::atomic<int32_t> KeepAliveInterval{0};
  std::atomic<TIPVersion> IPVersion;

  // The connect request of the running round; read by the connector thread.
  std::unique_ptr<TCRHttpWebRequest> ConnectRequest;
  TEvent ConnectEvent{false};
  // Set by Close: wakes a back-off pause of WaitForData.
  TEvent ClosedEvent{false};

  TCriticalSection ReadLock;  // guards PendingReadAnswer
  std::unique_ptr<TKqHttpWebResponse> PendingReadAnswer;

  std::mutex ErrorLock;  // guards PendingError
  std::exception_ptr PendingError;

  std::mutex TimerLock;  // guards both timer fields
  std::unique_ptr<TTimerThread> KeepAliveTimer;
  std::unique_ptr<TTimerThread> StoppedTimer;  // stopped on its own thread

  std::mutex ActiveLock;  // guards the exchanges in flight
  std::vector<TKqHttpWebRequest*> ActiveRequests;
  std::vector<TKqHttpWebResponse*> ActiveResponses;
};

}  // namespace tavrin
