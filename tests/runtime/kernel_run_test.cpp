// Runs end to end on the fake agent CLIs: event order and sequence numbers, the runs
// row as the sqlite3 client reads it, approvals over stdin, abort of a whole tree.
#include <sys/wait.h>
#include <unistd.h>

#include "adapters/drivers.hpp"
#include "kernel_fixture.hpp"

namespace dravik::rt::testing {
namespace {

class KernelRun : public KernelTest {
 protected:
  KernelTimings timings() override {
    KernelTimings t;
    t.idle_timeout = idle_;
    return t;
  }
  std::chrono::milliseconds idle_ = 60s;
};

struct LifecycleCase {
  std::string name;
  std::string tool;
  json extra;  // dispatch members on top of the defaults
  std::vector<std::string> types;
  std::string row;                       // state|completion_kind|exit_kind|ended_at set
  std::string last_diagnostic_contains;  // in the diagnostic before the final state, if any
};

TEST_F(KernelRun, LifecycleEndings) {
  const std::string missing = (dir_.path() / "no-such-tool").string();
  const std::vector<LifecycleCase> cases = {
      {"claude completed",
       "claude",
       json::object(),
       {"run.state_changed", "run.state_changed", "run.state_changed", "output.delta", "run.state_changed",
        "diagnostic"},
       "\"completed\"|\"provider_turn_end\"|\"clean\"|1",
       ""},
      {"claude not logged in",
       "claude",
       {{"env", {{"FAKE_AGENT_STREAM", "claude_not_logged_in.jsonl"}}}},
       {"run.state_changed", "run.state_changed", "run.state_changed", "diagnostic", "run.state_changed", "diagnostic"},
       "\"failed\"|\"provider_turn_end\"|\"clean\"|1",
       "Not logged in · Please run /login"},
      {"codex offline, no terminal event",
       "codex",
       {{"env", {{"FAKE_AGENT_STREAM", "codex_offline.jsonl"}}}},
       {"run.state_changed", "run.state_changed", "run.state_changed", "diagnostic", "diagnostic", "diagnostic",
        "diagnostic", "diagnostic", "diagnostic", "diagnostic", "run.state_changed", "diagnostic"},
       "\"failed\"|\"unknown\"|\"lost_process\"|1",
       "stream disconnected before completion"},
      {"silent tool exits non-zero",
       "gemini",
       {{"env",
         {{"FAKE_AGENT_STREAM", "/dev/null"}, {"FAKE_AGENT_STDERR", "no credentials"}, {"FAKE_AGENT_EXIT", "3"}}}},
       {"run.state_changed", "run.state_changed", "run.state_changed", "diagnostic", "run.state_changed"},
       "\"failed\"|\"unknown\"|\"lost_process\"|1",
       "stderr tail: no credentials"},
      {"gemini completed",
       "gemini",
       json::object(),
       {"run.state_changed", "run.state_changed", "run.state_changed", "diagnostic", "diagnostic", "output.delta",
        "run.state_changed", "diagnostic"},
       "\"completed\"|\"provider_turn_end\"|\"clean\"|1",
       ""},
      {"spawn failure",
       "claude",
       {{"executable", missing}},
       {"run.state_changed", "run.state_changed", "diagnostic", "run.state_changed"},
       "\"failed\"|||0",
       "no-such-tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json a = dispatch_args(c.tool, "cmd-" + std::to_string(&c - cases.data()), c.extra);
    const std::string id = start(a);
    wait_ended(id);
    auto evs = events(id);
    std::vector<std::string> got;
    for (size_t i = 0; i < evs.size(); ++i) {
      got.push_back(evs[i].type);
      EXPECT_EQ(evs[i].seq, static_cast<int64_t>(i + 1));
      EXPECT_EQ(evs[i].causality.has_value(), i == 0) << "only the dispatch's event carries a cause";
    }
    EXPECT_EQ(got, c.types);
    EXPECT_EQ(row(id, "state, completion_kind, exit_kind, ended_at IS NOT NULL"), c.row + "\n");
    EXPECT_EQ(row(id, "started_at IS NOT NULL"), "1\n") << "every run that left the queue has its start";
    if (c.name == "silent tool exits non-zero") {
      EXPECT_EQ(row(id, "exit_code"), "3\n");
    }
    // The states in order, and the last one carrying the end.
    std::vector<std::string> states;
    for (auto& e : evs)
      if (auto* s = std::get_if<RunStateChanged>(&e.payload)) states.emplace_back(enum_text(s->state));
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[0], "queued");
    EXPECT_EQ(states[1], "starting");
    if (!c.last_diagnostic_contains.empty()) {
      bool found = false;
      for (auto& e : evs)
        if (auto* d = std::get_if<Diagnostic>(&e.payload))
          found = found || (d->message.find(c.last_diagnostic_contains) != std::string::npos && d->level == "error");
      EXPECT_TRUE(found) << "no error diagnostic with: " << c.last_diagnostic_contains;
    }
    if (c.name == "spawn failure") {
      auto* last = std::get_if<RunStateChanged>(&evs.back().payload);
      ASSERT_NE(last, nullptr);
      EXPECT_EQ(last->state, RunState::Failed);
      EXPECT_EQ(last->exit_kind, ExitKind::Unknown);
      EXPECT_FALSE(last->completion_kind.has_value());
    }
  }
}

TEST_F(KernelRun, DeltaTextIsOneEventAndNativeSessionIsRecorded) {
  const std::string id = start(dispatch_args("claude", "c1"));
  wait_ended(id);
  auto evs = events(id);
  ASSERT_EQ(evs.size(), 6u);
  auto* delta = std::get_if<OutputDelta>(&evs[3].payload);
  ASSERT_NE(delta, nullptr);
  EXPECT_EQ(delta->text, "Hello, \"world\"\n— 你好");
  EXPECT_EQ(delta->budget_bytes, 4096);
  auto* native = std::get_if<Diagnostic>(&evs[5].payload);
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(native->message, "native_session_id=5f0c7a52-3d4e-4b8a-9c1f-2a6b7e8d9f01");
  EXPECT_EQ(cli(db_path(), "SELECT native_session_id FROM harness_sessions WHERE session_id = 's-c1'"),
            "5f0c7a52-3d4e-4b8a-9c1f-2a6b7e8d9f01\n");
}

class KernelIdle : public KernelRun {
 protected:
  void SetUp() override {
    idle_ = 300ms;
    KernelRun::SetUp();
  }
};

TEST_F(KernelIdle, SilentToolTimesOutAndIsKilled) {
  const fs::path log = dir_.path() / "agent.log";
  const std::string id = start(
      dispatch_args("codex", "idle", {{"env", {{"FAKE_AGENT_STALL", "start"}, {"FAKE_AGENT_LOG", log.string()}}}}));
  wait_ended(id);
  EXPECT_EQ(row(id, "state, completion_kind, exit_kind"), "\"failed\"|\"unknown\"|\"timeout\"\n");
  // The tool is gone (when it got as far as logging its start before the time-out).
  auto entries = read_agent_log(log);
  if (!entries.empty()) {
    const pid_t pid = entries[0]["pid"].get<pid_t>();
    EXPECT_TRUE(wait_until([&] { return !pid_alive(pid); }, 10s));
  }
  // (codex reads stdin to its end before it writes: every completed codex run in these
  // tests shows its stdin was closed at once.)
}

TEST_F(KernelRun, ApprovalAnswerReachesStdinByteExact) {
  const fs::path log = dir_.path() / "agent.log";
  const std::string id = start(dispatch_args(
      "claude", "ap", {{"env", {{"FAKE_AGENT_STREAM", "claude_approval.jsonl"}, {"FAKE_AGENT_LOG", log.string()}}}}));
  ASSERT_TRUE(wait_until([&] { return has_event(id, "approval.requested"); }));
  auto evs = events(id);
  auto* req = std::get_if<ApprovalRequested>(&evs.back().payload);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->approval_id, "req_7f3a");
  EXPECT_EQ(req->summary, "工具审批：Bash");

