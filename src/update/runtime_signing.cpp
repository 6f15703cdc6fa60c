/*
 * Provides the pieces that verify_update_manifest puts together to check a signed manifest. The
 * parsed document, without its signature member, is turned into one fixed byte form by
 * canonical_json; the signature text is decoded by base64_decode_strict; ed25519_verify then
 * compares the two under a public key. Signer and checker must produce identical bytes, so a
 * change to the canonical form makes existing signatures fail. The fingerprint and name helpers
 * serve the later choice between update tracks and the checks on manifest fields.
 */
#include "update/runtime_signing.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "common/json_limits.hpp"
#include "common/json_text.hpp"
#include "packs/crypto_library.hpp"
#include "packs/runtime_manifest.hpp"

namespace dravik::update {

// extern is needed here: a const at namespace scope otherwise has internal linkage and couldn't
// refer to a definition in another source file.
extern const std::array<uint8_t, 32> kUpdatePublicKey;
extern const std::string_view kShellFingerprintDocument;

using nlohmann::json;

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Reading the bytes as unsigned keeps c >> 4 within 0 to 15 for bytes from 0x80 up. A space
  // (0x20) gives "%20"; a two-byte UTF-8 character gives two such groups.
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// The value's depth is bounded by the reader that made it.
void append_value(std::string& out, const json& v) {
  // Nested values are appended to the same string by recursion, with no white space anywhere,
  // since each extra byte would change what the signature covers.
  switch (v.type()) {
    case json::value_t::object: {
      // The reader's map already orders keys by their bytes (char_traits compares as
      // unsigned char); sorting again keeps this true for values built any other way.
      std::vector<const json::object_t::value_type*> members;
      members.reserve(v.size());
      for (const auto& m : v.get_ref<const json::object_t&>()) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (auto* m : members) {
        if (!first) out += ',';
        first = false;
        rt::append_json_string(out, m->first);
        out += ':';
        append_value(out, m->second);
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append_value(out, e);
      }
      out += ']';
      break;
    }
    case json::value_t::string:
      rt::append_json_string(out, v.get_ref<const std::string&>());
      break;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    // Signed and unsigned integers are kept apart so that a value beyond the signed range, such as
    // 18446744073709551615, is printed exactly.
    case json::value_t::number_integer:
      out += fmt::format("{}", v.get<int64_t>());
      break;
    case json::value_t::number_unsigned:
      out += fmt::format("{}", v.get<uint64_t>());
      break;
    case json::value_t::number_float:
      out += v.dump();
      break;  // shortest round trip, ".0" kept
    default:
      out += "null";
      break;
  }
}

// Gives the 6-bit value of a symbol, or -1 for anything outside the alphabet. "=" is also -1, so
// padding anywhere but at the end is refused as an invalid symbol.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string canonical_json_string(std::string_view text) {
  std::string out;
  rt::append_json_string(out, text);
  return out;
}

std::string canonical_json(const json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::expected<std::vector<uint8_t>, std::string> base64_decode_strict(std::string_view s) {
  if (s.size() % 4 != 0)
    return std::unexpected(fmt::format("length {} is not a multiple of 4 (padding is required)", s.size()));
  size_t pad = 0;
  // At most two "=" are taken as padding. In "====" the first two remain in the body and fail at
  // offset 0.
  if (!s.empty() && s.back() == '=') pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  uint32_t acc = 0;
  size_t body = s.size() - pad;
  for (size_t i = 0; i < body; ++i) {
    int v = b64_value(static_cast<unsigned char>(s[i]));
    if (v < 0)
      return std::unexpected(fmt::format("invalid symbol 0x{:02x} at offset {}", static_cast<uint8_t>(s[i]), i));
    // Four symbols collect 24 bits, which leave as three bytes, high byte first; acc then restarts
    // at zero for the next group.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
    }
  }
  // Two symbols hold 12 bits, 8 of them data. "TQ==" gives 19 * 64 + 16 = 1232: the low four bits
  // are zero and 1232 >> 4 is 77, "M". Refusing non-zero leftovers leaves one accepted spelling
  // per byte sequence.
  if (pad == 2) {
    if (acc & 0xF) return std::unexpected(fmt::format("non-zero unused bits in the symbol at offset {}", body - 1));
    out.push_back(static_cast<uint8_t>(acc >> 4));
  } else if (pad == 1) {
    // Three symbols hold 18 bits, 16 of them data. "TWE=" gives 79236: the low two bits are zero,
    // and the shifts by 10 and 2 yield 77 and 97, "Ma".
    if (acc & 0x3) return std::unexpected(fmt::format("non-zero unused bits in the symbol at offset {}", body - 1));
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
  }
  return out;
}

std::expected<void, VerifyError> ed25519_verify(const Ed25519PublicKey& key, std::span<const uint8_t> message,
                                                std::span<const uint8_t> signature) {
  return ed25519_verify(key, message, signature, packs::kCryptoSoname);
}

std::expected<void, VerifyError> ed25519_verify(const Ed25519PublicKey& key, std::span<const uint8_t> message,
                                                std::span<const uint8_t> signature, const char* crypto_soname) {
  auto loaded = packs::CryptoLibrary::load(crypto_soname);
  if (!loaded) return std::unexpected(VerifyError{VerifyFault::Library, std::move(loaded.error().text)});
  const packs::CryptoLibrary& c = **loaded;
  // The handles free themselves through functions taken from the loaded library. loaded is
  // declared first and therefore destroyed after both of them.
  std::unique_ptr<EVP_PKEY, decltype(c.EVP_PKEY_free)> pkey(
      c.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), c.EVP_PKEY_free);
  if (!pkey) return std::unexpected(VerifyError{VerifyFault::Key, c.error_text()});
  // Checked only after the key was accepted. verify_update_manifest relies on this order: it
  // passes an empty signature and gets Key for a bad key, Length for a good one.
  if (signature.size() != 64) return std::unexpected(VerifyError{VerifyFault::Length, "signature error"});
  std::unique_ptr<EVP_MD_CTX, decltype(c.EVP_MD_CTX_free)> ctx(c.EVP_MD_CTX_new(), c.EVP_MD_CTX_free);
  // Ed25519 hashes internally, so no digest is named here and the message goes through the
  // one-shot EVP_DigestVerify.
  if (!ctx || c.EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return std::unexpected(VerifyError{VerifyFault::Key, c.error_text()});
  int rc = c.EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
  // A failed check can leave entries in libcrypto's per-thread error queue; they are dropped so
  // that they don't surface in a later, unrelated error text.
  c.ERR_clear_error();
  // Only 1 means verified; zero and negative results both end as Mismatch.
  if (rc != 1) return std::unexpected(VerifyError{VerifyFault::Mismatch, "signature error"});
  return {};
}

const Ed25519PublicKey& builtin_public_key() { return kUpdatePublicKey; }

// Each fault, from unparsable text to a value that is not 64 hex digits, gives "".
// decide_update_track treats an empty fingerprint as no match, so the outcome is then never the
// Runtime track.
std::string fingerprint_from_document(std::string_view document) {
  auto v = rt::parse_json_bounded(document);
  if (!v || !v->is_object()) return {};
  auto it = v->find("fingerprint");
  if (it == v->end() || !it->is_string()) return {};
  std::string fp = it->get<std::string>();
  return packs::is_hex64(fp) ? fp : std::string();
}

std::string shell_fingerprint() { return fingerprint_from_document(kShellFingerprintDocument); }

// A single byte outside the set refuses the whole name, so slashes, spaces and non-ASCII text
// don't pass.
bool is_safe_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

}  // namespace dravik::update
