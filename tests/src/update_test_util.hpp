// Helpers of the update tests: Ed25519 keys made by the openssl CLI, signatures made in
// process (OpenSSL EVP) or by the CLI, and signed manifest bodies.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>

#include "runtime_test_util.hpp"
#include "update/runtime_signing.hpp"

namespace utest {

namespace fs = std::filesystem;
using nlohmann::json;

// An Ed25519 key pair made by the openssl CLI.
struct TestKey {
  fs::path private_pem;
  dravik::update::Ed25519PublicKey pub{};
};

inline dravik::update::Ed25519PublicKey raw_public_key(const fs::path& private_pem) {
  std::string hex = rtest::sh_out("openssl pkey -in " + rtest::quote(private_pem) +
                                  " -pubout -outform DER 2>/dev/null | od -An -tx1 -v | tr -d ' \\n'");
  dravik::update::Ed25519PublicKey k{};
  if (hex.size() != 88) return k;
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(std::stoi(hex.substr(24 + 2 * i, 2), nullptr, 16));
  return k;
}

inline TestKey make_key(const fs::path& dir, const std::string& name = "signer") {
  TestKey k;
  k.private_pem = dir / (name + ".pem");
  EXPECT_EQ(rtest::sh("openssl genpkey -algorithm ed25519 -out " + rtest::quote(k.private_pem) + " 2>/dev/null"), 0);
  k.pub = raw_public_key(k.private_pem);
  return k;
}

// The development key pair the build made (absent in a build with the release key).
inline std::optional<TestKey> build_dev_key() {
  fs::path pem = rtest::build_dir() / "update-keys" / "dev-private.pem";
  if (!fs::exists(pem)) return std::nullopt;
  return TestKey{pem, raw_public_key(pem)};
}

// Base64 of the signature the openssl CLI makes over message.
inline std::string sign_cli(const TestKey& k, std::string_view message, const fs::path& scratch) {
  rtest::spit(scratch / "message.bin", message);
  return rtest::sh_out("openssl pkeyutl -sign -rawin -inkey " + rtest::quote(k.private_pem) + " -in " +
                       rtest::quote(scratch / "message.bin") + " | base64 -w0");
}

// The raw signature made in process.
inline std::string sign_raw(const TestKey& k, std::string_view message) {
  FILE* f = std::fopen(k.private_pem.c_str(), "r");
  if (!f) return {};
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = pkey && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok ? sig.substr(0, len) : std::string();
}

// The manifest with its "signature" member, signed in process over its canonical form.
inline std::string signed_body(json manifest, const TestKey& k) {
  std::string sig = rtest::base64(sign_raw(k, dravik::update::canonical_json(manifest)));
  manifest["signature"] = sig;
  return manifest.dump();
}

inline std::string hex_of(char c) { return std::string(64, c); }

}  // namespace utest
