/*
 * Tests the shell log: its time text, where the file goes, whole lines under concurrent writers,
 * the panic line and the cutting of long lines. The log's place comes from environment variables,
 * so each test sets them before it logs. Code that redirects standard output or ends the process
 * runs in a forked child, and the parent then reads the files it left behind.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/shell_log.hpp"

namespace fs = std::filesystem;
using namespace dravik;

namespace {

// A file that can't be opened reads as empty text, so a log that was never written fails the
// comparison that follows.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Starts from an empty folder, since lines kept from an earlier run would be counted again.
fs::path fresh_dir(const std::string& name) {
  auto d = fs::path(::testing::TempDir()) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Runs body in a child process; returns its wait status.
template <class F>
int in_child(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    // _exit skips the exit handlers and static destructors the child inherited, so the test
    // program's own shutdown doesn't run twice.
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

}  // namespace

TEST(ShellLog, UtcText) {
  EXPECT_EQ(utc_seconds_text(0), "1970-01-01T00:00:00Z");
  // Times before 1970 are held at the epoch.
  EXPECT_EQ(utc_seconds_text(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_seconds_text(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_seconds_text(1738310709), "2025-01-31T08:05:09Z");
  // The last second that fits a four-digit year.
  EXPECT_EQ(utc_seconds_text(253402300799), "9999-12-31T23:59:59Z");
}

TEST(ShellLog, PathCreatesFoldersAndEmptyValueWritesNothing) {
  auto d = fresh_dir("shelllog-path");
  setenv("DRAVIK_SHELL_LOG_FILE", (d / "a" / "b" / "shell.log").c_str(), 1);
  shell_log("quit request received from second instance");
  auto text = slurp(d / "a" / "b" / "shell.log");
  // The time differs on each run but its width doesn't, so a sample line gives the expected
  // length. "[" and 20 characters of time put the "]" at index 21.
  ASSERT_EQ(text.size(), std::string("[2025-01-31T08:05:09Z] quit request received from second instance\n").size());
  EXPECT_EQ(text.substr(0, 1), "[");
  EXPECT_EQ(text.substr(21), "] quit request received from second instance\n");

  // Present but empty: no fallback to the default folder, nothing written, no failure.
  setenv("DRAVIK_SHELL_LOG_FILE", "", 1);
  setenv("XDG_DATA_HOME", (d / "xdg").c_str(), 1);
  // An empty path is not the same as nullopt, which stands for a default folder that can't be
  // made.
  EXPECT_EQ(shell_log_path(), fs::path(""));
  shell_log("nothing");
  EXPECT_FALSE(fs::exists(d / "xdg"));

  // Unset: the default folder under the local data root, created 0700.
  unsetenv("DRAVIK_SHELL_LOG_FILE");
  auto p = shell_log_path();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, d / "xdg" / "com.norquel.dravik-kelm" / "logs" / "shell.log");
  EXPECT_EQ(fs::status(p->parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // A default folder that can't be made: none, silently.
  std::ofstream(d / "file") << "x";
  // The data root is now a regular file, so no folder can be created under it.
  setenv("XDG_DATA_HOME", (d / "file").c_str(), 1);
  EXPECT_EQ(shell_log_path(), std::nullopt);
  shell_log("dropped");
  unsetenv("XDG_DATA_HOME");
}

TEST(ShellLog, ConcurrentLinesNeverTear) {
  auto d = fresh_dir("shelllog-tear");
  auto out = d / "out.txt", log = d / "shell.log";
  int st = in_child([&] {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Sends the child's standard output to the file, where the console lines can be read back.
    dup2(fd, 1);
    setenv("DRAVIK_SHELL_LOG_FILE", log.c_str(), 1);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([t] {
        // Each thread has its own letter and length, from 3000 to 3700 bytes, so any piece of
        // another thread's line breaks the comparison below.
        std::string body(3000 + t * 100, static_cast<char>('a' + t));
        for (int i = 0; i < 200; ++i) {
          console_line("[t{}] {}", t, body);
          shell_log(fmt::format("[t{}] {}", t, body));
        }
      });
    for (auto& th : ts) th.join();
  });
  ASSERT_TRUE(WIFEXITED(st));
  // Log lines start with 23 characters to skip: "[", 20 of time, "]" and a space. Console lines
  // carry no time.
  for (auto& [file, prefix] : {std::pair{out, 0}, std::pair{log, 23}}) {
    std::istringstream lines(slurp(file));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      ++count;
      std::string rest = line.substr(prefix);
      ASSERT_EQ(rest.substr(0, 2), "[t");
      // One digit is enough, as the threads are numbered 0 to 7.
      int t = rest[2] - '0';
      EXPECT_EQ(rest, fmt::format("[t{}] {}", t, std::string(3000 + t * 100, static_cast<char>('a' + t))));
    }
    // 8 threads times 200 lines; a lost or joined line changes the count.
    EXPECT_EQ(count, 1600);
  }
}

TEST(ShellLog, FatalErrorsWriteThePanicLine) {
  auto d = fresh_dir("shelllog-panic");
  auto log = d / "shell.log";
  setenv("DRAVIK_SHELL_LOG_FILE", log.c_str(), 1);
  // Must name the line of the fatal call, three below; adding or removing a line in between means
  // changing the 3.
  const int line = __LINE__ + 3;
  int st = in_child([&] {
    install_panic_logger();
    fatal("Bridge 未初始化");
  });
  EXPECT_TRUE(WIFSIGNALED(st));
  auto text = slurp(log);
  EXPECT_NE(text.find("] PANIC Bridge 未初始化 | at "), std::string::npos) << text;
  EXPECT_NE(text.find("shell_log_test.cpp:" + std::to_string(line) + ":"), std::string::npos) << text;

  // Each child gets a new file, so the text found can only be its own.
  fs::remove(log);
  st = in_child([] {
    install_panic_logger();
    // An exception that leaves a thread's function ends the process through std::terminate. An int
    // carries no message, so the log shows a fixed placeholder.
    std::thread([] { throw 42; }).join();
  });
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_NE(slurp(log).find("PANIC <非字符串 panic payload> | at "), std::string::npos);

  fs::remove(log);
  st = in_child([] {
    install_panic_logger();
    std::thread([] { throw std::runtime_error("lock poisoned"); }).join();
  });
  EXPECT_NE(slurp(log).find("PANIC lock poisoned | at "), std::string::npos);
  unsetenv("DRAVIK_SHELL_LOG_FILE");
}

TEST(ShellLog, LongLinesAreCutAndSayHowMuchWasLeftOut) {
  // A title of 10 MB reaches the log as 8 KiB and a count; a cut never splits a character.
  const std::string big(10u << 20, 'x');
  std::string cut = bounded_log_text(big);
  EXPECT_EQ(cut, std::string(kLogLineMax, 'x') + "…(另有 " + std::to_string(big.size() - kLogLineMax) + " 字节未记录)");
  EXPECT_EQ(bounded_log_text("短行"), "短行");
  // Each of the two characters takes three bytes in UTF-8 and only one byte of room is left, so
  // both are dropped and 6 bytes are reported.
  const std::string wide = std::string(kLogLineMax - 1, 'a') + "标题";  // the cut falls inside 标
  EXPECT_EQ(bounded_log_text(wide), std::string(kLogLineMax - 1, 'a') + "…(另有 6 字节未记录)");

  auto d = fresh_dir("shelllog-long");
  setenv("DRAVIK_SHELL_LOG_FILE", (d / "shell.log").c_str(), 1);
  shell_log(big);
  // The slack of 100 bytes covers the time prefix, the note about the cut and the newline.
  EXPECT_LT(slurp(d / "shell.log").size(), kLogLineMax + 100);
  unsetenv("DRAVIK_SHELL_LOG_FILE");
}
