#include "internal/opcua/client.h"

#include "base/text.h"
#include "internal/opcua/binary.h"
#include "internal/opcua/identity.h"
#include "internal/opcua/status.h"

namespace opcua {
namespace {

constexpr auto kCloseSessionTimeout = std::chrono::milliseconds(1000);

// A context that ends with the caller's or with the client's life.
struct Bound {
  base::Context ctx;
  std::function<void()> cancel;
  base::Context::Registration reg;
  ~Bound() {
    reg.Stop();
    cancel();
  }
};

Bound BindTo(const base::Context& ctx, const base::Context& life) {
  auto [c, cancel] = base::WithCancel(ctx);
  return Bound{c, cancel, life.OnDone(cancel)};
}

bool IsSessionLost(uint32_t code) {
  return code == status::kBadSessionIdInvalid || code == status::kBadSessionClosed || code == 0x80270000;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

base::Result<std::shared_ptr<Client>> Client::Create(ClientOptions options) {
  if (auto addr = ParseEndpointUrl(options.endpoint_url); !addr) return std::unexpected(addr.error());
  const SecurityPolicy* policy = PolicyByName(options.security_policy.empty() ? "None" : options.security_policy);
  if (policy == nullptr) return base::Failf("unknown security policy {}", base::Quote(options.security_policy));
  if (options.security_mode == SecurityMode::kInvalid) options.security_mode = SecurityMode::kNone;
  if (policy->none != (options.security_mode == SecurityMode::kNone))
    return base::Failf("security policy {} cannot be used with mode {}", policy->name,
                       SecurityModeName(options.security_mode));
  bool needs_cert = !policy->none || options.identity.kind == Identity::Kind::kCertificate;
  if (needs_cert && (options.client_cert_der.empty() || !options.client_key))
    return base::Fail("a client certificate and private key are required");
  if (options.identity.kind == Identity::Kind::kUserName && options.identity.user_name.empty())
    return base::Fail("a user name is required");
  std::string app_uri = options.application_uri;
  if (!options.client_cert_der.empty()) {
    auto cert = ParseCertificate(options.client_cert_der);
    if (!cert) return base::FailWrap("client certificate", cert.error());
    if (!cert->application_uri.empty()) app_uri = cert->application_uri;
  }
  std::shared_ptr<Client> c(new Client(std::move(options), policy));
  c->application_uri_ = app_uri;
  return c;
}

Client::Client(ClientOptions options, const SecurityPolicy* policy)
    : options_(std::move(options)), policy_(policy), life_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  life_ = ctx;
  end_life_ = cancel;
}

Client::~Client() { Close(); }

bool Client::Connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

// ---- the request/response frame of every service ----

static base::Result<std::string> ServiceOn(const base::Context& ctx, SecureChannel& ch, const NodeId& token,
                                           uint32_t handle, uint32_t request_type, uint32_t response_type,
                                           const std::function<void(Writer&)>& fields,
                                           std::chrono::milliseconds timeout) {
  Writer w;
  w.NodeId(NodeId::Numeric(0, request_type));
  RequestHeader h;
  h.auth_token = token;
  h.timestamp = DateTime::Now();
  h.request_handle = handle;
  h.timeout_hint_ms = static_cast<uint32_t>(std::min<int64_t>(timeout.count(), 0xFFFFFFFF));
  EncodeRequestHeader(w, h);
  fields(w);
  auto body = ch.Request(ctx, w.Take(), timeout);
  if (!body) return std::unexpected(body.error());
  Reader r(*body);
  NodeId type = r.NodeId();
  ResponseHeader rh = DecodeResponseHeader(r);
  if (auto st = r.Check("response header"); !st) return std::unexpected(st.error());
  if (type.numeric == id::kServiceFault || IsBad(rh.service_result))
    return std::unexpected(StatusError("service fault", rh.service_result));
  if (type.numeric != response_type)
    return base::Failf("unexpected response type {} (want {})", type.numeric, response_type);
  return std::string(r.Rest());
}

base::Result<std::string> Client::Service(const base::Context& ctx, uint32_t request_type, uint32_t response_type,
                                          const std::function<void(Writer&)>& fields,
                                          std::optional<std::chrono::milliseconds> timeout) {
  std::shared_ptr<SecureChannel> ch;
  NodeId token;
  uint32_t handle;
  {
    std::lock_guard lock(mu_);
    if (closing_) return std::unexpected(StatusError("client closed", status::kBadSessionClosed));
    if (!connected_ || !channel_ || !session_) return std::unexpected(StatusError("not connected", status::kBadNotConnected));
    ch = channel_;
    token = session_->auth_token;
    handle = next_handle_++;
  }
  return ServiceOn(ctx, *ch, token, handle, request_type, response_type, fields,
                   timeout.value_or(options_.request_timeout));
}

// ---- connecting ----

base::Result<std::vector<EndpointDescription>> Client::GetEndpoints(const base::Context& ctx, const std::string& url,
                                                                    std::chrono::milliseconds timeout) {
  ChannelConfig cfg;
  cfg.endpoint_url = url;
  cfg.connect_timeout = timeout;
  cfg.request_timeout = timeout;
  auto ch = SecureChannel::Open(ctx, cfg);
  if (!ch) return std::unexpected(ch.error());
  auto fields = ServiceOn(ctx, **ch, NodeId{}, 1, id::kGetEndpointsRequest, id::kGetEndpointsResponse,
                          [&](Writer& w) {
                            w.String(url);
                            w.Int32(0);  // locales
                            w.Int32(0);  // profile URIs
                          },
                          timeout);
  (*ch)->Close();
  if (!fields) return std::unexpected(fields.error());
  Reader r(*fields);
  auto endpoints = r.Array<EndpointDescription>([](Reader& r) { return DecodeEndpointDescription(r); });
  if (auto st = r.Check("endpoints"); !st) return std::unexpected(st.error());
  return endpoints;
}

base::Result<EndpointDescription> Client::SelectEndpoint(const base::Context& ctx) {
  auto endpoints = GetEndpoints(ctx, options_.endpoint_url, options_.connect_timeout);
  if (!endpoints) return base::FailWrap("get endpoints", endpoints.error());
  for (auto& e : *endpoints) {
    if (e.security_policy_uri == policy_->uri && e.security_mode == static_cast<uint32_t>(options_.security_mode))
      return std::move(e);
  }
  return base::Failf("the server offers no endpoint with security policy {} and mode {}", policy_->name,
                     SecurityModeName(options_.security_mode));
}

base::Status Client::Connect(const base::Context& ctx) {
  Bound b = BindTo(ctx, life_);
  {
    std::lock_guard lock(mu_);
    if (closing_) return base::Fail("client closed");
    if (connected_) return {};
  }
  if (auto st = Establish(b.ctx); !st) {
    std::shared_ptr<SecureChannel> ch;
    {
      std::lock_guard lock(mu_);
      ch = std::move(channel_);
      session_.reset();
    }
    if (ch) ch->Close();
    return st;
  }
  StartThreads();
  return {};
}

base::Status Client::Establish(const base::Context& ctx) {
  auto endpoint = SelectEndpoint(ctx);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::optional<Certificate> server_cert;
  if (!endpoint->server_certificate.empty()) {
    auto cert = ParseCertificate(endpoint->server_certificate);
    if (cert) {
      if (auto st = CheckValidity(*cert, UnixNow()); !st) return base::FailWrap("server certificate", st.error());
      server_cert = std::move(*cert);
    } else if (!policy_->none) {
      return base::FailWrap("server certificate", cert.error());
    }
  }
  if (!policy_->none && !server_cert) return base::Fail("the server's endpoint carries no certificate");

  ChannelConfig cfg;
  cfg.endpoint_url = options_.endpoint_url;
  cfg.policy = policy_;
  cfg.mode = options_.security_mode;
  cfg.client_cert_der = options_.client_cert_der;
  cfg.client_key = options_.client_key;
  cfg.server_cert = server_cert;
  cfg.connect_timeout = options_.connect_timeout;
  cfg.request_timeout = options_.request_timeout;
  cfg.requested_lifetime_ms = options_.token_lifetime_ms;
  cfg.log = options_.log;
  auto opened = SecureChannel::Open(ctx, cfg);
  if (!opened) return base::FailWrap("open secure channel", opened.error());
  std::shared_ptr<SecureChannel> ch(std::move(*opened));
  std::optional<Session> previous;
  {
    std::lock_guard lock(mu_);
    channel_ = ch;
    previous = session_;
  }
  SecureChannel* raw = ch.get();
  ch->OnBroken([this, raw](const base::Error& e) {
    std::lock_guard lock(mu_);
    if (closing_ || channel_.get() != raw) return;
    options_.log.Warn("opcua connection lost", {{"endpoint", options_.endpoint_url}, {"error", e}});
    connected_ = false;
    broken_ = true;
    if (!options_.auto_reconnect) {
      // Nothing will bring these subscriptions back.
      for (auto& [id, sub] : subscriptions_) sub->queue_->Close();
      subscriptions_.clear();
    }
    cv_.notify_all();
  });

  // After a lost connection the old session may still live on the server:
  // activating it on the new channel keeps its subscriptions.
  if (previous) {
    Session s = *previous;
    s.endpoint = *endpoint;
    s.server_cert = server_cert;
    if (auto st = ActivateSession(ctx, s); st) {
      std::lock_guard lock(mu_);
      session_ = std::move(s);
      connected_ = true;
      broken_ = false;
      cv_.notify_all();
      return {};
    } else {
      options_.log.Debug("opcua session not resumed", {{"error", st.error()}});
    }
  }

  Session s;
  s.endpoint = std::move(*endpoint);
  s.server_cert = std::move(server_cert);
  if (auto st = CreateSession(ctx, s); !st) return base::FailWrap("create session", st.error());
  if (auto st = ActivateSession(ctx, s); !st) return base::FailWrap("activate session", st.error());
  std::map<uint32_t, std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lock(mu_);
    session_ = std::move(s);
    connected_ = true;
    broken_ = false;
    subs.swap(subscriptions_);
    acks_.clear();
  }
  // A new session has none of the old subscriptions: make them again, with
  // the same items and client handles, feeding the same queues.
  for (auto& [old_id, sub] : subs) {
    if (auto st = Recreate(ctx, *sub); !st) {
      options_.log.Warn("opcua subscription not recovered", {{"endpoint", options_.endpoint_url}, {"error", st.error()}});
      sub->queue_->Close();
      continue;
    }
    std::lock_guard lock(mu_);
    subscriptions_[sub->Id()] = sub;
  }
  cv_.notify_all();
  return {};
}

base::Status Client::CreateSession(const base::Context& ctx, Session& s) {
  std::shared_ptr<SecureChannel> ch;
  {
    std::lock_guard lock(mu_);
    ch = channel_;
  }
  std::string client_nonce = RandomBytes(32);
  ApplicationDescription me;
  me.application_uri = application_uri_;
  me.product_uri = options_.product_uri;
  me.application_name = LocalizedText{std::nullopt, options_.application_name};
  me.application_type = 1;  // client
  auto fields = ServiceOn(ctx, *ch, NodeId{}, 0, id::kCreateSessionRequest, id::kCreateSessionResponse,
                          [&](Writer& w) {
                            EncodeApplicationDescription(w, me);
                            w.NullString();  // server URI
                            w.String(options_.endpoint_url);
                            w.String(options_.application_name + " session");
                            w.Bytes(client_nonce);
                            w.Bytes(options_.client_cert_der);
                            w.Double(static_cast<double>(options_.session_timeout.count()));
                            w.UInt32(0);  // no response size limit
                          },
                          options_.request_timeout);
  if (!fields) return std::unexpected(fields.error());
  Reader r(*fields);
  s.id = r.NodeId();
  s.auth_token = r.NodeId();
  (void)r.Double();
  s.server_nonce = r.Bytes();
  std::string server_cert = r.Bytes();
  (void)r.Array<EndpointDescription>([](Reader& r) { return DecodeEndpointDescription(r); });
  (void)r.Array<int>([](Reader& r) {
    (void)r.Bytes();
    (void)r.Bytes();
    return 0;
  });
  std::string sig_alg = r.String();
  std::string sig = r.Bytes();
  if (auto st = r.Check("create session response"); !st) return st;

  // The certificate the server shows now must be the one its endpoint
  // announced; anything else is somebody else answering.
  if (!s.endpoint.server_certificate.empty() && server_cert != s.endpoint.server_certificate)
    return std::unexpected(StatusError("the server certificate differs from the one of its endpoint",
                                       status::kBadCertificateInvalid));
  if (!policy_->none) {
    if (sig_alg != policy_->asym_signature_uri ||
        !RsaVerify(s.server_cert->key.get(), policy_->asym_digest(), options_.client_cert_der + client_nonce, sig))
      return std::unexpected(StatusError("the server's session signature is invalid", status::kBadSecurityChecksFailed));
    if (s.server_nonce.size() < 32) return std::unexpected(StatusError("server nonce too short", status::kBadNonceInvalid));
  }
  return {};
}

base::Result<ExtensionObject> Client::IdentityToken(const Session& s, SignatureData& token_signature) {
  IdentityInputs in;
  in.identity = &options_.identity;
  in.endpoint = &s.endpoint;
  in.channel_policy = policy_;
  in.server_cert = s.server_cert ? &*s.server_cert : nullptr;
  in.server_nonce = s.server_nonce;
  in.client_cert_der = options_.client_cert_der;
  in.client_key = options_.client_key.get();
  return BuildIdentityToken(in, token_signature);
}

base::Status Client::ActivateSession(const base::Context& ctx, Session& s) {
  std::shared_ptr<SecureChannel> ch;
  {
    std::lock_guard lock(mu_);
    ch = channel_;
  }
  SignatureData client_sig;
  if (!policy_->none) {
    auto sig = RsaSign(options_.client_key.get(), policy_->asym_digest(), s.server_cert->der + s.server_nonce);
    if (!sig) return std::unexpected(sig.error());
    client_sig = SignatureData{std::string(policy_->asym_signature_uri), *sig};
  }
  SignatureData token_sig;
  auto token = IdentityToken(s, token_sig);
  if (!token) return std::unexpected(token.error());
  auto fields = ServiceOn(ctx, *ch, s.auth_token, 0, id::kActivateSessionRequest, id::kActivateSessionResponse,
                          [&](Writer& w) {
                            EncodeSignatureData(w, client_sig);
                            w.Int32(0);  // software certificates
                            w.Array(options_.locales, [](Writer& w, const std::string& l) { w.String(l); });
                            w.ExtensionObject(*token);
                            EncodeSignatureData(w, token_sig);
                          },
                          options_.request_timeout);
  if (!fields) return std::unexpected(fields.error());
  Reader r(*fields);
  std::string nonce = r.Bytes();
  if (auto st = r.Check("activate session response"); !st) return st;
  s.server_nonce = nonce;
  return {};
}

void Client::StartThreads() {
  std::lock_guard lock(mu_);
  if (threads_started_ || closing_) return;
  threads_started_ = true;
  publish_thread_ = std::thread([this] { PublishLoop(); });
  if (options_.auto_reconnect) reconnect_thread_ = std::thread([this] { ReconnectLoop(); });
}

// ---- reconnection ----

void Client::ReconnectLoop() {
  std::unique_lock lock(mu_);
  while (!closing_) {
    cv_.wait(lock, [&] { return closing_ || broken_; });
    if (closing_) break;
    lock.unlock();
    while (!Recover()) {
      if (life_.WaitFor(options_.reconnect_interval)) break;
    }
    lock.lock();
  }
}

bool Client::Recover() {
  if (life_.Done()) return true;
  std::shared_ptr<SecureChannel> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(channel_);
  }
  if (old) old->Close();
  auto st = Establish(life_);
  if (!st) {
    if (life_.Done()) return true;
    options_.log.Warn("opcua reconnect failed", {{"endpoint", options_.endpoint_url}, {"error", st.error()}});
    return false;
  }
  options_.log.Info("opcua reconnected", {{"endpoint", options_.endpoint_url}});
  return true;
}

