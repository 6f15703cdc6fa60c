// The desktop requests on the headless backend: menu templates and click ids, the tray
// icon and its frames, notifications through a server and as the shell's own card, and
// the shell operations with their refusals and the trash path rules.
#include <fstream>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <mirel/menu.hpp>
#include <mirel/notify.hpp>
#include <mirel/shell_ops.hpp>
#include <mirel/tray.hpp>

#include "handlers/desktop.hpp"
#include "handlers_support.hpp"

namespace dravik::test {
namespace {

namespace fs = std::filesystem;
using handlers::build_menu_from_template;
using mirel::MenuItem;

// Holds the headless menu, tray, notifier and shell backends behind the desktop requests. Each
// test sends requests through rig.call and then reads the backend the request should have reached,
// or reads the frames that arrive at a connected client. ctx gets the addresses of the members, so
// the rig has to outlive every request made through it. The timings are shortened so that waiting
// for a tray icon or for a notification to expire takes milliseconds.
struct DesktopRig : HeadlessRig {
  DesktopRig() : HeadlessRig(false), menus(*app), tray(*app, menus), ops() {
    ctx->menus = &menus;
    ctx->tray = &tray;
    ctx->notifier = &notifier;
    ctx->shell_ops = &ops;
    ctx->timings.tray_wait_pass = 5ms;
    ctx->timings.notification_life = 150ms;
    ctx->timings.notification_retry = 5ms;
    // Connects a chosen menu item to the bridge; without it, the click in
    // TraySyncWaitsForTheIconThenAttaches would have no route to the client.
    handlers::install_menu_click_forwarder(menus, b);
  }
  // Declared before tray because members are built in declaration order and the tray's constructor
  // takes this object.
  mirel::HeadlessMenus menus;
  mirel::HeadlessTray tray;
  mirel::HeadlessNotifier notifier;
  mirel::HeadlessShellOps ops;
};

// One line per item: kind, id, text, enabled; children indented.
std::vector<std::string> outline(const mirel::Menu& menu, const std::string& indent = "") {
  std::vector<std::string> out;
  for (const auto& m : menu) {
    // A separator's id, text and enabled state are left out, so the expected outlines say nothing
    // about them.
    if (m.kind == MenuItem::Kind::Separator) {
      out.push_back(indent + "---");
      continue;
    }
    out.push_back(fmt::format("{}{} {} '{}'{}", indent, m.kind == MenuItem::Kind::Submenu ? "sub" : "item", m.id,
                              m.text, m.enabled ? "" : " off"));
    // Recurses for plain items as well as submenus, so children left behind on a plain item would
    // show up as extra lines. Each level adds two spaces.
    for (auto& c : outline(m.children, indent + "  ")) out.push_back(c);
  }
  return out;
}

// Ids are built as m, the menu id, then the idx at each level joined by colons: item 1 inside
// submenu 2 of menu 5 is m5:2:1. ClickIds covers the way back from such an id to a frame.
TEST(HandlersMenus, TemplateToItemTree) {
  // Covers a submenu inside a submenu, a submenu without children, a repeated idx, an unknown
  // type, a null entry, and idx values that are negative, fractional or text.
  const json tmpl = json::parse(R"([
    {"idx": 1, "label": "Open"},
    {"type": "separator", "idx": 9},
    {"idx": 2, "type": "submenu", "label": "More", "enabled": false, "submenu": [
      {"idx": 1, "label": "A", "enabled": false},
      {"type": "separator"},
      {"idx": 2, "type": "submenu", "label": "Deep", "submenu": [{"idx": 7, "label": "hidden"}]}
    ]},
    {"idx": 3, "type": "submenu"},
    {"idx": 1, "label": "Same idx", "type": "checkbox"},
    null,
    {"idx": -4, "label": "neg"}, {"idx": 1.5, "label": "frac"}, {"idx": "6", "label": "text"}
  ])");
  // Only one level of nesting survives: "Deep" becomes a plain item and its child "hidden" is
  // dropped. An idx that is not a non-negative integer becomes 0, and the null entry still yields
  // an item. Duplicates are kept, so two items share m5:1.
  EXPECT_EQ(outline(build_menu_from_template(5, tmpl)), (std::vector<std::string>{
                                                            "item m5:1 'Open'",
                                                            "---",
                                                            "sub m5:2 'More'",
                                                            "  item m5:2:1 'A' off",
                                                            "  ---",
                                                            "  item m5:2:2 'Deep'",
                                                            "sub m5:3 ''",
                                                            "item m5:1 'Same idx'",
                                                            "item m5:0 ''",
                                                            "item m5:0 'neg'",
                                                            "item m5:0 'frac'",
                                                            "item m5:0 'text'",
                                                        }));
  // A template that is not an array gives an empty menu rather than an error.
  EXPECT_TRUE(build_menu_from_template(0, json::object()).empty());
}

TEST(HandlersMenus, ClickIds) {
  struct Case {
    const char* item;
    const char* id;  // nullptr: nothing sent
    const char* args;
  };
  // The leading m's are stripped, the text up to the first colon names the menu, and at most two
  // numbers follow, so m5:2:3:4 loses its 4. A part that cannot be read as an unsigned 64-bit
  // number becomes 0: 18446744073709551615 is the largest value kept, and one more overflows to 0.
  // A plus sign is accepted, a minus is not. Without a colon there is no frame.
  const Case cases[] = {
      {"m5:2", "menu:5", "[2]"},
      {"m5:2:3", "menu:5", "[2,3]"},
      {"m5:2:3:4", "menu:5", "[2,3]"},
      {"mm5:1", "menu:5", "[1]"},
      {"m5:x", "menu:5", "[0]"},
      {"m5:", "menu:5", "[0]"},
      {"m5:2:", "menu:5", "[2,0]"},
      {"m:7", "menu:", "[7]"},
      {"m5:+7", "menu:5", "[7]"},
      {"m5:-1", "menu:5", "[0]"},
      {"m5:+", "menu:5", "[0]"},
      {"m5:18446744073709551616", "menu:5", "[0]"},
      {"m5:18446744073709551615", "menu:5", "[18446744073709551615]"},
      {"m5", nullptr, ""},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    auto f = handlers::menu_click_frame(c.item);
    if (!c.id) {
      EXPECT_FALSE(f);
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["t"], "cb");
    EXPECT_EQ((*f)["id"], c.id);
    EXPECT_EQ((*f)["event"], "click");
    // Compared as text, so the largest 64-bit value must be written as a plain integer, not
    // rounded through a double.
    EXPECT_EQ((*f)["args"].dump(), c.args);
  }
}

TEST(HandlersMenus, TraySyncWaitsForTheIconThenAttaches) {
  DesktopRig rig;
  const json p = {{"menuId", 3}, {"kind", "tray"}, {"template", json::parse(R"([{"idx":1,"label":"Quit"}])")}};
  // No icon exists yet, so the sync gives up after its wait and answers an error. The same
  // parameters succeed once tray.create has run.
  auto r = rig.call("menu.sync", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "托盘尚未创建,菜单未应用");
  ASSERT_TRUE(rig.call("tray.create"));
  ASSERT_EQ(*rig.call("menu.sync", p), json::parse(R"({"ok":true})"));
  auto icons = rig.tray.icons();
  ASSERT_EQ(icons.size(), 1u);
  ASSERT_TRUE(icons[0].menu);
  EXPECT_EQ(outline(*icons[0].menu), (std::vector<std::string>{"item m3:1 'Quit'"}));
  // The tray's menu item reaches the engine as the menu's click frame.
  auto c = rig.connect_client();
  // The client is connected before the click so that it is there to receive the frame. The id m3:1
  // splits into menu:3 and the argument 1.
  rig.tray.choose("m3:1");
  auto f = next_frame(*c);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->dump(), R"({"args":[1],"event":"click","id":"menu:3","t":"cb"})");
}

