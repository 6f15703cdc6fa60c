// The libraries loaded when a feature first needs them: a library or function that can't
// be loaded is an error naming it with the loader's reason, at the point of use; what is
// loaded digests exactly as the library-free SHA-256 of small texts.
#include <gtest/gtest.h>

#include <string>

#include "common/sha256.hpp"
#include "common/shared_library.hpp"
#include "packs/crypto_library.hpp"
#include "packs/runtime_digest.hpp"
#include "update/runtime_signing.hpp"

namespace {

using namespace dravik;

constexpr const char* kMissing = "libdravik-no-such-library.so.9";

TEST(LazyLibrary, WhatCannotBeLoadedIsANamedError) {
  auto none = rt::SharedLibrary::open(kMissing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, std::string("加载 ") + kMissing + " 失败: " + kMissing +
                                   ": cannot open shared object file: No such file or directory");

  auto crypto = rt::SharedLibrary::open("libcrypto.so.3");
  ASSERT_TRUE(crypto) << crypto.error().text;
  void (*fn)() = nullptr;
  auto r = crypto->bind(fn, "dravik_no_such_function");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("libcrypto.so.3 缺少函数 dravik_no_such_function: ")) << r.error().text;
  EXPECT_NE(r.error().text.find("undefined symbol: dravik_no_such_function"), std::string::npos) << r.error().text;
  EXPECT_EQ(fn, nullptr);

  // The table: a missing library, and a library without libcrypto's functions.
  auto missing = packs::CryptoLibrary::load(kMissing);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, none.error().text);
  auto other = packs::CryptoLibrary::load("libz.so.1");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().text.starts_with("libz.so.1 缺少函数 EVP_MD_fetch: ")) << other.error().text;

  // A signature check without its library fails as such, not as a bad key or signature.
  update::Ed25519PublicKey key{};
  const uint8_t sig[64] = {};
  auto v = update::ed25519_verify(key, {}, sig, kMissing);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().fault, update::VerifyFault::Library);
  EXPECT_EQ(v.error().text, none.error().text);
}

// libcrypto's SHA-256 (big files) and the library-free one (small texts) agree, around
// the block and padding boundaries and over zero runs.
TEST(LazyLibrary, LoadedDigestMatchesTheLibraryFreeOne) {
  auto crypto = packs::CryptoLibrary::load();
  ASSERT_TRUE(crypto) << crypto.error().text;
  auto h = packs::Sha256::open(*crypto);
  ASSERT_TRUE(h) << h.error().text;
  for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 70000}) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + n);
    h->reset();
    h->update(bytes.data(), bytes.size());
    EXPECT_EQ(h->hex(), rt::sha256_text(bytes)) << n;
    h->reset();
    h->update_zeros(n);
    EXPECT_EQ(h->hex(), rt::sha256_text(std::string(n, '\0'))) << n;
  }
  EXPECT_EQ(rt::sha256_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
