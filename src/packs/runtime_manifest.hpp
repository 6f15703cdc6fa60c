// The build manifest compiled into the shell, the pack specifications made from it (or
// from the pointer file), pack readiness and file digests.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packs/runtime_digest.hpp"

namespace dravik::packs {

namespace fs = std::filesystem;

using PackChecks = std::map<std::string, std::string>;

struct Pack {
  std::string name;
  std::string sha256;
  PackChecks checks;
  std::optional<std::string> buildId;
};

struct BuildManifest {
  uint32_t schema = 0;
  std::string version;
  std::string buildId;
  Pack app;
  Pack node;
};

struct PackSpec {
  std::string file;
  std::string dir;
  std::string marker;
  std::optional<std::string> sha256;
  std::string kind;  // "app" or "node"
  std::optional<PackChecks> checks;
  bool operator==(const PackSpec&) const = default;
};

// The manifest text compiled into this build; empty in a build without one.
std::string_view embedded_manifest_text();
// Reads and validates a manifest text.
std::expected<BuildManifest, std::string> parse_build_manifest(std::string_view text);
// The embedded manifest, read and validated once; nothing in a build without one.
const std::expected<std::optional<BuildManifest>, std::string>& embedded_build_manifest();
// node then app, from a manifest or (without one) the fixed pair.
std::vector<PackSpec> specs_from_manifest(const std::optional<BuildManifest>& m);
std::expected<std::vector<PackSpec>, std::string> expected_packs();
// expected_packs with the pointer's active entries applied.
std::expected<std::vector<PackSpec>, std::string> active_packs(const fs::path& runtime_dir);
// The same without the lists of files to check: what finding the packs' folders needs
// (a real-size list is thousands of entries, copied at every look-up otherwise).
std::expected<std::vector<PackSpec>, std::string> active_pack_folders(const fs::path& runtime_dir);
bool pack_ready(const fs::path& runtime_dir, const PackSpec& spec);
bool verify_pack_checks(const fs::path& pack_dir, const std::optional<PackChecks>& checks);
// The same, taking the digests an unpacking computed as it wrote the files: a listed file
// found there is compared without being read again; the others are read.
bool verify_pack_checks(const fs::path& pack_dir, const std::optional<PackChecks>& checks,
                        const WrittenDigests* written);
// The lower-cased first token of a digest text, or nothing when it is not 64 hex digits.
std::optional<std::string> expected_digest(std::string_view text);
// A checks path as its plain names joined by "/", or nothing when it breaks the rule.
std::optional<std::string> normalized_check_path(std::string_view p);
// expected: a ".sha256" companion's text or a bare digest.
std::expected<void, std::string> verify_sha256(const fs::path& file, std::string_view expected);
// SHA-256 of a file as 64 lower-case hex digits.
std::expected<std::string, std::string> file_sha256_hex(const fs::path& file);

// Exactly 64 bytes, each 0-9 or a-f (upper case fails): build ids and digests.
bool is_hex64(std::string_view s);

// The first token of a text whose tokens are separated by Unicode white space.
std::string_view first_token(std::string_view s);

}  // namespace dravik::packs
