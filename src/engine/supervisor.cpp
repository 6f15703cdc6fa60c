/*
 * Launches the engine process, watches it and launches it again when it fails to connect or dies.
 * Launches run one at a time, and each gets a new generation number; its watchdog and exit threads
 * compare that number with the current one and stand down once a newer launch exists. A separate
 * coroutine pings the connected engine and reports a freeze, but restarts nothing. Shutdown sets a
 * flag, wakes the waiting threads, lets a launch in progress finish and then joins them. The
 * bridge reaches all this through hooks that look up the supervisor at each call.
 */
#include "engine/supervisor.hpp"

#include "engine/tree_sweep.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <mirel/app.hpp>
#include <mirel/paths.hpp>

#include "core/shell_state.hpp"
#include "core/io_pool.hpp"
#include "core/shell_log.hpp"
#include "core/startup_env.hpp"
#include "common/utf8.hpp"
#include "packs/runtime_dirs.hpp"
#include "packs/runtime_lock.hpp"

namespace dravik {

namespace fs = std::filesystem;
namespace proc = rt::process;
using json = nlohmann::json;
using std::chrono::steady_clock;

namespace {

// For the log header only: arguments are not quoted, so one that contains a space looks like two.
std::string join_args(const std::vector<std::string>& a) {
  std::string out;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i) out += ' ';
    out += a[i];
  }
  return out;
}

constexpr std::string_view kJobFailedText = "本代引擎Job对象创建失败，已停止本次spawn；不启动无法保证后代回收的引擎";

}  // namespace

// fs::canonical resolves symbolic links and fails when the path does not exist.
// relative_hooks_path compares names one by one, so it needs both of its paths in this form.
std::expected<fs::path, std::string> plain_canonical_path(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::unexpected(proc::os_error_text(ec.value()));
  return c;
}

// Drops the leading names both paths share, adds one `..` for each name left in base, then appends
// the rest of target. From /a/b/c to /a/x/h.mjs, `/` and `a` are shared, two names are left in
// base, and the result is ../../x/h.mjs.
std::optional<fs::path> relative_hooks_path(const fs::path& base, const fs::path& target) {
  std::vector<fs::path> b(base.begin(), base.end()), t(target.begin(), target.end());
  // A trailing separator gives an empty last name; it is no component.
  if (!b.empty() && b.back().empty()) b.pop_back();
  if (!t.empty() && t.back().empty()) t.pop_back();
  if (b.empty()) return std::nullopt;
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common].native() == t[common].native()) ++common;
  // Two absolute paths share at least the root, so this is the case of an absolute path against a
  // relative one, or of an empty target.
  if (common == 0) return std::nullopt;
  fs::path out;
  for (size_t i = common; i < b.size(); ++i) out /= "..";
  for (size_t i = common; i < t.size(); ++i) out /= t[i];
  return out;
}

// ---------------------------------------------------------------------------------------

struct EngineSupervisor::Launch {
  // Owns the engine's process tree. The exit thread holds the Launch through a shared_ptr; when
  // the last holder lets go, the tree ends with it.
  proc::AgentProcess process;
  std::optional<packs::PackInUseLock> pack_lock;
  SidecarLog log;
  // Kept so that the exit handler can launch the next engine with the same address.
  std::string ws_url;
  uint64_t generation = 0;
  uint32_t pid = 0;
  std::string tree_marker;  // in the environment of every process of the engine's tree
};

EngineSupervisor::EngineSupervisor(std::shared_ptr<ShellState> state, std::shared_ptr<Bridge> b, EngineDeps deps)
    : state_(std::move(state)), b_(std::move(b)), deps_(std::move(deps)) {
  // Written by shutdown and never read back, so it stays readable: an exit thread that polls it
  // only after the write still wakes at once.
  stop_event_ = proc::unique_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Only these four callbacks have a default. The path callbacks are called unchecked and must be
  // set before a launch.
  if (!deps_.close_old_generation) deps_.close_old_generation = [] {};
  if (!deps_.emit_ui) deps_.emit_ui = [](std::string_view, const json&) {};
  if (!deps_.show_main) deps_.show_main = [] {};
  if (!deps_.show_job_alert) deps_.show_job_alert = [] {};
}

EngineSupervisor::~EngineSupervisor() { shutdown(); }

// Returns true when the full time has passed and false once shutdown has begun. The predicate is
// tested before the wait, so a stop set earlier returns at once, and a spurious wakeup does not
// shorten the sleep.
bool EngineSupervisor::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock g(stop_lock_);
  return !stop_cv_.wait_for(g, d, [&] { return stopping_; });
}

