// The engine's output: two pumps per launch read its standard output and error line by
// line, echo each line on the console and queue it for the launch's log writer, which
// stamps it with the local time into sidecar.log (rotated at 10 MiB, three kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/threads.hpp"

namespace dravik {

struct SidecarLogLimits {
  size_t queue_lines = 4096;
  uint64_t rotate_bytes = 10ull * 1024 * 1024;
  size_t keep_rotated = 3;
};

namespace detail {
struct LogQueue;
struct LogSender;
}  // namespace detail

// The sending side of one launch's log queue. Copies share one sender; when the last
// copy is gone, the writer drains the queue and ends.
class SidecarLog {
 public:
  SidecarLog() = default;
  // Queues a copy of the line without waiting; dropped when the queue is full or the
  // writer has gone.
  void send_line(std::string_view line) const;
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  friend SidecarLog start_sidecar_log(ThreadSet&, const std::filesystem::path&, std::vector<std::string>,
                                      SidecarLogLimits);
  std::shared_ptr<detail::LogSender> s_;
};

// Starts the writer thread "sidecar-log" on the file with its header lines.
SidecarLog start_sidecar_log(ThreadSet& threads, const std::filesystem::path& path, std::vector<std::string> headers,
                             SidecarLogLimits limits = {});

// Thread bodies of the two pumps: read the pipe to its end, then close it.
void pump_sidecar_stdout(int fd, SidecarLog log);
void pump_sidecar_stderr(int fd, SidecarLog log);

// "[YYYY-MM-DD HH:MM:SS.mmm]" in local time.
std::string local_stamp_now();
// The repeat filter's test: text carries a clock prefix and, after it, a message that
// equals prev.
bool repeats_previous(std::string_view text, std::string_view prev);

}  // namespace dravik
