/*
 * Turns the manifest text built into the program into the packs to run, and checks files on disk
 * against listed digests. The text is parsed into a BuildManifest, its identity and fields are
 * tested, and the result is mapped to two PackSpec values, node before app. Look-ups of the active
 * packs then replace those specs with entries from the pointer file when it can be read. Readiness
 * compares a folder's marker text with its spec before the costlier look at the files. The spec
 * look-ups share one parsed copy of the embedded manifest, built on first use.
 */
#include "packs/runtime_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "common/io.hpp"
#include "common/json_limits.hpp"
#include "common/utf8.hpp"
#include "core/shell_log.hpp"
#include "packs/runtime_digest.hpp"
#include "packs/runtime_dirs.hpp"
#include "packs/runtime_fs.hpp"
#include "packs/runtime_pointer.hpp"

#ifndef DRAVIK_NO_MANIFEST
namespace dravik {
// The extern is needed because a const at namespace scope would otherwise have internal linkage
// and could not refer to a definition elsewhere.
extern const std::string_view kBuildManifestText;
}
#endif

namespace dravik::packs {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Text helpers

namespace {

// The code point at s[i] and its length; a malformed sequence counts as one unit that
// is not white space.
char32_t unit_at(std::string_view s, size_t i, size_t& len) {
  char32_t cp;
  if (rt::decode_utf8(s, i, cp, len)) return cp;
  // A length of 1 keeps the callers' scanning loops moving past a bad byte, which then counts as
  // part of a token.
  len = 1;
  return 0xFFFD;
}

}  // namespace

bool is_hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The first loop skips leading white space and the second runs to the next one, so a text that is
// empty or all white space gives an empty view. The view points into s and must not outlive it.
std::string_view first_token(std::string_view s) {
  size_t i = 0, len = 0;
  while (i < s.size() && rt::is_unicode_space(unit_at(s, i, len))) i += len;
  size_t start = i;
  while (i < s.size() && !rt::is_unicode_space(unit_at(s, i, len))) i += len;
  return s.substr(start, i - start);
}

// ---------------------------------------------------------------------------------------
// Digests

namespace {

// Reads the file 1 MiB at a time; `consume` gets each piece. Large files are read on a
// helper thread one piece ahead, so reading and hashing overlap. 0 or the read errno.
int read_pieces(int fd, uint64_t size, const std::function<void(const unsigned char*, size_t)>& consume) {
  // Returns 0 or the errno. A successful read of 0 bytes means the end of the file, and both loops
  // below stop on it.
  auto read_piece = [fd](unsigned char* buf, ssize_t& got) -> int {
    auto n = rt::read_some(fd, std::as_writable_bytes(std::span(buf, kDigestPiece)));
    got = n ? static_cast<ssize_t>(*n) : -1;
    return n ? 0 : n.error().value();
  };
  // Below 8 pieces one buffer is read and consumed in turn, without starting a thread. The size
  // only picks the path: both read until the end of the file, so a wrong or outdated size does not
  // cut the digest short.
  if (size < 8 * kDigestPiece) {
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kDigestPiece]);
    for (;;) {
      ssize_t n;
      if (int e = read_piece(buf.get(), n)) return e;
      if (n == 0) return 0;
      consume(buf.get(), static_cast<size_t>(n));
    }
  }
  constexpr int kSlots = 3;
  // Plain new[] leaves the bytes uninitialised, which spares zeroing 3 pieces that the reads fill
  // anyway.
  std::unique_ptr<unsigned char[]> bufs(new unsigned char[kSlots * kDigestPiece]);
  ssize_t lens[kSlots];
  int errs[kSlots] = {0};
  std::mutex m;
  std::condition_variable cv;
  // Both counters are guarded by m. Piece k lives in slot k % 3, so it may be read in only after
  // piece k - 3 has been consumed.
  uint64_t filled = 0, used = 0;  // pieces produced / consumed
  bool stop = false;
  std::thread reader([&] {
    for (uint64_t k = 0;; ++k) {
      {
        std::unique_lock g(m);
        // With used at 0 the reader fills slots 0, 1 and 2, then waits at k = 3 because 3 - 0 is
        // not below 3. Once the consumer raises used to 1, slot 0 is free and takes piece 3.
        cv.wait(g, [&] { return stop || k - used < kSlots; });
        if (stop) return;
      }
      int slot = static_cast<int>(k % kSlots);
      ssize_t n;
      // The read runs without the lock; holding it here would stop the consumer from moving on and
      // undo the overlap.
      int e = read_piece(bufs.get() + slot * kDigestPiece, n);
      std::lock_guard g(m);
      lens[slot] = e ? 0 : n;
      errs[slot] = e;
      ++filled;
      cv.notify_all();
      // The end of the file and an error are published like a piece before the thread leaves, so a
      // consumer waiting for piece k wakes up and sees why there are no more.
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
    // The slot can be read without the lock: filled > k was seen under it, and the reader does not
    // touch this slot again until used has moved past k.
    if (errs[slot] || lens[slot] == 0) {
      result = errs[slot];
      break;
    }
    consume(bufs.get() + slot * kDigestPiece, static_cast<size_t>(lens[slot]));
    // used grows after consume has returned. Raising it earlier would let the reader overwrite
    // bytes that are still being hashed.
    std::lock_guard g(m);
    ++used;
    cv.notify_all();
  }
  {
    std::lock_guard g(m);
    stop = true;
    cv.notify_all();
  }
  // The join must come before this function returns, since the reader works on the buffers,
  // counters and mutex of this stack frame by reference.
  reader.join();
  return result;
}

}  // namespace

std::expected<std::string, std::string> file_sha256_hex(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("打开待校验文件失败: {}", io_error_text(errno)));
  struct stat st;
  // A failed fstat gives size 0, which merely selects the single-buffer path in read_pieces; the
  // whole file is still read.
  uint64_t size = ::fstat(fd.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto h = Sha256::open();
  if (!h) return std::unexpected(std::move(h.error().text));
  int e = read_pieces(fd.get(), size, [&](const unsigned char* p, size_t n) { h->update(p, n); });
  if (e) return std::unexpected(fmt::format("读取待校验文件失败: {}", io_error_text(e)));
  return h->hex();
}

// Accepts a bare digest as well as a line with a file name after it: from 64 hex digits, white
// space and "a.tar.xz" the digits remain. Only A-F among valid digits change under the
// lower-casing, so the result can be compared directly with the lower-case text of
// file_sha256_hex.
std::optional<std::string> expected_digest(std::string_view expected) {
  std::string want(first_token(expected));
  for (char& c : want)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!is_hex64(want)) return std::nullopt;
  return want;
}

