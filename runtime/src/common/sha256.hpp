// SHA-256 of bytes in memory, in plain C++ (no library): for small texts such as a
// record's own digest or a configuration's fingerprint. Large files go through libcrypto.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace dravik::rt {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view bytes);
// A digest as 64 lower-case hex digits.
std::string sha256_hex(const unsigned char (&md)[32]);
std::string sha256_hex(const Sha256Digest& md);
// sha256_hex(sha256(bytes)).
std::string sha256_text(std::string_view bytes);

}  // namespace dravik::rt
