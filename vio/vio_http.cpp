// The HTTP tunnel transport: addresses and the session identifier, the
// command requests with their status check, the connect rounds, chunked
// writes, reads with a kept answer, the wait loop with its back-off, the
// keep-alive timer and the close.
// Lock order: Lock (the Vio's) is held only to flip HttpClosed; ReadLock may
// be held while a command runs (Close from the reading thread re-enters it);
// ErrorLock, TimerLock and ActiveLock are leaves, never held across a
// command or a thread join.
#include "vio/vio_http.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <thread>

#include "base/ascii.h"
#include "base/cr_functions_time.h"
#include "base/net_exceptions.h"
#include "base/clr_exceptions.h"
#include "base/rtl_sysutils.h"
#include "crypto/sys_random.h"
#include "vio/vio_socket.h"

namespace tavrin {

namespace {

// A number in 0..999999 from the system's random source (no modulo bias).
uint32_t RandomBelowMillion() {
  constexpr uint32_t kRange = 1000000;
  // kLimit is 4294000000, the largest multiple of a million that fits in 32 bits. Higher draws are
  // thrown away and drawn again, so each remainder is equally likely.
  constexpr uint32_t kLimit = UINT32_MAX - (UINT32_MAX % kRange);
  for (;;) {
    uint32_t v = 0;
    SystemRandomBytes(&v, sizeof v);
    if (v < kLimit) return v % kRange;
  }
}

// The size test must come first: with a tail longer than s the unsigned subtraction would wrap and
// compare would throw.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// b must hold at least three bytes. Only b is folded to upper case, so "ok:" matches as well.
bool FlagIs(const uint8_t* b, ScriptResponseFlags Flag) {
  const char* t = ScriptResponseFlagText(Flag);
  for (int i = 0; i < 3; ++i)
    if (UpperAscii(static_cast<char>(b[i])) != t[i]) return false;
  return true;
}

// Reads until Count bytes or the end of the body.
int32_t ReadFully(TKqHttpWebResponse& R, uint8_t* Buffer, int32_t Count) {
  // ReadBuffer may deliver less than asked, so the loop goes on until it returns zero or less. A
  // result below Count therefore means the body ended early.
  int32_t got = 0;
  while (got < Count) {
    int32_t n = R.ReadBuffer(Buffer, got, Count - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

// A copy of an error of the same kind with the same message.
std::exception_ptr CopyError(const std::exception_ptr& E) {
  // Handlers are tried in order, so the two kinds that carry codes stand before the general
  // Exception; otherwise ErrorCode, StatusCode and ServerMessage would be lost. Other kinds keep
  // only their message.
  try {
    std::rethrow_exception(E);
  } catch (const SocketException& e) {
    return std::make_exception_ptr(SocketException(e.Message(), e.ErrorCode));
  } catch (const HttpException& e) {
    return std::make_exception_ptr(HttpException(e.Message(), e.StatusCode, e.ServerMessage));
  } catch (const Exception& e) {
    return std::make_exception_ptr(Exception(e.Message()));
  } catch (const std::exception& e) {
    return std::make_exception_ptr(Exception(e.what()));
  } catch (...) {
    return std::make_exception_ptr(Exception(crvio::SVioError));
  }
}

uint64_t Now() { return GetTickCountMs(); }

}  // namespace

const char* ScriptResponseFlagText(ScriptResponseFlags Flag) noexcept { return Flag == rfSuccess ? "OK:" : "ER:"; }

// The enum value is the index: hcClose (0) gives 'x' and hcTest (6) gives 't'. A new command needs
// its letter at the same position.
char ScriptCommandLetter(THttpScriptCommand Command) noexcept {
  static const char kLetters[] = "xrwslct";
  return kLetters[static_cast<int>(Command)];
}

std::string EncodeQueryValue(const std::string& Value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string r;
  r.reserve(Value.size() * 3);
  // The bytes are taken as unsigned so that c >> 4 stays in 0..15 for values above 127. A '/'
  // (0x2F) becomes "%2F".
  for (unsigned char c : Value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += kHex[c >> 4];
      r += kHex[c & 15];
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// TTimerThread

TTimerThread::TTimerThread(int32_t IntervalMs, TCallback ACallback)
    : Interval(std::max<int32_t>(IntervalMs, 1)), Callback(std::move(ACallback)), LastActivity(Now()) {}

// The thread uses Callback and Wake, so it must have ended before they are destroyed. Because this
// joins, a timer must not be destroyed on its own thread.
TTimerThread::~TTimerThread() {
  Stop();
  WaitFor();
}

void TTimerThread::NoteActivity() noexcept { LastActivity.store(Now(), std::memory_order_relaxed); }

// Terminate comes before the event, so the woken thread already sees the request to end and leaves
// without another callback.
void TTimerThread::Stop() noexcept {
  Terminate();
  Wake.SetEvent();
}

void TTimerThread::Execute() {
  const uint32_t step = static_cast<uint32_t>(std::max<int32_t>(Interval / 10, 1));
  while (!Terminated()) {
    Wake.WaitFor(step);
    if (Terminated()) break;
    uint64_t quiet = Now() - LastActivity.load(std::memory_order_relaxed);
    // Firing one step early keeps the quiet time from overrunning Interval by a late check. With
    // 70000 ms the step is 7000 and the callback is due from 63000 ms of quiet. The callback
    // itself must note activity, or it fires again at every step.
    if (quiet + step >= static_cast<uint64_t>(Interval)) {
      try {
        Callback(*this);
      } catch (...) {
        // The callback keeps its own errors; nothing may end the timer.
      }
    }
  }
}

// ---------------------------------------------------------------------------
// THttpConnector

THttpConnector::THttpConnector(std::function<void()> Run, std::function<void()> Abort)
    : RunStep(std::move(Run)), AbortStep(std::move(Abort)) {}

THttpConnector::~THttpConnector() {
  // A running step is aborted first, since the join below would otherwise last as long as the
  // step. Errors of the abort are swallowed because a destructor must not throw.
  if (Started() && !IsFinished() && AbortStep) {
    try {
      AbortStep();
    } catch (...) {
    }
  }
  WaitFor();
}

void THttpConnector::Execute() {
  try {
    if (RunStep) RunStep();
  } catch (...) {
    // The caller reads the request's status instead.
  }
  // Set after failure as well as success. The release store pairs with the acquire load in
  // IsFinished, so whoever sees true also sees what the step left in the request.
  Done.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// TCRVioHttp

// Registers an exchange in flight so that ShutdownIO can abort it.
class TCRVioHttp::TActiveGuard {
 public:
  // The guard must end before the object it registers is freed. Its destructor takes ActiveLock,
  // so while ShutdownIO walks the lists no registered pointer can go away.
  TActiveGuard(TCRVioHttp& V, TKqHttpWebRequest* Rq, TKqHttpWebResponse* Rs) : V(V), Rq(Rq), Rs(Rs) {
    std::lock_guard<std::mutex> g(V.ActiveLock);
    if (Rq) V.ActiveRequests.push_back(Rq);
    if (Rs) V.ActiveResponses.push_back(Rs);
  }
  ~TActiveGuard() {
    std::lock_guard<std::mutex> g(V.ActiveLock);
    if (Rq) V.ActiveRequests.erase(std::find(V.ActiveRequests.begin(), V.ActiveRequests.end(), Rq));
    if (Rs) V.ActiveResponses.erase(std::find(V.ActiveResponses.begin(), V.ActiveResponses.end(), Rs));
  }
  TActiveGuard(const TActiveGuard&) = delete;
  TActiveGuard& operator=(const TActiveGuard&) = delete;

 private:
  TCRVioHttp& V;
  TKqHttpWebRequest* Rq;
  TKqHttpWebResponse* Rs;
};

TCRVioHttp::TCRVioHttp(TCRIOHandler* ATransportHandler, const THttpOptions& AHttpOptions,
                       const TProxyOptions* AProxyOptions, const std::string& AHost, int32_t APort,
                       TIPVersion AIPVersion, TVioFamily Family)
    : TCRVio(Family),
      TransportHandler(ATransportHandler),
      HttpOptions(std::make_unique<THttpOptions>()),
      ProxyOptions(std::make_unique<TProxyOptions>()),
      Host(AHost),
      Port(APort),
      IPVersion(AIPVersion) {
  HttpOptions->Assign(&AHttpOptions);
  if (AProxyOptions) ProxyOptions->Assign(AProxyOptions);

  ScriptAddress = Trim(HttpOptions->Url);
  // An address such as "tunnel" becomes "tunnel/", while one ending in ".php" stays as it is
  // because the query follows the script name directly. The test is case-sensitive.
  if (!EndsWith(ScriptAddress, "/") && !EndsWith(ScriptAddress, ".php")) ScriptAddress += "/";
  SessionId = std::to_string(RandomBelowMillion()) + "_" + std::to_string(RandomBelowMillion());
  // Only the connect and test addresses carry the target host, its port and the session
  // identifier. The other commands name their session by the port number added in BuildRequest.
  std::string params = "&s=" + EncodeQueryValue(Host) + "&p=" + EncodeQueryValue(std::to_string(Port)) +
                       "&id=" + EncodeQueryValue(SessionId);
  ConnectAddress = ScriptAddress + "?a=c" + params;
  TestAddress = ScriptAddress + "?a=t" + params;
}

TCRVioHttp::~TCRVioHttp() {
  CloseOnDestroy();
  // The timers are moved out under the lock but destroyed after it. Their destructors join, and a
  // keep-alive that closes the transport needs TimerLock itself, so joining under the lock could
  // deadlock.
  std::unique_ptr<TTimerThread> a, b;
  {
    std::lock_guard<std::mutex> g(TimerLock);
    a = std::move(KeepAliveTimer);
    b = std::move(StoppedTimer);
  }
  a.reset();
  b.reset();
}

int32_t TCRVioHttp::KeepAliveIntervalFor(int64_t T, int32_t ReceiveTimeout) noexcept {
  // From 2147484 seconds on, the product with 1000 would no longer fit in an int32_t.
  if (T >= 2147484) return INT32_MAX;
  int64_t d = ReceiveTimeout < 1 ? 7 : ReceiveTimeout;
  // The aim is to fire one receive time-out before the idle limit. With T = 100 and d = 30 that
  // gives 70 s; with T = 40 the margin is too large, so half the limit, 20 s, is used. Zero and
  // negative results are raised to 1 s.
  int64_t seconds = 2 * d < T ? T - d : T / 2;
  if (seconds < 1) seconds = 1;
  return static_cast<int32_t>(seconds * 1000);
}

void TCRVioHttp::SetIPVersion(TIPVersion Value) {
  // Each request takes IPVersion when it is built, so a change during a session would affect its
  // later commands. It is refused, and LastError is set besides the throw.
  if (GetConnected()) {
    const char* msg = SocketMessages(GetFamily()).SCannotChangeTCPVersion;
    SetLastError(msg, 0);
    throw SocketException(msg);
  }
  IPVersion.store(Value);
}

std::unique_ptr<TCRHttpWebRequest> TCRVioHttp::BuildRequest(THttpScriptCommand Command) {
  std::string address;
  if (Command == hcConnect) address = ConnectAddress;
  else if (Command == hcTest) address = TestAddress;
  else address = ScriptAddress + "?a=" + ScriptCommandLetter(Command);
  // A connect has no session number yet and sends 0. The other commands send the number that
  // ReadTestAnswer stored last.
  address += "&port=" + std::to_string(Command == hcConnect ? 0 : SessionPort.load());

  auto r = std::make_unique<TCRHttpWebRequest>(address);
  r->SetIOHandler(TransportHandler);
  // This one option sets three switches: besides trusting the certificate, it tells the request to
  // ignore its validity and its constraints.
  const bool trust = HttpOptions->TrustServerCertificate;
  r->SSLOptions().IgnoreServerCertificateValidity = trust;
  r->SSLOptions().IgnoreServerCertificateConstraints = trust;
  r->SSLOptions().TrustServerCertificate = trust;
  r->SetIPVersion(IPVersion.load());
  r->SetReadWriteTimeout(ReceiveTimeout.load());
  r->SetContentType("application/octet-stream");
  r->CachePolicy().Level = clNoCacheNoStore;
  TKqNetworkCredential& c = r->Credentials();
  c.UserName = HttpOptions->Username;
  c.Password = HttpOptions->Password;
  c.Token = HttpOptions->Token;
  c.AuthenticationType = HttpOptions->AuthenticationType == atBearerToken ? watBearerToken : watBasic;
  TKqWebProxy& p = r->Proxy();
  p.Address = ProxyOptions->Hostname;
  p.Port = ProxyOptions->Port;
  p.Credentials.UserName = ProxyOptions->Username;
  p.Credentials.Password = ProxyOptions->Password;
  p.UseSystemSettings = ProxyOptions->UseSystemSettings;
  r->SetMethod(Command == hcWrite ? rmPOST : rmGET);
  return r;
}

void TCRVioHttp::RaisePendingError() {
  std::exception_ptr e;
  {
    std::lock_guard<std::mutex> g(ErrorLock);
    // The error is taken out, so it is raised once only. The throw comes after the lock is
    // released, since Close also takes ErrorLock.
    e = std::move(PendingError);
    PendingError = nullptr;
  }
  if (e) std::rethrow_exception(e);
}

void TCRVioHttp::KeepPendingError(std::exception_ptr Error) {
  std::lock_guard<std::mutex> g(ErrorLock);
  PendingError = std::move(Error);
}

void TCRVioHttp::NoteActivity() {
  // The lock keeps the timer from being moved out and destroyed during the call. Without a timer,
  // nothing is noted.
  std::lock_guard<std::mutex> g(TimerLock);
  if (KeepAliveTimer) KeepAliveTimer->NoteActivity();
}

void TCRVioHttp::CheckScriptStatus(TKqHttpWebResponse& Response) {
  std::string message;
  try {
    uint8_t flag[3] = {0, 0, 0};
    if (ReadFully(Response, flag, 3) < 3) throw HttpException(kqviohttp::SInvalidScriptResponse);
    if (FlagIs(flag, rfSuccess)) return;
    // An unknown flag becomes part of the text, so a body starting with "<ht" gives "HTTP script
    // unknown error: <ht" and what follows. After "ER:" the message is just the rest of the body,
    // cut at 1024 bytes.
    if (!FlagIs(flag, rfError)) message = std::string(kqviohttp::SUnknownError) + std::string(flag, flag + 3);
    uint8_t rest[1024];
    int32_t n = ReadFully(Response, rest, sizeof rest);
    message.append(reinterpret_cast<const char*>(rest), static_cast<size_t>(n));
    if (message.empty()) message = kqviohttp::SScriptReportedError;
    throw HttpException(message);
  } catch (...) {
    // During Connect the transport still counts as closed, so a failed test does not close it.
    // Close sends its command without a status check and so cannot lead back here. Its own errors
    // are dropped to let the first one reach the caller.
    if (GetConnected()) {
      try {
        Close();
      } catch (...) {
      }
    }
    throw;
  }
}

std::unique_ptr<TKqHttpWebResponse> TCRVioHttp::SendCommand(THttpScriptCommand Command, bool CheckPending,
                                                            int32_t Timeout, bool CheckStatus,
                                                            const uint8_t* Body, int32_t BodyCount) {
  if (CheckPending) RaisePendingError();
  std::unique_ptr<TCRHttpWebRequest> request = BuildRequest(Command);
  // The value is in seconds and replaces the receive time-out set by BuildRequest; -1 leaves that
  // in force.
  if (Timeout >= 0) request->SetReadWriteTimeout(Timeout);
  if (Command == hcWrite) {
    request->SetContentLength(BodyCount);
    int32_t written = 0;
    if (BodyCount > 0) request->Write(Body, BodyCount, written);
  }
  std::unique_ptr<TKqHttpWebResponse> response;
  {
    // The guard's scope ends before request is reset, so ActiveRequests never holds a freed
    // pointer.
    TActiveGuard guard(*this, request.get(), nullptr);
    response = request->GetResponse();
  }
  request.reset();
  if (CheckStatus) {
    TActiveGuard guard(*this, nullptr, response.get());
    CheckScriptStatus(*response);
  }
  return response;
}

void TCRVioHttp::ReadTestAnswer(TKqHttpWebResponse& Response) {
  uint8_t buf[64];
  int32_t n = ReadFully(Response, buf, sizeof buf);
  if (n < 4) throw HttpException(kqviohttp::SInvalidHttpResponse);
  std::string text(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  // The text has the number on its first line and the idle limit in seconds on the second:
  // "4021\n100\n" gives port 4021 and, with a receive time-out of 30, an interval of 70000 ms. The
  // search starts at 1, so a leading line feed does not end the first line.
  size_t lf = text.find('\n', 1);
  if (lf == std::string::npos) throw HttpException(kqviohttp::SInvalidHttpResponse);
  int32_t port = 0;
  if (!TryStrToInt(Trim(text.substr(0, lf)), port)) throw HttpException(kqviohttp::SInvalidHttpResponse);
  size_t lf2 = text.find('\n', lf + 1);
  std::string second = text.substr(lf + 1, lf2 == std::string::npos ? std::string::npos : lf2 - lf - 1);
  int64_t idle = 0;
  if (!TryStrToInt64(Trim(second), idle)) throw HttpException(kqviohttp::SInvalidHttpResponse);
  // Both values are stored only after both lines were parsed, so a malformed answer leaves the
  // earlier ones in place.
  SessionPort.store(port);
  KeepAliveInterval.store(KeepAliveIntervalFor(idle, ReceiveTimeout.load()));
}

bool TCRVioHttp::IsSecureScriptAddress(const std::string& Url) {
  return LowerCaseAscii(Trim(Url).substr(0, 6)) == "https:";
}

void TCRVioHttp::Connect() {
  if (GetConnected()) return;
  if (IsSecureScriptAddress(ScriptAddress) && !TransportHandler &&
      !TCRIOHandlerUtils::HandlerAvailable("ssl"))
    throw SocketException(crvio::SSecureConnectionNotAvailable);

  TryConnect();
  ClearLastError();
  // Close may have left the event set, which would cut short the first pause of WaitForData in the
  // new session.
  ClosedEvent.ResetEvent();
  {
    // A keep-alive of the last session may have failed after its close.
    std::lock_guard<std::mutex> g(ErrorLock);
    PendingError = nullptr;
  }
  {
    // A timer stopped on its own thread by an earlier close ends here.
    std::unique_ptr<TTimerThread> old;
    {
      std::lock_guard<std::mutex> g(TimerLock);
      old = std::move(StoppedTimer);
    }
  }
  const int64_t timeout = ConnectionTimeout.load();
  // The limit is in milliseconds and 0 means none. The product is made in 64 bits and then capped,
  // so a huge time-out cannot overflow.
  const int64_t limit = timeout <= 0 ? 0 : std::min<int64_t>(timeout * 1000, INT32_MAX);
  bool connected = false;
  int32_t refusedStatus = 0;
  std::string lastTestError;
  try {
    // Each round runs the connect request on its own thread and sends tests beside it until one
    // succeeds, the connect request ends or the limit has passed. The limit counts per round, so
    // with 30 s three rounds can take over 90 s.
    for (int round = 0; round < ConnectRounds && !connected; ++round) {
      ConnectEvent.ResetEvent();
      const uint64_t start = Now();
      // A fresh request every round: an aborted one refuses every exchange.
      std::unique_ptr<TCRHttpWebRequest> request = BuildRequest(hcConnect);
      TCRHttpWebRequest* rq = request.get();
      rq->OnConnected = [this](TObject*) { ConnectEvent.SetEvent(); };
      ConnectRequest = std::move(request);
      const int32_t connectTimeout = ConnectionTimeout.load();
      auto connector = std::make_unique<THttpConnector>(
          [this, rq, connectTimeout] {
            try {
              if (connectTimeout > 0) rq->SetReadWriteTimeout(connectTimeout);
              else if (rq->GetReadWriteTimeout() == 0) rq->SetReadWriteTimeout(30);
              std::unique_ptr<TKqHttpWebResponse> answer = rq->GetResponse();
              answer.reset();
              rq->Disconnect();
            } catch (...) {
              // A failure must signal too, or the wait below would last its full limit, or forever
              // without one. The rethrown error ends in THttpConnector::Execute.
              ConnectEvent.SetEvent();
              throw;
            }
            ConnectEvent.SetEvent();
          },
          [rq] { rq->Abort(); });
      connector->Start();
      ConnectEvent.WaitForServing(limit > 0 ? static_cast<uint32_t>(limit) : INFINITE);

      for (;;) {
        try {
          std::unique_ptr<TKqHttpWebResponse> answer =
              SendCommand(hcTest, true, std::max<int32_t>(connectTimeout, 1), true);
          ReadTestAnswer(*answer);
          connected = true;
          break;
        } catch (const Exception& e) {
          lastTestError = e.Message();
        }
        // This is checked after a test, so even a connect request that has already ended gets one.
        // A status of 400 or more is kept and becomes the StatusCode of the final HttpException.
        if (connector->IsFinished()) {
          if (rq->GetLastStatusCodeValue() != 200) {
            SetLastError(rq->GetLastStatusText(), 0);
            if (rq->GetLastStatusCodeValue() >= 400) refusedStatus = rq->GetLastStatusCodeValue();
          }
          break;
        }
        if (limit > 0 && Now() - start >= static_cast<uint64_t>(limit)) break;
      }
      // The connector goes first: its thread uses the raw pointer rq, and its destructor aborts a
      // request still running and joins. This happens after a successful test too.
      connector.reset();
      ConnectRequest.reset();
    }
  } catch (const Exception& e) {
    // Unwinding has already destroyed the connector and joined its thread, so nothing uses the
    // request any more.
    ConnectRequest.reset();
    SetLastError(e.Message(), 0);
    throw;
  }

  if (!connected) {
    // Without a word from the connect request, the last test failure says why.
    if (GetLastError().empty() && !lastTestError.empty()) SetLastError(lastTestError, 0);
    std::string msg = kqviohttp::SCannotEstablishConnection;
    std::string last = GetLastError();
    if (!last.empty()) msg += ": " + last;
    throw HttpException(msg, refusedStatus);
  }
  {
    std::lock_guard<TCriticalSection> g(Lock);
    HttpClosed.store(false, std::memory_order_release);
  }
  // The timer starts only once HttpClosed is false, because KeepAliveTick stops a timer that finds
  // the transport closed.
  auto timer = std::make_unique<TTimerThread>(KeepAliveInterval.load(),
                                              [this](TTimerThread& t) { KeepAliveTick(t); });
  timer->NoteActivity();
  timer->Start();
  std::lock_guard<std::mutex> g(TimerLock);
  KeepAliveTimer = std::move(timer);
}

void TCRVioHttp::KeepAliveTick(TTimerThread& Timer) {
  if (!GetConnected()) {
    Timer.Stop();
    return;
  }
  try {
    std::unique_ptr<TKqHttpWebResponse> answer = SendCommand(hcKeepAlive, false, 30, true);
  } catch (...) {
    // Nobody waits for this thread's result, so the error is kept for the next read or write to
    // report.
    KeepPendingError(CopyError(std::current_exception()));
  }
  // This runs after a failure as well, so the next attempt waits a whole interval.
  Timer.NoteActivity();
}

void TCRVioHttp::RecordFailure(const std::exception_ptr& Error) {
  // The recorded code is never 0, which lets a caller tell a failure from a transfer of no bytes.
  try {
    std::rethrow_exception(Error);
  } catch (const SocketException& e) {
    SetLastError(e.Message(), e.ErrorCode != 0 ? e.ErrorCode : -1);
  } catch (const HttpException& e) {
    SetLastError(e.Message(), e.StatusCode != 0 ? e.StatusCode : -1);
  } catch (const Exception& e) {
    SetLastError(e.Message(), -1);
  } catch (const std::exception& e) {
    SetLastError(e.what(), -1);
  }
}

int32_t TCRVioHttp::WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (!GetConnected() || Count <= 0) return 0;
  int32_t sent = 0;
  while (sent < Count) {
    // 5000000 bytes go out as 2097152, 2097152 and 805696. If the second piece fails, the result
    // is 2097152 with LastError set.
    const int32_t piece = std::min(Count - sent, MaxWritePiece);
    ClearLastError();
    try {
      // Raised inside the try, a kept keep-alive error ends up in LastError instead of reaching
      // the caller as an exception.
      RaisePendingError();
      std::unique_ptr<TKqHttpWebResponse> answer =
          SendCommand(hcWrite, false, -1, true, Buffer + Offset + sent, piece);
      NoteActivity();
    } catch (...) {
      RecordFailure(std::current_exception());
      break;
    }
    sent += piece;
  }
  return sent;
}

int32_t TCRVioHttp::Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  // WriteNoWait already waits for the script's answer to each piece, so there is nothing more to
  // wait for.
  return WriteNoWait(Buffer, Offset, Count);
}

int32_t TCRVioHttp::ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (!GetConnected() || Count <= 0) return 0;
  ClearLastError();
  std::lock_guard<TCriticalSection> g(ReadLock);
  try {
    // What is left of the last answer is served before a new "r" is sent. It is moved out first,
    // so a failing read drops it.
    std::unique_ptr<TKqHttpWebResponse> answer = std::move(PendingReadAnswer);
    if (!answer) {
      answer = SendCommand(hcRead, true, -1, true);
      NoteActivity();
    }
    int32_t n;
    bool more;
    {
      TActiveGuard guard(*this, nullptr, answer.get());
      n = answer->ReadBuffer(Buffer, Offset, Count);
      // The answer is kept only when the buffer was filled and more bytes are there. A body of 10
      // bytes read with Count 4 gives 4, 4 and 2 from a single command.
      more = n == Count && answer->HasData(0);
    }
    // Another thread may have closed the transport during the read; the answer of an ended session
    // must not be kept.
    if (more && GetConnected()) PendingReadAnswer = std::move(answer);
    return n;
  } catch (...) {
    RecordFailure(std::current_exception());
    return 0;
  }
}

bool TCRVioHttp::WaitForData(int32_t Timeout) {
  {
    std::lock_guard<TCriticalSection> g(ReadLock);
    if (PendingReadAnswer) return true;
  }
  if (Timeout == 0) return false;
  const bool unlimited = Timeout < 0;
  const uint64_t deadline = unlimited ? 0 : Now() + static_cast<uint64_t>(Timeout);
  uint64_t pause = 100;
  while (GetConnected()) {
    const uint64_t started = Now();
    int32_t seconds = 15;
    if (!unlimited) {
      if (started >= deadline) return false;
      uint64_t left = deadline - started;
      // The remaining time is rounded up to whole seconds and held in 1..15, so 2300 ms left gives
      // 3.
      seconds = static_cast<int32_t>(std::clamp<uint64_t>((left + 999) / 1000, 1, 15));
    }
    bool failed = false;
    int32_t n = 0;
    uint8_t flag[3] = {0, 0, 0};
    try {
      // The status is not checked here because CheckScriptStatus would close the transport on
      // "ER:", which in this loop only means another try.
      std::unique_ptr<TKqHttpWebResponse> answer = SendCommand(hcWait, false, seconds, false);
      TActiveGuard guard(*this, nullptr, answer.get());
      n = ReadFully(*answer, flag, 3);
    } catch (const Exception&) {
      failed = true;
    }
    if (!failed && n < 3) throw HttpException(kqviohttp::SInvalidScriptResponse);
    if (!failed) NoteActivity();
    if (!failed && FlagIs(flag, rfSuccess)) return true;
    if (!GetConnected()) break;
    const uint64_t now = Now();
    if (!unlimited && now >= deadline) return false;
    // An "s" that came back at once must not turn into a busy loop.
    const uint64_t spent = now - started;
    // Only the unused part of the pause is waited: after a 30 ms exchange with a pause of 100 that
    // is 70 ms. Close ends the wait early.
    if (spent < pause) {
      uint64_t wait = pause - spent;
      if (!unlimited) wait = std::min(wait, deadline - now);
      ClosedEvent.WaitFor(static_cast<uint32_t>(wait));
    }
    pause = std::min<uint64_t>(pause * 2, 2000);
  }
  // A closed transport reports true so that the caller goes on to read, which then returns 0 at
  // once.
  return true;
}

void TCRVioHttp::ShutdownIO() {
  std::lock_guard<std::mutex> g(ActiveLock);
  for (TKqHttpWebRequest* r : ActiveRequests) r->Abort();
  for (TKqHttpWebResponse* r : ActiveResponses) r->Abort();
}

void TCRVioHttp::StopKeepAliveTimer() {
  std::unique_ptr<TTimerThread> timer;
  {
    std::lock_guard<std::mutex> g(TimerLock);
    timer = std::move(KeepAliveTimer);
  }
  if (!timer) return;
  if (timer->ThreadID() == std::this_thread::get_id()) {
    // Closing from inside the keep-alive callback: the thread cannot join
    // itself; it ends after the callback and is freed later.
    timer->Stop();
    // Connect empties StoppedTimer before it creates a new timer, so no earlier one is waiting
    // here to be joined.
    std::lock_guard<std::mutex> g(TimerLock);
    StoppedTimer = std::move(timer);
    return;
  }
  // A keep-alive command that started after the first abort is aborted too.
  timer->Stop();
  // One abort is not enough, since a tick already under way may register its request just
  // afterwards. The abort is repeated every 5 ms until the thread has ended.
  while (timer->Started() && !timer->Finished()) {
    {
      std::lock_guard<std::mutex> g(ActiveLock);
      for (TKqHttpWebRequest* r : ActiveRequests) r->Abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  timer.reset();
}

void TCRVioHttp::Close() {
  bool wasOpen;
  {
    std::lock_guard<TCriticalSection> g(Lock);
    // Test and change happen under one lock, so of several callers just one does the teardown.
    // From here on GetConnected is false, which ends the wait loop and keeps a failing status
    // check from calling Close again.
    wasOpen = !HttpClosed.load(std::memory_order_acquire);
    HttpClosed.store(true, std::memory_order_release);
  }
  if (!wasOpen) {
    TCRVio::Close();
    return;
  }
  ClosedEvent.SetEvent();
  {
    // A keep-alive command in flight would hold the timer for its time-out.
    std::lock_guard<std::mutex> g(ActiveLock);
    for (TKqHttpWebRequest* r : ActiveRequests) r->Abort();
  }
  try {
    // This is sent after the aborts, which would otherwise hit it too. Its time-out of one second
    // keeps a dead server from holding up the close.
    std::unique_ptr<TKqHttpWebResponse> answer = SendCommand(hcClose, false, 1, false);
  } catch (...) {
    // The session ends on the script's side by itself when idle.
  }
  std::exception_ptr failure;
  try {
    TCRVio::Close();
  } catch (...) {
    // The error is held back until the kept answer, the pending error and the timer are dealt
    // with.
    failure = std::current_exception();
  }
  {
    // This waits for a read still running on another thread; the reading thread itself simply
    // enters the lock again.
    std::lock_guard<TCriticalSection> g(ReadLock);
    PendingReadAnswer.reset();
  }
  {
    std::lock_guard<std::mutex> g(ErrorLock);
    PendingError = nullptr;
  }
  StopKeepAliveTimer();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tavrin
