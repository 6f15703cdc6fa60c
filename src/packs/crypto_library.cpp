/*
 * Opens libcrypto at run time and fills a table of its function pointers, so a caller gets either
 * a complete table or an error. load binds the names first and fetches SHA-256 through them; the
 * destructor gives that digest back.
 */
#include "packs/crypto_library.hpp"

#include <fmt/format.h>

namespace dravik::packs {

std::expected<std::shared_ptr<const CryptoLibrary>, rt::LibraryError> CryptoLibrary::load(const char* soname) {
  auto lib = rt::SharedLibrary::open(soname);
  if (!lib) return std::unexpected(std::move(lib.error()));
  std::shared_ptr<CryptoLibrary> c(new CryptoLibrary(std::move(*lib)));
  const rt::SharedLibrary& l = c->lib_;
  // The braced list runs all the binds before the loop looks at a result; the error returned is
  // the earliest in list order.
  for (auto r : {l.bind(c->EVP_MD_fetch, "EVP_MD_fetch"), l.bind(c->EVP_MD_free, "EVP_MD_free"),
                 l.bind(c->EVP_MD_CTX_new, "EVP_MD_CTX_new"), l.bind(c->EVP_MD_CTX_free, "EVP_MD_CTX_free"),
                 l.bind(c->EVP_DigestInit_ex, "EVP_DigestInit_ex"), l.bind(c->EVP_DigestUpdate, "EVP_DigestUpdate"),
                 l.bind(c->EVP_DigestFinal_ex, "EVP_DigestFinal_ex"),
                 l.bind(c->EVP_PKEY_new_raw_public_key, "EVP_PKEY_new_raw_public_key"),
                 l.bind(c->EVP_PKEY_free, "EVP_PKEY_free"), l.bind(c->EVP_DigestVerifyInit, "EVP_DigestVerifyInit"),
                 l.bind(c->EVP_DigestVerify, "EVP_DigestVerify"), l.bind(c->ERR_get_error, "ERR_get_error"),
                 l.bind(c->ERR_clear_error, "ERR_clear_error"),
                 l.bind(c->ERR_error_string_n, "ERR_error_string_n")})
    if (!r) return std::unexpected(std::move(r.error()));
  // Goes through a pointer bound just above, so it must stay after the loop.
  c->sha256 = c->EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!c->sha256) return std::unexpected(rt::LibraryError{fmt::format("{} 未提供 SHA-256: {}", soname, c->error_text())});
  return c;
}

CryptoLibrary::~CryptoLibrary() {
  // Still null when load gave up before the fetch, and EVP_MD_free may be unbound then.
  if (sha256) EVP_MD_free(sha256);
}

std::string CryptoLibrary::error_text() const {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace dravik::packs
