// The current time in UTC as certificate and revocation-list checks read it:
// the system clock, or a source put in its place (tests move "now" around
// without touching the machine's clock). The value is a date-time in UTC,
// comparable with the times written in certificates and lists, whatever the
// process's time zone.
// Invariant: an empty source means the system clock; the source is read
// under a lock, so it may be replaced while other threads check.
#pragma once

#include <cstdint>
#include <functional>

#include "base/rtl_datetime.h"

namespace tavrin {

using TKqClockSource = std::function<TDateTime()>;

// Whole seconds of the system clock, or the source's value.
TDateTime KqNowUTC();
// The same as seconds since 1970-01-01 00:00:00 UTC.
int64_t KqUnixTimeUTC();
// Replaces the source; an empty one restores the system clock.
void SetKqClockSource(TKqClockSource Source);

}  // namespace tavrin
