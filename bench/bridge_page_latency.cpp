// Page -> engine -> page latency of `ipc_invoke` through the real GTK/WebKitGTK backend:
// one local page, the sample engine on the bridge, and sequential "demo:echo" invokes
// timed in the page with performance.now(). The anchors, measured in the same page and
// run, interleaved burst by burst: two round trips the shell answers without the engine,
// "plugin:app|version" (answered by the framework) and an `ipc_invoke` of an unknown
// "runtime:" channel (the same command handler and runtime hop, refused locally).
// Usage: bench_bridge_page_latency <engine main script> [bursts]; needs a display
// (bench/bridge_page_latency.sh runs it under Xvfb) and NODE_PATH for the engine's `ws`.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <mirel/app.hpp>

#include "../tests/mirel/asset_fixture.hpp"
#include "bridge/acl.hpp"
#include "core/io_pool.hpp"
#include "bridge/bridge.hpp"
#include "bridge/bridge_commands.hpp"
#include "bridge/bridge_server.hpp"
#include "../tests/support/support.hpp"

using namespace dravik;
using namespace std::chrono_literals;

namespace {

const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>latency</title>
<script type="module" src="./page.js"></script></head><body></body></html>)";

// runBench(rounds, warm, k): each round makes a burst of k sequential calls of every
// kind in turn; each call is timed, and so is each burst as a whole (per call), since
// the page's clock is too coarse for one call alone.
const char* kPage = R"(const core = window.__MIREL__.core;
const calls = {
  engine: () => core.invoke('ipc_invoke', { channel: 'demo:echo', args: ['ping', 1] }),
  ipcLocal: () => core.invoke('ipc_invoke', { channel: 'runtime:none', args: [] }).then(
    () => { throw new Error('runtime:none resolved'); }, () => null),
  version: () => core.invoke('plugin:app|version'),
};
window.runBench = async (rounds, warm, k) => {
  const out = {};
  for (const name in calls) out[name] = { call: [], burst: [] };
  try {
    const echo = await calls.engine();
    if (JSON.stringify(echo) !== '["ping",1]') throw new Error('demo:echo answered ' + JSON.stringify(echo));
    for (let r = 0; r < warm + rounds; ++r) {
      // The kinds take turns going first, so load that comes and goes falls on all alike.
      const kinds = Object.entries(calls);
      for (const [name, call] of kinds.slice(r % kinds.length).concat(kinds.slice(0, r % kinds.length))) {
        const times = [];
        const b0 = performance.now();
        for (let i = 0; i < k; ++i) {
          const t0 = performance.now();
          await call();
          times.push(performance.now() - t0);
        }
        const burst = (performance.now() - b0) / k;
        if (r >= warm) {
          out[name].call.push(...times);
          out[name].burst.push(burst);
        }
      }
    }
  } catch (e) {
    out.error = String(e && e.message ? e.message : e);
  }
  window.__bench = out;
};
window.__ready = true;
)";

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <engine main script> [bursts]\n", argv[0]);
    return 2;
  }
  const std::string engine_script = argv[1];
  const int bursts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
  const int warm = 20, k = 10;  // warm-up bursts; calls per burst

  mirel::test::AssetFixture assets(std::map<std::string, std::string>{{"/index.html", kIndex}, {"/page.js", kPage}});
  mirel::AppConfig cfg;
  cfg.assets = assets.store();
  int app_argc = 1;
  char** app_argv = argv;
  auto app = mirel::make_gtk_app(cfg, app_argc, app_argv);  // before any other thread exists
  if (!app) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }

  // The runtime lives until _exit, as in the shell.
  auto& pool = *new IoPool();
  auto b = std::make_shared<Bridge>("", BridgeTimings{}, BridgeHooks{});
  set_app_handle(*b, *app);
  auto listener = bind_bridge_listener(pool.bridge_executor());
  if (!listener) {
    std::fprintf(stderr, "bind failed: %s\n", listener.error().c_str());
    return 1;
  }
  const std::string token = "bench-0000-0000-0000-000000000000";
  const std::string url = bridge_url(listener->local_endpoint().port(), token);
  pool.spawn_bridge(bridge_accept_loop(b, std::move(*listener), token));
  app->set_admission(admit_invoke);
  app->set_invoke_handler(make_invoke_handler(b, pool));

  std::unique_ptr<dravik::testsupport::Child> engine;
  try {
    using dravik::testsupport::Stdio;
    engine = std::make_unique<dravik::testsupport::Child>(
        std::vector<std::string>{"node", engine_script, url},
        dravik::testsupport::ChildOptions{{}, Stdio::Null, Stdio::Null, Stdio::Null});
  } catch (const std::exception&) {
    std::fprintf(stderr, "cannot start node\n");
    return 1;
  }

  using EvalResult = std::expected<json, std::string>;
  auto eval = [&](const std::string& script) -> EvalResult {
    auto p = std::make_shared<std::promise<EvalResult>>();
    auto f = p->get_future();
    app->post([&, p, script] { app->eval("main", script, [p](EvalResult r) { p->set_value(std::move(r)); }); });
    if (f.wait_for(20s) != std::future_status::ready) return std::unexpected("eval timed out");
    return f.get();
  };
  // Polls `script` until it yields a non-null value or the limit passes.
  auto poll = [&](const std::string& script, std::chrono::seconds limit) -> json {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto r = eval(script); r && !r->is_null()) return *r;
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  };

  json result;
  std::string failure;
  std::thread driver;
  int code = app->run([&] {
    mirel::WindowOptions o;
    o.label = "main";
    o.url = "index.html";
    o.width = 480;
    o.height = 320;
    if (auto w = app->create_window(o); !w) {
      failure = "window: " + w.error();
      app->quit(1);
      return;
    }
    driver = std::thread([&] {
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!b->connected.value() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
      if (!b->connected.value()) failure = "the engine did not connect";
      else if (poll("window.__ready || null", 30s).is_null()) failure = "the page did not load";
      else if (auto r = eval(fmt::format("runBench({}, {}, {}); null", bursts, warm, k)); !r) failure = r.error();
      else result = poll("window.__bench || null", 300s);
      app->quit(0);
    });
  });
  if (driver.joinable()) driver.join();
  kill(engine->pid(), SIGTERM);
  engine->wait();

  if (failure.empty() && !result.is_object()) failure = "no result from the page";
  if (failure.empty() && result.contains("error")) failure = result["error"].get<std::string>();
  if (code != 0 || !failure.empty()) {
    std::fprintf(stderr, "bridge page latency: failed: %s\n", failure.c_str());
    std::fflush(stderr);
    _exit(1);
  }

  struct Stats {
    double mean, call_p50, call_p99, burst_p50, burst_p99;
  };
  double step = 0;  // the page clock's step: the smallest gap between two call timings
  auto stats = [&](const char* kind) {
    auto call = result[kind]["call"].get<std::vector<double>>();
    auto burst = result[kind]["burst"].get<std::vector<double>>();
    std::sort(call.begin(), call.end());
    for (size_t i = 1; i < call.size(); ++i) {
      double d = call[i] - call[i - 1];
      if (d > 1e-9 && (step == 0 || d < step)) step = d;
    }
    double sum = 0;
    for (double x : burst) sum += x;
    return Stats{sum / static_cast<double>(burst.size()), percentile(call, 0.50), percentile(call, 0.99),
                 percentile(burst, 0.50), percentile(burst, 0.99)};
  };
  const Stats engine_s = stats("engine"), version_s = stats("version"), ipc_s = stats("ipcLocal");

  std::printf(
      "page round trips (ms): %d bursts of %d sequential calls per kind after %d warm-up, interleaved;\n"
      "page clock step %.3f ms, so single-call p50/p99 are that coarse; bursts are timed whole, per call\n",
      bursts, k, warm, step);
  std::printf("  %-40s %7s %15s %15s\n", "", "mean", "call p50/p99", "burst p50/p99");
  auto row = [](const char* name, const Stats& s) {
    std::printf("  %-40s %7.3f %7.3f/%-7.3f %7.3f/%.3f\n", name, s.mean, s.call_p50, s.call_p99, s.burst_p50,
                s.burst_p99);
  };
  row("engine  ipc_invoke demo:echo", engine_s);
  row("anchor  plugin:app|version (shell only)", version_s);
  row("anchor  ipc_invoke runtime:none (shell)", ipc_s);
  for (auto [name, a] : {std::pair{"plugin:app|version", version_s}, std::pair{"ipc_invoke runtime:none", ipc_s}}) {
    std::printf("engine vs %-24s mean %.2fx (+%.3f ms), burst p50 %.2fx (+%.3f ms), burst p99 %.2fx (+%.3f ms)\n", name,
                engine_s.mean / a.mean, engine_s.mean - a.mean, engine_s.burst_p50 / a.burst_p50,
                engine_s.burst_p50 - a.burst_p50, engine_s.burst_p99 / a.burst_p99, engine_s.burst_p99 - a.burst_p99);
  }
  // Each round runs one burst of every kind back to back: the ratio of the engine's burst
  // to the anchor's burst of the same round.
  const auto engine_bursts = result["engine"]["burst"].get<std::vector<double>>();
  for (auto [name, kind] :
       {std::pair{"plugin:app|version", "version"}, std::pair{"ipc_invoke runtime:none", "ipcLocal"}}) {
    const auto anchor = result[kind]["burst"].get<std::vector<double>>();
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(anchor.size(), engine_bursts.size()); ++i)
      if (anchor[i] > 0) ratios.push_back(engine_bursts[i] / anchor[i]);
    if (ratios.empty()) continue;
    std::sort(ratios.begin(), ratios.end());
    std::printf("engine vs %-24s per-round burst ratio min/median/max %.2f/%.2f/%.2f over %zu rounds\n", name,
                ratios.front(), percentile(ratios, 0.5), ratios.back(), ratios.size());
  }
  std::fflush(stdout);
  _exit(0);
}
