// The embedded front-end: files compressed as Brotli streams, looked up by path.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirel {

struct AssetEntry {
  std::string_view key;                   // "/index.html"
  std::span<const unsigned char> brotli;  // identical files share one stream
};

// Inline-script sources of one page ("'sha256-…'"), all for the script-src directive.
struct PageScriptHashes {
  std::string_view page;                     // "/index.html"
  std::span<const std::string_view> hashes;  // sorted
};

struct AssetStore {
  std::span<const AssetEntry> entries;  // sorted by key (byte order)
  // "'sha256-<base64>'" for every .js/.mjs file, sorted ascending in byte order;
  // identical files give identical entries and both stay. Every entry belongs to
  // the script-src directive.
  std::span<const std::string_view> script_hashes;
  // Per-page inline-script sources, sorted by page key.
  std::span<const PageScriptHashes> page_script_hashes;

  // The entry for exactly this key (case-sensitive), or null.
  const AssetEntry* find(std::string_view key) const;
  // The serving lookup for a decoded request path (query and fragment removed).
  // One leading "/" is dropped and an empty path means "index.html"; then the
  // path itself, + ".html", + "/index.html", and "index.html" are tried in this
  // order. Null only when none of the four is in the store.
  const AssetEntry* lookup(std::string_view path) const;
  // Unpacks one entry; nullopt when the stream is corrupt, truncated or followed
  // by stray bytes.
  static std::optional<std::string> unpack(const AssetEntry& e);
};

// Content type by the file's extension ("application/octet-stream" when unknown);
// text types carry "; charset=utf-8".
std::string_view content_type_for(std::string_view key);

}  // namespace mirel