// ---- services ----

base::Result<ReadResponse> Client::Read(const base::Context& ctx, const ReadRequest& request) {
  Bound b = BindTo(ctx, life_);
  auto fields = Service(b.ctx, id::kReadRequest, id::kReadResponse, [&](Writer& w) {
    w.Double(request.max_age);
    w.UInt32(static_cast<uint32_t>(request.timestamps));
    w.Array(request.nodes_to_read, [](Writer& w, const ReadValueId& v) { EncodeReadValueId(w, v); });
  });
  if (!fields) return base::FailWrap("read", fields.error());
  Reader r(*fields);
  ReadResponse out;
  out.results = r.Array<DataValue>([](Reader& r) { return r.DataValue(); });
  if (auto st = r.Check("read response"); !st) return std::unexpected(st.error());
  return out;
}

base::Result<WriteResponse> Client::Write(const base::Context& ctx, const WriteRequest& request) {
  Bound b = BindTo(ctx, life_);
  auto fields = Service(b.ctx, id::kWriteRequest, id::kWriteResponse, [&](Writer& w) {
    w.Array(request.nodes_to_write, [](Writer& w, const WriteValue& v) { EncodeWriteValue(w, v); });
  });
  if (!fields) return base::FailWrap("write", fields.error());
  Reader r(*fields);
  WriteResponse out;
  out.results = r.Array<StatusCode>([](Reader& r) { return r.StatusCode(); });
  if (auto st = r.Check("write response"); !st) return std::unexpected(st.error());
  return out;
}

