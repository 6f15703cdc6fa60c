// The frame reader's defaults and the exact bytes of every frame the shell writes.
#include <gtest/gtest.h>

#include "bridge/bridge_frames.hpp"

namespace dravik {
namespace {

// Compares the written text and not the JSON values, because value equality would ignore key order
// and spacing. The nested object given as b, a must come out as a, b, so the ordering holds at
// every depth.
TEST(BridgeFrames, ShellFramesAreCompactWithKeysAscending) {
  struct Case {
    json frame;
    const char* text;
  };
  // The largest 64-bit id, 18446744073709551615, must appear digit for digit; passing through a
  // double would round it to 18446744073709551616.
  const Case cases[] = {
      {frame_bye("active connection exists"), R"({"reason":"active connection exists","t":"bye"})"},
      {frame_bye("pid mismatch"), R"({"reason":"pid mismatch","t":"bye"})"},
      {frame_resp(7, json{{"b", 1}, {"a", {true, nullptr}}}),
       R"({"id":7,"ok":true,"result":{"a":[true,null],"b":1},"t":"resp"})"},
      {frame_resp(18446744073709551615ull, std::unexpected(std::string("失败"))),
       R"({"err":"失败","id":18446744073709551615,"ok":false,"t":"resp"})"},
      {frame_req(1, "sidecar.ping", json{{"at", 1700000000000}}),
       R"({"cmd":"sidecar.ping","id":1,"p":{"at":1700000000000},"t":"req"})"},
      {frame_send("pi:log", json::array({1, "x"}), "w3"),
       R"({"args":[1,"x"],"channel":"pi:log","origin":"w3","t":"send"})"},
      {frame_ipc(42, "pi:getState", json::array(), "main"),
       R"({"args":[],"channel":"pi:getState","id":42,"origin":"main","t":"ipc"})"},
      {frame_preq(3, "ra-rezed", "ra-rezed://local/a.png", "GET", json{{"accept", "*/*"}}),
       R"({"headers":{"accept":"*/*"},"id":3,"method":"GET","scheme":"ra-rezed","t":"preq","url":"ra-rezed://local/a.png"})"},
      {frame_cb("tray", "click", json::array()), R"({"args":[],"event":"click","id":"tray","t":"cb"})"},
      {frame_cb("menu:file", "click", json::array({2, 0})),
       R"({"args":[2,0],"event":"click","id":"menu:file","t":"cb"})"},
      {frame_wincb("main", "did-finish-load", json::array({json::object(), "mirel://localhost/index.html"})),
       R"({"args":[{},"mirel://localhost/index.html"],"event":"did-finish-load","label":"main","t":"wincb"})"},
      {frame_wincb("w2", "console-message", json::array({json::object(), 2, "", 0, ""})),
       R"({"args":[{},2,"",0,""],"event":"console-message","label":"w2","t":"wincb"})"},
      {frame_wincb_closed("w2"), R"({"event":"closed","label":"w2","t":"wincb"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_text(c.frame), c.text);
  // A null result is still written out as a key, and 0 is an id like any other.
  EXPECT_EQ(frame_text(frame_resp(0, json(nullptr))), R"({"id":0,"ok":true,"result":null,"t":"resp"})");
}

TEST(BridgeFrames, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because a hex escape takes every hex digit that follows: written
  // together, the b would become part of the escape.
  std::string bad =
      "a\xff"
      "b";
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. One bad byte becomes one such
  // character and its neighbours stay.
  EXPECT_EQ(frame_text(frame_send(bad, json::array(), "main")),
            "{\"args\":[],\"channel\":\"a\xEF\xBF\xBD"
            "b\",\"origin\":\"main\",\"t\":\"send\"}");
}

TEST(BridgeFrames, ReaderDropsWhatItDoesNotUnderstand) {
  // Besides broken JSON and unknown types, the list holds the types that only the shell sends,
  // such as bye and preq. The cb type is read for id app with event quit alone, and both type and
  // event names are case-sensitive.
  const char* dropped[] = {
      "",
      "not json",
      "[]",
      "null",
      "42",
      R"("t")",
      "{}",
      R"({"t":7})",
      R"({"t":null})",
      R"({"t":"nope"})",
      R"({"t":"bye","reason":"x"})",
      R"({"t":"wincb","label":"main"})",
      R"({"t":"send"})",
      R"({"t":"ipc","id":1})",
      R"({"t":"preq","id":1})",
      R"({"t":"cb","id":"tray","event":"click"})",
      R"({"t":"cb","id":"app","event":"Quit"})",
      R"({"t":"cb","id":"app"})",
      R"({"t":"HELLO","pid":1})",
  };
  for (const char* text : dropped) EXPECT_FALSE(parse_engine_frame(std::string_view(text))) << text;
  EXPECT_TRUE(std::holds_alternative<QuitFrame>(
      *parse_engine_frame(std::string_view(R"({"t":"cb","id":"app","event":"quit","args":[]})"))));
}

TEST(BridgeFrames, ReaderFieldDefaults) {
  // Dereferences the result unchecked, so it is meant only for texts that must parse. A frame of
  // the wrong type makes std::get throw, which fails the test.
  auto parse = [](const char* text) { return *parse_engine_frame(std::string_view(text)); };

  // Ids and pids: only non-negative integers count.
  struct IdCase {
    const char* text;
    uint64_t id;
  };
  // A bad id does not drop the frame; it reads as 0. The number's written form decides: 7.0 and
  // 1e2 are whole in value but parse as floating point, so they count as no id.
  const IdCase ids[] = {
      {R"({"t":"req","id":7,"cmd":"a"})", 7},
      {R"({"t":"req","id":7.0,"cmd":"a"})", 0},
      {R"({"t":"req","id":-1,"cmd":"a"})", 0},
      {R"({"t":"req","id":1e2,"cmd":"a"})", 0},
      {R"({"t":"req","id":"7","cmd":"a"})", 0},
      {R"({"t":"req","cmd":"a"})", 0},
      {R"({"t":"req","id":18446744073709551615})", 18446744073709551615ull},
  };
  for (const auto& c : ids) EXPECT_EQ(std::get<ReqFrame>(parse(c.text)).id, c.id) << c.text;

  auto req = std::get<ReqFrame>(parse(R"({"t":"req","id":5})"));
  EXPECT_EQ(req.cmd, "");
  EXPECT_TRUE(req.p.is_null());
  // A cmd of the wrong type reads like a missing one, p is passed on whatever its shape, and
  // unknown keys are ignored.
  req = std::get<ReqFrame>(parse(R"({"t":"req","id":5,"cmd":3,"p":{"k":[1]},"extra":true})"));
  EXPECT_EQ(req.cmd, "");
  EXPECT_EQ(req.p, json::parse(R"({"k":[1]})"));

  EXPECT_EQ(std::get<HelloFrame>(parse(R"({"t":"hello","pid":4242})")).pid, 4242u);
  // 4294967297 is 2^32 + 1, so cutting it to 32 bits leaves 1. A negative pid is not cut but
  // refused, and gives 0 like a missing one.
  EXPECT_EQ(std::get<HelloFrame>(parse(R"({"t":"hello","pid":4294967297})")).pid, 1u);  // low 32 bits
  EXPECT_EQ(std::get<HelloFrame>(parse(R"({"t":"hello"})")).pid, 0u);
  EXPECT_EQ(std::get<HelloFrame>(parse(R"({"t":"hello","pid":-5})")).pid, 0u);

  // "ok" is success only when it is true itself.
  auto resp = std::get<RespFrame>(parse(R"({"t":"resp","id":3,"ok":"true","result":1})"));
  EXPECT_EQ(resp.id, 3u);
  ASSERT_FALSE(resp.result);
  EXPECT_EQ(resp.result.error(), "sidecar req 失败");
  // Only a string is taken as the error of a resp; an object, like a missing value, gives the
  // default text.
  resp = std::get<RespFrame>(parse(R"({"t":"resp","id":3,"ok":false,"err":{"x":1}})"));
  EXPECT_EQ(resp.result.error(), "sidecar req 失败");
  resp = std::get<RespFrame>(parse(R"({"t":"resp","id":3,"ok":false,"err":"坏了"})"));
  EXPECT_EQ(resp.result.error(), "坏了");
  // Success without a result is still success, with null as its value.
  resp = std::get<RespFrame>(parse(R"({"t":"resp","id":3,"ok":true})"));
  ASSERT_TRUE(resp.result);
  EXPECT_TRUE(resp.result->is_null());

  // "iresp" passes any error value on; only a missing one takes the default object.
  auto iresp = std::get<IrespFrame>(parse(R"({"t":"iresp","id":1,"ok":false,"err":null})"));
  ASSERT_FALSE(iresp.result);
  EXPECT_TRUE(iresp.result.error().is_null());
  iresp = std::get<IrespFrame>(parse(R"({"t":"iresp","id":1,"ok":false})"));
  EXPECT_EQ(frame_text(iresp.result.error()), R"({"message":"sidecar ipc 失败","name":"Error"})");
  iresp = std::get<IrespFrame>(parse(R"({"t":"iresp","id":1,"ok":false,"err":42})"));
  EXPECT_EQ(iresp.result.error(), 42);
  // The number 1 is not the boolean true, so this is a failure although a result is present.
  iresp = std::get<IrespFrame>(parse(R"({"t":"iresp","id":1,"ok":1,"result":2})"));
  EXPECT_FALSE(iresp.result);

  // Follows the rule of resp and not that of iresp: the number 404 is no string and is replaced by
  // the default text.
  auto presq = std::get<PresqFrame>(parse(R"({"t":"presq","id":9,"ok":false,"err":404})"));
  EXPECT_EQ(presq.result.error(), "protocol 回源失败");
  presq = std::get<PresqFrame>(parse(R"({"t":"presq","id":9,"ok":true,"result":{"status":200}})"));
  EXPECT_EQ((*presq.result)["status"], 200);

  // Missing args become an empty array, but args that are present stay as sent, even an object or
  // null. A window that is not a string counts as none.
  auto ev = std::get<EventFrame>(parse(R"({"t":"event","channel":"pi:x"})"));
  EXPECT_EQ(ev.args, json::array());
  EXPECT_FALSE(ev.window);
  ev = std::get<EventFrame>(parse(R"({"t":"event","channel":"pi:x","window":5,"args":{"a":1}})"));
  EXPECT_FALSE(ev.window);
  EXPECT_EQ(ev.args, json::parse(R"({"a":1})"));
  ev = std::get<EventFrame>(parse(R"({"t":"event","window":"w2","args":null})"));
  EXPECT_EQ(*ev.window, "w2");
  EXPECT_EQ(ev.channel, "");
  EXPECT_TRUE(ev.args.is_null());
}

}  // namespace
}  // namespace dravik