TEST(HandlersMenus, AppMenuGoesToTheEngineWindowsWithAFrame) {
  DesktopRig rig;
  // Only w1 should qualify: w2 has no frame, while splash and the notification card have one and
  // must be ruled out by their labels.
  for (auto [label, frame] : {std::pair{"w1", true}, {"w2", false}, {"splash", true}, {"dravik-notify-a", true}}) {
    mirel::WindowOptions o;
    o.label = label;
    o.decorations = frame;
    ASSERT_TRUE(rig.app->create_window(o));
  }
  // Without a kind of "tray", the template becomes the app menu of the windows.
  ASSERT_EQ(*rig.call("menu.sync", {{"menuId", 1}, {"template", json::parse(R"([{"idx":4,"label":"File"}])")}}),
            json::parse(R"({"ok":true})"));
  EXPECT_EQ(rig.menus.app_menu_windows(), (std::vector<std::string>{"w1"}));  // not main, splash, cards
  ASSERT_TRUE(rig.menus.app_menu());
  EXPECT_EQ(outline(*rig.menus.app_menu()), (std::vector<std::string>{"item m1:4 'File'"}));
}

TEST(HandlersMenus, PopupChoosesItsWindow) {
  DesktopRig rig;
  mirel::WindowOptions w1;
  w1.label = "w1";
  ASSERT_TRUE(rig.app->create_window(w1));
  const json tmpl = json::parse(R"([{"idx":2,"label":"Copy"}])");
  struct Case {
    json label;
    std::string focused, expect;
  };
  // The order of choice is the window named by label, then the focused window, then main. An
  // unknown label or one that is not text counts as not given, so "nope" with w1 focused picks w1
  // and 7 with nothing focused picks main.
  const Case cases[] = {
      {"w1", "", "w1"}, {"nope", "w1", "w1"}, {"nope", "", "main"}, {7, "", "main"}, {nullptr, "main", "main"}};
  for (const auto& c : cases) {
    rig.menus.set_focused(c.focused);
    json p = {{"menuId", 8}, {"template", tmpl}};
    // The null case leaves the key out altogether, which tests a missing label rather than a null
    // one.
    if (!c.label.is_null()) p["label"] = c.label;
    ASSERT_EQ(*rig.call("menu.popup", p), json::parse(R"({"ok":true})"));
    EXPECT_EQ(rig.menus.popups().back().label, c.expect) << c.label;
    EXPECT_EQ(rig.menus.popups().back().menu.at(0).id, "m8:2");
  }
  using K = mirel::PopupError::Kind;
  // Each failure kind has its own message prefix, with the backend's reason appended. The failure
  // is armed again for every round because it applies to the next popup.
  for (auto [kind, text] : {std::pair{K::Pointer, "取光标位置失败: x"},
                            {K::WindowPosition, "取窗口位置失败: x"},
                            {K::Show, "菜单弹出失败: x"}}) {
    rig.menus.fail_next_popup({kind, "x"});
    EXPECT_EQ(rig.call("menu.popup", {{"template", tmpl}}).error(), text);
  }
  // With both windows gone, even the fallback to main has nothing to use, and the request is
  // refused with its own text.
  ASSERT_TRUE(rig.app->destroy("main"));
  ASSERT_TRUE(rig.app->destroy("w1"));
  EXPECT_EQ(rig.call("menu.popup", {{"template", tmpl}}).error(), "菜单弹出失败:无可用窗口");
}

