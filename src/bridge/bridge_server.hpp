// The bridge's WebSocket server on the loopback interface: the listener, the
// handshake with the token check, and the engine connection.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "bridge/bridge.hpp"
#include "bridge/bridge_cork.hpp"

namespace dravik {

using tcp = asio::ip::tcp;
using WsStream = boost::beast::websocket::stream<CorkStream>;

inline constexpr std::size_t kWsMessageMax = 64u << 20;  // 67,108,864 bytes

// What the listener lets a crowd of unfinished handshakes hold. Any local user can
// connect to the port, so connections that have not yet shown the token are few and
// short-lived: past a cap the oldest pending handshake makes room for the newest, and
// the engine (which sends its request at once) is always let in.
struct HandshakeLimits {
  std::size_t max_pending = 64;                           // handshakes in progress, all peers together
  std::size_t max_pending_per_peer = 32;                  // handshakes in progress from one peer address
  Clock::duration first_bytes = std::chrono::seconds(2);  // until the request's first bytes arrive
  Clock::duration log_window = std::chrono::seconds(1);   // repeated refusals: one summary line per window
};

// "ws://127.0.0.1:{port}?token={token}"
std::string bridge_url(uint16_t port, std::string_view token);

// Binds a listener to 127.0.0.1 with a port the system picks.
std::expected<tcp::acceptor, std::string> bind_bridge_listener(const asio::any_io_executor& ex);

// The token rule: the request target's query holds exactly one parameter named
// "token", and its raw value equals the token (compared in constant time).
bool token_ok(std::string_view target, std::string_view token);

// Accepts connections until the listener is closed; each one is served by a task of
// its own, on the loop's executor (the runtime's bridge thread). A failed accept is
// retried after a short pause.
asio::awaitable<void> bridge_accept_loop(std::shared_ptr<Bridge> b, tcp::acceptor listener, std::string token,
                                         HandshakeLimits limits = {});

// One accepted stream: handshake, token decision, then the engine connection.
asio::awaitable<void> serve_connection(std::shared_ptr<Bridge> b, tcp::socket sock, std::string token);

// Raises this process's soft limit of open descriptors to its hard limit, so a crowd
// of local connections cannot starve the bridge of descriptors. Returns the new limit.
std::size_t raise_descriptor_limit();

// Serves one connection that passed the handshake until it ends. The stream's
// executor must be a strand: the reader, the writer and the engine's requests share it.
asio::awaitable<void> run_connection(std::shared_ptr<Bridge> b, std::shared_ptr<WsStream> ws);

}  // namespace dravik
