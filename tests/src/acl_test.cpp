// The command access list: the generated table against its data, and admission.
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge/acl.hpp"
#include "bridge_support.hpp"

namespace dravik {
namespace {

// Commands are spelled with underscores and permissions with dashes, so set_icon is allowed by
// "allow-set-icon".
std::string dashed(std::string_view c) {
  std::string s(c);
  for (auto& ch : s)
    if (ch == '_') ch = '-';
  return s;
}

// Finds a manifest by its exact name and returns null for an unknown one, which expand also uses
// to ask whether a prefix names a plugin. The loop takes references, so the pointer refers to the
// shared list and not to a loop copy.
const PluginManifestData* manifest(std::string_view name) {
  for (const auto& m : plugin_manifests()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Expands one default set the way the framework does, independently of the generator.
void expand(std::string_view plugin, std::vector<std::string>& out, std::map<std::string, int>& per_plugin) {
  // A failed ASSERT leaves only this call; an outer expand carries on with its next member, and
  // the comparison of the results then fails as well.
  const auto* m = manifest(plugin);
  ASSERT_NE(m, nullptr) << plugin;
  for (auto member : m->default_set) {
    // Plugin names contain a colon themselves, so the split is at the last one: "core:app:default"
    // gives the plugin "core:app" and the set "default".
    auto colon = member.rfind(':');
    if (colon != std::string_view::npos && manifest(member.substr(0, colon))) {
      ASSERT_EQ(member.substr(colon + 1), "default") << member;
      expand(member.substr(0, colon), out, per_plugin);
      continue;
    }
    ASSERT_TRUE(member.starts_with("allow-")) << member;  // no default set denies anything
    // Counts the commands whose dashed name fits this permission. None would mean a permission for
    // an unknown command, and two would mean names that differ only in dash and underscore.
    int hits = 0;
    for (auto c : m->commands) {
      if ("allow-" + dashed(c) == member) {
        // Drops the five characters of "core:", so the command version of "core:app" is listed as
        // "plugin:app|version", the form in which pages call it.
        std::string short_name(plugin.substr(plugin.starts_with("core:") ? 5 : 0));
        out.push_back("plugin:" + short_name + "|" + std::string(c));
        ++per_plugin[short_name];
        ++hits;
      }
    }
    EXPECT_EQ(hits, 1) << plugin << " " << member;
  }
}

TEST(AclTable, DefaultSetsExpandToTheAllowedCommands) {
  std::map<std::string_view, size_t> commands;
  size_t permissions = 0;
  for (const auto& m : plugin_manifests()) {
    commands[m.name] = m.commands.size();
    // Two permissions for each command: the manifests hold 165 commands in all, which gives the
    // 330 expected below.
    permissions += 2 * m.commands.size();
    EXPECT_TRUE(std::is_sorted(m.commands.begin(), m.commands.end())) << m.name;
  }
  // "core" has no commands of its own, so whatever its default set grants must come through the
  // sets of other plugins.
  EXPECT_EQ(commands, (std::map<std::string_view, size_t>{{"core", 0},
                                                          {"core:app", 16},
                                                          {"core:event", 4},
                                                          {"core:image", 5},
                                                          {"core:menu", 22},
                                                          {"core:path", 8},
                                                          {"core:resources", 1},
                                                          {"core:tray", 12},
                                                          {"core:webview", 18},
                                                          {"core:window", 79}}));
  EXPECT_EQ(permissions, 330u);

  std::vector<std::string> expanded;
  std::map<std::string, int> per_plugin;
  expand("core", expanded, per_plugin);
  // Sorting brings duplicates next to each other for adjacent_find and gives the order needed for
  // the comparison with the table, which must itself be sorted.
  std::sort(expanded.begin(), expanded.end());
  EXPECT_EQ(std::adjacent_find(expanded.begin(), expanded.end()), expanded.end()) << "a command reached twice";
  std::vector<std::string> table(allowed_commands().begin(), allowed_commands().end());
  // 92 is the sum of the counts per plugin below: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28.
  EXPECT_EQ(table.size(), 92u);
  EXPECT_EQ(expanded, table);
  // Plugins whose count is below their number of commands hold some back: window grants 28 of 79,
  // app 8 of 16 and webview 4 of 18, while menu grants all 22.
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 28}}));
}

