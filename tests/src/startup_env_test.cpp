/*
 * Tests the decisions made at start-up: the browser's switches, the data folder, the theme, and
 * the application context with its icon. The switch and theme-text functions get their inputs as
 * arguments, so their tables leave the environment alone. The data folder test sets real
 * environment variables and unsets them again, because later tests run in the same process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <tuple>

#include "app/context.hpp"
#include "app/embedded_assets.hpp"
#include "core/startup_env.hpp"

#include <mirel/headless.hpp>

#include "../mirel/asset_fixture.hpp"

using namespace dravik;
using opt = std::optional<std::string>;
using nlohmann::json;

namespace {
// Expected in each planned text of the table below, after whatever switches came in.
const std::string kAuto = "--autoplay-policy=no-user-gesture-required";
}

TEST(BrowserSwitches, Table) {
  struct Case {
    const char* name;
    // An empty optional means that the variable isn't set or that the file gave no text.
    opt incoming, gpu, file;
    std::string text;
    opt port;
    // How many console lines the plan asks for: one when a GPU set is added, otherwise none.
    size_t lines;
  };
  // The planned text is the incoming switches, the autoplay switch, then a GPU set if one applies,
  // joined by single spaces. Incoming text is not trimmed, so " --foo " ends up with two spaces
  // before the next switch. Only the exact value "1" selects software by variable; other values
  // leave the choice to the file, whose level must match in case and be a string.
  const Case cases[] = {
      {"nothing configured", {}, {}, {}, kAuto, {}, 0},
      {"empty incoming is unset", std::string(""), {}, {}, kAuto, {}, 0},
      {"one other switch", std::string("--foo"), {}, {}, "--foo " + kAuto, {}, 0},
      {"incoming kept untrimmed", std::string(" --foo "), {}, {}, " --foo  " + kAuto, {}, 0},
      {"software", {}, std::string("1"), {}, kAuto + " " + kGpuSoftwareSet, {}, 1},
      {"software already has a gpu switch (substring)",
       std::string("--disable-gpu-compositing"),
       std::string("1"),
       {},
       "--disable-gpu-compositing " + kAuto,
       {},
       0},
      {"software wins over the file",
       {},
       std::string("1"),
       std::string(R"({"level":"partial"})"),
       kAuto + " " + kGpuSoftwareSet,
       {},
       1},
      {"other value reads the file",
       {},
       std::string("true"),
       std::string(R"({"level":"partial"})"),
       kAuto + " " + kGpuPartialSet,
       {},
       1},
      {"file software",
       {},
       std::string("0"),
       std::string(R"({"level":"software"})"),
       kAuto + " " + kGpuSoftwareSet,
       {},
       1},
      {"file capitalised level", {}, {}, std::string(R"({"level":"Partial"})"), kAuto, {}, 0},
      {"file numeric level", {}, {}, std::string(R"({"level":1})"), kAuto, {}, 0},
      {"file missing key", {}, {}, std::string(R"({"lvl":"partial"})"), kAuto, {}, 0},
      {"file not json", {}, {}, std::string("level=partial"), kAuto, {}, 0},
      {"file array", {}, {}, std::string(R"(["partial"])"), kAuto, {}, 0},
      {"port then switch",
       std::string("--remote-debugging-port=9222 --x"),
       {},
       {},
       "--remote-debugging-port=9222 --x " + kAuto,
       std::string("9222"),
       0},
      {"port without equals",
       std::string("--remote-debugging-port 9222"),
       {},
       {},
       "--remote-debugging-port 9222 " + kAuto,
       {},
       0},
      {"port at the end",
       std::string("--remote-debugging-port="),
       {},
       {},
       "--remote-debugging-port= " + kAuto,
       std::string("--autoplay-policy=no-user-gesture-required"),
       0},
  };
  for (const auto& c : cases) {
    // The file's text is supplied through a callback, so the plan can be tested without a file on
    // disk.
    auto plan = plan_browser_switches(c.incoming, c.gpu, [&] { return c.file; });
    EXPECT_EQ(plan.text, c.text) << c.name;
    EXPECT_EQ(plan.cdp_port, c.port) << c.name;
    EXPECT_EQ(plan.console_lines.size(), c.lines) << c.name;
  }
  auto partial = plan_browser_switches({}, {}, [] { return opt(R"({"level":"partial"})"); });
  // Guards the read of element 0 on the next line.
  ASSERT_EQ(partial.console_lines.size(), 1u);
  EXPECT_EQ(partial.console_lines[0], std::string("[main] gpu-fallback 降档开关生效: ") + kGpuPartialSet);
  // The message names what made the choice: here the variable, above the file's level.
  auto sw = plan_browser_switches({}, std::string("1"), [] { return opt(); });
  EXPECT_EQ(sw.console_lines[0], "[main] DRAVIK_GPU_SOFTWARE=1 → software 档");
}

TEST(BrowserSwitches, PortEndingRightAfterEqualsLeavesVariable) {
  // Only whitespace after the last "remote-debugging-port=": no port.
  EXPECT_EQ(remote_debugging_port("--remote-debugging-port=   "), std::nullopt);
  // E3 80 80 is the ideographic space, which is skipped like any other white space; the value then
  // runs to the next blank. The literal is split because a hex escape takes all hex digits that
  // follow, and 77 would become part of it.
  EXPECT_EQ(remote_debugging_port("a remote-debugging-port=\xE3\x80\x80"
                                  "77 b"),
            opt("77"));
  // The text taken ends where the key occurs again.
  EXPECT_EQ(remote_debugging_port("--remote-debugging-port=--remote-debugging-port=5"), opt("--"));
}

TEST(BrowserArgs, Table) {
  // The feature switch leads in each row, whatever else is passed.
  const std::string feat = kFeatureSwitch;
  // Switches are split at white space and repeats are dropped, so "--a", a tab and "--a" give one
  // "--a". The port is added only when no port switch is there yet: "=1" stays although "2" is
  // passed. An empty port still adds the switch with nothing after it, while an unset one adds
  // nothing.
  struct Case {
    opt additional, port;
    std::string out;
  } cases[] = {
      {kAuto, {}, feat + " " + kAuto},
      {kAuto + " " + kAuto, {}, feat + " " + kAuto},
      {feat + "  --a\t--a", {}, feat + " --a"},
      {std::string("--disable-features=Other"), {}, feat + " --disable-features=Other"},
      {std::string("--remote-debugging-port=1"), std::string("2"), feat + " --remote-debugging-port=1"},
      {kAuto, std::string(""), feat + " " + kAuto + " --remote-debugging-port="},
      {{}, std::string("9333"), feat + " --remote-debugging-port=9333"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_browser_args(c.additional, c.port), c.out);
  // The arguments for a tab must hold neither the autoplay switch nor any GPU switch.
  auto tab = tab_browser_args(9400);
  EXPECT_EQ(tab.find("autoplay"), std::string::npos);
  EXPECT_EQ(tab.find("gpu"), std::string::npos);
}

TEST(Theme, FileText) {
  // Only the exact text "dark" gives true, and any other string gives false. Text that is no
  // object with a string theme gives nullopt, which doesn't compare equal to false, so "not dark"
  // and "not decided" stay apart.
  EXPECT_EQ(theme_from_file_text(opt(R"({"theme":"dark"})")), true);
  EXPECT_EQ(theme_from_file_text(opt(R"({"theme":"system"})")), false);
  EXPECT_EQ(theme_from_file_text(opt(R"({"theme":""})")), false);
  EXPECT_EQ(theme_from_file_text(opt(R"({"theme":"Dark"})")), false);
  EXPECT_EQ(theme_from_file_text(opt(R"({"theme":1})")), std::nullopt);
  EXPECT_EQ(theme_from_file_text(opt(R"(["dark"])")), std::nullopt);
  EXPECT_EQ(theme_from_file_text(opt("{")), std::nullopt);
  EXPECT_EQ(theme_from_file_text(std::nullopt), std::nullopt);
}

TEST(DataFolder, ModeAndPath) {
  // A null value stands for the unset variable.
  struct Case {
    const char* value;
    bool prod;
  } cases[] = {{nullptr, true}, {"prod", true}, {"PROD", true},   {"Prod", true},
               {"", false},     {"dev", false}, {"prod ", false}, {"\xff", true}};
  // Unset counts as production, and the word matches in any case. An empty value or a trailing
  // space makes it development, but a value that isn't valid UTF-8 is production again.
  for (auto& c : cases) {
    if (c.value) setenv("DRAVIK_KELM_DATA", c.value, 1);
    else unsetenv("DRAVIK_KELM_DATA");
    EXPECT_EQ(is_prod_data_mode(), c.prod) << (c.value ? c.value : "<unset>");
  }
  setenv("XDG_CONFIG_HOME", "/tmp/cfg-root", 1);
  setenv("DRAVIK_KELM_DATA", "prod", 1);
  EXPECT_EQ(shell_data_dir(), std::filesystem::path("/tmp/cfg-root/dravik"));
  setenv("DRAVIK_KELM_DATA", "dev", 1);
  // Paths are compared part by part without resolving "..", so the function must return this very
  // form.
  EXPECT_EQ(shell_data_dir(), std::filesystem::path(DRAVIK_SOURCE_DIR) / ".." / ".userdata" / "data");
  // Development folder with a dark theme.json wins over the system.
  auto dir = std::filesystem::path(::testing::TempDir()) / "themedir";
  std::filesystem::create_directories(dir);
  // With the variable unset the production folder applies, which is why theme.json is written
  // under dir / "dravik".
  unsetenv("DRAVIK_KELM_DATA");
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  std::filesystem::create_directories(dir / "dravik");
  // The unnamed stream closes at the end of the statement, so the text is on disk before the theme
  // is read.
  std::ofstream(dir / "dravik" / "theme.json") << R"({"theme":"dark"})";
  EXPECT_TRUE(theme_is_dark());
  // Replaces the file's content; the answer must follow, so it can't be remembered from the first
  // call.
  std::ofstream(dir / "dravik" / "theme.json") << R"({"theme":"light"})";
  EXPECT_FALSE(theme_is_dark());
  unsetenv("XDG_CONFIG_HOME");
}

TEST(Context, Values) {
  auto ctx = build_context(nullptr);
  EXPECT_EQ(ctx.package.name, "Dravik");
  EXPECT_EQ(ctx.package.package_name, "dravik-kelm");
  // Pins the length of the description, so a change to that text must change this number.
  EXPECT_EQ(ctx.package.description.size(), 73u);
  EXPECT_TRUE(ctx.package.authors.empty());
  EXPECT_TRUE(ctx.package.version.pre.empty());
  EXPECT_TRUE(ctx.package.version.build.empty());
  EXPECT_EQ(ctx.package.version.text(), DRAVIK_VERSION);  // the build's one version
  EXPECT_EQ(ctx.config.version, DRAVIK_VERSION);
  EXPECT_EQ(ctx.config.product_name, "Dravik");
  EXPECT_EQ(ctx.config.identifier, "com.norquel.dravik-kelm");
  EXPECT_EQ(ctx.dev_url, "http://127.0.0.1:5199/");
  auto v54 = parse_semver("2.0.54");
  ASSERT_TRUE(v54);
  EXPECT_EQ(std::tie(v54->major, v54->minor, v54->patch), std::make_tuple(2u, 0u, 54u));
  // In order: no patch number, a leading zero, an empty pre-release, an empty build, an empty part
  // between dots, and a major that is no number.
  for (auto bad : {"2.0", "02.0.1", "1.2.3-", "1.2.3+", "1.2.3-a..b", "x.1.2"}) EXPECT_FALSE(parse_semver(bad)) << bad;
  auto v = parse_semver("1.2.3-rc.1+build.5");
  ASSERT_TRUE(v);
  // Putting the parsed parts together again must give back the same text.
  EXPECT_EQ(v->text(), "1.2.3-rc.1+build.5");
}

TEST(Context, WindowIconFromTheEmbeddedFrontEnd) {
  auto ctx = build_context(&EMBEDDED_ASSETS);
  ASSERT_GT(ctx.config.icon_png.size(), 8u);
  // These eight bytes are the signature that opens each PNG file.
  EXPECT_EQ(ctx.config.icon_png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The seam makes every window's icon from it.
  auto app = mirel::make_headless_app(ctx.config);
  auto set = app->calls_of("set_default_icon");
  ASSERT_EQ(set.size(), 1u);
  // The size shows that the backend really decoded the image and didn't merely pass its bytes
  // along.
  EXPECT_EQ(set[0].data, json({{"width", 32}, {"height", 32}}));

  // No store, or a store without the product icon: no icon, and the record is built.
  EXPECT_TRUE(build_context(nullptr).config.icon_png.empty());
  // Has a page and another picture, so neither may be taken as a substitute for the icon.
  mirel::test::AssetFixture other(std::map<std::string, std::string>{{"/index.html", "x"}, {"/assets/logo.png", "x"}});
  EXPECT_TRUE(build_context(other.store()).config.icon_png.empty());
}
