// Tabs of the engine: the registry of tab labels and their DevTools ports, their
// events to the engine, and the tab methods.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bridge/bridge.hpp"

namespace mirel {
class App;
class Tabs;
}  // namespace mirel

namespace dravik {

// TAB_REGISTRY: tab label -> DevTools port.
struct TabRegistry {
  std::mutex lock;
  std::map<std::string, uint16_t> ports;
};
TabRegistry& tab_registry();

void tab_registry_put(const std::string& label, uint16_t port);
std::optional<uint16_t> tab_cdp_port(const std::string& label);
std::vector<std::string> tab_labels();
// Removes the entry; when one was removed, reports "closed" to the engine.
void forget_tab(Bridge& b, const std::string& label);

// Queues {"t":"wincb", label, event, args}; a failure to queue is ignored.
void emit_webview_event(Bridge& b, const std::string& label, std::string_view event, nlohmann::json args);

// The tab a label names: the exact key, else the first key whose part before "--"
// equals it, else the label itself.
std::string resolve_tab_label(const std::string& label);

// webview.method: "label", "method" and the method's keys. "webview_not_found" when
// no such tab exists.
asio::awaitable<std::expected<nlohmann::json, std::string>> webview_method(Bridge& b, mirel::App& app,
                                                                           mirel::Tabs& tabs, nlohmann::json params);

}  // namespace dravik
