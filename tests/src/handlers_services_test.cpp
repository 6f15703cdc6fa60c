// Dialogs, clipboard, global shortcuts and screen capture: their rules as tables, and
// each request on the headless backend.
#include <condition_variable>

#include <mirel/capture.hpp>
#include <mirel/clipboard.hpp>
#include <mirel/dialogs.hpp>
#include <mirel/shortcuts.hpp>

#include "handlers/capture_methods.hpp"
#include "handlers/clipboard_methods.hpp"
#include "handlers/dialog_methods.hpp"
#include "handlers/shortcut_methods.hpp"
#include "bridge/protocol.hpp"
#include "handlers_support.hpp"

namespace dravik::test {
namespace {

using mirel::MessageOutcome;

// ---- dialogs

TEST(Dialogs, ResponseByOutcomeLabelsCancelAndDefault) {
  struct Case {
    MessageOutcome o;
    std::size_t n;
    std::optional<uint64_t> cancel;
    uint64_t def;
    uint64_t want;
  };
  // A plain Ok answers 0 even with default 5. Cancel answers the cancel index, or the default when
  // there is none, such as 3 with no labels at all. Yes and No share the labels besides cancel:
  // with three labels, cancel 2 and default 1, Yes answers the default 1 and No the one left, 0.
  const Case cases[] = {
      {MessageOutcome::Ok, 1, {}, 0, 0},     {MessageOutcome::Ok, 2, {}, 5, 0},
      {MessageOutcome::Cancel, 2, {}, 0, 0}, {MessageOutcome::Cancel, 2, 1, 0, 1},
      {MessageOutcome::Cancel, 0, {}, 3, 3}, {MessageOutcome::Yes, 3, 2, 0, 0},
      {MessageOutcome::No, 3, 2, 0, 1},      {MessageOutcome::Cancel, 3, 2, 0, 2},
      {MessageOutcome::Yes, 3, 2, 1, 1},     {MessageOutcome::No, 3, 2, 1, 0},
      {MessageOutcome::No, 1, {}, 0, 0},     {MessageOutcome::No, 0, {}, 0, 0},
  };
  for (const auto& k : cases)
    EXPECT_EQ(handlers::message_response(k.o, k.n, k.cancel, k.def), k.want)
        << static_cast<int>(k.o) << " n=" << k.n << " def=" << k.def;
  // No labels still gives one button, and 4 labels fall back to the three-button kind.
  EXPECT_EQ(handlers::message_buttons(0), mirel::MessageButtons::Ok);
  EXPECT_EQ(handlers::message_buttons(1), mirel::MessageButtons::Ok);
  EXPECT_EQ(handlers::message_buttons(2), mirel::MessageButtons::OkCancel);
  EXPECT_EQ(handlers::message_buttons(4), mirel::MessageButtons::YesNoCancel);
}

TEST(Dialogs, FileFilters) {
  using F = handlers::FileFilterSpec;
  struct Case {
    const char* in;
    std::vector<F> want;
  };
  // Input that is no array gives no filters. In the second row the number 3 is skipped among the
  // extensions, while the entry 7 still becomes a filter, named Files and without extensions. A
  // missing name turns into Files too, but an empty one is kept, and extensions given as a string
  // count as none.
  const Case cases[] = {
      {R"("png")", {}},
      {R"([{"name":"Images","extensions":["png","jpg",3]},7,{"extensions":["txt"]},{"name":"","extensions":"x"}])",
       {F{"Images", {"png", "jpg"}}, F{"Files", {}}, F{"Files", {"txt"}}, F{"", {}}}},
  };
  for (const auto& k : cases) EXPECT_EQ(handlers::parse_file_filters(json::parse(k.in)), k.want) << k.in;

  auto types = handlers::chooser_filters({F{"Images", {"png", "jpg"}}, F{"None", {}}});
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].name, "Images");
  EXPECT_EQ(types[0].patterns, (std::vector<std::string>{"*.png", "*.jpg"}));
  // Filters without extensions are dropped; when that leaves nothing, a catch-all filter takes
  // their place.
  auto all = handlers::chooser_filters({F{"None", {}}});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "All Files");
  EXPECT_EQ(all[0].patterns, (std::vector<std::string>{"*"}));  // also names without a dot

  // The extension comes from the first filter that has one: x has none, so png is used.
  const std::vector<F> png{F{"x", {}}, F{"Images", {"png"}}};
  EXPECT_EQ(handlers::with_default_extension("/tmp/out", png), "/tmp/out.png");
  EXPECT_EQ(handlers::with_default_extension("/tmp/out.jpg", png), "/tmp/out.jpg");
  // Only the last path component decides whether an extension is present; the dot in tmp.d does
  // not count.
  EXPECT_EQ(handlers::with_default_extension("/tmp.d/out", png), "/tmp.d/out.png");
  EXPECT_EQ(handlers::with_default_extension("/tmp/out", {}), "/tmp/out");
}

