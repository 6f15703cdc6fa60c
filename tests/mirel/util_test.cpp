// URL rules and the small pure helpers of the framework.
#include <gtest/gtest.h>

#include <mirel/app.hpp>
#include <mirel/paths.hpp>

#include "base/util.hpp"

TEST(mirelUrls, LocalPagesAreTheAppOriginAndTheDevelopmentOrigin) {
  const std::string dev = "http://127.0.0.1:5199/";
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"mirel://localhost/index.html", true},
      {"mirel://localhost", true},
      {"mirel://localhost/?x=1", true},
      {"MIREL://LOCALHOST/splash.html", true},
      {"mirel://localhost.evil.com/", false},
      {"mirel://localhost@evil/", false},
      {"mirel://user@localhost/", false},
      {"mirel://evil/", false},
      {"mirel:localhost/", false},
      {"about:blank", false},
      {"data:text/html,<p>", false},
      {"https://example.com/", false},
      {"ra-rezed://local/x", false},
      {"http://127.0.0.1:5199/index.html", true},
      {"http://127.0.0.1:5199", true},
      {"http://127.0.0.1:05199/", true},
      {"http://127.0.0.1:5198/", false},
      {"https://127.0.0.1:5199/", false},
      {"http://127.0.0.1:5199@evil.com/", false},
      {"http://127.0.0.1.evil.com:5199/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mirel::is_local_url(c.url, dev), c.local) << c.url;
  EXPECT_FALSE(mirel::is_local_url("http://127.0.0.1:5199/"));  // no development URL configured
  EXPECT_TRUE(mirel::is_local_url("http://localhost/", "http://localhost:80/"));
}

TEST(mirelUrls, AppRelativeUrlsResolveAgainstTheAppOrigin) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"index.html", "mirel://localhost/index.html"},
      {"/splash.html", "mirel://localhost/splash.html"},
      {"index.html?companion=1&x=a:b", "mirel://localhost/index.html?companion=1&x=a:b"},
      {"", "mirel://localhost/"},
      {"https://example.com/a", "https://example.com/a"},
      {"about:blank", "about:blank"},
      {"mirel://localhost/x", "mirel://localhost/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(mirel::resolve_app_url(c.in), c.out) << c.in;
}

TEST(mirelBrowserArgs, KnownSwitchesAreMappedAndTheRestKept) {
  auto a = mirel::detail::parse_browser_args(
      "  --disable-gpu   --lang=zh-CN --autoplay-policy=no-user-gesture-required --x ");
  EXPECT_TRUE(a.disable_gpu);
  EXPECT_TRUE(a.autoplay_without_gesture);
  EXPECT_EQ(a.rest, "--lang=zh-CN --x");
  auto b = mirel::detail::parse_browser_args("--disable-gpu-compositing --autoplay-policy=user-gesture-required");
  EXPECT_FALSE(b.disable_gpu);
  EXPECT_FALSE(b.autoplay_without_gesture);
  EXPECT_EQ(b.rest, "--disable-gpu-compositing --autoplay-policy=user-gesture-required");
}

TEST(mirelSchemes, ResponsesAreMadeSafeForTheEngine) {
  mirel::SchemeResponse r;
  r.status = 1000;
  r.content_type = "text/plain\r\nX-Evil: 1";
  r.headers = {{"", "x"}, {"Good", "v\tw"}, {"Bad:Name", "v"}, {"Nul", std::string("a\0b", 3)}};
  auto s = mirel::detail::sanitized(r);
  EXPECT_EQ(s.status, 500);
  EXPECT_EQ(s.content_type, "");
  EXPECT_EQ(s.headers, (decltype(s.headers){{"Good", "v\tw"}}));
  r.status = 99;
  EXPECT_EQ(mirel::detail::sanitized(r).status, 500);
  r.status = 999;
  EXPECT_EQ(mirel::detail::sanitized(r).status, 999);
}

TEST(mirelPaths, DataFoldersAreTheRootsJoinedWithTheIdentifier) {
  setenv("XDG_DATA_HOME", "/tmp/mirel-data", 1);
  setenv("XDG_CONFIG_HOME", "/tmp/mirel-config", 1);
  EXPECT_EQ(mirel::paths::local_data_dir("org.example.app"), std::filesystem::path("/tmp/mirel-data/org.example.app"));
  EXPECT_EQ(mirel::paths::roaming_data_dir("org.example.app"),
            std::filesystem::path("/tmp/mirel-config/org.example.app"));
  // The identifier names one folder below the root, never the root or a way out of it.
  const std::string_view bads[] = {"", ".", "..", "a/b", "../x", std::string_view("a\0b", 3), "\xff"};
  for (std::string_view bad : bads) {
    EXPECT_FALSE(mirel::paths::local_data_dir(bad)) << bad;
    EXPECT_FALSE(mirel::paths::roaming_data_dir(bad)) << bad;
  }
}
