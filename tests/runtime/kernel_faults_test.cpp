// Runs that go wrong on the fake agent CLIs, through the dispatch and the run task on
// its strand as the shell builds them: output past the memory bound, overlong and
// invalid lines, tools that exit under a descendant, runs a crash left behind, sends to
// ended runs, and the stdout reader ending with every run.
#include <sys/stat.h>

#include "common/timestamp.hpp"
#include "kernel/run.hpp"
#include "kernel_fixture.hpp"

namespace dravik::rt::testing {
namespace {

class KernelFaults : public KernelTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    process::set_job_keeper_executable(PROCESS_KEEPER_HOST);
    for (int i = 0; i < 3; ++i) workers_.emplace_back([this] { io_.run(); });
    kernel_ = std::make_shared<const Kernel>(new_kernel(store_, env()));
  }
  KernelEnv env() {
    KernelEnv e{io_.get_executor(), blocking_.get_executor(), timings()};
    e.watch_stdout_reader = [this](std::weak_ptr<const void> r) {
      std::lock_guard lk(readers_mu_);
      readers_.push_back(std::move(r));
    };
    return e;
  }
  KernelTimings timings() override {
    KernelTimings t;
    t.idle_timeout = idle_;
    t.stderr_settle = 500ms;
    return t;
  }
  size_t live_readers() {
    std::lock_guard lk(readers_mu_);
    size_t n = 0;
    for (auto& r : readers_) n += r.expired() ? 0 : 1;
    return n;
  }
  std::vector<Diagnostic> diagnostics(const std::string& id) {
    std::vector<Diagnostic> out;
    for (auto& e : events(id))
      if (auto* d = std::get_if<Diagnostic>(&e.payload)) out.push_back(*d);
    return out;
  }
  bool has_diagnostic(const std::string& id, const std::string& part, const std::string& level) {
    for (auto& d : diagnostics(id))
      if (d.message.find(part) != std::string::npos && d.level == level) return true;
    return false;
  }
  fs::path stream(const std::string& name, const std::string& text) {
    fs::path p = dir_.path() / name;
    std::ofstream(p) << text;
    return p;
  }

  std::chrono::milliseconds idle_ = 60s;
  std::mutex readers_mu_;
  std::vector<std::weak_ptr<const void>> readers_;

  void refused_batch_ends_the_run();
};

// Output past 1 MiB spills while the run's strand keeps its executor: the spill file
// holds every byte and the run completes; a spill folder that can't be made loses the
// excess but not the run.
TEST_F(KernelFaults, OutputPastTheMemoryBoundOnTheRunStrand) {
  struct Case {
    std::string name, tool;
    int flood;
    bool blocked;  // ".dravik-runtime" is a file: nothing can be spilled
  };
  const std::vector<Case> cases = {
      {"codex 3 MB of agent_message", "codex", 3 << 20, false},
      {"claude 2 MB of assistant text", "claude", 2 << 20, false},
      {"codex 2 MB, spill folder blocked", "codex", 2 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cwd = dir_.path() / ("cwd-" + std::to_string(&c - cases.data()));
    fs::create_directories(cwd);
    if (c.blocked) std::ofstream(cwd / ".dravik-runtime") << "not a folder";
    const std::string id =
        start(dispatch_args(c.tool, "spill-" + std::to_string(&c - cases.data()),
                            {{"cwd", cwd.string()}, {"env", {{"FAKE_AGENT_FLOOD", std::to_string(c.flood)}}}}));
    wait_ended(id);
    EXPECT_EQ(row(id, "state"), "\"completed\"\n");
    const fs::path spill = cwd / ".dravik-runtime" / (id + "-spill.txt");
    if (c.blocked) {
      EXPECT_FALSE(has_event(id, "output.appended"));
      continue;
    }
    ASSERT_TRUE(fs::exists(spill));
    EXPECT_GE(fs::file_size(spill), static_cast<uintmax_t>(c.flood));
    EXPECT_EQ(cli(db_path(), "SELECT byte_size FROM artifacts WHERE run_id = '" + id + "'"),
              std::to_string(fs::file_size(spill)) + "\n");
    EXPECT_TRUE(has_event(id, "output.appended"));
  }
}

// A line longer than the bound is skipped with a warning; the run goes on and ends with
// the rest of its output.
TEST_F(KernelFaults, OverlongLineIsSkippedWithAWarning) {
  const std::string id = start(
      dispatch_args("codex", "long", {{"env", {{"FAKE_AGENT_LONG_LINE", std::to_string(kMaxStdoutLine + 1000)}}}}));
  wait_ended(id);
  EXPECT_EQ(row(id, "state"), "\"completed\"\n");
  EXPECT_TRUE(has_diagnostic(id, "输出行超过", "warn"));
  std::string text;
  for (auto& e : events(id))
    if (auto* d = std::get_if<OutputDelta>(&e.payload)) text += d->text;
  EXPECT_EQ(text, "The folder holds README.md and src/.");
}

TEST(LineSplitter, CutsLinesAndBoundsTheOneInProgress) {
  LineSplitter s(8);
  s.feed("ab\ncd");
  s.feed("ef\n0123456789");  // the second line passes the bound: dropped as it comes
  EXPECT_LE(s.held(), 8u + 4u);
  s.feed("012345\nlast");
  s.finish();
  std::vector<std::pair<std::string, bool>> got;
  while (s.has_line()) {
    auto l = s.next();
    got.emplace_back(l.text, l.overlong);
  }
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, bool>>{{"ab", false}, {"cdef", false}, {"", true}, {"last", false}}));
}

