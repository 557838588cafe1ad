// Secure web connection over plain TCP against a loopback echo peer, the
// missing TLS engine, version values, the pool key and the connection pool
// (size limit with a bounded wait that serves the synchronise queue on the
// main thread, invalidation on close, validation).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/net_exceptions.h"
#include "base/rtl_exception.h"
#include "tests/vio/tcp_test_util.h"
#include "vio/http_url.h"
#include "vio/secure_connection.h"

namespace tavrin {
namespace {

using tcp_test::EchoServer;

void PlainParams(TKqSecureConnectionParameters& P, int Port, const char* Group) {
  P.Hostname = "127.0.0.1";
  P.Port = Port;
  P.Timeout = 5;
  P.ConnectionGroupName = Group;
}

std::string Ping(TKqSecureConnection& C, const std::string& Text) {
  C.BeginWriteBuffering();
  C.WriteLine(Text);
  C.FlushWriteBuffer();
  std::string line;
  C.ReadLine(line);
  return line;
}

TEST(SecureConnectionTest, VersionTable) {
  struct {
    const char* Text;
    int32_t Major, Minor, Build, Revision;
  } good[] = {{"1.1", 1, 1, -1, -1}, {"2.0.5", 2, 0, 5, -1}, {"1.2.3.4", 1, 2, 3, 4}};
  for (const auto& c : good) {
    TKqVersion v = TKqVersion::Parse(c.Text);
    EXPECT_EQ(v, TKqVersion(c.Major, c.Minor, c.Build, c.Revision)) << c.Text;
    EXPECT_EQ(v.ToString(), c.Text);
  }
  for (const char* bad : {"1", "1.2.3.4.5", "1.x", "", "1..2", "134217728.0"}) {
    try {
      TKqVersion::Parse(bad);
      ADD_FAILURE() << bad;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "Invalid version format") << bad;
    }
  }
}

TEST(SecureConnectionTest, PlainConnectionExchangesBytes) {
  EchoServer server;
  TKqSecureConnectionParameters p;
  PlainParams(p, server.Port(), "plain");
  auto* c = new TKqSecureConnection;
  c->Init(p);
  EXPECT_THROW(c->Init(p), Exception);  // "Secure connection is already created"
  c->Connect();
  EXPECT_EQ(Ping(*c, "hello"), "hello");
  TKqSecureConnectionStream s(*c);
  EXPECT_EQ(s.Write("abc\r\n", 5), 5);
  std::string line;
  c->ReadLine(line);
  EXPECT_EQ(line, "abc");
  EXPECT_FALSE(c->GetIsSecure());
  c->Close();
  c->ReadLine(line);  // closed: empty, no read
  EXPECT_EQ(line, "");
  c->Release();
}

TEST(SecureConnectionTest, HttpsWithoutTlsEngineRaises) {
  if (TCRIOHandlerUtils::HandlerAvailable("ssl")) GTEST_SKIP() << "a TLS engine is plugged in";
  TKqUrlParts u = TKqHttpParser::ParseURL("https://127.0.0.1:1/x");
  TKqSecureConnectionParameters p;
  p.Hostname = u.Host;
  p.Port = 1;
  p.IsSecure = u.Scheme == "https:";
  p.ConnectionGroupName = "https";
  auto* c = new TKqSecureConnection;
  try {
    c->Init(p);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Secure connection is not available");
  }
  EXPECT_EQ(c->GetTransport(), nullptr);  // no plain fallback
  c->Release();
  try {
    TKqConnectionPoolManager::GetConnection(p);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Secure connection is not available");
  }
  // The failed taker gave its slot back.
  TKqConnectionPool* pool = TKqConnectionPoolManager::FindPool(p);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->TotalCount(), 0);
}

TEST(SecureConnectionTest, PoolKey) {
  TKqSecureConnectionParameters a, b;
  PlainParams(a, 80, "key");
  auto same = [&](auto Change) {
    b.Assign(&a);
    Change(b);
    return a.Equals(&b);
  };
  EXPECT_TRUE(same([](auto& p) { p.Timeout = 99; }));
  EXPECT_TRUE(same([](auto& p) { p.Hostname = "127.0.0.1"; p.ConnectionGroupName = "KEY"; }));
  EXPECT_FALSE(same([](auto& p) { p.SSLOptions.CA = "ca.pem"; }));
  EXPECT_FALSE(same([](auto& p) { p.ProxyOptions.Password = "other"; }));
  EXPECT_FALSE(same([](auto& p) { p.Port = 81; }));
  EXPECT_FALSE(same([](auto& p) { p.IsSecure = true; }));
  EXPECT_FALSE(a.Equals(nullptr));

  EchoServer server;
  TKqSecureConnectionParameters x, y;
  PlainParams(x, server.Port(), "share");
  y.Assign(&x);
  y.Timeout = 7;
  TKqSecureConnection* c1 = TKqConnectionPoolManager::GetConnection(x);
  TKqSecureConnection* c2 = TKqConnectionPoolManager::GetConnection(y);
  EXPECT_EQ(TKqConnectionPoolManager::FindPool(x), TKqConnectionPoolManager::FindPool(y));
  EXPECT_EQ(TKqConnectionPoolManager::FindPool(x)->TotalCount(), 2);
  y.ProxyOptions.Password = "pw";
  EXPECT_EQ(TKqConnectionPoolManager::FindPool(y), nullptr);
  c1->Close();
  c2->Close();
}

