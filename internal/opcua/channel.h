// One secure channel over one TCP connection: the Hello/Acknowledge
// handshake, OpenSecureChannel (issue and timely renewal), the signing and
// encryption of every chunk, chunking and reassembly, and the matching of
// responses to requests by request id.
//
// The channel runs its own I/O thread. Requests may be sent from any thread.
// A request's callback runs on the I/O thread when an answer or a break ends
// it, and on the calling thread, before the call returns, when SendAsync
// cannot send it (channel closed, request too large) or Close fails it. So a
// callback must not block, nor take a lock its sender or Close's caller holds.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/opcua/crypto.h"

namespace opcua {

struct EndpointAddress {
  std::string host;
  uint16_t port = 4840;
};
// "opc.tcp://host:port/path" (scheme in any letter case; port 4840 when absent).
base::Result<EndpointAddress> ParseEndpointUrl(std::string_view url);

struct ChannelConfig {
  std::string endpoint_url;
  const SecurityPolicy* policy = &PolicyNone();
  SecurityMode mode = SecurityMode::kNone;
  std::string client_cert_der;              // needed unless the policy is None
  PrivateKey client_key;                    // idem
  std::optional<Certificate> server_cert;   // idem
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{10000};
  uint32_t requested_lifetime_ms = 3600000;
  base::Logger log;
};

class SecureChannel {
 public:
  using Callback = std::function<void(base::Result<std::string>)>;

  // Connects, says Hello and opens the channel; fails within the connect
  // time-out, or when ctx ends.
  static base::Result<std::unique_ptr<SecureChannel>> Open(const base::Context& ctx, ChannelConfig config);
  ~SecureChannel();

  // Sends one service request (its encoding id and fields) and hands the
  // response body to done exactly once (see above for the thread). Returns
  // the request id, for Forget.
  uint32_t SendAsync(std::string body, Callback done);
  // Drops the callback of a request whose answer is no longer wanted.
  void Forget(uint32_t request_id);
  // SendAsync and wait: until the answer, ctx's end or timeout.
  base::Result<std::string> Request(const base::Context& ctx, std::string body,
                                    std::chrono::milliseconds timeout);

  // Says CloseSecureChannel and closes the socket; pending requests fail.
  // Must not be called from a callback.
  void Close();
  bool IsOpen() const;
  // When the last chunk from the server arrived (the open's time before any).
  std::chrono::steady_clock::time_point LastReceived() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_received_.load()));
  }
  // fn runs once, on the I/O thread, when the channel breaks (not on Close);
  // at once on the caller's thread when the channel is already closed or
  // broken.
  void OnBroken(std::function<void(const base::Error&)> fn);
  const ChannelConfig& Config() const { return config_; }

 private:
  struct Token {
    uint32_t id = 0;
    SymmetricKeys client;  // what we sign and encrypt with
    SymmetricKeys server;  // what the server's messages are checked with
  };

  explicit SecureChannel(ChannelConfig config);
  void StartRead();
  void HandleFrame(std::string frame);
  void HandleAck(std::string_view body);
  void HandleOpn(std::string_view frame);
  void HandleMsg(std::string_view frame);
  void Deliver(uint32_t request_id, base::Result<std::string> result);
  void Fail(const base::Error& e);
  void Enqueue(std::string bytes);  // mu_ held
  void StartWrite();
  base::Result<std::string> BuildOpn(uint32_t request_id, uint32_t request_type, std::string& client_nonce);
  base::Status BuildSymmetric(const char* type, uint32_t request_id, std::string_view body,
                              std::vector<std::string>& chunks);
  void ScheduleRenewal(uint32_t lifetime_ms);
  void Renew();
  bool Signs() const { return !config_.policy->none && config_.mode != SecurityMode::kNone; }
  bool Encrypts() const { return !config_.policy->none && config_.mode == SecurityMode::kSignAndEncrypt; }

  const ChannelConfig config_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer renew_timer_;
  boost::asio::steady_timer stop_timer_;  // bounds the flush of the close message
  std::thread thread_;

  mutable std::mutex mu_;
  bool open_ = false;    // the channel is usable
  bool closed_ = false;  // Close() was called or the channel broke
  uint32_t channel_id_ = 0;
  uint32_t next_sequence_ = 1;
  uint32_t next_request_id_ = 1;
  uint32_t last_received_sequence_ = 0;
  uint32_t send_chunk_size_ = 8192;
  uint32_t max_send_message_ = 0;
  uint32_t max_send_chunks_ = 0;
  Token current_;
  std::optional<Token> previous_;
  std::map<uint32_t, std::string> opn_nonces_;  // request id -> client nonce of an OpenSecureChannel
  std::map<uint32_t, Callback> pending_;
  std::map<uint32_t, std::string> partial_;      // reassembly by request id
  Callback ack_callback_;
  std::deque<std::string> write_queue_;
  bool writing_ = false;
  bool close_after_flush_ = false;
  std::function<void(const base::Error&)> on_broken_;

  std::atomic<std::chrono::steady_clock::rep> last_received_{std::chrono::steady_clock::now().time_since_epoch().count()};

  // read state, I/O thread only
  std::array<char, 8> header_{};
  std::string frame_;
};

}  // namespace opcua