base::Result<CallMethodResult> Client::Call(const base::Context& ctx, const CallMethodRequest& request) {
  Bound b = BindTo(ctx, life_);
  auto fields = Service(b.ctx, id::kCallRequest, id::kCallResponse, [&](Writer& w) {
    w.Int32(1);
    EncodeCallMethodRequest(w, request);
  });
  if (!fields) return base::FailWrap("call", fields.error());
  Reader r(*fields);
  auto results = r.Array<CallMethodResult>([](Reader& r) { return DecodeCallMethodResult(r); });
  if (auto st = r.Check("call response"); !st) return std::unexpected(st.error());
  if (results.empty()) return base::Fail("call returned no results");
  return std::move(results[0]);
}

// ---- subscriptions ----

static base::Result<uint32_t> CreateSubscriptionOn(const base::Context& ctx, const SubscriptionParameters& p,
                                                   const std::function<base::Result<std::string>(
                                                       const std::function<void(Writer&)>&)>& send) {
  auto fields = send([&](Writer& w) {
    w.Double(p.publishing_interval_ms);
    w.UInt32(p.lifetime_count);
    w.UInt32(p.max_keep_alive_count);
    w.UInt32(p.max_notifications_per_publish);
    w.Boolean(p.publishing_enabled);
    w.Byte(p.priority);
  });
  (void)ctx;
  if (!fields) return std::unexpected(fields.error());
  Reader r(*fields);
  uint32_t id = r.UInt32();
  if (auto st = r.Check("create subscription response"); !st) return std::unexpected(st.error());
  return id;
}

