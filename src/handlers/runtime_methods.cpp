// runtime.checkUpdate, runtime.performUpdate, runtime.restart, release.install.
#include <mirel/app.hpp>

#include "core/shell_state.hpp"
#include "core/shell_log.hpp"
#include "handlers/dispatch.hpp"
#include "handlers/exit_chain.hpp"
#include "handlers/params.hpp"
#include "handlers/runtime_methods.hpp"
#include "packs/runtime_dirs.hpp"
#include "packs/runtime_pointer.hpp"
#include "packs/runtime_progress.hpp"
#include "update/runtime_hotupdate.hpp"
#include "update/update_check.hpp"
#include "update/update_install.hpp"

namespace dravik::handlers {

namespace {

constexpr std::string_view kShellVersion = DRAVIK_VERSION;  // the build's project version

// Falls back to the built-in version when the key is missing or not a string; an empty string
// counts as given and is passed on.
std::string default_shell_version(const json& p) {
  return text_param(p, "shellVersion").value_or(std::string(kShellVersion));
}

// The request's channel wins over the environment variable, even when it is an empty string;
// neither being set leaves the choice to the caller.
std::optional<std::string> update_channel_or_env(HandlerContext& c, const json& p) {
  if (auto ch = text_param(p, "channel")) return ch;
  return ctx_env(c, "DRAVIK_UPDATE_CHANNEL");
}

std::string default_update_channel(HandlerContext& c, const json& p) {
  return update_channel_or_env(c, p).value_or("stable");
}

asio::thread_pool& blocking(HandlerContext& c) { return pool_of(c).blocking_pool(); }

// Progress goes out as a callback frame under the id "app", not as part of the reply. The send
// result is dropped, so a lost frame does not stop the update; without a bridge nothing is sent.
void emit_runtime_update_progress(const std::shared_ptr<Bridge>& b, const packs::RuntimeProgress& p) {
  if (!b) return;
  (void)send_frame(*b, json{{"t", "cb"},
                            {"id", "app"},
                            {"event", "runtime-update-progress"},
                            {"args", json::array({packs::progress_json(p)})}});
}

asio::awaitable<void> restart_after_delay(std::shared_ptr<HandlerContext> c) {
  // The pause gives the reply to runtime.restart time to reach the engine before the process goes
  // away.
  co_await sleep_for(c->timings.restart_delay);
  // Without a restart service the shell just quits with code 0.
  if (c->services.restart_application) c->services.restart_application();
  else app_of(*c).quit(0);
}

// Half a second after the installer started, the shell quits through the graceful exit.
asio::awaitable<void> quit_after_installer_launch(std::shared_ptr<HandlerContext> c) {
  co_await sleep_for(c->timings.restart_delay);
  request_graceful_exit(c);
}

}  // namespace

void add_runtime_methods(MethodTable& t) {
  t.add("runtime.checkUpdate", [](std::shared_ptr<HandlerContext> c, json p) -> asio::awaitable<Outcome> {
    std::string version = default_shell_version(p);
    std::string channel = default_update_channel(*c, p);
    (void)app_of(*c);
    // A copy of the service, kept in the coroutine's frame. The job may capture it and the strings
    // by reference because the frame stays alive until the awaited job has finished.
    auto check = c->services.check_update;
    auto job =
        co_await run_blocking(blocking(*c), [&check, &channel, &version]() -> std::expected<UpdateCheck, std::string> {
          if (!check) return std::unexpected(std::string("运行时更新检查未就绪"));
          return check(channel, version);
        });
    // Two layers of failure: the outer one means that the job itself could not run or broke off,
    // the inner one that the check ran and failed.
    if (!job) co_return std::unexpected(fmt::format("checkUpdate 线程异常: {}", job.error()));
    // A failed check is no error for the engine: the reply is a plain track of "shell", with no
    // version fields.
    if (!*job) {
      console_line("[handlers] runtime.checkUpdate 轨一链路失败，回退 track=shell: {}", job->error());
      co_return reply_object("track", "shell");
    }
    const UpdateCheck& r = **job;
    json out = reply_object("track", r.track);
    // Empty fields are left out, so the engine sees a missing key and not an empty string.
    if (!r.version.empty()) out["version"] = r.version;
    if (!r.build_id.empty()) out["buildId"] = r.build_id;
    if (!r.min_shell_version.empty()) out["minShellVersion"] = r.min_shell_version;
    auto dir = ctx_runtime_dir(*c);
    if (!dir) co_return std::unexpected(dir.error());
    // A service set in the context takes precedence over the function from packs; both have the
    // same signature, so the code below does not care which one it got.
    auto take = c->services.take_rollback_notice
                    ? c->services.take_rollback_notice
                    : std::function<std::optional<json>(const std::filesystem::path&)>(packs::take_rollback_notice);
    // Reached only after a successful check and with a known runtime folder. On the earlier
    // returns the notice is not taken and stays for a later check.
    if (auto notice = take(*dir)) {
      const json* rb = param(*notice, "rolledBack");
      // The notice's existence already speaks for a rollback, so a missing or non-boolean value
      // counts as true; only an explicit JSON false says otherwise.
      out["rolledBack"] = rb && rb->is_boolean() ? rb->get<bool>() : true;
      const json* from = param(*notice, "fromVersion");
      // Copied with whatever JSON type it has; a missing key becomes null.
      out["fromVersion"] = from ? *from : json(nullptr);
    }
    co_return out;
  });

  t.add("runtime.performUpdate", [](std::shared_ptr<HandlerContext> c, json p) -> asio::awaitable<Outcome> {
    std::string version = default_shell_version(p);
    std::string channel = default_update_channel(*c, p);
    (void)app_of(*c);
    auto perform = c->services.perform_update;
    auto b = c->bridge;
    auto job = co_await run_blocking(
        blocking(*c), [&perform, &channel, &version, &b]() -> std::expected<UpdateApply, std::string> {
          if (!perform) return std::unexpected(std::string("运行时热更新未就绪"));
          // The sink is called while perform runs on the pool thread. It holds its own reference
          // to the bridge, so it does not depend on this coroutine's variables.
          return perform(channel, version,
                         [b](const packs::RuntimeProgress& pr) { emit_runtime_update_progress(b, pr); });
        });
    if (!job) co_return std::unexpected(fmt::format("performUpdate 线程异常: {}", job.error()));
    // Unlike the check, a failed update is an error reply carrying the updater's text.
    if (!*job) co_return std::unexpected(job->error());
    const UpdateApply& r = **job;
    json out = reply_object("ok", r.ok, "buildId", r.build_id);
    out["version"] = r.version;
    // The key is present only when a rollback took place; its absence means false.
    if (r.rolled_back) out["rolledBack"] = true;
    co_return out;
  });

  // Restarts only into the build the engine names: the id it sends must equal the one the runtime
  // folder currently points to.
  t.add("runtime.restart", [](std::shared_ptr<HandlerContext> c, json p) -> asio::awaitable<Outcome> {
    std::string build = text_or(p, "buildId");
    (void)app_of(*c);
    auto dir = ctx_runtime_dir(*c);
    if (!dir) co_return std::unexpected(dir.error());
    auto current_fn = c->services.current_build_id
                          ? c->services.current_build_id
                          : std::function<std::string(const std::filesystem::path&)>(packs::current_build_id);
    // Reading the pointer file is a short blocking read.
    auto current = co_await run_blocking(blocking(*c), [&current_fn, &dir] { return current_fn(*dir); });
    // An empty id, a failed read and a mismatch get the same refusal. If the engine sends "b7"
    // while the pointer already names "b8", it has to check for updates again.
    if (build.empty() || !current || build != *current)
      co_return std::unexpected(std::string("待应用构建与当前运行时清单不一致，请重新检查更新"));
    // Set before the delayed restart is scheduled, so code that reads the flag during the delay
    // already sees the shutdown.
    c->state->shutting_down.store(true);
    HandlerContext& ctx = *c;
    // Detached, because waiting for the restart here would keep the reply below from being sent.
    spawn_detached(ctx, restart_after_delay(c));
    co_return reply_object("ok", true, "buildId", build);
  });

  t.add("release.install", [](std::shared_ptr<HandlerContext> c, json p) -> asio::awaitable<Outcome> {
    auto path = text_param(p, "path");
    if (!path) co_return std::unexpected(std::string("缺少更新包路径"));
    // An installer here is a regular executable file (the launch checks the file it runs
    // once more, on its own descriptor).
    if (!update::is_executable_file(*path)) co_return std::unexpected(std::string("更新安装包不存在或格式无效"));
    const json* force_v = param(p, "forceRunAfter");
    // On unless the value is JSON false; the string "false" or the number 0 still leaves it on.
    bool force = force_v && force_v->is_boolean() ? force_v->get<bool>() : true;
    auto launch = c->services.launch_installer;
    auto job = co_await run_blocking(blocking(*c), [&launch, &path, &force]() -> std::expected<void, std::string> {
      if (!launch) return std::unexpected(std::string("安装器启动未就绪"));
      return launch(*path, force);
    });
    if (!job) co_return std::unexpected(fmt::format("安装交接任务失败: {}", job.error()));
    if (!*job) co_return std::unexpected(job->error());
    // This confirms only that the launch succeeded. The shell's own quit comes separately, through
    // the callback that use_update_services gives to the hand-off.
    co_return reply_object("ok", true);
  });
}

}  // namespace dravik::handlers

