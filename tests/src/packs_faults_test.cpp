// Runtime packs: the clean-up keeps to what the shell made, resumed and cut-short
// chunked downloads, the ready marker never written through an archive's link, and the
// build manifest describing the shell's own front-end.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "app/embedded_assets.hpp"
#include "packs/runtime_download.hpp"
#include "packs/runtime_extract.hpp"
#include "packs/runtime_manifest.hpp"
#include "packs/runtime_prepare.hpp"
#include "preload_script.hpp"
#include "runtime_test_util.hpp"

using namespace dravik;
using namespace dravik::packs;
using namespace std::chrono_literals;
using rtest::quote;

namespace {

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string hex64(char c) { return std::string(64, c); }

}  // namespace

class PacksCleanup : public ::testing::Test {
 protected:
  rtest::TempDir t;
  rtest::EnvGuard g2{"DRAVIK_RUNTIME_BASE_URL", std::nullopt};
  rtest::EnvGuard g3{"DRAVIK_RUNTIME_PACKS", rtest::packs_dir().string()};
  rtest::EnvGuard g4{"DRAVIK_SERVER_URL", "http://127.0.0.1:9"};

  void dir(const fs::path& p, bool ready = false) {
    fs::create_directories(p);
    rtest::spit(p / "keep.txt", "data");
    if (ready) rtest::spit(p / ".ready", p.filename().string());
  }
  std::expected<void, std::string> prepare(const fs::path& rd) {
    rtest::EnvGuard g{"DRAVIK_RUNTIME_DIR", rd.string()};
    PrepareOptions o;
    o.sleep = [](std::chrono::milliseconds) {};
    testing::internal::CaptureStdout();
    auto r = prepare_runtime(o);
    testing::internal::GetCapturedStdout();
    return r;
  }
};

// A folder of the user's named as the runtime folder: the packs install into it, and
// nothing of the user's is touched, there or beside it, on any run.
TEST_F(PacksCleanup, ForeignRuntimeFolderKeepsEverything) {
  fs::path user = t / "mine";
  std::vector<fs::path> foreign = {user / "app-photos",          user / "node-notes",     user / ".tmp-app",
                                   user / ".tmp-node-12",        user / ".backup-app-x",  user / ".deleting-old",
                                   user / ("app-" + hex64('a')), t / "runtime.deleting-1"};
  for (const auto& p : foreign) dir(p, true);
  ASSERT_TRUE(prepare(user));
  ASSERT_TRUE(prepare(user));  // all ready: the leftover clean-up runs
  EXPECT_FALSE(runtime_dir_owned(user));
  for (const auto& p : foreign) EXPECT_TRUE(fs::exists(p / "keep.txt")) << p;
  auto specs = expected_packs().value();
  EXPECT_TRUE(pack_ready(user, specs[0]) && pack_ready(user, specs[1]));
}

