#include "base/kq_async_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Serves the main thread's synchronise queue (the test runs on the main
// thread) until pred holds; false after a generous limit.
template <class Pred>
bool PumpUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    TThread::CheckSynchronize(5);
  }
  return true;
}

void PumpFor(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) TThread::CheckSynchronize(5);
}

struct Target {
  std::mutex m;
  std::vector<int> order;
  int id = 0;
  std::atomic<int> hits{0};
  std::atomic<bool> onMain{true};
  std::vector<int>* shared = nullptr;

  void Hit() {
    if (!TThread::IsMainThread()) onMain = false;
    ++hits;
    if (shared) shared->push_back(id);  // only the main thread delivers
  }
  TThreadMethod Method() { return TThreadMethod::Bind<&Target::Hit>(this); }
};

class KqAsyncEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TThread::IsMainThread());
    InitAsyncEventProcessor();
    proc = AsyncEventProcessor();
    ASSERT_NE(proc, nullptr);
  }
  void TearDown() override {
    PumpUntil([&] { return proc->Count() == 0; });
    PumpFor(20ms);
    FreeAsyncEventProcessor();  // joins the handler thread
  }

  // Lets the handler thread take a method and block on the main thread,
  // which does not pump meanwhile: what is posted next stays queued.
  void HoldTheHandler() {
    PostAsyncEvent(blocker.Method());
    for (int i = 0; i < 10000 && proc->Count() != 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(proc->Count(), 0);
  }

  TKqAsyncEventProcessor* proc = nullptr;
  Target blocker;
};

TEST_F(KqAsyncEvents, AMethodIsQueuedOnceAndDeliveredOnTheMainThread) {
  HoldTheHandler();
  Target t;
  PostAsyncEvent(t.Method());
  PostAsyncEvent(t.Method());
  PostAsyncEvent(TThreadMethod());  // empty: ignored
  EXPECT_EQ(proc->Count(), 1);
  ASSERT_TRUE(PumpUntil([&] { return t.hits.load() == 1; }));
  PumpFor(50ms);
  EXPECT_EQ(t.hits.load(), 1);
  EXPECT_EQ(blocker.hits.load(), 1);
  EXPECT_TRUE(t.onMain.load());
}

TEST_F(KqAsyncEvents, ThirtyThreePostsGrowTheQueueAndArriveInOrder) {
  EXPECT_EQ(proc->Capacity(), 32);
  HoldTheHandler();
  std::vector<int> arrived;
  std::vector<Target> targets(33);
  for (int i = 0; i < 33; ++i) {
    targets[i].id = i;
    targets[i].shared = &arrived;
    PostAsyncEvent(targets[i].Method());
  }
  EXPECT_EQ(proc->Count(), 33);
  EXPECT_EQ(proc->Capacity(), 64);
  ASSERT_TRUE(PumpUntil([&] { return arrived.size() == 33; }));
  for (int i = 0; i < 33; ++i) EXPECT_EQ(arrived[i], i);
}

struct Raiser {
  bool abort = false;
  void Fire() {
    if (abort) throw EAbort("quiet");
    throw Exception("delivery failure");
  }
};

TEST_F(KqAsyncEvents, AFailingDeliveryDoesNotStopTheQueue) {
  HoldTheHandler();
  Raiser loud, quiet;
  quiet.abort = true;
  Target after;
  PostAsyncEvent(TThreadMethod::Bind<&Raiser::Fire>(&loud));
  PostAsyncEvent(TThreadMethod::Bind<&Raiser::Fire>(&quiet));
  PostAsyncEvent(after.Method());
  EXPECT_TRUE(PumpUntil([&] { return after.hits.load() == 1; }));
}

TEST_F(KqAsyncEvents, RemoveTakesAQueuedMethodOut) {
  HoldTheHandler();
  Target a, b;
  PostAsyncEvent(a.Method());
  PostAsyncEvent(b.Method());
  RemoveAsyncEvent(a.Method());
  EXPECT_EQ(proc->Count(), 1);
  ASSERT_TRUE(PumpUntil([&] { return b.hits.load() == 1; }));
  PumpFor(30ms);
  EXPECT_EQ(a.hits.load(), 0);
}

TEST_F(KqAsyncEvents, RemoveOnTheMainThreadOfAMethodAwaitingItTakesItBack) {
  // The handler thread has taken the method and waits for the main thread;
  // a Remove there must neither wait (it would never end) nor let it run.
  Target t;
  PostAsyncEvent(t.Method());
  for (int i = 0; i < 10000 && proc->Count() != 0; ++i) std::this_thread::sleep_for(1ms);
  RemoveAsyncEvent(t.Method());
  PumpFor(50ms);
  EXPECT_EQ(t.hits.load(), 0);
  Target next;  // the queue goes on
  PostAsyncEvent(next.Method());
  EXPECT_TRUE(PumpUntil([&] { return next.hits.load() == 1; }));
}

// A delivery that takes the queue lock (it posts) while another thread
// removes it: Remove returns only after the delivery, and nothing deadlocks.
struct SlowDelivery {
  std::atomic<bool> removing{false};
  std::atomic<bool> finished{false};
  Target posted;
  void Run() {
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!removing.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    std::this_thread::sleep_for(2ms);  // let Remove reach its wait
    PostAsyncEvent(posted.Method());   // needs the queue lock
    finished = true;
  }
};

