// The application context: the compiled-in record the desktop framework is built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <mirel/app.hpp>
#include <mirel/assets.hpp>

#include "core/product.hpp"

namespace dravik {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::string build;             // build metadata
  std::string text() const;
};
// Strict "MAJOR.MINOR.PATCH[-pre][+build]"; nullopt when malformed.
std::optional<SemVer> parse_semver(std::string_view s);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  mirel::AppConfig config;    // product name, version, identifier, assets, window icon, global API script
  std::string dev_url;        // "http://127.0.0.1:5199/"
  std::string frontend_dist;  // "../ui"
  std::vector<std::string> bundle_icons;
  PackageInfo package;
};

// The product icon of the embedded front-end ("/assets/dravik-512-<hash>.png"), as PNG
// bytes; empty when the store has none or it does not unpack.
std::string product_icon_png(const mirel::AssetStore* assets);

// Builds the record from compiled-in values; a malformed constant throws. The default
// window icon comes from the product icon; without one the record has none.
AppContext build_context(const mirel::AssetStore* assets);

// Runs build_context on a thread of its own with an 8 MiB stack and waits for it.
// Thread creation failure is fatal; a failure inside ends the process with 101.
AppContext build_context_on_big_stack(const mirel::AssetStore* assets);

}  // namespace dravik
