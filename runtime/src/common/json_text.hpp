// Writing JSON text by hand, where the exact bytes matter (stored rows, digests).
#pragma once

#include <string>
#include <string_view>

namespace dravik::rt {

// Appends `s` as a JSON string: quotes, the short escapes (\" \\ \b \t \n \f \r), other
// control characters as \u00xx in lower-case hex, every other byte unchanged.
void append_json_string(std::string& out, std::string_view s);

}  // namespace dravik::rt
