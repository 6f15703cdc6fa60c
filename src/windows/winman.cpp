#include "windows/winman.hpp"

#include <mirel/app.hpp>
#include <mirel/tabs.hpp>
#include <mirel/window_control.hpp>

#include "core/io_pool.hpp"
#include "core/shell_log.hpp"
#include "windows/webman.hpp"

namespace dravik {

using json = nlohmann::json;

bool navigation_allowed(const std::string&, const std::string&) {
  // Every navigation of an engine window proceeds: outside pages reach no shell
  // command (the page interface exists only on the application's own origin).
  return true;
}

void reload_window(mirel::WindowControl& wc, const std::string& label) {
  if (auto r = wc.reload(label); !r) console_err_line("[winman] 重载 {} 失败: {}", label, r.error());
}

asio::awaitable<std::expected<json, std::string>> window_method(mirel::App& app, mirel::WindowControl& wc,
                                                                json params) {
  auto text = [&](const char* key, std::string def) {
    if (params.is_object() && params.contains(key) && params[key].is_string()) return params[key].get<std::string>();
    return def;
  };
  std::string label = text("label", "main");
  std::string method = text("method", "");
  co_return co_await on_main(app, [&]() -> std::expected<json, std::string> {
    if (!app.has_window(label)) return std::unexpected(std::string("window_not_found"));
    std::expected<void, std::string> r;
    if (method == "close") r = app.close(label);
    else if (method == "show") r = app.show(label);
    else if (method == "hide") r = app.hide(label);
    else if (method == "focus") r = app.set_focus(label);
    else if (method == "minimize") r = app.minimize(label);
    else if (method == "reload") r = wc.reload(label);
    else if (method == "openDevTools" || method == "closeDevTools" || method == "toggleDevTools") r = {};
    else {
      console_line("[winman] 未覆盖窗口方法: {}(SHIM-GAPS)", method);
      return json(nullptr);
    }
    if (!r) return std::unexpected(r.error());
    return json(nullptr);
  });
}

void close_old_generation(Bridge& b, mirel::App& app, mirel::Tabs& tabs) {
  std::vector<std::string> old_tabs;
  {
    auto& r = tab_registry();
    std::lock_guard g(r.lock);
    for (const auto& [label, port] : r.ports) old_tabs.push_back(label);
    r.ports.clear();
  }
  std::vector<std::string> old_windows;
  {
    std::lock_guard g(b.engine_windows_lock);
    for (const auto& label : b.engine_windows)
      if (label != "main") old_windows.push_back(label);
    std::erase_if(b.engine_windows, [](const std::string& l) { return l != "main"; });
  }
  b.main_adopted = false;
  for (const auto& t : old_tabs) console_line("[webman] 引擎重启:关闭旧代 tab {}", t);
  for (const auto& w : old_windows) console_line("[winman] 引擎重启:关闭旧代辅助窗 {}", w);
  app.post([&app, &tabs, old_tabs = std::move(old_tabs), old_windows = std::move(old_windows)] {
    for (const auto& t : old_tabs)
      if (tabs.has(t)) (void)tabs.close(t);
    for (const auto& w : old_windows)
      if (app.has_window(w)) (void)app.close(w);
  });
}

}  // namespace dravik
