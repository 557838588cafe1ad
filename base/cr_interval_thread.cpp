// Interval timer. The wake-up event is a flag under the same lock as the
// settings, so no change can slip between the thread's reading of the
// settings and its wait: a change made before the wait begins is seen as a
// wake, a change made after it wakes the wait.
#include "base/cr_interval_thread.h"

#include <chrono>
#include <exception>

#include "base/thread_exception_report.h"

namespace tavrin {

TCRIntervalThread::TCRIntervalThread() { Start(); }

TCRIntervalThread::~TCRIntervalThread() {
  Terminate();
  {
    std::lock_guard<std::mutex> lock(lock_);
    enabled_ = false;
    WakeLocked();
  }
  WaitFor();
}

void TCRIntervalThread::WakeLocked() noexcept {
  wake_ = true;
  cond_.notify_all();
}

bool TCRIntervalThread::GetEnabled() const {
  std::lock_guard<std::mutex> lock(lock_);
  return enabled_;
}

uint32_t TCRIntervalThread::GetInterval() const {
  std::lock_guard<std::mutex> lock(lock_);
  return interval_;
}

TNotifyEvent TCRIntervalThread::GetOnTimer() const {
  std::lock_guard<std::mutex> lock(lock_);
  return onTimer_;
}

void TCRIntervalThread::SetEnabled(bool Value) {
  std::lock_guard<std::mutex> lock(lock_);
  if (enabled_ == Value) return;
  enabled_ = Value;
  if (ActiveLocked()) WakeLocked();
}

void TCRIntervalThread::SetInterval(uint32_t Value) {
  std::lock_guard<std::mutex> lock(lock_);
  if (interval_ == Value) return;
  interval_ = Value;
  if (ActiveLocked()) WakeLocked();
}

void TCRIntervalThread::SetOnTimer(TNotifyEvent Value) {
  std::lock_guard<std::mutex> lock(lock_);
  // Code and object both count: the same method of another object is a change.
  if (SameMethod(onTimer_, Value)) return;
  onTimer_ = Value;
  if (ActiveLocked()) WakeLocked();
}

void TCRIntervalThread::Execute() {
  try {
    std::unique_lock<std::mutex> lock(lock_);
    while (!Terminated()) {
      if (ActiveLocked()) {
        const bool woken =
            cond_.wait_for(lock, std::chrono::milliseconds(interval_), [this] { return wake_; });
        if (!woken && !Terminated() && ActiveLocked()) {  // a change to inactive is not a wake: no fire
          const TNotifyEvent handler = onTimer_;
          lock.unlock();
          handler(this);
          lock.lock();
        }
      } else {
        cond_.wait(lock, [this] { return wake_; });
      }
      wake_ = false;
    }
  } catch (const std::exception& E) {
    // The timer stops for good; the exception is reported.
    ReportThreadException(E);
  }
}

TCRIntervalProcessor::TCRIntervalProcessor(TObject*) : thread_(std::make_unique<TCRIntervalThread>()) {}

TCRIntervalProcessor::~TCRIntervalProcessor() = default;

}  // namespace tavrin
