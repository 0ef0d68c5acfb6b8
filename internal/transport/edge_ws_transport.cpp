#include "internal/transport/edge_ws_transport.h"

#include <algorithm>
#include <deque>
#include <random>

#include "base/text.h"
#include "internal/tlsutil/tlsutil.h"
#include "internal/transport/envelope_encoding.h"
#include "internal/transport/report_timing.h"
#include "internal/transport/url.h"
#include "internal/transport/utf8_fields.h"
#include "internal/transport/ws_conn.h"

namespace transport {
namespace {

namespace edgev1 = tarnwick::edge::v1;
using Clock = std::chrono::steady_clock;

// The protobuf runtime says only that parsing failed.
constexpr const char* kDecodeError = "invalid wire-format data";

bool IsCancellation(const base::Error& e) {
  return e.Is(base::ContextCanceled()) || e.Is(base::ContextDeadlineExceeded());
}

}  // namespace

struct EdgeWSTransport::Connection {
  std::shared_ptr<WsConn> ws;
  base::Context ctx = base::Context::Background();
  std::function<void()> cancel;
  InvocationHandler on_call;  // runs the platform's calls on this connection
  // Set on the I/O thread once a message went to the read loop.
  bool to_read_loop = false;

  // The newest reporting settings not yet taken by the report task (outer
  // optional: whether there is any; inner: none means reports off). Guarded
  // by the transport's report_mu_.
  std::optional<std::optional<v1::ControllerReporting>> reporting;

