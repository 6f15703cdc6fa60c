// current.json (which pack generation is active) and the one-shot rollback notice.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dravik::packs {

namespace fs = std::filesystem;

// One pack generation named by the pointer.
struct PointerEntry {
  std::string dir;
  std::string buildId;
  std::string version;
  std::string file;
  std::string sha256;
  bool operator==(const PointerEntry&) const = default;
};

struct RuntimePointer {
  PointerEntry active_app;
  std::optional<PointerEntry> active_node;
  std::optional<PointerEntry> previous_app;
  std::optional<PointerEntry> previous_node;
  uint64_t activatedAt = 0;
  bool confirmed = false;
  bool operator==(const RuntimePointer&) const = default;
};

// Every read-check-write of the pointer (start-up watchdog, rollback, hot update) holds
// this one process-wide lock; it is recursive so a holder may call the operations below.
std::unique_lock<std::recursive_mutex> lock_pointer();

// A pack folder name a pointer may carry: "app-"/"node-" then letters, digits, "-._".
bool pointer_dir_valid(std::string_view dir);

std::optional<RuntimePointer> read_pointer(const fs::path& runtime_dir);
std::optional<PointerEntry> read_pointer_entry(const nlohmann::json& v, std::string_view key);
nlohmann::json pointer_entry_json(const std::optional<PointerEntry>& e);

// The exact bytes write_pointer puts in current.json.
std::string pointer_file_text(const RuntimePointer& p);
std::expected<void, std::string> write_pointer(const fs::path& runtime_dir, const RuntimePointer& p);

// The active app entry's buildId, else the embedded build manifest's, else "".
std::string current_build_id(const fs::path& runtime_dir);
std::vector<std::string> pointer_dirs(const fs::path& runtime_dir);

// Nothing when there was no pointer; else the version rolled back from.
std::expected<std::optional<std::string>, std::string> rollback_pointer(const fs::path& runtime_dir);

// The pending notice, handed to exactly one caller; an unparsable notice stays in place.
std::optional<nlohmann::json> take_rollback_notice(const fs::path& runtime_dir);

// Unix milliseconds of the system clock (0 before 1970).
uint64_t unix_millis_now();

}  // namespace dravik::packs
