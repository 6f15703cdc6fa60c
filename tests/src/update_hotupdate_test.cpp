// The hot update against a local package server (plain HTTP here; over HTTPS with a CA of
// its own when tests/e2e/update_https.sh runs these tests with DRAVIK_TEST_TLS_DIR set,
// under a mount namespace where that CA is the system's bundle).
#include <gtest/gtest.h>

#include <future>

#include "packs/runtime_dirs.hpp"
#include "packs/runtime_manifest.hpp"
#include "packs/runtime_pointer.hpp"
#include "packs/runtime_prepare.hpp"
#include "update/runtime_hotupdate.hpp"
#include "update/update_check.hpp"
#include "update_test_util.hpp"

namespace {

using namespace dravik;
using nlohmann::json;
namespace fs = std::filesystem;

// With the variable unset the tests run over plain HTTP. An empty value still counts as set,
// because getenv then returns a non-null pointer.
std::optional<fs::path> tls_dir() {
  if (const char* d = std::getenv("DRAVIK_TEST_TLS_DIR")) return fs::path(d);
  return std::nullopt;
}

std::unique_ptr<rtest::HttpPeer> start_server(const fs::path& root) {
  if (auto d = tls_dir()) return std::make_unique<rtest::HttpPeer>(root, *d / "server.pem", *d / "server-key.pem");
  return std::make_unique<rtest::HttpPeer>(root);
}

class HotUpdate : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp, so without a development key neither the server nor its
  // environment guard exists, and gtest does not run the test body. The key has to be there first
  // because serve_manifest signs with it.
  void SetUp() override {
    auto k = utest::build_dev_key();
    if (!k) GTEST_SKIP() << "built with a release key";
    key = *k;
    fs::create_directories(rd);
    rtest::spit(rd / packs::kRuntimeOwnerMarker, "test\n");
    fs::create_directories(files);
    server = start_server(t.path() / "srv");
    // Filled in here rather than at construction, since the URL is known only once the server
    // exists.
    env_server.emplace("DRAVIK_SERVER_URL", server->url());
  }

  // A complete pack folder as an install leaves it.
  void place_app(const std::string& dir, bool hooks = true) {
    rtest::spit(rd / dir / "dravik/dist/main/index.js", "// engine\n");
    // Leaving the hooks out still writes .ready below, which gives a folder that is marked as
    // finished but lacks one of its files.
    if (hooks) rtest::spit(rd / dir / "electron-shim/register-hooks.mjs", "// hooks\n");
    rtest::spit(rd / dir / ".ready", dir);
  }
  void place_node(const std::string& dir) {
    rtest::spit(rd / dir / "node.exe", "#!/bin/sh\n");
    rtest::spit(rd / dir / ".ready", dir);
  }
  // An archive on the server; its SHA-256.
  std::string archive(const std::string& name, const std::string& kind, const std::string& salt) {
    // The salt ends up in a file of the tree, so archives made with different salts have different
    // contents and digests. The name keeps their trees apart.
    fs::path tree = t.path() / ("tree-" + name);
    if (kind == "app") {
      rtest::spit(tree / "dravik/dist/main/index.js", "// engine " + salt + "\n");
      rtest::spit(tree / "electron-shim/register-hooks.mjs", "// hooks\n");
    } else {
      rtest::spit(tree / "node.exe", "#!/bin/sh\n# " + salt + "\n");
    }
    // Packed from inside the tree, so the entries carry no leading folder name. EXPECT is needed
    // because this method returns a value, and a fatal ASSERT only compiles in a void function.
    EXPECT_EQ(rtest::sh("tar -C " + rtest::quote(tree) + " -cJf " + rtest::quote(files / name) + " ."), 0);
    std::string digest = rtest::sh_out("sha256sum " + rtest::quote(files / name) + " | cut -d' ' -f1");
    rtest::spit(files / (name + ".sha256"), digest + "  " + name + "\n");
    return digest;
  }
  // The folder name follows from the build id: '1' gives "app-" + hex_of('1'). Passing the entry's
  // dir to place_app therefore creates the folder that the pointer names. The digest is a filler
  // and belongs to no archive.
  packs::PointerEntry app_entry(char id, const std::string& version) {
    std::string b = utest::hex_of(id);
    return {"app-" + b, b, version, "app.tar.xz", utest::hex_of('0')};
  }
  void serve_manifest(const std::string& build, const std::string& app_name, const std::string& app_sha,
                      const std::string& node_name, const std::string& node_sha, const std::string& version = "2.1.0") {
    // The fingerprint is computed by the code under test, so the manifest matches this build's
    // shell. The signature is made over this object, which is why a test that changes a field
    // afterwards gets a manifest that no longer verifies.
    json m = {{"update", true},
              {"version", version},
              {"buildId", build},
              {"shellFingerprint", update::shell_fingerprint()},
              {"app", {{"name", app_name}, {"sha256", app_sha}}},
              {"node", {{"name", node_name}, {"sha256", node_sha}}}};
    server->put("/api/releases/runtime", utest::signed_body(m, key));
  }
  std::vector<std::string> requested() {
    std::vector<std::string> out;
    for (const auto& e : server->log()) out.push_back(e["path"].get<std::string>());
    return out;
  }
  // Calls the update directly, without the one-at-a-time gate of HotUpdater. The version passed is
  // 2.0.54, lower than that of each runtime the tests install.
  std::expected<update::UpdateApplied, std::string> run() {
    return update::apply_runtime_update(rd, "stable", "2.0.54", nullptr);
  }