  // Configuration pushes waiting for the configuration task, oldest first.
  std::mutex config_mu;
  std::condition_variable config_cv;
  std::deque<v1::ControllerConfigUpdate> config_queue;
};

EdgeWSTransport::EdgeWSTransport(std::string url, config::TLSConfig tls_files, base::Logger log, EdgeWSOptions options)
    : url_(std::move(url)),
      tls_files_(std::move(tls_files)),
      log_(std::move(log)),
      options_(options),
      tasks_(std::make_unique<base::TaskGroup>()),
      calls_(std::make_unique<CallThreads>()) {}

EdgeWSTransport::~EdgeWSTransport() {
  calls_.reset();
  tasks_->JoinAll();
}

std::optional<Clock::duration> EdgeWSTransport::ConnectionUptime() const {
  std::shared_lock lock(conn_mu_);
  if (!state_.load() || !connected_at_) return std::nullopt;
  return Clock::now() - *connected_at_;
}

uint64_t EdgeWSTransport::ReconnectCount() const {
  const uint64_t n = connections_.load();
  return n == 0 ? 0 : n - 1;
}

void EdgeWSTransport::Reconnect() {
  std::shared_ptr<WsConn> current;
  {
    std::shared_lock lock(conn_mu_);
    current = conn_;
  }
  if (current) current->Close(1000, "rotate cert");
}

void EdgeWSTransport::NotifyStatusChanged() {
  std::lock_guard lock(report_mu_);
  report_wake_ = true;
  report_cv_.notify_all();
}

base::Status EdgeWSTransport::Run(const base::Context& ctx, InvocationHandler on_call, ConfigHandler on_config) {
  auto backoff = options_.backoff_initial;
  while (!ctx.Done()) {
    Attempt attempt = runOnce(ctx, on_call, on_config);
    if (!attempt.result && !IsCancellation(attempt.result.error()) && !ctx.Done()) {
      log_.Warn("edge ws connection ended", {{"error", attempt.result.error()}});
    }
    // A connection that lived is redialled quickly; failed dials back off.
    const auto delay = attempt.connected ? options_.backoff_initial : backoff;
    if (ctx.WaitFor(delay)) break;
    backoff = std::min(delay * 2, options_.backoff_max);
  }
  return {};
}

EdgeWSTransport::Attempt EdgeWSTransport::runOnce(const base::Context& run_ctx, const InvocationHandler& on_call,
                                                  const ConfigHandler& on_config) {
  auto endpoint = ParseWSURL(url_);
  if (!endpoint) return {false, base::FailWrap("dial", endpoint.error())};
  DialOptions dial;
  dial.host = endpoint->host;
  dial.port = endpoint->port;
  dial.target = endpoint->target;
  dial.tls = endpoint->tls;
  dial.subprotocol = kSubprotocol;
  dial.read_limit = options_.envelope_limit;
  dial.handshake_timeout = options_.dial_timeout;
  dial.close_timeout = options_.close_timeout;
  if (dial.tls) {
    // Read at every dial, so a renewed certificate is presented on the next
    // connection.
    auto tls = tlsutil::NewTLSConfig(tls_files_);
    if (!tls) return {false, base::FailWrap("dial", tls.error())};
    dial.tls_config = *tls;
  }
  auto ws = WsConn::Dial(run_ctx, dial);
  if (!ws) return {false, base::FailWrap("dial", ws.error())};
  if ((*ws)->Subprotocol() != kSubprotocol) {
    (*ws)->Close(1008, "subprotocol mismatch");
    return {false, base::Failf("server did not negotiate {} (got {})", kSubprotocol, base::Quote((*ws)->Subprotocol()))};
  }

  {
    std::unique_lock lock(conn_mu_);
    conn_ = *ws;
    connected_at_ = Clock::now();
    state_ = true;
    connections_.fetch_add(1);
  }
  log_.Info("edge ws connected", {{"url", url_}});
  if (on_connected_) on_connected_();

  auto c = std::make_shared<Connection>();
  c->ws = *ws;
  c->on_call = on_call;
  std::tie(c->ctx, c->cancel) = base::WithCancel(run_ctx);
  // Envelopes are dispatched straight from the I/O thread as they arrive;
  // only what ends the connection goes through the read loop.
  (*ws)->StartReading(
      [this, weak = std::weak_ptr<Connection>(c)](bool binary, std::string_view data) {
        auto conn = weak.lock();
        return conn && takeMessage(conn, binary, data);
      },
      [this](bool going_to_sleep) { handOverOverdue(going_to_sleep); });
  if (report_source_) tasks_->Spawn([this, c] { reportLoop(c); });
  tasks_->Spawn([this, c] { keepalive(c); });
  if (on_config) tasks_->Spawn([this, c, on_config] { configLoop(c, on_config); });

  base::Status ended = readLoop(c);
  c->cancel();  // stops the connection's tasks and abandons its inbound calls
  // The hook holds the connection while it runs: from here on this task's
  // hold is the one that ends it, never the I/O thread's, which cannot
  // join itself.
  (*ws)->DropHook();
  disconnect(*c);
  return {true, ended};
}

bool EdgeWSTransport::takeMessage(const std::shared_ptr<Connection>& c, bool binary, std::string_view data) {
  // After a message that ends the connection, the read loop gets the rest,
  // in order, and handles none of it.
  if (c->to_read_loop) return false;
  // Most of what arrives answers the gateway's own calls: read where it lies.
  if (binary) {
    if (auto result = ReadResultEnvelope(data)) {
      deliverResult(result->id, std::string(result->body));
      return true;
    }
  }
  edgev1::EdgeEnvelope env;
  if (!binary || !env.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    c->to_read_loop = true;
    return false;
  }
  dispatch(c, env);
  return true;
}

void EdgeWSTransport::dispatch(const std::shared_ptr<Connection>& conn, edgev1::EdgeEnvelope& env) {
  switch (env.kind_case()) {
    case edgev1::EdgeEnvelope::kCall:
      // Each call runs on a call thread of its own; reading goes on.
      calls_->Run([this, conn, call = std::move(*env.mutable_call())]() mutable {
        handleInboundCall(conn, std::move(call));
      });
      break;
    case edgev1::EdgeEnvelope::kCast:
      handleCast(*conn, env.cast().body());
      break;
    case edgev1::EdgeEnvelope::kResult:
    case edgev1::EdgeEnvelope::kError:
      deliverReply(env);
      break;
    case edgev1::EdgeEnvelope::KIND_NOT_SET:
      log_.Warn("envelope kind not set");
      break;
  }
}

base::Status EdgeWSTransport::readLoop(const std::shared_ptr<Connection>& conn) {
  Connection& c = *conn;
  for (;;) {
    auto msg = c.ws->Read(c.ctx);
    if (!msg) return std::unexpected(msg.error());
    if (!msg->binary) {
      c.ws->Close(1003, "binary only");
      return base::Fail("non-binary frame received");
    }
    edgev1::EdgeEnvelope env;
    if (!env.ParseFromString(msg->data)) {
      log_.Warn("malformed envelope", {{"error", kDecodeError}});
      c.ws->Close(1002, "malformed envelope");
      return base::Fail(kDecodeError);
    }
    dispatch(conn, env);
  }
}

void EdgeWSTransport::deliverReply(edgev1::EdgeEnvelope& env) {
  if (env.has_result()) {
    deliverResult(env.result().id(), std::move(*env.mutable_result()->mutable_body()));
    return;
  }
  const uint64_t id = env.error().id();
  if (log_.Enabled(base::LogLevel::kDebug)) {
    log_.Debug("edge ws error received", {{"id", id}, {"code", env.error().code()}});
  }
  auto slot = takePending(id);
  if (!slot) return;  // late, duplicate or unknown
  Reply reply;
  reply.unlisted = true;
  reply.err = std::move(*env.mutable_error());
  handOver(std::move(slot), std::move(reply));
}

void EdgeWSTransport::deliverResult(uint64_t id, std::string body) {
  // Every answer passes here, on the I/O thread: the attributes are not
  // built unless they are logged.
  if (log_.Enabled(base::LogLevel::kDebug)) {
    log_.Debug("edge ws result received", {{"id", id}, {"bytes", body.size()}});
  }
  auto slot = takePending(id);
  if (!slot) return;  // late, duplicate or unknown
  Reply reply;
  reply.unlisted = true;
  reply.body = std::move(body);
  handOver(std::move(slot), std::move(reply));
}

std::shared_ptr<Slot<EdgeWSTransport::Reply>> EdgeWSTransport::takePending(uint64_t id) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return nullptr;
  auto slot = std::move(it->second);
  pending_.erase(it);
  return slot;
}

