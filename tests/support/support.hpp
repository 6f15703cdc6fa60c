// Test and benchmark support shared by every test program: a private temporary folder,
// an environment override, a child process with piped standard streams and bounded
// reads, and waiting for a condition with a bound that only ends a hung run.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace dravik::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder under the temporary directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "dravik-test") {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp: " + tmpl);
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Sets (or, with nullopt, unsets) a variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* o = ::getenv(name_.c_str())) old_ = o;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls until pred holds; false when `limit` passed first (a safety net against a hang,
// not a timing check).
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s,
                       std::chrono::milliseconds every = 5ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// What becomes of a child's standard stream.
enum class Stdio { Pipe, Null, Inherit };

struct ChildOptions {
  std::vector<std::string> extra_env;  // "NAME=value", after (and so over) the inherited ones
  Stdio in = Stdio::Pipe;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Inherit;
};

// A child process (found on PATH) with its standard input and output on pipes. Reads
// are bounded; the destructor kills and reaps a child still running.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, std::vector<std::string> extra_env = {})
      : Child(std::move(argv), ChildOptions{std::move(extra_env)}) {}
  Child(std::vector<std::string> argv, ChildOptions o) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (o.in == Stdio::Pipe && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    bool out_pipe = o.out == Stdio::Pipe || o.err == Stdio::Pipe;  // one pipe takes both
    if (out_pipe && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (o.in == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (o.in == Stdio::Null) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (o.out == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (o.out == Stdio::Null) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (o.err == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa, out[1], 2);  // with stdout
    if (o.err == Stdio::Null) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (auto& e : o.extra_env) env.push_back(e);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    int rc = posix_spawnp(&pid_, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (in[0] >= 0) ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("spawn " + argv[0]);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    close_stdin();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Writes the whole text to its standard input; false once it no longer reads.
  bool write(std::string_view s) {
    while (!s.empty()) {
      ssize_t w = ::write(in_, s.data(), s.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      s.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
  bool write_line(const std::string& s) { return write(s + "\n"); }
  bool write_json(const nlohmann::json& j) { return write_line(j.dump()); }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of its output; nullopt at its end or after `limit` (a safety net
  // against a hang, not a timing check).
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_ || out_ < 0) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{out_, POLLIN, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (r <= 0) continue;
      char tmp[65536];
      ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) eof_ = true;
      else buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  // The next line parsed as JSON (discarded on a parse error); nullopt as read_line.
  std::optional<nlohmann::json> read_json(std::chrono::milliseconds limit = 60s) {
    auto l = read_line(limit);
    if (!l) return std::nullopt;
    return nlohmann::json::parse(*l, nullptr, false);
  }

  // Exit status (waits); -1 when it ended by a signal.
  int wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Its raw wait status when it has ended (reaped then), else nullopt; never waits.
  std::optional<int> try_wait() {
    int st = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    return st;
  }
  // Waits at most `limit` for it to end; its raw wait status, or nullopt (still running).
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    std::optional<int> st;
    wait_until([&] { return (st = try_wait()).has_value(); }, limit);
    return st;
  }
  pid_t pid() const { return pid_; }
  // Hands the reading end of its output pipe over to the caller.
  int release_stdout() {
    int fd = out_;
    out_ = -1;
    return fd;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// This test program run again for one disabled test (a DISABLED_ name, which no ordinary
// run starts), with `env` added: a child that a test may kill at any moment, started
// without forking a process that has threads. Its stdout (gtest's report included) is on
// the child's pipe.
inline Child self_test_child(const std::string& test, std::vector<std::string> env) {
  ChildOptions o{std::move(env)};
  o.in = Stdio::Null;
  return Child({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test,
                "--gtest_also_run_disabled_tests"},
               std::move(o));
}

// Single-quotes a text for /bin/sh.
inline std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace dravik::testsupport
