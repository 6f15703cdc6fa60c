// win.create (with the adoption of the main window), win.method, the DevTools
// methods and win.reload.
#include <mirel/app.hpp>
#include <mirel/paths.hpp>
#include <mirel/window_control.hpp>

#include "core/flags.hpp"
#include "core/shell_log.hpp"
#include "windows/ctx_menu_guard.hpp"
#include "core/startup_env.hpp"
#include "handlers/app_methods.hpp"
#include "handlers/dispatch.hpp"
#include "handlers/params.hpp"
#include "handlers/window_scripts.hpp"
#include "windows/winman.hpp"

namespace dravik::handlers {

namespace {

struct CreateParams {
  std::string title;
  double width, height;
  std::optional<double> x, y, min_width, min_height;
  bool frame, resizable, focusable, transparent, has_shadow, always_on_top, skip_taskbar;
  std::optional<bool> show;
  bool position() const { return x && y; }
  bool min_size() const { return min_width && min_height; }
};

CreateParams read_create(const json& p) {
  CreateParams c;
  c.title = text_or(p, "title", "dravik");
  c.width = number_param(p, "width").value_or(1280);
  c.height = number_param(p, "height").value_or(800);
  c.x = number_param(p, "x");
  c.y = number_param(p, "y");
  c.min_width = number_param(p, "minWidth");
  c.min_height = number_param(p, "minHeight");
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

void forward_window_open(Bridge& b, const std::string& label, const std::string& url) {
  (void)send_frame(
      b, json{{"t", "wincb"}, {"label", label}, {"event", "window-open"}, {"args", json::array({{{"url", url}}})}});
}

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
    if (p.show != false) {
      (void)app.show("main");
      (void)app.set_focus("main");
    }
  });
  engine_windows_add(*c->bridge, "main");
  if (ENGINE_READY.load() && SPLASH_LEAVE_DEFERRED.exchange(false)) ctx_leave_splash(*c, app);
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
  const std::string label = fmt::format("w{}", WINDOW_SEQ.fetch_add(1));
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
  o.focus = p.focusable;
  o.always_on_top = p.always_on_top;
  o.skip_taskbar = p.skip_taskbar;
  if (p.transparent) {
    o.transparent = true;
    o.background = mirel::Rgba{0, 0, 0, 0};
  }
  // The switch text as gpu.args has left it: a switch added earlier reaches this window.
  o.browser_args = build_browser_args(browser_switch_text(), mirel::paths::env_text("DRAVIK_KELM_CDP_PORT"));
  o.init_scripts.emplace_back(CTX_MENU_GUARD_SCRIPT);
  if (!c->bridge->preload_script.empty()) o.init_scripts.push_back(c->bridge->preload_script);
  o.init_scripts.emplace_back(CONSOLE_MIRROR_SCRIPT);
  std::weak_ptr<Bridge> wb = c->bridge;
  auto built = co_await on_main(app, [&]() -> std::expected<void, std::string> {
    if (auto r = app.create_window(o); !r) return r;
    mirel::PageHooks hooks;
    hooks.allow_navigation = [label](const std::string& url) { return navigation_allowed(label, url); };
    hooks.on_new_window = [wb, label](const std::string& url) {
      if (auto b = wb.lock()) forward_window_open(*b, label, url);
    };
    (void)wc.set_page_hooks(label, std::move(hooks));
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

Method devtools(const char* method) {
  return [method](std::shared_ptr<HandlerContext> c, json p) -> asio::awaitable<Outcome> {
    const json* label = param(p, "label");
    json req = reply_object("label", label ? *label : json(nullptr), "method", method);
    co_return co_await window_method(app_of(*c), controls(*c), std::move(req));
  };
}

}  // namespace

void add_window_methods(MethodTable& t) {
  t.add("win.create", [](std::shared_ptr<HandlerContext> c, json p) -> asio::awaitable<Outcome> {
    CreateParams cp = read_create(p);
    bool was_adopted = c->bridge->main_adopted.exchange(true);
    mirel::App& app = app_of(*c);
    bool has_main = co_await on_main(app, [&app] { return app.has_window("main"); });
    if (!was_adopted && has_main) co_return co_await adopt_main(c, cp);
    co_return co_await new_window(c, cp);
  });

  t.add("win.method", [](std::shared_ptr<HandlerContext> c, json p) -> asio::awaitable<Outcome> {
    co_return co_await window_method(app_of(*c), controls(*c), std::move(p));
  });
  t.add("win.openDevTools", devtools("openDevTools"));
  t.add("win.closeDevTools", devtools("closeDevTools"));
  t.add("win.toggleDevTools", devtools("toggleDevTools"));

  t.add("win.reload", [](std::shared_ptr<HandlerContext> c, json p) -> asio::awaitable<Outcome> {
    std::string label = text_or(p, "label", "main");
    mirel::App& app = app_of(*c);
    mirel::WindowControl& wc = controls(*c);
    co_await on_main(app, [&] {
      if (app.has_window(label)) reload_window(wc, label);
    });
    co_return json(nullptr);
  });
}

}  // namespace dravik::handlers
