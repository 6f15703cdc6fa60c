/*
 * Watches a newly activated pack generation and either confirms its pointer or rolls it back. The
 * coroutine samples connection and readiness once per tick and feeds them to ActivationWatch,
 * which does no I/O and answers with the next step: tick, probe, confirm or roll back. Confirming
 * and rolling back re-read the pointer under the pointer lock and do nothing if it is no longer
 * the armed one. The engine is restarted only after a rollback took place.
 */
#include "update/activation_watchdog.hpp"

#include <fmt/format.h>

#include "core/shell_log.hpp"
#include "packs/runtime_manifest.hpp"
#include "packs/runtime_pointer.hpp"

namespace dravik::update {

ActivationWatch::ActivationWatch(const WatchdogTimings& t, uint64_t armed_generation, bool connected_now,
                                 WatchClock::time_point now)
    : t_(t), armed_generation_(armed_generation), started_(now), last_connected_(connected_now) {
  // sample counts only changes from down to up, so a connection already up at the start must be
  // counted here.
  if (connected_now) connects_ = 1;
}

ActivationWatch::Next ActivationWatch::sample(bool connected, uint64_t ready_generation, WatchClock::time_point now) {
  if (!last_connected_ && connected) ++connects_;
  if (last_connected_ && !connected) ++drops_;
  last_connected_ = connected;
  elapsed_ = now > started_ ? now - started_ : WatchClock::duration::zero();
  // The answer stays Probe on each such sample until probe_done records a result, so the caller
  // must report one before sampling again.
  if (elapsed_ >= t_.probe_from && connects_ >= 1 && ready_for_launch(ready_generation) && probe_ == Probe::Untried)
    return Next::Probe;
  return verdict(ready_generation);
}

ActivationWatch::Next ActivationWatch::probe_done(bool ok, uint64_t ready_generation) {
  probe_ = ok ? Probe::Ok : Probe::Failed;
  // Judged with the elapsed time of the last sample; time spent in the probe counts from the next
  // sample on.
  return verdict(ready_generation);
}

ActivationWatch::Next ActivationWatch::verdict(uint64_t ready_generation) const {
  // Too many drops end the watch at once, even inside the window; the other outcomes wait for the
  // window to end.
  if (drops_ >= t_.drop_limit) return Next::RollBack;
  if (elapsed_ < t_.window) return Next::Tick;
  if (connects_ == 0 || !ready_for_launch(ready_generation)) return Next::RollBack;
  switch (probe_) {
    case Probe::Ok:
      return Next::Confirm;
    case Probe::Failed:
      return Next::RollBack;
    case Probe::Untried:
      break;
  }
  // No probe result yet: keep ticking until sample asks for the probe.
  return Next::Tick;
}

namespace {

// The pointer is still the one the watch was armed for.
std::optional<packs::RuntimePointer> still_armed(const WatchdogArm& arm) {
  auto p = packs::read_pointer(arm.runtime_dir);
  // activatedAt tells apart two activations of the same build, which buildId alone would not.
  if (!p || p->confirmed || p->active_app.buildId != arm.build_id || p->activatedAt != arm.activated_at)
    return std::nullopt;
  return p;
}

// The version the engine runs after a rollback of this pointer.
std::string version_after_rollback(const packs::RuntimePointer& p) {
  if (p.previous_app) return p.previous_app->version;
  const auto& m = packs::embedded_build_manifest();
  return m && *m ? (*m)->version : std::string();
}

}  // namespace

void confirm_generation(const WatchdogArm& arm, uint32_t connects, uint32_t drops) {
  // Held from the check through the write, so no other holder of the lock can replace the pointer
  // in between.
  auto guard = packs::lock_pointer();
  auto p = still_armed(arm);
  if (!p) {
    console_line("[hotupdate] 确认时指针代次已变化，迟到观察不动作");
    return;
  }
  p->confirmed = true;
  if (auto w = packs::write_pointer(arm.runtime_dir, *p); !w) {
    console_line("[hotupdate] 激活确认写失败（本代不受影响，下次启动再观察）: {}", w.error());
    return;
  }
  console_line("[hotupdate] 新一代激活确认（hello={} 崩溃={} 就绪+健康通过）", connects, drops);
}

std::optional<std::string> roll_back_generation(const WatchdogArm& arm) {
  auto guard = packs::lock_pointer();
  auto p = still_armed(arm);
  if (!p) {
    console_line("[hotupdate] 回退时指针代次已变化，迟到观察不动作");
    return std::nullopt;
  }
  // Must be worked out before the rollback, which changes the pointer it is read from.
  std::string to = version_after_rollback(*p);
  auto r = packs::rollback_pointer(arm.runtime_dir);
  if (!r) {
    console_line("[hotupdate] 回退执行失败: {}", r.error());
    return std::nullopt;
  }
  // Success with an empty value means there was no pointer, so nothing was rolled back and the
  // caller gets no version.
  if (!*r) return std::nullopt;
  return to;
}

std::optional<std::string> roll_back_unlaunchable(const fs::path& runtime_dir) {
  auto guard = packs::lock_pointer();
  auto p = packs::read_pointer(runtime_dir);
  // There is no arm to match here, so an unconfirmed pointer of whichever build is enough; a
  // confirmed one is left alone.
  if (!p || p->confirmed) return std::nullopt;
  std::string to = version_after_rollback(*p);
  console_line("[hotupdate] 新一代（version={}）引擎无法启动，回退上一代", p->active_app.version);
  auto r = packs::rollback_pointer(runtime_dir);
  if (!r) {
    console_line("[hotupdate] 回退执行失败: {}", r.error());
    return std::nullopt;
  }
  if (!*r) return std::nullopt;
  return to;
}

// arm and deps are taken by value so that they live in the coroutine frame across every
// suspension.
boost::asio::awaitable<void> activation_watchdog(WatchdogArm arm, WatchdogDeps deps) {
  ActivationWatch watch(deps.timings, arm.generation, deps.connected(), deps.now());
  for (;;) {
    co_await deps.sleep(deps.timings.tick);
    // Checked before sampling, so a connection lost during shutdown is not counted as a drop.
    if (deps.shutting_down()) co_return;
    auto next = watch.sample(deps.connected(), deps.ready_generation(), deps.now());
    if (next == ActivationWatch::Next::Probe) {
      bool ok = co_await deps.probe(deps.timings.probe_timeout);
      // Readiness is read again because it may have changed while the probe was awaited.
      next = watch.probe_done(ok, deps.ready_generation());
    }
    if (next == ActivationWatch::Next::Tick) continue;
    if (next == ActivationWatch::Next::Confirm) {
      confirm_generation(arm, watch.connects(), watch.drops());
      co_return;
    }
    auto to = roll_back_generation(arm);
    // Without a version nothing was rolled back, so the running engine is left as it is.
    if (!to) co_return;
    auto r = co_await deps.restart_engine();
    if (r) console_line("[hotupdate] 已回退到 {} 并重拉引擎", *to);
    else console_line("[hotupdate] 已回退到 {}；引擎重拉失败（可手动重启服务）: {}", *to, r.error());
    co_return;
  }
}

}  // namespace dravik::update
