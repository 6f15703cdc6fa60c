// Where pack archives come from (package server or an offline folder) and getting one
// onto the disk, complete and verified, before it is unpacked.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "packs/runtime_manifest.hpp"
#include "packs/runtime_progress.hpp"
#include "packs/runtime_timings.hpp"

namespace dravik::packs {

// The server address used when neither DRAVIK_SERVER_URL nor runtime-source.json names one.
std::string_view builtin_server_url();

// runtime-source.json beside the runtime folder: an object (empty when missing or unusable).
nlohmann::json read_runtime_source(const fs::path& runtime_dir);

std::string package_base_url(const fs::path& runtime_dir);
std::optional<fs::path> local_pack_dir(const fs::path& runtime_dir);
// Sets "packDir" in runtime-source.json beside the runtime folder, keeping its other keys.
std::expected<void, std::string> write_runtime_source_pack_dir(const fs::path& runtime_dir, const fs::path& pack_dir);

// ".downloads/<file>.<key>.part" of the runtime folder.
fs::path download_staging_path(const fs::path& runtime_dir, const PackSpec& spec);

// Downloads url into the staging file, resuming from its size; reports the download records
// of the pack kind. The staging file stays on failure (except after a second 416).
std::expected<void, std::string> download_archive(const std::string& url, const fs::path& staging,
                                                  std::string_view kind, const ProgressSink& sink,
                                                  const RuntimeTimings& timings = {});

// One pack from the offline folder or by a resumable download, digest-checked, unpacked
// and swapped in. Success only when the pack folder is in place and ready.
std::expected<void, std::string> install_pack(const fs::path& runtime_dir, const PackSpec& spec,
                                              const std::string& base_url, const std::optional<fs::path>& offline_dir,
                                              const ProgressSink& sink, const RuntimeTimings& timings = {});

}  // namespace dravik::packs
