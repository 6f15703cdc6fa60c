/*
 * Exercises the pack layer from the build manifest down to the folders and addresses used at run
 * time. A valid manifest is built as JSON, broken in one respect at a time and parsed, and the
 * pack specs drawn from a manifest are compared field by field. Those specs then drive the other
 * checks: digests, the readiness of an unpacked folder, engine paths, package sources and staging
 * names. The path tests share a fixture that points the environment at a scratch home, so settings
 * of the machine running them have no effect. Error texts are compared literally, so rewording a
 * message means changing it here too.
 */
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
using nlohmann::json;

namespace {

// The shell version the packs belong to.
const std::string kV = DRAVIK_VERSION;

// Gives 64 copies of one character, the length of a SHA-256 in hex. The length is therefore right
// even for hex('D') or hex('g'), which leaves the choice of character as the only thing a case
// tests.
std::string hex(char c) { return std::string(64, c); }

// Builds a fresh manifest that passes every check. Upper case in inventoryHash and
// shellFingerprint is deliberate input: the parser accepts it there, while the same change to
// buildId is refused in the table below.
json valid_manifest() {
  // Each of these appears twice in the result: the two pack digests also form part of the archive
  // names, and node_id is both the node buildId and the digest of node.exe. Changing one place
  // alone breaks the match that validation demands.
  std::string app_sha = hex('a'), node_sha = hex('b'), node_id = hex('c');
  return json{
      {"schema", 2},
      {"version", kV},
      {"buildId", hex('d')},
      {"inventoryHash", hex('E')},
      {"shellFingerprint", hex('F')},
      {"shell", {{"preload", hex('1')}, {"ui", {{"index.html", hex('2')}}}}},
      {"app",
       {{"name", "runtime-app-" + kV + "-" + app_sha + "-win-x64.tar.xz"},
        {"size", 10},
        {"sha256", app_sha},
        {"checks",
         {{"dravik/dist/main/index.js", hex('3')},
          {"electron-shim/register-hooks.mjs", hex('4')},
          {"runtime-build.json", hex('5')}}}}},
      {"node",
       {{"name", "runtime-node-v22.14.0-" + node_sha + "-win-x64.tar.xz"},
        {"size", 10},
        {"sha256", node_sha},
        {"buildId", node_id},
        {"checks", {{"node.exe", node_id}}}}},
  };
}

const char* kIdentity = "运行时构建身份/版本不匹配，请使用完整的同构建安装包";
const char* kFields = "运行时构建清单校验字段不合法";

}  // namespace

// Checks the specs drawn from the embedded manifest. The order matters to callers, which take
// index 0 as node and index 1 as app.
TEST(RuntimeManifest, EmbeddedManifestGivesNodeThenApp) {
  auto m = embedded_build_manifest();
  ASSERT_TRUE(m) << m.error();
  // The result has two layers: the line above proves that parsing did not fail, this one that a
  // manifest is present at all.
  ASSERT_TRUE(*m);  // this build embeds one
  auto specs = expected_packs().value();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].kind, "node");
  EXPECT_EQ(specs[0].dir, "node-" + *(*m)->node.buildId);
  EXPECT_EQ(specs[0].marker, specs[0].dir);
  EXPECT_EQ(specs[0].sha256, (*m)->node.sha256);
  EXPECT_EQ(specs[1].kind, "app");
  EXPECT_EQ(specs[1].dir, "app-" + (*m)->buildId);
  EXPECT_EQ(specs[1].file, (*m)->app.name);
  ASSERT_TRUE(specs[1].checks);
  EXPECT_TRUE(specs[1].checks->count("runtime-build.json"));

  // Without a manifest the folders are plain "node" and "app", only the marker carries the
  // version, and there is neither a digest nor a list of files to check. With a manifest, folder
  // and marker are the same string.
  auto fixed = specs_from_manifest(std::nullopt);
  EXPECT_EQ(fixed[0], (PackSpec{"runtime-node-v22.14.0-win-x64.tar.xz", "node", "node-v22.14.0", std::nullopt, "node",
                                std::nullopt}));
  EXPECT_EQ(fixed[1],
            (PackSpec{"runtime-app-" + kV + "-win-x64.tar.xz", "app", "app-" + kV, std::nullopt, "app", std::nullopt}));
}

