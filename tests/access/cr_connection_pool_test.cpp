// The local and overflow pools: slot limits and the bounded wait (which
// serves the synchronise queue on the main thread), reuse and
// discard rules (versions, lifetime, validity), validation passes with their
// aging and trimming, and connect failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access/cr_props.h"
#include "cr_connection_pool_test_support.h"

namespace tavrin {
namespace {

using pooltest::TestStats;
using pooltest::TPoolTestConnection;

// A manager of its own (not in the global list) and one pool of it.
class PoolTest : public ::testing::Test {
 protected:
  // The statistics are shared by all tests, and the tests assert absolute counts such as Connects,
  // so each has to begin with a reset.
  void SetUp() override { TestStats().Reset(); }
  // The order matters: borrowed connections go back while their pools still exist, then the
  // manager goes with its pools, and only then can the count of live connections be expected to be
  // zero.
  void TearDown() override {
    for (auto& c : Out) ReturnIt(std::move(c));
    Out.clear();
    Manager.reset();
    EXPECT_EQ(TestStats().Alive(), 0);
  }

  // Gives its use of the pool back at once, so the returned reference counts as no user and is
  // good only while the manager keeps the pool. The cast throws std::bad_cast if the pool is not a
  // local one.
  TCRLocalConnectionPool& MakePool(TCRConnectionParameters& Params) {
    TCRConnectionPool* pool = Manager->GetConnectionPool(Params);
    Manager->ReleaseConnectionPool(pool);
    return dynamic_cast<TCRLocalConnectionPool&>(*pool);
  }
  // Writes the limits into the fixture's key but leaves its other fields alone, so a test can set
  // user, password or options before the call. Lifetime is in milliseconds.
  TCRLocalConnectionPool& Pool(int32_t Max, int32_t Min = 0, uint32_t Lifetime = 0, bool Validate = false) {
    Params.MaxPoolSize = Max;
    Params.MinPoolSize = Min;
    Params.ConnectionLifetime = Lifetime;
    Params.Validate = Validate;
    Params.Server = "srv";
    return MakePool(Params);
  }
  // Answers whether the pool kept the connection. C must not be null and must have its Pool set.
  static bool ReturnIt(std::unique_ptr<TCRConnection> C) {
    // Read before release() because PutConnection takes over the connection and may free it.
    TCRConnectionPool* pool = C->Pool;
    return pool->PutConnection(C.release());
  }
  static TPoolTestConnection& Test(TCRConnection& C) { return dynamic_cast<TPoolTestConnection&>(C); }

