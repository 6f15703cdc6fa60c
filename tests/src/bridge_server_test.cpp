// The bridge's WebSocket server against a real client (npm ws): the token rule, the
// one active connection, the reader's robustness and the connection's frame handling.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <regex>
#include <set>

#include <fmt/format.h>

#include "bridge_support.hpp"

namespace dravik::test {
namespace {

// A hook that answers every engine request with {"cmd", "p"}.
BridgeHooks echo_hooks() {
  BridgeHooks h;
  h.handle_bridge_command = [](std::string cmd, json p) -> asio::awaitable<std::expected<json, std::string>> {
    // The command "fail" takes the error side of the expected; any other command is echoed back as
    // an object.
    if (cmd == "fail") co_return std::unexpected(std::string("方法失败"));
    co_return json{{"cmd", cmd}, {"p", p}};
  };
  return h;
}

// Sends a request and waits for its answer; true when the connection serves requests.
bool serves_requests(Child& c, uint64_t id = 77) {
  // The outer object is an instruction to the node client; the inner one is dumped to a string
  // because it becomes the text of the WebSocket frame.
  c.write_json({{"send", json{{"t", "req"}, {"id", id}, {"cmd", "probe"}}.dump()}});
  // The first text frame must be the answer, so callers have to read earlier frames beforehand. A
  // close or error event yields nullopt and therefore false.
  auto f = next_frame(c);
  return f && f->value("t", "") == "resp" && f->value("id", 0) == id;
}

// Opens a plain TCP connection to the loopback address, so tests can send bytes a WebSocket client
// would not. The caller owns the descriptor. When socket() itself fails, connect() is handed -1
// and fails too, so running out of descriptors also returns -1; the descriptor exhaustion test
// ends its loop on that.
int raw_connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes, or until `stop` shows up (or the safety
// limit passes).
std::string read_until_closed(int fd, std::chrono::milliseconds limit = 20s, std::string_view stop = {}) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The search covers all text gathered so far, so a `stop` split across two reads is still
    // found.
    if (!stop.empty() && got.find(stop) != std::string::npos) return got;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The marker makes a comparison with "" fail when the server keeps the socket open, instead of
    // passing for a silent close.
    if (left.count() <= 0) return got + "<still open>";
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the remaining time is worked
    // out again and the deadline decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    // End of stream and a read error such as a reset both count as closed.
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Runs each form of the upgrade URL against one server, so an accepted client has to be gone
// before the next case connects. Refused clients must leave the slot untouched and the token must
// stay out of the log.
TEST(BridgeServer, TokenRuleOnTheUpgradeRequest) {
  BridgeServer s(echo_hooks());
  const std::string t = kToken;
  std::string upper = t, encoded;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  // Every byte is escaped, so "5f" becomes "%35%66". A server that decoded the query before
  // comparing would let this spelling in.
  for (unsigned char c : t) encoded += fmt::format("%{:02X}", c);

  struct Case {
    const char* name;
    std::string suffix;  // path and query after the port
    bool passes;
  };
  // The token has 36 characters, so substr(0, 35) lacks just the last one. The two repeated cases
  // show that a second token parameter is refused even when a correct value is present.
  const Case cases[] = {
      {"only", "?token=" + t, true},
      {"first", "?token=" + t + "&a=1&b=2", true},
      {"middle", "?a=1&token=" + t + "&b=2", true},
      {"last", "?a=1&b=2&token=" + t, true},
      {"any path", "/some/path?token=" + t, true},
      {"wrong case", "?token=" + upper, false},
      {"percent-encoded", "?token=" + encoded, false},
      {"longer name", "?xtoken=" + t, false},
      {"trailing characters", "?token=" + t + "x", false},
      {"prefix only", "?token=" + t.substr(0, 35), false},
      {"empty value", "?token=", false},
      {"no value", "?token", false},
      {"no query", "", false},
      {"token in the path", "/token=" + t, false},
      {"repeated", "?token=" + t + "&token=" + t, false},
      {"repeated with another value", "?token=x&token=" + t, false},
  };
  testing::internal::CaptureStdout();
  int refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = ws_client(s.url_with(c.suffix));
    // Both outcomes complete the upgrade: a refusal is visible only afterwards.
    ASSERT_TRUE(next_event(*cl, "open"));
    if (c.passes) {
      EXPECT_TRUE(serves_requests(*cl));
      cl->write_json({{"close", true}});
      EXPECT_TRUE(next_event(*cl, "close"));
      // Waits for the slot to be released; otherwise the next accepted client would be turned away
      // because of this one.
      EXPECT_TRUE(s.wait_active(false));
    } else {
      ++refused;
      // Reads the very next event instead of using next_event, which would skip over a message and
      // hide it.
      auto e = cl->read_json();
      ASSERT_TRUE(e);
      // No frame at all, no close frame: the socket just ends (1006).
      EXPECT_EQ((*e)["ev"], "close") << e->dump();
      EXPECT_EQ((*e)["code"], 1006) << e->dump();
      EXPECT_EQ(s.b->active_conn.load(), 0u);
    }
  }
  std::string out = testing::internal::GetCapturedStdout();
  size_t lines = 0;
  // The search position is set in the condition, and the increment moves past the start of the
  // last match so that the same line is not counted twice.
  for (size_t p = 0; (p = out.find("[main] WS 连接 token 校验失败,拒绝\n", p)) != std::string::npos; ++p) ++lines;
  // Refusals in quick succession are summarised (see the hardening tests): at least the
  // first one has its own line.
  EXPECT_GE(lines, 1u);
  // Eleven cases are refused, so the count lies between 1 and 11; a higher one would mean that an
  // accepted client was logged as refused.
  EXPECT_LE(lines, static_cast<size_t>(refused));
  EXPECT_EQ(out.find(t), std::string::npos) << "the token reached a log line";
}

TEST(BridgeServer, BadUpgradesGetNoAnswer) {
  BridgeServer s;
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // Requests built here carry the valid token, so a refusal comes from the method, the headers or
  // the version and not from the token rule.
  auto upgrade = [&](const std::string& method, const std::string& extra_headers, const std::string& version) {
    return method + " /?token=" + std::string(kToken) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
           "Sec-WebSocket-Version: " + version + "\r\n\r\n";
  };
  const std::string ws_headers = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + key + "\r\n";
  const std::string requests[] = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",                            // plain HTTP
      upgrade("POST", ws_headers, "13"),                                      // not GET
      upgrade("GET", ws_headers, "8"),                                        // old version
      upgrade("GET", "Connection: Upgrade\r\nUpgrade: websocket\r\n", "13"),  // no key
      "GET /?token=" + std::string(kToken) + " HTTP/1.1\r\n" + ws_headers +
          "Sec-WebSocket-Version: 13\r\n\r\n",  // no Host
      "garbage\r\n\r\n",
  };
  for (const auto& r : requests) {
    int fd = raw_connect(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, r.data(), r.size()), static_cast<ssize_t>(r.size()));
    // An empty result means the server closed without sending a byte, not even an HTTP error
    // status. A socket left open would return the "<still open>" marker after 20 seconds.
    EXPECT_EQ(read_until_closed(fd), "") << r;
    close(fd);
  }
  // A well-formed upgrade on the same listener still gets its 101.
  int fd = raw_connect(s.port);
  std::string ok = upgrade("GET", ws_headers, "13");
  ASSERT_EQ(write(fd, ok.data(), ok.size()), static_cast<ssize_t>(ok.size()));
  char buf[64] = {};
  // "HTTP/1.1 101" is 12 characters long, so the read must bring more than that before the prefix
  // is compared.
  ASSERT_GT(read(fd, buf, sizeof buf - 1), 12);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 101");
  close(fd);
}

