/*
 * Runs the client side of an OPC UA secure channel over TCP. Open connects, exchanges Hello and
 * Acknowledge, then has a security token issued; after that SendAsync and Request queue messages,
 * and the read loop matches answers to callbacks by request id. One I/O thread per channel runs
 * the socket and timer handlers, while mu_ guards the state shared with callers, such as pending
 * requests, tokens, sequence numbers and the write queue. Request callbacks are invoked with mu_
 * released, since they may call back into the channel. A channel ends through Fail when something
 * breaks, or through Close when its owner is done.
 */
#include "internal/opcua/channel.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/text.h"
#include "internal/opcua/binary.h"
#include "internal/opcua/messages.h"
#include "internal/opcua/status.h"

namespace opcua {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Serves three purposes: it is announced in Hello for both directions, limits the frames StartRead
// accepts and caps the chunks sent.
constexpr uint32_t kReceiveBufferSize = 65536;
constexpr uint32_t kMaxReceiveMessage = 64 * 1024 * 1024;  // reassembled
// HandleAck refuses a server that takes less, which also leaves BuildSymmetric room for its
// headers and signature.
constexpr uint32_t kMinChunkSize = 8192;
constexpr uint32_t kRequestIssue = 0, kRequestRenew = 1;

// The result of one request, handed from the I/O thread to the waiting caller.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<std::string>> result;
  bool woken = false;

  void Set(base::Result<std::string> r) {
    std::lock_guard lock(mu);
    result = std::move(r);
    cv.notify_all();
  }
  void Wake() {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  }
};

// Waits for w until ctx ends or the time-out passes.
base::Result<std::string> Await(const base::Context& ctx, Waiter& w, std::chrono::milliseconds timeout,
                                std::string_view what) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(w.mu);
  while (!w.result) {
    if (ctx.Done()) return std::unexpected(*ctx.Err());
    // A result that arrives together with the deadline still counts.
    if (w.cv.wait_until(lock, deadline) == std::cv_status::timeout && !w.result) {
      return std::unexpected(StatusError(fmt::format("{} timed out after {} ms", what, timeout.count()),
                                         status::kBadTimeout));
    }
  }
  return std::move(*w.result);
}

std::string ChannelClosedText() { return "secure channel closed"; }

}  // namespace

base::Result<EndpointAddress> ParseEndpointUrl(std::string_view url) {
  constexpr std::string_view kScheme = "opc.tcp://";
  if (url.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                  [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    return base::Failf("endpoint url {}: want opc.tcp://host:port", base::Quote(url));
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find('/'));
  EndpointAddress a;
  std::string_view port;
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return base::Failf("endpoint url {}: bad IPv6 host", base::Quote(url));
    // For [::1]:4840 the closing bracket is at index 4: the host is the three characters from
    // index 1, and :4840 remains for the port.
    a.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.starts_with(":")) port = rest.substr(1);
  } else {
    size_t colon = rest.rfind(':');
    a.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (a.host.empty()) return base::Failf("endpoint url {}: missing host", base::Quote(url));
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
    // from_chars stops at the first character that is no digit, so the comparison with the end is
    // what refuses 4840x.
    if (ec != std::errc() || end != port.data() + port.size() || a.port == 0)
      return base::Failf("endpoint url {}: bad port", base::Quote(url));
  }
  return a;
}

// The work guard keeps io_.run() from returning while no handler is queued. The thread starts in
// the body, after the members its handlers use have been initialized.
SecureChannel::SecureChannel(ChannelConfig config)
    : config_(std::move(config)), work_(io_.get_executor()), socket_(io_), renew_timer_(io_), stop_timer_(io_) {
  thread_ = std::thread([this] { io_.run(); });
}

SecureChannel::~SecureChannel() { Close(); }

