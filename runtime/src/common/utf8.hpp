// UTF-8 helpers of the runtime library: validation, code-point counting and Unicode
// white-space trimming.
#pragma once

#include <cstddef>
#include <string_view>

namespace dravik::rt {

// Decodes the code point at s[i] into cp and its length into len; false on a malformed
// sequence (overlong forms, surrogates, beyond U+10FFFF, cut short). i < s.size().
bool decode_utf8(std::string_view s, size_t i, char32_t& cp, size_t& len);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view s);

// The number of code points of a well-formed UTF-8 text.
size_t code_point_count(std::string_view s);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// The text without Unicode white space at either end (well-formed UTF-8 expected).
std::string_view trim_unicode_space(std::string_view s);

}  // namespace dravik::rt