  TCRConnectionParameters Params;
  std::unique_ptr<pooltest::TTestManager> Manager = std::make_unique<pooltest::TTestManager>();
  // Connections still borrowed when a test ends; TearDown returns them. No entry may be null,
  // since ReturnIt dereferences it.
  std::vector<std::unique_ptr<TCRConnection>> Out;
};

TEST_F(PoolTest, OpensInitialisedConnectionsAndReusesReturnedOnes) {
  Params.Username = "u";
  Params.SetPassword("p");
  Params.SetProp(prProxyHostname, Variant("proxy"));
  auto& pool = Pool(2);
  // The argument is the longest wait for a slot, in seconds.
  auto c = pool.GetConnection(1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Pool, &pool);
  EXPECT_TRUE(c->GetConnected());
  EXPECT_EQ(c->GetServer(), "srv");
  EXPECT_EQ(c->GetUsername(), "u");
  EXPECT_EQ(c->GetPassword(), "p");
  EXPECT_EQ(c->GetProxyOptions().Hostname, "proxy");
  EXPECT_EQ(pool.GetTotalConnectionsCount(), 1);
  // Kept for comparing addresses only; from the return on, the pool owns the object.
  TCRConnection* first = c.get();
  EXPECT_TRUE(ReturnIt(std::move(c)));
  EXPECT_EQ(pool.GetIdleCount(), 1);
  EXPECT_EQ(pool.GetUsedCount(), 0);
  auto again = pool.GetConnection(1);
  // The same address together with a single connect shows that the idle connection was handed out
  // again, not replaced by a new one.
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(TestStats().Connects, 1);
  EXPECT_EQ(TestStats().Checks, 0) << "no check without Validate and with a current version";
  Out.push_back(std::move(again));
}

TEST_F(PoolTest, FullPoolWaiterGetsTheNextReturnedConnection) {
  auto& pool = Pool(2);
  Out.push_back(pool.GetConnection(5));
  Out.push_back(pool.GetConnection(5));
  TCRConnection* back = Out[1].get();
  auto waiter = std::async(std::launch::async, [&] { return pool.GetConnection(5); });
  // Running into this timeout is the expected outcome: with both slots taken the waiter has to be
  // blocked still.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Moved out first, so that pop_back destroys an empty pointer and leaves no null entry for
  // TearDown.
  std::unique_ptr<TCRConnection> returned = std::move(Out[1]);
  Out.pop_back();
  EXPECT_TRUE(ReturnIt(std::move(returned)));
  auto got = waiter.get();
  EXPECT_EQ(got.get(), back);
  EXPECT_EQ(TestStats().Connects, 2);
  Out.push_back(std::move(got));
}

// The main thread waits for a slot of a full pool while a worker hands it,
// with Synchronize, the call that gives the pool's connection back: the
// wait serves that call and then takes the connection. A wait that did not
// serve the queue would run out ("Maximum connections reached in pool").
TEST_F(PoolTest, MainThreadWaitServesTheSynchronizedReturn) {
  // The scenario depends on this thread being the one that runs synchronised calls; on any other
  // thread the wait would not serve them.
  ASSERT_TRUE(TThread::IsMainThread());
  auto& pool = Pool(1);
  Out.push_back(pool.GetConnection(1));
  TCRConnection* held = Out[0].get();
  std::atomic<bool> served{false};
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Synchronize holds the worker until the main thread has run the call, so Out is touched by
    // the main thread only. Clearing Out drops the entry that the move has emptied.
    TThread::Synchronize([&] {
      EXPECT_TRUE(ReturnIt(std::move(Out[0])));
      Out.clear();
      served = true;
    });
  });
  // Declared outside the macro so that the connection outlives the checked statement; it stays
  // null if the wait throws.
  std::unique_ptr<TCRConnection> got;
  // The limit of 10 seconds is far above the worker's delay of 100 milliseconds, so a failure
  // points to an unserved queue and not to a slow machine.
  EXPECT_NO_THROW(got = pool.GetConnection(10));
  while (!served) TThread::CheckSynchronize(10);  // a failed wait still lets the worker end
  // Joining is possible only after the synchronised call has run. Before that the worker would
  // wait for this thread and this thread for the worker.
  worker.join();
  EXPECT_EQ(got.get(), held);
  EXPECT_EQ(TestStats().Connects, 1);
  if (got) Out.push_back(std::move(got));
}

TEST_F(PoolTest, FullPoolFailsAfterBoundedWaitWhileOtherPoolsGoOn) {
  auto& pool = Pool(1);
  Out.push_back(pool.GetConnection(1));
  auto start = std::chrono::steady_clock::now();
  // The exception is caught inside the task, so its text comes back as an ordinary result and can
  // be compared below.
  auto waiter = std::async(std::launch::async, [&] {
    try {
      pool.GetConnection(1);
      return std::string("no error");
    } catch (const Exception& e) {
      return e.Message();
    }
  });
  // A request for another pool is served while the first one waits.
  TCRConnectionParameters other;
  // A different server makes a different key and therefore a second pool with slots of its own.
  other.Server = "other";
  auto& otherPool = MakePool(other);
  Out.push_back(otherPool.GetConnection(1));
  // A zero wait only polls. The first request must still be pending after the other pool has
  // answered, which rules out a lock held across pools during the wait.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(waiter.get(), "Maximum connections reached in pool");
  // The limit is 1000 milliseconds; 900 leaves some room for timer tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(pool.GetUsedCount(), 1);
}

