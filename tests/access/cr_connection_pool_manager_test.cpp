// The pool managers: the class-level request path through the global list,
// pool sharing by key, the overflow manager's answer, the validation thread
// (a failing pool does not stop it), and the end of a manager while its
// thread runs and connections are out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "cr_connection_pool_test_support.h"
#include "vio/io_handler.h"

namespace tavrin {
namespace {

using pooltest::TestStats;

bool WaitUntil(const std::function<bool()>& Done, int Ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestStats().Reset();
    InitConnectionPoolManagers();
  }
  void TearDown() override {
    FreeConnectionPoolManagers();
    EXPECT_EQ(pooltest::TFastTestManagerClass::Get().Index, -1);
    EXPECT_EQ(OrphanedPoolCount(), 0);
    EXPECT_EQ(TestStats().Alive(), 0);
  }
  static const pooltest::TFastTestManagerClass& Local() { return pooltest::TFastTestManagerClass::Get(); }
  static const pooltest::TTestOverflowManagerClass& Overflow() { return pooltest::TTestOverflowManagerClass::Get(); }
};

TEST_F(ManagerTest, BaseClassIndexMustBeSupplied) {
  class TBareClass : public TCRConnectionPoolManagerClass {
   public:
    using TCRConnectionPoolManagerClass::TCRConnectionPoolManagerClass;
  };
  TBareClass bare{pooltest::TTestManager::StaticClassInfo(),
                  &TCRConnectionPoolManagerClass::Construct<pooltest::TTestManager>};
  try {
    bare.GetPoolManagerIndex();
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "The TCRConnectionPoolManager.GetPoolManagerIndex function must be overriden");
  }
  try {
    bare.SetPoolManagerIndex(0);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "The TCRConnectionPoolManager.SetPoolManagerIndex procedure must be overriden");
  }
}

TEST_F(ManagerTest, RequestsShareAPoolByKey) {
  TCRConnectionParameters a, b, c;
  a.Server = "Srv";
  a.SetPassword("Pw");
  b.Server = "SRV";
  b.SetPassword("Pw");
  c.Server = "srv";
  c.SetPassword("pw");
  int owner = 0;
  auto ca = Local().GetConnection(a, &owner);
  auto cb = Local().GetConnection(b);
  auto cc = Local().GetConnection(c);
  EXPECT_EQ(ca->Pool, cb->Pool) << "server case is ignored";
  EXPECT_NE(ca->Pool, cc->Pool) << "password case is not";
  TCRConnectionPool* pool = ca->Pool;
  TCRConnectionPoolManager* manager = pool->GetManager();
  EXPECT_EQ(manager->GetOwnerData(), &owner);
  EXPECT_EQ(manager->PoolCount(), 2);
  EXPECT_EQ(pool->GetUsers(), 0);
  // Back through the connection's own return.
  for (auto* conn : {ca.release(), cb.release(), cc.release()}) conn->ReturnToPool();
  EXPECT_EQ(pool->GetTotalConnectionsCount(), 2);
  EXPECT_EQ(TestStats().Alive(), 3);
}

// A returned connection is on its I/O handler's list exactly while the pool
// keeps it; the entry is made before the put, since the pool may hand the
// object to another thread (or free it) at once.
class TNullHandler : public TCRIOHandler {
 public:
  std::unique_ptr<TObject> Connect(const std::string&, int32_t, const THttpOptions*, const TProxyOptions*,
                                   const TSSLOptions*, const TSSHOptions*, TIPVersion) override {
    return nullptr;
  }
};

TEST_F(ManagerTest, ReturnRegistersWithHandlerOnlyWhenKept) {
  TNullHandler handler;
  TCRConnectionParameters p;
  p.Server = "handler";
  auto kept = Local().GetConnection(p);
  auto dropped = Local().GetConnection(p);
  TCRConnection* keptRaw = kept.get();
  kept->SetIOHandler(&handler);
  dropped->SetIOHandler(&handler);
  dropped->IsValid = false;  // the pool frees an invalid connection
  kept.release()->ReturnToPool();
  dropped.release()->ReturnToPool();
  EXPECT_EQ(handler.GetClients(), std::vector<TObject*>{keptRaw});
  EXPECT_EQ(TestStats().Alive(), 1);
  TCRIOHandlerUtils::UnregisterVio(handler, keptRaw);
}

