#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "packs/runtime_digest.hpp"
#include "packs/runtime_extract.hpp"
#include "packs/runtime_fs.hpp"
#include "packs/runtime_manifest.hpp"
#include "runtime_test_util.hpp"

using namespace dravik;
using namespace dravik::packs;
using rtest::quote;
using rtest::sh;

namespace {

// Digests taken while unpacking, next to the files read back from the disk.
struct Unpacked {
  WrittenDigests written;
  std::map<std::string, std::string> on_disk;  // plain files, by relative path (links not followed)
};

Unpacked unpack_with_digests(const fs::path& archive, const fs::path& dest) {
  Unpacked u;
  fs::create_directories(dest);
  UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd);
  auto r = unpack_tar_xz(fd.get(), dest, &u.written);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && !it->is_symlink())
      u.on_disk[fs::relative(it->path(), dest).string()] = file_sha256_hex(it->path()).value();
  return u;
}

std::string sha_of(std::string_view bytes) {
  auto h = Sha256::open().value();
  h.update(bytes.data(), bytes.size());
  return h.hex();
}

struct ScopedHelpers {
  ScopedHelpers(HelperPost post, unsigned n) { set_digest_helpers(std::move(post), n); }
  ~ScopedHelpers() { reset_digest_helpers(); }
};

}  // namespace

// Whatever shape the archive has (formats, sparse files, hard links, links, names written
// twice or reused by a link), a recorded digest is always the digest of the file now on
// the disk under that name, and every plain file written once has one.
TEST(RuntimeDigest, WrittenDigestsAreThoseOfTheFilesOnDisk) {
  rtest::TempDir d;
  fs::path src = d / "src";
  fs::create_directories(src);
  ASSERT_EQ(sh("set -e; cd " + quote(src) +
               "; mkdir -p a/b; printf one > a/b/one.js; head -c 3000000 /dev/urandom > big.bin; : > empty"
               "; ln a/b/one.js hard.js; ln -s a/b/one.js soft.js"
               "; truncate -s 5000000 sparse.bin; printf tail >> sparse.bin; printf mid | dd of=sparse.bin bs=1 "
               "seek=2000000 conv=notrunc 2>/dev/null"
               "; printf first > twice.js; printf x > later-link"),
            0);
  for (std::string format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    fs::path tar = d / (format + ".tar"), archive = d / (format + ".tar.xz");
    ASSERT_EQ(sh("cd " + quote(src) + " && tar --format=" + format + " -S -cf " + quote(tar) + " ."), 0);
    // Appended entries: a second "twice.js", and "later-link" made a link over a file.
    ASSERT_EQ(
        sh("set -e; cd " + quote(d.path()) +
           "; rm -rf app; mkdir -p app; cd app; printf second > twice.js;"
           " ln -s a/b/one.js later-link; tar --format=" +
           format + " -rf " + quote(tar) + " ./twice.js ./later-link; xz -c " + quote(tar) + " > " + quote(archive)),
        0);
    auto u = unpack_with_digests(archive, d / ("out-" + format));
    for (const auto& [path, digest] : u.written) {
      ASSERT_TRUE(u.on_disk.contains(path)) << path << " has a digest but is no plain file";
      EXPECT_EQ(digest, u.on_disk[path]) << path;
    }
    for (const char* p : {"a/b/one.js", "big.bin", "empty", "hard.js", "sparse.bin", "twice.js"})
      EXPECT_TRUE(u.written.contains(p)) << p;
    EXPECT_EQ(u.written["twice.js"], sha_of("second"));
    EXPECT_FALSE(u.written.contains("soft.js"));
    EXPECT_FALSE(u.written.contains("later-link"));
  }
}

