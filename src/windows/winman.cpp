#include "windows/winman.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include <mirel/tabs.hpp>

#include "core/io_pool.hpp"
#include "core/shell_log.hpp"
#include "common/json_limits.hpp"
#include "common/utf8.hpp"
#include "windows/geometry.hpp"
#include "windows/navigation.hpp"

namespace dravik {

using json = nlohmann::json;

// ---- pure helpers -------------------------------------------------------------------

json bounds_state(const mirel::WindowGeometry& g, const mirel::WindowState& s) {
  json b = json::object();
  b["x"] = logical(g.x, g.scale);
  b["y"] = logical(g.y, g.scale);
  b["width"] = logical(g.width, g.scale);
  b["height"] = logical(g.height, g.scale);
  json out = json::object();
  out["bounds"] = std::move(b);
  out["maximized"] = s.maximized;
  out["minimized"] = s.minimized;
  out["visible"] = s.visible;
  return out;
}

std::string location_replace_script(std::string_view url) {
  std::string lit = "\"";
  for (size_t i = 0; i < url.size();) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c >= 0x80) {  // UTF-8 sequences pass unchanged
      lit += url[i++];
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        lit += "\\\"";
        break;
      case '\\':
        lit += "\\\\";
        break;
      case '\t':
        lit += "\\t";
        break;
      case '\r':
        lit += "\\r";
        break;
      case '\n':
        lit += "\\n";
        break;
      case '\0':
        lit += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) lit += fmt::format("\\u{{{:x}}}", c);
        else lit += static_cast<char>(c);
    }
  }
  lit += "\"";
  return fmt::format("location.replace({})", lit);
}

std::optional<std::filesystem::path> prefs_folder(bool prod_data, const std::optional<std::string>& home,
                                                  const std::optional<std::filesystem::path>& app_data) {
  namespace fs = std::filesystem;
  if (!prod_data) {
    if (!app_data) return std::nullopt;
    return *app_data / "agent";
  }
  if (!home) return std::nullopt;
  fs::path own = fs::path(*home) / ".dravik" / "agent";
  std::error_code ec;
  (void)fs::status(own, ec);
  if (!ec && fs::exists(own, ec)) return own;
  return fs::path(*home) / ".pi" / "agent";
}