// ---- tray

std::string image_file(const fs::path& dir, const char* name, const char* type, int w, int h) {
  // gdk_pixbuf_new does not clear the pixels, so the fill gives the saved file defined content.
  // The type argument alone decides the format, which lets a caller pair a .png name with BMP
  // data.
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  gdk_pixbuf_fill(p, 0x112233ff);
  fs::path out = dir / name;
  // The first nullptr declines error details; the second ends the variable list of save options
  // and must stay.
  EXPECT_TRUE(gdk_pixbuf_save(p, out.c_str(), type, nullptr, nullptr));
  g_object_unref(p);
  return out.string();
}

TEST(HandlersTray, CreateImagesAndTooltip) {
  DesktopRig rig;
  testsupport::TempDir dir;
  const std::string png = image_file(dir.path(), "icon.png", "png", 32, 24);
  // The format is read from the content: a BMP named .png still decodes.
  const std::string bmp = image_file(dir.path(), "really-bmp.png", "bmp", 16, 16);
  { std::ofstream(dir.path() / "text.png") << "not an image"; }
  ASSERT_EQ(*rig.call("tray.create", {{"icon", png}}), json::parse(R"({"ok":true})"));
  auto icon = rig.tray.icons().at(0);
  EXPECT_EQ(icon.opts.id, "dravik-tray");
  EXPECT_EQ(icon.opts.tooltip, "dravik");
  // The menu must not open on a left click, since EventsToFrames expects that click to reach the
  // engine as an event.
  EXPECT_FALSE(icon.menu_on_left_click);
  EXPECT_FALSE(icon.menu);
  ASSERT_TRUE(icon.opts.image);
  EXPECT_EQ(icon.opts.image->width, 32u);
  EXPECT_EQ(icon.opts.image->height, 24u);

  // Unreadable content, a missing file and a value that is not text all answer null and keep the
  // old image. The width of 32 differs from the BMP's 16, so it tells which image is in place.
  for (const json& bad : {json((dir.path() / "text.png").string()), json("/nonexistent/x.png"), json(5)}) {
    EXPECT_EQ(*rig.call("tray.setImage", {{"icon", bad}}), nullptr);
    EXPECT_EQ(rig.tray.icons().at(0).opts.image->width, 32u) << bad;  // unchanged
  }
  EXPECT_EQ(*rig.call("tray.setImage", {{"icon", bmp}}), nullptr);
  EXPECT_EQ(rig.tray.icons().at(0).opts.image->width, 16u);

  EXPECT_EQ(*rig.call("tray.setToolTip", {{"tip", "busy"}}), nullptr);
  EXPECT_EQ(rig.tray.icons().at(0).opts.tooltip, "busy");
  // Answers null but leaves the icon registered: the tooltip call after it still changes the icon
  // at index 0.
  EXPECT_EQ(*rig.call("tray.destroy"), nullptr);
  EXPECT_EQ(*rig.call("tray.setToolTip", {{"tip", 3}}), nullptr);  // not a text: cleared
  EXPECT_EQ(rig.tray.icons().at(0).opts.tooltip, "");
}

