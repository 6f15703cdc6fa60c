#include "kernel/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "adapters/claude.hpp"
#include "adapters/codex.hpp"
#include "adapters/drivers.hpp"
#include "adapters/gemini.hpp"
#include "common/timestamp.hpp"
#include "common/utf8.hpp"
#include "common/blocking.hpp"
#include "store/emit_event.hpp"
#include "output_bounds.hpp"
#include "process/async.hpp"

namespace dravik::rt {

namespace asio = boost::asio;
using boost::system::error_code;
using Descriptor = asio::posix::stream_descriptor;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------------ stdout lines

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    if (!skipping_) {
      if (partial_.size() + piece.size() > max_line_) {
        skipping_ = true;
        partial_.clear();
        partial_.shrink_to_fit();
        ready_.push_back(Line{std::string(), true});
      } else {
        partial_ += piece;
      }
    }
    if (lf == std::string_view::npos) return;
    bytes.remove_prefix(lf + 1);
    if (skipping_) skipping_ = false;
    else end_line();
  }
}

void LineSplitter::finish() {
  if (!skipping_ && !partial_.empty()) end_line();
  skipping_ = false;
}

void LineSplitter::end_line() {
  Line l{std::move(partial_), false};
  partial_.clear();
  held_ += l.text.size();
  ready_.push_back(std::move(l));
}

LineSplitter::Line LineSplitter::next() {
  Line l = std::move(ready_.front());
  ready_.pop_front();
  held_ -= l.text.size();
  return l;
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kPumpChunks = 16;
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

std::shared_ptr<Descriptor> adopt(const asio::any_io_executor& ex, process::unique_fd fd) {
  if (!fd) return nullptr;
  auto sd = std::make_shared<Descriptor>(ex);
  error_code ec;
  sd->assign(fd.get(), ec);
  if (ec) return nullptr;  // fd closes with its owner
  (void)fd.release();
  return sd;
}

// Drains stderr into the tail; `done` is cancelled once the stream has ended.
asio::awaitable<void> drain_stderr(std::shared_ptr<Descriptor> sd, std::shared_ptr<StderrTail> tail,
                                   std::shared_ptr<asio::steady_timer> done, std::shared_ptr<bool> ended) {
  co_await collect_stderr_tail(*sd, tail);
  *ended = true;
  done->cancel();
}

AgentLine parse_line(const DriverConfig& c, std::string_view line) {
  switch (driver_kind(c)) {
    case DriverKind::Codex:
      return parse_codex_line(line);
    case DriverKind::Gemini:
      return parse_gemini_line(line);
    default:
      return parse_claude_line(line);
  }
}

bool coin() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return (rng() & 1u) != 0;
}

bool fd_readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The tool's stdout as the read loop takes it: read without waiting while bytes are
// there, cut into bounded lines. Owned by the run alone, so it ends with the run.
struct StdoutReader {
  std::shared_ptr<Descriptor> sd;
  LineSplitter lines;
  bool ended = false;
  bool drained = false;  // the last read found the pipe empty: only then may the run wait
  std::optional<std::error_code> error;
  std::vector<char> chunk = std::vector<char>(kReadChunk);

  // Reads until a line is ready, the pipe is empty, the stream has ended or a failed, or
  // a bounded amount was read (so a flood without line feeds still lets control
  // messages through between two calls).
  void pump() {
    for (int i = 0; i < kPumpChunks && !ended && !error && !lines.has_line(); ++i) {
      error_code ec;
      const size_t n = sd->read_some(asio::buffer(chunk), ec);
      if (n > 0) lines.feed(std::string_view(chunk.data(), n));
      drained = false;
      if (!ec) continue;
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        drained = true;
      } else if (ec == asio::error::interrupted) {
        continue;
      } else if (ec == asio::error::eof) {
        lines.finish();
        ended = true;
      } else {
        error = std::error_code(ec.value(), std::system_category());
      }
      return;
    }
  }
  bool ready() const { return lines.has_line() || ended || error; }
};

// How the read loop ended: the outcome, and the error that cut the run short, if any.
struct LoopEnd {
  RunOutcome outcome;
  std::optional<KernelError> cause;
};

LoopEnd failed_with(KernelError e) {
  return LoopEnd{RunOutcome{RunState::Failed, CompletionKind::Unknown, ExitKind::Unknown}, std::move(e)};
}

