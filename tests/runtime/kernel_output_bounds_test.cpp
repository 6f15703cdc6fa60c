// Output bounds and spill files (on a real blocking pool and real files), the stderr
// tail (fed directly and from a real child's pipe), and the run event emitter.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "adapters_test_util.hpp"
#include "output_bounds.hpp"
#include "store_fixture.hpp"

namespace dravik::rt {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::read_file_bytes;
using testing::TempDir;

// A worker thread running the run's executor, and a separate pool for blocking work.
class AsyncEnv {
 public:
  AsyncEnv() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~AsyncEnv() {
    guard_.reset();
    io_.stop();
    thread_.join();
    pool_.join();
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    auto fut = asio::co_spawn(io_, std::move(aw), asio::use_future);
    if (fut.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "task hung";
      std::abort();
    }
    return fut.get();
  }
  asio::any_io_executor blocking() { return pool_.get_executor(); }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  asio::thread_pool pool_{2};
};

uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class KernelOutputBounds : public testing::StoreTest {
 protected:
  OutputBounds bounds(const fs::path& cwd, const std::string& run = "run_1") {
    return new_output_bounds(cwd.string(), run, env_.blocking());
  }
  void push(OutputBounds& b, size_t n, char c = 'x') { env_.run(push_output(b, std::string(n, c))); }
  bool finish(OutputBounds& b) { return env_.run(finish_output(b)); }
  EventContext context() { return EventContext{store_, EventSender{}, "run:run_1", SeqCounter(1)}; }

  AsyncEnv env_;
  TempDir work_;
};

TEST_F(KernelOutputBounds, ExactlyTheLimitStaysInMemoryOneMoreByteSpillsAll) {
  auto b = bounds(work_.path());
  const fs::path file = work_.path() / ".dravik-runtime" / "run_1-spill.txt";
  EXPECT_EQ(b.spill_path, file);
  EXPECT_FALSE(fs::exists(work_.path() / ".dravik-runtime"));  // nothing made up front

  push(b, kOutputMemoryLimit - 1);
  push(b, 1);
  EXPECT_EQ(b.memory.size(), kOutputMemoryLimit);
  EXPECT_EQ(b.spilled, 0u);
  EXPECT_FALSE(fs::exists(file));

  push(b, 1, 'y');
  EXPECT_TRUE(b.memory.empty());
  EXPECT_EQ(b.spilled, kOutputMemoryLimit + 1);
  std::string content = read_file_bytes(file);
  ASSERT_EQ(content.size(), kOutputMemoryLimit + 1);  // from the first byte on, not only the excess
  EXPECT_EQ(content.front(), 'x');
  EXPECT_EQ(content.back(), 'y');
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);

  push(b, 10, 'z');  // after the first spill every push goes straight on
  EXPECT_EQ(b.spilled, kOutputMemoryLimit + 11);
  EXPECT_TRUE(b.memory.empty());
  EXPECT_EQ(fs::file_size(file), kOutputMemoryLimit + 11);
  EXPECT_EQ(b.total, kOutputMemoryLimit + 11);
  EXPECT_TRUE(finish(b));
}

TEST_F(KernelOutputBounds, SmallRunMakesNoFileAndAppendsToAnOldOne) {
  auto b = bounds(work_.path());
  push(b, 100);
  EXPECT_FALSE(finish(b));
  EXPECT_FALSE(fs::exists(work_.path() / ".dravik-runtime"));

  // An earlier spill file of the same name keeps its content.
  fs::create_directory(work_.path() / ".dravik-runtime");
  { std::ofstream(b.spill_path) << "old|"; }
  auto c = bounds(work_.path());
  push(c, kOutputMemoryLimit + 1);
  EXPECT_EQ(fs::file_size(c.spill_path), 4 + kOutputMemoryLimit + 1);
}

