// notify.show and notify.close: a desktop notification through the session's
// notification server, or, when there is none, a card window of the shell's own in the
// bottom-right corner of the primary monitor's work area. The engine hears "close"
// after 12 s (unless "never"); the card's page reports its click and close itself.
#include <mirel/app.hpp>
#include <mirel/notify.hpp>
#include <mirel/paths.hpp>

#include "core/shell_state.hpp"
#include "core/shell_log.hpp"
#include "core/startup_env.hpp"
#include "handlers/main_oneshot.hpp"
#include "handlers/app_methods.hpp"
#include "handlers/desktop.hpp"
#include "handlers/dispatch.hpp"
#include "handlers/params.hpp"

namespace dravik::handlers {

namespace {

// Logical pixels; the same two numbers set the window's size and, through the offsets below, its
// place.
constexpr double kCardWidth = 380, kCardHeight = 132;
// The card's right edge 16 and its bottom edge 20 logical pixels inside the corner.
constexpr double kCardRight = kCardWidth + 16, kCardBottom = kCardHeight + 20;

mirel::Notifier& notifier_of(HandlerContext& c) {
  if (!c.notifier) fatal("通知设施未就绪");
  return *c.notifier;
}

mirel::WindowOptions card_options(HandlerContext& c, const std::string& label, const std::string& script,
                                  const std::optional<mirel::Area>& area) {
  mirel::WindowOptions o;
  o.label = label;
  o.url = "notification.html";
  o.title = "dravik 通知";
  o.width = kCardWidth;
  o.height = kCardHeight;
  // With a work area of 1920 by 1040 at 0,0 the card lands at x = 1920 - 396 = 1524 and y = 1040 -
  // 152 = 888. The area's own origin is added because a panel or another monitor can shift it from
  // 0,0. Without an area, x and y keep the defaults of WindowOptions.
  if (area) {
    o.x = area->x + area->width - kCardRight;
    o.y = area->y + area->height - kCardBottom;
  }
  o.decorations = false;
  o.resizable = false;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.visible = true;
  // The card must not take the keyboard from the window the user is typing in.
  o.focus = false;
  o.init_scripts = {script};
  o.browser_args = build_browser_args(c.browser_switches.text(), mirel::paths::env_text("DRAVIK_KELM_CDP_PORT"));
  return o;
}

// "close" 12 s after a notification the server showed, unless the engine changed.
asio::awaitable<void> server_notification_timer(std::shared_ptr<HandlerContext> c, std::string id, uint64_t generation,
                                                std::chrono::milliseconds life) {
  // The coroutine runs detached, so its parameters are owned copies; references into
  // show_notification's frame would dangle by now.
  co_await sleep_for(life);
  if (c->state->engine_generation.load() == generation) (void)send_frame(*c->bridge, frame_cb(id, "close", json::array()));
}

// Closes its own card after 12 s and tells the engine; a newer card under the same
// label, or a card already gone, is left alone.
asio::awaitable<void> card_timer(std::shared_ptr<HandlerContext> c, std::string label, std::string id, uint64_t card,
                                 uint64_t generation, std::chrono::milliseconds life) {
  co_await sleep_for(life);
  mirel::App& app = app_of(*c);
  DesktopState& state = *c->desktop;
  // The window work runs on the main thread. The lambda may capture locals by reference, because
  // they live in this coroutine's frame, which stays suspended until the result is back.
  bool closed = co_await on_main(app, [&] {
    {
      std::lock_guard g(state.m);
      auto it = state.cards.find(label);
      // If card 4 is shown and the same id is shown again as card 5, the timer of card 4 finds 5
      // here and stops, leaving the window to the timer of card 5.
      if (it == state.cards.end() || it->second != card) return false;
      state.cards.erase(it);
    }
    // The entry can outlive its window, since close_notification closes the window without
    // touching the map. In that case no "close" is sent from here.
    if (!app.has_window(label)) return false;
    (void)app.close(label);
    return true;
  });
  // A changed generation holds back only the event; the card itself has been closed either way.
  if (closed && c->state->engine_generation.load() == generation)
    (void)send_frame(*c->bridge, frame_cb(id, "close", json::array()));
}

asio::awaitable<Outcome> show_notification(std::shared_ptr<HandlerContext> c, json p) {
  mirel::App& app = app_of(*c);
  mirel::Notifier& notifier = notifier_of(*c);
  const std::optional<std::string> id = text_param(p, "id");
  if (!id) co_return std::unexpected(std::string("缺少通知 ID"));
  console_line("[notify] 创建 {}", *id);
  const std::string title = text_param(p, "title").value_or("dravik");
  const std::string body = text_or(p, "body");
  // A missing or non-string timeoutType is an empty optional, which compares unequal to the text,
  // so the notification expires.
  const bool never = text_param(p, "timeoutType") == "never";
  mirel::Notification n;
  n.app_name = "dravik";
  n.title = title;
  n.body = body;
  n.image_path = text_or(p, "icon");
  n.silent = flag_off(p, "silent");
  n.never_expire = never;
  // Read before the first wait, so an engine change while the notification is still being shown
  // already silences its later "close".
  const uint64_t generation = c->state->engine_generation.load();
  auto shown = co_await main_oneshot<std::expected<void, std::string>>(
      app, [&](std::function<void(std::expected<void, std::string>)> done) { notifier.show(n, std::move(done)); });
  if (shown) {
    console_line("[notify] 已创建 {}（native toast）", *id);
    if (!never) spawn_detached(*c, server_notification_timer(c, *id, generation, c->timings.notification_life));
    co_return json(nullptr);
  }
  console_line("[notify] native toast 失败，回退 WebView 通知窗");
  // The id's form matters only on this fallback path, where it becomes a window label; the server
  // path above takes the id as it is.
  const auto label = notification_window_label(*id);
  if (!label) co_return std::unexpected(label.error());
  const std::string script = notification_script(*id, title, body);
  const std::optional<mirel::Area> area = co_await on_main(app, [&] { return notifier.primary_work_area(); });
  const mirel::WindowOptions opts = card_options(*c, *label, script, area);
  // Closing the old window and creating the new one share one step on the main thread, so showing
  // an id again replaces its card.
  auto made = co_await on_main(app, [&]() -> std::expected<void, std::string> {
    if (app.has_window(*label)) (void)app.close(*label);
    return app.create_window(opts);
  });
  if (!made) {
    console_line("[notify] 通知窗创建失败({}),300ms 后重试一次: {}", made.error(), *id);
    // The first attempt may have left a window under the label; it is closed before the pause so
    // that the retry finds the label free.
    co_await on_main(app, [&] {
      if (app.has_window(*label)) (void)app.close(*label);
    });
    // The pause lies between two main-thread steps and does not hold up that thread.
    co_await sleep_for(c->timings.notification_retry);
    made = co_await on_main(app, [&] { return app.create_window(opts); });
    if (!made) {
      console_line("[notify] 通知窗创建失败(已重试一次),降级跳过本条通知: {} 原因: {}", *id, made.error());
      co_return std::unexpected(fmt::format("通知窗创建失败(已重试): {}", made.error()));
    }
  }
  uint64_t card = 0;
  {
    // The number is drawn and stored under one lock, so two shows cannot get the same one.
    // Overwriting the label's entry also retires the timer of the card before it.
    std::lock_guard g(c->desktop->m);
    card = c->desktop->next_card++;
    c->desktop->cards[*label] = card;
  }
  console_line("[notify] 已创建 {}", *id);
  if (!never) spawn_detached(*c, card_timer(c, *label, *id, card, generation, c->timings.notification_life));
  co_return json(nullptr);
}

asio::awaitable<Outcome> close_notification(std::shared_ptr<HandlerContext> c, json p) {
  const std::optional<std::string> id = text_param(p, "id");
  if (!id) co_return std::unexpected(std::string("缺少通知 ID"));
  // An id that yields no label cannot have a card window, so there is nothing to close and the
  // request succeeds.
  const auto label = notification_window_label(*id);
  if (!label) co_return json(nullptr);
  mirel::App& app = app_of(*c);
  // The goal is that the window is gone, not that this call closed it. A failed close therefore
  // counts as success if the window has vanished in the meantime, and is an error only if it still
  // exists.
  auto closed = co_await on_main(app, [&]() -> std::expected<void, std::string> {
    if (!app.has_window(*label)) return {};
    if (app.close(*label)) return {};
    if (!app.has_window(*label)) return {};
    return std::unexpected(std::string("runtime error: failed to send message to the webview"));
  });
  if (!closed) co_return std::unexpected(closed.error());
  co_return json(nullptr);
}

}  // namespace

// Accepts 1 to 80 bytes of ASCII letters, digits and '-': "a1-B" gives "dravik-notify-a1-B", while
// "a_b" and an empty id are refused. Each byte of a non-ASCII character falls outside the ranges,
// so such ids are refused too.
std::expected<std::string, std::string> notification_window_label(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 80;
  for (char ch : id)
    ok = ok && ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-');
  if (!ok) return std::unexpected(std::string("通知 ID 无效"));
  return fmt::format("dravik-notify-{}", id);
}

std::string notification_script(std::string_view id, std::string_view title, std::string_view body) {
  json payload = json::object();
  payload["id"] = std::string(id);
  payload["title"] = std::string(title);
  payload["body"] = std::string(body);
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw. An
  // indent of -1 keeps the text on one line.
  std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string escaped;
  for (char ch : text) {
    if (ch == '<') escaped += "\\u003c";
    else escaped += ch;
  }
  return "window.__dravikNotification=" + escaped + ";";
}

void add_notify_methods(MethodTable& t) {
  t.add("notify.show", show_notification);
  t.add("notify.close", close_notification);
}

}  // namespace dravik::handlers