// The run's batches on their way to the store: a task on the blocking pool stores them one
// after the other, in order, and broadcasts each once its transaction has committed,
// while the read loop reads on. A full queue (kQueuedBatches batches, or kQueuedBytes of
// events) holds the loop back until it is half empty, so a slow store doesn't pile events
// up. The queue is deep so that a flood, which the loop parses faster than the store
// commits it, holds the loop back rarely: each wait and wake beside the commits slows
// them (with 4 batches the loop waited every two or three batches, and a flood was
// stored about 12% slower). A loop held back looks for room again every kRoomRecheck on
// its own timer instead of being woken by the task: a thread the committing thread wakes
// tends to be placed on its CPU, and work there delays the wake-up after each commit's
// sync (a flood was stored about 6% slower that way). Half a queue is many commits, so
// the recheck costs the loop no time. After a failure nothing more is stored. A loop
// waiting for the queue to empty is woken: `wake` lives on the run's executor and is
// cancelled there once the queue is empty and the task done, or a batch failed.
enum class CommitWait { Room, Empty };
constexpr auto kRoomRecheck = std::chrono::milliseconds(1);

struct CommitQueue {
  static constexpr size_t kQueuedBatches = 32;
  static constexpr size_t kQueuedBytes = 8 * 1024 * 1024;

  CommitQueue(const asio::any_io_executor& ex, StoreHandle s, EventSender tx)
      : run_ex(ex), store(std::move(s)), sender(std::move(tx)), wake(ex, asio::steady_timer::time_point::max()) {}

  const asio::any_io_executor run_ex;
  const StoreHandle store;
  EventSender sender;
  asio::steady_timer wake;

  std::mutex mu;
  std::deque<std::vector<PreparedEvent>> batches;  // the front one is being stored
  std::deque<size_t> batch_bytes;                  // event_bytes of each
  size_t bytes = 0;
  std::vector<std::vector<PreparedEvent>> spent;  // stored, left for the loop to free
  bool storing = false;                            // a task of the pool is at work
  bool loop_waits = false;  // for the queue to empty
  std::optional<StoreError> failed;
  int64_t failed_first_seq = 0;

  // Under `mu`.
  bool full() const { return batches.size() >= kQueuedBatches || bytes >= kQueuedBytes; }
  bool half_empty() const { return batches.size() <= kQueuedBatches / 2 && bytes <= kQueuedBytes / 2; }
  void pop() {
    bytes -= batch_bytes.front();
    batch_bytes.pop_front();
    batches.pop_front();
  }

  // Under `mu`.
  bool waited_for(CommitWait until) const {
    return failed || (until == CommitWait::Empty ? batches.empty() && !storing : half_empty());
  }
  // Under `mu`: wakes the loop if it waits and what it waits for has come about.
  void wake_loop(const std::shared_ptr<CommitQueue>& self) {
    if (!loop_waits || !waited_for(CommitWait::Empty)) return;
    loop_waits = false;
    asio::post(run_ex, [self] { self->wake.cancel(); });
  }
};

// The pool's task: stores the queued batches until none is left.
void store_queued(const std::shared_ptr<CommitQueue>& q) {
  for (;;) {
    std::vector<PreparedEvent>* batch = nullptr;
    {
      std::lock_guard lk(q->mu);
      if (q->batches.empty() || q->failed) {
        q->storing = false;
        q->wake_loop(q);
        return;
      }
      batch = &q->batches.front();  // a deque's elements stay put while others are added
    }
    auto r = append_prepared(*q->store, *batch);
    if (r) broadcast_batch(q->sender, *batch);
    std::lock_guard lk(q->mu);
    if (!r) {
      q->failed = std::move(r.error());
      q->failed_first_seq = batch->front().env.seq;
      q->batches.clear();
      q->batch_bytes.clear();
      q->bytes = 0;
    } else {
      // Freed by the loop, which made it: this task only stores.
      q->spent.push_back(std::move(q->batches.front()));
      q->pop();
    }
    q->wake_loop(q);
  }
}

// Everything one run holds from its start to its end.
struct Run {
  explicit Run(RunInputs& i)
      : in(i),
        timings(i.env->timings),
        ctx{i.store, i.sender, i.stream_id, SeqCounter(1)},
        driver(i.args.driver),
        is_claude(driver_kind(i.args.driver) == DriverKind::Claude) {}

  RunInputs& in;
  const KernelTimings& timings;
  EventContext ctx;
  const DriverConfig& driver;
  const bool is_claude;