// Runs one altered manifest per row. The unaltered one is parsed first, so a failing row can be
// put down to its own change.
TEST(RuntimeManifest, ValidationTable) {
  ASSERT_TRUE(parse_build_manifest(valid_manifest().dump(2))) << parse_build_manifest(valid_manifest().dump(2)).error();
  struct Case {
    const char* what;
    // Edits a private copy of the valid manifest in place.
    std::function<void(json&)> change;
    // The exact error expected, or an empty string when the altered manifest must still be
    // accepted.
    std::string want;
  };
  const Case cases[] = {
      {"missing node", [](json& m) { m.erase("node"); }, "运行时构建清单解析失败: missing field `node`"},
      {"missing checks", [](json& m) { m["app"].erase("checks"); }, "运行时构建清单解析失败: missing field `checks`"},
      {"schema 3", [](json& m) { m["schema"] = 3; }, kIdentity},
      {"other version", [](json& m) { m["version"] = "2.0.55"; }, kIdentity},
      {"upper buildId", [](json& m) { m["buildId"] = hex('D'); }, kIdentity},
      {"upper node buildId",
       [](json& m) {
         // Both places change together, so the buildId still equals the node.exe digest and the
         // upper case is the only thing left to refuse.
         m["node"]["buildId"] = hex('C');
         m["node"]["checks"]["node.exe"] = hex('C');
       },
       kIdentity},
      {"null node buildId", [](json& m) { m["node"]["buildId"] = nullptr; }, kIdentity},
      {"app name", [](json& m) { m["app"]["name"] = "runtime-app-" + kV + "-win-x64.tar.xz"; }, kIdentity},
      {"node name", [](json& m) { m["node"]["name"] = "node-v1-" + hex('b') + "-win-x64.tar.xz"; }, kIdentity},
      {"upper pack sha",
       [](json& m) {
         // The name follows the digest here, otherwise the mismatch between them would be reported
         // first, as kIdentity instead of kFields.
         m["node"]["sha256"] = hex('B');
         m["node"]["name"] = "runtime-node-v1-" + hex('B') + "-win-x64.tar.xz";
       },
       kFields},
      {"upper check digest", [](json& m) { m["app"]["checks"]["runtime-build.json"] = hex('A'); }, kFields},
      {"empty path", [](json& m) { m["app"]["checks"][""] = hex('0'); }, kFields},
      {"backslash", [](json& m) { m["app"]["checks"]["a\\b"] = hex('0'); }, kFields},
      {"root", [](json& m) { m["app"]["checks"]["/etc/x"] = hex('0'); }, kFields},
      {"drive", [](json& m) { m["app"]["checks"]["C:/x"] = hex('0'); }, kFields},
      {"dotdot", [](json& m) { m["app"]["checks"]["a/../b"] = hex('0'); }, kFields},
      {"leading dot", [](json& m) { m["app"]["checks"]["./a"] = hex('0'); }, kFields},
      {"empty checks", [](json& m) { m["node"]["checks"] = json::object(); }, kFields},
      {"no hooks", [](json& m) { m["app"]["checks"].erase("electron-shim/register-hooks.mjs"); },
       "运行时清单缺少关键文件: electron-shim/register-hooks.mjs"},
      {"no hooks nor build file",
       [](json& m) {
         // With two required files gone, the error names the hooks file and not the build file,
         // which pins the order in which they are looked up.
         m["app"]["checks"].erase("electron-shim/register-hooks.mjs");
         m["app"]["checks"].erase("runtime-build.json");
       },
       "运行时清单缺少关键文件: electron-shim/register-hooks.mjs"},
      {"node.exe digest", [](json& m) { m["node"]["checks"]["node.exe"] = hex('9'); }, "Node 身份与文件指纹不匹配"},
      {"no node.exe",
       [](json& m) {
         // Without a node.exe entry there is nothing to compare the node buildId with, and the
         // error is the same as for a wrong digest.
         m["node"]["checks"] = {{"bin/node", hex('c')}};
       },
       "Node 身份与文件指纹不匹配"},
      {"inner dot is fine", [](json& m) { m["app"]["checks"]["a/./b"] = hex('0'); }, ""},
      {"skipped members",
       [](json& m) {
         // Neither a shell of the wrong type, an unknown key nor a size that is a string stops the
         // parse.
         m["shell"] = 5;
         m["extra"] = {1, 2};
         m["app"]["size"] = "x";
       },
       ""},
  };
  for (const auto& c : cases) {
    // A new copy per row keeps one row's change from leaking into the next.
    json m = valid_manifest();
    c.change(m);
    auto r = parse_build_manifest(m.dump(2));
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      // ASSERT rather than EXPECT, because error() may not be read from a result that holds a
      // value.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.want) << c.what;
    }
  }
  std::string text = valid_manifest().dump(2);
  // A json object cannot hold a key twice, so the duplicate is made as text: substr(1) drops the
  // opening brace and a new one is put in front with an extra version.
  auto dup = parse_build_manifest("{\"version\": \"" + kV + "\", " + text.substr(1));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "运行时构建清单解析失败: duplicate field `version`");
  auto trailing = parse_build_manifest(text + "\n x");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().starts_with("运行时构建清单解析失败: ")) << trailing.error();
  // The reader's own prefix must not show up inside the manifest error.
  EXPECT_EQ(trailing.error().find("JSON 解析失败"), std::string::npos) << trailing.error();
  // Blank space after the closing brace is fine, unlike the stray x above.
  EXPECT_TRUE(parse_build_manifest(text + " \n\t"));
  // Nesting past the reader's bound is refused before any parse.
  auto deep = parse_build_manifest("{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("JSON 嵌套超过"), std::string::npos) << deep.error();
}

