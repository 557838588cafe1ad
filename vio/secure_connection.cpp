// The pooled secure web connection (see secure_connection.h).
#include "vio/secure_connection.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "base/ascii.h"
#include "base/cr_functions_time.h"
#include "base/net_exceptions.h"
#include "base/rtl_exception.h"
#include "vio/vio_tcp.h"

namespace tavrin {

namespace {

// Hands out network connections from pools keyed by their parameters and retires idle ones in the
// background. The manager finds or makes the pool for a request; the pool reserves a slot, then
// reuses an idle connection or initialises a new one, which the caller connects and later returns
// or closes. Closing a pooled connection raises the pool's version, so idle ones with an older
// stamp are tested before reuse. A thread started with the manager makes periodic passes that also
// delete empty pools. GlobalLock guards the manager pointer and is taken before the manager's own
// lock where both are held.
std::mutex GlobalLock;
std::unique_ptr<TKqConnectionPoolManager> GlobalManager;  // made on first use

}  // namespace

// ---- TKqVersion

std::string TKqVersion::ToString() const {
  std::string r = std::to_string(Major) + "." + std::to_string(Minor);
  // A negative part counts as absent: {1, 2, -1, -1} prints "1.2", while a Build of 0 still prints
  // "1.2.0".
  if (Build >= 0) r += "." + std::to_string(Build);
  if (Revision >= 0) r += "." + std::to_string(Revision);
  return r;
}

TKqVersion TKqVersion::Parse(const std::string& Text) {
  // Parts that the text leaves out keep these defaults, so "1.2" yields {1, 2, -1, -1} and
  // compares unequal to "1.2.0".
  int32_t parts[4] = {0, 0, -1, -1};
  int dots = 0;
  int64_t cur = 0;
  bool digit = false;
  for (char c : Text) {
    if (c == '.') {
      // Rejects an empty part such as "1..2" and a fourth dot; the latter also keeps dots at 3 or
      // less, so the store after the loop stays inside parts.
      if (!digit || dots >= 3) throw EConvertError(kqsecureconnection::SInvalidVersion);
      parts[dots++] = static_cast<int32_t>(cur);
      cur = 0;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      cur = cur * 10 + (c - '0');
      // Checked after each digit, so cur cannot overflow however long the text is, and the casts
      // to int32_t lose nothing.
      if (cur > 134217727) throw EConvertError(kqsecureconnection::SInvalidVersion);
      digit = true;
    } else {
      throw EConvertError(kqsecureconnection::SInvalidVersion);
    }
  }
  // The last part has no dot after it and is checked here: "5" fails for having no dot, "1." for
  // having no digit after it.
  if (dots == 0 || !digit) throw EConvertError(kqsecureconnection::SInvalidVersion);
  parts[dots] = static_cast<int32_t>(cur);
  return TKqVersion(parts[0], parts[1], parts[2], parts[3]);
}

void TKqVersion::AssignTo(TPersistent& Dest) const {
  auto* d = dynamic_cast<TKqVersion*>(&Dest);
  if (!d) return TPersistent::AssignTo(Dest);
  d->Major = Major;
  d->Minor = Minor;
  d->Build = Build;
  d->Revision = Revision;
}

// ---- credentials and proxy

TKqNetworkCredential::~TKqNetworkCredential() {
  WipeString(Password);
  WipeString(Token);
}

void TKqNetworkCredential::AssignTo(TPersistent& Dest) const {
  auto* d = dynamic_cast<TKqNetworkCredential*>(&Dest);
  if (!d) return TPersistent::AssignTo(Dest);
  d->AuthenticationType = AuthenticationType;
  d->Domain = Domain;
  // The old secret is wiped before the assignment, which could otherwise leave its bytes behind in
  // released or unused storage.
  WipeString(d->Password);
  d->Password = Password;
  d->UserName = UserName;
  WipeString(d->Token);
  d->Token = Token;
}

// SystemProxyUsed is not copied: it records the outcome of a connect and is not a setting.
void TKqWebProxy::AssignTo(TPersistent& Dest) const {
  auto* d = dynamic_cast<TKqWebProxy*>(&Dest);
  if (!d) return TPersistent::AssignTo(Dest);
  d->Address = Address;
  d->Credentials.Assign(&Credentials);
  d->Port = Port;
  d->SocksVersion = SocksVersion;
  d->UseSystemSettings = UseSystemSettings;
}

// ---- parameters

bool TKqSecureConnectionParameters::Equals(const TKqSecureConnectionParameters* O) const {
  if (!O) return false;
  // Timeout is left out, so requests that differ only in it share a pool. IOHandler is compared by
  // address, and the proxy password exactly rather than through SameTextAscii.
  return MinPoolSize == O->MinPoolSize && MaxPoolSize == O->MaxPoolSize &&
         ConnectionLifetime == O->ConnectionLifetime && Port == O->Port && IPVersion == O->IPVersion &&
         AsyncMode == O->AsyncMode && IsSecure == O->IsSecure && IOHandler == O->IOHandler &&
         SameTextAscii(ConnectionGroupName, O->ConnectionGroupName) && SameTextAscii(BindAddress, O->BindAddress) &&
         SameTextAscii(Hostname, O->Hostname) && SameTextAscii(UserAgent, O->UserAgent) &&
         SameTextAscii(ProxyOptions.Hostname, O->ProxyOptions.Hostname) &&
         SameTextAscii(ProxyOptions.Username, O->ProxyOptions.Username) && ProxyOptions.Port == O->ProxyOptions.Port &&
         ProxyOptions.Password == O->ProxyOptions.Password &&
         ProxyOptions.SocksVersion == O->ProxyOptions.SocksVersion &&
         ProxyOptions.UseSystemSettings == O->ProxyOptions.UseSystemSettings && SSLOptions.Equals(&O->SSLOptions);
}

void TKqSecureConnectionParameters::AssignTo(TPersistent& Dest) const {
  auto* d = dynamic_cast<TKqSecureConnectionParameters*>(&Dest);
  if (!d) return TPersistent::AssignTo(Dest);
  d->ProxyOptions.Assign(&ProxyOptions);
  d->SSLOptions.Assign(&SSLOptions);
  d->MinPoolSize = MinPoolSize;
  d->MaxPoolSize = MaxPoolSize;
  d->ConnectionLifetime = ConnectionLifetime;
  d->ConnectionGroupName = ConnectionGroupName;
  d->UserAgent = UserAgent;
  d->BindAddress = BindAddress;
  d->Hostname = Hostname;
  d->Port = Port;
  d->IPVersion = IPVersion;
  d->Timeout = Timeout;
  d->IsSecure = IsSecure;
  d->AsyncMode = AsyncMode;
  d->IOHandler = IOHandler;
}

// ---- connection

TKqSecureConnection::TKqSecureConnection() = default;

TKqSecureConnection::~TKqSecureConnection() {
  // Freed while taken from a pool (never handed back): give its slot back so
  // the pool does not stay full.
  if (Pool) {
    std::lock_guard<std::mutex> g(Pool->Lock);
    --Pool->InUse;
    Pool->FreeSlot.notify_one();
    Pool = nullptr;
  }
  // An exception leaving a destructor would end the process, so a failing close is swallowed here.
  try {
    Closed = true;
    Connected = false;
    if (Vio) Vio->Close();
  } catch (...) {
    // errors on the way out are dropped
  }
  // The transport goes first because it was given a raw pointer to the handler that OwnHandler
  // owns.
  Vio.reset();
  OwnHandler.reset();
}

// Builds the transport without connecting it; Connect does that. A connection takes one transport
// in its life, so a second call raises.
void TKqSecureConnection::Init(const TKqSecureConnectionParameters& P) {
  std::lock_guard<std::mutex> g(Lock);
  if (Vio) throw Exception(kqsecureconnection::SConnectionActive);
  Closed = false;
  Secure = P.IsSecure;
  if (Secure) {
    // The TLS engine is a transport handler: the one given, or the
    // process's "ssl" handler (which raises when none is plugged in).
    TCRIOHandler* handler = P.IOHandler;
    if (!handler) {
      // Kept in a member because the transport gets only a raw pointer; a handler from the
      // parameters stays the caller's.
      OwnHandler = TCRIOHandlerUtils::CreateHandler("ssl");
      handler = OwnHandler.get();
    }
    // Works on a copy, since P is const and Enabled must be set whatever the caller's options say.
    TSSLOptions ssl;
    ssl.Assign(&P.SSLOptions);
    ssl.Enabled = true;
    Vio = std::make_unique<TCRVioHandler>(P.Hostname, P.Port, handler, nullptr, &P.ProxyOptions, &ssl, nullptr,
                                          P.IPVersion, vfSecure);
    Vio->SetTimeout(P.Timeout);
  } else {
    auto tcp = std::make_unique<TCRVioTcp>(&P.ProxyOptions, P.UserAgent, P.Hostname, P.Port, P.IPVersion, vfSecure);
    tcp->SetTimeout(P.Timeout);
    if (!P.BindAddress.empty()) tcp->SetBindAddress(P.BindAddress);
    Vio = std::move(tcp);
  }
}

// Ownership of Transport passes to this call even when it raises: the by-value pointer then frees
// the transport.
void TKqSecureConnection::InitWithTransport(const TKqSecureConnectionParameters& P, std::unique_ptr<TCRVio> Transport) {
  if (!Transport) throw Exception(kqsecureconnection::SInvalidInputArgs);
  std::lock_guard<std::mutex> g(Lock);
  if (Vio) throw Exception(kqsecureconnection::SConnectionActive);
  // Starting TLS over a given transport needs the TLS engine.
  if (P.IsSecure) throw Exception(kqsecureconnection::SSecureConnectionNotAvailable);
  Secure = false;
  Closed = false;
  Vio = std::move(Transport);
  Vio->SetTimeout(P.Timeout);
  // The transport arrives connected, so HasConnected is true without a call to Connect.
  Connected = true;
}

void TKqSecureConnection::Connect(TKqCancellationToken* Token) {
  ConnectTick = GetTickCountMs();
  if (!Vio) throw Exception(kqsecureconnection::SInvalidInputArgs);
  TKqCallback cb = KqMethodCallback<&TKqSecureConnection::CloseTransportFromToken>(this);
  // Lets a cancellation from another thread close the transport under a blocked Connect. The
  // callback holds a raw this, so both ways out must unregister it.
  if (Token) Token->Register(cb);
  try {
    Vio->Connect();
  } catch (...) {
    if (Token) Token->Unregister(cb);
    throw;
  }
  if (Token) Token->Unregister(cb);
  Closed = false;
  Connected = true;
}

void TKqSecureConnection::SetIsSecure(bool Value) {
  if (Secure) static_cast<TCRVioHandler*>(Vio.get())->SetIsSecure(Value);
}

bool TKqSecureConnection::GetIsSecure() {
  // The cast holds because Secure is set only in the Init branch that makes a TCRVioHandler. Vio
  // is tested as well, since Secure is set before the handler and transport are made and either
  // step may raise.
  return Secure && Vio && static_cast<TCRVioHandler*>(Vio.get())->GetIsSecure();
}

// For a pooled connection, this must not be touched after the call, as PutConnection may have
// deleted it. The own lock is released before the pool is called, because the pool takes its lock
// and then calls Close again through FreeConnection; that nested call finds Closed set and
// returns, leaving the transport to the destructor.
void TKqSecureConnection::Close() {
  TKqConnectionPool* pool;
  {
    std::lock_guard<std::mutex> g(Lock);
    if (Closed) return;
    Closed = true;
    Connected = false;
    pool = Pool;
  }
  if (pool) {
    // A closed connection may mean the server went away: check the idle ones.
    pool->Invalidate();
    pool->PutConnection(this);  // frees this connection
    return;
  }
  if (Vio) Vio->Close();
}

// Leaves Pool set, so the slot stays taken until ReturnToPool or the destructor gives it back; a
// later Close returns early because Closed is already true. ReturnToPool frees the connection
// rather than keeping it, as Connected is false.
void TKqSecureConnection::Abort() {
  {
    std::lock_guard<std::mutex> g(Lock);
    Closed = true;
    Connected = false;
  }
  if (Vio) Vio->Close();
}

void TKqSecureConnection::ReturnToPool() {
  if (Pool) Pool->PutConnection(this);
}

// The pool calls this with its lock held, hence the zero time-out. The result is stored in
// Connected, so a failed check also makes HasConnected false.
bool TKqSecureConnection::CheckIsValid() {
  // An idle connection with bytes pending (or the peer's end) is unusable.
  bool ok = !Closed && Vio && Vio->GetConnected() && BufferedCount() == 0 && !Vio->WaitForData(0);
  Connected = ok;
  return ok;
}

int32_t TKqSecureConnection::DoWrite(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (!Vio) throw SocketException(kqsecureconnection::SConnectionClosed, 0);
  int32_t n = Vio->Write(Buffer, Offset, Count);
  // Only a plain transport has its error code turned into an exception here; on a secure one the
  // count is returned as it is.
  if (!Secure && Vio->GetLastErrorCode() != 0) throw SocketException(Vio->GetLastError(), Vio->GetLastErrorCode());
  return n;
}

int32_t TKqSecureConnection::DoRead(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (!Vio) return 0;
  return Vio->ReadNoWait(Buffer, Offset, Count);
}

// True from Init on, even before Connect has run; HasConnected tells whether the connection was
// really made.
bool TKqSecureConnection::GetConnected() { return !Closed && Vio != nullptr; }

void TKqSecureConnection::RaiseReadError() {
  if (Vio && !Vio->GetLastError().empty()) throw SocketException(Vio->GetLastError(), Vio->GetLastErrorCode());
  throw SocketException(kqsecureconnection::SConnectionClosed, 0);
}

bool TKqSecureConnection::CheckForData(int32_t Timeout) {
  // The base handler is asked first, and the transport is waited on only when it reports nothing.
  if (TCRWebHandler::CheckForData(Timeout)) return true;
  return Vio && Vio->GetConnected() && Vio->WaitForData(Timeout);
}

void TKqSecureConnection::SetTimeout(int32_t Seconds) {
  if (Vio) Vio->SetTimeout(Seconds);
}

void TKqSecureConnection::Renegotiate() {
  if (Secure && Vio) static_cast<TCRVioHandler*>(Vio.get())->Renegotiate();
}

// ---- pool

TKqConnectionPool::TKqConnectionPool(TKqConnectionPoolManager* AManager, const TKqSecureConnectionParameters& P)
    : Manager(AManager) {
  Parameters.Assign(&P);
}

TKqConnectionPool::~TKqConnectionPool() { Clear(); }

bool TKqConnectionPool::LifetimeOk(TKqSecureConnection* C) const {
  // Age runs from the start of Connect, not from the last return: with a lifetime of 60000, a
  // connection made at tick 1000 is kept up to tick 61000.
  return Parameters.ConnectionLifetime == 0 ||
         GetTickCountMs() - C->GetConnectTick() <= static_cast<uint64_t>(Parameters.ConnectionLifetime);
}

// C->Pool must already be null, so that Close shuts the transport instead of going back through
// PutConnection. Release then drops the pool's reference.
void TKqConnectionPool::FreeConnection(TKqSecureConnection* C) {
  try {
    C->Close();
  } catch (...) {
    // a failing close still frees the connection
  }
  C->Release();
}

TKqSecureConnection* TKqConnectionPool::GetConnection(int32_t TimeoutSeconds) {
  std::vector<TKqSecureConnection*> stale;
  TKqSecureConnection* found = nullptr;
  {
    // The pool's lock is held only within one slice of the wait: a call the
    // main thread serves in between may give a connection back.
    std::unique_lock<std::mutex> g(Lock, std::defer_lock);
    // Zero or less means 30 seconds. The product is computed in 64 bits and capped: 3000000
    // seconds would be 3000000000 ms and becomes 2147483647.
    const int64_t seconds = TimeoutSeconds > 0 ? TimeoutSeconds : 30;
    const uint32_t waitMs = static_cast<uint32_t>(std::min<int64_t>(seconds * 1000, INT32_MAX));
    const bool free = TThread::WaitServingSynchronize(waitMs, [&](uint32_t SliceMs) {
      g.lock();
      if (FreeSlot.wait_for(g, std::chrono::milliseconds(SliceMs),
                            [this] { return InUse < Parameters.MaxPoolSize; }))
        return true;  // kept locked for the taking below
      g.unlock();
      return false;
    });
    if (!free) throw Exception(kqsecureconnection::SMaxConnectionsReached);
    // The slot is reserved before a connection exists, so the lock can be dropped during Init
    // without other takers exceeding MaxPoolSize.
    ++InUse;
    while (!Idle.empty() && !found) {
      TKqSecureConnection* c = Idle.front().Connection;
      Idle.pop_front();
      // Only connections stamped before the last Invalidate are tested: after Version goes from 3
      // to 4, one stamped 3 is checked and one stamped 4 is taken as it is.
      if (c->VersionStamp < Version) {
        bool ok = c->CheckIsValid();
        c->VersionStamp = Version;
        if (!ok) {
          stale.push_back(c);
          continue;
        }
      }
      found = c;
    }
    if (found) {
      found->Pool = this;
      found->VersionStamp = Version;
    }
  }
  // Freed after the lock is released, since closing a transport may take time and FreeConnection
  // must run without the pool's lock.
  for (TKqSecureConnection* c : stale) FreeConnection(c);
  if (found) return found;
  auto* c = new TKqSecureConnection;  // its one reference is the pool's
  try {
    c->Init(Parameters);
  } catch (...) {
    // Pool is still null here, so the destructor leaves InUse alone and the slot is given back by
    // hand below.
    c->Release();
    std::lock_guard<std::mutex> g(Lock);
    --InUse;
    FreeSlot.notify_one();
    throw;
  }
  std::lock_guard<std::mutex> g(Lock);
  c->Pool = this;
  c->VersionStamp = Version;
  return c;
}

// Takes over the caller's connection, which must not be used afterwards: it is either queued as
// idle or freed.
void TKqConnectionPool::PutConnection(TKqSecureConnection* C) {
  bool keep;
  {
    std::lock_guard<std::mutex> g(Lock);
    // An idle connection has a null Pool, so returning it a second time raises instead of queueing
    // it twice.
    if (C->Pool != this) throw EAssertionFailed("CRSecureConnection: connection returned to a foreign pool");
    // Cleared before anything can free the connection; otherwise the destructor would lower InUse
    // a second time.
    C->Pool = nullptr;
    // One that never connected or was closed fails on Connected. CheckIsValid runs only if the
    // pool was invalidated after this connection was stamped.
    keep = LifetimeOk(C) && C->Connected && (C->VersionStamp >= Version || C->CheckIsValid());
    if (keep) {
      C->VersionStamp = Version;
      Idle.push_back({C, ++ReturnCounter});
    }
    --InUse;
    FreeSlot.notify_one();
  }
  if (!keep) FreeConnection(C);
}

void TKqConnectionPool::Validate() {
  std::vector<TKqSecureConnection*> drop;
  {
    std::lock_guard<std::mutex> g(Lock);
    // History holds ReturnCounter as it stood at the last eight passes, newest first, so a is the
    // previous pass and b the eighth one back. Return numbers start at 1, so the initial zeros
    // make no connection look old.
    const int64_t a = History[0], b = History[7];
    for (int i = 7; i > 0; --i) History[i] = History[i - 1];
    History[0] = ReturnCounter;
    // Trims about an eighth of the surplus seen by the previous pass, so a short peak is not cut
    // at once. With MinPoolSize 0 and 10 idle, the first pass has c = 6 / 8 = 0 and stores Excess
    // 10; the next has c = 16 / 8 = 2, closes two and stores 8. An Excess below 2 trims nothing.
    const int32_t c = (Excess + 6) / 8;
    Excess = static_cast<int32_t>(Idle.size()) - Parameters.MinPoolSize - c;
    int32_t closed = 0;
    size_t n = Idle.size();
    // Takes each entry from the front once and puts the kept ones at the back, so after n steps
    // they are again in order of return.
    for (size_t i = 0; i < n; ++i) {
      TIdle it = Idle.front();
      Idle.pop_front();
      TKqSecureConnection* k = it.Connection;
      // Drops a connection not returned since the eighth pass back or past its lifetime. One
      // returned since the previous pass with a current stamp is kept untested; the others must
      // pass CheckIsValid.
      if (it.ReturnNumber > b && LifetimeOk(k) &&
          ((it.ReturnNumber > a && k->VersionStamp >= Version) || k->CheckIsValid())) {
        Idle.push_back(it);
      } else {
        drop.push_back(k);
        ++closed;
      }
    }
    // Connections dropped above count towards c; the rest of the quota comes from the front, where
    // the longest idle ones are.
    while (closed < c && !Idle.empty()) {
      drop.push_back(Idle.front().Connection);
      Idle.pop_front();
      ++closed;
    }
  }
  for (TKqSecureConnection* k : drop) FreeConnection(k);
}

// Closes nothing: idle connections are tested when next taken or validated, and taken ones when
// they are returned.
void TKqConnectionPool::Invalidate() {
  std::lock_guard<std::mutex> g(Lock);
  ++Version;
}

// Affects idle connections only. The swap empties the queue under the lock, so the slow closing
// happens outside it.
void TKqConnectionPool::Clear() {
  std::deque<TIdle> all;
  {
    std::lock_guard<std::mutex> g(Lock);
    all.swap(Idle);
  }
  for (TIdle& it : all) FreeConnection(it.Connection);
}

int32_t TKqConnectionPool::TotalCount() {
  std::lock_guard<std::mutex> g(Lock);
  return InUse + static_cast<int32_t>(Idle.size());
}

int32_t TKqConnectionPool::IdleCount() {
  std::lock_guard<std::mutex> g(Lock);
  return static_cast<int32_t>(Idle.size());
}

// ---- validation thread

TKqValidateThread::TKqValidateThread(TKqConnectionPoolManager* AManager, int32_t AInterval)
    : Manager(AManager), Interval(AInterval) {
  // Started in the constructor body, when all members that Run uses are initialised.
  Thread = std::thread([this] { Run(); });
}

TKqValidateThread::~TKqValidateThread() {
  Stop();
  if (Thread.joinable()) Thread.join();
}

void TKqValidateThread::Stop() {
  // Setting the flag under Lock keeps Run from missing the wake-up between testing Terminated and
  // going to sleep.
  std::lock_guard<std::mutex> g(Lock);
  Terminated = true;
  Wake.notify_all();
}

void TKqValidateThread::Run() {
  uint64_t last = GetTickCountMs();
  for (;;) {
    {
      std::unique_lock<std::mutex> g(Lock);
      uint64_t elapsed = GetTickCountMs() - last;
      // The interval runs from start to start: after a pass of 5000 ms the wait is 25000 of 30000.
      // A pass longer than the interval skips the wait, which also keeps the unsigned subtraction
      // from wrapping.
      if (elapsed < static_cast<uint64_t>(Interval) &&
          Wake.wait_for(g, std::chrono::milliseconds(Interval - elapsed), [this] { return Terminated.load(); }))
        return;
      if (Terminated) return;
    }
    last = GetTickCountMs();
    try {
      Manager->ValidatePass(&Terminated);
    } catch (...) {
      // one failing pool must not end validation of the others
    }
  }
}

// ---- manager

TKqConnectionPoolManager::TKqConnectionPoolManager() = default;

TKqConnectionPoolManager::~TKqConnectionPoolManager() {
  // Must come before Lock is taken: a running pass holds or wants that lock, so joining under it
  // would deadlock.
  Thread.reset();  // stops and joins
  std::lock_guard<std::mutex> g(Lock);
  for (auto& p : Pools) p->Clear();
  Pools.clear();
}

TKqConnectionPoolManager& TKqConnectionPoolManager::Instance() {
  // GlobalLock held by the caller.
  if (!GlobalManager) {
    GlobalManager = std::make_unique<TKqConnectionPoolManager>();
    // Once made, the manager is not replaced, which lets callers keep its pointer after releasing
    // GlobalLock.
    GlobalManager->Thread = std::make_unique<TKqValidateThread>(GlobalManager.get());
  }
  return *GlobalManager;
}

TKqSecureConnection* TKqConnectionPoolManager::GetConnection(const TKqSecureConnectionParameters& P) {
  TKqConnectionPoolManager* m;
  {
    std::lock_guard<std::mutex> g(GlobalLock);
    m = &Instance();
  }
  TKqConnectionPool* pool = nullptr;
  {
    std::lock_guard<std::mutex> g(m->Lock);
    for (auto& p : m->Pools)
      if (p->Parameters.Equals(&P)) {
        pool = p.get();
        break;
      }
    if (!pool) {
      m->Pools.push_back(std::make_unique<TKqConnectionPool>(m, P));
      pool = m->Pools.back().get();
    }
    // Keeps the pool from being deleted while the manager's lock is released for a possibly long
    // wait; ValidatePass and ClearPools spare pools with users.
    ++pool->Users;
  }
  struct UserGuard {
    TKqConnectionPoolManager* M;
    TKqConnectionPool* Pool;
    // Runs on an exception too. On success the taken connection already counts in InUse, so the
    // pool still does not look empty.
    ~UserGuard() {
      std::lock_guard<std::mutex> g(M->Lock);
      --Pool->Users;
    }
  } guard{m, pool};
  // Waits by this caller's Timeout, which may differ from the one stored in the shared pool.
  return pool->GetConnection(P.Timeout);
}

void TKqConnectionPoolManager::ValidatePass(const std::atomic<bool>* Terminated) {
  std::lock_guard<std::mutex> g(Lock);
  // Going backwards, an erase moves only pools already visited. The manager's lock is held for the
  // whole pass, so new requests wait for it.
  for (size_t i = Pools.size(); i-- > 0;) {
    if (Terminated && Terminated->load()) return;
    TKqConnectionPool* p = Pools[i].get();
    try {
      p->Validate();
    } catch (...) {
      // keep validating the other pools
    }
    if (p->Users == 0 && p->TotalCount() == 0) Pools.erase(Pools.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void TKqConnectionPoolManager::ValidateAll() {
  TKqConnectionPoolManager* m;
  {
    std::lock_guard<std::mutex> g(GlobalLock);
    m = GlobalManager.get();
  }
  if (m) m->ValidatePass(nullptr);
}

void TKqConnectionPoolManager::ClearPools() {
  std::lock_guard<std::mutex> g(Lock);
  for (size_t i = Pools.size(); i-- > 0;) {
    TKqConnectionPool* p = Pools[i].get();
    // A caller may be inside this pool's GetConnection, so its idle connections are left alone
    // too.
    if (p->Users != 0) continue;
    p->Clear();
    // A pool with connections still taken stays until they come back.
    if (p->TotalCount() == 0) Pools.erase(Pools.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void TKqConnectionPoolManager::Clear() {
  TKqConnectionPoolManager* m;
  {
    std::lock_guard<std::mutex> g(GlobalLock);
    m = GlobalManager.get();
  }
  if (m) m->ClearPools();
}

// Never makes a pool. The result is not counted in Users, so it stays valid only while something
// else keeps the pool from being deleted.
TKqConnectionPool* TKqConnectionPoolManager::FindPool(const TKqSecureConnectionParameters& P) {
  std::lock_guard<std::mutex> gg(GlobalLock);
  if (!GlobalManager) return nullptr;
  std::lock_guard<std::mutex> g(GlobalManager->Lock);
  for (auto& p : GlobalManager->Pools)
    if (p->Parameters.Equals(&P)) return p.get();
  return nullptr;
}

int32_t TKqConnectionPoolManager::PoolCount() {
  std::lock_guard<std::mutex> gg(GlobalLock);
  if (!GlobalManager) return 0;
  std::lock_guard<std::mutex> g(GlobalManager->Lock);
  return static_cast<int32_t>(GlobalManager->Pools.size());
}

// ---- stream

int64_t TKqSecureConnectionStream::Read(void* Buffer, int64_t Count) {
  // Count is narrowed to int32_t, so callers must keep it within that range; the same holds for
  // Write.
  return Connection.Read(static_cast<uint8_t*>(Buffer), 0, static_cast<int32_t>(Count));
}

int64_t TKqSecureConnectionStream::Write(const void* Buffer, int64_t Count) {
  return Connection.WriteBuffered(static_cast<const uint8_t*>(Buffer), 0, static_cast<int32_t>(Count));
}

}  // namespace tavrin
