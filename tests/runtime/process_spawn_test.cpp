// Starting programs: pipes, environment, working folder, start failures, the detached
// switch, descriptor hygiene and process identity.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include "process/pidfd.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "common/timestamp.hpp"
#include "../fixtures/process/support.hpp"

namespace {

using namespace proc_test;
namespace fs = std::filesystem;
using dravik::rt::ProcessError;
namespace process_error = dravik::rt::process_error;

// The parameter of the suite below, so one body of assertions covers both ways of starting a
// program.
enum class Mode { Contained, Raw };

// Calls the chosen start function directly, which keeps the parameterized tests independent of
// DRAVIK_RUNTIME_RAW_SPAWN. Both return the same result type, so callers handle a failure alike in
// either mode.
dravik::rt::ProcessResult<proc::AgentProcess> start(Mode mode, const proc::SpawnRequest& req) {
  return mode == Mode::Contained ? proc::spawn_contained(req) : proc::spawn_raw(req);
}

class SpawnModes : public ::testing::TestWithParam<Mode> {
 protected:
  // The keeper executable is process-wide: spawn_contained takes no argument for it. It is
  // therefore set again before each test here, in Raw mode too, whatever ran earlier.
  void SetUp() override { use_test_keeper(); }
};

// Resolves symlinks, for comparison with paths the system reports about a running program. The
// path must exist, as fs::canonical throws otherwise.
std::string real(const std::string& p) { return fs::canonical(p).string(); }

TEST_P(SpawnModes, PipesEnvironmentWorkingFolderAndStatus) {
  ::setenv("DRAVIK_PROC_BASE", "base", 1);
  ::setenv("DRAVIK_PROC_OVER", "old", 1);
  // Resolved up front because the shell's pwd output is compared with this very text, and a
  // symlinked temporary folder could come back spelled differently.
  std::string cwd = real(fs::temp_directory_path().string());
  // The environment list is laid over the inherited one. BASE is only inherited, NEW is listed
  // twice and its last value wins, and OVER replaces the inherited "old", so the echo prints "base
  // second new".
  proc::SpawnRequest req{
      "sh",  // a bare name: found in PATH
      {"-c",
       "read line; echo \"got:$line\"; echo \"$DRAVIK_PROC_BASE $DRAVIK_PROC_NEW $DRAVIK_PROC_OVER\"; pwd; "
       "echo oops >&2; exit 3"},
      cwd,
      {{"DRAVIK_PROC_NEW", "first"}, {"DRAVIK_PROC_NEW", "second"}, {"DRAVIK_PROC_OVER", "new"}}};
  auto p = start(GetParam(), req);
  ASSERT_TRUE(p) << p.error().display();
  // Taking a pipe moves its end out of p and into the local handle, so a second take must come
  // back empty.
  auto in = p->take_stdin();
  auto out = p->take_stdout();
  auto err = p->take_stderr();
  EXPECT_FALSE(p->take_stdout()) << "a pipe can be taken once";
  // write_all returns something that is true on failure, hence the inverted assertion.
  ASSERT_FALSE(proc::write_all(in.get(), "hello\n"));
  in.reset();
  // Stdout is drained before stderr. A child that filled the stderr pipe meanwhile would block and
  // never close stdout, but the five bytes of "oops\n" fit in the pipe's buffer.
  EXPECT_EQ(read_all(out.get()), "got:hello\nbase second new\n" + cwd + "\n");
  EXPECT_EQ(read_all(err.get()), "oops\n");
  auto st = p->wait(kBound);
  ASSERT_TRUE(st) << st.error().display();
  // A program that exits by itself has a code and no signal; KillAndWaitEndsARunningProgram checks
  // the signal case.
  EXPECT_EQ(st->code, 3);
  EXPECT_FALSE(st->signal);
  // A contained job is labelled after the program's own pid: pid 4321 gives "dravik-runtime-4321".
  // A raw start has the fixed label whatever the pid.
  if (GetParam() == Mode::Contained) EXPECT_EQ(p->job().label, "dravik-runtime-" + std::to_string(p->pid()));
  else EXPECT_EQ(p->job().label, "detached");
}

// A failed lookup, chdir or exec must come back as an error of the start call itself, not as a
// child that starts and then exits with a code. The texts must be the same in both modes, so the
// keeper has to pass the original system error through.
TEST_P(SpawnModes, StartFailuresDisplayTheProgramAndTheSystemsReason) {
  // The pid in the name keeps test processes running at the same time from touching each other's
  // file.
  std::string not_executable = fs::temp_directory_path() / ("dravik-plain-" + std::to_string(::getpid()));
  { std::ofstream(not_executable) << "#!/bin/sh\n"; }
  // This replaces the whole mode, so nobody has an execute bit and exec fails with EACCES (13)
  // even for root.
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    proc::SpawnRequest req;
    std::string display;
  };
  // A missing working folder gives the same errno 2 as a missing program, so that text names the
  // folder instead of /bin/true. An environment name containing '=' cannot be represented as
  // NAME=value and is refused with EINVAL (22).
  const Case cases[] = {
      {{"/nonexistent/dravik-no-such-program", {}, "", {}},
       "spawn 失败: /nonexistent/dravik-no-such-program: No such file or directory (os error 2)"},
      {{"dravik-no-such-program-in-path", {}, "", {}},
       "spawn 失败: dravik-no-such-program-in-path: No such file or directory (os error 2)"},
      {{"/bin/true", {}, "/nonexistent/dravik-folder", {}},
       "spawn 失败: 工作目录 /nonexistent/dravik-folder: No such file or directory (os error 2)"},
      {{not_executable, {}, "", {}}, "spawn 失败: " + not_executable + ": Permission denied (os error 13)"},
      {{"/bin/true", {}, "", {{"BAD=NAME", "x"}}}, "spawn 失败: /bin/true: Invalid argument (os error 22)"},
  };
  for (auto& c : cases) {
    auto p = start(GetParam(), c.req);
    ASSERT_FALSE(p) << c.req.executable;
    EXPECT_TRUE(p.error().is<process_error::Spawn>());
    EXPECT_EQ(p.error().display(), c.display);
  }
  fs::remove(not_executable);
}

