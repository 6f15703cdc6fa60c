/*
 * Starts the agent kernel over its store and carries its events and requests between it and the
 * shell. A start subscribes the forwarder's thread to the kernel's events before the kernel is put
 * in the slot, so nothing done through the slot goes unheard. That thread gathers events into
 * batches for the sink until the channel closes or a stop is requested. Requests go the other way,
 * through a channel function that looks in the slot on each call.
 */
#include "kernel/kernel_host.hpp"

#include <utility>

#include "core/io_pool.hpp"

namespace dravik {

std::expected<KernelStart, std::string> start_cli_kernel(KernelSlot& slot, const std::filesystem::path& data_dir,
                                                         rt::KernelEnv env, RuntimeEventForwarder& forwarder,
                                                         RuntimeEventSink sink) {
  if (slot.get()) return KernelStart{false};
  auto store = rt::open_store(data_dir);
  if (!store) return std::unexpected(store.error());
  auto kernel = std::make_shared<const rt::Kernel>(rt::new_kernel(*store, std::move(env)));
  forwarder.start(kernel->event_sender.subscribe(), std::move(sink));
  // The slot was empty at the first check, but another start may have filled it since. The slot
  // takes one kernel only, so the later start gets an error.
  if (!slot.set(std::move(kernel))) return std::unexpected(std::string("内核重复初始化"));
  return KernelStart{true};
}

namespace {

// dump throws on text that is not UTF-8, so it is tried here, where the failure can be caught. The
// event then becomes [null] and keeps its place in the batch.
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
                            std::stop_token stop) {
  using Status = rt::RecvResult<rt::EventEnvelope>::Status;
  bool closed = false;
  while (!closed && !stop.stop_requested()) {
    // Waits for the next event, then takes every other one already in hand.
    std::vector<nlohmann::json> batch;
    // The first receive waits; the later ones only take what is queued, so three waiting events
    // make one batch of 3. A lag adds an entry and the loop goes on.
    for (auto r = rx.recv(stop);; r = rx.try_recv()) {
      if (r.status == Status::Value) {
        batch.push_back(event_args(*r.value));
      } else if (r.status == Status::Lagged) {
        nlohmann::json lag = nlohmann::json::object();
        lag["lagged"] = r.lagged;
        lag["type"] = "diagnostic";
        batch.push_back(nlohmann::json::array({std::move(lag)}));
      } else {
        closed = r.status == Status::Closed;
        break;
      }
    }
    if (!batch.empty()) sink(std::move(batch));
  }
}

void RuntimeEventForwarder::start(rt::BroadcastReceiver<rt::EventEnvelope> rx, RuntimeEventSink sink) {
  // The thread stays joinable until stop() joins it, even after its function has returned, so a
  // start before that is ignored.
  if (thread_.joinable()) return;
  thread_ = std::jthread([rx = std::move(rx), sink = std::move(sink)](std::stop_token stop) mutable {
    forward_runtime_events(std::move(rx), sink, stop);
  });
}

void RuntimeEventForwarder::stop() {
  if (!thread_.joinable()) return;
  // The stop request must come before the join: it is what ends a wait for events, and the join
  // would otherwise last until the channel closed.
  thread_.request_stop();
  thread_.join();
}

RuntimeChannelFn kernel_runtime_channel(std::shared_ptr<const KernelSlot> slot, asio::any_io_executor blocking) {
  return [slot = std::move(slot), blocking = std::move(blocking)](
             std::string op, nlohmann::json args) -> asio::awaitable<std::expected<nlohmann::json, nlohmann::json>> {
    // The slot is read on each call, so a channel built before the kernel starts works once it
    // has. Copying the pointer keeps the kernel alive for the call.
    const auto* kernel = slot->get();
    rt::KernelPtr k = kernel ? *kernel : nullptr;
    return rt::route_runtime(std::move(k), std::move(op), std::move(args), blocking);
  };
}

}  // namespace dravik
