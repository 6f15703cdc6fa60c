// The codex tool's JSON-line stream: one line at a time, no state between lines; a line
// that can't be used is Ignored.
#pragma once

#include <string_view>

#include "adapters/agent_line.hpp"

namespace dravik::rt {

AgentLine parse_codex_line(std::string_view line);

}  // namespace dravik::rt
