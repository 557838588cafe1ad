// Connection pooling: the pool key (TCRConnectionParameters), the pools
// (TCRConnectionPool; the bounded local pool TCRLocalConnectionPool that opens
// connections itself; the unbounded TCROverflowConnectionPool that only hands
// back what its owners returned), the per-class pool managers with their
// validation thread, and the process-wide manager list.
// Invariants:
//  - An idle connection sits in its pool's ring with Pool nil; a handed-out
//    one has Pool set and is counted in UsedCount; IdleCount + UsedCount never
//    exceeds MaxPoolSize on a local pool.
//  - FreeSlotEvent is set exactly while a local pool has a free slot (changed
//    only under UsedLock). A request waits for it at most its connection
//    time-out and never while holding a lock.
//  - Lock order: a manager's Lock, the global pool lock, the manager's
//    UsersLock, then a pool's Lock, RingLock, UsedLock; StampLock alone.
//  - A pool is freed only when no request or return is in progress on it and
//    none of its connections is handed out. A manager that goes away while
//    connections are out leaves their pools behind as orphans: a later
//    return frees the connection and, with the last one, the pool.
//  - The key keeps the password only to match requests exactly; it is wiped
//    when the key goes and is never part of any text.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/secret_string.h"

#include "access/cr_connection.h"
#include "base/rtl_classes.h"
#include "base/rtl_threads.h"
#include "base/rtl_variant.h"

namespace tavrin {

class TCRConnection;
class TCRIOHandler;
class THttpOptions;
class TProxyOptions;
class TSSLOptions;
class TCRConnectionPool;
class TCRConnectionPoolManager;

namespace crpool {
inline constexpr const char* SMaxConnectionsReached = "Maximum connections reached in pool";
inline constexpr const char* SFunctionMustBeOverriden = "The %s function must be overriden";
inline constexpr const char* SProcedureMustBeOverriden = "The %s procedure must be overriden";
// Validation pass interval of a manager's thread, and its sleep step.
inline constexpr uint32_t ValidateInterval = 30000;
inline constexpr uint32_t ValidateStep = 200;
// Wait for a free slot when the request gives no connection time-out.
inline constexpr int32_t DefaultSlotWaitSeconds = 30;
}  // namespace crpool

// ---------------------------------------------------------------------------
// The pool key.

class TCRConnectionParameters : public TPersistent {
  TAVRIN_CLASS(TCRConnectionParameters, TPersistent)

 public:
  // MaxPoolSize 100, everything else zero, empty or nil (no option objects).
  TCRConnectionParameters();
  TCRConnectionParameters(const TCRConnectionParameters&) = delete;
  TCRConnectionParameters& operator=(const TCRConnectionParameters&) = delete;
  ~TCRConnectionParameters() override;

  // A new, empty key of this object's class (the pool's own copy is made
  // with it and then filled by Assign). A derived key overrides it.
  virtual std::unique_ptr<TCRConnectionParameters> CreateInstance() const;

  // Creates the TLS, HTTP and proxy option objects that are missing.
  void CreateOptions();

  // "Username=%s\rServer=%s\r".
  virtual std::string ConnectionInfoText() const;
  // "PoolId=%d\rMinPoolSize=%d\rMaxPoolSize=%d\rConnectionLifeTime=%d\rValidate=True\r" (or False).
  virtual std::string PoolInfoText() const;
  // Same key: every pool field equal; ConnectionString and Password
  // case-sensitively, Username and Server ignoring ASCII case; the same
  // IOHandler object; each option object absent on both sides or equal.
  virtual bool Equals(const TCRConnectionParameters* Other) const;
  // Writes the option objects for ids 50-63, 65-68 and 73 (creating them
  // first when they are missing) and answers true; every other id raises
  // "Internal error in TCRConnectionParameters.SetProp.\r\nInvalid Prop: <id>".
  // A value of the wrong kind raises before anything is stored.
  virtual bool SetProp(int32_t Prop, const Variant& Value);
  // ConnectionInfoText followed by PoolInfoText; never the password.
  virtual std::string InfoText() const;

  THttpOptions* GetHttpOptions() const noexcept { return HttpOptions.get(); }
  TProxyOptions* GetProxyOptions() const noexcept { return ProxyOptions.get(); }
  TSSLOptions* GetSSLOptions() const noexcept { return SSLOptions.get(); }

  // Replaces the password, wiping the old text.
  void SetPassword(std::string_view Value);
  const TSecretString& GetPassword() const noexcept { return Password; }

