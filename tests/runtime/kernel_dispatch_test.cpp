// Dispatch semantics (duplicates, session reuse, leases, hand-offs, concurrency) and the
// argument checks of every runtime route.
#include <set>

#include "kernel_fixture.hpp"

namespace dravik::rt::testing {
namespace {

// Adds nothing to KernelTest; it only gives these tests a suite name of their own.
class KernelDispatch : public KernelTest {};

// Counts agent processes by the start entries in the log, each comparison adding 0 or 1. Only runs
// whose env points FAKE_AGENT_LOG at this file are seen.
size_t starts_in(const fs::path& log) {
  size_t n = 0;
  for (auto& e : read_agent_log(log)) n += e["event"] == "start";
  return n;
}

// The index counts start entries from 0 and skips other events, because n++ is reached only when
// the event is a start. With too few starts the result is empty, so check for that before calling
// back() on it.
std::vector<std::string> argv_of_start(const fs::path& log, size_t index) {
  size_t n = 0;
  for (auto& e : read_agent_log(log))
    if (e["event"] == "start" && n++ == index) return e["argv"].get<std::vector<std::string>>();
  return {};
}

TEST_F(KernelDispatch, DuplicateCommandIdGivesOneRunAndOneProcess) {
  const fs::path log = dir_.path() / "agent.log";
  json a = dispatch_args("codex", "dup", {{"env", {{"FAKE_AGENT_LOG", log.string()}}}});
  const std::string id = start(a);
  auto second = dispatch(a);
  // A repeated command id is a normal reply, not an error, and it names the run that the first
  // dispatch made.
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["status"], "duplicate");
  EXPECT_EQ((*second)["targetRunId"], id);
  // Waiting for the end before reading the log gives the agent time to write its entries; counting
  // earlier could miss a start.
  wait_ended(id);
  EXPECT_EQ(starts_in(log), 1u);
  EXPECT_EQ(cli(db_path(), "SELECT count(*) FROM runs"), "1\n");
}

TEST_F(KernelDispatch, NativeSessionReusedWhileTheConfigurationHolds) {
  const fs::path log = dir_.path() / "agent.log";
  // All three dispatches share one session and one log. The extra members are set last, so they
  // override what dispatch_args put there.
  auto args = [&](const std::string& cmd, json extra = json::object()) {
    json a = dispatch_args("claude", cmd, {{"sessionId", "shared"}, {"env", {{"FAKE_AGENT_LOG", log.string()}}}});
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  };
  // Each run must end before the next begins. That keeps log entries 0, 1 and 2 in step with r1,
  // r2 and r3, and lets r2 find the native session that r1 left behind.
  wait_ended(start(args("r1")));
  wait_ended(start(args("r2")));                                       // same digest: resumes
  wait_ended(start(args("r3", {{"permissionMode", "acceptEdits"}})));  // new digest: does not
  // The option and its value have to be neighbours. The bound i + 1 < size keeps the look-ahead
  // inside the list and also copes with an empty one.
  auto has_resume = [](const std::vector<std::string>& argv) {
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "--resume" && argv[i + 1] == "5f0c7a52-3d4e-4b8a-9c1f-2a6b7e8d9f01") return true;
    return false;
  };
  EXPECT_FALSE(has_resume(argv_of_start(log, 0)));
  EXPECT_TRUE(has_resume(argv_of_start(log, 1)));
  // permissionMode is part of the digested claude configuration, so changing it makes a new digest
  // and the stored native session is not resumed.
  EXPECT_FALSE(has_resume(argv_of_start(log, 2)));
  // The session row: one row, instance from the variant name.
  EXPECT_EQ(cli(db_path(), "SELECT count(*), instance_id FROM harness_sessions WHERE session_id = 'shared'"),
            "1|Claude\n");
}

