#include <gtest/gtest.h>

#include "packs/runtime_dirs.hpp"
#include "packs/runtime_lock.hpp"
#include "packs/runtime_manifest.hpp"
#include "packs/runtime_prepare.hpp"
#include "packs/runtime_progress.hpp"
#include "packs/runtime_download.hpp"
#include "packs/runtime_pointer.hpp"
#include "runtime_test_util.hpp"

using namespace dravik;
using namespace dravik::packs;
using namespace std::chrono_literals;

// prepare_runtime on a scratch runtime folder, with a virtual sleeper and the packs of this
// build served from the offline folder or the HTTP test server.
class PrepareRuntime : public ::testing::Test {
 protected:
  rtest::TempDir t;
  fs::path rd = t / "runtime";
  rtest::EnvGuard g1{"DRAVIK_RUNTIME_DIR", rd.string()};
  rtest::EnvGuard g2{"DRAVIK_RUNTIME_BASE_URL", std::nullopt};
  rtest::EnvGuard g3{"DRAVIK_RUNTIME_PACKS", std::nullopt};
  rtest::EnvGuard g4{"DRAVIK_SERVER_URL", "http://127.0.0.1:9"};
  std::vector<PackSpec> specs = expected_packs().value();
  std::vector<RuntimeProgress> seen;
  std::vector<std::chrono::milliseconds> slept;
  PrepareOptions opts;
  std::string out;

  void SetUp() override {
    opts.sink = [this](const RuntimeProgress& p) { seen.push_back(p); };
    opts.sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
    opts.timings.progress_interval = 1h;
  }
  void use_offline() {
    rtest::spit(t / "runtime-source.json", nlohmann::json{{"packDir", rtest::packs_dir().string()}}.dump());
  }
  void use_server(const rtest::HttpPeer& peer) {
    rtest::spit(t / "runtime-source.json", nlohmann::json{{"baseUrl", peer.url("/")}}.dump());
  }
  std::expected<void, std::string> run() {
    seen.clear();
    slept.clear();
    testing::internal::CaptureStdout();
    auto r = prepare_runtime(opts);
    out = testing::internal::GetCapturedStdout();
    return r;
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> s;
    for (const auto& p : seen) s.push_back(progress_json(p)["stage"].get<std::string>());
    return s;
  }
  bool all_ready() { return pack_ready(rd, specs[0]) && pack_ready(rd, specs[1]); }
  bool has(const std::string& line) const { return out.find(line) != std::string::npos; }
};

TEST_F(PrepareRuntime, InstallsFromTheOfflineFolderThenStaysQuiet) {
  use_offline();
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(all_ready());
  EXPECT_EQ(stages(),
            (std::vector<std::string>{"prepare", "download-node", "extract", "download-app", "extract", "launch"}));
  EXPECT_EQ(seen.back().label, "运行环境就绪，正在启动…");
  EXPECT_TRUE(slept.empty());
  EXPECT_TRUE(fs::is_empty(rd / ".downloads"));  // archives are gone once unpacked
  // The installed packs run: node.exe starts node, the app pack carries the engine and ws.
  EXPECT_EQ(rtest::sh_out(rtest::quote(rd / specs[0].dir / "node.exe") + " -e 'console.log(6*7)'"), "42");
  EXPECT_TRUE(fs::exists(rd / specs[1].dir / "node_modules/ws/package.json"));
  EXPECT_TRUE(fs::exists(rd / specs[1].dir / "runtime-build.json"));

  // Everything ready: leftovers go, nothing is reported, nothing is pruned.
  fs::create_directories(rd / ".tmp-app");
  fs::create_directories(rd / ".backup-app-x");
  fs::create_directories(rd / ".deleting-1");
  fs::create_directories(t / "runtime.deleting-2");
  rtest::spit(t / "runtime.deleting-2" / kRuntimeOwnerMarker, "");  // a renamed runtime folder
  fs::create_directories(rd / "app-old");
  ASSERT_TRUE(run());
  EXPECT_TRUE(seen.empty());
  for (const char* gone : {"runtime/.tmp-app", "runtime/.backup-app-x", "runtime/.deleting-1", "runtime.deleting-2"})
    EXPECT_FALSE(fs::exists(t / gone)) << gone;
  EXPECT_TRUE(fs::exists(rd / "app-old"));
}

