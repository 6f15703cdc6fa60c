// The store as the shell finds it on disk: an existing file (and its WAL companions)
// left open to other users is tightened, and a stored JSON value with a byte-order
// mark in front is refused as a JSON error.
#include <sys/stat.h>

#include "store/enums.hpp"
#include "store/events.hpp"
#include "store_fixture.hpp"

namespace dravik::rt::testing {
namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(StoreHardening, ExistingStoreAndCompanionsAreTightened) {
  TempDir dir;
  const fs::path db = dir.path() / "runtime.sqlite";
  cli(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x);");
  const std::string names[] = {"runtime.sqlite", "runtime.sqlite-wal", "runtime.sqlite-shm"};
  for (const auto& n : names) {
    if (!fs::exists(dir.path() / n)) std::ofstream(dir.path() / n).flush();
    fs::permissions(dir.path() / n, fs::perms(0644));
  }
  {
    auto s = open_store(dir.path());
    ASSERT_TRUE(s) << s.error();
    for (const auto& n : names) EXPECT_EQ(mode_of(dir.path() / n), 0600u) << n;
  }
  // The store still reads as a database for another client.
  EXPECT_NE(cli(db, "PRAGMA user_version;").find("100"), std::string::npos);
}

TEST(StoreHardening, TighteningNeverAddsPermissions) {
  TempDir dir;
  const fs::path db = dir.path() / "runtime.sqlite";
  cli(db, "CREATE TABLE t(x);");
  fs::permissions(db, fs::perms(0444));
  auto s = open_store(dir.path());
  EXPECT_EQ(mode_of(db), 0400u);  // read-only stays read-only; others lose their bits
}

TEST(StoreHardening, ByteOrderMarkBeforeStoredJsonIsRefused) {
  const std::string bom = "\xEF\xBB\xBF";
  // White space is allowed where the mark is not.
  EXPECT_TRUE(parse_run_state(" \"running\" "));
  EXPECT_FALSE(parse_run_state(bom + "\"running\""));
  EXPECT_FALSE(parse_driver_kind(bom + "\"claude\""));
  const std::string payload = R"({"$type":"diagnostic","message":"m"})";
  EXPECT_TRUE(parse_event_payload(" " + payload));
  auto p = parse_event_payload(bom + payload);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "expected value at line 1 column 1");
}

class StoreHardeningRows : public StoreTest {};

TEST_F(StoreHardeningRows, RunWithAByteOrderMarkInItsStateIsRefused) {
  ASSERT_TRUE(insert_run(store(), sample_run("r1")));
  close();
  cli(db_path(), "UPDATE runs SET state = char(65279) || '\"queued\"' WHERE run_id = 'r1';");
  reopen();
  auto r = get_run(store(), "r1");
  ASSERT_FALSE(r);
  // The column's conversion fails with the JSON reader's message.
  EXPECT_NE(r.error().display().find("expected value at line 1 column 1"), std::string::npos) << r.error().display();
}

}  // namespace
}  // namespace dravik::rt::testing