// Blocks through three steps, each with the full connect time-out to itself, so the total may
// reach three times that value. On an early return the unique_ptr destroys the channel, and Close
// stops its thread.
base::Result<std::unique_ptr<SecureChannel>> SecureChannel::Open(const base::Context& ctx, ChannelConfig config) {
  auto addr = ParseEndpointUrl(config.endpoint_url);
  if (!addr) return std::unexpected(addr.error());
  // Checked before the channel exists, so a bad configuration starts no thread. Later code uses
  // the certificates and the key under such a policy without testing for them again.
  if (!config.policy->none) {
    if (!config.client_key || config.client_cert_der.empty())
      return base::Fail("a client certificate and key are needed for this security policy");
    if (!config.server_cert) return base::Fail("the server certificate is needed for this security policy");
  }
  std::unique_ptr<SecureChannel> ch(new SecureChannel(std::move(config)));
  const auto timeout = ch->config_.connect_timeout;
  const std::string target = fmt::format("{}:{}", addr->host, addr->port);

  // TCP connect, bounded by the connect time-out and the context.
  auto waiter = std::make_shared<Waiter>();
  // Waiter and resolver are shared with the handlers, which can still run after this function has
  // stopped waiting.
  auto resolver = std::make_shared<tcp::resolver>(ch->io_);
  resolver->async_resolve(addr->host, std::to_string(addr->port),
                          [ch = ch.get(), waiter, resolver](boost::system::error_code ec, tcp::resolver::results_type res) {
                            if (ec) return waiter->Set(base::Failf("resolve: {}", ec.message()));
                            asio::async_connect(ch->socket_, res, [waiter](boost::system::error_code ec, const tcp::endpoint&) {
                              if (ec) return waiter->Set(base::Fail(ec.message()));
                              waiter->Set(std::string());
                            });
                          });
  {
    auto reg = ctx.OnDone([waiter] { waiter->Wake(); });
    auto r = Await(ctx, *waiter, timeout, "connect");
    if (!r) {
      // Posted because resolver and socket are in use on the I/O thread. Ending the pending
      // operation lets run() return, so the join in Close does not have to wait for it.
      asio::post(ch->io_, [c = ch.get(), resolver] {
        resolver->cancel();
        boost::system::error_code ignored;
        c->socket_.close(ignored);
      });
      return base::FailWrap(fmt::format("connect {}", target), r.error());
    }
  }
  boost::system::error_code ignored;
  ch->socket_.set_option(tcp::no_delay(true), ignored);

  // Hello / Acknowledge.
  auto ack = std::make_shared<Waiter>();
  {
    Writer w;
    w.Append("HELF");
    w.UInt32(0);
    w.UInt32(0);  // protocol version
    w.UInt32(kReceiveBufferSize);
    w.UInt32(kReceiveBufferSize);
    w.UInt32(kMaxReceiveMessage);
    w.UInt32(0);  // no chunk count limit beyond the message size
    w.String(ch->config_.endpoint_url);
    w.PatchUInt32(4, static_cast<uint32_t>(w.Size()));
    std::lock_guard lock(ch->mu_);
    // Registered before the Hello is queued, so the answer cannot come in ahead of its callback.
    ch->ack_callback_ = [ack](base::Result<std::string> r) { ack->Set(std::move(r)); };
    ch->Enqueue(w.Take());
  }
  asio::post(ch->io_, [c = ch.get()] { c->StartRead(); });
  {
    auto reg = ctx.OnDone([ack] { ack->Wake(); });
    auto r = Await(ctx, *ack, timeout, "hello");
    if (!r) return base::FailWrap(fmt::format("hello {}", target), r.error());
  }

  // OpenSecureChannel (issue).
  auto opened = std::make_shared<Waiter>();
  uint32_t rid;
  {
    std::lock_guard lock(ch->mu_);
    rid = ch->next_request_id_++;
    std::string nonce;
    auto msg = ch->BuildOpn(rid, kRequestIssue, nonce);
    if (!msg) return base::FailWrap("open secure channel", msg.error());
    // HandleOpn looks up the nonce by request id to derive the keys, and drops an answer that has
    // no entry. Both entries are made before the message is queued.
    ch->opn_nonces_[rid] = nonce;
    ch->pending_[rid] = [opened](base::Result<std::string> r) { opened->Set(std::move(r)); };
    ch->Enqueue(std::move(*msg));
  }
  {
    auto reg = ctx.OnDone([opened] { opened->Wake(); });
    auto r = Await(ctx, *opened, timeout, "open secure channel");
    if (!r) {
      ch->Forget(rid);
      return std::unexpected(r.error());  // the caller says what failed
    }
  }
  return ch;
}

// The caller must hold mu_. writing_ marks that a StartWrite chain is active, so no second one is
// started and messages leave in the order queued.
void SecureChannel::Enqueue(std::string bytes) {
  write_queue_.push_back(std::move(bytes));
  if (!writing_) {
    writing_ = true;
    asio::post(io_, [this] { StartWrite(); });
  }
}

// Writes one queued message and calls itself again from the completion handler until the queue is
// empty. The message stays at the front during the write, because async_write only refers to its
// bytes.
void SecureChannel::StartWrite() {
  std::string* next;
  {
    std::lock_guard lock(mu_);
    if (write_queue_.empty()) {
      writing_ = false;
      // Set by Close: everything queued, including the close message, has been written, so the
      // socket can go and the stop timer is no longer needed.
      if (close_after_flush_) {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        stop_timer_.cancel();
      }
      return;
    }
    next = &write_queue_.front();  // deque keeps element addresses stable on push_back
  }
  asio::async_write(socket_, asio::buffer(*next), [this](boost::system::error_code ec, size_t) {
    {
      std::lock_guard lock(mu_);
      write_queue_.pop_front();
    }
    if (ec) {
      Fail(StatusError(fmt::format("send: {}", ec.message()), status::kBadConnectionClosed));
      std::lock_guard lock(mu_);
      write_queue_.clear();
      writing_ = false;
      return;
    }
    StartWrite();
  });
}

