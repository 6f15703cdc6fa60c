/*
 * Answers the runtime routes, which take JSON arguments and give back JSON or a {name, message}
 * error. Dispatch checks the arguments, records a receipt, then writes session, hand-off, lease
 * and run row to the store before it starts the run task; a store error after the receipt goes
 * through undo_dispatch. Abort and approval answers go through the kernel to the live run, observe
 * and state read the store, and resolveCli needs no kernel. The receipt is what stops a repeated
 * command id, so it has to come before dispatch's other writes.
 */
#include "kernel/routes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/timestamp.hpp"
#include "common/uuid.hpp"
#include "common/blocking.hpp"
#include "kernel/dispatch_args.hpp"
#include "kernel/resolve_cli.hpp"
#include "kernel/run.hpp"

namespace dravik::rt {

namespace asio = boost::asio;
using nlohmann::json;

json route_error(std::string_view name, std::string_view message) {
  json o = json::object();
  o["message"] = message;
  o["name"] = name;
  return o;
}

namespace {

std::unexpected<json> fail(std::string_view name, std::string_view message) {
  return std::unexpected(route_error(name, message));
}
std::unexpected<json> kernel_fail(const KernelError& e) { return fail("KernelError", e.display()); }
std::unexpected<json> store_fail(const StoreError& e) { return kernel_fail(store_failure(e)); }

constexpr std::string_view kNotReady = "内核未初始化";
constexpr std::string_view kNotReadyDispatch = "内核未初始化（CLI-only 未启用？）";

// The argument object, or nothing for an empty list.
const json* arg_object(const json& args) {
  if (!args.is_array() || args.empty()) return nullptr;
  return &args.front();
}

// The number after the last "@" of a hand-off's dedup key; 0 when it does not read.
int64_t override_point(const std::optional<std::string>& key) {
  if (!key) return 0;
  std::string_view piece(*key);
  // For "a@b@42" the last "@" counts and 42 is returned; a key without "@" is read whole, so "17"
  // gives 17. Trailing text, as in "42x", or a number too large for int64_t gives 0.
  if (auto at = piece.rfind('@'); at != std::string_view::npos) piece.remove_prefix(at + 1);
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (ec != std::errc() || p != piece.data() + piece.size() || piece.empty()) return 0;
  return v;
}

// Publishes one of the dispatch's events as the next of the run's stream.
StoreResult<EventEnvelope> publish(const Kernel& k, const std::string& stream_id, std::optional<Causality> cause,
                                   EventPayload payload) {
  auto latest = latest_seq(*k.store, stream_id);
  // One past the stream's latest number: after 4 comes 5. The run task isn't started until
  // runtime_dispatch has done its publishing, so the two don't compete for a number.
  const int64_t seq = (latest ? *latest : 0) + 1;
  EventEnvelope env = new_event_envelope(stream_id, seq, std::move(cause), std::move(payload), now_timestamp());
  EventSender sender = k.event_sender;
  return publish_event(*k.store, sender, env);
}

// A dispatch that failed after its receipt was recorded takes the receipt back (a
// retry of the same command id then runs again), takes back the hand-off it built (so
// the retry builds and carries it), releases the lease it took and ends the run row it
// inserted: nothing claims a run that will never start.
void undo_dispatch(const Kernel& k, const std::string& command_id, const std::string& run_id,
                   const std::optional<std::string>& transfer_id, const std::optional<std::string>& lease_id,
                   bool run_inserted) {
  k.store->locked([&](sql::Connection& c) {
    // Matching the run id too keeps this to the receipt this dispatch wrote; a receipt of the same
    // command id that names another run stays.
    auto q = c.query("DELETE FROM receipts WHERE command_id = ?1 AND target_run_id = ?2");
    if (!q) return;
    q->bind(1, command_id).bind(2, run_id);
    (void)q->run();
    if (!transfer_id) return;
    // Still pending: no run carried it.
    auto t = c.query("DELETE FROM context_transfers WHERE transfer_id = ?1 AND delivery_state = 'pending'");
    if (!t) return;
    t->bind(1, *transfer_id);
    (void)t->run();
  });
  // The caller sets the lease id only after acquire_lease succeeded, and run_inserted only after
  // insert_run did, so steps that weren't reached aren't undone.
  if (lease_id) (void)release_lease(*k.store, *lease_id, run_id);
  if (run_inserted) (void)transition_run_state(*k.store, run_id, RunState::Failed);
}

// What would only fail once the tool is being started, refused at dispatch with its
// reason: a working folder that can't be entered, a prompt argument holding NUL.
std::optional<std::string> check_launch(const DispatchArgs& d) {
  auto unusable = [&](int err) { return fmt::format("cwd 不可用: {}: {}", d.cwd, std::strerror(err)); };
  // Comes first because the calls below take a C string, which ends at the first NUL: they would
  // check just the part of the path before it.
  if (d.cwd.find('\0') != std::string::npos) return unusable(EINVAL);
  struct stat st {};
  if (::stat(d.cwd.c_str(), &st) != 0) return unusable(errno);
  if (!S_ISDIR(st.st_mode)) return unusable(ENOTDIR);
  if (::access(d.cwd.c_str(), X_OK) != 0) return unusable(errno);
  // Kinds other than Claude get the prompt as a command-line argument, which can't hold a NUL.
  const DriverKind kind = driver_kind(d.driver);
  if (kind != DriverKind::Claude && d.prompt.find('\0') != std::string::npos)
    return fmt::format("prompt 含 NUL 字符，无法作为 {} 的参数", enum_text(kind));
  return std::nullopt;
}

}  // namespace

// Refusals come before the receipt is recorded, so a command id sent with bad arguments can be
// sent again. The call returns once the run is queued; the tool's work goes on in the run task.
RouteReply runtime_dispatch(const KernelPtr& kp, const json& args) {
  if (!kp) return fail("KernelNotReady", kNotReadyDispatch);
  const Kernel& k = *kp;
  auto parsed = read_dispatch_args(args);
  if (!parsed) return fail("InvalidArgs", parsed.error().message);
  DispatchArgs d = std::move(*parsed);
  if (auto bad = check_launch(d)) return fail("InvalidArgs", *bad);

  const std::string run_id = "run_" + uuid_v4();
  const std::string stream_id = "run:" + run_id;
  auto receipt = record_receipt(*k.store, d.command_id, CommandKind::Dispatch, run_id, std::string("queued"));
  if (!receipt) return store_fail(receipt.error());
  // A repeat gets its receipt back, and the run_id made above is dropped unused.
  if (receipt->status == ReceiptStatus::Duplicate) return receipt_to_json(*receipt);

  std::optional<std::string> transfer_id;
  std::optional<std::string> lease_id;
  bool run_inserted = false;
  // Captures by reference, so it undoes what has been done by the time it is called. Each of the
  // three variables above must be set right after its step succeeds and before the next step that
  // can fail.
  auto failed = [&](const StoreError& e) {
    undo_dispatch(k, d.command_id, run_id, transfer_id, lease_id, run_inserted);
    return store_fail(e);
  };

  // Harness session: the tool's own session is resumed while the configuration holds.
  const std::string digest = driver_config_digest(d.driver);
  // The stored native session id is used only when the digest matches and the arguments named
  // none; an id from the arguments wins. The digest is computed before the id goes into the
  // driver, so it can't depend on this step.
  auto found = get_session(*k.store, d.session_id);
  if (found && found->config_digest == digest && !d.resume_native_session_id && found->native_session_id)
    d.resume_native_session_id = found->native_session_id;
  if (d.resume_native_session_id) set_driver_resume_session_id(d.driver, d.resume_native_session_id);
  const std::string now = now_timestamp();
  HarnessSession s;
  s.session_id = d.session_id;
  s.thread_id = d.thread_id;
  s.instance_id = d.instance_id.value_or(std::string(driver_variant_name(d.driver)));
  s.config_digest = digest;
  s.branch_id = d.worktree_path;
  if (found) {
    s.native_session_id = found->native_session_id;
    s.native_storage_ref = found->native_storage_ref;
    s.context_override_point = found->context_override_point;
    s.created_at = found->created_at;
  } else {
    s.created_at = now;
  }
  s.state = "open";
  s.last_active_at = now;
  if (auto u = upsert_session(*k.store, s); !u) return failed(u.error());

  const Causality cause{d.command_id, run_id, 0};

  // Context hand-off from another session.
  if (d.handoff_from_session_id) {
    // A source session that can't be read is passed over: the dispatch goes on with the prompt
    // alone.
    if (auto source = get_session(*k.store, *d.handoff_from_session_id)) {
      const uint64_t budget = d.handoff_budget_chars == 0 ? kHandoffDefaultBudget : d.handoff_budget_chars;
      auto t = build_context_handoff(*k.store, *source, d.session_id, budget);
      if (!t) {
        // TransferDuplicate isn't a failure: the run starts with the prompt as given, without the
        // hand-off text.
        if (!t.error().is<store_error::TransferDuplicate>()) return failed(t.error());
      } else {
        d.prompt = fmt::format("{}\n\n{}", t->handoff_text, d.prompt);
        transfer_id = t->transfer_id;  // delivered with the run that carries it (below)
        (void)set_context_override_point(*k.store, d.session_id, override_point(t->dedup_key));
        auto p = publish(k, stream_id, cause, TransferDelivered{t->transfer_id, std::string("delivered")});
        if (!p) return failed(p.error());
      }
    }
  }

  // Worktree lease.
  if (d.worktree_path) {
    LeaseRecord l;
    l.lease_id = "lease_" + uuid_v4();
    l.task_id = d.thread_id;
    l.run_id = run_id;
    l.path = *d.worktree_path;
    l.isolation = "worktree";
    l.state = "active";
    l.created_at = now_timestamp();
    if (auto a = acquire_lease(*k.store, l); !a) return failed(a.error());
    // Set only now, so undo_dispatch doesn't try to release a lease this dispatch failed to get.
    lease_id = l.lease_id;
  }

  RunRecord r;
  r.run_id = run_id;
  r.thread_id = d.thread_id;
  r.session_id = d.session_id;
  r.generation = 1;
  r.attempt = 0;
  r.driver = driver_kind(d.driver);
  r.instance_id = d.instance_id;
  r.state = RunState::Queued;
  r.permission_mode = d.permission_mode;
  r.created_at = now_timestamp();
  if (auto ins = insert_run(*k.store, r); !ins) return failed(ins.error());
  run_inserted = true;

  if (lease_id) {
    (void)set_run_worktree_lease(*k.store, run_id, *lease_id);
    if (auto p = publish(k, stream_id, std::nullopt, LeaseChanged{*lease_id, std::string("active")}); !p)
      return failed(p.error());
  }
  if (auto p = publish(k, stream_id, cause, RunStateChanged{run_id, RunState::Queued, std::nullopt, std::nullopt}); !p)
    return failed(p.error());

  // Marked only here, after the last step that can call failed: undo_dispatch deletes the transfer
  // only while it is 'pending', so an earlier mark would leave it behind.
  if (transfer_id) (void)mark_transfer_delivered(*k.store, *transfer_id);
  auto [sender, receiver] = make_control_channel(k.env->io);
  // The sender is in the map before the task starts, so an abort that arrives right away finds the
  // run.
  k.runs->insert(run_id, std::move(sender));
  RunInputs in;
  in.run_id = run_id;
  in.stream_id = stream_id;
  in.args = std::move(d);
  in.lease_id = lease_id;
  in.store = k.store;
  in.sender = k.event_sender;
  in.control = std::move(receiver);
  in.env = k.env;
  spawn_run_task(k.env->io, std::move(in), k.runs);
  return receipt_to_json(*receipt);
}

// ------------------------------------------------------------------ the other routes

namespace {

// The kernel check and the argument object, common to abort, approvalResponse,
// observe and state.
std::expected<const json*, json> checked_object(const KernelPtr& k, const json& args) {
  if (!k) return fail("KernelNotReady", kNotReady);
  const json* a = arg_object(args);
  if (!a) return fail("InvalidArgs", "缺入参");
  return a;
}

// Declares a std::string named var, or ends the calling coroutine with InvalidArgs. It expands to
// several statements and uses co_return, so it fits neither an unbraced if nor a plain function
// such as runtime_observe.
#define DRAVIK_REQUIRE_STR(var, obj, key)                               \
  auto var##_r = require_str_arg(obj, key);                             \
  if (!var##_r) co_return fail("InvalidArgs", var##_r.error().message); \
  std::string var = std::move(*var##_r)

}  // namespace

// Takes its arguments by value: they then live in the coroutine's frame, and the pointer
// checked_object returns into args stays valid across co_await. A run that isn't live still gets a
// receipt.
asio::awaitable<RouteReply> runtime_abort(KernelPtr k, json args) {
  auto a = checked_object(k, args);
  if (!a) co_return std::unexpected(a.error());
  DRAVIK_REQUIRE_STR(command_id, **a, "commandId");
  DRAVIK_REQUIRE_STR(run_id, **a, "runId");
  auto receipt = co_await cancel_run(*k, command_id, run_id);
  if (!receipt) co_return kernel_fail(receipt.error());
  co_return receipt_to_json(*receipt);
}

asio::awaitable<RouteReply> runtime_approval_response(KernelPtr k, json args) {
  auto a = checked_object(k, args);
  if (!a) co_return std::unexpected(a.error());
  DRAVIK_REQUIRE_STR(command_id, **a, "commandId");
  DRAVIK_REQUIRE_STR(run_id, **a, "runId");
  DRAVIK_REQUIRE_STR(approval_id, **a, "approvalId");
  // Approval must be explicit: a missing "allow", or one that isn't a boolean, such as 1 or
  // "true", counts as a refusal.
  bool allow = false;
  if (auto it = (*a)->find("allow"); it != (*a)->end() && it->is_boolean()) allow = it->get<bool>();
  std::optional<std::string> message = opt_str_arg(**a, "message");
  auto receipt = co_await respond_approval(*k, command_id, run_id, approval_id, allow, message);
  if (!receipt) co_return kernel_fail(receipt.error());
  co_return receipt_to_json(*receipt);
}

#undef DRAVIK_REQUIRE_STR

RouteReply runtime_observe(const KernelPtr& k, const json& args) {
  auto a = checked_object(k, args);
  if (!a) return std::unexpected(a.error());
  auto run_id = require_str_arg(**a, "runId");
  if (!run_id) return fail("InvalidArgs", run_id.error().message);
  int64_t after = 0;
  if (auto it = (*a)->find("afterSeq"); it != (*a)->end()) {
    // Tested first because is_number_integer is true for unsigned numbers as well. A value above
    // int64_t's maximum leaves after at 0, as does anything that isn't an integer.
    if (it->is_number_unsigned()) {
      const uint64_t u = it->get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) after = static_cast<int64_t>(u);
    } else if (it->is_number_integer()) {
      after = it->get<int64_t>();
    }
  }
  // Without a usable limit 100 events are asked for, and 1000 is the ceiling: 5000 gives 1000, -1
  // or "20" gives 100, and 0 stays 0.
  int64_t limit = 100;
  if (auto it = (*a)->find("limit"); it != (*a)->end()) {
    if (it->is_number_unsigned()) limit = static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), 1000));
    else if (it->is_number_integer() && it->get<int64_t>() >= 0) limit = std::min<int64_t>(it->get<int64_t>(), 1000);
  }
  auto events = run_events_since(*k->store, *run_id, after, limit);
  if (!events) return store_fail(events.error());
  json out = json::array();
  for (const auto& e : *events) out.push_back(event_to_json(e));
  return out;
}