// Empty and inner "." segments are dropped, so "a//b/./c/" becomes "a/b/c". A leading "./", any
// "..", a backslash, a root or a drive colon refuses the whole path instead of being cleaned up.
TEST(RuntimeManifest, CheckPaths) {
  EXPECT_EQ(normalized_check_path("a//b/./c/"), "a/b/c");
  for (const char* bad : {"", ".", "..", "a/..", "/a", "a\\b", "c:x", "./a"})
    EXPECT_FALSE(normalized_check_path(bad)) << bad;
}

// Uses the sha256sum command as an independent reference, once for an empty file and once for a
// large one.
TEST(RuntimeManifest, Sha256AgainstSha256sum) {
  rtest::TempDir d;
  rtest::spit(d / "empty", "");
  // The odd size is no multiple of any even buffer size, so reading it in blocks ends with a
  // partial one.
  ASSERT_EQ(rtest::sh("head -c 20000123 /dev/urandom > " + rtest::quote(d / "big")), 0);
  for (const char* f : {"empty", "big"}) {
    std::string want = rtest::sh_out("sha256sum " + rtest::quote(d / f) + " | cut -d' ' -f1");
    EXPECT_EQ(file_sha256_hex(d / f).value(), want);
    std::string upper = want;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    // Companion forms: bare, upper case, leading space, file name after the digest.
    for (std::string form : {want, upper, "  " + want + "\n", want + "  " + f + "\n", "\u3000" + want})
      EXPECT_TRUE(verify_sha256(d / f, form)) << form;
  }
  std::string good = file_sha256_hex(d / "empty").value();
  // 63 digits: one short makes the companion text malformed, which is a different error from a
  // mismatch.
  EXPECT_EQ(verify_sha256(d / "empty", good.substr(1)).error(), "sha256 文件内容不合法");
  EXPECT_EQ(verify_sha256(d / "empty", "").error(), "sha256 文件内容不合法");
  EXPECT_EQ(verify_sha256(d / "empty", hex('g')).error(), "sha256 文件内容不合法");
  // Well-formed but wrong. The message shows the expected digest in lower case although it was
  // given in upper case.
  EXPECT_EQ(verify_sha256(d / "empty", hex('A')).error(), "sha256 不匹配(期望 " + hex('a') + ",实际 " + good + ")");
  // The digest is valid here, so the failure can only come from opening the file.
  EXPECT_TRUE(verify_sha256(d / "missing", good)
                  .error()
                  .starts_with("打开待校验文件失败: No such file or directory (os error 2)"));
}

