/*
 * Compares trees unpacked from tar.xz archives with what GNU tar makes of them, and checks that
 * hostile or broken archives leave the disk as it was. describe() turns a tree into a map of
 * texts, so two trees, or one tree at two moments, compare with a single equality. The first test
 * calls unpack_tar_xz directly through unpack(). The fixtures go through extract_pack instead, and
 * their SetUp installs an old pack first, so a test can tell a refused archive from a finished
 * swap. Archives are built by running tar, xz and python3, which the machine must have.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include "packs/runtime_dirs.hpp"
#include "packs/runtime_lock.hpp"
#include "packs/runtime_manifest.hpp"
#include "packs/runtime_prepare.hpp"
#include "packs/runtime_progress.hpp"
#include "packs/runtime_extract.hpp"
#include "runtime_test_util.hpp"

using namespace dravik;
using namespace dravik::packs;
using rtest::quote;
using rtest::sh;

namespace {

// Every entry below root, described without following links.
std::map<std::string, std::string> describe(const fs::path& root, bool times = true) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    std::string rel = fs::relative(it->path(), root).string();
    // Nanoseconds are padded to nine digits so that 5 ns reads .000000005 and not .5. Callers pass
    // times=false where folder times may move although the content must not.
    std::string mtime = times ? fmt::format(" mtime={}.{:09}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec) : "";
    if (S_ISLNK(st.st_mode)) {
      // Only the target text is kept; a link's own time is not compared.
      out[rel] = "link->" + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "dir" + mtime;
    } else if (S_ISREG(st.st_mode)) {
      // The link count tells a real hard link from a second copy with the same bytes. Of the mode
      // only the owner's execute bit is recorded, so full permissions need a check of their own.
      out[rel] = fmt::format("file size={} exec={} links={} sha={}{}", st.st_size, (st.st_mode & 0100) != 0,
                             st.st_nlink, file_sha256_hex(it->path()).value(), mtime);
    } else {
      // FIFOs, sockets and devices all end up here, which lets a test refuse them by one word.
      out[rel] = "other";
    }
  }
  return out;
}

// The descriptor stays owned by this function and closes on return. Callers create dest
// beforehand.
std::expected<void, std::string> unpack(const fs::path& archive, const fs::path& dest) {
  UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::string("open"));
  return unpack_tar_xz(fd.get(), dest);
}

// A tree with the features GNU tar has to carry: long names, empty folders, times with and
// without fractions, exec bits, a link, a hard link, a non-ASCII name and a large file.
void make_tree(const fs::path& t, size_t long_len) {
  std::string longname(long_len, 'n');
  // The blanket touch has to follow all creation, because adding an entry changes its folder's
  // time; -h stamps the link itself. The last two touches then override single entries. The random
  // bytes do not compress, which keeps the archive large.
  ASSERT_EQ(sh("set -e; cd " + quote(t) + "; mkdir -p empty/inner bin data deep/" + longname + "/" + longname +
               "; printf 'run\\n' > bin/run.sh; chmod 755 bin/run.sh"
               "; printf 'plain' > data/plain.txt; : > data/empty.txt; printf 'x' > data/名字.txt"
               "; printf 'deep' > deep/" +
               longname + "/" + longname + "/f" +
               "; head -c 2500000 /dev/urandom > big.bin; ln -s plain.txt data/link; ln data/plain.txt data/hard"
               "; find . -exec touch -h -d '2020-01-02 03:04:05' {} +"
               "; touch -d '2021-05-06 07:08:09.123456789' data/plain.txt; touch -d @1234567890 bin/run.sh empty"),
            0);
}

}  // namespace

TEST(RuntimeExtract, MatchesGnuTarInEveryFormat) {
  for (std::string format : {"gnu", "pax", "ustar"}) {
    rtest::TempDir d;
    fs::create_directories(d / "tree");
    // The longest path is ./deep/ + name + / + name + /f. With 60 that is 130 characters, which
    // ustar can still split between its 100-byte name and 155-byte prefix fields; a 150-character
    // component fits no ustar name field, so it makes gnu and pax use their long-name records.
    make_tree(d / "tree", format == "ustar" ? 60 : 150);
    fs::path archive = d / "a.tar.xz";
    // Several xz blocks, as a multi-threaded xz writes them.
    ASSERT_EQ(sh("tar --format=" + format + " -C " + quote(d / "tree") + " -cf - . | xz -T2 --block-size=262144 -c > " +
                 quote(archive)),
              0);
    // Guards the fixture: over 2,500,000 bytes at 262,144 per block should give at least ten
    // blocks, and with just one the multi-block path would go untested.
    ASSERT_GT(std::stoi(rtest::sh_out("xz --robot -lv " + quote(archive) + " | awk '$1==\"block\"' | wc -l")), 1);
    fs::create_directories(d / "ref");
    fs::create_directories(d / "ours");
    ASSERT_EQ(sh("tar -xJf " + quote(archive) + " -C " + quote(d / "ref")), 0);
    auto r = unpack(archive, d / "ours");
    ASSERT_TRUE(r) << format << ": " << r.error();
    auto want = describe(d / "ref"), got = describe(d / "ours");
    EXPECT_EQ(got, want) << format;
    EXPECT_EQ(got.count("empty/inner"), 1u);
    // Only pax carries fractions of a second; gnu and ustar headers store whole seconds. The
    // expected seconds are make_tree's time for this file read as UTC.
    if (format == "pax") {
      EXPECT_NE(got["data/plain.txt"].find("mtime=1620284889.123456789"), std::string::npos);
    }
    EXPECT_NE(got["data/plain.txt"].find("links=2"), std::string::npos) << format;  // the hard link
    EXPECT_NE(got["bin/run.sh"].find("exec=true"), std::string::npos) << format;
    EXPECT_NE(got["bin/run.sh"].find("mtime=1234567890."), std::string::npos) << format;
    // Creating empty/inner updates the time of its parent, so this holds only if folder times are
    // applied after their contents.
    EXPECT_NE(got["empty"].find("mtime=1234567890."), std::string::npos) << format;
    struct stat st;
    ASSERT_EQ(::stat((d / "ours" / "bin/run.sh").c_str(), &st), 0);
    // The mask drops the file type but keeps setuid, setgid and sticky, so a stray special bit
    // fails too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((d / "ours" / "data/plain.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

// The runtime folder and the outside folder share one base, so a single describe() of it shows an
// escape into either. The archives lie elsewhere because a successful install deletes its archive.
class HostileArchives : public ::testing::Test {
 protected:
  rtest::TempDir t;
  fs::path rd, outside, archives;
  // The last field holds the digest checks; without it only the required files of the kind decide.
  PackSpec spec{"a.tar.xz", "app-1", "app-1", std::nullopt, "app", std::nullopt};

  // The two scripts and the .ready marker make the old pack count as ready, which the failure test
  // relies on. The generator is given the outside path so that entries can aim at this run's real
  // folder.
  void SetUp() override {
    rd = t / "base" / "runtime";
    outside = t / "base" / "outside";
    archives = t / "archives";
    rtest::spit(outside / "sentinel", "sentinel");
    rtest::spit(rd / "app-1" / "dravik/dist/main/index.js", "// old engine\n");
    rtest::spit(rd / "app-1" / "electron-shim/register-hooks.mjs", "export {};\n");
    rtest::spit(rd / "app-1" / ".ready", "app-1");
    ASSERT_EQ(sh("python3 " + quote(rtest::test_dir() / "fixtures/packs/make_archives.py") + " " + quote(archives) +
                 " " + quote(outside)),
              0);
  }

  // Everything outside the pack folder, which no archive may change.
  std::map<std::string, std::string> around() {
    // Times are left out because making and removing a staging folder changes the time of the
    // runtime folder.
    auto all = describe(t / "base", false);
    // The pack and its backup may change in a successful swap. A leftover .tmp- folder is not
    // filtered and so shows up as a difference.
    std::erase_if(all, [](const auto& kv) {
      return kv.first.starts_with("runtime/app-1") || kv.first.starts_with("runtime/.backup-app-1");
    });
    return all;
  }
};

TEST_F(HostileArchives, EscapingEntriesFailAndChangeNothing) {
  auto before = around();
  auto old_pack = describe(rd / "app-1");
  for (const char* name :
       {"symlink_abs", "symlink_rel", "symlink_deep", "symlink_parent", "hardlink_out", "hardlink_abs"}) {
    fs::path archive = archives / (std::string(name) + ".tar.xz");
    auto r = extract_pack(rd, spec, archive, {});
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().starts_with("解压运行时包失败: ")) << r.error();
    EXPECT_EQ(around(), before) << name;  // sentinel untouched, no staging left
    // old_pack includes times, so even rewriting a file with the same bytes would be noticed.
    EXPECT_EQ(describe(rd / "app-1"), old_pack) << name;
    EXPECT_TRUE(pack_ready(rd, spec)) << name;
    EXPECT_TRUE(fs::exists(archive));  // kept on failure
  }
  EXPECT_EQ(rtest::slurp(outside / "sentinel"), "sentinel");
}

// These archives install successfully, so each round replaces the pack of the round before; the
// snapshot stays valid because around() ignores pack and backup.
TEST_F(HostileArchives, SkippedEntriesStayInside) {
  auto before = around();
  for (const char* name : {"dotdot", "gnu_long_dotdot", "pax_override", "fifo", "replace_link"}) {
    fs::path archive = archives / (std::string(name) + ".tar.xz");
    auto r = extract_pack(rd, spec, archive, {});
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_EQ(around(), before) << name;
    auto pack = describe(rd / "app-1", false);
    // The ordinary entries of the same archive must still arrive: skipping one entry does not
    // abandon the rest.
    EXPECT_EQ(rtest::slurp(rd / "app-1/dravik/dist/main/index.js"), "// new engine\n");
    EXPECT_TRUE(pack_ready(rd, spec));
    for (const auto& [rel, what] : pack) {
      EXPECT_EQ(rel.find("escape"), std::string::npos) << name << ": " << rel;
      EXPECT_NE(what, "other") << name << ": " << rel;  // no FIFO, no device
    }
    if (std::string(name) == "dotdot") {
      // A leading root is dropped: the absolute entry lands inside.
      EXPECT_EQ(rtest::slurp(rd / "app-1" / fs::relative(outside / "abs-file", "/")), "abs");
    }
    if (std::string(name) == "pax_override") {
      // In pax a path record overrides the name in the header it precedes, so a file under this
      // name would mean the record was ignored.
      EXPECT_FALSE(fs::exists(rd / "app-1/innocent.txt"));
    }
    if (std::string(name) == "replace_link") {
      EXPECT_EQ(pack["x"].substr(0, 4), "file");  // the link was replaced, not written through
      EXPECT_FALSE(fs::exists(rd / "app-1/target-file"));
    }
  }
  EXPECT_EQ(rtest::slurp(outside / "sentinel"), "sentinel");
}

class ExtractPack : public ::testing::Test {
 protected:
  rtest::TempDir t;
  // Initialised from t, which therefore has to stay declared above it.
  fs::path rd = t / "runtime";
  PackSpec spec{"n.tar.xz", "node-1", "node-1", std::nullopt, "node", std::nullopt};

  // `files` is a shell command run inside a fresh source folder, not a list of names. EXPECT is
  // used because ASSERT cannot return from a function with a result.
  fs::path make_archive(const std::string& name, const std::string& files) {
    fs::path src = t / ("src-" + name);
    fs::create_directories(src);
    EXPECT_EQ(sh("cd " + quote(src) + " && " + files), 0);
    fs::path a = t / (name + ".tar.xz");
    EXPECT_EQ(sh("tar -C " + quote(src) + " -cJf " + quote(a) + " ."), 0);
    return a;
  }
  void SetUp() override {
    rtest::spit(rd / "node-1/node.exe", "old");
    rtest::spit(rd / "node-1/.ready", "node-1");
  }
  bool no_staging() {
    for (auto& e : fs::directory_iterator(rd))
      if (e.path().filename().string().starts_with(".tmp-")) return false;
    return true;
  }
};

TEST_F(ExtractPack, SwapKeepsBackupAndReportsOnce) {
  // A backup from an earlier swap is planted to show that it is cleared, not merged with the new
  // one.
  rtest::spit(rd / ".backup-node-1/stale", "stale");
  fs::path a = make_archive("good", "printf new > node.exe && chmod 755 node.exe");
  std::vector<RuntimeProgress> seen;
  auto r = extract_pack(rd, spec, a, [&](const RuntimeProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(progress_json(seen[0]).dump(),
            R"({"done":0,"hint":"","label":"正在解压运行环境(node)…","phase":"extract","stage":"extract","total":0})");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(rtest::slurp(rd / "node-1/node.exe"), "new");
  // The archive holds only node.exe, so the marker was written by extract_pack.
  EXPECT_EQ(rtest::slurp(rd / "node-1/.ready"), "node-1");
  EXPECT_EQ(rtest::slurp(rd / ".backup-node-1/node.exe"), "old");  // the previous folder, not the stale one
  EXPECT_FALSE(fs::exists(rd / ".backup-node-1/stale"));
  EXPECT_TRUE(no_staging());
}

TEST_F(ExtractPack, FailuresLeaveTheOldPack) {
  // This archive unpacks without error but has no node.exe, so it is refused between unpacking and
  // the swap.
  fs::path lacking = make_archive("lacking", "printf x > other");
  auto r = extract_pack(rd, spec, lacking, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "运行时包入口校验失败(node 缺少必需文件),已放弃启用,旧版本保持可用");
  EXPECT_TRUE(no_staging());

  PackSpec checked = spec;
  // Here node.exe exists but its digest differs, and the message is the same as for a missing
  // file.
  checked.checks = PackChecks{{"node.exe", std::string(64, '0')}};
  fs::path good = make_archive("good", "printf new > node.exe");
  r = extract_pack(rd, checked, good, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "运行时包入口校验失败(node 缺少必需文件),已放弃启用,旧版本保持可用");

  // The archive can still be read because a refused install keeps it.
  std::string bytes = rtest::slurp(good);
  struct Case {
    const char* what;
    std::string data;
  };
  std::string flipped = bytes;
  flipped[flipped.size() / 2] ^= 0x55;
  // Cutting 30 bytes removes the whole 12-byte xz footer and more. The "trailing" case is a
  // complete archive followed by extra bytes, which must fail as well.
  const Case cases[] = {
      {"truncated", bytes.substr(0, bytes.size() - 30)},
      {"flipped", flipped},
      {"trailing", bytes + "garbage"},
      {"not xz", "just text, no archive"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    fs::path a = t / "corrupt.tar.xz";
    rtest::spit(a, c.data);
    r = extract_pack(rd, spec, a, {});
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with("解压运行时包失败: xz: ")) << c.what << ": " << r.error();
    EXPECT_TRUE(no_staging()) << c.what;
    EXPECT_EQ(rtest::slurp(rd / "node-1/node.exe"), "old") << c.what;
  }
  // A missing archive fails on opening, with its own prefix, before any staging folder remains.
  r = extract_pack(rd, spec, t / "missing.tar.xz", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("打开运行时包失败: No such file or directory")) << r.error();
  EXPECT_TRUE(no_staging());
  EXPECT_TRUE(pack_ready(rd, spec));
}