  // Must stay the first member: rd and files are initialised from its path, and members are
  // destroyed in reverse order, so the server goes before the folder it serves.
  rtest::TempDir t;
  fs::path rd = t.path() / "runtime";
  // Lies under the server's root "srv", so a file written here is served as
  // /api/releases/files/<name>.
  fs::path files = t.path() / "srv" / "api" / "releases" / "files";
  utest::TestKey key;
  std::unique_ptr<rtest::HttpPeer> server;
  std::optional<rtest::EnvGuard> env_server;
  rtest::EnvGuard no_offline{"DRAVIK_RUNTIME_PACKS", std::nullopt};
  rtest::EnvGuard no_base{"DRAVIK_RUNTIME_BASE_URL", std::nullopt};
  rtest::EnvGuard no_rd{"DRAVIK_RUNTIME_DIR", std::nullopt};
};

TEST_F(HotUpdate, NewUnconfirmedGenerationWithTheOldAsPreviousAndTheUnchangedNodeKept) {
  place_app(app_entry('1', "2.0.60").dir);
  // No archive with this digest is ever put on the server. The update can only succeed by matching
  // the manifest's node digest to the active node and keeping that folder.
  std::string node_sha = utest::hex_of('9');
  place_node("node-" + node_sha);
  packs::RuntimePointer old;
  old.active_app = app_entry('1', "2.0.60");
  old.active_node = packs::PointerEntry{"node-" + node_sha, "", "", "node.tar.xz", node_sha};
  // A tiny stamp, so that the new generation's activation time is certain to be greater.
  old.activatedAt = 5;
  old.confirmed = true;
  ASSERT_TRUE(packs::write_pointer(rd, old));
  place_app("app-" + utest::hex_of('7'));  // an old generation nobody names: pruned

  std::string build = utest::hex_of('2');
  std::string app_sha = archive("app-new.tar.xz", "app", "new");
  serve_manifest(build, "app-new.tar.xz", app_sha, "node.tar.xz", node_sha);
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->buildId, build);
  EXPECT_EQ(r->version, "2.1.0");
  EXPECT_FALSE(r->rolledBack);

  auto p = packs::read_pointer(rd);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->confirmed);
  // Every field of the new entry comes from the manifest: the folder from the build id, then the
  // version, archive name and digest.
  EXPECT_EQ(p->active_app, (packs::PointerEntry{"app-" + build, build, "2.1.0", "app-new.tar.xz", app_sha}));
  EXPECT_EQ(p->active_node, old.active_node);
  EXPECT_EQ(p->previous_app, old.active_app);
  EXPECT_EQ(p->previous_node, old.active_node);
  EXPECT_GT(p->activatedAt, 5u);
  EXPECT_TRUE(packs::pack_files_present(rd / ("app-" + build), "app"));
  EXPECT_TRUE(fs::exists(rd / ("node-" + node_sha) / "node.exe"));
  EXPECT_FALSE(fs::exists(rd / ("app-" + utest::hex_of('7'))));
  for (const auto& path : requested()) EXPECT_EQ(path.find("node.tar.xz"), std::string::npos) << path;

  // The same manifest again: the build is current now, so track "none" is refused.
  auto again = run();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "轨一执行条件不满足（track=none，version=2.1.0）——决策应先经 runtime.checkUpdate");
}

TEST_F(HotUpdate, AnIncompleteUnconfirmedGenerationIsRolledBackFirst) {
  place_app(app_entry('1', "2.0.60").dir);
  // The active generation '3' lacks its hooks file and is unconfirmed, while '1' is whole and
  // recorded as previous. That is the state in which the update has to step back before it
  // installs anything.
  place_app(app_entry('3', "2.0.61").dir, /*hooks=*/false);
  packs::RuntimePointer p;
  p.active_app = app_entry('3', "2.0.61");
  p.previous_app = app_entry('1', "2.0.60");
  p.activatedAt = 9;
  p.confirmed = false;
  ASSERT_TRUE(packs::write_pointer(rd, p));

  std::string build = utest::hex_of('4');
  std::string app_sha = archive("app-4.tar.xz", "app", "4");
  std::string node_sha = archive("node-4.tar.xz", "node", "4");
  serve_manifest(build, "app-4.tar.xz", app_sha, "node-4.tar.xz", node_sha);
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->rolledBack);
  auto now = packs::read_pointer(rd);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->active_app.dir, "app-" + build);
  // After the step back '1' is the active generation, so it becomes the previous one of the new
  // build. The broken '3' must not be kept as a fallback.
  EXPECT_EQ(now->previous_app, p.previous_app);
  // The old pointer named no node at all, so here the node archive has to be fetched and unpacked
  // too.
  ASSERT_TRUE(now->active_node);
  EXPECT_EQ(now->active_node->dir, "node-" + node_sha);
  EXPECT_TRUE(fs::exists(rd / ("node-" + node_sha) / "node.exe"));
  EXPECT_TRUE(packs::take_rollback_notice(rd).has_value());
}

