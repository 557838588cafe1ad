// The clock seam of the certificate checks (see kq_clock.h).
#include "pki/x509/kq_clock.h"

#include <cmath>

#include "base/guarded_value.h"
#include "base/kq_base_utils.h"

namespace tavrin {

namespace {

// Days from 1899-12-30 to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;

TGuardedValue<TKqClockSource>& ClockSlot() {
  static TGuardedValue<TKqClockSource> source;
  return source;
}

}  // namespace

TDateTime KqNowUTC() {
  const TKqClockSource source = ClockSlot().Get();
  if (source) return source();
  return kUnixEpochDays + static_cast<double>(GetUnixTimeUTC()) / SecsPerDay;
}

int64_t KqUnixTimeUTC() { return std::llround((KqNowUTC() - kUnixEpochDays) * SecsPerDay); }

void SetKqClockSource(TKqClockSource Source) {
  ClockSlot().Set(std::move(Source));
}

}  // namespace tavrin
