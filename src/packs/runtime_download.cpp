/*
 * Gets a pack archive, from an offline folder or over HTTP, and hands it to extract_pack once its
 * digest has been verified. install_pack drives this: it picks the staging path, prefers an
 * archive in the offline folder, and otherwise runs download_archive, which resumes a partial file
 * where the server allows it. The staging file carries state between runs, as its size is the
 * offset the next download asks for. The rest reads and writes runtime-source.json, which can name
 * the download base and the offline folder.
 */
#include "packs/runtime_download.hpp"

#include "common/io.hpp"
#include "common/json_limits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <span>

#include <fmt/format.h>
#include <mirel/paths.hpp>

#include "packs/runtime_extract.hpp"
#include "packs/runtime_fs.hpp"
#include "core/shell_log.hpp"
#include "common/utf8.hpp"

#ifndef DRAVIK_DEFAULT_SERVER_URL
#define DRAVIK_DEFAULT_SERVER_URL "https://update.norquel.com"
#endif

namespace dravik::packs {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string_view builtin_server_url() { return DRAVIK_DEFAULT_SERVER_URL; }

namespace {

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<fs::path> source_file(const fs::path& rd) {
  // Trailing slashes go first, because parent_path of "/data/runtime/" is "/data/runtime" and not
  // "/data". The file thus sits beside the runtime folder: "/data/runtime-source.json". A root or
  // empty path has no such place.
  std::string s = rd.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return std::nullopt;
  return fs::path(s).parent_path() / "runtime-source.json";
}

std::optional<std::string> source_string(const json& src, const char* key) {
  auto it = src.find(key);
  if (it == src.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string_view download_stage(const PackSpec& spec) { return spec.kind == "node" ? "download-node" : "download-app"; }

int write_all(int fd, const char* p, size_t n) { return rt::write_all(fd, std::string_view(p, n)).value(); }

// Copies a file over `to` (replacing it, never writing through a link there): 0 or errno.
int copy_file_over(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return errno;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return errno;
  for (;;) {
    auto n = rt::copy_some(in.get(), out.get(), 1 << 30);
    if (n && *n > 0) continue;
    if (n) break;
    int e = n.error().value();
    // These errors mean that this pair of files can't be copied by the kernel directly; others,
    // such as a full disk, are returned at once.
    if (e != EXDEV && e != ENOSYS && e != EINVAL && e != EOPNOTSUPP) return e;
    // Fall back to plain reads and writes.
    std::unique_ptr<std::byte[]> buf(new std::byte[1 << 20]);
    for (;;) {
      auto r = rt::read_some(in.get(), std::span(buf.get(), 1 << 20));
      if (!r) return r.error().value();
      if (*r == 0) break;
      if (auto w = rt::write_all(out.get(), std::span<const std::byte>(buf.get(), *r))) return w.value();
    }
    break;
  }
  // Some file systems report a failed write only at close, so its result counts.
  if (::close(out.release()) != 0) return errno;
  return 0;
}

std::optional<uint64_t> size_of_file(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

// A file that is missing, unreadable, not UTF-8 or not a JSON object gives an empty object, so
// callers can look up keys without a check of their own.
json read_runtime_source(const fs::path& rd) {
  auto file = source_file(rd);
  if (!file) return json::object();
  auto bytes = read_file_bytes(*file);
  if (!bytes || !rt::valid_utf8(*bytes)) return json::object();
  json v = rt::parse_json_bounded(*bytes).value_or(json(json::value_t::discarded));
  if (v.is_discarded() || !v.is_object()) return json::object();
  return v;
}

std::string package_base_url(const fs::path& rd) {
  if (auto v = mirel::paths::env_text("DRAVIK_RUNTIME_BASE_URL")) return strip_trailing_slashes(*v);
  // The source file comes second, after the environment. Its baseUrl is used as the full base,
  // while a server address gets the release path appended.
  if (auto b = source_string(read_runtime_source(rd), "baseUrl")) return strip_trailing_slashes(*b);
  std::string server = mirel::paths::env_text("DRAVIK_SERVER_URL").value_or(std::string(builtin_server_url()));
  return strip_trailing_slashes(server) + "/api/releases/files";
}

std::optional<fs::path> local_pack_dir(const fs::path& rd) {
  if (auto v = mirel::paths::env_text("DRAVIK_RUNTIME_PACKS")) return fs::path(*v);
  if (auto d = source_string(read_runtime_source(rd), "packDir")) return fs::path(*d);
  return std::nullopt;
}

fs::path download_staging_path(const fs::path& rd, const PackSpec& spec) {
  std::string key;
  // The digest's start is part of the name, so a partial file of one build isn't resumed with the
  // bytes of another: "app.zip" with digest "AB12CD34EF56…" becomes "app.zip.ab12cd34ef56.part".
  // Without a digest of at least 12 characters the marker takes its place.
  if (spec.sha256 && spec.sha256->size() >= 12) {
    key = spec.sha256->substr(0, 12);
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    key = spec.marker;
  }
  return rd / ".downloads" / fmt::format("{}.{}.part", spec.file, key);
}

namespace {

std::expected<void, std::string> install_offline(const fs::path& rd, const PackSpec& spec, const fs::path& local,
                                                 const fs::path& staging, const fs::path& offline_dir,
                                                 const ProgressSink& report) {
  report(RuntimeProgress{fmt::format("正在安装运行环境({})…", spec.kind), "", "download", download_stage(spec), 0,
                         size_of_file(local).value_or(0)});
  // The archive is copied first and the copy is verified, so the file that gets unpacked is the
  // one that was checked.
  if (int e = copy_file_over(local, staging))
    return std::unexpected(fmt::format("拷贝本地运行时包失败: {}", io_error_text(e)));
  bool checked = false;
  fs::path companion = offline_dir / fmt::format("{}.sha256", spec.file);
  // A companion file that can't be read or isn't UTF-8 counts as absent, but one that is read must
  // match. If the spec has a digest too, both must match.
  if (auto text = read_file_bytes(companion); text && rt::valid_utf8(*text)) {
    if (auto v = verify_sha256(staging, *text); !v) return std::unexpected(v.error());
    checked = true;
  }
  if (spec.sha256) {
    if (auto v = verify_sha256(staging, *spec.sha256); !v) return std::unexpected(v.error());
    checked = true;
  }
  // An archive nothing vouches for is never unpacked.
  if (!checked)
    return std::unexpected(
        fmt::format("离线运行时包缺少校验值(无 {}.sha256 且构建清单未给出摘要),已拒绝: {}", spec.file, local.string()));
  return extract_pack(rd, spec, staging, report);
}

}  // namespace

std::expected<void, std::string> download_archive(const std::string& url, const fs::path& staging,
                                                  std::string_view kind, const ProgressSink& sink,
                                                  const RuntimeTimings& timings) {
  auto report = [&](const RuntimeProgress& p) {
    if (sink) sink(p);
  };
  uint64_t offset = size_of_file(staging).value_or(0);
  std::string label =
      offset > 0 ? fmt::format("正在断点续传运行环境({})…", kind) : fmt::format("正在下载运行环境({})…", kind);
  report(RuntimeProgress{label, url, "download", kind == "node" ? "download-node" : "download-app", offset, 0});

  std::optional<HttpResponse> resp;
  bool resumed = false;
  // Runs at most twice: the first HTTP 416 deletes the partial file and asks again from offset 0,
  // and a second one is an error.
  for (int round = 0;; ++round) {
    auto r = http_get(url, offset, timings.http);
    if (!r) return std::unexpected(r.error());
    uint32_t status = r->status();
    if (status == 416) {
      if (round > 0) return std::unexpected(fmt::format("下载失败: HTTP 416(断点重试后仍不可用) {}", url));
      ::unlink(staging.c_str());
      console_line("[runtime] 断点失效(HTTP 416),清 .part 从头下载");
      offset = 0;
      continue;
    }
    if (status != 200 && status != 206) return std::unexpected(fmt::format("下载失败: HTTP {} {}", status, url));
    // A server may ignore the range and answer 200 with the whole archive; the old partial file is
    // then dropped and writing starts at 0.
    resumed = status == 206 && offset > 0;
    resp.emplace(std::move(*r));
    break;
  }
  if (offset > 0 && !resumed) ::unlink(staging.c_str());

  // The whole archive's size: a partial response names it in its Content-Range; otherwise
  // the resumed bytes plus the body's length. Without any length the end of the body is
  // the end (0: unknown).
  uint64_t length = resp->content_length();
  uint64_t expected = length;
  // With 300 bytes on disk and 700 to come, a stated total of 1000 is used as it is, a range
  // ending at byte 999 gives 999 + 1, and without a range the sum is 300 + 700. The sum stops at
  // the largest value instead of wrapping to a small one.
  if (resumed) {
    auto range = resp->content_range();
    if (range && range->total) {
      expected = *range->total;
    } else if (range) {
      expected = range->last + 1;
    } else if (length == 0) {
      expected = 0;
    } else {
      expected = length > std::numeric_limits<uint64_t>::max() - offset ? std::numeric_limits<uint64_t>::max()
                                                                        : offset + length;
    }
  }
  {
    UniqueFd out;
    uint64_t done = 0;
    if (resumed) {
      out.reset(::open(staging.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
      if (!out) return std::unexpected(fmt::format("打开断点文件失败: {}", io_error_text(errno)));
      done = offset;
    } else {
      out.reset(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (!out) return std::unexpected(fmt::format("创建下载文件失败: {}", io_error_text(errno)));
    }
    constexpr size_t kPiece = 256 * 1024;
    std::unique_ptr<char[]> buf(new char[kPiece]);
    // Set one second back so that the first piece is reported at once for intervals up to a
    // second.
    auto last = Clock::now() - std::chrono::seconds(1);
    for (;;) {
      auto n = resp->read(buf.get(), kPiece);
      // An error here or in the write below leaves the partial file in place, and the next call
      // resumes from its size.
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      if (int e = write_all(out.get(), buf.get(), *n))
        return std::unexpected(fmt::format("写入下载文件失败: {}", io_error_text(e)));
      done += *n;
      auto now = Clock::now();
      if (now - last >= timings.progress_interval) {
        report(RuntimeProgress{"正在下载运行环境…", "", "download", "", done, expected});
        last = now;
      }
    }
    resp.reset();
    if (::close(out.release()) != 0) return std::unexpected(fmt::format("写入下载文件失败: {}", io_error_text(errno)));
    // A short body is an error, but its bytes stay for a resume. When the size is unknown (0) this
    // test is skipped, and a cut archive is left for the digest check in install_pack to find.
    if (expected > 0 && done != expected) return std::unexpected(fmt::format("下载不完整({}/{} 字节)", done, expected));
    report(RuntimeProgress{"下载完成", "", "download", "", done, expected > 0 ? expected : done});
  }

  return {};
}

std::expected<void, std::string> install_pack(const fs::path& rd, const PackSpec& spec, const std::string& base_url,
                                              const std::optional<fs::path>& offline_dir, const ProgressSink& sink,
                                              const RuntimeTimings& timings) {
  auto report = [&](const RuntimeProgress& p) {
    if (sink) sink(p);
  };
  std::error_code ec;
  fs::create_directories(rd / ".downloads", ec);
  if (ec) return std::unexpected(fmt::format("创建下载目录失败: {}", io_error_text(ec)));
  fs::path staging = download_staging_path(rd, spec);

  if (offline_dir) {
    fs::path local = *offline_dir / spec.file;
    // An offline folder that lacks this archive isn't an error; the pack is downloaded instead.
    if (path_exists(local)) return install_offline(rd, spec, local, staging, *offline_dir, report);
  }

  std::string url = fmt::format("{}/{}", base_url, spec.file);
  if (auto d = download_archive(url, staging, spec.kind, sink, timings); !d) return d;

  // A download needs its companion digest even when the spec has one; the two are checked in turn
  // and both must match.
  auto companion = fetch_small_text(url + ".sha256", timings.http);
  if (!companion) return std::unexpected(fmt::format("校验文件获取失败({}.sha256): {}", url, companion.error()));
  report(RuntimeProgress{"正在校验运行环境…", "", "verify", "verify", 0, 0});
  auto v = verify_sha256(staging, *companion);
  if (v && spec.sha256) v = verify_sha256(staging, *spec.sha256);
  // The file must go, or the next attempt would resume from bytes that have already failed the
  // check.
  if (!v) {
    ::unlink(staging.c_str());
    return std::unexpected(v.error());
  }
  return extract_pack(rd, spec, staging, sink);
}

// ---------------------------------------------------------------------------------------
// runtime-source.json writer

std::expected<void, std::string> write_runtime_source_pack_dir(const fs::path& rd, const fs::path& pack_dir) {
  auto file = source_file(rd);
  if (!file) return std::unexpected(std::string("运行时目录缺少父目录"));
  // A bare relative name has an empty parent, which stands for the current folder.
  fs::path base = file->parent_path().empty() ? fs::path(".") : file->parent_path();
  json v = json::object();
  if (auto b = read_file_bytes(*file); b) {
    // Anything but an object (null, an array, text that is not JSON) starts afresh.
    json old = rt::parse_json_bounded(*b).value_or(json(json::value_t::discarded));
    // Starting from the old object keeps its other keys, such as baseUrl; only packDir is replaced
    // below.
    if (!old.is_discarded() && old.is_object()) v = std::move(old);
  }
  v["packDir"] = mirel::paths::lossy_utf8(pack_dir.native());
  // The replace handler keeps dump from throwing on text that isn't valid UTF-8.
  std::string text = v.dump(2, ' ', false, json::error_handler_t::replace);
  auto w = write_file_atomic(*file, base / fmt::format(".runtime-source.json.{}.tmp", ::getpid()), text);
  if (!w) return std::unexpected(fmt::format("写入 runtime-source.json 失败: {}", io_error_text(w.error().err)));
  return {};
}

}  // namespace dravik::packs
