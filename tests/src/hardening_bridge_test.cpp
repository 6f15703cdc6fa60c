// The bridge under hostile or unlucky peers: a frame nested far deeper than any real
// one, a crowd of connections that never finish their request, and a client that
// keeps failing the token check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "bridge_support.hpp"

namespace dravik::test {
namespace {

BridgeHooks echo_hooks() {
  BridgeHooks h;
  h.handle_bridge_command = [](std::string cmd, json p) -> asio::awaitable<std::expected<json, std::string>> {
    co_return json{{"cmd", cmd}, {"p", p}};
  };
  return h;
}

bool serves_requests(Child& c, uint64_t id) {
  c.write_json({{"send", json{{"t", "req"}, {"id", id}, {"cmd", "probe"}}.dump()}});
  auto f = next_frame(c);
  return f && f->value("t", "") == "resp" && f->value("id", 0) == id;
}

// Standard output sent to a file for the life of the object, readable meanwhile.
struct StdoutToFile {
  std::string path = ::testing::TempDir() + "/stdout-" + std::to_string(::getpid()) + ".txt";
  int saved = -1;
  StdoutToFile() {
    std::fflush(stdout);
    saved = ::dup(STDOUT_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
  std::string text() const {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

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

TEST(HardeningBridge, DeeplyNestedFrameIsDroppedAndTheConnectionGoesOn) {
  StdoutToFile out;
  BridgeServer s(echo_hooks());
  auto engine = ws_client(s.url);
  ASSERT_TRUE(next_event(*engine, "open"));
  ASSERT_TRUE(s.wait_active());
  // 100,000 levels in 200 KB: far under the message limit, far over any real frame.
  const size_t levels = 100000;
  for (const char* kind : {"event", "resp"}) {
    std::string deep = std::string(R"({"t":")") + kind + R"(","id":1,"ok":true,"channel":"x","args":)" +
                       std::string(levels, '[') + std::string(levels, ']') + ",\"result\":1}";
    engine->write_json({{"send", deep}});
  }
  // The frames were refused one by one; the connection still serves requests.
  EXPECT_TRUE(serves_requests(*engine, 9));
  EXPECT_EQ(s.b->active_conn.load() != 0, true);
  // A frame nested within the limit still counts.
  std::string fine = R"({"t":"event","channel":"ok","args":)" + std::string(200, '[') + std::string(200, ']') + "}";
  engine->write_json({{"send", fine}});
  EXPECT_TRUE(serves_requests(*engine, 10));
  EXPECT_TRUE(wait_until([&] {
    auto t = out.text();
    size_t n = 0;
    for (size_t p = 0; (p = t.find("JSON 嵌套超过 256 层", p)) != std::string::npos; ++p) ++n;
    return n == 2;
  })) << out.text();
}

// Lines "[main] WS 连接 token 校验失败,拒绝" written one by one plus the counts of the
// summary lines; the whole tells how many refusals were accounted for.
std::pair<size_t, size_t> refusal_lines(const std::string& text) {
  static const std::regex summary(R"(\[main\] WS 连接 token 校验失败,拒绝 \(另有 (\d+) 次,已合并\))");
  size_t plain = 0, summed = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line == "[main] WS 连接 token 校验失败,拒绝") ++plain;
    else if (std::regex_match(line, m, summary)) summed += std::stoul(m[1]);
  }
  return {plain, summed};
}

TEST(HardeningBridge, RepeatedRefusalsAreSummarised) {
  StdoutToFile out;
  BridgeServer s;
  const size_t tries = 60;
  const std::string req =
      "GET /?token=wrong HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (size_t i = 0; i < tries; ++i) {
    int fd = raw_connect(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // The refusal is complete once the server has closed the connection.
    char buf[512];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }
  // Every refusal is accounted for, most of them in summary lines.
  ASSERT_TRUE(wait_until([&] {
    auto [plain, summed] = refusal_lines(out.text());
    return plain + summed == tries;
  })) << out.text();
  auto [plain, summed] = refusal_lines(out.text());
  EXPECT_LT(plain, tries / 2) << out.text();
  EXPECT_GT(summed, 0u);
}

// A crowd of local connections that never finish their request, at a descriptor limit
// far below the crowd's size: the engine's connection is still let in and served, long
// before any of the crowd's own time limits would free a descriptor.
TEST(HardeningBridgeDeathTest, EngineIsServedDuringAFloodOfSlowSockets) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd)
          if (fcntl(fd, F_GETFD) >= 0) highest = fd;
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = static_cast<rlim_t>(highest + 160);
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(10);

        IoPool& pool = *new IoPool(4, 2);
        auto t = fast_timings();
        t.handshake = 60s;  // only the cap on pending handshakes can make room
        auto b = std::make_shared<Bridge>("", t, echo_hooks());
        RecordingApp app;
        set_app_handle(*b, app);
        auto l = bind_bridge_listener(pool.bridge_executor());
        if (!l) _exit(11);
        uint16_t port = l->local_endpoint().port();
        HandshakeLimits limits;
        limits.first_bytes = 60s;
        pool.spawn_bridge(bridge_accept_loop(b, std::move(*l), kToken, limits));

        const char* flood = R"PY(
import resource, socket, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
port, n = int(sys.argv[1]), int(sys.argv[2])
held = []
for i in range(n):
    c = socket.create_connection(("127.0.0.1", port))
    if i % 2:
        c.send(b"GET /?tok")
    held.append(c)
print("ready", flush=True)
sys.stdin.read()
)PY";
        Child crowd({"python3", "-c", flood, std::to_string(port), "1500"});
        auto ready = crowd.read_line(120s);
        if (!ready || *ready != "ready") _exit(12);
        auto engine = ws_client(bridge_url(port, kToken));
        auto started = std::chrono::steady_clock::now();
        if (!next_event(*engine, "open", 60s)) _exit(13);
        if (!serves_requests(*engine, 5)) _exit(14);
        // Far below the crowd's 60 s limits; a generous bound for a loaded machine.
        if (std::chrono::steady_clock::now() - started > 20s) _exit(15);
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dravik::test
