/*
 * Fills 16 bytes from getrandom, overwrites the version and variant bits and prints them as hex.
 * Without random bytes the process traps, so callers have no error to handle.
 */
#include "common/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "common/io.hpp"

namespace dravik::rt {

std::string uuid_v4() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    // A call may deliver fewer bytes than asked; the next one continues at b + got.
    ssize_t n = retry_eintr([&] { return getrandom(b + got, sizeof b - got, 0); });
    if (n < 0) __builtin_trap();  // no randomness: nothing safe to hand out
    got += static_cast<size_t>(n);
  }
  // 0xAB becomes 0x4B here; below, 0xFF becomes 0xBF, so that digit is 8, 9, a or b.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace dravik::rt
