// What the shell and its job keeper say to each other. Internal to the process layer.
//
// The shell hands the keeper, at fixed descriptor numbers, a SOCK_SEQPACKET socket (one
// message per packet), a sealed request (memfd) and the program's three pipe ends.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace dravik::rt::process::keeper {

inline constexpr int kSocketFd = 3;
inline constexpr int kRequestFd = 4;
inline constexpr int kStdinFd = 5;
inline constexpr int kStdoutFd = 6;
inline constexpr int kStderrFd = 7;
inline constexpr int kFirstFreeFd = 8;

struct Request {
  uint32_t rescan_ms = 20;
  std::string executable;  // the path execve gets
  std::string cwd;         // empty: the keeper's own
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value"
};

std::string encode_request(const Request& r);
std::expected<Request, int> decode_request(const std::string& bytes);

enum class Kind : uint32_t {
  Started = 1,  // a = pid, c = start ticks, tail = executable path; carries the pidfd
  Failed = 2,   // a = Stage, b = errno
  Exited = 3,   // a = the program's wait status
  Killed = 4,   // b = 0 once nothing of the tree is left, else the errno that stopped a kill
  Kill = 5,     // shell → keeper: end the whole tree
};

enum class Stage : int32_t {
  Request = 1,   // the request could not be read
  Contain = 2,   // subreaper / parent-death set-up
  Place = 3,     // the program's own session, parent-death signal, pidfd, hand-over
  Exec = 4,      // execve
  Identity = 5,  // the start time could not be read
  Chdir = 6,     // the working folder
};

struct Header {
  uint32_t kind = 0;
  int32_t a = 0;
  int32_t b = 0;
  uint32_t reserved = 0;
  uint64_t c = 0;
};
static_assert(sizeof(Header) == 24);

inline constexpr std::size_t kMaxMessage = sizeof(Header) + 8192;

}  // namespace dravik::rt::process::keeper
