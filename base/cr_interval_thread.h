// The interval timer: a thread that calls OnTimer every Interval
// milliseconds while Enabled, and the processor that owns it. The secure
// library's timer (TKqIntervalProcessor, TKqIntervalThread) is the same
// implementation under its own names.
// Invariants: Enabled, Interval and OnTimer are read and written only under
// the thread's lock, so a setter on any thread never races the timer thread
// and OnTimer (code and object) is never seen half-written. A setter that
// leaves the timer active wakes the thread, which then starts a fresh wait
// with the new values without firing. OnTimer runs on the timer thread
// without the lock held, so it may call the setters itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/rtl_classes.h"
#include "base/rtl_threads.h"

namespace tavrin {

class TCRIntervalThread final : public TThread, public TObject {
  TAVRIN_CLASS(TCRIntervalThread, TObject)

 public:
  // Enabled, Interval 1000 ms, no OnTimer; the thread starts at once.
  TCRIntervalThread();
  // Terminates, disables, wakes the thread and waits for it to end.
  ~TCRIntervalThread() override;

  bool GetEnabled() const;
  uint32_t GetInterval() const;
  TNotifyEvent GetOnTimer() const;
  // Each setter ignores a value equal to the current one; after a change it
  // wakes the thread when the timer is active (Interval not 0, Enabled and
  // OnTimer set).
  void SetEnabled(bool Value);
  void SetInterval(uint32_t Value);
  void SetOnTimer(TNotifyEvent Value);

 protected:
  void Execute() override;

 private:
  bool ActiveLocked() const noexcept { return interval_ != 0 && enabled_ && onTimer_.Assigned(); }
  void WakeLocked() noexcept;

  mutable std::mutex lock_;
  std::condition_variable cond_;
  bool wake_ = false;  // the event: set by a wake, cleared by the thread after each round
  uint32_t interval_ = 1000;
  TNotifyEvent onTimer_;
  bool enabled_ = true;
};

class TCRIntervalProcessor : public TObject {
  TAVRIN_CLASS(TCRIntervalProcessor, TObject)

 public:
  // Creates and starts the timer thread; Owner is not kept.
  explicit TCRIntervalProcessor(TObject* Owner = nullptr);
  // Destroys the thread (it is joined).
  ~TCRIntervalProcessor() override;

  bool GetEnabled() const { return thread_->GetEnabled(); }
  uint32_t GetInterval() const { return thread_->GetInterval(); }
  TNotifyEvent GetOnTimer() const { return thread_->GetOnTimer(); }
  void SetEnabled(bool Value) { thread_->SetEnabled(Value); }
  void SetInterval(uint32_t Value) { thread_->SetInterval(Value); }
  void SetOnTimer(TNotifyEvent Value) { thread_->SetOnTimer(Value); }

  TCRIntervalThread* Thread() const noexcept { return thread_.get(); }

 private:
  std::unique_ptr<TCRIntervalThread> thread_;
};

// The secure library's timer: the same implementation.
using TKqIntervalThread = TCRIntervalThread;
using TKqIntervalProcessor = TCRIntervalProcessor;

}  // namespace tavrin
