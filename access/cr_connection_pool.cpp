// The pools: the base pool's return path (shared by every kind, safe for
// orphans), the local pool's ring of idle connections with its stamps,
// versions and slot counting, and the overflow pool.
// Invariants kept here: FreeSlotEvent is set exactly while UsedCount <
// MaxPoolSize (on a local pool) and changes only under UsedLock; RingLock is
// taken before UsedLock; a wait for a free slot holds no lock (and serves the
// synchronise queue on the main thread, where a call it runs may give a
// connection back).
#include <algorithm>
#include <string>
#include <utility>

#include "access/cr_connection.h"
#include "access/cr_connection_pool.h"
#include "access/cr_props.h"
#include "base/cr_functions_time.h"
#include "memdata/field_desc.h"
#include "vio/vio_options.h"

namespace tavrin {

namespace {

void DisconnectQuietly(TCRConnection& Connection) noexcept {
  try {
    Connection.Disconnect();
  } catch (...) {
    // A connection being discarded may already be broken.
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TCRConnectionPool

TCRConnectionPool::TCRConnectionPool(TCRConnectionPoolManager* AManager, const TCRConnectionParameters& AParams)
    : Manager(AManager), Params(AParams.CreateInstance()) {
  Params->Assign(&AParams);
}

TCRConnectionPool::~TCRConnectionPool() = default;

int32_t TCRConnectionPool::GetTotalConnectionsCount() { return GetUsedCount(); }

int32_t TCRConnectionPool::GetUsedCount() const {
  std::lock_guard<TCriticalSection> g(UsedLock);
  return UsedCount;
}

int32_t TCRConnectionPool::ReleaseUsed() {
  std::lock_guard<TCriticalSection> g(UsedLock);
  --UsedCount;
  FreeSlotEvent.SetEvent();
  return UsedCount;
}

bool TCRConnectionPool::PutConnection(TCRConnection* AConnection) {
  std::unique_ptr<TCRConnection> connection(AConnection);
  if (!connection) return false;
  if (connection->Pool != this) {
    // Never a connection of another pool; the caller keeps its ownership.
    connection.release();
    throw EAssertionFailed("Assertion failure (CRConnectionPool): the connection does not belong to this pool");
  }
  connection->Pool = nullptr;

  // Register the return as a use of the pool so that neither the validation
  // thread nor the manager's end frees the pool under it.
  TCRConnectionPoolManager* manager = TCRConnectionPoolManager::BeginReturn(*this);
  if (manager == nullptr) {
    // Orphan: the manager has gone; free the connection and the slot, and
    // with the last slot the pool itself.
    DisconnectQuietly(*connection);
    connection.reset();
    TCRConnectionPoolManager::ReleaseOrphanSlot(this);
    return false;
  }
  bool kept = false;
  try {
    connection = manager->InternalCheckConnection(std::move(connection));
    if (connection)
      kept = InternalPutConnection(std::move(connection));
    else
      ReleaseUsed();  // the manager took the connection: its slot is free
  } catch (...) {
    TCRConnectionPoolManager::EndReturn(*manager, *this);
    throw;
  }
  TCRConnectionPoolManager::EndReturn(*manager, *this);
  return kept;
}

void TCRConnectionPool::ReleaseSlot() {
  TCRConnectionPoolManager* manager = TCRConnectionPoolManager::BeginReturn(*this);
  if (manager == nullptr) {
    TCRConnectionPoolManager::ReleaseOrphanSlot(this);
    return;
  }
  ReleaseUsed();
  TCRConnectionPoolManager::EndReturn(*manager, *this);
}

// ---------------------------------------------------------------------------
// TCRLocalConnectionPool

TCRLocalConnectionPool::TCRLocalConnectionPool(TCRConnectionPoolManager* AManager,
                                               const TCRConnectionParameters& AParams)
    : TCRConnectionPool(AManager, AParams) {
  const size_t size = static_cast<size_t>(std::max(Params->MaxPoolSize, 0));
  Connections.resize(size);
  Stamps.resize(size, 0);
  if (size == 0) FreeSlotEvent.ResetEvent();
}

TCRLocalConnectionPool::~TCRLocalConnectionPool() { Clear(); }

int32_t TCRLocalConnectionPool::GetIdleCount() const {
  std::lock_guard<TCriticalSection> g(RingLock);
  return IdleCount;
}
int32_t TCRLocalConnectionPool::GetVersion() const { return Version.load(); }
int32_t TCRLocalConnectionPool::GetMinValidVersion() const { return MinValidVersion.load(); }
int32_t TCRLocalConnectionPool::GetSurplus() const { return Surplus; }
int32_t TCRLocalConnectionPool::GetReturnCount() const {
  std::lock_guard<TCriticalSection> g(StampLock);
  return ReturnCount;
}

int32_t TCRLocalConnectionPool::NextStamp() {
  std::lock_guard<TCriticalSection> g(StampLock);
  return ++ReturnCount;
}

bool TCRLocalConnectionPool::AcquireSlot(uint32_t WaitMs) {
  const uint64_t deadline = GetTickCountMs() + WaitMs;
  for (;;) {
    {
      std::lock_guard<TCriticalSection> g(UsedLock);
      if (UsedCount < Params->MaxPoolSize || Overflow) {
        ++UsedCount;
        if (UsedCount >= Params->MaxPoolSize && !Overflow) FreeSlotEvent.ResetEvent();
        return true;
      }
      // Another request took the slot after the event woke us.
      FreeSlotEvent.ResetEvent();
    }
    const uint64_t now = GetTickCountMs();
    if (now >= deadline) return false;
    if (FreeSlotEvent.WaitForServing(static_cast<uint32_t>(deadline - now)) == TWaitResult::wrTimeout) {
      // A slot freed just at the deadline still counts.
      std::lock_guard<TCriticalSection> g(UsedLock);
      if (UsedCount < Params->MaxPoolSize) {
        ++UsedCount;
        if (UsedCount >= Params->MaxPoolSize) FreeSlotEvent.ResetEvent();
        return true;
      }
      return false;
    }
  }
}

std::unique_ptr<TCRConnection> TCRLocalConnectionPool::TakeIdle(bool Count, int32_t* Stamp) {
  std::lock_guard<TCriticalSection> ring(RingLock);
  std::unique_ptr<TCRConnection> result;
  if (IdleCount <= 0) return result;
  if (Count) {
    std::lock_guard<TCriticalSection> used(UsedLock);
    if (UsedCount >= Params->MaxPoolSize && !Overflow) return result;
    ++UsedCount;
    if (UsedCount >= Params->MaxPoolSize && !Overflow) FreeSlotEvent.ResetEvent();
  }
  result = std::move(Connections[static_cast<size_t>(Head)]);
  if (Stamp != nullptr) *Stamp = Stamps[static_cast<size_t>(Head)];
  if (++Head >= static_cast<int32_t>(Connections.size())) Head = 0;
  --IdleCount;
  return result;
}

bool TCRLocalConnectionPool::AddIdle(std::unique_ptr<TCRConnection> Connection, int32_t Stamp) {
  {
    std::lock_guard<TCriticalSection> ring(RingLock);
    // A local pool's ring has a slot for every counted connection; an
    // overflow pool's may fill up while one of its connections is out for
    // validation, and then the connection goes instead of a live one.
    if (IdleCount < static_cast<int32_t>(Connections.size())) {
      Connections[static_cast<size_t>(Tail)] = std::move(Connection);
      Stamps[static_cast<size_t>(Tail)] = Stamp;
      if (++Tail >= static_cast<int32_t>(Connections.size())) Tail = 0;
      ++IdleCount;
      std::lock_guard<TCriticalSection> used(UsedLock);
      --UsedCount;
      FreeSlotEvent.SetEvent();
      return true;
    }
  }
  FreeConnection(std::move(Connection), false);
  return false;
}

void TCRLocalConnectionPool::FreeConnection(std::unique_ptr<TCRConnection> Connection, bool KeepSlot) {
  if (Connection) {
    DisconnectQuietly(*Connection);
    Connection.reset();
  }
  if (!KeepSlot) ReleaseUsed();
}

bool TCRLocalConnectionPool::LifetimeExceeded(const TCRConnection& Connection) const {
  if (Params->ConnectionLifetime == 0) return false;
  const uint32_t now = static_cast<uint32_t>(GetTickCountMs());
  return GetTickInterval(Connection.ConnectionTime, now) > Params->ConnectionLifetime;
}

bool TCRLocalConnectionPool::CheckConnection(TCRConnection& Connection) {
  bool valid = false;
  try {
    valid = Connection.CheckIsValid();
  } catch (...) {
    valid = false;
  }
  if (valid) Connection.PoolVersion = Version.load();
  return valid;
}

const TCRConnectionClass& TCRLocalConnectionPool::GetConnectorClass() {
  throw Exception(Format(crpool::SFunctionMustBeOverriden, "TCRLocalConnectionPool.GetConnectorClass"));
}

std::unique_ptr<TCRConnection> TCRLocalConnectionPool::CreateNewConnector() {
  std::unique_ptr<TCRConnection> connection = GetConnectorClass().Create();
  InitConnector(*connection);
  return connection;
}

void TCRLocalConnectionPool::InitConnector(TCRConnection& Connection) {
  Connection.SetServer(Params->Server);
  Connection.SetUsername(Params->Username);
  Connection.SetPassword(Params->GetPassword());
  InitConnectorOptions(Connection);
}

void TCRLocalConnectionPool::InitConnectorOptions(TCRConnection& Connection) {
  Connection.SetIOHandler(Params->IOHandler);
  // Copies the option values through the connection's properties; the TLS
  // switch and the certificate-check overrides (64, 69-72) are the
  // connection's own and are not taken from the key.
  if (const TSSLOptions* o = Params->GetSSLOptions()) {
    Connection.SetProp(prSSLCipher, Variant(o->Cipher));
    Connection.SetProp(prSSLCA, Variant(o->CA));
    Connection.SetProp(prSSLKey, Variant(o->Key));
    Connection.SetProp(prSSLKeyPassword, Variant(o->KeyPassword.str()));
    Connection.SetProp(prSSLCert, Variant(o->Cert));
  }
  if (const THttpOptions* o = Params->GetHttpOptions()) {
    Connection.SetProp(prUseHttp, Variant(o->Enabled));
    Connection.SetProp(prHttpUrl, Variant(o->Url));
    Connection.SetProp(prHttpUsername, Variant(o->Username));
    Connection.SetProp(prHttpPassword, Variant(o->Password.str()));
    Connection.SetProp(prHttpToken, Variant(o->Token.str()));
    Connection.SetProp(prHttpAuthenticationType, Variant(static_cast<int32_t>(o->AuthenticationType)));
    Connection.SetProp(prHttpTrustServerCertificate, Variant(o->TrustServerCertificate));
  }
  if (const TProxyOptions* o = Params->GetProxyOptions()) {
    Connection.SetProp(prProxyHostname, Variant(o->Hostname));
    Connection.SetProp(prProxyPort, Variant(o->Port));
    Connection.SetProp(prProxyUsername, Variant(o->Username));
    Connection.SetProp(prProxyPassword, Variant(o->Password.str()));
    Connection.SetProp(prProxySocksVersion, Variant(static_cast<int32_t>(o->SocksVersion)));
    Connection.SetProp(prProxyResolveDNS, Variant(o->ResolveDNS));
    Connection.SetProp(prProxyUseSystemSettings, Variant(o->UseSystemSettings));
  }
}

void TCRLocalConnectionPool::InternalConnect(TCRConnection& Connection) {
  StartWait();
  try {
    Connection.Connect("");
  } catch (...) {
    StopWait();
    DisconnectQuietly(Connection);
    throw;
  }
  StopWait();
}

std::unique_ptr<TCRConnection> TCRLocalConnectionPool::GetConnection(int32_t WaitSeconds) {
  if (!Overflow && Params->MaxPoolSize <= 0) throw Exception(crpool::SMaxConnectionsReached);
  const int32_t seconds = WaitSeconds > 0 ? WaitSeconds : crpool::DefaultSlotWaitSeconds;
  if (!AcquireSlot(static_cast<uint32_t>(seconds) * 1000u)) throw Exception(crpool::SMaxConnectionsReached);

  // One request at a time past the wait: reuse checks and connects of a
  // pool do not run side by side.
  std::lock_guard<TCriticalSection> g(Lock);
  std::unique_ptr<TCRConnection> connection;
  try {
    while ((connection = TakeIdle(false)) != nullptr) {
      const int32_t version = Version.load();
      bool reuse = connection->PoolVersion >= MinValidVersion.load() &&
                   ((!Params->Validate && connection->PoolVersion >= version) || CheckConnection(*connection));
      if (reuse) break;
      FreeConnection(std::move(connection), true);
    }
    if (!connection) {
      connection = CreateNewConnector();
      if (!connection) return nullptr;  // overflow: the requester opens its own; the slot stays counted
      InternalConnect(*connection);
    }
  } catch (...) {
    connection.reset();
    ReleaseUsed();
    throw;
  }
  connection->Pool = this;
  connection->PoolVersion = Version.load();
  return connection;
}

bool TCRLocalConnectionPool::InternalPutConnection(std::unique_ptr<TCRConnection> Connection) {
  const bool keep = !LifetimeExceeded(*Connection) && Connection->IsValid &&
                    Connection->PoolVersion >= MinValidVersion.load() &&
                    (Connection->PoolVersion >= Version.load() || CheckConnection(*Connection));
  // AddIdle frees it when the ring is full (an overflow pool keeps at most
  // MaxPoolSize idle connections).
  if (keep) return AddIdle(std::move(Connection), NextStamp());
  FreeConnection(std::move(Connection), false);
  return false;
}

void TCRLocalConnectionPool::Validate() {
  const int32_t prevStamp = History[0];
  const int32_t oldStamp = History[7];
  for (int i = 7; i > 0; --i) History[i] = History[i - 1];
  History[0] = GetReturnCount();

  const int32_t toClose = (Surplus + 6) / 8;
  const int32_t idle = GetIdleCount();
  Surplus = idle - Params->MinPoolSize - toClose;

  // Walk the connections idle now, exactly once each (a full ring included).
  int32_t closed = 0;
  for (int32_t i = 0; i < idle; ++i) {
    int32_t stamp = 0;
    std::unique_ptr<TCRConnection> connection = TakeIdle(true, &stamp);
    if (!connection) break;
    bool keep = stamp > oldStamp && !LifetimeExceeded(*connection) &&
                connection->PoolVersion >= MinValidVersion.load() &&
                ((stamp > prevStamp && connection->PoolVersion >= Version.load()) || CheckConnection(*connection));
    if (keep) {
      AddIdle(std::move(connection), Params->MinPoolSize > 0 ? NextStamp() : stamp);
    } else {
      FreeConnection(std::move(connection), false);
      ++closed;
    }
  }
  while (closed < toClose) {
    std::unique_ptr<TCRConnection> connection = TakeIdle(true);
    if (!connection) break;
    FreeConnection(std::move(connection), false);
    ++closed;
  }
}

void TCRLocalConnectionPool::Clear() {
  while (std::unique_ptr<TCRConnection> connection = TakeIdle(true)) FreeConnection(std::move(connection), false);
  // An overflow pool may have every slot out; free what is left all the same.
  std::lock_guard<TCriticalSection> ring(RingLock);
  while (IdleCount > 0) {
    std::unique_ptr<TCRConnection> connection = std::move(Connections[static_cast<size_t>(Head)]);
    if (++Head >= static_cast<int32_t>(Connections.size())) Head = 0;
    --IdleCount;
    if (connection) DisconnectQuietly(*connection);
  }
}

void TCRLocalConnectionPool::Invalidate() { ++Version; }

void TCRLocalConnectionPool::Reset() {
  // Every connection stamped before the reset is discarded, also those an
  // earlier Invalidate let through a check (a plain +1 of both would keep
  // them).
  MinValidVersion.store(++Version);
}

int32_t TCRLocalConnectionPool::GetTotalConnectionsCount() {
  std::lock_guard<TCriticalSection> ring(RingLock);
  std::lock_guard<TCriticalSection> used(UsedLock);
  return IdleCount + UsedCount;
}

// ---------------------------------------------------------------------------
// TCROverflowConnectionPool

TCROverflowConnectionPool::TCROverflowConnectionPool(TCRConnectionPoolManager* AManager,
                                                     const TCRConnectionParameters& AParams)
    : TCRLocalConnectionPool(AManager, AParams) {
  Overflow = true;
  FreeSlotEvent.SetEvent();
}

}  // namespace tavrin