TEST_F(KernelDispatch, LeaseConflictLeavesNoReceiptAndNoRun) {
  const std::string wt = (dir_.path() / "wt").string();
  // The stalled agent keeps its run alive, and with it the lease on the worktree, until the abort
  // below.
  const std::string first =
      start(dispatch_args("codex", "l1", {{"worktreePath", wt}, {"env", {{"FAKE_AGENT_STALL", "start"}}}}));
  ASSERT_TRUE(wait_until([&] { return has_event(first, "run.state_changed") && events(first).size() >= 4; }));
  // The lease comes first in the stream: it is taken before the run changes state, so a run never
  // starts in a worktree it does not hold.
  EXPECT_EQ(types(first)[0], "lease.changed");
  EXPECT_EQ(types(first)[1], "run.state_changed");

  // Another command id on the same path, so the refusal comes from the lease and not from the
  // duplicate check.
  auto second = dispatch(dispatch_args("codex", "l2", {{"worktreePath", wt}}));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error()["name"], "KernelError");
  const std::string msg = second.error()["message"];
  EXPECT_TRUE(msg.starts_with("store: ")) << msg;
  EXPECT_NE(msg.find(wt), std::string::npos) << msg;
  // The failed dispatch claims nothing: no receipt, no run; the same command id may retry.
  EXPECT_EQ(cli(db_path(), "SELECT count(*) FROM receipts WHERE command_id = 'l2'"), "0\n");
  EXPECT_EQ(cli(db_path(), "SELECT count(*) FROM runs"), "1\n");

  // The abort needs a command id of its own. Using l1 again would be answered with the dispatch's
  // receipt and stop nothing.
  ASSERT_TRUE(route("abort", json::array({{{"commandId", "l1-a"}, {"runId", first}}})).has_value());
  wait_ended(first);
  auto t = types(first);
  // Releasing the lease is the run's last event, so the stream both opens and closes with a lease
  // change.
  EXPECT_EQ(t.back(), "lease.changed");
  EXPECT_EQ(cli(db_path(), "SELECT state FROM leases WHERE run_id = '" + first + "'"), "released\n");
  // With the lease released the retry of the same command id starts a run.
  const std::string retry = start(dispatch_args("codex", "l2", {{"worktreePath", wt}}));
  wait_ended(retry);
  // The expected state keeps its JSON quotes, and the newline comes from the command-line output.
  EXPECT_EQ(row(retry, "state"), "\"completed\"\n");
}

TEST_F(KernelDispatch, HandoffIsInsertedOnce) {
  const fs::path log = dir_.path() / "agent.log";
  // The source run has to end first, so that its output is stored and there is something to hand
  // over. The "Hello" looked for below comes from it.
  wait_ended(start(dispatch_args("claude", "src", {{"sessionId", "from"}})));
  json a = dispatch_args(
      "codex", "h1",
      {{"sessionId", "to"}, {"handoffFromSessionId", "from"}, {"env", {{"FAKE_AGENT_LOG", log.string()}}}});
  const std::string id = start(a);
  wait_ended(id);
  auto evs = events(id);
  ASSERT_GE(evs.size(), 2u);
  // Delivery is recorded ahead of the first state change, so the stream shows that the context was
  // part of the run from its start.
  EXPECT_EQ(evs[0].type, "transfer.delivered");
  EXPECT_EQ(evs[1].type, "run.state_changed");
  ASSERT_TRUE(evs[0].causality.has_value());
  // Only the codex dispatch is given the log, so entry 0 is the target's process and not the
  // source's.
  const auto argv = argv_of_start(log, 0);
  ASSERT_FALSE(argv.empty());
  EXPECT_NE(argv.back().find("Hello"), std::string::npos) << "the hand-off text goes before the prompt";
  // The prompt stays at the very end of the last argument, with one blank line between it and the
  // hand-off text.
  EXPECT_TRUE(argv.back().ends_with("\n\nsay hi"));

  EXPECT_EQ(cli(db_path(), "SELECT count(*), delivery_state FROM context_transfers"), "1|delivered\n");
  // A source without a row: no hand-off, no error.
  const std::string id3 = start(dispatch_args("codex", "h3", {{"handoffFromSessionId", "nobody"}}));
  wait_ended(id3);
}