TEST_F(HotUpdate, FailuresLeaveThePointerAsItWas) {
  place_app(app_entry('1', "2.0.60").dir);
  packs::RuntimePointer p;
  p.active_app = app_entry('1', "2.0.60");
  p.confirmed = true;
  ASSERT_TRUE(packs::write_pointer(rd, p));
  // The raw bytes are kept, not the parsed pointer, so a rewrite that only changed the formatting
  // would also be noticed.
  std::string before = rtest::slurp(rd / "current.json");

  std::string app_sha = archive("app-5.tar.xz", "app", "5");
  std::string node_sha = utest::hex_of('8');  // changed, and not on the server
  serve_manifest(utest::hex_of('5'), "app-5.tar.xz", app_sha, "node-missing.tar.xz", node_sha);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(rtest::slurp(rd / "current.json"), before);

  // A wrong app digest.
  serve_manifest(utest::hex_of('5'), "app-5.tar.xz", utest::hex_of('e'), "node-missing.tar.xz", node_sha);
  ASSERT_FALSE(run());
  EXPECT_EQ(rtest::slurp(rd / "current.json"), before);

  // A tampered manifest: the signature no longer covers it.
  json m = json::parse(utest::signed_body({{"update", true}, {"version", "2.1.0"}}, key));
  m["version"] = "2.2.0";
  server->put("/api/releases/runtime", m.dump());
  auto tampered = run();
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(tampered.error().starts_with("清单验签失败")) << tampered.error();

  // An older release than the runtime in use is never offered.
  serve_manifest(utest::hex_of('5'), "app-5.tar.xz", app_sha, "node-missing.tar.xz", node_sha, "2.0.59");
  auto older = run();
  ASSERT_FALSE(older);
  EXPECT_TRUE(older.error().find("track=none") != std::string::npos) << older.error();
  EXPECT_EQ(rtest::slurp(rd / "current.json"), before);
}

TEST_F(HotUpdate, AnHttpsToHttpRedirectIsRefused) {
  // Without TLS the first server speaks HTTP as well, and the redirect would not be a step down
  // from HTTPS.
  if (!tls_dir()) GTEST_SKIP() << "needs the HTTPS run";
  std::string app_sha = archive("app-6.tar.xz", "app", "6");
  std::string node_sha = archive("node-6.tar.xz", "node", "6");
  serve_manifest(utest::hex_of('6'), "app-6.tar.xz", app_sha, "node-6.tar.xz", node_sha);
  // Serves the same root, so the archive really is available at the redirect's target. A client
  // that followed it would find the file, and the request would appear in this server's log.
  rtest::HttpPeer plain(t.path() / "srv");
  server->fault("/api/releases/files/app-6.tar.xz", {{"redirect", plain.url("/api/releases/files/app-6.tar.xz")}});
  auto r = run();
  ASSERT_FALSE(r);
  // The test starts without a pointer, so a refused update must not create one.
  EXPECT_FALSE(fs::exists(rd / "current.json"));
  EXPECT_TRUE(plain.log().empty());
}

TEST_F(HotUpdate, OneAtATime) {
  std::string app_sha = archive("app-7.tar.xz", "app", "7");
  std::string node_sha = archive("node-7.tar.xz", "node", "7");
  serve_manifest(utest::hex_of('7'), "app-7.tar.xz", app_sha, "node-7.tar.xz", node_sha);
  // The first update stalls in its download until the second has been refused.
  server->fault("/api/releases/files/app-7.tar.xz", {{"stall_after", 0}, {"stall_seconds", 2}});
  // Declared before the future on purpose: if an ASSERT returns early, the future's destructor
  // waits for the running update, and only then is this object destroyed.
  update::HotUpdater hot;
  // The async policy forces a thread of its own. A deferred call would not start before get(), and
  // the wait below would never see its request.
  auto first = std::async(std::launch::async, [&] { return hot.perform(rd, "stable", "2.0.54", nullptr); });
  // A logged request for the archive proves that the first update is inside perform, so the second
  // call is sure to overlap it.
  ASSERT_TRUE(dravik::testsupport::wait_until([&] {
    for (const auto& p : requested())
      if (p.find("app-7.tar.xz") != std::string::npos) return true;
    return false;
  }));
  auto second = hot.perform(rd, "stable", "2.0.54", nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), update::HotUpdater::kBusy);
  (void)first.get();
  // Once the first has ended, a request is taken again (it may find nothing left to do).
  auto third = hot.perform(rd, "stable", "2.0.54", nullptr);
  // Both outcomes are allowed, since the build may already be current by now. Only the busy answer
  // would mean that the first update had not released its hold.
  if (!third) {
    EXPECT_NE(third.error(), update::HotUpdater::kBusy);
  }
}

}  // namespace