void EdgeWSTransport::handOver(std::shared_ptr<Slot<Reply>> slot, Reply reply) {
  std::vector<Handoff> overdue;
  bool serves = false;
  {
    std::lock_guard lock(handoff_mu_);
    if (servers_ == 0) {
      // No spinner: this answer's caller, once woken, hands over the answers
      // that come meanwhile, so that the I/O thread wakes one sleeper for a
      // burst of answers rather than each (a wake-up costs its waker
      // microseconds). It counts as serving from now on.
      ++servers_;
      reply.serve = true;
      serves = true;
    } else {
      // A spinner gives its core away on every turn, and on a busy machine
      // it may not get it back for milliseconds: answers it has left
      // waiting are handed over here, so that none waits on it for long.
      const auto now = Clock::now();
      if (handoffs_.empty()) {
        handoffs_since_ = now;
      } else if (now - handoffs_since_ > kHandoffPatience) {
        overdue.swap(handoffs_);
        handoffs_queued_.store(false, std::memory_order_relaxed);
      }
      if (overdue.empty()) {
        handoffs_.push_back({std::move(slot), std::move(reply)});
        handoffs_queued_.store(true, std::memory_order_release);
        return;
      }
    }
  }
  for (auto& h : overdue) h.slot->Set(std::move(h.reply));
  if (slot->Set(std::move(reply)) || !serves) return;
  // Its caller had given up: nobody serves in its place. Only this thread
  // queues answers, so none came meanwhile.
  std::lock_guard lock(handoff_mu_);
  --servers_;
}

// On the I/O thread while it has nothing else to do: hands over the answers
// that have waited for a spinner past kHandoffPatience, or all of them as
// the thread goes to sleep. A spinner that lost its core may not get it back
// for a long while, and no answer must wait on it for that long: neither
// for the next answer to arrive (when all the calls in flight are answered
// and queued, none comes) nor for the I/O thread to wake.
void EdgeWSTransport::handOverOverdue(bool all) {
  if (!handoffs_queued_.load(std::memory_order_acquire)) return;
  std::vector<Handoff> overdue;
  {
    std::lock_guard lock(handoff_mu_);
    if (handoffs_.empty()) return;
    if (!all && Clock::now() - handoffs_since_ <= kHandoffPatience) return;
    overdue.swap(handoffs_);
    handoffs_queued_.store(false, std::memory_order_relaxed);
  }
  for (auto& h : overdue) h.slot->Set(std::move(h.reply));
}

