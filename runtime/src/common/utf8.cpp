/*
 * Decodes and checks UTF-8 one sequence at a time. valid_utf8 and trim_unicode_space both rely on
 * decode_utf8 for what counts as well-formed, while code_point_count only looks at the top bits of
 * each byte. Nothing is allocated: trimming returns a view into the caller's text, which must
 * outlive it.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace dravik::rt {

bool decode_utf8(std::string_view s, size_t i, char32_t& cp, size_t& len) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
    return true;
  }
  size_t n;
  // The smallest code point that needs n bytes. C0 80 decodes to 0, below 0x80, and is refused as
  // overlong.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    // A continuation byte in first place, or F8 and above.
    return false;
  }
  if (i + n > s.size()) return false;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC. A failure may
    // leave cp changed, but len is set only on success.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  len = n;
  return true;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // ASCII goes eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      // memcpy allows any alignment. The mask then tests the top bit of all eight bytes at once,
      // whatever the byte order.
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
    // The word may have failed on a later byte, so ASCII ahead of it is stepped over singly.
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t len;
    if (!decode_utf8(s, i, cp, len)) return false;
    i += len;
  }
  return true;
}

size_t code_point_count(std::string_view s) {
  size_t n = 0;
  // Continuation bytes look like 10xxxxxx; counting the others counts each sequence once, by its
  // first byte.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    size_t len;
    if (!decode_utf8(s, begin, cp, len) || !is_unicode_space(cp)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Steps back over continuation bytes to where the last code point starts.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    size_t len;
    // The decoded length must reach end exactly. For the bytes 20 80, start falls on the space but
    // its length 1 stops short, so nothing is trimmed.
    if (!decode_utf8(s, start, cp, len) || start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace dravik::rt
