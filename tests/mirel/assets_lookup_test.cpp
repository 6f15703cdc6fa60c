// The asset store's own logic on hand-made stores: key order, the serving lookup,
// Brotli unpacking and content types.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <brotli/encode.h>

#include <mirel/assets.hpp>

namespace {

using mirel::AssetEntry;
using mirel::AssetStore;

// Tests the asset store through its public functions: exact search, the fallback order of the
// serving lookup, Brotli decoding and content types. The lookup tests use entries with empty
// streams, since only keys matter there, while the unpacking tests compress their own texts with
// this helper and wrap them in a single entry. Hand-made entry lists must be in byte order of
// their keys, because the search depends on it.
std::vector<unsigned char> brotli(const std::string& raw, int quality = 11) {
  size_t n = BrotliEncoderMaxCompressedSize(raw.size());
  if (n == 0) n = raw.size() + 64;
  std::vector<unsigned char> out(n);
  EXPECT_TRUE(BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &n, out.data()));
  out.resize(n);
  return out;
}

// Keys in byte order, as the packer writes them; the values are irrelevant here.
const AssetEntry kEntries[] = {
    {"/assets/App-x1.js", {}}, {"/dir/index.html", {}},         {"/index.html", {}},  {"/page", {}},
    {"/page.html", {}},        {"/page/index.html", {}},        {"/splash.html", {}}, {"/twice.html", {}},
    {"/twice/index.html", {}}, {"/\xC3\xA9t\xC3\xA9.html", {}},  // "/été.html": bytes above 0x7F sort last
};
// The store refers to kEntries and does not copy it, which is what lets the find test compare
// addresses.
const AssetStore kStore{kEntries, {}, {}};

// Each path is tried as it is, then with ".html", then with "/index.html", and at last the entry
// page is served. "/dir/" keeps its trailing slash, so "/dir/", "/dir/.html" and
// "/dir//index.html" all miss and "/index.html" is the answer.
TEST(AssetLookup, ServingOrder) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/splash", "/splash.html"},  // + ".html"
      {"splash", "/splash.html"},
      {"/splash.html", "/splash.html"},
      {"/dir", "/dir/index.html"},  // + "/index.html"
      {"/assets/App-x1.js", "/assets/App-x1.js"},
      {"/page", "/page"},         // the path itself beats + ".html"
      {"/twice", "/twice.html"},  // + ".html" beats + "/index.html"
      {"/\xC3\xA9t\xC3\xA9", "/\xC3\xA9t\xC3\xA9.html"},
      {"/unknown/thing.js", "/index.html"},  // nothing found: the entry page
      {"/SPLASH", "/index.html"},            // keys are case-sensitive
      {"/Assets/App-x1.js", "/index.html"},
      {"//splash", "/index.html"},  // only one leading "/" is dropped
      {"/dir/", "/index.html"},
  };
  for (const Case& c : cases) {
    const AssetEntry* e = kStore.lookup(c.path);
    ASSERT_NE(e, nullptr) << c.path;
    EXPECT_EQ(e->key, c.key) << "path " << c.path;
  }
}

// Bytes must compare as unsigned: as a signed char 0xC3 is negative, would sort before "a", and
// the search would miss the last key.
TEST(AssetLookup, FindIsExactAndHandlesHighBytes) {
  for (const AssetEntry& e : kEntries) EXPECT_EQ(kStore.find(e.key), &e) << e.key;
  // This falls between "/page" and "/page.html", so a lower-bound search stops at "/page.html" and
  // only a final equality check rejects it.
  EXPECT_EQ(kStore.find("/page.htm"), nullptr);
  EXPECT_EQ(kStore.find("page"), nullptr);
  EXPECT_EQ(kStore.find(""), nullptr);
  EXPECT_EQ(AssetStore{}.find("/index.html"), nullptr);
}

