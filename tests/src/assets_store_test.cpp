// The store generated from context/ui at build time, checked against the folder itself
// and against openssl; and the packer's refusals, run on crafted folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../support/support.hpp"
#include "app/embedded_assets.hpp"

namespace fs = std::filesystem;

namespace {

// The EmbeddedAssets tests take their expected keys, bytes and hashes from this folder while they
// run, so a store built from a different state of the folder fails them. The Packer tests never
// read it: they run the packer program on small folders made for each case.
const fs::path kUi = fs::path(DRAVIK_TEST_DIR) / ".." / "context" / "ui";
const fs::path kPacker = fs::path(DRAVIK_BUILD_DIR) / "assetpack";

// Binary mode keeps the bytes exact for the comparisons. A file that cannot be opened gives an
// empty string and no error, so a caller has to establish by other means that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Wraps one argument for the shell. Nothing is special inside single quotes except the quote
// itself, so each one closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The status stays -1 when the command could not be started or did not exit by itself, so it
// cannot be mistaken for the 0 or 1 that the tests expect.
struct Ran {
  int status = -1;
  std::string out;
};

// Only standard output is collected; a command whose error text matters must redirect it. The pipe
// is read to its end before pclose, because a child that still writes could otherwise block on a
// full pipe or die when it closes.
Ran run(const std::string& cmd) {
  Ran r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose gives a wait status, not an exit code: on Linux an exit with 1 arrives as 256, and a
  // death by signal has no exit code at all.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// key -> file bytes for every file below the front-end folder.
std::map<std::string, std::string> ui_files() {
  std::map<std::string, std::string> files;
  // The iterator does not descend into linked folders by default. Keys are relative to the root
  // with forward slashes and one in front, so assets/a.js below the folder becomes /assets/a.js.
  for (const auto& e : fs::recursive_directory_iterator(kUi))
    if (e.is_regular_file()) files["/" + fs::relative(e.path(), kUi).generic_string()] = slurp(e.path());
  return files;
}

const mirel::AssetStore& store() { return dravik::EMBEDDED_ASSETS; }

TEST(EmbeddedAssets, EveryFileUnpacksToItsBytes) {
  auto files = ui_files();
  ASSERT_GE(files.size(), 5u);
  // Equal counts, together with the lookup of every file below, also prove that the store holds no
  // extra and no repeated entry.
  ASSERT_EQ(store().entries.size(), files.size());
  for (const auto& [key, bytes] : files) {
    const mirel::AssetEntry* e = store().find(key);
    ASSERT_NE(e, nullptr) << key;
    auto out = mirel::AssetStore::unpack(*e);
    ASSERT_TRUE(out.has_value()) << key;
    EXPECT_EQ(*out, bytes) << key;
    // One Brotli stream with window parameter 22: WBITS field 1 then 5 (22 = 17 + 5).
    ASSERT_FALSE(e->brotli.empty());
    // The mask keeps the four bits of the window field; the upper four belong to what follows and
    // vary by file. 0x0B is binary 1011: the lowest bit is 1 and the three above it are 101, which
    // is 5.
    EXPECT_EQ(e->brotli[0] & 0x0F, 0x0B) << key;
  }
  for (const char* shell_file :
       {"/index.html", "/splash.html", "/notification.html", "/theme-boot.js", "/boot-title.js"})
    EXPECT_NE(store().find(shell_file), nullptr) << shell_file;
  EXPECT_TRUE(std::is_sorted(store().entries.begin(), store().entries.end(),
                             [](const auto& a, const auto& b) { return a.key < b.key; }));
}

TEST(EmbeddedAssets, IdenticalFilesShareOneStream) {
  auto files = ui_files();
  // Streams are compared by address, not by content, since two equal copies would defeat the
  // sharing. With files A, A and B there must be two contents and two addresses for three files.
  std::map<std::string, std::set<const unsigned char*>> streams_by_content;
  std::set<const unsigned char*> all_streams;
  for (const auto& [key, bytes] : files) {
    const mirel::AssetEntry* e = store().find(key);
    ASSERT_NE(e, nullptr) << key;
    streams_by_content[bytes].insert(e->brotli.data());
    all_streams.insert(e->brotli.data());
  }
  for (const auto& [bytes, streams] : streams_by_content) EXPECT_EQ(streams.size(), 1u);
  // Distinct contents never share, and the fixture does hold a pair of twins.
  EXPECT_EQ(all_streams.size(), streams_by_content.size());
  EXPECT_LT(streams_by_content.size(), files.size());
  const auto* a = store().find("/assets/classDiagram-Jt6sM2pE.js");
  const auto* b = store().find("/assets/classDiagram-v2-Kr9dN5bF.js");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->brotli.data(), b->brotli.data());
  EXPECT_EQ(a->brotli.size(), b->brotli.size());
}

TEST(EmbeddedAssets, ScriptHashesMatchOpenssl) {
  std::vector<std::string> expected;
  for (const auto& e : fs::recursive_directory_iterator(kUi)) {
    auto ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".js" && ext != ".mjs")) continue;
    // The digest is piped raw, 32 bytes, because the policy form is base64 of the bytes and not of
    // their hexadecimal text.
    Ran r = run("openssl dgst -sha256 -binary " + quote(e.path().string()) + " | base64");
    ASSERT_EQ(r.status, 0);
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    expected.push_back("'sha256-" + r.out + "'");
  }
  // Directory order is unspecified, so the expected list is sorted. The store's own list is not
  // sorted before the comparison and must already be in ascending order, with duplicates kept.
  std::sort(expected.begin(), expected.end());
  ASSERT_FALSE(expected.empty());

  std::vector<std::string> got(store().script_hashes.begin(), store().script_hashes.end());
  EXPECT_EQ(got, expected);
  // 53 is 8 characters for the opening quote and sha256-, 44 for 32 bytes in base64, and 1 for the
  // closing quote.
  for (const auto& h : got) EXPECT_EQ(h.size(), 53u) << h;
  // The twin diagram chunks give two equal entries, side by side.
  EXPECT_NE(std::adjacent_find(got.begin(), got.end()), got.end());
  EXPECT_TRUE(store().page_script_hashes.empty());
}