TEST(HandlersTray, NoIconYetAndFailures) {
  DesktopRig rig;
  // Setting a tooltip or an image before any icon exists is a quiet no-op, whereas a failed create
  // is reported as an error.
  EXPECT_EQ(*rig.call("tray.setToolTip", {{"tip", "x"}}), nullptr);
  EXPECT_EQ(*rig.call("tray.setImage", {{"icon", "/nonexistent"}}), nullptr);
  rig.tray.fail_next_add("no bus");
  EXPECT_EQ(rig.call("tray.create").error(), "托盘创建失败: no bus");
  EXPECT_TRUE(rig.tray.icons().empty());
}

TEST(HandlersTray, SecondCreateAddsAnIconAndAnEngineRestartReusesIt) {
  DesktopRig rig;
  // The generation tells engines apart. A create from the same generation adds an icon; one from a
  // new generation takes over the existing icon.
  rig.b->state->engine_generation = 7;
  ASSERT_TRUE(rig.call("tray.create"));
  ASSERT_TRUE(rig.call("tray.setToolTip", {{"tip", "old"}}));
  ASSERT_TRUE(rig.call("tray.create"));
  EXPECT_EQ(rig.tray.icons().size(), 2u);  // the same engine asked twice
  // Gives the tray a filled menu before the restart, so that the empty menu checked at the end has
  // something to replace.
  ASSERT_TRUE(rig.call("menu.sync", {{"kind", "tray"}, {"template", json::parse(R"([{"idx":1}])")}}));
  rig.b->state->engine_generation = 8;
  ASSERT_TRUE(rig.call("tray.create"));
  auto icons = rig.tray.icons();
  ASSERT_EQ(icons.size(), 2u);  // the live icon was taken over, fresh
  // The takeover resets the tooltip from "old" to the default. It also sets an empty menu, unlike
  // a first create, which leaves the icon without one.
  EXPECT_EQ(icons[0].opts.tooltip, "dravik");
  ASSERT_TRUE(icons[0].menu);
  EXPECT_TRUE(icons[0].menu->empty());
}

