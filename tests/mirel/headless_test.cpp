// The shared routing (admission, replies, built-in commands, events) and the window
// semantics, through the headless backend.
#include <gtest/gtest.h>

#include <thread>

#include <mirel/headless.hpp>

#include "asset_fixture.hpp"

using mirel::json;

namespace {

std::unique_ptr<mirel::HeadlessApp> make_app(mirel::AppConfig cfg = {}) {
  auto app = mirel::make_headless_app(std::move(cfg));
  for (const char* label : {"main", "splash"}) {
    mirel::WindowOptions o;
    o.label = label;
    o.url = std::string(label) + ".html";
    EXPECT_TRUE(app->create_window(o).has_value());
  }
  return app;
}

// The two envelope shapes a page receives, built here for comparison: ok(1) is {"ok": true,
// "value": 1}, and err("x") is {"ok": false, "error": "x"}.
json ok(json v) { return json{{"ok", true}, {"value", std::move(v)}}; }
json err(json e) { return json{{"ok", false}, {"error", std::move(e)}}; }

}  // namespace

// A returned text refuses the command and becomes the error the page sees, while nullopt lets it
// through. Only "splash" combined with a plugin command is refused.
TEST(mirelInvoke, AdmissionSeesTheRegistryLabelAndRefusesBeforeTheHandler) {
  auto app = make_app();
  std::vector<mirel::Invoke> admitted;
  int handled = 0;
  app->set_admission([&](const mirel::Invoke& inv) -> std::optional<std::string> {
    admitted.push_back(inv);
    if (inv.webview_label == "splash" && inv.cmd.starts_with("plugin:")) {
      return "Command " + inv.cmd + " not allowed by ACL";
    }
    return std::nullopt;
  });
  app->set_invoke_handler([&](mirel::Invoke& inv) {
    ++handled;
    inv.reply.resolve(json{{"label", inv.webview_label}, {"window", inv.window_label}, {"args", inv.args}});
    return true;
  });

  EXPECT_EQ(app->invoke("splash", "plugin:event|listen", {{"event", "x"}, {"handler", 1}}),
            err("Command plugin:event|listen not allowed by ACL"));
  // The refusal also comes before the built-in listen command, so no listener was registered.
  EXPECT_TRUE(app->listeners("splash", "x").empty());
  EXPECT_EQ(app->invoke("splash", "splash_exit", {{"a", 1}}),
            ok({{"label", "splash"}, {"window", "splash"}, {"args", {{"a", 1}}}}));
  // Two commands were sent but only splash_exit got past admission, so the handler ran once.
  EXPECT_EQ(handled, 1);

  // Admission is asked about both, including the one it refused.
  ASSERT_EQ(admitted.size(), 2u);
  EXPECT_EQ(admitted[0].url, "mirel://localhost/splash.html");
  EXPECT_TRUE(admitted[0].local);
  // A page's own claim about its URL changes nothing about its label; an outside URL is not local.
  app->invoke("main", "anything", json::object(), "https://example.com/?label=splash");
  EXPECT_EQ(admitted.back().webview_label, "main");
  EXPECT_FALSE(admitted.back().local);
}

// No admission callback is set, so the default rule decides by the URL the message came from.
TEST(mirelInvoke, WithoutAnAccessListOnlyLocalPagesGetThrough) {
  mirel::AppConfig cfg;
  // Pages under this address count as local, next to those of the app scheme. The handler answers
  // with the URL it was given, which shows what the routing passed on.
  cfg.dev_url = "http://127.0.0.1:5199/";
  auto app = make_app(cfg);
  app->set_invoke_handler([](mirel::Invoke& inv) {
    inv.reply.resolve(inv.url);
    return true;
  });
  EXPECT_EQ(app->invoke("main", "ipc_send", {}, "https://evil.example/"), err("Command ipc_send not allowed by ACL"));
  EXPECT_EQ(app->invoke("main", "ipc_send", {}, "http://127.0.0.1:5199/index.html"),
            ok("http://127.0.0.1:5199/index.html"));
  EXPECT_EQ(app->invoke("main", "ipc_send"), ok("mirel://localhost/main.html"));
}

