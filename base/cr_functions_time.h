// Clock and calendar routines of the function library: tick counts for
// time-outs, the local time zone's offset from UTC, and HTTP date text.
// Ticks come from the monotonic clock, so setting the wall clock neither
// fires nor stalls a time-out. The time-zone offset is looked up for the
// value being converted (daylight saving differs across the year), through
// the C library's local-time conversion and TZ.
#pragma once

#include <cstdint>
#include <string>

#include "base/rtl_datetime.h"

namespace tavrin {

// Milliseconds of the monotonic clock (arbitrary origin, never steps back).
uint64_t GetTickCountMs() noexcept;
// EndTick - StartTick modulo 2^32: a wrapped counter still gives the elapsed time.
uint32_t GetTickInterval(uint32_t StartTick, uint32_t EndTick) noexcept;
uint64_t GetTickInterval64(uint64_t StartTick, uint64_t EndTick) noexcept;

// What a date-time value passed for an offset stands for.
enum class TDateTimeKind { Local, Utc };

// The local time zone's offset from UTC in minutes (local = UTC + offset),
// truncated toward zero: now, or at the given value (a local wall-clock time,
// or a UTC instant). A local time that falls into the gap of a change to
// summer time is read as the C library's mktime normalises it. A value
// outside years 1..9999 gives the offset now.
int GetUtcOffsetMinutes() noexcept;
int GetUtcOffsetMinutes(TDateTime Value, TDateTimeKind Kind) noexcept;

// Parses the forms of RFC 7231 (IMF-fixdate, RFC 850, asctime) and their
// usual variants; the zone is ignored (the date and time as written). 0 when
// the text cannot be parsed; never raises.
TDateTime HttpDateToDateTime(const std::string& Text) noexcept;
// "Sun, 06 Nov 1994 08:49:37 GMT" from a value taken as UTC. A value outside
// years 1..9999 fails an assertion (EAssertionFailed).
std::string DateTimeToHttpDate(TDateTime Value);

}  // namespace tavrin
