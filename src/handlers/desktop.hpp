// The desktop services the engine asks for: menus, the tray icon, notifications and
// the shell operations (open, reveal, trash). The request handlers are rows of the
// dispatch table; what they decide without the desktop is here, for the tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mirel/menu.hpp>
#include <mirel/tray.hpp>

#include "core/io_pool.hpp"
#include "bridge/bridge.hpp"

namespace dravik::handlers {

// ---- menus

// A menu template to a menu: items "m{menuId}:{idx}", children "m{menuId}:{idx}:{idx}".
mirel::Menu build_menu_from_template(uint64_t menu_id, const json& entries);
// The click frame of an activated item id, or nothing for an id without ":".
std::optional<json> menu_click_frame(std::string_view item_id);
// Queues the click frame of an activated item; a send failure is dropped.
void forward_menu_click(Bridge& b, std::string_view item_id);
// Makes forward_menu_click the application's one menu click handler.
void install_menu_click_forwarder(mirel::Menus& menus, std::shared_ptr<Bridge> b);
// The windows the application-wide menu is shown in: the engine's own windows
// ("w" + number); never the frameless main window, the splash or notification cards.
bool app_menu_window(std::string_view label);

// ---- tray

inline constexpr std::string_view kTrayId = "dravik-tray";
// The image of the `icon` parameter (a path to a PNG, ICO or BMP file), or nothing.
std::optional<mirel::Image> load_icon_arg(const json& params);
// The frame of a tray event ("click", "double-click"), or nothing.
std::optional<json> tray_event_frame(const mirel::TrayEvent& ev);

// ---- notifications

// "dravik-notify-" + id for an id of 1 to 80 ASCII letters, digits and "-";
// else "通知 ID 无效".
std::expected<std::string, std::string> notification_window_label(std::string_view id);
// The card's initialisation script: the payload {body, id, title} with every "<"
// written as \u003c.
std::string notification_script(std::string_view id, std::string_view title, std::string_view body);

// ---- shell operations

// http:// or https:// in any case, at least the scheme and its "//".
bool open_external_allowed(std::string_view url);
// Where the trash job works: a relative path joined to the current folder, the parent
// folder resolved, the last component appended. The error names what failed.
std::expected<std::filesystem::path, std::string> resolve_trash_path(
    std::string_view path, const std::function<std::expected<std::filesystem::path, std::string>()>& cwd);
// The failure text of the trash job: one sentence, then the kind and details.
std::string trash_failure(std::string_view detail);

}  // namespace dravik::handlers
