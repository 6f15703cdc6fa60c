#include "kernel/run.hpp"

#include <deque>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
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
#include "kernel/blocking.hpp"
#include "kernel/emit_event.hpp"
#include "output_bounds.hpp"
#include "process/async.hpp"

namespace dravik::rt {

namespace asio = boost::asio;
using boost::system::error_code;
using Descriptor = asio::posix::stream_descriptor;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kLineChannelCapacity = 8;
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// Lines read from the tool's stdout, handed over a chunk at a time.
struct LineBatch {
  std::vector<std::string> lines;
  bool eof = false;
  std::error_code error;
};
using LineChannel = asio::experimental::concurrent_channel<void(error_code, LineBatch)>;

// Reads stdout to its end, cut into lines (no length limit). A last piece without a
// line feed counts as a line. Ends at the end of the stream, a read error, or when the
// run closes the descriptor or the channel.
asio::awaitable<void> read_stdout_lines(std::shared_ptr<Descriptor> sd, std::shared_ptr<LineChannel> ch) {
  std::string buf;
  size_t scan = 0;
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    auto [ec, n] = co_await sd->async_read_some(asio::buffer(chunk), kTuple);
    LineBatch batch;
    if (n > 0) {
      buf.append(chunk.data(), n);
      size_t start = 0;
      for (;;) {
        const size_t lf = buf.find('\n', scan);
        if (lf == std::string::npos) break;
        batch.lines.emplace_back(buf, start, lf - start);
        start = scan = lf + 1;
      }
      if (start > 0) {
        buf.erase(0, start);
        scan -= start;
      }
      scan = buf.size();
    }
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      if (ec == asio::error::eof) {
        if (!buf.empty()) batch.lines.push_back(std::move(buf));
        batch.eof = true;
      } else {
        batch.error = std::error_code(ec.value(), std::system_category());
      }
    }
    if (!batch.lines.empty() || batch.eof || batch.error) {
      auto [sec] = co_await ch->async_send(error_code{}, std::move(batch), kTuple);
      if (sec) co_return;
    }
    if (ec) co_return;
  }
}

// Drains stderr into the tail; `done` is cancelled once the stream has ended.
asio::awaitable<void> drain_stderr(std::shared_ptr<Descriptor> sd, std::shared_ptr<StderrTail> tail,
                                   std::shared_ptr<asio::steady_timer> done, std::shared_ptr<bool> ended) {
  co_await collect_stderr_tail(*sd, tail);
  *ended = true;
  done->cancel();
}

std::shared_ptr<Descriptor> adopt(const asio::any_io_executor& ex, process::unique_fd fd) {
  if (!fd) return nullptr;
  auto sd = std::make_shared<Descriptor>(ex);
  error_code ec;
  sd->assign(fd.get(), ec);
  if (ec) return nullptr;  // fd closes with its owner
  (void)fd.release();
  return sd;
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

// Everything the run holds while it runs; closing it on any way out stops the reader.
struct RunIo {
  std::shared_ptr<Descriptor> stdin_sd;
  std::shared_ptr<Descriptor> stdout_sd;
  std::shared_ptr<LineChannel> lines;
  ~RunIo() { close(); }
  void close() {
    error_code ec;
    if (stdin_sd) stdin_sd->close(ec);
    if (stdout_sd) stdout_sd->close(ec);
    if (lines) lines->close();
  }
};

bool coin() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return (rng() & 1u) != 0;
}

}  // namespace

