// Test helper: the EKqError code a call raises, or seSuccess when it returns.
#pragma once

#include <functional>

#include "base/kq_errors.h"

namespace tavrin::testing {

inline TKqErrorCode KqCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const EKqError& e) {
    return e.ErrorCode;
  }
  return seSuccess;
}

}  // namespace tavrin::testing