TEST_F(PoolTest, PoolWithoutSlotsFailsAtOnce) {
  // With no slots at all nothing can ever be returned, so waiting would be pointless. The limit of
  // 5 seconds against the bound of 2 seconds tells an immediate failure from a wait that ran out.
  auto& pool = Pool(0);
  auto start = std::chrono::steady_clock::now();
  try {
    pool.GetConnection(5);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Maximum connections reached in pool");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The slot is taken before the connect is tried, so a failed connect has to give it back and free
// the half-made connection. With a single slot, a leak would make the last request fail.
TEST_F(PoolTest, ConnectFailureReleasesTheSlot) {
  auto& pool = Pool(1);
  TestStats().FailConnect = true;
  try {
    pool.GetConnection(1);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "connect refused");
  }
  EXPECT_EQ(pool.GetUsedCount(), 0);
  EXPECT_EQ(TestStats().Alive(), 0);
  TestStats().FailConnect = false;
  Out.push_back(pool.GetConnection(1));  // the slot is free again
}

// What happens to the pool or the borrowed connection before the return, what a connection check
// would answer, and whether the pool should keep the connection after how many checks.
struct ReturnCase {
  const char* Name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*Before)(TCRLocalConnectionPool&, TCRConnection&);
  bool CheckResult;
  bool Kept;
  int Checks;
};

void PrintTo(const ReturnCase& c, std::ostream* os) { *os << c.Name; }

class PoolReturnTest : public PoolTest, public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(PoolReturnTest, KeepsOrDiscardsOnReturn) {
  auto& pool = Pool(3, 0, 1000);
  auto c = pool.GetConnection(1);
  GetParam().Before(pool, *c);
  // Set after the connection was obtained, so it affects only a check made by the return itself.
  TestStats().CheckResult = GetParam().CheckResult;
  EXPECT_EQ(ReturnIt(std::move(c)), GetParam().Kept);
  EXPECT_EQ(pool.GetIdleCount(), GetParam().Kept ? 1 : 0);
  EXPECT_EQ(pool.GetUsedCount(), 0);
  EXPECT_EQ(TestStats().Checks, GetParam().Checks);
  EXPECT_EQ(TestStats().Alive(), GetParam().Kept ? 1 : 0);
  if (!GetParam().Kept) {
    EXPECT_EQ(TestStats().Disconnects, 1);
  }
}