// Holds 200 sockets that never finish a handshake and checks that a real engine gets in
// regardless, and that its connection survives when the idle ones are dropped.
TEST(BridgeServer, IdleConnectionsDoNotKeepTheEngineOut) {
  BridgeServer s(echo_hooks());
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = raw_connect(s.port);
    ASSERT_GE(fd, 0);
    // Odd sockets stop in the middle of the request line and even ones stay silent. The two
    // checked below cover both kinds: index 0 sent nothing, index 199 sent half a line. The cast
    // with ! discards the result of write without a compiler warning.
    if (i % 2) (void)!write(fd, "GET /?tok", 9);  // half a request line
    idle.push_back(fd);
  }
  auto engine = ws_client(s.url);
  ASSERT_TRUE(next_event(*engine, "open"));
  EXPECT_TRUE(serves_requests(*engine));
  // The idle ones are let go once the handshake time has passed.
  EXPECT_EQ(read_until_closed(idle.front()), "");
  // fast_timings() allows 2 seconds for a handshake, well within the 20 seconds read_until_closed
  // waits.
  EXPECT_EQ(read_until_closed(idle.back()), "");
  for (int fd : idle) close(fd);
  // A fresh id keeps this answer distinct from the one to request 77.
  EXPECT_TRUE(serves_requests(*engine, 78));
}