// One handler plays the different ways a command can end, and the table below pairs each command
// name with the envelope the page must get.
TEST(mirelInvoke, RepliesAndTheirEnvelopes) {
  auto app = make_app();
  std::vector<std::thread> threads;
  // Starts empty and outlives the handler, so that the "kept" command can hold its reply open
  // after the handler has returned.
  mirel::Reply kept{nullptr};
  app->set_invoke_handler([&](mirel::Invoke& inv) {
    const std::string& c = inv.cmd;
    if (c == "value") inv.reply.resolve(json{{"a", {1, 2}}});
    else if (c == "null") inv.reply.resolve(nullptr);
    else if (c == "error_object") inv.reply.reject(json{{"name", "TimeoutError"}, {"message", "slow"}});
    else if (c == "error_text") inv.reply.reject("plain");
    else if (c == "twice") {
      // The first answer settles the call. The later reject and resolve have no effect, so the
      // envelope is ok(1).
      inv.reply.resolve(1);
      inv.reply.reject("late");
      inv.reply.resolve(2);
    } else if (c == "thread") {
      // The handler returns true before any answer exists, and invoke() waits until the worker
      // thread has resolved the copied reply.
      threads.emplace_back([r = inv.reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        r.resolve("from a worker");
      });
    } else if (c == "dropped") {
      // takes the command and forgets it
    } else if (c == "kept") {
      // This copy keeps the reply alive. In the "dropped" case no copy remains, so that call ends
      // with "no reply", whereas this one stays unanswered until the caller's time runs out.
      kept = inv.reply;
    } else if (c == "throws") {
      // The exception does not leave the routing: it becomes an error envelope containing the
      // command name and the exception's text.
      throw std::runtime_error("bad state");
    } else {
      // Reached by unknown_cmd, which the page then sees as "not found". Unknown plugin commands
      // get a different text, "is not supported".
      return false;
    }
    return true;
  });
  struct Case {
    const char* cmd;
    json envelope;
  } cases[] = {
      {"value", ok({{"a", {1, 2}}})},
      {"null", ok(nullptr)},
      {"error_object", err({{"name", "TimeoutError"}, {"message", "slow"}})},
      {"error_text", err("plain")},
      {"twice", ok(1)},
      {"thread", ok("from a worker")},
      {"dropped", err("no reply")},
      {"throws", err("Command throws failed: bad state")},
      {"unknown_cmd", err("Command unknown_cmd not found")},
      {"plugin:window|close", err("Command plugin:window|close is not supported")},
      {"plugin:event|nope", err("Command plugin:event|nope is not supported")},
  };
  for (const auto& c : cases) EXPECT_EQ(app->invoke("main", c.cmd), c.envelope) << c.cmd;

  // An answer that never comes is reported as such to the caller, not waited for forever.
  EXPECT_EQ(app->invoke("main", "kept", {}, std::nullopt, std::chrono::milliseconds(50)), std::nullopt);
  // The caller gave up after 50 ms, so this answer has no one left to take it and must simply be
  // absorbed.
  kept.reject("finally");
  for (auto& t : threads) t.join();
}

TEST(mirelInvoke, NoHandlerAndTheAppPlugin) {
  mirel::AppConfig cfg;
  cfg.product_name = "Sample";
  cfg.version = "1.2.3-rc.1";
  cfg.identifier = "org.example.sample";
  auto app = make_app(cfg);
  // With no handler set at all, the error is the same as when a handler declines the command.
  EXPECT_EQ(app->invoke("main", "ipc_invoke"), err("Command ipc_invoke not found"));
  EXPECT_EQ(app->invoke("main", "plugin:app|version"), ok("1.2.3-rc.1"));
  EXPECT_EQ(app->invoke("main", "plugin:app|name"), ok("Sample"));
  EXPECT_EQ(app->invoke("main", "plugin:app|identifier"), ok("org.example.sample"));
  // The label is looked up first, so even a built-in command fails for a window that does not
  // exist.
  EXPECT_EQ(app->invoke("nowhere", "plugin:app|version"), err("no window labelled nowhere"));
}

