// Timestamp texts of the runtime store and its events: UTC, millisecond precision,
// "YYYY-MM-DDTHH:MM:SS.mmmZ" on the proleptic Gregorian calendar.
#pragma once

#include <cstdint>
#include <string>

namespace dravik::rt {

// Any count of milliseconds since 1970-01-01T00:00:00Z, negative ones included. The year
// has at least four digits; a negative year keeps its sign inside them ("-001").
std::string format_timestamp_ms(int64_t ms);

// Whole milliseconds since 1970 of a system-clock reading (seconds and nanoseconds since
// 1970, nanoseconds in 0..999999999), rounded down; a time before 1970 counts as 0.
int64_t epoch_ms_from_clock(int64_t sec, int64_t nsec);

// The current system time (CLOCK_REALTIME) as milliseconds since 1970, 0 before 1970.
int64_t now_epoch_ms();

// The current system time as timestamp text.
std::string now_timestamp();

}  // namespace dravik::rt