// The run's stdout reader, and the line it holds, go with the run whichever way it
// ends: normally, aborted while a tool holds an unterminated line, or timed out.
TEST_F(KernelFaults, StdoutReaderEndsWithItsRun) {
  const std::string done = start(dispatch_args("codex", "r-done"));
  wait_ended(done);
  const std::string aborted = start(dispatch_args(
      "codex", "r-abort",
      {{"env", {{"FAKE_AGENT_LONG_LINE", std::to_string(50 << 20)}, {"FAKE_AGENT_LONG_LINE_OPEN", "1"}}}}));
  ASSERT_TRUE(wait_until([&] { return has_event(aborted, "diagnostic"); }));  // the line passed the bound
  ASSERT_TRUE(route("abort", json::array({{{"commandId", "r-abort-a"}, {"runId", aborted}}})).has_value());
  wait_ended(aborted);
  EXPECT_EQ(row(aborted, "state"), "\"cancelled\"\n");
  EXPECT_TRUE(wait_until([&] { return live_readers() == 0; }, 10s)) << live_readers() << " readers left";
  std::lock_guard lk(readers_mu_);
  EXPECT_EQ(readers_.size(), 2u);
}

class KernelFaultsIdle : public KernelFaults {
 protected:
  void SetUp() override {
    idle_ = 400ms;
    KernelFaults::SetUp();
  }
};

TEST_F(KernelFaultsIdle, StdoutReaderEndsWithATimedOutRun) {
  const std::string id = start(dispatch_args("codex", "r-idle", {{"env", {{"FAKE_AGENT_STALL", "start"}}}}));
  wait_ended(id);
  EXPECT_EQ(row(id, "exit_kind"), "\"timeout\"\n");
  EXPECT_TRUE(wait_until([&] { return live_readers() == 0; }, 10s));
}

// The tool exits while a descendant keeps its stdout open: the run ends within the
// settle time, failed as a lost process with the tool's exit code and stderr tail, and
// the descendants are killed.
TEST_F(KernelFaults, ToolExitUnderADescendantHoldingStdoutEndsTheRun) {
  const fs::path pids = dir_.path() / "pids";
  const auto t0 = std::chrono::steady_clock::now();
  const std::string id = start(dispatch_args("gemini", "orphan",
                                             {{"env",
                                               {{"FAKE_AGENT_STREAM", "/dev/null"},
                                                {"FAKE_AGENT_CHILD", "inherit"},
                                                {"FAKE_AGENT_CHILD_PID_FILE", pids.string()},
                                                {"FAKE_AGENT_STDERR", "child kept the pipe"},
                                                {"FAKE_AGENT_EXIT", "3"}}}}));
  wait_ended(id);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "ended by the idle time-out, not the tool's exit";
  EXPECT_EQ(row(id, "state, completion_kind, exit_kind, exit_code"), "\"failed\"|\"unknown\"|\"lost_process\"|3\n");
  EXPECT_TRUE(has_diagnostic(id, "stderr tail: child kept the pipe", "error"));
  std::vector<pid_t> tree;
  {
    std::ifstream in(pids);
    pid_t p;
    while (in >> p) tree.push_back(p);
  }
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_TRUE(wait_until([&] { return !pid_alive(tree[0]) && !pid_alive(tree[1]); }, 10s));
}

