#include "kernel/kernel_host.hpp"

namespace dravik {

std::expected<KernelStart, std::string> start_cli_kernel(const std::filesystem::path& data_dir) {
  if (KERNEL.get()) return KernelStart{false};
  auto store = rt::open_store(data_dir);
  if (!store) return std::unexpected(store.error());
  auto kernel = std::make_shared<Kernel>(Kernel{*store});
  if (!KERNEL.set(std::move(kernel))) return std::unexpected(std::string("内核重复初始化"));
  return KernelStart{true};
}

}  // namespace dravik