TEST_F(PrepareRuntime, DownloadsWithRetriesFromTheServer) {
  rtest::HttpPeer peer(rtest::packs_dir());
  use_server(peer);
  // The app archive breaks off twice; the third attempt resumes and completes it.
  peer.fault("/" + specs[1].file, {{"drop_after", 5000}, {"times", 1}});
  peer.fault("/" + specs[1].file, {{"status", 500}, {"range_only", true}, {"times", 1}});
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(all_ready());
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{5000ms, 10000ms}));
  EXPECT_TRUE(has(fmt::format("[runtime] app 安装失败(第 1 次): 下载不完整(5000/{} 字节)",
                              fs::file_size(rtest::packs_dir() / specs[1].file))));
  EXPECT_TRUE(has("[runtime] app 安装失败(第 2 次): 下载失败: HTTP 500"));
  std::vector<std::string> retry_labels;
  for (const auto& p : seen)
    if (p.phase == "retry") retry_labels.push_back(p.label + " | " + p.hint);
  ASSERT_EQ(retry_labels.size(), 2u);
  EXPECT_TRUE(retry_labels[0].starts_with("下载失败，5 秒后重试… | 下载不完整(5000/")) << retry_labels[0];
  EXPECT_TRUE(retry_labels[1].starts_with("下载失败，10 秒后重试… | 下载失败: HTTP 500")) << retry_labels[1];
  EXPECT_EQ(seen.back().stage, "launch");
  std::vector<std::string> ranges;
  for (const auto& e : peer.log())
    if (e["path"] == "/" + specs[1].file) ranges.push_back(e["range"].is_null() ? "-" : e["range"].get<std::string>());
  EXPECT_EQ(ranges, (std::vector<std::string>{"-", "bytes=5000-", "bytes=5000-"}));
}

TEST_F(PrepareRuntime, ThreeFailuresEndIt) {
  rtest::HttpPeer peer(rtest::packs_dir());
  use_server(peer);
  peer.fault("/" + specs[0].file, {{"status", 500}, {"times", 3}});
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "node 运行时安装失败: 下载失败: HTTP 500 " + peer.url("/") + specs[0].file);
  EXPECT_TRUE(has("[runtime] node 安装失败(第 3 次)"));
  EXPECT_EQ(slept.size(), 2u);
  for (const auto& e : peer.log()) EXPECT_NE(e["path"], "/" + specs[1].file);  // app never tried
}

TEST_F(PrepareRuntime, OldPointerGivesWayAndRepairRestoresFolders) {
  use_offline();
  ASSERT_TRUE(run());
  // A pointer from an older shell is dropped; one of the same version stays.
  RuntimePointer p;
  p.active_app = PointerEntry{specs[1].dir, "id", "2.0.53", specs[1].file, *specs[1].sha256};
  ASSERT_TRUE(write_pointer(rd, p));
  ASSERT_TRUE(run());
  EXPECT_TRUE(has(std::string("[hotupdate] 忽略旧运行时 2.0.53，改用壳 ") + DRAVIK_VERSION + " 配套运行时"));
  EXPECT_FALSE(fs::exists(rd / "current.json"));
  p.active_app.version = DRAVIK_VERSION;
  ASSERT_TRUE(write_pointer(rd, p));
  ASSERT_TRUE(run());
  EXPECT_TRUE(fs::exists(rd / "current.json"));
  fs::remove(rd / "current.json");

  // Missing pack folder with both a staging folder and a backup: the staging folder wins.
  fs::path app = rd / specs[1].dir;
  fs::rename(app, rd / ".tmp-app");
  fs::create_directories(rd / (".backup-" + specs[1].dir));
  ASSERT_TRUE(run());
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(all_ready());
  EXPECT_FALSE(fs::exists(rd / (".backup-" + specs[1].dir)));  // leftovers cleared

  // Only a backup: it is moved back, with a log line.
  fs::rename(app, rd / (".backup-" + specs[1].dir));
  ASSERT_TRUE(run());
  EXPECT_TRUE(has(fmt::format("[runtime] {} 缺失,从备份回滚旧版", specs[1].dir)));
  EXPECT_TRUE(all_ready());

  // A ready folder loses its backup; a folder that is not ready keeps it (and is reinstalled).
  fs::create_directories(rd / (".backup-" + specs[0].dir) / "old");
  rtest::spit(rd / specs[0].dir / ".ready", "wrong");
  fs::create_directories(rd / (".backup-" + specs[1].dir) / "old");
  opts.sink = [&](const RuntimeProgress& pr) {
    seen.push_back(pr);
    if (pr.phase == "prepare") {
      EXPECT_TRUE(fs::exists(rd / (".backup-" + specs[0].dir) / "old"));
      EXPECT_FALSE(fs::exists(rd / (".backup-" + specs[1].dir)));
    }
  };
  ASSERT_TRUE(run());
  EXPECT_EQ(stages().front(), "prepare");
  EXPECT_TRUE(all_ready());
}

