// A large recorded claude stream (generated here, >= 100 MB) replayed through a real run:
// the tool is `cat` of the file inside a job keeper, its lines go through the parser,
// the run lifecycle, the store and the broadcast. The anchor is the same file through
// `cat` and a pipe, read to its end. Rounds are interleaved; the whole run is bounded.
// Then the latency from a line written by a tool to its event at the page sink.
//
//   bench_kernel_stream [megabytes=100] [rounds=3]
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "common/json_limits.hpp"
#include "common/timestamp.hpp"
#include "kernel/kernel_host.hpp"
#include "store/emit_event.hpp"
#include "kernel/routes.hpp"
#include "process/keeper.hpp"
#include "process/spawn.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace rt = dravik::rt;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRunBound = std::chrono::seconds(100);
// Lines of the event-heavy stream, and how many of its events the one-per-transaction
// anchor writes (a slow disk commits a few hundred a second).
constexpr uint64_t kNoticeEvents = 20000;
constexpr size_t kSingleAnchorEvents = 2000;
// Batches the kernel queues for its store before the read loop waits.
constexpr size_t kQueueDepth = 32;

int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string delta_line(const std::string& text) {
  json j = {
      {"type", "stream_event"},
      {"event", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}},
      {"session_id", "5f0c7a52-3d4e-4b8a-9c1f-2a6b7e8d9f01"}};
  return j.dump() + "\n";
}

// Mostly text deltas, with a tool notice every 50 lines, then the result.
uint64_t write_stream(const fs::path& p, uint64_t bytes, uint64_t& lines) {
  std::ofstream out(p, std::ios::binary);
  std::string text(160, 'x');
  const std::string notice =
      R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":10,"retry_delay_ms":500,"error":"overloaded_error"})"
      "\n";
  uint64_t written = 0;
  lines = 0;
  while (written < bytes) {
    const std::string l = (lines % 50 == 49) ? notice : delta_line(text + std::to_string(lines));
    out << l;
    written += l.size();
    ++lines;
  }
  const std::string result = R"({"type":"result","subtype":"success","is_error":false,"result":"done"})"
                             "\n";
  out << result;
  ++lines;
  return written + result.size();
}