TEST(BridgeServer, OneActiveConnectionAndReconnection) {
  BridgeServer s(echo_hooks());
  // Capturing starts before the first client because its connect line supplies the number that the
  // checks at the end build on.
  testing::internal::CaptureStdout();
  auto a = ws_client(s.url);
  ASSERT_TRUE(next_event(*a, "open"));
  // The client can see "open" before the server has marked the connection active, and the second
  // client must find the slot taken.
  ASSERT_TRUE(s.wait_active());

  auto b = ws_client(s.url);
  ASSERT_TRUE(next_event(*b, "open"));
  auto bye = b->read_json();
  ASSERT_TRUE(bye);
  // The text is compared as it stands: nlohmann::json keeps object keys sorted, so "reason" comes
  // before "t".
  EXPECT_EQ((*bye)["data"], R"({"reason":"active connection exists","t":"bye"})");
  auto closed = next_event(*b, "close");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1005);  // a close frame without a status code
  EXPECT_TRUE(serves_requests(*a));    // the active one is undisturbed

  a->write_json({{"terminate", true}});
  ASSERT_TRUE(s.wait_active(false));
  EXPECT_EQ(send_frame(*s.b, frame_cb("tray", "click", json::array())).error(), "sidecar 未连接");

  // Changed while nothing is connected, so the 41 seen below can only have been picked up when the
  // new connection was made.
  s.b->state->engine_generation.store(41);
  auto c = ws_client(s.url);
  ASSERT_TRUE(next_event(*c, "open"));
  ASSERT_TRUE(s.wait_active());
  EXPECT_EQ(s.b->connected_generation.load(), 41u);
  EXPECT_TRUE(serves_requests(*c));
  std::string out = testing::internal::GetCapturedStdout();

  // Numbers: the active one n, the refused n+1, the reconnection n+2.
  std::smatch m;
  // The search stops at the first match, which is the line for the first client. Later checks use
  // only the distance from n, so the numbering need not start at a given value. A refused
  // connection uses up a number as well.
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\[bridge\] sidecar 已连接\(conn=(\d+)\))")));
  const uint64_t n = std::stoull(m[1]);
  EXPECT_NE(out.find(fmt::format("[bridge] 拒绝连接(conn={})：已有活动连接", n + 1)), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("[bridge] sidecar 断开(conn={}): ", n)), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("[bridge] sidecar 已连接(conn={})", n + 2)), std::string::npos) << out;
}

TEST(BridgeServer, DisconnectLineSaysWhy) {
  const std::vector<std::pair<json, std::string>> cases{
      {{{"sendTextBytes", "/w=="}}, "文本帧不是有效的 UTF-8"},  // 0xff
      {{{"sendSize", kWsMessageMax + 1}}, "收到超过大小上限的帧"},
      {{{"close", true}}, "对端关闭了连接"},
  };
  // Each command ends its connection, so every case gets its own server and client.
  for (const auto& [command, why] : cases) {
    BridgeServer s;
    auto c = ws_client(s.url);
    ASSERT_TRUE(next_event(*c, "open"));
    ASSERT_TRUE(s.wait_active());
    // Capturing begins once the connection is active, which keeps its connect line out of the text
    // searched.
    testing::internal::CaptureStdout();
    c->write_json(command);
    ASSERT_TRUE(s.wait_active(false));
    std::string out = testing::internal::GetCapturedStdout();
    // The pattern runs from the bracket after the connection number to the line end, so the reason
    // must be the whole rest of the line.
    EXPECT_NE(out.find("): " + why + "\n"), std::string::npos) << out;
  }
}