// What the shell relies on in the entry page: the policy it declares, the first-frame
// scripts ahead of the entry module and its style sheet, and files that exist.
TEST(EmbeddedAssets, EntryPageHonoursTheBundleContract) {
  auto html = mirel::AssetStore::unpack(*store().find("/index.html"));
  ASSERT_TRUE(html.has_value());
  const std::string& p = *html;
  EXPECT_NE(p.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(p.find("<meta charset=\"UTF-8\" />"), std::string::npos);
  EXPECT_NE(p.find("content=\"width=device-width, initial-scale=1.0\""), std::string::npos);
  EXPECT_NE(p.find("<title>Dravik</title>"), std::string::npos);
  // The policy is matched as one string, so even a reordered source or directive fails here.
  EXPECT_NE(p.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; script-src 'self'; "
                   "img-src 'self' data: blob: ra-rezed: https: http:; style-src 'self' 'unsafe-inline'; "
                   "font-src 'self' data:; connect-src 'self' https: http: ws: wss:; media-src 'self' blob: data: "
                   "ra-rezed: http: https:; worker-src 'self' blob:\" />"),
            std::string::npos);
  EXPECT_NE(p.find("rel=\"icon\" type=\"image/svg+xml\" href=\"data:image/svg+xml,"), std::string::npos);

  const std::vector<std::string> in_order = {
      "<script src=\"./theme-boot.js\"></script>",
      "<script src=\"./boot-title.js\"></script>",
      "<script type=\"module\" crossorigin src=\"/assets/index-Bq3vK9xZ.js\"></script>",
      "<link rel=\"modulepreload\" crossorigin href=\"/assets/vendor-react-Dk2pR7sA.js\">",
      "<link rel=\"stylesheet\" crossorigin href=\"/assets/index-C4mT_8Wd.css\">",
      "</head>",
      "<div id=\"root\"></div>",
  };
  size_t at = 0;
  for (const auto& fragment : in_order) {
    size_t found = p.find(fragment, at);
    ASSERT_NE(found, std::string::npos) << fragment;
    // The next search starts behind this match, which enforces the listed order while letting
    // other markup stand between the fragments.
    at = found + fragment.size();
  }
  // The policy allows no inline script: every script element names its file.
  for (size_t i = p.find("<script"); i != std::string::npos; i = p.find("<script", i + 1))
    EXPECT_NE(p.substr(i, p.find('>', i) - i).find("src="), std::string::npos);
  for (const char* key :
       {"/theme-boot.js", "/boot-title.js", "/assets/index-Bq3vK9xZ.js", "/assets/vendor-react-Dk2pR7sA.js",
        "/assets/index-C4mT_8Wd.css", "/assets/dravik-512-Hn4xV0-t.png", "/assets/App-Ef5hJ1uQ.js",
        "/assets/echo.worker-Gw8cL3nY.mjs"})
    EXPECT_NE(store().find(key), nullptr) << key;
}

