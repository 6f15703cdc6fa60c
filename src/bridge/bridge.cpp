/*
 * Links the webviews, the shell and the engine connection. A call to the engine waits until the
 * link is up, takes an id, parks a oneshot sender under it in a pending map, queues a frame and
 * then awaits the answer or a deadline; requests and invokes follow this same path with separate
 * maps. Outgoing frames pass through one writer slot guarded by its lock. Events to the pages need
 * the application handle, which must be stored first because asking for it earlier is fatal. Work
 * tied to a connection is registered with its number, so that the connection's end can finish it.
 */
#include "bridge/bridge.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include <mirel/app.hpp>

#include "packs/runtime_dirs.hpp"
#include "core/shell_log.hpp"

extern char** environ;

namespace dravik {

namespace {

asio::awaitable<std::expected<json, std::string>> unknown_bridge_command(std::string cmd, json) {
  console_line("[handlers] 未覆盖 cmd: {}(SHIM-GAPS)", cmd);
  co_return std::unexpected(fmt::format("unknown bridge command: {}", cmd));
}

asio::awaitable<std::expected<json, std::string>> no_engine_launched() {
  co_return std::unexpected(std::string("无可用 ws_url（引擎从未成功启动）"));
}

asio::awaitable<std::expected<json, json>> kernel_not_ready(std::string op, json) {
  if (op == "dispatch") co_return std::unexpected(ipc_error("KernelNotReady", "内核未初始化（CLI-only 未启用？）"));
  co_return std::unexpected(ipc_error("KernelNotReady", "内核未初始化"));
}

// Blocks until the launcher exits, so it belongs on a worker thread. Waiting also reaps the child,
// which would otherwise stay behind as a zombie.
std::expected<void, std::string> xdg_open(const std::filesystem::path& p) {
  std::string target = p.string();
  char prog[] = "xdg-open";
  char* argv[] = {prog, target.data(), nullptr};
  pid_t pid;
  // posix_spawnp returns the error number itself and need not set errno, hence strerror(rc) here
  // but strerror(errno) after waitpid.
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (rc != 0) return std::unexpected(fmt::format("xdg-open 启动失败: {}", std::strerror(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait while the child still runs; only other errors end the loop.
    if (errno != EINTR) return std::unexpected(fmt::format("xdg-open 等待失败: {}", std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return std::unexpected(fmt::format("xdg-open 退出码 {}", WEXITSTATUS(status)));
  return std::unexpected(std::string("xdg-open 异常结束"));
}

// Fills each empty hook, because calling an empty std::function throws and the callers here invoke
// hooks without testing them. The ready default captures its own shared_ptr, so the state lives as
// long as the hook.
BridgeHooks with_defaults(BridgeHooks h, const std::shared_ptr<ShellState>& state) {
  if (!h.handle_bridge_command) h.handle_bridge_command = unknown_bridge_command;
  if (!h.restart_engine) h.restart_engine = no_engine_launched;
  if (!h.runtime_channel) h.runtime_channel = kernel_not_ready;
  if (!h.on_engine_ready) h.on_engine_ready = [state](uint64_t generation) { state->ready_generation.store(generation); };
  if (!h.start_heartbeat) h.start_heartbeat = [] {};
  if (!h.on_page_loaded) h.on_page_loaded = [](const std::string&) {};
  if (!h.pick_offline_pack_dir)
    h.pick_offline_pack_dir = []() -> std::optional<std::filesystem::path> { return std::nullopt; };
  if (!h.runtime_dir) h.runtime_dir = [] { return packs::runtime_dir(); };
  if (!h.open_path) h.open_path = xdg_open;
  return h;
}

}  // namespace

// Members initialize in declaration order, state first and hooks last, so with_defaults receives
// the member state and not the parameter s, which has been moved from by then.
Bridge::Bridge(std::string preload, BridgeTimings t, BridgeHooks h, std::shared_ptr<ShellState> s)
    : state(std::move(s)), preload_script(std::move(preload)), timings(t), hooks(with_defaults(std::move(h), state)) {}

Bridge& bridge_of(const std::shared_ptr<Bridge>& b) {
  if (!b) fatal("Bridge 未初始化");
  return *b;
}

bool set_app_handle(Bridge& b, mirel::App& app) { return b.app.set(&app); }

mirel::App& app_handle(Bridge& b) {
  auto* p = b.app.get();
  if (!p) fatal("AppHandle 未就绪");
  return **p;
}

void register_engine_pid(Bridge& b, uint32_t pid) {
  std::lock_guard g(b.engine_pid_lock);
  b.engine_pid = pid;
}

// Compares before clearing so that a late report about an old engine can't erase its successor:
// with 200 registered, clearing 100 returns false and keeps 200. An empty slot also returns false.
bool clear_engine_pid(Bridge& b, uint32_t pid) {
  std::lock_guard g(b.engine_pid_lock);
  if (b.engine_pid != pid) return false;
  b.engine_pid.reset();
  return true;
}

void engine_windows_add(Bridge& b, const std::string& label) {
  std::lock_guard g(b.engine_windows_lock);
  b.engine_windows.insert(label);
}

// Erase and test share one lock hold. If two threads remove the last two labels, only the second
// sees an empty set. Removing an unknown label from an empty set also returns true.
bool engine_windows_remove_is_empty(Bridge& b, const std::string& label) {
  std::lock_guard g(b.engine_windows_lock);
  b.engine_windows.erase(label);
  return b.engine_windows.empty();
}

void engine_windows_keep_main(Bridge& b) {
  std::lock_guard g(b.engine_windows_lock);
  std::erase_if(b.engine_windows, [](const std::string& l) { return l != "main"; });
}

bool tracked_window(Bridge& b, const std::string& label) {
  if (label == "main") return true;
  std::lock_guard g(b.engine_windows_lock);
  return b.engine_windows.contains(label);
}

// ---- sending side ------------------------------------------------------------------------

std::expected<void, std::string> send_frame(Bridge& b, const json& frame) {
  // The push happens under the lock, so frames enter the queue in the order callers get the lock
  // and the writer can't be swapped between the test and the push.
  std::lock_guard g(b.writer_lock);
  if (!b.writer) return std::unexpected(std::string("sidecar 未连接"));
  if (!b.writer->push(frame_text(frame))) return std::unexpected(std::string("sidecar 写通道关闭"));
  return {};
}

// Success is only a snapshot: the connection may drop before the caller sends, so send_frame's
// result still has to be checked.
asio::awaitable<std::expected<void, std::string>> wait_connected(Bridge& b, Clock::duration limit) {
  // The deadline is fixed once, so going round the loop after a flag change doesn't extend the
  // total wait.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto [value, version] = b.connected.get();
    if (value) co_return std::expected<void, std::string>{};
    // Passing the version read together with the value means a change that lands between get and
    // this wait still wakes it.
    if (!co_await b.connected.changed_since(version, deadline)) {
      co_return std::unexpected(std::string("sidecar 未连接(超时)"));
    }
  }
}

namespace {
// Removes a request's entry on every way out of request_sidecar.
struct PendingGuard {
  Bridge& b;
  uint64_t id;
  ~PendingGuard() { b.pending_requests.remove(id); }
};
}  // namespace

asio::awaitable<std::expected<json, std::string>> request_sidecar(Bridge& b, std::string cmd, json p) {
  if (auto w = co_await wait_connected(b, b.timings.request_connect); !w) co_return std::unexpected(w.error());
  const uint64_t id = b.req_seq.fetch_add(1);
  auto [tx, rx] = make_oneshot<std::expected<json, std::string>>();
  // Registered before the frame is sent; otherwise a fast answer could arrive while no entry
  // exists for its id.
  b.pending_requests.insert(id, std::move(tx));
  PendingGuard guard{b, id};
  if (auto s = send_frame(b, frame_req(id, cmd, std::move(p))); !s) co_return std::unexpected(s.error());
  // The reply clock starts only after the connection wait, so with the default timings a call can
  // take about 30 s + 60 s = 90 s.
  auto r = co_await rx.wait(Clock::now() + b.timings.request_reply);
  // A delivered value may itself be the engine's error, which is passed on unchanged. Timeout and
  // a closed channel share the text below.
  if (r.status == WaitStatus::Value) co_return std::move(*r.value);
  co_return std::unexpected(fmt::format("req {} 超时或断连", cmd));
}

// ---- events to the webviews -----------------------------------------------------------------

void emit_to_ui(Bridge& b, std::optional<std::string> window, std::string_view channel, const json& args) {
  mirel::App& app = app_handle(b);
  json payload{{"channel", channel}, {"args", args}};
  if (window) payload["target"] = std::move(*window);
  // Every local webview gets it; a page drops an event whose target names another window.
  app.emit(kUiEvent, payload);
}

void emit_to_ui_batch(Bridge& b, std::string_view channel, std::vector<json> args_list) {
  mirel::App& app = app_handle(b);
  std::vector<json> payloads;
  payloads.reserve(args_list.size());
  for (auto& args : args_list) payloads.push_back(json{{"channel", channel}, {"args", std::move(args)}});
  app.emit_batch(kUiEvent, std::move(payloads));
}

void forward_page_load(Bridge& b, const std::string& label, std::string_view url, bool finished) {
  if (!finished) return;
  // The hook runs before the frame and regardless of the engine: with no connection the frame is
  // dropped, but the page load is still noted.
  b.hooks.on_page_loaded(label);
  (void)send_frame(b, frame_wincb(label, "did-finish-load", json::array({json::object(), url})));
}

void forward_title_change(Bridge& b, const std::string& label, std::string_view title) {
  (void)send_frame(b, frame_wincb(label, "page-title-updated", json::array({json::object(), title})));
}

// ---- invokes -------------------------------------------------------------------------------

json ipc_error(std::string_view name, std::string_view message) { return json{{"name", name}, {"message", message}}; }

// Tries the channels the shell answers itself first, so they work without an engine; everything
// else becomes an "ipc" frame. Errors always leave as a {name, message} object, with plain text
// errors wrapped by ipc_error.
asio::awaitable<std::expected<json, json>> route_invoke(Bridge& b, std::string origin, std::string channel, json args) {
  constexpr std::string_view kRuntime = "runtime:";
  if (channel.starts_with(kRuntime)) {
    std::string op = channel.substr(kRuntime.size());
    // Only the listed operations reach the hook: "runtime:state" calls it with "state", while
    // "runtime:foo" is rejected here.
    if (op == "abort" || op == "state" || op == "observe" || op == "dispatch" || op == "resolveCli" ||
        op == "approvalResponse") {
      co_return co_await b.hooks.runtime_channel(std::move(op), std::move(args));
    }
    co_return std::unexpected(ipc_error("Error", fmt::format("unknown runtime channel: runtime:{}", op)));
  }
  // Handled before the connection wait, since a restart is most needed when no engine is
  // connected.
  if (channel == "pi:sidecarRestart") {
    auto r = co_await b.hooks.restart_engine();
    if (r) co_return std::move(*r);
    co_return std::unexpected(ipc_error("SidecarRestartError", r.error()));
  }

  if (auto w = co_await wait_connected(b, b.timings.invoke_connect); !w) {
    co_return std::unexpected(ipc_error("SidecarNotConnected", w.error()));
  }
  const uint64_t id = b.req_seq.fetch_add(1);
  auto [tx, rx] = make_oneshot<std::expected<json, json>>();
  b.pending_invokes.insert(id, std::move(tx));
  if (auto s = send_frame(b, frame_ipc(id, channel, std::move(args), origin)); !s) {
    b.pending_invokes.remove(id);
    co_return std::unexpected(ipc_error("Error", s.error()));
  }
  auto r = co_await rx.wait(Clock::now() + b.timings.invoke_reply);
  switch (r.status) {
    case WaitStatus::Value:
      co_return std::move(*r.value);
    case WaitStatus::Closed:
      co_return std::unexpected(ipc_error("Error", "桥通道已断开"));
    case WaitStatus::Timeout:
      break;
  }
  // Only the timeout path gets here. The entry has to go, or an invoke that is never answered
  // would stay in the map.
  b.pending_invokes.remove(id);
  co_return std::unexpected(ipc_error("TimeoutError", fmt::format("IPC 超时: {}", channel)));
}

uint64_t ConnectionScope::add(uint64_t conn, std::function<void()> on_end) {
  std::lock_guard g(m_);
  // Pre-increment makes the first id 1, which leaves 0 free to mean "not bound" for the bind and
  // unbind functions.
  uint64_t id = ++seq_;
  items_.emplace(id, std::make_pair(conn, std::move(on_end)));
  return id;
}

void ConnectionScope::remove(uint64_t id) {
  std::lock_guard g(m_);
  items_.erase(id);
}

void ConnectionScope::end(uint64_t conn) {
  std::vector<std::function<void()>> ends;
  {
    std::lock_guard g(m_);
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->second.first == conn) {
        ends.push_back(std::move(it->second.second));
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The callbacks were moved out under the lock and run after its release, so one that calls add
  // or remove doesn't deadlock on the non-recursive mutex.
  for (auto& f : ends) f();
}

uint64_t bind_to_connection(Bridge& b, uint64_t conn, std::function<void()> on_end) {
  if (conn == 0) return 0;
  // Added before the check below: checking first would let the connection end in between, leaving
  // an entry that its end had already missed.
  uint64_t id = b.connection_work.add(conn, on_end);
  // The connection's end clears active_conn before it ends its work: one that is gone
  // already has ended everything it will.
  if (b.active_conn.load() != conn) {
    b.connection_work.remove(id);
    on_end();
    return 0;
  }
  return id;
}

void unbind_from_connection(Bridge& b, uint64_t id) {
  if (id) b.connection_work.remove(id);
}

}  // namespace dravik