TEST(HandlersTray, EventsToFrames) {
  DesktopRig rig;
  ASSERT_TRUE(rig.call("tray.create"));
  auto c = rig.connect_client();
  using K = mirel::TrayEvent::Kind;
  using B = mirel::MouseButton;
  const auto key = rig.tray.icons().at(0).key;
  // Nothing for other buttons or a press; then a click and a double click, in order.
  rig.tray.inject(key, {K::Click, B::Right, true});
  rig.tray.inject(key, {K::Click, B::Middle, true});
  rig.tray.inject(key, {K::Click, B::Left, false});
  rig.tray.inject(key, {K::Click, B::Left, true});
  rig.tray.inject(key, {K::DoubleClick, B::Left, true});
  auto first = next_frame(*c), second = next_frame(*c);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->dump(), R"({"args":[],"event":"click","id":"tray","t":"cb"})");
  EXPECT_EQ(second->dump(), R"({"args":[],"event":"double-click","id":"tray","t":"cb"})");
}

// ---- notifications

TEST(HandlersNotify, WindowLabelRule) {
  // Eighty characters is the longest id accepted; the bad list adds one more to step over the
  // limit.
  const std::string ok80(80, 'a');
  EXPECT_EQ(*handlers::notification_window_label(ok80), "dravik-notify-" + ok80);
  EXPECT_EQ(*handlers::notification_window_label("Az-09"), "dravik-notify-Az-09");
  // Only ASCII letters, digits and hyphens pass. The last entry gives its length of 3 explicitly,
  // because a plain literal would stop at the NUL and become the valid id "a".
  for (const std::string bad : {ok80 + "a", std::string("a_b"), std::string(""), std::string("a b"), std::string("é"),
                                std::string("a.b"), std::string("a\0b", 3)})
    EXPECT_EQ(handlers::notification_window_label(bad).error(), "通知 ID 无效") << bad;
}

TEST(HandlersNotify, CardScriptEscapesEveryAngleBracket) {
  // Escaping every "<" keeps a "</script>" in the body from ending the script element, while ">"
  // can stay as it is. The keys come out in ascending order, so body precedes id and title.
  EXPECT_EQ(handlers::notification_script("n1", "<b>", "a</script><x"),
            R"(window.__dravikNotification={"body":"a\u003c/script>\u003cx","id":"n1","title":"\u003cb>"};)");
}

TEST(HandlersNotify, ThroughTheServer) {
  DesktopRig rig;
  auto c = rig.connect_client();
  // The id has a space and an underscore, which the card's label rule would refuse; the server
  // path takes it. The text "true" does not count as a flag and "Never" does not match "never", so
  // neither option is switched on.
  ASSERT_EQ(*rig.call("notify.show", {{"id", "any id_ok"},
                                      {"title", ""},
                                      {"body", "<b>"},
                                      {"silent", "true"},
                                      {"icon", "/x.png"},
                                      {"timeoutType", "Never"}}),
            nullptr);
  ASSERT_EQ(*rig.call("notify.show", {{"id", "n2"}, {"silent", true}, {"timeoutType", "never"}}), nullptr);
  auto shown = rig.notifier.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].app_name, "dravik");
  EXPECT_EQ(shown[0].title, "");  // an empty title stays empty
  EXPECT_EQ(shown[0].body, "<b>");
  EXPECT_EQ(shown[0].image_path, "/x.png");
  EXPECT_FALSE(shown[0].silent);
  EXPECT_FALSE(shown[0].never_expire);
  // A missing title falls back to the app name, unlike the empty title given above.
  EXPECT_EQ(shown[1].title, "dravik");
  EXPECT_TRUE(shown[1].silent);
  EXPECT_TRUE(shown[1].never_expire);
  // "close" after the life time for the first only.
  auto f = next_frame(*c);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->dump(), R"({"args":[],"event":"close","id":"any id_ok","t":"cb"})");
  // Waiting 600 ms, four times the 150 ms life, shows that the notification marked never sends no
  // close frame.
  EXPECT_FALSE(next_frame(*c, 600ms));
  EXPECT_TRUE(rig.app->window_labels() == std::vector<std::string>{"main"});
}