// Without "/index.html" the last fallback misses too, so nullptr is the right answer here; paths
// that match by other candidates still work.
TEST(AssetLookup, NotFoundOnlyWithoutEntryPage) {
  const AssetEntry entries[] = {{"/a.js", {}}, {"/splash.html", {}}};
  const AssetStore store{entries, {}, {}};
  EXPECT_EQ(store.lookup("/nothing"), nullptr);
  EXPECT_EQ(store.lookup(""), nullptr);
  ASSERT_NE(store.lookup("/splash"), nullptr);
  EXPECT_EQ(store.lookup("/splash")->key, "/splash.html");
  EXPECT_EQ(store.lookup("a.js")->key, "/a.js");
}

TEST(AssetUnpack, RoundTripsSmallEmptyAndLarge) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string large;
  // Larger than the decoder's output buffer, partly incompressible.
  for (int i = 0; i < 600000; i++) large += static_cast<char>(i % 3 ? 'a' + i % 26 : static_cast<char>(rng()));
  // The explicit length 3 is needed because the text starts with a NUL, at which a plain C string
  // would end.
  for (const std::string& raw : {std::string(), std::string("<!doctype html>"), std::string("\0\xFF\x01", 3), large}) {
    // Quality changes only the effort and size of the compression, not the decoded text; 5 saves
    // time on the 600000-byte input.
    auto b = brotli(raw, raw.size() > 100000 ? 5 : 11);
    auto out = AssetStore::unpack(AssetEntry{"/x", b});
    ASSERT_TRUE(out.has_value()) << raw.size();
    EXPECT_EQ(*out, raw);
  }
}

TEST(AssetUnpack, CorruptStreamsGiveNothing) {
  std::string raw;
  // Gives "0,919,838,...", varied enough that the stream has real content to damage.
  for (int i = 0; i < 5000; i++) raw += std::to_string(i * 7919 % 1000) + ",";
  auto good = brotli(raw);
  // The intact stream must decode first, so that the refusals below can be put down to the damage.
  ASSERT_TRUE(AssetStore::unpack(AssetEntry{"/x", good}).has_value());

  auto truncated = good;
  truncated.resize(good.size() / 2);
  auto trailing = good;
  // The stream is complete before this byte; unpack must refuse leftovers as well as missing data.
  trailing.push_back(0x00);
  auto flipped = good;
  flipped[flipped.size() / 2] ^= 0xFF;
  std::vector<unsigned char> garbage = {0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34};

  EXPECT_FALSE(AssetStore::unpack(AssetEntry{"/x", truncated}).has_value());
  EXPECT_FALSE(AssetStore::unpack(AssetEntry{"/x", trailing}).has_value());
  EXPECT_FALSE(AssetStore::unpack(AssetEntry{"/x", garbage}).has_value());
  // No bytes at all is not a stream, unlike the compressed empty text in the round-trip test,
  // which does hold bytes.
  EXPECT_FALSE(AssetStore::unpack(AssetEntry{"/x", {}}).has_value());
  auto f = AssetStore::unpack(AssetEntry{"/x", flipped});
  // Brotli carries no checksum, so a flipped byte may still decode; the test accepts either a
  // refusal or a text that differs from the original.
  EXPECT_TRUE(!f.has_value() || *f != raw);
}

// Only the last extension of the file name counts, in any letter case: "/assets/a.js.map" is JSON
// and "/PHOTO.JPG" a JPEG. A dot in a folder name or at the start of the file name makes no
// extension, so "/dir.d/file" and "/.hidden" get the general binary type.
TEST(AssetContentType, ByExtension) {
  struct Case {
    const char* key;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-Bq3vK9xZ.js", "text/javascript; charset=utf-8"},
      {"/assets/pdf.worker.min-x.mjs", "text/javascript; charset=utf-8"},
      {"/assets/index-C4mT_8Wd.css", "text/css; charset=utf-8"},
      {"/data.json", "application/json"},
      {"/assets/a.js.map", "application/json"},
      {"/readme.txt", "text/plain; charset=utf-8"},
      {"/assets/dravik-512-Hn4xV0-t.png", "image/png"},
      {"/icon.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},
      {"/m.wasm", "application/wasm"},
      {"/f.woff2", "font/woff2"},
      {"/PHOTO.JPG", "image/jpeg"},
      {"/noext", "application/octet-stream"},
      {"/.hidden", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
      {"/a.unknown", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(mirel::content_type_for(c.key), c.type) << c.key;
}

}  // namespace
