// Cancellation token: callback order and one-shot delivery, registering after
// cancellation, aggregated callback failures, waiting across threads, reset,
// and destruction with a waiter. Run under ThreadSanitizer as well.
#include "base/cancellation_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clr_exceptions.h"

namespace tavrin {
namespace {

struct Recorder {
  std::vector<std::string>* log;
  std::string name;
  void OnCancel() { log->push_back(name); }
  void Fail() { throw InvalidOperationException(name + " failed"); }
  void FailForeign() { throw std::runtime_error("foreign"); }
};

TEST(KqCancellationTokenTest, CallbacksRunOnceInOrder) {
  std::vector<std::string> log;
  Recorder a{&log, "a"}, b{&log, "b"}, c{&log, "c"};
  TKqCancellationToken token;
  EXPECT_TRUE(token.CanBeCanceled());
  EXPECT_EQ(0, token.State());
  token.Register(KqMethodCallback<&Recorder::OnCancel>(&a));
  token.Register(KqMethodCallback<&Recorder::OnCancel>(&b));
  token.Register(KqMethodCallback<&Recorder::OnCancel>(&a));  // duplicate: ignored
  token.Register(KqMethodCallback<&Recorder::OnCancel>(&c));
  token.Unregister(KqMethodCallback<&Recorder::OnCancel>(&b));
  token.Unregister(KqMethodCallback<&Recorder::Fail>(&c));  // other method: not equal
  token.Register(TKqCallback{});                            // missing callback: ignored
  token.Unregister(TKqCallback{});
  token.ThrowIfCancellationRequested();

  token.Cancel();
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), log);
  EXPECT_EQ(2, token.State());
  EXPECT_TRUE(token.IsCancellationRequested());
  token.Cancel();  // second cancel: no-op
  EXPECT_EQ(2u, log.size());

  // Registered after Cancel: runs at once, is not kept.
  token.Register(KqMethodCallback<&Recorder::OnCancel>(&b));
  EXPECT_EQ((std::vector<std::string>{"a", "c", "b"}), log);

  try {
    token.ThrowIfCancellationRequested();
    FAIL();
  } catch (const OperationCanceledException& e) {
    EXPECT_EQ("Operation canceled", e.Message());
  }

  token.Reset();
  EXPECT_EQ(0, token.State());
  EXPECT_FALSE(token.IsCancellationRequested());
  token.Cancel();  // the list was emptied: b was never kept
  EXPECT_EQ(3u, log.size());
}

TEST(KqCancellationTokenTest, FailingCallbacksAggregate) {
  std::vector<std::string> log;
  Recorder f1{&log, "one"}, ok{&log, "ok"}, f2{&log, "two"};
  TKqCancellationToken token;
  token.Register(KqMethodCallback<&Recorder::Fail>(&f1));
  token.Register(KqMethodCallback<&Recorder::OnCancel>(&ok));
  token.Register(KqMethodCallback<&Recorder::Fail>(&f2));
  try {
    token.Cancel();
    FAIL() << "expected AggregateException";
  } catch (const AggregateException& e) {
    EXPECT_EQ("one failed\r\ntwo failed", e.Message());
    ASSERT_EQ(2u, e.InnerExceptions().size());
    EXPECT_EQ("InvalidOperationException", e.InnerExceptions()[0]->ClassName());
  }
  EXPECT_EQ((std::vector<std::string>{"ok"}), log);  // all callbacks ran
  EXPECT_EQ(2, token.State());
}

TEST(KqCancellationTokenTest, ForeignExceptionPropagatesAndStateSettles) {
  std::vector<std::string> log;
  Recorder bad{&log, "bad"}, later{&log, "later"};
  TKqCancellationToken token;
  token.Register(KqMethodCallback<&Recorder::FailForeign>(&bad));
  token.Register(KqMethodCallback<&Recorder::OnCancel>(&later));
  EXPECT_THROW(token.Cancel(), std::runtime_error);
  EXPECT_EQ(2, token.State());  // not left "notifying"
  EXPECT_TRUE(log.empty());
}

TEST(KqCancellationTokenTest, WaiterWakesOnCancel) {
  TKqCancellationToken token;
  std::atomic<bool> canceled{false};
  std::string message;
  std::thread waiter([&] {
    try {
      token.WaitForCancellation(TKqCancellationToken::Infinite);
    } catch (const OperationCanceledException& e) {
      message = e.Message();
      canceled = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  token.Cancel();
  waiter.join();
  EXPECT_TRUE(canceled);
  EXPECT_EQ("Operation canceled", message);
  // Already canceled: raises before waiting.
  EXPECT_THROW(token.WaitForCancellation(0), OperationCanceledException);
}

TEST(KqCancellationTokenTest, WaitTimesOut) {
  TKqCancellationToken token;
  token.WaitForCancellation(0);
  token.WaitForCancellation(10);
  EXPECT_EQ(0, token.State());
}

TEST(KqCancellationTokenTest, DestructionReleasesWaiter) {
  auto token = std::make_unique<TKqCancellationToken>();
  std::atomic<bool> entered{false}, returned{false};
  TKqCancellationToken* raw = token.get();
  std::thread waiter([raw, &entered, &returned] {
    entered = true;
    raw->WaitForCancellation(TKqCancellationToken::Infinite);
    returned = true;
  });
  while (!entered) std::this_thread::yield();
  // Give the waiter time to get from the flag into the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  token.reset();  // signals the event and waits for the waiter to leave
  waiter.join();
  EXPECT_TRUE(returned);
}

TEST(KqCancellationTokenTest, ConcurrentRegisterAndCancel) {
  // Every callback runs exactly once, whether registered before Cancel
  // (run by Cancel) or after (run at once by Register).
  for (int round = 0; round < 20; ++round) {
    TKqCancellationToken token;
    constexpr int kThreads = 4, kPerThread = 50;
    std::atomic<int> calls{0};
    struct Counter {
      std::atomic<int>* calls;
      void Hit() { calls->fetch_add(1); }
    };
    std::vector<Counter> counters(kThreads * kPerThread, Counter{&calls});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          token.Register(KqMethodCallback<&Counter::Hit>(&counters[t * kPerThread + i]));
          (void)token.IsCancellationRequested();
        }
      });
    std::thread waiter([&] {
      try {
        token.WaitForCancellation(TKqCancellationToken::Infinite);
      } catch (const OperationCanceledException&) {
      }
    });
    token.Cancel();
    for (auto& th : threads) th.join();
    waiter.join();
    EXPECT_EQ(kThreads * kPerThread, calls.load());
    EXPECT_EQ(2, token.State());
  }
}

}  // namespace
}  // namespace tavrin
