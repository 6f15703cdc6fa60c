/*
 * Runs pack installs against a local HTTP test server and checks three things: what is left on
 * disk, which requests were sent and which progress records came out. A test first sets a fault or
 * a replaced file on the server, then calls the fixture's install(), which passes the shared
 * timings and the recorder's sink to install_pack. Several tests install repeatedly into the same
 * folder, so partial files, the request log and the records carry over from step to step, and the
 * order of the steps counts.
 */
#include <gtest/gtest.h>

#include "packs/runtime_dirs.hpp"
#include "packs/runtime_lock.hpp"
#include "packs/runtime_manifest.hpp"
#include "packs/runtime_prepare.hpp"
#include "packs/runtime_progress.hpp"
#include "packs/runtime_download.hpp"
#include "runtime_test_util.hpp"

using namespace dravik;
using namespace dravik::packs;
using namespace std::chrono_literals;

namespace {

// The sink holds this recorder's address, so the recorder has to outlive the installs it listens
// to.
struct Recorder {
  std::vector<RuntimeProgress> seen;
  ProgressSink sink() {
    return [this](const RuntimeProgress& p) { seen.push_back(p); };
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& p : seen) out.push_back(p.label);
    return out;
  }
};

}  // namespace

// Pack installation against the HTTP test server serving this build's packs.
class InstallPack : public ::testing::Test {
 protected:
  rtest::TempDir t;
  fs::path rd = t / "runtime";
  rtest::HttpPeer peer{rtest::packs_dir()};
  std::vector<PackSpec> specs = expected_packs().value();
  // References into specs: expected_packs puts node first and app second, and specs must not grow
  // or be replaced while they are in use.
  PackSpec& node = specs[0];
  PackSpec& app = specs[1];
  RuntimeTimings timings;
  Recorder rec;

  std::string base() { return peer.url(""); }
  std::string path_of(const PackSpec& s) { return "/" + s.file; }
  uint64_t size_of(const PackSpec& s) { return fs::file_size(rtest::packs_dir() / s.file); }
  std::expected<void, std::string> install(const PackSpec& s, std::optional<fs::path> offline = std::nullopt) {
    return install_pack(rd, s, base(), offline, rec.sink(), timings);
  }
  // The Range headers of the requests for exactly this path, oldest first, with "-" for a request
  // without one. Companion files have a path of their own and are not counted.
  std::vector<std::string> ranges(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& e : peer.log())
      if (e["path"] == path) out.push_back(e["range"].is_null() ? "-" : e["range"].get<std::string>());
    return out;
  }
  void SetUp() override { timings.progress_interval = 0ms; }
};

TEST_F(InstallPack, FreshDownloadReportsAndInstalls) {
  timings.progress_interval = 500ms;  // the first piece is reported at once, then no more
  auto r = install(app);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(pack_ready(rd, app));
  EXPECT_FALSE(fs::exists(download_staging_path(rd, app)));
  uint64_t size = size_of(app);
  std::string url = base() + "/" + app.file;
  // The five records are the announcement, the first piece, the finished download, the check and
  // the unpacking.
  ASSERT_EQ(rec.seen.size(), 5u);
  // The announcement goes out before the size is known, so total is still 0. Doubled braces are
  // fmt's escape for single ones.
  EXPECT_EQ(
      progress_json(rec.seen[0]),
      nlohmann::json::parse(fmt::format(
          R"({{"done":0,"hint":"{}","label":"正在下载运行环境(app)…","phase":"download","stage":"download-app","total":0}})",
          url)));
  EXPECT_EQ(rec.seen[1].label, "正在下载运行环境…");
  EXPECT_EQ(rec.seen[1].total, size);
  EXPECT_EQ(
      progress_json(rec.seen[2]).dump(),
      fmt::format(R"({{"done":{0},"hint":"","label":"下载完成","phase":"download","stage":"download","total":{0}}})",
                  size));
  EXPECT_EQ(progress_json(rec.seen[3])["stage"], "verify");
  EXPECT_EQ(rec.seen[4].phase, "extract");
}

