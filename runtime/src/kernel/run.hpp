// One agent run from its task's start to its end state: the tool started contained, its
// stdout turned into events, control messages answered, the end recorded; and the run
// task that awaits it and cleans up after an error.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kernel/dispatch_args.hpp"
#include "kernel/kernel.hpp"

namespace dravik::rt {

inline constexpr size_t kDeltaBudget = 4096;
// Longest stdout line a run holds; the rest of a longer line is skipped with a warning.
inline constexpr size_t kMaxStdoutLine = 4 * 1024 * 1024;

struct RunInputs {
  std::string run_id;
  std::string stream_id;  // "run:" + run id
  DispatchArgs args;
  std::optional<std::string> lease_id;
  StoreHandle store;
  EventSender sender;
  std::shared_ptr<ControlChannel> control;
  std::shared_ptr<const KernelEnv> env;
};

// A tool's stdout cut into lines, at most `max_line` bytes of one line held: a longer
// line gives one `overlong` mark when it passes the bound, and the rest of it is dropped
// as it comes. A last piece without a line feed counts as a line at the end.
class LineSplitter {
 public:
  struct Line {
    std::string text;
    bool overlong = false;
  };
  explicit LineSplitter(size_t max_line = kMaxStdoutLine) : max_line_(max_line) {}
  void feed(std::string_view bytes);
  void finish();
  bool has_line() const { return !ready_.empty(); }
  Line next();
  // Bytes held: the ready lines and the line in progress.
  size_t held() const { return held_ + partial_.size(); }

 private:
  void end_line();
  size_t max_line_;
  std::string partial_;
  bool skipping_ = false;  // in the part of an overlong line past the bound
  std::deque<Line> ready_;
  size_t held_ = 0;
};

// Carries the run to its end state. Runs on one strand: the tool's pipes are served by
// tasks on the same executor. An error after the run reached "running" still ends it:
// a diagnostic names the cause, then the run's final state is recorded and published.
boost::asio::awaitable<KernelResult<void>> drive_run(RunInputs& in);

// drive_run, then the run's entry leaves the run map and its control channel closes (a
// send to an ended run fails at once); a run an error left unended is marked failed
// with a diagnostic and its final state event, its lease released, and the error goes
// to standard error.
boost::asio::awaitable<void> run_task(RunInputs in, std::shared_ptr<RunMap> runs);

// Starts run_task detached on a strand of its own.
void spawn_run_task(const boost::asio::any_io_executor& io, RunInputs in, std::shared_ptr<RunMap> runs);

// At kernel start: every run that a crash or a kill left queued, starting or running
// ends failed (lost process), with its final state event, and its lease is released.
void end_orphaned_runs(Store& store, EventSender& sender);

}  // namespace dravik::rt
