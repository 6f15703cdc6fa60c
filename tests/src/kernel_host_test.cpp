// The forwarding of the kernel's events to the pages: every event as [event JSON], a lag
// as one diagnostic, an event that cannot be written as [null].
#include <gtest/gtest.h>

#include <chrono>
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

// Events published faster than the interval go out together: every event once, in
// order, in a handful of deliveries; the last batch leaves when the channel closes.
TEST(KernelHost, ForwarderDeliversInBatchesAtMostOncePerInterval) {
  auto [tx, rx] = rt::broadcast_channel<rt::EventEnvelope>(rt::kEventBroadcastCapacity);
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::vector<json>>> batches;
  std::thread fwd([&, rx = std::move(rx)]() mutable {
    forward_runtime_events(
        std::move(rx),
        [&](std::vector<json> b) { batches.emplace_back(std::chrono::steady_clock::now(), std::move(b)); },
        std::chrono::milliseconds(100));
  });
  const int total = 2000;
  for (int i = 1; i <= total; ++i) {
    tx.send(diag(i, "e" + std::to_string(i)));
    // A steady flow that no receiver can miss: one event every few microseconds.
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  { auto sender = std::move(tx); }
  fwd.join();
  std::vector<int64_t> seqs;
  for (auto& [at, b] : batches)
    for (auto& a : b) seqs.push_back(a[0]["seq"].get<int64_t>());
  ASSERT_EQ(seqs.size(), static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) ASSERT_EQ(seqs[i], i + 1);
  // About 800 ms of publishing: a few deliveries, not thousands; spaced by the interval.
  EXPECT_LE(batches.size(), 15u);
  for (size_t i = 1; i + 1 < batches.size(); ++i)
    EXPECT_GE(batches[i].first - batches[i - 1].first, std::chrono::milliseconds(95));
}

}  // namespace
}  // namespace dravik