RouteReply runtime_state(const KernelPtr& k, const json& args) {
  auto a = checked_object(k, args);
  if (!a) return std::unexpected(a.error());
  auto run_id = require_str_arg(**a, "runId");
  if (!run_id) return fail("InvalidArgs", run_id.error().message);
  auto run = get_run(*k->store, *run_id);
  if (!run) return fail("KernelError", run.error().display());
  return run_to_json(*run);
}

asio::awaitable<RouteReply> runtime_resolve_cli(json args, asio::any_io_executor blocking) {
  const json* a = arg_object(args);
  std::optional<std::string> name;
  if (a) name = opt_str_arg(*a, "name");
  if (!name || !valid_cli_name(*name)) co_return fail("InvalidArgs", "缺/非法 name");
  using Out = std::expected<std::expected<CliResolution, ResolveError>, std::string>;
  // Runs on the blocking pool, since the lookup touches the file system. The coroutine's frame
  // holds name while it waits, so the reference stays valid. An exception becomes the outer error,
  // apart from the ResolveError inside.
  auto job = [&name]() -> Out {
    try {
      return resolve_cli(*name);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  Out r = co_await blocking_call<Out>(blocking, job);
  if (!r) co_return fail("ResolveError", fmt::format("解析任务失败: {}", r.error()));
  if (!*r) co_return fail("ResolveError", r->error().message);
  // A tool that wasn't found also ends here, as a successful reply with "ok": false; the two
  // errors above mean the lookup itself failed.
  co_return cli_resolution_to_json(**r);
}

// k may be null: the routes that need a kernel answer KernelNotReady themselves. Dispatch, observe
// and state do their store work on the calling thread, without suspending.
asio::awaitable<RouteReply> route_runtime(KernelPtr k, std::string op, json args, asio::any_io_executor blocking) {
  if (op == "dispatch") co_return runtime_dispatch(k, args);
  if (op == "abort") co_return co_await runtime_abort(std::move(k), std::move(args));
  if (op == "approvalResponse") co_return co_await runtime_approval_response(std::move(k), std::move(args));
  if (op == "observe") co_return runtime_observe(k, args);
  if (op == "state") co_return runtime_state(k, args);
  if (op == "resolveCli") co_return co_await runtime_resolve_cli(std::move(args), std::move(blocking));
  co_return fail("Error", fmt::format("unknown runtime channel: runtime:{}", op));
}

}  // namespace dravik::rt