// The shell's own folder: only the names the shell makes go.
TEST_F(PacksCleanup, OwnFolderLosesOnlyTheShellsNames) {
  fs::path rd = t / "runtime";
  ASSERT_TRUE(prepare(rd));  // created, so marked as the shell's
  ASSERT_TRUE(runtime_dir_owned(rd));
  struct Case {
    fs::path path;
    bool ready;
    bool removed;
  };
  std::vector<Case> cases = {
      {rd / ("app-" + hex64('b')), false, true},  // an old generation by its identity
      {rd / ("node-" + hex64('c')), false, true},
      {rd / "app-old", true, true},       // carries the shell's marker
      {rd / "app-photos", false, false},  // neither
      {rd / "node-", true, false},
      {rd / "app", true, false},  // the names of a build without a manifest
      {rd / ".tmp-app", false, true},
      {rd / ".tmp-node-4242", false, true},
      {rd / ".tmp-app-x", false, false},
      {rd / ".tmp-mine", false, false},
      {rd / ".backup-app-old", false, true},
      {rd / ".backup-photos", false, false},
      {rd / ".deleting-7", false, true},
      {t / "runtime.deleting-9", false, false},  // beside the folder, not a renamed runtime folder
  };
  for (const auto& c : cases) dir(c.path, c.ready);
  fs::path renamed = t / "runtime.deleting-3";
  dir(renamed);
  rtest::spit(renamed / kRuntimeOwnerMarker, "");
  auto specs = expected_packs().value();
  testing::internal::CaptureStdout();
  size_t pruned = prune_old_pack_dirs(rd, {specs[0].dir, specs[1].dir});
  clean_runtime_leftovers(rd);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(pruned, 3u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  EXPECT_FALSE(fs::exists(renamed));
  EXPECT_TRUE(pack_ready(rd, specs[0]) && pack_ready(rd, specs[1]));
}

// Downloads against the local test server.
class PacksDownload : public ::testing::Test {
 protected:
  rtest::TempDir t;
  fs::path rd = t / "runtime";
  rtest::HttpPeer peer{rtest::packs_dir()};
  // The app pack: the sample node pack is too small to be cut or resumed part-way.
  PackSpec pack = expected_packs().value()[1];
  std::vector<RuntimeProgress> seen;
  RuntimeTimings timings;

  std::string path() { return "/" + pack.file; }
  uint64_t size() { return fs::file_size(rtest::packs_dir() / pack.file); }
  fs::path staging() { return download_staging_path(rd, pack); }
  std::expected<void, std::string> install() {
    seen.clear();
    testing::internal::CaptureStdout();
    auto r = install_pack(
        rd, pack, peer.url(""), std::nullopt, [this](const RuntimeProgress& p) { seen.push_back(p); }, timings);
    testing::internal::GetCapturedStdout();
    return r;
  }
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& e : peer.log())
      if (e["path"] == path()) out.push_back(e["range"].is_null() ? "-" : e["range"].get<std::string>());
    return out;
  }
  void partial(uint64_t n) {
    std::string whole = rtest::slurp(rtest::packs_dir() / pack.file);
    fs::create_directories(staging().parent_path());
    rtest::spit(staging(), whole.substr(0, n));
  }
};

// A resumed download answered with a chunked 206 is whole: its size comes from the
// Content-Range, or, without one, from the end of the body.
TEST_F(PacksDownload, ResumedChunkedReplyCompletes) {
  for (bool with_range : {true, false}) {
    SCOPED_TRACE(with_range);
    fs::remove_all(rd);
    uint64_t offset = size() / 3;
    ASSERT_GT(offset, 0u);
    partial(offset);
    size_t before = ranges().size();
    peer.fault(path(), {{"chunked", true}, {"range_only", true}, {"no_content_range", !with_range}});
    auto r = install();
    ASSERT_TRUE(r) << r.error();
    auto asked = ranges();
    ASSERT_EQ(asked.size(), before + 1);
    EXPECT_EQ(asked.back(), fmt::format("bytes={}-", offset));
    auto done = std::find_if(seen.begin(), seen.end(), [](auto& p) { return p.label == "下载完成"; });
    ASSERT_NE(done, seen.end());
    EXPECT_EQ(done->done, size());
    EXPECT_EQ(done->total, size());
  }
}

// A chunked body cut off mid-way is a read error; the partial file stays and the next
// attempt resumes it.
TEST_F(PacksDownload, ChunkedBodyCutShortIsAReadErrorAndResumes) {
  uint64_t cut = size() / 2;
  ASSERT_GT(cut, 0u);
  peer.fault(path(), {{"chunked", true}, {"drop_after", cut}});
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("WinHTTP: ")) << r.error();
  ASSERT_TRUE(fs::exists(staging()));
  EXPECT_EQ(fs::file_size(staging()), cut);
  for (const auto& p : seen) EXPECT_NE(p.phase, "verify");

  auto again = install();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(ranges(), (std::vector<std::string>{"-", fmt::format("bytes={}-", cut)}));
  EXPECT_TRUE(pack_ready(rd, pack));
}

TEST(PacksHttp, ContentRangeValues) {
  struct Case {
    const char* text;
    std::optional<std::tuple<uint64_t, uint64_t, std::optional<uint64_t>>> want;
  };
  for (const Case& c : std::vector<Case>{{"bytes 10-99/100", std::tuple{10, 99, 100}},
                                         {"BYTES 0-0/*", std::tuple{0, 0, std::nullopt}},
                                         {"bytes 10-99/99", std::nullopt},
                                         {"bytes 10-9/100", std::nullopt},
                                         {"bytes */100", std::nullopt},
                                         {"items 1-2/3", std::nullopt},
                                         {"bytes 1-2/x", std::nullopt}}) {
    auto got = parse_content_range(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->first, std::get<0>(*c.want)) << c.text;
      EXPECT_EQ(got->last, std::get<1>(*c.want)) << c.text;
      EXPECT_EQ(got->total, std::get<2>(*c.want)) << c.text;
    }
  }
}