TEST(Dialogs, RequestsOnTheHeadlessBackend) {
  HeadlessRig rig;
  mirel::HeadlessDialogs d;
  rig.ctx->dialogs = &d;

  d.on_message = [](const auto&) { return MessageOutcome::Ok; };
  EXPECT_EQ(*rig.call("dialog.msg", json::object()), json::parse(R"({"checkboxChecked":false,"response":0})"));
  auto s = d.shown().back();
  EXPECT_EQ(s.title, "dravik");
  // Message and detail are joined with a line feed even when both are missing, which leaves just
  // that character.
  EXPECT_EQ(s.text, "\n");
  EXPECT_EQ(s.icon, mirel::MessageIcon::Info);
  EXPECT_EQ(s.buttons, mirel::MessageButtons::Ok);

  d.on_message = [](const auto&) { return MessageOutcome::Cancel; };
  // The number among the labels is skipped, which leaves two and so OkCancel. The detail holds
  // format specifiers to show that the text reaches the box unformatted.
  auto r = rig.call("dialog.msg", {{"message", "m"},
                                   {"detail", "%s%n"},
                                   {"type", "Error"},
                                   {"buttons", {"a", 1, "b"}},
                                   {"cancelId", -1},
                                   {"defaultId", 1}});
  EXPECT_EQ((*r)["response"], 1);  // cancelId -1 is absent: the default
  s = d.shown().back();
  EXPECT_EQ(s.text, "m\n%s%n");
  EXPECT_EQ(s.icon, mirel::MessageIcon::Info);  // "Error" is not "error"
  EXPECT_EQ(s.buttons, mirel::MessageButtons::OkCancel);
  // A fractional cancelId counts as absent just like -1, and with no defaultId the answer is 0.
  r = rig.call("dialog.msg", {{"buttons", json::array()}, {"type", "warning"}, {"cancelId", 1.5}});
  EXPECT_EQ((*r)["response"], 0);
  EXPECT_EQ(d.shown().back().icon, mirel::MessageIcon::Warning);

  EXPECT_EQ(*rig.call("dialog.errorBox", json::object()), json(nullptr));
  s = d.shown().back();
  EXPECT_EQ(s.title, "错误");
  EXPECT_EQ(s.icon, mirel::MessageIcon::Error);

  // Cancelled: empty texts and arrays, never null.
  EXPECT_EQ(*rig.call("dialog.open", json::object()), json::parse(R"({"canceled":true,"filePath":"","filePaths":[]})"));
  EXPECT_EQ(d.shown().back().open.filters.at(0).name, "All Files");
  d.on_open = [](const auto&) { return std::vector<std::string>{"/a", "/b"}; };
  // Choosing a folder yields a single path even with multiSelections set: of /a and /b only the
  // first is returned. The number in the property list is ignored.
  r = rig.call("dialog.open", {{"properties", {"openDirectory", "multiSelections", 3}}, {"title", "T"}});
  EXPECT_EQ(*r, json::parse(R"({"canceled":false,"filePath":"/a","filePaths":["/a"]})"));
  EXPECT_TRUE(d.shown().back().open.folder);
  EXPECT_EQ(d.shown().back().open.title, "T");
  r = rig.call("dialog.open", {{"properties", {"multiSelections"}}});
  EXPECT_EQ((*r)["filePaths"], json({"/a", "/b"}));
  EXPECT_TRUE(d.shown().back().open.multiple);

  EXPECT_EQ(*rig.call("dialog.save", json::object()), json::parse(R"({"canceled":true,"filePath":""})"));
  // The chosen path has no extension, so the handler appends the one from the PNG filter to the
  // dialog's result.
  d.on_save = [](const auto&) { return std::string("/w/out"); };
  r = rig.call("dialog.save", {{"filters", {{{"name", "PNG"}, {"extensions", {"png"}}}}}, {"defaultPath", ""}});
  EXPECT_EQ(*r, json::parse(R"({"canceled":false,"filePath":"/w/out.png"})"));
  EXPECT_EQ(d.shown().back().save.default_path, "");
}

