// TKqCancellationToken: a flag that asynchronous operations poll, wait on
// and register callbacks with, set once by Cancel.
// State moves 0 (none) -> 1 (notifying: callbacks running) -> 2 (canceled)
// through Cancel, and back to 0 only through Reset. State and the callback
// list change only under the token's lock; callbacks are never called with
// the lock held. A callback registered once cancellation was requested runs
// at once, in the registering thread, and is not kept.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tavrin {

// A callback method: a code address with its object. Two callbacks are equal
// when both parts are; a null Code is a missing callback.
struct TKqCallback {
  void (*Code)(void* Object) = nullptr;
  void* Object = nullptr;

  bool operator==(const TKqCallback&) const = default;
  explicit operator bool() const noexcept { return Code != nullptr; }
};

// The callback that calls Obj->*Method(): KqMethodCallback<&T::OnCancel>(this).
template <auto Method, typename T>
TKqCallback KqMethodCallback(T* Obj) {
  return TKqCallback{[](void* p) { (static_cast<T*>(p)->*Method)(); }, Obj};
}

class TKqCancellationToken {
 public:
  // Time-out value of WaitForCancellation meaning "no limit".
  static constexpr uint32_t Infinite = 0xFFFFFFFFu;

  TKqCancellationToken() = default;
  // Signals the event: waiters wake (and return) before the token goes.
  ~TKqCancellationToken();
  TKqCancellationToken(const TKqCancellationToken&) = delete;
  TKqCancellationToken& operator=(const TKqCancellationToken&) = delete;

  // State 0, callback list emptied, event reset.
  void Reset();
  bool CanBeCanceled() const noexcept { return true; }
  bool IsCancellationRequested() const;
  int State() const;
  // OperationCanceledException "Operation canceled" once cancellation was
  // requested.
  void ThrowIfCancellationRequested() const;
  // Raises as ThrowIfCancellationRequested, then waits up to TimeoutMs
  // (Infinite: no limit) for Cancel; raises when cancellation came, returns
  // on time-out or when the wake-up had no request behind it.
  void WaitForCancellation(uint32_t TimeoutMs);
  // Runs the registered callbacks once, in registration order. Exceptions of
  // the run-time's classes raised by callbacks are collected and raised
  // together as one AggregateException after all have run (State is 2 then
  // all the same); any other exception propagates at once (State becomes 2,
  // the callbacks not yet run are dropped).
  void Cancel();
  void Register(TKqCallback Callback);
  // Removes the first equal entry.
  void Unregister(TKqCallback Callback);

 private:
  mutable std::mutex lock_;
  std::condition_variable event_cond_;  // the manual-reset event
  std::condition_variable gone_cond_;   // the destructor waits for waiters
  bool event_ = false;
  bool destroying_ = false;
  int waiters_ = 0;
  int state_ = 0;
  std::vector<TKqCallback> callbacks_;
};

}  // namespace tavrin
