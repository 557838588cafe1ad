#include "base/cr_interval_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

static_assert(std::is_same_v<TKqIntervalProcessor, TCRIntervalProcessor>);
static_assert(std::is_same_v<TKqIntervalThread, TCRIntervalThread>);

// Waits (generously: the suite runs in parallel under sanitizers) for pred.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Ticker : TObject {
  std::atomic<int> fires{0};
  std::atomic<int> running{0};
  std::atomic<int> failAt{0};  // raise on this fire (0: never)
  std::atomic<bool> senderIsThread{true};
  TCRIntervalProcessor* processor = nullptr;

  void Tick(TObject* Sender) {
    ++running;
    if (processor && Sender != processor->Thread()) senderIsThread = false;
    const int n = ++fires;
    --running;
    if (n == failAt.load()) throw Exception("timer failure");
  }
  TNotifyEvent Event() { return TNotifyEvent::Bind<&Ticker::Tick>(this); }
};

// Fires that happen within a quiet period after the change has settled.
int FiresDuring(const Ticker& t, std::chrono::milliseconds quiet) {
  WaitUntil([&] { return t.running.load() == 0; });
  std::this_thread::sleep_for(50ms);  // a fire decided just before the change ends
  WaitUntil([&] { return t.running.load() == 0; });
  const int before = t.fires.load();
  std::this_thread::sleep_for(quiet);
  return t.fires.load() - before;
}

TEST(CRIntervalTimer, FiresOnlyOnceOnTimerIsSetAndFollowsInterval) {
  Ticker t;
  TKqIntervalProcessor p;
  t.processor = &p;
  EXPECT_TRUE(p.GetEnabled());
  EXPECT_EQ(p.GetInterval(), 1000u);
  EXPECT_FALSE(p.GetOnTimer().Assigned());

  p.SetInterval(5);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(t.fires.load(), 0);  // no OnTimer, no fire

  p.SetOnTimer(t.Event());
  EXPECT_TRUE(SameMethod(p.GetOnTimer(), t.Event()));
  ASSERT_TRUE(WaitUntil([&] { return t.fires.load() >= 3; }));
  EXPECT_TRUE(t.senderIsThread.load());

  // Interval 0 stops the firing without ending the thread...
  p.SetInterval(0);
  EXPECT_EQ(FiresDuring(t, 200ms), 0);
  // ...and a positive interval resumes it.
  const int stopped = t.fires.load();
  p.SetInterval(5);
  ASSERT_TRUE(WaitUntil([&] { return t.fires.load() > stopped + 2; }));

  p.SetEnabled(false);
  EXPECT_EQ(FiresDuring(t, 200ms), 0);
  p.SetEnabled(true);
  const int disabled = t.fires.load();
  ASSERT_TRUE(WaitUntil([&] { return t.fires.load() > disabled; }));

  p.SetOnTimer(nullptr);
  EXPECT_EQ(FiresDuring(t, 200ms), 0);
}

TEST(CRIntervalTimer, ALongIntervalIsCutShortByAChange) {
  // With a one-minute interval nothing fires; changing the interval wakes
  // the thread, which starts the new, short wait at once.
  Ticker t;
  TCRIntervalProcessor p;
  p.SetInterval(60000);
  p.SetOnTimer(t.Event());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t.fires.load(), 0);
  p.SetInterval(5);
  EXPECT_TRUE(WaitUntil([&] { return t.fires.load() > 0; }, 5s));
}

TEST(CRIntervalTimer, AnExceptionFromOnTimerStopsItForGood) {
  Ticker t;
  t.failAt = 2;
  TCRIntervalProcessor p;
  p.SetInterval(5);
  p.SetOnTimer(t.Event());
  ASSERT_TRUE(WaitUntil([&] { return t.fires.load() >= 2; }));
  EXPECT_EQ(FiresDuring(t, 150ms), 0);
  // No setter revives it.
  p.SetInterval(3);
  p.SetEnabled(false);
  p.SetEnabled(true);
  EXPECT_EQ(FiresDuring(t, 150ms), 0);
  EXPECT_EQ(t.fires.load(), 2);
}

TEST(CRIntervalTimer, RedirectingToTheSameMethodOfAnotherObjectTakesEffect) {
  Ticker a, b;
  TCRIntervalProcessor p;
  p.SetInterval(5);
  p.SetOnTimer(a.Event());
  ASSERT_TRUE(WaitUntil([&] { return a.fires.load() > 0; }));
  p.SetOnTimer(b.Event());  // same code, other object
  ASSERT_TRUE(WaitUntil([&] { return b.fires.load() > 0; }));
  EXPECT_EQ(FiresDuring(a, 100ms), 0);
}

struct SelfDisabler : TObject {
  TCRIntervalProcessor* p = nullptr;
  std::atomic<int> fires{0};
  void Tick(TObject*) {
    ++fires;
    p->SetEnabled(false);  // a setter from inside OnTimer must not deadlock
  }
};

TEST(CRIntervalTimer, OnTimerMayChangeTheTimerAndDestructionJoins) {
  SelfDisabler s;
  auto p = std::make_unique<TCRIntervalProcessor>();
  s.p = p.get();
  p->SetInterval(2);
  p->SetOnTimer(TNotifyEvent::Bind<&SelfDisabler::Tick>(&s));
  ASSERT_TRUE(WaitUntil([&] { return s.fires.load() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.fires.load(), 1);
  EXPECT_FALSE(p->GetEnabled());
  p.reset();  // joins the timer thread
}

// Setters from other threads while the timer fires: run under TSan, this
// shows the settings are guarded (no torn OnTimer, no data race).
TEST(CRIntervalTimer, SettersFromOtherThreadsWhileItFiresAreRaceFree) {
  Ticker a, b;
  TCRIntervalProcessor p;
  p.SetInterval(1);
  p.SetOnTimer(a.Event());
  std::atomic<bool> stop{false};
  std::vector<std::thread> setters;
  for (int k = 0; k < 3; ++k) {
    setters.emplace_back([&, k] {
      for (int i = 0; i < 400 && !stop.load(); ++i) {
        switch ((i + k) % 4) {
          case 0: p.SetOnTimer(i % 2 ? a.Event() : b.Event()); break;
          case 1: p.SetInterval(static_cast<uint32_t>(1 + i % 3)); break;
          case 2: p.SetEnabled(i % 3 != 0); break;
          default: (void)p.GetOnTimer(); (void)p.GetInterval(); break;
        }
        std::this_thread::sleep_for(100us);
      }
    });
  }
  for (auto& t : setters) t.join();
  p.SetEnabled(true);
  p.SetInterval(1);
  p.SetOnTimer(a.Event());
  const int before = a.fires.load();
  EXPECT_TRUE(WaitUntil([&] { return a.fires.load() > before; }));
}

}  // namespace
}  // namespace tavrin