// The shell blocks in "read x" because p still holds the write end of its stdin, so it stays alive
// while its descriptors are listed.
TEST_P(SpawnModes, ChildGetsItsThreePipesAndNothingElse) {
  // A descriptor the test process leaves inheritable must not reach the child or the keeper.
  std::string leak_path = fs::temp_directory_path() / ("dravik-leak-" + std::to_string(::getpid()));
  int leaky = ::open(leak_path.c_str(), O_CREAT | O_RDWR, 0600);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaky, 0);
  // The program says when it is past its own start-up (which may open files for a moment).
  auto p = start(GetParam(), {"/bin/sh", {"-c", "echo ready; read x"}, "", {}});
  ASSERT_TRUE(p) << p.error().display();
  auto out = p->take_stdout();
  ASSERT_EQ(read_lines(out.get(), 1), "ready\n");
  auto fds = open_fds(static_cast<pid_t>(p->pid()));
  std::vector<int> numbers;
  // Kept only for the failure message, where the target paths show what an unexpected descriptor
  // belongs to.
  std::string listing;
  for (auto& [n, target] : fds) {
    numbers.push_back(n);
    listing += std::to_string(n) + " -> " + target + "\n";
  }
  // Vector equality also compares order, so this relies on open_fds returning the numbers in
  // ascending order.
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2})) << listing;
  // Only a contained program has the keeper as its parent. In Raw mode the parent is this test
  // process, which holds the leaked file itself.
  if (GetParam() == Mode::Contained) {
    for (auto& [n, target] : open_fds(parent_of(static_cast<pid_t>(p->pid()))))
      EXPECT_NE(target, leak_path) << "keeper holds the test's descriptor " << n;
  }
  EXPECT_TRUE(proc::kill_and_wait(*p, kBound));
  ::close(leaky);
  ::unlink(leak_path.c_str());
}

// Ending a program that is already gone counts as success, so callers need not check for an exit
// first. The status recorded by wait must survive: the code stays 0 and is not replaced by a kill
// signal.
TEST_P(SpawnModes, KillAndWaitOnAnExitedProcessSucceeds) {
  auto p = start(GetParam(), {"/bin/true", {}, "", {}});
  ASSERT_TRUE(p) << p.error().display();
  auto st = p->wait(kBound);
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(st->code, 0);
  auto k = proc::kill_and_wait(*p, kBound);
  EXPECT_TRUE(k) << k.error().display();
  EXPECT_EQ(p->exit_status()->code, 0);
}

