// The bridge: the shared state of the link between the shell and the engine, the
// shell's sending side (frames, requests), events to the webviews and the routing of
// the webviews' invokes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bridge/bridge_frames.hpp"
#include "core/sync.hpp"
#include "core/shell_state.hpp"

namespace mirel {
class App;
}

namespace dravik {

using json = nlohmann::json;
using namespace std::chrono_literals;

// ---- timings --------------------------------------------------------------------------

struct BridgeTimings {
  Clock::duration request_connect = 30s;   // request_sidecar: wait for an engine
  Clock::duration request_reply = 60s;     // request_sidecar: wait for its "resp"
  Clock::duration invoke_connect = 45s;    // ipc_invoke: wait for an engine
  Clock::duration invoke_reply = 600s;     // ipc_invoke: wait for its "iresp"
  Clock::duration scheme_connect = 45s;    // scheme proxy: wait for an engine
  Clock::duration scheme_reply = 120s;     // scheme proxy: wait for its "presq"
  Clock::duration handshake = 10s;         // reading the upgrade request and writing the answer
  Clock::duration accept_backoff = 100ms;  // pause after a failed accept
  Clock::duration bye_flush = 2s;          // bound for a "bye" (and close frame) to leave
};

// ---- hooks the other modules fill ----------------------------------------------------

using BridgeCommandFn = std::function<asio::awaitable<std::expected<json, std::string>>(std::string cmd, json p)>;
using RestartEngineFn = std::function<asio::awaitable<std::expected<json, std::string>>()>;
// The kernel host's runtime channels: op is the text after "runtime:" (dispatch,
// abort, state, observe, resolveCli, approvalResponse); args the invoke's list.
using RuntimeChannelFn = std::function<asio::awaitable<std::expected<json, json>>(std::string op, json args)>;

struct BridgeHooks {
  // The native dispatcher of the engine's requests. Each request runs as a task of its
  // own on the bridge's event thread: it must not block (blocking work through
  // run_blocking, GTK work through on_main). Default: every method is unknown.
  BridgeCommandFn handle_bridge_command;
  // pi:sidecarRestart. Default: no engine was ever launched.
  RestartEngineFn restart_engine;
  // runtime:* channels. Default: KernelNotReady.
  RuntimeChannelFn runtime_channel;
  // The engine's "pi:ready" event, before it reaches the webviews, with the engine
  // generation its connection was accepted in. Default: records it in the state's
  // ready_generation.
  std::function<void(uint64_t generation)> on_engine_ready;
  // Started once per process, when the first connection becomes active. Default: none.
  std::function<void()> start_heartbeat;
  // A finished page load of a window carrying the page hooks (crash marks). Default: none.
  std::function<void(const std::string& label)> on_page_loaded;
  // The offline pack folder dialog; runs on the blocking pool. Default: nothing chosen.
  std::function<std::optional<std::filesystem::path>()> pick_offline_pack_dir;
  // The runtime directory. Default: runtime_dir().
  std::function<std::expected<std::filesystem::path, std::string>()> runtime_dir;
  // Opens a folder with the desktop's default handler and reports the launcher's
  // outcome; runs on the blocking pool. Default: xdg-open.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_path;
};

// ---- what a connection's requests leave waiting -------------------------------------

// Work started for one engine connection (an evaluation waiting on a page) registers how
// to end it; when that connection ends, each registered end runs once.
class ConnectionScope {
 public:
  uint64_t add(uint64_t conn, std::function<void()> on_end);
  void remove(uint64_t id);
  // Removes every entry of conn and runs their ends (outside the lock).
  void end(uint64_t conn);

 private:
  std::mutex m_;
  uint64_t seq_ = 0;
  std::map<uint64_t, std::pair<uint64_t, std::function<void()>>> items_;
};

// ---- the bridge ------------------------------------------------------------------------

struct Bridge {
  // state: the shell's state the link reads and writes (generations, shutdown, installer
  // flags); main hands in the process's, a bridge made without one has its own.
  explicit Bridge(std::string preload, BridgeTimings t = {}, BridgeHooks h = {},
                  std::shared_ptr<ShellState> state = std::make_shared<ShellState>());

  const std::shared_ptr<ShellState> state;

  WatchFlag connected;               // an engine connection is active
  const std::string preload_script;  // the renderer preload script

  std::mutex writer_lock;                    // guards writer only
  std::optional<FrameQueue::Sender> writer;  // outgoing queue of the active connection