  int32_t PoolId = 0;
  std::string ConnectionString;
  int32_t MinPoolSize = 0;
  int32_t MaxPoolSize = 100;
  std::string Username;
  std::string Server;
  uint32_t ConnectionLifetime = 0;  // ms, 0 = unlimited
  bool Validate = false;
  TCRIOHandler* IOHandler = nullptr;  // not owned
  void* OwnerContext[2] = {nullptr, nullptr};
  // Seconds a request waits for a free slot of a full pool (0: 30 s). Not
  // part of the key.
  int32_t ConnectionTimeout = 0;
  // Written by the overflow manager for the requester.
  TCRConnectionPool* PoolRef = nullptr;
  int32_t PoolVersionRef = 0;

 protected:
  // Into another key: every field above but PoolRef/PoolVersionRef; the
  // destination ends up with option objects exactly where this key has
  // them, holding copies of their values.
  void AssignTo(TPersistent& Dest) const override;

 private:
  std::unique_ptr<TSSLOptions> SSLOptions;
  std::unique_ptr<THttpOptions> HttpOptions;
  std::unique_ptr<TProxyOptions> ProxyOptions;
  TSecretString Password;
};

// ---------------------------------------------------------------------------
// Pools.

class TCRConnectionPool : public TObject {
  TAVRIN_CLASS(TCRConnectionPool, TObject)

 public:
  // The pool's own copy of the key is made from Params.
  TCRConnectionPool(TCRConnectionPoolManager* Manager, const TCRConnectionParameters& Params);
  TCRConnectionPool(const TCRConnectionPool&) = delete;
  TCRConnectionPool& operator=(const TCRConnectionPool&) = delete;
  ~TCRConnectionPool() override;

  virtual void Validate() {}
  virtual void Clear() {}
  virtual void Reset() {}
  // UsedCount here.
  virtual int32_t GetTotalConnectionsCount();

  // A connection handed out by this pool (or opened by the owner after an
  // overflow pool answered none) comes back. The pool takes it over: it
  // keeps it idle (true) or disconnects and frees it (false). The caller
  // must not touch the connection afterwards either way. Safe after the
  // manager has gone.
  bool PutConnection(TCRConnection* Connection);
  // Gives back the slot counted for a request when the requester could not
  // open the connection it was to return (after an overflow pool answered
  // none). Safe after the manager has gone.
  void ReleaseSlot();

  // A connection for a request that waits at most WaitSeconds (0: 30 s) for
  // a free slot; nil from an overflow pool with nothing to reuse.
  virtual std::unique_ptr<TCRConnection> GetConnection(int32_t WaitSeconds) = 0;
  virtual void Invalidate() {}

  TCRConnectionPoolManager* GetManager() const noexcept { return Manager; }
  const TCRConnectionParameters& GetParams() const noexcept { return *Params; }
  bool GetOverflow() const noexcept { return Overflow; }
  int32_t GetUsedCount() const;
  int32_t GetUsers() const noexcept { return Users; }

 protected:
  // The pool's own keep-or-free decision (the manager's check has run).
  virtual bool InternalPutConnection(std::unique_ptr<TCRConnection> Connection) = 0;
  // UsedCount - 1 and FreeSlotEvent set; answers the new count.
  virtual int32_t ReleaseUsed();

  friend class TCRConnectionPoolManager;
  TCRConnectionPoolManager* Manager;  // nil once orphaned (guarded by the global pool lock)
  std::unique_ptr<TCRConnectionParameters> Params;
  TCriticalSection Lock;
  int32_t Users = 0;  // requests and returns in progress; guarded by the manager's UsersLock
  bool Overflow = false;
  int32_t UsedCount = 0;  // guarded by UsedLock
  mutable TCriticalSection UsedLock;
  TEvent FreeSlotEvent{true};
};

class TCRLocalConnectionPool : public TCRConnectionPool {
  TAVRIN_CLASS(TCRLocalConnectionPool, TCRConnectionPool)

 public:
  TCRLocalConnectionPool(TCRConnectionPoolManager* Manager, const TCRConnectionParameters& Params);
  // Clears the idle connections.
  ~TCRLocalConnectionPool() override;

  void Validate() override;
  void Clear() override;
  // Invalidate: idle connections are checked before their next use. Reset:
  // every connection stamped before it is discarded instead of reused.
  void Reset() override;
  int32_t GetTotalConnectionsCount() override;
  std::unique_ptr<TCRConnection> GetConnection(int32_t WaitSeconds) override;
  void Invalidate() override;

  int32_t GetIdleCount() const;
  int32_t GetVersion() const;
  int32_t GetMinValidVersion() const;
  int32_t GetSurplus() const;
  int32_t GetReturnCount() const;