TEST_F(KqAsyncEvents, RemoveFromAnotherThreadDuringADeliveryWaitsWithoutDeadlock) {
  for (int round = 0; round < 30; ++round) {
    SlowDelivery d;
    const TThreadMethod m = TThreadMethod::Bind<&SlowDelivery::Run>(&d);
    PostAsyncEvent(m);
    std::atomic<bool> sawFinished{false};
    std::atomic<bool> done{false};
    std::thread remover([&] {
      for (int i = 0; i < 100000 && proc->Count() != 0; ++i) std::this_thread::sleep_for(100us);
      d.removing = true;
      RemoveAsyncEvent(m);
      sawFinished = d.finished.load();
      done = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return done.load(); })) << round;
    remover.join();
    EXPECT_TRUE(sawFinished.load()) << round;
    ASSERT_TRUE(PumpUntil([&] { return d.posted.hits.load() == 1; })) << round;
  }
}

// A delivery run by ProcessNext (false) on some worker thread: a Remove on
// the main thread must wait for it, not take it back, although earlier
// deliveries went through the main thread.
struct WorkerDelivery {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::thread::id ranOn;
  void Run() {
    ranOn = std::this_thread::get_id();
    started = true;
    std::this_thread::sleep_for(30ms);
    finished = true;
  }
};

TEST_F(KqAsyncEvents, RemoveOnTheMainThreadWaitsForADeliveryOnAnotherThread) {
  HoldTheHandler();  // the handler thread is busy with the main thread
  WorkerDelivery d;
  const TThreadMethod m = TThreadMethod::Bind<&WorkerDelivery::Run>(&d);
  PostAsyncEvent(m);
  std::thread worker([&] { proc->ProcessNext(false); });
  for (int i = 0; i < 100000 && !d.started.load(); ++i) std::this_thread::sleep_for(100us);
  ASSERT_TRUE(d.started.load());
  RemoveAsyncEvent(m);
  EXPECT_TRUE(d.finished.load());  // returned only after the delivery
  worker.join();
  EXPECT_NE(d.ranOn, std::this_thread::get_id());
}

// Events.

struct Counters {
  std::atomic<int> handled{0};
  std::atomic<int> freed{0};
  std::atomic<bool> handledOnMain{false};
  std::thread::id handlerThread;
};

class TTestEvent : public TKqAsyncEvent {
 public:
  explicit TTestEvent(Counters& c) : c_(c) {}
  ~TTestEvent() override { ++c_.freed; }

 protected:
  void DoHandler() override {
    c_.handledOnMain = TThread::IsMainThread();
    c_.handlerThread = std::this_thread::get_id();
    ++c_.handled;
  }

 private:
  Counters& c_;
};

TEST_F(KqAsyncEvents, EventsInTheThreeCallModes) {
  Counters direct;
  EXPECT_EQ(TKqAsyncEvent::Notify(std::make_unique<TTestEvent>(direct), ecDirectly), nullptr);
  EXPECT_EQ(direct.handled.load(), 1);  // before Notify returned
  EXPECT_EQ(direct.freed.load(), 1);

  Counters async;
  TKqAsyncEvent* queued = TKqAsyncEvent::Notify(std::make_unique<TTestEvent>(async), ecAsynchronous);
  ASSERT_NE(queued, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return async.freed.load() == 1; }));
  EXPECT_EQ(async.handled.load(), 1);
  EXPECT_TRUE(async.handledOnMain.load());

  // Synchronous from a worker: the handler runs on the main thread, the
  // worker waits for it.
  Counters sync;
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    TKqAsyncEvent::Notify(std::make_unique<TTestEvent>(sync), ecSynchronous);
    returned = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
  worker.join();
  EXPECT_EQ(sync.handled.load(), 1);
  EXPECT_EQ(sync.freed.load(), 1);
  EXPECT_TRUE(sync.handledOnMain.load());
}

TEST_F(KqAsyncEvents, ADestroyedUndeliveredEventNeverRuns) {
  HoldTheHandler();
  Counters c;
  TKqAsyncEvent* queued = TKqAsyncEvent::Notify(std::make_unique<TTestEvent>(c), ecAsynchronous);
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(proc->Count(), 1);
  std::unique_ptr<TKqAsyncEvent>(queued).reset();  // its owner destroys it before delivery
  EXPECT_EQ(proc->Count(), 0);
  PumpFor(50ms);
  EXPECT_EQ(c.handled.load(), 0);
  EXPECT_EQ(c.freed.load(), 1);
}

TEST_F(KqAsyncEvents, NothingIsPostedBeforeTheProcessorIsStarted) {
  FreeAsyncEventProcessor();
  EXPECT_EQ(AsyncEventProcessor(), nullptr);
  Target t;
  try {
    PostAsyncEvent(t.Method());
    ADD_FAILURE() << "posted without a processor";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Async event processor must be started");
    EXPECT_EQ(e.ClassName(), "Exception");
  }
  RemoveAsyncEvent(t.Method());  // does nothing
  Counters c;
  EXPECT_THROW(TKqAsyncEvent::Notify(std::make_unique<TTestEvent>(c), ecAsynchronous), Exception);
  EXPECT_EQ(c.freed.load(), 1);  // not queued, not leaked
  EXPECT_EQ(c.handled.load(), 0);

  InitAsyncEventProcessor();
  TKqAsyncEventProcessor* first = AsyncEventProcessor();
  InitAsyncEventProcessor();  // once
  EXPECT_EQ(AsyncEventProcessor(), first);
  proc = first;
}

TEST_F(KqAsyncEvents, ConcurrentInitCreatesOneProcessor) {
  FreeAsyncEventProcessor();
  std::vector<std::thread> threads;
  std::vector<TKqAsyncEventProcessor*> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      InitAsyncEventProcessor();
      seen[i] = AsyncEventProcessor();
    });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  proc = AsyncEventProcessor();
}

}  // namespace
}  // namespace tavrin
