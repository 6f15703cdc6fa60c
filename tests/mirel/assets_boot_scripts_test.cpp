// The entry page's first-frame scripts, run by node against a fake window
// (assets_boot_harness.js); the real engine runs them in the GTK end-to-end tests.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Checks which theme and title the two boot scripts give the page for a range of query strings,
// stored settings and system preferences. Each test turns its table into a JSON array, run_cases
// passes it to the node harness through a temporary file and reads the results from its standard
// output, and the test compares them by index. The harness must therefore print one JSON array
// with a result for each case, in the same order.
const fs::path kUi = fs::path(DRAVIK_TEST_DIR) / ".." / "context" / "ui";
const fs::path kHarness = fs::path(DRAVIK_TEST_DIR) / "mirel" / "assets_boot_harness.js";
// UTF-8 for U+200B, the zero-width space: a title that is not empty but shows nothing.
const std::string kZeroWidth = "\xE2\x80\x8B";

// Runs every case in one node process; the results come back in case order.
json run_cases(const json& cases) {
  // mkstemp writes the unique name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/boot-cases-XXXXXX";
  int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before node opens it.
  std::ofstream(tmpl) << cases.dump();
  std::string cmd = "node '" + kHarness.string() + "' '" + tmpl + "'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (!p) return json::array();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output has been read to its end by now, so node cannot be stuck on a full pipe while
  // pclose waits for it to exit.
  int st = pclose(p);
  std::remove(tmpl);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  // With exceptions off, bad output becomes a discarded value that fails the check below with the
  // output as its message, instead of a throw.
  json r = json::parse(out, nullptr, false);
  EXPECT_TRUE(r.is_array() && r.size() == cases.size()) << out;
  return r.is_array() ? r : json::array();
}

// The order expected is the parameter, then storage, then the system's preference, where only
// "light" and "dark" settle the matter. With "?theme=blue" and a stored "sepia" both are passed
// over, and prefersDark false gives light. Storage that throws or is missing counts as nothing
// stored; a missing media query matters only when neither earlier source decided.
TEST(BootScripts, ThemeBoot) {
  const std::string script = (kUi / "theme-boot.js").string();
  const json light = {{"dataTheme", "light"}, {"background", "#FFFFFF"}};
  const json dark = {{"dataTheme", "dark"}, {"background", "#25282E"}};
  // Null stands for a value that was not set on the page.
  const json untouched = {{"dataTheme", nullptr}, {"background", nullptr}};
  struct Case {
    const char* what;
    json input;
    json want;
  } cases[] = {
      {"parameter dark beats stored light",
       {{"search", "?theme=dark"}, {"storage", {{"theme", "light"}}}, {"prefersDark", false}},
       dark},
      {"parameter light beats stored dark",
       {{"search", "?theme=light"}, {"storage", {{"theme", "dark"}}}, {"prefersDark", true}},
       light},
      {"stored light without parameter",
       {{"search", ""}, {"storage", {{"theme", "light"}}}, {"prefersDark", true}},
       light},
      {"stored system follows a dark system",
       {{"search", ""}, {"storage", {{"theme", "system"}}}, {"prefersDark", true}},
       dark},
      {"stored system follows a light system",
       {{"search", ""}, {"storage", {{"theme", "system"}}}, {"prefersDark", false}},
       light},
      {"parameter system falls to storage",
       {{"search", "?theme=system"}, {"storage", {{"theme", "dark"}}}, {"prefersDark", false}},
       dark},
      {"unknown values follow the system",
       {{"search", "?theme=blue"}, {"storage", {{"theme", "sepia"}}}, {"prefersDark", false}},
       light},
      {"nothing stored follows the system",
       {{"search", "?other=1"}, {"storage", json::object()}, {"prefersDark", true}},
       dark},
      {"storage that throws", {{"search", ""}, {"storage", "throws"}, {"prefersDark", true}}, dark},
      {"no storage at all", {{"search", ""}, {"storage", "missing"}, {"prefersDark", false}}, light},
      {"no media query needed", {{"search", "?theme=light"}, {"storage", "throws"}, {"prefersDark", "missing"}}, light},
      {"failing media query leaves the page",
       {{"search", ""}, {"storage", json::object()}, {"prefersDark", "missing"}},
       untouched},
  };
  json input = json::array();
  for (auto& c : cases) {
    c.input["script"] = script;
    input.push_back(c.input);
  }
  json got = run_cases(input);
  // A failed run comes back as an empty array, so this stops the test before results and cases are
  // paired by index.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i]["dataTheme"], cases[i].want["dataTheme"]) << cases[i].what;
    EXPECT_EQ(got[i]["background"], cases[i].want["background"]) << cases[i].what;
    EXPECT_EQ(got[i]["title"], "Dravik") << cases[i].what;
  }
}

// Any one of the three parameters blanks the title, but only with the exact value "1":
// "?companion=0&tray-render=1" does so through its second parameter, while "?companion=true" keeps
// "Dravik".
TEST(BootScripts, BootTitle) {
  const std::string script = (kUi / "boot-title.js").string();
  struct Case {
    const char* search;
    std::string title;
  } cases[] = {
      {"?companion=1", kZeroWidth},   {"?companion-hub=1", kZeroWidth},
      {"?tray-render=1", kZeroWidth}, {"?companion=0&tray-render=1", kZeroWidth},
      {"?companion=true", "Dravik"},  {"?companion=", "Dravik"},
      {"?bubble=1", "Dravik"},        {"", "Dravik"},
  };
  json input = json::array();
  for (const auto& c : cases) input.push_back({{"script", script}, {"search", c.search}, {"storage", "missing"}});
  json got = run_cases(input);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i]["title"], cases[i].title) << cases[i].search;
    // The title script must leave the theme alone.
    EXPECT_EQ(got[i]["dataTheme"], nullptr) << cases[i].search;
  }
}

}  // namespace
