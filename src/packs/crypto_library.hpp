// The libcrypto functions the shell uses (file digests, signature checks), resolved from
// libcrypto.so.3 when a check first needs them. The executable does not link libcrypto:
// a start that checks nothing never maps it. Every user holds its own loaded table.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>

#include <expected>
#include <memory>

#include "common/shared_library.hpp"

namespace dravik::packs {

inline constexpr const char* kCryptoSoname = "libcrypto.so.3";

struct CryptoLibrary {
  // Loads the library from `soname` (tests name one that does not exist).
  static std::expected<std::shared_ptr<const CryptoLibrary>, rt::LibraryError> load(
      const char* soname = kCryptoSoname);
  ~CryptoLibrary();

  decltype(&::EVP_MD_fetch) EVP_MD_fetch = nullptr;
  decltype(&::EVP_MD_free) EVP_MD_free = nullptr;
  decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new = nullptr;
  decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free = nullptr;
  decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex = nullptr;
  decltype(&::EVP_DigestUpdate) EVP_DigestUpdate = nullptr;
  decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex = nullptr;
  decltype(&::EVP_PKEY_new_raw_public_key) EVP_PKEY_new_raw_public_key = nullptr;
  decltype(&::EVP_PKEY_free) EVP_PKEY_free = nullptr;
  decltype(&::EVP_DigestVerifyInit) EVP_DigestVerifyInit = nullptr;
  decltype(&::EVP_DigestVerify) EVP_DigestVerify = nullptr;
  decltype(&::ERR_get_error) ERR_get_error = nullptr;
  decltype(&::ERR_clear_error) ERR_clear_error = nullptr;
  decltype(&::ERR_error_string_n) ERR_error_string_n = nullptr;

  // SHA-256, fetched once for this table: an implicit fetch at every digest costs a
  // lookup under a lock.
  EVP_MD* sha256 = nullptr;

  // The text of libcrypto's oldest queued error, and an empty queue after it.
  std::string error_text() const;

 private:
  explicit CryptoLibrary(rt::SharedLibrary lib) : lib_(std::move(lib)) {}
  rt::SharedLibrary lib_;
};

using CryptoRef = std::shared_ptr<const CryptoLibrary>;

}  // namespace dravik::packs
