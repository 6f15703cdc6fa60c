// verify_sha256 on a cached file against OpenSSL's own SHA-256 speed on memory.
#include <openssl/evp.h>

#include <fstream>

#include "packs_common.hpp"
#include "packs/runtime_manifest.hpp"

using namespace packs_bench;

int main() {
  Scratch s;
  fs::path file = s.path() / "blob";
  constexpr size_t kSize = 256u << 20;
  std::string data(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  std::string want = dravik::packs::file_sha256_hex(file).value();  // also warms the page cache
  auto none = [] {};
  double anchor = median_seconds(5, none, [&] {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    for (size_t off = 0; off < kSize; off += 1 << 20) EVP_DigestUpdate(c, data.data() + off, 1 << 20);
    EVP_DigestFinal_ex(c, md, &n);
    EVP_MD_CTX_free(c);
  });
  double ours = median_seconds(5, none, [&] {
    if (!dravik::packs::verify_sha256(file, want)) throw std::runtime_error("digest");
  });
  std::printf("%-22s ours %.0f MB/s  openssl %.0f MB/s  ratio %.3f (target >= 0.9)\n", "sha256 throughput",
              kSize / ours / 1e6, kSize / anchor / 1e6, anchor / ours);
  return 0;
}
