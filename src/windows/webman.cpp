#include "windows/webman.hpp"

#include <mirel/app.hpp>
#include <mirel/tabs.hpp>

#include "core/io_pool.hpp"
#include "core/shell_log.hpp"

namespace dravik {

using json = nlohmann::json;

TabRegistry& tab_registry() {
  static TabRegistry r;
  return r;
}

void tab_registry_put(const std::string& label, uint16_t port) {
  auto& r = tab_registry();
  std::lock_guard g(r.lock);
  r.ports[label] = port;
}

std::optional<uint16_t> tab_cdp_port(const std::string& label) {
  auto& r = tab_registry();
  std::lock_guard g(r.lock);
  auto it = r.ports.find(label);
  if (it == r.ports.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> tab_labels() {
  auto& r = tab_registry();
  std::lock_guard g(r.lock);
  std::vector<std::string> out;
  for (const auto& [k, v] : r.ports) out.push_back(k);
  return out;
}

void forget_tab(Bridge& b, const std::string& label) {
  bool removed;
  {
    auto& r = tab_registry();
    std::lock_guard g(r.lock);
    removed = r.ports.erase(label) > 0;
  }
  if (removed) emit_webview_event(b, label, "closed", json::array());
}

void emit_webview_event(Bridge& b, const std::string& label, std::string_view event, json args) {
  (void)send_frame(b, json{{"t", "wincb"}, {"label", label}, {"event", event}, {"args", std::move(args)}});
}

std::string resolve_tab_label(const std::string& label) {
  auto keys = tab_labels();
  for (const auto& k : keys)
    if (k == label) return label;
  for (const auto& k : keys) {
    auto dash = k.find("--");
    std::string base = dash == std::string::npos ? k : k.substr(0, dash);
    if (base == label) return k;
  }
  return label;
}

asio::awaitable<std::expected<json, std::string>> webview_method(Bridge& b, mirel::App& app, mirel::Tabs& tabs,
                                                                 json params) {
  auto text = [&](const char* key, std::string def) {
    if (params.is_object() && params.contains(key) && params[key].is_string()) return params[key].get<std::string>();
    return def;
  };
  std::string target = resolve_tab_label(text("label", ""));
  std::string method = text("method", "");
  std::string url = text("url", "about:blank");
  const bool visible = !(params.is_object() && params.contains("visible") && params["visible"].is_boolean() &&
                         !params["visible"].get<bool>());
  enum class Step { NotFound, Done, Closed, Unknown };
  auto [step, result] = co_await on_main(app, [&]() -> std::pair<Step, std::expected<json, std::string>> {
    if (!tabs.has(target)) return {Step::NotFound, json(nullptr)};
    if (method == "close") {
      auto r = tabs.close(target);
      if (!r) return {Step::Closed, std::unexpected(r.error())};
      return {Step::Closed, json(nullptr)};
    }
    if (method == "loadUrl") {
      std::string u = url.find(':') == std::string::npos ? "https://" + url : url;
      auto r = tabs.navigate(target, u);
      if (!r) return {Step::Done, std::unexpected(r.error())};
      return {Step::Done, json(nullptr)};
    }
    if (method == "setVisible") {
      auto r = tabs.set_visible(target, visible);
      if (!r) return {Step::Done, std::unexpected(r.error())};
      return {Step::Done, json(nullptr)};
    }
    if (method == "getCdpPort") return {Step::Done, json(tab_cdp_port(target).value_or(0))};
    return {Step::Unknown, json(nullptr)};
  });
  switch (step) {
    case Step::NotFound:
      forget_tab(b, target);
      co_return std::unexpected(std::string("webview_not_found"));
    case Step::Closed:
      forget_tab(b, target);
      co_return result;
    case Step::Unknown:
      console_line("[webman] 未覆盖 tab 方法: {}(SHIM-GAPS)", method);
      co_return json(nullptr);
    case Step::Done:
      break;
  }
  co_return result;
}

}  // namespace dravik