TEST_F(InstallPack, BrokenDownloadResumesWithRange) {
  uint64_t size = size_of(app);
  // The fault hits one request: the second install below succeeds without the fault being lifted.
  peer.fault(path_of(app), {{"drop_after", 10000}});
  auto first = install(app);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), fmt::format("下载不完整(10000/{} 字节)", size));
  EXPECT_EQ(fs::file_size(download_staging_path(rd, app)), 10000u);  // kept for the next try

  rec.seen.clear();
  auto second = install(app);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(pack_ready(rd, app));
  EXPECT_EQ(ranges(path_of(app)), (std::vector<std::string>{"-", "bytes=10000-"}));
  // The count starts from the 10,000 bytes already on disk.
  EXPECT_EQ(rec.seen[0].label, "正在断点续传运行环境(app)…");
  EXPECT_EQ(rec.seen[0].done, 10000u);
  EXPECT_EQ(rec.seen[1].total, size);  // resumed bytes plus the rest
  EXPECT_GT(rec.seen[1].done, 10000u);
}

TEST_F(InstallPack, StallKeepsThePartialFile) {
  // 300 ms of patience against a stall of 3 s: the client gives up first, with 100 bytes written.
  timings.http.receive = 300ms;
  peer.fault(path_of(node), {{"stall_after", 100}, {"stall_seconds", 3}});
  auto r = install(node);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("WinHTTP: ")) << r.error();
  EXPECT_EQ(fs::file_size(download_staging_path(rd, node)), 100u);
  ASSERT_TRUE(install(node));
  EXPECT_EQ(ranges(path_of(node)).back(), "bytes=100-");
}

TEST_F(InstallPack, ServerAnswersThatAreNotResumptions) {
  // 200 to a Range request: the partial file is dropped and the count starts at 0.
  rtest::spit(download_staging_path(rd, app), "garbage that must not survive");
  peer.fault(path_of(app), {{"ignore_range", true}});
  ASSERT_TRUE(install(app));
  EXPECT_EQ(rec.seen[0].label, "正在断点续传运行环境(app)…");
  // The partial file had 29 bytes. Had they been counted in, total would be the archive's size
  // plus 29.
  EXPECT_EQ(rec.seen[1].done <= size_of(app) && rec.seen[1].total == size_of(app), true);

  // A complete partial file gets 416 once, then the download starts over.
  fs::remove_all(rd / app.dir);
  fs::create_directories(rd / ".downloads");
  // With the whole file on disk the request starts one past the last byte, a range that lies
  // outside the file.
  fs::copy_file(rtest::packs_dir() / app.file, download_staging_path(rd, app));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(install(app));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[runtime] 断点失效(HTTP 416),清 .part 从头下载"),
            std::string::npos);
  auto r = ranges(path_of(app));
  // The log also holds "bytes=29-" from the first step, so just the last two requests are
  // compared.
  EXPECT_EQ(std::vector<std::string>(r.end() - 2, r.end()),
            (std::vector<std::string>{fmt::format("bytes={}-", size_of(app)), "-"}));

  // Twice 416: given up, partial file gone.
  rtest::spit(download_staging_path(rd, app), "partial");
  // Two answers: one for the Range request, one for the retry without it.
  peer.fault(path_of(app), {{"status", 416}, {"times", 2}});
  auto twice = install(app);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "下载失败: HTTP 416(断点重试后仍不可用) " + base() + "/" + app.file);
  EXPECT_FALSE(fs::exists(download_staging_path(rd, app)));

  // The fault covers one request, so a retry would have succeeded: the error shows that 503 gets
  // none.
  peer.fault(path_of(app), {{"status", 503}});
  EXPECT_EQ(install(app).error(), "下载失败: HTTP 503 " + base() + "/" + app.file);
}

