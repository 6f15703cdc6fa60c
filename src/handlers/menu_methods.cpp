// menu.sync and menu.popup: menu templates become the tray's menu, the application-wide
// menu bar or a context menu; activated items reach the engine as "menu:<n>" frames.
#include <charconv>

#include <mirel/app.hpp>
#include <mirel/menu.hpp>
#include <mirel/tray.hpp>

#include "app/shell_log.hpp"
#include "handlers/desktop.hpp"
#include "handlers/dispatch.hpp"
#include "handlers/params.hpp"

namespace dravik::handlers {

namespace {

using mirel::MenuItem;

// A context without menus ends the process instead of failing the request.
mirel::Menus& menus_of(HandlerContext& c) {
  if (!c.menus) fatal("菜单设施未就绪");
  return *c.menus;
}

mirel::Tray& tray_of(HandlerContext& c) {
  if (!c.tray) fatal("托盘设施未就绪");
  return *c.tray;
}

// An unsigned decimal with an optional "+"; anything else, and overflow, is 0.
uint64_t click_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// A missing template, or one that is not an array, gives an empty array and so an empty menu.
json entries_of(const json& p) {
  const json* t = param(p, "template");
  return t && t->is_array() ? *t : json::array();
}

// Any kind other than "tray", a missing one included, sets the application menu. The tray facility
// is fetched only on the tray path, so the other path works without it.
asio::awaitable<Outcome> menu_sync(std::shared_ptr<HandlerContext> c, json p) {
  mirel::App& app = app_of(*c);
  const uint64_t menu_id = count_param(p, "menuId").value_or(0);
  const std::string kind = text_or(p, "kind");
  const json entries = entries_of(p);
  const mirel::Menu menu = build_menu_from_template(menu_id, entries);
  if (kind != "tray") {
    mirel::Menus& menus = menus_of(*c);
    // app_menu_window decides by label which windows get the menu bar.
    co_await on_main(app, [&] { (void)menus.set_app_menu(menu, app_menu_window); });
    co_return reply_object("ok", true);
  }
  mirel::Tray& tray = tray_of(*c);
  std::optional<mirel::TrayIconId> icon = co_await on_main(app, [&] { return tray.find(kTrayId); });
  // The icon may not exist yet, so the lookup is repeated a limited number of times. The sleep is
  // in this task, not on the main thread, which stays free meanwhile.
  for (unsigned waits = 0; !icon && waits < c->timings.tray_wait_passes; ++waits) {
    co_await sleep_for(c->timings.tray_wait_pass);
    icon = co_await on_main(app, [&] { return tray.find(kTrayId); });
  }
  if (!icon) co_return std::unexpected(std::string("托盘尚未创建,菜单未应用"));
  auto set = co_await on_main(app, [&] { return tray.set_menu(*icon, menu); });
  if (!set) co_return std::unexpected(fmt::format("设置托盘菜单失败: {}", set.error()));
  console_line("[menu] 托盘菜单已挂载({} 项)", entries.size());
  co_return reply_object("ok", true);
}

// The target is the requested window if it exists, else the first focused one, else "main"; with
// none of these the request fails. Choosing and showing happen in the same main-thread call, so
// both see the same set of windows.
asio::awaitable<Outcome> menu_popup(std::shared_ptr<HandlerContext> c, json p) {
  mirel::App& app = app_of(*c);
  mirel::Menus& menus = menus_of(*c);
  const uint64_t menu_id = count_param(p, "menuId").value_or(0);
  const mirel::Menu menu = build_menu_from_template(menu_id, entries_of(p));
  const std::optional<std::string> label = text_param(p, "label");
  auto shown = co_await on_main(app, [&]() -> std::expected<void, std::string> {
    std::string target;
    if (label && app.has_window(*label)) target = *label;
    if (target.empty()) {
      for (const auto& l : app.window_labels()) {
        auto focused = menus.has_focus(l);
        // A focus query without a value counts as not focused, and the search goes on.
        if (focused && *focused) {
          target = l;
          break;
        }
      }
    }
    if (target.empty() && app.has_window("main")) target = "main";
    if (target.empty()) return std::unexpected(std::string("菜单弹出失败:无可用窗口"));
    auto r = menus.popup(target, menu);
    if (r) return {};
    // The error kind only selects the message prefix; the underlying text is kept in each case.
    switch (r.error().kind) {
      case mirel::PopupError::Kind::Pointer:
        return std::unexpected(fmt::format("取光标位置失败: {}", r.error().text));
      case mirel::PopupError::Kind::WindowPosition:
        return std::unexpected(fmt::format("取窗口位置失败: {}", r.error().text));
      default:
        return std::unexpected(fmt::format("菜单弹出失败: {}", r.error().text));
    }
  });
  if (!shown) co_return std::unexpected(shown.error());
  co_return reply_object("ok", true);
}

}  // namespace

// Turns template entries into menu items whose ids carry the way back to the entry. For menu 7,
// the entry with idx 3 gets "m7:3" and its child with idx 1 gets "m7:3:1"; menu_click_frame takes
// these apart again, so both must keep the same format. A missing idx counts as 0.
mirel::Menu build_menu_from_template(uint64_t menu_id, const json& entries) {
  mirel::Menu out;
  if (!entries.is_array()) return out;
  for (const json& e : entries) {
    const uint64_t idx = count_param(e, "idx").value_or(0);
    const std::string type = text_or(e, "type");
    if (type == "separator") {
      // Separators get an empty id, which menu_click_frame would turn into no frame.
      out.push_back({MenuItem::Kind::Separator, {}, {}, true, {}});
      continue;
    }
    MenuItem item{
        MenuItem::Kind::Item, fmt::format("m{}:{}", menu_id, idx), text_or(e, "label"), flag_on(e, "enabled"), {}};
    if (type == "submenu") {
      // A submenu shows its own label and is always enabled; its children nest one level.
      item.kind = MenuItem::Kind::Submenu;
      item.enabled = true;
      const json* kids = param(e, "submenu");
      if (kids && kids->is_array()) {
        for (const json& k : *kids) {
          const uint64_t kidx = count_param(k, "idx").value_or(0);
          // Only separators are told apart here; a child of any other type, "submenu" included,
          // becomes a plain item without children.
          if (text_or(k, "type") == "separator") {
            item.children.push_back({MenuItem::Kind::Separator, {}, {}, true, {}});
          } else {
            item.children.push_back({MenuItem::Kind::Item,
                                     fmt::format("m{}:{}:{}", menu_id, idx, kidx),
                                     text_or(k, "label"),
                                     flag_on(k, "enabled"),
                                     {}});
          }
        }
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Reverses the ids built from templates: "m7:3" gives the target "menu:7" with arguments [3], and
// "m7:3:1" gives [3, 1]. An id without a colon gives nothing. The menu part is passed on as text,
// while the indices go through click_number and become 0 when malformed.
std::optional<json> menu_click_frame(std::string_view id) {
  while (!id.empty() && id.front() == 'm') id.remove_prefix(1);
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view menu = id.substr(0, colon), rest = id.substr(colon + 1);
  json args = json::array();
  if (const auto second = rest.find(':'); second != std::string_view::npos) {
    std::string_view tail = rest.substr(second + 1);
    // Cuts at a further colon, so "m7:3:1:9" still gives [3, 1].
    tail = tail.substr(0, tail.find(':'));
    args.push_back(click_number(rest.substr(0, second)));
    args.push_back(click_number(tail));
  } else {
    args.push_back(click_number(rest));
  }
  return frame_cb(fmt::format("menu:{}", menu), "click", std::move(args));
}

// Ids that yield no frame are dropped, and the result of sending is ignored.
void forward_menu_click(Bridge& b, std::string_view item_id) {
  if (auto f = menu_click_frame(item_id)) (void)send_frame(b, *f);
}

void install_menu_click_forwarder(mirel::Menus& menus, std::shared_ptr<Bridge> b) {
  // The stored handler holds only a weak reference, so it does not keep the bridge alive; clicks
  // after the bridge is gone do nothing.
  std::weak_ptr<Bridge> wb = b;
  menus.set_click_handler([wb](const std::string& id) {
    if (auto b = wb.lock()) forward_menu_click(*b, id);
  });
}

// Accepts "w" followed by one or more ASCII digits: "w12" passes, while "main", "w" and "w1a" do
// not.
bool app_menu_window(std::string_view label) {
  if (label.size() < 2 || label.front() != 'w') return false;
  for (char ch : label.substr(1))
    if (ch < '0' || ch > '9') return false;
  return true;
}

void add_menu_methods(MethodTable& t) {
  t.add("menu.sync", menu_sync);
  t.add("menu.popup", menu_popup);
}

}  // namespace dravik::handlers