// The sleep is meant to outlast the test by far, so an end within kBound can only come from the
// kill.
TEST_P(SpawnModes, KillAndWaitEndsARunningProgram) {
  auto p = start(GetParam(), {"/bin/sleep", {"1000"}, "", {}});
  ASSERT_TRUE(p) << p.error().display();
  auto k = proc::kill_and_wait(*p, kBound);
  ASSERT_TRUE(k) << k.error().display();
  // No wait call comes in between: kill_and_wait has to record the status itself.
  ASSERT_TRUE(p->exit_status());
  EXPECT_EQ(p->exit_status()->signal, SIGKILL);
}

TEST_P(SpawnModes, SnapshotIsTheProgramsIdentity) {
  // The clock is read on both sides of the start, so the creation time must fall between the two
  // readings, widened by 3000 ms each way for rounding. Fixed-width UTC timestamps sort as text in
  // time order.
  int64_t before = dravik::rt::now_epoch_ms();
  auto p = start(GetParam(), {"/bin/sleep", {"1000"}, "", {}});
  ASSERT_TRUE(p) << p.error().display();
  int64_t after = dravik::rt::now_epoch_ms();
  const auto& s = p->snapshot();
  EXPECT_GT(s.pid, 0u);
  // The snapshot holds the resolved path, which differs from the one requested where /bin is a
  // symlink.
  EXPECT_EQ(s.executable, real("/bin/sleep"));
  // Start times come in clock ticks (10 ms) from a boot time in whole seconds.
  EXPECT_GE(s.created_at, dravik::rt::format_timestamp_ms(before - 3000));
  EXPECT_LE(s.created_at, dravik::rt::format_timestamp_ms(after + 3000));
  // Reads the process again through its pidfd and returns that fresh snapshot. The creation time
  // computed the second time must equal the first, or a stored record would stop matching its own
  // process.
  auto live = proc::verify_identity(s, p->pidfd());
  ASSERT_TRUE(live) << live.error().display();
  EXPECT_EQ(live->created_at, s.created_at);
  EXPECT_TRUE(proc::kill_and_wait(*p, kBound));
}

// The lambda turns the parameter into the last part of the test name, as in
// Process/SpawnModes.SnapshotIsTheProgramsIdentity/Raw. These suffixes must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(Process, SpawnModes, ::testing::Values(Mode::Contained, Mode::Raw),
                         [](const auto& info) { return info.param == Mode::Contained ? "Contained" : "Raw"; });

// The match is on the exact text, without trimming or number parsing. Unset, empty and near misses
// such as "01" all fall back to the contained start.
TEST(ProcessRawSpawn, OnlyExactlyOneIsRaw) {
  const std::pair<std::optional<std::string_view>, bool> table[] = {
      {"1", true}, {"true", false}, {" 1", false}, {"1 ", false}, {"01", false}, {"", false}, {std::nullopt, false},
  };
  for (auto& [value, raw] : table) EXPECT_EQ(proc::raw_spawn_requested(value), raw) << value.value_or("(unset)");
}

TEST(ProcessRawSpawn, VariableChoosesTheStart) {
  use_test_keeper();
  // One process runs all three values, so spawn_agent must read the variable on each call and not
  // remember the first answer.
  for (auto [value, contained] : {std::pair{"1", false}, std::pair{"01", true}, std::pair{"true", true}}) {
    ::setenv("DRAVIK_RUNTIME_RAW_SPAWN", value, 1);
    auto p = proc::spawn_agent({"/bin/sleep", {"1000"}, "", {}});
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->contained(), contained) << value;
    EXPECT_EQ(p->job().label, contained ? "dravik-runtime-" + std::to_string(p->pid()) : "detached");
    // Contained: the keeper is the parent; detached: the test process is.
    EXPECT_EQ(parent_of(static_cast<pid_t>(p->pid())) == ::getpid(), !contained);
    EXPECT_TRUE(proc::kill_and_wait(*p, kBound));
  }
  ::unsetenv("DRAVIK_RUNTIME_RAW_SPAWN");
}