// The expected text is checked first, so a malformed digest is reported without reading the file.
std::expected<void, std::string> verify_sha256(const fs::path& file, std::string_view expected) {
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
  return {};
#else
  return kBuildManifestText;
#endif
}

// Examples: "a//b/./c/" becomes "a/b/c", because empty parts and a later "." are dropped; "./a",
// "a/../b", "/a", "C:a" and "a\b" give nothing. The result is relative and has no ".." part, so
// joined to a pack folder it names a path below that folder. The same form is the key for looking
// up digests recorded while unpacking.
std::optional<std::string> normalized_check_path(std::string_view p) {
  if (p.empty() || p.find('\\') != std::string_view::npos) return std::nullopt;
  if (p.front() == '/') return std::nullopt;  // a root
  // A drive prefix ("C:...") is not a plain name either.
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return std::nullopt;
  std::string out;
  bool first = true;
  size_t i = 0;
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
  // One frame per open object; arrays add none. seen holds the known field names met so far in
  // that object.
  struct Frame {
    bool is_pack;
    bool is_top;
    std::set<std::string> seen;
  };
  std::vector<Frame> stack;
  std::string last_key;
  // The first repeated field name; later repeats do not replace it.
  std::optional<std::string> duplicate;

  // Parser callback. It is needed because the finished json object holds one value per key, so a
  // repeat can no longer be seen there. Returning true keeps each parsed value in the result.
  bool operator()(int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start: {
        bool top = stack.empty();
        // The second level counts as a pack when the key just read was "app" or "node". The
        // "checks" object opens at depth 2 and is neither top nor pack, so its keys are not tested
        // for repeats.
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
        // Unknown fields are let through, repeated or not; insert reports false when the name was
        // already seen in this frame.
        if (known && !f.seen.insert(last_key).second) duplicate = last_key;
        break;
      }
      default:
        break;
    }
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
      return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return fmt::format("number {}", v.dump());
  }
}

