// The progress record of pack installation and its JSON form.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dravik::packs {

struct RuntimeProgress {
  std::string label;
  std::string hint;
  std::string_view phase;  // fixed texts only
  std::string_view stage;  // fixed texts only; may be empty
  uint64_t done = 0;
  uint64_t total = 0;
};

// Called synchronously on the installing thread; must be callable from any thread.
using ProgressSink = std::function<void(const RuntimeProgress&)>;

nlohmann::json progress_json(const RuntimeProgress& p);
RuntimeProgress ready_progress();

}  // namespace dravik::packs
