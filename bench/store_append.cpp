// Event append throughput of the runtime store against raw prepared SQLite inserts of the
// same rows, under the same pragmas and the default (durable) synchronous setting, in the
// same run: one stream, then 8 streams written concurrently. Each round writes both, the
// side that goes first alternating; prints the rates and the per-round ratio store/raw
// (min/median/max; target: median at least 0.5).
//
// Usage: bench_store_append [events per case, default 2000] [rounds, default 5]
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/store.hpp"
#include "../tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace dravik::rt;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStreams = 8;
const char* kTimestamp = "2025-01-31T08:05:09.123Z";

// The first four characters of the stream name, "run:", are cut off for the id in the causality
// and the payload: "run:bench-0-3" gives "bench-0-3". A name shorter than four characters would
// make substr throw.
EventEnvelope make_event(const std::string& stream, int64_t seq) {
  std::string text = "line " + std::to_string(seq) + ": the agent wrote some output that is about this long.\n";
  return new_event_envelope(stream, seq, Causality{std::nullopt, stream.substr(4), 0},
                            OutputDelta{stream.substr(4), std::nullopt, std::move(text), 65536}, kTimestamp);
}

// Passes the three result codes that SQLite uses for success and ends the process on any other, so
// callers go on without testing anything themselves.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The anchor: one connection with the store's pragmas and the events table, one prepared
// insert, rows serialised beforehand.
struct RawStore {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  // Guards db and insert together. The connection is opened with SQLITE_OPEN_NOMUTEX, so SQLite
  // does no locking of its own and the 8 writer threads rely on this lock.
  std::mutex mu;

