// The embedded front-end: files compressed as Brotli streams, looked up by path.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirel {

struct AssetEntry {
  std::string_view key;          // "/index.html"
  std::span<const unsigned char> brotli;  // identical files share one stream
};

struct AssetStore {
  std::span<const AssetEntry> entries;          // sorted by key (byte order)
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" for every .js/.mjs, sorted

  // The entry for exactly this key, or null.
  const AssetEntry* find(std::string_view key) const;
  // The serving lookup: the path without its leading "/" (empty means "index.html"),
  // tried as itself, + ".html", + "/index.html", then "index.html".
  const AssetEntry* lookup(std::string_view path) const;
  // Unpacks one entry; nullopt when the stream is corrupt.
  static std::optional<std::string> unpack(const AssetEntry& e);
};

// Content type by the file's extension ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view key);

}  // namespace mirel