  std::optional<process::AgentProcess> proc;
  std::shared_ptr<Descriptor> stdin_sd;
  std::shared_ptr<StdoutReader> out;
  std::optional<Descriptor> exit_watch;  // readable once the tool itself has exited
  std::shared_ptr<StderrTail> tail = std::make_shared<StderrTail>();
  std::shared_ptr<asio::steady_timer> stderr_done;
  std::shared_ptr<bool> stderr_ended = std::make_shared<bool>(true);

  std::optional<OutputBounds> bounds;
  std::string pending_delta;
  size_t pending_chars = 0;
  std::optional<std::string> native_session;
  std::optional<std::string> pending_approval;
  bool tool_exited = false;
  std::shared_ptr<CommitQueue> commits;  // made by the read loop

  ~Run() { close(); }
  void close() {
    error_code ec;
    if (stdin_sd) stdin_sd->close(ec);
    if (out && out->sd) out->sd->close(ec);
    if (exit_watch) exit_watch->close(ec);
  }

  KernelResult<void> emit(EventPayload p) {
    auto r = emit_event(ctx, std::nullopt, std::move(p));
    if (!r) return std::unexpected(store_failure(r.error()));
    return {};
  }
  // The run's row and the event that tells of the change, in one transaction.
  KernelResult<void> change_state(const RunChange& change) {
    RunStateChanged e{in.run_id, change.to, std::nullopt, std::nullopt};
    if (change.end) {
      e.completion_kind = change.end->completion;
      e.exit_kind = change.end->exit;
    }
    if (auto r = emit_run_change(ctx, in.run_id, change, std::move(e)); !r)
      return std::unexpected(store_failure(r.error()));
    return {};
  }
  KernelResult<void> flush_delta(bool all) {
    if (pending_delta.empty() || (!all && pending_chars < kDeltaBudget)) return {};
    std::string text = std::move(pending_delta);
    pending_delta.clear();
    pending_chars = 0;
    return emit(OutputDelta{in.run_id, std::nullopt, std::move(text), static_cast<int64_t>(kDeltaBudget)});
  }
  KernelResult<void> add_delta(const std::string& text) {
    pending_delta += text;
    pending_chars += code_point_count(text);
    return flush_delta(false);
  }
  asio::awaitable<void> kill_tool() {
    if (proc) (void)co_await process::async_kill_and_wait(*proc, timings.kill_wait);
  }
};

// ---- storing the read loop's events while it reads on.

// Waits until the queue has room again (Room: when it is full, until it is half empty) or
// until it is empty and its task done (Empty). After a failure the events from the failed
// batch on are dropped, their seqs handed back, and the store's error returned.
asio::awaitable<KernelResult<void>> wait_for_commits(Run& run, CommitWait until) {
  if (!run.commits) co_return KernelResult<void>{};
  CommitQueue& q = *run.commits;
  std::optional<asio::steady_timer> recheck;
  for (;;) {
    std::vector<std::vector<PreparedEvent>> spent;  // freed outside the lock
    {
      std::lock_guard lk(q.mu);
      spent.swap(q.spent);
      if (q.failed) {
        StoreError e = std::move(*q.failed);
        q.failed.reset();
        batch_failed(run.ctx, q.failed_first_seq);
        co_return std::unexpected(store_failure(std::move(e)));
      }
      if (q.waited_for(until)) co_return KernelResult<void>{};
      q.loop_waits = until == CommitWait::Empty;
    }
    if (until == CommitWait::Room) {
      if (!recheck) recheck.emplace(q.run_ex);
      recheck->expires_after(kRoomRecheck);
      auto [ec] = co_await recheck->async_wait(kTuple);
      (void)ec;
    } else {
      auto [ec] = co_await q.wake.async_wait(kTuple);
      (void)ec;
    }
  }
}