  // A mismatched id is dropped: nothing reaches the tool.
  auto wrong = route("approvalResponse",
                     json::array({{{"commandId", "r1"}, {"runId", id}, {"approvalId", "other"}, {"allow", true}}}));
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ((*wrong)["status"], "accepted");
  EXPECT_EQ((*wrong)["kind"], "respond");
  auto right = route(
      "approvalResponse",
      json::array({{{"commandId", "r2"}, {"runId", id}, {"approvalId", "req_7f3a"}, {"allow", true}, {"message", 5}}}));
  ASSERT_TRUE(right.has_value());
  wait_ended(id);
  EXPECT_EQ(row(id, "state"), "\"completed\"\n");

  std::vector<std::string> stdin_lines;
  for (auto& e : read_agent_log(log))
    if (e["event"] == "stdin") stdin_lines.push_back(e["line"]);
  ASSERT_EQ(stdin_lines.size(), 2u);
  EXPECT_EQ(stdin_lines[0], claude_user_message("say hi"));
  EXPECT_EQ(stdin_lines[1], claude_control_response("req_7f3a", true, std::nullopt));
  // Neither the answer nor the dropped one made an event; nothing is left pending.
  for (auto& e : events(id)) EXPECT_NE(e.type, "approval.settled");
}

TEST_F(KernelRun, CancelWhilePendingSettlesOrphanedAndKillsTheTree) {
  const fs::path pids = dir_.path() / "pids";
  const std::string id = start(dispatch_args("claude", "cx",
                                             {{"env",
                                               {{"FAKE_AGENT_STREAM", "claude_approval.jsonl"},
                                                {"FAKE_AGENT_CHILD", "1"},
                                                {"FAKE_AGENT_CHILD_PID_FILE", pids.string()},
                                                {"FAKE_AGENT_STDERR", "bye from stderr"}}}}));
  ASSERT_TRUE(wait_until([&] { return has_event(id, "approval.requested"); }));
  std::vector<pid_t> tree;
  {
    std::ifstream in(pids);
    pid_t p;
    while (in >> p) tree.push_back(p);
  }
  ASSERT_EQ(tree.size(), 2u);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = route("abort", json::array({{{"commandId", "a1"}, {"runId", id}}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["kind"], "cancel");
  EXPECT_EQ((*r)["status"], "accepted");
  EXPECT_TRUE(wait_until([&] { return !pid_alive(tree[0]) && !pid_alive(tree[1]); }, 5s));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 3s) << "the tree should end within about a second";
  wait_ended(id);
  auto t = types(id);
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(t.end() - 4, t.end()),
            (std::vector<std::string>{"approval.settled", "diagnostic", "run.state_changed", "diagnostic"}));
  auto evs = events(id);
  auto* settled = std::get_if<ApprovalSettled>(&evs[evs.size() - 4].payload);
  ASSERT_NE(settled, nullptr);
  EXPECT_EQ(settled->state, ApprovalState::Orphaned);
  EXPECT_EQ(row(id, "state, exit_kind"), "\"cancelled\"|\"unknown\"\n");

  // A second abort with the same command id is a duplicate and sends nothing.
  auto again = route("abort", json::array({{{"commandId", "a1"}, {"runId", id}}}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["status"], "duplicate");
}

TEST_F(KernelRun, StderrKeepsDrainingAfterInvalidUtf8) {
  // 1 MB of stderr after a line that is not UTF-8: the tool would block on a full pipe
  // if the drain stopped.
  const std::string id = start(dispatch_args(
      "gemini", "flood", {{"env", {{"FAKE_AGENT_STDERR_BAD", "1"}, {"FAKE_AGENT_STDERR_FLOOD", "1000000"}}}}));
  wait_ended(id);
  EXPECT_EQ(row(id, "state"), "\"completed\"\n");
}

TEST_F(KernelRun, AgentInheritsNoDescriptorOfTheShell) {
  const fs::path log = dir_.path() / "fds.jsonl";
  // A stream that lists the tool's open descriptors through a comment-free shell: the
  // fake logs its environment only, so look at /proc of the live process instead.
  const std::string id =
      start(dispatch_args("codex", "fd", {{"env", {{"FAKE_AGENT_STALL", "start"}, {"FAKE_AGENT_LOG", log.string()}}}}));
  ASSERT_TRUE(wait_until([&] { return !read_agent_log(log).empty(); }));
  const pid_t pid = read_agent_log(log)[0]["pid"].get<pid_t>();
  std::vector<int> fds;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.push_back(std::stoi(e.path().filename()));
  // stdin, stdout, stderr, plus what python opened for itself (the log is closed again).
  for (int fd : fds) {
    if (fd <= 2) continue;
    std::error_code ec;
    auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    EXPECT_EQ(target.string().find("runtime.sqlite"), std::string::npos) << "inherited: " << target;
    EXPECT_EQ(target.string().find("socket:"), std::string::npos) << "inherited: " << target;
  }
  ASSERT_TRUE(route("abort", json::array({{{"commandId", "fd-a"}, {"runId", id}}})).has_value());
  wait_ended(id);
}

// The kernel process that EventsShownAreStoredAfterAKill kills: it runs a tool flooding
// it with events in the store of $DRAVIK_CRASH_DIR and prints "shown <seq>" for every run
// event it is shown, until it is killed.
TEST(KernelCrash, DISABLED_KernelUnderFlood) {
  const char* dir = std::getenv("DRAVIK_CRASH_DIR");
  if (!dir) GTEST_SKIP() << "started by KernelCrash.EventsShownAreStoredAfterAKill";
  process::set_job_keeper_executable(PROCESS_KEEPER_HOST);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  asio::thread_pool blocking(2);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
  auto store = open_store(dir);
  if (!store) ::_exit(2);
  auto kernel = std::make_shared<const Kernel>(
      new_kernel(*store, KernelEnv{io.get_executor(), blocking.get_executor(), KernelTimings{}}));
  auto rx = kernel->event_sender.subscribe();
  const std::string flood =
      R"(exec yes '{"type":"system","subtype":"api_retry","attempt":1,"max_retries":9,"retry_delay_ms":5,"error":"x"}')";
  json a = {{"commandId", "flood"}, {"threadId", "t"},         {"sessionId", "s"},           {"prompt", "p"},
            {"driver", "claude"},   {"executable", "/bin/sh"}, {"argPrefix", {"-c", flood}}, {"cwd", dir}};
  if (!runtime_dispatch(kernel, json::array({a}))) ::_exit(3);
  // The page side: every run event it is shown, by seq.
  for (;;) {
    auto r = rx.recv_for(std::chrono::seconds(30));
    if (r.status == RecvResult<EventEnvelope>::Status::Lagged) continue;  // a slow page skips some
    if (r.status != RecvResult<EventEnvelope>::Status::Value) ::_exit(4);
    if (!r.value->stream_id.starts_with("run:")) continue;
    const std::string line = fmt::format("shown {}\n", r.value->seq);
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(5);
  }
}

// A kernel process killed with SIGKILL while a tool floods it with events: what the page
// side saw is in the store, the stream is gap-free, and nothing after the last committed
// batch was shown.
TEST(KernelCrash, EventsShownAreStoredAfterAKill) {
  TempDir dir;
  auto child = dravik::testsupport::self_test_child("KernelCrash.DISABLED_KernelUnderFlood",
                                                    {"DRAVIK_CRASH_DIR=" + dir.path().string()});
  std::vector<int64_t> seen;
  auto read_shown = [&](std::chrono::milliseconds limit) {
    auto line = child.read_line(limit);
    if (line && line->starts_with("shown ")) seen.push_back(std::stoll(line->substr(6)));
    return line.has_value();
  };
  while (seen.size() < 3000 && read_shown(60s)) {
  }
  ::kill(child.pid(), SIGKILL);
  auto status = child.wait_for(60s);
  while (read_shown(10s)) {
  }
  ASSERT_TRUE(status && WIFSIGNALED(*status)) << "the kernel process ended on its own: " << status.value_or(-1);
  ASSERT_GE(seen.size(), 3000u);
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_GT(seen[i], seen[i - 1]) << "shown out of order at " << i;

  const fs::path db = dir.path() / "runtime.sqlite";
  EXPECT_EQ(cli(db,
                "SELECT count(*) = max(seq) AND min(seq) = 1 AND count(DISTINCT seq) = count(*)"
                " FROM events WHERE stream_id LIKE 'run:%'"),
            "1\n");
  const std::string stored = cli(db, "SELECT max(seq) FROM events WHERE stream_id LIKE 'run:%'");
  EXPECT_GE(std::stoll(stored), seen.back()) << "a shown event is not in the store";
}

}  // namespace
}  // namespace dravik::rt::testing
