// Restarting the application: the same executable with the same arguments, started once
// this instance has ended its engine and let go of its single-instance lock.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace dravik::update {

// Starts the executable this process runs (by its path; /proc/self/exe when that file is
// gone or cannot be started) with these arguments, as a new process of its own.
std::expected<void, std::string> start_same_executable(const std::vector<std::string>& args);

}  // namespace dravik::update