// Queues the first held batch for the pool's task, once there is room for it (an earlier
// batch's failure is returned instead).
asio::awaitable<KernelResult<void>> queue_batch(Run& run) {
  CommitQueue& q = *run.commits;
  bool wait;
  {
    // The stored batches are freed here too: a store that keeps up never holds the loop
    // back, and its spent batches would otherwise stay until the tool pauses.
    std::vector<std::vector<PreparedEvent>> spent;
    {
      std::lock_guard lk(q.mu);
      spent.swap(q.spent);
      wait = q.full() || q.failed;
    }
  }
  if (wait) {
    if (auto r = co_await wait_for_commits(run, CommitWait::Room); !r) co_return r;
  }
  if (run.in.env->before_batch_queued) run.in.env->before_batch_queued();
  std::vector<PreparedEvent> batch = take_batch(run.ctx);
  size_t bytes = 0;
  for (const auto& e : batch) bytes += event_bytes(e.env);
  bool start = false;
  bool failed = false;
  {
    std::lock_guard lk(q.mu);
    // A batch that failed since the look above takes this one with it: queued now, it
    // would be stored after the failure has been dealt with, out of sequence, or wait
    // in the queue with no task left to store it.
    failed = q.failed.has_value();
    if (!failed) {
      q.batches.push_back(std::move(batch));
      q.batch_bytes.push_back(bytes);
      q.bytes += bytes;
      start = !std::exchange(q.storing, true);
    }
  }
  if (failed) co_return co_await wait_for_commits(run, CommitWait::Room);
  if (start) asio::post(run.in.env->blocking, [q = run.commits] { store_queued(q); });
  co_return KernelResult<void>{};
}

// Stores everything held before the run waits or acts on a control message: the queued
// batches first, then the rest in place, each broadcast once committed.
asio::awaitable<KernelResult<void>> store_held(Run& run) {
  if (auto r = co_await wait_for_commits(run, CommitWait::Empty); !r) co_return r;
  if (auto r = flush_events(run.ctx); !r) co_return std::unexpected(store_failure(r.error()));
  co_return KernelResult<void>{};
}

// ---- start: "starting", the tool spawned, "running", its pipes taken.

// Spawns the tool. A spawn that fails ends the run here ("failed", with the reason as a
// diagnostic) and returns the process error.
asio::awaitable<KernelResult<void>> start_tool(Run& run) {
  RunInputs& in = run.in;
  auto latest = latest_seq(*in.store, in.stream_id);
  if (!latest) co_return std::unexpected(store_failure(latest.error()));
  run.ctx.seq.set(*latest + 1);

  if (auto r = run.change_state(RunChange{RunState::Starting, true, std::nullopt}); !r) co_return r;

  process::SpawnRequest req;
  req.executable = driver_executable(run.driver);
  req.cwd = in.args.cwd;
  for (const auto& [k, v] : driver_env_extra(run.driver)) req.env.emplace_back(k, v);
  std::optional<ProcessError> spawn_error;
  auto argv = driver_args(run.driver, in.args.prompt);
  if (!argv) spawn_error = ProcessError(process_error::Spawn{argv.error().display()});
  else req.args = std::move(*argv);

  if (!spawn_error) {
    auto spawn = [&req, &run]() { return process::spawn_agent(req, run.timings.process); };
    auto started = co_await blocking_call<ProcessResult<process::AgentProcess>>(in.env->blocking, spawn);
    if (started) run.proc.emplace(std::move(*started));
    else spawn_error = started.error();
  }
  if (spawn_error) {
    if (auto t = transition_run_state(*in.store, in.run_id, RunState::Failed); !t)
      co_return std::unexpected(store_failure(t.error()));
    KernelError err(kernel_error::Process{*spawn_error});
    if (auto r = run.emit(Diagnostic{err.display(), std::string("error")}); !r) co_return r;
    if (auto r = run.emit(RunStateChanged{in.run_id, RunState::Failed, std::nullopt, ExitKind::Unknown}); !r)
      co_return r;
    co_return std::unexpected(std::move(err));
  }
  co_return run.change_state(RunChange{RunState::Running, false, std::nullopt});
}