  PendingMap<std::expected<json, std::string>> pending_requests;
  PendingMap<std::expected<json, json>> pending_invokes;
  PendingMap<std::expected<json, std::string>> pending_scheme;

  OnceSlot<mirel::App*> app;  // the application handle

  std::mutex engine_windows_lock;
  std::set<std::string> engine_windows;  // window labels that belong to the engine

  std::atomic<uint64_t> active_conn{0};  // number of the active connection, 0 for none

  std::mutex engine_pid_lock;
  std::optional<uint32_t> engine_pid;  // the engine the supervisor launched last

  std::atomic<bool> main_adopted{false};

  ConnectionScope connection_work;  // ended with each connection

  // Connection numbers of the bridge's log lines ("conn="); rejected connections use
  // numbers too.
  std::atomic<uint64_t> conn_seq{1};
  // Ids of the shell's "req" and "ipc" frames; 0 is never handed out.
  std::atomic<uint64_t> req_seq{1};
  // Ids of the shell's "preq" frames, counted apart.
  std::atomic<uint64_t> scheme_seq{1};
  // The state's engine generation at the moment the last connection became active.
  std::atomic<uint64_t> connected_generation{0};
  // Set by the first active connection; starts the heartbeat once.
  std::atomic<bool> heartbeat_started{false};

  const BridgeTimings timings;
  const BridgeHooks hooks;
};

// The bridge behind a handle; fatal "Bridge 未初始化" when there is none.
Bridge& bridge_of(const std::shared_ptr<Bridge>& b);

// Stores the application handle; a second handle is dropped (false).
bool set_app_handle(Bridge& b, mirel::App& app);
// Fatal "AppHandle 未就绪" while the slot is empty.
mirel::App& app_handle(Bridge& b);

// The engine supervisor's registration of the engine it launched.
void register_engine_pid(Bridge& b, uint32_t pid);
// Empties the slot when it still names pid; true when it did.
bool clear_engine_pid(Bridge& b, uint32_t pid);

// The engine's windows (each call takes the set's lock once).
void engine_windows_add(Bridge& b, const std::string& label);
// Removes the label; true when the set is empty afterwards.
bool engine_windows_remove_is_empty(Bridge& b, const std::string& label);
// Keeps only "main" (engine restart).
void engine_windows_keep_main(Bridge& b);
// "main" and every label of the set pass.
bool tracked_window(Bridge& b, const std::string& label);

// Ties on_end to engine connection conn (0: none, never ended here). When that connection
// has already ended, on_end runs at once. The id is for unbind_from_connection.
uint64_t bind_to_connection(Bridge& b, uint64_t conn, std::function<void()> on_end);
void unbind_from_connection(Bridge& b, uint64_t id);

// ---- sending side ------------------------------------------------------------------------

// Queues one frame for the active connection without waiting. Errors:
// "sidecar 未连接", "sidecar 写通道关闭".
std::expected<void, std::string> send_frame(Bridge& b, const json& frame);

// Waits up to `limit` for an active connection. Errors: "sidecar 未连接(超时)".
asio::awaitable<std::expected<void, std::string>> wait_connected(Bridge& b, Clock::duration limit);

// A request to the engine: waits for a connection, then for the "resp" with its id.
// Error texts: the wait's, the send's, "req {cmd} 超时或断连".
asio::awaitable<std::expected<json, std::string>> request_sidecar(Bridge& b, std::string cmd, json p);

// ---- events to the webviews -----------------------------------------------------------------

inline constexpr std::string_view kUiEvent = "dravik://event";

// Emits "dravik://event" {args, channel, target?} to every local webview.
void emit_to_ui(Bridge& b, std::optional<std::string> window, std::string_view channel, const json& args);
// Several events of one channel, each with its args, delivered in order and in one
// evaluation per page.
void emit_to_ui_batch(Bridge& b, std::string_view channel, std::vector<json> args_list);

// The page hooks of the main window and the engine's windows.
void forward_page_load(Bridge& b, const std::string& label, std::string_view url, bool finished);
void forward_title_change(Bridge& b, const std::string& label, std::string_view title);

// ---- invokes -------------------------------------------------------------------------------

// {name, message}
json ipc_error(std::string_view name, std::string_view message);

// Routes one ipc_invoke: runtime channels, the engine restart, or an "ipc" frame.
asio::awaitable<std::expected<json, json>> route_invoke(Bridge& b, std::string origin, std::string channel, json args);

}  // namespace dravik
