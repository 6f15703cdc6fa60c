/*
 * Packs a launch request into one byte string for the keeper and unpacks it there. Integers are
 * copied in the machine's own byte order, and each string or list is preceded by its 32-bit size.
 * Encoding and decoding must visit the fields in the same order.
 */
#include "process/keeper_protocol.hpp"

#include <cerrno>
#include <cstring>

namespace dravik::rt::process::keeper {

namespace {
constexpr uint32_t kMagic = 0x4b4a5244;  // "DRJK"

void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void put_str(std::string& out, const std::string& s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

struct Reader {
  const std::string& b;
  size_t at = 0;
  bool u32(uint32_t& v) {
    if (b.size() - at < sizeof v) return false;
    std::memcpy(&v, b.data() + at, sizeof v);
    at += sizeof v;
    return true;
  }
  bool str(std::string& s) {
    uint32_t n = 0;
    if (!u32(n) || b.size() - at < n) return false;
    s.assign(b.data() + at, n);
    at += n;
    // Calls such as execve take C strings and would cut this one short at a NUL.
    return s.find('\0') == std::string::npos;
  }
  bool list(std::vector<std::string>& v) {
    uint32_t n = 0;
    // An entry takes at least four bytes, so this bound refuses no valid list and keeps a corrupt
    // count from causing a huge resize.
    if (!u32(n) || n > b.size()) return false;
    v.resize(n);
    for (auto& s : v)
      if (!str(s)) return false;
    return true;
  }
};
}  // namespace

std::string encode_request(const Request& r) {
  std::string out;
  put_u32(out, kMagic);
  put_u32(out, r.rescan_ms);
  put_str(out, r.executable);
  put_str(out, r.cwd);
  put_u32(out, static_cast<uint32_t>(r.argv.size()));
  for (auto& a : r.argv) put_str(out, a);
  put_u32(out, static_cast<uint32_t>(r.env.size()));
  for (auto& e : r.env) put_str(out, e);
  return out;
}

std::expected<Request, int> decode_request(const std::string& bytes) {
  Reader rd{bytes};
  Request r;
  uint32_t magic = 0;
  if (!rd.u32(magic) || magic != kMagic || !rd.u32(r.rescan_ms) || !rd.str(r.executable) || !rd.str(r.cwd) ||
      !rd.list(r.argv) || !rd.list(r.env) || rd.at != bytes.size() || r.argv.empty())
    return std::unexpected(EINVAL);
  return r;
}

}  // namespace dravik::rt::process::keeper