// The order matters. The flag comes first, so that no further launch gets past the check in
// spawn_sidecar. Taking launch_lock_ then waits out a launch already under way, which may still be
// starting threads, and only after that are the threads joined. A second call returns at once.
void EngineSupervisor::shutdown() {
  {
    std::lock_guard g(stop_lock_);
    if (stopping_) return;
    // Set under the lock that sleep_for waits with; otherwise the notify could fall between its
    // test and its wait and be lost.
    stopping_ = true;
  }
  state_->shutting_down = true;
  stop_cv_.notify_all();
  if (stop_event_) {
    uint64_t one = 1;
    (void)!::write(stop_event_.get(), &one, sizeof one);
  }
  { std::lock_guard wait_for_launch(launch_lock_); }
  {
    std::lock_guard g(current_lock_);
    current_.reset();
  }
  {
    std::lock_guard g(stdin_lock_);
    stdin_.reset();
  }
  threads_.join_all();
}

// The UI gets an argument list with one object that wraps the event: {"type":"engine_down"} goes
// out as [{"event":{"type":"engine_down"}}].
void EngineSupervisor::emit_pi_event(const json& ev) { deps_.emit_ui("pi:event", json::array({json{{"event", ev}}})); }

void EngineSupervisor::log_job_failure(std::string_view text) {
  console_err_line("[sidecar] {}(孤儿防护未生效)", text);
  shell_log(fmt::format("sidecar job: {}（孤儿防护未生效）", text));
}

// Step 3 of a launch: the engine of the latest successful launch must be gone first.
std::expected<void, std::string> EngineSupervisor::stop_previous() {
  // The record is taken out under the lock, so that the slow kill and wait below run without
  // holding it.
  std::optional<Recorded> rec;
  {
    std::lock_guard g(current_lock_);
    rec = std::move(current_);
    // Moving from an optional leaves it engaged. Without this reset, `fail` would find current_
    // occupied and not put the record back.
    current_.reset();
  }
  if (!rec || !rec->spawned) return {};
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    console_line("[sidecar] 旧代引擎未能确认退出，已中止本次启动: {}", text);
    // The engine may still run: keep its record so the next launch looks at it again.
    std::lock_guard g(current_lock_);
    if (!current_) current_ = std::move(rec);
    return std::unexpected(std::move(text));
  };
  auto ex = process_has_exited(rec->spawned->pidfd.get());
  if (!ex) return fail(ex.error());
  if (*ex) return {};
  console_line("[sidecar] R3: 检测到上一代引擎仍在运行(generation={})，先终止并确认退出", rec->generation);
  if (auto t = terminate_spawn(*rec->spawned, deps_.timings.terminate_wait); !t) return fail(t.error());
  // A successful kill request is not taken as proof; the pidfd is asked until it reports the exit.
  // With 50 checks and a 100 ms pause, for example, this gives up after about 5 s.
  for (uint32_t i = 0; i < deps_.timings.exit_confirm_checks; ++i) {
    auto e = process_has_exited(rec->spawned->pidfd.get());
    if (!e) return fail(e.error());
    if (*e) {
      console_line("[sidecar] R3: 上一代引擎已确认退出");
      return {};
    }
    std::this_thread::sleep_for(deps_.timings.exit_confirm_pause);
  }
  return fail("上一代引擎在 5s 内未确认退出，已中止本次启动（防新旧双引擎并存）；请重启应用");
}

std::expected<void, LaunchError> EngineSupervisor::spawn_sidecar(const std::string& ws_url, uint32_t attempt,
                                                                 std::optional<uint64_t> only_generation) {
  // Held for the whole launch, so two launches never overlap: a restart on request waits here
  // until a relaunch by the watchdog is through.
  std::lock_guard launch(launch_lock_);
  {
    std::lock_guard g(stop_lock_);
    if (stopping_) return std::unexpected(LaunchError{LaunchError::Kind::StoodDown, "shell is shutting down"});
  }
  // Automatic relaunches pass the generation they want to replace. If the exit handler of
  // generation 3 waits for the lock while a user restart creates generation 4, it finds 4 here and
  // stands down. The test must be inside the lock to be reliable.
  if (only_generation && state_->engine_generation.load() != *only_generation)
    return std::unexpected(LaunchError{LaunchError::Kind::StoodDown, "a newer engine generation has started"});
  // fetch_add returns the old count, so with 3 stored this launch becomes 4. The count rises
  // before the old engine is stopped, so that engine's exit handler sees itself replaced and does
  // not start a recovery.
  uint64_t generation = state_->engine_generation.fetch_add(1) + 1;
  {
    std::lock_guard g(url_lock_);
    // Stored before the launch is tried, so restart_engine can use the address even when this
    // launch fails.
    last_ws_url_ = ws_url;
  }
  return launch_locked(ws_url, attempt, generation);
}

