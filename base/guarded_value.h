// A process-wide setting that any thread may read or replace.
#pragma once

#include <mutex>
#include <utility>

namespace tavrin {

// Get hands out a copy taken under the lock, so a caller works with the
// value it read (a callback, a set of limits) while another thread sets a
// new one; Set replaces the value.
template <class T>
class TGuardedValue {
 public:
  T Get() const {
    std::lock_guard<std::mutex> guard(Lock);
    return Value;
  }
  void Set(T NewValue) {
    std::lock_guard<std::mutex> guard(Lock);
    Value = std::move(NewValue);
  }

 private:
  mutable std::mutex Lock;
  T Value{};
};

}  // namespace tavrin
