/*
 * Decides which app and node packs the shell runs from, installs those that are missing and
 * removes old ones. The embedded build manifest gives the default specs, and a readable pointer in
 * the runtime folder overrides their folders. prepare_runtime_in drives the order: claim the
 * folder, drop an outdated pointer, repair or install packs, fall back a generation if that fails,
 * then prune. A pack is ready when its marker, its key files and any listed digests agree.
 * Deletion depends on an owner marker file, and a flock on a pack's entry script shows that it is
 * in use.
 */
#include "packs/runtime_dirs.hpp"
#include "packs/runtime_lock.hpp"
#include "packs/runtime_manifest.hpp"
#include "packs/runtime_prepare.hpp"
#include "packs/runtime_progress.hpp"
#include "packs/runtime_timings.hpp"
#include "common/io.hpp"
#include "common/json_limits.hpp"
#include "packs/runtime_digest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <mirel/paths.hpp>

#include "packs/runtime_download.hpp"
#include "packs/runtime_pointer.hpp"
#include "packs/runtime_version.hpp"
#include "app/context.hpp"
#include "app/shell_log.hpp"
#include "common/utf8.hpp"
#include "packs/runtime_fs.hpp"

#ifndef DRAVIK_NO_MANIFEST
namespace dravik {
// A const at namespace scope has internal linkage by default; the explicit extern lets this name
// refer to a definition in another translation unit.
extern const std::string_view kBuildManifestText;
}
#endif

namespace dravik::packs {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Folders and engine paths

std::expected<fs::path, std::string> runtime_dir() {
  // The override is taken as it stands, with nothing appended and no test that it exists; only the
  // default place gets "runtime" added below the local data folder.
  if (auto v = mirel::paths::env_text("DRAVIK_RUNTIME_DIR")) return fs::path(*v);
  auto local = mirel::paths::local_data_dir(kIdentifier);
  if (!local) return std::unexpected(fmt::format("解析本机数据目录失败: {}", local.error()));
  return *local / "runtime";
}

std::expected<fs::path, std::string> app_data_dir() {
  auto roaming = mirel::paths::roaming_data_dir(kIdentifier);
  if (!roaming) return std::unexpected(fmt::format("解析应用数据目录失败: {}", roaming.error()));
  return *roaming;
}

namespace {
// Manifest and pointer are read anew at each call, so a path asked for after a pointer change
// follows the new pointer. The folder itself is not checked here.
std::expected<fs::path, std::string> active_pack_dir(std::string_view kind) {
  auto rd = runtime_dir();
  if (!rd) return rd;
  auto packs = active_packs(*rd);
  if (!packs) return std::unexpected(packs.error());
  for (const auto& s : *packs)
    if (s.kind == kind) return *rd / s.dir;
  return std::unexpected(fmt::format("运行时缺少 {} 包", kind));  // unreachable: both kinds are always listed
}
}  // namespace

std::expected<fs::path, std::string> app_runtime_dir() { return active_pack_dir("app"); }

std::expected<fs::path, std::string> hooks_path() {
  auto d = app_runtime_dir();
  if (!d) return d;
  return *d / "electron-shim" / "register-hooks.mjs";
}

std::expected<fs::path, std::string> node_exe_path() {
  // The override wins over the pack and is returned without a look at the disk; only the pack's
  // own node.exe is tested for existence below.
  if (auto v = mirel::paths::env_text("DRAVIK_NODE")) return fs::path(*v);
  auto d = active_pack_dir("node");
  if (!d) return d;
  fs::path exe = *d / "node.exe";
  if (!path_exists(exe)) return std::unexpected(fmt::format("运行时缺少 Node: {}", exe.string()));
  return exe;
}

fs::path engine_entry_script(const fs::path& pack_dir) { return pack_dir / "dravik" / "dist" / "main" / "index.js"; }

// Tests existence only, not content, which keeps it a cheap step before the digests. Any kind
// other than "node" is judged as an app pack.
bool pack_files_present(const fs::path& dir, std::string_view kind) {
  if (kind == "node") return path_exists(dir / "node.exe");
  return path_exists(engine_entry_script(dir)) && path_exists(dir / "electron-shim" / "register-hooks.mjs");
}

// ---------------------------------------------------------------------------------------
// Text helpers

namespace {

// Decodes one code point at s[i]; invalid bytes count as one non-space unit.
uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  // The lead byte gives the sequence length: 0xE3 fits the three-byte mask, so n is 3, while a
  // stray continuation byte such as 0x80 fits none and n is 0.
  int n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // Each failure leaves len at 1, so the caller steps over one byte and tries again at the next. A
  // sequence cut off by the end of the text lands here as well.
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  // The shift keeps the lead byte's payload bits. For E3 80 80, n is 3 and the mask 0x0F, so cp
  // goes 0x3, 0xC0, 0x3000, the ideographic space.
  uint32_t cp = c & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (cc & 0x3F);
  }
  len = static_cast<size_t>(n);
  return cp;
}

}  // namespace

// Upper-case digits are refused. expected_digest lowers the case before asking, whereas the
// manifest checks ask directly and so accept lower case only.
bool is_hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Cuts out the first run of non-space text: "ab12  pack.tar.xz" gives "ab12", and blank text gives
// an empty view. The result points into the argument, so it must not outlive it.
std::string_view first_token(std::string_view s) {
  size_t i = 0, len = 0;
  while (i < s.size() && rt::is_unicode_space(decode_at(s, i, len))) i += len;
  size_t start = i;
  while (i < s.size() && !rt::is_unicode_space(decode_at(s, i, len))) i += len;
  return s.substr(start, i - start);
}