std::expected<void, LaunchError> EngineSupervisor::launch_locked(const std::string& ws_url, uint32_t attempt,
                                                                 uint64_t generation) {
  auto failed = [](std::string text) {
    return std::unexpected(LaunchError{LaunchError::Kind::Failed, std::move(text)});
  };
  // Comes before everything else: if the old engine can't be shown to have ended, the launch stops
  // here and two engines don't run side by side.
  if (auto r = stop_previous(); !r) return failed(r.error());

  // Engine folder, entry and hooks.
  fs::path engine_dir;
  // When set, DRAVIK_DIR replaces the installed runtime as the engine folder. Its entry script is
  // checked further down, on the canonical path.
  if (auto d = mirel::paths::env_text("DRAVIK_DIR")) {
    engine_dir = *d;
  } else {
    auto app = deps_.app_runtime_dir();
    if (!app) return failed(app.error());
    engine_dir = *app / "dravik";
    std::error_code ec;
    if (!fs::exists(engine_dir / "dist" / "main" / "index.js", ec) || ec)
      return failed(fmt::format("运行时缺少 dravik sidecar 入口: {}", engine_dir.string()));
  }
  auto canon = plain_canonical_path(engine_dir);
  if (!canon) return failed(canon.error());
  fs::path entry = *canon / "dist" / "main" / "index.js";
  {
    std::error_code ec;
    if (!fs::exists(entry, ec) || ec)
      return failed(fmt::format("sidecar 入口不存在: {}(先在 e-dravik 跑 npm run build)", entry.string()));
  }
  auto hooks = deps_.hooks_path();
  if (!hooks) return failed(hooks.error());
  {
    std::error_code ec;
    if (!fs::exists(*hooks, ec) || ec) return failed(fmt::format("electron-shim hooks 不存在: {}", hooks->string()));
  }
  auto canon_hooks = plain_canonical_path(*hooks);
  if (!canon_hooks) return failed(canon_hooks.error());
  // The engine's working directory will be *canon, so the path is computed from there.
  auto rel = relative_hooks_path(*canon, *canon_hooks);
  if (!rel) return failed(fmt::format("无法换算 hooks 相对路径: {} → {}", hooks->string(), canon->string()));
  std::string rel_text = mirel::paths::lossy_utf8(rel->string());

  auto data = deps_.app_data_dir();
  if (!data) return failed(data.error());
  // The engine's output and records can hold the user's data: the folder is private.
  if (!mirel::paths::ensure_own_private_dir(*data))
    return failed(fmt::format("创建 sidecar 数据目录失败 {}: {}", data->string(), proc::os_error_text(errno)));
  // stop_previous dealt with an engine of this run; this one deals with an engine of an earlier
  // run. It must come before the spawn, because the new identity record overwrites sidecar.pid.
  reap_previous_sidecar(*data, deps_.timings.terminate_wait);

  bool prod = is_prod_data_mode();
  auto node = deps_.node_exe_path();
  if (!node) return failed(node.error());

  proc::SpawnRequest req;
  req.executable = node->string();
  // The hooks path and the entry script are both relative and resolve only because cwd is set to
  // the canonical engine folder.
  req.args = {"--optimize-for-size", "--import", rel_text, "dist/main/index.js"};
  // Added after the script name, so node hands them to the script instead of reading them as its
  // own options.
  for (auto& a : deps_.shell_args) req.args.push_back(a);
  req.cwd = canon->string();
  req.env = {{"DRAVIK_MIREL_SHELL", "1"},
             {"DRAVIK_DIR", canon->string()},
             {"DRAVIK_KELM_VERSION", std::string(kEngineShellVersion)}};
  // Child processes inherit the variable unless it is removed on the way, which lets the sweep in
  // on_sidecar_exit find leftovers of this launch.
  const std::string tree_marker = engine_tree_marker(generation);
  req.env.emplace_back(std::string(kEngineTreeVariable), tree_marker);
  req.env_remove = {"CODEBUDDY_SESSION_ID", "CLAUDE_SESSION_ID"};
  if (prod) {
    console_line("[sidecar] 生产数据模式(DRAVIK_KELM_DATA=prod):读写真实实例配置");
  } else {
    // Keeps both folders under the shell's own data directory. In production mode neither variable
    // is added.
    req.env.emplace_back("DRAVIK_USER_DATA_DIR", (*data / "data").string());
    req.env.emplace_back("PI_CODING_AGENT_DIR", (*data / "agent").string());
  }
  // The engine holds the app pack it runs from, so pruning after an update skips it.
  std::optional<packs::PackInUseLock> pack_lock;
  // Taken before the spawn, so the engine does not start from a pack that is still free to be
  // pruned. Failing to find the runtime directory is not fatal; the engine then runs without the
  // lock.
  if (auto app = deps_.app_runtime_dir()) pack_lock = packs::PackInUseLock::acquire(*app);

  auto spawned = proc::spawn_contained(req, deps_.timings.process);
  if (!spawned) {
    if (!spawned.error().is<rt::process_error::JobObject>())
      return failed(fmt::format("spawn sidecar 失败: {}", spawned.error().display()));
    // Fail closed: the layer never leaves an uncontained program running.
    log_job_failure(spawned.error().as<rt::process_error::JobObject>().message);
    shell_log("sidecar job 初始化失败：本次引擎未启动（孤儿防护 fail-closed）");
    // exchange returns the previous value, so the alert is shown once per supervisor however many
    // launches fail this way.
    if (!job_alert_shown_.exchange(true)) deps_.show_job_alert();
    return failed(std::string(kJobFailedText));
  }
  auto launch = std::make_shared<Launch>();
  launch->process = std::move(*spawned);
  launch->pack_lock = std::move(pack_lock);
  launch->ws_url = ws_url;
  launch->generation = generation;
  launch->tree_marker = tree_marker;
  const uint32_t pid = launch->process.pid();
  launch->pid = pid;
  // A second gate after a spawn that reported success: a program found outside its containment is
  // killed and the launch fails.
  if (!launch->process.contained()) {
    log_job_failure("IsProcessInJob 校验失败（进程不在 Job 内）");
    (void)proc::kill_and_wait(launch->process, deps_.timings.process.kill_wait);
    shell_log("sidecar job 初始化失败：本次引擎未启动（孤儿防护 fail-closed）");
    if (!job_alert_shown_.exchange(true)) deps_.show_job_alert();
    return failed(std::string(kJobFailedText));
  }
  shell_log("sidecar job: IsProcessInJob=1（本代引擎已挂入 Job，kill-on-close 生效）");

  // Identity record.
  std::optional<SpawnedSidecar> first;
  // Two identities are taken because each owns its own pidfd: `first` moves into the watchdog
  // thread, `second` stays in current_ for stop_previous. Either can be closed without affecting
  // the other.
  if (auto s = identity_of_spawned(launch->process.pidfd(), pid); !s) {
    append_cleanup_log(*data, s.error());
  } else {
    // A failed write does not stop the launch; it only means that a later run can't find this
    // engine by its record.
    if (auto w = write_identity_record(*data, s->identity); !w) append_cleanup_log(*data, w.error());
    first = std::move(*s);
  }
  {
    auto second = identity_of_spawned(launch->process.pidfd(), pid);
    std::lock_guard g(current_lock_);
    current_ = Recorded{second ? std::optional(std::move(*second)) : std::nullopt, generation};
  }
  register_engine_pid(*b_, pid);
  console_line("[sidecar] pid={}(attempt {}) node={} entry={}(cwd={})", pid, attempt, node->string(), entry.string(),
               canon->string());

  // First stdin line: the only way the bridge's credentials reach the engine.
  proc::unique_fd in = launch->process.take_stdin();
  // dump escapes a newline inside the value, so the engine can read exactly one line and have the
  // whole object.
  std::string first_line = json{{"dravikWs", ws_url}}.dump() + "\n";
  // Not a launch failure: an engine that did not get its address won't connect, and the watchdog
  // deals with that.
  if (auto ec = proc::write_all(in.get(), first_line); ec) {
    console_line("[sidecar] stdin 首帧写入失败: {}(sidecar 桥将回退/看门狗重拉)", proc::os_error_text(ec.value()));
  } else {
    {
      std::lock_guard g(stdin_lock_);
      // Kept open on purpose. Letting `in` go out of scope would close the pipe and give the
      // engine end-of-file on its standard input.
      stdin_ = std::move(in);
    }
    console_line("[sidecar] stdin 首帧已写入(桥凭据不经环境变量)");
  }

  // The watchers.
  start_watchdog(*data, ws_url, std::move(first), generation, attempt + 1);
  std::vector<std::string> headers{
      fmt::format("==== sidecar spawn pid={} ====", pid),
      fmt::format("shell={} node={} cwd={}", kEngineShellVersion, node->string(), canon->string()),
      fmt::format("cmd: node --optimize-for-size --import {} dist/main/index.js{}", rel_text,
                  deps_.shell_args.empty() ? std::string() : fmt::format(" (argv: {})", join_args(deps_.shell_args)))};
  launch->log = start_sidecar_log(threads_, *data / "sidecar.log", std::move(headers), deps_.timings.log);
  // release hands the descriptor to the pump, which closes it at the end of the stream. If the
  // thread can't start, nobody else owns it, hence the close below.
  int out_fd = launch->process.take_stdout().release();
  int err_fd = launch->process.take_stderr().release();
  if (!threads_.start("sidecar-out", [out_fd, log = launch->log] { pump_sidecar_stdout(out_fd, log); }))
    ::close(out_fd);
  if (!threads_.start("sidecar-err", [err_fd, log = launch->log] { pump_sidecar_stderr(err_fd, log); }))
    ::close(err_fd);
  // If the exit handler cannot start, dropping the launch ends the engine's tree.
  (void)threads_.start("sidecar-exit", [this, launch] { on_sidecar_exit(launch); });
  return {};
}