TEST(mirelInvoke, OutsideSiteWebviewsHaveNoCommandChannel) {
  auto app = make_app();
  mirel::WindowOptions o;
  o.label = "tab--main";
  o.url = "https://example.com/";
  // This setting closes the command channel. The same plugin command that works in the other
  // windows is refused here.
  o.local_content = false;
  ASSERT_TRUE(app->create_window(o));
  int calls = 0;
  app->set_admission([&](const mirel::Invoke&) -> std::optional<std::string> {
    ++calls;
    return std::nullopt;
  });
  EXPECT_EQ(app->invoke("tab--main", "plugin:app|version"), err("webview tab--main has no command channel"));
  // The refusal comes before admission, so an access list never gets the chance to allow such a
  // webview.
  EXPECT_EQ(calls, 0);
  // Neither the app scheme nor the shell's schemes exist there.
  EXPECT_EQ(app->request("mirel://localhost/index.html", "tab--main"), std::nullopt);
}

TEST(mirelEvents, ListenEmitUnlistenAndTargets) {
  auto app = make_app();
  mirel::WindowOptions o;
  o.label = "w1";
  o.url = "index.html";
  ASSERT_TRUE(app->create_window(o));

  // The handler number that the page supplies is also the id it gets back, and unlisten later
  // takes it as eventId.
  EXPECT_EQ(app->invoke("main", "plugin:event|listen", {{"event", "dravik://event"}, {"handler", 7}}), ok(7));
  EXPECT_EQ(app->invoke("main", "plugin:event|listen", {{"event", "other"}, {"handler", 8}}), ok(8));
  // Ids belong to one webview, so different windows may choose theirs independently.
  EXPECT_EQ(app->invoke("w1", "plugin:event|listen", {{"event", "dravik://event"}, {"handler", 1}}), ok(1));
  EXPECT_EQ(app->invoke("splash", "plugin:event|listen", {{"event", "dravik://event"}, {"handler", 3}}), ok(3));

  // Groups the recorded deliveries by window and clears the call log, so each check sees only what
  // its own emit caused. A second delivery to the same window would overwrite the first in the
  // map.
  auto delivered = [&] {
    std::map<std::string, json> out;
    for (const auto& c : app->calls_of("deliver")) out[c.label] = c.data;
    app->clear_calls();
    return out;
  };

  app->emit("dravik://event", {{"channel", "pi:event"}});
  auto all = delivered();
  ASSERT_EQ(all.size(), 3u);
  // Main also holds id 8, but for the event "other", so only 7 is listed for this one.
  EXPECT_EQ(all["main"]["ids"], json({7}));
  EXPECT_EQ(all["main"]["event"], "dravik://event");
  EXPECT_EQ(all["main"]["payload"], json({{"channel", "pi:event"}}));
  EXPECT_EQ(all["w1"]["ids"], json({1}));

  // With a label as target, main and splash are left out although they listen to the same event.
  app->emit("dravik://event", 5, "w1");
  auto one = delivered();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one.contains("w1"));

  app->emit("nobody-listens", 1);
  EXPECT_TRUE(delivered().empty());

  // A page's own emit and emit_to go through the same routing.
  EXPECT_EQ(
      app->invoke("w1", "plugin:event|emit_to",
                  {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "other"}, {"payload", "hi"}}),
      ok(nullptr));
  auto to_main = delivered();
  ASSERT_EQ(to_main.size(), 1u);
  // The emit came from w1 and was aimed at main, whose only listener for "other" is id 8.
  EXPECT_EQ(to_main["main"]["ids"], json({8}));
  EXPECT_EQ(to_main["main"]["payload"], "hi");

  EXPECT_EQ(app->invoke("main", "plugin:event|unlisten", {{"event", "dravik://event"}, {"eventId", 7}}), ok(nullptr));
  app->emit("dravik://event", nullptr);
  auto after = delivered();
  EXPECT_FALSE(after.contains("main"));
  // Removing main's id 7 leaves the other windows' listeners for the same event in place.
  EXPECT_TRUE(after.contains("w1"));

  // Bad arguments get a clear error and register nothing.
  EXPECT_FALSE(app->invoke("main", "plugin:event|listen", {{"event", ""}, {"handler", 2}})->at("ok"));
  // The four refusals here cover an empty event name, a name with a space, a handler given as text
  // instead of a number, and an emit_to without a target.
  EXPECT_FALSE(app->invoke("main", "plugin:event|listen", {{"event", "a b"}, {"handler", 2}})->at("ok"));
  EXPECT_FALSE(app->invoke("main", "plugin:event|listen", {{"event", "x"}, {"handler", "2"}})->at("ok"));
  EXPECT_FALSE(app->invoke("main", "plugin:event|emit_to", {{"event", "x"}})->at("ok"));
  EXPECT_TRUE(app->listeners("main", "x").empty());
}

