#include "kernel/kernel_host.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <thread>

#include "core/io_pool.hpp"

namespace dravik {

std::expected<KernelStart, std::string> start_cli_kernel(KernelSlot& slot, const std::filesystem::path& data_dir,
                                                         rt::KernelEnv env, RuntimeEventSink sink) {
  if (slot.get()) return KernelStart{false};
  auto store = rt::open_store(data_dir);
  if (!store) return std::unexpected(store.error());
  auto kernel = std::make_shared<const rt::Kernel>(rt::new_kernel(*store, std::move(env)));
  spawn_runtime_event_forwarder(kernel->event_sender.subscribe(), std::move(sink));
  if (!slot.set(std::move(kernel))) return std::unexpected(std::string("内核重复初始化"));
  return KernelStart{true};
}

namespace {

nlohmann::json event_args(const rt::EventEnvelope& e) {
  nlohmann::json j;
  try {
    j = rt::event_to_json(e);
    (void)j.dump();  // a text that is not UTF-8 cannot travel
  } catch (const std::exception&) {
    j = nullptr;
  }
  return nlohmann::json::array({std::move(j)});
}

}  // namespace

void forward_runtime_events(rt::BroadcastReceiver<rt::EventEnvelope> rx, const RuntimeEventSink& sink,
                            std::chrono::milliseconds interval) {
  using Status = rt::RecvResult<rt::EventEnvelope>::Status;
  using Clock = std::chrono::steady_clock;
  std::vector<nlohmann::json> batch;
  Clock::time_point last = Clock::now() - interval;
  for (;;) {
    // Waits for the next event, or until the batch in hand is due.
    const auto now = Clock::now();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(1));
    if (!batch.empty())
      wait = std::max(std::chrono::milliseconds(0),
                      std::chrono::duration_cast<std::chrono::milliseconds>(last + interval - now));
    auto r = wait.count() > 0 ? rx.recv_for(wait) : rx.try_recv();
    switch (r.status) {
      case Status::Value:
        batch.push_back(event_args(*r.value));
        break;
      case Status::Lagged: {
        nlohmann::json lag = nlohmann::json::object();
        lag["lagged"] = r.lagged;
        lag["type"] = "diagnostic";
        batch.push_back(nlohmann::json::array({std::move(lag)}));
        break;
      }
      case Status::Empty:
        break;
      case Status::Closed:
        if (!batch.empty()) sink(std::move(batch));
        return;
    }
    if (!batch.empty() && Clock::now() >= last + interval) {
      last = Clock::now();
      sink(std::exchange(batch, {}));
    }
  }
}

void spawn_runtime_event_forwarder(rt::BroadcastReceiver<rt::EventEnvelope> rx, RuntimeEventSink sink) {
  std::thread([rx = std::move(rx), sink = std::move(sink)]() mutable {
    forward_runtime_events(std::move(rx), sink);
  }).detach();
}

RuntimeChannelFn kernel_runtime_channel(std::shared_ptr<const KernelSlot> slot, asio::any_io_executor blocking) {
  return [slot = std::move(slot), blocking = std::move(blocking)](
             std::string op, nlohmann::json args) -> asio::awaitable<std::expected<nlohmann::json, nlohmann::json>> {
    const auto* kernel = slot->get();
    rt::KernelPtr k = kernel ? *kernel : nullptr;
    return rt::route_runtime(std::move(k), std::move(op), std::move(args), blocking);
  };
}

}  // namespace dravik