// Reads the eight-byte header, takes the frame size from its bytes 4 to 7, then reads the rest.
// The next read is armed after HandleFrame returns, so frames are handled one at a time and in
// order.
void SecureChannel::StartRead() {
  asio::async_read(socket_, asio::buffer(header_), [this](boost::system::error_code ec, size_t) {
    if (ec) {
      return Fail(StatusError(fmt::format("connection lost: {}", ec.message()), status::kBadConnectionClosed));
    }
    uint32_t size;
    std::memcpy(&size, header_.data() + 4, 4);
    // The size counts the header itself, so a value below 8 would make size - 8 wrap. The upper
    // bound limits what a peer can make frame_ allocate.
    if (size < 8 || size > kReceiveBufferSize) {
      return Fail(StatusError(fmt::format("bad chunk size {}", size), status::kBadTcpMessageTooLarge));
    }
    frame_.assign(header_.data(), 8);
    frame_.resize(size);
    asio::async_read(socket_, asio::buffer(frame_.data() + 8, size - 8), [this](boost::system::error_code ec, size_t) {
      if (ec) {
        return Fail(StatusError(fmt::format("connection lost: {}", ec.message()), status::kBadConnectionClosed));
      }
      last_received_.store(std::chrono::steady_clock::now().time_since_epoch().count());
      HandleFrame(std::move(frame_));
      {
        // HandleFrame may have failed the channel, or Close may have run meanwhile; either ends
        // the read loop.
        std::lock_guard lock(mu_);
        if (closed_) return;
      }
      StartRead();
    });
  });
}

void SecureChannel::HandleFrame(std::string frame) {
  std::string_view type(frame.data(), 3);
  if (type == "ACK") return HandleAck(std::string_view(frame).substr(8));
  if (type == "ERR") {
    Reader r(std::string_view(frame).substr(8));
    uint32_t code = r.UInt32();
    std::string reason = r.String();
    if (!r.Ok()) {
      return Fail(StatusError(fmt::format("bad error message: {}", r.ErrorText()), status::kBadDecodingError));
    }
    return Fail(StatusError(fmt::format("server error {}", base::Quote(reason)), code));
  }
  if (type == "OPN") return HandleOpn(frame);
  if (type == "MSG") return HandleMsg(frame);
  Fail(StatusError(fmt::format("unexpected message type {}", base::Quote(type)), status::kBadTcpMessageTypeInvalid));
}

// Takes over the server's limits, which must be known before the first chunk is built: Open waits
// for this callback before it calls BuildOpn. A message size or chunk count of 0 means no limit,
// as BuildSymmetric treats them.
void SecureChannel::HandleAck(std::string_view body) {
  Reader r(body);
  (void)r.UInt32();  // protocol version
  uint32_t server_receive = r.UInt32();
  (void)r.UInt32();  // server send buffer: our receive buffer already bounds it
  uint32_t max_message = r.UInt32();
  uint32_t max_chunks = r.UInt32();
  if (!r.Ok() || server_receive < kMinChunkSize) {
    return Fail(StatusError("bad acknowledge message", status::kBadDecodingError));
  }
  Callback cb;
  {
    std::lock_guard lock(mu_);
    // The smaller size wins: a server offering 1048576 still gets chunks of at most 65536 bytes.
    send_chunk_size_ = std::min(server_receive, kReceiveBufferSize);
    max_send_message_ = max_message;
    max_send_chunks_ = max_chunks;
    cb = std::move(ack_callback_);
    // A moved-from std::function is in an unspecified state, so it is cleared explicitly; a second
    // ACK then calls nothing.
    ack_callback_ = nullptr;
  }
  if (cb) cb(std::string());
}