asio::awaitable<KernelResult<void>> drive_run(RunInputs& in) {
  const KernelTimings& timings = in.env->timings;
  auto ex = co_await asio::this_coro::executor;

  // ---- start
  auto latest = latest_seq(*in.store, in.stream_id);
  if (!latest) co_return std::unexpected(store_failure(latest.error()));
  EventContext ctx{in.store, in.sender, in.stream_id, SeqCounter(*latest + 1)};
  auto emit = [&](EventPayload p) -> KernelResult<void> {
    auto r = emit_event(ctx, std::nullopt, std::move(p));
    if (!r) return std::unexpected(store_failure(r.error()));
    return {};
  };
  auto state_changed = [&](RunState s) -> KernelResult<void> {
    if (auto t = transition_run_state(*in.store, in.run_id, s); !t) return std::unexpected(store_failure(t.error()));
    return emit(RunStateChanged{in.run_id, s, std::nullopt, std::nullopt});
  };

  if (auto r = state_changed(RunState::Starting); !r) co_return r;

  const DriverConfig& driver = in.args.driver;
  const bool is_claude = driver_kind(driver) == DriverKind::Claude;
  process::SpawnRequest req;
  req.executable = driver_executable(driver);
  req.cwd = in.args.cwd;
  for (const auto& [k, v] : driver_env_extra(driver)) req.env.emplace_back(k, v);
  std::optional<ProcessError> spawn_error;
  auto argv = driver_args(driver, in.args.prompt);
  if (!argv) spawn_error = ProcessError(process_error::Spawn{argv.error().display()});
  else req.args = std::move(*argv);

  std::optional<process::AgentProcess> proc;
  if (!spawn_error) {
    auto spawn = [&req, &timings]() { return process::spawn_agent(req, timings.process); };
    auto started = co_await blocking_call<ProcessResult<process::AgentProcess>>(in.env->blocking, spawn);
    if (started) proc.emplace(std::move(*started));
    else spawn_error = started.error();
  }
  if (spawn_error) {
    if (auto t = transition_run_state(*in.store, in.run_id, RunState::Failed); !t)
      co_return std::unexpected(store_failure(t.error()));
    if (auto r = emit(RunStateChanged{in.run_id, RunState::Failed, std::nullopt, ExitKind::Unknown}); !r) co_return r;
    co_return std::unexpected(KernelError(kernel_error::Process{*spawn_error}));
  }

  if (auto r = state_changed(RunState::Running); !r) co_return r;

  RunIo io;
  {
    process::unique_fd in_fd = proc->take_stdin();
    if (is_claude) io.stdin_sd = adopt(ex, std::move(in_fd));
    // codex and gemini take no stdin message: closed now (codex reads stdin until it closes)
  }
  io.stdout_sd = adopt(ex, proc->take_stdout());
  if (!io.stdout_sd) co_return std::unexpected(io_failure(std::string("stdout 缺失")));
  io.lines = std::make_shared<LineChannel>(ex, kLineChannelCapacity);
  asio::co_spawn(ex, read_stdout_lines(io.stdout_sd, io.lines), asio::detached);

  auto tail = std::make_shared<StderrTail>();
  auto stderr_done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto stderr_ended = std::make_shared<bool>(true);
  if (auto err_sd = adopt(ex, proc->take_stderr())) {
    *stderr_ended = false;
    asio::co_spawn(ex, drain_stderr(err_sd, tail, stderr_done, stderr_ended), asio::detached);
  }

  if (is_claude) {
    if (!io.stdin_sd) co_return std::unexpected(io_failure(std::string("stdin 缺失")));
    std::string first = claude_user_message(in.args.prompt);
    first += '\n';
    auto [ec, n] = co_await asio::async_write(*io.stdin_sd, asio::buffer(first), kTuple);
    if (ec) co_return std::unexpected(io_failure(std::error_code(ec.value(), std::system_category())));
  }

  OutputBounds bounds = new_output_bounds(in.args.cwd, in.run_id, in.env->blocking);
  std::string pending_delta;
  size_t pending_chars = 0;
  std::optional<std::string> native_session;
  std::optional<std::string> pending_approval;
  std::optional<RunOutcome> outcome;

  auto flush_if_due = [&]() -> KernelResult<void> {
    if (pending_chars < kDeltaBudget) return {};
    std::string text = std::move(pending_delta);
    pending_delta.clear();
    pending_chars = 0;
    return emit(OutputDelta{in.run_id, std::nullopt, std::move(text), static_cast<int64_t>(kDeltaBudget)});
  };
  auto add_delta = [&](const std::string& text) -> KernelResult<void> {
    pending_delta += text;
    pending_chars += code_point_count(text);
    return flush_if_due();
  };

  // ---- read loop
  // The events of the lines in hand are held and stored in one transaction (at most
  // kEventBatchMax, none waiting longer than kEventBatchAge), and reach the pages only once
  // stored: before the loop waits, before a control message, and when it ends.
  ctx.batching = true;
  auto flush = [&]() -> KernelResult<void> {
    if (auto r = flush_events(ctx); !r) return std::unexpected(store_failure(r.error()));
    return {};
  };
  // An error ends the run; what its earlier lines gave is still stored.
  auto fail = [&](KernelError e) -> KernelResult<void> {
    (void)flush();
    return std::unexpected(std::move(e));
  };
  std::deque<std::string> ready_lines;
  bool stdout_ended = false;
  std::optional<std::error_code> stdout_error;
  std::optional<RunControl> ready_control;
  bool control_closed = false;
  asio::steady_timer idle(ex);

  while (!outcome) {
    auto take_control = [&]() {
      if (ready_control || control_closed) return;
      in.control->try_receive([&](error_code ec, RunControl msg) {
        if (ec) control_closed = true;
        else ready_control = std::move(msg);
      });
      if (!ready_control && !control_closed && !in.control->is_open()) control_closed = true;
    };
    auto take_lines = [&]() {
      if (!ready_lines.empty() || stdout_ended || stdout_error) return;
      io.lines->try_receive([&](error_code ec, LineBatch b) {
        if (ec) {
          stdout_ended = true;
          return;
        }
        for (auto& l : b.lines) ready_lines.push_back(std::move(l));
        if (b.eof) stdout_ended = true;
        if (b.error) stdout_error = b.error;
      });
    };
    take_lines();
    take_control();
    bool out_ready = !ready_lines.empty() || stdout_ended || stdout_error;
    bool ctl_ready = ready_control || control_closed;

    if (!out_ready && !ctl_ready) {
      if (auto r = flush(); !r) co_return r;
      idle.expires_after(timings.idle_timeout);
      auto [order, lec, batch, cec, msg, tec] =
          co_await asio::experimental::make_parallel_group(io.lines->async_receive(asio::deferred),
                                                           in.control->async_receive(asio::deferred),
                                                           idle.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (!lec) {
        for (auto& l : batch.lines) ready_lines.push_back(std::move(l));
        if (batch.eof) stdout_ended = true;
        if (batch.error) stdout_error = batch.error;
      } else if (order[0] == 0) {
        stdout_ended = true;  // the reader is gone
      }
      if (!cec) ready_control = std::move(msg);
      else if (order[0] == 1) control_closed = true;
      out_ready = !ready_lines.empty() || stdout_ended || stdout_error;
      ctl_ready = ready_control || control_closed;
      if (!out_ready && !ctl_ready) {
        if (order[0] == 2 && !tec) {
          (void)co_await process::async_kill_and_wait(*proc, timings.kill_wait);
          outcome = RunOutcome{RunState::Failed, CompletionKind::Unknown, ExitKind::Timeout};
        }
        continue;
      }
    }

    const bool take_stdout = out_ready && (!ctl_ready || coin());
    if (take_stdout) {
      if (ready_lines.empty()) {
        if (stdout_error) co_return fail(io_failure(*stdout_error));
        outcome = RunOutcome{RunState::Failed, CompletionKind::Unknown, ExitKind::LostProcess};
        break;
      }
      std::string raw = std::move(ready_lines.front());
      ready_lines.pop_front();
      if (!valid_utf8(raw)) co_return fail(io_failure(std::string(kInvalidUtf8)));
      std::string_view line = trim_unicode_space(raw);
      if (line.empty()) continue;
      AgentLine parsed = parse_line(driver, line);
      KernelResult<void> r;
      if (auto* d = std::get_if<agent_line::Delta>(&parsed)) {
        r = add_delta(d->text);
      } else if (auto* m = std::get_if<agent_line::Message>(&parsed)) {
        std::string copy = m->text;
        co_await spill_overflow(bounds, ctx, std::move(copy));
        r = add_delta(m->text);
      } else if (auto* t = std::get_if<agent_line::Transcript>(&parsed)) {
        std::string copy = std::move(t->text);
        co_await spill_overflow(bounds, ctx, std::move(copy));
      } else if (auto* s = std::get_if<agent_line::NativeSession>(&parsed)) {
        if (!native_session) native_session = std::move(s->id);
      } else if (auto* n = std::get_if<agent_line::Notice>(&parsed)) {
        r = emit(Diagnostic{std::move(n->message), std::move(n->level)});
      } else if (auto* a = std::get_if<agent_line::ApprovalRequest>(&parsed)) {
        pending_approval = a->request_id;
        r = emit(ApprovalRequested{a->request_id, in.run_id, fmt::format("工具审批：{}", a->tool_name)});
      } else if (auto* f = std::get_if<agent_line::Finished>(&parsed)) {
        if (f->session_id) native_session = std::move(f->session_id);
        if (f->text) {
          // A failed turn's text is its reason: shown, not only kept.
          if (f->outcome.state == RunState::Failed && !f->text->empty())
            r = emit(Diagnostic{*f->text, std::string("error")});
          std::string copy = std::move(*f->text);
          co_await spill_overflow(bounds, ctx, std::move(copy));
        }
        outcome = f->outcome;
      }
      if (!r) co_return std::unexpected(r.error());
      continue;
    }

    // a control message
    if (auto r = flush(); !r) co_return r;
    if (!ready_control) {
      outcome = RunOutcome{RunState::Cancelled, CompletionKind::Unknown, ExitKind::Unknown};
      break;
    }
    RunControl ctl = std::move(*ready_control);
    ready_control.reset();
    if (std::holds_alternative<run_control::Cancel>(ctl)) {
      (void)co_await process::async_kill_and_wait(*proc, timings.kill_wait);
      outcome = RunOutcome{RunState::Cancelled, CompletionKind::Unknown, ExitKind::Unknown};
      break;
    }
    auto& resp = std::get<run_control::Respond>(ctl);
    if (pending_approval && *pending_approval == resp.approval_id) {
      if (io.stdin_sd) {
        std::string answer = claude_control_response(resp.approval_id, resp.allow, resp.message);
        answer += '\n';
        auto [ec, n] = co_await asio::async_write(*io.stdin_sd, asio::buffer(answer), kTuple);
        if (ec) co_return std::unexpected(io_failure(std::error_code(ec.value(), std::system_category())));
      }
      pending_approval.reset();
    }
  }

  ctx.batching = false;
  if (auto r = flush(); !r) co_return r;

  // ---- end sequence
  if (!pending_delta.empty()) {
    std::string text = std::move(pending_delta);
    if (auto r = emit(OutputDelta{in.run_id, std::nullopt, std::move(text), static_cast<int64_t>(kDeltaBudget)}); !r)
      co_return r;
  }
  report_spill_failure(bounds, ctx);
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
    if (auto r = emit(OutputAppended{in.run_id, std::nullopt, artifact_id, std::string("spill")}); !r) co_return r;
  }
  if (pending_approval) {
    std::string id = std::move(*pending_approval);
    pending_approval.reset();
    if (auto r = emit(ApprovalSettled{std::move(id), ApprovalState::Orphaned, std::nullopt}); !r) co_return r;
  }
  const RunOutcome end = *outcome;
  if (end.state != RunState::Completed) {
    // The tool is gone or going: let its last stderr lines arrive (bounded).
    if (end.exit != ExitKind::Clean && !*stderr_ended) {
      stderr_done->expires_after(timings.stderr_settle);
      auto [ec] = co_await stderr_done->async_wait(kTuple);
      (void)ec;
    }
    std::string text(trim_unicode_space(tail->text()));
    if (!text.empty()) {
      if (auto r = emit(Diagnostic{fmt::format("stderr tail: {}", text), std::string("error")}); !r) co_return r;
    }
  }
  (void)co_await process::async_kill_and_wait(*proc, timings.kill_wait);
  if (auto t = transition_run_state(*in.store, in.run_id, end.state); !t)
    co_return std::unexpected(store_failure(t.error()));
  if (auto f = finish_run(*in.store, in.run_id, end.state, end.completion, end.exit); !f)
    co_return std::unexpected(store_failure(f.error()));
  if (auto r = emit(RunStateChanged{in.run_id, end.state, end.completion, end.exit}); !r) co_return r;
  if (native_session) {
    (void)set_session_native(*in.store, in.args.session_id, *native_session);
    if (auto r = emit(Diagnostic{fmt::format("native_session_id={}", *native_session), std::string("info")}); !r)
      co_return r;
  }
  if (in.lease_id) {
    (void)release_lease(*in.store, *in.lease_id, in.run_id);
    if (auto r = emit(LeaseChanged{*in.lease_id, std::string("released")}); !r) co_return r;
  }
  io.close();
  co_return KernelResult<void>{};
}

asio::awaitable<void> run_task(RunInputs in, std::shared_ptr<RunMap> runs) {
  KernelResult<void> r = co_await drive_run(in);
  runs->remove(in.run_id);
  if (!r) {
    std::string line = fmt::format("[kernel] run lifecycle failed: {}\n", r.error().display());
    std::fwrite(line.data(), 1, line.size(), stderr);
    (void)transition_run_state(*in.store, in.run_id, RunState::Failed);
    if (in.lease_id) (void)release_lease(*in.store, *in.lease_id, in.run_id);
  }
}

void spawn_run_task(const asio::any_io_executor& io, RunInputs in, std::shared_ptr<RunMap> runs) {
  auto strand = asio::make_strand(io);
  asio::co_spawn(strand, run_task(std::move(in), std::move(runs)), asio::detached);
}

}  // namespace dravik::rt