void EngineSupervisor::start_watchdog(fs::path data_dir, std::string ws_url, std::optional<SpawnedSidecar> spawned,
                                      uint64_t generation, uint32_t attempt) {
  // The lambda is not mutable, so its captures are const; the shared_ptr still lets the body move
  // the handle out and reset the optional.
  auto body = [this, data_dir = std::move(data_dir), ws_url = std::move(ws_url),
               spawned = std::make_shared<std::optional<SpawnedSidecar>>(std::move(spawned)), generation, attempt] {
    const auto& t = deps_.timings;
    for (uint32_t i = 0; i < t.watchdog_checks; ++i) {
      if (!sleep_for(t.watchdog_tick)) return;
      if (state_->engine_generation.load() != generation || state_->shutting_down.load()) return;
      // A launch that connected is done here, even when its connection has already
      // ended between two looks: its exit then belongs to the exit handler's recovery,
      // which reads the same generation mark.
      if (b_->connected.value() || b_->connected_generation.load() == generation) {
        if (*spawned) record_connected_identity(data_dir, **spawned, generation);
        return;
      }
    }
    console_line("[sidecar] 启动看门狗:15s 未连桥,核对并终止本次spawn进程");
    // Without a handle it can't be shown that the engine is gone, so neither the kill nor the
    // relaunch is tried.
    if (!*spawned) {
      append_cleanup_log(data_dir, "看门狗无可验证spawn句柄，未终止/重拉任何进程");
      return;
    }
    {
      // Moved into this block so that the pidfd is closed before the delay and the relaunch.
      SpawnedSidecar s = std::move(**spawned);
      spawned->reset();
      auto ex = proc::has_exited(s.pidfd.get());
      if (!ex) {
        append_cleanup_log(data_dir, fmt::format("查询本次spawn退出状态失败，跳过终止: {}", ex.error().display()));
        return;
      }
      // An engine that has already exited needs no kill but still gets the relaunch below, since
      // on_sidecar_exit does nothing for one that never connected. A failed kill ends the watchdog
      // without a relaunch.
      if (!*ex) {
        if (auto r = dravik::terminate_verified(s.identity, s.pidfd.get(), t.terminate_wait); !r) {
          append_cleanup_log(data_dir, r.error());
          return;
        }
      }
    }
    // `attempt` counts the launches of this chain, this one included. With a limit of 3, the
    // launches made with 0, 1 and 2 have watchdogs holding 1, 2 and 3; the first two relaunch and
    // the third gives up, so three launches are made in all.
    if (attempt < t.max_attempts) {
      if (!sleep_for(t.relaunch_delay)) return;
      if (state_->engine_generation.load() != generation || state_->shutting_down.load()) return;
      // The generation is passed on because a newer launch may start between the check above and
      // the launch lock. A StoodDown result is therefore expected and not logged. The new launch
      // starts its own watchdog, and this one ends.
      auto r = spawn_sidecar(ws_url, attempt, generation);
      if (!r && r.error().kind == LaunchError::Kind::Failed)
        console_line("[sidecar] 重 spawn 失败: {}", r.error().text);
      return;
    }
    console_line("[sidecar] 重拉上限({})已到,放弃自愈;主窗兜底显示便于排查", t.max_attempts);
    shell_log(fmt::format("sidecar: 启动看门狗重拉上限({})已到,放弃自愈", t.max_attempts));
    deps_.show_main();
  };
  (void)threads_.start("sidecar-watchdog", std::move(body));
}