// An archive that carries its own ".ready" (a hard link to the entry file, a symbolic
// link, or a plain file) is refused; the linked file keeps its bytes and nothing is
// installed.
TEST(PacksMarker, ArchiveEntryAtTheMarkersNameIsRefused) {
  rtest::TempDir t;
  fs::path rd = t / "runtime";
  fs::create_directories(rd);
  PackSpec spec{"n.tar.xz", "node-x", "node-x", std::nullopt, "node", std::nullopt};
  for (std::string kind : {"hard", "sym", "file"}) {
    SCOPED_TRACE(kind);
    fs::path archive = t / (kind + ".tar.xz");
    std::string py = R"(
import io, sys, tarfile
kind, out = sys.argv[1], sys.argv[2]
with tarfile.open(out, "w:xz") as tar:
    data = b"#!/bin/sh\necho engine\n"
    info = tarfile.TarInfo("node.exe"); info.size = len(data); info.mode = 0o755
    tar.addfile(info, io.BytesIO(data))
    m = tarfile.TarInfo(".ready")
    if kind == "hard":
        m.type = tarfile.LNKTYPE; m.linkname = "node.exe"; tar.addfile(m)
    elif kind == "sym":
        m.type = tarfile.SYMTYPE; m.linkname = "node.exe"; tar.addfile(m)
    else:
        m.size = 6; tar.addfile(m, io.BytesIO(b"node-x"))
)";
    rtest::spit(t / "mk.py", py);
    ASSERT_EQ(rtest::sh("python3 " + quote(t / "mk.py") + " " + kind + " " + quote(archive)), 0);
    auto r = extract_pack(rd, spec, archive, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "解压运行时包失败: 运行时包含有保留的标记文件 .ready");
    EXPECT_FALSE(fs::exists(rd / "node-x"));
    EXPECT_FALSE(fs::exists(rd / fmt::format(".tmp-node-{}", ::getpid())));
    EXPECT_TRUE(fs::exists(archive));
  }
}

// The build manifest's "shell" member describes this build: one digest per embedded
// front-end file and the preload script's digest.
TEST(PacksManifest, ShellMemberDescribesTheEmbeddedFrontEnd) {
  auto m = nlohmann::json::parse(embedded_manifest_text());
  const auto& ui = m.at("shell").at("ui");
  ASSERT_EQ(ui.size(), EMBEDDED_ASSETS.entries.size());
  for (const auto& e : EMBEDDED_ASSETS.entries) {
    std::string key(e.key.substr(e.key.starts_with("/") ? 1 : 0));
    auto bytes = mirel::AssetStore::unpack(e);
    ASSERT_TRUE(bytes) << key;
    ASSERT_TRUE(ui.contains(key)) << key;
    EXPECT_EQ(ui.at(key), sha256_hex(*bytes)) << key;
  }
  EXPECT_TRUE(ui.contains("index.html") && ui.contains("splash.html"));
  EXPECT_EQ(m.at("shell").at("preload"), sha256_hex(preload_script()));
  EXPECT_NE(m.at("shell").at("preload"), sha256_hex(""));
}

// A host name is resolved ahead of the transfer under its own limit, then reached.
TEST(PacksHttp, NamesAreResolvedUnderTheirOwnLimit) {
  rtest::TempDir t;
  rtest::spit(t / "f.txt", "hello");
  rtest::HttpPeer peer(t.path());
  std::string url = peer.url("/f.txt");
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  auto text = fetch_small_text(url);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello");

  HttpTimeouts quick;
  quick.resolve = 2000ms;
  auto bad = http_get("http://no-such-host.invalid/x", 0, quick);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("WinHTTP: 无法解析主机名 no-such-host.invalid") ||
              bad.error().starts_with("WinHTTP: 解析主机名超时（2000 ms）"))
      << bad.error();
}
