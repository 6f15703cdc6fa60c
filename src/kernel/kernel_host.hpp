// The agent kernel's place in the shell: the process-wide slot KERNEL and its start in
// CLI-only mode. The kernel's operations come with the agent kernel; until then the
// kernel is its opened store and the runtime channels answer KernelNotReady.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "bridge/bridge_sync.hpp"
#include "store/store.hpp"

namespace dravik {

struct Kernel {
  rt::StoreHandle store;
};

// Set once; a second kernel is dropped.
inline OnceSlot<std::shared_ptr<Kernel>> KERNEL;

// Opens runtime.sqlite in the data folder, migrates it and fills KERNEL. Nothing is
// done when KERNEL is already filled (first = false then). Errors:
// "runtime.sqlite 打开失败: {}", "内核重复初始化".
struct KernelStart {
  bool first = true;
};
std::expected<KernelStart, std::string> start_cli_kernel(const std::filesystem::path& data_dir);

}  // namespace dravik