TEST_F(KernelOutputBounds, UnopenableSpillFolderKeepsMemoryBoundedWithoutReport) {
  // A regular file where the folder should be, a link to another folder, and a link
  // in the file's place: none of them is written through.
  TempDir elsewhere;
  const fs::path target = elsewhere.path() / "target.txt";
  { std::ofstream(target) << "keep"; }

  TempDir a, b2, c;
  { std::ofstream(a.path() / ".dravik-runtime") << ""; }
  fs::create_directory_symlink(elsewhere.path(), b2.path() / ".dravik-runtime");
  fs::create_directory(c.path() / ".dravik-runtime");
  fs::create_symlink(target, c.path() / ".dravik-runtime" / "run_1-spill.txt");
  TempDir d;
  fs::create_directory(d.path() / ".dravik-runtime");
  ::mkfifo((d.path() / ".dravik-runtime" / "run_1-spill.txt").c_str(), 0600);

  for (const fs::path& cwd : {a.path(), b2.path(), c.path(), d.path()}) {
    auto ctx = context();
    auto ob = bounds(cwd);
    env_.run(spill_overflow(ob, ctx, std::string(kOutputMemoryLimit + 5, 'x')));
    env_.run(spill_overflow(ob, ctx, std::string(7, 'x')));
    EXPECT_EQ(ob.total, kOutputMemoryLimit + 12) << cwd;
    EXPECT_EQ(ob.memory.size(), kOutputMemoryLimit) << cwd;  // bounded while the file can't be opened
    EXPECT_EQ(ob.spilled, 0u);
    EXPECT_FALSE(ob.spill_file);
    EXPECT_FALSE(finish(ob)) << cwd;
    EXPECT_EQ(latest_seq(store(), "run:run_1").value(), 0) << "no diagnostic for an open failure";
  }
  EXPECT_EQ(read_file_bytes(target), "keep");
  EXPECT_FALSE(fs::exists(elsewhere.path() / "run_1-spill.txt"));
}