// Hands over the answers queued so far. A spinner that stops serving
// (leaving) goes on until none is left, and is then no longer counted.
void EdgeWSTransport::serveHandoffs(bool leaving) {
  // A spinner asks on every turn; the lock it would take on each is the one
  // the I/O thread queues answers under.
  if (!leaving && !handoffs_queued_.load(std::memory_order_acquire)) return;
  std::vector<Handoff> batch;
  for (;;) {
    {
      std::lock_guard lock(handoff_mu_);
      if (handoffs_.empty()) {
        if (leaving) --servers_;
        return;
      }
      batch.swap(handoffs_);
      handoffs_queued_.store(false, std::memory_order_relaxed);
    }
    for (auto& h : batch) h.slot->Set(std::move(h.reply));
    batch.clear();
    if (!leaving) return;
  }
}

void EdgeWSTransport::handleCast(Connection& c, const std::string& body) {
  if (c.ctx.Done()) return;
  v1::ControllerBoundCast cast;
  if (!cast.ParseFromString(body)) {
    log_.Warn("malformed ControllerBoundCast", {{"error", kDecodeError}});
    return;
  }
  if (cast.method_case() != v1::ControllerBoundCast::kConfigUpdate) {
    log_.Warn("ControllerBoundCast arm not handled", {{"method", "<nil>"}});
    return;
  }
  {
    // The newest settings replace any the report task has not taken yet.
    std::lock_guard lock(report_mu_);
    if (cast.config_update().has_reporting()) {
      c.reporting.emplace(cast.config_update().reporting());
    } else {
      c.reporting.emplace(std::nullopt);
    }
    report_cv_.notify_all();
  }
  std::lock_guard lock(c.config_mu);
  c.config_queue.push_back(std::move(*cast.mutable_config_update()));
  c.config_cv.notify_all();
}

void EdgeWSTransport::configLoop(std::shared_ptr<Connection> c, ConfigHandler on_config) {
  auto wake = c->ctx.OnDone([&c = *c] {
    std::lock_guard lock(c.config_mu);
    c.config_cv.notify_all();
  });
  for (;;) {
    v1::ControllerConfigUpdate update;
    {
      std::unique_lock lock(c->config_mu);
      c->config_cv.wait(lock, [&] { return !c->config_queue.empty() || c->ctx.Done(); });
      if (c->ctx.Done()) return;
      update = std::move(c->config_queue.front());
      c->config_queue.pop_front();
    }
    on_config(c->ctx, update);
  }
}

void EdgeWSTransport::handleInboundCall(std::shared_ptr<Connection> c, edgev1::Call call) {
  if (c->ctx.Done()) return;
  v1::ControllerBoundCall request;
  if (!request.ParseFromString(call.body())) {
    sendError(*c, c->ctx, call.id(), kCodeInvalidParams, std::string("decode ControllerBoundCall: ") + kDecodeError);
    return;
  }
  if (request.method_case() == v1::ControllerBoundCall::METHOD_NOT_SET) {
    sendError(*c, c->ctx, call.id(), kCodeMethodNotFound, "ControllerBoundCall.method oneof not set");
    return;
  }
  auto answer = c->on_call ? c->on_call(c->ctx, request) : base::Result<CallAnswer>(base::Fail("no call handler"));
  // A call whose connection has gone is abandoned: nothing goes to a newer one.
  if (c->ctx.Done()) return;
  if (!answer) {
    sendError(*c, c->ctx, call.id(), kCodeServerError, answer.error().Text());
    return;
  }
  if (auto* wire = std::get_if<WireMessage>(&*answer)) {
    sendWireResult(*c, c->ctx, call.id(), std::move(*wire));
    return;
  }
  const auto* response = std::get_if<v1::ControllerBoundResponse>(&*answer);
  if (!StringFieldsAreUTF8(*response)) {
    sendError(*c, c->ctx, call.id(), kCodeInternalError, "marshal response: string field contains invalid UTF-8");
    return;
  }
  std::string body;
  if (!response->SerializeToString(&body)) {
    sendError(*c, c->ctx, call.id(), kCodeInternalError, "marshal response: cannot encode message");
    return;
  }
  sendResult(*c, c->ctx, call.id(), std::move(body));
}

