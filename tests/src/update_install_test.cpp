// The installer hand-off: a fake installer script run from its descriptor in a session of
// its own, the single-flight flags, and install.log.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update/update_install.hpp"
#include "update_test_util.hpp"

namespace {

using namespace dravik;
namespace fs = std::filesystem;

std::optional<long> stat_field(pid_t pid, int field) {  // fields of /proc/<pid>/stat, 1-based
  std::string s = rtest::slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  // The second field is the program's name in parentheses and may itself contain spaces or ')', so
  // counting starts after the last ')'. Skipping ") " lands on field 3, hence the loop's start
  // value. Field 3 is a letter, so only later, numeric fields suit stol.
  auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(s.substr(close + 2));
  std::string v;
  for (int i = 3; i <= field && in >> v; ++i)
    if (i == field) return std::stol(v);
  return std::nullopt;
}

class Installer : public ::testing::Test {
 protected:
  void TearDown() override {
    // The script would otherwise sleep on for up to 30 seconds. The check on zero matters: kill
    // with pid 0 signals the caller's own process group.
    if (started > 0) ::kill(started, SIGKILL);
  }
  fs::path script(const std::string& name, mode_t mode) {
    fs::path p = t.path() / name;
    // The script writes its pid and arguments to a temporary name and then renames it, so a reader
    // that sees ran.txt sees it complete. exec keeps the same pid for the sleep, so that pid stays
    // valid for /proc and for TearDown.
    rtest::spit(p, "#!/bin/sh\necho \"$$ $*\" > \"" + (t.path() / "ran.txt").string() + ".tmp\" && mv \"" +
                       (t.path() / "ran.txt").string() + ".tmp\" \"" + (t.path() / "ran.txt").string() +
                       "\"\nexec sleep 30\n");
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    std::istringstream in(rtest::slurp(t.path() / "logs" / "install.log"));
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(line.starts_with("[shell] [")) << line;
      // The prefix "[shell] [" is 9 characters long, so the search from 9 finds the bracket that
      // closes the timestamp. The message starts two characters after it.
      auto end = line.find("] ", 9);
      out.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return out;
  }

  rtest::TempDir t;
  // Declared before hand_off, which is constructed with both flags and must not outlive them.
  std::atomic<bool> pending{false}, spawned{false};
  int quits = 0;
  pid_t started = 0;
  update::InstallerHandOff hand_off{pending, spawned,
                                    [this](std::string_view m) { update::append_install_log(t.path() / "logs", m); },
                                    "2.0.54", [this] { ++quits; }};
};

TEST_F(Installer, RunsTheCheckedFileInItsOwnSessionAndOutlivesUs) {
  fs::path exe = script("Setup", 0755);
  std::string digest = rtest::sh_out("sha256sum " + rtest::quote(exe) + " | cut -d' ' -f1");
  ASSERT_TRUE(hand_off.launch(exe, true));
  EXPECT_TRUE(pending.load());
  EXPECT_TRUE(spawned.load());
  EXPECT_EQ(quits, 1);
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(t.path() / "ran.txt"); }));
  std::string ran = rtest::slurp(t.path() / "ran.txt");
  // stol stops at the space after the pid, so the arguments that follow do no harm.
  started = static_cast<pid_t>(std::stol(ran));
  // /R is there because launch was called with true; the other test passes false and expects the
  // line without it.
  EXPECT_EQ(ran.substr(ran.find(' ') + 1), "/P /UPDATE /R\n");
  EXPECT_EQ(stat_field(started, 6), started);     // session id: its own session
  EXPECT_NE(stat_field(started, 4), ::getpid());  // not our child

  auto lines = log_messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "收到安装请求 path=" + exe.string() + " shell=2.0.54");
  EXPECT_TRUE(lines[1].starts_with("安装器 sha256=" + digest + " ")) << lines[1];
  // The logged pid equals the one the script reported, so it names the installer itself and not a
  // process in between.
  EXPECT_EQ(lines[2], fmt::format("安装器已拉起 pid={} forceRunAfter=true", started));

  // Single flight: while one hand-off stands, another is refused without a log line.
  auto again = hand_off.launch(exe, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "更新安装已在进行中");
  EXPECT_EQ(log_messages().size(), 3u);
}

TEST_F(Installer, AFileThatCannotRunFailsAndALaterRequestIsAccepted) {
  fs::path plain = script("setup.exe", 0644);
  auto r = hand_off.launch(plain, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("无法启动更新安装器: ")) << r.error();
  // Both flags must be down again after a failure, or the second launch below would be refused as
  // already running.
  EXPECT_FALSE(pending.load());
  EXPECT_FALSE(spawned.load());
  EXPECT_EQ(quits, 0);
  auto lines = log_messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "安装器启动失败，保留应用: " + r.error());
  EXPECT_FALSE(update::is_executable_file(plain));
  // A directory normally has its execute bits set, so the permission bits alone cannot decide
  // this.
  EXPECT_FALSE(update::is_executable_file(t.path()));

  ::chmod(plain.c_str(), 0755);
  ASSERT_TRUE(hand_off.launch(plain, false));
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(t.path() / "ran.txt"); }));
  std::string ran = rtest::slurp(t.path() / "ran.txt");
  started = static_cast<pid_t>(std::stol(ran));
  EXPECT_EQ(ran.substr(ran.find(' ') + 1), "/P /UPDATE\n");
}

TEST(InstallLog, LineFormat) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  // tm_mon counts from zero, so 2 is March and prints as 03. The milliseconds are padded to three
  // digits: 7 becomes 007.
  tm.tm_mon = 2;
  tm.tm_mday = 2;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  EXPECT_EQ(update::install_log_line("安装器已通过系统提权启动", tm, 7),
            "[shell] [2025-03-02 09:05:03.007] 安装器已通过系统提权启动\n");
}

}  // namespace
