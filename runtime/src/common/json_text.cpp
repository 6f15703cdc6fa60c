/*
 * Builds a quoted JSON string by alternating between a run of plain bytes, appended in one call,
 * and one escaped byte, until the input is used up. Empty input gives just the two quotes.
 */
#include "common/json_text.hpp"

namespace dravik::rt {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    // The run of bytes that go out unchanged, in one piece.
    size_t plain = 0;
    while (plain < s.size()) {
      const auto c = static_cast<unsigned char>(s[plain]);
      // The unsigned cast keeps bytes from 0x80 up out of the control range; they're copied
      // without a check that they form valid UTF-8.
      if (c < 0x20 || c == '"' || c == '\\') break;
      ++plain;
    }
    out.append(s.data(), plain);
    s.remove_prefix(plain);
    if (s.empty()) break;
    const auto c = static_cast<unsigned char>(s.front());
    s.remove_prefix(1);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:  // the other control characters
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out += '"';
}

}  // namespace dravik::rt