double cat_through_pipe(const fs::path& file) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execlp("cat", "cat", file.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::vector<char> buf(64 * 1024);
  while (::read(fds[0], buf.data(), buf.size()) > 0) {
  }
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Bench {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  asio::thread_pool blocking{4};
  std::vector<std::thread> workers;
  std::shared_ptr<const rt::Kernel> kernel;
  fs::path dir;

  explicit Bench(fs::path d) : dir(std::move(d)) {
    for (int i = 0; i < 4; ++i) workers.emplace_back([this] { io.run(); });
    auto store = rt::open_store(dir);
    if (!store) throw std::runtime_error(store.error());
    kernel = std::make_shared<const rt::Kernel>(
        rt::new_kernel(*store, rt::KernelEnv{io.get_executor(), blocking.get_executor(), {}}));
  }
  ~Bench() {
    guard.reset();
    io.stop();
    for (auto& t : workers) t.join();
    blocking.join();
  }

  // Dispatches a claude run whose tool is `sh -c <script> <file>`; returns the run id.
  std::string dispatch(const std::string& cmd, const std::string& script, const fs::path& file) {
    json a = {{"commandId", cmd},
              {"threadId", "bench"},
              {"sessionId", cmd},
              {"prompt", "replay"},
              {"driver", "claude"},
              {"executable", "/bin/sh"},
              {"argPrefix", {"-c", script, file.string()}},
              {"cwd", dir.string()}};
    auto r = rt::runtime_dispatch(kernel, json::array({a}));
    if (!r) throw std::runtime_error(r.error().dump());
    return (*r)["targetRunId"].get<std::string>();
  }
  bool wait_end(const std::string& run_id, Clock::time_point deadline) {
    // The store is read only once the run has left the kernel's map: a poll of the store
    // would take its lock beside the run's own commits.
    while (Clock::now() < deadline) {
      if (!kernel->runs->find(run_id)) {
        auto r = rt::get_run(*kernel->store, run_id);
        if (r && rt::is_terminal(r->state)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  int64_t event_count(const std::string& run_id) {
    auto n = rt::latest_seq(*kernel->store, "run:" + run_id);
    return n ? *n : 0;
  }
};

// An event-heavy stream: every line becomes one event (a tool notice), so the run is
// bound by storing events, not by parsing text.
uint64_t write_notice_stream(const fs::path& p, uint64_t events) {
  std::ofstream out(p, std::ios::binary);
  for (uint64_t i = 0; i < events; ++i)
    out << R"({"type":"system","subtype":"api_retry","attempt":)" << i
        << R"(,"max_retries":10,"retry_delay_ms":500,"error":"overloaded_error"})"
        << "\n";
  out << R"({"type":"result","subtype":"success","is_error":false,"result":"done"})"
      << "\n";
  return events;
}

// The anchors write the very rows a kernel run stored (from its first seq on), byte for
// byte, the run's stream id included, each into a fresh store of its own. A shorter
// stream id than the run's made every anchor row and its index entry 30 bytes smaller:
// 13 WAL frames a commit of 64 against the kernel's 16.
std::vector<rt::EventEnvelope> anchor_events(const std::vector<rt::EventEnvelope>& stored, size_t n) {
  return {stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(std::min(n, stored.size()))};
}

// The store's own append, one event per transaction, in a fresh store: events per second.
double store_one_per_transaction(const fs::path& dir, const std::vector<rt::EventEnvelope>& evs) {
  fs::remove_all(dir);
  auto store = rt::open_store(dir);
  if (!store) throw std::runtime_error(store.error());
  const auto t0 = Clock::now();
  for (const auto& e : evs)
    if (!rt::append_event(**store, e)) throw std::runtime_error("append_event failed");
  return evs.size() / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Raw SQLite on a fresh store file (the store's schema, indexes and pragmas): one prepared
// insert of rows serialised beforehand.
class RawStore {
 public:
  RawStore(const fs::path& dir, const std::vector<rt::EventEnvelope>& evs) : evs_(evs) {
    fs::remove_all(dir);
    {
      auto made = rt::open_store(dir);
      if (!made) throw std::runtime_error(made.error());
    }
    for (const auto& e : evs)
      rows_.push_back(Row{*rt::payload_stored_json(e.payload),
                          e.causality ? std::optional(*rt::causality_stored_json(*e.causality)) : std::nullopt});
    if (sqlite3_open_v2((dir / rt::kStoreFileName).c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("raw open failed");
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO events(stream_id, seq, schema_version, type, payload_json, causality_json, "
                       "timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       -1, &ins_, nullptr);
  }
  ~RawStore() {
    sqlite3_finalize(ins_);
    sqlite3_close_v2(db_);
  }
  RawStore(const RawStore&) = delete;
  RawStore& operator=(const RawStore&) = delete;

  // Rows [from, to) in one transaction.
  void commit(size_t from, size_t to) {
    sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (size_t k = from; k < to; ++k) {
      const auto& e = evs_[k];
      sqlite3_bind_text(ins_, 1, e.stream_id.data(), static_cast<int>(e.stream_id.size()), SQLITE_STATIC);
      sqlite3_bind_int64(ins_, 2, e.seq);
      sqlite3_bind_int64(ins_, 3, e.schema_version);
      sqlite3_bind_text(ins_, 4, e.type.data(), static_cast<int>(e.type.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins_, 5, rows_[k].payload.data(), static_cast<int>(rows_[k].payload.size()), SQLITE_STATIC);
      if (rows_[k].causality)
        sqlite3_bind_text(ins_, 6, rows_[k].causality->data(), static_cast<int>(rows_[k].causality->size()),
                          SQLITE_STATIC);
      else sqlite3_bind_null(ins_, 6);
      sqlite3_bind_text(ins_, 7, e.timestamp.data(), static_cast<int>(e.timestamp.size()), SQLITE_STATIC);
      if (sqlite3_step(ins_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
      sqlite3_reset(ins_);
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }

 private:
  struct Row {
    std::string payload;
    std::optional<std::string> causality;
  };
  const std::vector<rt::EventEnvelope>& evs_;
  std::vector<Row> rows_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* ins_ = nullptr;
};

// The raw loop: one thread commits `batch` rows at a time. Events per second.
double raw_batched(const fs::path& dir, const std::vector<rt::EventEnvelope>& evs, size_t batch) {
  RawStore raw(dir, evs);
  const auto t0 = Clock::now();
  for (size_t i = 0; i < evs.size(); i += batch) raw.commit(i, std::min(evs.size(), i + batch));
  return evs.size() / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The same rows in the same batches, committed by one thread while another parses the
// tool's lines (the bounded reader and a serialisation of each, one line per row) and
// hands the commits over through a queue as deep as the kernel's: the kernel's shape with
// none of its code. On a machine where work on a second thread slows the commits (a disk
// whose completions all arrive on one CPU, costly wake-ups between CPUs), this loop loses
// what the kernel loses for the same reason. Events per second.
double raw_beside_parsing(const fs::path& dir, const std::vector<rt::EventEnvelope>& evs,
                          const std::vector<std::string>& lines, size_t batch, size_t depth) {
  RawStore raw(dir, evs);
  std::mutex mu;
  std::condition_variable cv;
  size_t parsed = 0;     // batches handed over
  size_t committed = 0;  // batches stored
  const size_t batches = (evs.size() + batch - 1) / batch;
  const auto t0 = Clock::now();
  std::thread committer([&] {
    for (size_t b = 0; b < batches; ++b) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return parsed > b; });
      }
      raw.commit(b * batch, std::min(evs.size(), (b + 1) * batch));
      {
        std::lock_guard lk(mu);
        ++committed;
      }
      cv.notify_all();
    }
  });
  size_t sink = 0;
  for (size_t b = 0; b < batches; ++b) {
    {
      // Full: wait until half the queue is stored, as the kernel's read loop does.
      std::unique_lock lk(mu);
      if (parsed - committed >= depth) cv.wait(lk, [&] { return parsed - committed <= depth / 2; });
    }
    for (size_t k = b * batch; k < std::min(evs.size(), (b + 1) * batch); ++k) {
      auto j = rt::parse_json_bounded(lines[k % lines.size()]);
      if (j) sink += j->dump().size();
    }
    {
      std::lock_guard lk(mu);
      ++parsed;
    }
    cv.notify_all();
  }
  committer.join();
  const double rate = evs.size() / std::chrono::duration<double>(Clock::now() - t0).count();
  return sink ? rate : 0;
}

// The smallest, median and largest of a non-empty set of figures.
struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2, v.back()};
}

void print_ratio(const char* label, const std::vector<double>& r, double target) {
  if (r.empty()) return;
  const Spread s = spread(r);
  fmt::print("{}: per-round ratio min/median/max {:.2f}/{:.2f}/{:.2f} over {} rounds (target median >= {}x: {})\n",
             label, s.min, s.median, s.max, r.size(), target, s.median >= target ? "met" : "NOT MET");
}

// Milliseconds since 1970 of an event's timestamp text ("YYYY-MM-DDTHH:MM:SS.mmmZ").
int64_t timestamp_ms(const std::string& t) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &ms) != 7)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(::timegm(&tm)) * 1000 + ms;
}

// The phases of an event round from its stored events: the tool's start (dispatch to the
// first event of its output, which includes spawning it through the job keeper) and the
// stream (that first event, made as its line was read, to the run's end state, made
// after the last of its events was committed). Millisecond timestamps.
struct Phases {
  double start_ms = 0;
  double stream_ms = 0;
  size_t tool_events = 0;
};
Phases run_phases(const std::vector<rt::EventEnvelope>& evs, int64_t dispatched_ms) {
  Phases p;
  int64_t first = 0, end = 0;
  for (const auto& e : evs) {
    if (e.type == "diagnostic") {
      if (!first) first = timestamp_ms(e.timestamp);
      ++p.tool_events;
    }
    if (e.type == "run.state_changed") end = timestamp_ms(e.timestamp);
  }
  p.start_ms = static_cast<double>(first - dispatched_ms);
  p.stream_ms = static_cast<double>(std::max<int64_t>(end - first, 1));
  return p;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  if (rt::process::is_job_keeper_invocation(argc, argv)) return rt::process::job_keeper_main(argc, argv);
  // The shell's own keeper executable, as the shell uses it (not this program re-run).
  rt::process::set_job_keeper_executable(DRAVIK_JOB_KEEPER);
  const uint64_t mb = argc > 1 ? std::stoull(argv[1]) : 100;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  std::string tmpl = (fs::temp_directory_path() / "dravik-kernel-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const fs::path stream = dir / "stream.jsonl";
  uint64_t lines = 0;
  const uint64_t bytes = write_stream(stream, mb * 1024 * 1024, lines);
  fmt::print("stream: {:.1f} MB, {} lines\n", bytes / 1048576.0, lines);

  int rc = 0;
  {
    Bench b(dir);
    const auto overall = Clock::now() + kRunBound;
    std::vector<double> cat_s, run_s;
    int64_t events = 0;
    for (int r = 0; r < rounds && Clock::now() < overall; ++r) {
      // Start a round only when one more fits in the bound.
      if (!run_s.empty() && Clock::now() + std::chrono::duration<double>(run_s.back() * 1.5) > overall) break;
      cat_s.push_back(cat_through_pipe(stream));
      const auto t0 = Clock::now();
      const std::string id = b.dispatch(fmt::format("replay-{}", r), "exec cat \"$0\"", stream);
      if (!b.wait_end(id, overall)) {
        fmt::print("round {}: the run did not end in time\n", r);
        rc = 1;
        break;
      }
      run_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      events = b.event_count(id);
      auto st = rt::get_run(*b.kernel->store, id);
      if (!st || st->state != rt::RunState::Completed) {
        fmt::print("round {}: run ended {}\n", r, st ? rt::enum_text(st->state) : "?");
        rc = 1;
      }
      fmt::print("round {}: cat {:.3f} s, kernel {:.3f} s\n", r, cat_s.back(), run_s.back());
    }
    if (!run_s.empty()) {
      const double best_run = *std::min_element(run_s.begin(), run_s.end());
      const double best_cat = *std::min_element(cat_s.begin(), cat_s.end());
      fmt::print("kernel: {:.0f} lines/s, {:.0f} events/s ({} events per run), {:.1f} MB/s\n", lines / best_run,
                 events / best_run, events, bytes / 1048576.0 / best_run);
      fmt::print("cat through a pipe: {:.1f} MB/s\n", bytes / 1048576.0 / best_cat);
      fmt::print("ratio kernel/cat: {:.1f}\n", best_run / best_cat);
      std::vector<double> ratios;
      for (size_t i = 0; i < run_s.size(); ++i) ratios.push_back(run_s[i] / cat_s[i]);
      const Spread rs = spread(ratios);
      fmt::print("kernel vs cat, seconds: per-round ratio min/median/max {:.1f}/{:.1f}/{:.1f} over {} rounds\n",
                 rs.min, rs.median, rs.max, ratios.size());
    }

    // Event rate: a stream whose every line is an event, through a real run, against the
    // store's one-per-transaction append and a raw SQLite loop committing batches of the
    // kernel's size, both on the rows the run stored, in the same round.
    const fs::path notices = dir / "notices.jsonl";
    const uint64_t notice_lines = write_notice_stream(notices, kNoticeEvents);
    std::vector<std::string> notice_text;
    {
      std::ifstream in(notices);
      for (std::string l; std::getline(in, l);) notice_text.push_back(l);
    }
    std::vector<double> vs_batched, vs_single, stream_vs_batched, start_ms, beside_vs_batched;
    const auto events_until = Clock::now() + kRunBound;
    double best_kernel = 0, best_single = 0, best_batched = 0;
    for (int r = 0; r < rounds && Clock::now() < events_until; ++r) {
      const auto t0 = Clock::now();
      const int64_t dispatched_ms = rt::now_epoch_ms();
      const std::string id = b.dispatch(fmt::format("notices-{}", r), "exec cat \"$0\"", notices);
      if (!b.wait_end(id, events_until)) {
        fmt::print("event round {}: the run did not end in time\n", r);
        rc = 1;
        break;
      }
      const double kernel_s = std::chrono::duration<double>(Clock::now() - t0).count();
      auto stored = rt::read_events(*b.kernel->store, "run:" + id, 0, -1);
      if (!stored || stored->size() < notice_lines) {
        fmt::print("event round {}: {} events stored, {} expected at least\n", r, stored ? stored->size() : 0,
                   notice_lines);
        rc = 1;
        break;
      }
      const double kernel_rate = stored->size() / kernel_s;
      const auto all = anchor_events(*stored, stored->size());
      const auto some = anchor_events(*stored, kSingleAnchorEvents);
      double single = 0, batched = 0, beside = 0;
      const auto run_beside = [&] {
        beside = raw_beside_parsing(dir / "anchor-beside", all, notice_text, rt::kEventBatchMax, kQueueDepth);
      };
      if (r % 2 == 0) {
        single = store_one_per_transaction(dir / "anchor-single", some);
        batched = raw_batched(dir / "anchor-batched", all, rt::kEventBatchMax);
        run_beside();
      } else {
        run_beside();
        batched = raw_batched(dir / "anchor-batched", all, rt::kEventBatchMax);
        single = store_one_per_transaction(dir / "anchor-single", some);
      }
      beside_vs_batched.push_back(beside / batched);
      vs_batched.push_back(kernel_rate / batched);
      vs_single.push_back(kernel_rate / single);
      const Phases ph = run_phases(*stored, dispatched_ms);
      const double stream_rate = ph.tool_events / (ph.stream_ms / 1000);
      stream_vs_batched.push_back(stream_rate / batched);
      start_ms.push_back(ph.start_ms);
      best_kernel = std::max(best_kernel, kernel_rate);
      best_single = std::max(best_single, single);
      best_batched = std::max(best_batched, batched);
      fmt::print(
          "event round {}: kernel {:.0f} ev/s, store one per transaction {:.0f} ev/s, raw SQLite in batches of "
          "{} {:.0f} ev/s; kernel run {:.0f} ms = tool start {:.0f} ms + first event read to last commit {:.0f} ms "
          "({:.0f} ev/s) + the rest\n",
          r, kernel_rate, single, rt::kEventBatchMax, batched, kernel_s * 1000, ph.start_ms, ph.stream_ms,
          stream_rate);
    }
    fmt::print(
        "events ({} per run, every line one event): kernel best {:.0f} ev/s, one per transaction {:.0f}, raw "
        "batched {:.0f}\n",
        notice_lines, best_kernel, best_single, best_batched);
    // The target is judged on the whole run (dispatch to the run's end, the tool's start
    // included); the stream phase alone is shown beside it, with the start it leaves out.
    print_ratio("kernel vs raw SQLite batches, events/s (whole run)", vs_batched, 0.8);
    if (!start_ms.empty()) {
      const Spread stream = spread(stream_vs_batched), start = spread(start_ms), beside = spread(beside_vs_batched);
      fmt::print(
          "  beside it, not the target's figure: from the first event read to the last commit, per-round ratio "
          "min/median/max {:.2f}/{:.2f}/{:.2f}; left out, the tool's start (spawn through the job keeper to its "
          "first event) min/median/max {:.0f}/{:.0f}/{:.0f} ms\n",
          stream.min, stream.median, stream.max, start.min, start.median, start.max);
      fmt::print(
          "  beside it, the two-thread shape on this machine: the raw loop's rows committed by a second thread while "
          "the first parses the lines, per-round ratio to the lone raw loop min/median/max {:.2f}/{:.2f}/{:.2f}\n",
          beside.min, beside.median, beside.max);
    }
    print_ratio("kernel vs the store's one-per-transaction append, events/s", vs_single, 3.0);

    // Latency: a tool writes one line of 4096 characters (one event each) every 5 ms,
    // stamped with the monotonic clock; the page sink takes the stamp back out.
    std::mutex mu;
    std::vector<double> lat_us;
    auto rx = b.kernel->event_sender.subscribe();
    std::thread fwd([&] {
      dravik::forward_runtime_events(std::move(rx), [&](std::vector<json> batch) {
        const auto now = mono_ns();
        for (const json& args : batch) {
          const json& e = args[0];
          if (!e.is_object() || e["type"] != "output.delta") continue;
          const std::string& text = e["payload"]["text"].get_ref<const std::string&>();
          const auto at = text.find("T=");
          if (at == std::string::npos) continue;
          const int64_t sent = std::stoll(text.substr(at + 2, text.find(';', at) - at - 2));
          std::lock_guard lk(mu);
          lat_us.push_back((now - sent) / 1000.0);
        }
      });
    });
    const fs::path writer = dir / "writer.py";
    {
      std::ofstream w(writer);
      w << "import json,sys,time\n"
           "for i in range(400):\n"
           "    t='T=%d;' % time.monotonic_ns()\n"
           "    sys.stdout.write(json.dumps({'type':'stream_event','event':{'type':'content_block_delta','index':0,"
           "'delta':{'type':'text_delta','text':t+'y'*4096}}})+'\\n')\n"
           "    sys.stdout.flush()\n"
           "    time.sleep(0.005)\n"
           "print(json.dumps({'type':'result','subtype':'success','is_error':False}))\n";
    }
    const std::string id = b.dispatch("latency", "exec python3 \"$0\"", writer);
    if (!b.wait_end(id, Clock::now() + std::chrono::seconds(60))) rc = 1;
    // The forwarder ends once the kernel's sender is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    b.kernel.reset();
    fwd.join();
    std::lock_guard lk(mu);
    fmt::print("line to page sink: p50 {:.0f} us, p99 {:.0f} us ({} samples)\n", percentile(lat_us, 0.5),
               percentile(lat_us, 0.99), lat_us.size());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