// The engine as it runs once it has connected: a launcher that exec'd node keeps its
// pid and start time, but its executable is node's now. The record follows it.
void EngineSupervisor::record_connected_identity(const fs::path& data_dir, SpawnedSidecar& s, uint64_t generation) {
  auto live = read_process_identity(s.pidfd.get());
  if (!live || !proc::same_identity(*live, s.identity) || live->executable == s.identity.executable) return;
  console_line("[sidecar] 引擎已连接,按当前可执行文件重记身份: {} → {}", s.identity.executable, live->executable);
  s.identity.executable = live->executable;
  if (auto w = write_identity_record(data_dir, *live); !w) append_cleanup_log(data_dir, w.error());
  // current_ holds a separate copy of the identity; unless it is updated too, stop_previous would
  // compare with the old path. The generation test leaves a newer launch's record alone.
  std::lock_guard g(current_lock_);
  if (current_ && current_->generation == generation && current_->spawned)
    current_->spawned->identity.executable = live->executable;
}

void EngineSupervisor::on_sidecar_exit(std::shared_ptr<Launch> launch) {
  const auto& t = deps_.timings;
  const auto started = steady_clock::now();
  // Stays -1 when waiting fails or no status is known. An exit code is used as it is, and a signal
  // is reported the way shells do, so signal 9 gives 137.
  int code = -1;
  bool killed_for_shutdown = false;
  for (;;) {
    auto done = launch->process.step_wait();
    if (!done) break;
    if (*done) {
      const auto& st = launch->process.exit_status();
      if (st && st->code) code = *st->code;
      else if (st && st->signal) code = 128 + *st->signal;
      break;
    }
    // After a kill for shutdown, step_wait gets one more turn to collect the status; then the loop
    // ends even if the process is not reported as done.
    if (killed_for_shutdown) break;
    pollfd fds[2] = {{launch->process.wait_fd(), POLLIN, 0}, {stop_event_.get(), POLLIN, 0}};
    // The one-second limit makes the loop ask step_wait again even when neither descriptor
    // signals, so the exit does not depend on the wake-up alone.
    int n = ::poll(fds, 2, 1000);
    if (n > 0 && (fds[1].revents & POLLIN)) {
      (void)proc::kill_and_wait(launch->process, t.process.kill_wait);
      killed_for_shutdown = true;
    }
  }
  // Closing the job ends whatever the engine left running; then its pack is free.
  launch->process = proc::AgentProcess{};
  // A keeper that was killed itself ended nothing: what the engine left is found by its
  // mark and ended here.
  if (size_t n = sweep_engine_tree(launch->tree_marker, std::chrono::milliseconds(2000)); n > 0) {
    console_line("[sidecar] 引擎进程树残留 {} 个进程(Job 守护进程已不在),已终止", n);
    shell_log(fmt::format("sidecar job: 引擎进程树残留 {} 个进程(Job 守护进程已不在),已终止", n));
  }
  // Released only after the sweep, so the pack stays protected while a leftover process may still
  // run from it.
  launch->pack_lock.reset();

  const uint64_t gen = launch->generation;
  {
    // From here on a readiness of this generation (frames still queued from the dead
    // engine) is stale.
    std::lock_guard g(ready_lock_);
    // Exit handlers may finish out of order; max keeps a late generation 3 from lowering a mark
    // already set by 4. on_engine_ready reads the mark under the same lock.
    exited_generation_ = std::max(exited_generation_, gen);
  }
  if (gen == 0 || gen != state_->engine_generation.load()) {
    console_line("[sidecar] 旧代引擎已退出并清理本代Job，忽略迟到退出回调");
    return;
  }
  auto elapsed = steady_clock::now() - started;
  if (elapsed.count() < 0) elapsed = steady_clock::duration::zero();
  const auto uptime_secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  const uint64_t cur = state_->engine_generation.load();
  // connected_generation remembers which launch connected, not whether it still is, so the answer
  // holds even when the connection ended before the process did.
  const bool connected_before = cur != 0 && cur == b_->connected_generation.load();
  (void)clear_engine_pid(*b_, launch->pid);
  console_line("[sidecar] 进程退出 code={} uptime={}s connected_before={}", code, uptime_secs, connected_before);
  launch->log.send_line(fmt::format("---- sidecar exit {} code={} uptime={}s connected_before={}", launch->pid, code,
                                    uptime_secs, connected_before));
  // An engine that never connected is left to its watchdog. Recovering it here too would run two
  // relaunches for one failure.
  if (state_->shutting_down.load() || !connected_before) return;

  // Left set until on_engine_ready clears it and announces the recovery.
  engine_recovering_ = true;
  // A long run earns the full budget back, so only exits in quick succession use it up.
  if (elapsed >= t.long_uptime) respawn_attempts_ = 0;
  const uint32_t n = respawn_attempts_.load();
  // With a limit of 3, counts 0, 1 and 2 are reported as attempts 1, 2 and 3. At 3 the event
  // carries attempt 0 and autoRecovery false, and no relaunch follows.
  const bool budget = n < t.max_attempts;
  emit_pi_event(json{{"type", "engine_down"},
                     {"exitCode", code},
                     {"uptimeSecs", uptime_secs},
                     {"autoRecovery", budget},
                     {"attempt", budget ? n + 1 : 0},
                     {"maxAttempts", t.max_attempts},
                     {"reason", code == 0 ? "本机引擎进程已退出(退出码 0)" : "本机引擎进程意外退出"}});
  if (!budget) {
    console_line("[sidecar] 自动重拉上限({})已用尽,等待用户重启应用", t.max_attempts);
    shell_log(fmt::format("sidecar: 自动重拉上限({})已用尽,等待用户重启应用", t.max_attempts));
    return;
  }
  const uint32_t now_attempt = respawn_attempts_.fetch_add(1) + 1;
  emit_pi_event(json{
      {"type", "engine_recovering"},
      {"attempt", now_attempt},
      {"cooldownSecs", std::chrono::duration_cast<std::chrono::seconds>(t.cooldown_tick * t.cooldown_ticks).count()}});
  // Waits in the supervisor's own sleep, so shutdown ends the cooldown early instead of being held
  // up by it.
  for (uint32_t i = 0; i < t.cooldown_ticks; ++i) {
    if (!sleep_for(t.cooldown_tick) || state_->shutting_down.load()) return;
  }
  // A newer launch (a restart on request) took over meanwhile: it is the engine now.
  if (state_->engine_generation.load() != gen) return;
  deps_.close_old_generation();
  // Attempt 0 begins a fresh watchdog chain; the limit on recoveries is counted separately in
  // respawn_attempts_.
  auto r = spawn_sidecar(launch->ws_url, 0, gen);
  if (!r && r.error().kind == LaunchError::Kind::Failed) {
    console_line("[sidecar] engine-down 自动重拉失败: {}", r.error().text);
    shell_log(fmt::format("sidecar: engine-down 自动重拉失败: {}", r.error().text));
    // A launch that failed has started no watchdog, so nothing will try again and the UI is told
    // that automatic recovery is over. Standing down sends nothing, because a newer launch or the
    // shutdown has taken over.
    emit_pi_event(json{
        {"type", "engine_down"}, {"exitCode", code}, {"autoRecovery", false}, {"reason", "自动恢复失败,请重启应用"}});
  }
}