TEST(SecureConnectionTest, PoolOfOneWaitsBoundedThenServes) {
  EchoServer server;
  TKqSecureConnectionParameters p;
  PlainParams(p, server.Port(), "size1");
  p.MaxPoolSize = 1;
  TKqSecureConnection* first = TKqConnectionPoolManager::GetConnection(p);
  first->Connect();
  EXPECT_EQ(Ping(*first, "one"), "one");

  // Bounded: a second taker fails after its time-out.
  p.Timeout = 1;
  auto t0 = std::chrono::steady_clock::now();
  try {
    TKqConnectionPoolManager::GetConnection(p);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Maximum connections reached in pool");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));

  // A waiting taker gets the connection once it is handed back.
  p.Timeout = 10;
  TKqSecureConnection* second = nullptr;
  std::thread taker([&] { second = TKqConnectionPoolManager::GetConnection(p); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  first->ReturnToPool();
  taker.join();
  ASSERT_EQ(second, first);
  EXPECT_EQ(Ping(*second, "two"), "two");
  // Dropping the last reference of a taken connection frees its slot too.
  second->Release();
  TKqSecureConnection* third = TKqConnectionPoolManager::GetConnection(p);
  EXPECT_EQ(third->GetConnectTick(), 0u);
  third->Close();
}

// On the main thread the wait for a free slot serves the synchronise queue,
// and the pool's lock is free meanwhile: the synchronised call hands the
// connection back and the waiting taker gets it.
TEST(SecureConnectionTest, MainThreadPoolWaitServesTheSynchronizedReturn) {
  ASSERT_TRUE(TThread::IsMainThread());
  EchoServer server;
  TKqSecureConnectionParameters p;
  PlainParams(p, server.Port(), "size1main");
  p.MaxPoolSize = 1;
  p.Timeout = 10;
  TKqSecureConnection* first = TKqConnectionPoolManager::GetConnection(p);
  first->Connect();
  std::atomic<bool> ran{false};
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TThread::Synchronize([&] {
      first->ReturnToPool();
      ran = true;
    });
  });
  TKqSecureConnection* second = nullptr;
  try {
    second = TKqConnectionPoolManager::GetConnection(p);
  } catch (const Exception& e) {
    ADD_FAILURE() << e.Message();
  }
  while (!ran) TThread::CheckSynchronize(10);  // lets the worker end when the wait did not serve it
  worker.join();
  ASSERT_EQ(second, first);
  EXPECT_EQ(Ping(*second, "back"), "back");
  second->Close();
}

TEST(SecureConnectionTest, ClosingPooledConnectionChecksIdleSiblings) {
  for (bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst);
    TKqSecureConnectionParameters p;
    TKqSecureConnection *c1, *c2;
    {
      EchoServer server;
      PlainParams(p, server.Port(), closeFirst ? "sib-close" : "sib-return");
      c1 = TKqConnectionPoolManager::GetConnection(p);
      c2 = TKqConnectionPoolManager::GetConnection(p);
      c1->Connect();
      c2->Connect();
      c2->ReturnToPool();
    }  // the server hangs up both connections
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TKqConnectionPool* pool = TKqConnectionPoolManager::FindPool(p);
    EXPECT_EQ(pool->IdleCount(), 1);
    if (closeFirst)
      c1->Close();  // frees c1 and marks the idle ones for a check
    else
      c1->ReturnToPool();  // a plain hand-back trusts them
    TKqSecureConnection* c = TKqConnectionPoolManager::GetConnection(p);
    if (closeFirst) {
      // The dead sibling was checked and dropped: a fresh connection.
      EXPECT_EQ(c->GetConnectTick(), 0u);
      EXPECT_EQ(pool->IdleCount(), 0);
    } else {
      EXPECT_NE(c->GetConnectTick(), 0u);
    }
    c->Close();
    TKqConnectionPoolManager::Clear();
  }
}

TEST(SecureConnectionTest, ValidationRetiresIdleConnectionsAndEmptyPools) {
  EchoServer server;
  TKqSecureConnectionParameters p;
  PlainParams(p, server.Port(), "retire");
  TKqSecureConnection* c = TKqConnectionPoolManager::GetConnection(p);
  c->Connect();
  c->ReturnToPool();
  TKqConnectionPoolManager::ValidateAll();
  ASSERT_NE(TKqConnectionPoolManager::FindPool(p), nullptr);
  EXPECT_EQ(TKqConnectionPoolManager::FindPool(p)->IdleCount(), 1);  // recently returned: kept
  // Unused for a whole history of passes: closed, and the empty pool goes.
  for (int i = 0; i < 9 && TKqConnectionPoolManager::FindPool(p); ++i) TKqConnectionPoolManager::ValidateAll();
  EXPECT_EQ(TKqConnectionPoolManager::FindPool(p), nullptr);
}

TEST(SecureConnectionTest, SharedUnderValidation) {
  EchoServer server;
  TKqSecureConnectionParameters p;
  PlainParams(p, server.Port(), "threads");
  p.MaxPoolSize = 2;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread validator([&] {
    while (!stop) {
      TKqConnectionPoolManager::ValidateAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto work = [&](int id) {
    for (int i = 0; i < 40; ++i) {
      TKqSecureConnection* c = TKqConnectionPoolManager::GetConnection(p);
      if (c->GetConnectTick() == 0) c->Connect();
      c->AddRef();  // a second holder, as a response would be
      std::string msg = "t" + std::to_string(id) + "-" + std::to_string(i);
      if (Ping(*c, msg) != msg) ++failures;
      c->Release();
      if (i % 10 == 9)
        c->Close();
      else
        c->ReturnToPool();
    }
  };
  std::thread a(work, 1), b(work, 2);
  a.join();
  b.join();
  stop = true;
  validator.join();
  EXPECT_EQ(failures.load(), 0);
  TKqConnectionPoolManager::Clear();
}

}  // namespace
}  // namespace tavrin
