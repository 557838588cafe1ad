// Events, the thread base and the main-thread synchronise queue.
// The queue holds requests of blocked workers; each request is owned by the
// worker's stack frame and is only touched under the queue lock until the
// main thread marks it done.
#include "base/rtl_threads.h"

#include <chrono>
#include <cstring>
#include <deque>

namespace tavrin {

// ---------------------------------------------------------------------------
// TEvent

void TEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = true;
  }
  cond_.notify_all();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  signaled_ = false;
}

bool TEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signaled_;
}

TWaitResult TEvent::WaitFor(uint32_t TimeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (TimeoutMs == INFINITE) {
    cond_.wait(lock, [this] { return signaled_; });
    return TWaitResult::wrSignaled;
  }
  bool ok = cond_.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] { return signaled_; });
  return ok ? TWaitResult::wrSignaled : TWaitResult::wrTimeout;
}

TWaitResult TEvent::WaitForServing(uint32_t TimeoutMs) {
  const bool set = TThread::WaitServingSynchronize(
      TimeoutMs, [this](uint32_t SliceMs) { return WaitFor(SliceMs) == TWaitResult::wrSignaled; });
  return set ? TWaitResult::wrSignaled : TWaitResult::wrTimeout;
}

// ---------------------------------------------------------------------------
// Main thread and the synchronise queue

namespace {

struct SyncRequest {
  const std::function<void()>* method;
  std::exception_ptr error;
  bool done = false;
};

struct SyncQueue {
  std::mutex mutex;
  std::condition_variable arrived;  // main thread waits for requests
  std::condition_variable served;   // workers wait for their request
  std::deque<SyncRequest*> pending;
  uint64_t wakeups = 0;  // bumped by a finishing thread to wake WaitFor
};

// Never destroyed: a detached thread (a connect attempt that outlived its
// time-out, say) may still signal the queue while the process exits.
SyncQueue& Queue() {
  static SyncQueue* q = new SyncQueue;
  return *q;
}

std::atomic<std::thread::id>& MainId() {
  static std::atomic<std::thread::id> id{std::this_thread::get_id()};
  return id;
}

// Record the loading thread during static initialisation.
[[maybe_unused]] const bool g_mainRecorded = (MainId(), Queue(), true);

}  // namespace

bool TThread::IsMainThread() noexcept { return MainId().load() == std::this_thread::get_id(); }

std::thread::id TThread::MainThreadID() noexcept { return MainId().load(); }

void TThread::SetMainThreadID(std::thread::id id) noexcept { MainId().store(id); }

void TThread::Synchronize(const std::function<void()>& Method) {
  if (IsMainThread()) {
    Method();
    return;
  }
  SyncQueue& q = Queue();
  SyncRequest req{&Method, nullptr, false};
  std::unique_lock<std::mutex> lock(q.mutex);
  q.pending.push_back(&req);
  q.arrived.notify_all();
  q.served.wait(lock, [&req] { return req.done; });
  if (req.error) std::rethrow_exception(req.error);
}

bool TThread::CheckSynchronize(uint32_t TimeoutMs) {
  if (!IsMainThread()) return false;
  SyncQueue& q = Queue();
  std::unique_lock<std::mutex> lock(q.mutex);
  if (q.pending.empty() && TimeoutMs > 0) {
    const uint64_t seen = q.wakeups;
    auto ready = [&q, seen] { return !q.pending.empty() || q.wakeups != seen; };
    if (TimeoutMs == INFINITE)
      q.arrived.wait(lock, ready);
    else
      q.arrived.wait_for(lock, std::chrono::milliseconds(TimeoutMs), ready);
  }
  bool ran = false;
  while (!q.pending.empty()) {
    SyncRequest* req = q.pending.front();
    q.pending.pop_front();
    lock.unlock();
    try {
      (*req->method)();
    } catch (...) {
      req->error = std::current_exception();
    }
    lock.lock();
    req->done = true;
    ran = true;
    q.served.notify_all();
  }
  return ran;
}

bool TThread::WaitServingSynchronize(uint32_t TimeoutMs, const std::function<bool(uint32_t SliceMs)>& Wait) {
  if (!IsMainThread()) return Wait(TimeoutMs);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (;;) {
    uint32_t slice = SynchronizeSliceMs;
    bool last = false;
    if (TimeoutMs != INFINITE) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      const uint64_t left = spent >= static_cast<int64_t>(TimeoutMs) ? 0 : TimeoutMs - static_cast<uint64_t>(spent);
      if (left <= slice) {
        slice = static_cast<uint32_t>(left);
        last = true;
      }
    }
    if (Wait(slice)) return true;
    CheckSynchronize(0);
    if (last) return false;
  }
}

// ---------------------------------------------------------------------------
// TThread

TThread::~TThread() {
  Terminate();
  WaitFor();
}

void* TThread::Run(void* self) {
  auto* t = static_cast<TThread*>(self);
  {
    std::lock_guard<std::mutex> lock(t->startMutex_);
    t->threadId_ = std::this_thread::get_id();
  }
  t->startCond_.notify_all();
  try {
    t->Execute();
  } catch (...) {
    t->fatal_ = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(t->doneMutex_);
    t->finished_.store(true, std::memory_order_release);
  }
  t->doneCond_.notify_all();
  // Wake a main thread that waits in CheckSynchronize inside WaitFor.
  SyncQueue& q = Queue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    ++q.wakeups;
  }
  q.arrived.notify_all();
  return nullptr;
}

void TThread::Start() {
  std::unique_lock<std::mutex> lock(startMutex_);
  if (started_) throw Exception("Cannot call Start on a running or terminated thread");
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    throw Exception(Format("Thread creation error: %s", std::strerror(rc)));
  int rc = pthread_attr_setstacksize(&attr, stackSize_);
  if (rc == 0) rc = pthread_create(&handle_, &attr, &TThread::Run, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw Exception(Format("Thread creation error: %s", std::strerror(rc)));
  started_ = true;
  // Return once the thread runs and has published its id.
  startCond_.wait(lock, [this] { return threadId_ != std::thread::id(); });
}

void TThread::WaitFor() {
  if (!started_ || joined_) return;
  if (pthread_equal(handle_, pthread_self())) throw Exception("Thread cannot wait for itself");
  if (IsMainThread()) {
    // Serve the worker's synchronise requests until it has finished.
    while (!Finished()) CheckSynchronize(50);
  } else {
    std::unique_lock<std::mutex> lock(doneMutex_);
    doneCond_.wait(lock, [this] { return Finished(); });
  }
  pthread_join(handle_, nullptr);
  joined_ = true;
}

}  // namespace tavrin