namespace dravik::handlers {

// Fills the three services that the methods above copy and call. Until this has run they are empty
// and those methods report them as not ready.
void use_update_services(const std::shared_ptr<HandlerContext>& ctx) {
  HandlerServices& s = ctx->services;
  s.check_update = [](const std::string& channel,
                      const std::string& version) -> std::expected<UpdateCheck, std::string> {
    auto r = update::check_update(channel, version);
    if (!r) return std::unexpected(r.error());
    return UpdateCheck{r->manifest.version, r->manifest.buildId, r->manifest.minShellVersion,
                       std::string(update::track_text(r->track))};
  };
  // Held by shared_ptr because the service function is copied for each request; all copies must
  // reach the same updater for its one-at-a-time rule to hold.
  auto hot = std::make_shared<update::HotUpdater>();
  s.perform_update = [hot](const std::string& channel, const std::string& version,
                           const packs::ProgressSink& sink) -> std::expected<UpdateApply, std::string> {
    auto r = hot->perform(channel, version, sink);
    if (!r) return std::unexpected(r.error());
    return UpdateApply{r->buildId, r->version, r->ok, r->rolledBack};
  };
  auto hand_off = std::make_shared<update::InstallerHandOff>(
      update::InstallerHandOff{ctx->state->install_pending, ctx->state->install_spawned,
                               [](std::string_view line) {
                                 // Without an application data folder the log line is dropped and
                                 // the installation goes on.
                                 if (auto dir = packs::app_data_dir()) update::append_install_log(*dir, line);
                               },
                               std::string(kShellVersion),
                               [weak = std::weak_ptr<HandlerContext>(ctx)] {
                                 // The context owns the services, and through them this callback.
                                 // A shared_ptr here would form a cycle that keeps the context
                                 // alive forever, so a weak one is locked when needed, and a
                                 // context already gone means there is nothing left to quit.
                                 auto ctx = weak.lock();
                                 if (!ctx) return;
                                 HandlerContext& c = *ctx;
                                 spawn_detached(c, quit_after_installer_launch(ctx));
                               }});
  s.launch_installer = [hand_off](const std::filesystem::path& path, bool force) {
    return hand_off->launch(path, force);
  };
}

}  // namespace dravik::handlers