TEST_F(ManagerTest, FullPoolWaitIsBoundedAndBlocksNoOtherPool) {
  TCRConnectionParameters p;
  p.Server = "full";
  p.MaxPoolSize = 1;
  p.ConnectionTimeout = 1;
  auto held = Local().GetConnection(p);
  auto start = std::chrono::steady_clock::now();
  auto waiter = std::async(std::launch::async, [&] {
    TCRConnectionParameters again;
    again.Server = "full";
    again.MaxPoolSize = 1;
    again.ConnectionTimeout = 1;
    try {
      Local().GetConnection(again);
      return std::string("no error");
    } catch (const Exception& e) {
      return e.Message();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  TCRConnectionParameters other;
  other.Server = "other";
  auto otherConnection = Local().GetConnection(other);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  otherConnection.release()->ReturnToPool();
  EXPECT_EQ(waiter.get(), "Maximum connections reached in pool");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  held.release()->ReturnToPool();
}

TEST_F(ManagerTest, OverflowManagerReportsPoolAndVersion) {
  TCRConnectionParameters p;
  p.Server = "s";
  auto none = Overflow().GetConnection(p);
  EXPECT_EQ(none, nullptr);
  ASSERT_NE(p.PoolRef, nullptr);
  auto* pool = dynamic_cast<TCROverflowConnectionPool*>(p.PoolRef);
  ASSERT_NE(pool, nullptr);
  pool->Invalidate();
  TCRConnectionParameters q;
  q.Server = "S";
  EXPECT_EQ(Overflow().GetConnection(q), nullptr);
  EXPECT_EQ(q.PoolRef, pool);
  EXPECT_EQ(q.PoolVersionRef, 1);

  // The requesters open their own connections and return them; the first
  // carries the version from before Invalidate and is checked on return.
  int expectedChecks = 1;
  for (auto* params : {&p, &q}) {
    auto own = pooltest::OpenOwnConnection();
    own->Pool = params->PoolRef;
    own->PoolVersion = params->PoolVersionRef;
    TCRConnectionPool* target = own->Pool;
    EXPECT_TRUE(target->PutConnection(own.release()));
    EXPECT_EQ(TestStats().Checks, expectedChecks);
    expectedChecks = 1;
  }
  auto reused = Overflow().GetConnection(p);
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(reused->Pool, pool);
  pool->PutConnection(reused.release());
}

TEST_F(ManagerTest, ValidationThreadSurvivesAFailingPool) {
  TCRConnectionParameters bad, good;
  bad.PoolId = pooltest::ThrowingPoolId;
  good.Server = "good";
  auto cb = Local().GetConnection(bad);
  auto cg = Local().GetConnection(good);
  auto held = Local().GetConnection(good);  // keeps the good pool alive
  auto* badPool = dynamic_cast<pooltest::TThrowingPool*>(cb->Pool);
  auto* goodPool = dynamic_cast<TCRLocalConnectionPool*>(cg->Pool);
  ASSERT_NE(badPool, nullptr);
  ASSERT_NE(goodPool, nullptr);
  TCRConnectionPoolManager* manager = goodPool->GetManager();
  TValidateThread* thread = manager->GetValidateThread();
  badPool->PutConnection(cb.release());
  goodPool->PutConnection(cg.release());
  // The good idle connection, never returned again, is aged out by the
  // passes although the other pool fails every one of them. A pass takes it
  // out of the ring while it checks it, so the idle count alone reads 0 for
  // a moment; the total drops to the held connection only once it is freed.
  EXPECT_TRUE(WaitUntil([&] { return goodPool->GetTotalConnectionsCount() == 1; }));
  EXPECT_EQ(goodPool->GetIdleCount(), 0);
  EXPECT_GE(badPool->Passes.load(), 8);  // it comes after the good pool in a pass
  EXPECT_FALSE(thread->Finished());
  const int before = thread->PassCount();
  EXPECT_TRUE(WaitUntil([&] { return thread->PassCount() > before + 2; }));
  // A direct pass reports the one failure and validates the rest.
  EXPECT_EQ(manager->ValidatePools(), 1);
  goodPool->PutConnection(held.release());
}

TEST_F(ManagerTest, EmptyPoolsAreRemovedByValidation) {
  TCRConnectionParameters p;
  p.Server = "s";
  auto c = Local().GetConnection(p);
  TCRConnectionPoolManager* manager = c->Pool->GetManager();
  c->Pool->PutConnection(c.release());
  EXPECT_EQ(manager->PoolCount(), 1);
  // Nine passes age the connection out, the next removes the pool.
  EXPECT_TRUE(WaitUntil([&] { return manager->PoolCount() == 0; }));
}

TEST_F(ManagerTest, InvalidateManagerPoolsResetsEveryPool) {
  TCRConnectionParameters p;
  p.Server = "s";
  auto c = Local().GetConnection(p);
  Local().InvalidateManagerPools();
  EXPECT_FALSE(c->Pool->PutConnection(c.get()));
  c.release();  // the pool took it over and freed it
  EXPECT_EQ(TestStats().Alive(), 0);
}

TEST_F(ManagerTest, ClearManagerPoolsFreesIdleConnections) {
  TCRConnectionParameters p;
  p.Server = "s";
  auto c = Local().GetConnection(p);
  TCRConnectionPoolManager* manager = c->Pool->GetManager();
  c->Pool->PutConnection(c.release());
  Local().ClearManagerPools();
  EXPECT_EQ(manager->PoolCount(), 0);
  EXPECT_EQ(TestStats().Alive(), 0);
}

TEST_F(ManagerTest, RequestWithoutManagersFails) {
  FreeConnectionPoolManagers();
  TCRConnectionParameters p;
  EXPECT_THROW(Local().GetConnection(p), EAssertionFailed);
  InitConnectionPoolManagers();
}

TEST_F(ManagerTest, EndWhileThreadRunsAndConnectionsAreOut) {
  TCRConnectionParameters p, q;
  p.Server = "local";
  q.Server = "overflow";
  auto local = Local().GetConnection(p);
  auto idle = Local().GetConnection(p);
  idle->Pool->PutConnection(idle.release());
  EXPECT_EQ(Overflow().GetConnection(q), nullptr);
  auto own = pooltest::OpenOwnConnection();
  own->Pool = q.PoolRef;
  own->PoolVersion = q.PoolVersionRef;
  // Let the validation threads run a pass or two.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));

  FreeConnectionPoolManagers();
  EXPECT_EQ(OrphanedPoolCount(), 2);
  EXPECT_EQ(TestStats().Alive(), 2) << "the idle one went with its pool's manager";

  // Later returns free the connections and, with the last, the pools.
  TCRConnectionPool* pool = local->Pool;
  EXPECT_FALSE(pool->PutConnection(local.release()));
  pool = own->Pool;
  EXPECT_FALSE(pool->PutConnection(own.release()));
  EXPECT_EQ(OrphanedPoolCount(), 0);
  EXPECT_EQ(TestStats().Alive(), 0);
  InitConnectionPoolManagers();
}

TEST_F(ManagerTest, ConcurrentRequestsAndReturnsAcrossPassesAndEnd) {
  // Threads take and return through two small pools while the validation
  // thread runs passes; no request may fail (the waits are bounded by 5 s).
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      TCRConnectionParameters p;
      p.Server = t % 2 ? "a" : "b";
      p.MaxPoolSize = 2;
      p.ConnectionTimeout = 5;
      while (!stop) {
        try {
          auto c = Local().GetConnection(p);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          c->Pool->PutConnection(c.release());
        } catch (const Exception&) {
          ++failures;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tavrin
