// The identity record of a pack: files unchanged since their check are not read again;
// any change through the file system, a record in doubt or a racily changed file makes
// the check read every file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "packs/runtime_digest.hpp"
#include "packs/runtime_manifest.hpp"
#include "packs/runtime_prepare.hpp"
#include "runtime_test_util.hpp"

using namespace dravik;
using namespace dravik::packs;
using rtest::quote;
using rtest::sh;
using rtest::sh_out;

namespace {

// Opens of files below a folder (and its sub-folders made so far), as the kernel sees them.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watch(root, "");
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_directory()) watch(e.path(), fs::relative(e.path(), root).string() + "/");
  }
  ~OpenWatch() { ::close(fd_); }
  // Relative paths opened since the last call.
  std::multiset<std::string> take() {
    std::multiset<std::string> out;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return out;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && (ev->mask & IN_OPEN)) out.insert(prefix_[ev->wd] + ev->name);
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

 private:
  void watch(const fs::path& dir, std::string prefix) {
    int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
    ASSERT_GE(wd, 0);
    prefix_[wd] = std::move(prefix);
  }
  int fd_;
  std::map<int, std::string> prefix_;
};

int64_t ctime_ns(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return identity_of(st).ctime_ns;
}

// Waits until the file system's clock has moved past the change time of `p`, so a record
// begun now does not count it as racily changed.
void let_clock_pass(const fs::path& dir, const fs::path& p) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const int64_t changed = ctime_ns(p);
  fs::path probe = dir.parent_path() / "clock-probe";
  while (std::chrono::steady_clock::now() < give_up) {
    fs::remove(probe);
    rtest::spit(probe, "x");
    if (ctime_ns(probe) > changed) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the file system's clock did not move";
}

// A pack folder of a few files, and a spec listing each with its digest (by sha256sum).
struct PackFixture {
  rtest::TempDir t;
  fs::path dir = t / "app-x";
  PackSpec spec;
  std::vector<std::string> files{"main.js", "lib/util.js", "lib/deep/data.bin", "README"};

  PackFixture() {
    rtest::spit(dir / "main.js", "console.log('hello');\n");
    rtest::spit(dir / "lib/util.js", "export const x = 1;\n");
    rtest::spit(dir / "README", "readme\n");
    fs::create_directories(dir / "lib/deep");
    EXPECT_EQ(sh("head -c 300000 /dev/urandom > " + quote(dir / "lib/deep/data.bin")), 0);
    spec = PackSpec{"runtime-app-x.tar.xz", "app-x", "x", std::nullopt, "app", PackChecks{}};
    for (const auto& f : files) (*spec.checks)[f] = sh_out("sha256sum " + quote(dir / f) + " | cut -d' ' -f1");
    let_clock_pass(dir, dir / "lib/deep/data.bin");
  }
  fs::path record() const { return dir / kIdentityRecordName; }
};

}  // namespace

TEST(PackIdentity, UnchangedPackIsNotReadAgain) {
  PackFixture p;
  // No record: every file is read, and the passing check leaves a private record.
  auto first = check_pack_files(p.dir, p.spec);
  EXPECT_TRUE(first.ok);
  EXPECT_TRUE(first.full);
  EXPECT_EQ(first.files_read, p.files.size());
  struct stat st {};
  ASSERT_EQ(::lstat(p.record().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(sh_out("ls -a " + quote(p.dir) + " | grep -c tmp"), "0");

  // From then on nothing listed is opened, as the kernel reports.
  OpenWatch watch(p.dir);
  for (int i = 0; i < 2; ++i) {
    auto again = check_pack_files(p.dir, p.spec);
    EXPECT_TRUE(again.ok);
    EXPECT_FALSE(again.full);
    EXPECT_EQ(again.files_read, 0u);
  }
  auto opened = watch.take();
  for (const auto& f : p.files) EXPECT_EQ(opened.count(f), 0u) << f;
  EXPECT_GE(opened.count(kIdentityRecordName), 1u);  // the kernel merges repeated events
}

// Each way a file or the record can change is caught: the check reads every file again.
TEST(PackIdentity, ChangesAndDoubtsLeadToTheFullCheck) {
  struct Case {
    const char* name;
    std::function<void(PackFixture&)> change;
    bool pack_still_good;
  };
  auto same_size_other_bytes = [](PackFixture& p, const std::string& f) {
    std::string bytes = rtest::slurp(p.dir / f);
    bytes[0] = static_cast<char>(bytes[0] ^ 1);
    return bytes;
  };
  const std::vector<Case> cases{
      {"content changed, size and mtime kept (touch -d)",
       [&](PackFixture& p) {
         fs::path f = p.dir / "main.js";
         std::string mtime = sh_out("stat -c %y " + quote(f));
         rtest::spit(f, same_size_other_bytes(p, "main.js"));
         ASSERT_EQ(sh("touch -d " + quote(mtime) + " " + quote(f)), 0);
       },
       false},
      {"file replaced by rename",
       [&](PackFixture& p) {
         fs::path f = p.dir / "lib/util.js", n = p.dir / "lib/util.js.new";
         rtest::spit(n, same_size_other_bytes(p, "lib/util.js"));
         ASSERT_EQ(sh("touch -r " + quote(f) + " " + quote(n) + " && mv " + quote(n) + " " + quote(f)), 0);
       },
       false},
      {"file truncated", [](PackFixture& p) { ASSERT_EQ(sh("truncate -s 0 " + quote(p.dir / "README")), 0); }, false},
      {"record of another spec", [](PackFixture& p) { p.spec.marker = "y"; }, true},
      {"record damaged: one digit changed",
       [](PackFixture& p) {
         std::string r = rtest::slurp(p.record());
         size_t at = r.find("\nfiles ") - 1;
         r[at] = r[at] == '1' ? '2' : '1';
         rtest::spit(p.record(), r);
       },
       true},
      {"record damaged: cut short",
       [](PackFixture& p) {
         std::string r = rtest::slurp(p.record());
         rtest::spit(p.record(), r.substr(0, r.size() - 1));
       },
       true},
      {"record gone", [](PackFixture& p) { fs::remove(p.record()); }, true},
      {"record replaced by a link to a good one",
       [](PackFixture& p) {
         fs::rename(p.record(), p.dir / "elsewhere");
         fs::create_symlink("elsewhere", p.record());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackFixture p;
    ASSERT_TRUE(check_pack_files(p.dir, p.spec).ok);
    ASSERT_EQ(check_pack_files(p.dir, p.spec).files_read, 0u);
    c.change(p);
    auto r = check_pack_files(p.dir, p.spec);
    EXPECT_TRUE(r.full);
    if (r.ok) EXPECT_EQ(r.files_read, p.files.size());
    EXPECT_GE(r.files_read, 1u);
    EXPECT_EQ(r.ok, c.pack_still_good);
  }
}

// A file changed after the record was begun (in the same tick of the file system's clock,
// or later) is doubted even though its identity is exactly as recorded.
TEST(PackIdentity, RacilyChangedFileIsRead) {
  PackFixture p;
  auto w = IdentityRecordWriter::begin(p.dir);
  ASSERT_TRUE(w);
  fs::path f = p.dir / "main.js";
  std::string bytes = rtest::slurp(f);
  bytes[0] = 'C';
  rtest::spit(f, bytes);
  IdentityRecord rec{pack_spec_digest(p.spec), 0, {}};
  for (const auto& [path, digest] : *p.spec.checks) {  // the spec's order
    struct stat st {};
    ASSERT_EQ(::stat((p.dir / path).c_str(), &st), 0);
    rec.files.push_back(identity_of(st));
  }
  ASSERT_TRUE(w->commit(rec));
  ASSERT_GE(ctime_ns(f), parse_identity_record(rtest::slurp(p.record()))->begun_ns);

  auto r = check_pack_files(p.dir, p.spec);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.full);
}

// The record's own digest, computed without libcrypto, is SHA-256 as sha256sum has it,
// across the lengths where the padding changes shape.
TEST(PackIdentity, RecordDigestIsSha256) {
  rtest::TempDir t;
  for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000}) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
    rtest::spit(t / "bytes", text);
    EXPECT_EQ(sha256_text(text), sh_out("sha256sum " + quote(t / "bytes") + " | cut -d' ' -f1")) << n;
  }
}

