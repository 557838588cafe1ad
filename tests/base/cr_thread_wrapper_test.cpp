/*
 * Runs a thread wrapper's work through its possible endings and checks what the owner hears and on
 * which thread. TTestWrapper takes the kind of work from an enum and binds the wrapper's events to
 * an Owner, whose log and thread ids are the evidence that the tests compare. The test thread
 * polls State() and the log while the worker fills them. An Owner has to be declared before its
 * wrapper, because destroying the wrapper still sends "terminate" to it.
 */
#include "base/cr_thread_wrapper.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clr_exceptions.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Records what reaches the owner, with the thread each call ran on.
struct Owner : TObject {
  // Guards log and threads while the worker adds to them. The tests read threads and cloneClass
  // without it, so they do so after Destroy() or the destructor has finished with the worker.
  std::mutex m;
  std::vector<std::string> log;
  std::vector<std::thread::id> threads;
  std::string cloneClass;

  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(m);
    log.push_back(s);
    threads.push_back(std::this_thread::get_id());
  }
  // Fail is passed by reference: the ":fail" suffix records that it arrived true, and the handler
  // hands it back as false.
  void Exception(TObject*, tavrin::Exception* E, bool& Fail) {
    Add(std::string("exception:") + E->Message() + (Fail ? ":fail" : ""));
    cloneClass = E->ClassName();
    Fail = false;
  }
  void Terminate(TObject*) { Add("terminate"); }
  void Posted(TObject*, TObject*) {
    Add("posted");
    throw tavrin::Exception("post failure");  // reported, never reaches the work
  }
  void Sent(TObject*, TObject*, const std::vector<Variant>& Args) { Add("sent:" + std::to_string(Args.size())); }

  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(m);
    return log;
  }
};

enum class Work { Nothing, Raise, Abort, RaiseArgument, LoopUntilTerminated, Events };

class TTestWrapper : public TCRThreadWrapper {
 public:
  TTestWrapper(Owner& o, Work w) : work_(w) {
    OnException = TCRExceptionMethod::Bind<&Owner::Exception>(&o);
    OnTerminate = TNotifyEvent::Bind<&Owner::Terminate>(&o);
    OnPostEvent = TCRPostEventMethod::Bind<&Owner::Posted>(&o);
    OnSendEvent = TCRSendEventMethod::Bind<&Owner::Sent>(&o);
  }
  // Once this body ends, work_ and the atomics are destroyed and virtual calls no longer reach
  // DoExecute here, so stopping the worker in the base destructor would be too late.
  ~TTestWrapper() override { Destroy(); }  // the work uses this object's members

  std::atomic<int> runs{0};
  std::atomic<bool> looping{false};
  // Not atomic, so read it after Destroy().
  std::thread::id workThread;
  std::atomic<size_t> stackSize{0};

 protected:
  void DoExecute() override {
    ++runs;
    workThread = std::this_thread::get_id();
    pthread_attr_t attr;
    // Reads the attributes of the running thread, not the defaults. On failure stackSize stays 0,
    // which fails the stack test, and attr must not be destroyed.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      size_t size = 0;
      pthread_attr_getstacksize(&attr, &size);
      stackSize = size;
      pthread_attr_destroy(&attr);
    }
    switch (work_) {
      case Work::Nothing: break;
      case Work::Raise: throw Exception("work failed");
      case Work::RaiseArgument: throw ArgumentException("bad argument");
      case Work::Abort: throw EAbort("aborted");
      case Work::LoopUntilTerminated:
        // Tells the test that the work has really begun, so that Terminate() hits a running loop.
        looping = true;
        while (!WorkerTerminated()) std::this_thread::sleep_for(1ms);
        SendEvent(nullptr, {Variant(1)});  // terminated: not delivered
        break;
      case Work::Events:
        // Posted logs and then throws, yet the next call must still run: the expected log is
        // "posted", "sent:2", "terminate".
        PostEvent(nullptr);
        SendEvent(nullptr, {Variant(1), Variant(2)});
        break;
    }
  }
  std::unique_ptr<Exception> CloneException(const Exception& E) override {
    if (work_ == Work::RaiseArgument) return std::make_unique<ArgumentException>(E.Message());
    return TCRThreadWrapper::CloneException(E);
  }

 private:
  Work work_;
};

