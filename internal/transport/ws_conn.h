// One client WebSocket connection with blocking operations, for the link's
// tasks. The Beast stream lives on a private I/O thread; every operation is
// handed to that thread and waited for, so callers need no strand. After
// any work the I/O thread polls for more for a short while (200 us) before
// it sleeps, so that what usually follows at once (an answer, the next
// call) is taken without a wake-up.
//
// At most one Read and one Ping may be in progress at a time; Write and Send
// may be called from any number of tasks;
// Close and Abort may be called from anywhere, at any time, more than once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/tlsutil/tlsutil.h"

namespace transport {

struct DialOptions {
  std::string host;
  uint16_t port = 0;
  std::string target = "/";  // path and query of the upgrade request
  bool tls = false;
  // The TLS client settings; nullptr means the system's trust store and no
  // client certificate. Unused without tls.
  tlsutil::ClientConfig tls_config;
  std::string subprotocol;  // the one subprotocol offered
  size_t read_limit = 16 * 1024 * 1024;
  // Bounds TCP connect, TLS handshake and upgrade together.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
  // Bounds a close handshake.
  std::chrono::steady_clock::duration close_timeout = std::chrono::seconds(5);
};

struct WsMessage {
  bool binary = true;
  std::string data;
};

class WsConn {
 public:
  // Connects and upgrades; fails with ctx's error when ctx ends first.
  static base::Result<std::shared_ptr<WsConn>> Dial(const base::Context& ctx, const DialOptions& options);

  virtual ~WsConn() = default;

  // The subprotocol the server selected ("" when none).
  virtual const std::string& Subprotocol() const = 0;

  // Sees each message on the I/O thread as it arrives (data is valid only
  // during the call); returning true takes it, so Read never returns it.
  // Must be quick and must not block.
  using MessageHook = std::function<bool(bool binary, std::string_view data)>;

  // Called on the I/O thread at each turn of its polling that found nothing
  // to do (going_to_sleep false), and as it goes to sleep until work comes
  // (true). Must be quick and must not block.
  using IdleHook = std::function<void(bool going_to_sleep)>;

  // Starts reading ahead on the I/O thread (pongs need a pending read). The
  // first Read starts it without hooks.
  virtual void StartReading(MessageHook hook, IdleHook idle = nullptr) = 0;

  // Hands no more messages to the hook and calls the idle hook no more;
  // returns once a call of either in progress has returned. Not from a hook.
  virtual void DropHook() = 0;

  // The next whole message not taken by the hook. A close by the peer, a
  // failure, a message over the read limit (answered with close code 1009)
  // or the end of ctx (which aborts the connection) fails it, and every Read
  // after it.
  virtual base::Result<WsMessage> Read(const base::Context& ctx) = 0;

  // Writes one binary message; concurrent writers are queued and go out in
  // turn. When ctx ends before the write started it is dropped. A write
  // already under way cannot be taken back: it may still finish within a
  // second (and then counts as written); after that it aborts the
  // connection, since half a message would spoil the stream.
  virtual base::Status Write(const base::Context& ctx, std::string_view data) = 0;

  // Queues one binary message like Write but returns at once; done runs with
  // the write's result on the I/O thread (on this thread when ctx has already
  // ended), exactly once, at the latest when the connection is destroyed. It
  // must be quick, must not block and must not hold the last reference to
  // this connection.
  using WriteDone = std::function<void(base::Status)>;
  virtual void Send(const base::Context& ctx, std::string data, WriteDone done) = 0;

  // True while a write is queued or in progress.
  virtual bool Busy() const = 0;

  // Sends a ping and waits for its pong (which arrives through a pending Read)
  // or the end of ctx.
  virtual base::Status Ping(const base::Context& ctx) = 0;

  // Sends a close frame with code and reason and waits, up to the close
  // time-out, for the peer's answer; then the connection is gone.
  virtual void Close(uint16_t code, const std::string& reason) = 0;

  // Drops the TCP connection at once, without a close frame.
  virtual void Abort() = 0;

  // The peer's close code and reason once the peer closed (0 and "" before).
  virtual uint16_t PeerCloseCode() const = 0;
};

}  // namespace transport
