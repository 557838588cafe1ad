// The cancellation token. One mutex guards State, the callback list and the
// event flag; the event is a condition variable over that flag. The
// destructor signals the event and waits until every waiter has left, so a
// waiter never touches a freed token.
#include "base/cancellation_token.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/clr_exceptions.h"

namespace tavrin {

namespace {
constexpr const char* kCanceled = "Operation canceled";
}  // namespace

TKqCancellationToken::~TKqCancellationToken() {
  std::unique_lock<std::mutex> guard(lock_);
  destroying_ = true;
  event_ = true;
  event_cond_.notify_all();
  gone_cond_.wait(guard, [this] { return waiters_ == 0; });
}

void TKqCancellationToken::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  state_ = 0;
  callbacks_.clear();
  event_ = false;
}

bool TKqCancellationToken::IsCancellationRequested() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_ != 0;
}

int TKqCancellationToken::State() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

void TKqCancellationToken::ThrowIfCancellationRequested() const {
  if (IsCancellationRequested()) throw OperationCanceledException(kCanceled);
}

void TKqCancellationToken::WaitForCancellation(uint32_t TimeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  if (state_ != 0) throw OperationCanceledException(kCanceled);
  ++waiters_;
  bool signalled;
  if (TimeoutMs == Infinite) {
    event_cond_.wait(guard, [this] { return event_; });
    signalled = true;
  } else {
    signalled = event_cond_.wait_for(guard, std::chrono::milliseconds(TimeoutMs), [this] { return event_; });
  }
  --waiters_;
  if (destroying_) {
    if (waiters_ == 0) gone_cond_.notify_all();
    return;
  }
  if (!signalled) return;
  if (state_ != 0) throw OperationCanceledException(kCanceled);
  event_ = false;  // woken without a request (a reset raced with it)
}

void TKqCancellationToken::Cancel() {
  std::vector<TKqCallback> taken;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ != 0) return;
    event_ = true;
    event_cond_.notify_all();
    state_ = 1;
    taken.swap(callbacks_);
  }
  auto finish = [this] {
    std::lock_guard<std::mutex> guard(lock_);
    state_ = 2;
  };
  std::vector<std::unique_ptr<Exception>> failures;
  for (const TKqCallback& cb : taken) {
    try {
      cb.Code(cb.Object);
    } catch (const Exception& e) {
      failures.push_back(CloneException(&e));
    } catch (...) {
      finish();
      throw;
    }
  }
  finish();
  if (!failures.empty()) throw AggregateException(std::move(failures));
}

void TKqCancellationToken::Register(TKqCallback Callback) {
  if (!Callback) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ == 0) {
      if (std::find(callbacks_.begin(), callbacks_.end(), Callback) == callbacks_.end())
        callbacks_.push_back(Callback);
      return;
    }
  }
  Callback.Code(Callback.Object);  // already canceled: run now, keep nothing
}

void TKqCancellationToken::Unregister(TKqCallback Callback) {
  if (!Callback) return;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = std::find(callbacks_.begin(), callbacks_.end(), Callback);
  if (it != callbacks_.end()) callbacks_.erase(it);
}

}  // namespace tavrin
