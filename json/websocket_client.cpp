// The WebSocket client's life cycle: its options, the opening handshake over
// the HTTP client, the close handshake, Abort, the connection-closed
// callback and the delivery of events by EventsCallMode. The frame layer and
// the data path are in websocket_frames.cpp.
// Events queued for the asynchronous processor or the main thread hold the
// client through a shared life record; the destructor clears it, so a
// delivery that comes after the client is gone does nothing.
// The interval thread is stopped and joined before anything it uses goes.
#include "json/websocket_client.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/cr_functions.h"
#include "base/kq_base_utils.h"
#include "base/kq_errors.h"
#include "base/rtl_sysutils.h"
#include "base/secret_string.h"
#include "crypto/hash/kq_hash.h"
#include "pki/keys/kq_key.h"
#include "pki/storage/kq_storage.h"
#include "pki/x509/kq_certificate.h"
#include "json/websocket_interval_thread.h"
#include "vio/http_request.h"
#include "vio/http_url.h"

namespace tavrin {

using namespace kqwebsocketclient;

namespace {

const char* const kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Whether Value equals one of the comma-separated items of List (trimmed,
// ASCII case ignored).
bool InList(const std::string& Value, const std::string& List) {
  const std::string v = Trim(Value);
  for (const std::string& item : TKqHttpParser::ParseTokens(List, ','))
    if (SameTextAscii(Trim(item), v)) return true;
  return false;
}

bool StartsWithText(const std::string& Text, std::string_view Prefix) {
  return Text.size() >= Prefix.size() && SameTextAscii(std::string_view(Text).substr(0, Prefix.size()), Prefix);
}

// The HTTP request's TLS settings name files, the client options name
// certificates of a storage: the named ones are written into a private
// (0700) directory that lives while the connection is set up, the client
// key encrypted under a random passphrase that only the request's settings
// hold. The directory goes with this object, whatever ended the connect.
class TCertificateFiles {
 public:
  TCertificateFiles() = default;
  TCertificateFiles(const TCertificateFiles&) = delete;
  TCertificateFiles& operator=(const TCertificateFiles&) = delete;
  ~TCertificateFiles() {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string Certificate(TKqCertificate& Certificate, const char* Name) {
    const std::string path = Path(Name);
    Certificate.ExportToFile(path, cfPEM);
    return path;
  }
  std::string Key(TKqKey& Key, const std::string& Passphrase) {
    const std::string path = Path("client.key");
    Key.ExportToFile(path, false, Passphrase, saAES256_cbc, kfPKCS8enc, std::string());
    return path;
  }

 private:
  std::string Path(const char* Name) {
    if (dir_.empty()) dir_ = CreateTempFileName(std::string());
    return dir_ + "/" + Name;
  }
  std::string dir_;
};

// Puts into To what the request's TLS settings can carry: the five trust
// flags they have, the server name and the storage's CA and client
// certificates.
void MapSSLOptions(const TKqSSLClientOptions& From, TSSLOptions& To, TCertificateFiles& Files, IKqRandom& Random) {
  To.IgnoreServerCertificateValidity = From.IgnoreServerCertificateValidity;
  To.IgnoreServerCertificateConstraints = From.IgnoreServerCertificateConstraints;
  To.IgnoreServerCertificateInsecurity = From.IgnoreServerCertificateInsecurity;
  To.TrustServerCertificate = From.TrustServerCertificate;
  To.TrustSelfSignedCertificate = From.TrustSelfSignedCertificate;
  // Empty: the URI's host, which the request fills in.
  To.ServerName = From.ServerName;
  if (From.CACertificateName.empty() && From.ClientCertificateName.empty()) return;
  TKqStorage* storage = From.GetStorage();
  if (!storage) throw EKqError(seStorageNoSet);
  TKqCertificateList* certificates = storage->GetCertificates();
  if (!From.CACertificateName.empty())
    To.CA = Files.Certificate(*certificates->CertificateByName(From.CACertificateName), "ca.pem");
  if (!From.ClientCertificateName.empty()) {
    TKqCertificate& own = *certificates->CertificateByName(From.ClientCertificateName);
    TKqKey* key = own.GetKey();
    if (!key || !key->GetIsPrivate()) throw EKqError(seCertificateMustBePrivate);
    uint8_t random[32];
    Random.Random(random, static_cast<int>(sizeof random));
    std::string passphrase = BytesToHex(random, sizeof random);
    TWipeOnExit wipe(passphrase);
    SecureZero(random, sizeof random);
    To.KeyPassword = passphrase;
    To.Cert = Files.Certificate(own, "client.pem");
    To.Key = Files.Key(*key, passphrase);
  }
}

}  // namespace

struct TKqWebSocketClient::TLife {
  std::recursive_mutex Lock;
  TKqWebSocketClient* Client;
};

// A call delivered through the asynchronous processor or the main thread.
class TKqWebSocketClient::TCallEvent : public TKqAsyncEvent {
 public:
  TCallEvent(std::shared_ptr<TLife> ALife, std::function<void()> ACall) : Life(std::move(ALife)), Call(std::move(ACall)) {}

 protected:
  void DoHandler() override {
    std::lock_guard<std::recursive_mutex> g(Life->Lock);
    if (Life->Client) Call();
  }

 private:
  std::shared_ptr<TLife> Life;
  std::function<void()> Call;
};

// ---- options ----

void TKqWebSocketOwned::CheckChange(bool Changed) const {
  if (Owner) Owner->CheckInactive(Changed);
}

TKqWebSocketClientOptions::TKqWebSocketClientOptions(TKqWebSocketClient* AOwner)
    : TKqWebSocketOwned(AOwner),
      FCredentials(std::make_unique<TKqNetworkCredential>()),
      FRequestHeaders(std::make_unique<TKqWebHeaderCollection>()) {
  FRequestHeaders->OnCheckNewStrValue = &TKqWebSocketClientOptions::CheckUserHeader;
}

TKqWebSocketClientOptions::~TKqWebSocketClientOptions() = default;

void TKqWebSocketClientOptions::CheckUserHeader(const std::string& Name, const std::string& Value) {
  const std::string n = Trim(Name);
  if (SameTextAscii(n, "Host") || SameTextAscii(n, "Upgrade") || SameTextAscii(n, "Connection") ||
      StartsWithText(n, "Sec-WebSocket-"))
    throw HttpException(Format(SReservedHeader, n.c_str()));
  CheckHeaderText(Name, Value);
}

void TKqWebSocketClientOptions::SetIPVersion(TIPVersion Value) {
  CheckChange(Value != FIPVersion);
  FIPVersion = Value;
}

void TKqWebSocketClientOptions::SetReadWriteTimeout(int32_t Value) {
  FReadWriteTimeout.store(Value);
  FTimeoutMs.store(Value < 0 ? -1 : Value < 2147484 ? Value * 1000 : 2147483647);
  if (Owner) {
    std::lock_guard<std::mutex> g(Owner->SendLock);
    if (TKqSecureConnection* c = Owner->CurrentConnection()) c->SetTimeout(Value);
  }
}

void TKqWebSocketClientOptions::SetCredentials(const TKqNetworkCredential& Value) {
  CheckChange(&Value != FCredentials.get());
  FCredentials->Assign(&Value);
}

#define TAVRIN_WS_TEXT_SETTER(Name)                                   \
  void TKqWebSocketClientOptions::Set##Name(const std::string& Value) { \
    CheckChange(Value != F##Name);                                    \
    F##Name = Value;                                                  \
  }
TAVRIN_WS_TEXT_SETTER(Origin)
TAVRIN_WS_TEXT_SETTER(SubProtocols)
TAVRIN_WS_TEXT_SETTER(Extensions)
TAVRIN_WS_TEXT_SETTER(Cookies)
TAVRIN_WS_TEXT_SETTER(UserAgent)
#undef TAVRIN_WS_TEXT_SETTER

void TKqWebSocketClientOptions::SetRequestHeaders(const TKqWebHeaderCollection& Value) {
  CheckChange(&Value != FRequestHeaders.get());
  if (&Value == FRequestHeaders.get()) return;
  // Through Add, so that every pair passes the header check.
  TKqWebHeaderCollection copy;
  copy.OnCheckNewStrValue = &TKqWebSocketClientOptions::CheckUserHeader;
  for (int i = 0; i < Value.GetCount(); ++i) copy.Add(Value.GetKey(i), Value.GetValueAt(i));
  FRequestHeaders->Clear();
  FRequestHeaders->AddList(copy);
}

void TKqWebSocketClientOptions::SetRequestHeadersText(const std::string& Text) {
  CheckChange(Text != GetRequestHeadersText());
  TKqWebHeaderCollection copy;
  copy.OnCheckNewStrValue = &TKqWebSocketClientOptions::CheckUserHeader;
  copy.SetText(Text);
  FRequestHeaders->Clear();
  FRequestHeaders->AddList(copy);
}

void TKqWebSocketClientOptions::AssignTo(TPersistent& Dest) const {
  auto* d = dynamic_cast<TKqWebSocketClientOptions*>(&Dest);
  if (!d) {
    TPersistent::AssignTo(Dest);
    return;
  }
  d->SetIPVersion(FIPVersion);
  d->SetReadWriteTimeout(FReadWriteTimeout.load());
  d->SetCredentials(*FCredentials);
  d->SetOrigin(FOrigin);
  d->SetSubProtocols(FSubProtocols);
  d->SetExtensions(FExtensions);
  d->SetCookies(FCookies);
  d->SetUserAgent(FUserAgent);
  d->SetRequestHeaders(*FRequestHeaders);
  d->SetMaxFragmentSize(FMaxFragmentSize.load());
}

#define TAVRIN_WS_SETTER(Class, Type, Name)  \
  void Class::Set##Name(Type Value) {        \
    CheckChange(Value != F##Name);           \
    F##Name = Value;                         \
  }
TAVRIN_WS_SETTER(TKqHeartBeatOptions, bool, Enabled)
TAVRIN_WS_SETTER(TKqHeartBeatOptions, int32_t, Interval)
TAVRIN_WS_SETTER(TKqHeartBeatOptions, int32_t, Timeout)
TAVRIN_WS_SETTER(TKqWatchDogOptions, bool, Enabled)
TAVRIN_WS_SETTER(TKqWatchDogOptions, int32_t, Attempts)
TAVRIN_WS_SETTER(TKqWatchDogOptions, int32_t, Interval)
#undef TAVRIN_WS_SETTER

void TKqHeartBeatOptions::AssignTo(TPersistent& Dest) const {
  auto* d = dynamic_cast<TKqHeartBeatOptions*>(&Dest);
  if (!d) {
    TPersistent::AssignTo(Dest);
    return;
  }
  d->SetEnabled(FEnabled);
  d->SetInterval(FInterval);
  d->SetTimeout(FTimeout);
}

void TKqWatchDogOptions::AssignTo(TPersistent& Dest) const {
  auto* d = dynamic_cast<TKqWatchDogOptions*>(&Dest);
  if (!d) {
    TPersistent::AssignTo(Dest);
    return;
  }
  d->SetEnabled(FEnabled);
  d->SetAttempts(FAttempts);
  d->SetInterval(FInterval);
}

// ---- client: construction and settings ----

TKqWebSocketClient::TKqWebSocketClient()
    : FOptions(std::make_unique<TKqWebSocketClientOptions>(this)),
      FProxy(std::make_unique<TKqWebProxy>()),
      FSSLOptions(std::make_unique<TKqSSLClientOptions>()),
      FHeartBeatOptions(std::make_unique<TKqHeartBeatOptions>(this)),
      FWatchDogOptions(std::make_unique<TKqWatchDogOptions>(this)),
      FResponseHeaders(std::make_unique<TKqWebHeaderCollection>()),
      SendBuffer(InitialSendBufferSize),
      ReceiveBuffer(InitialReceiveBufferSize),
      FClock(std::make_shared<TKqWSIntervalClock>()),
      Random(RequireRandomGenerator()),
      Life(std::make_shared<TLife>()) {
  Life->Client = this;
}

TKqWebSocketClient::TKqWebSocketClient(const std::string& ARequestUri) : TKqWebSocketClient() {
  FRequestUri = ARequestUri;
}

TKqWebSocketClient::~TKqWebSocketClient() {
  {
    std::lock_guard<std::recursive_mutex> g(Life->Lock);
    Life->Client = nullptr;
  }
  // The thread first: it may be waiting for the closed event, its own event
  // or the connect lock, and it uses the connection.
  std::unique_ptr<TKqWSConnectionIntervalThread> thread;
  {
    std::lock_guard<std::mutex> g(ThreadLock);
    thread = std::move(FIntervalThread);
  }
  if (thread) {
    thread->RequestStop();
    ClosedEvent.SetEvent();
    thread.reset();
  }
  try {
    std::lock_guard<std::mutex> g(ConnectLock);
    FState.store(sAborted);
    DropConnection();
  } catch (...) {
    // nothing may leave a destructor
  }
}

void TKqWebSocketClient::CheckInactive(bool Changed) const {
  TKqWebSocketState s = FState.load();
  if (Changed && s != sClosed && s != sAborted) throw WebSocketException(SChangingOptionClientOpened);
}

void TKqWebSocketClient::SetRequestUri(const std::string& Value) {
  CheckInactive(Value != FRequestUri);
  FRequestUri = Value;
}

void TKqWebSocketClient::SetOptions(const TKqWebSocketClientOptions& Value) {
  CheckInactive(&Value != FOptions.get());
  FOptions->Assign(&Value);
}

void TKqWebSocketClient::SetProxy(const TKqWebProxy& Value) {
  CheckInactive(&Value != FProxy.get());
  FProxy->Assign(&Value);
}

void TKqWebSocketClient::SetSSLOptions(const TKqSSLClientOptions& Value) {
  CheckInactive(&Value != FSSLOptions.get());
  FSSLOptions->Assign(&Value);
}

void TKqWebSocketClient::SetHeartBeatOptions(const TKqHeartBeatOptions& Value) {
  CheckInactive(&Value != FHeartBeatOptions.get());
  FHeartBeatOptions->Assign(&Value);
}

void TKqWebSocketClient::SetWatchDogOptions(const TKqWatchDogOptions& Value) {
  CheckInactive(&Value != FWatchDogOptions.get());
  FWatchDogOptions->Assign(&Value);
}

void TKqWebSocketClient::SetEventsCallMode(TKqEventCallMode Value) {
  CheckInactive(Value != FEventsCallMode);
  FEventsCallMode = Value;
}

void TKqWebSocketClient::AssignFrom(TKqWebSocketClient& Source) {
  if (&Source == this) return;
  SetRequestUri(Source.FRequestUri);
  SetEventsCallMode(Source.FEventsCallMode);
  SetOptions(*Source.FOptions);
  SetProxy(*Source.FProxy);
  SetSSLOptions(*Source.FSSLOptions);
  SetHeartBeatOptions(*Source.FHeartBeatOptions);
  SetWatchDogOptions(*Source.FWatchDogOptions);
}

#define TAVRIN_WS_EVENT_SETTER(Name, Type)                    \
  void TKqWebSocketClient::Set##Name(Type Handler) {          \
    std::lock_guard<std::mutex> g(EventLock);                 \
    F##Name = std::move(Handler);                             \
  }
TAVRIN_WS_EVENT_SETTER(BeforeConnect, TKqWebSocketNotifyEvent)
TAVRIN_WS_EVENT_SETTER(AfterConnect, TKqWebSocketNotifyEvent)
TAVRIN_WS_EVENT_SETTER(AfterDisconnect, TKqWebSocketNotifyEvent)
TAVRIN_WS_EVENT_SETTER(OnAsyncError, TKqErrorEvent)
TAVRIN_WS_EVENT_SETTER(OnConnectFail, TKqWebSocketNotifyEvent)
TAVRIN_WS_EVENT_SETTER(OnMessage, TKqOnWebSocketMessageEvent)
TAVRIN_WS_EVENT_SETTER(OnControlMessage, TKqOnWebSocketControlMessageEvent)
#undef TAVRIN_WS_EVENT_SETTER

TKqWebSocketCloseStatus TKqWebSocketClient::GetCloseStatus() const { return WebSocketCloseStatus(GetCloseCode()); }

int32_t TKqWebSocketClient::GetCloseCode() const {
  std::lock_guard<TCriticalSection> g(StateLock);
  return CloseCode;
}

std::string TKqWebSocketClient::GetCloseStatusDescription() const {
  std::lock_guard<TCriticalSection> g(StateLock);
  return CloseDescription;
}

std::string TKqWebSocketClient::GetSubProtocol() const {
  std::lock_guard<TCriticalSection> g(StateLock);
  return FSubProtocol;
}

std::string TKqWebSocketClient::GetServerExtensions() const {
  std::lock_guard<TCriticalSection> g(StateLock);
  return FServerExtensions;
}

bool TKqWebSocketClient::GetIsSecure() {
  std::lock_guard<std::mutex> g(SendLock);
  TKqSecureConnection* c = CurrentConnection();
  return c && c->GetIsSecure();
}

int32_t TKqWebSocketClient::QueuedFrameCount() {
  std::lock_guard<std::mutex> g(QueueLock);
  return static_cast<int32_t>(Queue.size());
}

// ---- events ----

void TKqWebSocketClient::Deliver(std::function<void()> Call) {
  TKqAsyncEvent::Notify(std::make_unique<TCallEvent>(Life, std::move(Call)), FEventsCallMode.load());
}

void TKqWebSocketClient::DeliverAsyncError(const Exception& E) {
  if (!Handler(FOnAsyncError)) return;
  {
    std::lock_guard<TCriticalSection> g(StateLock);
    PendingError = CloneKqException(&E);
  }
  Deliver([this] { DeliverStoredError(); });
}

void TKqWebSocketClient::DeliverConnectFail() {
  if (!Handler(FOnConnectFail)) return;
  Deliver([this] {
    if (TKqWebSocketNotifyEvent h = Handler(FOnConnectFail)) h(this);
  });
}

void TKqWebSocketClient::DeliverStoredError() {
  std::unique_ptr<Exception> e;
  {
    std::lock_guard<TCriticalSection> g(StateLock);
    e = std::move(PendingError);
  }
  TKqErrorEvent handler = Handler(FOnAsyncError);
  if (e && handler) handler(this, *e);
}

// ---- the interval thread ----

void TKqWebSocketClient::PrepareIntervalThread() {
  if (!FHeartBeatOptions->GetEnabled() && !FWatchDogOptions->GetEnabled()) return;
  std::unique_ptr<TKqWSConnectionIntervalThread> stale;
  {
    std::lock_guard<std::mutex> g(ThreadLock);
    TKqWSConnectionIntervalThread* t = FIntervalThread.get();
    // A thread asked to stop would end without serving this connection; the
    // thread itself, reconnecting, stays.
    if (t && t->ThreadID() != std::this_thread::get_id() && (t->Terminated() || t->Finished()))
      stale = std::move(FIntervalThread);
  }
  // Joined outside the thread lock: the thread may be reporting through a
  // callback meanwhile, and it gives up waiting for the connect lock on its
  // stop request.
  stale.reset();
  std::lock_guard<std::mutex> g(ThreadLock);
  if (!FIntervalThread) FIntervalThread = std::make_unique<TKqWSConnectionIntervalThread>(*this, FClock);
}

void TKqWebSocketClient::WakeIntervalThread() {
  std::lock_guard<std::mutex> g(ThreadLock);
  if (FIntervalThread) FIntervalThread->Wake();
}

void TKqWebSocketClient::StopIntervalThread() {
  std::lock_guard<std::mutex> g(ThreadLock);
  if (FIntervalThread) FIntervalThread->RequestStop();
}

bool TKqWebSocketClient::LockConnectFor(std::unique_lock<std::mutex>& Guard, const TThread& Thread) {
  // Polled rather than timed: a waiting thread sees its stop request within
  // a few milliseconds.
  while (!Guard.try_lock()) {
    if (Thread.Terminated()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (Thread.Terminated()) {
    Guard.unlock();
    return false;
  }
  return true;
}

bool TKqWebSocketClient::ReconnectFrom(const TThread& Thread) {
  if (FEventsCallMode.load() == ecAsynchronous) InitAsyncEventProcessor();
  std::unique_lock<std::mutex> g(ConnectLock, std::defer_lock);
  if (!LockConnectFor(g, Thread)) return false;
  ConnectLocked(g, nullptr);
  return true;
}

void TKqWebSocketClient::CloseAfterHeartBeatTimeout(const TThread& Thread) {
  std::unique_lock<std::mutex> g(ConnectLock, std::defer_lock);
  if (!LockConnectFor(g, Thread)) return;
  TKqSecureConnection* c = CurrentConnection();
  if (!c || FState.load() != sOpen) return;
  SelfClosing.store(true);
  // 1006 may not go on the wire (RFC 6455 7.4.1): the peer hears "going
  // away", the application sees the abnormal closure it was.
  try {
    SendCloseFrame(1006, std::string(), true, 1001);
  } catch (const std::exception&) {
    // the connection goes all the same
  }
  try {
    CloseConnection(*c);
  } catch (const std::exception&) {
  }
  WaitClosedHandled();
  std::lock_guard<TCriticalSection> s(StateLock);
  CloseCode = 1006;
  CloseDescription.clear();
}

// ---- opening handshake ----

void TKqWebSocketClient::DropConnection() {
  TKqSecureConnection* c = CurrentConnection();
  if (!c) return;
  ReleaseWaiters();
  try {
    CloseConnection(*c);
  } catch (...) {
    // the connection goes whatever its close says
  }
  WaitClosedHandled();
  if (TCRVio* v = c->GetTransport()) v->SetOnAsyncReceive(nullptr);
  {
    std::lock_guard<std::mutex> g(SendLock);
    FConnection.store(nullptr);
  }
  // The last reference: its destruction joins the receive thread (serving
  // the synchronise queue on the main thread meanwhile).
  c->Release();
}

void TKqWebSocketClient::WaitClosedHandled() {
  const int32_t t = FOptions->GetTimeoutMs();
  ClosedHandled.WaitForServing(t < 1000 ? 30000 : static_cast<uint32_t>(t));
}

void TKqWebSocketClient::MakeKey() {
  TBytes nonce(16);
  Random->Random(nonce.data(), static_cast<int>(nonce.size()));
  Key = TBase64::EncodeText(nonce);
  const std::string text = Key + kGuid;
  THash_SHA1 sha;
  ExpectedAccept = TBase64::EncodeText(sha.ComputeHash(TBytes(text.begin(), text.end())));
}

void TKqWebSocketClient::CheckResponse(TKqHttpWebResponse& Response) {
  if (Response.GetStatusCodeValue() != 101) throw WebSocketException(SServerNotUseWebSocket);
  TKqWebResponseHeaderCollection& h = Response.GetHeaders();
  auto required = [&h](const char* Name) {
    int index;
    if (!h.Find(Name, index)) throw WebSocketException(Format(SHeaderFieldNotFound, Name));
    return h.GetValueAt(index);
  };
  auto incorrect = [](const char* Name) { return WebSocketException(Format(SHeaderFieldIncorrect, Name)); };
  if (!SameTextAscii(Trim(required("Upgrade")), "websocket")) throw incorrect("Upgrade");
  if (!InList("Upgrade", required("Connection"))) throw incorrect("Connection");
  if (Trim(required("Sec-WebSocket-Accept")) != ExpectedAccept) throw incorrect("Sec-WebSocket-Accept");
  int index;
  if (h.Find("Sec-WebSocket-Extensions", index)) {
    std::string v = h.GetValueAt(index);
    {
      std::lock_guard<TCriticalSection> g(StateLock);
      FServerExtensions = v;
    }
    if (!InList(v, FOptions->GetExtensions())) throw incorrect("Sec-WebSocket-Extensions");
    ExtensionsNegotiated = true;
  }
  if (h.Find("Sec-WebSocket-Protocol", index)) {
    std::string v = h.GetValueAt(index);
    {
      std::lock_guard<TCriticalSection> g(StateLock);
      FSubProtocol = v;
    }
    if (!InList(v, FOptions->GetSubProtocols())) throw incorrect("Sec-WebSocket-Protocol");
  }
}

void TKqWebSocketClient::Connect(const std::string& ARequestUri, TKqCancellationToken* CancellationToken) {
  SetRequestUri(ARequestUri);
  Connect(CancellationToken);
}

void TKqWebSocketClient::Connect(TKqCancellationToken* CancellationToken) {
  if (FRequestUri.empty()) throw WebSocketException(SEmptyRequestUri);
  if (FEventsCallMode.load() == ecAsynchronous) InitAsyncEventProcessor();
  std::unique_lock<std::mutex> connectGuard(ConnectLock);
  ConnectLocked(connectGuard, CancellationToken);
}

void TKqWebSocketClient::ConnectLocked(std::unique_lock<std::mutex>& connectGuard,
                                       TKqCancellationToken* CancellationToken) {
  if (FRequestUri.empty()) throw WebSocketException(SEmptyRequestUri);
  {
    std::lock_guard<TCriticalSection> g(StateLock);
    TKqWebSocketState s = FState.load();
    if (s != sClosed && s != sAborted) throw WebSocketException(SClientOpened);
    PendingError.reset();
  }
  DropConnection();
  FState.store(sConnecting);
  std::unique_ptr<TKqHttpWebRequest> request;
  std::unique_ptr<TKqHttpWebResponse> response;
  TCertificateFiles certificateFiles;
  try {
    SelfClosing.store(false);
    ClosedEvent.ResetEvent();
    DataAvailable.ResetEvent();
    {
      std::lock_guard<std::mutex> g(QueueLock);
      Queue.clear();
      PendingControl.clear();
      ReceiveEnded = false;
    }
    FResponseHeaders->Clear();
    {
      std::lock_guard<TCriticalSection> g(StateLock);
      CloseCode = 0;
      CloseDescription.clear();
      FSubProtocol.clear();
      FServerExtensions.clear();
    }
    {
      std::lock_guard<std::mutex> g(SendLock);
      LastMessageComplete = true;
    }
    ReadPos = FillEnd = 0;
    MessageInProgress = false;
    MessageLength = 0;
    TextCarry.clear();
    ExtensionsNegotiated = false;
    if (TKqWebSocketNotifyEvent before = Handler(FBeforeConnect)) before(this);

    // A fresh key for every connection, reconnections included: a repeated
    // key would let a cache or proxy answer with a stored handshake.
    MakeKey();
    PrepareIntervalThread();
    LastPingTime.store(0);
    LastPongTime.store(0);

    request = std::make_unique<TKqHttpWebRequest>(FRequestUri);
    request->SetReadWriteTimeout(FOptions->GetReadWriteTimeout());
    request->Credentials().Assign(&FOptions->GetCredentials());
    request->Proxy().Assign(FProxy.get());
    MapSSLOptions(*FSSLOptions, request->SSLOptions(), certificateFiles, *Random);
    request->SetIPVersion(FOptions->GetIPVersion());
    for (const std::string& cookie : TKqHttpParser::ParseTokens(FOptions->GetCookies(), ';')) {
      std::string c = Trim(cookie);
      if (!c.empty()) request->Cookies().Add(c);
    }
    request->SetUserAgent(FOptions->GetUserAgent());
    // The client's own headers pass the request's header check; the user's
    // were checked when they were added (and are checked again here).
    TKqWebRequestHeaderCollection& headers = request->Headers();
    headers.OnCheckNewStrValue = &CheckHeaderText;
    TKqWebHeaderCollection& user = FOptions->RequestHeaders();
    for (int i = 0; i < user.GetCount(); ++i) {
      TKqWebSocketClientOptions::CheckUserHeader(user.GetKey(i), user.GetValueAt(i));
      headers.Add(user.GetKey(i), user.GetValueAt(i));
    }
    request->SetUpgrade("websocket");
    request->SetConnection("Upgrade");
    if (!FOptions->GetOrigin().empty()) headers.Add("Origin", FOptions->GetOrigin());
    headers.Add("Sec-WebSocket-Key", Key);
    if (!FOptions->GetSubProtocols().empty()) headers.Add("Sec-WebSocket-Protocol", FOptions->GetSubProtocols());
    headers.Add("Sec-WebSocket-Version", "13");
    if (!FOptions->GetExtensions().empty()) headers.Add("Sec-WebSocket-Extensions", FOptions->GetExtensions());

    response = request->GetResponse(CancellationToken);
    CheckResponse(*response);

    FResponseHeaders->AddList(response->GetHeaders());
    // The response's reference becomes the client's.
    TKqSecureConnection* c = TKqHttpWebResponseHelper::GetSecureConnection(*response);
    if (!c) throw WebSocketException(SServerNotUseWebSocket);
    TKqHttpWebResponseHelper::SetSecureConnection(*response, nullptr);
    {
      std::lock_guard<std::mutex> g(SendLock);
      FConnection.store(c);
    }
    response.reset();
    request.reset();
    TCRVio* vio = c->GetTransport();
    ClosedHandled.ResetEvent();
    ClosedReported.store(false);
    vio->SetOnClose(TNotifyEvent::Bind<&TKqWebSocketClient::OnConnectionClosed>(this));
    vio->SetOnAsyncReceive(TNotifyEvent::Bind<&TKqWebSocketClient::OnConnectionReceive>(this));
    FState.store(sOpen);
    if (FHeartBeatOptions->GetEnabled()) WakeIntervalThread();
    // Frames that came with the handshake answer sit in the connection's
    // read-ahead, which the receive thread does not watch: take them first.
    if (c->BufferedCount() > 0) ReceiveLoop(*c);
    vio->SetAsyncReceiveActive(true);
  } catch (...) {
    FState.store(sAborted);
    response.reset();
    request.reset();
    try {
      DropConnection();
    } catch (...) {
      // the failure of the handshake is the one reported
    }
    throw;
  }
  connectGuard.unlock();
  if (TKqWebSocketNotifyEvent after = Handler(FAfterConnect)) after(this);
}

// ---- close handshake ----

void TKqWebSocketClient::Close(TKqWebSocketCloseStatus Status, const std::string& Description) {
  const int32_t code = WebSocketCloseCode(Status);
  // 1006 and 1015 only report what happened locally, and 0 is no code.
  if (Status == csAbnormalClosure || Status == csTLSHandshakeError || Status == csUnknown || Status < csNormalClosure ||
      Status > csUnknown)
    throw InvalidArgument("Status");
  if ((Status == csEmpty && !Description.empty()) || Description.size() > MaxControlPayload - 2)
    throw InvalidArgument("Description");
  // The application ends the connection: no reconnection, also when the
  // close frame cannot go or the connection is already gone.
  StopIntervalThread();
  std::lock_guard<std::mutex> connectGuard(ConnectLock);
  TKqSecureConnection* c = CurrentConnection();
  if (!c) throw WebSocketException(SClientClosed);
  try {
    SendCloseFrame(code, Description, Status != csEmpty);
    if (FState.load() == sCloseSent) {
      int32_t t = FOptions->GetTimeoutMs();
      ClosedEvent.WaitForServing(t < 0 ? INFINITE : static_cast<uint32_t>(t));
    }
  } catch (...) {
    CloseConnection(*c);
    WaitClosedHandled();
    throw;
  }
  CloseConnection(*c);
  WaitClosedHandled();
}

void TKqWebSocketClient::SendCloseFrame(int32_t Code, const std::string& Description, bool WithCode,
                                        int32_t WireCode) {
  std::lock_guard<TCriticalSection> g(StateLock);
  TKqWebSocketState s = FState.load();
  if (s != sOpen && s != sCloseReceived) return;
  CloseCode = Code;
  CloseDescription = Description;
  // A close handshake started by either side ends reconnection; one the
  // client's own threads start (a time-out, a refused frame) does not.
  if (!SelfClosing.load()) StopIntervalThread();
  if (WireCode != 0) Code = WireCode;
  TBytes payload;
  if (WithCode) {
    if (!WebSocketCloseCodeSendable(Code)) Code = 1002;
    payload.reserve(2 + Description.size());
    payload.push_back(static_cast<uint8_t>(Code >> 8));
    payload.push_back(static_cast<uint8_t>(Code));
    payload.insert(payload.end(), Description.begin(), Description.end());
  }
  SendFrame(payload.data(), static_cast<int32_t>(payload.size()), ftClose, true);
  FState.store(s == sCloseReceived ? sClosed : sCloseSent);
}

void TKqWebSocketClient::Abort() {
  // Before the connect lock, and with no connection left too: a watchdog
  // between attempts has none.
  StopIntervalThread();
  std::lock_guard<std::mutex> connectGuard(ConnectLock);
  TKqSecureConnection* c = CurrentConnection();
  if (!c) return;
  {
    std::lock_guard<TCriticalSection> g(StateLock);
    FState.store(sAborted);
  }
  try {
    CloseConnection(*c);
  } catch (...) {
    ReleaseWaiters();
    throw;
  }
  WaitClosedHandled();
  ReleaseWaiters();
}

// A transport handler's Vio (wss) neither marks itself closed nor fires
// OnClose, and its receive thread would go on polling the closed transport:
// for such a transport the thread is disarmed and the closed callback runs
// here, on the closing thread, as a socket's own close would run it.
void TKqWebSocketClient::CloseConnection(TKqSecureConnection& Connection) {
  const auto reportClose = [this, &Connection] {
    TCRVio* vio = Connection.GetTransport();
    if (!vio || vio->GetClosed()) return;
    vio->SetAsyncReceiveActive(false);
    OnConnectionClosed(vio);
  };
  try {
    Connection.Close();
  } catch (...) {
    reportClose();
    throw;
  }
  reportClose();
}

void TKqWebSocketClient::OnConnectionClosed(TObject* /*Sender*/) {
  // Once per connection, whichever of the transport and CloseConnection
  // reports first.
  if (ClosedReported.exchange(true)) return;
  if (!FWatchDogOptions->GetEnabled()) StopIntervalThread();
  {
    std::lock_guard<TCriticalSection> g(StateLock);
    TKqWebSocketState s = FState.load();
    if (s == sCloseReceived || s == sClosed) {
      FState.store(sClosed);
    } else {
      CloseCode = 1006;
      FState.store(sAborted);
    }
  }
  ReleaseWaiters();
  try {
    if (Handler(FAfterDisconnect))
      Deliver([this] {
        if (TKqWebSocketNotifyEvent h = Handler(FAfterDisconnect)) h(this);
      });
  } catch (...) {
    ClosedHandled.SetEvent();
    WakeIntervalThread();
    throw;
  }
  ClosedHandled.SetEvent();
  WakeIntervalThread();
}

}  // namespace tavrin
