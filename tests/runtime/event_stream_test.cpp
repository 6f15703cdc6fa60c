// Event streams: the sequence rule, ordered reads, counts, publishing to the broadcast,
// and gap-free sequences under concurrent writers.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store_fixture.hpp"

using namespace dravik::rt;
using namespace dravik::rt::testing;
using namespace std::chrono_literals;

namespace {

// Shared by the child that writes and the parent that checks for whole batches; both sides must
// use the same size.
constexpr int kCrashBatch = 16;

// The fixed timestamp and the absent causality mean that two calls with the same arguments build
// equal envelopes, which lets tests compare a stored event with a freshly made one.
EventEnvelope ev(const std::string& stream, int64_t seq, EventPayload p = Diagnostic{"m", "info"}) {
  return new_event_envelope(stream, seq, std::nullopt, std::move(p), "2025-01-01T00:00:00.000Z");
}

// Returns void because the ASSERT macros need it. A fatal failure in here leaves only this helper,
// and the calling test runs on.
void expect_gap(const StoreResult<EventEnvelope>& r, const std::string& stream, int64_t expected, int64_t got) {
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<store_error::SeqGap>()) << r.error().display();
  const auto& g = r.error().as<store_error::SeqGap>();
  EXPECT_EQ(g.stream_id, stream);
  EXPECT_EQ(g.expected, expected);
  EXPECT_EQ(g.got, got);
}

// A failed read gives an empty list, which cannot equal a non-empty expected range, so the
// comparison reports it.
std::vector<int64_t> seqs(const StoreResult<std::vector<EventEnvelope>>& r) {
  std::vector<int64_t> out;
  if (r)
    for (const auto& e : *r) out.push_back(e.seq);
  return out;
}

// Both ends are included: range(246, 250) has five numbers.
std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

}  // namespace

using EventStreams = StoreTest;

// An append is taken only when its number is the stream's latest plus one, and an empty stream
// counts as 0. Thus 0, 2 and -1 are all refused with 1 expected, and after 1 to 3 a 5 is refused
// with 4 expected.
TEST_F(EventStreams, SequenceRule) {
  expect_gap(append_event(store(), ev("run:a", 0)), "run:a", 1, 0);
  expect_gap(append_event(store(), ev("run:a", 2)), "run:a", 1, 2);
  expect_gap(append_event(store(), ev("run:a", -1)), "run:a", 1, -1);
  for (int64_t s = 1; s <= 3; ++s) {
    auto r = append_event(store(), ev("run:a", s));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, ev("run:a", s));
  }
  expect_gap(append_event(store(), ev("run:a", 5)), "run:a", 4, 5);
  EXPECT_TRUE(append_event(store(), ev("run:a", 4)));
  // Sending the same event twice is not quietly accepted: the second 4 is refused because 5 is now
  // due.
  expect_gap(append_event(store(), ev("run:a", 4)), "run:a", 5, 4);  // the same envelope again
  EXPECT_EQ(latest_seq(store(), "run:a").value(), 4);
  EXPECT_EQ(cli(db_path(), "SELECT group_concat(seq) FROM events WHERE stream_id = 'run:a'"), "1,2,3,4\n");

  // Streams are independent.
  EXPECT_TRUE(append_event(store(), ev("run:b", 1)));
  EXPECT_EQ(latest_seq(store(), "run:b").value(), 1);
  // A stream nobody has written to is no error; it reads as sequence 0 with no events.
  EXPECT_EQ(latest_seq(store(), "run:none").value(), 0);
  EXPECT_TRUE(read_events(store(), "run:none", 0, 10)->empty());
}

TEST_F(EventStreams, ReadWindowsAndCounts) {
  for (int64_t s = 1; s <= 250; ++s) {
    // Every fifth event is a diagnostic, so 250 events split into 50 diagnostics and 200 deltas,
    // the counts checked at the end.
    EventPayload p = s % 5 == 0 ? EventPayload(Diagnostic{"d", {}}) : EventPayload(OutputDelta{"r", {}, "x", {}});
    ASSERT_TRUE(append_event(store(), ev("run:r", s, p)));
  }
  // The start is exclusive, so the last number of one page is the start of the next: after 100
  // comes 101. The third page holds only the 50 events left.
  EXPECT_EQ(seqs(read_events(store(), "run:r", 0, 100)), range(1, 100));
  EXPECT_EQ(seqs(read_events(store(), "run:r", 100, 100)), range(101, 200));
  EXPECT_EQ(seqs(read_events(store(), "run:r", 200, 100)), range(201, 250));
  // A start below zero reads from the beginning, a limit of -1 means no limit, and a limit of 0
  // gives nothing.
  EXPECT_EQ(seqs(read_events(store(), "run:r", -7, 3)), range(1, 3));
  EXPECT_EQ(seqs(read_events(store(), "run:r", 240, -1)), range(241, 250));
  EXPECT_EQ(seqs(read_events(store(), "run:r", 0, 0)), std::vector<int64_t>{});
  // Takes the bare run id "r" and finds the stream "run:r".
  EXPECT_EQ(seqs(run_events_since(store(), "r", 245, 100)), range(246, 250));
  EXPECT_EQ(count_events_of_type(store(), "run:r", "output.delta").value(), 200);
  EXPECT_EQ(count_events_of_type(store(), "run:r", "diagnostic").value(), 50);
  EXPECT_EQ(count_events_of_type(store(), "run:other", "diagnostic").value(), 0);
}

