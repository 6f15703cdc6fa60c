// The lenient version order of runtime and shell versions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::packs {

struct ParsedVersion {
  std::vector<uint64_t> parts;
  std::optional<std::string> tag;
};

// One leading lower-case "v" dropped; the core's dot-separated numbers (unreadable pieces
// count as 0); the pre-release tag after the first "-". Never fails.
ParsedVersion parse_version(std::string_view text);

// Cores piece by piece (zero-padded), then a release above its pre-releases, then the
// tags' dot-separated identifiers (numeric by value, numeric below non-numeric, else bytes).
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace dravik::packs
