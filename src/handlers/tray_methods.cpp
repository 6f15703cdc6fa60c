// tray.create, tray.setImage and tray.setToolTip: the one tray icon "dravik-tray", its
// image and tooltip; its clicks reach the engine as "tray" frames. (tray.destroy does
// nothing and is answered with the application methods.)
#include <fstream>

#include <mirel/app.hpp>
#include <mirel/tray.hpp>

#include "core/shell_state.hpp"
#include "core/shell_log.hpp"
#include "handlers/desktop.hpp"
#include "handlers/dispatch.hpp"
#include "handlers/params.hpp"

namespace dravik::handlers {

namespace {

mirel::Tray& tray_of(HandlerContext& c) {
  if (!c.tray) fatal("托盘设施未就绪");
  return *c.tray;
}


// The file's bytes, up to one more than the decoder accepts; nothing when unreadable.
std::optional<std::string> read_bounded(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra byte lets an oversized file show itself: one that is 5 bytes over the limit comes
  // back 1 byte over it, so it is not mistaken for a file cut neatly to the limit.
  std::string out(mirel::kMaxImageBytes + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // A file shorter than the buffer ends the read with the eof and fail bits set, which is the
  // normal case here. Only badbit means a real read error, and gcount then gives the true length.
  if (in.bad()) return std::nullopt;
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

asio::awaitable<std::optional<mirel::Image>> icon_image(HandlerContext& c, const json& p) {
  // Reading and decoding may block, so they run on the blocking pool. `p` is captured by reference
  // and must stay alive until this await ends; the callers keep it in their own suspended frames.
  auto img = co_await run_blocking(pool_of(c).blocking_pool(), [&] { return load_icon_arg(p); });
  if (!img) co_return std::nullopt;
  co_return std::move(*img);
}

asio::awaitable<Outcome> create_tray(std::shared_ptr<HandlerContext> c, json p) {
  mirel::App& app = app_of(*c);
  mirel::Tray& tray = tray_of(*c);
  std::optional<mirel::Image> image = co_await icon_image(*c, p);
  // The generation is taken after the image has loaded, and this one value is used both to compare
  // with the recorded icon and to mark a new one.
  const uint64_t generation = c->state->engine_generation.load();
  std::weak_ptr<Bridge> wb = c->bridge;
  DesktopState& state = *c->desktop;
  auto made = co_await on_main(app, [&]() -> std::expected<void, std::string> {
    // A missing, unreadable or undecodable icon does not fail the call: the default image takes
    // its place.
    if (!image) image = tray.default_image();
    // The icon of an earlier engine is taken over, fresh, rather than doubled.
    if (auto live = tray.find(kTrayId)) {
      std::lock_guard g(state.m);
      auto it = state.tray_generation.find(*live);
      // Take-over needs a recorded generation that differs from the present one. An icon recorded
      // under 3 is reset and marked 4 when engine 4 calls. With no record, or with the same
      // generation, control goes on to add.
      if (it != state.tray_generation.end() && it->second != generation) {
        it->second = generation;
        (void)tray.set_image(*live, image);
        (void)tray.set_tooltip(*live, "dravik");
        (void)tray.set_menu(*live, {});
        (void)tray.set_menu_on_left_click(*live, false);
        return {};
      }
    }
    mirel::TrayIconOptions o;
    o.id = std::string(kTrayId);
    o.title = "dravik";
    o.tooltip = "dravik";
    o.image = image;
    // The handler holds the bridge weakly, so the icon does not keep it alive. Clicks after the
    // bridge has gone, and events that make no frame, are dropped.
    o.on_event = [wb](const mirel::TrayEvent& ev) {
      auto b = wb.lock();
      auto f = tray_event_frame(ev);
      if (b && f) (void)send_frame(*b, *f);
    };
    auto key = tray.add(std::move(o));
    if (!key) return std::unexpected(fmt::format("托盘创建失败: {}", key.error()));
    {
      // The new icon's generation is stored under the key that add returned. Without this entry a
      // later engine's create would not recognise the icon and could not take it over. The lock
      // covers just the map update.
      std::lock_guard g(state.m);
      state.tray_generation[*key] = generation;
    }
    (void)tray.set_menu_on_left_click(*key, false);
    return {};
  });
  if (!made) co_return std::unexpected(made.error());
  co_return reply_object("ok", true);
}

asio::awaitable<Outcome> set_tray_image(std::shared_ptr<HandlerContext> c, json p) {
  mirel::App& app = app_of(*c);
  mirel::Tray& tray = tray_of(*c);
  std::optional<mirel::Image> image = co_await icon_image(*c, p);
  // Without a usable image the current icon stays as it is. The reply is null in that case too,
  // and also when there is no tray icon, so a caller cannot tell these from success.
  if (image) {
    co_await on_main(app, [&] {
      if (auto icon = tray.find(kTrayId)) (void)tray.set_image(*icon, image);
    });
  }
  co_return json(nullptr);
}

asio::awaitable<Outcome> set_tray_tooltip(std::shared_ptr<HandlerContext> c, json p) {
  mirel::App& app = app_of(*c);
  mirel::Tray& tray = tray_of(*c);
  const std::string tip = text_or(p, "tip");
  co_await on_main(app, [&] {
    // The icon is looked up on the main thread at the moment of use, so no key is kept across the
    // await. With no icon this does nothing.
    if (auto icon = tray.find(kTrayId)) (void)tray.set_tooltip(*icon, tip);
  });
  co_return json(nullptr);
}

}  // namespace

std::optional<mirel::Image> load_icon_arg(const json& params) {
  auto path = text_param(params, "icon");
  // A NUL inside the path would end it early once it is passed on as a C string, and another file
  // would be opened, so such a path counts as no icon.
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  auto bytes = read_bounded(*path);
  if (!bytes) return std::nullopt;
  auto img = mirel::decode_image(*bytes);
  if (!img) return std::nullopt;
  return std::move(*img);
}

// Turns left-button events into frames: a double click, or the release of a single click. The
// press gives nothing, so one click yields one "click" frame rather than two. The double click is
// tested first and is reported whatever `up` says.
std::optional<json> tray_event_frame(const mirel::TrayEvent& ev) {
  if (ev.button != mirel::MouseButton::Left) return std::nullopt;
  if (ev.kind == mirel::TrayEvent::Kind::DoubleClick) return frame_cb("tray", "double-click", json::array());
  if (ev.up) return frame_cb("tray", "click", json::array());
  return std::nullopt;
}

void add_tray_methods(MethodTable& t) {
  t.add("tray.create", create_tray);
  t.add("tray.setImage", set_tray_image);
  t.add("tray.setToolTip", set_tray_tooltip);
}

}  // namespace dravik::handlers