TEST_F(PrepareRuntime, PruningKeepsWhatIsNamedOrInUse) {
  use_offline();
  rtest::spit(rd / kRuntimeOwnerMarker, "");  // made by an earlier run
  auto app_layout = [&](const std::string& name) {
    rtest::spit(rd / name / "dravik/dist/main/index.js", "//\n");
    rtest::spit(rd / name / ".ready", name);
  };
  for (const char* n : {"app-old", "app-prev", "app-busy"}) app_layout(n);
  rtest::spit(rd / "node-old" / ".ready", "node-old");
  fs::create_directories(rd / "app");
  fs::create_directories(rd / "unrelated");
  RuntimePointer p;
  p.active_app = PointerEntry{specs[1].dir, "id", DRAVIK_VERSION, specs[1].file, *specs[1].sha256};
  p.previous_app = PointerEntry{"app-prev", "", "2.0.53", "", ""};
  ASSERT_TRUE(write_pointer(rd, p));
  auto busy = PackInUseLock::acquire(rd / "app-busy");
  ASSERT_TRUE(busy);
  EXPECT_TRUE(dir_in_use(rd / "app-busy"));
  EXPECT_FALSE(dir_in_use(rd / "app-old"));
  EXPECT_FALSE(dir_in_use(rd / "node-old"));  // no entry script, never in use

  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(rd / "app-old"));
  EXPECT_FALSE(fs::exists(rd / "node-old"));
  EXPECT_TRUE(fs::exists(rd / "app-prev"));
  EXPECT_TRUE(fs::exists(rd / "app"));
  EXPECT_TRUE(fs::exists(rd / "unrelated"));
  EXPECT_TRUE(fs::exists(rd / "app-busy"));
  EXPECT_TRUE(has("[runtime] 旧目录仍被引用，本次跳过: " + (rd / "app-busy").string()));
  EXPECT_TRUE(has("[runtime] 已清理旧目录: " + (rd / "app-old").string()));
  EXPECT_TRUE(has("[runtime] 旧版运行时目录清理完成：2 个"));
  busy.reset();
  EXPECT_FALSE(dir_in_use(rd / "app-busy"));
}

TEST_F(PrepareRuntime, RuntimeFolderThatCannotBeMade) {
  rtest::spit(t / "file", "x");
  rtest::EnvGuard g{"DRAVIK_RUNTIME_DIR", (t / "file" / "runtime").string()};
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建运行时目录失败 " + (t / "file" / "runtime").string() + ": ")) << r.error();
}

// The pointer's generation is gone and nothing can bring it back: the previous generation,
// then the build's own packs, take over, and the rollback is reported.
TEST_F(PrepareRuntime, FallsBackWhenThePointersPacksCannotBeHad) {
  use_offline();  // holds only this build's own archives
  ASSERT_TRUE(run());
  PointerEntry gone{"app-" + std::string(64, 'd'), std::string(64, 'd'), "2.1.0", "gone.tar.xz", std::string(64, 'e')};
  PointerEntry previous{specs[1].dir, "", "2.0.54", specs[1].file, specs[1].sha256.value_or("")};
  RuntimePointer p;
  p.active_app = gone;
  p.previous_app = previous;
  p.confirmed = false;
  ASSERT_TRUE(write_pointer(rd, p));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  auto now = read_pointer(rd);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->active_app, previous);
  EXPECT_TRUE(now->confirmed);
  EXPECT_TRUE(has("回退到上一代或内置运行时包")) << out;
  ASSERT_TRUE(take_rollback_notice(rd));

  // A previous generation that is gone too: the build's own packs.
  p.previous_app = gone;
  p.previous_app->dir = "app-" + std::string(64, 'f');
  ASSERT_TRUE(write_pointer(rd, p));
  r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(read_pointer(rd));
  EXPECT_TRUE(all_ready());
}
