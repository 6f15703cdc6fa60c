// verify_sha256 on a cached file against OpenSSL's own SHA-256 speed on memory.
// Usage: bench_packs_sha256 [rounds]; prints "project_MBps anchor_MBps" per round.
#include <openssl/evp.h>

#include <fstream>

#include "packs_common.hpp"
#include "packs/runtime_manifest.hpp"

using namespace packs_bench;

// Puts the same 256 MiB in memory and in a scratch file, then has interleave time both sides; each
// returns throughput, so higher is better.
int main(int argc, char** argv) {
  Scratch s;
  fs::path file = s.path() / "blob";
  constexpr size_t kSize = 256u << 20;
  std::string data(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The temporary stream closes when this statement ends, so the blob is flushed before it is
  // hashed below.
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  std::string want = dravik::packs::file_sha256_hex(file).value();  // also warms the page cache
  auto anchor = [&] {
    // Decimal megabytes over seconds: 268.4 MB hashed in 0.5 s gives about 537.
    return kSize / 1e6 / seconds_of([&] {
             unsigned char md[32];
             unsigned int n = 0;
             EVP_MD_CTX* c = EVP_MD_CTX_new();
             EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
             // kSize is a multiple of the 1 MiB step, so 256 updates cover it with no short tail.
             for (size_t off = 0; off < kSize; off += 1 << 20) EVP_DigestUpdate(c, data.data() + off, 1 << 20);
             EVP_DigestFinal_ex(c, md, &n);
             EVP_MD_CTX_free(c);
           });
  };
  auto project = [&] {
    return kSize / 1e6 / seconds_of([&] {
             // Throwing here ends the run before this round's figures are printed.
             if (!dravik::packs::verify_sha256(file, want)) throw std::runtime_error("digest");
           });
  };
  interleave(rounds_arg(argc, argv, 1, 5), project, anchor);
  return 0;
}
