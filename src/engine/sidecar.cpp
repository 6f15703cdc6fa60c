/*
 * Decides whether closing the window hides it to the tray, from one preferences file in the data
 * folder that the current mode selects.
 */
#include "engine/sidecar.hpp"
#include "common/json_limits.hpp"

#include <nlohmann/json.hpp>

#include <mirel/paths.hpp>

#include "core/product.hpp"
#include "core/startup_env.hpp"
#include "common/utf8.hpp"

namespace dravik {

bool close_to_tray_enabled() {
  std::filesystem::path folder;
  if (is_prod_data_mode()) {
    // The engine's production folder: "dravik" under the roaming root.
    auto dir = shell_data_dir();
    if (!dir) return true;
    folder = *dir;
  } else {
    auto dir = mirel::paths::roaming_data_dir(kIdentifier);
    if (!dir) return true;
    folder = *dir / "data";
  }
  auto text = read_text_file(folder / "window-preferences.json");
  if (!text || !rt::valid_utf8(*text)) return true;
  // A byte-order mark is not JSON.
  if (text->starts_with("\xEF\xBB\xBF")) return true;
  // A refused parse becomes the discarded value, so the next test handles it together with valid
  // JSON of another type, and find runs on an object only.
  auto j = rt::parse_json_bounded(*text).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  if (j.is_discarded() || !j.is_object()) return true;
  auto it = j.find("closeBehavior");
  return !(it != j.end() && it->is_string() && it->get_ref<const std::string&>() == "quit");
}

}  // namespace dravik