// Each delivery carries a doc value that tells which document the listed ids belong to. That lets
// a new page ignore a delivery meant for the page it replaced.
TEST(mirelEvents, OnlyTheCurrentLocalDocumentReceives) {
  auto app = make_app();
  app->invoke("main", "plugin:event|listen", {{"event", "e"}, {"handler", 1}});
  app->invoke("splash", "plugin:event|listen", {{"event", "e"}, {"handler", 1}});

  // A new document in "main" starts without listeners; its first listen replaces the old page's.
  ASSERT_TRUE(app->navigate("main", "index.html"));
  app->emit("e", 1);
  EXPECT_EQ(app->calls_of("deliver").size(), 2u);  // the stale id still reaches the new page's dispatch...
  auto stale = app->calls_of("deliver")[0].data["doc"];
  app->clear_calls();
  app->invoke("main", "plugin:event|listen", {{"event", "e"}, {"handler", 5}});
  // Id 1 came from the previous document and is dropped by this first listen, so only 5 remains.
  EXPECT_EQ(app->listeners("main", "e"), std::vector<uint64_t>{5});
  app->emit("e", 1, "main");
  ASSERT_EQ(app->calls_of("deliver").size(), 1u);
  EXPECT_NE(app->calls_of("deliver")[0].data["doc"], stale);  // ...which ignores it: the document differs
  app->clear_calls();

  // A page that left the application's origin receives nothing.
  ASSERT_TRUE(app->navigate("splash", "https://example.com/"));
  // This message claims the old local URL although the webview has moved to another site. Whatever
  // the call answers, the emit after it must deliver nothing.
  app->invoke("splash", "plugin:event|listen", {{"event", "e"}, {"handler", 9}}, "mirel://localhost/splash.html");
  app->emit("e", 1, "splash");
  EXPECT_TRUE(app->calls_of("deliver").empty());

  // A destroyed webview's listeners are gone.
  ASSERT_TRUE(app->destroy("main"));
  EXPECT_TRUE(app->listeners("main", "e").empty());
}

TEST(mirelEvents, EmitFromAnotherThreadIsQueued) {
  auto app = make_app();
  app->invoke("main", "plugin:event|listen", {{"event", "e"}, {"handler", 1}});
  // The join makes sure emit has returned before the next check, so an empty log shows that the
  // event was queued and not merely late.
  std::thread([&] { app->emit("e", "x"); }).join();
  EXPECT_TRUE(app->calls_of("deliver").empty());
  // Runs the queued work on this thread, which is the app's main thread, and the delivery happens
  // there.
  app->pump();
  EXPECT_EQ(app->calls_of("deliver").size(), 1u);
}

