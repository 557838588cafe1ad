/*
 * Checks events, threads, the critical section and the queue that carries calls from worker
 * threads to the main thread. A worker that calls Synchronize blocks until the main thread serves
 * the queue, which happens in CheckSynchronize, in a serving wait, or while it waits for a thread
 * to end. Tests therefore have to pump or join, or the worker would stay blocked. Locals that a
 * thread function captures are declared before the thread, so they outlive it, and joining makes
 * plain variables readable afterwards.
 */
#include "base/rtl_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Runs a function object as Execute.
class TFnThread : public TThread {
 public:
  explicit TFnThread(std::function<void(TFnThread&)> fn) : fn_(std::move(fn)) {}
  // The wait has to happen in this class: once its destructor is done, fn_ is destroyed, and an
  // Execute still running would call a dead function object.
  ~TFnThread() override { TerminateAndWait(); }

 protected:
  void Execute() override { fn_(*this); }

 private:
  std::function<void(TFnThread&)> fn_;
};

TEST(RtlThreads, EventWaitTimesOutAndStaysSetUntilReset) {
  TEvent ev;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ev.WaitFor(30), TWaitResult::wrTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  EXPECT_EQ(ev.WaitFor(0), TWaitResult::wrTimeout);

  ev.SetEvent();  // manual reset: every wait passes until reset
  EXPECT_EQ(ev.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(ev.WaitFor(INFINITE), TWaitResult::wrSignaled);
  ev.ResetEvent();
  EXPECT_FALSE(ev.IsSet());
  EXPECT_EQ(ev.WaitFor(1), TWaitResult::wrTimeout);

  TEvent initial(true);
  EXPECT_EQ(initial.WaitFor(0), TWaitResult::wrSignaled);
}

TEST(RtlThreads, EventReleasesWaitingThreads) {
  TEvent ev;
  std::atomic<int> passed{0};
  TFnThread t1([&](TFnThread&) { if (ev.WaitFor(INFINITE) == TWaitResult::wrSignaled) ++passed; });
  TFnThread t2([&](TFnThread&) { if (ev.WaitFor(10000) == TWaitResult::wrSignaled) ++passed; });
  t1.Start();
  t2.Start();
  // The event may be set before either thread starts to wait. As it stays set, both still pass, so
  // the test does not depend on timing.
  ev.SetEvent();
  t1.WaitFor();
  t2.WaitFor();
  EXPECT_EQ(passed.load(), 2);
}

TEST(RtlThreads, ThreadRunsWithFourMiBStackUntilTerminated) {
  std::atomic<size_t> stack{0};
  std::atomic<int> loops{0};
  TFnThread t([&](TFnThread& self) {
    pthread_attr_t attr;
    // This glibc call reads the attributes of the running thread and fills attr, which must be
    // destroyed after use.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      size_t size = 0;
      pthread_attr_getstacksize(&attr, &size);
      stack = size;
      pthread_attr_destroy(&attr);
    }
    while (!self.Terminated()) {
      ++loops;
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_FALSE(t.Started());
  t.Start();
  EXPECT_TRUE(t.Started());
  EXPECT_NE(t.ThreadID(), std::this_thread::get_id());
  // A thread object can be started once; a second Start raises.
  EXPECT_THROW(t.Start(), Exception);
  while (loops.load() == 0) std::this_thread::sleep_for(1ms);
  // The loop has run and ends only on Terminate, so the thread cannot have finished yet.
  EXPECT_FALSE(t.Finished());
  t.Terminate();
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  EXPECT_GE(stack.load(), TThread::DefaultStackSize);
  EXPECT_EQ(TThread::DefaultStackSize, 4u * 1024 * 1024);
}

TEST(RtlThreads, ExceptionOfExecuteIsKept) {
  TFnThread t([](TFnThread&) { throw EAbort("stopped"); });
  t.Start();
  t.WaitFor();
  ASSERT_TRUE(t.FatalException());
  try {
    // The exception was caught on the worker; throwing it again here shows that its type and
    // message were kept.
    std::rethrow_exception(t.FatalException());
  } catch (const EAbort& e) {
    EXPECT_EQ(e.Message(), "stopped");
  }
}

TEST(RtlThreads, SynchronizeOnMainThreadRunsAtOnce) {
  ASSERT_TRUE(TThread::IsMainThread());  // gtest runs tests on the loading thread
  bool ran = false;
  TThread::Synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(TThread::CheckSynchronize(0));  // nothing queued
}

TEST(RtlThreads, SynchronizeFromWorkerWaitsForThePump) {
  std::atomic<bool> before{false}, after{false};
  // These two need no atomics, because they are read after WaitFor has joined the worker.
  std::thread::id ranOn;
  bool ranInWorker = true;
  TFnThread t([&](TFnThread&) {
    before = true;
    TThread::Synchronize([&] {
      ranOn = std::this_thread::get_id();
      ranInWorker = !TThread::IsMainThread();
    });
    after = true;
  });
  t.Start();
  while (!before) std::this_thread::sleep_for(1ms);
  // The pause gives a wrongly passing Synchronize time to show itself. A slow worker cannot make
  // the next check fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(after.load());  // still blocked: nobody pumped

  // The worker may not have queued yet; pump until it has run.
  bool ran = false;
  // The bound of 200 rounds of 50 ms ends the test after about 10 seconds if the call is not
  // served.
  for (int i = 0; i < 200 && !ran; ++i) ran = TThread::CheckSynchronize(50);
  EXPECT_TRUE(ran);
  t.WaitFor();
  EXPECT_TRUE(after.load());
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(ranInWorker);
}

// The main thread waits for an event that only a synchronised call sets:
// without the queue served between slices it would wait out its time-out.
// Off the main thread the wait is one call with the whole time, and a wait
// that runs out says so after at least one look.
TEST(RtlThreads, WaitServingSynchronizeServesTheQueueOnTheMainThreadOnly) {
  TEvent ev;
  TFnThread t([&](TFnThread&) { TThread::Synchronize([&] { ev.SetEvent(); }); });
  t.Start();
  EXPECT_EQ(ev.WaitForServing(30000), TWaitResult::wrSignaled);
  t.WaitFor();

  std::vector<uint32_t> slices;
  // The callback stands for a wait that does not succeed. It sleeps for the slice it was given, so
  // 35 ms must arrive as at least two slices within the limit.
  EXPECT_FALSE(TThread::WaitServingSynchronize(35, [&](uint32_t ms) {
    slices.push_back(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
  }));
  ASSERT_GE(slices.size(), 2u);
  for (uint32_t ms : slices) EXPECT_LE(ms, TThread::SynchronizeSliceMs);
  slices.clear();
  // With no time left the condition is still looked at once, with a wait of 0.
  EXPECT_FALSE(TThread::WaitServingSynchronize(0, [&](uint32_t ms) {
    slices.push_back(ms);
    return false;
  }));
  EXPECT_EQ(slices, std::vector<uint32_t>{0});

  std::vector<uint32_t> workerSlices;
  TFnThread w([&](TFnThread&) {
    TThread::WaitServingSynchronize(INFINITE, [&](uint32_t ms) {
      workerSlices.push_back(ms);
      // Returning true ends the wait, so one entry shows that the time was passed on unsplit.
      return true;
    });
  });
  w.Start();
  w.WaitFor();
  EXPECT_EQ(workerSlices, std::vector<uint32_t>{INFINITE});
}

TEST(RtlThreads, SynchronizeCarriesExceptionsAndWaitForPumps) {
  std::atomic<int> caught{0};
  TFnThread t([&](TFnThread&) {
    try {
      // The exception is thrown on the main thread and comes out of Synchronize on the worker, so
      // the pump itself is not disturbed.
      TThread::Synchronize([] { throw EConvertError("bad value"); });
    } catch (const EConvertError& e) {
      if (e.Message() == "bad value") ++caught;
    }
    // A second request while the main thread is inside WaitFor.
    TThread::Synchronize([&] { ++caught; });
  });
  t.Start();
  t.WaitFor();  // serves both requests; no deadlock
  EXPECT_EQ(caught.load(), 2);
}

TEST(RtlThreads, DestructorJoinsWorkerBlockedInSynchronize) {
  std::atomic<bool> ran{false};
  {
    // The main thread does nothing but destroy t, so a plain join would deadlock with the worker
    // waiting for it.
    TFnThread t([&](TFnThread&) { TThread::Synchronize([&] { ran = true; }); });
    t.Start();
  }  // destructor pumps while it waits
  EXPECT_TRUE(ran.load());
}

TEST(RtlThreads, CriticalSectionIsRecursiveAndExclusive) {
  TCriticalSection cs;
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());  // same thread again
  // The -1 would remain if the thread did not run, which keeps that case apart from a refused
  // lock.
  std::atomic<int> other{-1};
  TFnThread t([&](TFnThread&) { other = cs.TryEnter() ? 1 : 0; });
  t.Start();
  t.WaitFor();
  EXPECT_EQ(other.load(), 0);
  // Two entries need two exits; after one, the threads below would block for good.
  cs.Leave();
  cs.Leave();

  // The counter is a plain int on purpose of the check: without exclusion, increments could be
  // lost. The inner block joins both threads before the total is read.
  int counter = 0;
  {
    TFnThread a([&](TFnThread&) {
      for (int i = 0; i < 10000; ++i) {
        std::lock_guard<TCriticalSection> g(cs);
        ++counter;
      }
    });
    TFnThread b([&](TFnThread&) {
      for (int i = 0; i < 10000; ++i) {
        std::lock_guard<TCriticalSection> g(cs);
        ++counter;
      }
    });
    a.Start();
    b.Start();
  }
  EXPECT_EQ(counter, 20000);
}

TEST(RtlThreads, MainThreadCanBeSetExplicitly) {
  std::thread::id original = TThread::MainThreadID();
  std::atomic<bool> workerIsMain{false};
  bool ranAtOnce = false;
  TFnThread t([&](TFnThread&) {
    TThread::SetMainThreadID(std::this_thread::get_id());
    workerIsMain = TThread::IsMainThread();
    TThread::Synchronize([&] { ranAtOnce = true; });  // now runs at once here
    // The identity is put back before the worker ends; otherwise later calls would be queued for a
    // thread that no longer exists.
    TThread::SetMainThreadID(original);
  });
  t.Start();
  t.WaitFor();
  EXPECT_TRUE(workerIsMain.load());
  EXPECT_TRUE(ranAtOnce);
  EXPECT_TRUE(TThread::IsMainThread());
}

// Seconds become milliseconds; nothing wraps: no limit below 1 and from
// the first second whose milliseconds pass 0x7FFFFFFF.
TEST(RtlThreads, TimeoutSecondsToMsSaturates) {
  // 2147483 seconds are 2147483000 ms and still fit below 2147483647, while one second more would
  // be 2147484000 and is held at the limit.
  const struct {
    int32_t Seconds;
    uint32_t Ms;
  } cases[] = {{0, 0x7FFFFFFF}, {-1, 0x7FFFFFFF},      {1, 1000},
               {30, 30000},     {2147483, 2147483000}, {2147484, 0x7FFFFFFF},
               {2147483647, 0x7FFFFFFF}};
  for (const auto& c : cases) EXPECT_EQ(TimeoutSecondsToMs(c.Seconds), c.Ms) << c.Seconds;
}

}  // namespace
}  // namespace tavrin