base::Result<std::shared_ptr<Subscription>> Client::Subscribe(const base::Context& ctx,
                                                              const SubscriptionParameters& params,
                                                              std::shared_ptr<NotificationQueue> queue) {
  Bound b = BindTo(ctx, life_);
  auto id = CreateSubscriptionOn(b.ctx, params, [&](const std::function<void(Writer&)>& fields) {
    return Service(b.ctx, id::kCreateSubscriptionRequest, id::kCreateSubscriptionResponse, fields);
  });
  if (!id) return base::FailWrap("create subscription", id.error());
  std::shared_ptr<Subscription> sub(new Subscription(weak_from_this(), params, std::move(queue)));
  sub->id_ = *id;
  std::lock_guard lock(mu_);
  subscriptions_[*id] = sub;
  cv_.notify_all();
  return sub;
}

base::Status Client::Recreate(const base::Context& ctx, Subscription& sub) {
  auto id = CreateSubscriptionOn(ctx, sub.params_, [&](const std::function<void(Writer&)>& fields) {
    return Service(ctx, id::kCreateSubscriptionRequest, id::kCreateSubscriptionResponse, fields);
  });
  if (!id) return base::FailWrap("create subscription", id.error());
  std::vector<MonitoredItemCreateRequest> items;
  TimestampsToReturn ts;
  {
    std::lock_guard lock(sub.mu_);
    sub.id_ = *id;
    items = sub.items_;
    ts = sub.timestamps_;
  }
  if (items.empty()) return {};
  auto results = CreateItems(ctx, *id, items, ts);
  if (!results) return base::FailWrap("create monitored items", results.error());
  return {};
}