 protected:
  // The class of connection to open; fails with "The %s function must be
  // overriden" here.
  virtual const TCRConnectionClass& GetConnectorClass();
  // A new connection of that class with InitConnector run.
  virtual std::unique_ptr<TCRConnection> CreateNewConnector();
  // Connects; on failure the connection is disconnected (errors ignored) and
  // the error passes on (the caller frees it and releases the slot).
  virtual void InternalConnect(TCRConnection& Connection);
  virtual void InitConnector(TCRConnection& Connection);
  virtual void InitConnectorOptions(TCRConnection& Connection);
  // Into the ring tail with its stamp, releasing the slot it held; a full
  // ring frees it instead (false).
  virtual bool AddIdle(std::unique_ptr<TCRConnection> Connection, int32_t Stamp);

  bool InternalPutConnection(std::unique_ptr<TCRConnection> Connection) override;

  // The oldest idle connection and its stamp, or nil; with Count the slot is
  // counted as well (only while one is free, or on an overflow pool).
  std::unique_ptr<TCRConnection> TakeIdle(bool Count, int32_t* Stamp = nullptr);
  // Disconnect (errors ignored) and free; unless KeepSlot, release the slot.
  void FreeConnection(std::unique_ptr<TCRConnection> Connection, bool KeepSlot);
  // Counts a slot, waiting at most WaitMs for one; false on time-out.
  bool AcquireSlot(uint32_t WaitMs);
  // The connection lived longer than ConnectionLifetime.
  bool LifetimeExceeded(const TCRConnection& Connection) const;
  // CheckIsValid (errors count as invalid); a valid one gets the current
  // Version.
  bool CheckConnection(TCRConnection& Connection);
  int32_t NextStamp();

 private:
  std::vector<std::unique_ptr<TCRConnection>> Connections;  // the idle ring
  std::vector<int32_t> Stamps;
  int32_t IdleCount = 0, Head = 0, Tail = 0;  // guarded by RingLock
  int32_t ReturnCount = 0;                    // guarded by StampLock
  int32_t History[8] = {};                    // validation thread only (under the manager's Lock)
  int32_t Surplus = 0;
  std::atomic<int32_t> Version{0};
  std::atomic<int32_t> MinValidVersion{0};
  mutable TCriticalSection RingLock;
  mutable TCriticalSection StampLock;
};

class TCROverflowConnectionPool : public TCRLocalConnectionPool {
  TAVRIN_CLASS(TCROverflowConnectionPool, TCRLocalConnectionPool)

 public:
  TCROverflowConnectionPool(TCRConnectionPoolManager* Manager, const TCRConnectionParameters& Params);

 protected:
  std::unique_ptr<TCRConnection> CreateNewConnector() override { return nullptr; }
  void InternalConnect(TCRConnection&) override {}
  void InitConnector(TCRConnection&) override {}
};

// ---------------------------------------------------------------------------
// Managers.

class TValidateThread;

// The class-level side of a manager class: its virtual constructor, the
// position of its manager in the global list, and the class-level
// operations. A derived manager supplies a derived class reference that
// keeps the index (-1 when there is no manager).
class TCRConnectionPoolManagerClass : public TClassRef<TCRConnectionPoolManager> {
 public:
  using TClassRef::TClassRef;

  virtual int32_t GetPoolManagerIndex() const;
  virtual void SetPoolManagerIndex(int32_t Value) const;

  // The manager of this class (created and registered on first use, with
  // OwnerData), its pool for Params, and a connection from it: nil when an
  // overflow pool has nothing to reuse (Params then carries PoolRef /
  // PoolVersionRef). A full local pool is waited for at most
  // Params.ConnectionTimeout seconds (30 when 0), then "Maximum connections
  // reached in pool". InitConnectionPoolManagers must have run
  // (EAssertionFailed otherwise).
  std::unique_ptr<TCRConnection> GetConnection(TCRConnectionParameters& Params, void* OwnerData = nullptr) const;
  void ClearManagerPools() const;
  void InvalidateManagerPools() const;

 private:
  TCRConnectionPoolManager* PinManager(bool CreateMissing, void* OwnerData) const;
  static void UnpinManager(TCRConnectionPoolManager* Manager);
};

class TCRConnectionPoolManager : public TObject {
  TAVRIN_CLASS(TCRConnectionPoolManager, TObject)

 public:
  // ValidateIntervalMs is the time between validation passes.
  explicit TCRConnectionPoolManager(uint32_t ValidateIntervalMs = crpool::ValidateInterval);
  TCRConnectionPoolManager(const TCRConnectionPoolManager&) = delete;
  TCRConnectionPoolManager& operator=(const TCRConnectionPoolManager&) = delete;
  // Stops the validation thread, then gives up every pool once no request
  // or return is in progress on it (a request waiting for a slot is waited
  // for, at most its time-out): pools with connections out are left as
  // orphans that free themselves when the last one comes back.
  ~TCRConnectionPoolManager() override;

