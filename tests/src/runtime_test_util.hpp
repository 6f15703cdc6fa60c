// Helpers of the runtime pack tests: shell commands, file bytes, and the Range-capable
// HTTP test server (temporary folders and environment overrides from tests/support).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../support/support.hpp"

namespace rtest {

namespace fs = std::filesystem;

// A private folder of its own for each test.
struct TempDir : dravik::testsupport::TempDir {
  TempDir() : dravik::testsupport::TempDir("dravik-packs") {}
};
using dravik::testsupport::EnvGuard;

inline std::string quote(const fs::path& p) { return dravik::testsupport::shell_quote(p.string()); }

// Runs a shell command; its exit status.
inline int sh(const std::string& cmd) {
  int r = std::system(cmd.c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// Standard output of a shell command, trimmed.
inline std::string sh_out(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 3; k >= 0; --k) out += t[(v >> (6 * k)) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

inline fs::path test_dir() { return DRAVIK_TEST_DIR; }
inline fs::path build_dir() { return DRAVIK_BUILD_DIR; }
inline fs::path packs_dir() { return build_dir() / "packs"; }

// The HTTP test server of tests/peers, serving `root`; steered over its stdin.
class HttpPeer {
 public:
  explicit HttpPeer(const fs::path& root)
      : server_({"python3", (test_dir() / "peers" / "http_server.py").string(), root.string()}) {
    port_ = read_json().at("port").get<int>();
  }
  // Over TLS with this certificate chain and key; url() then names https.
  HttpPeer(const fs::path& root, const fs::path& cert, const fs::path& key)
      : server_({"python3", (test_dir() / "peers" / "http_server.py").string(), root.string(), "--tls", cert.string(),
                 key.string()}),
        scheme_("https") {
    port_ = read_json().at("port").get<int>();
  }
  ~HttpPeer() {
    server_.close_stdin();  // the server ends when its stdin closes
    (void)server_.wait_for(std::chrono::seconds(10));
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  nlohmann::json command(const nlohmann::json& c) {
    server_.write_json(c);
    return read_json();
  }
  void fault(const std::string& path, nlohmann::json f) {
    f["cmd"] = "fault";
    f["path"] = path;
    command(f);
  }
  void put(const std::string& path, std::string_view body) {
    command({{"cmd", "put"}, {"path", path}, {"body_b64", base64(body)}});
  }
  nlohmann::json log() { return command({{"cmd", "log"}}).at("log"); }

 private:
  nlohmann::json read_json() {
    auto line = server_.read_line();
    if (!line) throw std::runtime_error("the HTTP test server did not answer");
    return nlohmann::json::parse(*line);
  }
  dravik::testsupport::Child server_;
  std::string scheme_ = "http";
  int port_ = 0;
};

}  // namespace rtest