// Takes the tool's pipes and writes claude's first message. An error here is the run's
// cause of failure: the run is "running" and ends through the end step.
asio::awaitable<std::optional<KernelError>> open_pipes(Run& run) {
  auto ex = co_await asio::this_coro::executor;
  process::AgentProcess& proc = *run.proc;
  {
    process::unique_fd in_fd = proc.take_stdin();
    if (run.is_claude) run.stdin_sd = adopt(ex, std::move(in_fd));
    // codex and gemini take no stdin message: closed now (codex reads stdin until it closes)
  }
  run.out = std::make_shared<StdoutReader>();
  if (run.in.env->watch_stdout_reader) run.in.env->watch_stdout_reader(run.out);
  run.out->sd = adopt(ex, proc.take_stdout());
  if (!run.out->sd) co_return io_failure(std::string("stdout 缺失"));
  error_code ec;
  run.out->sd->non_blocking(true, ec);
  if (ec) co_return io_failure(std::error_code(ec.value(), std::system_category()));

  // The tool's own exit, apart from the end of its stdout (a descendant may hold that).
  if (proc.pidfd() >= 0) {
    const int dup = ::fcntl(proc.pidfd(), F_DUPFD_CLOEXEC, 3);
    if (dup >= 0) {
      run.exit_watch.emplace(ex);
      run.exit_watch->assign(dup, ec);
      if (ec) {
        ::close(dup);
        run.exit_watch.reset();
      }
    }
  }

  run.stderr_done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  if (auto err_sd = adopt(ex, proc.take_stderr())) {
    *run.stderr_ended = false;
    asio::co_spawn(ex, drain_stderr(err_sd, run.tail, run.stderr_done, run.stderr_ended), asio::detached);
  }

  run.bounds.emplace(new_output_bounds(run.in.args.cwd, run.in.run_id, run.in.env->blocking));

  if (run.is_claude) {
    if (!run.stdin_sd) co_return io_failure(std::string("stdin 缺失"));
    std::string first = claude_user_message(run.in.args.prompt);
    first += '\n';
    auto [wec, n] = co_await asio::async_write(*run.stdin_sd, asio::buffer(first), kTuple);
    if (wec) co_return io_failure(std::error_code(wec.value(), std::system_category()));
  }
  co_return std::nullopt;
}

// ---- read loop: stdout lines, control messages, the idle deadline and the tool's exit.

// Acts on one stdout line; an outcome once the line finished the turn.
asio::awaitable<KernelResult<std::optional<RunOutcome>>> handle_line(Run& run, LineSplitter::Line raw) {
  using Out = KernelResult<std::optional<RunOutcome>>;
  if (raw.overlong) {
    auto r = run.emit(Diagnostic{fmt::format("输出行超过 {} 字节，已跳过", kMaxStdoutLine), std::string("warn")});
    if (!r) co_return std::unexpected(r.error());
    co_return Out{};
  }
  if (!valid_utf8(raw.text)) co_return std::unexpected(io_failure(std::string(kInvalidUtf8)));
  std::string_view line = trim_unicode_space(raw.text);
  if (line.empty()) co_return Out{};
  AgentLine parsed = parse_line(run.driver, line);
  KernelResult<void> r;
  std::optional<RunOutcome> outcome;
  if (auto* d = std::get_if<agent_line::Delta>(&parsed)) {
    r = run.add_delta(d->text);
  } else if (auto* m = std::get_if<agent_line::Message>(&parsed)) {
    std::string copy = m->text;
    co_await spill_overflow(*run.bounds, run.ctx, std::move(copy));
    r = run.add_delta(m->text);
  } else if (auto* t = std::get_if<agent_line::Transcript>(&parsed)) {
    co_await spill_overflow(*run.bounds, run.ctx, std::move(t->text));
  } else if (auto* s = std::get_if<agent_line::NativeSession>(&parsed)) {
    if (!run.native_session) run.native_session = std::move(s->id);
  } else if (auto* n = std::get_if<agent_line::Notice>(&parsed)) {
    r = run.emit(Diagnostic{std::move(n->message), std::move(n->level)});
  } else if (auto* a = std::get_if<agent_line::ApprovalRequest>(&parsed)) {
    run.pending_approval = a->request_id;
    r = run.emit(ApprovalRequested{a->request_id, run.in.run_id, fmt::format("工具审批：{}", a->tool_name)});
  } else if (auto* f = std::get_if<agent_line::Finished>(&parsed)) {
    if (f->session_id) run.native_session = std::move(f->session_id);
    if (f->text) {
      // A failed turn's text is its reason: shown, not only kept.
      if (f->outcome.state == RunState::Failed && !f->text->empty())
        r = run.emit(Diagnostic{*f->text, std::string("error")});
      co_await spill_overflow(*run.bounds, run.ctx, std::move(*f->text));
    }
    outcome = f->outcome;
  }
  if (!r) co_return std::unexpected(r.error());
  co_return outcome;
}