// A dispatch that fails after building its hand-off (here on a held lease) leaves it
// undelivered: the retry of the same command id carries it to its run.
TEST_F(KernelDispatch, RetriedDispatchCarriesItsHandoff) {
  const fs::path log = dir_.path() / "agent.log";
  wait_ended(start(dispatch_args("claude", "src", {{"sessionId", "from"}})));
  const std::string wt = (dir_.path() / "wt").string();
  const std::string holder =
      start(dispatch_args("codex", "hold", {{"worktreePath", wt}, {"env", {{"FAKE_AGENT_STALL", "start"}}}}));
  // The same object is sent twice, so both attempts carry the same command id and the same
  // hand-off request.
  json a = dispatch_args("codex", "h-retry",
                         {{"sessionId", "to"},
                          {"handoffFromSessionId", "from"},
                          {"worktreePath", wt},
                          {"env", {{"FAKE_AGENT_LOG", log.string()}}}});
  auto refused = dispatch(a);
  ASSERT_FALSE(refused.has_value());
  // Counts delivered rows only, because the refused attempt may leave a pending one. Marking it
  // delivered too early would exclude its blocks from later hand-offs, and the retry would run
  // without its context.
  EXPECT_EQ(cli(db_path(), "SELECT count(*) FROM context_transfers WHERE delivery_state = 'delivered'"), "0\n");

  ASSERT_TRUE(route("abort", json::array({{{"commandId", "hold-a"}, {"runId", holder}}})).has_value());
  wait_ended(holder);
  const std::string id = start(a);
  wait_ended(id);
  EXPECT_EQ(types(id)[0], "transfer.delivered");
  // The refused attempt started no process, so the first start in the log belongs to the retry.
  const auto argv = argv_of_start(log, 0);
  ASSERT_FALSE(argv.empty());
  EXPECT_NE(argv.back().find("Hello"), std::string::npos) << "the retry runs with the hand-off: " << argv.back();
  // One row in total: the retry does not leave a second transfer beside the first attempt's.
  EXPECT_EQ(cli(db_path(), "SELECT count(*), delivery_state FROM context_transfers"), "1|delivered\n");
}

TEST_F(KernelDispatch, SixteenConcurrentDispatches) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element. No lock is needed and the
  // vector never moves while they run.
  std::vector<RouteReply> replies(16);
  for (int i = 0; i < 16; ++i)
    threads.emplace_back(
        [&, i] { replies[i] = dispatch(dispatch_args(i % 2 ? "codex" : "gemini", "p" + std::to_string(i))); });
  // All threads are joined before any reply is read, which makes the plain reads below free of
  // races.
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (auto& r : replies) {
    ASSERT_TRUE(r.has_value()) << r.error().dump();
    ids.insert((*r)["targetRunId"].get<std::string>());
  }
  // A set drops repeats, so 16 entries mean that no two dispatches shared a run.
  ASSERT_EQ(ids.size(), 16u);
  for (auto& id : ids) {
    wait_ended(id);
    EXPECT_EQ(row(id, "state"), "\"completed\"\n");
    auto evs = events(id);
    // Each run's seq goes 1, 2, 3 without a gap or repeat, even though 16 runs write to one store
    // at the same time.
    for (size_t i = 0; i < evs.size(); ++i) EXPECT_EQ(evs[i].seq, static_cast<int64_t>(i + 1));
  }
  // Every run has ended by now, so the kernel's table of live runs must be empty again; an entry
  // left over would mean a run was not removed.
  EXPECT_EQ(kernel_->runs->size(), 0u);
}