// ---- clipboard

TEST(Clipboard, ReadRule) {
  const std::string na = "The clipboard contents were not available in the requested format or the clipboard is empty.";
  const std::string bad =
      "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
      "appropriate format.";
  struct Case {
    std::optional<std::string> bytes;
    handlers::Outcome want;
  };
  // An empty text is a successful read; nullopt means nothing was there. Rows with a zero byte
  // pass the length themselves, since a std::string built from the literal alone would stop at
  // that byte and the cut would go untested.
  const Case cases[] = {
      {std::nullopt, std::unexpected(na)},
      {std::string(""), json("")},
      {std::string("h\xC3\xA9\xF0\x9F\x98\x80"), json("h\xC3\xA9\xF0\x9F\x98\x80")},
      {std::string("a\0b", 3), json("a")},
      {std::string("ok\xff"), std::unexpected(bad)},
      {std::string("ok\0\xff", 4), json("ok")},  // cut first, then checked
  };
  for (const auto& k : cases) EXPECT_EQ(handlers::clipboard_text_outcome(k.bytes), k.want);
}

TEST(Clipboard, RequestsOnTheHeadlessBackend) {
  HeadlessRig rig;
  mirel::HeadlessClipboard cb;
  rig.ctx->clipboard = &cb;
  // A text that is not a string is written as an empty one rather than refused, so the read after
  // it succeeds with an empty text.
  EXPECT_EQ(*rig.call("clip.writeText", {{"text", 5}}), json(nullptr));
  EXPECT_EQ(cb.contents(), "");
  EXPECT_EQ(*rig.call("clip.readText"), json(""));
  EXPECT_EQ(*rig.call("clip.writeText", {{"text", "x"}}), json(nullptr));
  EXPECT_EQ(*rig.call("clip.clear"), json(nullptr));
  // Clearing an empty clipboard succeeds as well. After it there is no text at all, so the read
  // fails, unlike the read of the empty text above.
  EXPECT_EQ(*rig.call("clip.clear"), json(nullptr));
  EXPECT_FALSE(rig.call("clip.readText"));
  cb.refuse_writes(true);
  EXPECT_EQ(rig.call("clip.writeText", {{"text", "x"}}).error(),
            "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard");
  EXPECT_EQ(rig.call("clip.clear").error(),
            "Unknown error while interacting with the clipboard: failed to clear clipboard");
}

// ---- shortcuts

