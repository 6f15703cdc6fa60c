// The engine's tree after its job keeper is gone: every process the engine started
// carries a marker in its environment (inherited, also across setsid), so what a killed
// keeper could not end is still found and ended by the shell.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace dravik {

inline constexpr std::string_view kEngineTreeVariable = "DRAVIK_ENGINE_TREE";

// A marker value unique to one launch of this shell process.
std::string engine_tree_marker(uint64_t generation);

// Kills (SIGKILL through a pidfd) every process of this user whose environment holds
// DRAVIK_ENGINE_TREE=<marker>, looking again until a look finds none, for at most
// `bound`. Returns how many it killed.
size_t sweep_engine_tree(std::string_view marker, std::chrono::milliseconds bound);

}  // namespace dravik