// ---------------------------------------------------------------------------------------
// Digests

namespace {

// Reads the file 1 MiB at a time; `consume` gets each piece. Large files are read on a
// helper thread one piece ahead, so reading and hashing overlap. 0 or the read errno.
int read_pieces(int fd, uint64_t size, const std::function<void(const unsigned char*, size_t)>& consume) {
  // Splits the read result in two: got holds the byte count, with 0 taken as the end of the file,
  // and the return value is the errno or 0.
  auto read_piece = [fd](unsigned char* buf, ssize_t& got) -> int {
    auto n = rt::read_some(fd, std::as_writable_bytes(std::span(buf, kDigestPiece)));
    got = n ? static_cast<ssize_t>(*n) : -1;
    return n ? 0 : n.error().value();
  };
  // The size only picks the strategy: under 8 pieces, that is 8 MiB, one buffer on this thread
  // does. Both ways read until a read gives 0 bytes, so a wrong size doesn't shorten the digest.
  if (size < 8 * kDigestPiece) {
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kDigestPiece]);
    for (;;) {
      ssize_t n;
      if (int e = read_piece(buf.get(), n)) return e;
      if (n == 0) return 0;
      consume(buf.get(), static_cast<size_t>(n));
    }
  }
  // The buffers form a ring: piece k goes to slot k % 3, so piece 4 reuses slot 1, after piece 1
  // has been consumed.
  constexpr int kSlots = 3;
  std::unique_ptr<unsigned char[]> bufs(new unsigned char[kSlots * kDigestPiece]);
  ssize_t lens[kSlots];
  int errs[kSlots] = {0};
  std::mutex m;
  std::condition_variable cv;
  // m guards both counters and stop, but not the bytes: a slot belongs to the reader until filled
  // passes its piece, then to the consumer until used does.
  uint64_t filled = 0, used = 0;  // pieces produced / consumed
  bool stop = false;
  std::thread reader([&] {
    for (uint64_t k = 0;; ++k) {
      {
        std::unique_lock g(m);
        // Blocks while all three slots hold unconsumed pieces. With used at 0, pieces 0, 1 and 2
        // go ahead and piece 3 waits for used to reach 1.
        cv.wait(g, [&] { return stop || k - used < kSlots; });
        if (stop) return;
      }
      int slot = static_cast<int>(k % kSlots);
      ssize_t n;
      int e = read_piece(bufs.get() + slot * kDigestPiece, n);
      std::lock_guard g(m);
      // Length and errno are stored before filled grows, under the same lock, so a consumer that
      // sees filled > k sees this slot's values too.
      lens[slot] = e ? 0 : n;
      errs[slot] = e;
      ++filled;
      cv.notify_all();
      // The last slot, with an error or a zero length, is published before the thread leaves;
      // without that end mark the consumer would wait forever.
      if (e || n == 0) return;
    }
  });
  int result = 0;
  for (uint64_t k = 0;; ++k) {
    int slot = static_cast<int>(k % kSlots);
    {
      std::unique_lock g(m);
      cv.wait(g, [&] { return filled > k; });
    }
    // Needs no lock: the wait above saw the slot filled, and the reader can't reuse it before used
    // grows. At a plain end of file the errno is 0, so the result is too.
    if (errs[slot] || lens[slot] == 0) {
      result = errs[slot];
      break;
    }
    consume(bufs.get() + slot * kDigestPiece, static_cast<size_t>(lens[slot]));
    std::lock_guard g(m);
    // Counted only after consume has returned; any earlier and the reader could overwrite a piece
    // that is still being hashed.
    ++used;
    cv.notify_all();
  }
  {
    std::lock_guard g(m);
    stop = true;
    cv.notify_all();
  }
  // The reader holds this frame's locals by reference, so it must have ended before they go out of
  // scope.
  reader.join();
  return result;
}

}  // namespace

std::expected<std::string, std::string> file_sha256_hex(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("打开待校验文件失败: {}", io_error_text(errno)));
  struct stat st;
  // A failed fstat gives size 0, which merely selects the single-buffer way in read_pieces; the
  // file is still read to its end.
  uint64_t size = ::fstat(fd.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  int e = read_pieces(fd.get(), size, [&](const unsigned char* p, size_t n) { EVP_DigestUpdate(ctx.get(), p, n); });
  if (e) return std::unexpected(fmt::format("读取待校验文件失败: {}", io_error_text(e)));
  unsigned char md[32];
  unsigned int mdlen = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &mdlen);
  return sha256_hex(md);
}

// Accepts the text of a digest file, not just a bare digest: the first token is taken and A to F
// are lowered before the shape test. Anything but 64 hex digits then gives nothing.
std::optional<std::string> expected_digest(std::string_view expected) {
  std::string want(first_token(expected));
  for (char& c : want)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!is_hex64(want)) return std::nullopt;
  return want;
}

std::expected<void, std::string> verify_sha256(const fs::path& file, std::string_view expected) {
  // The expected text is judged before the file is opened, so a malformed one costs no reading and
  // gets its own error, apart from a mismatch.
  auto token = expected_digest(expected);
  if (!token) return std::unexpected(std::string("sha256 文件内容不合法"));
  const std::string& want = *token;
  auto got = file_sha256_hex(file);
  if (!got) return std::unexpected(got.error());
  if (*got != want) return std::unexpected(fmt::format("sha256 不匹配(期望 {},实际 {})", want, *got));
  return {};
}

