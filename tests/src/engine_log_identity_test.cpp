// The engine's log writer and pumps over real pipes and files, and the identity record
// with its reaper against real processes.
#include <fcntl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "engine_support.hpp"

namespace dravik::test {
namespace {

std::vector<std::string> log_texts(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  std::string line;
  while (std::getline(in, line)) out.push_back(line.size() > 26 ? line.substr(26) : line);  // drop "[stamp] "
  return out;
}

TEST(EngineLog, PumpsAndRepeatFilterWriteTheLinesByteForByte) {
  auto dir = EngineFixture::make_root();
  {
    ThreadSet threads;
    auto log = start_sidecar_log(threads, dir / "sidecar.log", {"==== header ===="});
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::string long_line(20000, 'x');
    // Written before the pumps start, so the order between the two pipes is fixed by
    // running them one after the other.
    std::string err_text = "ready\n";
    std::string out_text =
        "12:34:56 > ready\r\n12:34:56.789 > other\n12:34:56.789 > other\n09:00:00 >   \n"
        "[stderr]x\n\xff\xfe bad\n" +
        long_line + "\nlast without newline";
    ASSERT_EQ(::write(err[1], err_text.data(), err_text.size()), static_cast<ssize_t>(err_text.size()));
    ::close(err[1]);
    pump_sidecar_stderr(err[0], log);
    std::thread t([&] { pump_sidecar_stdout(out[0], log); });
    (void)rt::process::write_all(out[1], out_text);
    ::close(out[1]);
    t.join();
    log = SidecarLog{};
    threads.join_all();
  }
  auto lines = log_texts(dir / "sidecar.log");
  // The filter compares the message after the clock with the whole previous text: the
  // second "other" line follows a line whose text carries the clock, so it stays.
  std::vector<std::string> want{"==== header ====", "[stderr] ready", "12:34:56.789 > other",  "12:34:56.789 > other",
                                "09:00:00 >   ",    "[stderr]x",      std::string(20000, 'x'), "last without newline"};
  EXPECT_TRUE(lines == want);
  for (auto& l : lines) EXPECT_EQ(l.find('\r'), std::string::npos);
  fs::remove_all(dir);
}

TEST(EngineLog, RepeatFilterCases) {
  struct Case {
    std::string text, prev;
    bool dropped;
  };
  const Case cases[] = {
      {"12:34:56 > ready", "ready", true},        {"12:34:56.789 > ready", "ready", true},
      {"12:34:56.789 > other", "ready", false},   {"12:34:56 >    ", "", false},
      {"12:34:56 >  \u3000ready", "ready", true}, {"1a:34:56 > ready", "ready", false},
      {"12:34:56.78 > ready", "ready", false},    {"[stderr]ready", "ready", false},
  };
  for (auto& c : cases) EXPECT_EQ(repeats_previous(c.text, c.prev), c.dropped) << c.text;
}

TEST(EngineLog, RotatesAtExactlyTenMebibytesAndKeepsTheNewestThree) {
  auto dir = EngineFixture::make_root();
  auto path = dir / "sidecar.log";
  ::truncate(path.c_str(), 0);
  { std::ofstream(path).close(); }
  ASSERT_EQ(::truncate(path.c_str(), 10485759 - 0), 0);
  // A file with a foreign suffix is neither counted nor deleted.
  { std::ofstream(dir / "sidecar.log.old-x").put('x'); }
  auto rotated = [&] {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
      auto n = e.path().filename().string();
      if (n.starts_with("sidecar.log.") && n != "sidecar.log.old-x") out.push_back(n);
    }
    return out;
  };
  {
    ThreadSet threads;
    auto log = start_sidecar_log(threads, path, {});
    log.send_line("one more");  // 10,485,759 bytes: written without rotation
    log = SidecarLog{};
    threads.join_all();
  }
  EXPECT_TRUE(rotated().empty());
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(::truncate(path.c_str(), 10485760), 0);
    ThreadSet threads;
    auto log = start_sidecar_log(threads, path, {});
    log.send_line("fresh " + std::to_string(i));
    log = SidecarLog{};
    threads.join_all();
    EXPECT_EQ(log_texts(path), std::vector<std::string>{"fresh " + std::to_string(i)});
  }
  // Five rotations, some within one millisecond: none replaced another, three kept.
  EXPECT_EQ(rotated().size(), 3u);
  EXPECT_TRUE(fs::exists(dir / "sidecar.log.old-x"));
  fs::remove_all(dir);
}

