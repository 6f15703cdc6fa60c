// The shell's side of the bridge round-trip benchmark: a bridge listening on loopback
// whose dispatcher answers every engine request with its parameters. Prints the bridge
// URL on the first line of standard output and serves until standard input closes.
// bench/bridge_roundtrip.sh drives it with bench/bridge_roundtrip.js.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "core/io_pool.hpp"
#include "bridge/bridge.hpp"
#include "bridge/bridge_server.hpp"

using namespace dravik;

int main() {
  IoPool pool;  // the default runtime, as the shell makes it
  BridgeHooks hooks;
  hooks.handle_bridge_command = [](std::string, json p) -> asio::awaitable<std::expected<json, std::string>> {
    co_return p;
  };
  auto b = std::make_shared<Bridge>("", BridgeTimings{}, std::move(hooks));
  auto listener = bind_bridge_listener(pool.bridge_executor());
  if (!listener) {
    std::fprintf(stderr, "bind failed: %s\n", listener.error().c_str());
    return 1;
  }
  const std::string token = "bench-0000-0000-0000-000000000000";
  std::cout << bridge_url(listener->local_endpoint().port(), token) << std::endl;
  pool.spawn_bridge(bridge_accept_loop(b, std::move(*listener), token));
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::fflush(stdout);
  _exit(0);
}
