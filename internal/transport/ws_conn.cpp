// The only translation unit of the link that includes Beast: it compiles
// slowly, so nothing else should.
#include "internal/transport/ws_conn.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/chrono.h>

#include "base/text.h"
#include "internal/transport/client_frame.h"
#include "internal/transport/coalescing_stream.h"
#include "internal/transport/spin.h"

namespace transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A value handed from the I/O thread to a waiting caller; the first Set wins.
// Held through a shared_ptr by both sides: the waiter is woken after the lock
// is released, when it may have dropped its hold.
template <class T>
class OneShot {
 public:
  void Set(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
  }
  T Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }
  // False when nothing came within d.
  bool WaitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return value_.has_value(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string ErrorText(const beast::error_code& ec) {
  // OpenSSL's reason strings are terse; the category says they are TLS.
  if (ec.category() == asio::error::get_ssl_category()) return "tls: " + ec.message();
  return ec.message();
}

// A TCP stream bound to the connection's own io_context: with the
// executor's type known, each of the many handlers of a message copies and
// runs it directly instead of through a type-erased any_io_executor.
using TCPStream = beast::basic_stream<tcp, asio::io_context::executor_type, beast::unlimited_rate_policy>;

// Bytes: the stream the WebSocket frames travel over (TCP, or TLS over TCP).
template <class Bytes>
class Conn final : public WsConn {
  struct QueuedWrite;
  using Stream = websocket::stream<CoalescingStream<Bytes>>;
  static constexpr bool kTLS = !std::is_same_v<Bytes, TCPStream>;

 public:
  template <class... Args>
  Conn(const DialOptions& options, Args&&... args)
      : options_(options), work_(asio::make_work_guard(ioc_)), ws_(ioc_, std::forward<Args>(args)...) {
    ws_.read_message_max(options.read_limit);
    ws_.binary(true);
    ws_.auto_fragment(false);
    // Client frames are masked through this buffer: a bigger one writes a
    // message of up to this size at once rather than in 4 KiB pieces.
    ws_.write_buffer_bytes(kWriteBufferBytes);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && ping_waiter_) {
        ping_waiter_->Set(base::Status());
        ping_waiter_.reset();
      }
    });
    thread_ = std::thread([this] { runIO(); });
  }

  ~Conn() override {
    asio::post(ioc_, [this] { closeSocket(); });
    work_.reset();
    // With the socket closed every operation ends at once, and the I/O
    // thread with them. Should one of the WebSocket stream's own operations
    // still wait on another, which nothing will ever end, the I/O thread is
    // stopped rather than waited for without end; what is left goes unrun.
    if (!io_ended_.WaitFor(options_.close_timeout)) ioc_.stop();
    thread_.join();
    // Writes still queued when the I/O thread stopped.
    for (auto& w : writes_) finish(*w, base::Fail("connection closed"));
    for (auto& w : incoming_) finish(*w, base::Fail("connection closed"));
  }

  base::Status Handshake(const base::Context& ctx) {
    auto done = std::make_shared<OneShot<base::Status>>();
    auto reg = ctx.OnDone([this] { asio::post(ioc_, [this] { abortDial(/*timed_out=*/false); }); });
    asio::co_spawn(ioc_, dial(), [done](std::exception_ptr e, base::Status s) {
      done->Set(e ? base::Fail("dial failed") : std::move(s));
    });
    base::Status s = done->Wait();
    if (!s && ctx.Done()) return base::Fail(*ctx.Err());
    return s;
  }

  const std::string& Subprotocol() const override { return subprotocol_; }

  void StartReading(MessageHook hook, IdleHook idle) override {
    if (read_requested_.exchange(true)) return;
    asio::post(ioc_, [this, hook = std::move(hook), idle = std::move(idle)]() mutable {
      if (read_started_) return;
      read_started_ = true;
      hook_ = std::move(hook);
      idle_hook_ = std::move(idle);
      readNext();
    });
  }

  void DropHook() override {
    auto done = std::make_shared<OneShot<bool>>();
    asio::post(ioc_, [this, done] {
      hook_ = nullptr;
      idle_hook_ = nullptr;
      done->Set(true);
    });
    done->Wait();
  }

  base::Result<WsMessage> Read(const base::Context& ctx) override {
    StartReading(nullptr, nullptr);
    // The end of ctx is learnt from its callback, so that a Read failing
    // for it returns only once the connection is aborted (a poll of Done()
    // may see the deadline before the callback has run).
    bool ended = false;
    auto reg = ctx.OnDone([this, &ended] {
      Abort();
      std::lock_guard lock(inbox_mu_);
      ended = true;
      inbox_cv_.notify_all();
    });
    std::unique_lock lock(inbox_mu_);
    inbox_cv_.wait(lock, [&] { return !inbox_.empty() || ended; });
    if (ended) {
      lock.unlock();
      return base::Fail(*ctx.Err());
    }
    if (!inbox_.front()) return inbox_.front();  // the failure stays for later reads
    auto msg = std::move(inbox_.front());
    inbox_.pop_front();
    inbox_size_.store(inbox_.size());
    if (inbox_.size() + 1 == kInboxHigh) asio::post(ioc_, [this] { readNext(); });  // was paused
    return msg;
  }

  base::Status Write(const base::Context& ctx, std::string_view data) override {
    auto done = std::make_shared<OneShot<base::Status>>();
    // data stays the writer's, who waits until the write is done.
    enqueue(ctx, {}, data, [done](base::Status s) { done->Set(std::move(s)); });
    auto s = done->Wait();
    if (!s && ctx.Done()) return base::Fail(*ctx.Err());
    return s;
  }

  void Send(const base::Context& ctx, std::string data, WriteDone done) override {
    enqueue(ctx, std::move(data), {}, std::move(done));
  }

  bool Busy() const override { return queued_.load() > 0; }

  base::Status Ping(const base::Context& ctx) override {
    auto done = std::make_shared<OneShot<base::Status>>();
    auto reg = ctx.OnDone([done, ctx] { done->Set(base::Fail(*ctx.Err())); });
    asio::post(ioc_, [this, done] {
      if (closing_) {
        done->Set(base::Fail("connection closing"));
        return;
      }
      ping_waiter_ = done;
      ws_.async_ping({}, [done](beast::error_code ec) {
        if (ec) done->Set(base::Fail(ErrorText(ec)));
      });
    });
    return done->Wait();
  }

  void Close(uint16_t code, const std::string& reason) override {
    auto done = std::make_shared<OneShot<bool>>();
    asio::post(ioc_, [this, done, code, reason] {
      if (closing_ || !ws_.is_open()) {
        done->Set(true);
        return;
      }
      closing_ = true;
      // A read that meets a control frame while a control callback is set
      // may hold the stream's read lock across a post of itself. A close
      // whose frame goes out in that moment waits for the read lock, the
      // read then waits for the close's write lock, and neither moves again
      // (the peer's close, read ahead behind a message, is such a frame).
      // Pongs are of no use from here on, so the callback goes first.
      ws_.control_callback();
      if (ping_waiter_) {
        ping_waiter_->Set(base::Fail("connection closing"));
        ping_waiter_.reset();
      }
      websocket::close_reason why;
      why.code = code;
      why.reason.assign(reason.data(), std::min<size_t>(reason.size(), why.reason.max_size()));
      ws_.async_close(why, [done](beast::error_code) { done->Set(true); });
    });
    if (!done->WaitFor(options_.close_timeout)) Abort();
  }

  void Abort() override {
    asio::post(ioc_, [this] { closeSocket(); });
  }

  uint16_t PeerCloseCode() const override { return peer_code_; }

 private:
  asio::awaitable<base::Status> dial() {
    timer_.expires_after(options_.handshake_timeout);
    timer_.async_wait([this](beast::error_code ec) {
      if (!ec) abortDial(/*timed_out=*/true);
    });
    auto finish = [this](base::Status s) {
      timer_.cancel();
      if (!s && timed_out_) {
        return base::Status(base::Failf("connect, TLS and upgrade did not finish within {}",
                                        std::chrono::duration_cast<std::chrono::milliseconds>(options_.handshake_timeout)));
      }
      return s;
    };

    if constexpr (kTLS) {
      // Without both settings the handshake would accept any certificate the
      // trust store vouches for, whatever name it carries.
      SSL* ssl = bytes().native_handle();
      if (!IsIPLiteral(options_.host) && SSL_set_tlsext_host_name(ssl, options_.host.c_str()) != 1) {
        co_return finish(base::Failf("tls: cannot send {} as the server name", base::Quote(options_.host)));
      }
      if (SSL_set1_host(ssl, options_.host.c_str()) != 1) {
        co_return finish(base::Failf("tls: cannot check the server certificate for {}", base::Quote(options_.host)));
      }
    }

    const std::string port = std::to_string(options_.port);
    auto [rec, endpoints] = co_await resolver_.async_resolve(options_.host, port, kTuple);
    if (rec || aborted_) co_return finish(base::Failf("lookup {}: {}", options_.host, aborted_ ? "aborted" : rec.message()));
    auto [cec, ep] = co_await beast::get_lowest_layer(ws_).async_connect(endpoints, kTuple);
    if (cec) co_return finish(base::Failf("connect {}:{}: {}", options_.host, port, cec.message()));
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));

    if constexpr (kTLS) {
      auto [tec] = co_await bytes().async_handshake(ssl::stream_base::client, kTuple);
      if (tec) co_return finish(base::Fail(ErrorText(tec)));
    }

    ws_.set_option(websocket::stream_base::decorator([proto = options_.subprotocol](websocket::request_type& req) {
      req.set(http::field::sec_websocket_protocol, proto);
      req.set(http::field::user_agent, "amblen-trellan");
    }));
    websocket::response_type res;
    std::string host_header = options_.host + ":" + port;
    auto [hec] = co_await ws_.async_handshake(res, host_header, options_.target, kTuple);
    if (hec) {
      if (res.result_int() != 0 && res.result() != http::status::switching_protocols) {
        co_return finish(base::Failf("upgrade refused: HTTP {}", res.result_int()));
      }
      co_return finish(base::Fail(ErrorText(hec)));
    }
    subprotocol_ = std::string(res[http::field::sec_websocket_protocol]);
    // From here on Beast bounds close handshakes itself; there is no idle limit
    // (keepalive is the link's business).
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = options_.close_timeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    co_return finish(base::Status());
  }

  // The I/O thread. Once it has done some work it polls for more instead of
  // sleeping, for kHotSpin: an answer, a reply or the next call usually
  // follows within that time, and a thread woken from sleep starts tens of
  // microseconds late. An idle connection sleeps.
  void runIO() {
    struct Ended {
      OneShot<bool>& ended;
      ~Ended() { ended.Set(true); }
    } ended{io_ended_};
    auto hot_until = std::chrono::steady_clock::time_point{};
    for (;;) {
      if (std::chrono::steady_clock::now() < hot_until) {
        if (ioc_.poll() == 0) {
          if (ioc_.stopped()) return;
          if (idle_hook_) idle_hook_(/*going_to_sleep=*/false);
          // A busy machine: sleep in epoll, to be woken when work comes,
          // rather than wait for the core to come back.
          if (!SpinTurn()) hot_until = {};
          continue;
        }
      } else {
        if (idle_hook_) idle_hook_(/*going_to_sleep=*/true);
        if (ioc_.run_one() == 0) return;
      }
      hot_until = std::chrono::steady_clock::now() + kHotSpin;
    }
  }

  // On the I/O thread: reads the next message unless the inbox is full (Read
  // resumes it) or a read is already pending.
  void readNext() {
    if (read_pending_ || read_failed_) return;
    // Without the lock: Read posts this again as it takes the inbox below
    // kInboxHigh, after it changed inbox_size_.
    if (inbox_size_.load() >= kInboxHigh) return;
    read_pending_ = true;
    ws_.async_read(read_buf_, [this](beast::error_code ec, size_t n) {
      read_pending_ = false;
      if (ec) {
        read_failed_ = true;
        base::Error err("");
        if (ec == websocket::error::closed) {
          peer_code_ = ws_.reason().code;
          const auto& why = ws_.reason().reason;
          err = base::Error(fmt::format("peer closed the connection: status {} reason {}", ws_.reason().code,
                                        base::Quote(std::string_view(why.data(), why.size()))));
        } else {
          err = base::Error(ErrorText(ec));
        }
        push(base::Fail(err));
        return;
      }
      const bool binary = ws_.got_binary();
      const std::string_view data(static_cast<const char*>(read_buf_.cdata().data()), read_buf_.size());
      if (!hook_ || !hook_(binary, data)) push(WsMessage{binary, std::string(data)});
      read_buf_.consume(n);
      readNext();
    });
  }

  // Queues a write of owned, or when that is empty of data, which the caller
  // keeps alive until done has run.
  void enqueue(const base::Context& ctx, std::string owned, std::string_view data, WriteDone done) {
    if (ctx.Done()) return done(base::Fail(*ctx.Err()));
    auto w = std::make_shared<QueuedWrite>();
    w->owned = std::move(owned);
    w->data = w->owned.empty() ? data : std::string_view(w->owned);
    w->done = std::move(done);
    if (w->data.size() <= kOwnFrameBytes) {
      // Framed and masked here, on the writer's thread; the writer's own
      // bytes stay as they were.
      if (w->owned.empty()) w->owned.assign(w->data);
      w->header = MaskBinaryFrame(w->owned);
      w->data = w->owned;
    }
    queued_.fetch_add(1);
    // A write that has not started yet is simply dropped when ctx ends. One
    // that has started cannot be taken back: it gets kAbandonedWriteGrace to
    // finish, and only a write still stuck after that takes the connection
    // with it. A caller that gives up on a large message (a local client
    // leaving mid-upload) must not cost every other call on the link. The
    // registration lives as long as the write is queued or in progress.
    std::weak_ptr<QueuedWrite> weak = w;
    auto reg = ctx.OnDone([this, weak] {
      asio::post(ioc_, [this, weak] {
        auto w = weak.lock();
        if (!w || w->finished) return;
        if (w->started) {
          closeUnlessFinishedSoon(weak);
        } else {
          finish(*w, base::Fail("write abandoned"));
        }
      });
    });
    {
      // A context that ends at once may have the write finished on the I/O
      // thread before the registration is stored here.
      std::lock_guard lock(w->reg_mu);
      w->reg = std::move(reg);
    }
    // Writes queued by many callers while the I/O thread is busy are taken
    // by one handler: the first of them posts it.
    {
      std::lock_guard lock(incoming_mu_);
      incoming_.push_back(std::move(w));
      if (incoming_.size() > 1) return;
    }
    asio::post(ioc_, [this] { takeIncoming(); });
  }

  // On the I/O thread: moves the writes queued since the last call to the
  // write queue, and starts them when no write is under way.
  void takeIncoming() {
    {
      std::lock_guard lock(incoming_mu_);
      taken_.swap(incoming_);
    }
    const bool idle = writes_.empty();
    for (auto& w : taken_) writes_.push_back(std::move(w));
    taken_.clear();
    if (idle && !writes_.empty()) writeNext();
  }

  // On the I/O thread: starts the oldest queued write that still wants to go,
  // and goes on with the next while frames built by their writers are taken
  // at once. The frames gather beneath and leave together once the queue is
  // empty and the handlers that were ready by then have run (flushIfDue,
  // posted behind them): writes queued by many callers at about the same
  // time share one socket write.
  void writeNext() {
    for (;;) {
      while (!writes_.empty() && writes_.front()->finished) writes_.pop_front();
      if (writes_.empty()) {
        if (!flush_due_) {
          flush_due_ = true;
          asio::post(ioc_, [this] { flushIfDue(); });
        }
        return;
      }
      ws_.next_layer().Cork();
      auto& w = writes_.front();
      w->started = true;
      if (w->header.size == 0) {
        // A large message, masked and written piece by piece by the stream.
        ws_.async_write(asio::buffer(w->data.data(), w->data.size()), [this](beast::error_code ec, size_t) {
          frontWritten(ec);
          writeNext();
        });
        return;
      }
      // The stream's own frames (pongs, a close) go out whole between ours;
      // after a close frame nothing more may follow.
      if (!ws_.is_open()) {
        frontWritten(asio::error::operation_aborted);
        continue;
      }
      auto taken = ws_.next_layer().Append({w->header.view(), w->data}, [this](beast::error_code ec, size_t) {
        frontWritten(ec);
        writeNext();
      });
      if (!taken) return;  // waits for the socket to take what is buffered
      frontWritten(*taken);
    }
  }

  // On the I/O thread: the write in progress, the oldest, has ended.
  void frontWritten(beast::error_code ec) {
    auto w = std::move(writes_.front());
    writes_.pop_front();
    if (w->abandoned) abandoned_write_timer_.cancel();
    finish(*w, ec ? base::Status(base::Fail(ErrorText(ec))) : base::Status());
  }

  // On the I/O thread: sends the frames gathered, unless more writes were
  // queued meanwhile (their end posts this again).
  void flushIfDue() {
    flush_due_ = false;
    if (writes_.empty()) ws_.next_layer().Uncork();
  }

  // On the I/O thread: the write in progress was given up by its writer.
  // Only one write is in progress at a time, so one timer serves.
  void closeUnlessFinishedSoon(std::weak_ptr<QueuedWrite> weak) {
    if (auto w = weak.lock()) w->abandoned = true;
    abandoned_write_timer_.expires_after(kAbandonedWriteGrace);
    abandoned_write_timer_.async_wait([this, weak](beast::error_code ec) {
      if (ec) return;  // cancelled: the write ended, or the connection did
      auto w = weak.lock();
      if (w && !w->finished) closeSocket();
    });
  }

  // On the I/O thread (or the destructor's, once the I/O thread is gone):
  // reports a write's result, once.
  void finish(QueuedWrite& w, base::Status s) {
    if (w.finished) return;
    w.finished = true;
    // Counted done before the writer wakes: its next Busy() must not see its
    // own finished write.
    queued_.fetch_sub(1);
    {
      std::lock_guard lock(w.reg_mu);
      w.reg.Stop();
    }
    auto done = std::move(w.done);
    done(std::move(s));
  }

  void push(base::Result<WsMessage> item) {
    {
      std::lock_guard lock(inbox_mu_);
      inbox_.push_back(std::move(item));
      inbox_size_.store(inbox_.size());
    }
    inbox_cv_.notify_all();
  }

  void abortDial(bool timed_out) {
    if (timed_out) timed_out_ = true;
    aborted_ = true;
    resolver_.cancel();
    closeSocket();
  }

  Bytes& bytes() { return ws_.next_layer().next_layer(); }

  // The connection is done for: its close-handshake timer goes too. A
  // close begun on a socket already closed (or closed under it) fails at
  // once but leaves Beast's timer armed, and that wait held the I/O thread,
  // and so the destructor's join, for the whole close_timeout.
  void closeSocket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    abandoned_write_timer_.cancel();
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  }

  DialOptions options_;
  // Run by the I/O thread alone: what it posts itself (the stream's own
  // completions, most of a message's handlers) then skips the context's
  // lock and the wake-up of an idle thread.
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Stream ws_;
  tcp::resolver resolver_{ioc_};
  asio::steady_timer timer_{ioc_};
  // How long a write whose writer gave up may still take to finish.
  static constexpr auto kAbandonedWriteGrace = std::chrono::seconds(1);
  asio::steady_timer abandoned_write_timer_{ioc_};  // I/O thread only
  std::thread thread_;
  OneShot<bool> io_ended_;  // set as the I/O thread ends

  struct QueuedWrite {
    std::string owned;      // the data, when the write owns it
    std::string_view data;  // owned, or the waiting writer's
    // With a size, data is the payload of the frame this begins, masked;
    // without, data is the whole message, left to the stream to frame.
    FrameHeader header;
    WriteDone done;
    std::mutex reg_mu;                // guards reg, stored by the writer
    base::Context::Registration reg;  // the end of the writer's context
    bool started = false;    // I/O thread only
    bool finished = false;   // I/O thread only
    bool abandoned = false;  // given up while in progress; I/O thread only
  };
  std::deque<std::shared_ptr<QueuedWrite>> writes_;  // I/O thread only
  // Writes queued but not yet taken by the I/O thread (takeIncoming).
  std::mutex incoming_mu_;
  std::vector<std::shared_ptr<QueuedWrite>> incoming_;
  std::vector<std::shared_ptr<QueuedWrite>> taken_;  // I/O thread only, kept for its capacity
  bool flush_due_ = false;  // flushIfDue is posted; I/O thread only
  std::atomic<size_t> queued_{0};  // writes queued or in progress

  static constexpr size_t kWriteBufferBytes = 64 * 1024;
  // Messages up to this size are framed by their writers, larger ones by
  // the stream, through its write buffer: a piece at a time, so a large
  // message never lies in memory twice.
  static constexpr size_t kOwnFrameBytes = kWriteBufferBytes;
  static constexpr auto kHotSpin = std::chrono::microseconds(200);

  // Messages read ahead, oldest first; a failure ends the queue.
  static constexpr size_t kInboxHigh = 64;
  std::mutex inbox_mu_;
  std::condition_variable inbox_cv_;
  std::deque<base::Result<WsMessage>> inbox_;
  std::atomic<size_t> inbox_size_{0};  // inbox_.size(), changed under inbox_mu_

  std::atomic<bool> read_requested_{false};  // StartReading has run
  // Touched only on the I/O thread.
  beast::flat_buffer read_buf_;
  MessageHook hook_;
  IdleHook idle_hook_;
  bool read_started_ = false;
  bool read_pending_ = false;
  bool read_failed_ = false;
  std::shared_ptr<OneShot<base::Status>> ping_waiter_;
  bool closing_ = false;
  bool timed_out_ = false;
  bool aborted_ = false;
  std::string subprotocol_;
  std::atomic<uint16_t> peer_code_{0};
};

