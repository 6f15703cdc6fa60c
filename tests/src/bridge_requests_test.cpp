// The shell's sending side: send_frame, wait_connected, request_sidecar, route_invoke,
// and the waiters' fate when the engine goes away.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "bridge_support.hpp"
#include "bridge/protocol.hpp"

namespace dravik::test {
namespace {

using Invoke = std::expected<json, json>;

// With an hour for each kind of reply, no reply time-out can end a wait during a test. Whatever
// ends it must be an answer or the disconnect. The other limits stay as short as in fast_timings.
BridgeTimings long_replies() {
  auto t = fast_timings();
  t.request_reply = t.invoke_reply = t.scheme_reply = std::chrono::hours(1);
  return t;
}

// Connects a ws client as the engine and waits until it is active.
std::unique_ptr<Child> engine(BridgeServer& s) {
  auto c = ws_client(s.url);
  // The client's "open" and the server's active state are separate events, and frames may be
  // exchanged only after both. ADD_FAILURE is used because the ASSERT macros need a function that
  // returns void.
  if (!next_event(*c, "open") || !s.wait_active()) ADD_FAILURE() << "engine did not connect";
  return c;
}

TEST(BridgeRequests, SendFrameNeedsAnOpenQueue) {
  Bridge b("");
  // An empty writer slot and a slot whose queue has ended give different texts, so a caller can
  // tell "not connected" from "channel closed".
  EXPECT_EQ(send_frame(b, frame_cb("tray", "click", json::array())).error(), "sidecar 未连接");

  auto [tx, rx] = FrameQueue::create();
  {
    // The slot is written under writer_lock, and the scope releases the lock before send_frame is
    // called.
    std::lock_guard g(b.writer_lock);
    b.writer = tx;
  }
  // Success means queued, not delivered: nothing takes frames from rx here.
  EXPECT_TRUE(send_frame(b, frame_cb("tray", "click", json::array())));
  { auto gone = std::move(rx); }  // the writer ended; the slot still holds the sender
  EXPECT_EQ(send_frame(b, frame_cb("tray", "click", json::array())).error(), "sidecar 写通道关闭");
}

TEST(BridgeRequests, WaitConnected) {
  IoPool pool(2, 1);
  Bridge b("");
  EXPECT_EQ(run_sync(pool, wait_connected(b, 50ms)).error(), "sidecar 未连接(超时)");

  // A flip while waiting ends the wait.
  auto waiting = asio::co_spawn(pool.io(), wait_connected(b, std::chrono::hours(1)), asio::use_future);
  // The waiter may or may not have started by now. If it has, the flip wakes it; if not, it finds
  // the value already true. With a limit of an hour, a missed flip would hang the test.
  b.connected.set(true);
  EXPECT_TRUE(waiting.get());
  // Already true: success at once, even with no time at all.
  EXPECT_TRUE(run_sync(pool, wait_connected(b, 0ms)));
  // A true value flipped back before anyone looked is not seen.
  b.connected.set(false);
  EXPECT_FALSE(run_sync(pool, wait_connected(b, 20ms)));
}

TEST(BridgeRequests, RequestWithoutEngineTakesNoId) {
  IoPool pool(2, 1);
  Bridge b("", fast_timings());
  // An id is taken only after the wait for a connection has succeeded. A request that fails before
  // that must leave the counter and the table of waiters as they were.
  const uint64_t before = b.req_seq.load();
  EXPECT_EQ(run_sync(pool, request_sidecar(b, "sidecar.ping", json{{"at", 1}})).error(), "sidecar 未连接(超时)");
  EXPECT_EQ(b.req_seq.load(), before);
  EXPECT_EQ(b.pending_requests.size(), 0u);
}

TEST(BridgeRequests, RepliesFindTheirOwnRequests) {
  BridgeServer s({}, long_replies());
  auto c = engine(s);
  auto r1 = asio::co_spawn(s.pool.io(), request_sidecar(*s.b, "one", json{{"n", 1}}), asio::use_future);
  // Reading the first frame before the second request starts fixes which frame belongs to which
  // request.
  auto f1 = next_frame(*c);
  auto r2 = asio::co_spawn(s.pool.io(), request_sidecar(*s.b, "two", nullptr), asio::use_future);
  auto f2 = next_frame(*c);
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ((*f1)["cmd"], "one");
  EXPECT_EQ((*f1)["p"], json({{"n", 1}}));
  // Holds for an explicit null as well as for an absent "p", since reading a missing key here
  // yields null.
  EXPECT_TRUE((*f2)["p"].is_null());
  const uint64_t id1 = (*f1)["id"], id2 = (*f2)["id"];
  EXPECT_NE(id1, id2);
  // Ids in use are not 0, so the reply with id 0 below can match no waiter.
  EXPECT_NE(id1, 0u);
  // Answered in the other order; an unknown id and id 0 change nothing.
  c->write_json({{"send", json{{"t", "resp"}, {"id", 0}, {"ok", true}, {"result", "x"}}.dump()}});
  // The second request is answered first, with a failure that carries no error text, so the caller
  // gets the default one.
  c->write_json({{"send", json{{"t", "resp"}, {"id", id2}, {"ok", false}}.dump()}});
  c->write_json({{"send", json{{"t", "resp"}, {"id", id1}, {"ok", true}, {"result", {1, 2}}}.dump()}});
  EXPECT_EQ(r1.get(), json({1, 2}));
  EXPECT_EQ(r2.get().error(), "sidecar req 失败");
  EXPECT_EQ(s.b->pending_requests.size(), 0u);
}

TEST(BridgeRequests, TimedOutAndAbandonedRequestsLeaveNothingBehind) {
  BridgeServer s;  // 600 ms replies
  auto c = engine(s);
  // Time-out and disconnect share one text for this kind of request; the disconnect test further
  // down expects the same words.
  auto r = run_sync(s.pool, request_sidecar(*s.b, "sidecar.ping", json{{"at", 2}}));
  EXPECT_EQ(r.error(), "req sidecar.ping 超时或断连");
  auto late = next_frame(*c);
  ASSERT_TRUE(late);
  // The entry for this id is already gone. The late reply has to be ignored without closing the
  // connection, which the last line of the test checks.
  c->write_json({{"send", json{{"t", "resp"}, {"id", (*late)["id"]}, {"ok", true}}.dump()}});

  // A caller that gives up early (as the heartbeat does after its own limit).
  auto abandon = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
    // The operator waits for whichever side finishes first and cancels the other. Index 1 means
    // the 30 ms timer won, well before the 600 ms reply limit, so the request was cancelled in
    // mid-wait and must remove its own entry.
    auto v = co_await (request_sidecar(*s.b, "sidecar.ping", nullptr) || t.async_wait(asio::use_awaitable));
    co_return v.index() == 1;
  };
  EXPECT_TRUE(run_sync(s.pool, abandon()));
  EXPECT_EQ(s.b->pending_requests.size(), 0u);
  EXPECT_TRUE(s.b->connected.value());
}

TEST(BridgeRequests, InvokeRoutingInsideTheShell) {
  BridgeServer s({}, fast_timings());
  struct Case {
    const char* channel;
    const char* error;  // the IpcError, compact
  };
  // The first four operations are unknown; the match is exact, so "Abort" differs from "abort".
  // Known operations fail with KernelNotReady because no hook is set, and dispatch has a text of
  // its own. "Runtime:abort" lacks the lower-case prefix and "pi:sidecarRestart2" is not the whole
  // restart name, so both go towards the engine. Their literals need the delimiter j, because the
  // text itself contains a closing parenthesis followed by a quote, which would end a plain raw
  // string.
  const Case cases[] = {
      {"runtime:", R"({"message":"unknown runtime channel: runtime:","name":"Error"})"},
      {"runtime:ready", R"({"message":"unknown runtime channel: runtime:ready","name":"Error"})"},
      {"runtime:event", R"({"message":"unknown runtime channel: runtime:event","name":"Error"})"},
      {"runtime:Abort", R"({"message":"unknown runtime channel: runtime:Abort","name":"Error"})"},
      {"runtime:state", R"({"message":"内核未初始化","name":"KernelNotReady"})"},
      {"runtime:abort", R"({"message":"内核未初始化","name":"KernelNotReady"})"},
      {"runtime:observe", R"({"message":"内核未初始化","name":"KernelNotReady"})"},
      {"runtime:approvalResponse", R"({"message":"内核未初始化","name":"KernelNotReady"})"},
      {"runtime:dispatch", R"({"message":"内核未初始化（CLI-only 未启用？）","name":"KernelNotReady"})"},
      {"pi:sidecarRestart", R"({"message":"无可用 ws_url（引擎从未成功启动）","name":"SidecarRestartError"})"},
      // Everything else travels to the engine; none is connected.
      {"Runtime:abort", R"j({"message":"sidecar 未连接(超时)","name":"SidecarNotConnected"})j"},
      {"pi:sidecarRestart2", R"j({"message":"sidecar 未连接(超时)","name":"SidecarNotConnected"})j"},
  };
  const uint64_t before = s.b->req_seq.load();
  for (const auto& c : cases) {
    auto r = run_sync(s.pool, route_invoke(*s.b, "main", c.channel, json::array()));
    ASSERT_FALSE(r) << c.channel;
    EXPECT_EQ(frame_text(r.error()), c.error) << c.channel;
  }
  // No case used up an id, not even the two bound for the engine: they failed while waiting for a
  // connection.
  EXPECT_EQ(s.b->req_seq.load(), before);
}

TEST(BridgeRequests, InvokeHooksReceiveTheirArguments) {
  std::string seen_op;
  json seen_args;
  BridgeHooks h;
  // The hook gets the operation without its "runtime:" prefix and the argument array unchanged. It
  // writes to the two locals above, which are declared before the server and so outlive it.
  h.runtime_channel = [&](std::string op, json args) -> asio::awaitable<Invoke> {
    seen_op = op;
    seen_args = args;
    co_return json{{"ok", true}};
  };
  h.restart_engine = []() -> asio::awaitable<std::expected<json, std::string>> { co_return json{{"ok", true}}; };
  BridgeServer s(std::move(h));
  EXPECT_EQ(*run_sync(s.pool, route_invoke(*s.b, "main", "runtime:resolveCli", json::array({{{"name", "claude"}}}))),
            json({{"ok", true}}));
  EXPECT_EQ(seen_op, "resolveCli");
  EXPECT_EQ(seen_args, json::parse(R"([{"name":"claude"}])"));
  // The restart hook has no parameters, so the argument 1 has no effect on the answer.
  EXPECT_EQ(*run_sync(s.pool, route_invoke(*s.b, "main", "pi:sidecarRestart", json::array({1}))), json({{"ok", true}}));
}

TEST(BridgeRequests, InvokeAnswersFromTheEngine) {
  BridgeServer s({}, fast_timings());  // 600 ms for a reply
  auto c = engine(s);
  // Exactly one of ok and err is set in each case. A null ok pointer selects the error branch
  // below.
  struct Case {
    const char* iresp;  // with "id" filled in
    const char* ok;     // expected value, or
    const char* err;    // expected error value
  };
  // A missing result becomes null. An "err" that is present is passed on as it is, whether number,
  // text or explicit null; only a missing one is replaced by the default error. The flag must be
  // the boolean true: with "yes" the answer counts as a failure and its result 1 is dropped.
  const Case cases[] = {
      {R"({"t":"iresp","ok":true,"result":{"v":[1]}})", R"({"v":[1]})", nullptr},
      {R"({"t":"iresp","ok":true})", "null", nullptr},
      {R"({"t":"iresp","ok":false,"err":42})", nullptr, "42"},
      {R"({"t":"iresp","ok":false,"err":null})", nullptr, "null"},
      {R"({"t":"iresp","ok":false,"err":"text"})", nullptr, R"("text")"},
      {R"({"t":"iresp","ok":false})", nullptr, R"({"message":"sidecar ipc 失败","name":"Error"})"},
      {R"({"t":"iresp","ok":"yes","result":1})", nullptr, R"({"message":"sidecar ipc 失败","name":"Error"})"},
  };
  for (const auto& cs : cases) {
    // Started without waiting, because this thread has to play the engine and answer before the
    // result can exist.
    auto fut =
        asio::co_spawn(s.pool.io(), route_invoke(*s.b, "w3", "pi:thing", json::array({1, "a"})), asio::use_future);
    auto f = next_frame(*c);
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["t"], "ipc");
    EXPECT_EQ((*f)["channel"], "pi:thing");
    EXPECT_EQ((*f)["origin"], "w3");
    EXPECT_EQ((*f)["args"], json::parse(R"([1,"a"])"));
    json reply = json::parse(cs.iresp);
    // The shell chooses the id at run time, so it is copied from the frame into the prepared
    // reply.
    reply["id"] = (*f)["id"];
    c->write_json({{"send", reply.dump()}});
    auto r = fut.get();
    if (cs.ok) {
      ASSERT_TRUE(r) << cs.iresp;
      EXPECT_EQ(*r, json::parse(cs.ok));
    } else {
      ASSERT_FALSE(r) << cs.iresp;
      EXPECT_EQ(r.error(), json::parse(cs.err));
    }
  }
  // No answer: TimeoutError, and the entry is gone; a late answer is ignored.
  auto fut = asio::co_spawn(s.pool.io(), route_invoke(*s.b, "main", "pi:slow", json::array()), asio::use_future);
  auto f = next_frame(*c);
  // Blocks until the 600 ms limit has passed, since the frame just read is left unanswered.
  auto r = fut.get();
  EXPECT_EQ(frame_text(r.error()), R"({"message":"IPC 超时: pi:slow","name":"TimeoutError"})");
  EXPECT_EQ(s.b->pending_invokes.size(), 0u);
  c->write_json({{"send", json{{"t", "iresp"}, {"id", (*f)["id"]}, {"ok", true}}.dump()}});
  EXPECT_TRUE(s.b->connected.value());
}