// Reset discards without asking, while Invalidate lets one check decide. The lifetime is 1000
// milliseconds, so an age of 1500 is dropped and one of 500 is kept, both without a check.
INSTANTIATE_TEST_SUITE_P(
    PoolReturns, PoolReturnTest,
    ::testing::Values(
        ReturnCase{"Plain", [](TCRLocalConnectionPool&, TCRConnection&) {}, true, true, 0},
        ReturnCase{"AfterReset", [](TCRLocalConnectionPool& p, TCRConnection&) { p.Reset(); }, true, false, 0},
        ReturnCase{"AfterInvalidateValid", [](TCRLocalConnectionPool& p, TCRConnection&) { p.Invalidate(); }, true,
                   true, 1},
        ReturnCase{"AfterInvalidateInvalid", [](TCRLocalConnectionPool& p, TCRConnection&) { p.Invalidate(); },
                   false, false, 1},
        ReturnCase{"NotValid", [](TCRLocalConnectionPool&, TCRConnection& c) { c.IsValid = false; }, true, false, 0},
        ReturnCase{"LifetimeExceeded",
                   [](TCRLocalConnectionPool&, TCRConnection& c) { dynamic_cast<TPoolTestConnection&>(c).Age(1500); },
                   true, false, 0},
        ReturnCase{"WithinLifetime",
                   [](TCRLocalConnectionPool&, TCRConnection& c) { dynamic_cast<TPoolTestConnection&>(c).Age(500); },
                   true, true, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(PoolTest, ValidateOnChecksEveryReuse) {
  auto& pool = Pool(2, 0, 0, true);
  for (int i = 1; i <= 3; ++i) {
    auto c = pool.GetConnection(1);
    // The first round opens a connection and needs no check; the second and third reuse it, which
    // gives totals of 1 and 2.
    EXPECT_EQ(TestStats().Checks, i - 1);
    ReturnIt(std::move(c));
  }
  // A failing check discards the idle one and opens a new connection.
  TestStats().CheckResult = false;
  auto c = pool.GetConnection(1);
  EXPECT_EQ(TestStats().Connects, 2);
  EXPECT_EQ(pool.GetUsedCount(), 1);
  Out.push_back(std::move(c));
}

TEST_F(PoolTest, InvalidatedIdleConnectionIsCheckedBeforeReuse) {
  auto& pool = Pool(2);
  ReturnIt(pool.GetConnection(1));
  pool.Invalidate();
  auto c = pool.GetConnection(1);
  EXPECT_EQ(TestStats().Checks, 1);
  // A passed check brings the connection up to the pool's current version, so the return below
  // needs no second check and the total stays at 1.
  EXPECT_EQ(c->PoolVersion, pool.GetVersion());
  EXPECT_EQ(TestStats().Connects, 1);
  ReturnIt(std::move(c));
  // After Reset an idle one is never reused, not even after a check.
  pool.Reset();
  Out.push_back(pool.GetConnection(1));
  EXPECT_EQ(TestStats().Connects, 2);
  EXPECT_EQ(TestStats().Checks, 1);
}

TEST_F(PoolTest, ForeignConnectionIsRefused) {
  auto& pool = Pool(2);
  auto own = pooltest::OpenOwnConnection();
  // The refusal must come before the pool takes ownership. The pointer is passed with get(), so
  // own still frees the connection.
  EXPECT_THROW(pool.PutConnection(own.get()), EAssertionFailed);
  EXPECT_EQ(pool.GetIdleCount(), 0);
}

// ---- validation passes ----

TEST_F(PoolTest, IdleConnectionUnreturnedForEightPassesIsClosed) {
  auto& pool = Pool(4);
  ReturnIt(pool.GetConnection(1));
  // Only aging is at work: with one idle connection the trimming formula gives (0 + 6) / 8 and
  // then (1 + 6) / 8, both 0.
  for (int pass = 1; pass <= 8; ++pass) {
    pool.Validate();
    EXPECT_EQ(pool.GetIdleCount(), 1) << "pass " << pass;
  }
  // The ninth pass in a row without a return closes it.
  pool.Validate();
  EXPECT_EQ(pool.GetIdleCount(), 0);
  EXPECT_EQ(TestStats().Alive(), 0);
  EXPECT_EQ(pool.GetUsedCount(), 0);
}

TEST_F(PoolTest, MinPoolSizeKeepsConnectionsFreshlyStamped) {
  auto& pool = Pool(4, 1);
  ReturnIt(pool.GetConnection(1));
  // Twelve passes go beyond the nine that would close an idle connection above the minimum. The
  // one within the minimum has its stamp renewed instead of aging.
  for (int pass = 1; pass <= 12; ++pass) pool.Validate();
  EXPECT_EQ(pool.GetIdleCount(), 1);
}

TEST_F(PoolTest, TrimmingClosesAnEighthOfThePreviousSurplus) {
  const int n = 20;
  auto& pool = Pool(n);
  std::vector<std::unique_ptr<TCRConnection>> all;
  // All 20 are borrowed before any goes back; returning each at once would reuse a single
  // connection.
  for (int i = 0; i < n; ++i) all.push_back(pool.GetConnection(1));
  for (auto& c : all) ReturnIt(std::move(c));
  // Expected from ToClose = (previous surplus + 6) / 8 and
  // surplus = idle - min - ToClose.
  int idle = n, surplus = 0;
  // Worked through, the passes close 0, 3, 2, 2, 2 and 2, leaving 20, 17, 15, 13, 11 and 9 idle.
  // Six passes stay below the age limit, so trimming alone accounts for the losses.
  for (int pass = 1; pass <= 6; ++pass) {
    const int toClose = (surplus + 6) / 8;
    surplus = idle - 0 - toClose;
    idle -= toClose;
    pool.Validate();
    EXPECT_EQ(pool.GetIdleCount(), idle) << "pass " << pass;
    EXPECT_EQ(pool.GetSurplus(), surplus) << "pass " << pass;
  }
  EXPECT_LT(idle, n);
}

TEST_F(PoolTest, FullRingIsValidated) {
  auto& pool = Pool(3, 0, 1000);
  std::vector<std::unique_ptr<TCRConnection>> all;
  // Three connections in a pool of three fill the ring to its last place, so the pass has to go
  // all the way round, and a full ring must not be taken for an empty one.
  for (int i = 0; i < 3; ++i) all.push_back(pool.GetConnection(1));
  for (auto& c : all) ReturnIt(std::move(c));
  ASSERT_EQ(pool.GetIdleCount(), 3);
  // Every idle connection goes stale; one pass must find them all.
  pool.Invalidate();
  // A failing check drops each connection it is asked about, so three checks and no idle
  // connection left mean that each was visited once.
  TestStats().CheckResult = false;
  pool.Validate();
  EXPECT_EQ(pool.GetIdleCount(), 0);
  EXPECT_EQ(TestStats().Checks, 3);
  EXPECT_EQ(TestStats().Alive(), 0);
}

TEST_F(PoolTest, ExpiredIdleConnectionIsHandedOutButDroppedOnReturnAndValidation) {
  auto& pool = Pool(3, 0, 1000);
  auto c = pool.GetConnection(1);
  // The age of 900 is still within the 1000 allowed at the return, and the pause of 200 takes it
  // to about 1100 while it lies idle.
  Test(*c).Age(900);
  TCRConnection* first = c.get();
  ASSERT_TRUE(ReturnIt(std::move(c)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Reuse does not look at the lifetime; the return does.
  c = pool.GetConnection(1);
  EXPECT_EQ(c.get(), first);
  EXPECT_FALSE(ReturnIt(std::move(c)));

  // The expired one was dropped by the last return, so this is a new connection and has to be aged
  // again.
  c = pool.GetConnection(1);
  Test(*c).Age(900);
  ASSERT_TRUE(ReturnIt(std::move(c)));
  pool.Validate();
  EXPECT_EQ(pool.GetIdleCount(), 1) << "still within its lifetime";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  pool.Validate();
  EXPECT_EQ(pool.GetIdleCount(), 0);
  EXPECT_EQ(TestStats().Alive(), 0);
}

TEST_F(PoolTest, ClearFreesIdleConnections) {
  auto& pool = Pool(3);
  ReturnIt(pool.GetConnection(1));
  // Clear also gives up the places of the freed connections, so the total falls to zero and not
  // just the idle count.
  pool.Clear();
  EXPECT_EQ(pool.GetIdleCount(), 0);
  EXPECT_EQ(pool.GetTotalConnectionsCount(), 0);
  EXPECT_EQ(TestStats().Alive(), 0);
}

TEST(LocalPool, ConnectorClassMustBeSupplied) {
  class TBarePool : public TCRLocalConnectionPool {
   public:
    using TCRLocalConnectionPool::TCRLocalConnectionPool;
  };
  // Declared before the pool, so the manager and the key are destroyed after it.
  pooltest::TTestManager manager;
  TCRConnectionParameters p;
  TBarePool pool(&manager, p);
  try {
    pool.GetConnection(1);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "The TCRLocalConnectionPool.GetConnectorClass function must be overriden");
  }
  // The missing connector class is noticed after a slot was requested, so the failure has to leave
  // the used count at zero.
  EXPECT_EQ(pool.GetUsedCount(), 0);
}

// ---- overflow pools ----

class OverflowPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { TestStats().Reset(); }
  // The manager takes its pools and their idle connections with it, so a connection still alive
  // afterwards was leaked.
  void TearDown() override {
    Manager.reset();
    EXPECT_EQ(TestStats().Alive(), 0);
  }
  std::unique_ptr<pooltest::TTestOverflowManager> Manager = std::make_unique<pooltest::TTestOverflowManager>();
};

TEST_F(OverflowPoolTest, AnswersNoneAndKeepsAtMostMaxReturned) {
  TCRConnectionParameters p;
  p.MaxPoolSize = 2;
  TCRConnectionPool* pool = Manager->GetConnectionPool(p);
  Manager->ReleaseConnectionPool(pool);
  ASSERT_TRUE(pool->GetOverflow());

  // Three requests, none served: each requester opens its own connection.
  std::vector<std::unique_ptr<TCRConnection>> own;
  for (int i = 0; i < 3; ++i) {
    // A null answer is no error here: it tells the requester to open a connection itself, and the
    // request is counted as used all the same.
    EXPECT_EQ(pool->GetConnection(1), nullptr);
    auto c = pooltest::OpenOwnConnection();
    // The requester marks its own connection as belonging to the pool; PutConnection refuses one
    // whose Pool is another or none.
    c->Pool = pool;
    c->PoolVersion = 0;
    own.push_back(std::move(c));
  }
  EXPECT_EQ(pool->GetUsedCount(), 3) << "beyond MaxPoolSize: an overflow pool is not bounded";
  std::vector<bool> kept;
  for (auto& c : own) kept.push_back(pool->PutConnection(c.release()));
  // MaxPoolSize limits the idle ones: two fill the ring and the third is freed on return.
  EXPECT_EQ(kept, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(pool->GetTotalConnectionsCount(), 2);
  EXPECT_EQ(TestStats().Alive(), 2);
  // Now a request is served from the idle ones.
  auto c = pool->GetConnection(1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Pool, pool);
  EXPECT_TRUE(pool->PutConnection(c.release()));
}

// A requester that got null but never hands a connection back must undo its count. Otherwise the
// pool would seem in use and validation would not remove it.
TEST_F(OverflowPoolTest, ReleaseSlotGivesBackAnUnusedRequest) {
  TCRConnectionParameters p;
  TCRConnectionPool* pool = Manager->GetConnectionPool(p);
  Manager->ReleaseConnectionPool(pool);
  EXPECT_EQ(pool->GetConnection(1), nullptr);
  EXPECT_EQ(pool->GetUsedCount(), 1);
  pool->ReleaseSlot();
  EXPECT_EQ(pool->GetTotalConnectionsCount(), 0);
  // This destroys the pool, so the pointer must not be used afterwards; only the manager is asked.
  Manager->ValidatePools();
  EXPECT_EQ(Manager->PoolCount(), 0) << "a pool without users and connections goes";
}

// An overflow pool's connection out for validation may find its ring
// refilled by a return meanwhile: it is freed, never written over a live one.
class TExposedOverflowPool : public TCROverflowConnectionPool {
 public:
  using TCROverflowConnectionPool::TCROverflowConnectionPool;
  using TCRLocalConnectionPool::AddIdle;
  using TCRLocalConnectionPool::TakeIdle;
};

TEST_F(OverflowPoolTest, RefilledRingFreesTheConnectionComingBack) {
  TCRConnectionParameters p;
  p.MaxPoolSize = 1;
  // Built directly, since the test calls TakeIdle and AddIdle itself. As a local object it is
  // destroyed before TearDown resets the manager.
  TExposedOverflowPool pool(Manager.get(), p);
  // Plays one full round of a requester: gets null, opens its own connection, marks it and returns
  // it. The result says whether the pool kept it.
  auto give = [&] {
    EXPECT_EQ(pool.GetConnection(1), nullptr);
    auto c = pooltest::OpenOwnConnection();
    c->Pool = &pool;
    return pool.PutConnection(c.release());
  };
  EXPECT_TRUE(give());
  // The stamp leaves the ring with the connection and has to be handed back to AddIdle with it.
  int32_t stamp = 0;
  auto taken = pool.TakeIdle(true, &stamp);
  ASSERT_NE(taken, nullptr);
  EXPECT_TRUE(give()) << "the ring has room while one is out";
  // The ring has one place, which the second connection took while the first was out. AddIdle owns
  // what it is given, so it frees the first and answers false.
  EXPECT_FALSE(pool.AddIdle(std::move(taken), stamp));
  EXPECT_EQ(pool.GetIdleCount(), 1);
  EXPECT_EQ(pool.GetUsedCount(), 0);
  // The survivor is the later return; the single disconnect belongs to the connection that came
  // back too late.
  EXPECT_EQ(TestStats().Alive(), 1);
  EXPECT_EQ(TestStats().Disconnects, 1);
}

}  // namespace
}  // namespace tavrin
