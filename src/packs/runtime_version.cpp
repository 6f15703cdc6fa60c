/*
 * Orders version texts that need not be well formed. Each text is split into a list of numbers and
 * an optional tag; the numbers decide first, and the tags count only when the numbers tie. One
 * helper reads digits for both, but a piece it refuses becomes 0 in the core and is compared as
 * text in a tag.
 */
#include "packs/runtime_version.hpp"

#include <algorithm>

namespace dravik::packs {
namespace {

// An optional "+" then decimal digits that fit 64 bits.
std::optional<uint64_t> numeric_piece(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: 18446744073709551615 still passes, while the
    // same digits ending in 6 are refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t p = s.find('.');
    // When no dot is left, p is npos and substr takes the whole rest, so even an empty text yields
    // one (empty) piece.
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

std::strong_ordering compare_tags(std::string_view a, std::string_view b) {
  auto ia = split_dots(a), ib = split_dots(b);
  size_t n = std::min(ia.size(), ib.size());
  for (size_t i = 0; i < n; ++i) {
    auto na = numeric_piece(ia[i]), nb = numeric_piece(ib[i]);
    if (na && nb) {
      if (*na != *nb) return *na <=> *nb;
    } else if (na) {
      return std::strong_ordering::less;
    } else if (nb) {
      return std::strong_ordering::greater;
    } else {
      int c = ia[i].compare(ib[i]);  // byte order: char_traits<char> compares as unsigned
      if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  // With all shared identifiers equal, the longer tag is higher: "beta" sorts below "beta.1".
  return ia.size() <=> ib.size();
}

}  // namespace

ParsedVersion parse_version(std::string_view text) {
  ParsedVersion v;
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::string_view core = text;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    // A text ending in its first dash gets an empty tag, not an absent one, and so still sorts
    // below the release.
    v.tag = std::string(text.substr(dash + 1));
  }
  for (auto piece : split_dots(core)) v.parts.push_back(numeric_piece(piece).value_or(0));
  return v;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  ParsedVersion pa = parse_version(a), pb = parse_version(b);
  size_t n = std::max(pa.parts.size(), pb.parts.size());
  // Missing pieces read as 0, so "v1.2" and "1.2.0" compare equal although the texts differ.
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < pa.parts.size() ? pa.parts[i] : 0;
    uint64_t y = i < pb.parts.size() ? pb.parts[i] : 0;
    if (x != y) return x <=> y;
  }
  if (!pa.tag && !pb.tag) return std::strong_ordering::equal;
  if (!pa.tag) return std::strong_ordering::greater;
  if (!pb.tag) return std::strong_ordering::less;
  return compare_tags(*pa.tag, *pb.tag);
}

}  // namespace dravik::packs