TEST(PackIdentity, RecordTextRoundTripsAndRefusesAnythingElse) {
  IdentityRecord r{std::string(64, 'a'), 1700000000123456789, {{1, 2, 3, -4, 5}, {66, 77, 0, 0, 9}}};
  std::string text = identity_record_text(r);
  auto back = parse_identity_record(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->spec, r.spec);
  EXPECT_EQ(back->begun_ns, r.begun_ns);
  EXPECT_EQ(back->files, r.files);
  EXPECT_FALSE(parse_identity_record(text + "\n"));
  EXPECT_FALSE(parse_identity_record(text.substr(1)));
  EXPECT_FALSE(parse_identity_record(""));
  // A text whose own digest is right but whose count claims more files than it holds.
  std::string body = text.substr(0, text.find("sum "));
  body.replace(body.find("files 2"), 7, "files 3");
  EXPECT_FALSE(parse_identity_record(body + "sum " + sha256_text(body) + "\n"));
}

// A pack that ships a file under the record's name keeps it: no record is written.
TEST(PackIdentity, PackFileUnderTheRecordNameIsLeftAlone) {
  PackFixture p;
  rtest::spit(p.record(), "the pack's own\n");
  (*p.spec.checks)[kIdentityRecordName] = sh_out("sha256sum " + quote(p.record()) + " | cut -d' ' -f1");
  for (int i = 0; i < 2; ++i) {
    auto r = check_pack_files(p.dir, p.spec);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.full);
  }
  EXPECT_FALSE(record_pack_identity(p.dir, p.spec));
  EXPECT_EQ(rtest::slurp(p.record()), "the pack's own\n");
}

// An install records the pack it has just checked: the first start reads nothing.
TEST(PackIdentity, InstallLeavesARecordTheNextStartTrusts) {
  rtest::TempDir t;
  fs::path rd = t / "runtime";
  rtest::EnvGuard g1{"DRAVIK_RUNTIME_DIR", rd.string()};
  rtest::EnvGuard g2{"DRAVIK_RUNTIME_BASE_URL", std::nullopt};
  rtest::EnvGuard g3{"DRAVIK_RUNTIME_PACKS", rtest::packs_dir().string()};
  rtest::EnvGuard g4{"DRAVIK_SERVER_URL", "http://127.0.0.1:9"};
  PrepareOptions opts;
  opts.sleep = [](std::chrono::milliseconds) {};
  testing::internal::CaptureStdout();
  auto r = prepare_runtime(opts);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error();
  for (const auto& spec : expected_packs().value()) {
    SCOPED_TRACE(spec.kind);
    if (!spec.checks || spec.checks->empty()) continue;
    fs::path dir = rd / spec.dir;
    EXPECT_TRUE(fs::is_regular_file(dir / kIdentityRecordName));
    auto c = check_pack_files(dir, spec);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.files_read, 0u);
    EXPECT_TRUE(pack_ready(rd, spec));
  }
}