TEST(ProcessIdentity, AnotherProcessBehindTheRecordedPidDoesNotMatch) {
  use_test_keeper();
  auto a = proc::spawn_contained({"/bin/sleep", {"1000"}, "", {}});
  // With no arguments cat waits on its stdin, which b keeps open, so it is still running during
  // the checks below.
  auto b = proc::spawn_contained({"/bin/cat", {}, "", {}});
  ASSERT_TRUE(a && b);

  // The record of a, as if b had since been given a's process id.
  auto recorded = a->snapshot();
  recorded.pid = b->pid();
  auto r = proc::verify_identity(recorded, b->pidfd());
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<process_error::IdentityMismatch>());
  // The live creation time comes first and the recorded one second.
  EXPECT_EQ(r.error().display(), "身份核对失败：pid " + std::to_string(b->pid()) + " 创建时间 " +
                                     b->snapshot().created_at + " ≠ 快照 " + a->snapshot().created_at);

  // Same program and pid, another start time.
  auto earlier = b->snapshot();
  // Only the tick count moves, by one. created_at still equals the live text, so the check has to
  // compare ticks and not just the displayed time.
  earlier.start_ticks -= 1;
  EXPECT_FALSE(proc::verify_identity(earlier, b->pidfd()));

  // A verified kill refuses the mismatch and leaves b running; the true record kills it.
  auto refused = proc::terminate_verified(earlier, b->pidfd(), kBound);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<process_error::IdentityMismatch>());
  EXPECT_FALSE(*proc::has_exited(b->pidfd()));
  // The same call with the unaltered record succeeds, which shows that the record caused the
  // refusal above and not the pidfd.
  auto killed = proc::terminate_verified(b->snapshot(), b->pidfd(), kBound);
  EXPECT_TRUE(killed) << killed.error().display();
  EXPECT_TRUE(*proc::has_exited(b->pidfd()));
  EXPECT_TRUE(proc::kill_and_wait(*a, kBound));
}

// Linux appends " (deleted)" to a process's executable link once the file is unlinked. The live
// snapshot must strip it, or a program replaced while running would no longer match its earlier
// snapshot.
TEST(ProcessIdentity, ExecutableOfAReplacedFileLosesTheDeletedMark) {
  use_test_keeper();
  auto dir = fs::temp_directory_path() / ("dravik-exe-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto copy = dir / "sleeper";
  fs::copy_file("/bin/sleep", copy, fs::copy_options::overwrite_existing);
  auto p = proc::spawn_contained({copy.string(), {"1000"}, "", {}});
  ASSERT_TRUE(p) << p.error().display();
  // Unlinking removes just the name; the running process keeps the file's contents alive.
  fs::remove(copy);
  auto live = proc::live_snapshot(p->pidfd());
  ASSERT_TRUE(live) << live.error().display();
  EXPECT_EQ(live->executable, copy.string());
  EXPECT_TRUE(proc::same_identity(*live, p->snapshot()));
  EXPECT_TRUE(proc::kill_and_wait(*p, kBound));
  fs::remove_all(dir);
}

TEST(ProcessError, DisplayTexts) {
  EXPECT_EQ(ProcessError(process_error::Spawn{"x: y"}).display(), "spawn 失败: x: y");
  EXPECT_EQ(ProcessError(process_error::IdentityMismatch{42, "2024-01-02T03:04:05.006Z", "2023-01-01T00:00:00.000Z"})
                .display(),
            "身份核对失败：pid 42 创建时间 2024-01-02T03:04:05.006Z ≠ 快照 2023-01-01T00:00:00.000Z");
  EXPECT_EQ(ProcessError(process_error::Io{std::error_code(EPIPE, std::system_category())}).display(),
            "io: Broken pipe");
  EXPECT_EQ(ProcessError(process_error::JobObject{"TerminateJobObject: z"}).display(),
            "job object: TerminateJobObject: z");
  // A timeout has no error type of its own here: it is an Io error whose code is stream_timeout,
  // and is_timeout recognizes it by that code.
  EXPECT_TRUE(ProcessError(process_error::Io{std::make_error_code(std::errc::stream_timeout)}).is_timeout());
}

// Keeper trouble is reported as JobObject and not Spawn, so a caller can tell it from a fault in
// the requested program, which is a valid one here.
TEST(ProcessKeeper, AKeeperThatCannotStartIsAJobFailureAndLeavesNothing) {
  struct Case {
    std::string keeper;
    std::string prefix;
  };
  // The first keeper cannot be executed at all. The second starts but exits at once, so the
  // failure shows only as its early end.
  const Case cases[] = {
      {"/nonexistent/dravik-keeper", "job object: CreateJobObjectW: No such file or directory (os error 2)"},
      {"/bin/false", "job object: CreateJobObjectW: job keeper /bin/false ended before the program started"},
  };
  for (auto& c : cases) {
    proc::set_job_keeper_executable(c.keeper);
    auto p = proc::spawn_contained({"/bin/sleep", {"1000"}, "", {}});
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is<process_error::JobObject>());
    EXPECT_TRUE(p.error().display().starts_with(c.prefix)) << p.error().display();
  }
  // Puts the working keeper back, since the setting outlives this test.
  use_test_keeper();
}

}  // namespace