void EngineSupervisor::on_engine_ready(uint64_t generation) {
  std::lock_guard g(ready_lock_);
  // Both tests are needed. If generation 5 has died and nothing has replaced it, the count is
  // still 5, and only exited_generation_ reveals that its late readiness is stale.
  if (generation != state_->engine_generation.load() || generation <= exited_generation_) {
    console_line("[sidecar] 忽略已退出或已被替换的一代引擎的就绪(generation={})", generation);
    return;
  }
  state_->ready_generation = generation;
  // exchange clears the flag and reads it in one step, so one recovery is announced once, and an
  // ordinary first start is not announced at all.
  if (!engine_recovering_.exchange(false)) return;
  console_line("[sidecar] 引擎业务就绪,广播 engine_recovered");
  emit_pi_event(json{{"type", "engine_recovered"}, {"respawnsUsed", respawn_attempts_.load()}});
}

// Blocks for the whole launch, including the wait for another launch and for the old engine's end,
// so it does not belong on an I/O thread.
std::expected<json, std::string> EngineSupervisor::restart_engine() {
  deps_.close_old_generation();
  std::string url;
  {
    std::lock_guard g(url_lock_);
    if (last_ws_url_) url = *last_ws_url_;
  }
  if (url.empty()) return std::unexpected(std::string("无可用 ws_url（引擎从未成功启动）"));
  // No generation is passed, so a requested restart goes ahead whichever engine is current.
  auto r = spawn_sidecar(url, 0);
  if (!r) {
    console_line("[heartbeat] 用户请求重启引擎失败: {}", r.error().text);
    return std::unexpected(r.error().text);
  }
  console_line("[heartbeat] 用户请求重启引擎：已重拉");
  return json{{"ok", true}};
}

