/*
 * Tests the URL parser and the HTTP client built on it, from plain requests up to refused TLS. The
 * fixture serves a temporary folder from a local peer; put() adds a body, fault() changes how a
 * path answers, and log() returns the requests received. http_get hands back any HTTP status as a
 * response, while fetch_small_text reads the whole body and turns a bad status, size or encoding
 * into an error text. Transport failures of both carry the same "WinHTTP: " prefix.
 */
#include <gtest/gtest.h>

#include "packs/runtime_http.hpp"
#include "runtime_test_util.hpp"

using namespace dravik;
using namespace dravik::packs;
using namespace std::chrono_literals;

TEST(RuntimeHttp, UrlParserTable) {
  struct Ok {
    const char* url;
    ParsedUrl want;
  };
  // The scheme is lowercased but the host keeps its case and its IPv6 brackets. A missing path
  // becomes "/", and escapes such as %2e stay undecoded. Text after the last colon counts as a
  // port only if it is numeric or empty, so "a:b@host:x" stays whole as the host with port 443.
  const Ok oks[] = {
      {"HTTPS://Example.COM/a/b?q=1", {true, "https", "Example.COM", 443, "/a/b?q=1"}},
      {"http://host", {false, "http", "host", 80, "/"}},
      {"http://host:65535/x", {false, "http", "host", 65535, "/x"}},
      {"http://h:0/", {false, "http", "h", 0, "/"}},
      {"http://[::1]/p", {false, "http", "[::1]", 80, "/p"}},
      {"http://[::1]:8080/p", {false, "http", "[::1]", 8080, "/p"}},
      {"https://a:b@host:x/", {true, "https", "a:b@host:x", 443, "/"}},
      {"http://h/%2e%2e/x", {false, "http", "h", 80, "/%2e%2e/x"}},
  };
  for (const auto& c : oks) {
    auto r = parse_url(c.url);
    ASSERT_TRUE(r) << c.url << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.url;
  }
  struct Bad {
    const char* url;
    const char* err;
  };
  // Errors quote the URL as given, but the scheme in lower case. 65536 is one above the largest
  // 16-bit port, and an empty port is an error, not the default.
  const Bad bads[] = {
      {"example.com/x", "URL 缺少 scheme: example.com/x"},
      {"FTP://x/", "不支持的 URL scheme: ftp"},
      {"://x/", "不支持的 URL scheme: "},
      {"http://h:/", "URL 端口不合法: cannot parse integer from empty string"},
      {"http://h:65536/", "URL 端口不合法: number too large to fit in target type"},
      {"http://:80/x", "URL 缺少主机名: http://:80/x"},
      {"http:///x", "URL 缺少主机名: http:///x"},
      {"http://:/x", "URL 端口不合法: cannot parse integer from empty string"},  // port checked first
  };
  for (const auto& c : bads) {
    auto r = parse_url(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.err);
  }
  EXPECT_TRUE(host_bypasses_proxy("localhost"));
  EXPECT_FALSE(host_bypasses_proxy("LOCALHOST"));
  EXPECT_TRUE(host_bypasses_proxy("127.0.0.9"));
  EXPECT_FALSE(host_bypasses_proxy("127"));
  EXPECT_FALSE(host_bypasses_proxy("10.0.0.1"));
}

class HttpServerTest : public ::testing::Test {
 protected:
  rtest::TempDir root;
  // Optional because the server starts in SetUp, once the file exists; declared after root, so it
  // is destroyed before the folder is removed.
  std::optional<rtest::HttpPeer> peer;
  // A proxy from the environment must not catch loopback requests.
  rtest::EnvGuard proxy{"http_proxy", "http://127.0.0.1:9"};
  void SetUp() override {
    rtest::spit(root / "file.bin", std::string(300000, 'x'));
    peer.emplace(root.path());
  }
};

TEST_F(HttpServerTest, StatusLengthAndRange) {
  auto r = http_get(peer->url("/file.bin"), 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status(), 200u);
  EXPECT_EQ(r->content_length(), 300000u);
  std::string body;
  // Smaller than the body, so at least five reads are needed. A read may return less than asked,
  // and only 0 marks the end.
  char buf[70000];
  for (;;) {
    auto n = r->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    body.append(buf, *n);
  }
  EXPECT_EQ(body, std::string(300000, 'x'));

  auto part = http_get(peer->url("/file.bin"), 299990);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status(), 206u);
  // 300000 - 299990 leaves 10: the length is that of the part, not of the file.
  EXPECT_EQ(part->content_length(), 10u);

  auto missing = http_get(peer->url("/nope"), 0);
  ASSERT_TRUE(missing);  // any status is a response
  EXPECT_EQ(missing->status(), 404u);
  EXPECT_EQ(missing->content_length(), 0u);

  // A chunked answer announces no length, so 0 here means unknown and a caller cannot take it for
  // an empty body.
  peer->fault("/file.bin", {{"chunked", true}});
  auto chunked = http_get(peer->url("/file.bin"), 0);
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->content_length(), 0u);

  // Entries are in order of arrival, so 0 and 1 belong to the first two requests above; a new
  // request put before them would shift the indexes.
  auto log = peer->log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log[0]["range"].is_null());  // offset 0 sends no Range
  EXPECT_EQ(log[1]["range"], "bytes=299990-");
}

