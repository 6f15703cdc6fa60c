// The typed errors: every alternative keeps its own fixed text, and a retried system
// call comes back with its real result after being interrupted by a signal.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/io.hpp"
#include "common/json_limits.hpp"
#include "kernel/kernel.hpp"
#include "process/errors.hpp"
#include "store/errors.hpp"

namespace dravik::rt {
namespace {

// The texts are compared in full, so a change of wording in any listed alternative has to be
// repeated here.
TEST(TypedErrors, EveryAlternativeKeepsItsText) {
  const std::vector<std::pair<StoreError, std::string>> store = {
      {store_error::Sqlite{5, "database is locked"}, "sqlite: database is locked"},
      {store_error::Json{"bad"}, "json: bad"},
      {store_error::SeqGap{"s1", 4, 6}, "事件流 s1 seq 不连续：期望 4，收到 6"},
      {store_error::TerminalState{"r1", RunState::Completed, RunState::Running},
       "run r1 已处终态 Completed，拒绝翻转到 Running"},
      {store_error::NotFound{"run r9"}, "找不到 run r9"},
      {store_error::LeaseHeld{"/w"}, "路径 /w 的活动租约被他人持有"},
      {store_error::TransferDuplicate{"k"}, "交接 dedup_key k 已有活跃记录（防重复注入）"},
      {store_error::SchemaTooNew{9, 3}, "runtime.sqlite user_version=9 高于内核支持 3（旧内核拒绝写新库）"},
  };
  for (const auto& [e, text] : store) EXPECT_EQ(e.display(), text);

  // The Io text ends in the standard library's message for the code, which differs between
  // platforms, so the test builds it the same way and does not spell it out.
  const std::vector<std::pair<ProcessError, std::string>> process = {
      {process_error::Spawn{"no such file"}, "spawn 失败: no such file"},
      {process_error::IdentityMismatch{42, "a", "b"}, "身份核对失败：pid 42 创建时间 a ≠ 快照 b"},
      {process_error::Io{std::make_error_code(std::errc::broken_pipe)},
       "io: " + std::make_error_code(std::errc::broken_pipe).message()},
      {process_error::JobObject{"gone"}, "job object: gone"},
  };
  for (const auto& [e, text] : process) EXPECT_EQ(e.display(), text);

  // Wrapped errors keep the inner text behind the outer prefix: Spawn with "x" becomes "spawn 失败:
  // x", and the process layer's prefix goes in front of that. RunNotFound has its own wording,
  // separate from a wrapped NotFound.
  const std::vector<std::pair<KernelError, std::string>> kernel = {
      {store_failure(store_error::NotFound{"session s"}), "store: 找不到 session s"},
      {kernel_error::RunNotFound{"r2"}, "run r2 不存在"},
      {kernel_error::Process{process_error::Spawn{"x"}}, "进程层: spawn 失败: x"},
      {io_failure("disk full"), "io: disk full"},
  };
  for (const auto& [e, text] : kernel) EXPECT_EQ(e.display(), text);

  EXPECT_EQ(JsonLimitError(json_limit_error::TooDeep{7}).display(), "JSON 嵌套超过 7 层");
  EXPECT_EQ(JsonLimitError(json_limit_error::Syntax{"eof"}).display(), "JSON 解析失败: eof");
}

TEST(TypedErrors, AlternativeIsReadBack) {
  StoreError e = store_error::SeqGap{"s", 1, 3};
  ASSERT_TRUE(e.is<store_error::SeqGap>());
  EXPECT_FALSE(e.is<store_error::Json>());
  EXPECT_EQ(e.as<store_error::SeqGap>().got, 3);
  // Both errors are the same Io alternative, so the answer has to come from the error code inside
  // it.
  EXPECT_TRUE(ProcessError(process_error::Io{std::make_error_code(std::errc::stream_timeout)}).is_timeout());
  EXPECT_FALSE(ProcessError(process_error::Io{std::make_error_code(std::errc::io_error)}).is_timeout());
  EXPECT_FALSE(JsonLimitError(json_limit_error::Syntax{"x"}).too_deep());
}

// Changed from a signal handler, where only lock-free atomics and very few other operations are
// allowed.
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// A read on an empty pipe is interrupted by signals (installed without SA_RESTART) until
// the call has been made a second time; then data arrives and the read returns it.
TEST(TypedErrors, RetryEintrRetriesAnInterruptedCall) {
  // The previous action is kept in old and put back at the end, so later tests in the process do
  // not inherit this handler.
  struct sigaction sa {
  }, old{};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  // With SA_RESTART the kernel would resume the read by itself, and the retry loop would never be
  // exercised.
  sa.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  unique_fd rd(p[0]), wr(p[1]);
  std::atomic<int> calls{0};
  // Taken before the thread starts, because pthread_self inside the lambda would name the poker
  // itself.
  pthread_t reader = ::pthread_self();
  std::thread poker([&] {
    // If the call were not retried, the count would stay at 1; the deadline then ends the loop, so
    // the test fails instead of hanging.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // One signal is not enough, as it may arrive before the read blocks and interrupt nothing.
    // They repeat until the second call is counted: the first read fails with EINTR, the count
    // becomes 2, the loop ends and the byte is written.
    while (calls.load() < 2 && std::chrono::steady_clock::now() < give_up) {
      ::pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    (void)!::write(wr.get(), "x", 1);
  });
  char c = 0;
  ssize_t n = retry_eintr([&] {
    // Counted before the read, so that an attempt which is still blocked is already visible to the
    // poker.
    calls.fetch_add(1);
    return ::read(rd.get(), &c, 1);
  });
  // The join must come before the old action is restored, since a late SIGUSR1 with the default
  // action would end the process.
  poker.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(n, 1);
  EXPECT_EQ(c, 'x');
  // Not exactly 2, because a signal already on its way can interrupt a further attempt.
  EXPECT_GE(calls.load(), 2);
  EXPECT_GT(g_signals.load(), 0);
}

}  // namespace
}  // namespace dravik::rt
