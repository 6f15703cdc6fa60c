// Shared pieces of the runtime pack benchmarks: scratch folders, timing, shell commands
// (folders and child processes from tests/support).
#pragma once

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/support/support.hpp"

extern char** environ;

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

// Wall time in seconds of one call.
inline double seconds_of(const std::function<void()>& body) {
  auto a = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Runs a program directly (no shell) and waits for it; throws when it fails.
inline void run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

// Interleaved rounds, the side that goes first alternating: prints "project anchor" per
// round on standard output (bench/lib/ratios.py summarises them). Bounded by `limit`.
inline void interleave(int rounds, const std::function<double()>& project, const std::function<double()>& anchor,
                       std::chrono::seconds limit = std::chrono::seconds(600)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (int r = 0; r < rounds && std::chrono::steady_clock::now() < deadline; ++r) {
    double p, a;
    if (r % 2 == 0) {
      a = anchor();
      p = project();
    } else {
      p = project();
      a = anchor();
    }
    std::printf("%.6f %.6f\n", p, a);
    std::fflush(stdout);
  }
}

inline int rounds_arg(int argc, char** argv, int at, int fallback) {
  int r = argc > at ? std::atoi(argv[at]) : fallback;
  return r > 0 ? r : fallback;
}

}  // namespace packs_bench
