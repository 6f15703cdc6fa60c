// The agent kernel's place in the shell: the slot of the kernel, its start in
// CLI-only mode, the runtime channels of ipc_invoke and the forwarding of the kernel's
// events to the pages.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bridge/bridge.hpp"
#include "core/sync.hpp"
#include "kernel/kernel.hpp"
#include "kernel/routes.hpp"

namespace dravik {

// Where main keeps the kernel once started: set once, a second kernel is dropped.
using KernelSlot = OnceSlot<std::shared_ptr<const rt::Kernel>>;

// Where the forwarder delivers: a batch of "runtime:event" argument arrays, each the
// one-element array of one event, in the order the events were published. It must not
// wait on the pages: the pages take the events at their own pace.
using RuntimeEventSink = std::function<void(std::vector<nlohmann::json> batch)>;

// Relays every event of the receiver to the sink as [event JSON] (null when the event
// cannot be written), and a lag as [{"lagged": n, "type": "diagnostic"}]. Each delivery
// carries every event in hand: one when they come one at a time, as many as the channel
// holds under a flood. Returns, after a last batch, when every sender is gone or `stop`
// is requested. Blocks: run it on a thread of its own.
void forward_runtime_events(rt::BroadcastReceiver<rt::EventEnvelope> rx, const RuntimeEventSink& sink,
                            std::stop_token stop = {});

// The thread that runs forward_runtime_events for the pages: started once, stopped and
// joined by stop() or when its owner goes.
class RuntimeEventForwarder {
 public:
  // A second start is ignored.
  void start(rt::BroadcastReceiver<rt::EventEnvelope> rx, RuntimeEventSink sink);
  void stop();

 private:
  std::jthread thread_;
};

// Opens runtime.sqlite in the data folder, migrates it, builds the kernel, starts the
// event forwarder into `sink` on `forwarder` and fills the slot. Nothing is done when the
// slot is already filled (first = false then). Errors: "runtime.sqlite 打开失败: {}",
// "内核重复初始化".
struct KernelStart {
  bool first = true;
};
std::expected<KernelStart, std::string> start_cli_kernel(KernelSlot& slot, const std::filesystem::path& data_dir,
                                                         rt::KernelEnv env, RuntimeEventForwarder& forwarder,
                                                         RuntimeEventSink sink);

// The bridge's hook for the runtime:* channels: the routes against the slot's kernel
// (none yet: not ready), with `blocking` for the tool look-up.
RuntimeChannelFn kernel_runtime_channel(std::shared_ptr<const KernelSlot> slot, boost::asio::any_io_executor blocking);

}  // namespace dravik