// Builds a complete open message, for a first token or a renewal, and hands the nonce back because
// HandleOpn needs it for the keys. With security on, a clear header is followed by the sequence
// header, body, padding and signature in encrypted form. The caller must hold mu_ until the
// message is queued, so that sequence numbers leave in order.
base::Result<std::string> SecureChannel::BuildOpn(uint32_t request_id, uint32_t request_type,
                                                  std::string& client_nonce) {
  const SecurityPolicy& p = *config_.policy;
  client_nonce = p.none ? std::string() : RandomBytes(p.nonce_len);
  Writer body;
  body.NodeId(NodeId::Numeric(0, id::kOpenSecureChannelRequest));
  RequestHeader h;
  h.timestamp = DateTime::Now();
  h.request_handle = request_id;
  h.timeout_hint_ms = static_cast<uint32_t>(config_.request_timeout.count());
  EncodeRequestHeader(body, h);
  body.UInt32(0);  // protocol version
  body.UInt32(request_type);
  body.UInt32(static_cast<uint32_t>(config_.mode));
  body.Bytes(client_nonce);
  body.UInt32(config_.requested_lifetime_ms);

  Writer w;
  w.Append("OPNF");
  w.UInt32(0);
  w.UInt32(channel_id_);
  w.String(p.uri);
  if (p.none) {
    w.NullString();
    w.NullString();
  } else {
    w.Bytes(config_.client_cert_der);
    w.Bytes(Sha1(config_.server_cert->der));
  }
  // Under a security policy everything from here on is encrypted, while the signature covers the
  // message from its very first byte.
  const size_t header_len = w.Size();
  w.UInt32(next_sequence_++);
  w.UInt32(request_id);
  w.Append(body.Bytes());
  if (p.none) {
    w.PatchUInt32(4, static_cast<uint32_t>(w.Size()));
    return w.Take();
  }

  EVP_PKEY* server_key = config_.server_cert->key.get();
  const size_t plain_block = RsaPlainBlock(server_key, p.oaep);
  const size_t cipher_block = KeyBytes(server_key);
  const size_t sig_len = KeyBytes(config_.client_key.get());
  // With a key above 256 bytes the padding can exceed 255, so its size needs a second byte.
  const bool extra = cipher_block > 256;
  size_t plain_len = w.Size() - header_len + 1 + (extra ? 1 : 0) + sig_len;
  // Fills the last plaintext block. With blocks of 214 plain and 256 cipher bytes, a plain_len of
  // 500 leaves 72 over, so padding is 142 and the total 642, which is 3 blocks or 768 encrypted
  // bytes.
  size_t padding = (plain_block - plain_len % plain_block) % plain_block;
  // Writes padding + 1 bytes: the size byte, then that many filler bytes of the same value.
  for (size_t i = 0; i <= padding; i++) w.Byte(static_cast<uint8_t>(padding & 0xFF));
  if (extra) w.Byte(static_cast<uint8_t>(padding >> 8));
  size_t encrypted_len = (w.Size() - header_len + sig_len) / plain_block * cipher_block;
  if (header_len + encrypted_len > send_chunk_size_) return base::Fail("open request does not fit one chunk");
  // The size goes in before signing, since the signature covers the header. It counts the
  // encrypted length, not the plain one.
  w.PatchUInt32(4, static_cast<uint32_t>(header_len + encrypted_len));
  auto sig = RsaSign(config_.client_key.get(), p.asym_digest(), w.Bytes());
  if (!sig) return std::unexpected(sig.error());
  w.Append(*sig);
  auto enc = RsaEncrypt(server_key, p.oaep, std::string_view(w.Bytes()).substr(header_len));
  if (!enc) return std::unexpected(enc.error());
  std::string out = w.Bytes().substr(0, header_len) + *enc;
  return out;
}

