// A kernel on a real store, real asio workers and a real blocking pool, starting the
// fake agent CLIs of tests/fixtures/agents inside job keepers.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel/kernel.hpp"
#include "kernel/routes.hpp"
#include "process/spawn.hpp"
#include "store_fixture.hpp"

namespace dravik::rt::testing {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

inline std::string agent_path(const std::string& tool) {
  return std::string(DRAVIK_TEST_DIR) + "/fixtures/agents/" + tool;
}

// Reads the JSON lines a fake agent appended to its log.
inline std::vector<json> read_agent_log(const fs::path& p) {
  std::vector<json> out;
  // A log that doesn't exist yet reads as an empty list, while a half-written line makes the parse
  // throw.
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

template <class F>
bool wait_until(F&& cond, std::chrono::milliseconds bound = 60s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check, so a condition that came true during the final sleep still counts; a zero
  // bound gives exactly this one try.
  return cond();
}

class KernelTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    process::set_job_keeper_executable(PROCESS_KEEPER_HOST);
    // The work guard keeps these threads inside run() while no task is pending; without it they
    // could return before the first run starts.
    for (int i = 0; i < 3; ++i) workers_.emplace_back([this] { io_.run(); });
    make_kernel();
  }
  void TearDown() override {
    guard_.reset();
    // Runs still going are cancelled through their channels going away.
    kernel_.reset();
    // Dropping the guard isn't enough while runs are pending; stop() makes run() return, so the
    // joins below can finish.
    io_.stop();
    for (auto& t : workers_) t.join();
    blocking_.join();
  }

  // Called from SetUp rather than a constructor, so a subclass's override takes effect; values it
  // reads must be set before the kernel is built.
  virtual KernelTimings timings() {
    KernelTimings t;
    t.idle_timeout = 60s;
    return t;
  }
  void make_kernel() {
    kernel_ = std::make_shared<const Kernel>(
        new_kernel(store_, KernelEnv{io_.get_executor(), blocking_.get_executor(), timings()}));
  }

  json dispatch_args(const std::string& tool, const std::string& command_id, json extra = json::object()) {
    json a = {{"commandId", command_id},    {"threadId", "t1"}, {"sessionId", "s-" + command_id},
              {"prompt", "say hi"},         {"driver", tool},   {"executable", agent_path(tool)},
              {"cwd", dir_.path().string()}};
    // Replaces whole top-level keys without merging: an extra "executable" of "/bin/sh" displaces
    // the fake agent's path while "driver" stays as the tool.
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  RouteReply dispatch(const json& a) { return runtime_dispatch(kernel_, json::array({a})); }
  // Dispatches and returns the new run id.
  std::string start(const json& a) {
    auto r = dispatch(a);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().dump());
    // An ASSERT can't be used in a function returning a value, so a refused dispatch is recorded
    // and yields an empty id.
    if (!r) return {};
    EXPECT_EQ((*r)["status"], "accepted") << r->dump();
    return (*r)["targetRunId"].get<std::string>();
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    // The task runs on the workers while the calling thread blocks, so call this from the test
    // thread; get() rethrows what the task threw.
    auto fut = asio::co_spawn(io_, std::move(aw), asio::use_future);
    if (fut.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "task hung";
      std::abort();
    }
    return fut.get();
  }
  RouteReply route(const std::string& op, json args) {
    return run(route_runtime(kernel_, op, std::move(args), blocking_.get_executor()));
  }

  std::vector<EventEnvelope> events(const std::string& run_id) {
    // Seqs start at 1, so 0 reads from the first event; the 1000 limits how many come back.
    auto e = run_events_since(*store_, run_id, 0, 1000);
    EXPECT_TRUE(e.has_value());
    return e ? *e : std::vector<EventEnvelope>{};
  }
  std::vector<std::string> types(const std::string& run_id) {
    std::vector<std::string> out;
    for (auto& e : events(run_id)) out.push_back(e.type);
    return out;
  }
  bool has_event(const std::string& run_id, const std::string& type) {
    for (auto& e : events(run_id))
      if (e.type == type) return true;
    return false;
  }
  // Until the run has its end state and its task has let go of it.
  void wait_ended(const std::string& run_id) {
    ASSERT_TRUE(wait_until([&] {
      auto r = get_run(*store_, run_id);
      // A final state in the store isn't enough: the run must also have left the registry. A
      // failed read counts as not ended and is retried.
      return r && is_terminal(r->state) && !kernel_->runs->find(run_id);
    })) << "run did not end: "
        << run_id;
  }
  std::string row(const std::string& run_id, const std::string& cols) {
    // The columns are pasted in as SQL, so expressions work: "state, ended_at IS NOT NULL" can
    // give "failed"|1, with the quotes being part of the stored state.
    return cli(db_path(), "SELECT " + cols + " FROM runs WHERE run_id = '" + run_id + "'");
  }

  // Declared before the guard, which is built from it, and so destroyed after it and the kernel.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{asio::make_work_guard(io_)};
  std::vector<std::thread> workers_;
  asio::thread_pool blocking_{4};
  KernelPtr kernel_;
};

// Signal 0 only probes. An exited process not yet reaped still counts as alive; one we may not
// signal counts as gone.
inline bool pid_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace dravik::rt::testing
