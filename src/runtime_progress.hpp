// The progress record of the runtime preparation and its JSON form: what the pack
// installation reports, and what the splash and the engine are shown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dravik {

struct RuntimeProgress {
  std::string label;       // the line shown to the user
  std::string hint;        // the download URL or the last error; empty when none
  std::string_view phase;  // fixed texts only
  std::string_view stage;  // fixed texts only; may be empty
  uint64_t done = 0;
  uint64_t total = 0;
};

// {done, hint, label, phase, stage, total}; an empty stage is sent as the phase.
inline nlohmann::json progress_json(const RuntimeProgress& p) {
  nlohmann::json j = nlohmann::json::object();
  j["done"] = p.done;
  j["hint"] = p.hint;
  j["label"] = p.label;
  j["phase"] = std::string(p.phase);
  j["stage"] = std::string(p.stage.empty() ? p.phase : p.stage);
  j["total"] = p.total;
  return j;
}

}  // namespace dravik
