// The signed update manifest of a channel, its checks, and the decision between a hot
// update of the runtime packs, a full installer, or nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "packs/runtime_http.hpp"
#include "update/runtime_signing.hpp"

namespace dravik::update {

namespace fs = std::filesystem;

struct ManifestPack {
  std::string name;
  std::string sha256;
  uint64_t size = 0;
  bool operator==(const ManifestPack&) const = default;
};

struct UpdateManifest {
  std::string version;
  std::string buildId;
  std::string minShellVersion;
  std::string shellFingerprint;
  std::optional<ManifestPack> app;
  std::optional<ManifestPack> node;
  bool update = false;
};

enum class UpdateTrack { Runtime, Shell, None };
std::string_view track_text(UpdateTrack t);

struct UpdateCheckRequest {
  std::string base_url;
  std::string channel;
  std::string shell_version;
  std::string shell_fingerprint;
  Ed25519PublicKey public_key{};
};

// Nothing or null: no pack; another non-object: an error; else name, sha256, size.
std::expected<std::optional<ManifestPack>, std::string> manifest_pack(const nlohmann::json* v);

// "<server>/api/releases/runtime?channel=..&shellVersion=..&current=..".
std::string update_manifest_url(const UpdateCheckRequest& req, std::string_view current_build_id);

// A served manifest body: parsed, its signature verified against the key, its fields read
// and checked. A signed "channel" member must be the requested channel.
std::expected<UpdateManifest, std::string> verify_update_manifest(std::string_view body, const Ed25519PublicKey& key,
                                                                  std::string_view channel);

std::expected<UpdateManifest, std::string> fetch_update_manifest(const UpdateCheckRequest& req,
                                                                 std::string_view current_build_id,
                                                                 const packs::HttpTimeouts& timeouts = {});

// The track, first match wins. Beyond the release rules: a version below the active
// runtime's (active_version, when known) is never offered, and a runtime update without a
// version is not hot-applied.
UpdateTrack decide_update_track(const UpdateManifest& m, std::string_view shell_version,
                                std::string_view current_build_id, std::string_view shell_fingerprint,
                                std::string_view active_version = {});

// The active app entry's version of current.json, else the embedded build manifest's.
std::string current_runtime_version(const fs::path& runtime_dir);

struct UpdateDecision {
  UpdateManifest manifest;
  UpdateTrack track = UpdateTrack::None;
};

// The whole check on a runtime folder: its package server, the built-in key and
// fingerprint, the current build.
std::expected<UpdateDecision, std::string> check_update_in(const fs::path& runtime_dir, const std::string& channel,
                                                           const std::string& shell_version,
                                                           const packs::HttpTimeouts& timeouts = {});
// The same on the shell's runtime folder.
std::expected<UpdateDecision, std::string> check_update(const std::string& channel, const std::string& shell_version);

}  // namespace dravik::update
