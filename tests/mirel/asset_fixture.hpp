// Builds an in-memory asset store from plain files (Brotli-compressed like the real one).
#pragma once

#include <brotli/encode.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <mirel/assets.hpp>

namespace mirel::test {

// Compresses each given text with Brotli at construction and offers the results as an AssetStore,
// to which with_corrupt can add an undecodable entry. The store only refers to the entry list kept
// here, so the fixture must outlive every use of store().
class AssetFixture {
 public:
  explicit AssetFixture(const std::map<std::string, std::string>& files) {
    keys_.reserve(files.size());
    for (const auto& [key, text] : files) {
      std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
      size_t n = out.size();
      BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, text.size(),
                            reinterpret_cast<const uint8_t*>(text.data()), &n, out.data());
      out.resize(n);
      keys_.push_back(key);
      streams_.push_back(std::move(out));
    }
    // Entries are built once both vectors are complete, so no later growth can move a key or
    // stream under them. The map has already put the keys in order.
    for (size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], streams_[i]});
    store_.entries = entries_;
  }
  // Adds an entry whose stream is not valid Brotli.
  AssetFixture& with_corrupt(std::string key) {
    corrupt_key_ = std::move(key);
    corrupt_ = {0xff, 0xff, 0xff, 0xff};
    entries_.push_back({corrupt_key_, corrupt_});
    // A binary search needs key order, so the new entry is sorted in; the store is then set again
    // because push_back may have moved the list.
    std::sort(entries_.begin(), entries_.end(), [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; });
    store_.entries = entries_;
    return *this;
  }
  const AssetStore* store() const { return &store_; }

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<unsigned char>> streams_;
  std::string corrupt_key_;
  std::vector<unsigned char> corrupt_;
  std::vector<AssetEntry> entries_;
  AssetStore store_;
};

}  // namespace mirel::test
