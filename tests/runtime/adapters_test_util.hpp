// Shared helpers of the adapter and kernel-piece tests: readable AgentLine values, the
// fixture folders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "adapters/agent_line.hpp"

namespace dravik::rt {

// The visitor picks its branch at compile time by the exact type held. The chain ends with no
// general fallback, so a new alternative of AgentLine needs a branch of its own here.
inline std::string describe(const AgentLine& l) {
  using namespace agent_line;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Delta>) return fmt::format("Delta({})", v.text);
        if constexpr (std::is_same_v<T, Message>) return fmt::format("Message({})", v.text);
        if constexpr (std::is_same_v<T, Transcript>) return fmt::format("Transcript({})", v.text);
        if constexpr (std::is_same_v<T, NativeSession>) return fmt::format("NativeSession({})", v.id);
        if constexpr (std::is_same_v<T, Notice>) return fmt::format("Notice({}, {})", v.level, v.message);
        if constexpr (std::is_same_v<T, ApprovalRequest>)
          return fmt::format("ApprovalRequest({}, {})", v.request_id, v.tool_name);
        if constexpr (std::is_same_v<T, Finished>)
          return fmt::format("Finished({}/{}/{}, text={}, session={})", enum_text(v.outcome.state),
                             enum_text(v.outcome.completion), enum_text(v.outcome.exit), v.text.value_or("<none>"),
                             v.session_id.value_or("<none>"));
        if constexpr (std::is_same_v<T, Ignored>) return "Ignored";
      },
      l);
}

}  // namespace dravik::rt

namespace dravik::rt::testing {

inline std::filesystem::path agents_fixture_dir() {
  return std::filesystem::path(DRAVIK_TEST_DIR) / "fixtures" / "agents";
}

// The JSON lines of a recorded session (directives and comments left out).
inline std::vector<std::string> stream_lines(const std::string& name) {
  // A name that cannot be opened raises nothing: the first getline fails and the caller gets an
  // empty vector, so a test should check that it got lines.
  std::ifstream in(agents_fixture_dir() / "streams" / name);
  std::vector<std::string> out;
  std::string line;
  // The emptiness test must come before the look at line[0]. Only a '#' in the first column marks
  // a line to skip; an indented one is kept.
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

}  // namespace dravik::rt::testing