TEST_F(InstallPack, ChunkedReplyWithoutLength) {
  peer.fault(path_of(node), {{"chunked", true}});
  ASSERT_TRUE(install(node));
  uint64_t size = size_of(node);
  for (const auto& p : rec.seen)
    if (p.label == "正在下载运行环境…") {
      // Without a length in the reply, total stays 0 until the closing record, which takes the
      // number of bytes received.
      EXPECT_EQ(p.total, 0u);
    }
  auto done = std::find_if(rec.seen.begin(), rec.seen.end(), [](auto& p) { return p.label == "下载完成"; });
  ASSERT_NE(done, rec.seen.end());
  EXPECT_EQ(done->done, size);
  EXPECT_EQ(done->total, size);
}

TEST_F(InstallPack, DigestChecks) {
  // A companion that names another digest: the download is refused and dropped.
  peer.put(path_of(node) + ".sha256", std::string(64, 'f') + "  " + node.file + "\n");
  auto bad = install(node);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("sha256 不匹配(期望 " + std::string(64, 'f'))) << bad.error();
  EXPECT_FALSE(fs::exists(download_staging_path(rd, node)));
  EXPECT_FALSE(fs::exists(rd / node.dir));

  // A companion that cannot be fetched leaves the complete download in place.
  peer.command({{"cmd", "clear"}});
  peer.fault(path_of(node) + ".sha256", {{"status", 404}});
  auto gone = install(node);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "校验文件获取失败(" + base() + "/" + node.file + ".sha256): HTTP 404");
  EXPECT_EQ(fs::file_size(download_staging_path(rd, node)), size_of(node));

  // The build manifest's digest is checked too, even when the companion agrees.
  PackSpec other = node;
  // The server's companion is right again, so the mismatch can come from this digest alone.
  other.sha256 = std::string(64, 'a');
  auto r = install_pack(rd, other, base(), std::nullopt, {}, timings);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("sha256 不匹配(期望 " + std::string(64, 'a'))) << r.error();
}

TEST_F(InstallPack, OfflineFolder) {
  rtest::TempDir offline;
  for (const char* ext : {"", ".sha256"})
    fs::copy_file(rtest::packs_dir() / (node.file + ext), offline / (node.file + ext));
  ASSERT_TRUE(install(node, offline.path()));
  EXPECT_TRUE(pack_ready(rd, node));
  ASSERT_EQ(rec.seen.size(), 2u);  // no verify record on this route
  // total is known from the start here, as the archive's size can be read from the local file.
  EXPECT_EQ(
      progress_json(rec.seen[0]).dump(),
      fmt::format(
          R"({{"done":0,"hint":"","label":"正在安装运行环境(node)…","phase":"download","stage":"download-node","total":{}}})",
          size_of(node)));
  EXPECT_TRUE(peer.log().empty());  // nothing fetched

  // Without the companion the manifest digest alone vouches for it.
  fs::remove(offline / (node.file + ".sha256"));
  fs::remove_all(rd / node.dir);
  ASSERT_TRUE(install(node, offline.path()));

  // Neither companion nor manifest digest: refused.
  PackSpec unvouched = node;
  unvouched.sha256.reset();
  fs::remove_all(rd / node.dir);
  auto r = install(unvouched, offline.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("离线运行时包缺少校验值")) << r.error();
  EXPECT_FALSE(fs::exists(rd / node.dir));

  // A wrong offline companion fails and keeps the copied file.
  rtest::spit(offline / (node.file + ".sha256"), std::string(64, '0'));
  // node still carries its right manifest digest, which does not make up for a wrong companion.
  auto wrong = install(node, offline.path());
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("sha256 不匹配")) << wrong.error();
  EXPECT_TRUE(fs::exists(download_staging_path(rd, node)));

  // An offline folder without the archive falls back to the server.
  ASSERT_TRUE(install(app, offline.path()));
  EXPECT_EQ(ranges(path_of(app)).size(), 1u);
}

TEST(RuntimeDownload, MissingSchemeFromEmptyBaseUrl) {
  rtest::TempDir t;
  PackSpec spec{"x.tar.xz", "app", "app-2.0.54", std::nullopt, "app", std::nullopt};
  // An empty base leaves "" + "/" + file, hence "/x.tar.xz" in the error.
  auto r = install_pack(t / "runtime", spec, "", std::nullopt, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "URL 缺少 scheme: /x.tar.xz");
}