// Sends frames that must be dropped silently, then four requests that must be answered. Since no
// answer is expected for the junk, any reply to it would take one of the four places read below
// and upset the grouping by id.
TEST(BridgeServer, ReaderIgnoresWhatItDoesNotUnderstand) {
  // The hook runs on the runtime's threads while the test reads `calls`, hence the lock. Both are
  // declared before the server, so they outlive it: its destructor joins the threads before they
  // are destroyed.
  std::mutex m;
  std::vector<std::pair<std::string, json>> calls;
  BridgeHooks h;
  h.handle_bridge_command = [&](std::string cmd, json p) -> asio::awaitable<std::expected<json, std::string>> {
    {
      std::lock_guard g(m);
      calls.emplace_back(cmd, p);
    }
    if (cmd == "fail") co_return std::unexpected(std::string("方法失败"));
    co_return json("ok");
  };
  BridgeServer s(std::move(h));
  auto c = ws_client(s.url);
  ASSERT_TRUE(next_event(*c, "open"));

  c->write_json({{"sendBinary", "AAEC"}});
  for (const char* junk :
       {"not json", "[]", "null", "{}", R"({"t":7})", R"({"t":"bye"})", R"({"t":"wincb"})", R"({"t":"nope"})",
        R"({"t":"send","channel":"x"})", R"({"t":"cb","id":"tray","event":"click"})",
        R"({"t":"resp","id":0,"ok":true})", R"({"t":"resp","id":999999,"ok":true})"}) {
    c->write_json({{"send", junk}});
  }
  // Ids that are not non-negative integers do not stop the request from running. The request
  // without "cmd" reaches the hook with an empty command and a null payload.
  c->write_json({{"send", R"({"t":"req","id":7.0,"cmd":"a"})"}});
  c->write_json({{"send", R"({"t":"req","id":-3,"cmd":"b"})"}});
  c->write_json({{"send", R"({"t":"req","id":5})"}});
  c->write_json({{"send", R"({"t":"req","id":6,"cmd":"fail","p":[1]})"}});

  // Grouped by id so that the check does not depend on the order in which the answers arrive.
  std::map<uint64_t, std::vector<json>> by_id;
  for (int i = 0; i < 4; ++i) {
    auto f = next_frame(*c);
    ASSERT_TRUE(f);
    by_id[(*f)["id"].get<uint64_t>()].push_back(*f);
  }
  ASSERT_EQ(by_id[0].size(), 2u);  // 7.0 and -3 are answered with id 0
  EXPECT_EQ(by_id[5].at(0), json::parse(R"({"id":5,"ok":true,"result":"ok","t":"resp"})"));
  EXPECT_EQ(by_id[6].at(0), json::parse(R"({"err":"方法失败","id":6,"ok":false,"t":"resp"})"));
  std::lock_guard g(m);
  std::set<std::string> cmds;
  for (auto& [cmd, p] : calls) {
    cmds.insert(cmd);
    if (cmd.empty()) {
      EXPECT_TRUE(p.is_null());
    }
  }
  EXPECT_EQ(cmds, (std::set<std::string>{"", "a", "b", "fail"}));
  // The binary frame and the junk must not have cost the connection.
  EXPECT_TRUE(s.b->connected.value());
}

// With no hook supplied, the bridge's own dispatcher answers; the error names the command and
// echoes the id.
TEST(BridgeServer, DefaultDispatcherRefusesUnknownMethods) {
  BridgeServer s;
  auto c = ws_client(s.url);
  ASSERT_TRUE(next_event(*c, "open"));
  c->write_json({{"send", R"({"t":"req","id":1,"cmd":"win.create","p":{}})"}});
  auto f = next_frame(*c);
  ASSERT_TRUE(f);
  EXPECT_EQ(frame_text(*f), R"({"err":"unknown bridge command: win.create","id":1,"ok":false,"t":"resp"})");
}