// Undoes BuildOpn in reverse: decrypt, verify the signature, strip the padding, then read the
// token and derive the keys. It serves the first open and renewals alike; the request id finds the
// callback that waits.
void SecureChannel::HandleOpn(std::string_view frame) {
  const SecurityPolicy& p = *config_.policy;
  Reader r(frame.substr(8));
  (void)r.UInt32();  // channel id; the response's token carries it too
  std::string policy_uri = r.String();
  std::string sender_cert = r.Bytes();
  std::string thumbprint = r.Bytes();
  if (!r.Ok()) return Fail(StatusError("bad open response header", status::kBadDecodingError));
  if (policy_uri != p.uri) return Fail(StatusError("open response names another security policy", status::kBadSecurityChecksFailed));
  const size_t header_len = 8 + r.Position();
  std::string plain(frame.substr(header_len));
  if (!p.none) {
    if (sender_cert != config_.server_cert->der)
      return Fail(StatusError("the server signed the channel with another certificate than the endpoint's",
                              status::kBadCertificateInvalid));
    if (thumbprint != Sha1(config_.client_cert_der))
      return Fail(StatusError("open response is meant for another certificate", status::kBadCertificateInvalid));
    auto dec = RsaDecrypt(config_.client_key.get(), p.oaep, plain);
    if (!dec) return Fail(StatusError(dec.error().Text(), status::kBadSecurityChecksFailed));
    const size_t sig_len = KeyBytes(config_.server_cert->key.get());
    const bool extra = KeyBytes(config_.client_key.get()) > 256;
    // Leaves room for the signature, the padding size and the 8-byte sequence header, so the
    // subtractions below cannot wrap.
    if (dec->size() < sig_len + (extra ? 2 : 1) + 8)
      return Fail(StatusError("open response too short", status::kBadSecurityChecksFailed));
    std::string signed_part = std::string(frame.substr(0, header_len)) + dec->substr(0, dec->size() - sig_len);
    if (!RsaVerify(config_.server_cert->key.get(), p.asym_digest(), signed_part, dec->substr(dec->size() - sig_len)))
      return Fail(StatusError("open response signature is invalid", status::kBadSecurityChecksFailed));
    size_t end = dec->size() - sig_len;
    // The last byte before the signature is the padding size, or with a large key its high byte,
    // in which case the low byte stands before it: 2c 01 means 300 bytes of padding.
    size_t padding = static_cast<uint8_t>((*dec)[end - 1]);
    size_t overhead = 1;
    if (extra) {
      padding = (padding << 8) | static_cast<uint8_t>((*dec)[end - 2]);
      overhead = 2;
    }
    if (padding + overhead + 8 > end) return Fail(StatusError("bad padding in open response", status::kBadSecurityChecksFailed));
    plain = dec->substr(0, end - padding - overhead);
  }
  Reader body(plain);
  uint32_t seq = body.UInt32();
  uint32_t request_id = body.UInt32();
  NodeId type = body.NodeId();
  ResponseHeader h = DecodeResponseHeader(body);
  if (!body.Ok()) return Fail(StatusError("bad open response", status::kBadDecodingError));
  std::string client_nonce;
  {
    std::lock_guard lock(mu_);
    // HandleMsg expects the next chunk to carry this number plus one.
    last_received_sequence_ = seq;
    auto it = opn_nonces_.find(request_id);
    if (it == opn_nonces_.end()) return;  // an answer nobody waits for any more
    client_nonce = it->second;
    opn_nonces_.erase(it);
  }
  if (type.numeric == id::kServiceFault || IsBad(h.service_result)) {
    // Servers say no more than this when they do not trust the client's
    // certificate, so the likely cause goes with the code.
    const bool secured = !p.none;
    return Deliver(request_id, std::unexpected(StatusError(
                                   secured ? "the server refused the channel (does it trust the client certificate?)"
                                           : "the server refused the channel",
                                   h.service_result)));
  }
  if (type.numeric != id::kOpenSecureChannelResponse)
    return Fail(StatusError("unexpected open response type", status::kBadDecodingError));
  (void)body.UInt32();  // server protocol version
  uint32_t channel_id = body.UInt32();
  uint32_t token_id = body.UInt32();
  (void)body.DateTime();
  uint32_t lifetime = body.UInt32();
  std::string server_nonce = body.Bytes();
  if (!body.Ok()) return Fail(StatusError("bad open response", status::kBadDecodingError));
  if (!p.none && server_nonce.size() != p.nonce_len)
    return Fail(StatusError("server nonce has the wrong length", status::kBadNonceInvalid));
  Token t;
  t.id = token_id;
  if (!p.none) {
    // Each direction has its own keys, obtained by swapping the two nonces: the client keys sign
    // and encrypt what is sent, the server keys decrypt and check what arrives.
    t.client = DeriveKeys(p, server_nonce, client_nonce);
    t.server = DeriveKeys(p, client_nonce, server_nonce);
  }
  bool renewed;
  {
    std::lock_guard lock(mu_);
    renewed = open_;
    // The replaced token is kept for messages the server sent before it switched; the one before
    // that is dropped.
    if (open_) previous_ = current_;
    current_ = std::move(t);
    channel_id_ = channel_id;
    open_ = true;
  }
  config_.log.Debug(renewed ? "opcua security token renewed" : "opcua secure channel opened",
                    {{"token", token_id}, {"lifetime_ms", lifetime}});
  ScheduleRenewal(lifetime);
  // The new token is in place before the callback runs, so the caller woken in Open can send at
  // once.
  Deliver(request_id, std::string(body.Rest()));
}

// A lifetime of 3600000 ms gives a wait of 2700000 ms; values below 1000 count as 1000, so the
// wait is at least 750 ms.
void SecureChannel::ScheduleRenewal(uint32_t lifetime_ms) {
  // Renew at three quarters of the lifetime, as the server expects.
  renew_timer_.expires_after(std::chrono::milliseconds(std::max<uint32_t>(lifetime_ms, 1000) * 3 / 4));
  renew_timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) Renew();
  });
}

// Asks for a new token while the current one stays in use. HandleOpn installs the new one before
// it calls Deliver, so the callback below has only failures to report.
void SecureChannel::Renew() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  uint32_t rid = next_request_id_++;
  std::string nonce;
  auto msg = BuildOpn(rid, kRequestRenew, nonce);
  if (!msg) {
    config_.log.Warn("opcua secure channel renewal failed", {{"error", msg.error()}});
    return;
  }
  opn_nonces_[rid] = nonce;
  pending_[rid] = [this](base::Result<std::string> r) {
    if (!r) config_.log.Warn("opcua secure channel renewal failed", {{"error", r.error()}});
  };
  Enqueue(std::move(*msg));
}

