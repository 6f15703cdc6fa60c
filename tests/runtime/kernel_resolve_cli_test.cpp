// Finding an agent tool along PATH: links resolved, Node scripts run through node,
// empty and relative PATH entries skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "kernel/resolve_cli.hpp"
#include "store_fixture.hpp"

namespace dravik::rt {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void make_file(const fs::path& p, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, perms);
}

class KernelResolveCli : public ::testing::Test {
 protected:
  fs::path root() { return fs::canonical(dir_.path()); }
  TempDir dir_;
};

TEST_F(KernelResolveCli, FindsLinkedNodeScriptsAndNativePrograms) {
  const fs::path r = root();
  // npm's layout: bin/<tool> is a relative link to the package's script.
  const fs::path cli_js = r / "lib/node_modules/@anthropic-ai/claude-code/cli.js";
  make_file(cli_js);
  fs::create_directories(r / "npm/bin");
  fs::create_symlink("../../lib/node_modules/@anthropic-ai/claude-code/cli.js", r / "npm/bin/claude");
  // A native program behind two links.
  make_file(r / "opt/codex-1.2/codex-x86_64");
  fs::create_directories(r / "local/bin");
  fs::create_symlink(r / "opt/codex-1.2/codex-x86_64", r / "opt/codex-current");
  fs::create_symlink(r / "opt/codex-current", r / "local/bin/codex");
  // An upper-case script suffix still means Node.
  make_file(r / "g/dist/INDEX.JS");
  fs::create_symlink(r / "g/dist/INDEX.JS", r / "local/bin/gemini");

  const std::string path =
      ":" + (r / "empty").string() + "::" + (r / "npm/bin").string() + ":" + (r / "local/bin/").string();
  EXPECT_EQ(resolve_cli_in("claude", path).value(), CliResolution(ResolvedCli{"node", {cli_js.string()}}));
  EXPECT_EQ(resolve_cli_in("codex", path).value(),
            CliResolution(ResolvedCli{(r / "opt/codex-1.2/codex-x86_64").string(), {}}));
  EXPECT_EQ(resolve_cli_in("gemini", path).value(),
            CliResolution(ResolvedCli{"node", {(r / "g/dist/INDEX.JS").string()}}));

  EXPECT_EQ(cli_resolution_to_json(resolve_cli_in("claude", path).value()).dump(),
            R"({"argPrefix":[")" + cli_js.string() + R"("],"executable":"node","ok":true})");
}

TEST_F(KernelResolveCli, SkipsWhatIsNotARunnableFile) {
  const fs::path r = root();
  make_file(r / "a/claude", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  fs::create_directories(r / "b/claude");                                     // a folder
  fs::create_directories(r / "c");
  fs::create_symlink(r / "nowhere", r / "c/claude");  // a broken link
  make_file(r / "d/claude");
  const std::string path =
      (r / "a").string() + ":" + (r / "b").string() + ":" + (r / "c").string() + ":" + (r / "d").string();
  EXPECT_EQ(resolve_cli_in("claude", path).value(), CliResolution(ResolvedCli{(r / "d/claude").string(), {}}));
  EXPECT_EQ(resolve_cli_in("claude", (r / "a").string()).value(), CliResolution(CliNotFound{"未找到 claude.cmd 垫片"}));
  EXPECT_EQ(cli_resolution_to_json(CliNotFound{"未找到 claude.cmd 垫片"}).dump(),
            R"({"error":"未找到 claude.cmd 垫片","ok":false})");
}

TEST_F(KernelResolveCli, RelativeEntriesAndOddNamesFindNothing) {
  const fs::path r = root();
  make_file(r / "bin/codex");
  make_file(r / "codex");
  const fs::path old = fs::current_path();
  fs::current_path(r);
  // Relative entries and the empty entry (the current folder, for a shell) are skipped.
  for (const std::string path : {"bin", "bin:", ":bin", ".", "", "./bin"})
    EXPECT_EQ(resolve_cli_in("codex", path).value(), CliResolution(CliNotFound{"未找到 codex.cmd 垫片"})) << path;
  // Names are plain: no separators, no dots.
  EXPECT_TRUE(std::holds_alternative<CliNotFound>(resolve_cli_in("../bin/codex", r.string()).value()));
  EXPECT_TRUE(std::holds_alternative<CliNotFound>(resolve_cli_in("", r.string()).value()));
  fs::current_path(old);
  EXPECT_TRUE(valid_cli_name("claude-code"));
  EXPECT_FALSE(valid_cli_name("claude.cmd"));
}

}  // namespace
}  // namespace dravik::rt
