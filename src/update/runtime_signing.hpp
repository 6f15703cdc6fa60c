// What an update manifest's signature covers and how it is checked: the canonical JSON
// form, a strict Base64 decoder, Ed25519 verification, and the shell's built-in key and
// fingerprint.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dravik::update {

using Ed25519PublicKey = std::array<uint8_t, 32>;

// Letters, digits and "-._~" stay; every other byte becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// The exact bytes a signature covers: compact, object members sorted by the UTF-8 bytes
// of their keys at every depth, integers that fit 64 bits in plain decimal, other numbers
// as the shortest double that reads back (a whole double keeps ".0").
std::string canonical_json_string(std::string_view text);
std::string canonical_json(const nlohmann::json& value);

// Standard-alphabet Base64 with "=" padding required and canonical (the unused low bits
// of the last symbol zero). The error describes the first fault.
std::expected<std::vector<uint8_t>, std::string> base64_decode_strict(std::string_view text);

// Ed25519 (RFC 8032) over message, through libcrypto loaded for the check. Errors: "key:
// ..." for a key the verifier rejects, "signature error" for a signature of the wrong
// length or one that does not verify, the loader's text when libcrypto can't be loaded.
enum class VerifyFault { Key, Length, Mismatch, Library };
struct VerifyError {
  VerifyFault fault;
  std::string text;
};
std::expected<void, VerifyError> ed25519_verify(const Ed25519PublicKey& key, std::span<const uint8_t> message,
                                                std::span<const uint8_t> signature);
// The same with libcrypto loaded from `crypto_soname` (tests name one that does not exist).
std::expected<void, VerifyError> ed25519_verify(const Ed25519PublicKey& key, std::span<const uint8_t> message,
                                                std::span<const uint8_t> signature, const char* crypto_soname);

// The release signer's key built into this shell.
const Ed25519PublicKey& builtin_public_key();
// The built-in fingerprint when it is 64 lower-case hex digits, else "".
std::string shell_fingerprint();
// The fingerprint out of a fingerprint document ({"fingerprint": "<64 hex>"}), else "".
std::string fingerprint_from_document(std::string_view document);

// Non-empty, only ASCII letters, digits, "-", "." and "_".
bool is_safe_name(std::string_view s);

}  // namespace dravik::update