TEST(BridgeRequests, DisconnectFailsEveryWaiterAtOnce) {
  BridgeServer s({}, long_replies());  // an hour for every reply
  auto c = engine(s);
  auto req = asio::co_spawn(s.pool.io(), request_sidecar(*s.b, "sidecar.ping", json{{"at", 3}}), asio::use_future);
  auto inv = asio::co_spawn(s.pool.io(), route_invoke(*s.b, "main", "pi:x", json::array()), asio::use_future);
  auto sch = asio::co_spawn(s.pool.io(),
                            proxy_scheme_request(*s.b, "ra-rezed", "ra-rezed://local/a.png", "GET", json::object()),
                            asio::use_future);
  std::set<std::string> kinds;
  // Three frames received mean that all three callers are past sending and have no answer yet. The
  // coroutines run on a pool, so their order is not fixed and the kinds are gathered in a set.
  for (int i = 0; i < 3; ++i) {
    auto f = next_frame(*c);
    ASSERT_TRUE(f);
    kinds.insert((*f)["t"].get<std::string>());
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"req", "ipc", "preq"}));
  c->write_json({{"terminate", true}});

  // Each kind of waiter reports the loss in its own form: a text, an error object, and for the
  // scheme a complete 502 response instead of an error.
  EXPECT_EQ(req.get().error(), "req sidecar.ping 超时或断连");
  EXPECT_EQ(frame_text(inv.get().error()), R"({"message":"桥通道已断开","name":"Error"})");
  auto resp = sch.get();
  EXPECT_EQ(resp.status, 502);
  EXPECT_EQ(resp.body, "bridge error: protocol 回源通道断开");
  EXPECT_TRUE(s.wait_active(false));
  // The sizes are unsigned, so the sum is 0 only if each of the three tables is empty.
  EXPECT_EQ(s.b->pending_requests.size() + s.b->pending_invokes.size() + s.b->pending_scheme.size(), 0u);
}