TEST_F(HttpServerTest, SmallTexts) {
  // 65536 bytes is the largest text accepted, and one more is refused.
  peer->put("/exact", std::string(65536, 'a'));
  peer->put("/over", std::string(65537, 'a'));
  peer->put("/empty", "");
  // The invalid byte follows two good ones, hence index 2 in the message.
  peer->put("/bad", std::string("ok\xff", 3));
  peer->put("/text", "abc  name\n");
  auto exact = fetch_small_text(peer->url("/exact"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 65536u);
  EXPECT_EQ(fetch_small_text(peer->url("/over")).error(), "校验文件过大");
  EXPECT_EQ(fetch_small_text(peer->url("/empty")).value(), "");
  EXPECT_EQ(fetch_small_text(peer->url("/text")).value(), "abc  name\n");
  EXPECT_EQ(fetch_small_text(peer->url("/bad")).error(),
            "校验文件编码不合法: invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(fetch_small_text(peer->url("/missing")).error(), "HTTP 404");
  // Set only after /text has been read directly, since from here on the path answers with a
  // redirect.
  peer->fault("/text", {{"redirect", peer->url("/exact")}});
  EXPECT_EQ(fetch_small_text(peer->url("/text")).value().size(), 65536u);  // http to http is followed
}

TEST_F(HttpServerTest, FailuresAreTexts) {
  // A port nobody listens on.
  int port;
  {
    // The peer is destroyed at the closing brace, which leaves a port number that was valid a
    // moment ago and now has no listener.
    rtest::HttpPeer gone(root.path());
    port = gone.port();
  }
  auto refused = http_get("http://127.0.0.1:" + std::to_string(port) + "/x", 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("WinHTTP: ")) << refused.error();

  // Silence after a few bytes ends the read with a time-out instead of waiting forever.
  HttpTimeouts quick{1000ms, 1000ms, 1000ms, 400ms};
  // The peer sends 1000 bytes and then pauses for 5 s, far longer than any of the limits in quick.
  peer->fault("/file.bin", {{"stall_after", 1000}, {"stall_seconds", 5}});
  auto r = http_get(peer->url("/file.bin"), 0, quick);
  ASSERT_TRUE(r) << r.error();
  char buf[4096];
  // Declared outside the loop so that the error which ends it can still be examined.
  std::expected<size_t, std::string> n;
  size_t got = 0;
  while ((n = r->read(buf, sizeof buf)) && *n > 0) got += *n;
  ASSERT_FALSE(n);
  // Bytes received before the time-out are delivered first; the error comes only afterwards.
  EXPECT_EQ(got, 1000u);
  EXPECT_TRUE(n.error().starts_with("WinHTTP: ")) << n.error();
}

TEST(RuntimeHttpTls, UnverifiedCertificateIsRefused) {
  rtest::TempDir d;
  // The certificate is self-signed and names the right address, so the missing chain of trust is
  // the reason to refuse it.
  ASSERT_EQ(rtest::sh("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 2 -keyout " +
                      rtest::quote(d / "key.pem") + " -out " + rtest::quote(d / "cert.pem") + " 2>/dev/null"),
            0);
  // Port 0 lets the kernel choose a free one. The line with pid and port is printed after the
  // socket is bound and listening.
  rtest::spit(d / "tls.py",
              "import http.server, os, ssl, sys, time\n"
              "srv = http.server.HTTPServer(('127.0.0.1', 0), http.server.SimpleHTTPRequestHandler)\n"
              "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
              "ctx.load_cert_chain(sys.argv[1], sys.argv[2])\n"
              "srv.socket = ctx.wrap_socket(srv.socket, server_side=True)\n"
              "print(os.getpid(), srv.server_address[1], flush=True)\n"
              "srv.timeout = 30\n"
              "srv.handle_request()\n");
  dravik::testsupport::ChildOptions o;
  o.err = dravik::testsupport::Stdio::Null;
  dravik::testsupport::Child server(
      {"python3", (d / "tls.py").string(), (d / "cert.pem").string(), (d / "key.pem").string()}, o);
  // Waiting for that line prevents connecting before the server is up.
  auto first = server.read_line();
  ASSERT_TRUE(first) << "the TLS server did not start";
  int pid = 0, port = 0;
  ASSERT_EQ(std::sscanf(first->c_str(), "%d %d", &pid, &port), 2);
  // The server answers one connection (or waits 30 s for none) and ends by itself.
  auto r = fetch_small_text("https://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("WinHTTP: ")) << r.error();
}
