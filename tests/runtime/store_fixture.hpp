// Shared helpers of the store tests: a private temporary folder, an opened store, and the
// sqlite3 command-line client as an independent reader and writer of the file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "store/store.hpp"
#include "../support/support.hpp"

namespace dravik::rt::testing {

namespace fs = std::filesystem;

using dravik::testsupport::shell_quote;

struct CliResult {
  int status = -1;
  std::string out;
};

// Runs the sqlite3 client on the file with one SQL text; standard error goes with the output.
inline CliResult sqlite_cli(const fs::path& db, const std::string& sql) {
  const std::string cmd = "sqlite3 -batch " + shell_quote(db.string()) + " " + shell_quote(sql) + " 2>&1";
  CliResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// The client's output, with a failure of the client itself reported to the test.
inline std::string cli(const fs::path& db, const std::string& sql) {
  auto r = sqlite_cli(db, sql);
  EXPECT_EQ(r.status, 0) << "sqlite3 failed: " << r.out;
  return r.out;
}

inline std::string read_file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private folder of its own for each test.
class TempDir : public dravik::testsupport::TempDir {
 public:
  TempDir() : dravik::testsupport::TempDir("dravik-store") {}
};

// A test with a fresh store in its own folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    store_.reset();
    auto s = open_store(dir_.path());
    ASSERT_TRUE(s.has_value()) << s.error();
    store_ = *s;
  }
  void close() { store_.reset(); }

  Store& store() { return *store_; }
  fs::path db_path() const { return dir_.path() / "runtime.sqlite"; }

  TempDir dir_;
  StoreHandle store_;
};

inline RunRecord sample_run(const std::string& run_id, const std::string& thread_id = "t1",
                            const std::string& created_at = "2025-01-01T00:00:00.000Z") {
  RunRecord r;
  r.run_id = run_id;
  r.thread_id = thread_id;
  r.session_id = "s1";
  r.generation = 1;
  r.attempt = 0;
  r.driver = DriverKind::Claude;
  r.state = RunState::Queued;
  r.created_at = created_at;
  return r;
}

}  // namespace dravik::rt::testing