TEST(HandlersNotify, MissingId) {
  DesktopRig rig;
  // Null parameters, an absent id and a numeric id are all treated as missing, for show and close
  // alike.
  for (const json& p : {json(nullptr), json::object(), json{{"id", 5}}}) {
    EXPECT_EQ(rig.call("notify.show", p).error(), "缺少通知 ID");
    EXPECT_EQ(rig.call("notify.close", p).error(), "缺少通知 ID");
  }
}

TEST(HandlersNotify, CardWithoutAServer) {
  DesktopRig rig;
  // With no notification server, notify.show opens a window of the app itself, and the id must
  // then satisfy the window label rule.
  rig.notifier.set_server(false);
  rig.notifier.set_work_area(mirel::Area{100, 30, 1600, 900});
  EXPECT_EQ(rig.call("notify.show", {{"id", "a_b"}}).error(), "通知 ID 无效");
  ASSERT_EQ(*rig.call("notify.show", {{"id", "n1"}, {"body", "<i>"}}), nullptr);
  const mirel::WindowOptions* o = rig.app->options("dravik-notify-n1");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->url, "notification.html");
  EXPECT_EQ(o->width, 380);
  EXPECT_EQ(o->height, 132);
  // The area's right edge is 100 + 1600 = 1700, so x is 1304 and a 380 wide card ends 16 short of
  // it. Its bottom edge is 930, so y is 778 and a 132 high card ends 20 above it.
  EXPECT_EQ(*o->x, 100 + 1600 - 396);
  EXPECT_EQ(*o->y, 30 + 900 - 152);
  EXPECT_FALSE(o->decorations);
  EXPECT_FALSE(o->resizable);
  EXPECT_TRUE(o->always_on_top);
  EXPECT_TRUE(o->skip_taskbar);
  EXPECT_FALSE(o->focus);
  EXPECT_TRUE(o->visible);
  EXPECT_EQ(o->init_scripts,
            std::vector<std::string>{R"(window.__dravikNotification={"body":"\u003ci>","id":"n1","title":"dravik"};)"});
  // No work area: the window manager places it.
  rig.notifier.set_work_area(std::nullopt);
  ASSERT_EQ(*rig.call("notify.show", {{"id", "n2"}, {"timeoutType", "never"}}), nullptr);
  EXPECT_FALSE(rig.app->options("dravik-notify-n2")->x);
  // notify.close: an invalid id or no window is null; a card is closed.
  EXPECT_EQ(*rig.call("notify.close", {{"id", "a_b"}}), nullptr);
  EXPECT_EQ(*rig.call("notify.close", {{"id", "zz"}}), nullptr);
  EXPECT_EQ(*rig.call("notify.close", {{"id", "n2"}}), nullptr);
  EXPECT_FALSE(rig.app->has_window("dravik-notify-n2"));
}