void EdgeWSTransport::sendResult(Connection& c, const base::Context& ctx, uint64_t id, std::string body) {
  edgev1::EdgeEnvelope env;
  env.mutable_result()->set_id(id);
  env.mutable_result()->set_body(std::move(body));
  auto queued = queueAnswer(c, ctx, env, [log = log_, id](const base::Error& e) {
    log.Warn("send result failed", {{"id", id}, {"error", e}});
  });
  if (queued) return;
  if (queued.error().As<EnvelopeSizeError>() != nullptr) {
    sendError(c, ctx, id, kCodeServerError, queued.error().Text());
    return;
  }
  log_.Warn("send result failed", {{"id", id}, {"error", queued.error()}});
}

// The same for an answer already in wire form: the result's fields and the
// envelope's go into the room in front of the bytes, which are sent from
// where they lie, byte for byte what the envelope's serialisation gives.
void EdgeWSTransport::sendWireResult(Connection& c, const base::Context& ctx, uint64_t id, WireMessage body) {
  if (!body.valid_utf8) {
    sendError(c, ctx, id, kCodeInternalError, "marshal response: string field contains invalid UTF-8");
    return;
  }
  // Fields at their default values are left out, as serialisation does.
  if (body.size() > 0) body.Enclose(edgev1::Result::kBodyFieldNumber);
  if (id != 0) body.PrependVarint(edgev1::Result::kIdFieldNumber, id);
  body.Enclose(edgev1::EdgeEnvelope::kResultFieldNumber);
  if (body.size() > options_.envelope_limit) {
    sendError(c, ctx, id, kCodeServerError, MakeEnvelopeSizeError(body.size(), options_.envelope_limit).Text());
    return;
  }
  auto [reply_ctx, cancel] = base::WithTimeout(ctx, options_.reply_timeout);
  std::shared_ptr<WsConn> conn = c.ws;
  base::Status written;
  if (reply_ctx.Done()) written = base::Fail(*reply_ctx.Err());
  else if (!conn) written = base::Fail(ErrNoTransportConnected());
  else written = conn->Write(reply_ctx, body.bytes());
  cancel();
  if (!written) log_.Warn("send result failed", {{"id", id}, {"error", written.error()}});
}

void EdgeWSTransport::sendError(Connection& c, const base::Context& ctx, uint64_t id, int32_t code,
                                std::string message) {
  edgev1::EdgeEnvelope env;
  auto* err = env.mutable_error();
  err->set_id(id);
  err->set_code(code);
  err->set_message(std::move(message));
  if (const size_t size = env.ByteSizeLong(); size > options_.envelope_limit) {
    err->set_code(kCodeServerError);
    err->set_message(MakeEnvelopeSizeError(size, options_.envelope_limit).Text());
  }
  auto failed = [log = log_, id, code](const base::Error& e) {
    log.Warn("send error failed", {{"id", id}, {"code", code}, {"error", e}});
  };
  if (auto queued = queueAnswer(c, ctx, env, failed); !queued) failed(queued.error());
}