// Runs the generator in its checking mode, so data edited without a new table fails here even when
// the other checks still pass.
TEST(AclTable, GeneratedFileMatchesItsData) {
  test::Child gen({"python3", test::repo_dir() + "/tools/gen_acl.py", "--check"});
  EXPECT_EQ(gen.wait(), 0) << "src/bridge/acl_tables.inc is out of date: run tools/gen_acl.py";
}

// A pattern has to cover the whole label, letter case counts, and a star stands for any run of
// characters, an empty one included. So "w*" takes "w" and "w1--main" but not "tab--w2", and
// "a*b*c" fails on "aXbY" because nothing is left for the final c.
TEST(AclAdmission, LabelPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},   {"main", "Main", false}, {"main", "main2", false}, {"main", "xmain", false},
      {"w*", "w", true},        {"w*", "w12", true},     {"w*", "W1", false},      {"w*", "tab--w2", false},
      {"w*", "w1--main", true}, {"*", "", true},         {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},
  };
  for (const auto& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
}

// Two rules meet here. A plugin command needs a local page, a place in the allowed table and a
// label that is "main" or begins with w; the shell's own commands need only a local page. So
// ipc_send passes from "splash", where the listen command does not.
TEST(AclAdmission, Rule) {
  struct Case {
    const char* cmd;
    const char* webview;
    bool local;
    bool admitted;
  };
  const Case cases[] = {
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|listen", "splash", true, false},
      {"plugin:event|listen", "dravik-notify-a1", true, false},
      {"plugin:window|close", "main", true, false},  // in a manifest, in no default set
      {"plugin:window|set_title", "main", true, false},
      {"plugin:app|exit", "main", true, false},
      {"plugin:webview|create_webview", "w1", true, false},
      {"plugin:resources|close", "w7", true, true},
      {"plugin:menu|set_icon", "main", true, true},
      {"plugin:window|set_icon", "main", true, false},
      {"plugin:app|version", "w", true, true},
      {"plugin:app|version", "w123", true, true},
      {"plugin:app|version", "W1", true, false},
      {"plugin:app|version", "Main", true, false},
      {"plugin:app|version", "main2", true, false},
      {"plugin:app|version", "main", false, false},      // an outside site in the main window
      {"plugin:app|version", "w1--main", true, true},    // a tab whose own label begins with w
      {"plugin:app|version", "tab--main", true, false},  // no window-label patterns exist
      {"plugin:App|version", "main", true, false},       // other letter case
      {"plugin:nothing|here", "main", true, false},
      {"plugin:event|listen ", "main", true, false},  // untrimmed
      {"ipc_send", "splash", true, true},             // the shell's own: any local page
      {"ipc_send", "dravik-notify-x", true, true},
      {"ipc_send", "tab--main", true, true},
      {"ipc_send", "main", false, false},  // remote pages: never
      {"splash_retry", "w1", false, false},
      {"no_such_command", "main", true, true},  // admitted; the handler answers "not found"
  };
  for (const auto& c : cases) {
    // The same label goes into both label arguments, so these cases cannot show which of the two
    // decides.
    auto r = admit_command(c.cmd, c.webview, c.webview, c.local);
    // The result is the refusal text, and an empty result means the command is admitted, hence the
    // negation.
    EXPECT_EQ(!r.has_value(), c.admitted) << c.cmd << " from " << c.webview << (c.local ? " (local)" : " (remote)");
    if (r) {
      // The message repeats the command exactly as sent, including odd letter case or a trailing
      // space.
      EXPECT_EQ(*r, fmt::format("Command {} not allowed by ACL", c.cmd));
    }
  }
}

}  // namespace
}  // namespace dravik
