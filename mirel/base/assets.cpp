/*
 * Finds embedded web assets by request path, unpacks their Brotli data and gives their media type.
 * A path is turned into a few candidate keys, each tried by binary search over the entries, which
 * must therefore be sorted by key. The entry found still holds compressed bytes; unpacking yields
 * the whole content or nothing. The media type depends on the key alone, so it can be had without
 * unpacking.
 */
#include <mirel/assets.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include <brotli/decode.h>

namespace mirel {

const AssetEntry* AssetStore::find(std::string_view key) const {
  // std::string_view compares through char_traits<char>, which orders bytes as
  // unsigned values: the same order the packer sorts the keys in.
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound gives the first key not less than the one sought, which may be a different key or
  // the end, so both are tested.
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

// For "/docs" this tries "/docs", "/docs.html", "/docs/index.html" and at last "/index.html", so
// an unknown path gets the start page. The result is null only when that page is absent too.
const AssetEntry* AssetStore::lookup(std::string_view path) const {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";

  std::string key;
  // The 12 extra bytes hold the leading slash and the longest suffix, "/index.html" with 11, so
  // the key never reallocates.
  key.reserve(path.size() + 12);
  key += '/';
  key += path;
  if (const AssetEntry* e = find(key)) return e;
  key += ".html";
  if (const AssetEntry* e = find(key)) return e;
  // Cuts ".html" off again, back to the slash and the path.
  key.resize(1 + path.size());
  key += "/index.html";
  if (const AssetEntry* e = find(key)) return e;
  return find("/index.html");
}

std::optional<std::string> AssetStore::unpack(const AssetEntry& e) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!st) return std::nullopt;

  std::string out;
  std::array<uint8_t, 64 * 1024> buf;
  // The decoder gets the whole input at once and moves next_in and avail_in forward itself, so the
  // loop only has to supply room for output.
  size_t avail_in = e.brotli.size();
  const uint8_t* next_in = e.brotli.data();
  for (;;) {
    size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Done before the result is looked at, because the call that reports success can also deliver
    // the last bytes.
    out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(next_out - buf.data()));
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input was given: truncated
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

namespace {

// Folds only ASCII capitals, and only in ext; the second argument must already be lower-case.
// Different lengths compare as unequal.
bool ext_is(std::string_view ext, std::string_view lower) {
  return std::equal(ext.begin(), ext.end(), lower.begin(), lower.end(), [](char a, char b) {
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    return a == b;
  });
}

constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"xml", "application/xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},
    {"wasm", "application/wasm"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"pdf", "application/pdf"},
};

}  // namespace

std::string_view content_type_for(std::string_view key) {
  std::string_view name = key;
  // Only the last path component counts, so the dot in "/v1.2/readme" is not taken for the start
  // of an extension.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  // "name" has no extension, and neither has a dot file such as ".hidden".
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  // The last dot decides: "/app.min.JS" gives "JS", which matches "js". A name ending in a dot
  // gives an empty extension, which matches no entry.
  std::string_view ext = name.substr(dot + 1);
  for (const auto& [e, type] : kTypes)
    if (ext_is(ext, e)) return type;
  return "application/octet-stream";
}

}  // namespace mirel
