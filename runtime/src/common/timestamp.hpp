// Timestamp texts of the runtime store and its events: UTC, millisecond precision,
// "YYYY-MM-DDTHH:MM:SS.mmmZ" on the proleptic Gregorian calendar.
#pragma once

#include <cstdint>
#include <string>

namespace dravik::rt {

// The proleptic Gregorian date of a day count since 1970-01-01 (days counted from
// 0000-03-01 in 400-year eras). Integers only: usable in a signal handler.
struct CivilDate {
  int64_t year;
  int64_t month;  // 1..12
  int64_t day;    // 1..31
};
constexpr CivilDate civil_from_days(int64_t days) noexcept {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return {era * 400 + yoe + (month <= 2 ? 1 : 0), month, day};
}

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