base::Result<std::vector<MonitoredItemCreateResult>> Client::CreateItems(
    const base::Context& ctx, uint32_t subscription_id, const std::vector<MonitoredItemCreateRequest>& items,
    TimestampsToReturn ts) {
  auto fields = Service(ctx, id::kCreateMonitoredItemsRequest, id::kCreateMonitoredItemsResponse, [&](Writer& w) {
    w.UInt32(subscription_id);
    w.UInt32(static_cast<uint32_t>(ts));
    w.Array(items, [](Writer& w, const MonitoredItemCreateRequest& m) { EncodeMonitoredItemCreateRequest(w, m); });
  });
  if (!fields) return std::unexpected(fields.error());
  Reader r(*fields);
  auto results = r.Array<MonitoredItemCreateResult>([](Reader& r) { return DecodeMonitoredItemCreateResult(r); });
  if (auto st = r.Check("create monitored items response"); !st) return std::unexpected(st.error());
  if (results.size() != items.size())
    return base::Failf("server answered {} monitored items for {}", results.size(), items.size());
  return results;
}

base::Status Client::DeleteSubscription(const base::Context& ctx, uint32_t id) {
  auto fields = Service(ctx, id::kDeleteSubscriptionsRequest, id::kDeleteSubscriptionsResponse, [&](Writer& w) {
    w.Int32(1);
    w.UInt32(id);
  });
  if (!fields) return std::unexpected(fields.error());
  Reader r(*fields);
  auto results = r.Array<StatusCode>([](Reader& r) { return r.StatusCode(); });
  if (auto st = r.Check("delete subscriptions response"); !st) return st;
  if (!results.empty() && IsBad(results[0].code)) return std::unexpected(StatusError("delete subscription", results[0].code));
  return {};
}

