// Threads of the run-time: a recursive critical section, a manual-reset
// event, the thread base (terminate flag, 4 MiB stack, joined on destruction)
// and the main-thread synchronise queue.
// The main thread is the thread that loaded the library (static
// initialisation of this unit) unless SetMainThreadID names another. A worker
// that calls TThread::Synchronize blocks until the main thread pumps the queue
// with CheckSynchronize; on the main thread Synchronize runs at once.
// TThread::WaitFor (and so the destructor) pumps the queue while it waits on
// the main thread, so joining a worker that synchronises cannot deadlock.
// Every other wait of the main thread for something slow (a server's answer,
// a connect, a free pooled connection) goes through WaitServingSynchronize:
// short waits in a loop with the queue served between them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "base/rtl_exception.h"

namespace tavrin {

// Time-out value meaning "no limit".
inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// A time-out in seconds as the milliseconds the TLS and transport settings
// hold: 0 and below, and seconds whose milliseconds would pass 0x7FFFFFFF
// (2147484 and up), mean no limit, given as 0x7FFFFFFF.
inline constexpr uint32_t kNoTimeLimitMs = 0x7FFFFFFF;
constexpr uint32_t TimeoutSecondsToMs(int32_t Seconds) noexcept {
  return Seconds <= 0 || Seconds > static_cast<int32_t>(kNoTimeLimitMs / 1000u) ? kNoTimeLimitMs
                                                                                : static_cast<uint32_t>(Seconds) * 1000u;
}

// Recursive lock; usable with std::lock_guard / std::unique_lock.
class TCriticalSection {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  bool TryEnter() { return mutex_.try_lock(); }

  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex mutex_;
};

enum class TWaitResult : int { wrSignaled = 0, wrTimeout = 1 };

// Manual-reset event: once set it stays set (every waiter passes) until reset.
class TEvent {
 public:
  explicit TEvent(bool InitialState = false) : signaled_(InitialState) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  bool IsSet() const;
  // Waits until the event is set or TimeoutMs have passed (INFINITE: no limit).
  TWaitResult WaitFor(uint32_t TimeoutMs = INFINITE);
  // The same, serving the synchronise queue meanwhile when called on the
  // main thread (TThread::WaitServingSynchronize).
  TWaitResult WaitForServing(uint32_t TimeoutMs = INFINITE);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  bool signaled_;
};

// Thread base. A descendant overrides Execute, which runs on the new thread
// and looks at Terminated() to stop. Start() runs it (call it at the end of the
// most derived constructor, never from a base constructor). The destructor
// terminates and waits; because Execute belongs to the descendant, a
// descendant with state that Execute uses calls TerminateAndWait() in its own
// destructor. An exception that leaves Execute is kept as FatalException().
class TThread {
 public:
  static constexpr size_t DefaultStackSize = size_t{4} << 20;  // 4 MiB

  explicit TThread(size_t StackSize = DefaultStackSize) : stackSize_(StackSize) {}
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  virtual ~TThread();

  // Starts the thread (once); raises Exception when already started or when
  // the system refuses a thread.
  void Start();
  // Asks Execute to stop (sets the flag; Execute must look at it).
  void Terminate() noexcept { terminated_.store(true, std::memory_order_release); }
  bool Terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }
  // Waits until Execute has ended and joins the thread; returns at once when
  // not started. On the main thread it serves synchronise requests meanwhile.
  void WaitFor();
  void TerminateAndWait() {
    Terminate();
    WaitFor();
  }

  bool Started() const noexcept { return started_; }
  bool Finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  std::thread::id ThreadID() const noexcept { return threadId_; }
  size_t StackSize() const noexcept { return stackSize_; }
  std::exception_ptr FatalException() const noexcept { return fatal_; }

  // Runs Method on the main thread: at once there; from another thread queues
  // it and blocks until the main thread has run it in CheckSynchronize. An
  // exception from Method is raised again in the caller.
  static void Synchronize(const std::function<void()>& Method);
  // Main thread: runs every queued request, first waiting up to TimeoutMs for
  // one to arrive; returns whether any ran. Elsewhere it does nothing.
  static bool CheckSynchronize(uint32_t TimeoutMs = 0);
  // Waits through Wait(SliceMs), which returns true once what is waited for
  // is there, for at most TimeoutMs (INFINITE: no limit); true when Wait
  // said so. On the main thread the wait is cut into slices of at most
  // SynchronizeSliceMs with the queue served after each, so a worker that
  // hands this thread a call while it waits is not held up (nor deadlocked
  // when what is waited for depends on that call); elsewhere Wait gets the
  // whole time in one call. Wait is always called at least once.
  static constexpr uint32_t SynchronizeSliceMs = 10;
  static bool WaitServingSynchronize(uint32_t TimeoutMs, const std::function<bool(uint32_t SliceMs)>& Wait);
  static bool IsMainThread() noexcept;
  static std::thread::id MainThreadID() noexcept;
  static void SetMainThreadID(std::thread::id id) noexcept;

 protected:
  virtual void Execute() = 0;

 private:
  static void* Run(void* self);

  size_t stackSize_;
  pthread_t handle_{};
  std::thread::id threadId_{};
  bool started_ = false;
  bool joined_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::exception_ptr fatal_;  // written by the thread before finished_ is set
  std::mutex doneMutex_;
  std::condition_variable doneCond_;
  std::mutex startMutex_;
  std::condition_variable startCond_;
};

}  // namespace tavrin