TEST(HandlersNotify, EachCardTimerClosesItsOwnCard) {
  DesktopRig rig;
  rig.notifier.set_server(false);
  auto c = rig.connect_client();
  // The life is changed between the two calls and each card keeps the value in force when it was
  // shown: 400 ms for the first, 5 s for the second.
  rig.ctx->timings.notification_life = 400ms;
  ASSERT_EQ(*rig.call("notify.show", {{"id", "n1"}}), nullptr);
  rig.ctx->timings.notification_life = 5s;
  ASSERT_EQ(*rig.call("notify.show", {{"id", "n1"}, {"title", "second"}}), nullptr);
  // The first card's timer fires and finds the second card under the label: it stays.
  std::this_thread::sleep_for(600ms);
  rig.app->pump();
  EXPECT_TRUE(rig.app->has_window("dravik-notify-n1"));
  EXPECT_FALSE(next_frame(*c, 200ms));
  // A card that is not replaced still closes and sends its frame, which shows that the silence
  // before came from the replaced card and not from timers that do not run.
  rig.ctx->timings.notification_life = 100ms;
  ASSERT_EQ(*rig.call("notify.show", {{"id", "n3"}}), nullptr);
  ASSERT_TRUE(rig.app->pump_until([&] { return !rig.app->has_window("dravik-notify-n3"); }, 20s));
  auto f = next_frame(*c);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->dump(), R"({"args":[],"event":"close","id":"n3","t":"cb"})");
  rig.app->pump();
  EXPECT_TRUE(rig.app->has_window("dravik-notify-n1"));  // the first timer has run by now
}

// ---- shell operations

TEST(HandlersShellOps, OpenExternalSchemes) {
  for (auto [url, ok] : std::initializer_list<std::pair<const char*, bool>>{{"http://", true},
                                                                            {"HTTPS://EXAMPLE.test/A", true},
                                                                            {"hTtP://x", true},
                                                                            {"https:/", false},
                                                                            {"http:/", false},
                                                                            {"", false},
                                                                            {" http://x", false},
                                                                            {"file:///etc/passwd", false},
                                                                            {"mailto:a@b", false},
                                                                            {"ftp://x", false},
                                                                            {"javascript:alert(1)", false}}) {
    EXPECT_EQ(handlers::open_external_allowed(url), ok) << url;
  }
  DesktopRig rig;
  EXPECT_EQ(*rig.call("shell.openExternal", {{"url", "HTTPS://X.test/Path"}}), "");
  // A url that is not text is read as empty, so nothing follows the colon in the message.
  EXPECT_EQ(rig.call("shell.openExternal", {{"url", 5}}).error(), "openExternal 拒绝非 http(s) 的 URL: ");
  EXPECT_EQ(rig.call("shell.openExternal", {{"url", "file:///x"}}).error(),
            "openExternal 拒绝非 http(s) 的 URL: file:///x");
  rig.ops.set_result("open_uri", std::unexpected(std::string("no handler")));
  EXPECT_EQ(rig.call("shell.openExternal", {{"url", "http://y"}}).error(), "openExternal 失败(http://y): no handler");
  auto calls = rig.ops.calls();
  // Four requests but two calls: the refused URLs never reach the backend, while the one that
  // failed there is still recorded.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, "HTTPS://X.test/Path");  // as written
}

TEST(HandlersShellOps, OpenPathAnswersFailuresAsValues) {
  DesktopRig rig;
  EXPECT_EQ(*rig.call("shell.openPath", {{"path", "/tmp"}}), "");
  // Here a backend failure comes back as the reply's value, with an empty string for success;
  // openExternal answers its failures as errors.
  rig.ops.set_result("open_path", std::unexpected(std::string("empty path")));
  EXPECT_EQ(*rig.call("shell.openPath"), "empty path");
  EXPECT_EQ(rig.ops.calls().back().target, "");
}

TEST(HandlersShellOps, ShowItemInFolder) {
  DesktopRig rig;
  testsupport::TempDir dir;
  const std::string file = (dir.path() / "a b.txt").string();
  std::ofstream(file) << "x";
  EXPECT_EQ(rig.call("shell.showItemInFolder", {{"path", "  "}}).error(), "showItemInFolder: 路径为空");
  EXPECT_EQ(rig.call("shell.showItemInFolder", {{"path", file + ".no"}}).error(),
            "showItemInFolder: 路径不存在: " + file + ".no");
  // The explicit length keeps the NUL and the x. /tmp exists, so a check that stopped at the NUL
  // would wrongly find it; the whole string has to be treated as the path.
  EXPECT_EQ(rig.call("shell.showItemInFolder", {{"path", std::string("/tmp\0x", 6)}}).error(),
            "showItemInFolder: 路径不存在: " + std::string("/tmp\0x", 6));
  auto r = rig.call("shell.showItemInFolder", {{"path", file}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"ok", true}, {"path", file}}));
  rig.ops.set_result("reveal", std::unexpected(std::string("no file manager")));
  EXPECT_EQ(rig.call("shell.showItemInFolder", {{"path", file}}).error(),
            "showItemInFolder: SHOpenFolderAndSelectItems 失败(" + file + "): no file manager");
}

