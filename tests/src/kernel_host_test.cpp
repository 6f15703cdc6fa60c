// The forwarding of the kernel's events to the pages: every event as [event JSON], a lag
// as one diagnostic, an event that cannot be written as [null]; deliveries as the sink
// takes them; a thread with an owner.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kernel/kernel_host.hpp"

namespace dravik {
namespace {

using nlohmann::json;

rt::EventEnvelope diag(int64_t seq, std::string text) {
  return rt::new_event_envelope("run:r", seq, std::nullopt, rt::Diagnostic{std::move(text), std::string("info")},
                                "2025-01-01T00:00:00.000Z");
}

// A sink that keeps every delivered event, batches taken apart.
RuntimeEventSink flatten(std::vector<json>& got) {
  return [&got](std::vector<json> batch) {
    for (auto& a : batch) got.push_back(std::move(a));
  };
}

TEST(KernelHost, ForwarderReportsLagThenGoesOnWithTheOldestHeld) {
  auto [tx, rx0] = rt::broadcast_channel<rt::EventEnvelope>(rt::kEventBroadcastCapacity);
  auto rx = tx.subscribe();
  (void)rx0;
  for (int i = 1; i <= 300; ++i) tx.send(diag(i, "e" + std::to_string(i)));
  std::vector<json> got;
  {
    auto sender = std::move(tx);  // closed after the held values are read
  }
  forward_runtime_events(std::move(rx), flatten(got));
  ASSERT_EQ(got.size(), 257u);
  EXPECT_EQ(got[0].dump(), R"([{"lagged":44,"type":"diagnostic"}])");
  EXPECT_EQ(got[1][0]["seq"], 45);
  EXPECT_EQ(got[1][0]["payload"]["message"], "e45");
  EXPECT_EQ(got.back()[0]["seq"], 300);
}

TEST(KernelHost, EventThatCannotBeWrittenArrivesAsNull) {
  auto [tx, rx0] = rt::broadcast_channel<rt::EventEnvelope>(8);
  auto rx = tx.subscribe();
  (void)rx0;
  tx.send(diag(1, std::string("bad \xff text")));
  tx.send(diag(2, "fine"));
  std::vector<json> got;
  { auto sender = std::move(tx); }
  forward_runtime_events(std::move(rx), flatten(got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], json::array({nullptr}));
  EXPECT_EQ(got[1][0]["payload"]["message"], "fine");
}

// A lone event goes out at once; events published while the sink is busy (a page still
// taking the last batch) go out together in the next delivery, every one, in order.
TEST(KernelHost, ForwarderDeliversAtOnceAndGathersWhileTheSinkIsBusy) {
  auto [tx, rx] = rt::broadcast_channel<rt::EventEnvelope>(rt::kEventBroadcastCapacity);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<json>> batches;
  bool release = false;
  std::thread fwd([&, rx = std::move(rx)]() mutable {
    forward_runtime_events(std::move(rx), [&](std::vector<json> b) {
      std::unique_lock lk(mu);
      batches.push_back(std::move(b));
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    });
  });
  tx.send(diag(1, "e1"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return !batches.empty(); }));
  }
  const int total = 200;  // within the channel's capacity: nothing is lost while the sink waits
  for (int i = 2; i <= total; ++i) tx.send(diag(i, "e" + std::to_string(i)));
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  { auto sender = std::move(tx); }
  fwd.join();
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].size(), 1u);
  ASSERT_EQ(batches[1].size(), static_cast<size_t>(total - 1));
  for (int i = 0; i < total - 1; ++i) ASSERT_EQ(batches[1][i][0]["seq"], i + 2);
}

// The owner's stop ends the thread while the kernel (the sender) lives on; what came
// before was delivered.
TEST(KernelHost, ForwarderStopsWithItsOwner) {
  auto [tx, rx] = rt::broadcast_channel<rt::EventEnvelope>(8);
  std::mutex mu;
  std::vector<json> got;
  RuntimeEventForwarder fwd;
  fwd.start(std::move(rx), [&](std::vector<json> b) {
    std::lock_guard lk(mu);
    for (auto& a : b) got.push_back(std::move(a));
  });
  tx.send(diag(1, "before"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (!got.empty() || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fwd.stop();
  tx.send(diag(2, "after"));
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0]["payload"]["message"], "before");
}

}  // namespace
}  // namespace dravik