TEST_F(KernelOutputBounds, FailedSpillWriteReportsOnceAndLaterOutputStillLands) {
  auto ctx = context();
  auto b = bounds(work_.path());
  b.spill_file = SpillFile(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(b.spill_file);

  env_.run(spill_overflow(b, ctx, std::string(kOutputMemoryLimit + 1, 'x')));
  EXPECT_FALSE(b.spill_failed);  // taken by the report
  EXPECT_EQ(b.spilled, 0u);
  EXPECT_TRUE(b.memory.empty());  // the moved bytes are lost
  auto events = read_events(store(), "run:run_1", 0, 10).value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, EventPayload(Diagnostic{std::string(kSpillFailedMessage), "warn"}));
  EXPECT_FALSE(events[0].causality);

  env_.run(spill_overflow(b, ctx, "tail"));  // handled normally again: kept, no report
  EXPECT_EQ(b.memory, "tail");
  EXPECT_EQ(latest_seq(store(), "run:run_1").value(), 1);
  EXPECT_EQ(b.total, kOutputMemoryLimit + 5);

  // The file is already open: the last flush writes what memory holds.
  const fs::path real = work_.path() / "real.txt";
  b.spill_file = SpillFile(::open(real.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  EXPECT_TRUE(finish(b));
  EXPECT_EQ(b.spilled, 4u);
  EXPECT_EQ(read_file_bytes(real), "tail");
}

// ------------------------------------------------------------------ stderr tail

std::string feed_all(std::initializer_list<std::string_view> pieces, bool* stopped = nullptr) {
  auto tail = std::make_shared<StderrTail>();
  StderrLineFeeder f(tail);
  for (auto p : pieces) f.feed(p);
  f.finish();
  if (stopped) *stopped = f.stopped();
  return tail->text();
}

TEST(KernelStderrTail, Lines) {
  EXPECT_EQ(feed_all({"a\r\nb\n"}), "a\nb\n");
  EXPECT_EQ(feed_all({"a", "b\r", "\nc"}), "ab\nc\n");  // last line without a line feed counts
  EXPECT_EQ(feed_all({"x\n\ny\n"}), "x\n\ny\n");
  EXPECT_EQ(feed_all({"keep\n", std::string(5000, 'l') + "\n"}), "");
  EXPECT_EQ(feed_all({"keep\n", std::string(5000, 'l') + "\n", "0123456789\n"}), "0123456789\n");
  // Only whole lines are kept, and never more than 4000 bytes.
  std::string many;
  for (int i = 0; i < 100; ++i) many += fmt::format("line {:03} 你好 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n", i);
  const std::string t = feed_all({many});
  EXPECT_LE(t.size(), 4000u);
  EXPECT_TRUE(many.ends_with(t));
  EXPECT_TRUE(t.starts_with("line "));

  bool stopped = false;
  EXPECT_EQ(feed_all({"ok\n", "bad \xff\n", "later\n"}, &stopped), "ok\n");  // stops growing
  EXPECT_TRUE(stopped);
}

TEST(KernelStderrTail, LongLinesAreNotHeldWhole) {
  // 300 KB line in small pieces, a multi-byte character split across them.
  std::string line;
  while (line.size() < 300000) line += "é";
  std::vector<std::string> pieces;
  for (size_t i = 0; i < line.size(); i += 7) pieces.push_back(line.substr(i, 7));
  auto tail = std::make_shared<StderrTail>();
  StderrLineFeeder f(tail);
  f.feed("before\n");
  for (auto& p : pieces) f.feed(p);
  f.feed("\nafter\n");
  f.finish();
  EXPECT_FALSE(f.stopped());
  EXPECT_EQ(tail->text(), "after\n");

  // A bad byte deep inside a long line is still noticed.
  std::string bad(100000, 'b');
  bad[50000] = '\xc3';
  bool stopped = false;
  EXPECT_EQ(feed_all({"before\n", bad, "\nafter\n"}, &stopped), "before\n");
  EXPECT_TRUE(stopped);
}

TEST(KernelStderrTail, DrainsARealPipeAfterInvalidUtf8) {
  // The fake tool writes a line, a line that is not UTF-8, then 1 MB more: it can only
  // finish if the reader keeps draining.
  dravik::testsupport::ChildOptions o;
  o.extra_env = {"FAKE_AGENT_STDERR=first words", "FAKE_AGENT_STDERR_BAD=1", "FAKE_AGENT_STDERR_FLOOD=1048576"};
  o.in = dravik::testsupport::Stdio::Null;
  o.out = dravik::testsupport::Stdio::Null;
  o.err = dravik::testsupport::Stdio::Pipe;
  dravik::testsupport::Child tool({(testing::agents_fixture_dir() / "claude").string()}, o);

  AsyncEnv env;
  asio::posix::stream_descriptor pipe(env.io(), tool.release_stdout());
  auto tail = std::make_shared<StderrTail>();
  env.run(collect_stderr_tail(pipe, tail));  // ends when the tool's stderr closes
  EXPECT_EQ(tool.wait(), 0);
  EXPECT_EQ(tail->text(), "first words\n");
}

// ------------------------------------------------------------------ event emitter

class KernelEmitEvent : public testing::StoreTest {};

TEST_F(KernelEmitEvent, NumbersStoresAndBroadcasts) {
  auto [tx, unused] = broadcast_channel<EventEnvelope>(256);
  { auto drop = std::move(unused); }
  EventContext ctx{store_, tx, "run:r1", SeqCounter(1)};

  // No receiver: stored and returned all the same.
  auto first = emit_event(ctx, std::nullopt, Diagnostic{"one", "info"});
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->seq, 1);
  EXPECT_EQ(first->type, "diagnostic");
  EXPECT_FALSE(first->causality);

  auto rx = tx.subscribe();
  Causality cause{"cmd", "r1", 0};
  auto second = emit_event(ctx, cause, RunStateChanged{"r1", RunState::Running, std::nullopt, std::nullopt});
  ASSERT_TRUE(second.has_value());
  auto got = rx.try_recv();
  ASSERT_EQ(got.status, RecvResult<EventEnvelope>::Status::Value);
  EXPECT_EQ(*got.value, *second);
  EXPECT_EQ(second->seq, 2);
  EXPECT_EQ(second->causality, cause);

  // A failed append (a payload that is not UTF-8) is not broadcast and does not use up
  // its seq: the run's next event is still stored.
  auto bad = emit_event(ctx, std::nullopt, Diagnostic{"\xff", "info"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<store_error::Json>());
  EXPECT_EQ(rx.try_recv().status, RecvResult<EventEnvelope>::Status::Empty);
  EXPECT_EQ(ctx.seq.peek(), 3);
  auto third = emit_event(ctx, std::nullopt, Diagnostic{"three", "info"});
  ASSERT_TRUE(third.has_value()) << third.error().display();
  EXPECT_EQ(third->seq, 3);
  EXPECT_EQ(testing::cli(db_path(), "SELECT group_concat(seq) FROM events WHERE stream_id='run:r1';"), "1,2,3\n");
}

// Held events reach the store together and the listeners only after they are stored; a
// batch that can't be stored leaves nothing behind and gives its seqs back.
TEST_F(KernelEmitEvent, BatchesAreStoredWholeBeforeTheyAreBroadcast) {
  auto [tx, rx] = broadcast_channel<EventEnvelope>(1024);
  EventContext ctx{store_, tx, "run:b", SeqCounter(1)};
  auto stored = [&] { return latest_seq(*store_, "run:b").value(); };
  auto received = [&] {
    std::vector<int64_t> seqs;
    for (auto r = rx.try_recv(); r.status == RecvResult<EventEnvelope>::Status::Value; r = rx.try_recv())
      seqs.push_back(r.value->seq);
    return seqs;
  };
  ctx.batching = true;
  // Long enough that a slow machine (or a sanitizer build) never reaches it by accident
  // while the size rule is checked.
  ctx.batch_age = std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(emit_event(ctx, std::nullopt, Diagnostic{"held", "info"}));
  EXPECT_EQ(stored(), 0);
  EXPECT_TRUE(received().empty());
  ASSERT_TRUE(flush_events(ctx));
  EXPECT_EQ(stored(), 3);
  EXPECT_EQ(received(), (std::vector<int64_t>{1, 2, 3}));

  // A full batch goes by itself, and so does one whose first event has waited long enough.
  for (size_t i = 0; i < kEventBatchMax; ++i) ASSERT_TRUE(emit_event(ctx, std::nullopt, Diagnostic{"full", "info"}));
  EXPECT_EQ(stored(), 3 + static_cast<int64_t>(kEventBatchMax));
  EXPECT_EQ(received().size(), kEventBatchMax);
  ctx.batch_age = kEventBatchAge;
  ASSERT_TRUE(emit_event(ctx, std::nullopt, Diagnostic{"first", "info"}));
  std::this_thread::sleep_for(kEventBatchAge + std::chrono::milliseconds(1));
  ASSERT_TRUE(emit_event(ctx, std::nullopt, Diagnostic{"late", "info"}));
  const int64_t before_bad = stored();
  EXPECT_EQ(before_bad, 5 + static_cast<int64_t>(kEventBatchMax));
  EXPECT_EQ(received().size(), 2u);

  // One event that can't be written takes its whole batch with it.
  ctx.batch_age = std::chrono::hours(1);
  ASSERT_TRUE(emit_event(ctx, std::nullopt, Diagnostic{"good", "info"}));
  ASSERT_TRUE(emit_event(ctx, std::nullopt, Diagnostic{"\xff", "info"}));
  auto bad = flush_events(ctx);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<store_error::Json>());
  EXPECT_EQ(stored(), before_bad);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(ctx.seq.peek(), before_bad + 1);

  // Outside batching, what is still held is stored first, in order.
  ASSERT_TRUE(emit_event(ctx, std::nullopt, Diagnostic{"held again", "info"}));
  ctx.batching = false;
  auto direct = emit_event(ctx, std::nullopt, Diagnostic{"direct", "info"});
  ASSERT_TRUE(direct) << direct.error().display();
  EXPECT_EQ(direct->seq, before_bad + 2);
  EXPECT_EQ(received(), (std::vector<int64_t>{before_bad + 1, before_bad + 2}));
  EXPECT_EQ(testing::cli(db_path(), "SELECT count(*) = max(seq) FROM events WHERE stream_id = 'run:b';"), "1\n");
}

}  // namespace
}  // namespace dravik::rt
