// Shared pieces of the runtime pack benchmarks: scratch folders, timing, shell commands
// (folders and child processes from tests/support).
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/support/support.hpp"

namespace packs_bench {

namespace fs = std::filesystem;

// A scratch folder of its own, removed afterwards.
struct Scratch : dravik::testsupport::TempDir {
  Scratch() : dravik::testsupport::TempDir("dravik-bench") {}
};

inline std::string quote(const fs::path& p) { return dravik::testsupport::shell_quote(p.string()); }

inline void sh(const std::string& cmd) {
  int r = std::system(cmd.c_str());
  if (!WIFEXITED(r) || WEXITSTATUS(r) != 0) throw std::runtime_error("command failed: " + cmd);
}

// Median wall time in seconds of `runs` calls, each after `prepare`.
inline double median_seconds(int runs, const std::function<void()>& prepare, const std::function<void()>& body) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    prepare();
    auto a = std::chrono::steady_clock::now();
    body();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

inline void report(const char* name, double ours, double anchor, const char* anchor_name, const char* target) {
  std::printf("%-22s ours %.4f s  %s %.4f s  ratio %.3f (target %s)\n", name, ours, anchor_name, anchor, ours / anchor,
              target);
}

}  // namespace packs_bench