namespace {
json frozen_event(uint32_t pid) {
  return json{{"type", "sidecar_frozen"}, {"pid", pid}, {"reason", "后台服务 >10s 无响应"}};
}
json unfrozen_event() { return json{{"type", "sidecar_unfrozen"}}; }
// A system clock set before 1970 gives a negative count, which is sent as 0.
json ping_params(int64_t at) { return json{{"at", at < 0 ? 0 : at}}; }
}  // namespace

// Runs the dump script that lies beside the hooks file, passing the frozen pid and an output path.
// This is best effort: a missing piece ends it early, and the caller sends the freeze event
// regardless.
void EngineSupervisor::start_freeze_dump(uint32_t pid) {
  const auto& t = deps_.timings;
  auto node = deps_.node_exe_path();
  if (!node) return console_line("[heartbeat] 找不到 node，跳过采栈: {}", node.error());
  auto hooks = deps_.hooks_path();
  if (!hooks) return console_line("[heartbeat] 找不到 electron-shim 目录，跳过采栈: {}", hooks.error());
  if (!hooks->has_parent_path()) return;
  fs::path script = hooks->parent_path() / "freeze-dump.mjs";
  std::error_code ec;
  if (!fs::exists(script, ec) || ec)
    return console_line("[heartbeat] freeze-dump.mjs 不存在({})，跳过采栈", script.string());
  auto data = deps_.app_data_dir();
  if (!data) return;
  fs::path diag = *data / "diagnostics";
  (void)mirel::paths::ensure_own_private_dir(diag);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The millisecond time in the name gives separate freezes separate files.
  fs::path out = diag / fmt::format("freeze-{}.txt", ms);
  console_line("[heartbeat] 采栈: pid={} → {}", pid, out.string());
  proc::SpawnRequest req;
  req.executable = node->string();
  req.args = {script.string(), std::to_string(pid), out.string()};
  // Not waited for: the process layer reaps it once it ends.
  (void)proc::spawn_raw(req, t.process);
}

