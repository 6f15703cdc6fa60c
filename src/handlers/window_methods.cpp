// win.create (with the adoption of the main window), win.method, the DevTools
// methods and win.reload.
#include <mirel/app.hpp>
#include <mirel/paths.hpp>
#include <mirel/window_control.hpp>

#include "core/shell_state.hpp"
#include "core/shell_log.hpp"
#include "windows/ctx_menu_guard.hpp"
#include "core/startup_env.hpp"
#include "handlers/app_methods.hpp"
#include "handlers/dispatch.hpp"
#include "handlers/params.hpp"
#include "handlers/window_scripts.hpp"
#include "windows/geometry.hpp"
#include "windows/winman.hpp"

namespace dravik::handlers {

namespace {

// The checked parameters of win.create, shared by adoption and new windows. `show` stays optional
// so that "not given" can be told from false. A position or a minimum size counts only when both
// of its halves are present: x without y is ignored.
struct CreateParams {
  std::string title;
  double width, height;
  std::optional<double> x, y, min_width, min_height;
  bool frame, resizable, focusable, transparent, has_shadow, always_on_top, skip_taskbar;
  std::optional<bool> show;
  bool position() const { return x && y; }
  bool min_size() const { return min_width && min_height; }
};

// Sizes and positions brought into range; a number that is not finite is an error.
std::expected<CreateParams, std::string> read_create(const json& p) {
  CreateParams c;
  std::string bad;
  // Reads one length and keeps the first error in `bad` instead of returning at once. A refused
  // width therefore falls back to 1280 for a moment, but the check of `bad` below discards the
  // whole result. If both width and x are refused, the width's error is reported.
  auto length = [&](const char* key, std::optional<double> v, Extent kind) -> std::optional<double> {
    if (!v) return std::nullopt;
    auto r = engine_length(key, *v, kind);
    if (!r) {
      if (bad.empty()) bad = r.error();
      return std::nullopt;
    }
    return *r;
  };
  c.title = text_or(p, "title", "dravik");
  c.width = length("width", number_param(p, "width"), Extent::Size).value_or(1280);
  c.height = length("height", number_param(p, "height"), Extent::Size).value_or(800);
  c.x = length("x", number_param(p, "x"), Extent::Position);
  c.y = length("y", number_param(p, "y"), Extent::Position);
  c.min_width = length("minWidth", number_param(p, "minWidth"), Extent::Size);
  c.min_height = length("minHeight", number_param(p, "minHeight"), Extent::Size);
  if (!bad.empty()) return std::unexpected(bad);
  c.frame = flag_on(p, "frame");
  c.transparent = flag_off(p, "transparent");
  c.has_shadow = flag_on(p, "hasShadow");
  c.always_on_top = flag_off(p, "alwaysOnTop");
  c.skip_taskbar = flag_off(p, "skipTaskbar");
  c.resizable = flag_on(p, "resizable");
  c.show = optional_flag(p, "show");
  c.focusable = flag_on(p, "focusable");
  return c;
}

mirel::WindowControl& controls(HandlerContext& c) {
  if (!c.windows) fatal("窗口控制未就绪");
  return *c.windows;
}

WindowManager& winman(HandlerContext& c) {
  if (!c.winman) fatal("窗口管理未就绪");
  return *c.winman;
}

// Applies the parameters to the existing main window instead of building one. `p` is a reference
// held across several awaits, so the caller must keep it alive until this coroutine has finished;
// win.create does so by awaiting it with `cp` in its own frame.
asio::awaitable<Outcome> adopt_main(std::shared_ptr<HandlerContext> c, const CreateParams& p) {
  mirel::App& app = app_of(*c);
  mirel::WindowControl& wc = controls(*c);
  co_await on_main(app, [&] {
    (void)app.set_title("main", p.title);
    if (p.min_size()) (void)wc.set_min_size("main", *p.min_width, *p.min_height);
    if (p.position()) (void)wc.move("main", *p.x, *p.y);
    (void)wc.set_inner_size("main", p.width, p.height);
    (void)wc.set_resizable("main", p.resizable);
    (void)wc.set_decorations("main", p.frame);
    (void)wc.set_maximizable("main", true);
    // An absent `show` counts as true: an empty optional differs from false, so only an explicit
    // false skips showing and focusing the window.
    if (p.show != false) {
      (void)app.show("main");
      (void)app.set_focus("main");
    }
  });
  engine_windows_add(*c->bridge, "main");
  // The deferred splash departure is claimed with exchange, so only one caller can carry it out.
  // The ready flag is tested first: while the engine is not ready, the deferred flag is left
  // standing for later.
  if (c->state->engine_ready.load() && c->state->splash_leave_deferred.exchange(false)) ctx_leave_splash(*c, app);
  // The URL is read in a separate turn on the main thread, after a splash departure that was due.
  // A missing or empty URL is answered as null.
  json url = co_await on_main(app, [&]() -> json {
    auto u = app.url("main");
    if (!u || u->empty()) return nullptr;
    return *u;
  });
  console_line("[winman] 收养主窗 main(title={})", p.title);
  json out = reply_object("label", "main", "adopted", true);
  out["hwnd"] = 0;
  out["url"] = url;
  co_return out;
}

asio::awaitable<Outcome> new_window(std::shared_ptr<HandlerContext> c, const CreateParams& p) {
  mirel::App& app = app_of(*c);
  mirel::WindowControl& wc = controls(*c);
  WindowManager& wm = winman(*c);
  // The label comes from the window manager's counter, so number 3 gives "w3". The window, its
  // hooks, the engine's window list and the reply all use it.
  const std::string label = fmt::format("w{}", wm.next_window_number());
  mirel::WindowOptions o;
  o.label = label;
  o.url = "index.html";
  o.title = p.title;
  o.width = p.width;
  o.height = p.height;
  if (p.position()) o.x = p.x, o.y = p.y;
  if (p.min_size()) o.min_width = p.min_width, o.min_height = p.min_height;
  o.decorations = p.frame;
  o.resizable = p.resizable;
  o.visible = p.show != false;
  // This governs focus at creation. A window that must not take focus at all is also marked so
  // after it is built, in the main-thread step below.
  o.focus = p.focusable;
  o.always_on_top = p.always_on_top;
  o.skip_taskbar = p.skip_taskbar;
  if (p.transparent) {
    o.transparent = true;
    // The background is given zero alpha along with the transparent flag, so that no opaque colour
    // is painted behind the page.
    o.background = mirel::Rgba{0, 0, 0, 0};
  }
  // The switch text as gpu.args has left it: a switch added earlier reaches this window.
  o.browser_args = build_browser_args(c->browser_switches.text(), mirel::paths::env_text("DRAVIK_KELM_CDP_PORT"));
  // The scripts are added in a fixed order: menu guard, preload, console mirror. An empty preload
  // is left out.
  o.init_scripts.emplace_back(CTX_MENU_GUARD_SCRIPT);
  if (!c->bridge->preload_script.empty()) o.init_scripts.push_back(c->bridge->preload_script);
  o.init_scripts.emplace_back(CONSOLE_MIRROR_SCRIPT);
  // Creation and the fitting of the page hooks share one main-thread turn, so no other main-thread
  // work runs on the window before its hooks are set. A failed creation returns before the hooks,
  // and the window is then not added to the engine's list.
  auto built = co_await on_main(app, [&]() -> std::expected<void, std::string> {
    if (auto r = app.create_window(o); !r) return r;
    // Navigation policy, pop-ups, permissions (granted while the window is the engine's)
    // and renderer crashes.
    (void)wc.set_page_hooks(label, wm.page_hooks(label));
    if (!p.focusable) (void)wc.set_focusable(label, false);
    return {};
  });
  if (!built) co_return std::unexpected(fmt::format("建窗 {} 失败: {}", label, built.error()));
  engine_windows_add(*c->bridge, label);
  console_line("[winman] 新建窗 {}(title={})", label, p.title);
  json out = reply_object("label", label, "adopted", false);
  out["hwnd"] = 0;
  co_return out;
}

// Builds a handler that forwards to window_method with a fixed method name. Only the pointer is
// captured, so the name must outlive the method table; the string literals passed below do. A
// missing label is sent on as null for window_method to deal with.
Method devtools(const char* method) {
  return [method](std::shared_ptr<HandlerContext> c, json p) -> asio::awaitable<Outcome> {
    const json* label = param(p, "label");
    json req = reply_object("label", label ? *label : json(nullptr), "method", method);
    co_return co_await winman(*c).window_method(std::move(req));
  };
}

}  // namespace

void add_window_methods(MethodTable& t) {
  t.add("win.create", [](std::shared_ptr<HandlerContext> c, json p) -> asio::awaitable<Outcome> {
    auto read = read_create(p);
    if (!read) co_return std::unexpected(read.error());
    CreateParams cp = std::move(*read);
    // The exchange lets one create call alone claim the main window, even when several overlap at
    // the await below. Parameters are read before it, so a refused call does not use up the claim.
    // The claim is spent even if there is no main window, and later calls then build new ones.
    bool was_adopted = c->bridge->main_adopted.exchange(true);
    mirel::App& app = app_of(*c);
    bool has_main = co_await on_main(app, [&app] { return app.has_window("main"); });
    if (!was_adopted && has_main) co_return co_await adopt_main(c, cp);
    co_return co_await new_window(c, cp);
  });

  t.add("win.method", [](std::shared_ptr<HandlerContext> c, json p) -> asio::awaitable<Outcome> {
    co_return co_await winman(*c).window_method(std::move(p));
  });
  t.add("win.openDevTools", devtools("openDevTools"));
  t.add("win.closeDevTools", devtools("closeDevTools"));
  t.add("win.toggleDevTools", devtools("toggleDevTools"));

  t.add("win.reload", [](std::shared_ptr<HandlerContext> c, json p) -> asio::awaitable<Outcome> {
    std::string label = text_or(p, "label", "main");
    mirel::App& app = app_of(*c);
    bool exists = co_await on_main(app, [&] { return app.has_window(label); });
    // Reloading a window that does not exist does nothing, and the reply is null either way.
    if (exists) winman(*c).reload_window(label);
    co_return json(nullptr);
  });
}

}  // namespace dravik::handlers
