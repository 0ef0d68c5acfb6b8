// A stream layer beneath the link's WebSocket stream that gathers the frames
// of several messages into one socket write (one syscall and, over TLS, as
// few records as will hold them) instead of one write per frame.
//
// A frame written through it is copied into a buffer and reported written at
// once, so the WebSocket stream moves on to its next frame; the buffer goes
// to the socket when nothing is being written there and the layer is not
// corked. The owner corks it while it has more messages queued and uncorks
// it once its queue is empty, so the frames of one burst leave together.
// Frames the WebSocket stream writes on its own (pongs, close replies) leave
// at once when uncorked. Once kHighWater bytes wait, a frame's completion is
// held back until the socket has taken them: the buffer stays bounded and
// writes still wait for a stalled peer. A failed socket write fails every
// later frame.
//
// Thread rules: like the stream below it, used from one thread at a time
// (the connection's I/O thread). Included only by ws_conn.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace transport {

template <class Next>
class CoalescingStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  static constexpr size_t kHighWater = 256 * 1024;

  using Done = std::move_only_function<void(boost::beast::error_code, size_t)>;

  template <class... Args>
  explicit CoalescingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  void Cork() { corked_ = true; }
  void Uncork() {
    corked_ = false;
    flush();
  }

  // Appends bytes that are whole frames of their own (the link's own data
  // frames, built by their writers) beside those the WebSocket stream
  // writes, at a frame boundary since both run on this thread. Like a write
  // through async_write_some, but without a handler to post when the bytes
  // are taken at once: returns their result then; nullopt when they wait at
  // the high-water mark, and done runs (posted) once the socket took them.
  std::optional<boost::beast::error_code> Append(std::initializer_list<std::string_view> parts, Done done) {
    if (failed_) return failed_;
    for (std::string_view p : parts) pending_.append(p);
    if (!corked_ || pending_.size() >= kHighWater) flush();
    if (writing_ && pending_.size() >= kHighWater) {
      held_ = std::move(done);
      held_bytes_ = 0;
      for (std::string_view p : parts) held_bytes_ += p.size();
      return std::nullopt;
    }
    return boost::beast::error_code{};
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, size_t)>(
        [this](auto h, const ConstBuffers& b) { append(b, std::move(h)); }, handler, buffers);
  }

 private:

  template <class ConstBuffers, class H>
  void append(const ConstBuffers& buffers, H handler) {
    const size_t n = boost::asio::buffer_size(buffers);
    if (failed_) {
      boost::asio::post(next_.get_executor(), boost::beast::bind_front_handler(std::move(handler), failed_, 0));
      return;
    }
    const size_t old = pending_.size();
    pending_.resize(old + n);
    boost::asio::buffer_copy(boost::asio::buffer(pending_.data() + old, n), buffers);
    if (!corked_ || pending_.size() >= kHighWater) flush();
    if (writing_ && pending_.size() >= kHighWater) {
      held_ = std::move(handler);
      held_bytes_ = n;
      return;
    }
    boost::asio::post(next_.get_executor(), boost::beast::bind_front_handler(std::move(handler), boost::beast::error_code{}, n));
  }

  void flush() {
    if (writing_ || pending_.empty() || failed_) return;
    writing_ = true;
    out_.swap(pending_);
    boost::asio::async_write(next_, boost::asio::buffer(out_), [this](boost::beast::error_code ec, size_t) {
      writing_ = false;
      out_.clear();
      // A burst of large messages leaves big buffers behind; keep them small.
      if (out_.capacity() > kHighWater) std::string().swap(out_);
      if (ec) {
        failed_ = ec;
        pending_.clear();
        release(ec);
        return;
      }
      if (!corked_ || pending_.size() >= kHighWater || held_) flush();
      if (!writing_ || pending_.size() < kHighWater) release({});
    });
  }

  // Completes the frame held back at the high-water mark, if any.
  void release(boost::beast::error_code ec) {
    if (!held_) return;
    boost::asio::post(next_.get_executor(), [h = std::move(held_), ec, n = held_bytes_]() mutable { h(ec, ec ? 0 : n); });
    held_ = nullptr;
  }

  Next next_;
  std::string pending_;  // frames waiting for the socket
  std::string out_;      // the frames being written
  bool writing_ = false;
  bool corked_ = false;
  boost::beast::error_code failed_;
  Done held_;
  size_t held_bytes_ = 0;
};

// How the WebSocket stream closes the connection beneath it: as the layer
// below would.
template <class Next>
void teardown(boost::beast::role_type role, CoalescingStream<Next>& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, CoalescingStream<Next>& stream, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace transport
