// The URI-scheme proxy: request headers, the response built from the engine's answer,
// Base64, and the failure responses.
#include "bridge_support.hpp"
#include "bridge/protocol.hpp"

namespace dravik::test {
namespace {

// Checks how scheme requests become frames for the engine and how its answers become responses.
// The first tests call the conversion functions directly with fixed input. The last one uses a
// server with a test client in the engine's place: it tries a request before connecting, then
// reads frames and answers them by id. This helper joins the headers in their stored order, so one
// comparison covers names, values and order.
std::string headers_text(const mirel::SchemeResponse& r) {
  std::string s;
  for (auto& [k, v] : r.headers) s += k + ": " + v + "\n";
  return s;
}

TEST(BridgeScheme, RequestHeadersForwarded) {
  // The value of X-Ctl is written as two literals because "b" is a hex digit and would otherwise
  // become part of the \x01 escape.
  json h = scheme_request_headers({{"Accept", "image/*"},
                                   {"X-Bin", "caf\xc3\xa9"},  // a byte above 126: left out
                                   {"X-Ctl",
                                    "a\x01"
                                    "b"},
                                   {"X-Tab", "a\tb"},
                                   {"x-dup", "1"},
                                   {"X-Dup", "2"}});
  // Names are lower-cased, so x-dup and X-Dup meet and the later value 2 wins. A header with a
  // control character or a non-ASCII byte is left out whole, while a tab is kept. The JSON object
  // sorts its keys, hence x-dup before x-tab.
  EXPECT_EQ(frame_text(h), R"({"accept":"image/*","x-dup":"2","x-tab":"a\tb"})");
}

TEST(BridgeScheme, ResponsesFromTheEnginesAnswer) {
  struct Case {
    const char* reply;
    int status;
    const char* content_type;
    const char* headers;  // "name: value\n"...
    std::string body;
  };
  // The allow-origin header comes first and replaces the engine's own. Length, connection,
  // transfer and content-type headers are dropped, as is the numeric X-Num; the rest follow in
  // byte order, "A" before "a". A status that is negative or not an integer becomes 200, and
  // others are cut to 16 bits: 65736 - 65536 = 200. Undecodable Base64 empties the body but keeps
  // the status. After that, 99 and 1000 are outside the usable range and give the bare 200.
  const Case cases[] = {
      {R"({"status":404})", 404, "", "Access-Control-Allow-Origin: *\n", ""},
      {R"({"mimeType":"image/png","bodyBase64":"iVBORw=="})", 200, "image/png", "Access-Control-Allow-Origin: *\n",
       std::string("\x89PNG", 4)},
      {R"({"headers":{"Content-Length":"9","Connection":"close","X-Keep":"1","X-Num":5,"content-type":"a/b",)"
       R"("Transfer-Encoding":"chunked","ACCESS-CONTROL-ALLOW-ORIGIN":"x"}})",
       200, "", "Access-Control-Allow-Origin: *\nX-Keep: 1\n", ""},
      {R"({"headers":{"b":"2","A":"1","a":"3"}})", 200, "", "Access-Control-Allow-Origin: *\nA: 1\na: 3\nb: 2\n", ""},
      {R"({"status":204,"bodyBase64":"aGk"})", 204, "", "Access-Control-Allow-Origin: *\n", ""},  // no padding
      {R"({"status":65736})", 200, "", "Access-Control-Allow-Origin: *\n", ""},  // 65736 & 0xffff = 200
      {R"({"status":-1,"bodyBase64":"aGk="})", 200, "", "Access-Control-Allow-Origin: *\n", "hi"},
      {R"({"status":2.5})", 200, "", "Access-Control-Allow-Origin: *\n", ""},
      {R"("text")", 200, "", "Access-Control-Allow-Origin: *\n", ""},
      {"null", 200, "", "Access-Control-Allow-Origin: *\n", ""},
      // Responses that cannot be built: an empty 200 without any header.
      {R"({"status":1000,"bodyBase64":"aGk="})", 200, "", "", ""},
      {R"({"status":99})", 200, "", "", ""},
      {R"({"mimeType":"text/plain\r\nX-Evil: 1","bodyBase64":"aGk="})", 200, "", "", ""},
      {R"({"headers":{"Bad Name":"v"}})", 200, "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = scheme_response_from_reply(json::parse(c.reply));
    EXPECT_EQ(r.status, c.status) << c.reply;
    EXPECT_EQ(r.content_type, c.content_type) << c.reply;
    EXPECT_EQ(headers_text(r), c.headers) << c.reply;
    EXPECT_EQ(r.body, c.body) << c.reply;
  }
}

TEST(BridgeScheme, StrictBase64) {
  EXPECT_EQ(*base64_decode_strict(""), "");
  EXPECT_EQ(*base64_decode_strict("aGVsbG8="), "hello");
  EXPECT_EQ(*base64_decode_strict("aGVsbG8h"), "hello!");
  // The sextets 62, 63 and 60 make the bits 111110 111111 111100, that is the bytes fb and ff with
  // two zero bits left over.
  EXPECT_EQ(*base64_decode_strict("+/8="), "\xfb\xff");
  // Refused are missing, misplaced or surplus padding, a line break and the URL alphabet.
  // Left-over bits must be zero too: "aGk=" ends in 36 (100100) and is valid, while "aGl=" ends in
  // 37 (100101) and is not. In "aR==" the R is 17 (010001), whose low four bits are not zero.
  for (const char* bad :
       {"aGVsbG8", "aGk", "aG=k", "a===", "aGk=aGk=", "aGl=", "aGk=\n", "aG-k", "aGVsbA===", "=", "aR=="}) {
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
  }
}

TEST(BridgeScheme, ProxyThroughTheEngine) {
  BridgeServer s;  // 300 ms to connect, 600 ms for an answer
  // No engine: 502 with the wait's text, no other header.
  auto r = run_sync(s.pool, proxy_scheme_request(*s.b, "ra-rezed", "ra-rezed://local/x", "GET", json::object()));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(r.body, "bridge error: sidecar 未连接(超时)");

  auto c = ws_client(s.url);
  ASSERT_TRUE(next_event(*c, "open"));
  ASSERT_TRUE(s.wait_active());

  // The handler as registered: headers filtered, no body, answered once.
  std::promise<mirel::SchemeResponse> answered;
  auto handler = make_scheme_handler(s.b, s.pool.executor(), "voice-recorder");
  handler(
      mirel::SchemeRequest{
          "POST", "voice-recorder://local/clip.webm", {{"Range", "bytes=0-"}, {"X-Bin", "\xff"}}, "main"},
      [&](mirel::SchemeResponse resp) { answered.set_value(std::move(resp)); });
  auto f1 = next_frame(*c);
  ASSERT_TRUE(f1);
  uint64_t id1 = (*f1)["id"];
  // The id depends on the counter, so it is removed and the rest compared as one text. X-Bin is
  // absent from it because its value is not ASCII.
  f1->erase("id");
  EXPECT_EQ(
      frame_text(*f1),
      R"({"headers":{"range":"bytes=0-"},"method":"POST","scheme":"voice-recorder","t":"preq","url":"voice-recorder://local/clip.webm"})");
  // A second request gets the next scheme id.
  auto second =
      asio::co_spawn(s.pool.io(), proxy_scheme_request(*s.b, "ra-rezed", "ra-rezed://local/b", "GET", json::object()),
                     asio::use_future);
  auto f2 = next_frame(*c);
  ASSERT_TRUE(f2);
  // Both requests draw from one counter, whether they come through the registered handler or
  // directly from the proxy function.
  EXPECT_EQ((*f2)["id"], id1 + 1);

  // The first request is answered while the second still waits, so the reply has to be matched by
  // id.
  c->write_json({{"send", json{{"t", "presq"},
                               {"id", id1},
                               {"ok", true},
                               {"result", {{"status", 206}, {"mimeType", "audio/webm"}, {"bodyBase64", "aGk="}}}}
                              .dump()}});
  auto resp = answered.get_future().get();
  EXPECT_EQ(resp.status, 206);
  EXPECT_EQ(resp.content_type, "audio/webm");
  EXPECT_EQ(resp.body, "hi");
  // The engine's own error value 1 does not reach the page; the body is a fixed text.
  c->write_json({{"send", json{{"t", "presq"}, {"id", (*f2)["id"]}, {"ok", false}, {"err", 1}}.dump()}});
  auto fail = second.get();
  EXPECT_EQ(fail.status, 502);
  EXPECT_EQ(fail.body, "bridge error: protocol 回源失败");

  // Unanswered: time-out, and the entry is gone.
  auto late = run_sync(s.pool, proxy_scheme_request(*s.b, "ra-rezed", "ra-rezed://local/c", "GET", json::object()));
  EXPECT_EQ(late.body, "bridge error: protocol 回源超时");
  EXPECT_EQ(s.b->pending_scheme.size(), 0u);
}

}  // namespace
}  // namespace dravik::test