// The call thread does not wait for the write: it is free for the next call
// at once, where waiting would have put it to sleep until the I/O thread had
// written, and a woken thread starts tens of microseconds late. The write
// still gives up after reply_timeout. What fails before the envelope is
// queued is returned; a write that fails later goes to failed, on the I/O
// thread.
base::Status EdgeWSTransport::queueAnswer(Connection& c, const base::Context& ctx, const edgev1::EdgeEnvelope& env,
                                          std::function<void(const base::Error&)> failed) {
  if (ctx.Done()) return base::Fail(*ctx.Err());
  const size_t size = env.ByteSizeLong();
  if (size > options_.envelope_limit) return base::Fail(MakeEnvelopeSizeError(size, options_.envelope_limit));
  std::string bytes;
  if (!env.SerializeToString(&bytes)) return base::Fail("marshal: cannot encode envelope");
  std::shared_ptr<WsConn> conn = c.ws;
  if (!conn) return base::Fail(ErrNoTransportConnected());
  auto [reply_ctx, cancel] = base::WithTimeout(ctx, options_.reply_timeout);
  // The connection queues concurrent writes and sends them one after another.
  conn->Send(reply_ctx, std::move(bytes),
             [reply_ctx, cancel, failed = std::move(failed)](base::Status written) {
               if (!written) failed(reply_ctx.Done() ? base::Error(*reply_ctx.Err()) : written.error());
               cancel();
             });
  return {};
}

std::shared_ptr<WsConn> EdgeWSTransport::current() const {
  std::shared_lock lock(conn_mu_);
  return conn_;
}

base::Result<v1::CloudBoundResponse> EdgeWSTransport::Call(const base::Context& ctx, const v1::CloudBoundCall& call) {
  if (!state_.load()) return base::Fail(ErrNoTransportConnected());
  if (call.method_case() == v1::CloudBoundCall::METHOD_NOT_SET) {
    return base::Fail("CloudBoundCall.method oneof must be set");
  }

  const uint64_t id = next_id_.fetch_add(1) + 1;
  auto slot = std::make_shared<Slot<Reply>>();
  {
    std::lock_guard lock(pending_mu_);
    pending_[id] = slot;
  }
  struct Unregister {
    EdgeWSTransport* t;
    uint64_t id;
    bool listed = true;
    ~Unregister() {
      if (!listed) return;
      std::lock_guard lock(t->pending_mu_);
      t->pending_.erase(id);
    }
  } unregister{this, id};

  if (ctx.Done()) return base::Fail(*ctx.Err());
  auto bytes = EncodeCallEnvelope(id, call, options_.envelope_limit);
  if (!bytes) return std::unexpected(bytes.error());
  auto conn = current();
  if (!conn) return base::Fail(ErrNoTransportConnected());
  // The caller sleeps once, until the answer or a failed write: the write's
  // success is implied by the answer.
  conn->Send(ctx, std::move(*bytes), [slot](base::Status written) {
    if (written) return;
    Reply failed;
    failed.write_failed = std::move(written.error());
    slot->Set(std::move(failed));
  });
  conn.reset();

  // The answer usually comes within a round trip on the loopback or LAN.
  if (const auto place = reply_spinners_.TryEnter()) {
    {
      std::lock_guard lock(handoff_mu_);
      ++servers_;
    }
    SpinFor(kReplySpin, [&] {
      serveHandoffs(/*leaving=*/false);
      return slot->Ready() || ctx.Done();
    });
    serveHandoffs(/*leaving=*/true);
  }
  auto reply = slot->Wait(ctx);
  if (reply && reply->serve) serveHandoffs(/*leaving=*/true);
  if (!reply) return base::Fail(*ctx.Err());
  unregister.listed = !reply->unlisted;
  if (reply->write_failed) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    return std::unexpected(std::move(*reply->write_failed));
  }
  if (reply->err) return base::Fail(MakeCallError(reply->err->code(), reply->err->message(), reply->err->data()));
  v1::CloudBoundResponse response;
  if (!response.ParseFromString(reply->body)) {
    return base::FailWrap("decode CloudBoundResponse", base::Error(kDecodeError));
  }
  return response;
}

base::Status EdgeWSTransport::Cast(const base::Context& ctx, const v1::CloudBoundCast& cast) {
  if (!state_.load()) return base::Fail(ErrNoTransportConnected());
  if (cast.method_case() == v1::CloudBoundCast::METHOD_NOT_SET) {
    return base::Fail("CloudBoundCast.method oneof must be set");
  }
  if (ctx.Done()) return base::Fail(*ctx.Err());
  auto bytes = EncodeCastEnvelope(cast, options_.envelope_limit);
  if (!bytes) return std::unexpected(bytes.error());
  auto conn = current();
  if (!conn) return base::Fail(ErrNoTransportConnected());
  return conn->Write(ctx, *bytes);
}