TEST(Shortcuts, AcceleratorGrammar) {
  using handlers::parse_accelerator;
  // Turns a refused text into nullopt, so a comparison fails instead of reading an empty result.
  auto id = [](const char* t) {
    return parse_accelerator(t) ? std::optional<uint32_t>(parse_accelerator(t)->id) : std::nullopt;
  };
  // The id packs the modifiers from bit 16 up and the key below them; letters count from A as 0,
  // which makes K 10.
  const uint32_t ctrl_shift_k = (handlers::kAccControl | handlers::kAccShift) << 16 | 10u;  // K
  for (auto same : {"Ctrl+Shift+K", "ctrl+shift+k", "K+SHIFT+CONTROL", " Ctrl + Shift + K ", "ctrl+ctrl+shift+k"})
    EXPECT_EQ(id(same), ctrl_shift_k) << same;
  // Of two keys the later one wins.
  EXPECT_EQ(id("Ctrl+A+B"), id("Ctrl+B"));
  EXPECT_EQ(id("F5"), static_cast<uint32_t>(mirel::HotKeyKey::F1) + 4);
  // One unknown or empty part refuses the whole text, and modifiers alone are not enough. Repeated
  // modifiers pass above, so Alt+Option+K fails because Option is not a known name.
  for (auto bad : {"", "Ctrl+", "Ctrl+Shift", "Ctrl++", "Alt+Option+K", "CmdOrCtrl+K", "F13", "F01", "PgUp", "Num0",
                   "Ctrl+KK", "AltGr+K"})
    EXPECT_FALSE(parse_accelerator(bad)) << bad;
  struct Key {
    const char* name;
    mirel::HotKeyKey key;
  };
  // Digits follow the 26 letters and the F keys follow the digits: 9 is 26 + 9 = 35 and F12 is 36
  // + 11 = 47.
  for (auto k :
       {Key{"a", mirel::HotKeyKey::A}, Key{"9", static_cast<mirel::HotKeyKey>(35)},
        Key{"f12", static_cast<mirel::HotKeyKey>(47)}, Key{"PageDown", mirel::HotKeyKey::PageDown},
        Key{"return", mirel::HotKeyKey::Enter}, Key{"Esc", mirel::HotKeyKey::Escape}, Key{"-", mirel::HotKeyKey::Minus},
        Key{"=", mirel::HotKeyKey::Equal}, Key{"`", mirel::HotKeyKey::Backquote},
        Key{"\\", mirel::HotKeyKey::Backslash}, Key{"]", mirel::HotKeyKey::BracketRight},
        Key{"quote", mirel::HotKeyKey::Quote}, Key{"CapsLock", mirel::HotKeyKey::CapsLock}}) {
    auto a = parse_accelerator(std::string("Super+") + k.name);
    ASSERT_TRUE(a) << k.name;
    EXPECT_EQ(a->key, static_cast<uint8_t>(k.key)) << k.name;
    EXPECT_EQ(a->modifiers, handlers::kAccSuper);
  }
  for (auto m : {"cmd", "Command", "META", "win", "super"})
    EXPECT_EQ(parse_accelerator(std::string(m) + "+K")->modifiers, handlers::kAccSuper);
  EXPECT_EQ(parse_accelerator("alt+control+k")->modifiers, handlers::kAccAlt | handlers::kAccControl);
}

// Collects what the service emits from its own thread. The emitter captures this object, so it has
// to be declared before the service and thereby outlive it.
struct Frames {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got;
  handlers::ShortcutService::Emit emit() {
    return [this](const json& f) {
      std::lock_guard g(m);
      EXPECT_EQ(f["t"], "cb");
      EXPECT_EQ(f["id"], "gsc");
      got.push_back(f["event"].get<std::string>() + ":" + f["args"][0].get<std::string>());
      cv.notify_all();
    };
  }
  // Waits for at least n frames, so extra ones show only when the list is compared; the time limit
  // turns a lost frame into a failure instead of a hang.
  bool wait_for(std::size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 20s, [&] { return got.size() >= n; });
  }
};