struct Sleeper {
  pid_t pid = 0;
  Sleeper() {
    pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", "1000", nullptr);
      ::_exit(127);
    }
    // Wait until it runs sleep, not a copy of the test.
    wait_until([&] { return rt::process::read_executable(pid).value_or("").find("sleep") != std::string::npos; });
  }
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  bool ended() {
    int st = 0;
    return ::waitpid(pid, &st, WNOHANG) == pid || !pid_alive(pid);
  }
  rt::process::ProcessSnapshot identity() {
    return rt::process::make_snapshot(static_cast<uint32_t>(pid), rt::process::read_proc_stat(pid)->start_ticks,
                                      *rt::process::read_executable(pid));
  }
};

TEST(EngineIdentity, ReaperKillsAMatchingLeftoverAndSparesAnythingElse) {
  auto dir = EngineFixture::make_root();
  auto cleanup = [&] { return read_file(dir / "sidecar-cleanup.log"); };
  auto reap_with = [&](const std::string& record) {
    fs::remove(dir / "sidecar-cleanup.log");
    std::ofstream(dir / "sidecar.pid", std::ios::trunc) << record;
    reap_previous_sidecar(dir, 2000ms);
    return cleanup();
  };
  // Malformed records.
  const std::pair<std::string, std::string> bad[] = {
      {"12345", "上一代 sidecar 仅有PID或身份记录损坏，未自动终止任何进程\n"},
      {"{\"schema\":1,\"pid\":1,\"pid\":2,\"startTicks\":5,\"executable\":\"/x\"}",
       "上一代 sidecar 仅有PID或身份记录损坏，未自动终止任何进程\n"},
      {"{\"schema\":2,\"pid\":1,\"startTicks\":5,\"executable\":\"/x\"}",
       "上一代 sidecar 身份字段不完整，未自动终止任何进程\n"},
      {"{\"schema\":1,\"pid\":0,\"startTicks\":5,\"executable\":\"/x\"}",
       "上一代 sidecar 身份字段不完整，未自动终止任何进程\n"},
      {"{\"schema\":1,\"pid\":1,\"startTicks\":0,\"executable\":\"/x\"}",
       "上一代 sidecar 身份字段不完整，未自动终止任何进程\n"},
      {"[1,1,5,\"relative/node\"]", "上一代 sidecar 身份字段不完整，未自动终止任何进程\n"},
  };
  for (auto& [record, line] : bad) EXPECT_EQ(reap_with(record), line) << record;

  {  // A matching leftover is killed; extra keys are ignored.
    Sleeper s;
    auto id = s.identity();
    std::string rec = serialize_identity(id);
    rec.insert(1, "\"extra\":true,");
    EXPECT_EQ(reap_with(rec), "上一代sidecar身份核对成功，已终止同一句柄指向的进程\n");
    EXPECT_TRUE(wait_until([&] { return s.ended(); }));
  }
  {  // A record whose path is not UTF-8 is written lossily and still identifies the
     // process (pid and start time), so it is still killed.
    Sleeper s;
    auto id = s.identity();
    id.executable = "/opt/\xff\xfe/node";
    std::string rec;
    ASSERT_NO_THROW(rec = serialize_identity(id));
    EXPECT_NE(rec.find("/opt/\xef\xbf\xbd\xef\xbf\xbd/node"), std::string::npos) << rec;
    EXPECT_EQ(reap_with(rec), "上一代sidecar身份核对成功，已终止同一句柄指向的进程\n");
    EXPECT_TRUE(wait_until([&] { return s.ended(); }));
  }
  {  // The same pid with another start time: an unrelated process, left running.
    Sleeper s;
    auto id = s.identity();
    id.start_ticks += 1;
    EXPECT_EQ(reap_with(nlohmann::json::array({1, id.pid, id.start_ticks, id.executable}).dump()),
              "sidecar PID已复用或创建时间/可执行路径不匹配，未自动终止该进程\n");
    EXPECT_TRUE(pid_alive(s.pid));
  }
  {  // A process that has ended.
    pid_t gone = 0;
    {
      Sleeper s;
      gone = s.pid;
    }
    auto rec = nlohmann::json::array({1, gone, 5, "/usr/bin/sleep"}).dump();
    EXPECT_EQ(reap_with(rec), "无法查询上一代sidecar（已退出或权限不足），跳过终止: No such process (os error 3)\n");
  }
  // No record: the cleanup log is left untouched.
  fs::remove(dir / "sidecar.pid");
  fs::remove(dir / "sidecar-cleanup.log");
  reap_previous_sidecar(dir, 100ms);
  EXPECT_FALSE(fs::exists(dir / "sidecar-cleanup.log"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dravik::test