TEST_F(EventStreams, PublishStoresThenBroadcasts) {
  // The channel comes with a first receiver, which is dropped so that event 1 is published with
  // nobody listening.
  auto [tx, first_rx] = broadcast_channel<EventEnvelope>(256);
  { auto drop = std::move(first_rx); }

  // No receiver: the copy is dropped, the event is stored.
  ASSERT_TRUE(publish_event(store(), tx, ev("run:p", 1)));
  // Subscribing after event 1 means that the first value received has to be event 2.
  auto rx = tx.subscribe();
  auto stored = publish_event(store(), tx, ev("run:p", 2, LeaseChanged{"l", "active"}));
  ASSERT_TRUE(stored);
  auto got = rx.try_recv();
  ASSERT_EQ(got.status, RecvResult<EventEnvelope>::Status::Value);
  EXPECT_EQ(*got.value, *stored);

  // A failed append sends nothing.
  auto bad = publish_event(store(), tx, ev("run:p", 9));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<store_error::SeqGap>());
  EXPECT_EQ(rx.try_recv().status, RecvResult<EventEnvelope>::Status::Empty);
  EXPECT_EQ(latest_seq(store(), "run:p").value(), 2);
}

// Eight retrying writers and one that never retries share the same 50 streams. Whatever the
// scheduling, the end state is fixed: 8 * 50 * 2 = 800 deltas plus as many diagnostics as the
// racer got in, each stream numbered without a hole.
TEST_F(EventStreams, GapFreeUnderConcurrentWriters) {
  constexpr int kThreads = 8;
  constexpr int kStreams = 50;
  constexpr int kRounds = 2;
  auto stream_name = [](int s) { return "run:c" + std::to_string(s); };

  std::atomic<bool> done{false};
  std::atomic<int> unexpected_errors{0};
  std::atomic<int> writer_gaps{0};
  std::atomic<int> racer_ok{0};
  std::atomic<int> racer_gaps{0};

  // Well-behaved writers, all walking the streams in the same order so that they collide:
  // take latest_seq + 1, append, and on SeqGap try again.
  auto writer = [&](int t) {
    for (int round = 0; round < kRounds; ++round)
      for (int k = 0; k < kStreams; ++k) {
        const std::string s = stream_name(k);
        // The latest number is read afresh on each attempt. A gap error means that another
        // thread's event landed in between, so the group as a whole moves on even while one writer
        // retries.
        for (;;) {
          auto last = latest_seq(store(), s);
          if (!last) {
            ++unexpected_errors;
            break;
          }
          auto r = append_event(store(), ev(s, *last + 1, OutputDelta{s, {}, "w" + std::to_string(t), {}}));
          if (r) break;
          if (!r.error().is<store_error::SeqGap>()) {
            ++unexpected_errors;
            break;
          }
          ++writer_gaps;
        }
      }
  };
  // A racing writer: reads latest_seq, lets the others move on, then appends what it read
  // plus one, never retrying.
  auto racer = [&] {
    int k = 0;
    while (!done.load()) {
      const std::string s = stream_name(k++ % kStreams);
      auto last = latest_seq(store(), s);
      if (!last) {
        ++unexpected_errors;
        continue;
      }
      // Waits until the stream has moved past the value just read, for at most 1000 looks, so that
      // most likely the number is stale when used. If nobody wrote, the append may well succeed,
      // and it is counted as such.
      for (int spin = 0; spin < 1000 && !done.load(); ++spin) {
        auto now = latest_seq(store(), s);
        if (!now || *now != *last) break;
        std::this_thread::yield();
      }
      auto r = append_event(store(), ev(s, *last + 1, Diagnostic{"racer", {}}));
      if (r) ++racer_ok;
      else if (r.error().is<store_error::SeqGap>()) ++racer_gaps;
      else ++unexpected_errors;
    }
  };

  // A reading taken before anyone writes goes stale for certain.
  const std::string first = stream_name(0);
  // Two rounds by eight writers put at least 16 events into this stream, so an append built on
  // this 0 must fail later.
  auto stale = latest_seq(store(), first);
  ASSERT_EQ(stale.value(), 0);

  std::thread racing(racer);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(writer, t);
  for (auto& th : threads) th.join();
  // Set only after all writers have been joined, so the racer competes for the whole run; its own
  // join has to follow or it would never end.
  done = true;
  racing.join();

  auto late = append_event(store(), ev(first, *stale + 1, Diagnostic{"stale", {}}));
  ASSERT_FALSE(late.has_value());
  ASSERT_TRUE(late.error().is<store_error::SeqGap>());
  EXPECT_EQ(late.error().as<store_error::SeqGap>().got, 1);
  EXPECT_EQ(late.error().as<store_error::SeqGap>().expected, latest_seq(store(), first).value() + 1);

  EXPECT_EQ(unexpected_errors.load(), 0);
  // The collision counts depend on scheduling, so they are recorded for information and not
  // checked.
  RecordProperty("writer_seq_gaps", writer_gaps.load());
  RecordProperty("racer_seq_gaps", racer_gaps.load());
  close();  // checkpoint, then let the client look

  const int expected_rows = kThreads * kStreams * kRounds + racer_ok.load();
  EXPECT_EQ(cli(db_path(), "SELECT count(*) FROM events"), std::to_string(expected_rows) + "\n");
  EXPECT_EQ(cli(db_path(), "SELECT count(DISTINCT stream_id) FROM events"), std::to_string(kStreams) + "\n");
  // Every stream is exactly 1..n: no gap, no repeat.
  EXPECT_EQ(cli(db_path(),
                "SELECT count(*) FROM (SELECT stream_id FROM events GROUP BY stream_id"
                " HAVING min(seq) != 1 OR max(seq) != count(*) OR count(DISTINCT seq) != count(*))"),
            "0\n");
  EXPECT_EQ(cli(db_path(), "SELECT count(*) FROM events WHERE type = 'output.delta'"),
            std::to_string(kThreads * kStreams * kRounds) + "\n");
  EXPECT_EQ(cli(db_path(), "SELECT count(*) FROM events WHERE type = 'diagnostic'"),
            std::to_string(racer_ok.load()) + "\n");
}

