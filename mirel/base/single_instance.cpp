/*
 * Keeps one running instance per identifier and user, and lets later starts hand their arguments
 * to it. An flock on a lock file decides the role: acquire_or_forward() either takes it and
 * becomes the primary through become_primary(), or connects to the holder's Unix socket. A
 * hand-off is one JSON message ended by closing the sending side, answered with a short
 * acknowledgement. The primary serves such connections on its own thread in Impl::loop(), and
 * deliver() parks messages until Listener::start() supplies a way to post them. The lock outlives
 * the socket file, so whoever holds it may replace or remove that file.
 */
#include <mirel/single_instance.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mirel/paths.hpp>

#include "common/io.hpp"
#include "common/json_limits.hpp"

namespace mirel::single_instance {
namespace {

namespace fs = std::filesystem;
using dravik::rt::retry_eintr;
using Fd = dravik::rt::unique_fd;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Larger than any argument list the kernel lets a process start with, even after
// JSON escaping; a bigger message is not a hand-off.
constexpr size_t kMaxMessage = 16u << 20;
constexpr std::string_view kAck = "ok\n";
// Hand-offs served at once; a connection beyond them is closed unread (its sender
// retries until its own limit).
constexpr size_t kMaxPending = 32;

std::string errno_text(int e) { return fmt::format("{} (errno {})", std::strerror(e), e); }

// The result stays within 0 to 60000 ms, so it fits poll()'s int and is never negative, which
// poll() would take as "no limit". Callers must loop, since a longer wait comes back early: with
// 90 s left the first poll runs 60 s and the second 30 s.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out inside the lambda, so a call repeated after a signal waits only
    // for what remains. A positive result also covers POLLERR and POLLHUP; the recv or send that
    // follows reports the actual error.
    int r = retry_eintr([&] { return ::poll(&p, 1, ms_left(deadline)); });
    if (r > 0) return true;
    if (r < 0 || Clock::now() >= deadline) return false;
  }
}

// Reads a non-blocking socket to end of stream, at most `cap` bytes.
enum class ReadEnd { Eof, TimedOut, TooLarge, Failed };
// On any result but Eof, out still holds what came in before, and the caller may look at it. The
// chunk that would pass cap is not appended, so out never grows beyond cap.
ReadEnd read_all(int fd, std::string& out, size_t cap, Clock::time_point deadline) {
  char buf[65536];
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
    if (n > 0) {
      if (out.size() + static_cast<size_t>(n) > cap) return ReadEnd::TooLarge;
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return ReadEnd::Eof;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadEnd::Failed;
    if (!wait_fd(fd, POLLIN, deadline)) return ReadEnd::TimedOut;
  }
}

