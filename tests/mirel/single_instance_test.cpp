// The single-instance hand-off between real processes: the test host
// (single_instance_host.cc) runs the hand-off and the shell's second-instance
// handler the way the shell does.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kHost = SINGLE_INSTANCE_HOST;
constexpr const char* kQuitLine = "[main] second-instance --quit → 优雅退出链";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

size_t count_lines(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (auto& l : lines_of(text)) n += l == line;
  return n;
}

// Polls until pred holds; a bound so a broken build fails instead of hanging.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

struct Spawn {
  std::vector<std::string> args;  // args[0] is the program path
  std::map<std::string, std::string> env;
  fs::path cwd;
  fs::path out, err;
  std::optional<uid_t> as_uid;  // run under this uid (and its gid), root only
};

pid_t spawn(const Spawn& s) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : s.env) {
    if (v.empty()) env.erase(k);
    else env[k] = v;
  }
  std::vector<std::string> env_text;
  for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : s.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int out = ::open(s.out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int err = ::open(s.err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (::chdir(s.cwd.c_str()) != 0) ::_exit(120);
    if (s.as_uid) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(*s.as_uid) != 0 || ::setuid(*s.as_uid) != 0) ::_exit(121);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  return pid;
}

// The exit code, or -1 when the process did not end within the limit (then killed).
int wait_exit(pid_t pid, std::chrono::seconds limit = 20s) {
  int status = 0;
  bool done = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class SingleInstance : public ::testing::Test {
 protected:
  fs::path base;  // world-traversable parent
  fs::path rt;    // the runtime folder the processes use
  std::string id;
  std::vector<pid_t> running;

  void SetUp() override {
    char tmpl[] = "/tmp/si-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base = tmpl;
    ::chmod(base.c_str(), 0755);
    rt = base / "rt";
    fs::create_directory(rt);
    ::chmod(rt.c_str(), 0700);
    id = "com.example.si-" + std::to_string(::getpid());
  }
  void TearDown() override {
    for (pid_t p : running) {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  Spawn host(std::vector<std::string> extra, const std::string& name) {
    Spawn s;
    s.args = {kHost};
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    s.env = {
        {"XDG_RUNTIME_DIR", rt.string()}, {"SI_HOST_ID", id}, {"DRAVIK_SHELL_LOG_FILE", (base / "shell.log").string()}};
    s.cwd = base;
    s.out = base / (name + ".out");
    s.err = base / (name + ".err");
    return s;
  }

  // Starts the running instance and waits until it listens.
  void start_primary(Spawn s) {
    pid_t p = spawn(s);
    running.push_back(p);
    ASSERT_TRUE(eventually([&] { return count_lines(read_text(s.out), "ready") == 1; }))
        << read_text(s.out) << read_text(s.err);
  }

  std::string primary_out() { return read_text(base / "primary.out"); }

  std::vector<json> frames() {
    std::vector<json> out;
    for (auto& l : lines_of(primary_out()))
      if (l.rfind("frame ", 0) == 0) out.push_back(json::parse(l.substr(6)));
    return out;
  }
};

TEST_F(SingleInstance, SecondStartHandsOverArgumentsAndFolderAndExitsZero) {
  start_primary(host({}, "primary"));

  // A plain second start.
  EXPECT_EQ(wait_exit(spawn(host({}, "second1"))), 0);
  ASSERT_TRUE(eventually([&] { return frames().size() == 1; })) << primary_out();

  // Arguments and a folder that are not valid UTF-8 reach the instance with U+FFFD.
  fs::path odd = base / "dir\xff";
  fs::create_directory(odd);
  Spawn s = host({"alpha", "β", "x\xfe"}, "second2");
  s.cwd = odd;
  EXPECT_EQ(wait_exit(spawn(s)), 0);
  ASSERT_TRUE(eventually([&] { return frames().size() == 2; })) << primary_out();

  auto f = frames();
  EXPECT_EQ(f[0], (json{{"t", "cb"},
                        {"id", "app"},
                        {"event", "second-instance"},
                        {"args", json::array({json::object(), json::array({kHost}), base.string()})}}));
  EXPECT_EQ(f[1]["args"], json::array({json::object(), json::array({kHost, "alpha", "β", "x\xEF\xBF\xBD"}),
                                       (base / "dir\xEF\xBF\xBD").string()}));
  // The main window comes forward before each frame, in this order.
  auto lines = lines_of(primary_out());
  for (auto& l : lines)
    if (l.rfind("frame ", 0) == 0) l = "frame";
  EXPECT_EQ(lines, (std::vector<std::string>{"ready", "window unminimize", "window show", "window focus", "frame",
                                             "window unminimize", "window show", "window focus", "frame"}));
}

TEST_F(SingleInstance, TwoQuitStartsRunTheExitChainOnce) {
  start_primary(host({}, "primary"));
  EXPECT_EQ(wait_exit(spawn(host({"--quit"}, "quit1"))), 0);
  EXPECT_EQ(wait_exit(spawn(host({"x", "--quit", "y"}, "quit2"))), 0);
  ASSERT_TRUE(eventually([&] { return count_lines(primary_out(), "quit task done") == 2; })) << primary_out();

  std::string out = primary_out();
  EXPECT_EQ(count_lines(out, "exit requested"), 1u) << out;
  EXPECT_EQ(count_lines(out, kQuitLine), 2u) << out;
  EXPECT_TRUE(frames().empty()) << out;
  EXPECT_EQ(out.find("window"), std::string::npos) << out;
  std::string log = read_text(base / "shell.log");
  size_t logged = 0;
  for (auto& l : lines_of(log)) logged += l.ends_with("] quit request received from second instance");
  EXPECT_EQ(logged, 2u) << log;
}

TEST_F(SingleInstance, QuitWithoutInstanceEndsAtOnceAndLeavesTheLockFree) {
  Spawn q = host({"--quit"}, "quit");
  EXPECT_EQ(wait_exit(spawn(q)), 0);
  EXPECT_EQ(read_text(q.out), "quit: no instance\n");
  // Nothing keeps running: the next start becomes the instance.
  start_primary(host({}, "primary"));
}

TEST_F(SingleInstance, WithoutRuntimeDirTheFolderIsAPrivateOneUnderTmp) {
  fs::path dir = "/tmp/mirel-" + std::to_string(::geteuid());
  Spawn p = host({}, "primary");
  p.env["XDG_RUNTIME_DIR"] = "";  // unset
  start_primary(p);
  Spawn s = host({"via-tmp"}, "second");
  s.env["XDG_RUNTIME_DIR"] = "";
  EXPECT_EQ(wait_exit(spawn(s)), 0);
  ASSERT_TRUE(eventually([&] { return frames().size() == 1; })) << primary_out();
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(fs::exists(dir / (id + ".sock")));
  for (pid_t pid : running) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  running.clear();
  fs::remove(dir / (id + ".sock"));
  fs::remove(dir / (id + ".lock"));
}

TEST_F(SingleInstance, StaleSocketOfACrashedInstanceIsReplaced) {
  // What a killed instance leaves: the lock file and a socket file nobody listens on.
  std::ofstream(rt / (id + ".lock")).close();
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (rt / (id + ".sock")).c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);

  start_primary(host({}, "primary"));
  EXPECT_EQ(wait_exit(spawn(host({"again"}, "second"))), 0);
  ASSERT_TRUE(eventually([&] { return frames().size() == 1; })) << primary_out();
  EXPECT_EQ(frames()[0]["args"][1], json::array({kHost, "again"}));
}

TEST_F(SingleInstance, UnresponsiveInstanceDoesNotHoldTheSecondStartForever) {
  // The lock is held by a "running instance" that never answers: once with a socket
  // that is listened on but never accepted, once with no socket at all.
  for (bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "listening, never accepting" : "no socket");
    int lock = ::open((rt / (id + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    int s = -1;
    fs::path sock = rt / (id + ".sock");
    fs::remove(sock);
    if (listening) {
      s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, sock.c_str());
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(s, 4), 0);
    }
    Spawn second = host({"hello"}, "second");
    second.env["SI_HOST_CONNECT_MS"] = "300";
    second.env["SI_HOST_REPLY_MS"] = "300";
    EXPECT_EQ(wait_exit(spawn(second)), 3);
    EXPECT_NE(read_text(second.err).find("[main] single instance: the running instance"), std::string::npos)
        << read_text(second.err);
    fs::remove(second.err);
    if (s >= 0) ::close(s);
    ::close(lock);
  }
}

TEST_F(SingleInstance, PeerOfAnotherUserIsRefusedWithoutReadingItsMessage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the instance under another uid";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(rt.c_str(), kNobody, kNobody), 0);
  // The other user runs a copy of the host from the test's own folder: the build may sit
  // in a folder that user cannot reach (a clone in a private home).
  fs::path own_host = base / "si-host";
  ASSERT_TRUE(fs::copy_file(kHost, own_host));
  ASSERT_EQ(::chmod(own_host.c_str(), 0755), 0);
  Spawn p = host({}, "primary");
  p.args[0] = own_host.string();
  p.as_uid = kNobody;
  start_primary(p);

  // A client of another uid (root here) connects and sends a message.
  int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (rt / (id + ".sock")).c_str());
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string msg = R"({"argv":["SECRET-PAYLOAD"],"cwd":"/"})";
  (void)!::send(c, msg.data(), msg.size(), MSG_NOSIGNAL);
  ::shutdown(c, SHUT_WR);
  timeval tv{20, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[16];
  // Closed without an acknowledgement (a reset, since the message stays unread).
  ssize_t n = ::recv(c, buf, sizeof buf, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);
  ::close(c);

  std::string err = read_text(p.err);
  EXPECT_NE(err.find("refused a connection from uid 0"), std::string::npos) << err;
  EXPECT_EQ(err.find("SECRET-PAYLOAD"), std::string::npos) << err;
  EXPECT_TRUE(frames().empty());

  // And the other way round: a start of this user does not hand its arguments to an
  // instance of another user.
  Spawn second = host({"SECRET-ARG"}, "second");
  EXPECT_EQ(wait_exit(spawn(second)), 3);
  EXPECT_NE(read_text(second.err).find("is served by uid 65534"), std::string::npos) << read_text(second.err);
  EXPECT_EQ(read_text(p.err).find("SECRET-ARG"), std::string::npos);
  EXPECT_TRUE(frames().empty());
}

}  // namespace