// A missing field and a value of the wrong type give different messages; an empty string is
// accepted here.
std::expected<std::string, std::string> req_string(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", type_name(*it)));
  return it->get<std::string>();
}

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
  // A missing buildId and a null one both leave the field unset. The identity test in
  // parse_build_manifest later insists on it for node but not for app.
  if (auto b = v.find("buildId"); b != v.end() && !b->is_null()) {
    if (!b->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", type_name(*b)));
    p.buildId = b->get<std::string>();
  }
  return p;
}

// Checks run in a fixed order: syntax and depth, repeated fields, top-level shape, missing fields,
// then the type of each field. The first failure is the one reported.
std::expected<BuildManifest, std::string> read_manifest(std::string_view text) {
  DuplicateWatch watch;
  // std::ref makes the parser call this very watch; a copy would collect the duplicate where the
  // test below cannot see it.
  auto parsed = rt::parse_json_bounded(text, rt::kJsonMaxDepth, std::ref(watch));
  if (!parsed) {
    const rt::JsonLimitError& e = parsed.error();
    return std::unexpected(e.too_deep() ? e.display() : e.as<rt::json_limit_error::Syntax>().message);
  }
  const json& v = *parsed;
  if (watch.duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *watch.duplicate));
  if (!v.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct BuildManifest", type_name(v)));
  for (const char* k : {"schema", "version", "buildId", "app", "node"})
    if (!v.contains(k)) return std::unexpected(fmt::format("missing field `{}`", k));
  BuildManifest m;
  const json& sc = v["schema"];
  // A negative number or one written as 2.0 is not stored as unsigned and is refused; the range
  // test comes before the cast, which would otherwise silently drop the high bits.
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

// Digests in checks must already be lower case here, as is_hex64 does not fold case. An empty
// checks list is refused, since verify_pack_checks would pass such a pack without looking at a
// file.
bool pack_fields_valid(const Pack& p) {
  if (!is_hex64(p.sha256)) return false;
  if (p.name.find('/') != std::string::npos || p.name.find('\\') != std::string::npos) return false;
  if (p.checks.empty()) return false;
  for (const auto& [path, digest] : p.checks)
    if (!normalized_check_path(path) || !is_hex64(digest)) return false;
  return true;
}

}  // namespace

// Adds the tests that need several fields together, after read_manifest has settled shape and
// types: archive names must embed their own digest, the version must be this shell's, and certain
// files must be listed.
std::expected<BuildManifest, std::string> parse_build_manifest(std::string_view text) {
  auto r = read_manifest(text);
  if (!r) return std::unexpected(fmt::format("运行时构建清单解析失败: {}", r.error()));
  const BuildManifest& m = *r;
  // The app archive name is fully determined by the shell version and the digest. The node name is
  // tested by its start and end alone, which leaves the version between them open.
  std::string app_name = fmt::format("runtime-app-{}-{}-win-x64.tar.xz", kRuntimeShellVersion, m.app.sha256);
  std::string node_suffix = fmt::format("-{}-win-x64.tar.xz", m.node.sha256);
  bool identity = m.schema == 2 && m.version == kRuntimeShellVersion && is_hex64(m.buildId) && m.node.buildId &&
                  is_hex64(*m.node.buildId) && m.app.name == app_name && m.node.name.starts_with("runtime-node-v") &&
                  m.node.name.ends_with(node_suffix);
  if (!identity) return std::unexpected(std::string("运行时构建身份/版本不匹配，请使用完整的同构建安装包"));
  if (!pack_fields_valid(m.app) || !pack_fields_valid(m.node))
    return std::unexpected(std::string("运行时构建清单校验字段不合法"));
  for (const char* f : {"dravik/dist/main/index.js", "electron-shim/register-hooks.mjs", "runtime-build.json"})
    if (!m.app.checks.count(f)) return std::unexpected(fmt::format("运行时清单缺少关键文件: {}", f));
  // The node pack's buildId has to be the listed digest of its node.exe, so a node folder named
  // after the id is tied to that executable.
  auto ne = m.node.checks.find("node.exe");
  if (ne == m.node.checks.end() || ne->second.size() != 64 || ne->second != *m.node.buildId)
    return std::unexpected(std::string("Node 身份与文件指纹不匹配"));
  return r;
}