TEST(Shortcuts, ThreadRegistersReportsAndUnregisters) {
  mirel::HeadlessHotKeys desk;
  desk.hold_elsewhere(mirel::kHotControl | mirel::kHotAlt, static_cast<mirel::HotKeyKey>(9));  // J
  Frames frames;
  handlers::ShortcutService svc(
      [&desk] { return std::expected<std::unique_ptr<mirel::HotKeys>, std::string>(desk.connect()); }, frames.emit());
  const uint32_t cs = mirel::kHotControl | mirel::kHotShift;
  const auto K = static_cast<mirel::HotKeyKey>(10);
  EXPECT_EQ(svc.register_shortcut("Ctrl+Shift+K"), "ok");
  // The same text again is answered from the service's own record: the desktop still sees one
  // grab.
  EXPECT_EQ(svc.register_shortcut("Ctrl+Shift+K"), "ok");
  EXPECT_EQ(desk.grabs().size(), 1u);
  // Another spelling of a held combination goes to the desktop, which refuses it.
  std::string r = svc.register_shortcut("ctrl+shift+k");
  EXPECT_TRUE(r.starts_with("native 注册被拒: ") && r.ends_with("（多半被其他程序占用）")) << r;
  EXPECT_TRUE(svc.register_shortcut("Ctrl+Alt+J").starts_with("native 注册被拒: "));
  EXPECT_EQ(svc.register_shortcut("Ctrl+"), "accelerator 无法解析");
  EXPECT_EQ(svc.register_shortcut(""), "accelerator 无法解析");

  desk.press(cs, K);
  desk.release(cs, K);
  ASSERT_TRUE(frames.wait_for(2));
  svc.unregister_shortcut("ctrl+shift+k");  // another text: nothing changes
  // Requests are served in order, so this answer proves that the unregistering before it has been
  // handled. Two grabs then mean Ctrl+Shift+K is still held beside F5.
  EXPECT_EQ(svc.register_shortcut("F5"), "ok");
  EXPECT_EQ(desk.grabs().size(), 2u);
  desk.press(cs, K);
  ASSERT_TRUE(frames.wait_for(3));
  svc.unregister_shortcut("Ctrl+Shift+K");       // between press and release
  EXPECT_EQ(svc.register_shortcut("F6"), "ok");  // the request above has been served
  // The combination is gone by now, so this release must bring no frame. The F5 press after it
  // supplies the fourth one; a stray release would take its place in the list.
  desk.release(cs, K);
  desk.press(0, static_cast<mirel::HotKeyKey>(40));  // F5
  ASSERT_TRUE(frames.wait_for(4));
  std::lock_guard g(frames.m);
  EXPECT_EQ(frames.got, (std::vector<std::string>{"triggered:Ctrl+Shift+K", "released:Ctrl+Shift+K",
                                                  "triggered:Ctrl+Shift+K", "triggered:F5"}));
  // Unregistering gives no receipt, so registering F7 marks the point where it is done; F7 is then
  // the one grab left.
  svc.unregister_all_shortcuts();
  EXPECT_EQ(svc.register_shortcut("F7"), "ok");
  EXPECT_EQ(desk.grabs().size(), 1u);
}

TEST(Shortcuts, PumpAbsentOrGone) {
  Frames frames;
  handlers::ShortcutService dead(
      [] {
        return std::expected<std::unique_ptr<mirel::HotKeys>, std::string>(std::unexpected(std::string("no display")));
      },
      frames.emit());
  // Once the thread has given up, requests find the channel closed.
  std::string r;
  // The thread may still be starting, so the request is repeated until the closed channel shows,
  // for at most 2000 tries.
  for (int i = 0; i < 2000 && (r = dead.register_shortcut("F1")) != "gsc 事件泵通道断开"; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(r, "gsc 事件泵通道断开");
  dead.unregister_shortcut("F1");
  dead.unregister_all_shortcuts();

  // A thread that never answers: the receipt times out.
  std::promise<void> go;
  // A shared future can be copied, which lets the lambda hold it by value. The factory runs on the
  // service's thread, so waiting there blocks the service and not the test.
  auto gate = go.get_future().share();
  mirel::HeadlessHotKeys desk;
  handlers::ShortcutService slow(
      [&desk, gate] {
        gate.wait();
        return std::expected<std::unique_ptr<mirel::HotKeys>, std::string>(desk.connect());
      },
      frames.emit(), 20ms);
  EXPECT_EQ(slow.register_shortcut("F2"), "gsc 回执超时（泵未就绪或忙碌）");
  go.set_value();
  EXPECT_EQ(slow.register_shortcut("F3"), "ok");
  EXPECT_EQ(desk.grabs().size(), 2u);  // the timed-out registration took effect all the same

  HeadlessRig rig;
  // The rig sets no shortcut service. Registering reports that as a text in a successful outcome,
  // while the other two simply answer null.
  EXPECT_EQ(*rig.call("gsc.register", {{"accelerator", "F1"}}), json("gsc 事件泵未启动"));
  EXPECT_EQ(*rig.call("gsc.unregister", {{"accelerator", "F1"}}), json(nullptr));
  EXPECT_EQ(*rig.call("gsc.unregisterAll"), json(nullptr));
}

// ---- capture

TEST(Capture, Base64Padding) {
  struct Case {
    std::string in, out;
  };
  // The inputs cover the three tail lengths: 1 byte left over takes two padding signs, 2 bytes
  // take one. The last row yields slashes, which pins the standard alphabet, and ends in a zero
  // byte that has to survive.
  for (const auto& k : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{std::string("\xff\xfe\x00", 3), "//4A"}}) {
    EXPECT_EQ(handlers::base64_encode(k.in), k.out);
    EXPECT_EQ(base64_decode_strict(k.out), k.in);
  }
}