// Walks one folder from incomplete to ready and back: required files first, then the marker, then
// the digests.
TEST(RuntimeManifest, PackReadiness) {
  rtest::TempDir d;
  // With no list of checks, readiness rests on the required files and the marker alone.
  PackSpec app{"a.tar.xz", "app-1", "app-1", std::nullopt, "app", std::nullopt};
  fs::path dir = d / "app-1";
  rtest::spit(dir / "electron-shim/register-hooks.mjs", "export {};\n");
  EXPECT_FALSE(pack_files_present(dir, "app"));  // hooks alone
  rtest::spit(dir / "dravik/dist/main/index.js", "1;\n");
  EXPECT_TRUE(pack_files_present(dir, "app"));
  EXPECT_TRUE(pack_files_present(dir, "anything"));  // any other kind is an app
  EXPECT_FALSE(pack_files_present(dir, "node"));
  EXPECT_FALSE(pack_ready(d.path(), app));  // no marker
  // The line ending after the marker is ignored, but its case is not, as the next marker shows.
  rtest::spit(dir / ".ready", "app-1\r\n");
  EXPECT_TRUE(pack_ready(d.path(), app));
  rtest::spit(dir / ".ready", "APP-1");
  EXPECT_FALSE(pack_ready(d.path(), app));
  rtest::spit(dir / ".ready", "app-1");
  app.checks = PackChecks{{"dravik/dist/main/index.js", file_sha256_hex(dir / "dravik/dist/main/index.js").value()}};
  EXPECT_TRUE(pack_ready(d.path(), app));
  // Same length as before, so only the digest can reveal the change.
  rtest::spit(dir / "dravik/dist/main/index.js", "2;\n");
  EXPECT_FALSE(pack_ready(d.path(), app));
  // A path that climbs out of the pack fails the check, while an empty list passes.
  EXPECT_FALSE(verify_pack_checks(dir, PackChecks{{"../x", hex('0')}}));
  EXPECT_TRUE(verify_pack_checks(dir, PackChecks{}));
}

// An empty stage is filled from the phase in the JSON, so "download" appears under both keys; a
// stage that is set wins.
TEST(RuntimeManifest, ProgressJson) {
  RuntimeProgress p{"正在下载运行环境…", "", "download", "", 5, 9};
  EXPECT_EQ(progress_json(p).dump(),
            R"({"done":5,"hint":"","label":"正在下载运行环境…","phase":"download","stage":"download","total":9})");
  p.stage = "download-node";
  EXPECT_EQ(progress_json(p)["stage"], "download-node");
  auto ready = ready_progress();
  EXPECT_EQ(ready.stage, "");
  ready.stage = "launch";
  EXPECT_EQ(progress_json(ready).dump(),
            R"({"done":0,"hint":"","label":"运行环境就绪，正在启动…","phase":"ready","stage":"launch","total":0})");
}

// Gives each test its own data and config folders and unsets the variables that would override
// them.
class RuntimePaths : public ::testing::Test {
 protected:
  // Must stay the first member: the guards below build their values from it, and members are
  // initialised in order of declaration.
  rtest::TempDir home;
  rtest::EnvGuard data{"XDG_DATA_HOME", (home / "data").string()};
  rtest::EnvGuard config{"XDG_CONFIG_HOME", (home / "config").string()};
  rtest::EnvGuard rdir{"DRAVIK_RUNTIME_DIR", std::nullopt};
  rtest::EnvGuard node{"DRAVIK_NODE", std::nullopt};
  rtest::EnvGuard base{"DRAVIK_RUNTIME_BASE_URL", std::nullopt};
  rtest::EnvGuard server{"DRAVIK_SERVER_URL", std::nullopt};
  rtest::EnvGuard packs{"DRAVIK_RUNTIME_PACKS", std::nullopt};
};

TEST_F(RuntimePaths, FoldersAndEnginePaths) {
  fs::path local = home / "data" / "com.norquel.dravik-kelm";
  EXPECT_EQ(runtime_dir().value(), local / "runtime");
  EXPECT_EQ(app_data_dir().value(), home / "config" / "com.norquel.dravik-kelm");
  auto specs = expected_packs().value();
  EXPECT_EQ(app_runtime_dir().value(), local / "runtime" / specs[1].dir);
  EXPECT_EQ(hooks_path().value(), local / "runtime" / specs[1].dir / "electron-shim" / "register-hooks.mjs");
  fs::path want_node = local / "runtime" / specs[0].dir / "node.exe";
  // Nothing is installed in the scratch home, so the lookup fails and names the path it expected.
  EXPECT_EQ(node_exe_path().error(), "运行时缺少 Node: " + want_node.string());

  {
    rtest::EnvGuard nodeenv{"DRAVIK_NODE", "/no/such/node"};
    // The override is returned as given, without checking that the file exists.
    EXPECT_EQ(node_exe_path().value(), "/no/such/node");
  }
  rtest::EnvGuard r{"DRAVIK_RUNTIME_DIR", (home / "nowhere").string()};
  EXPECT_EQ(runtime_dir().value(), home / "nowhere");
  EXPECT_FALSE(fs::exists(home / "nowhere"));  // nothing is created

  RuntimePointer p;
  p.active_app = PointerEntry{"app-hot", "id", "2.0.60", "x.tar.xz", ""};
  // write_pointer does not create its folder, so it has to exist first.
  fs::create_directories(home / "nowhere");
  ASSERT_TRUE(write_pointer(home / "nowhere", p));
  EXPECT_EQ(app_runtime_dir().value(), home / "nowhere" / "app-hot");
  auto active = active_packs(home / "nowhere").value();
  EXPECT_EQ(active[0], specs[0]);  // a pointer without a node entry leaves the node spec
  // The empty sha256 of the pointer entry becomes an absent digest in the spec, and the folder
  // name doubles as the marker.
  EXPECT_EQ(active[1], (PackSpec{"x.tar.xz", "app-hot", "app-hot", std::nullopt, "app", std::nullopt}));
  // The folders alone: the same packs without their lists of files.
  auto folders = active_pack_folders(home / "nowhere").value();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[1], active[1]);
  PackSpec node = specs[0];
  node.checks.reset();
  EXPECT_EQ(folders[0], node);
}