// Acts on one control message; an outcome once it ended the run.
asio::awaitable<KernelResult<std::optional<RunOutcome>>> handle_control(Run& run, RunControl ctl) {
  using Out = KernelResult<std::optional<RunOutcome>>;
  if (std::holds_alternative<run_control::Cancel>(ctl)) {
    co_await run.kill_tool();
    co_return RunOutcome{RunState::Cancelled, CompletionKind::Unknown, ExitKind::Unknown};
  }
  auto& resp = std::get<run_control::Respond>(ctl);
  if (run.pending_approval && *run.pending_approval == resp.approval_id) {
    if (run.stdin_sd) {
      std::string answer = claude_control_response(resp.approval_id, resp.allow, resp.message);
      answer += '\n';
      auto [ec, n] = co_await asio::async_write(*run.stdin_sd, asio::buffer(answer), kTuple);
      if (ec) co_return std::unexpected(io_failure(std::error_code(ec.value(), std::system_category())));
    }
    run.pending_approval.reset();
  }
  co_return Out{};
}

// Each pass takes one ready item: a stdout line (or the stream's end) or a control
// message; when both are ready a coin decides. When nothing is ready it waits for stdout,
// the control channel, the tool's exit and the deadline together. The idle deadline
// starts again after every line and control message. Once the tool itself has exited,
// stdout is drained for the stderr settle time at most: a descendant that holds the
// pipe does not keep the run alive.
asio::awaitable<LoopEnd> read_loop(Run& run) {
  auto ex = co_await asio::this_coro::executor;
  StdoutReader& out = *run.out;
  ControlChannel& control = *run.in.control;
  std::optional<RunControl> ready_control;
  bool control_closed = false;
  asio::steady_timer timer(ex);
  Clock::time_point idle_deadline = Clock::now() + run.timings.idle_timeout;
  Clock::time_point exit_deadline = Clock::time_point::max();
  constexpr int kExitCheckLines = 64;
  int lines_since_exit_check = 0;

  auto note_exit = [&] {
    if (run.tool_exited) return;
    run.tool_exited = true;
    exit_deadline = Clock::now() + run.timings.stderr_settle;
    error_code ec;
    if (run.exit_watch) run.exit_watch->close(ec);
  };
  const LoopEnd lost{RunOutcome{RunState::Failed, CompletionKind::Unknown, ExitKind::LostProcess}, std::nullopt};
  // The events of the lines in hand are held and stored in one transaction (at most
  // kEventBatchMax, none waiting longer than kEventBatchAge), and reach the pages only once
  // stored. A due batch is queued for the blocking pool while the loop reads on; all that
  // is held is stored before the loop waits, before a control message, and when the run
  // ends.
  run.ctx.batching = true;
  run.ctx.store_when_full = false;
  run.commits = std::make_shared<CommitQueue>(ex, run.ctx.store, run.ctx.sender);

  for (;;) {
    // What is ready without waiting.
    if (!out.lines.has_line()) out.pump();
    if (!ready_control && !control_closed) {
      control.try_receive([&](error_code ec, RunControl msg) {
        if (ec) control_closed = true;
        else ready_control = std::move(msg);
      });
      if (!ready_control && !control_closed && !control.is_open()) control_closed = true;
    }
    // The tool's exit: looked at whenever no line is in hand, and every kExitCheckLines
    // lines while they flow (a system call a line would slow a flood down).
    if (!run.tool_exited && run.exit_watch && (!out.lines.has_line() || ++lines_since_exit_check >= kExitCheckLines)) {
      lines_since_exit_check = 0;
      if (fd_readable_now(run.exit_watch->native_handle())) note_exit();
    }
    if (run.tool_exited && Clock::now() >= exit_deadline) co_return lost;

    const bool out_ready = out.ready();
    const bool ctl_ready = ready_control || control_closed;
    if (!out_ready && !ctl_ready && !out.drained) continue;  // more bytes wait in the pipe
    if (!out_ready && !ctl_ready) {
      const Clock::time_point deadline = std::min(idle_deadline, exit_deadline);
      if (Clock::now() >= deadline) {
        if (run.tool_exited && deadline == exit_deadline) co_return lost;
        co_await run.kill_tool();
        co_return LoopEnd{RunOutcome{RunState::Failed, CompletionKind::Unknown, ExitKind::Timeout}, std::nullopt};
      }
      if (auto r = co_await store_held(run); !r) co_return failed_with(std::move(r.error()));
      timer.expires_at(deadline);
      using asio::experimental::make_parallel_group;
      using asio::experimental::wait_for_one;
      auto take = [&](error_code cec, RunControl msg) {
        if (!cec) ready_control = std::move(msg);
        else if (cec == asio::experimental::error::channel_closed) control_closed = true;
      };
      if (run.exit_watch && !run.tool_exited) {
        auto [order, oec, cec, msg, xec, tec] =
            co_await make_parallel_group(
                out.sd->async_wait(Descriptor::wait_read, asio::deferred), control.async_receive(asio::deferred),
                run.exit_watch->async_wait(Descriptor::wait_read, asio::deferred), timer.async_wait(asio::deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        take(cec, std::move(msg));
        if (!xec) note_exit();
      } else {
        auto [order, oec, cec, msg, tec] =
            co_await make_parallel_group(out.sd->async_wait(Descriptor::wait_read, asio::deferred),
                                         control.async_receive(asio::deferred), timer.async_wait(asio::deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        take(cec, std::move(msg));
      }
      continue;
    }

    if (out_ready && (!ctl_ready || coin())) {
      if (!out.lines.has_line()) {
        if (out.error) co_return failed_with(io_failure(*out.error));
        co_return lost;  // stdout ended before a finishing line
      }
      auto r = co_await handle_line(run, out.lines.next());
      if (!r) co_return failed_with(std::move(r.error()));
      if (*r) co_return LoopEnd{**r, std::nullopt};
      const auto now = Clock::now();
      idle_deadline = now + run.timings.idle_timeout;
      if (batch_due(run.ctx, now)) {
        if (auto q = co_await queue_batch(run); !q) co_return failed_with(std::move(q.error()));
      }
      continue;
    }

    if (!ready_control) {  // every sender is gone
      co_return LoopEnd{RunOutcome{RunState::Cancelled, CompletionKind::Unknown, ExitKind::Unknown}, std::nullopt};
    }
    if (auto s = co_await store_held(run); !s) co_return failed_with(std::move(s.error()));
    RunControl ctl = std::move(*ready_control);
    ready_control.reset();
    auto r = co_await handle_control(run, std::move(ctl));
    if (!r) co_return failed_with(std::move(r.error()));
    if (*r) co_return LoopEnd{**r, std::nullopt};
    idle_deadline = Clock::now() + run.timings.idle_timeout;
  }
}

// ---- end: pending output flushed, spill recorded, the tool stopped, the end written.

asio::awaitable<KernelResult<void>> end_run(Run& run, const LoopEnd& end) {
  RunInputs& in = run.in;
  // What the loop held is stored first: a run cut short by an error keeps its earlier lines.
  if (auto r = co_await store_held(run); !r) co_return r;
  run.ctx.batching = false;
  run.ctx.store_when_full = true;
  if (auto r = run.flush_delta(true); !r) co_return r;
  if (run.bounds) {
    OutputBounds& bounds = *run.bounds;
    report_spill_failure(bounds, run.ctx);
    const bool spilled = co_await finish_output(bounds);
    if (spilled) {
      const std::string artifact_id = in.run_id + "-spill";
      ArtifactRecord a;
      a.artifact_id = artifact_id;
      a.kind = "spill";
      a.path = bounds.spill_path.string();
      a.byte_size = static_cast<int64_t>(bounds.spilled);
      a.sha256 = "";
      a.run_id = in.run_id;
      a.mime_type = "text/plain";
      a.retention_class = "ephemeral";
      a.created_at = now_timestamp();
      (void)insert_artifact(*in.store, a);
      if (auto r = run.emit(OutputAppended{in.run_id, std::nullopt, artifact_id, std::string("spill")}); !r)
        co_return r;
    }
  }
  if (run.pending_approval) {
    std::string id = std::move(*run.pending_approval);
    run.pending_approval.reset();
    if (auto r = run.emit(ApprovalSettled{std::move(id), ApprovalState::Orphaned, std::nullopt}); !r) co_return r;
  }
  const RunOutcome& o = end.outcome;
  if (end.cause) {
    if (auto r = run.emit(Diagnostic{fmt::format("run failed: {}", end.cause->display()), std::string("error")}); !r)
      co_return r;
  }
  if (o.state != RunState::Completed) {
    // The tool is gone or going: let its last stderr lines arrive (bounded).
    if (o.exit != ExitKind::Clean && !*run.stderr_ended && run.stderr_done) {
      run.stderr_done->expires_after(run.timings.stderr_settle);
      auto [ec] = co_await run.stderr_done->async_wait(kTuple);
      (void)ec;
    }
    std::string text(trim_unicode_space(run.tail->text()));
    if (!text.empty()) {
      if (auto r = run.emit(Diagnostic{fmt::format("stderr tail: {}", text), std::string("error")}); !r) co_return r;
    }
  }
  co_await run.kill_tool();
  std::optional<int32_t> exit_code;
  if (run.proc && run.proc->exit_status() && run.proc->exit_status()->code) exit_code = *run.proc->exit_status()->code;
  if (auto r = run.change_state(RunChange{o.state, false, RunEnd{o.completion, o.exit, exit_code}}); !r) co_return r;
  if (run.native_session) {
    (void)set_session_native(*in.store, in.args.session_id, *run.native_session);
    if (auto r = run.emit(Diagnostic{fmt::format("native_session_id={}", *run.native_session), std::string("info")});
        !r)
      co_return r;
  }
  if (in.lease_id) {
    (void)release_lease(*in.store, *in.lease_id, in.run_id);
    if (auto r = run.emit(LeaseChanged{*in.lease_id, std::string("released")}); !r) co_return r;
  }
  run.close();
  co_return KernelResult<void>{};
}

// Closes a run's control channel from the receiving side: senders waiting for room are
// released, later sends fail at once.
void close_control(ControlChannel& ch) {
  // Pending senders first: once closed, the channel no longer completes them.
  while (ch.try_receive([](error_code, RunControl) {})) {
  }
  ch.cancel();
  ch.close();
}

// Publishes an event of the run's stream outside drive_run (its counter is gone).
void publish_late(Store& store, EventSender& sender, const std::string& stream_id, EventPayload payload) {
  auto latest = latest_seq(store, stream_id);
  EventEnvelope env =
      new_event_envelope(stream_id, (latest ? *latest : 0) + 1, std::nullopt, std::move(payload), now_timestamp());
  (void)publish_event(store, sender, env);
}

}  // namespace

asio::awaitable<KernelResult<void>> drive_run(RunInputs& in) {
  Run run(in);
  if (auto r = co_await start_tool(run); !r) co_return r;
  LoopEnd end;
  if (auto failed = co_await open_pipes(run)) end = failed_with(std::move(*failed));
  else end = co_await read_loop(run);
  if (auto r = co_await end_run(run, end); !r) co_return r;
  if (end.cause) co_return std::unexpected(std::move(*end.cause));
  co_return KernelResult<void>{};
}

asio::awaitable<void> run_task(RunInputs in, std::shared_ptr<RunMap> runs) {
  KernelResult<void> r = co_await drive_run(in);
  runs->remove(in.run_id);
  close_control(*in.control);
  if (!r) {
    std::string line = fmt::format("[kernel] run lifecycle failed: {}\n", r.error().display());
    std::fwrite(line.data(), 1, line.size(), stderr);
    // A run the error left unended ends here, visibly.
    auto before = transition_run_state(*in.store, in.run_id, RunState::Failed);
    if (before && !is_terminal(*before)) {
      (void)finish_run(*in.store, in.run_id, RunState::Failed, CompletionKind::Unknown, ExitKind::Unknown);
      publish_late(*in.store, in.sender, in.stream_id,
                   Diagnostic{fmt::format("run failed: {}", r.error().display()), std::string("error")});
      publish_late(*in.store, in.sender, in.stream_id,
                   RunStateChanged{in.run_id, RunState::Failed, CompletionKind::Unknown, ExitKind::Unknown});
    }
    if (in.lease_id) (void)release_lease(*in.store, *in.lease_id, in.run_id);
  }
}

void spawn_run_task(const asio::any_io_executor& io, RunInputs in, std::shared_ptr<RunMap> runs) {
  auto strand = asio::make_strand(io);
  asio::co_spawn(strand, run_task(std::move(in), std::move(runs)), asio::detached);
}

void end_orphaned_runs(Store& store, EventSender& sender) {
  auto runs = unended_runs(store);
  if (!runs) return;
  for (const RunRecord& r : *runs) {
    if (!transition_run_state(store, r.run_id, RunState::Failed)) continue;
    (void)finish_run(store, r.run_id, RunState::Failed, CompletionKind::Unknown, ExitKind::LostProcess);
    const std::string stream_id = "run:" + r.run_id;
    publish_late(store, sender, stream_id,
                 RunStateChanged{r.run_id, RunState::Failed, CompletionKind::Unknown, ExitKind::LostProcess});
    if (r.worktree_lease_id) {
      (void)release_lease(store, *r.worktree_lease_id, r.run_id);
      publish_late(store, sender, stream_id, LeaseChanged{*r.worktree_lease_id, std::string("released")});
    }
  }
}

}  // namespace dravik::rt
