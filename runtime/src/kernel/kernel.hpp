// The agent kernel: its shared store, the map of live runs to their control channels,
// the broadcast of every event it appends, and the kernel's error type.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <nlohmann/json.hpp>

#include "common/typed_error.hpp"
#include "process/errors.hpp"
#include "process/spawn.hpp"
#include "store/store.hpp"

namespace dravik::rt {

// ------------------------------------------------------------------ errors

namespace kernel_error {
struct Store {
  StoreError error;
};
struct RunNotFound {
  std::string run_id;
};
struct Process {
  ProcessError error;
};
struct Io {
  std::string message;  // the system's text for the error
};
}  // namespace kernel_error

class KernelError
    : public TypedError<kernel_error::Store, kernel_error::RunNotFound, kernel_error::Process, kernel_error::Io> {
 public:
  using TypedError::TypedError;

  // "store: {}", "run {} 不存在", "进程层: {}", "io: {}".
  std::string display() const;
};

inline KernelError store_failure(StoreError e) { return kernel_error::Store{std::move(e)}; }
inline KernelError io_failure(std::string message) { return kernel_error::Io{std::move(message)}; }
inline KernelError io_failure(std::error_code ec) { return kernel_error::Io{ec.message()}; }

template <class T>
using KernelResult = std::expected<T, KernelError>;

// ------------------------------------------------------------------ control channel

namespace run_control {
struct Cancel {
  bool operator==(const Cancel&) const = default;
};
struct Respond {
  std::string approval_id;
  bool allow = false;
  std::optional<std::string> message;
  bool operator==(const Respond&) const = default;
};
}  // namespace run_control
using RunControl = std::variant<run_control::Cancel, run_control::Respond>;

inline constexpr size_t kControlCapacity = 32;

using ControlChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, RunControl)>;

// The sending end of a run's control channel. Copies share it; the channel closes when
// the last copy goes, which the run reads as a cancel.
class ControlSender {
 public:
  ControlSender() = default;
  explicit ControlSender(std::shared_ptr<ControlChannel> ch);
  // Waits for room; false when the run's receiver is gone.
  boost::asio::awaitable<bool> send(RunControl msg) const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct ControlPair {
  ControlSender sender;
  std::shared_ptr<ControlChannel> receiver;
};
ControlPair make_control_channel(const boost::asio::any_io_executor& ex, size_t capacity = kControlCapacity);

// ------------------------------------------------------------------ the kernel

struct RunMap {
  std::mutex mu;
  std::unordered_map<std::string, ControlSender> senders;

  void insert(const std::string& run_id, ControlSender s);
  void remove(const std::string& run_id);
  std::optional<ControlSender> find(const std::string& run_id);
  size_t size();
};

inline constexpr size_t kEventBroadcastCapacity = 256;
// What the broadcast ring holds of event text at most: a listener that falls further
// behind learns how many events it missed.
inline constexpr size_t kEventBroadcastBytes = 16 * 1024 * 1024;

// Every duration of a run, with the production values as defaults.
struct KernelTimings {
  std::chrono::milliseconds idle_timeout{600'000};  // a run without a line or a control message
  std::chrono::milliseconds kill_wait{5'000};       // bound of each kill of a run's tool
  // How long a run that lost its tool waits for the tool's last stderr lines.
  std::chrono::milliseconds stderr_settle{2'000};
  process::ProcessTimings process;
};

// Where the kernel's work runs: the asynchronous workers (run tasks) and the pool for
// blocking work (starting tools, spill files).
struct KernelEnv {
  boost::asio::any_io_executor io;
  boost::asio::any_io_executor blocking;
  KernelTimings timings;
  // Tests: sees each run's stdout reader as it is made, to check it ends with its run.
  std::function<void(std::weak_ptr<const void>)> watch_stdout_reader;
  // Tests: runs on a run's loop after it has looked for a failed batch and before it
  // queues its next one, to let a failure land in between.
  std::function<void()> before_batch_queued;
};

struct Kernel {
  StoreHandle store;
  std::shared_ptr<RunMap> runs;
  EventSender event_sender;
  std::shared_ptr<const KernelEnv> env;
};

Kernel new_kernel(StoreHandle store, KernelEnv env);

// Records a cancel receipt and, unless it is a repeat, asks the live run to stop.
boost::asio::awaitable<KernelResult<CommandReceipt>> cancel_run(const Kernel& k, std::string command_id,
                                                                std::string run_id);
// Records a respond receipt and, unless it is a repeat, hands the answer to the live run.
boost::asio::awaitable<KernelResult<CommandReceipt>> respond_approval(const Kernel& k, std::string command_id,
                                                                      std::string run_id, std::string approval_id,
                                                                      bool allow, std::optional<std::string> message);

// The run record as the state route answers it (absent members left out, keys sorted).
nlohmann::json run_to_json(const RunRecord& r);

}  // namespace dravik::rt
