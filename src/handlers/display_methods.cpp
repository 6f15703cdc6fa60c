/*
 * Answers the engine's questions about monitors and pointer, and reports changes of the monitor
 * layout. Both request handlers hop to the main thread for the desktop's data, then turn physical
 * pixels into logical ones by dividing by a monitor's scale. The watcher runs apart from them on
 * its own thread: it fetches a listing, reduces it to a text snapshot and compares that with the
 * previous one. Its source posts the listing to the main thread and waits for it, and a stop
 * request ends either of its waits.
 */
#include "handlers/display_methods.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include <mirel/app.hpp>

#include "core/shell_log.hpp"
#include "handlers/dispatch.hpp"

namespace dravik::handlers {

namespace {

// JSON has no infinity or NaN, so such a value, for instance from a division by a zero scale,
// becomes null.
json num(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json rect(double x, double y, double w, double h) {
  json o = json::object();
  o["x"] = num(x);
  o["y"] = num(y);
  o["width"] = num(w);
  o["height"] = num(h);
  return o;
}

json size(double w, double h) {
  json o = json::object();
  o["width"] = num(w);
  o["height"] = num(h);
  return o;
}

// All geometry is divided by the scale: 3840x2160 at scale 2 is reported as 1920x1080. Without a
// work area the height loses 40 physical pixels, here 1080 - 20 = 1060. The values from rotation
// to displayFrequency are constants, not queried.
json display_object(const mirel::Monitor& m, bool primary, std::optional<mirel::PhysRect> wa) {
  const double sf = m.scale;
  json o = json::object();
  o["id"] = m.name.value_or("");
  o["label"] = m.name.value_or("");
  o["bounds"] = rect(m.x / sf, m.y / sf, m.width / sf, m.height / sf);
  o["size"] = size(m.width / sf, m.height / sf);
  json work;
  if (wa)
    work = rect(static_cast<double>(wa->x) / sf, static_cast<double>(wa->y) / sf, static_cast<double>(wa->width) / sf,
                static_cast<double>(wa->height) / sf);
  else work = rect(m.x / sf, m.y / sf, m.width / sf, m.height / sf + (-40.0) / sf);
  // Read back from the rectangle, so both work-area entries agree; a null turns into NAN and then
  // null again. This must come before work is moved away.
  o["workAreaSize"] = size(work["width"].is_null() ? NAN : work["width"].get<double>(),
                           work["height"].is_null() ? NAN : work["height"].get<double>());
  o["workArea"] = std::move(work);
  o["scaleFactor"] = num(sf);
  o["rotation"] = 0u;
  o["internal"] = false;
  o["touchSupport"] = "unknown";
  o["colorDepth"] = 24u;
  o["depthPerComponent"] = 8u;
  o["displayFrequency"] = 60u;
  o["__isPrimary"] = primary;
  return o;
}

mirel::Displays& displays_of(HandlerContext& c) {
  if (!c.displays) fatal("AppHandle 未就绪");
  return *c.displays;
}

// Monitors, primary and work areas are read in one main-thread call. A failed listing fails the
// request, while a failed primary lookup only leaves no display marked.
asio::awaitable<Outcome> screen_displays(std::shared_ptr<HandlerContext> c, json) {
  mirel::App& app = app_of(*c);
  mirel::Displays& d = displays_of(*c);
  co_return co_await on_main(app, [&d]() -> Outcome {
    auto ms = d.monitors();
    if (!ms) return std::unexpected(ms.error());
    auto p = d.primary();
    std::optional<mirel::Monitor> primary = p ? *p : std::nullopt;
    return display_objects(*ms, primary, [&d](const mirel::PhysRect& r) { return d.work_area(r); });
  });
}

asio::awaitable<Outcome> screen_cursor(std::shared_ptr<HandlerContext> c, json) {
  mirel::App& app = app_of(*c);
  mirel::Displays& d = displays_of(*c);
  co_return co_await on_main(app, [&d]() -> Outcome {
    auto p = d.pointer();
    if (!p) return std::unexpected(p.error());
    auto ms = d.monitors();
    // Without a listing the pointer is still answered, unscaled.
    return cursor_point(*p, ms ? *ms : std::vector<mirel::Monitor>{});
  });
}

json topology_frame(const char* event) {
  json f = json::object();
  f["t"] = "cb";
  f["id"] = "app";
  f["event"] = event;
  f["args"] = json::array({json::object()});
  return f;
}

}  // namespace

json display_objects(const std::vector<mirel::Monitor>& monitors, const std::optional<mirel::Monitor>& primary,
                     const std::function<std::optional<mirel::PhysRect>(const mirel::PhysRect&)>& work_area) {
  json out = json::array();
  for (const auto& m : monitors) {
    // The primary is matched by name, not by position or size.
    bool is_primary = primary && primary->name == m.name;
    mirel::PhysRect r{m.x, m.y, m.width, m.height};
    out.push_back(display_object(m, is_primary, work_area ? work_area(r) : std::nullopt));
  }
  if (out.size() >= 2) {
    auto key = [](const json& o) {
      auto it = o.find("__isPrimary");
      return it != o.end() && it->is_boolean() && it->get<bool>() ? 0 : 1;
    };
    // Stable, so only the primary moves: A, B (primary), C becomes B, A, C.
    std::stable_sort(out.begin(), out.end(), [&](const json& a, const json& b) { return key(a) < key(b); });
  }
  return out;
}

// Edges are half-open, so a shared edge belongs to one monitor. With 1920x1080 at 0,0 (scale 1)
// and 2560x1440 at 1920,0 (scale 2), the pointer 2000,500 lies on the second and gives 1000,250;
// the monitor's origin is not subtracted.
json cursor_point(const mirel::PointerPos& p, const std::vector<mirel::Monitor>& monitors) {
  double sf = 1.0;
  for (const auto& m : monitors) {
    double x0 = m.x, y0 = m.y;
    if (x0 <= p.x && p.x < x0 + m.width && y0 <= p.y && p.y < y0 + m.height) {
      sf = m.scale;
      break;
    }
  }
  json o = json::object();
  o["x"] = num(p.x / sf);
  o["y"] = num(p.y / sf);
  return o;
}

// The scale is rounded to three decimals, so 1.2501 and 1.2504 give the same signature and do not
// count as a change.
std::string display_signature(const mirel::Monitor& m) {
  return fmt::format("{}|{}x{}@{},{}|sf{:.3f}", m.name.value_or(""), m.width, m.height, m.x, m.y, m.scale);
}

std::string topology_snapshot(const std::vector<mirel::Monitor>& monitors) {
  std::vector<std::string> sigs;
  for (const auto& m : monitors) sigs.push_back(display_signature(m));
  // Sorting keeps a mere change of enumeration order from looking like a new topology.
  std::stable_sort(sigs.begin(), sigs.end());
  std::string out;
  for (std::size_t i = 0; i < sigs.size(); ++i) out += (i ? ";" : "") + sigs[i];
  return out;
}

DisplayWatcher::DisplayWatcher(Source source, Emit emit, std::chrono::milliseconds period)
    : source_(std::move(source)), emit_(std::move(emit)), period_(period) {
  // Started in the body, when the source, callback and period that run() uses are already in
  // place.
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

DisplayWatcher::~DisplayWatcher() {
  // The stop request wakes the thread from its wait; the join then keeps the members alive until
  // run() has returned.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void DisplayWatcher::run(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::string previous;
  std::size_t previous_count = 0;
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(m);
      if (cv.wait_for(lk, st, period_, [] { return false; })) return;
      // wait_for returns the predicate's value, which is false here even on a stop, so this check
      // tells a stop from an elapsed period.
      if (st.stop_requested()) return;
    }
    auto listed = source_(st);
    if (!listed) return;  // stopping
    std::vector<mirel::Monitor> ms = *listed ? **listed : std::vector<mirel::Monitor>{};
    std::string snapshot = topology_snapshot(ms);
    // An empty previous snapshot, as on the first look, gives nothing to compare with; the new one
    // is recorded without a report.
    if (!previous.empty() && snapshot != previous) {
      console_line("[screen] 显示拓扑/缩放变化: {}", snapshot);
      // Going from one monitor to two is an addition. A change of scale alone keeps the count, so
      // display-metrics-changed is then sent twice.
      const char* ev = ms.size() > previous_count   ? "display-added"
                       : ms.size() < previous_count ? "display-removed"
                                                    : "display-metrics-changed";
      emit_(topology_frame(ev));
      emit_(topology_frame("display-metrics-changed"));
    }
    previous = std::move(snapshot);
    previous_count = ms.size();
  }
}

DisplayWatcher::Source main_thread_monitor_source(mirel::App& app, mirel::Displays& displays) {
  return
      [&app, &displays](std::stop_token st) -> std::optional<std::expected<std::vector<mirel::Monitor>, std::string>> {
        using Listing = std::expected<std::vector<mirel::Monitor>, std::string>;
        struct Slot {
          std::mutex m;
          std::condition_variable_any cv;
          std::optional<Listing> value;
        };
        auto slot = std::make_shared<Slot>();
        // The task shares the slot, because the waiting side may have given up before it runs.
        // displays is held by reference and must outlive the task.
        app.post([slot, &displays] {
          Listing l = displays.monitors();
          std::lock_guard g(slot->m);
          slot->value = std::move(l);
          slot->cv.notify_all();
        });
        std::unique_lock lk(slot->m);
        // Ends on an answer or a stop. After a stop the slot may still be empty, and that empty
        // value tells run() to finish.
        slot->cv.wait(lk, st, [&] { return slot->value.has_value(); });
        return slot->value;
      };
}

void add_display_methods(MethodTable& t) {
  t.add("screen.displays", screen_displays);
  t.add("screen.cursor", screen_cursor);
}

}  // namespace dravik::handlers