TEST(BridgeState, SlotsAndFatalPaths) {
  Bridge b("preload");
  EXPECT_EQ(b.preload_script, "preload");
  RecordingApp first, second;
  EXPECT_TRUE(set_app_handle(b, first));
  // The slot takes one app only. A second one is refused and the first stays in place.
  EXPECT_FALSE(set_app_handle(b, second));
  EXPECT_EQ(&app_handle(b), &first);

  register_engine_pid(b, 10);
  // A pid is cleared only by its own number, so news about process 11 cannot erase the registered
  // process 10.
  EXPECT_FALSE(clear_engine_pid(b, 11));
  EXPECT_TRUE(clear_engine_pid(b, 10));
  EXPECT_FALSE(b.engine_pid);

  // In this style the child process runs the test binary afresh up to the death statement, instead
  // of continuing from a bare fork. The setenv calls take effect in that child and leave this
  // process unchanged.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bridge empty("");
  const std::string log = ::testing::TempDir() + "/bridge_fatal_shell.log";
  EXPECT_DEATH(
      {
        setenv("DRAVIK_SHELL_LOG_FILE", log.c_str(), 1);
        app_handle(empty);
      },
      "AppHandle 未就绪");
  EXPECT_DEATH(
      {
        setenv("DRAVIK_SHELL_LOG_FILE", log.c_str(), 1);
        bridge_of(nullptr);
      },
      "Bridge 未初始化");
}

