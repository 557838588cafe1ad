// Test doubles for the connection pool: a connection that counts its
// connects, disconnects, validity checks and deaths and fails on cue, a local
// pool that opens it, and a manager class with its own index.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "access/cr_connection.h"
#include "access/cr_connection_pool.h"
#include "base/cr_functions_time.h"

namespace tavrin::pooltest {

// Counters and switches shared by every test connection (reset per test).
struct Stats {
  std::atomic<int> Created{0};
  std::atomic<int> Destroyed{0};
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};
  std::atomic<int> Checks{0};
  std::atomic<bool> FailConnect{false};
  std::atomic<bool> CheckResult{true};

  void Reset() {
    Created = 0;
    Destroyed = 0;
    Connects = 0;
    Disconnects = 0;
    Checks = 0;
    FailConnect = false;
    CheckResult = true;
  }
  int Alive() const { return Created.load() - Destroyed.load(); }
};
inline Stats& TestStats() {
  static Stats s;
  return s;
}

class TPoolTestConnection : public TCRConnection {
  TAVRIN_CLASS(TPoolTestConnection, TCRConnection)

 public:
  TPoolTestConnection() { ++TestStats().Created; }
  ~TPoolTestConnection() override { ++TestStats().Destroyed; }

  void Connect(const std::string& ConnectString) override {
    ++TestStats().Connects;
    if (TestStats().FailConnect) throw Exception("connect refused");
    Connected = true;
    TCRConnection::Connect(ConnectString);
  }
  void Disconnect() override {
    ++TestStats().Disconnects;
    Connected = false;
  }
  bool CheckIsValid() override {
    ++TestStats().Checks;
    IsValid = TestStats().CheckResult;
    return IsValid;
  }
  // Makes the connection look Ms milliseconds old.
  void Age(uint32_t Ms) { ConnectionTime = static_cast<uint32_t>(GetTickCountMs()) - Ms; }
};

// A connected test connection that the caller opened itself.
inline std::unique_ptr<TCRConnection> OpenOwnConnection() {
  auto c = std::make_unique<TPoolTestConnection>();
  c->Connect("");
  return c;
}

class TTestPool : public TCRLocalConnectionPool {
  TAVRIN_CLASS(TTestPool, TCRLocalConnectionPool)

 public:
  using TCRLocalConnectionPool::TCRLocalConnectionPool;

 protected:
  const TCRConnectionClass& GetConnectorClass() override {
    return TCRConnectionClass::Of<TPoolTestConnection>();
  }
};

// A pool whose validation fails.
class TThrowingPool : public TTestPool {
  TAVRIN_CLASS(TThrowingPool, TTestPool)

 public:
  using TTestPool::TTestPool;
  void Validate() override {
    ++Passes;
    throw Exception("validation failed");
  }
  std::atomic<int> Passes{0};
};

// Keys with PoolId 666 get a pool whose validation throws.
inline constexpr int32_t ThrowingPoolId = 666;

class TTestManager : public TCRConnectionPoolManager {
  TAVRIN_CLASS(TTestManager, TCRConnectionPoolManager)

 public:
  explicit TTestManager(uint32_t IntervalMs = crpool::ValidateInterval) : TCRConnectionPoolManager(IntervalMs) {}
  ~TTestManager() override { Shutdown(); }

 protected:
  std::unique_ptr<TCRConnectionPool> CreateConnectionPool(const TCRConnectionParameters& Params) override {
    if (Params.PoolId == ThrowingPoolId) return std::make_unique<TThrowingPool>(this, Params);
    return std::make_unique<TTestPool>(this, Params);
  }
};

// A manager of the global list with a short validation interval.
class TFastTestManager : public TTestManager {
  TAVRIN_CLASS(TFastTestManager, TTestManager)

 public:
  TFastTestManager() : TTestManager(20) {}
};

class TFastTestManagerClass : public TCRConnectionPoolManagerClass {
 public:
  using TCRConnectionPoolManagerClass::TCRConnectionPoolManagerClass;
  int32_t GetPoolManagerIndex() const override { return Index; }
  void SetPoolManagerIndex(int32_t Value) const override { Index = Value; }
  static const TFastTestManagerClass& Get() {
    static const TFastTestManagerClass c{TFastTestManager::StaticClassInfo(),
                                         &TCRConnectionPoolManagerClass::Construct<TFastTestManager>};
    return c;
  }
  mutable std::atomic<int32_t> Index{-1};
};

// The overflow manager of the global list.
class TTestOverflowManager : public TCROverflowConnectionPoolManager {
  TAVRIN_CLASS(TTestOverflowManager, TCROverflowConnectionPoolManager)

 public:
  TTestOverflowManager() : TCROverflowConnectionPoolManager(20) {}
  ~TTestOverflowManager() override { Shutdown(); }
};

class TTestOverflowManagerClass : public TCRConnectionPoolManagerClass {
 public:
  using TCRConnectionPoolManagerClass::TCRConnectionPoolManagerClass;
  int32_t GetPoolManagerIndex() const override { return Index; }
  void SetPoolManagerIndex(int32_t Value) const override { Index = Value; }
  static const TTestOverflowManagerClass& Get() {
    static const TTestOverflowManagerClass c{TTestOverflowManager::StaticClassInfo(),
                                             &TCRConnectionPoolManagerClass::Construct<TTestOverflowManager>};
    return c;
  }
  mutable std::atomic<int32_t> Index{-1};
};

}  // namespace tavrin::pooltest
