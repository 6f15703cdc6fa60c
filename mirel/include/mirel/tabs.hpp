// Tabs: child webviews placed in a layer above a host window's own webview, at a
// position and size of their own. A tab shows outside sites: it has a web context of
// its own (its data folder, or an ephemeral one), without the application's URI
// schemes, without the page command interface and without the global script, so no
// page it shows can call the shell. Every method runs on the main thread; hooks run
// there too.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mirel/app.hpp>

namespace mirel {

struct TabOptions {
  std::string label;                               // the tab's own label, unique among tabs
  std::string host;                                // the window it is placed in
  double x = 0, y = 0, width = 800, height = 600;  // logical pixels inside the host
  std::optional<std::string> data_dir;             // persistent data folder; none: ephemeral
  bool ignore_cert = false;                        // this tab's context only accepts any certificate
  std::string browser_args;                        // recorded; no WebKitGTK equivalent
};

struct TabHooks {
  std::function<void(const std::string& url)> on_navigate;    // a navigation starts (always allowed)
  std::function<void(const std::string& title)> on_title;     // the document title changed
  std::function<void(const std::string& url)> on_new_window;  // a pop-up request; always refused
  std::function<void()> on_load_finished;                     // a page load finished
};

// A tab's place inside its host window: physical pixels and the host's scale factor.
struct TabBounds {
  double x = 0, y = 0, width = 0, height = 0;
  double scale = 1;
};

class Tabs {
 public:
  virtual ~Tabs() = default;
  // The tab starts on about:blank. Errors: no such host window, a tab with that label.
  virtual std::expected<void, std::string> create(const TabOptions& opts, TabHooks hooks) = 0;
  virtual bool has(std::string_view label) const = 0;
  virtual std::expected<void, std::string> set_visible(std::string_view label, bool visible) = 0;
  virtual std::expected<void, std::string> navigate(std::string_view label, std::string_view url) = 0;
  virtual std::expected<void, std::string> close(std::string_view label) = 0;
  virtual void eval(std::string_view label, std::string script, App::EvalCallback cb) = 0;
  // As App::call_async, in the tab's page.
  virtual void call_async(std::string_view label, std::string body, std::string source_uri, ScriptCallback cb) = 0;
  virtual std::expected<std::string, std::string> url(std::string_view label) const = 0;
  virtual std::expected<TabBounds, std::string> bounds(std::string_view label) const = 0;
  // Logical pixels inside the host window's client area.
  virtual std::expected<void, std::string> set_bounds(std::string_view label, double x, double y, double width,
                                                      double height) = 0;
  virtual std::expected<void, std::string> focus(std::string_view label) = 0;
};

std::unique_ptr<Tabs> make_gtk_tabs(App& app);

// The headless backend: tabs as records; a test acts as the tab's page.
class HeadlessTabs final : public Tabs {
 public:
  struct Tab {
    TabOptions opts;
    TabHooks hooks;
    bool visible = true;
    bool focused = false;
    std::string url = "about:blank";
  };
  explicit HeadlessTabs(App& app) : app_(app) {}
  std::optional<Tab> tab(std::string_view label) const;
  // The page navigates (reports did-navigate, then a finished load), sets its title,
  // asks for a pop-up. False when there is no such tab.
  bool page_navigates(std::string_view label, const std::string& url);
  bool page_title(std::string_view label, const std::string& title);
  bool page_requests_window(std::string_view label, const std::string& url);

  std::expected<void, std::string> create(const TabOptions& opts, TabHooks hooks) override;
  bool has(std::string_view label) const override;
  std::expected<void, std::string> set_visible(std::string_view label, bool visible) override;
  std::expected<void, std::string> navigate(std::string_view label, std::string_view url) override;
  std::expected<void, std::string> close(std::string_view label) override;
  void eval(std::string_view label, std::string script, App::EvalCallback cb) override;
  // Without a responder every call stays pending (a promise that never settles).
  using CallResponder = std::function<void(std::string_view label, std::string_view body, ScriptCallback done)>;
  void set_call_responder(CallResponder fn);
  void call_async(std::string_view label, std::string body, std::string source_uri, ScriptCallback cb) override;
  std::expected<std::string, std::string> url(std::string_view label) const override;
  std::expected<TabBounds, std::string> bounds(std::string_view label) const override;
  std::expected<void, std::string> set_bounds(std::string_view label, double x, double y, double width,
                                              double height) override;
  std::expected<void, std::string> focus(std::string_view label) override;

 private:
  CallResponder call_responder_;
  App& app_;
  mutable std::mutex m_;
  std::map<std::string, Tab, std::less<>> tabs_;
};

}  // namespace mirel