  // The first pool whose key equals Params (it takes over OwnerContext), or
  // a new one; its Users grows by 1 until ReleaseConnectionPool.
  TCRConnectionPool* GetConnectionPool(const TCRConnectionParameters& Params);
  void ReleaseConnectionPool(TCRConnectionPool* Pool);

  void ClearPools();
  void InvalidatePools();
  // One validation pass over the pools (what the thread runs): every pool
  // is validated, an exception of one pool does not stop the others; pools
  // without users and connections are freed. Answers the number of pools
  // whose validation failed.
  int32_t ValidatePools();

  int32_t PoolCount() const;
  void* GetOwnerData() const noexcept { return OwnerData; }
  const TCRConnectionPoolManagerClass* GetManagerClass() const noexcept { return ManagerClass; }
  TValidateThread* GetValidateThread() const noexcept { return ValidateThread.get(); }

 protected:
  virtual std::unique_ptr<TCRConnectionPool> CreateConnectionPool(const TCRConnectionParameters& Params) = 0;
  virtual std::unique_ptr<TCRConnection> InternalGetConnection(TCRConnectionPool& Pool,
                                                               TCRConnectionParameters& Params);
  // A returned connection passes through here before its pool sees it; the
  // base answers its argument.
  virtual std::unique_ptr<TCRConnection> InternalCheckConnection(std::unique_ptr<TCRConnection> Connection);

  // Stops the thread and gives up the pools (see the destructor); runs
  // once. A derived manager with overrides that a pass or a return calls
  // runs it first in its own destructor, so they are never reached while
  // the derived part is going away.
  void Shutdown();

 private:
  friend class TCRConnectionPool;
  friend class TCRConnectionPoolManagerClass;
  // The return protocol of TCRConnectionPool: the pool's manager with the
  // return counted as a use, or nil for an orphan.
  static TCRConnectionPoolManager* BeginReturn(TCRConnectionPool& Pool);
  static void EndReturn(TCRConnectionPoolManager& Manager, TCRConnectionPool& Pool);
  // Releases an orphan's slot; the last one frees the orphan.
  static void ReleaseOrphanSlot(TCRConnectionPool* Pool);
  bool StopRequested() const noexcept;

  std::vector<std::unique_ptr<TCRConnectionPool>> Pools;
  std::unique_ptr<TValidateThread> ValidateThread;
  mutable TCriticalSection Lock;
  std::mutex UsersLock;  // the pools' Users and Pins
  int32_t Pins = 0;      // class-level calls holding this manager
  bool ShutDown = false;
  std::atomic<bool> Stopping{false};  // ends a validation pass early
  void* OwnerData = nullptr;
  const TCRConnectionPoolManagerClass* ManagerClass = nullptr;  // set when registered
};

class TCROverflowConnectionPoolManager : public TCRConnectionPoolManager {
  TAVRIN_CLASS(TCROverflowConnectionPoolManager, TCRConnectionPoolManager)

 public:
  using TCRConnectionPoolManager::TCRConnectionPoolManager;

 protected:
  std::unique_ptr<TCRConnectionPool> CreateConnectionPool(const TCRConnectionParameters& Params) override;
  // As the base, then PoolRef := the pool and PoolVersionRef := its Version.
  std::unique_ptr<TCRConnection> InternalGetConnection(TCRConnectionPool& Pool,
                                                       TCRConnectionParameters& Params) override;
};

class TValidateThread final : public TThread {
 public:
  // Starts at once (4 MiB stack).
  TValidateThread(TCRConnectionPoolManager* Manager, uint32_t IntervalMs);
  ~TValidateThread() override;
  // Terminates and wakes the thread from its sleep.
  void Stop();
  // Completed passes (for the owner's tests and statistics).
  int32_t PassCount() const noexcept { return passes_.load(std::memory_order_acquire); }

 protected:
  void Execute() override;

 private:
  TCRConnectionPoolManager* Manager;  // the owner
  uint32_t interval_;
  TEvent wake_{false};
  std::atomic<int32_t> passes_{0};
};

// The global manager list: created by Init, freed (every manager with it)
// by Free. Both are safe to call more than once.
void InitConnectionPoolManagers();
void FreeConnectionPoolManagers();
// The number of orphaned pools still waiting for connections to come back.
int32_t OrphanedPoolCount();

}  // namespace tavrin