TEST(BridgeServer, HelloPidCheck) {
  // The one hour reply time matters because the expected error text is the same for a timeout and
  // a disconnect. With the usual 600 ms, a request that merely timed out would look like one
  // failed by the teardown.
  BridgeServer s(echo_hooks(), [] {
    auto t = fast_timings();
    t.request_reply = std::chrono::hours(1);
    return t;
  }());
  // No engine registered: any pid is accepted.
  auto c = ws_client(s.url);
  ASSERT_TRUE(next_event(*c, "open"));
  c->write_json({{"send", R"({"t":"hello","pid":999})"}});
  // Frames are handled on the same connection, so an answer here shows that the hello before it
  // did not end the connection.
  EXPECT_TRUE(serves_requests(*c));

  register_engine_pid(*s.b, 1234);
  // Once a pid is registered, the matching one passes, and so do 0 and a missing pid; a different
  // non-zero pid ends the connection below.
  for (const char* ok : {R"({"t":"hello","pid":1234})", R"({"t":"hello","pid":0})", R"({"t":"hello"})"}) {
    c->write_json({{"send", ok}});
    EXPECT_TRUE(serves_requests(*c)) << ok;
  }

  // A waiting shell request, then a hello naming another process.
  auto pending = asio::co_spawn(s.pool.io(), request_sidecar(*s.b, "sidecar.ping", json{{"at", 1}}), asio::use_future);
  // Reading the request from the client's side proves that it was sent and is waiting before the
  // wrong hello arrives.
  auto req = next_frame(*c);
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["cmd"], "sidecar.ping");
  c->write_json({{"send", R"({"t":"hello","pid":999})"}});
  auto bye = next_frame(*c);
  ASSERT_TRUE(bye);
  EXPECT_EQ(frame_text(*bye), R"({"reason":"pid mismatch","t":"bye"})");
  auto closed = next_event(*c, "close");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1006);  // torn down without a close frame
  auto r = pending.get();              // failed at once, not after the hour
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "req sidecar.ping 超时或断连");
  EXPECT_TRUE(s.wait_active(false));
  // The failed request must also leave the table of waiting requests, not just return its error.
  EXPECT_EQ(s.b->pending_requests.size(), 0u);
}

TEST(BridgeServer, EventsReachTheWebviews) {
  // Declared before the server because the hook holds a reference to it and can run until the
  // server's threads are joined.
  std::atomic<int> ready{0};
  BridgeHooks h;
  h.on_engine_ready = [&](uint64_t) { ++ready; };
  BridgeServer s(std::move(h));
  auto c = ws_client(s.url);
  ASSERT_TRUE(next_event(*c, "open"));
  // The four events cover the optional fields. A string "window" becomes "target", while the
  // number 5 is dropped. Missing "args" become an empty array, but args that are not an array,
  // such as "s", pass through unchanged.
  c->write_json({{"send", R"({"t":"event","channel":"pi:a","args":[1,{"x":"y"}],"window":"w2"})"}});
  c->write_json({{"send", R"({"t":"event","channel":"pi:b"})"}});
  c->write_json({{"send", R"({"t":"event","channel":"pi:c","window":5,"args":"s"})"}});
  c->write_json({{"send", R"({"t":"event","channel":"pi:ready","args":[]})"}});
  ASSERT_TRUE(wait_until([&] { return s.app.emitted().size() == 4; }));
  // emitted() returns a copy made under the lock. The indexes below expect events to be emitted in
  // the order they were sent.
  auto e = s.app.emitted();
  for (auto& x : e) {
    EXPECT_EQ(x.event, "dravik://event");
    EXPECT_EQ(x.target, "");  // every webview gets it; pages filter by "target"
  }
  EXPECT_EQ(frame_text(e[0].payload), R"({"args":[1,{"x":"y"}],"channel":"pi:a","target":"w2"})");
  EXPECT_EQ(frame_text(e[1].payload), R"({"args":[],"channel":"pi:b"})");
  EXPECT_EQ(frame_text(e[2].payload), R"({"args":"s","channel":"pi:c"})");
  EXPECT_EQ(frame_text(e[3].payload), R"({"args":[],"channel":"pi:ready"})");
  // The "pi:ready" event is both forwarded like the others and reported to the hook, once.
  EXPECT_EQ(ready.load(), 1);
}

TEST(BridgeServer, QuitRequest) {
  BridgeServer s(echo_hooks());
  auto c = ws_client(s.url);
  ASSERT_TRUE(next_event(*c, "open"));
  c->write_json({{"send", R"({"t":"cb","id":"app","event":"quit","args":[]})"}});
  // RecordingApp only stores the exit code, so the test process carries on and can look at the
  // bridge afterwards.
  ASSERT_TRUE(wait_until([&] { return s.app.quit_code().has_value(); }));
  EXPECT_EQ(*s.app.quit_code(), 0);
  EXPECT_TRUE(s.b->state->shutting_down.load());
  EXPECT_TRUE(serves_requests(*c));  // reading goes on until the process ends
}

