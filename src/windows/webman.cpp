// webview.method: the engine's methods on a tab, one row each. The registry of tabs and
// their events live in the window manager.
#include <map>

#include <fmt/format.h>

#include <mirel/tabs.hpp>

#include "core/io_pool.hpp"
#include "core/shell_log.hpp"
#include "windows/geometry.hpp"
#include "windows/navigation.hpp"
#include "windows/winman.hpp"

namespace dravik {

using json = nlohmann::json;

std::expected<std::string, std::string> resolve_load_url(const std::string& text) {
  if (auto p = parse_url_parts(text)) {
    if ((p->scheme == "http" || p->scheme == "https") && (!p->has_authority || p->host.empty()))
      return std::unexpected(std::string("empty host"));
    return text;
  }
  std::string with = "https://" + text;
  auto p = parse_url_parts(with);
  if (!p || p->host.empty()) return std::unexpected(std::string("empty host"));
  return with;
}

namespace {

struct TabCall {
  WindowManager& wm;
  const std::string& label;
  const json& p;
};
using TabRow = Outcome (*)(TabCall&);

double bound(const json& b, const char* key) {
  if (!b.is_object()) return 0;
  auto it = b.find(key);
  return it != b.end() && it->is_number() ? it->get<double>() : 0;
}

Outcome done(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return json(nullptr);
}

const std::map<std::string_view, TabRow>& tab_rows() {
  static const std::map<std::string_view, TabRow> table = {
      {"reload",
       [](TabCall& c) -> Outcome {
         auto u = c.wm.tabs().url(c.label);
         if (!u) return std::unexpected(u.error());
         return done(c.wm.tabs().navigate(c.label, *u));
       }},
      {"getUrl", [](TabCall& c) -> Outcome { return json(c.wm.tabs().url(c.label).value_or("")); }},
      {"loadUrl",
       [](TabCall& c) -> Outcome {
         std::string text = "about:blank";
         if (auto it = c.p.find("url"); it != c.p.end() && it->is_string()) text = it->get<std::string>();
         auto target = resolve_load_url(text);
         if (!target) return std::unexpected(target.error());
         std::string before = c.wm.tabs().url(c.label).value_or("");
         console_line("[webman] loadUrl resolved={} before={} target={}", c.label, before, *target);
         auto r = c.wm.tabs().navigate(c.label, *target);
         console_line("[webman] loadUrl navigate nav_ok={} resolved={}", r.has_value(), c.label);
         return done(r);
       }},
      {"setBounds",
       [](TabCall& c) -> Outcome {
         static const json none = json::object();
         auto it = c.p.find("bounds");
         const json& b = it != c.p.end() ? *it : none;
         double v[4] = {bound(b, "x"), bound(b, "y"), bound(b, "width"), bound(b, "height")};
         const char* keys[4] = {"x", "y", "width", "height"};
         for (int i = 0; i < 4; ++i) {
           auto r = engine_length(keys[i], v[i], i < 2 ? Extent::Position : Extent::Size);
           if (!r) return std::unexpected(r.error());
           v[i] = *r;
         }
         return done(c.wm.tabs().set_bounds(c.label, v[0], v[1], v[2], v[3]));
       }},
      {"getBounds",
       [](TabCall& c) -> Outcome {
         auto b = c.wm.tabs().bounds(c.label);
         if (!b) return std::unexpected(b.error());
         json out = json::object();
         out["x"] = logical(b->x, b->scale);
         out["y"] = logical(b->y, b->scale);
         out["width"] = logical(b->width, b->scale);
         out["height"] = logical(b->height, b->scale);
         return out;
       }},
      {"setVisible",
       [](TabCall& c) -> Outcome {
         auto it = c.p.find("visible");
         bool visible = !(it != c.p.end() && it->is_boolean() && !it->get<bool>());
         return done(c.wm.tabs().set_visible(c.label, visible));
       }},
      {"focusView", [](TabCall& c) { return done(c.wm.tabs().focus(c.label)); }},
      {"close",
       [](TabCall& c) -> Outcome {
         c.wm.forget_tab(c.label);
         return done(c.wm.tabs().close(c.label));
       }},
      {"getCdpPort", [](TabCall& c) -> Outcome { return json(c.wm.tab_port(c.label).value_or(0)); }},
  };
  return table;
}

}  // namespace

asio::awaitable<Outcome> WindowManager::webview_method(json params) {
  if (!params.is_object()) params = json::object();
  auto text = [&](const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string target = resolve_tab_label(text("label"));
  const std::string method = text("method");
  const bool exists = co_await on_main(app_, [this, &target] { return tabs_.has(target); });
  if (!exists) {
    forget_tab(target);
    co_return std::unexpected(std::string("webview_not_found"));
  }
  // "eval" and "evalAsync" are the evaluation service's (the request handlers').
  const auto& table = tab_rows();
  auto it = table.find(method);
  if (it == table.end()) {
    console_line("[webman] 未覆盖 tab 方法: {}(SHIM-GAPS)", method);
    co_return json(nullptr);
  }
  co_return co_await on_main(app_, [this, &target, &params, row = it->second]() -> Outcome {
    if (!tabs_.has(target)) return std::unexpected(std::string("webview_not_found"));
    TabCall c{*this, target, params};
    return row(c);
  });
}

}  // namespace dravik
