// win.method: the engine's methods on a window, one row each. Every row runs on the main
// thread; readings answer what the window system says, setters count as done once it
// accepted them.
#include <map>

#include <fmt/format.h>

#include "core/io_pool.hpp"
#include "core/shell_log.hpp"
#include "windows/geometry.hpp"
#include "windows/winman.hpp"

namespace dravik {

using json = nlohmann::json;

namespace {

struct Call {
  WindowManager& wm;
  const std::string& label;
  const json& p;
};
using Row = Outcome (*)(Call&);

const json* member(const json& p, const char* key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  return it == p.end() ? nullptr : &*it;
}
std::optional<double> number(const json& p, const char* key) {
  const json* v = member(p, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}
std::string text(const json& p, const char* key) {
  const json* v = member(p, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
bool true_unless_false(const json& p, const char* key) {
  const json* v = member(p, key);
  return !(v && v->is_boolean() && !v->get<bool>());
}
bool false_unless_true(const json& p, const char* key) {
  const json* v = member(p, key);
  return v && v->is_boolean() && v->get<bool>();
}

Outcome done(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return json(nullptr);
}
Outcome ignored(std::expected<void, std::string>) { return json(nullptr); }

// A size or position pair from the engine, brought into range; an error for a value
// that is not finite.
std::expected<std::pair<double, double>, std::string> pair_of(double a, double b, const char* ka, const char* kb,
                                                              Extent kind) {
  auto x = engine_length(ka, a, kind);
  if (!x) return std::unexpected(x.error());
  auto y = engine_length(kb, b, kind);
  if (!y) return std::unexpected(y.error());
  return std::make_pair(*x, *y);
}

Outcome frame_after(Call& c, std::expected<void, std::string> r, const char* event) {
  if (!r) return std::unexpected(r.error());
  c.wm.send(json{{"t", "wincb"}, {"label", c.label}, {"event", event}, {"args", json::array()}});
  return json(nullptr);
}

Outcome report_after(Call& c, std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  c.wm.bounds().schedule(c.label);
  return json(nullptr);
}

Outcome set_size(Call& c, double w, double h) {
  auto s = pair_of(w, h, "width", "height", Extent::Size);
  if (!s) return std::unexpected(s.error());
  return ignored(c.wm.control().set_inner_size(c.label, s->first, s->second));
}

Outcome set_position(Call& c, double x, double y) {
  auto s = pair_of(x, y, "x", "y", Extent::Position);
  if (!s) return std::unexpected(s.error());
  return ignored(c.wm.control().move(c.label, s->first, s->second));
}

Outcome state_flag(Call& c, bool mirel::WindowState::*field, bool fallback) {
  auto s = c.wm.control().state(c.label);
  return json(s ? (*s).*field : fallback);
}

Outcome inspector(Call& c, mirel::InspectorOp op) { return ignored(c.wm.control().inspector(c.label, op)); }

Outcome nothing(Call&) { return json(nullptr); }

const std::map<std::string_view, Row>& rows() {
  static const std::map<std::string_view, Row> table = {
      {"show", [](Call& c) { return frame_after(c, c.wm.app().show(c.label), "shown"); }},
      {"showInactive", [](Call& c) { return frame_after(c, c.wm.app().show(c.label), "shown"); }},
      {"hide", [](Call& c) { return frame_after(c, c.wm.app().hide(c.label), "hidden"); }},
      {"close", [](Call& c) { return done(c.wm.app().close(c.label)); }},
      {"focus", [](Call& c) { return done(c.wm.app().set_focus(c.label)); }},
      {"moveTop", [](Call& c) { return done(c.wm.app().set_focus(c.label)); }},
      {"reload",
       [](Call& c) -> Outcome {
         c.wm.reload_window(c.label);
         return json(nullptr);
       }},
      {"loadUrl",
       [](Call& c) -> Outcome {
         c.wm.app().eval(c.label, location_replace_script(text(c.p, "url")));
         return json(nullptr);
       }},
      {"restore", [](Call& c) { return report_after(c, c.wm.app().unminimize(c.label)); }},
      {"minimize", [](Call& c) { return report_after(c, c.wm.app().minimize(c.label)); }},
      {"maximize", [](Call& c) { return report_after(c, c.wm.control().set_maximized(c.label, true)); }},
      {"unmaximize", [](Call& c) { return report_after(c, c.wm.control().set_maximized(c.label, false)); }},
      {"getSize",
       [](Call& c) -> Outcome {
         auto g = c.wm.control().geometry(c.label);
         if (!g) return std::unexpected(g.error());
         return json::array({logical(g->width, g->scale), logical(g->height, g->scale)});
       }},
      {"setSize",
       [](Call& c) { return set_size(c, number(c.p, "width").value_or(1280), number(c.p, "height").value_or(800)); }},
      {"setTitle", [](Call& c) { return done(c.wm.app().set_title(c.label, text(c.p, "title"))); }},
      {"getTitle", [](Call& c) -> Outcome { return json(c.wm.control().title(c.label).value_or("")); }},
      {"isVisible", [](Call& c) { return state_flag(c, &mirel::WindowState::visible, true); }},
      {"isFocused", [](Call& c) { return state_flag(c, &mirel::WindowState::focused, false); }},
      {"isMinimized", [](Call& c) { return state_flag(c, &mirel::WindowState::minimized, false); }},
      {"isMaximized", [](Call& c) { return state_flag(c, &mirel::WindowState::maximized, false); }},
      {"isFullScreen", [](Call& c) { return state_flag(c, &mirel::WindowState::fullscreen, false); }},
      {"setBounds",
       [](Call& c) -> Outcome {
         const json* b = member(c.p, "bounds");
         if (!b) return json(nullptr);
         auto x = number(*b, "x"), y = number(*b, "y"), w = number(*b, "width"), h = number(*b, "height");
         // Both halves are checked before either is applied: a bad size moves nothing.
         std::optional<std::pair<double, double>> pos, size;
         if (x && y) {
           auto r = pair_of(*x, *y, "x", "y", Extent::Position);
           if (!r) return std::unexpected(r.error());
           pos = *r;
         }
         if (w && h) {
           auto r = pair_of(*w, *h, "width", "height", Extent::Size);
           if (!r) return std::unexpected(r.error());
           size = *r;
         }
         if (pos) (void)c.wm.control().move(c.label, pos->first, pos->second);
         if (size) (void)c.wm.control().set_inner_size(c.label, size->first, size->second);
         return json(nullptr);
       }},
      {"getBounds",
       [](Call& c) -> Outcome {
         auto g = c.wm.control().geometry(c.label);
         if (!g) return std::unexpected(g.error());
         json out = json::object();
         out["x"] = logical(g->x, g->scale);
         out["y"] = logical(g->y, g->scale);
         out["width"] = logical(g->width, g->scale);
         out["height"] = logical(g->height, g->scale);
         return out;
       }},
      {"setPosition",
       [](Call& c) { return set_position(c, number(c.p, "x").value_or(0), number(c.p, "y").value_or(0)); }},
      {"setMinimumSize",
       [](Call& c) -> Outcome {
         auto s = pair_of(number(c.p, "width").value_or(0), number(c.p, "height").value_or(0), "width", "height",
                          Extent::Size);
         if (!s) return std::unexpected(s.error());
         return done(c.wm.control().set_min_size(c.label, s->first, s->second));
       }},
      {"setClosable",
       [](Call& c) { return done(c.wm.control().set_closable(c.label, true_unless_false(c.p, "flag"))); }},
      {"setResizable",
       [](Call& c) { return done(c.wm.control().set_resizable(c.label, true_unless_false(c.p, "flag"))); }},
      {"setMinimizable",
       [](Call& c) { return done(c.wm.control().set_minimizable(c.label, true_unless_false(c.p, "flag"))); }},
      {"setMaximizable",
       [](Call& c) { return done(c.wm.control().set_maximizable(c.label, true_unless_false(c.p, "flag"))); }},
      {"setFullScreen",
       [](Call& c) { return done(c.wm.control().set_fullscreen(c.label, false_unless_true(c.p, "flag"))); }},
      {"setAlwaysOnTop",
       [](Call& c) { return done(c.wm.control().set_keep_above(c.label, false_unless_true(c.p, "flag"))); }},
      {"setSkipTaskbar",
       [](Call& c) { return done(c.wm.control().set_skip_taskbar(c.label, false_unless_true(c.p, "skip"))); }},
      {"setIgnoreMouseEvents",
       [](Call& c) { return done(c.wm.control().set_click_through(c.label, false_unless_true(c.p, "ignore"))); }},
      {"openDevTools", [](Call& c) { return inspector(c, mirel::InspectorOp::Open); }},
      {"closeDevTools", [](Call& c) { return inspector(c, mirel::InspectorOp::Close); }},
      {"toggleDevTools", [](Call& c) { return inspector(c, mirel::InspectorOp::Toggle); }},
      {"suppressNcChrome",
       [](Call& c) -> Outcome {
         auto s = c.wm.control().strip_frame(c.label);
         if (!s) return std::unexpected(s.error());
         if (s->first) console_line("[ncstrip] 子类化 {} hwnd=0x{:X}", c.label, s->handle);
         return json(nullptr);
       }},
      {"setMovable",
       [](Call&) -> Outcome { return std::unexpected(std::string("setMovable is unavailable on this shell")); }},
      {"getOpacity", [](Call&) -> Outcome { return json(1.0); }},
      {"blur", nothing},
      {"setOpacity", nothing},
      {"flashFrame", nothing},
      {"capturePage", nothing},
      {"setProgressBar", nothing},
      {"isAlwaysOnTop", nothing},
  };
  return table;
}

}  // namespace

asio::awaitable<Outcome> WindowManager::window_method(json params) {
  std::string label = "main", method;
  if (params.is_object()) {
    if (auto it = params.find("label"); it != params.end() && it->is_string()) label = it->get<std::string>();
    if (auto it = params.find("method"); it != params.end() && it->is_string()) method = it->get<std::string>();
  }
  co_return co_await on_main(app_, [this, &label, &method, &params]() -> Outcome {
    if (!app_.has_window(label)) return std::unexpected(std::string("window_not_found"));
    const auto& table = rows();
    auto it = table.find(method);
    if (it == table.end()) {
      console_line("[winman] 未覆盖窗方法: {}(SHIM-GAPS)", method);
      return json(nullptr);
    }
    Call c{*this, label, params};
    return it->second(c);
  });
}

}  // namespace dravik
