/*
 * Covers the life of current.json, the pointer that names the active and previous app and node
 * packs. It is written and read back, fed with damaged text, rolled back to the previous
 * generation and asked for the current build id. A rollback also leaves a notice file, which a
 * later call takes and removes, so the tests follow both files in a scratch folder. Reading is
 * strict about the active app entry and lenient about the rest, and much of the input here probes
 * that line.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "packs/runtime_dirs.hpp"
#include "packs/runtime_lock.hpp"
#include "packs/runtime_manifest.hpp"
#include "packs/runtime_prepare.hpp"
#include "packs/runtime_progress.hpp"
#include "packs/runtime_pointer.hpp"
#include "runtime_test_util.hpp"

using namespace dravik;
using namespace dravik::packs;
using nlohmann::json;

namespace {
// The build id is "b" plus the version, so entry("app-z", "2.0.60") carries "b2.0.60" and a test
// can tell which entry a value came from.
PointerEntry entry(std::string dir, std::string version = "2.0.55") {
  return PointerEntry{std::move(dir), "b" + version, version, "f.tar.xz", "0123456789ab"};
}
}  // namespace

// Pins the file byte for byte: sorted keys, two-space indent, null for an absent entry and no
// newline at the end.
TEST(RuntimePointer, GoldenBytesAndRoundTrip) {
  rtest::TempDir d;
  RuntimePointer p;
  p.active_app = entry("app-x1");
  p.activatedAt = 1700000000123;
  ASSERT_TRUE(write_pointer(d.path(), p));
  const char* golden = R"({
  "activatedAt": 1700000000123,
  "active": {
    "app": {
      "buildId": "b2.0.55",
      "dir": "app-x1",
      "file": "f.tar.xz",
      "sha256": "0123456789ab",
      "version": "2.0.55"
    },
    "node": null
  },
  "confirmed": false,
  "previous": {
    "app": null,
    "node": null
  },
  "schema": 1
})";
  EXPECT_EQ(rtest::slurp(d / "current.json"), golden);
  EXPECT_EQ(read_pointer(d.path()), p);
  // Nothing but the pointer is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);

  p.active_node = entry("node-n1", "");
  p.previous_app = entry("app-old", "2.0.54");
  p.previous_node = entry("node-old", "");
  p.confirmed = true;
  ASSERT_TRUE(write_pointer(d.path(), p));
  EXPECT_EQ(read_pointer(d.path()), p);
  // The order is active app, active node, previous app, previous node; entries that are absent are
  // left out.
  EXPECT_EQ(pointer_dirs(d.path()), (std::vector<std::string>{"app-x1", "node-n1", "app-old", "node-old"}));

  // The folder is not created on demand, so the write already fails at its temporary file.
  auto missing = write_pointer(d / "no-such-folder", p);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("写指针临时文件失败: ")) << missing.error();
}

TEST(RuntimePointer, ReadEdgeCases) {
  rtest::TempDir d;
  // Replaces the pointer file with the given text and reads it back through the real reader.
  auto with = [&](const std::string& text) {
    rtest::spit(d / "current.json", text);
    return read_pointer(d.path());
  };
  // Puts the active part into an object and lays extra top-level keys over it.
  auto wrap = [](json active, json extra = json::object()) {
    json v = {{"active", std::move(active)}};
    for (auto& [k, val] : extra.items()) v[k] = val;
    return v.dump();
  };
  json app = {{"dir", "app-1"}, {"version", "2.0.54"}};

  EXPECT_FALSE(read_pointer(d.path()));  // missing
  EXPECT_FALSE(with("{not json"));
  // Written as raw text because dump() throws on a string that is not valid UTF-8.
  EXPECT_FALSE(with(std::string("{\"active\":{\"app\":{\"dir\":\"app-\xff\"}}}")));  // not UTF-8
  EXPECT_FALSE(with("{}"));
  EXPECT_FALSE(with("[]"));
  EXPECT_FALSE(with(R"({"active": 1})"));

  // The active app entry's dir must obey the rule; elsewhere a bad entry is only absent.
  for (const char* bad : {"app-a/b", "app-a\\b", "App-1", "", "other", "app-\u00e9"}) {
    // A bad dir in the active app leaves nothing to start, so the whole pointer counts as missing.
    EXPECT_FALSE(with(wrap({{"app", {{"dir", bad}}}}))) << bad;
    // The same bad values in the active node and the previous app only drop those entries, since
    // the active app beside them is good.
    auto p = with(wrap({{"app", app}, {"node", {{"dir", bad}}}}, {{"previous", {{"app", {{"dir", bad}}}}}}));
    ASSERT_TRUE(p) << bad;
    EXPECT_FALSE(p->active_node);
    EXPECT_FALSE(p->previous_app);
  }
  // The rule for dir accepts a node- name in the app slot too, and a version that is not a string
  // reads as empty.
  auto node_in_app = with(wrap({{"app", {{"dir", "node-1"}, {"version", 5}}}, {"node", nullptr}}));
  ASSERT_TRUE(node_in_app);
  EXPECT_EQ(node_in_app->active_app.dir, "node-1");
  EXPECT_EQ(node_in_app->active_app.version, "");  // not a string
  EXPECT_FALSE(node_in_app->active_node);
  EXPECT_EQ(pointer_dirs(d.path()), std::vector<std::string>{"node-1"});

  // A time that is negative, fractional or a string falls back to 0. The number 1 does not count
  // as confirmed, and an unfamiliar schema does not refuse the file.
  for (json at : {json(-1), json(1.5), json("5")}) {
    auto p = with(wrap({{"app", app}}, {{"activatedAt", at}, {"confirmed", 1}, {"schema", 7}}));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->activatedAt, 0u) << at;
    EXPECT_FALSE(p->confirmed);
  }
  auto ok = with(wrap({{"app", app}}, {{"activatedAt", 42}, {"confirmed", true}}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->activatedAt, 42u);
  EXPECT_TRUE(ok->confirmed);
}

// Rolls back twice: first onto the previous generation, then with none left.
TEST(RuntimePointer, RollbackAndNotice) {
  rtest::TempDir d, logs;
  rtest::EnvGuard log_file{"DRAVIK_SHELL_LOG_FILE", (logs / "shell.log").string()};
  // Success with an empty value means there was nothing to roll back, and no notice is written
  // either.
  EXPECT_EQ(rollback_pointer(d.path()).value(), std::nullopt);  // no pointer: nothing at all
  EXPECT_FALSE(fs::exists(d / "rollback-notice.json"));

  RuntimePointer p;
  p.active_app = entry("app-new", "2.0.56");
  p.active_node = entry("node-new", "");
  p.previous_app = entry("app-old", "2.0.55");
  ASSERT_TRUE(write_pointer(d.path(), p));
  // Captured because the rollback reports on standard output as well as in the log file.
  testing::internal::CaptureStdout();
  auto r = rollback_pointer(d.path());
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  // The version returned is the one being left, not the one now active.
  EXPECT_EQ(*r, "2.0.56");
  EXPECT_NE(out.find("[hotupdate] 自动回退：指针已切回上一代（from 版本 2.0.56）"), std::string::npos);
  EXPECT_NE(rtest::slurp(logs / "shell.log")
                .find("Z] [hotupdate] 运行时热更新新一代启动失败，已自动回退上一代（from 2.0.56）\n"),
            std::string::npos);
  auto back = read_pointer(d.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->active_app.dir, "app-old");
  EXPECT_FALSE(back->active_node);  // the previous generation had no node entry
  // The previous slot is emptied, so a second rollback cannot swing back to the generation that
  // failed.
  EXPECT_FALSE(back->previous_app);
  // The pointer was written unconfirmed; the generation restored by the rollback is marked as
  // confirmed.
  EXPECT_TRUE(back->confirmed);

  auto notice = take_rollback_notice(d.path());
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["rolledBack"], true);
  EXPECT_EQ((*notice)["fromVersion"], "2.0.56");
  EXPECT_TRUE((*notice)["at"].is_number_unsigned());
  EXPECT_FALSE(take_rollback_notice(d.path()));  // reported once

  // Without a previous generation the pointer goes; the notice still comes.
  ASSERT_TRUE(rollback_pointer(d.path()));
  EXPECT_FALSE(fs::exists(d / "current.json"));
  // The second rollback leaves 2.0.55, the version the first one had restored.
  EXPECT_EQ(take_rollback_notice(d.path()).value()["fromVersion"], "2.0.55");

  rtest::spit(d / "rollback-notice.json", "{broken");
  EXPECT_FALSE(take_rollback_notice(d.path()));
  EXPECT_EQ(rtest::slurp(d / "rollback-notice.json"), "{broken");  // never reported, never removed
}

// Eight threads ask for the same notice at once, and exactly one may get it, otherwise a rollback
// would be reported twice or not at all.
TEST(RuntimePointer, NoticeGoesToExactlyOneCaller) {
  rtest::TempDir d;
  // Repeated because a race may not show in a single round.
  for (int round = 0; round < 20; ++round) {
    rtest::spit(d / "rollback-notice.json", R"({"rolledBack":true})");
    std::atomic<int> winners{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&] {
        if (take_rollback_notice(d.path())) ++winners;
      });
    // Joined before the count is read, and before winners, which the threads hold by reference,
    // goes out of scope.
    for (auto& t : ts) t.join();
    EXPECT_EQ(winners.load(), 1);
  }
  // Neither the notice nor a working copy of it may remain after the last round.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 0);
}

// Without a pointer the id is that of the embedded manifest; once a pointer exists, the buildId of
// its active app takes over.
TEST(RuntimePointer, CurrentBuildId) {
  rtest::TempDir d;
  auto m = embedded_build_manifest();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(current_build_id(d.path()), (*m)->buildId);
  RuntimePointer p;
  p.active_app = entry("app-z", "2.0.60");
  ASSERT_TRUE(write_pointer(d.path(), p));
  EXPECT_EQ(current_build_id(d.path()), "b2.0.60");
}