base::Result<std::vector<MonitoredItemCreateResult>> Subscription::Monitor(
    const base::Context& ctx, std::vector<MonitoredItemCreateRequest> items, TimestampsToReturn timestamps) {
  auto client = client_.lock();
  if (!client) return base::Fail("client closed");
  Bound b = BindTo(ctx, client->life_);
  auto results = client->CreateItems(b.ctx, Id(), items, timestamps);
  if (!results) return base::FailWrap("create monitored items", results.error());
  std::lock_guard lock(mu_);
  timestamps_ = timestamps;
  for (size_t i = 0; i < items.size(); i++) {
    if (IsGood((*results)[i].status.code)) items_.push_back(items[i]);
  }
  return results;
}

base::Status Subscription::Cancel(const base::Context& ctx) {
  queue_->Close();
  auto client = client_.lock();
  if (!client) return {};
  uint32_t id = Id();
  {
    std::lock_guard lock(client->mu_);
    client->subscriptions_.erase(id);
  }
  Bound b = BindTo(ctx, client->life_);
  if (auto st = client->DeleteSubscription(b.ctx, id); !st) return base::FailWrap("delete subscription", st.error());
  return {};
}

// ---- the publish loop ----

void Client::PublishLoop() {
  while (true) {
    std::vector<SubscriptionAcknowledgement> acks;
    std::shared_ptr<SecureChannel> ch;
    NodeId token;
    uint32_t handle;
    std::chrono::milliseconds timeout = options_.request_timeout;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closing_ || (connected_ && !subscriptions_.empty()); });
      if (closing_) return;
      acks.swap(acks_);
      ch = channel_;
      token = session_->auth_token;
      handle = next_handle_++;
      // The server holds a publish request until it has news or a keep-alive is due.
      for (auto& [id, sub] : subscriptions_) {
        auto hold = std::chrono::milliseconds(
            static_cast<int64_t>(sub->params_.publishing_interval_ms * sub->params_.max_keep_alive_count));
        timeout = std::max(timeout, hold + options_.request_timeout);
      }
    }
    auto fields = ServiceOn(life_, *ch, token, handle, id::kPublishRequest, id::kPublishResponse,
                            [&](Writer& w) {
                              w.Array(acks, [](Writer& w, const SubscriptionAcknowledgement& a) {
                                w.UInt32(a.subscription_id);
                                w.UInt32(a.sequence_number);
                              });
                            },
                            timeout);
    if (fields) {
      HandlePublishResponse(*fields);
      continue;
    }
    if (life_.Done()) return;
    uint32_t code = StatusOf(fields.error());
    if (IsSessionLost(code)) {
      std::lock_guard lock(mu_);
      if (channel_ == ch && options_.auto_reconnect) {
        connected_ = false;
        broken_ = true;
        cv_.notify_all();
      }
      continue;
    }
    if (!ch->IsOpen() || code == status::kBadTimeout) continue;  // the reconnect loop takes over
    if (code != status::kBadNoSubscription && code != status::kBadTooManyPublishRequests) {
      std::vector<std::shared_ptr<Subscription>> subs;
      {
        std::lock_guard lock(mu_);
        for (auto& [id, sub] : subscriptions_) subs.push_back(sub);
      }
      for (auto& sub : subs) {
        Notification n;
        n.kind = Notification::Kind::kError;
        n.subscription_id = sub->Id();
        n.error = fields.error();
        sub->queue_->Push(life_, std::move(n));
      }
    }
    life_.WaitFor(std::chrono::milliseconds(100));  // no busy loop on a server that keeps refusing
  }
}