// Polls about once a millisecond and gives up after 10 seconds, so work that never reports shows
// as a failed assertion.
template <class Pred>
bool WaitUntil(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(CRThreadWrapper, StartTwiceRunsTheWorkOnce) {
  Owner o;
  TTestWrapper w(o, Work::Nothing);
  EXPECT_EQ(w.State(), 0);
  w.Start();
  w.Start();
  ASSERT_TRUE(WaitUntil([&] { return w.State() == 3 && !o.Log().empty(); }));
  w.Start();  // finished: nothing
  EXPECT_TRUE(w.IsTerminated());
  // Leaves time for a wrong second run to show up in runs or in the log.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(w.runs.load(), 1);
  EXPECT_EQ(o.Log(), (std::vector<std::string>{"terminate"}));
}

TEST(CRThreadWrapper, ANeverStartedWrapperStillTerminatesOnce) {
  Owner o;
  {
    // Work::Raise would leave an "exception:" entry if the work ran at all.
    TTestWrapper w(o, Work::Raise);
  }
  EXPECT_EQ(o.Log(), (std::vector<std::string>{"terminate"}));
  ASSERT_EQ(o.threads.size(), 1u);
  EXPECT_NE(o.threads[0], std::this_thread::get_id());  // on the worker thread
}

TEST(CRThreadWrapper, OutcomesOfTheWorkReachTheOwnerOnTheWorkerThread) {
  const struct {
    Work work;
    std::vector<std::string> log;
    const char* cloneClass;
  } cases[] = {
      {Work::Raise, {"exception:work failed:fail", "terminate"}, "Exception"},
      {Work::RaiseArgument, {"exception:bad argument:fail", "terminate"}, "ArgumentException"},
      {Work::Abort, {"terminate"}, ""},
      {Work::Events, {"posted", "sent:2", "terminate"}, ""},
  };
  for (const auto& c : cases) {
    Owner o;
    TTestWrapper w(o, c.work);
    w.Start();
    ASSERT_TRUE(WaitUntil([&] { return w.State() == 3 && o.Log().size() == c.log.size(); }));
    // Destroying before comparing means that a late extra entry is caught too.
    w.Destroy();
    EXPECT_EQ(o.Log(), c.log);
    EXPECT_EQ(o.cloneClass, c.cloneClass);
    for (auto id : o.threads) EXPECT_EQ(id, w.workThread);
    EXPECT_NE(w.workThread, std::this_thread::get_id());
  }
}

TEST(CRThreadWrapper, TerminateAndDestroyStopARunningWork) {
  Owner o;
  TTestWrapper w(o, Work::LoopUntilTerminated);
  w.Start();
  ASSERT_TRUE(WaitUntil([&] { return w.looping.load(); }));
  EXPECT_EQ(w.State(), 1);
  EXPECT_FALSE(w.IsTerminated());
  w.Terminate();
  EXPECT_TRUE(w.IsTerminated());
  // State 3 comes before OnTerminate runs: wait for both
  ASSERT_TRUE(WaitUntil([&] { return w.State() == 3 && !o.Log().empty(); }));
  w.Destroy();
  EXPECT_EQ(o.Log(), (std::vector<std::string>{"terminate"}));  // no "sent" once terminated

  Owner o2;
  {
    TTestWrapper running(o2, Work::LoopUntilTerminated);
    running.Start();
    ASSERT_TRUE(WaitUntil([&] { return running.looping.load(); }));
  }  // destruction terminates the work and waits for it
  EXPECT_EQ(o2.Log(), (std::vector<std::string>{"terminate"}));
}

TEST(CRThreadWrapper, TheWorkerHasAFourMiBStackAndNeedsItsWrapper) {
  Owner o;
  TTestWrapper w(o, Work::Nothing);
  w.Start();
  ASSERT_TRUE(WaitUntil([&] { return w.State() == 3; }));
  // 4 shifted left by 20 is 4194304 bytes. The worker may have more, hence the lower bound.
  EXPECT_GE(w.stackSize.load(), size_t{4} << 20);
  EXPECT_THROW(TCRThread(nullptr), EAssertionFailed);
}

}  // namespace
}  // namespace tavrin