TEST(BridgeState, WatchFlagKeepsAValueSetWhileNobodyWaited) {
  IoPool pool(2, 1);
  WatchFlag f;
  auto [v0, ver0] = f.get();
  f.set(true);
  // The deadline has already been reached, yet the call succeeds: a change is judged by the
  // version number, so one made before the wait began is still noticed.
  EXPECT_TRUE(run_sync(pool, f.changed_since(ver0, Clock::now())));
  auto [v1, ver1] = f.get();
  EXPECT_TRUE(v1);
  // Nothing was set after ver1 was read, so this wait runs its 10 ms and reports no change.
  EXPECT_FALSE(run_sync(pool, f.changed_since(ver1, Clock::now() + 10ms)));
}

TEST(BridgeState, OneShot) {
  IoPool pool(2, 1);
  {
    auto [tx, rx] = make_oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable { tx.send(5); });
    // The other thread may send before or after this wait begins; the value has to arrive in both
    // orders.
    auto r = run_sync(pool, rx.wait());
    t.join();
    EXPECT_EQ(r.status, WaitStatus::Value);
    EXPECT_EQ(*r.value, 5);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    // The sender is dropped without sending. The waiter has no time limit here, so only the
    // closing can end it.
    auto fut = asio::co_spawn(pool.io(), rx.wait(), asio::use_future);
    { auto drop = std::move(tx); }
    EXPECT_EQ(fut.get().status, WaitStatus::Closed);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    // The sender still exists at this point, so the result is Timeout and not Closed.
    EXPECT_EQ(run_sync(pool, rx.wait(Clock::now() + 5ms)).status, WaitStatus::Timeout);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));  // the receiver has gone: dropped
  }
}

}  // namespace
}  // namespace dravik::test
