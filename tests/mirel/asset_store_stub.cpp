// A stand-in for the asset store's functions, for the tests of this folder only. Weak
// definitions: when the real ones are linked in, they take precedence.
#include <brotli/decode.h>

#include <algorithm>

#include <mirel/assets.hpp>

namespace mirel {

// Maps a request path to an asset and decodes it: lookup turns the path into candidate keys, find
// searches for each, and unpack decompresses the entry found. The search is binary, so entries
// must be sorted by key in byte order. lower_bound may stop at the next larger key, hence the
// equality check.
__attribute__((weak)) const AssetEntry* AssetStore::find(std::string_view key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  return (it != entries.end() && it->key == key) ? &*it : nullptr;
}

__attribute__((weak)) const AssetEntry* AssetStore::lookup(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string p = path.empty() ? "index.html" : std::string(path);
  // For "/dir" the candidates are "/dir", "/dir.html", "/dir/index.html" and last "/index.html",
  // so an unknown path gets the entry page and nullptr comes back only when the store has none.
  for (const std::string& k : {"/" + p, "/" + p + ".html", "/" + p + "/index.html", std::string("/index.html")}) {
    if (const AssetEntry* e = find(k)) return e;
  }
  return nullptr;
}

__attribute__((weak)) std::optional<std::string> AssetStore::unpack(const AssetEntry& e) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  size_t avail_in = e.brotli.size();
  const uint8_t* next_in = e.brotli.data();
  BrotliDecoderResult r;
  do {
    uint8_t buf[65536];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(s);
  // A stream cut short leaves the loop with NEEDS_MORE_INPUT, not SUCCESS, so the caller gets
  // nothing rather than the part decoded so far.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

__attribute__((weak)) std::string_view content_type_for(std::string_view key) {
  auto ends = [&](std::string_view x) { return key.ends_with(x); };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace mirel
