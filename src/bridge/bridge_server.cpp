#include "bridge/bridge_server.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mirel/app.hpp>

#include "core/io_pool.hpp"
#include "core/shell_log.hpp"

namespace dravik {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Asio opens sockets without close-on-exec; children the shell starts (the engine, agent
// tools) must not inherit the bridge's sockets, or a closed connection stays open.
template <class Socket>
void no_inherit(Socket& s) {
  int fd = s.native_handle();
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

// Whether two texts of the same length are equal, in a time that does not depend on
// where they first differ.
bool same_bytes(std::string_view a, std::string_view b) {
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Why a request is not a WebSocket upgrade this server can accept; nullopt when it is.
// Every case Beast would answer with an HTTP error is caught here, so a bad upgrade
// gets no answer at all.
std::optional<std::string> upgrade_problem(const http::request<http::string_body>& req) {
  if (req.version() != 11) return "not HTTP/1.1";
  if (req.method() != http::verb::get) return "method is not GET";
  if (req.count(http::field::host) == 0) return "no Host header";
  if (!http::token_list{req[http::field::connection]}.exists("upgrade")) return "no Connection: upgrade";
  if (!http::token_list{req[http::field::upgrade]}.exists("websocket")) return "no Upgrade: websocket";
  auto key = req[http::field::sec_websocket_key];
  if (key.empty() || key.size() > 24) return "bad Sec-WebSocket-Key";
  if (req[http::field::sec_websocket_version] != "13") return "bad Sec-WebSocket-Version";
  return std::nullopt;
}

// Runs op, giving up after `limit`; true when op finished first without error.
template <class Op>
asio::awaitable<bool> bounded(Op op, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(limit);
  auto r = co_await (std::move(op) || t.async_wait(kTuple));
  if (r.index() != 0) co_return false;
  co_return !std::get<0>(std::get<0>(r));
}

void close_socket(WsStream& ws) {
  error_code ec;
  auto& s = beast::get_lowest_layer(ws).socket();
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

// The label as the event trace shows it: None, or Some("label") with escapes.
std::string trace_window(const std::optional<std::string>& w) {
  if (!w) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *w) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out += "\")";
  return out;
}

// Sends the queued frames in order. Whatever is waiting when the writer wakes is
// written corked and leaves in one system call.
asio::awaitable<void> write_frames(FrameQueue::Receiver rx, std::shared_ptr<WsStream> ws) {
  CorkStream& tcp = ws->next_layer();
  std::vector<OneShotSender<bool>> acks;
  for (;;) {
    auto item = co_await rx.next();
    if (!item) break;
    tcp.cork();
    ws->text(true);
    bool failed = false;
    for (;;) {
      auto [ec, n] = co_await ws->async_write(asio::buffer(item->text), kTuple);
      if (ec) {
        failed = true;
        break;
      }
      if (item->written) acks.push_back(std::move(*item->written));
      item = rx.try_next();
      if (!item) break;
    }
    while (!failed && tcp.holding()) {
      auto [ec, n] = co_await tcp.async_flush(kTuple);
      failed = static_cast<bool>(ec);
    }
    if (failed) break;
    tcp.uncork();
    for (auto& a : acks) a.send(true);
    acks.clear();
  }
}

asio::awaitable<void> answer_sidecar_request(std::shared_ptr<Bridge> b, std::string cmd, json p, uint64_t id) {
  std::expected<json, std::string> result = std::unexpected(std::string());
  try {
    result = co_await b->hooks.handle_bridge_command(cmd, std::move(p));
  } catch (const std::exception& e) {
    // A dispatcher that throws still answers, so the engine never waits forever.
    result = std::unexpected(fmt::format("{} 失败: {}", cmd, e.what()));
  }
  (void)send_frame(*b, frame_resp(id, result));
}

// Why a connection's read ended, for the log line of its end.
std::string disconnect_reason(const error_code& ec) {
  if (ec == websocket::error::closed) return "对端关闭了连接";
  if (ec == asio::error::eof || ec == beast::error::timeout || ec == asio::error::connection_reset)
    return fmt::format("连接中断({})", ec.message());
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) return "收到超过大小上限的帧";
  if (ec == websocket::error::bad_frame_payload) return "文本帧不是有效的 UTF-8";
  return fmt::format("读取失败: {}", ec.message());
}

// Refuses a connection while another is active: bye, close frame, done.
asio::awaitable<void> refuse(Bridge& b, WsStream& ws) {
  std::string bye = frame_text(frame_bye("active connection exists"));
  ws.text(true);
  co_await bounded(ws.async_write(asio::buffer(bye), kTuple), b.timings.bye_flush);
  co_await bounded(ws.async_close(websocket::close_reason(websocket::close_code::none), kTuple), b.timings.bye_flush);
  close_socket(ws);
}

// ---- the crowd at the door ---------------------------------------------------------

// A handshake whose request is still being read. The stream pointer is set and cleared
// on the connection's strand, and only read there, so closing it from the gate is safe.
struct PendingSlot {
  beast::tcp_stream* stream = nullptr;
};

// The handshakes in progress, oldest first. Past a cap the oldest give way: a crowd of
// connections that never send anything cannot hold the descriptors the engine needs.
class HandshakeGate {
 public:
  explicit HandshakeGate(const HandshakeLimits& l) : lim_(l) {}

  uint64_t enter(const asio::ip::address& peer, asio::any_io_executor ex, std::shared_ptr<PendingSlot> slot) {
    std::vector<Entry> out;
    uint64_t id = 0;
    {
      std::lock_guard g(mu_);
      id = ++seq_;
      size_t same = std::count_if(list_.begin(), list_.end(), [&](const Entry& e) { return e.peer == peer; });
      for (auto it = list_.begin(); same >= lim_.max_pending_per_peer && it != list_.end();) {
        if (it->peer == peer) {
          out.push_back(std::move(*it));
          it = list_.erase(it);
          --same;
        } else {
          ++it;
        }
      }
      while (!list_.empty() && list_.size() >= std::max<size_t>(lim_.max_pending, 1)) {
        out.push_back(std::move(list_.front()));
        list_.pop_front();
      }
      list_.push_back(Entry{id, peer, std::move(ex), std::move(slot)});
    }
    for (auto& e : out) close(e);
    return id;
  }

  void leave(uint64_t id) {
    std::lock_guard g(mu_);
    auto it = std::find_if(list_.begin(), list_.end(), [&](const Entry& e) { return e.id == id; });
    if (it != list_.end()) list_.erase(it);
  }

  // Closes the oldest pending handshake; false when there is none.
  bool evict_oldest() {
    std::optional<Entry> e;
    {
      std::lock_guard g(mu_);
      if (list_.empty()) return false;
      e = std::move(list_.front());
      list_.pop_front();
    }
    close(*e);
    return true;
  }

 private:
  struct Entry {
    uint64_t id;
    asio::ip::address peer;
    asio::any_io_executor ex;
    std::shared_ptr<PendingSlot> slot;
  };
  static void close(Entry& e) {
    asio::post(e.ex, [slot = std::move(e.slot)] {
      if (!slot->stream) return;
      error_code ec;
      slot->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      slot->stream->close();
    });
  }

  HandshakeLimits lim_;
  std::mutex mu_;
  std::deque<Entry> list_;
  uint64_t seq_ = 0;
};

// One kind of refusal line: the first of a window is written as it is, the repeats
// within the window are counted and summarised in one line when the window ends.
class RepeatLog : public std::enable_shared_from_this<RepeatLog> {
 public:
  RepeatLog(Clock::duration window, std::string summary) : window_(window), summary_(std::move(summary)) {}

  void write(const asio::any_io_executor& ex, std::string line) {
    std::unique_lock g(mu_);
    auto now = Clock::now();
    if (!started_ || now - start_ >= window_) {
      size_t n = std::exchange(suppressed_, 0);
      started_ = true;
      start_ = now;
      g.unlock();
      if (n) console_line(fmt::format(fmt::runtime(summary_), n));
      console_line(line);
      return;
    }
    if (suppressed_++ > 0) return;
    auto when = start_ + window_;
    asio::co_spawn(
        ex,
        [self = shared_from_this(), when]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          t.expires_at(when);
          co_await t.async_wait(kTuple);
          self->flush();
        },
        asio::detached);
  }

 private:
  void flush() {
    size_t n = 0;
    {
      std::lock_guard g(mu_);
      n = std::exchange(suppressed_, 0);
    }
    if (n) console_line(fmt::format(fmt::runtime(summary_), n));
  }

  Clock::duration window_;
  std::string summary_;
  std::mutex mu_;
  bool started_ = false;
  Clock::time_point start_{};
  size_t suppressed_ = 0;
};

// What the connections of one listener share.
struct Door {
  explicit Door(const HandshakeLimits& l)
      : limits(l),
        gate(l),
        handshake_failed(std::make_shared<RepeatLog>(l.log_window, "[main] WS 握手失败: 另有 {} 次,已合并")),
        token_refused(
            std::make_shared<RepeatLog>(l.log_window, "[main] WS 连接 token 校验失败,拒绝 (另有 {} 次,已合并)")) {}
  HandshakeLimits limits;
  HandshakeGate gate;
  std::shared_ptr<RepeatLog> handshake_failed;
  std::shared_ptr<RepeatLog> token_refused;
};

asio::awaitable<void> serve_at(std::shared_ptr<Bridge> b, tcp::socket sock, std::string token,
                               std::shared_ptr<Door> door);

}  // namespace

std::string bridge_url(uint16_t port, std::string_view token) {
  return fmt::format("ws://127.0.0.1:{}?token={}", port, token);
}

std::expected<tcp::acceptor, std::string> bind_bridge_listener(const asio::any_io_executor& ex) {
  error_code ec;
  tcp::acceptor a(ex);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  a.open(ep.protocol(), ec);
  if (!ec) no_inherit(a);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return a;
}

bool token_ok(std::string_view target, std::string_view token) {
  if (token.empty()) return false;
  auto q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  int seen = 0;
  bool equal = false;
  for (;;) {
    auto amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    auto eq = param.find('=');
    if (param.substr(0, eq) == "token") {
      ++seen;
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : param.substr(eq + 1);
      equal = value.size() == token.size() && same_bytes(value, token);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return seen == 1 && equal;
}

std::size_t raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  return static_cast<std::size_t>(lim.rlim_cur);
}

asio::awaitable<void> bridge_accept_loop(std::shared_ptr<Bridge> b, tcp::acceptor listener, std::string token,
                                         HandshakeLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto door = std::make_shared<Door>(limits);
  for (;;) {
    asio::any_io_executor conn_ex = asio::make_strand(ex);
    auto [ec, sock] = co_await listener.async_accept(conn_ex, kTuple);
    if (!ec) {
      no_inherit(sock);
      error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);  // small frames leave at once
      asio::co_spawn(conn_ex, serve_at(b, std::move(sock), token, door), report_task_failure);
      continue;
    }
    if (ec == asio::error::operation_aborted || !listener.is_open()) break;
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) continue;
    if ((ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == boost::system::errc::too_many_files_open_in_system) &&
        door->gate.evict_oldest()) {
      // Out of descriptors while handshakes are pending: the oldest gives its descriptor
      // up; let its close run, then accept again.
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    // Out of descriptors with nothing to give up, a connection reset before it was
    // taken, and the like: pause briefly so a burst cannot spin the loop, then go on.
    asio::steady_timer t(ex);
    t.expires_after(b->timings.accept_backoff);
    co_await t.async_wait(kTuple);
  }
  wipe(token);
}

asio::awaitable<void> serve_connection(std::shared_ptr<Bridge> b, tcp::socket sock, std::string token) {
  return serve_at(std::move(b), std::move(sock), std::move(token), std::make_shared<Door>(HandshakeLimits{}));
}

namespace {

asio::awaitable<void> serve_at(std::shared_ptr<Bridge> b, tcp::socket sock, std::string token,
                               std::shared_ptr<Door> door) {
  auto ex = co_await asio::this_coro::executor;
  error_code pec;
  auto peer = sock.remote_endpoint(pec).address();
  CorkStream stream{beast::tcp_stream(std::move(sock))};
  beast::flat_buffer buf;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(0);

  // Until its request is read the connection counts as pending at the door.
  auto slot = std::make_shared<PendingSlot>();
  slot->stream = &stream.next_layer();
  const uint64_t pending_id = door->gate.enter(peer, ex, slot);
  // The first bytes must come soon; the whole request, and the answer, within the
  // handshake time.
  const auto deadline = Clock::now() + b->timings.handshake;
  stream.next_layer().expires_at(std::min(deadline, Clock::now() + door->limits.first_bytes));
  auto [rec, n] = co_await http::async_read_some(stream.next_layer(), buf, parser, kTuple);
  if (!rec && !parser.is_done()) {
    stream.next_layer().expires_at(deadline);
    std::tie(rec, n) = co_await http::async_read(stream.next_layer(), buf, parser, kTuple);
  }
  slot->stream = nullptr;
  door->gate.leave(pending_id);
  if (rec) {
    wipe(token);
    door->handshake_failed->write(ex, fmt::format("[main] WS 握手失败: {}", rec.message()));
    co_return;
  }
  http::request<http::string_body> req = parser.release();
  if (auto why = upgrade_problem(req)) {
    wipe(token);
    door->handshake_failed->write(ex, fmt::format("[main] WS 握手失败: {}", *why));
    co_return;
  }
  const bool passed = token_ok(req.target(), token);
  wipe(token);

  auto ws = std::make_shared<WsStream>(std::move(stream));
  ws->read_message_max(kWsMessageMax);
  ws->auto_fragment(false);
  websocket::stream_base::timeout to{};
  to.handshake_timeout = b->timings.handshake;  // also bounds our close handshakes
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws->set_option(to);
  auto [aec] = co_await ws->async_accept(req, kTuple);
  if (aec) {
    door->handshake_failed->write(ex, fmt::format("[main] WS 握手失败: {}", aec.message()));
    co_return;
  }
  beast::get_lowest_layer(*ws).expires_never();
  if (!passed) {
    door->token_refused->write(ex, "[main] WS 连接 token 校验失败,拒绝");
    close_socket(*ws);
    co_return;
  }
  co_await run_connection(std::move(b), std::move(ws));
}

}  // namespace

asio::awaitable<void> run_connection(std::shared_ptr<Bridge> b, std::shared_ptr<WsStream> ws) {
  const uint64_t conn = b->conn_seq.fetch_add(1);
  auto ex = co_await asio::this_coro::executor;

  uint64_t free_slot = 0;
  if (!b->active_conn.compare_exchange_strong(free_slot, conn)) {
    console_line("[bridge] 拒绝连接(conn={})：已有活动连接", conn);
    co_await refuse(*b, *ws);
    co_return;
  }

  auto [own_tx, rx] = FrameQueue::create();
  {
    std::lock_guard g(b->writer_lock);
    b->writer = own_tx;  // a sending end still found there is dropped
  }
  b->connected.set(true);
  console_line("[bridge] sidecar 已连接(conn={})", conn);
  // The engine generation this connection belongs to: what it reports (its readiness)
  // counts for that generation only.
  const uint64_t generation = b->state->engine_generation.load();
  b->connected_generation.store(generation);
  if (!b->heartbeat_started.exchange(true)) b->hooks.start_heartbeat();

  // The writer: stopped through `stop`, reports its end on `writer_done`. Both live as
  // long as the writer does, which may outlive this task (installer hand-off).
  auto stop = std::make_shared<asio::cancellation_signal>();
  auto writer_done = detail::make_signal();
  asio::co_spawn(ex, write_frames(std::move(rx), ws),
                 asio::bind_cancellation_slot(
                     stop->slot(), [stop, writer_done](std::exception_ptr) { detail::notify(writer_done); }));

  beast::flat_buffer buf;
  std::string why = "读循环结束";
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await ws->async_read(buf, kTuple);
    if (ec) {  // end of stream, read error, peer's close, limits exceeded
      why = disconnect_reason(ec);
      break;
    }
    if (!ws->got_text()) continue;
    auto data = buf.cdata();
    std::string refusal;
    auto frame = parse_engine_frame(std::string_view(static_cast<const char*>(data.data()), data.size()), &refusal);
    if (!frame) {
      if (!refusal.empty()) console_line("[bridge] 丢弃一帧(conn={}): {}", conn, refusal);
      continue;
    }

    if (auto* f = std::get_if<HelloFrame>(&*frame)) {
      std::optional<uint32_t> registered;
      {
        std::lock_guard g(b->engine_pid_lock);
        registered = b->engine_pid;
      }
      if (registered && f->pid != 0 && f->pid != *registered) {
        console_line("[bridge] hello pid={} 与登记 pid={} 不一致，拒绝连接(conn={})", f->pid, *registered, conn);
        why = "hello 的 pid 与登记的引擎不一致";
        // The bye must reach the engine before the connection is torn down.
        if (auto ack = own_tx.push_acked(frame_text(frame_bye("pid mismatch")))) {
          co_await ack->wait(Clock::now() + b->timings.bye_flush);
        }
        break;
      }
    } else if (auto* f = std::get_if<ReqFrame>(&*frame)) {
      asio::co_spawn(ex, answer_sidecar_request(b, std::move(f->cmd), std::move(f->p), f->id), report_task_failure);
    } else if (auto* f = std::get_if<RespFrame>(&*frame)) {
      b->pending_requests.complete(f->id, std::move(f->result));
    } else if (auto* f = std::get_if<IrespFrame>(&*frame)) {
      b->pending_invokes.complete(f->id, std::move(f->result));
    } else if (auto* f = std::get_if<PresqFrame>(&*frame)) {
      b->pending_scheme.complete(f->id, std::move(f->result));
    } else if (auto* f = std::get_if<EventFrame>(&*frame)) {
      if (f->channel == "pi:ready") b->hooks.on_engine_ready(generation);
      if (const char* t = std::getenv("DRAVIK_EVENT_TRACE"); t && std::string_view(t) == "1") {
        console_line("[bridge:event] →{} {}", trace_window(f->window), f->channel);
      }
      emit_to_ui(*b, std::move(f->window), f->channel, f->args);
    } else if (std::holds_alternative<QuitFrame>(*frame)) {
      console_line("[bridge] sidecar 请求退出");
      b->state->shutting_down.exchange(true);
      if (b->state->install_pending.load() || b->state->install_spawned.load()) {
        console_line("[bridge] 安装序列进行中,退出交给退出门闸(等安装器拉起)");
        // Stop reading but stay the active connection: the writer keeps sending until
        // the exit gate ends the process.
        co_return;
      }
      app_handle(*b).quit(0);
    }
  }

  console_line("[bridge] sidecar 断开(conn={}): {}", conn, why);
  stop->emit(asio::cancellation_type::terminal);
  co_await detail::wait_signal(writer_done, std::nullopt);

  uint64_t mine = conn;
  if (b->active_conn.compare_exchange_strong(mine, 0)) {
    {
      std::lock_guard g(b->writer_lock);
      b->writer.reset();
    }
    b->connected.set(false);
    b->pending_invokes.drain();
    b->pending_requests.drain();
    b->pending_scheme.drain();
  } else {
    console_line("[bridge] 旧连接(conn={})退出：新连接已接管，跳过共享状态清理", conn);
  }
  // What this connection's requests still wait for (page evaluations) ends with it.
  b->connection_work.end(conn);
  close_socket(*ws);
}

}  // namespace dravik
