/*
 * Turns a millisecond count into UTC text by splitting it into days, seconds of the day and
 * milliseconds, then taking the date from civil_from_days. Both divisions round down, so times
 * before 1970 need no branch of their own. now_timestamp chains the clock reading, its conversion
 * and the formatting.
 */
#include "common/timestamp.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace dravik::rt {

namespace {

// Floor division and its non-negative remainder.
struct FloorDiv {
  int64_t quot;
  int64_t rem;
};
FloorDiv floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  int64_t r = a % b;
  // C++ division rounds toward zero, so a negative remainder is moved up by one divisor: -1 by
  // 1000 gives 0 and -1 at first, then -1 and 999.
  if (r < 0) {
    r += b;
    q -= 1;
  }
  return {q, r};
}

}  // namespace

std::string format_timestamp_ms(int64_t ms) {
  // For ms = -1 this gives secs -1 and milli 999, then days -1 and sod 86399:
  // 1969-12-31T23:59:59.999Z.
  auto [secs, milli] = floor_div(ms, 1000);
  auto [days, sod] = floor_div(secs, 86400);

  const auto [year, month, day] = civil_from_days(days);

  const int64_t hh = sod / 3600;
  const int64_t mm = (sod % 3600) / 60;
  const int64_t ss = sod % 60;
  // The fixed template has four places for the year and none for a sign.
  if (year < 0 || year > 9999) {
    char wide[160];  // seven 64-bit numbers at most 20 characters each, and the separators
    const int n = std::snprintf(wide, sizeof wide, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                                static_cast<long long>(year), static_cast<long long>(month),
                                static_cast<long long>(day), static_cast<long long>(hh), static_cast<long long>(mm),
                                static_cast<long long>(ss), static_cast<long long>(milli));
    // snprintf returns the length it wanted, or a negative value on failure, so it's clamped to
    // what wide can hold.
    return std::string(wide, std::min(static_cast<size_t>(std::max(n, 0)), sizeof wide - 1));
  }
  // The common case by hand: this runs for every event.
  char buf[] = "0000-00-00T00:00:00.000Z";
  auto put = [&buf](size_t at, int64_t v, int width) {
    // Digits are filled from the right, which pads with zeros: 7 at width 3 gives 007. A value
    // wider than its field would lose its leading digits.
    for (int k = width - 1; k >= 0; --k, v /= 10) buf[at + static_cast<size_t>(k)] = static_cast<char>('0' + v % 10);
  };
  put(0, year, 4);
  put(5, month, 2);
  put(8, day, 2);
  put(11, hh, 2);
  put(14, mm, 2);
  put(17, ss, 2);
  put(20, milli, 3);
  return std::string(buf, sizeof buf - 1);
}

int64_t epoch_ms_from_clock(int64_t sec, int64_t nsec) {
  if (sec < 0) return 0;
  // Dropping the fraction rounds down: 1 s and 999999999 ns give 1999.
  return sec * 1000 + nsec / 1'000'000;
}

int64_t now_epoch_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return epoch_ms_from_clock(ts.tv_sec, ts.tv_nsec);
}

std::string now_timestamp() { return format_timestamp_ms(now_epoch_ms()); }

}  // namespace dravik::rt