  explicit RawStore(const fs::path& dir) {
    const std::string path = (dir / "raw.sqlite").string();
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
          db, "open");
    sqlite3_busy_timeout(db, 5000);
    // The statements run in the order written, so WAL mode is on before the table is created. The
    // primary key refuses a repeated pair of stream and seq, which would end the run in check().
    check(sqlite3_exec(db,
                       "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;"
                       "CREATE TABLE IF NOT EXISTS events (stream_id TEXT NOT NULL, seq INTEGER NOT NULL,"
                       " schema_version INTEGER NOT NULL, type TEXT NOT NULL, payload_json TEXT NOT NULL,"
                       " causality_json TEXT, timestamp TEXT NOT NULL, PRIMARY KEY(stream_id, seq));"
                       "CREATE INDEX IF NOT EXISTS idx_events_stream ON events(stream_id, seq);",
                       nullptr, nullptr, nullptr),
          db, "schema");
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO events(stream_id, seq, schema_version, type, payload_json,"
                             " causality_json, timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                             -1, &insert, nullptr),
          db, "prepare");
  }
  // The statement goes first: a connection with a statement still open would stay half alive after
  // sqlite3_close_v2.
  ~RawStore() {
    sqlite3_finalize(insert);
    sqlite3_close_v2(db);
  }

  // Owns its texts, which lets put() bind them without copying.
  struct Row {
    std::string stream, type, payload, causality;
    int64_t seq;
  };

  // Needs an event with causality set, as make_event sets it, since the optional is dereferenced
  // untested. The JSON is made here, before the clock starts, so the raw rate holds no serialising
  // cost.
  static Row row_of(const EventEnvelope& e) {
    return Row{e.stream_id, e.type, *payload_stored_json(e.payload), *causality_stored_json(*e.causality), e.seq};
  }

  // Without a BEGIN around it, each insert is a transaction of its own and pays for its own
  // commit. The lock is held from the first bind to the reset, so threads cannot mix their values
  // in the one shared statement. SQLITE_STATIC means SQLite keeps only the pointers, so the row
  // must live until the step is done.
  void put(const Row& r) {
    std::lock_guard lk(mu);
    sqlite3_bind_text(insert, 1, r.stream.data(), static_cast<int>(r.stream.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, r.seq);
    sqlite3_bind_int64(insert, 3, 1);
    sqlite3_bind_text(insert, 4, r.type.data(), static_cast<int>(r.type.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, r.payload.data(), static_cast<int>(r.payload.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, r.causality.data(), static_cast<int>(r.causality.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 7, kTimestamp, -1, SQLITE_STATIC);
    check(sqlite3_step(insert), db, "insert");
    // A statement that has been stepped must be reset before it takes new values; otherwise the
    // next bind fails with SQLITE_MISUSE.
    sqlite3_reset(insert);
  }
};

// Runs `body(thread index)` on `threads` threads and returns the seconds taken.
template <class F>
double timed(int threads, F body) {
  // The clock starts before the threads do and stops after the last join, so thread start-up and
  // the slowest thread both count.
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(body, i);
  for (auto& t : pool) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Both rates are in events per second.
struct Result {
  double store_rate = 0;
  double raw_rate = 0;
};

// Measures one round on two new databases, so no round inherits rows or file growth from an
// earlier one. Events and rows are all built before either side is timed.
Result run_case(int streams, int per_stream, int round) {
  const dravik::testsupport::TempDir store_tmp("dravik-bench"), raw_tmp("dravik-bench");
  const fs::path& store_dir = store_tmp.path();
  const fs::path& raw_dir = raw_tmp.path();
  Result res;
  {
    // The inner block closes both databases before the TempDir objects above are destroyed.
    auto opened = open_store(store_dir);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
      std::exit(1);
    }
    Store& store = **opened;
    RawStore raw(raw_dir);

    std::vector<std::vector<EventEnvelope>> events(streams);
    std::vector<std::vector<RawStore::Row>> rows(streams);
    for (int s = 0; s < streams; ++s) {
      // Round 1, stream 3 is named "run:bench-1-3", and its seq values run from 1 to per_stream
      // without gaps.
      const std::string stream = "run:bench-" + std::to_string(round) + "-" + std::to_string(s);
      for (int i = 1; i <= per_stream; ++i) {
        events[s].push_back(make_event(stream, i));
        rows[s].push_back(RawStore::row_of(events[s].back()));
      }
    }

    // Each thread reads only the events of its own stream, so the vectors need no lock; the store
    // itself is shared by all of them.
    auto store_body = [&](int s) {
      for (const auto& e : events[s])
        if (auto r = append_event(store, e); !r) {
          std::fprintf(stderr, "append: %s\n", r.error().display().c_str());
          std::exit(1);
        }
    };
    auto raw_body = [&](int s) {
      for (const auto& r : rows[s]) raw.put(r);
    };
    // Counts what is really written, which can be less than was asked for: 2001 events over 8
    // streams are 250 each, so 2000.
    const double total = static_cast<double>(streams) * per_stream;
    // Alternate which side goes first from round to round.
    if (round % 2 == 0) {
      res.raw_rate = total / timed(streams, raw_body);
      res.store_rate = total / timed(streams, store_body);
    } else {
      res.store_rate = total / timed(streams, store_body);
      res.raw_rate = total / timed(streams, raw_body);
    }
  }
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  // At least 8, so that the split over 8 streams leaves one event for each. Text that is no number
  // reads as 0 and also becomes 8.
  const int events = argc > 1 ? std::max(8, std::atoi(argv[1])) : 2000;
  // At least one round, since the median, front() and back() below need a ratio to read.
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // A stuck disk or lock ends the run with an error instead of a hang.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    std::fprintf(stderr, "store_append: did not finish within 5 minutes\n");
    std::fflush(stderr);
    // Ends the process at once, without destructors or exit handlers that might wait for the same
    // stuck disk or lock.
    _exit(1);
  }).detach();
  std::printf("store_append: %d events per case, %d repetitions, SQLite %s, default synchronous\n", events, reps,
              sqlite3_libversion());
  bool ok = true;
  for (int streams : {1, kStreams}) {
    std::vector<double> ratios;
    double best_store = 0, best_raw = 0;
    for (int round = 0; round < reps; ++round) {
      Result r = run_case(streams, events / streams, round);
      // Both rates come from the same round, so a slow spell of the disk tends to weigh on both.
      // The best rates below may come from different rounds, so their quotient need not match any
      // ratio.
      ratios.push_back(r.store_rate / r.raw_rate);
      best_store = std::max(best_store, r.store_rate);
      best_raw = std::max(best_raw, r.raw_rate);
    }
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    // With 5 sorted ratios this is the one at index 2; with 4 it is the mean of those at 1 and 2.
    const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    std::printf(
        "%d stream%s: append_event %.0f ev/s, raw insert %.0f ev/s (best of %d); per-round ratio "
        "min/median/max %.2f/%.2f/%.2f (target median >= 0.5x: %s)\n",
        streams, streams == 1 ? "" : "s", best_store, best_raw, reps, ratios.front(), median, ratios.back(),
        median >= 0.5 ? "met" : "NOT MET");
    // One case below the target is enough to make the exit status 1, though the remaining case
    // still runs.
    ok = ok && median >= 0.5;
  }
  return ok ? 0 : 1;
}