TEST(HandlersShellOps, TrashPathResolution) {
  testsupport::TempDir dir;
  fs::create_directories(dir.path() / "sub");
  // The resolver follows links in the parent folder, so the expected paths start from the
  // canonical form in case the temporary folder is reached through a link.
  const fs::path real = fs::canonical(dir.path());
  // The current folder is supplied by a function, so relative paths and a failing lookup can be
  // tested without changing the process's own folder.
  auto here = [&]() -> std::expected<fs::path, std::string> { return dir.path(); };
  auto nowhere = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("gone")); };
  struct Case {
    std::string path;
    std::string expect;  // the resolved path, or "!" + the start of the error
    bool cwd_ok = true;
  };
  // Only the parent has to exist and is resolved; the last name is kept as given, so x.txt passes
  // although no such file was made. A trailing slash is ignored. A path ending in "." or ".." is
  // refused even where that folder exists, as is a root, however many slashes it has.
  const Case cases[] = {
      {"x.txt", (real / "x.txt").string()},
      {"sub/../sub/y", (real / "sub" / "y").string()},
      {(dir.path() / "sub" / "z").string() + "/", (real / "sub" / "z").string()},
      {"/", "!the path names a root"},
      {"//", "!the path names a root"},
      {(dir.path() / "missing" / "f").string(), "!the parent folder cannot be resolved"},
      {(dir.path() / "sub" / "..").string(), "!the path does not name an item"},
      {"sub/.", "!the path does not name an item"},
      {"x.txt", "!the current folder cannot be read: gone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Two lambdas have different types, so both are wrapped in std::function to give the
    // conditional one common type.
    auto r = handlers::resolve_trash_path(c.path, c.cwd_ok ? std::function(here) : std::function(nowhere));
    if (c.expect.starts_with("!")) {
      ASSERT_FALSE(r) << *r;
      // Compares just the start of the message, after dropping the "!" marker, because the rest
      // can carry details such as the path.
      EXPECT_TRUE(r.error().starts_with(c.expect.substr(1))) << r.error();
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->string(), c.expect);
    }
  }
}

TEST(HandlersShellOps, TrashItem) {
  DesktopRig rig;
  testsupport::TempDir dir;
  EXPECT_EQ(rig.call("shell.trashItem", {{"path", " \t"}}).error(), "trashItem: 路径为空");
  // A path of only blanks is refused before the backend is called.
  EXPECT_TRUE(rig.ops.calls().empty());
  const std::string f = (dir.path() / "f").string();
  // The file was never created, yet the request succeeds: resolving the path does not check the
  // item itself, and the backend's answer decides. The backend receives the canonical parent plus
  // the name.
  EXPECT_EQ(*rig.call("shell.trashItem", {{"path", f}}), nullptr);
  EXPECT_EQ(rig.ops.calls().back().target, (fs::canonical(dir.path()) / "f").string());
  // No backend failure is set yet, so this error comes from resolving the path. It carries the
  // same prefix as the backend failure below.
  EXPECT_EQ(rig.call("shell.trashItem", {{"path", "/"}}).error(),
            "An error occurred while moving the item to the trash: the path names a root and has no parent: /");
  rig.ops.set_result("trash", std::unexpected(std::string("No such file")));
  EXPECT_EQ(rig.call("shell.trashItem", {{"path", f}}).error(),
            "An error occurred while moving the item to the trash: No such file");
  EXPECT_EQ(*rig.call("shell.beep"), nullptr);
}

}  // namespace
}  // namespace dravik::test