TEST_F(KernelDispatch, OptionLikeValuesNeverReachTheCommandLine) {
  const fs::path log = dir_.path() / "agent.log";
  // A prompt that looks like an option travels behind "--".
  const std::string id = start(dispatch_args(
      "codex", "opt",
      {{"prompt", "--dangerously-bypass-approvals-and-sandbox"}, {"env", {{"FAKE_AGENT_LOG", log.string()}}}}));
  wait_ended(id);
  auto argv = argv_of_start(log, 0);
  ASSERT_GE(argv.size(), 2u);
  // The prompt is the last argument and "--" stands right before it, so the CLI reads the prompt
  // as text and not as an option.
  EXPECT_EQ(argv[argv.size() - 2], "--");
  // Modes and resume ids that begin with "-" are refused before anything is recorded.
  auto bad = dispatch(dispatch_args("codex", "opt2", {{"sandbox", "--x"}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error()["name"], "InvalidArgs");
  // An environment entry is passed as NAME=value, so a name with "=" in it would be split in the
  // wrong place: A=B with value 1 would read as A with value B=1.
  auto bad_env = dispatch(dispatch_args("codex", "opt3", {{"env", {{"A=B", "1"}}}}));
  ASSERT_FALSE(bad_env.has_value());
  EXPECT_EQ(cli(db_path(), "SELECT count(*) FROM receipts WHERE command_id IN ('opt2', 'opt3')"), "0\n");
}

TEST_F(KernelDispatch, GeminiTrustComesFromTheDispatchEnvironment) {
  json a = dispatch_args("gemini", "g1", {{"env", {{"FAKE_GEMINI_REQUIRE_TRUST", "1"}}}});
  // The dispatch itself succeeds; the missing trust only shows once the agent runs, as a failed
  // state.
  const std::string refused = start(a);
  wait_ended(refused);
  EXPECT_EQ(row(refused, "state"), "\"failed\"\n");
  // Differs from the first dispatch only in the added variable and the command id, so the variable
  // must be what lets the run complete.
  const std::string trusted = start(dispatch_args(
      "gemini", "g2", {{"env", {{"FAKE_GEMINI_REQUIRE_TRUST", "1"}, {"GEMINI_CLI_TRUST_WORKSPACE", "true"}}}}));
  wait_ended(trusted);
  EXPECT_EQ(row(trusted, "state"), "\"completed\"\n");
}

// ---- argument checks of every route

struct RouteCase {
  // The last part of the channel name: "Abort" is reported as runtime:Abort. The name and message
  // fields are the two members of the expected error.
  std::string op;
  json args;
  std::string name;
  std::string message;
};

TEST_F(KernelDispatch, RouteArgumentChecks) {
  const std::string missing = (dir_.path() / "gone").string();
  const std::string file = (dir_.path() / "plain-file").string();
  // The temporary stream closes at the end of this statement, so the file is on disk before any
  // case uses it as a cwd.
  std::ofstream(file) << "x";
  // Each row fails at its first bad member, so the rows also fix the order of the checks. An empty
  // executable passes, for example, which is why that row gets as far as the unknown driver. The
  // strings with NUL are built with a length of 3, or they would stop at "a".
  const std::vector<RouteCase> cases = {
      {"dispatch", json::array(), "InvalidArgs", "缺少 dispatch 入参"},
      {"dispatch", json::array({5}), "InvalidArgs", "缺 commandId"},
      {"dispatch", json::array({{{"commandId", "x"}}}), "InvalidArgs", "缺 threadId"},
      {"dispatch", json::array({{{"commandId", "x"}, {"threadId", "t"}}}), "InvalidArgs", "缺 prompt"},
      {"dispatch", json::array({{{"commandId", "x"}, {"threadId", "t"}, {"prompt", "p"}}}), "InvalidArgs",
       "缺 executable（解析后的 CLI 路径）"},
      {"dispatch",
       json::array(
           {{{"commandId", "x"}, {"threadId", "t"}, {"prompt", "p"}, {"executable", ""}, {"driver", "Claude"}}}),
       "InvalidArgs", "未知 driver: Claude"},
      {"dispatch", json::array({dispatch_args("codex", "x", {{"cwd", missing}})}), "InvalidArgs",
       "cwd 不可用: " + missing + ": No such file or directory"},
      {"dispatch", json::array({dispatch_args("codex", "x", {{"cwd", file}})}), "InvalidArgs",
       "cwd 不可用: " + file + ": Not a directory"},
      {"dispatch", json::array({dispatch_args("codex", "x", {{"prompt", std::string("a\0b", 3)}})}), "InvalidArgs",
       "prompt 含 NUL 字符，无法作为 codex 的参数"},
      {"dispatch", json::array({dispatch_args("gemini", "x", {{"prompt", std::string("a\0b", 3)}})}), "InvalidArgs",
       "prompt 含 NUL 字符，无法作为 gemini 的参数"},
      {"abort", json::array(), "InvalidArgs", "缺入参"},
      {"abort", json::array({5}), "InvalidArgs", "缺 commandId"},
      {"abort", json::array({{{"commandId", "x"}}}), "InvalidArgs", "缺 runId"},
      {"abort", json::array({{{"commandId", "x"}, {"runId", 3}}}), "InvalidArgs", "缺 runId"},
      {"approvalResponse", json::array(), "InvalidArgs", "缺入参"},
      {"approvalResponse", json::array({{{"commandId", "x"}, {"runId", "r"}}}), "InvalidArgs", "缺 approvalId"},
      {"observe", json::array({json::object()}), "InvalidArgs", "缺 runId"},
      {"state", json::array(), "InvalidArgs", "缺入参"},
      {"state", json::array({{{"runId", "run_none"}}}), "KernelError", "找不到 run run_none"},
      {"resolveCli", json::array(), "InvalidArgs", "缺/非法 name"},
      {"resolveCli", json::array({{{"name", ""}}}), "InvalidArgs", "缺/非法 name"},
      {"resolveCli", json::array({{{"name", "claude.cmd"}}}), "InvalidArgs", "缺/非法 name"},
      {"resolveCli", json::array({{{"name", "my_tool"}}}), "InvalidArgs", "缺/非法 name"},
      {"resolveCli", json::array({{{"name", 5}}}), "InvalidArgs", "缺/非法 name"},
      {"Abort", json::array(), "Error", "unknown runtime channel: runtime:Abort"},
      {"cancel", json::array(), "Error", "unknown runtime channel: runtime:cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args.dump());
    auto r = route(c.op, c.args);
    ASSERT_FALSE(r.has_value()) << r->dump();
    // Compares the whole object, so an extra member in the error would fail the test as well.
    EXPECT_EQ(r.error(), (json{{"message", c.message}, {"name", c.name}}));
  }
  // Without a kernel: every route but resolveCli is not ready, before any argument.
  KernelPtr none;
  // These empty argument lists would be refused as invalid if they were looked at. Getting
  // KernelNotReady shows that the missing kernel is noticed first.
  for (std::string op : {"abort", "approvalResponse", "observe", "state"}) {
    auto r = run(route_runtime(none, op, json::array(), blocking_.get_executor()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (json{{"message", "内核未初始化"}, {"name", "KernelNotReady"}}));
  }
  auto d = run(route_runtime(none, "dispatch", json::array(), blocking_.get_executor()));
  EXPECT_EQ(d.error(), (json{{"message", "内核未初始化（CLI-only 未启用？）"}, {"name", "KernelNotReady"}}));
  // Looking up a CLI needs no kernel, so this route still answers with none. The test relies on sh
  // being found on the machine.
  auto resolved = run(route_runtime(none, "resolveCli", json::array({{{"name", "sh"}}}), blocking_.get_executor()));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ((*resolved)["ok"], true);
}

TEST_F(KernelDispatch, ObserveBoundsAndState) {
  const std::string id = start(dispatch_args("claude", "ob"));
  wait_ended(id);
  // Adds the run id to a copy of the arguments and returns how many events came back. A refused
  // call is recorded as a failure and counted as 0.
  auto n = [&](json a) {
    a["runId"] = id;
    auto r = route("observe", json::array({a}));
    EXPECT_TRUE(r.has_value());
    return r ? r->size() : 0u;
  };
  const size_t all = events(id).size();
  // Zero is a real limit and returns nothing, while -1 is not taken as a limit and returns
  // everything.
  EXPECT_EQ(n({{"limit", 0}}), 0u);
  EXPECT_EQ(n({{"limit", 5000}}), all);
  EXPECT_EQ(n({{"limit", -1}}), all);
  EXPECT_EQ(n({{"limit", 2}}), 2u);
  // afterSeq is exclusive: 2 leaves out seq 1 and 2. The string, negative and fractional values
  // below are ignored, and reading starts from the first event.
  EXPECT_EQ(n({{"afterSeq", 2}}), all - 2);
  EXPECT_EQ(n({{"afterSeq", "3"}}), all);
  EXPECT_EQ(n({{"afterSeq", -3}}), all);
  EXPECT_EQ(n({{"afterSeq", 2.5}}), all);
  auto first = route("observe", json::array({{{"runId", id}, {"limit", 1}}}));
  EXPECT_EQ((*first)[0]["seq"], 1);
  EXPECT_EQ((*first)[0]["streamId"], "run:" + id);

  auto st = route("state", json::array({{{"runId", id}}}));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ((*st)["state"], "completed");
  EXPECT_EQ((*st)["completionKind"], "provider_turn_end");
  EXPECT_EQ((*st)["exit"]["kind"], "clean");
  // The tool's own code when it exited by itself; none when the end's kill took it.
  if (st->at("exit").contains("code")) EXPECT_EQ((*st)["exit"]["code"], 0);
  EXPECT_TRUE(st->contains("startedAt"));
  EXPECT_EQ((*st)["driver"], "claude");
  // Optional members that were not given are left out of the reply, not sent as null.
  EXPECT_FALSE(st->contains("instanceId"));
  EXPECT_FALSE(st->contains("parentRunId"));
  EXPECT_TRUE(st->contains("endedAt"));
  // An abort of a run that has ended: accepted, nothing to send.
  auto late = route("abort", json::array({{{"commandId", "late"}, {"runId", id}}}));
  EXPECT_EQ((*late)["status"], "accepted");
  // A command id first used by the dispatch answers the dispatch's receipt.
  auto reuse = route("abort", json::array({{{"commandId", "ob"}, {"runId", id}}}));
  // Receipts are looked up by command id alone, whatever the route. The kind tells the caller that
  // the id belongs to the dispatch, so a new abort needs a fresh one.
  EXPECT_EQ((*reuse)["status"], "duplicate");
  EXPECT_EQ((*reuse)["kind"], "dispatch");
}

}  // namespace
}  // namespace dravik::rt::testing
