/*
 * Builds the JSON form of a progress record, and the record announcing that the runtime is ready.
 */
#include "packs/runtime_progress.hpp"

namespace dravik::packs {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Progress

json progress_json(const RuntimeProgress& p) {
  // For ready_progress, whose stage is empty, this yields "ready" twice, unless the caller sets a
  // stage first as prepare_runtime_in does.
  std::string_view stage = p.stage.empty() ? p.phase : p.stage;
  return json{{"done", p.done},
              {"hint", p.hint},
              {"label", p.label},
              {"phase", std::string(p.phase)},
              {"stage", std::string(stage)},
              {"total", p.total}};
}

RuntimeProgress ready_progress() { return RuntimeProgress{"运行环境就绪，正在启动…", "", "ready", "", 0, 0}; }

}  // namespace dravik::packs
