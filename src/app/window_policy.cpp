/*
 * Decides what each window event does: it may hold back a close, report the change to the engine
 * as a JSON frame, or replay a native file drop inside the page. handle_window_event is the entry
 * point and reaches the bridge, tray and window manager through WindowPolicyDeps. A close request
 * it leaves alone goes ahead; one it prevents is turned into hiding, minimising or quitting.
 */
#include "app/window_policy.hpp"

#include <charconv>
#include <cmath>

#include "bridge/bridge.hpp"
#include "core/shell_state.hpp"
#include "engine/sidecar.hpp"
#include "core/shell_log.hpp"

namespace dravik {

using nlohmann::json;

std::vector<std::string> tabs_of_window(const std::vector<std::string>& tabs, const std::string& window) {
  std::vector<std::string> out;
  // The separator is part of the match: for window "w1", "chat--w1" belongs to it, while
  // "chat--w11" and "chatw1" do not.
  const std::string suffix = "--" + window;
  for (const auto& t : tabs)
    if (t.size() >= suffix.size() && t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0) out.push_back(t);
  return out;
}

std::string plain_number(double v) {
  // NaN and infinity would print as words that are not valid numbers in the generated script.
  if (!std::isfinite(v)) return "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Fixed form of the shortest representation; drop a "-0".
  if (s == "-0") s = "0";
  return s;
}

std::string drop_script(const std::vector<std::string>& paths, double x, double y) {
  std::string list;
  // dump throws on text that is not valid UTF-8; the script then runs with an empty list instead
  // of failing.
  try {
    list = json(paths).dump();
  } catch (...) {
    list = "[]";
  }
  std::string xs = plain_number(x), ys = plain_number(y);
  // Full paths go into window.__dravikDropPaths before the events fire, so a drop handler can read
  // them; the File objects are empty and carry just the last path component. A point over no
  // element falls back to the body.
  return "(() => {const paths = " + list +
         ";window.__dravikDropPaths = paths;const dt = new DataTransfer();for (const p of paths) {dt.items.add(new "
         "File([''], p.replace(/^.*[\\\\\\/]/, '')));}const x = " +
         xs + ", y = " + ys +
         ";const el = document.elementFromPoint(x, y) ?? document.body;for (const type of ['dragenter', 'dragover', "
         "'drop']) {el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt, clientX: "
         "x, clientY: y }));}})();";
}

// Binds the bridge side only. Hooks left unset here are tested before use by the handler, which
// then takes there to be no tray icon and no rebuild mark, and skips bounds reports and tab
// clean-up.
WindowPolicyDeps window_policy_deps(std::shared_ptr<ShellState> state, std::shared_ptr<Bridge> b) {
  WindowPolicyDeps d;
  d.state = std::move(state);
  d.send_frame = [b](const json& f) { (void)send_frame(*b, f); };
  d.close_to_tray_enabled = [] { return close_to_tray_enabled(); };
  d.engine_windows_remove_is_empty = [b](const std::string& label) {
    {
      std::lock_guard g(b->engine_windows_lock);
      b->engine_windows.erase(label);
    }
    std::lock_guard g(b->engine_windows_lock);
    return b->engine_windows.empty();
  };
  return d;
}

void handle_window_event(mirel::App& app, mirel::WindowEvent& ev, const WindowPolicyDeps& deps) {
  using K = mirel::WindowEventKind;
  const std::string& label = ev.label;
  switch (ev.kind) {
    case K::Moved:
    case K::Resized:
      if (deps.schedule_bounds_report) deps.schedule_bounds_report(label);
      return;

    case K::CloseRequested:
      // Once a graceful exit has begun no close is held back, or the exit could be stopped by its
      // own windows.
      if (deps.state->quit_started.load()) return;
      if (label == "main") {
        // An unset hook counts as close-to-tray being on.
        if (deps.close_to_tray_enabled && !deps.close_to_tray_enabled()) return;
        if (ev.prevent_close) *ev.prevent_close = true;
        bool tray = deps.tray_icon_shown && deps.tray_icon_shown();
        if (tray) (void)app.hide(label);
        else (void)app.minimize(label);
        // The engine is told "hidden" in the minimised case too.
        deps.send_frame(json{{"t", "wincb"}, {"label", "main"}, {"event", "hidden"}, {"args", json::array()}});
        console_line(tray ? "[main] 主窗关闭请求 → 隐藏到托盘" : "[main] 主窗关闭请求 → 无托盘图标,最小化");
      } else if (label == "splash") {
        // After readiness this is the close that splash_leave scheduled, so it goes through.
        // Before that, closing the splash means abandoning start-up.
        if (deps.state->engine_ready.load()) return;
        if (ev.prevent_close) *ev.prevent_close = true;
        console_line("[main] 启动页关闭 → 退出");
        app.quit(0);
      }
      return;

    case K::Destroyed: {
      console_line("[main] 窗销毁 {}", label);
      // Asked first, because a window being rebuilt after a crash must not look closed to the
      // engine: it stays in the engine's window set and no "closed" frame is sent.
      bool rebuilding = deps.take_rebuild_mark && deps.take_rebuild_mark(label);
      if (rebuilding) {
        console_line("[winman] 窗销毁 {}(崩溃重建中,不回推 closed)", label);
      } else {
        // The label is removed before the emptiness test, so the last window's "closed" frame is
        // followed by "window-all-closed".
        bool empty = deps.engine_windows_remove_is_empty ? deps.engine_windows_remove_is_empty(label) : false;
        deps.send_frame(json{{"t", "wincb"}, {"label", label}, {"event", "closed"}});
        if (empty)
          deps.send_frame(json{{"t", "cb"}, {"id", "app"}, {"event", "window-all-closed"}, {"args", json::array()}});
      }
      // Tabs are forgotten in both cases, a rebuild included.
      if (deps.tab_labels && deps.forget_tab)
        for (const auto& tab : tabs_of_window(deps.tab_labels(), label)) deps.forget_tab(tab);
      return;
    }

    case K::Focused:
    case K::Blurred:
      deps.send_frame(json{{"t", "wincb"},
                           {"label", label},
                           {"event", ev.kind == K::Focused ? "focus" : "blur"},
                           {"args", json::array()}});
      return;

    case K::DragDrop: {
      // The page expects coordinates in CSS pixels: x = 300 at scale 1.5 becomes 200. A zero or
      // negative scale is taken as 1, which also avoids dividing by zero.
      double scale = ev.scale > 0 ? ev.scale : 1.0;
      if (!app.has_window(label)) return;
      app.eval(label, drop_script(ev.paths, ev.x / scale, ev.y / scale));
      return;
    }

    default:
      return;
  }
}

}  // namespace dravik