// Shows the order of precedence: environment variable, then runtime-source.json beside the runtime
// folder, then the server address.
TEST_F(RuntimePaths, PackageSources) {
  fs::path rd = home / "r" / "runtime";
  EXPECT_EQ(package_base_url(rd), std::string(builtin_server_url()) + "/api/releases/files");
  EXPECT_FALSE(local_pack_dir(rd));
  {
    rtest::EnvGuard s{"DRAVIK_SERVER_URL", "https://srv.example/"};
    EXPECT_EQ(package_base_url(rd), "https://srv.example/api/releases/files");
  }
  // Values of the wrong type count as absent, so the lookup falls through to the server.
  rtest::spit(home / "r" / "runtime-source.json", R"({"baseUrl": 5, "packDir": ["x"]})");
  EXPECT_EQ(package_base_url(rd), std::string(builtin_server_url()) + "/api/releases/files");
  EXPECT_FALSE(local_pack_dir(rd));
  rtest::spit(home / "r" / "runtime-source.json", R"({"baseUrl": "http://h/files///", "packDir": "/p", "x": 1})");
  EXPECT_EQ(package_base_url(rd), "http://h/files");
  EXPECT_EQ(local_pack_dir(rd), fs::path("/p"));
  {
    // A variable that is set but empty still wins over the file, unlike one that is unset.
    rtest::EnvGuard b{"DRAVIK_RUNTIME_BASE_URL", ""};
    rtest::EnvGuard p{"DRAVIK_RUNTIME_PACKS", ""};
    EXPECT_EQ(package_base_url(rd), "");
    EXPECT_EQ(local_pack_dir(rd), fs::path(""));
  }

  // The offline-folder writer keeps the other keys and replaces the file whole.
  ASSERT_TRUE(write_runtime_source_pack_dir(rd, "/chosen"));
  // baseUrl keeps its trailing slashes here: they are trimmed on reading, not in the file.
  EXPECT_EQ(rtest::slurp(home / "r" / "runtime-source.json"),
            "{\n  \"baseUrl\": \"http://h/files///\",\n  \"packDir\": \"/chosen\",\n  \"x\": 1\n}");
  // A file holding something other than an object has no keys to keep, so it is replaced by a new
  // object.
  rtest::spit(home / "r" / "runtime-source.json", "[1]");
  ASSERT_TRUE(write_runtime_source_pack_dir(rd, "/chosen"));
  EXPECT_EQ(rtest::slurp(home / "r" / "runtime-source.json"), "{\n  \"packDir\": \"/chosen\"\n}");
  rtest::spit(home / "r" / "runtime-source.json", "null");
  ASSERT_TRUE(write_runtime_source_pack_dir(rd, "/c2"));
  EXPECT_EQ(rtest::slurp(home / "r" / "runtime-source.json"), "{\n  \"packDir\": \"/c2\"\n}");

  PackSpec nosha{"runtime-app-2.0.54-win-x64.tar.xz", "app", "app-2.0.54", std::nullopt, "app", std::nullopt};
  // Without a digest the marker tells stagings apart; with one, its first 12 digits do, in lower
  // case: "ABCDEF0123456789" gives "abcdef012345".
  EXPECT_EQ(download_staging_path(rd, nosha), rd / ".downloads" / "runtime-app-2.0.54-win-x64.tar.xz.app-2.0.54.part");
  nosha.sha256 = "ABCDEF0123456789";
  EXPECT_EQ(download_staging_path(rd, nosha).filename(), "runtime-app-2.0.54-win-x64.tar.xz.abcdef012345.part");
}