void Client::HandlePublishResponse(std::string_view fields) {
  Reader r(fields);
  uint32_t sub_id = r.UInt32();
  (void)r.Array<uint32_t>([](Reader& r) { return r.UInt32(); });
  (void)r.Boolean();
  uint32_t seq = r.UInt32();
  (void)r.DateTime();
  auto data = r.Array<ExtensionObject>([](Reader& r) { return r.ExtensionObject(); });
  if (auto st = r.Check("publish response"); !st) {
    options_.log.Warn("opcua bad publish response", {{"error", st.error()}});
    return;
  }
  std::shared_ptr<Subscription> sub;
  {
    std::lock_guard lock(mu_);
    auto it = subscriptions_.find(sub_id);
    if (it != subscriptions_.end()) sub = it->second;
    if (!data.empty()) acks_.push_back({sub_id, seq});
  }
  if (!sub) return;
  for (const ExtensionObject& eo : data) {
    Reader b(eo.body);
    Notification n;
    n.subscription_id = sub_id;
    switch (eo.type_id.numeric) {
      case id::kDataChangeNotification:
        n.kind = Notification::Kind::kDataChange;
        n.items = b.Array<MonitoredItemNotification>([](Reader& r) {
          MonitoredItemNotification m;
          m.client_handle = r.UInt32();
          m.value = r.DataValue();
          return m;
        });
        break;
      case id::kStatusChangeNotification:
        n.kind = Notification::Kind::kStatusChange;
        n.status = b.UInt32();
        break;
      case id::kEventNotificationList:
        n.kind = Notification::Kind::kEvent;
        break;
      default:
        continue;
    }
    if (!b.Ok()) {
      n = Notification{};
      n.kind = Notification::Kind::kError;
      n.subscription_id = sub_id;
      n.error = base::Error(fmt::format("decode notification: {}", b.ErrorText()));
    }
    bool dead = n.kind == Notification::Kind::kStatusChange && IsBad(n.status);
    sub->queue_->Push(life_, std::move(n));
    if (dead) {
      // The server ended the subscription (its lifetime ran out).
      std::lock_guard lock(mu_);
      subscriptions_.erase(sub_id);
      sub->queue_->Close();
      return;
    }
  }
}

// ---- closing ----

void Client::Close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    cv_.notify_all();
  }
  end_life_();
  if (publish_thread_.joinable()) publish_thread_.join();
  if (reconnect_thread_.joinable()) reconnect_thread_.join();
  std::shared_ptr<SecureChannel> ch;
  std::optional<Session> session;
  std::map<uint32_t, std::shared_ptr<Subscription>> subs;
  bool connected;
  {
    std::lock_guard lock(mu_);
    ch = std::move(channel_);
    session = std::move(session_);
    subs.swap(subscriptions_);
    connected = connected_;
    connected_ = false;
  }
  for (auto& [id, sub] : subs) sub->queue_->Close();
  if (ch && connected && session && ch->IsOpen()) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCloseSessionTimeout);
    (void)ServiceOn(ctx, *ch, session->auth_token, 0, id::kCloseSessionRequest, id::kCloseSessionResponse,
                    [](Writer& w) { w.Boolean(true); }, kCloseSessionTimeout);
    cancel();
  }
  if (ch) ch->Close();
}

}  // namespace opcua
