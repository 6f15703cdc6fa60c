// The clipboard requests' reading rule, shared with their tests.
#pragma once

#include <optional>
#include <string>

#include "handlers/context.hpp"

namespace dravik::handlers {

// The reply of clip.readText from the owner's raw UTF8_STRING bytes (nothing: no text
// on offer): cut at the first NUL, then checked as UTF-8.
Outcome clipboard_text_outcome(const std::optional<std::string>& bytes);

}  // namespace dravik::handlers
