// The clock seam of the certificate checks (see kq_clock.h).
#include "pki/x509/kq_clock.h"

#include <cmath>
#include <mutex>

#include "base/kq_base_utils.h"

namespace tavrin {

namespace {

// Days from 1899-12-30 to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;

std::mutex& ClockLock() {
  static std::mutex lock;
  return lock;
}

TKqClockSource& ClockSlot() {
  static TKqClockSource source;
  return source;
}

}  // namespace

TDateTime KqNowUTC() {
  TKqClockSource source;
  {
    std::lock_guard guard(ClockLock());
    source = ClockSlot();
  }
  if (source) return source();
  return kUnixEpochDays + static_cast<double>(GetUnixTimeUTC()) / SecsPerDay;
}

int64_t KqUnixTimeUTC() { return std::llround((KqNowUTC() - kUnixEpochDays) * SecsPerDay); }

void SetKqClockSource(TKqClockSource Source) {
  std::lock_guard guard(ClockLock());
  ClockSlot() = std::move(Source);
}

}  // namespace tavrin