// The static is initialised once even when threads race to the first call, and callers get a
// reference to it. A parse failure is kept as well, so later calls return the same error.
const std::expected<std::optional<BuildManifest>, std::string>& embedded_build_manifest() {
  // The text is part of the executable: read and checked once, not at every look-up of a
  // pack folder (a real-size manifest lists thousands of files).
  static const auto manifest = []() -> std::expected<std::optional<BuildManifest>, std::string> {
    std::string_view text = embedded_manifest_text();
    if (text.empty()) return std::optional<BuildManifest>();
    auto m = parse_build_manifest(text);
    if (!m) return std::unexpected(m.error());
    return std::optional<BuildManifest>(std::move(*m));
  }();
  return manifest;
}

namespace {
// Without a manifest the specs carry neither digest nor file list, and the marker, not the node
// folder name, holds the version: folder "node", marker "node-v22.14.0".
std::vector<PackSpec> specs_of(const std::optional<BuildManifest>& m, bool with_checks) {
  if (!m) {
    return {
        PackSpec{"runtime-node-v22.14.0-win-x64.tar.xz", "node", "node-v22.14.0", std::nullopt, "node", std::nullopt},
        PackSpec{fmt::format("runtime-app-{}-win-x64.tar.xz", kRuntimeShellVersion), "app",
                 fmt::format("app-{}", kRuntimeShellVersion), std::nullopt, "app", std::nullopt},
    };
  }
  // With a manifest the folder name doubles as the marker. The node folder takes the node pack's
  // own id, so two manifests with the same node.exe share it, while the app folder takes the id of
  // the whole build.
  std::string node_dir = fmt::format("node-{}", m->node.buildId.value_or(""));
  std::string app_dir = fmt::format("app-{}", m->buildId);
  auto checks = [with_checks](const PackChecks& c) { return with_checks ? std::optional(c) : std::nullopt; };
  return {
      PackSpec{m->node.name, node_dir, node_dir, m->node.sha256, "node", checks(m->node.checks)},
      PackSpec{m->app.name, app_dir, app_dir, m->app.sha256, "app", checks(m->app.checks)},
  };
}

// An empty digest becomes an absent one, so it is not taken for a value to compare with. Pointer
// entries hold no file list, so checks stays unset.
PackSpec spec_from_entry(const PointerEntry& e, std::string kind) {
  std::optional<std::string> sha;
  if (!e.sha256.empty()) sha = e.sha256;
  return PackSpec{e.file, e.dir, e.dir, sha, std::move(kind), std::nullopt};
}

// An invalid embedded manifest is an error even when a usable pointer file exists, because it is
// looked at first. With no usable pointer the embedded specs stand.
std::expected<std::vector<PackSpec>, std::string> active_specs(const fs::path& rd, bool with_checks) {
  const auto& m = embedded_build_manifest();
  if (!m) return std::unexpected(m.error());
  auto specs = specs_of(*m, with_checks);
  auto p = read_pointer(rd);
  if (!p) return specs;
  for (auto& s : specs) {
    // The app is replaced whenever a pointer was read, since it must have an active app; node
    // keeps its embedded spec when the pointer names none.
    if (s.kind == "app") s = spec_from_entry(p->active_app, "app");
    else if (s.kind == "node" && p->active_node) s = spec_from_entry(*p->active_node, "node");
  }
  return specs;
}
}  // namespace

