// Script evaluation in the page of a window: win.eval (one completion value) and
// win.evalAsync (an asynchronous wrapper whose outcome the page keeps in a registry
// that the shell polls).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace dravik::handlers {

// Keys of win.evalAsync ("__dravikEval{n}"): unique for the life of the process.
inline std::atomic<uint64_t> EVAL_SEQ{1};

std::string eval_key(uint64_t n);
std::string eval_wrapper_script(std::string_view key, std::string_view code, uint64_t n);
std::string eval_poll_script(std::string_view key);

}  // namespace dravik::handlers