// ---------------------------------------------------------------------------------------
// Build manifest

std::string_view embedded_manifest_text() {
#ifdef DRAVIK_NO_MANIFEST
  // An empty text stands for "no manifest": embedded_build_manifest then gives an empty optional,
  // and specs_from_manifest falls back to its fixed names.
  return {};
#else
  return kBuildManifestText;
#endif
}

// Reduces a check path to plain relative names, as the result is joined to a pack folder.
// "a//b/./c" becomes "a/b/c", while "/x", "./x", "C:x", names with a backslash and any path with
// ".." are refused; ".." is never resolved, even where it would stay inside.
std::optional<std::string> normalized_check_path(std::string_view p) {
  if (p.empty() || p.find('\\') != std::string_view::npos) return std::nullopt;
  if (p.front() == '/') return std::nullopt;  // a root
  // A drive prefix ("C:...") is not a plain name either.
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return std::nullopt;
  std::string out;
  bool first = true;
  size_t i = 0;
  // The bound includes p.size() because a trailing slash leaves i exactly there: "a/" yields "a",
  // then an empty part that is skipped, then i is 3 and the loop ends.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    if (part == ".") {
      if (first) return std::nullopt;  // a leading "."
      continue;
    }
    if (part == "..") return std::nullopt;
    first = false;
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

// Notes duplicated members of the records the reader knows, as the record reader would.
struct DuplicateWatch {
  // One frame for each object still open; seen collects the known keys met so far in that object
  // alone, so "name" may occur once in each pack.
  struct Frame {
    bool is_pack;
    bool is_top;
    std::set<std::string> seen;
  };
  std::vector<Frame> stack;
  // The parser reports a key before its value, so when an object starts this still names the
  // member it belongs to.
  std::string last_key;
  std::optional<std::string> duplicate;

  bool operator()(int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start: {
        bool top = stack.empty();
        // A pack is an object directly below the top one under "app" or "node". A deeper one, such
        // as "checks", is neither top nor pack, so repeated keys in it are not reported.
        bool pack = stack.size() == 1 && stack.back().is_top && (last_key == "app" || last_key == "node");
        stack.push_back({pack, top, {}});
        break;
      }
      case json::parse_event_t::object_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key: {
        last_key = parsed.get<std::string>();
        if (stack.empty() || duplicate) break;
        static const std::set<std::string> top_fields{"schema", "version", "buildId", "app", "node"};
        static const std::set<std::string> pack_fields{"name", "sha256", "checks", "buildId"};
        Frame& f = stack.back();
        bool known = (f.is_top && top_fields.count(last_key)) || (f.is_pack && pack_fields.count(last_key));
        // insert reports whether the key was new. Unknown members may repeat, and the early break
        // above makes the first duplicate found the one that is kept.
        if (known && !f.seen.insert(last_key).second) duplicate = last_key;
        break;
      }
      default:
        break;
    }
    // True keeps every parsed value; false would make the parser discard it from the result.
    return true;
  }
};

std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string:
      // The replace handler stops dump from throwing on a string that isn't valid UTF-8, which the
      // default strict handler would do while an error is being worded.
      return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return fmt::format("number {}", v.dump());
  }
}

// A member that is present but null counts as a wrong type, not as missing, so the two errors stay
// distinct.
std::expected<std::string, std::string> req_string(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", type_name(*it)));
  return it->get<std::string>();
}