TEST(BridgeServer, QuitDuringInstallerHandOffKeepsTheConnection) {
  BridgeServer s(echo_hooks());
  auto c = ws_client(s.url);
  ASSERT_TRUE(next_event(*c, "open"));
  ASSERT_TRUE(s.wait_active());
  // Has to be set before the quit frame is sent, because it changes what the bridge does with that
  // frame.
  s.b->state->install_pending.store(true);
  c->write_json({{"send", R"({"t":"cb","id":"app","event":"quit"})"}});
  ASSERT_TRUE(wait_until([&] { return s.b->state->shutting_down.load(); }));
  // Nothing more is read, but frames still go out and the slot stays taken.
  ASSERT_TRUE(wait_until([&] { return send_frame(*s.b, frame_cb("app", "will-quit", json::array())).has_value(); }));
  auto f = next_frame(*c);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["event"], "will-quit");
  // In contrast to the plain quit, shutting_down is raised but the application is not asked to
  // quit.
  EXPECT_FALSE(s.app.quit_code().has_value());

  // A second client being refused shows that the first connection still holds the slot.
  auto other = ws_client(s.url);
  ASSERT_TRUE(next_event(*other, "open"));
  auto bye = next_frame(*other);
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["reason"], "active connection exists");
}

// One request is parked on a gate while 999 others have to complete, which shows that a slow
// handler does not block the reader or the other answers.
TEST(BridgeServer, ThousandConcurrentEngineRequests) {
  // The hook keeps its own reference, so the gate lives as long as a coroutine started from the
  // hook may need it.
  auto gate = std::make_shared<WatchFlag>(false);
  BridgeHooks h;
  h.handle_bridge_command = [gate](std::string cmd, json p) -> asio::awaitable<std::expected<json, std::string>> {
    if (cmd == "slow") {
      while (true) {
        auto [open, v] = gate->get();
        if (open) break;
        // Waits for a change after the state just read, and the loop then checks the flag again,
        // so waking up alone does not count as an open gate.
        co_await gate->changed_since(v, Clock::now() + std::chrono::hours(1));
      }
    }
    co_return json{{"echo", p}};
  };
  BridgeServer s(std::move(h));
  auto c = ws_client(s.url);
  ASSERT_TRUE(next_event(*c, "open"));
  c->write_json({{"send", R"({"t":"req","id":1,"cmd":"slow","p":1})"}});
  for (int id = 2; id <= 1000; ++id) {
    c->write_json({{"send", json{{"t", "req"}, {"id", id}, {"cmd", "fast"}, {"p", id}}.dump()}});
  }
  // Every fast request is answered while the slow one still waits.
  std::set<uint64_t> seen;
  // Ids 2 to 1000 make 999 fast requests.
  while (seen.size() < 999) {
    auto f = next_frame(*c);
    ASSERT_TRUE(f) << "answered " << seen.size();
    uint64_t id = (*f)["id"];
    // An answer to id 1 here would mean the slow request finished before its gate was opened.
    ASSERT_NE(id, 1u);
    EXPECT_EQ((*f)["result"]["echo"], id);
    // insert() reports false for an id already seen, so a request answered twice fails the test.
    EXPECT_TRUE(seen.insert(id).second);
  }
  gate->set(true);
  auto f = next_frame(*c);
  ASSERT_TRUE(f);
  EXPECT_EQ(frame_text(*f), R"({"id":1,"ok":true,"result":{"echo":1},"t":"resp"})");
}