TEST(mirelWindows, CloseRequestsCanBePrevented) {
  auto app = make_app();
  std::vector<std::pair<std::string, mirel::WindowEventKind>> seen;
  // Captured by reference, so the same handler first vetoes the close and later allows it.
  bool keep = true;
  app->set_window_event_handler([&](mirel::WindowEvent& ev) {
    seen.emplace_back(ev.label, ev.kind);
    if (ev.kind == mirel::WindowEventKind::CloseRequested) {
      ASSERT_NE(ev.prevent_close, nullptr);
      *ev.prevent_close = keep;
    }
  });
  using K = mirel::WindowEventKind;

  // The result tells that the window was found and asked, not that it closed: it is true here
  // although the handler kept the window.
  ASSERT_TRUE(app->user_close("main"));
  EXPECT_TRUE(app->has_window("main"));
  EXPECT_EQ(seen, (decltype(seen){{"main", K::CloseRequested}}));

  keep = false;
  seen.clear();
  // A close made by the program asks the handler just as the user's does. Once it is allowed,
  // Destroyed follows CloseRequested.
  ASSERT_TRUE(app->close("main"));
  EXPECT_FALSE(app->has_window("main"));
  EXPECT_EQ(seen, (decltype(seen){{"main", K::CloseRequested}, {"main", K::Destroyed}}));

  seen.clear();
  ASSERT_TRUE(app->destroy("splash"));  // no request first
  EXPECT_EQ(seen, (decltype(seen){{"splash", K::Destroyed}}));
  // Operations on a window that is gone report failure and do not create it again.
  EXPECT_FALSE(app->close("splash"));
  EXPECT_FALSE(app->show("splash"));
  EXPECT_TRUE(app->window_labels().empty());
}

// The handler destroys the window from inside its own close request and then asks to keep it. The
// window stays gone, the veto has no effect, and Destroyed is reported once rather than again when
// the request returns.
TEST(mirelWindows, AHandlerThatDestroysDuringTheRequestEndsItOnce) {
  auto app = make_app();
  int destroyed = 0;
  app->set_window_event_handler([&](mirel::WindowEvent& ev) {
    if (ev.kind == mirel::WindowEventKind::CloseRequested) {
      app->destroy(ev.label);
      *ev.prevent_close = true;
    }
    if (ev.kind == mirel::WindowEventKind::Destroyed) ++destroyed;
  });
  ASSERT_TRUE(app->user_close("main"));
  EXPECT_FALSE(app->has_window("main"));
  EXPECT_EQ(destroyed, 1);
}

TEST(mirelWindows, LabelsStateAndInjectedEvents) {
  auto app = make_app();
  mirel::WindowOptions o;
  o.label = "main";
  // Labels must be unique, not empty and without spaces. Each refused attempt leaves the options
  // object reusable, so the same one is changed and tried again.
  EXPECT_EQ(app->create_window(o).error(), "a window labelled main already exists");
  o.label = "";
  EXPECT_FALSE(app->create_window(o));
  o.label = "bad label";
  EXPECT_FALSE(app->create_window(o));
  o.label = "dravik-notify-abc-1";
  o.visible = false;
  o.browser_args = "--disable-gpu --lang=zh";
  ASSERT_TRUE(app->create_window(o));
  EXPECT_EQ(app->is_visible("dravik-notify-abc-1"), false);
  // No URL was set in the options, so the window shows the default blank page.
  EXPECT_EQ(app->url("dravik-notify-abc-1"), "about:blank");
  EXPECT_EQ(app->options("dravik-notify-abc-1")->browser_args, "--disable-gpu --lang=zh");
  ASSERT_TRUE(app->show("dravik-notify-abc-1"));
  EXPECT_EQ(app->is_visible("dravik-notify-abc-1"), true);
  ASSERT_TRUE(app->hide("dravik-notify-abc-1"));
  EXPECT_EQ(app->is_visible("dravik-notify-abc-1"), false);
  EXPECT_EQ(app->is_visible("none").error(), "no window labelled none");

  std::vector<mirel::WindowEvent> seen;
  // Installed after the windows were made, so the list holds only the six events injected below,
  // in the order of the calls.
  app->set_window_event_handler([&](mirel::WindowEvent& ev) { seen.push_back(ev); });
  app->user_focus("main", true);
  app->user_focus("main", false);
  app->user_move("main", 10, 20);
  app->user_resize("main", 300, 200);
  app->page_loaded("main");
  app->page_title("main", "标题");
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].kind, mirel::WindowEventKind::Focused);
  EXPECT_EQ(seen[1].kind, mirel::WindowEventKind::Blurred);
  EXPECT_EQ(seen[2].kind, mirel::WindowEventKind::Moved);
  EXPECT_EQ(seen[2].x, 10);
  EXPECT_EQ(seen[3].width, 300);
  // The text field depends on the kind of event: the page's URL for a finished load, and the new
  // title for a title change.
  EXPECT_EQ(seen[4].text, "mirel://localhost/main.html");
  EXPECT_EQ(seen[5].text, "标题");

  std::vector<std::string> ops;
  for (const auto& c : app->calls()) ops.push_back(c.op + ":" + c.label);
  // The log holds only window operations that succeeded. The three refused creations, the queries
  // for visibility or URL, and the injected user events leave no entry.
  EXPECT_EQ(ops,
            (std::vector<std::string>{"create_window:main", "create_window:splash", "create_window:dravik-notify-abc-1",
                                      "show:dravik-notify-abc-1", "hide:dravik-notify-abc-1"}));
}