// Splits body into chunks that are signed and encrypted as the mode asks. The caller must hold mu_
// until they are queued, because each chunk takes the next sequence number and they have to leave
// in that order.
base::Status SecureChannel::BuildSymmetric(const char* type, uint32_t request_id, std::string_view body,
                                           std::vector<std::string>& chunks) {
  const SecurityPolicy& p = *config_.policy;
  const size_t sig_len = Signs() ? p.SymSignatureLen() : 0;
  const size_t header_len = 16;
  size_t max_body;
  if (Encrypts()) {
    // Only whole cipher blocks count: with 65536-byte chunks, 16-byte blocks and a 32-byte
    // signature, 65520 plain bytes fit, of which 65479 are left for the body after the sequence
    // header, signature and padding size.
    size_t max_plain = (send_chunk_size_ - header_len) / SecurityPolicy::kBlockSize * SecurityPolicy::kBlockSize;
    max_body = max_plain - 8 - sig_len - 1;
  } else {
    max_body = send_chunk_size_ - header_len - 8 - sig_len;
  }
  // Rounds up, and an empty body still makes one chunk. At 65479 bytes per chunk, 100000 bytes
  // need 2.
  size_t count = body.empty() ? 1 : (body.size() + max_body - 1) / max_body;
  if ((max_send_message_ != 0 && body.size() > max_send_message_) || (max_send_chunks_ != 0 && count > max_send_chunks_))
    return std::unexpected(StatusError(fmt::format("request of {} bytes is larger than the server accepts", body.size()),
                                       status::kBadTcpMessageTooLarge));
  for (size_t i = 0; i < count; i++) {
    std::string_view part = body.substr(i * max_body, max_body);
    Writer w;
    w.Append(type);
    w.Byte(i + 1 == count ? 'F' : 'C');
    w.UInt32(0);
    w.UInt32(channel_id_);
    w.UInt32(current_.id);
    w.UInt32(next_sequence_++);
    w.UInt32(request_id);
    w.Append(part);
    if (Encrypts()) {
      size_t len = w.Size() - header_len + 1 + sig_len;
      // A 10-byte part with a 32-byte signature gives len 8 + 10 + 1 + 32 = 51, so with 16-byte
      // blocks padding is 13 and the total 64.
      size_t padding = (SecurityPolicy::kBlockSize - len % SecurityPolicy::kBlockSize) % SecurityPolicy::kBlockSize;
      for (size_t k = 0; k <= padding; k++) w.Byte(static_cast<uint8_t>(padding));
    }
    // The signature covers the size field, so the size is completed first and already counts the
    // signature still to come. Encryption is last and leaves the 16-byte header readable.
    w.PatchUInt32(4, static_cast<uint32_t>(w.Size() + sig_len));
    if (Signs()) w.Append(Hmac(p.sym_digest(), current_.client.sign_key, w.Bytes()));
    if (Encrypts()) {
      auto enc = AesCbc(true, current_.client.enc_key, current_.client.iv, std::string_view(w.Bytes()).substr(header_len));
      if (!enc) return std::unexpected(enc.error());
      chunks.push_back(w.Bytes().substr(0, header_len) + *enc);
    } else {
      chunks.push_back(w.Take());
    }
  }
  return {};
}