std::vector<PackSpec> specs_from_manifest(const std::optional<BuildManifest>& m) { return specs_of(m, true); }

std::expected<std::vector<PackSpec>, std::string> expected_packs() {
  const auto& m = embedded_build_manifest();
  if (!m) return std::unexpected(m.error());
  return specs_from_manifest(*m);
}

std::expected<std::vector<PackSpec>, std::string> active_packs(const fs::path& rd) { return active_specs(rd, true); }

std::expected<std::vector<PackSpec>, std::string> active_pack_folders(const fs::path& rd) {
  return active_specs(rd, false);
}

bool verify_pack_checks(const fs::path& dir, const std::optional<PackChecks>& checks) {
  return verify_pack_checks(dir, checks, nullptr);
}

// Works in three steps: compare what unpacking already digested, stat the remaining files, then
// hash them. A single bad path, bad digest, failed stat or mismatch makes the result false; an
// absent or empty list passes.
bool verify_pack_checks(const fs::path& dir, const std::optional<PackChecks>& checks, const WrittenDigests* written) {
  if (!checks || checks->empty()) return true;
  struct Item {
    fs::path file;
    std::string want;
    uint64_t size = 0;
  };
  std::vector<Item> todo;
  todo.reserve(checks->size());
  for (const auto& [path, digest] : *checks) {
    auto rel = normalized_check_path(path);
    if (!rel) return false;
    auto want = expected_digest(digest);
    if (!want) return false;
    // A file whose bytes were digested as they were written needs no second reading.
    if (written) {
      // written is looked up by the normalised path, so "a//b" in the list finds the entry "a/b".
      // A mismatch here ends the check before other files are hashed.
      if (auto it = written->find(*rel); it != written->end()) {
        if (it->second != *want) return false;
        continue;
      }
    }
    todo.push_back(Item{dir / *rel, std::move(*want)});
  }
  // Every file is read and digested; the files are spread over threads, the largest
  // first, so no large file is left alone at the end.
  if (!parallel_all(todo.size(), [&](size_t i, PieceBuffer&) {
        // The sizes serve the sorting below; a missing file fails here, before hashing starts.
        struct stat st;
        if (::stat(todo[i].file.c_str(), &st) != 0) return false;
        todo[i].size = static_cast<uint64_t>(st.st_size);
        return true;
      }))
    return false;
  if (todo.empty()) return true;
  // Loaded after the early return, so a list fully covered by written does not need the library.
  // The one instance is shared by the hashing calls.
  auto crypto = CryptoLibrary::load();
  if (!crypto) {
    console_line("[runtime] {}", crypto.error().text);
    return false;
  }
  std::vector<size_t> order(todo.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indexes instead of items: sizes 5, 90 and 40 give the order 1, 2, 0. Files of equal size
  // keep their list order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return todo[a].size > todo[b].size; });
  return parallel_all(order.size(), [&](size_t k, PieceBuffer& buf) {
    const Item& it = todo[order[k]];
    unsigned char* piece = buf.get();
    // No buffer means the file cannot be digested, which counts as a failed check rather than a
    // skipped one.
    if (!piece) return false;
    auto d = file_digest(it.file, piece, *crypto);
    return d && *d == it.want;
  });
}

bool pack_ready(const fs::path& rd, const PackSpec& spec) {
  fs::path dir = rd / spec.dir;
  std::string text;
  if (auto b = read_file_bytes(dir / ".ready"); b && rt::valid_utf8(*b)) text = std::move(*b);
  if (rt::trim_unicode_space(text) != spec.marker) return false;
  if (!pack_files_present(dir, spec.kind)) return false;
  auto check = check_pack_files(dir, spec);
  if (!check.error.empty()) console_line("[runtime] {}", check.error);
  return check.ok;
}

}  // namespace dravik::packs