// The responder stands in for the page's script engine: a value is the script's result, and an
// unexpected value is the error it threw.
TEST(mirelWebview, EvalGoesThroughTheResponder) {
  auto app = make_app();
  app->set_eval_responder([](std::string_view label, std::string_view script) -> std::expected<json, std::string> {
    if (script == "throw 1") return std::unexpected("Error: 1");
    return json{{"label", label}, {"script", script}};
  });
  std::vector<std::expected<json, std::string>> got;
  auto keep = [&](std::expected<json, std::string> r) { got.push_back(std::move(r)); };
  app->eval("main", "document.title", keep);
  app->eval("main", "throw 1", keep);
  app->eval("gone", "1", keep);
  EXPECT_TRUE(got.empty());  // answers arrive through the loop, as from a real page
  app->pump();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(*got[0], json({{"label", "main"}, {"script", "document.title"}}));
  EXPECT_EQ(got[1].error(), "Error: 1");
  EXPECT_EQ(got[2].error(), "no window labelled gone");
  // The eval for the window that does not exist is recorded as well, although its answer is an
  // error.
  EXPECT_EQ(app->calls_of("eval").size(), 3u);
}

TEST(mirelSchemes, ShellSchemeRoundTrip) {
  auto app = make_app();
  std::vector<std::thread> threads;
  mirel::SchemeRequest seen;
  app->register_scheme("ra-rezed", [&](mirel::SchemeRequest req, mirel::SchemeResponder respond) {
    seen = req;
    // Returning destroys the last copy of the responder, and the request is then answered with
    // status 500 instead of waiting for good.
    if (req.uri.ends_with("/drop")) return;  // never answers
    threads.emplace_back([respond] {
      mirel::SchemeResponse r;
      r.status = 206;
      r.content_type = "image/png";
      // Two of these must not get through: "Bad Name" has a space in its name, and X-Split has a
      // line break in its value that could begin another header. The other two arrive unchanged
      // and in order.
      r.headers = {{"Access-Control-Allow-Origin", "*"}, {"Bad Name", "x"}, {"X-Split", "a\r\nb"}, {"X-Ok", "1"}};
      // The length is given because the data ends in a zero byte: 0x89, P, N, G and 0 make 5
      // bytes, while a plain C string would stop after 4.
      r.body = std::string("\x89PNG\0", 5);
      respond(r);
      respond(mirel::SchemeResponse{});  // a second answer is ignored
    });
  });
  auto r = app->request("ra-rezed://blob/a%20b.png", "main", "GET", {{"range", "bytes=0-4"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->content_type, "image/png");
  EXPECT_EQ(r->body, std::string("\x89PNG\0", 5));
  EXPECT_EQ(r->headers, (decltype(r->headers){{"Access-Control-Allow-Origin", "*"}, {"X-Ok", "1"}}));
  EXPECT_EQ(seen.webview_label, "main");
  // The handler gets the URI as it was requested, with %20 still encoded.
  EXPECT_EQ(seen.uri, "ra-rezed://blob/a%20b.png");
  EXPECT_EQ(seen.headers, (decltype(seen.headers){{"range", "bytes=0-4"}}));

  auto dropped = app->request("ra-rezed://blob/drop", "main");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->status, 500);
  EXPECT_EQ(app->request("voice-recorder://x", "main"), std::nullopt);  // not registered
  for (auto& t : threads) t.join();

  auto answer = [](mirel::SchemeRequest, mirel::SchemeResponder respond) {
    mirel::SchemeResponse r;
    r.body = "ok";
    respond(r);
  };
  // Refused are an empty name, the app's own scheme in either case, schemes the web engine already
  // defines, and names that break the URI syntax: a leading digit, a space or a colon.
  for (const char* bad : {"", "mirel", "MIREL", "https", "file", "data", "1abc", "a b", "ra:rezed"}) {
    EXPECT_FALSE(app->register_scheme(bad, answer)) << bad;
  }
  ASSERT_TRUE(app->register_scheme("Voice-Recorder", answer));
  // Scheme names are matched without regard to case, so the mixed-case registration answers the
  // lower-case request.
  EXPECT_EQ(app->request("voice-recorder://x", "main")->body, "ok");
}

TEST(mirelSchemes, AppSchemeServesTheStore) {
  mirel::test::AssetFixture assets({{"/index.html", "<p>index</p>"},
                                    {"/splash.html", "<p>splash</p>"},
                                    {"/assets/a b.js", "export const a = 1;"},
                                    {"/assets/style.css", "p{}"}});
  // This entry exists but cannot be read properly. It must give 500, not fall back to the index
  // page as an unknown path does.
  assets.with_corrupt("/broken.js");
  mirel::AppConfig cfg;
  cfg.assets = assets.store();
  auto app = make_app(cfg);
  // Content types come from the store's own table, whatever its exact texts.
  const std::string html(mirel::content_type_for("/index.html")), js(mirel::content_type_for("/a.js")),
      css(mirel::content_type_for("/a.css"));
  // A null type or body means that it is not checked for that row. The rows show the lookup order:
  // "/splash" finds /splash.html, "/unknown/route" falls back to the index, and a query or
  // fragment is cut off first. A broken escape or another host gives 404, even when the host
  // merely starts with "localhost".
  struct Case {
    const char* uri;
    int status;
    const std::string* type;
    const char* body;
  } cases[] = {
      {"mirel://localhost/index.html", 200, &html, "<p>index</p>"},
      {"mirel://localhost/", 200, &html, "<p>index</p>"},
      {"mirel://localhost", 200, &html, "<p>index</p>"},
      {"mirel://localhost/splash", 200, &html, "<p>splash</p>"},
      {"mirel://localhost/splash.html?x=1#top", 200, &html, "<p>splash</p>"},
      {"mirel://localhost/assets/a%20b.js", 200, &js, "export const a = 1;"},
      {"mirel://localhost/assets/style.css", 200, &css, "p{}"},
      {"mirel://localhost/unknown/route", 200, &html, "<p>index</p>"},
      {"mirel://localhost/broken.js", 500, nullptr, nullptr},
      {"mirel://localhost/bad%zzescape", 404, nullptr, nullptr},
      {"mirel://elsewhere/index.html", 404, nullptr, nullptr},
      {"mirel://localhost.evil/index.html", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = app->request(c.uri, "main");
    ASSERT_TRUE(r) << c.uri;
    EXPECT_EQ(r->status, c.status) << c.uri;
    if (c.type) {
      EXPECT_EQ(r->content_type, *c.type) << c.uri;
    }
    if (c.body) {
      EXPECT_EQ(r->body, c.body) << c.uri;
    }
  }

  mirel::test::AssetFixture no_index(std::map<std::string, std::string>{{"/splash.html", "s"}});
  mirel::AppConfig cfg2;
  cfg2.assets = no_index.store();
  auto app2 = make_app(cfg2);
  // Unknown paths fall back to /index.html, so without that entry nothing is left to serve.
  EXPECT_EQ(app2->request("mirel://localhost/other", "main")->status, 404);
}

// Expected order: 0 and 1 are pushed inside the start callback, 2 was posted before the worker
// thread existed, and 3 is queued by the worker afterwards.
TEST(mirelLoop, RunPostQuitAndRunOnMain) {
  auto app = mirel::make_headless_app({});
  std::vector<int> order;
  std::thread worker;
  int code = app->run([&] {
    order.push_back(0);
    app->post([&] { order.push_back(2); });
    // Queueing the call and waiting for it would block here for good, because the main thread
    // would be waiting for itself.
    EXPECT_EQ(mirel::run_on_main(*app, [&] { return 1; }), 1);  // inline on the main thread
    order.push_back(1);
    worker = std::thread([&] {
      EXPECT_FALSE(app->on_main_thread());
      int v = mirel::run_on_main(*app, [&] {
        EXPECT_TRUE(app->on_main_thread());
        order.push_back(3);
        return 42;
      });
      EXPECT_EQ(v, 42);
      // An exception thrown in the task is carried back and rethrown on the thread that called
      // run_on_main.
      EXPECT_THROW(mirel::run_on_main(*app, []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
      app->quit(7);
    });
  });
  worker.join();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(mirelLoop, TasksDroppedAtShutdownReleaseTheirWaiters) {
  // What run_on_main waits on: a task the App drops unrun breaks the promise.
  auto app = mirel::make_headless_app({});
  auto task = std::make_shared<std::packaged_task<int()>>([] { return 1; });
  auto fut = task->get_future();
  app->post([task] { (*task)(); });
  // Gives up the test's own reference, so the queued task is the last owner. If this one stayed,
  // destroying the app would not break the promise and fut.get() would wait forever.
  task.reset();
  app.reset();
  EXPECT_THROW(fut.get(), std::future_error);
}

TEST(mirelLoop, DelayedTasksRunOnTheMainThreadByTheirTimes) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  auto app = mirel::make_headless_app({});
  std::vector<std::string> order;
  Clock::time_point started, late_ran;
  int code = app->run([&] {
    started = Clock::now();
    app->post_after(0ms, [&] { order.push_back("zero-a"); });
    app->post_after(0ms, [&] { order.push_back("zero-b"); });  // equal times: posting order
    app->post([&] { order.push_back("posted"); });             // already queued: first
    // Joined inside the start callback, so the worker's 10 ms task is certain to be queued before
    // the 150 ms one that ends the loop.
    std::thread([&] {
      app->post_after(10ms, [&] {
        EXPECT_TRUE(app->on_main_thread());
        order.push_back("from-worker");
      });
    }).join();
    app->post_after(150ms, [&] {
      late_ran = Clock::now();
      order.push_back("late");
      app->quit(0);
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "zero-a", "zero-b", "from-worker", "late"}));
  EXPECT_GE(late_ran - started, 150ms);  // never before its time
}

TEST(mirelLoop, DelayedTasksWaitForTheirTimeAndAreDroppedWithTheApp) {
  using namespace std::chrono_literals;
  auto app = mirel::make_headless_app({});
  auto held = std::make_shared<int>(0);
  int ran = 0;
  // The closure holds its own copy of the pointer, so the use count tells whether the task still
  // exists.
  app->post_after(1h, [&ran, held] { ++ran; });
  app->post_after(0ms, [&ran] { ++ran; });
  EXPECT_EQ(app->delayed_count(), 2u);
  // pump() returns how many tasks it ran and does not wait for the one that is an hour away.
  EXPECT_EQ(app->pump(), 1u);  // only the one whose time has come
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(app->delayed_count(), 1u);
  EXPECT_EQ(held.use_count(), 2);
  app.reset();
  // Destroying the app discards the waiting task without running it.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(held.use_count(), 1);  // the dropped task released what it held
}