TEST(BridgeServer, EventTraceOnlyWithTheSwitch) {
  // Set before any thread of this server reads it.
  setenv("DRAVIK_EVENT_TRACE", "1", 1);
  std::string out;
  {
    BridgeServer s;
    auto c = ws_client(s.url);
    ASSERT_TRUE(next_event(*c, "open"));
    testing::internal::CaptureStdout();
    // The label holds a quote, a backslash and a line break. The trace line must print them
    // escaped, so that a label cannot begin a log line of its own.
    json labelled{{"t", "event"}, {"channel", "pi:a"}, {"window", "w\"1\\x\n"}, {"args", {"secret"}}};
    c->write_json({{"send", labelled.dump()}});
    c->write_json({{"send", R"({"t":"event","channel":"pi:b","args":["secret"]})"}});
    ASSERT_TRUE(wait_until([&] { return s.app.emitted().size() == 2; }));
    out = testing::internal::GetCapturedStdout();
  }
  // The inner block has ended, so the server's threads are joined and none can read the
  // environment while it changes. `out` is declared outside the block for this reason.
  unsetenv("DRAVIK_EVENT_TRACE");
  EXPECT_NE(out.find("[bridge:event] →Some(\"w\\\"1\\\\x\\n\") pi:a\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[bridge:event] →None pi:b\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << "event arguments reached the log";

  setenv("DRAVIK_EVENT_TRACE", "true", 1);
  {
    BridgeServer s;
    auto c = ws_client(s.url);
    ASSERT_TRUE(next_event(*c, "open"));
    testing::internal::CaptureStdout();
    c->write_json({{"send", R"({"t":"event","channel":"pi:c"})"}});
    ASSERT_TRUE(wait_until([&] { return s.app.emitted().size() == 1; }));
    out = testing::internal::GetCapturedStdout();
  }
  unsetenv("DRAVIK_EVENT_TRACE");
  // The value "true" leaves the trace off, although "1" turned it on.
  EXPECT_EQ(out.find("[bridge:event]"), std::string::npos) << out;
}

TEST(BridgeServer, ThrowingDispatcherStillAnswers) {
  BridgeHooks h;
  h.handle_bridge_command = [](std::string, json) -> asio::awaitable<std::expected<json, std::string>> {
    throw std::runtime_error("boom");
    // Never reached, but co_return makes the lambda a coroutine. Without it the exception would
    // leave the plain call instead of surfacing when the result is awaited.
    co_return json();
  };
  BridgeServer s(std::move(h));
  auto c = ws_client(s.url);
  ASSERT_TRUE(next_event(*c, "open"));
  c->write_json({{"send", R"({"t":"req","id":3,"cmd":"win.show"})"}});
  auto f = next_frame(*c);
  ASSERT_TRUE(f);
  // The exception becomes an ordinary error answer: command name, then the exception's text, with
  // the request's id.
  EXPECT_EQ(frame_text(*f), R"({"err":"win.show 失败: boom","id":3,"ok":false,"t":"resp"})");
}

// Out of descriptors, accepting fails; the loop pauses and goes on instead of ending.
TEST(BridgeServerDeathTest, AcceptLoopOutlivesDescriptorExhaustion) {
  // In this style the child process runs the test binary afresh, so it does not inherit a fork of
  // a process with running threads. The lowered descriptor limit stays in that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The limit bounds descriptor numbers, not their count: with 12 as the highest open one it
  // becomes 36, leaving 13 to 35 and any gaps. Clients use these up until raw_connect fails, so
  // the server in the same process cannot accept. Closing them frees numbers for both sides, and a
  // new upgrade must then succeed. Reading stops at the blank line because an accepted connection
  // stays open. Exit code 2 means the request could not be sent, 3 that no 101 came back.
  EXPECT_EXIT(
      {
        BridgeServer s;
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd) {
          // F_GETFD fails for a number that is not open, so the loop finds the highest one in use
          // below 4096.
          if (fcntl(fd, F_GETFD) >= 0) highest = fd;
        }
        lim.rlim_cur = static_cast<rlim_t>(highest + 24);
        setrlimit(RLIMIT_NOFILE, &lim);
        std::vector<int> clients;
        for (int fd; (fd = raw_connect(s.port)) >= 0;) clients.push_back(fd);
        // The server cannot take them now; give its loop time to fail a few times.
        std::this_thread::sleep_for(300ms);
        for (int fd : clients) close(fd);
        int fd = raw_connect(s.port);
        const std::string req = "GET /?token=" + std::string(kToken) +
                                " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (fd < 0 || write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) _exit(2);
        std::string got = read_until_closed(fd, 20s, "\r\n\r\n");
        _exit(got.starts_with("HTTP/1.1 101") ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

// "main" counts as tracked before it is added, while other labels must be added first. Removing
// "w1" leaves "main" and "w2", so the set is not empty; keeping only main drops "w2", and removing
// "main" then empties it.
TEST(BridgeState, EngineWindows) {
  Bridge b("");
  EXPECT_TRUE(tracked_window(b, "main"));
  EXPECT_FALSE(tracked_window(b, "w1"));
  engine_windows_add(b, "main");
  engine_windows_add(b, "w1");
  engine_windows_add(b, "w2");
  EXPECT_TRUE(tracked_window(b, "w1"));
  EXPECT_FALSE(engine_windows_remove_is_empty(b, "w1"));
  engine_windows_keep_main(b);
  EXPECT_FALSE(tracked_window(b, "w2"));
  EXPECT_TRUE(engine_windows_remove_is_empty(b, "main"));
}

}  // namespace
}  // namespace dravik::test
