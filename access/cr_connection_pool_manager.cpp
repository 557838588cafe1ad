// The pool managers: the global manager list and pool lock, the class-level
// request path, pool lookup by key, the validation pass and its thread, and
// the end of a manager with its orphaned pools.
// Invariants: the global pool lock guards the manager list, every pool's
// Manager link and the orphan list; a manager's Lock guards its Pools;
// UsersLock guards the pools' Users and the manager's pins. Order: a
// manager's Lock, the global lock, UsersLock, then the pool's own locks;
// nothing slow (a connect, a wait) runs under the global lock. A pool leaves its manager only
// when its Users is 0, checked under both the global lock and UsersLock, so a
// return either registers first (and the pool stays) or sees the orphan.
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "access/cr_connection.h"
#include "access/cr_connection_pool.h"
#include "base/cr_functions_time.h"

namespace tavrin {

namespace {

struct PoolGlobals {
  TCriticalSection Lock;  // the global pool lock
  std::unique_ptr<std::vector<std::unique_ptr<TCRConnectionPoolManager>>> Managers;
  std::vector<std::unique_ptr<TCRConnectionPool>> Orphans;
};

// Never destroyed: a connection may come back to an orphan during exit.
PoolGlobals& Globals() {
  static PoolGlobals* globals = new PoolGlobals();
  return *globals;
}

[[noreturn]] void RaiseNotInitialised() {
  throw EAssertionFailed("Assertion failure (CRConnectionPool): the pool managers are not initialised");
}

}  // namespace

// ---------------------------------------------------------------------------
// Class-level operations

int32_t TCRConnectionPoolManagerClass::GetPoolManagerIndex() const {
  throw Exception(Format(crpool::SFunctionMustBeOverriden, "TCRConnectionPoolManager.GetPoolManagerIndex"));
}

void TCRConnectionPoolManagerClass::SetPoolManagerIndex(int32_t) const {
  throw Exception(Format(crpool::SProcedureMustBeOverriden, "TCRConnectionPoolManager.SetPoolManagerIndex"));
}

// The manager of Class, pinned (its end waits for the pin to go), or nil.
// With Create a missing manager is made and registered.
TCRConnectionPoolManager* TCRConnectionPoolManagerClass::PinManager(bool CreateMissing, void* OwnerData) const {
  PoolGlobals& g = Globals();
  std::lock_guard<TCriticalSection> global(g.Lock);
  if (!g.Managers) {
    if (CreateMissing) RaiseNotInitialised();
    return nullptr;
  }
  TCRConnectionPoolManager* manager = nullptr;
  const int32_t index = GetPoolManagerIndex();
  if (index < 0) {
    if (!CreateMissing) return nullptr;
    std::unique_ptr<TCRConnectionPoolManager> created = Create();
    created->OwnerData = OwnerData;
    created->ManagerClass = this;
    g.Managers->push_back(std::move(created));
    SetPoolManagerIndex(static_cast<int32_t>(g.Managers->size() - 1));
    manager = g.Managers->back().get();
  } else {
    if (static_cast<size_t>(index) >= g.Managers->size())
      throw EAssertionFailed("Assertion failure (CRConnectionPool): invalid pool manager index");
    manager = (*g.Managers)[static_cast<size_t>(index)].get();
  }
  std::lock_guard<std::mutex> u(manager->UsersLock);
  ++manager->Pins;
  return manager;
}

void TCRConnectionPoolManagerClass::UnpinManager(TCRConnectionPoolManager* Manager) {
  std::lock_guard<std::mutex> u(Manager->UsersLock);
  --Manager->Pins;
}

std::unique_ptr<TCRConnection> TCRConnectionPoolManagerClass::GetConnection(TCRConnectionParameters& Params,
                                                                          void* OwnerData) const {
  TCRConnectionPoolManager* manager = PinManager(true, OwnerData);
  TCRConnectionPool* pool = nullptr;
  try {
    pool = manager->GetConnectionPool(Params);
  } catch (...) {
    UnpinManager(manager);
    throw;
  }
  UnpinManager(manager);  // the pool's Users now holds the manager
  std::unique_ptr<TCRConnection> result;
  try {
    result = manager->InternalGetConnection(*pool, Params);
  } catch (...) {
    manager->ReleaseConnectionPool(pool);
    throw;
  }
  manager->ReleaseConnectionPool(pool);
  return result;
}

void TCRConnectionPoolManagerClass::ClearManagerPools() const {
  TCRConnectionPoolManager* manager = PinManager(false, nullptr);
  if (manager == nullptr) return;
  try {
    manager->ClearPools();
  } catch (...) {
    UnpinManager(manager);
    throw;
  }
  UnpinManager(manager);
}

void TCRConnectionPoolManagerClass::InvalidateManagerPools() const {
  TCRConnectionPoolManager* manager = PinManager(false, nullptr);
  if (manager == nullptr) return;
  manager->InvalidatePools();
  UnpinManager(manager);
}

// ---------------------------------------------------------------------------
// TCRConnectionPoolManager

TCRConnectionPoolManager::TCRConnectionPoolManager(uint32_t ValidateIntervalMs) {
  // Started once every member it uses exists; a pass touches only this
  // base's members and the pools.
  ValidateThread = std::make_unique<TValidateThread>(this, ValidateIntervalMs);
}

TCRConnectionPoolManager::~TCRConnectionPoolManager() { Shutdown(); }

void TCRConnectionPoolManager::Shutdown() {
  if (ShutDown) return;
  ShutDown = true;
  Stopping.store(true, std::memory_order_release);
  if (ValidateThread) {
    ValidateThread->Stop();
    ValidateThread->WaitFor();
    ValidateThread.reset();
  }
  // Requests that found this manager before it left the list.
  for (;;) {
    {
      std::lock_guard<std::mutex> u(UsersLock);
      if (Pins == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ClearPools();
}

bool TCRConnectionPoolManager::StopRequested() const noexcept { return Stopping.load(std::memory_order_acquire); }

TCRConnectionPool* TCRConnectionPoolManager::GetConnectionPool(const TCRConnectionParameters& Params) {
  std::lock_guard<TCriticalSection> g(Lock);
  TCRConnectionPool* pool = nullptr;
  for (const auto& p : Pools) {
    if (p->Params->Equals(&Params)) {
      p->Params->OwnerContext[0] = Params.OwnerContext[0];
      p->Params->OwnerContext[1] = Params.OwnerContext[1];
      pool = p.get();
      break;
    }
  }
  if (pool == nullptr) {
    Pools.push_back(CreateConnectionPool(Params));
    pool = Pools.back().get();
  }
  std::lock_guard<std::mutex> u(UsersLock);
  ++pool->Users;
  return pool;
}

void TCRConnectionPoolManager::ReleaseConnectionPool(TCRConnectionPool* Pool) {
  std::lock_guard<std::mutex> u(UsersLock);
  --Pool->Users;
}

std::unique_ptr<TCRConnection> TCRConnectionPoolManager::InternalGetConnection(TCRConnectionPool& Pool,
                                                                             TCRConnectionParameters& Params) {
  return Pool.GetConnection(Params.ConnectionTimeout);
}

std::unique_ptr<TCRConnection> TCRConnectionPoolManager::InternalCheckConnection(
    std::unique_ptr<TCRConnection> Connection) {
  return Connection;
}

TCRConnectionPoolManager* TCRConnectionPoolManager::BeginReturn(TCRConnectionPool& Pool) {
  PoolGlobals& g = Globals();
  std::lock_guard<TCriticalSection> global(g.Lock);
  TCRConnectionPoolManager* manager = Pool.Manager;
  if (manager != nullptr) {
    std::lock_guard<std::mutex> u(manager->UsersLock);
    ++Pool.Users;
  }
  return manager;
}

void TCRConnectionPoolManager::EndReturn(TCRConnectionPoolManager& Manager, TCRConnectionPool& Pool) {
  std::lock_guard<std::mutex> u(Manager.UsersLock);
  --Pool.Users;
}

void TCRConnectionPoolManager::ReleaseOrphanSlot(TCRConnectionPool* Pool) {
  PoolGlobals& g = Globals();
  std::unique_ptr<TCRConnectionPool> last;
  {
    std::lock_guard<TCriticalSection> global(g.Lock);
    if (Pool->ReleaseUsed() > 0) return;
    for (auto it = g.Orphans.begin(); it != g.Orphans.end(); ++it) {
      if (it->get() == Pool) {
        last = std::move(*it);
        g.Orphans.erase(it);
        break;
      }
    }
  }
  // Freed outside the lock: its destructor may disconnect idle connections.
  last.reset();
}

void TCRConnectionPoolManager::ClearPools() {
  PoolGlobals& g = Globals();
  for (;;) {
    std::vector<std::unique_ptr<TCRConnectionPool>> freed;
    {
      std::lock_guard<TCriticalSection> l(Lock);
      for (size_t i = Pools.size(); i-- > 0;) {
        TCRConnectionPool* pool = Pools[i].get();
        {
          std::lock_guard<std::mutex> u(UsersLock);
          if (pool->Users != 0) continue;
        }
        pool->Clear();
        std::lock_guard<TCriticalSection> global(g.Lock);
        std::lock_guard<std::mutex> u(UsersLock);
        if (pool->Users != 0) continue;
        std::unique_ptr<TCRConnectionPool> owned = std::move(Pools[i]);
        Pools.erase(Pools.begin() + static_cast<std::ptrdiff_t>(i));
        if (owned->GetUsedCount() > 0) {
          // Connections are still out: the pool outlives the manager until
          // the last one comes back.
          owned->Manager = nullptr;
          g.Orphans.push_back(std::move(owned));
        } else {
          freed.push_back(std::move(owned));
        }
      }
      if (Pools.empty()) return;
    }
    freed.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TCRConnectionPoolManager::InvalidatePools() {
  std::lock_guard<TCriticalSection> l(Lock);
  for (const auto& p : Pools) p->Reset();
}

int32_t TCRConnectionPoolManager::ValidatePools() {
  int32_t failed = 0;
  std::vector<std::unique_ptr<TCRConnectionPool>> freed;
  {
    std::lock_guard<TCriticalSection> l(Lock);
    for (size_t i = Pools.size(); i-- > 0;) {
      if (StopRequested()) break;
      TCRConnectionPool* pool = Pools[i].get();
      try {
        pool->Validate();
      } catch (...) {
        // One pool's failure must not stop the others or later passes.
        ++failed;
      }
      std::lock_guard<std::mutex> u(UsersLock);
      if (pool->Users == 0 && pool->GetTotalConnectionsCount() == 0) {
        freed.push_back(std::move(Pools[i]));
        Pools.erase(Pools.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  return failed;
}

int32_t TCRConnectionPoolManager::PoolCount() const {
  std::lock_guard<TCriticalSection> l(Lock);
  return static_cast<int32_t>(Pools.size());
}

// ---------------------------------------------------------------------------
// TCROverflowConnectionPoolManager

std::unique_ptr<TCRConnectionPool> TCROverflowConnectionPoolManager::CreateConnectionPool(
    const TCRConnectionParameters& Params) {
  return std::make_unique<TCROverflowConnectionPool>(this, Params);
}

std::unique_ptr<TCRConnection> TCROverflowConnectionPoolManager::InternalGetConnection(
    TCRConnectionPool& Pool, TCRConnectionParameters& Params) {
  std::unique_ptr<TCRConnection> result = TCRConnectionPoolManager::InternalGetConnection(Pool, Params);
  Params.PoolRef = &Pool;
  auto* local = dynamic_cast<TCRLocalConnectionPool*>(&Pool);
  Params.PoolVersionRef = local != nullptr ? local->GetVersion() : 0;
  return result;
}

// ---------------------------------------------------------------------------
// TValidateThread

TValidateThread::TValidateThread(TCRConnectionPoolManager* AManager, uint32_t IntervalMs)
    : TThread(TThread::DefaultStackSize), Manager(AManager), interval_(IntervalMs) {
  Start();
}

TValidateThread::~TValidateThread() {
  Stop();
  WaitFor();
}

void TValidateThread::Stop() {
  Terminate();
  wake_.SetEvent();
}

void TValidateThread::Execute() {
  uint32_t elapsed = 0;
  while (!Terminated()) {
    while (elapsed < interval_ && !Terminated()) {
      wake_.WaitFor(std::min(crpool::ValidateStep, interval_ - elapsed));
      elapsed += crpool::ValidateStep;
    }
    if (Terminated()) break;
    const uint64_t start = GetTickCountMs();
    try {
      Manager->ValidatePools();
    } catch (...) {
      // ValidatePools keeps pool failures to itself; anything else still
      // must not end the thread.
    }
    passes_.fetch_add(1, std::memory_order_acq_rel);
    elapsed = static_cast<uint32_t>(std::min<uint64_t>(GetTickCountMs() - start, interval_));
  }
}

// ---------------------------------------------------------------------------
// The global manager list

void InitConnectionPoolManagers() {
  PoolGlobals& g = Globals();
  std::lock_guard<TCriticalSection> global(g.Lock);
  if (!g.Managers) g.Managers = std::make_unique<std::vector<std::unique_ptr<TCRConnectionPoolManager>>>();
}

void FreeConnectionPoolManagers() {
  PoolGlobals& g = Globals();
  std::unique_ptr<std::vector<std::unique_ptr<TCRConnectionPoolManager>>> managers;
  {
    std::lock_guard<TCriticalSection> global(g.Lock);
    managers = std::move(g.Managers);
    if (!managers) return;
    for (const auto& m : *managers)
      if (m->GetManagerClass() != nullptr) m->GetManagerClass()->SetPoolManagerIndex(-1);
  }
  // Destroyed without the global lock: a manager's end waits for requests
  // and returns in progress, and those take the lock.
  while (!managers->empty()) managers->pop_back();
}

int32_t OrphanedPoolCount() {
  PoolGlobals& g = Globals();
  std::lock_guard<TCriticalSection> global(g.Lock);
  return static_cast<int32_t>(g.Orphans.size());
}

}  // namespace tavrin