// Each test works in its own temporary folder, with the input in ui and both outputs beside it, so
// that the packer never meets its own output as input.
class Packer : public ::testing::Test {
 protected:
  void SetUp() override {  // also run again by a test to start over in an empty folder
    // Only the contents go, since dir_ itself belongs to tmp_. remove_all deletes a link and not
    // its target, which matters for the cases that link out of the folder.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    ui_ = dir_ / "ui";
    fs::create_directories(ui_ / "assets" / "deep");
    write(ui_ / "index.html", "<!doctype html>");
    write(ui_ / "assets" / "deep" / "c.txt", "c");
  }

  // Static so that the captureless lambdas of the refusal cases can call it. The temporary stream
  // closes at the end of the statement, so the bytes are on disk before the packer runs.
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

  Ran pack() {
    // The error stream is merged into the output because run collects standard output only and the
    // tests look for the packer's messages there.
    return run(quote(kPacker.string()) + " " + quote(ui_.string()) + " " + quote((dir_ / "out.cpp").string()) + " " +
               quote((dir_ / "out.bin").string()) + " 2>&1");
  }
  bool outputs_exist() const { return fs::exists(dir_ / "out.cpp") || fs::exists(dir_ / "out.bin"); }

  // Must stay ahead of dir_, which is initialised from it: members are initialised in the order of
  // their declaration.
  dravik::testsupport::TempDir tmp_{"assetpack-test"};
  fs::path dir_ = tmp_.path(), ui_;
};

TEST_F(Packer, KeysFollowTheTreeAndLinksInsideAreFollowed) {
  // A relative target counts from the folder that holds the link, so this one names
  // ui/assets/deep/c.txt, and the next, placed in ui, names ui/assets/deep.
  fs::create_symlink("deep/c.txt", ui_ / "assets" / "link.txt");
  fs::create_symlink("assets/deep", ui_ / "alias");
  Ran r = pack();
  ASSERT_EQ(r.status, 0) << r.out;
  std::string src = slurp(dir_ / "out.cpp");
  // The quotes are part of the searched text, so only a whole key matches. Without them the folder
  // check below would find /assets inside /assets/deep/c.txt.
  for (const char* key : {"\"/index.html\"", "\"/assets/deep/c.txt\"", "\"/assets/link.txt\"", "\"/alias/c.txt\""})
    EXPECT_NE(src.find(key), std::string::npos) << key;
  // Folders are not entries.
  for (const char* key : {"\"/assets\"", "\"/assets/deep\"", "\"/alias\""})
    EXPECT_EQ(src.find(key), std::string::npos) << key;
  // Three identical "c" files, one stored stream next to the entry page's.
  EXPECT_NE(src.find("2 distinct streams"), std::string::npos) << src;
}

TEST_F(Packer, RefusesWhatItMustNotEmbed) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& dir, const fs::path& ui);
    const char* message;
  } cases[] = {
      {"file link out of the folder",
       [](const fs::path& dir, const fs::path& ui) {
         // The target exists, so the refusal can only come from where it lies and not from a link
         // that fails to resolve.
         write(dir / "secret.txt", "secret");
         fs::create_symlink(dir / "secret.txt", ui / "assets" / "s.txt");
       },
       "leads outside the front-end folder"},
      {"folder link out of the folder",
       [](const fs::path& dir, const fs::path& ui) { fs::create_symlink("../..", ui / "assets" / "up"); },
       "leads outside the front-end folder"},
      {"link loop",
       [](const fs::path&, const fs::path& ui) { fs::create_symlink("..", ui / "assets" / "deep" / "loop"); },
       "makes a loop"},
      {"dangling link", [](const fs::path&, const fs::path& ui) { fs::create_symlink("missing.js", ui / "gone.js"); },
       "cannot be resolved"},
      {"named pipe", [](const fs::path&, const fs::path& ui) { ASSERT_EQ(mkfifo((ui / "pipe").c_str(), 0600), 0); },
       "neither a file nor a folder"},
  };
  for (const Case& c : cases) {
    TearDown();
    // Starting over leaves one offending entry per case and removes any earlier output, so the
    // message and the absent files can be put down to this case alone.
    SetUp();
    c.make(dir_, ui_);
    Ran r = pack();
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << ": " << r.out;
    EXPECT_FALSE(outputs_exist()) << c.name;
  }
}

TEST_F(Packer, MissingFolderIsAnError) {
  fs::remove_all(ui_);
  Ran r = pack();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("does not exist"), std::string::npos) << r.out;
  EXPECT_FALSE(outputs_exist());
}

}  // namespace