void EdgeWSTransport::keepalive(std::shared_ptr<Connection> c) {
  for (;;) {
    if (c->ctx.WaitFor(options_.ping_interval)) return;
    auto [ping_ctx, cancel] = base::WithTimeout(c->ctx, options_.ping_timeout);
    auto pong = c->ws->Ping(ping_ctx);
    cancel();
    if (pong) continue;
    if (c->ctx.Done()) return;
    log_.Warn("edge ws keepalive failed; closing connection", {{"error", pong.error()}});
    c->ws->Abort();  // no close frame: the peer has stopped answering
    return;
  }
}

void EdgeWSTransport::disconnect(Connection& c) {
  {
    std::unique_lock lock(conn_mu_);
    if (conn_ == c.ws) {
      state_ = false;
      conn_.reset();
      connected_at_.reset();
    }
  }
  std::unordered_map<uint64_t, std::shared_ptr<Slot<Reply>>> orphans;
  {
    std::lock_guard lock(pending_mu_);
    orphans.swap(pending_);
  }
  for (auto& [id, slot] : orphans) {
    Reply closed;
    closed.unlisted = true;
    closed.err.emplace();
    closed.err->set_id(id);
    closed.err->set_code(kCodeInternalError);
    closed.err->set_message("transport closed");
    slot->Set(std::move(closed));
  }
  c.ws->Close(1000, "");
  log_.Info("edge ws disconnected", {{"url", url_}});
}

Clock::duration EdgeWSTransport::jittered(Clock::duration d) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return JitterReportInterval(std::chrono::duration_cast<std::chrono::nanoseconds>(d), [](int64_t max) {
    return std::uniform_int_distribution<int64_t>(0, max)(rng);
  });
}

void EdgeWSTransport::reportLoop(std::shared_ptr<Connection> c) {
  auto wake = c->ctx.OnDone([this] {
    std::lock_guard lock(report_mu_);
    report_cv_.notify_all();
  });
  bool on = false;
  Clock::duration interval{};
  Clock::time_point next{};
  auto sendAndRearm = [&](std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    sendReport(*c);
    next = Clock::now() + jittered(interval);
    lock.lock();
  };

  std::unique_lock lock(report_mu_);
  for (;;) {
    if (c->ctx.Done()) return;
    if (c->reporting) {
      std::optional<v1::ControllerReporting> settings = std::move(*c->reporting);
      c->reporting.reset();
      on = settings && settings->version() == 1;
      if (on) {
        interval = ClampReportSeconds(settings->interval_seconds()) * options_.report_second;
        sendAndRearm(lock);
      }
      continue;
    }
    if (report_wake_) {
      report_wake_ = false;  // taken, and dropped while reports are off
      if (on) sendAndRearm(lock);
      continue;
    }
    if (on && Clock::now() >= next) {
      sendAndRearm(lock);
      continue;
    }
    if (on) {
      report_cv_.wait_until(lock, next);
    } else {
      report_cv_.wait(lock);
    }
  }
}

void EdgeWSTransport::sendReport(Connection& c) {
  auto [source_ctx, cancel] = base::WithTimeout(c.ctx, options_.report_source_budget);
  const auto deadline = source_ctx.Deadline();
  std::optional<v1::ControllerStatusReport> report = report_source_(source_ctx);
  cancel();
  if (!report || (deadline && Clock::now() >= *deadline) || c.ctx.Done()) return;

  v1::CloudBoundCast cast;
  *cast.mutable_controller_status() = std::move(*report);
  if (cast.ByteSizeLong() > options_.report_limit) return;
  edgev1::EdgeEnvelope env;
  if (!cast.SerializeToString(env.mutable_cast()->mutable_body())) return;
  std::string bytes;
  if (!env.SerializeToString(&bytes)) return;

  // Reports are expendable: never wait behind another write.
  if (c.ws->Busy() || c.ctx.Done()) return;
  if (auto written = c.ws->Write(c.ctx, bytes); !written && !c.ctx.Done()) {
    log_.Debug("status report skipped", {{"error", written.error()}});
  }
}

}  // namespace transport