TEST(Capture, OrderPrimaryThenXThenY) {
  auto m = [](const char* n, int32_t x, int32_t y) { return mirel::Monitor{n, x, y, 10, 10, 1.0}; };
  struct Case {
    std::vector<mirel::Monitor> ms;
    std::optional<mirel::Monitor> primary;
    std::string want;
  };
  // The primary leads wherever it lies; the rest go by x, then y. From R at 500, N at -1920 and P,
  // the result is P, N, R. Equal positions keep their input order.
  const Case cases[] = {
      {{m("L", 0, 0), m("P", 1920, 0)}, m("P", 1920, 0), "P L"},
      {{m("B", 100, 50), m("A", 100, 10)}, std::nullopt, "A B"},
      {{m("R", 500, 0), m("N", -1920, 0), m("P", 0, 0)}, m("P", 0, 0), "P N R"},
      {{m("X", 5, 5), m("Y", 5, 5)}, std::nullopt, "X Y"},
  };
  for (const auto& k : cases) {
    std::string got;
    for (auto& t : handlers::capture_order(k.ms, k.primary)) got += (got.empty() ? "" : " ") + *t.monitor.name;
    EXPECT_EQ(got, k.want);
  }
}

TEST(Capture, RequestOnTheHeadlessBackend) {
  HeadlessRig rig;
  mirel::HeadlessDisplays d;
  // L is listed first and lies further left, so P can lead only by being primary.
  d.set_monitors(std::vector<mirel::Monitor>{{"L", -3, 0, 3, 2, 1.0}, {"P", 0, 0, 2, 1, 1.0}});
  d.set_primary(std::optional<mirel::Monitor>(mirel::Monitor{"P", 0, 0, 2, 1, 1.0}));
  std::vector<mirel::PhysRect> asked;
  mirel::HeadlessCapture cap([&](const mirel::PhysRect& r) -> std::expected<mirel::Image, std::string> {
    asked.push_back(r);
    mirel::Image img{static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height), {}};
    for (int64_t i = 0; i < r.width * r.height; ++i) img.rgba += std::string("\x10\x20\x30\xff", 4);
    return img;
  });
  rig.ctx->displays = &d;
  rig.ctx->capture = &cap;
  auto r = rig.call("screen.capture", json::object());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(asked, (std::vector<mirel::PhysRect>{{0, 0, 2, 1}, {-3, 0, 3, 2}}));
  EXPECT_EQ((*r)[0]["width"], 2);
  EXPECT_EQ((*r)[1]["height"], 2);
  auto png = base64_decode_strict((*r)[0]["png"].get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");

  // A 4 by 4 image needs 64 bytes but carries 8, so the request has to fail instead of returning a
  // picture.
  mirel::HeadlessCapture broken([](const mirel::PhysRect&) -> std::expected<mirel::Image, std::string> {
    return mirel::Image{4, 4, std::string(8, '\0')};
  });
  rig.ctx->capture = &broken;
  EXPECT_EQ(rig.call("screen.capture").error(), "buffer not big enough");
}

}  // namespace
}  // namespace dravik::test