asio::awaitable<void> EngineSupervisor::heartbeat_task() {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto& t = deps_.timings;
  auto ex = co_await asio::this_coro::executor;
  auto last_answer = steady_clock::now();
  bool frozen = false;
  asio::steady_timer tick(ex);
  for (;;) {
    tick.expires_after(t.heartbeat_interval);
    co_await tick.async_wait(asio::use_awaitable);
    if (state_->shutting_down.load()) co_return;
    if (!b_->connected.value()) {
      // Time without a connection is not silence. Moving last_answer along gives a newly connected
      // engine the full freeze_after before it can be called frozen.
      last_answer = steady_clock::now();
      frozen = false;
      continue;
    }
    auto at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    asio::steady_timer deadline(ex);
    deadline.expires_after(t.heartbeat_deadline);
    // The first of the two to finish cancels the other: index 0 is the ping's result, index 1 the
    // deadline. A ping that comes back with an error counts as unanswered, like a timeout.
    auto r = co_await (request_sidecar(*b_, std::string("sidecar.ping"), ping_params(at)) ||
                       deadline.async_wait(asio::use_awaitable));
    bool answered = r.index() == 0 && std::get<0>(r).has_value();
    if (answered) {
      last_answer = steady_clock::now();
      if (frozen) {
        frozen = false;
        console_line(std::string_view("[heartbeat] sidecar 恢复应答，撤冻结横幅"));
        emit_pi_event(unfrozen_event());
      }
      continue;
    }
    // Silence is measured from the last answer, not in missed pings. With an interval of 3 s, a
    // deadline of 2 s and a limit of 10 s, the misses end about 5 s and 10 s after it, and the
    // second reports the freeze. The test of `frozen` limits this to one dump and one event per
    // freeze.
    if (frozen || steady_clock::now() - last_answer < t.freeze_after) continue;
    frozen = true;
    console_line(std::string_view("[heartbeat] sidecar >10s 无应答：判定主线程冻结，采栈 + 推横幅"));
    uint32_t pid = 0;
    {
      std::lock_guard g(b_->engine_pid_lock);
      // Zero stands for no known pid: the dump is skipped, but the event still goes out.
      pid = b_->engine_pid.value_or(0);
    }
    if (pid != 0) start_freeze_dump(pid);
    emit_pi_event(frozen_event(pid));
  }
}

// The callbacks that use the bridge copy its shared_ptr, so it lives at least as long as they do.
EngineDeps default_engine_deps(std::shared_ptr<Bridge> b, std::vector<std::string> shell_args) {
  EngineDeps d;
  d.app_data_dir = [] { return packs::app_data_dir(); };
  d.app_runtime_dir = [] { return packs::app_runtime_dir(); };
  d.hooks_path = [] { return packs::hooks_path(); };
  d.node_exe_path = [] { return packs::node_exe_path(); };
  d.close_old_generation = [b] {
    engine_windows_keep_main(*b);
    b->main_adopted = false;
  };
  d.emit_ui = [b](std::string_view channel, const json& args) { emit_to_ui(*b, std::nullopt, channel, args); };
  d.show_main = [b] {
    mirel::App& app = app_handle(*b);
    // show_main is called on the watchdog thread; the window work is posted to the app instead of
    // being done there.
    app.post([&app] {
      if (app.has_window("main")) (void)app.show("main");
    });
  };
  d.show_job_alert = [] {
    console_err_line(
        "[sidecar] 进程回收保护（Job "
        "Object）初始化失败，本次引擎已停止启动。请重启应用重试；若持续出现，请「打开日志」反馈 shell.log。");
  };
  d.shell_args = std::move(shell_args);
  return d;
}

}  // namespace dravik

namespace dravik {

namespace {
// The shared_ptr is a by-value parameter and so lives in the coroutine frame, which keeps the
// supervisor alive while the heartbeat runs.
asio::awaitable<void> run_heartbeat(std::shared_ptr<EngineSupervisor> s) { co_await s->heartbeat_task(); }
}  // namespace

// Returns a copy of the shared_ptr, so the caller keeps the supervisor alive while using it, or
// null while the slot is empty.
std::shared_ptr<EngineSupervisor> EngineSupervisorSlot::get() const {
  const auto* s = slot_.get();
  return s ? *s : nullptr;
}

// The hooks capture the slot and not a supervisor, so they can be installed before one exists. The
// pool is captured by reference and must outlive them.
void fill_engine_hooks(BridgeHooks& hooks, std::shared_ptr<const EngineSupervisorSlot> slot,
                       std::shared_ptr<ShellState> state, IoPool& pool) {
  hooks.restart_engine = [slot, &pool]() -> asio::awaitable<std::expected<json, std::string>> {
    auto s = slot->get();
    if (!s) co_return std::unexpected(std::string("无可用 ws_url（引擎从未成功启动）"));
    // The job holds a plain pointer; the named `s` keeps the supervisor alive across the
    // co_await. g++ 12 destroys a temporary of a co_await expression twice, so a lambda
    // there that owned a copy of `s` would drop one reference too many: the supervisor
    // would be destroyed under its owner as the first restart ends (ending the engine it
    // had just launched and the shell's supervision with it).
    EngineSupervisor* sup = s.get();
    auto r = co_await run_blocking(pool.blocking_pool(), [sup] { return sup->restart_engine(); });
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(*r);
  };
  hooks.on_engine_ready = [slot, state](uint64_t generation) {
    // Without a supervisor there is no exit mark to compare with and no recovery to announce, so
    // the generation is stored directly.
    if (auto s = slot->get()) s->on_engine_ready(generation);
    else state->ready_generation.store(generation);
  };
  hooks.start_heartbeat = [slot, &pool] {
    if (auto s = slot->get()) pool.spawn(run_heartbeat(s));
  };
}

}  // namespace dravik