// Handles one chunk: choose keys by token, decrypt, verify, strip the padding and check the
// sequence number, then collect parts by request id until the final chunk delivers the whole body.
void SecureChannel::HandleMsg(std::string_view frame) {
  const SecurityPolicy& p = *config_.policy;
  if (frame.size() < 24) return Fail(StatusError("message chunk too short", status::kBadDecodingError));
  Reader hr(frame.substr(8, 8));
  uint32_t channel_id = hr.UInt32();
  uint32_t token_id = hr.UInt32();
  SymmetricKeys keys;
  {
    std::lock_guard lock(mu_);
    if (channel_id != channel_id_)
      return Fail(StatusError("message for another secure channel", status::kBadSecureChannelIdInvalid));
    // After a renewal, messages sent under the old token may still arrive, so both are looked up.
    // The keys are copied to be used without the lock.
    if (token_id == current_.id) keys = current_.server;
    else if (previous_ && token_id == previous_->id) keys = previous_->server;
    else return Fail(StatusError("message with an unknown security token", status::kBadSecureChannelTokenUnknown));
  }
  std::string plain(frame.substr(16));
  if (Encrypts()) {
    auto dec = AesCbc(false, keys.enc_key, keys.iv, plain);
    if (!dec) return Fail(StatusError(dec.error().Text(), status::kBadSecurityChecksFailed));
    plain = std::move(*dec);
  }
  if (Signs()) {
    const size_t sig_len = p.SymSignatureLen();
    if (plain.size() < sig_len + 8) return Fail(StatusError("message chunk too short", status::kBadSecurityChecksFailed));
    std::string signed_part = std::string(frame.substr(0, 16)) + plain.substr(0, plain.size() - sig_len);
    std::string want = Hmac(p.sym_digest(), keys.sign_key, signed_part);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a signature matched.
    if (CRYPTO_memcmp(want.data(), plain.data() + plain.size() - sig_len, sig_len) != 0)
      return Fail(StatusError("message signature is invalid", status::kBadSecurityChecksFailed));
    plain.resize(plain.size() - sig_len);
  }
  if (Encrypts()) {
    if (plain.empty()) return Fail(StatusError("bad padding", status::kBadSecurityChecksFailed));
    size_t padding = static_cast<uint8_t>(plain.back());
    if (padding + 1 + 8 > plain.size()) return Fail(StatusError("bad padding", status::kBadSecurityChecksFailed));
    plain.resize(plain.size() - padding - 1);
  }
  Reader sr(plain);
  uint32_t seq = sr.UInt32();
  uint32_t request_id = sr.UInt32();
  std::string_view part = std::string_view(plain).substr(8);
  const char chunk_type = frame[3];
  if (chunk_type != 'C' && chunk_type != 'F' && chunk_type != 'A')
    return Fail(StatusError("unknown chunk type", status::kBadTcpMessageTypeInvalid));
  std::optional<base::Result<std::string>> done;
  // Sequence numbers grow by one per chunk; they may wrap to a small number.
  {
    std::unique_lock lock(mu_);
    uint32_t expected = last_received_sequence_ + 1;
    // expected wraps by itself from 4294967295 to 0. The second test also accepts an early
    // restart: after 4294967280, a chunk numbered 1 is taken.
    if (seq != expected && !(last_received_sequence_ > 0xFFFFFFFFu - 1024 && seq < 1024)) {
      lock.unlock();
      return Fail(StatusError(fmt::format("sequence number {} where {} was due", seq, expected),
                              status::kBadSequenceNumberInvalid));
    }
    // Recorded before the pending test, so chunks of an abandoned request still count in the
    // sequence.
    last_received_sequence_ = seq;
    if (!pending_.contains(request_id)) {
      partial_.erase(request_id);
      return;  // abandoned by its caller
    }
    std::string& acc = partial_[request_id];
    if (chunk_type == 'A') {
      Reader ar(part);
      uint32_t code = ar.UInt32();
      std::string reason = ar.String();
      partial_.erase(request_id);
      // The chunk framing held, so only this request is lost, not the channel.
      done = std::unexpected(
          ar.Ok() ? StatusError(fmt::format("server aborted the response {}", base::Quote(reason)), code)
                  : StatusError(fmt::format("bad abort chunk: {}", ar.ErrorText()), status::kBadDecodingError));
    } else {
      // Checked before appending, so a collected body stays within 64 MiB however many chunks
      // arrive.
      if (acc.size() + part.size() > kMaxReceiveMessage) {
        lock.unlock();
        return Fail(StatusError("response is too large", status::kBadTcpMessageTooLarge));
      }
      acc.append(part);
      if (chunk_type == 'F') {
        done = std::move(acc);
        partial_.erase(request_id);
      }
    }
  }
  if (done) Deliver(request_id, std::move(*done));
}

// Takes the callback out under the lock and calls it afterwards, so it runs at most once and may
// use the channel itself. An id that is no longer pending is ignored.
void SecureChannel::Deliver(uint32_t request_id, base::Result<std::string> result) {
  Callback cb;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return;
    cb = std::move(it->second);
    pending_.erase(it);
  }
  cb(std::move(result));
}

// done normally runs on the I/O thread, but is called right here, before the return, if the
// channel is not open or the message cannot be built. Close calls it on the closing thread. The
// returned id can be given to Forget.
uint32_t SecureChannel::SendAsync(std::string body, Callback done) {
  std::unique_lock lock(mu_);
  uint32_t rid = next_request_id_++;
  if (closed_ || !open_) {
    lock.unlock();
    done(std::unexpected(StatusError(ChannelClosedText(), status::kBadSecureChannelClosed)));
    return rid;
  }
  std::vector<std::string> chunks;
  auto built = BuildSymmetric("MSG", rid, body, chunks);
  if (!built) {
    lock.unlock();
    done(std::unexpected(built.error()));
    return rid;
  }
  // Registered and queued under one lock, so the answer cannot be handled before its callback is
  // known, and the chunks of two requests do not interleave.
  pending_[rid] = std::move(done);
  for (auto& c : chunks) Enqueue(std::move(c));
  return rid;
}