// False means either that the deadline passed or that the peer is gone; the caller tells them
// apart by looking at the clock. Part of the data may have left by then. MSG_NOSIGNAL turns a
// closed peer into an error return instead of a SIGPIPE that would end the process.
bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = retry_eintr([&] { return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_fd(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// The kernel records these credentials itself, so the peer cannot choose them. On an accepted
// socket they are those of the process that connected; on a connecting socket, those of the
// process that called listen().
std::expected<ucred, std::string> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(errno_text(errno));
  return cred;
}

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The comparison is >= because the terminating NUL needs a byte too: with Linux's 108-byte
  // sun_path, the longest path that passes has 107 bytes.
  if (s.size() >= sizeof addr.sun_path)
    return std::unexpected(fmt::format("socket path too long ({} bytes): {}", s.size(), paths::lossy_utf8(s)));
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// The identifier becomes part of a file name. A slash would lead out of the instance folder, and a
// NUL would cut the path short once it is passed as a C string.
bool valid_identifier(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Checks that a folder is a real folder of this user that nobody else can enter.
std::expected<void, std::string> check_private_dir(const fs::path& dir) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link fails the folder test below even when it
  // points to a suitable folder.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", dir.string(), errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} belongs to uid {}, not to this user", dir.string(), st.st_uid));
  // Any permission bit for group or others is refused: 0755 & 077 leaves 055 and fails, 0700 & 077
  // leaves 0 and passes.
  if (st.st_mode & 077)
    return std::unexpected(fmt::format("{} is open to other users (mode {:o})", dir.string(), st.st_mode & 0777));
  return {};
}

// Arguments and folders are plain bytes on Linux, while JSON text must be UTF-8. Both are
// converted first, and the replace handler keeps dump() from throwing on a bad sequence, so a name
// that is not UTF-8 arrives altered rather than stopping the hand-off.
std::string encode_message(const std::vector<std::string>& argv, std::string_view cwd) {
  json args = json::array();
  for (const auto& a : argv) args.push_back(paths::lossy_utf8(a));
  json msg = {{"argv", std::move(args)}, {"cwd", paths::lossy_utf8(cwd)}};
  return msg.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Checks the shape before any value is read, as get<std::string>() throws on another type and
// nothing on the listener thread would catch it. Unknown keys are ignored and an empty argv is
// accepted, so a handler must not count on argv[0].
std::expected<Message, std::string> decode_message(const std::string& text) {
  auto parsed = dravik::rt::parse_json_bounded(text);
  if (!parsed) return std::unexpected(parsed.error().display());
  json j = std::move(*parsed);
  if (!j.is_object()) return std::unexpected(std::string("not a JSON object"));
  auto a = j.find("argv");
  auto c = j.find("cwd");
  if (a == j.end() || !a->is_array() || c == j.end() || !c->is_string())
    return std::unexpected(std::string("\"argv\" (array) or \"cwd\" (string) missing"));
  Message m;
  for (const auto& e : *a) {
    if (!e.is_string()) return std::unexpected(std::string("\"argv\" holds a value that is not a string"));
    m.argv.push_back(e.get<std::string>());
  }
  m.cwd = c->get<std::string>();
  return m;
}

void default_log(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  (void)!::write(STDERR_FILENO, s.data(), s.size());
}

}  // namespace

// ---- the running instance ------------------------------------------------------

struct Listener::Impl {
  // Owning this descriptor is what holds the lock. It is closed with the other members, after the
  // destructor's body has removed the socket file.
  Fd lock_fd;
  Fd listen_fd;
  // An eventfd written once, by the destructor. Nobody reads it, so it stays readable and stops
  // the thread whether it waits in loop() or in accept_all().
  Fd wake_fd;
  fs::path socket_path;
  Options opts;
  std::thread thread;

  // Guards the four members below, which start() and the listener thread share. conns needs no
  // lock, because only the listener thread uses it.
  std::mutex mu;
  bool started = false;
  PostFn post;
  Handler handler;
  std::deque<Message> early;  // arrived before start()

  void log(std::string_view line) {
    if (opts.log) opts.log(line);
    else default_log(line);
  }

  // Called on the listener thread. Before start() the message waits in early; afterwards post and
  // handler are copied under the lock and called without it, so a post function that runs its task
  // at once does not do so with mu held.
  void deliver(Message m) {
    std::unique_lock g(mu);
    if (!started) {
      early.push_back(std::move(m));
      return;
    }
    auto p = post;
    auto h = handler;
    g.unlock();
    p([h, m = std::move(m)]() mutable { h(std::move(m)); });
  }

  // One hand-off in progress. Connections are served side by side, each within
  // read_timeout of its accept: a peer that stalls holds only its own slot.
  struct Conn {
    // An empty fd marks a finished or dropped connection, which loop() erases at the start of its
    // next pass.
    Fd fd;
    pid_t pid = 0;
    // Fixed when the connection is accepted and not moved by progress, so a peer that sends a byte
    // now and then cannot keep its slot.
    Clock::time_point deadline;
    std::string text;
    bool acking = false;  // the message is read and valid; the acknowledgement is leaving
    std::string_view ack_left;
    Message msg;
  };
  // Entries are added and erased only outside the pass that serves them. This keeps the references
  // passed to on_readable() and on_writable() valid, and the indexes in step with loop()'s poll
  // array.
  std::vector<Conn> conns;

  // Only closes the descriptor. The entry itself must stay, since callers still hold a reference
  // into conns.
  void drop(Conn& c, std::string_view why) {
    log(fmt::format("single instance: dropped a hand-off from pid {}: {}", c.pid, why));
    c.fd.reset();
  }

  // Owns fd from here on: each early return closes the connection without an answer, which the
  // sender sees as an end of stream with no acknowledgement.
  void admit(Fd fd) {
    auto cred = peer_credentials(fd.get());
    if (!cred) {
      log(fmt::format("single instance: refused a connection: peer credentials unreadable: {}", cred.error()));
      return;
    }
    if (cred->uid != ::geteuid()) {
      // Nothing of what such a peer sends is read, let alone logged.
      log(fmt::format("single instance: refused a connection from uid {} (pid {}): not this user", cred->uid,
                      cred->pid));
      return;
    }
    if (conns.size() >= kMaxPending) {
      log(fmt::format("single instance: refused a connection from pid {}: too many hand-offs in progress", cred->pid));
      return;
    }
    Conn c;
    c.fd = std::move(fd);
    c.pid = cred->pid;
    c.deadline = Clock::now() + opts.read_timeout;
    conns.push_back(std::move(c));
  }

  // Reads what has arrived; at the end of the message, checks it and starts the
  // acknowledgement.
  void on_readable(Conn& c) {
    char buf[65536];
    for (;;) {
      ssize_t n = retry_eintr([&] { return ::recv(c.fd.get(), buf, sizeof buf, 0); });
      if (n > 0) {
        // Tested before the append, so one connection buffers at most kMaxMessage bytes.
        if (c.text.size() + static_cast<size_t>(n) > kMaxMessage) return drop(c, "too large");
        c.text.append(buf, static_cast<size_t>(n));
        continue;
      }
      // Nothing more for now; the text so far stays in c and the next POLLIN continues it. Only a
      // recv of 0, the sender's end of stream, marks a complete message.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) return drop(c, "read failed");
      break;  // end of the message
    }
    auto msg = decode_message(c.text);
    if (!msg) return drop(c, msg.error());
    c.msg = std::move(*msg);
    c.text.clear();
    c.acking = true;
    c.ack_left = kAck;
    // Tried at once, as a few bytes normally fit in the socket buffer. If they do not, acking
    // makes loop() wait for POLLOUT on this connection.
    on_writable(c);
  }

  // Sends the rest of the acknowledgement. The message is acted on only once the whole
  // acknowledgement has left within the deadline: a sender told nothing (it gives up
  // later than this deadline) never sees its start carried out behind its back.
  void on_writable(Conn& c) {
    while (!c.ack_left.empty()) {
      ssize_t n = retry_eintr([&] { return ::send(c.fd.get(), c.ack_left.data(), c.ack_left.size(), MSG_NOSIGNAL); });
      if (n > 0) {
        c.ack_left.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return drop(c, "the sender went away before the acknowledgement");
    }
    // Closed before the delivery because the sender reads up to end of stream: with the socket
    // left open it would sit on a complete acknowledgement until its own deadline.
    c.fd.reset();
    deliver(std::move(c.msg));
  }

  // Accepts every connection waiting on the listener.
  bool accept_all() {
    // Runs until accept4 reports that nobody is waiting. The result tells loop() whether to go on;
    // false means that the wake descriptor fired.
    for (;;) {
      int c = retry_eintr([&] { return ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); });
      if (c >= 0) {
        admit(Fd(c));
        continue;
      }
      // That client left before it was accepted; the next one in the queue may be fine.
      if (errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      // Out of descriptors or memory: back off instead of spinning.
      log(fmt::format("single instance: accept failed: {}", errno_text(errno)));
      pollfd w{wake_fd.get(), POLLIN, 0};
      // A time-out of 200 ms or a poll error gives true, and loop() tries again. Waiting on
      // wake_fd instead of sleeping lets the destructor cut the pause short.
      return ::poll(&w, 1, 200) <= 0;
    }
  }

  // Each pass drops what is overdue, erases closed entries, polls, serves the connections and
  // accepts new ones last. The poll array has the listener at 0, the wake descriptor at 1 and
  // connection i at i + 2, so nothing may change conns between filling the array and reading the
  // results.
  void loop() {
    std::vector<pollfd> p;
    for (;;) {
      auto now = Clock::now();
      for (auto& c : conns)
        if (c.fd && now >= c.deadline)
          drop(c, c.acking ? "acknowledgement not taken within the time limit" : "incomplete within the time limit");
      std::erase_if(conns, [](const Conn& c) { return !c.fd; });

      p.clear();
      p.push_back({listen_fd.get(), POLLIN, 0});
      p.push_back({wake_fd.get(), POLLIN, 0});
      Clock::time_point next = Clock::time_point::max();
      for (auto& c : conns) {
        p.push_back({c.fd.get(), static_cast<short>(c.acking ? POLLOUT : POLLIN), 0});
        next = std::min(next, c.deadline);
      }
      int r = retry_eintr([&] {
        // Without connections there is no deadline and poll waits without limit. Otherwise it
        // waits at least 1 ms: with 0.4 ms left ms_left() rounds down to 0, and poll would return
        // at once, again and again, until the deadline passed.
        int timeout = next == Clock::time_point::max() ? -1 : std::max(ms_left(next), 1);
        return ::poll(p.data(), p.size(), timeout);
      });
      if (r < 0) {
        log(fmt::format("single instance: listener stopped: {}", errno_text(errno)));
        return;
      }
      // Shutdown comes first: hand-offs still in progress are abandoned without an
      // acknowledgement, and their senders try again or take over the lock.
      if (p[1].revents) return;
      for (size_t i = 0; i < conns.size(); ++i) {
        auto ev = p[i + 2].revents;
        if (!ev || !conns[i].fd) continue;
        if (conns[i].acking) on_writable(conns[i]);
        else on_readable(conns[i]);
      }
      // Accepting comes after serving because new entries have no place in this pass's poll array;
      // they are polled in the next one.
      if (p[0].revents & POLLIN) {
        if (!accept_all()) return;
      } else if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        log("single instance: listener stopped: socket error");
        return;
      }
    }
  }

  // The thread uses the members directly, so it has to be joined before any of them goes away. The
  // write ends even a poll without a time limit.
  ~Impl() {
    if (thread.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake_fd.get(), &one, sizeof one);
      thread.join();
    }
    if (listen_fd) {
      // Still holding the lock, so the socket file is ours to remove.
      ::unlink(socket_path.c_str());
    }
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

// Only the first call counts; later ones return without effect. Parked messages are swapped out
// under the lock and posted after it is released, for the same reason as in deliver(). Each task
// owns its message and a copy of the handler, so it does not depend on the Listener still
// existing.
void Listener::start(PostFn post, Handler handler) {
  std::deque<Message> early;
  {
    std::lock_guard g(impl_->mu);
    if (impl_->started) return;
    impl_->started = true;
    impl_->post = post;
    impl_->handler = handler;
    early.swap(impl_->early);
  }
  for (auto& m : early) post([handler, m = std::move(m)]() mutable { handler(std::move(m)); });
}

const fs::path& Listener::socket_path() const { return impl_->socket_path; }

// ---- folders -------------------------------------------------------------------

std::expected<fs::path, std::string> instance_dir() {
  if (auto rt = paths::runtime_root(); rt && rt->is_absolute()) {
    std::error_code ec;
    if (fs::is_directory(*rt, ec)) return *rt;
  }
  fs::path dir = fmt::format("/tmp/mirel-{}", ::geteuid());
  // A folder that already exists is no error here, but somebody else may have made it, as /tmp is
  // open to all users. So check_private_dir() below judges it whether it is new or old.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), errno_text(errno)));
  if (auto ok = check_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

// Returns an empty string when the folder cannot be told, for instance because it was deleted. On
// ERANGE the buffer doubles from 4096 bytes; 1 MiB is not yet above the limit, so the last attempt
// uses 2 MiB.
std::string current_dir_text() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

// ---- the hand-off --------------------------------------------------------------

namespace {

// The lock is free: become the instance. A socket file left by an instance that
// ended without removing it is replaced.
std::expected<Outcome, Error> become_primary(Fd lock_fd, const fs::path& sock, const Options& opts) {
  // lock_fd is held by value, so any error return below closes it and frees the lock for another
  // process. These errors carry false, unlike those raised while another instance holds the lock.
  auto addr = socket_address(sock);
  if (!addr) return std::unexpected(Error{false, addr.error()});
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return std::unexpected(Error{false, "socket: " + errno_text(errno)});
  // bind() fails when the path exists, even if no process listens there. Removing it is right only
  // under the lock, which rules out a live owner.
  if (::unlink(sock.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(Error{false, fmt::format("cannot remove {}: {}", sock.string(), errno_text(errno))});
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return std::unexpected(Error{false, fmt::format("bind {}: {}", sock.string(), errno_text(errno))});
  ::chmod(sock.c_str(), 0600);
  if (::listen(s.get(), 16) != 0) {
    // Saved first, as the unlink may overwrite errno before the message is built.
    int e = errno;
    ::unlink(sock.c_str());
    return std::unexpected(Error{false, "listen: " + errno_text(e)});
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    int e = errno;
    ::unlink(sock.c_str());
    return std::unexpected(Error{false, "eventfd: " + errno_text(e)});
  }
  auto impl = std::make_unique<Listener::Impl>();
  impl->lock_fd = std::move(lock_fd);
  impl->listen_fd = std::move(s);
  impl->wake_fd = std::move(wake);
  impl->socket_path = sock;
  impl->opts = opts;
  // The thread gets the plain address, which stays the same when the unique_ptr moves into the
  // Listener. It starts last, once every member it reads is set.
  Listener::Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->loop(); });
  return Outcome{Role::Primary, std::make_unique<Listener>(std::move(impl))};
}

enum class Lock { Taken, Held, Failed };
// Never waits. flock belongs to the open file, not to the process, so the lock ends when the last
// copy of the descriptor is closed, also after a crash.
Lock try_lock(int fd) {
  if (retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return Lock::Taken;
  return errno == EWOULDBLOCK ? Lock::Held : Lock::Failed;
}

}  // namespace

std::expected<Outcome, Error> acquire_or_forward(std::string_view identifier, const std::vector<std::string>& argv,
                                                 std::string_view cwd, const Options& opts) {
  if (!valid_identifier(identifier))
    return std::unexpected(Error{false, fmt::format("invalid identifier \"{}\"", paths::lossy_utf8(identifier))});
  auto dir = instance_dir();
  if (!dir) return std::unexpected(Error{false, dir.error()});
  fs::path lock_path = *dir / (std::string(identifier) + ".lock");
  fs::path sock = *dir / (std::string(identifier) + ".sock");
  // Checked before the lock file is created, so a path that is too long leaves nothing behind.
  auto addr = socket_address(sock);
  if (!addr) return std::unexpected(Error{false, addr.error()});

  // O_CLOEXEC keeps programs started later from inheriting the lock and holding it after this
  // process ends; O_NOFOLLOW makes a symbolic link at this path an error. The lock file is not
  // removed afterwards, since a newcomer could then lock a fresh file of the same name while the
  // old one is still locked.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(Error{false, fmt::format("open {}: {}", lock_path.string(), errno_text(errno))});

  switch (try_lock(lock.get())) {
    case Lock::Taken:
      return become_primary(std::move(lock), sock, opts);
    case Lock::Failed:
      return std::unexpected(Error{false, "flock: " + errno_text(errno)});
    case Lock::Held:
      break;
  }

  // Another instance holds the lock. Its socket may not be there yet (it is still
  // starting) or may be stale for a moment; keep trying until the deadline. Should
  // the holder end meanwhile, the lock comes free and this process takes over.
  auto connect_deadline = Clock::now() + opts.connect_timeout;
  // A holder that is shutting down may accept and then close without an answer; the
  // hand-off then starts over until the lock comes free or the time is up.
  for (;;) {
    Fd conn;
    int last_err = 0;
    for (;;) {
      Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!s) return std::unexpected(Error{true, "socket: " + errno_text(errno)});
      if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
        conn = std::move(s);
        break;
      }
      last_err = errno;
      // These errors may pass: no socket file yet, a file nobody listens on, a full queue, or a
      // signal. Anything else ends the attempt at once.
      if (last_err != ENOENT && last_err != ECONNREFUSED && last_err != EAGAIN && last_err != EINTR)
        return std::unexpected(Error{true, fmt::format("connect {}: {}", sock.string(), errno_text(last_err))});
      // Tried after each failed connect, so an instance that crashed is replaced within about 50
      // ms rather than after the whole time limit.
      if (try_lock(lock.get()) == Lock::Taken) return become_primary(std::move(lock), sock, opts);
      if (Clock::now() >= connect_deadline)
        return std::unexpected(Error{
            true, fmt::format("the running instance does not listen on {} ({})", sock.string(), errno_text(last_err))});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    auto cred = peer_credentials(conn.get());
    if (!cred) return std::unexpected(Error{true, "peer credentials unreadable: " + cred.error()});
    // Checked before sending, because the message reveals this process's arguments and folder.
    if (cred->uid != ::geteuid())
      return std::unexpected(
          Error{true, fmt::format("{} is served by uid {}, not by this user", sock.string(), cred->uid)});

    // One limit for sending and answer together, started anew for each hand-off, while
    // connect_deadline spans all attempts.
    auto deadline = Clock::now() + opts.reply_timeout;
    if (!write_all(conn.get(), encode_message(argv, cwd), deadline)) {
      if (Clock::now() >= deadline)
        return std::unexpected(Error{true, "the running instance did not take the message"});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ::shutdown(conn.get(), SHUT_WR);
    std::string reply;
    // The shutdown above gives the listener its end of message; without it both sides would wait
    // for each other. 64 bytes are ample for the acknowledgement.
    auto end = read_all(conn.get(), reply, 64, deadline);
    // Looked at before end: a complete acknowledgement means that the message was taken, even if
    // the read then failed or ran out of time. Starting over would deliver it twice.
    if (reply == kAck) return Outcome{Role::Forwarded, nullptr};
    if (end == ReadEnd::TimedOut)
      return std::unexpected(
          Error{true, fmt::format("the running instance did not answer within {} ms", opts.reply_timeout.count())});
    // The connection closed without an acknowledgement, so the message was not acted on and may be
    // sent again or handled here, if the lock has come free.
    if (try_lock(lock.get()) == Lock::Taken) return become_primary(std::move(lock), sock, opts);
    if (Clock::now() >= connect_deadline)
      return std::unexpected(Error{true, "the running instance refused the message"});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace mirel::single_instance