// Stops at the first bad field and looks at types only; the shape of digests and paths is left to
// pack_fields_valid, after the whole manifest has been read.
std::expected<Pack, std::string> read_pack(const json& v) {
  if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct Pack", type_name(v)));
  Pack p;
  auto name = req_string(v, "name");
  if (!name) return std::unexpected(name.error());
  p.name = *name;
  auto sha = req_string(v, "sha256");
  if (!sha) return std::unexpected(sha.error());
  p.sha256 = *sha;
  auto ch = v.find("checks");
  if (ch == v.end()) return std::unexpected(std::string("missing field `checks`"));
  if (!ch->is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a map", type_name(*ch)));
  for (auto it = ch->begin(); it != ch->end(); ++it) {
    if (!it.value().is_string())
      return std::unexpected(fmt::format("invalid type: {}, expected a string", type_name(it.value())));
    p.checks[it.key()] = it.value().get<std::string>();
  }
  // Optional at this level, with an explicit null read as absent. parse_build_manifest still
  // demands it of the node pack.
  if (auto b = v.find("buildId"); b != v.end() && !b->is_null()) {
    if (!b->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", type_name(*b)));
    p.buildId = b->get<std::string>();
  }
  return p;
}

std::expected<BuildManifest, std::string> read_manifest(std::string_view text) {
  DuplicateWatch watch;
  json v;
  // Measured on the raw text, so input nested too deeply is refused before the parser builds
  // anything from it.
  if (rt::json_nesting_depth(text, rt::kJsonMaxDepth) > rt::kJsonMaxDepth)
    return std::unexpected(rt::JsonLimitError{rt::json_limit_error::TooDeep{rt::kJsonMaxDepth}}.display());
  try {
    // The parser takes its callback by value; std::ref makes it work on this watch, as a copy
    // would keep the duplicate it found to itself.
    v = json::parse(text, std::ref(watch));
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Of two equal keys the parsed object keeps just one, so a duplicate can't be seen in v any more
  // and has to come from the callback.
  if (watch.duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *watch.duplicate));
  if (!v.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct BuildManifest", type_name(v)));
  // Presence is settled first because operator[] on this non-const object would insert a null for
  // an absent key, and the error would then speak of a wrong type.
  for (const char* k : {"schema", "version", "buildId", "app", "node"})
    if (!v.contains(k)) return std::unexpected(fmt::format("missing field `{}`", k));
  BuildManifest m;
  const json& sc = v["schema"];
  // The range is tested at 64 bits before the cast: 4294967296 would otherwise become 0. Negative
  // and fractional numbers already fail is_number_unsigned.
  if (!sc.is_number_unsigned() || sc.get<uint64_t>() > UINT32_MAX)
    return std::unexpected(fmt::format("invalid value: {}, expected u32", type_name(sc)));
  m.schema = static_cast<uint32_t>(sc.get<uint64_t>());
  auto ver = req_string(v, "version");
  if (!ver) return std::unexpected(ver.error());
  m.version = *ver;
  auto bid = req_string(v, "buildId");
  if (!bid) return std::unexpected(bid.error());
  m.buildId = *bid;
  auto app = read_pack(v["app"]);
  if (!app) return std::unexpected(app.error());
  m.app = std::move(*app);
  auto node = read_pack(v["node"]);
  if (!node) return std::unexpected(node.error());
  m.node = std::move(*node);
  return m;
}

// Checks the values that go into file names and comparisons. An empty check list is refused
// because verify_pack_checks passes one without looking at a file.
bool pack_fields_valid(const Pack& p) {
  if (!is_hex64(p.sha256)) return false;
  if (p.name.find('/') != std::string::npos || p.name.find('\\') != std::string::npos) return false;
  if (p.checks.empty()) return false;
  for (const auto& [path, digest] : p.checks)
    if (!normalized_check_path(path) || !is_hex64(digest)) return false;
  return true;
}

}  // namespace

std::expected<BuildManifest, std::string> parse_build_manifest(std::string_view text) {
  auto r = read_manifest(text);
  if (!r) return std::unexpected(fmt::format("运行时构建清单解析失败: {}", r.error()));
  const BuildManifest& m = *r;
  // The archive name carries the digest, so name and sha256 have to agree. For the app the whole
  // name is fixed; the node name is held at both ends only, leaving its version free.
  std::string app_name = fmt::format("runtime-app-{}-{}-win-x64.tar.xz", kRuntimeShellVersion, m.app.sha256);
  std::string node_suffix = fmt::format("-{}-win-x64.tar.xz", m.node.sha256);
  // The order of the tests matters: the node pack's optional buildId is tested before it is
  // dereferenced, and the comparison with node.exe further down relies on this check having
  // passed.
  bool identity = m.schema == 2 && m.version == kRuntimeShellVersion && is_hex64(m.buildId) && m.node.buildId &&
                  is_hex64(*m.node.buildId) && m.app.name == app_name && m.node.name.starts_with("runtime-node-v") &&
                  m.node.name.ends_with(node_suffix);
  if (!identity) return std::unexpected(std::string("运行时构建身份/版本不匹配，请使用完整的同构建安装包"));
  if (!pack_fields_valid(m.app) || !pack_fields_valid(m.node))
    return std::unexpected(std::string("运行时构建清单校验字段不合法"));
  // The first two are the scripts pack_files_present looks for; demanding them in the list means
  // their content is verified too, not just their presence.
  for (const char* f : {"dravik/dist/main/index.js", "electron-shim/register-hooks.mjs", "runtime-build.json"})
    if (!m.app.checks.count(f)) return std::unexpected(fmt::format("运行时清单缺少关键文件: {}", f));
  auto ne = m.node.checks.find("node.exe");
  // The node pack's build id is the digest of its node.exe, so the folder that specs_from_manifest
  // names after that id is named after the executable's content.
  if (ne == m.node.checks.end() || ne->second.size() != 64 || ne->second != *m.node.buildId)
    return std::unexpected(std::string("Node 身份与文件指纹不匹配"));
  return r;
}

// Has three outcomes: a manifest, an empty optional when the build carries no text, and an error
// when there is text but it was refused.
std::expected<std::optional<BuildManifest>, std::string> embedded_build_manifest() {
  std::string_view text = embedded_manifest_text();
  if (text.empty()) return std::optional<BuildManifest>();
  auto m = parse_build_manifest(text);
  if (!m) return std::unexpected(m.error());
  return std::optional<BuildManifest>(std::move(*m));
}

std::vector<PackSpec> specs_from_manifest(const std::optional<BuildManifest>& m) {
  if (!m) {
    // Folder names are fixed here, so the marker, which differs from the folder name, is what
    // reveals a pack of another version in the same folder. With neither digest nor checks,
    // pack_ready goes by marker and key files alone.
    return {
        PackSpec{"runtime-node-v22.14.0-win-x64.tar.xz", "node", "node-v22.14.0", std::nullopt, "node", std::nullopt},
        PackSpec{fmt::format("runtime-app-{}-win-x64.tar.xz", kRuntimeShellVersion), "app",
                 fmt::format("app-{}", kRuntimeShellVersion), std::nullopt, "app", std::nullopt},
    };
  }
  // With a manifest, folder and marker are the same text built on the build id, so a new build
  // gets a folder of its own beside the old one instead of replacing it.
  std::string node_dir = fmt::format("node-{}", m->node.buildId.value_or(""));
  std::string app_dir = fmt::format("app-{}", m->buildId);
  return {
      PackSpec{m->node.name, node_dir, node_dir, m->node.sha256, "node", m->node.checks},
      PackSpec{m->app.name, app_dir, app_dir, m->app.sha256, "app", m->app.checks},
  };
}

std::expected<std::vector<PackSpec>, std::string> expected_packs() {
  auto m = embedded_build_manifest();
  if (!m) return std::unexpected(m.error());
  return specs_from_manifest(*m);
}

namespace {
// A pointer entry has no check list, so pack_ready judges such a pack by marker and key files. An
// empty sha256 turns into no expected digest rather than one that can't match.
PackSpec spec_from_entry(const PointerEntry& e, std::string kind) {
  std::optional<std::string> sha;
  if (!e.sha256.empty()) sha = e.sha256;
  return PackSpec{e.file, e.dir, e.dir, sha, std::move(kind), std::nullopt};
}
}  // namespace

std::expected<std::vector<PackSpec>, std::string> active_packs(const fs::path& rd) {
  auto specs = expected_packs();
  if (!specs) return specs;
  auto p = read_pointer(rd);
  // A pointer that can't be read leaves the build's own packs in force. One without active_node
  // overrides the app alone, so a new app can run on the build's node.
  if (!p) return specs;
  for (auto& s : *specs) {
    if (s.kind == "app") s = spec_from_entry(p->active_app, "app");
    else if (s.kind == "node" && p->active_node) s = spec_from_entry(*p->active_node, "node");
  }
  return specs;
}

bool verify_pack_checks(const fs::path& dir, const std::optional<PackChecks>& checks) {
  return verify_pack_checks(dir, checks, nullptr);
}

bool verify_pack_checks(const fs::path& dir, const std::optional<PackChecks>& checks, const WrittenDigests* written) {
  // With no checks there is nothing to refute, so the answer is true; callers that need more must
  // test the files themselves, as pack_ready does beforehand.
  if (!checks || checks->empty()) return true;
  struct Item {
    fs::path file;
    std::string want;
    uint64_t size = 0;
  };
  std::vector<Item> todo;
  todo.reserve(checks->size());
  for (const auto& [path, digest] : *checks) {
    // An unusable path or digest fails the whole pack; skipping the entry would pass a file nobody
    // had checked.
    auto rel = normalized_check_path(path);
    if (!rel) return false;
    auto want = expected_digest(digest);
    if (!want) return false;
    // A file whose bytes were digested as they were written needs no second reading.
    if (written) {
      if (auto it = written->find(*rel); it != written->end()) {
        // The lookup uses the normalized path, so the keys of written have to be in that form. A
        // mismatch ends the check before any file is opened.
        if (it->second != *want) return false;
        continue;
      }
    }
    todo.push_back(Item{dir / *rel, std::move(*want)});
  }
  // Every file is read and digested; the files are spread over threads, the largest
  // first, so no large file is left alone at the end.
  if (!parallel_all(todo.size(), [&](size_t i, PieceBuffer&) {
        struct stat st;
        if (::stat(todo[i].file.c_str(), &st) != 0) return false;
        todo[i].size = static_cast<uint64_t>(st.st_size);
        return true;
      }))
    return false;
  // Indexes are sorted, not the items: sizes 5, 90 and 20 give the order 1, 2, 0. Equal sizes keep
  // the order of the check list.
  std::vector<size_t> order(todo.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return todo[a].size > todo[b].size; });
  return parallel_all(order.size(), [&](size_t k, PieceBuffer& buf) {
    const Item& it = todo[order[k]];
    unsigned char* piece = buf.get();
    // Without a buffer nothing can be digested, so the check fails rather than letting the file
    // pass unread.
    if (!piece) return false;
    auto d = file_digest(it.file, piece);
    return d && *d == it.want;
  });
}

// Runs the cheap tests first: marker, key files, then the digests. A marker that is unreadable or
// not UTF-8 leaves the text empty. A pack that fails here is one install_missing_packs installs
// again.
bool pack_ready(const fs::path& rd, const PackSpec& spec) {
  fs::path dir = rd / spec.dir;
  std::string text;
  if (auto b = read_file_bytes(dir / ".ready"); b && rt::valid_utf8(*b)) text = std::move(*b);
  if (rt::trim_unicode_space(text) != spec.marker) return false;
  if (!pack_files_present(dir, spec.kind)) return false;
  return verify_pack_checks(dir, spec.checks);
}

// ---------------------------------------------------------------------------------------
// Progress

json progress_json(const RuntimeProgress& p) {
  // Lets a progress value name only its phase: ready_progress leaves the stage empty, so both come
  // out as "ready".
  std::string_view stage = p.stage.empty() ? p.phase : p.stage;
  return json{{"done", p.done},
              {"hint", p.hint},
              {"label", p.label},
              {"phase", std::string(p.phase)},
              {"stage", std::string(stage)},
              {"total", p.total}};
}

RuntimeProgress ready_progress() { return RuntimeProgress{"运行环境就绪，正在启动…", "", "ready", "", 0, 0}; }

void real_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// ---------------------------------------------------------------------------------------
// In-use probe

bool dir_in_use(const fs::path& pack_dir) {
  // The counterpart of PackInUseLock, which holds a shared flock on this same script: an exclusive
  // attempt fails as long as one holder is left, and LOCK_NB makes it answer at once instead of
  // waiting.
  fs::path probe = engine_entry_script(pack_dir);
  if (!path_exists(probe)) return false;
  UniqueFd fd(::open(probe.c_str(), O_RDONLY | O_CLOEXEC));
  // A script that is there but can't be opened counts as in use, so doubt keeps the folder from
  // being deleted.
  if (!fd) return true;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return true;
  return false;  // closing the descriptor drops the probe's own lock
}

std::optional<PackInUseLock> PackInUseLock::acquire(const fs::path& pack_dir) {
  UniqueFd fd(::open(engine_entry_script(pack_dir).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // Waits if need be, so the brief exclusive lock of a dir_in_use probe delays the caller instead
  // of failing it. Shared locks don't exclude each other, and this one lasts as long as the
  // returned object keeps the descriptor.
  if (::flock(fd.get(), LOCK_SH) != 0) return std::nullopt;
  return PackInUseLock(std::move(fd));
}

// ---------------------------------------------------------------------------------------
// Cleaners

namespace {

// Gathers all the names before returning, so a caller may delete entries while going through them.
// A folder that can't be opened gives an empty list, the same as an empty one.
std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// Trailing slashes go first, since the parent of "/a/b/" would otherwise be "/a/b" itself. "/"
// gives nothing, and a bare "rt" gives an empty path, which clean_runtime_leftovers turns into
// ".".
std::optional<fs::path> parent_of(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return std::nullopt;
  return fs::path(s).parent_path();
}

}  // namespace

namespace {

// lstat looks at the entry itself, so a link under a marker's name doesn't count as the marker,
// whatever it points to.
bool is_regular_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a folder's ".ready" (a plain file, not a link) holds this marker text.
bool carries_marker(const fs::path& dir, const std::string& marker) {
  if (!is_regular_no_follow(dir / ".ready")) return false;
  auto b = read_file_bytes(dir / ".ready");
  return b && rt::valid_utf8(*b) && rt::trim_unicode_space(*b) == marker;
}

// "app"/"node" (a build without a manifest) or "app-"/"node-" and a pointer-safe name.
bool pack_dir_shaped(std::string_view name) {
  if (name == "app" || name == "node") return true;
  return pointer_dir_valid(name) && name != "app-" && name != "node-";
}

// Offers each entry to qualifies as raw bytes and as lossy UTF-8; both callers demand that the two
// be equal, which leaves names with invalid bytes alone. A busy or failing folder is logged and
// passed over, and the count covers only those removed.
template <class Pred>
size_t remove_matching(const fs::path& dir, Pred qualifies, const char* busy_line, const char* fail_line,
                       const char* done_line) {
  size_t removed = 0;
  for (const auto& raw : list_names(dir)) {
    std::string name = mirel::paths::lossy_utf8(raw);
    if (!qualifies(raw, name)) continue;
    fs::path p = dir / raw;
    if (dir_in_use(p)) {
      // The callers' texts are run-time format strings, so their placeholders have to fit: one for
      // the path here and in the done line, two in the fail line, for path and error.
      console_line(fmt::runtime(busy_line), p.string());
      continue;
    }
    if (auto r = remove_tree(p); !r) {
      console_line(fmt::runtime(fail_line), p.string(), r.error());
    } else {
      console_line(fmt::runtime(done_line), p.string());
      ++removed;
    }
  }
  return removed;
}

}  // namespace

bool runtime_dir_owned(const fs::path& rd) { return is_regular_no_follow(rd / kRuntimeOwnerMarker); }

bool claim_runtime_dir(const fs::path& rd, bool created) {
  if (runtime_dir_owned(rd)) return true;
  // The default place is the shell's own even when an earlier shell made it unmarked; a
  // folder named through DRAVIK_RUNTIME_DIR is ours only when we made it or found it empty.
  auto local = mirel::paths::local_data_dir(kIdentifier);
  // Compares the paths as text after normalizing, so "/x/./runtime" equals "/x/runtime", but a
  // link leading to the default place does not count as that place.
  bool default_place = local && (*local / "runtime").lexically_normal() == rd.lexically_normal();
  bool adopt = created || default_place || list_names(rd).empty();
  if (!adopt) return false;
  int e = write_new_file(rd / kRuntimeOwnerMarker, "Dravik runtime folder: its packs are managed by the shell.\n");
  // A failed write is still a success if the marker exists by now, for example because another
  // process made it between the first test and this one.
  return e == 0 || runtime_dir_owned(rd);
}

bool is_shell_pack_dir(const fs::path& rd, std::string_view name) {
  for (std::string_view kind : {"app-", "node-"}) {
    if (!name.starts_with(kind)) continue;
    // A pack folder is its kind and a build id: nothing after the dash names no pack.
    std::string_view id = name.substr(kind.size());
    if (id.empty()) return false;
    // A 64-digit hex id is proof enough by name. Any other id also needs a plain .ready file
    // inside, so a folder called "app-notes" without one is not taken for a pack.
    if (is_hex64(id)) return true;
    return pointer_dir_valid(name) && is_regular_no_follow(rd / std::string(name) / ".ready");
  }
  return false;
}

bool is_shell_leftover_name(std::string_view name) {
  if (name.starts_with(".deleting")) return true;
  // 8 is the length of ".backup-", so ".backup-app-x" is judged by "app-x".
  if (name.starts_with(".backup-")) return pack_dir_shaped(name.substr(8));
  for (std::string_view kind : {".tmp-app", ".tmp-node"}) {
    if (!name.starts_with(kind)) continue;
    std::string_view rest = name.substr(kind.size());
    // Fits the two staging names install_missing_packs looks for: ".tmp-app" and, with a process
    // id, ".tmp-app-4711". ".tmp-app-old" and ".tmp-apple" are refused.
    return rest.empty() || (rest.front() == '-' && all_digits(rest.substr(1)));
  }
  return false;
}

// Only names absent from keep can go, so the caller has to list each folder that may still be run
// or fallen back to. A plain "app" or "node" folder lacks the dash and stays.
size_t prune_old_pack_dirs(const fs::path& rd, const std::vector<std::string>& keep) {
  if (!runtime_dir_owned(rd)) return 0;
  return remove_matching(
      rd,
      [&](const std::string& raw, const std::string& name) {
        if (!name.starts_with("app-") && !name.starts_with("node-")) return false;
        if (std::find(keep.begin(), keep.end(), name) != keep.end()) return false;
        return name == raw && is_shell_pack_dir(rd, name);
      },
      "[runtime] 旧目录仍被引用，本次跳过: {}", "[runtime] 清理旧目录失败（下次再试）{}: {}",
      "[runtime] 已清理旧目录: {}");
}

size_t remove_leftover_dirs(const fs::path& dir, const std::vector<std::string>& prefixes) {
  // In the parent of a runtime folder only a renamed runtime folder (it still carries the
  // owner marker) is the shell's; inside the runtime folder only the shell's own names.
  bool own_folder = runtime_dir_owned(dir);
  return remove_matching(
      dir,
      [&](const std::string& raw, const std::string& name) {
        // A prefix only narrows what this call may consider; the ownership rules below still have
        // to agree before an entry goes.
        auto it = std::find_if(prefixes.begin(), prefixes.end(),
                               [&](const std::string& pre) { return name.starts_with(pre); });
        if (it == prefixes.end() || name != raw) return false;
        if (it->starts_with("runtime.deleting")) return runtime_dir_owned(dir / raw);
        return own_folder && is_shell_leftover_name(name);
      },
      "[runtime] 待清目录仍被引用，本次跳过: {}", "[runtime] 清理遗留目录失败（下次再试）{}: {}",
      "[runtime] 已清理遗留目录: {}");
}

void clean_runtime_leftovers(const fs::path& rd) {
  if (!runtime_dir_owned(rd)) return;
  remove_leftover_dirs(rd, {".deleting", ".tmp-", ".backup-"});
  // The second sweep goes one level up: for "/data/runtime" it looks in "/data" for folders
  // starting with "runtime.deleting".
  if (auto parent = parent_of(rd))
    remove_leftover_dirs(parent->empty() ? fs::path(".") : *parent, {"runtime.deleting"});
}

// ---------------------------------------------------------------------------------------
// Preparation at start-up

namespace {

// Puts the missing packs of these specs in place: false when none was missing, true when
// they were installed, else the error of the pack that could not be.
std::expected<bool, std::string> install_missing_packs(const fs::path& rd, const std::vector<PackSpec>& specs,
                                                       const PrepareOptions& opts,
                                                       const std::function<void(const RuntimeProgress&)>& report) {
  // Repair what an interrupted install or update left behind. In a folder that is not the
  // shell's, a staging or backup folder is taken as ours only when it carries this pack's
  // ready marker: a folder of the user's under one of those names is never moved or removed.
  pid_t pid = ::getpid();
  bool owned = runtime_dir_owned(rd);
  for (const auto& s : specs) {
    fs::path dir = rd / s.dir;
    fs::path backup = rd / fmt::format(".backup-{}", s.dir);
    auto ours = [&](const fs::path& p) { return path_exists(p) && (owned || carries_marker(p, s.marker)); };
    // With the pack folder gone, candidates are tried in turn: this process's staging folder, the
    // plain one, then the backup. The renames' results aren't read, as pack_ready decides further
    // down. If the folder does exist, its backup is removed only once the pack is ready, so an old
    // copy isn't given up for a broken one.
    if (!path_exists(dir)) {
      fs::path own = rd / fmt::format(".tmp-{}-{}", s.kind, pid);
      fs::path plain = rd / fmt::format(".tmp-{}", s.kind);
      if (ours(own)) {
        rename_noreplace(own, dir);
      } else if (ours(plain) && !path_exists(dir)) {
        rename_noreplace(plain, dir);
      } else if (ours(backup)) {
        console_line("[runtime] {} 缺失,从备份回滚旧版", s.dir);
        rename_noreplace(backup, dir);
      }
    } else if (ours(backup) && pack_ready(rd, s)) {
      (void)remove_tree(backup);
    }
  }

  // Readiness is asked after the repair, so a pack just renamed into place isn't installed a
  // second time, while one that came back incomplete is.
  std::vector<PackSpec> missing;
  for (const auto& s : specs)
    if (!pack_ready(rd, s)) missing.push_back(s);
  if (missing.empty()) {
    // prepare_runtime_in returns at once on false and never reaches its own cleaning, so leftovers
    // have to be removed here.
    clean_runtime_leftovers(rd);
    return false;
  }
  report(RuntimeProgress{"正在准备运行环境…", "", "prepare", "prepare", 0, 0});

  // Both sources are settled once, before the loops, so each attempt for each missing pack uses
  // the same ones.
  std::string base_url = package_base_url(rd);
  std::optional<fs::path> offline = local_pack_dir(rd);

  for (const auto& s : missing) {
    std::string last_error;
    bool ok = false;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (attempt > 1) {
        // The wait grows by one step per failure: nothing before the first attempt, one step
        // before the second, two before the third. With a step of 2 seconds that makes 2 and 4.
        auto wait = opts.timings.retry_step * (attempt - 1);
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
        report(RuntimeProgress{fmt::format("下载失败，{} 秒后重试…", secs), last_error, "retry", "retry", 0, 0});
        if (opts.sleep) opts.sleep(wait);
      }
      auto r = install_pack(rd, s, base_url, offline, opts.sink, opts.timings);
      if (r) {
        ok = true;
        break;
      }
      console_line("[runtime] {} 安装失败(第 {} 次): {}", s.kind, attempt, r.error());
      last_error = r.error();
    }
    // The first pack to use up its three attempts ends the whole pass; packs installed before it
    // stay in place.
    if (!ok) return std::unexpected(fmt::format("{} 运行时安装失败: {}", s.kind, last_error));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> prepare_runtime(const PrepareOptions& opts) {
  auto rd = runtime_dir();
  if (!rd) return std::unexpected(rd.error());
  return prepare_runtime_in(*rd, opts);
}

std::expected<void, std::string> prepare_runtime_in(const fs::path& rd, const PrepareOptions& opts) {
  auto report = [&](const RuntimeProgress& p) {
    if (opts.sink) opts.sink(p);
  };
  std::error_code ec;
  // Has to be asked before the folder is created: claim_runtime_dir adopts a folder this call
  // made, but is stricter with one that was already there.
  bool existed = path_exists(rd);
  fs::create_directories(rd, ec);
  if (ec || !fs::is_directory(rd)) {
    // Here no error was reported but the path is still not a folder; the code is filled in so that
    // the message below has a reason to give.
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(fmt::format("创建运行时目录失败 {}: {}", rd.string(), io_error_text(ec)));
  }
  // A folder the user pointed us at that holds other things stays unmarked: nothing of it
  // is ever cleaned up.
  claim_runtime_dir(rd, !existed);

  // A pointer older than the shell gives way to the shell's own packs.
  {
    // Held from the read to the unlink, so that another holder of the lock can't put a new pointer
    // in place between them and have it deleted unread.
    auto guard = lock_pointer();
    if (auto p = read_pointer(rd); p && compare_versions(p->active_app.version, kRuntimeShellVersion) < 0) {
      if (::unlink((rd / "current.json").c_str()) == 0) {
        console_line("[hotupdate] 忽略旧运行时 {}，改用壳 {} 配套运行时", p->active_app.version, kRuntimeShellVersion);
      } else if (errno != ENOENT) {
        // Reached for any errno but ENOENT: a pointer already gone is the wanted state, while one
        // that stays would make active_packs choose the old app again.
        return std::unexpected(fmt::format("清理旧运行时指针失败: {}", io_error_text(errno)));
      }
    }
  }

  // When the packs the pointer names can't be had (their folders gone and nothing to
  // download them from), the previous generation, then the build's own packs, take over.
  std::expected<std::vector<PackSpec>, std::string> specs;
  // The specs are read anew in each pass because a rollback changes what the pointer names. The
  // loop ends when the packs are ready, when an install succeeds, or when there is nothing left to
  // fall back to.
  for (;;) {
    specs = active_packs(rd);
    if (!specs) return std::unexpected(specs.error());
    auto outcome = install_missing_packs(rd, *specs, opts, report);
    // Leaves without the launch report or the pruning below; old packs are therefore pruned only
    // after a pass that installed something.
    if (outcome && !*outcome) return {};  // nothing was missing
    if (outcome) break;
    // Covers both the read and the rollback, so they act on the same pointer, and is released at
    // the end of this pass, before the specs are read again.
    auto guard = lock_pointer();
    // With no pointer left, the packs that failed were the build's own, and no older choice
    // remains.
    if (!read_pointer(rd)) return std::unexpected(outcome.error());
    console_line("[runtime] 当前代运行时包不可用（{}），回退到上一代或内置运行时包", outcome.error());
    // When the rollback fails too, the install error is the one returned, as it is what started
    // the fallback.
    if (auto r = rollback_pointer(rd); !r) return std::unexpected(outcome.error());
  }

  RuntimeProgress ready = ready_progress();
  // Only the stage changes; the phase stays "ready", so progress_json sends the two as different
  // values.
  ready.stage = "launch";
  report(ready);

  auto own = expected_packs();
  if (!own) return std::unexpected(own.error());
  // Gathers each folder that must survive pruning: the packs chosen now, the build's own as the
  // last fallback, and those the pointer lists. One left out here could be gone when a later
  // rollback needs it.
  std::vector<std::string> keep;
  auto add = [&](const std::string& d) {
    if (std::find(keep.begin(), keep.end(), d) == keep.end()) keep.push_back(d);
  };
  for (const auto& s : *specs) add(s.dir);
  for (const auto& s : *own) add(s.dir);
  for (const auto& d : pointer_dirs(rd)) add(d);
  if (size_t n = prune_old_pack_dirs(rd, keep); n > 0) console_line("[runtime] 旧版运行时目录清理完成：{} 个", n);
  clean_runtime_leftovers(rd);
  return {};
}

}  // namespace dravik::packs