// The callback is dropped without being called; a late answer finds no entry and is discarded.
void SecureChannel::Forget(uint32_t request_id) {
  std::lock_guard lock(mu_);
  pending_.erase(request_id);
  partial_.erase(request_id);
  opn_nonces_.erase(request_id);
}

// Must not be called on the I/O thread, for instance from a callback, because it would then wait
// for an answer that only this thread can read.
base::Result<std::string> SecureChannel::Request(const base::Context& ctx, std::string body,
                                                 std::chrono::milliseconds timeout) {
  auto w = std::make_shared<Waiter>();
  auto reg = ctx.OnDone([w] { w->Wake(); });
  uint32_t rid = SendAsync(std::move(body), [w](base::Result<std::string> r) { w->Set(std::move(r)); });
  auto r = Await(ctx, *w, timeout, "request");
  // Matters after a time-out or a cancelled context; if the channel itself delivered the error,
  // the entry is already gone.
  if (!r) Forget(rid);
  return r;
}

// Ends a broken channel once: the first caller sets closed_ and later ones return. The callbacks
// are moved out under the lock and run after it, and SendAsync already refuses new requests by
// then.
void SecureChannel::Fail(const base::Error& e) {
  std::map<uint32_t, Callback> pending;
  Callback ack;
  std::function<void(const base::Error&)> broken;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    open_ = false;
    pending.swap(pending_);
    ack = std::move(ack_callback_);
    broken = std::move(on_broken_);
    on_broken_ = nullptr;
  }
  config_.log.Debug("opcua secure channel broken", {{"error", e}});
  boost::system::error_code ignored;
  socket_.close(ignored);
  renew_timer_.cancel();
  // The owner learns of the break before any caller does, so nobody retries
  // on a channel that is already known to be gone.
  if (broken) broken(e);
  if (ack) ack(std::unexpected(e));
  for (auto& [id, cb] : pending) cb(std::unexpected(e));
}

// Stops the channel and joins the I/O thread; a later call finds nothing to join and returns. It
// must not run on the I/O thread, which cannot join itself. Clearing on_broken_ keeps an intended
// close from being reported as a break.
void SecureChannel::Close() {
  if (!thread_.joinable()) return;
  std::map<uint32_t, Callback> pending;
  {
    std::lock_guard lock(mu_);
    if (!closed_ && open_) {
      Writer body;
      body.NodeId(NodeId::Numeric(0, id::kCloseSecureChannelRequest));
      RequestHeader h;
      h.timestamp = DateTime::Now();
      EncodeRequestHeader(body, h);
      std::vector<std::string> chunks;
      if (BuildSymmetric("CLO", next_request_id_++, body.Bytes(), chunks)) {
        for (auto& c : chunks) Enqueue(std::move(c));
      }
    }
    closed_ = true;
    open_ = false;
    on_broken_ = nullptr;
    pending.swap(pending_);
    close_after_flush_ = true;
    // If no write is running, nothing would notice close_after_flush_, so StartWrite is posted
    // even for an empty queue.
    if (!writing_) {
      writing_ = true;
      asio::post(io_, [this] { StartWrite(); });
    }
  }
  base::Error closed = StatusError(ChannelClosedText(), status::kBadSecureChannelClosed);
  for (auto& [id, cb] : pending) cb(std::unexpected(closed));
  // Give the close message a moment to leave, then stop regardless.
  asio::post(io_, [this] { renew_timer_.cancel(); });
  // Lets run() return once the remaining handlers have finished.
  work_.reset();
  asio::post(io_, [this] {
    std::lock_guard lock(mu_);
    boost::system::error_code ignored;
    // The writing has already ended, so there is nothing to wait for. Otherwise the timer closes
    // the socket on a write that does not finish within 250 ms.
    if (!writing_) {
      socket_.close(ignored);
      return;
    }
    stop_timer_.expires_after(std::chrono::milliseconds(250));
    stop_timer_.async_wait([this](boost::system::error_code) {
      boost::system::error_code ignored;
      socket_.close(ignored);
    });
  });
  // Once the socket is closed every handler finishes and run() returns.
  thread_.join();
}

bool SecureChannel::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_ && !closed_;
}

// On a closed channel fn is called at once on the calling thread, with the lock released.
// Otherwise it replaces an earlier function and is called from Fail, at most once.
void SecureChannel::OnBroken(std::function<void(const base::Error&)> fn) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    fn(StatusError(ChannelClosedText(), status::kBadSecureChannelClosed));
    return;
  }
  on_broken_ = std::move(fn);
}

}  // namespace opcua