// The install's check uses the digests taken while writing, and reads back only what it
// could not follow; a mismatch fails exactly as the read-back check does.
TEST(RuntimeDigest, InstallCheckAgreesWithTheReadBackCheck) {
  rtest::TempDir d;
  fs::path rd = d / "runtime";
  rtest::spit(rd / "app-1/dravik/dist/main/index.js", "old");
  rtest::spit(rd / "app-1/electron-shim/register-hooks.mjs", "old");
  rtest::spit(rd / "app-1/.ready", "app-1");
  fs::path src = d / "src";
  fs::create_directories(src / "dravik/dist/main");
  fs::create_directories(src / "electron-shim");
  rtest::spit(src / "dravik/dist/main/index.js", "main");
  rtest::spit(src / "electron-shim/register-hooks.mjs", "hooks");
  rtest::spit(src / "lib/data.js", "data");
  rtest::spit(src / "extra.txt", "not listed");
  ASSERT_EQ(sh("cd " + quote(src) + " && ln -s lib/data.js alias.js && ln -s lib linked"), 0);
  fs::path archive = d / "app.tar.xz";
  ASSERT_EQ(sh("tar -C " + quote(src) + " -cJf " + quote(archive) + " ."), 0);

  const std::string bad(64, 'a');
  PackChecks base{{"dravik/dist/main/index.js", sha_of("main")},
                  {"electron-shim/register-hooks.mjs", sha_of("hooks")},
                  {"lib/./data.js", sha_of("data")}};
  struct Case {
    const char* what;
    std::pair<std::string, std::string> extra;  // one more listed file
    bool ok;
  };
  const Case cases[] = {
      {"all listed files match", {"lib/data.js", sha_of("data")}, true},
      {"a link is read through", {"alias.js", sha_of("data")}, true},
      {"a folder link is read through", {"linked/data.js", sha_of("data")}, true},
      {"a written file differs", {"extra.txt", bad}, false},
      {"a link's target differs", {"alias.js", bad}, false},
      {"a listed file is missing", {"nowhere.js", sha_of("")}, false},
      {"a listed name is a folder", {"lib", sha_of("")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PackSpec spec{"app.tar.xz", "app-1", "app-1", std::nullopt, "app", base};
    spec.checks->insert(c.extra);
    fs::path staged = d / "staged.tar.xz";
    fs::remove(staged);
    fs::copy_file(archive, staged);
    (void)remove_tree(rd / ".backup-app-1");
    auto r = extract_pack(rd, spec, staged, {});
    // The read-back check on an unpacked copy gives the same answer.
    fs::path plain = d / "plain";
    (void)remove_tree(plain);
    fs::create_directories(plain);
    ASSERT_EQ(sh("tar -C " + quote(plain) + " -xJf " + quote(archive)), 0);
    EXPECT_EQ(verify_pack_checks(plain, spec.checks), c.ok);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(rtest::slurp(rd / "app-1/dravik/dist/main/index.js"), "main");
      EXPECT_EQ(rtest::slurp(rd / "app-1/.ready"), "app-1");
      // Put the old pack back for the next case.
      ASSERT_TRUE(remove_tree(rd / "app-1"));
      ASSERT_EQ(rename_noreplace(rd / ".backup-app-1", rd / "app-1"), 0);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "运行时包入口校验失败(app 缺少必需文件),已放弃启用,旧版本保持可用");
      EXPECT_EQ(rtest::slurp(rd / "app-1/dravik/dist/main/index.js"), "old");
      EXPECT_FALSE(fs::exists(rd / ".backup-app-1"));
      for (auto& e : fs::directory_iterator(rd)) EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-"));
    }
  }
}

// The start-up check over many files: any wrong, missing or unreadable file fails it,
// whichever thread reads it, with the shell's helpers or threads of its own.
TEST(RuntimeDigest, ManyFileCheckFindsEveryFault) {
  rtest::TempDir d;
  PackChecks checks;
  for (int i = 0; i < 300; ++i) {
    std::string name = fmt::format("m{:03}/f{}.js", i % 17, i);
    std::string body = fmt::format("module {}\n", i) + std::string(static_cast<size_t>(i) * 97, 'x');
    rtest::spit(d / name, body);
    checks[name] = sha_of(body);
  }
  rtest::spit(d / "big.bin", std::string(5 << 20, 'b'));
  checks["big.bin"] = sha_of(std::string(5 << 20, 'b'));

  boost::asio::thread_pool pool(3);
  auto pooled = [&](std::function<void()> job) { boost::asio::post(pool, std::move(job)); };
  // A pool that never runs what it is given: the caller does all the work alone.
  std::vector<std::function<void()>> parked;
  std::mutex parked_lock;
  auto stalled = [&](std::function<void()> job) {
    std::lock_guard g(parked_lock);
    parked.push_back(std::move(job));
  };
  struct Helpers {
    const char* what;
    HelperPost post;
    unsigned n;
  };
  const Helpers helpers[] = {{"own threads", {}, 0}, {"pool", pooled, 7}, {"stalled pool", stalled, 7}};
  for (const auto& h : helpers) {
    SCOPED_TRACE(h.what);
    ScopedHelpers scope(h.post, h.n);
    EXPECT_TRUE(verify_pack_checks(d.path(), checks));
    auto wrong = checks;
    wrong["m005/f158.js"] = std::string(64, '0');
    EXPECT_FALSE(verify_pack_checks(d.path(), wrong));
    auto missing = checks;
    missing["m000/none.js"] = sha_of("");
    EXPECT_FALSE(verify_pack_checks(d.path(), missing));
    auto big_wrong = checks;
    big_wrong["big.bin"] = sha_of("b");
    EXPECT_FALSE(verify_pack_checks(d.path(), big_wrong));
  }
  // Jobs a pool runs after the walk ended do nothing.
  for (auto& job : parked) job();
  pool.join();
}

TEST(RuntimeDigest, ParallelWalkVisitsEachIndexOnceAndStopsEarly) {
  boost::asio::thread_pool pool(4);
  ScopedHelpers scope([&](std::function<void()> job) { boost::asio::post(pool, std::move(job)); }, 4);
  std::vector<std::atomic<int>> hits(5000);
  EXPECT_TRUE(parallel_all(hits.size(), [&](size_t i, PieceBuffer&) {
    hits[i].fetch_add(1);
    return true;
  }));
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  std::atomic<size_t> calls{0};
  EXPECT_FALSE(parallel_all(100000, [&](size_t i, PieceBuffer&) {
    calls.fetch_add(1);
    return i != 10;
  }));
  EXPECT_LT(calls.load(), 100000u);
  pool.join();
}
