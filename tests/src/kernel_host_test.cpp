// The forwarding of the kernel's events to the pages: every event as [event JSON], a lag
// as one diagnostic, an event that cannot be written as [null].
#include <gtest/gtest.h>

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

TEST(KernelHost, ForwarderReportsLagThenGoesOnWithTheOldestHeld) {
  auto [tx, rx0] = rt::broadcast_channel<rt::EventEnvelope>(rt::kEventBroadcastCapacity);
  auto rx = tx.subscribe();
  (void)rx0;
  for (int i = 1; i <= 300; ++i) tx.send(diag(i, "e" + std::to_string(i)));
  std::vector<json> got;
  {
    auto sender = std::move(tx);  // closed after the held values are read
  }
  forward_runtime_events(std::move(rx), [&](const json& args) { got.push_back(args); });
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
  forward_runtime_events(std::move(rx), [&](const json& args) { got.push_back(args); });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], json::array({nullptr}));
  EXPECT_EQ(got[1][0]["payload"]["message"], "fine");
}

}  // namespace
}  // namespace dravik
