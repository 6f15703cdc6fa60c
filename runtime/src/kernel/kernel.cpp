/*
 * Builds the kernel and carries commands to live runs. A cancel or an approval answer first
 * becomes a receipt in the store, then a message through the sender that RunMap holds under the
 * run id, and the run reads it from the other end of its channel. RunMap guards its senders with
 * one mutex and lets go of them outside it, because dropping the last sender closes a channel. The
 * rest turns kernel errors into text and run records into JSON for the routes.
 */
#include "kernel/kernel.hpp"

#include "kernel/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace dravik::rt {

namespace asio = boost::asio;

std::string KernelError::display() const {
  namespace ke = kernel_error;
  return visit([](const ke::Store& e) { return fmt::format("store: {}", e.error.display()); },
               [](const ke::RunNotFound& e) { return fmt::format("run {} 不存在", e.run_id); },
               [](const ke::Process& e) { return fmt::format("进程层: {}", e.error.display()); },
               [](const ke::Io& e) { return fmt::format("io: {}", e.message); });
}

// ------------------------------------------------------------------ control channel

struct ControlSender::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  std::shared_ptr<ControlChannel> ch;
  ~State() {
    // close() wakes a receiver that is waiting on the channel, so a run whose senders are gone
    // doesn't wait for a message that can't come. A default State has no channel, hence the test.
    if (ch) ch->close();
  }
};

ControlSender::ControlSender(std::shared_ptr<ControlChannel> ch) : state_(std::make_shared<State>()) {
  state_->ch = std::move(ch);  // set in place: a copy of State would close the channel
}

asio::awaitable<bool> ControlSender::send(RunControl msg) const {
  // This copy keeps State alive while the send is suspended: if RunMap::remove drops the other
  // senders meanwhile, the channel isn't closed before the send completes.
  std::shared_ptr<State> st = state_;
  if (!st) co_return false;
  std::shared_ptr<ControlChannel> ch = st->ch;
  if (!ch->is_open()) co_return false;
  // as_tuple hands the error back as a value, so a channel closed during the wait gives false
  // instead of an exception.
  auto [ec] = co_await ch->async_send(boost::system::error_code{}, std::move(msg), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

ControlPair make_control_channel(const asio::any_io_executor& ex, size_t capacity) {
  auto ch = std::make_shared<ControlChannel>(ex, capacity);
  // The receiver gets the bare channel, not the State, so holding it doesn't count as a sender:
  // the channel still closes when the last ControlSender goes.
  return ControlPair{ControlSender(ch), ch};
}

// ------------------------------------------------------------------ run map

void RunMap::insert(const std::string& run_id, ControlSender s) {
  // Declared before the lock's scope so that a replaced sender for the same id is destroyed after
  // the mutex is released; its destructor may close a channel.
  ControlSender old;
  {
    std::lock_guard lk(mu);
    auto& slot = senders[run_id];
    old = std::move(slot);
    slot = std::move(s);
  }
}

void RunMap::remove(const std::string& run_id) {
  ControlSender gone;
  {
    std::lock_guard lk(mu);
    auto it = senders.find(run_id);
    if (it == senders.end()) return;
    gone = std::move(it->second);
    senders.erase(it);
  }
  // `gone` closes the channel (when it is the last sender) outside the lock.
}

std::optional<ControlSender> RunMap::find(const std::string& run_id) {
  std::lock_guard lk(mu);
  auto it = senders.find(run_id);
  if (it == senders.end()) return std::nullopt;
  // A copy, so the caller can send without the lock and the channel stays open for that long, even
  // if the run is removed from the map meanwhile.
  return it->second;
}

size_t RunMap::size() {
  std::lock_guard lk(mu);
  return senders.size();
}

// ------------------------------------------------------------------ kernel

Kernel new_kernel(StoreHandle store, KernelEnv env) {
  auto [tx, rx] = broadcast_channel<EventEnvelope>(kEventBroadcastCapacity, kEventBroadcastBytes, &event_bytes);
  (void)rx;  // dropped at once: until someone subscribes, events go to the store only
  Kernel k;
  k.store = std::move(store);
  k.runs = std::make_shared<RunMap>();
  k.event_sender = std::move(tx);
  k.env = std::make_shared<const KernelEnv>(std::move(env));
  // No run of this store is live before its kernel starts: what a crash or a kill left
  // "running" ends now, visibly.
  end_orphaned_runs(*k.store, k.event_sender);
  return k;
}

namespace {

asio::awaitable<KernelResult<CommandReceipt>> record_and_send(const Kernel& k, const std::string& command_id,
                                                              CommandKind kind, const std::string& run_id,
                                                              RunControl msg) {
  // The receipt comes before the message, so a command id the store reports as a duplicate returns
  // here without reaching the run a second time.
  auto receipt = record_receipt(*k.store, command_id, kind, run_id, std::nullopt);
  if (!receipt) co_return std::unexpected(store_failure(receipt.error()));
  if (receipt->status == ReceiptStatus::Duplicate) co_return std::move(*receipt);
  // No sender means the run isn't live. The caller still gets the receipt, which says that the
  // command was recorded, not that a run received it.
  std::optional<ControlSender> sender = k.runs->find(run_id);
  if (sender) {
    bool sent = co_await sender->send(std::move(msg));
    (void)sent;  // the run has ended: nothing to tell it
  }
  co_return std::move(*receipt);
}

}  // namespace

asio::awaitable<KernelResult<CommandReceipt>> cancel_run(const Kernel& k, std::string command_id, std::string run_id) {
  RunControl msg = run_control::Cancel{};
  co_return co_await record_and_send(k, command_id, CommandKind::Cancel, run_id, std::move(msg));
}

asio::awaitable<KernelResult<CommandReceipt>> respond_approval(const Kernel& k, std::string command_id,
                                                               std::string run_id, std::string approval_id, bool allow,
                                                               std::optional<std::string> message) {
  RunControl msg = run_control::Respond{std::move(approval_id), allow, std::move(message)};
  co_return co_await record_and_send(k, command_id, CommandKind::Respond, run_id, std::move(msg));
}

namespace {
void opt_member(nlohmann::json& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) json_str_member(o, key, *v);
}
}  // namespace

nlohmann::json run_to_json(const RunRecord& r) {
  nlohmann::json o = nlohmann::json::object();
  json_str_member(o, "runId", r.run_id);
  json_str_member(o, "threadId", r.thread_id);
  opt_member(o, "parentRunId", r.parent_run_id);
  json_str_member(o, "sessionId", r.session_id);
  json_int_member(o, "generation", r.generation);
  json_int_member(o, "attempt", r.attempt);
  driver_member(o, r.driver);
  opt_member(o, "instanceId", r.instance_id);
  run_state_member(o, r.state);
  if (r.completion_kind) completion_kind_member(o, *r.completion_kind);
  if (r.plan_version) json_int_member(o, "planVersion", *r.plan_version);
  opt_member(o, "permissionMode", r.permission_mode);
  opt_member(o, "worktreeLeaseId", r.worktree_lease_id);
  opt_member(o, "startedAt", r.started_at);
  opt_member(o, "endedAt", r.ended_at);
  if (r.exit) run_exit_to_json(o, r.exit);
  json_str_member(o, "createdAt", r.created_at);
  return o;
}

}  // namespace dravik::rt
