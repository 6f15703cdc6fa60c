// The engine's windows: numbering, the navigation policy of their webviews, their
// reload and the window methods.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bridge/bridge.hpp"

namespace mirel {
class App;
class Tabs;
class WindowControl;
}  // namespace mirel

namespace dravik {

// Numbers of the engine's new windows (w1, w2, ...); never reset, never reused.
inline std::atomic<uint64_t> WINDOW_SEQ{1};

// Whether a window's webview may navigate to url.
bool navigation_allowed(const std::string& label, const std::string& url);

// Reloads the window's page; failures are its own.
void reload_window(mirel::WindowControl& wc, const std::string& label);

// win.method and the DevTools methods: "label" (text, default "main"), "method" and
// the method's keys. "window_not_found" when there is no such window.
asio::awaitable<std::expected<nlohmann::json, std::string>> window_method(mirel::App& app, mirel::WindowControl& wc,
                                                                          nlohmann::json params);

// Before a new engine generation: forgets and closes every tab and every engine window
// but "main", and clears the adoption so that the next engine's first window request
// adopts "main" again. Any thread; the closing itself is posted to the main thread,
// ahead of any window work of the next engine.
void close_old_generation(Bridge& b, mirel::App& app, mirel::Tabs& tabs);

}  // namespace dravik