using PlainStream = TCPStream;
using TLSStream = beast::ssl_stream<TCPStream>;

// The settings of a TLS dial without configured files: the system's trust
// store, server verified.
base::Result<std::unique_ptr<ssl::context>> ContextFor(const tlsutil::ClientConfig& cfg) {
  SSL_CTX* native = nullptr;
  if (cfg) {
    native = cfg.get();
    SSL_CTX_up_ref(native);
  } else {
    native = SSL_CTX_new(TLS_client_method());
    if (native == nullptr) return base::Fail("tls: cannot make a client context");
    SSL_CTX_set_default_verify_paths(native);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  }
  return std::make_unique<ssl::context>(native);  // takes the reference
}

// Keeps the SSL context alive for as long as the stream that uses it.
class TLSConn final : public WsConn {
 public:
  TLSConn(std::unique_ptr<ssl::context> ctx, const DialOptions& options)
      : ctx_(std::move(ctx)), conn_(std::make_unique<Conn<TLSStream>>(options, *ctx_)) {}
  ~TLSConn() override { conn_.reset(); }
  base::Status Handshake(const base::Context& ctx) { return conn_->Handshake(ctx); }
  const std::string& Subprotocol() const override { return conn_->Subprotocol(); }
  void StartReading(MessageHook hook, IdleHook idle) override {
    conn_->StartReading(std::move(hook), std::move(idle));
  }
  void DropHook() override { conn_->DropHook(); }
  base::Result<WsMessage> Read(const base::Context& ctx) override { return conn_->Read(ctx); }
  base::Status Write(const base::Context& ctx, std::string_view data) override { return conn_->Write(ctx, data); }
  void Send(const base::Context& ctx, std::string data, WriteDone done) override {
    conn_->Send(ctx, std::move(data), std::move(done));
  }
  bool Busy() const override { return conn_->Busy(); }
  base::Status Ping(const base::Context& ctx) override { return conn_->Ping(ctx); }
  void Close(uint16_t code, const std::string& reason) override { conn_->Close(code, reason); }
  void Abort() override { conn_->Abort(); }
  uint16_t PeerCloseCode() const override { return conn_->PeerCloseCode(); }

 private:
  std::unique_ptr<ssl::context> ctx_;
  std::unique_ptr<Conn<TLSStream>> conn_;
};

}  // namespace

base::Result<std::shared_ptr<WsConn>> WsConn::Dial(const base::Context& ctx, const DialOptions& options) {
  if (ctx.Done()) return base::Fail(*ctx.Err());
  if (!options.tls) {
    auto conn = std::make_shared<Conn<PlainStream>>(options);
    if (auto s = conn->Handshake(ctx); !s) return std::unexpected(s.error());
    return conn;
  }
  auto ssl_ctx = ContextFor(options.tls_config);
  if (!ssl_ctx) return std::unexpected(ssl_ctx.error());
  auto conn = std::make_shared<TLSConn>(std::move(*ssl_ctx), options);
  if (auto s = conn->Handshake(ctx); !s) return std::unexpected(s.error());
  return conn;
}

}  // namespace transport