std::optional<Seeding> prefs_seeding(const std::filesystem::path& folder) {
  std::ifstream in(folder / "ui-prefs.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = ss.str();
  if (!rt::valid_utf8(text)) return std::nullopt;
  auto v = rt::parse_json_bounded(text);
  if (!v || !v->is_object()) return std::nullopt;
  json pairs = json::array();
  for (const auto& [k, val] : v->items())  // keys in byte order
    if (val.is_string()) pairs.push_back(json::array({k, val}));
  if (pairs.empty()) return std::nullopt;
  Seeding s;
  s.pairs = pairs.size();
  s.script = fmt::format(
      "(() => {{ try {{ const p = new Map({}); for (const [k, v] of p) {{ try {{ localStorage.setItem(k, v); }} catch "
      "(e) {{}} }} }} catch (e) {{}} }})();",
      pairs.dump(-1, ' ', false, json::error_handler_t::replace));
  return s;
}

std::string tab_base_label(std::string_view label) {
  auto dash = label.find("--");
  return std::string(dash == std::string_view::npos ? label : label.substr(0, dash));
}

// ---- the manager ----------------------------------------------------------------------

WindowManager::WindowManager(Bridge& bridge, mirel::App& app, mirel::WindowControl& wc, mirel::Tabs& tabs,
                             WindowManagerDeps deps)
    : bridge_(bridge),
      app_(app),
      wc_(wc),
      tabs_(tabs),
      deps_(std::move(deps)),
      marks_(deps_.clock),
      bounds_(
          [this](std::chrono::milliseconds d, std::function<void()> fn) {
            if (deps_.after) deps_.after(d, std::move(fn));
            else app_.post_after(d, std::move(fn));
          },
          [this](const std::string& label) { return read_bounds_state(label); }, [this](const json& f) { send(f); }) {}

void WindowManager::send(const json& frame) {
  if (deps_.send_frame) deps_.send_frame(frame);
  else (void)send_frame(bridge_, frame);
}

void WindowManager::crashwatch_log(const std::string& text) {
  console_line("[crashwatch] {}", text);
  shell_log("crashwatch: " + text);
}

std::optional<json> WindowManager::read_bounds_state(const std::string& label) {
  if (!app_.has_window(label)) return std::nullopt;
  auto g = wc_.geometry(label);
  if (!g) return std::nullopt;
  mirel::WindowState s = wc_.state(label).value_or(mirel::WindowState{});
  return bounds_state(*g, s);
}

// ---- main window and hooks

mirel::PageHooks WindowManager::page_hooks(const std::string& label) {
  mirel::PageHooks h;
  h.allow_navigation = [this, label](const std::string& url) { return navigation_allowed(label, url); };
  h.on_new_window = [this, label](const std::string& url) {
    send(json{{"t", "wincb"}, {"label", label}, {"event", "window-open"}, {"args", json::array({{{"url", url}}})}});
  };
  h.allow_permission = [this, label] { return tracked_window_filter(label); };
  h.on_process_terminated = [this, label](const std::string& reason) { on_process_failed(label, reason); };
  return h;
}

std::expected<void, std::string> WindowManager::setup_main_webview() {
  if (!deps_.main_options) return std::unexpected(std::string("主窗创建失败: no options"));
  mirel::WindowOptions o = deps_.main_options();
  if (auto r = app_.create_window(o); !r) return std::unexpected("主窗创建失败: " + r.error());
  (void)wc_.set_page_hooks("main", page_hooks("main"));
  return {};
}

bool WindowManager::navigation_allowed(const std::string& label, const std::string& url) {
  std::optional<std::string> main_url;
  if (app_.has_window("main"))
    if (auto u = app_.url("main"); u && !u->empty()) main_url = *u;
  auto d = decide_navigation(label, url, main_url);
  if (d.open_externally && deps_.open_external) deps_.open_external(url);
  return d.allow;
}

bool WindowManager::tracked_window_filter(const std::string& label) {
  return label == "main" || tracked_window(bridge_, label);
}

// ---- crash recovery

void WindowManager::send_crash_event(const std::string& label, json payload) {
  send(json{{"t", "wincb"}, {"label", label}, {"event", "crashed"}, {"args", json::array({std::move(payload)})}});
}

void WindowManager::on_process_failed(const std::string& label, const std::string& reason) {
  // WebKitGTK reports only the web process of the page: the renderer, exit code unknown.
  const std::string kind = "render-process-exited";
  crashwatch_log(fmt::format("{} ProcessFailed kind={} reason={} exitCode={}", label, kind, reason, 0));
  if (deps_.quit_started && deps_.quit_started()) {
    crashwatch_log("退出流程中的进程终止,不做恢复");
    return;
  }
  RecoveryDecision d = marks_.budget(label, false);
  marks_.mark_crashed(label);
  send_crash_event(label, json{{"crashed", true}, {"kind", kind}, {"reason", reason}, {"exitCode", 0}});
  crashwatch_log(fmt::format("{} 自愈决策 {}", label, decision_name(d)));
  switch (d) {
    case RecoveryDecision::Stop:
      crashwatch_log(fmt::format("{} 已达连续上限,停手等用户手动重载", label));
      return;
    case RecoveryDecision::SkipCooldown:
      crashwatch_log(fmt::format("{} 冷却期内,跳过本次自动恢复", label));
      return;
    case RecoveryDecision::Reload:
      if (auto r = wc_.reload(label); r) crashwatch_log(fmt::format("{} Reload() 已发起", label));
      else reload_failed_fallback(label, "ProcessFailed 后 Reload() 失败");
      return;
    case RecoveryDecision::Rebuild:
      rebuild_main_window(label);
      return;
  }
}

void WindowManager::on_page_loaded(const std::string& label) {
  if (!marks_.page_loaded(label)) return;
  crashwatch_log(fmt::format("{} 页面重新加载完成,清除崩溃标记", label));
  send_crash_event(label, json{{"crashed", false}});
}

void WindowManager::reload_window(const std::string& label) {
  const bool crashed = marks_.crashed(label);
  app_.post([this, label, crashed] {
    if (!app_.has_window(label)) return;
    if (auto r = wc_.reload(label); r) {
      crashwatch_log(fmt::format("{} Reload() 已发起(crashed={})", label, crashed));
    } else {
      crashwatch_log(fmt::format("{} Reload() 失败: {}", label, r.error()));
      reload_failed_fallback(label, "Reload() 失败");
    }
  });
}

void WindowManager::reload_failed_fallback(const std::string& label, const std::string& reason) {
  if (label != "main") {
    crashwatch_log(fmt::format("{} {};非主窗无重建路径,留给托盘「重载界面」", label, reason));
    return;
  }
  RecoveryDecision d = marks_.budget("main", true);
  if (d == RecoveryDecision::Rebuild) {
    crashwatch_log(fmt::format("{} {} → 重建主窗", label, reason));
    rebuild_main_window("main");
  } else {
    crashwatch_log(fmt::format("{} {} → 重建被预算拒绝({}),停手", label, reason, decision_name(d)));
  }
}

struct RebuildState {
  bool had_window = false;
  double scale = 1;
  std::optional<std::pair<double, double>> position;
  double width = 1440, height = 900;
  std::string title = "dravik";
  bool decorated = false, resizable = true, above = false, visible = false, maximized = false;
};

void WindowManager::rebuild_main_window(const std::string& label) {
  if (label != "main") {
    crashwatch_log(fmt::format("{} 非主窗,无重建路径(仅保留崩溃标记)", label));
    return;
  }
  auto st = std::make_shared<RebuildState>();
  if (app_.has_window("main")) {
    st->had_window = true;
    if (auto g = wc_.geometry("main")) {
      st->scale = g->scale > 0 && std::isfinite(g->scale) ? g->scale : 1;
      st->position = std::make_pair(g->x / st->scale, g->y / st->scale);
      if (g->inner_width > 0 && g->inner_height > 0) {
        st->width = g->inner_width / st->scale;
        st->height = g->inner_height / st->scale;
      }
    }
    if (auto t = wc_.title("main")) st->title = *t;
    if (auto s = wc_.state("main")) {
      st->decorated = s->decorated;
      st->resizable = s->resizable;
      st->above = s->above;
      st->visible = s->visible;
      st->maximized = s->maximized;
    }
  }
  marks_.set_rebuilding("main", true);
  if (st->had_window)
    if (auto r = app_.destroy("main"); !r) crashwatch_log(fmt::format("销毁旧主窗失败: {}", r.error()));
  rebuild_wait(st, 1);
}

void WindowManager::rebuild_wait(std::shared_ptr<RebuildState> st, int checks) {
  constexpr int kChecks = 50;
  if (app_.has_window("main") && checks < kChecks) {
    app_.post_after(std::chrono::milliseconds(100), [this, st, checks] { rebuild_wait(st, checks + 1); });
    return;
  }
  const bool free = !app_.has_window("main");
  marks_.set_rebuilding("main", false);
  if (!free) {
    crashwatch_log("旧主窗 label 5s 内未释放,放弃重建");
    return;
  }
  if (auto r = setup_main_webview(); !r) {
    crashwatch_log(fmt::format("重建主窗失败: {}", r.error()));
    return;
  }
  if (st->had_window) {
    (void)app_.set_title("main", st->title);
    (void)wc_.set_decorations("main", st->decorated);
    (void)wc_.set_resizable("main", st->resizable);
    (void)wc_.set_min_size("main", 360, 620);
    if (st->position) (void)wc_.move("main", st->position->first, st->position->second);
    (void)wc_.set_inner_size("main", st->width, st->height);
    if (st->above) (void)wc_.set_keep_above("main", true);
    if (st->maximized) (void)wc_.set_maximized("main", true);
    if (st->visible) (void)app_.show("main");
    else (void)app_.hide("main");
  }
  engine_windows_add(bridge_, "main");
  bounds_.schedule("main");
  crashwatch_log("主窗已按同 label/配置重建");
}

// ---- tabs

void WindowManager::tab_put(const std::string& label, uint16_t port) {
  std::lock_guard g(tabs_lock_);
  tab_ports_[label] = port;
}

std::optional<uint16_t> WindowManager::tab_port(const std::string& label) {
  std::lock_guard g(tabs_lock_);
  auto it = tab_ports_.find(label);
  if (it == tab_ports_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> WindowManager::tab_labels() {
  std::lock_guard g(tabs_lock_);
  std::vector<std::string> out;
  out.reserve(tab_ports_.size());
  for (const auto& [k, v] : tab_ports_) out.push_back(k);
  return out;
}

void WindowManager::forget_tab(const std::string& label) {
  bool removed;
  {
    std::lock_guard g(tabs_lock_);
    removed = tab_ports_.erase(label) > 0;
  }
  if (removed) emit_webview_event(label, "closed", json::array());
}

void WindowManager::emit_webview_event(const std::string& label, std::string_view event, json args) {
  send(json{{"t", "wincb"}, {"label", label}, {"event", event}, {"args", std::move(args)}});
}

std::string WindowManager::resolve_tab_label(const std::string& label) {
  auto keys = tab_labels();
  for (const auto& k : keys)
    if (k == label) return label;
  for (const auto& k : keys)
    if (tab_base_label(k) == label) return k;
  return label;
}

// ---- engine generations

void WindowManager::close_old_generation() {
  std::vector<std::string> old_tabs = tab_labels();
  for (const auto& t : old_tabs) forget_tab(t);
  bridge_.main_adopted = false;
  std::vector<std::string> old_windows;
  {
    std::lock_guard g(bridge_.engine_windows_lock);
    for (const auto& label : bridge_.engine_windows)
      if (label != "main") old_windows.push_back(label);
    std::erase_if(bridge_.engine_windows, [](const std::string& l) { return l != "main"; });
  }
  app_.post([this, old_tabs = std::move(old_tabs), old_windows = std::move(old_windows)] {
    for (const auto& t : old_tabs)
      if (tabs_.has(t)) {
        console_line("[webman] 引擎重启:关闭旧代 tab {}", t);
        (void)tabs_.close(t);
      }
    for (const auto& w : old_windows)
      if (app_.has_window(w)) {
        console_line("[winman] 引擎重启:关闭旧代辅助窗 {}", w);
        (void)app_.close(w);
      }
  });
}

}  // namespace dravik