// An error after "running" still ends the run in view: the text read before is
// flushed, a diagnostic names the cause, the final state is published and written.
TEST_F(KernelFaults, InvalidUtf8AfterRunningEndsTheRunVisibly) {
  const fs::path s = stream("bad.jsonl",
                            "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"before\"}}\n"
                            "# rawhex 7b2262616422ff7d\n"
                            "# sleep 30\n");
  const std::string id = start(dispatch_args("codex", "utf8", {{"env", {{"FAKE_AGENT_STREAM", s.string()}}}}));
  wait_ended(id);
  auto evs = events(id);
  ASSERT_GE(evs.size(), 4u);
  std::vector<std::string> tail;
  for (size_t i = evs.size() - 3; i < evs.size(); ++i) tail.push_back(evs[i].type);
  EXPECT_EQ(tail, (std::vector<std::string>{"output.delta", "diagnostic", "run.state_changed"}));
  EXPECT_EQ(std::get<OutputDelta>(evs[evs.size() - 3].payload).text, "before");
  EXPECT_EQ(std::get<Diagnostic>(evs[evs.size() - 2].payload).message,
            "run failed: io: stream did not contain valid UTF-8");
  auto& last = std::get<RunStateChanged>(evs.back().payload);
  EXPECT_EQ(last.state, RunState::Failed);
  EXPECT_EQ(row(id, "state, ended_at IS NOT NULL, started_at IS NOT NULL"), "\"failed\"|1|1\n");
}