TEST_F(EventStreams, BatchAppendIsAllOrNothingUnderTheSequenceRule) {
  // The text of each delta is its sequence number, so building the same list twice gives equal
  // envelopes to compare against.
  auto batch = [](std::initializer_list<std::pair<const char*, int64_t>> items) {
    std::vector<EventEnvelope> v;
    for (auto [stream, seq] : items) v.push_back(ev(stream, seq, OutputDelta{stream, {}, std::to_string(seq), {}}));
    return v;
  };
  EXPECT_TRUE(append_events(store(), {})->empty());
  // One batch may mix streams; each event is checked against its own stream, so run:b starts at 1
  // in the middle of run:a's numbers.
  auto first = append_events(store(), batch({{"run:a", 1}, {"run:b", 1}, {"run:a", 2}, {"run:a", 3}}));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, batch({{"run:a", 1}, {"run:b", 1}, {"run:a", 2}, {"run:a", 3}}));

  struct Bad {
    const char* name;
    std::vector<EventEnvelope> envs;
    const char* stream;
    int64_t expected, got;
  };
  // Every case starts from run:a at 3 and run:b at 1. The expected number counts events earlier in
  // the same batch: with 4, 5, 7 the first two fit, so 6 is due and 7 is refused.
  const std::vector<Bad> bad{
      {"gap inside the batch", batch({{"run:a", 4}, {"run:a", 5}, {"run:a", 7}}), "run:a", 6, 7},
      {"repeat inside the batch", batch({{"run:a", 4}, {"run:a", 4}}), "run:a", 5, 4},
      {"wrong start", batch({{"run:a", 3}, {"run:a", 4}}), "run:a", 4, 3},
      {"second stream wrong", batch({{"run:a", 4}, {"run:b", 3}}), "run:b", 2, 3},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = append_events(store(), b.envs);
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<store_error::SeqGap>()) << r.error().display();
    const auto& g = r.error().as<store_error::SeqGap>();
    EXPECT_EQ(g.stream_id, b.stream);
    EXPECT_EQ(g.expected, b.expected);
    EXPECT_EQ(g.got, b.got);
    // Nothing of a refused batch stays.
    EXPECT_EQ(latest_seq(store(), "run:a").value(), 3);
    EXPECT_EQ(latest_seq(store(), "run:b").value(), 1);
  }
  // The stream takes its next events, one at a time or in a batch, after a refused batch.
  ASSERT_TRUE(append_event(store(), ev("run:a", 4)));
  ASSERT_TRUE(append_events(store(), batch({{"run:a", 5}, {"run:a", 6}})));
  close();
  EXPECT_EQ(cli(db_path(), "SELECT group_concat(seq) FROM events WHERE stream_id = 'run:a'"), "1,2,3,4,5,6\n");
}

