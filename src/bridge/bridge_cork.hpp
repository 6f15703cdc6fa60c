// A TCP stream that can hold its writes back ("cork") and send them in one go. The
// bridge's writer corks the stream, writes every frame that is waiting, and uncorks:
// a burst of answers leaves in one system call instead of one per frame. WebSocket
// control frames written meanwhile (pongs, close) join the same batch in order.
#pragma once

#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace dravik {

class CorkStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit CorkStream(next_layer_type next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Corked: the bytes are kept and the write completes (posted) at once.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (!corked_) {
            next_.async_write_some(b, std::move(handler));
            return;
          }
          std::size_t n = 0;
          for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
            boost::asio::const_buffer cb(*it);
            held_.append(static_cast<const char*>(cb.data()), cb.size());
            n += cb.size();
          }
          boost::asio::post(next_.get_executor(),
                            boost::beast::bind_front_handler(std::move(handler), boost::system::error_code{}, n));
        },
        token, buffers);
  }

  void cork() { corked_ = true; }
  bool holding() const { return !held_.empty(); }

  // Sends what is held so far; the stream stays corked meanwhile, so a write that
  // arrives during the send is held for the next one and nothing interleaves.
  template <class Token>
  auto async_flush(Token&& token) {
    sending_.clear();
    sending_.swap(held_);
    return boost::asio::async_write(next_, boost::asio::buffer(sending_), std::forward<Token>(token));
  }

  // Stops holding; call when nothing is held.
  void uncork() { corked_ = false; }

 private:
  next_layer_type next_;
  bool corked_ = false;
  std::string held_;
  std::string sending_;
};

// The WebSocket close handshake ends with the TCP teardown of the stream underneath.
inline void teardown(boost::beast::role_type role, CorkStream& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, CorkStream& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace dravik