// A batch the store refuses while the read loop reads on (stored behind it on the
// blocking pool) ends the run in view: none of its events, nor any read after it, is
// stored or shown; the stream stays gap-free and names the cause.
void KernelFaults::refused_batch_ends_the_run() {
  cli(db_path(),
      "CREATE TRIGGER refuse_one BEFORE INSERT ON events WHEN NEW.payload_json LIKE '%api_retry 1500/%'"
      " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  std::string lines;
  for (int i = 1; i <= 3000; ++i)
    lines += fmt::format(
        R"({{"type":"system","subtype":"api_retry","attempt":{},"max_retries":9,"retry_delay_ms":5,"error":"x"}})"
        "\n",
        i);
  const fs::path flood = stream("flood.jsonl", lines);
  auto rx = kernel_->event_sender.subscribe();
  json a = dispatch_args("claude", "refused",
                         {{"executable", "/bin/sh"}, {"argPrefix", {"-c", "cat \"$0\"; exec sleep 30", flood.string()}}});
  const std::string id = start(a);
  wait_ended(id);
  EXPECT_EQ(row(id, "state"), "\"failed\"\n");

  auto all = run_events_since(*store_, id, 0, -1);
  ASSERT_TRUE(all.has_value());
  const std::vector<EventEnvelope>& stored = *all;
  ASSERT_FALSE(stored.empty());
  for (size_t i = 0; i < stored.size(); ++i) ASSERT_EQ(stored[i].seq, static_cast<int64_t>(i) + 1);
  int last_attempt = 0;
  bool cause = false;
  for (auto& e : stored) {
    const auto* d = std::get_if<Diagnostic>(&e.payload);
    if (d && d->message.starts_with("api_retry ")) last_attempt = std::stoi(d->message.substr(10));
    if (d && d->message.starts_with("run failed: ") && d->message.find("refused by the test") != std::string::npos)
      cause = true;
  }
  EXPECT_GT(last_attempt, 0);
  EXPECT_LT(last_attempt, 1500);
  EXPECT_TRUE(cause);
  EXPECT_EQ(std::get<RunStateChanged>(stored.back().payload).state, RunState::Failed);

  // What the pages were shown is what the store holds under those seqs.
  size_t shown = 0;
  for (auto r = rx.try_recv(); r.status != RecvResult<EventEnvelope>::Status::Empty &&
                               r.status != RecvResult<EventEnvelope>::Status::Closed;
       r = rx.try_recv()) {
    if (r.status != RecvResult<EventEnvelope>::Status::Value || r.value->stream_id != "run:" + id) continue;
    ASSERT_LE(r.value->seq, static_cast<int64_t>(stored.size()));
    EXPECT_EQ(r.value->payload, stored[r.value->seq - 1].payload) << "seq " << r.value->seq;
    ++shown;
  }
  EXPECT_GT(shown, 0u);
}

TEST_F(KernelFaults, BatchRefusedByTheStoreEndsTheRunVisibly) { refused_batch_ends_the_run(); }

// The same with the refusal landing while the loop queues its next batch (held there):
// that batch goes with the failed one instead of being stored out of sequence after it,
// or waiting in the queue for a task that is gone, which left the run running.
TEST_F(KernelFaults, BatchRefusedWhileTheNextIsQueuedEndsTheRunVisibly) {
  KernelEnv e = env();
  e.before_batch_queued = [] { std::this_thread::sleep_for(20ms); };
  kernel_ = std::make_shared<const Kernel>(new_kernel(store_, std::move(e)));
  refused_batch_ends_the_run();
}

// Runs a crash left queued or running end at the next kernel start, with their final
// state event; their lease is released.
TEST_F(KernelFaults, RunsLeftLiveByACrashEndAtKernelStart) {
  auto insert = [&](const std::string& id, RunState s) {
    RunRecord r;
    r.run_id = id;
    r.thread_id = "t";
    r.session_id = "s";
    r.driver = DriverKind::Codex;
    r.state = s;
    r.created_at = now_timestamp();
    ASSERT_TRUE(insert_run(*store_, r).has_value());
  };
  insert("run_q", RunState::Queued);
  insert("run_r", RunState::Running);
  insert("run_done", RunState::Completed);
  LeaseRecord l;
  l.lease_id = "lease_x";
  l.task_id = "t";
  l.run_id = "run_r";
  l.path = (dir_.path() / "wt").string();
  l.isolation = "worktree";
  l.state = "active";
  l.created_at = now_timestamp();
  ASSERT_TRUE(acquire_lease(*store_, l).has_value());
  ASSERT_TRUE(set_run_worktree_lease(*store_, "run_r", "lease_x").has_value());

  auto second = std::make_shared<const Kernel>(new_kernel(store_, env()));
  for (std::string id : {"run_q", "run_r"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(row(id, "state, exit_kind, ended_at IS NOT NULL"), "\"failed\"|\"lost_process\"|1\n");
    auto evs = events(id);
    ASSERT_FALSE(evs.empty());
    bool failed_state = false;
    for (auto& e : evs)
      if (auto* s = std::get_if<RunStateChanged>(&e.payload)) failed_state = s->state == RunState::Failed;
    EXPECT_TRUE(failed_state);
  }
  EXPECT_EQ(types("run_r").back(), "lease.changed");
  EXPECT_EQ(cli(db_path(), "SELECT state FROM leases WHERE lease_id = 'lease_x'"), "released\n");
  EXPECT_EQ(row("run_done", "state"), "\"completed\"\n");
  EXPECT_TRUE(events("run_done").empty());
}

// A send to a run that has ended fails at once, however many there are.
TEST_F(KernelFaults, SendToAnEndedRunFailsAtOnce) {
  const std::string id = start(dispatch_args("codex", "send", {{"env", {{"FAKE_AGENT_STALL", "start"}}}}));
  std::optional<ControlSender> kept = kernel_->runs->find(id);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(route("abort", json::array({{{"commandId", "send-a"}, {"runId", id}}})).has_value());
  wait_ended(id);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(run(kept->send(run_control::Respond{"x", true, std::nullopt})));
  }
  // Abort of an ended run: an accepted receipt naming it, at once.
  auto again = route("abort", json::array({{{"commandId", "send-b"}, {"runId", id}}}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["status"], "accepted");
  EXPECT_EQ((*again)["targetRunId"], id);
}

}  // namespace
}  // namespace dravik::rt::testing