// The writer that KilledWriterLosesNoCommittedBatch kills: batches of 16 events into the
// store of $DRAVIK_CRASH_DIR, "committed <last seq>" printed after each commit, until it
// is killed.
TEST(EventStreamsCrash, DISABLED_BatchWriter) {
  const char* dir = std::getenv("DRAVIK_CRASH_DIR");
  // Without the variable the test skips itself, so a run that includes disabled tests does not get
  // stuck in the endless loop below.
  if (!dir) GTEST_SKIP() << "started by EventStreams.KilledWriterLosesNoCommittedBatch";
  auto s = open_store(dir);
  if (!s) ::_exit(2);
  // Batches start at 1, 17, 33 and so on, and the numbers reported after them are 16, 32, 48.
  // There is no way out but the kill or a failure, and each failure has its own exit code.
  for (int64_t next = 1;; next += kCrashBatch) {
    std::vector<EventEnvelope> envs;
    for (int64_t q = next; q < next + kCrashBatch; ++q)
      envs.push_back(ev("run:k", q, OutputDelta{"k", {}, fmt::format("text {}", q), {}}));
    if (!append_events(**s, envs)) ::_exit(3);
    // What a page would see: only what has been committed.
    const std::string line = fmt::format("committed {}\n", next + kCrashBatch - 1);
    // A direct write leaves nothing in a buffer of the process, so a line reported before the kill
    // still reaches the parent.
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
  }
}

// A writer killed at any moment, mostly inside a batch's transaction, leaves every batch it
// reported committed, whole, and no part of the batch it was writing.
TEST_F(EventStreams, KilledWriterLosesNoCommittedBatch) {
  // The fixture lets go of the store before the child opens the same folder, and takes it up again
  // only once the child is dead.
  close();
  auto child = dravik::testsupport::self_test_child("EventStreamsCrash.DISABLED_BatchWriter",
                                                    {"DRAVIK_CRASH_DIR=" + dir_.path().string()});
  int64_t seen = 0, last = 0;
  // Returns whether any line came, not whether it was a report, so other output of the test
  // program is passed over without ending the loops. The number starts after the 10 characters of
  // "committed ".
  auto read_committed = [&](std::chrono::milliseconds limit) {
    auto line = child.read_line(limit);
    if (line && line->starts_with("committed ")) {
      last = std::stoll(line->substr(10));
      ++seen;
    }
    return line.has_value();
  };
  // Forty reports mean 640 committed events before the kill.
  while (seen < 40 && read_committed(60s)) {
  }
  ::kill(child.pid(), SIGKILL);
  // Only death by a signal counts; a child that failed and left with an exit code would prove
  // nothing about a crash.
  auto status = child.wait_for(60s);
  ASSERT_TRUE(status && WIFSIGNALED(*status)) << "the writer ended on its own: " << status.value_or(-1);
  // Reads what the child had printed but the parent had not yet seen, so that last is the final
  // report made before death.
  while (read_committed(10s)) {
  }
  ASSERT_GE(seen, 40);

  reopen();
  const int64_t stored = latest_seq(store(), "run:k").value();
  // More than last is allowed, because the kill can fall between a commit and its report: with 640
  // reported, 656 may be stored.
  EXPECT_GE(stored, last);
  EXPECT_EQ(stored % kCrashBatch, 0) << "a batch was stored in part";
  // Fetches the event numbered last and checks its text, to show that the content survived along
  // with the number.
  auto reported = read_events(store(), "run:k", last - 1, 1);
  ASSERT_TRUE(reported && reported->size() == 1);
  EXPECT_EQ(std::get<OutputDelta>(reported->front().payload).text, fmt::format("text {}", last));
  close();
  EXPECT_EQ(cli(db_path(),
                "SELECT count(*) = max(seq) AND min(seq) = 1 AND count(DISTINCT seq) = count(*)"
                " FROM events WHERE stream_id = 'run:k'"),
            "1\n");
}
