/*
 * Keeps one client session with a server alive across broken connections. Establish does the work
 * for both Connect and Recover: it picks an endpoint, opens a channel, resumes the old session or
 * creates a new one, and moves the subscriptions across. Service calls copy the channel and token
 * under mu_ and then talk to the server with the lock released. A broken channel reaches
 * LoseConnection, which sets broken_ and wakes ReconnectLoop, and that thread repeats Recover
 * until it succeeds or life_ ends. Close sets closing_ before it cancels life_, then joins the
 * threads before it takes the session and channel apart.
 */
#include "internal/opcua/client.h"

#include "base/text.h"
#include "internal/opcua/binary.h"
#include "internal/opcua/identity.h"
#include "internal/opcua/service.h"
#include "internal/opcua/status.h"

namespace opcua {
namespace {

constexpr auto kCloseSessionTimeout = std::chrono::milliseconds(1000);

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Ends a session with its subscriptions; a second at most, whatever the
// caller's context, since it runs on the way out.
void CloseSessionOn(SecureChannel& ch, const NodeId& token) {
  // The context hangs off Background and not life_, because Close has already cancelled life_ by
  // the time it gets here.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCloseSessionTimeout);
  (void)ServiceOn(ctx, ch, token, 0, id::kCloseSessionRequest, id::kCloseSessionResponse,
                  [](Writer& w) { w.Boolean(true); }, kCloseSessionTimeout);
  cancel();
}

}  // namespace

// Checks the options without touching the network, so a bad combination fails here and not in the
// middle of Connect.
base::Result<std::shared_ptr<Client>> Client::Create(ClientOptions options) {
  if (auto addr = ParseEndpointUrl(options.endpoint_url); !addr) return std::unexpected(addr.error());
  const SecurityPolicy* policy = PolicyByName(options.security_policy.empty() ? "None" : options.security_policy);
  if (policy == nullptr) return base::Failf("unknown security policy {}", base::Quote(options.security_policy));
  if (options.security_mode == SecurityMode::kInvalid) options.security_mode = SecurityMode::kNone;
  // Policy None and mode None must come together. A mode left at kInvalid has just become kNone,
  // so naming a real policy without a mode fails here, as does policy None with a signing mode.
  if (policy->none != (options.security_mode == SecurityMode::kNone))
    return base::Failf("security policy {} cannot be used with mode {}", policy->name,
                       SecurityModeName(options.security_mode));
  // A certificate identity needs the key pair even on an unsecured channel, since the user token
  // is then built from it.
  bool needs_cert = !policy->none || options.identity.kind == Identity::Kind::kCertificate;
  if (needs_cert && (options.client_cert_der.empty() || !options.client_key))
    return base::Fail("a client certificate and private key are required");
  if (options.identity.kind == Identity::Kind::kUserName && options.identity.user_name.empty())
    return base::Fail("a user name is required");
  std::string app_uri = options.application_uri;
  if (!options.client_cert_der.empty()) {
    auto cert = ParseCertificate(options.client_cert_der);
    if (!cert) return base::FailWrap("client certificate", cert.error());
    // The URI inside the certificate wins over the configured one, because OPC UA servers compare
    // the URI sent in CreateSession with the one in the client's certificate.
    if (!cert->application_uri.empty()) app_uri = cert->application_uri;
  }
  std::shared_ptr<Client> c(new Client(std::move(options), policy));
  c->application_uri_ = app_uri;
  return c;
}

Client::Client(ClientOptions options, const SecurityPolicy* policy)
    : options_(std::move(options)), policy_(policy), life_(base::Context::Background()) {
  // life_ spans the client's whole life, over any number of connections. It ends only through
  // end_life_, which Close calls, and that is what stops the background work and the waits between
  // reconnects.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  life_ = ctx;
  end_life_ = cancel;
}

// The threads and the channel's break handler hold a bare this, so they have to be stopped before
// the members go. After an explicit Close this call returns at once.
Client::~Client() { Close(); }

bool Client::Connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

base::Result<std::string> Client::Service(const base::Context& ctx, uint32_t request_type, uint32_t response_type,
                                          const std::function<void(Writer&)>& fields,
                                          std::optional<std::chrono::milliseconds> timeout) {
  std::shared_ptr<SecureChannel> ch;
  NodeId token;
  uint32_t handle;
  {
    // The lock covers only the copying. Held over the round trip, it would stall other callers and
    // block LoseConnection, which takes mu_ on the channel's I/O thread. The shared_ptr keeps the
    // channel object alive if Recover drops it from channel_ meanwhile.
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
  // Discovery uses a throwaway channel with the default policy None, because the server's
  // certificate is not known until this answer arrives.
  ChannelConfig cfg;
  cfg.endpoint_url = url;
  cfg.connect_timeout = timeout;
  cfg.request_timeout = timeout;
  auto ch = SecureChannel::Open(ctx, cfg);
  if (!ch) return std::unexpected(ch.error());
  // No session exists yet, so the authentication token is the null NodeId. The channel is closed
  // before the result is looked at, so both outcomes release it.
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
    // Policy and mode must both match, and the first match in the server's order is taken. The
    // endpoint's own URL plays no part: Establish connects to the configured one.
    if (e.security_policy_uri == policy_->uri && e.security_mode == static_cast<uint32_t>(options_.security_mode))
      return std::move(e);
  }
  return base::Failf("the server offers no endpoint with security policy {} and mode {}", policy_->name,
                     SecurityModeName(options_.security_mode));
}

// Returns success without any work when already connected. Binding to life_ lets Close cut short a
// connect that is still running.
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
      // Once channel_ is empty, LoseConnection ignores a late break of this channel. Closing it
      // waits until mu_ is released, since Close runs the callbacks of pending requests on this
      // thread. Dropping session_ makes the next Connect start with a new session, whereas Recover
      // keeps it for another try.
      ch = std::move(channel_);
      session_.reset();
    }
    if (ch) ch->Close();
    return st;
  }
  StartThreads();
  return {};
}

// Shared by Connect and Recover. connected_ turns true only after ActivateSession has succeeded,
// so Service refuses calls until then. On failure the new channel may be left in channel_, and the
// caller has to close it: Connect does so at once, Recover at the start of its next round.
base::Status Client::Establish(const base::Context& ctx) {
  auto endpoint = SelectEndpoint(ctx);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::optional<Certificate> server_cert;
  if (!endpoint->server_certificate.empty()) {
    auto cert = ParseCertificate(endpoint->server_certificate);
    // A certificate that parses must be within its validity period, even under policy None. One
    // that does not parse stops the connection only when the policy needs it; otherwise
    // server_cert stays empty.
    if (cert) {
      if (auto st = CheckValidity(*cert, UnixNow()); !st) return base::FailWrap("server certificate", st.error());
      server_cert = std::move(*cert);
    } else if (!policy_->none) {
      return base::FailWrap("server certificate", cert.error());
    }
  }
  // CreateSession and ActivateSession dereference server_cert without a check whenever the policy
  // is not None, and rely on this test.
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
    // Close() may have run while the channel was opening.
    if (closing_) return std::unexpected(StatusError("client closed", status::kBadSessionClosed));
    // channel_ must be set before the session calls below, which read it from there. session_ is
    // copied and not moved, so that if this attempt fails the next Recover can still try to resume
    // it.
    channel_ = ch;
    previous = session_;
  }
  SecureChannel* raw = ch.get();
  // Registered after channel_ is set and mu_ released: if the channel has already broken, the
  // handler runs right here, takes mu_ and must find this channel in channel_. The raw pointer
  // serves only for comparison; capturing the shared_ptr would make the channel own itself.
  ch->OnBroken([this, raw](const base::Error& e) { LoseConnection(raw, e); });

  // After a lost connection the old session may still live on the server:
  // activating it on the new channel keeps its subscriptions.
  if (previous) {
    // Works on a copy that still carries the last server nonce, which ActivateSession has to sign.
    // session_ is replaced only if the server accepts it.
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
  if (auto st = ActivateSession(ctx, s); !st) {
    // Left alone, a session never activated stays on the server until its
    // time-out; a client refused over and over would pile them up.
    CloseSessionOn(*ch, s.auth_token);
    return base::FailWrap("activate session", st.error());
  }
  std::map<uint32_t, std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lock(mu_);
    session_ = std::move(s);
    connected_ = true;
    broken_ = false;
    // The map is emptied here and refilled by RestoreSubscriptions, because a subscription that
    // has to be created again may come back under another id. connected_ is already true, so
    // requests sent through Service during the restore are let through.
    subs.swap(subscriptions_);
  }
  if (!subs.empty()) RestoreSubscriptions(ctx, std::move(subs));
  cv_.notify_all();
  return {};
}

void Client::RestoreSubscriptions(const base::Context& ctx, std::map<uint32_t, std::shared_ptr<Subscription>> subs) {
  // The server keeps a subscription past the end of its session, for its
  // lifetime, with the messages it could not deliver: taken over, it goes
  // on where it stopped.
  std::vector<uint32_t> ids;
  for (auto& [id, sub] : subs) ids.push_back(id);
  auto transferred = TransferSubscriptions(ctx, ids);
  if (!transferred) {
    options_.log.Debug("opcua subscriptions not transferred", {{"error", transferred.error()}});
  }
  for (auto& [old_id, sub] : subs) {
    // If the transfer call failed as a whole, this code stands for each subscription and all are
    // created again. Otherwise each has its own result: with ids 7 and 9, good for 7 and bad for
    // 9, 7 stays under its key while 9 goes through Recreate and is stored under its new id, say
    // 12.
    uint32_t code = status::kBadServiceUnsupported;
    // at() throws on a missing key, so TransferSubscriptions must return a code for each id it was
    // given.
    if (transferred) code = transferred->at(old_id);
    if (IsGood(code)) {
      options_.log.Info("opcua subscription transferred", {{"endpoint", options_.endpoint_url}, {"subscription", old_id}});
      std::lock_guard lock(mu_);
      subscriptions_[old_id] = sub;
      continue;
    }
    // A new subscription with the same items and client handles, feeding
    // the same queue; what the old one held is gone.
    if (auto st = Recreate(ctx, *sub); !st) {
      options_.log.Warn("opcua subscription not recovered", {{"endpoint", options_.endpoint_url}, {"error", st.error()}});
      // The subscription is not put back in the map, so no later reconnect picks it up; closing
      // its queue marks the end for whoever reads from it.
      sub->queue_->Close();
      continue;
    }
    options_.log.Info("opcua subscription created again",
                      {{"endpoint", options_.endpoint_url}, {"subscription", sub->Id()}, {"transfer", StatusName(code)}});
    std::lock_guard lock(mu_);
    // The id is read again after Recreate, since the server hands out a new one; old_id would file
    // it under a number the server no longer uses.
    subscriptions_[sub->Id()] = sub;
  }
  std::lock_guard lock(mu_);
  // Acknowledgements of subscriptions that did not survive mean nothing now.
  std::erase_if(acks_, [&](const SubscriptionAcknowledgement& a) { return !subscriptions_.contains(a.subscription_id); });
}

// Fills s but leaves session_ alone: the session counts only once it is activated, and Establish
// stores it then.
base::Status Client::CreateSession(const base::Context& ctx, Session& s) {
  std::shared_ptr<SecureChannel> ch;
  {
    std::lock_guard lock(mu_);
    ch = channel_;
  }
  // The server signs the client certificate followed by this nonce, so a fresh random value ties
  // its signature to this one request.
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
  // The fields are read strictly in wire order. Those of no use here, such as the revised time-out
  // and the endpoint list, still have to be decoded, or the signature after them would be read
  // from the wrong place.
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
    // The signed bytes are the certificate and then the nonce, exactly as sent above. The
    // algorithm must be the policy's own, so a signature made with another one is refused before
    // it is verified.
    if (sig_alg != policy_->asym_signature_uri ||
        !RsaVerify(s.server_cert->key.get(), policy_->asym_digest(), options_.client_cert_der + client_nonce, sig))
      return std::unexpected(StatusError("the server's session signature is invalid", status::kBadSecurityChecksFailed));
    // ActivateSession signs this nonce, and a short one would weaken the proof: 32 bytes pass, 31
    // are refused.
    if (s.server_nonce.size() < 32) return std::unexpected(StatusError("server nonce too short", status::kBadNonceInvalid));
  }
  return {};
}

base::Result<ExtensionObject> Client::IdentityToken(const Session& s, SignatureData& token_signature) {
  IdentityInputs in;
  // The inputs point into options_ and s, so they are good only for the length of this call. The
  // server certificate is null when the endpoint had no usable one, which can happen only under
  // policy None.
  in.identity = &options_.identity;
  in.endpoint = &s.endpoint;
  in.channel_policy = policy_;
  in.server_cert = s.server_cert ? &*s.server_cert : nullptr;
  in.server_nonce = s.server_nonce;
  in.client_cert_der = options_.client_cert_der;
  in.client_key = options_.client_key.get();
  return BuildIdentityToken(in, token_signature);
}

// Serves both a new session and the takeover of an old one on a new channel. In both cases the
// client proves that it holds its key by signing the server's certificate and latest nonce.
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
  // Each activation yields the nonce for the next. If CreateSession returned A, the first
  // activation signs A and stores B; a resume after a lost connection signs B. Storing it only
  // after a clean decode keeps the old nonce when the call fails.
  s.server_nonce = nonce;
  return {};
}

void Client::StartThreads() {
  std::lock_guard lock(mu_);
  // Runs after each successful Connect, but the threads start once and outlive single connections.
  // Testing closing_ under the lock Close sets it with means that the threads either exist before
  // Close joins them or never start.
  if (threads_started_ || closing_) return;
  threads_started_ = true;
  publish_thread_ = std::thread([this] { PublishLoop(); });
  if (options_.auto_reconnect) reconnect_thread_ = std::thread([this] { ReconnectLoop(); });
}

// ---- reconnection ----

void Client::LoseConnection(const SecureChannel* ch, const base::Error& e) {
  std::lock_guard lock(mu_);
  // A break may be reported late, when Recover has already taken the channel away or put a new one
  // in place; the comparison keeps it from tearing down the new connection. session_ stays, so
  // Establish can try to resume it.
  if (closing_ || channel_.get() != ch) return;
  options_.log.Warn("opcua connection lost", {{"endpoint", options_.endpoint_url}, {"error", e}});
  connected_ = false;
  broken_ = true;
  if (!options_.auto_reconnect) {
    // Nothing will bring these subscriptions back.
    for (auto& [id, sub] : subscriptions_) sub->queue_->Close();
    subscriptions_.clear();
  }
  // Wakes ReconnectLoop at once instead of at its next keep-alive check.
  cv_.notify_all();
}

// Returns the time of the next check. ReconnectLoop calls it without mu_, which it takes itself
// and which LoseConnection needs too.
std::chrono::steady_clock::time_point Client::CheckAlive() {
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<SecureChannel> ch;
  NodeId token;
  uint32_t handle;
  {
    std::lock_guard lock(mu_);
    if (closing_ || !connected_ || !channel_ || !session_) return now + options_.keep_alive_interval;
    ch = channel_;
    token = session_->auth_token;
    handle = next_handle_++;
  }
  // Any chunk from the server counts as a sign of life, so a busy connection is not probed. With a
  // 5 s interval and the last chunk 2 s ago, quiet_until is 3 s ahead and is returned with nothing
  // sent.
  const auto quiet_until = ch->LastReceived() + options_.keep_alive_interval;
  if (now < quiet_until) return quiet_until;
  auto fields = ServiceOn(life_, *ch, token, handle, id::kReadRequest, id::kReadResponse,
                          [&](Writer& w) {
                            w.Double(0);
                            w.UInt32(static_cast<uint32_t>(TimestampsToReturn::kNeither));
                            ReadValueId state;
                            state.node_id = NodeId::Numeric(0, kServerStatusStateNode);
                            w.Int32(1);
                            EncodeReadValueId(w, state);
                          },
                          options_.request_timeout);
  // Only whether an answer came matters; the value read is thrown away. A time-out or a lost
  // session starts a reconnect, other errors leave the connection as it is, and a broken channel
  // reports itself through OnBroken. When life_ has ended, the failure comes from Close and is no
  // loss.
  if (!fields && !life_.Done()) {
    uint32_t code = StatusOf(fields.error());
    if (code == status::kBadTimeout || IsSessionLost(code)) LoseConnection(ch.get(), fields.error());
  }
  return std::chrono::steady_clock::now() + options_.keep_alive_interval;
}

void Client::ReconnectLoop() {
  std::unique_lock lock(mu_);
  auto next_check = std::chrono::steady_clock::now() + options_.keep_alive_interval;
  while (!closing_) {
    // Wakes for Close, for a lost connection, or when the next keep-alive check is due. mu_ is
    // held only around the flags and released for Recover and CheckAlive, which both lock it.
    cv_.wait_until(lock, next_check, [&] { return closing_ || broken_; });
    if (closing_) break;
    const bool repair = broken_;
    lock.unlock();
    if (repair) {
      while (!Recover()) {
        // Waiting on life_ instead of sleeping lets Close end the pause early. Close sets closing_
        // before it ends life_, so the outer loop then sees closing_ and stops instead of coming
        // straight back here with broken_ still set.
        if (life_.WaitFor(options_.reconnect_interval)) break;
      }
      next_check = std::chrono::steady_clock::now() + options_.keep_alive_interval;
    } else {
      next_check = CheckAlive();
    }
    lock.lock();
  }
}

// True means there is nothing more to try, either because the connection is back or because life_
// has ended; false asks for another round after the reconnect interval.
bool Client::Recover() {
  if (life_.Done()) return true;
  std::shared_ptr<SecureChannel> old;
  {
    std::lock_guard lock(mu_);
    // Takes whatever channel is there: the broken one in the first round, later perhaps one that a
    // failed Establish left behind. Until a new one is set, Service answers that the client is not
    // connected.
    old = std::move(channel_);
  }
  if (old) old->Close();
  options_.log.Debug("opcua reconnecting", {{"endpoint", options_.endpoint_url}});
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
  // Bound to life_ as well, so Close ends a request still in flight instead of leaving the caller
  // to wait for its time-out.
  Bound b = BindTo(ctx, life_);
  auto fields = Service(b.ctx, id::kReadRequest, id::kReadResponse, [&](Writer& w) {
    w.Double(request.max_age);
    w.UInt32(static_cast<uint32_t>(request.timestamps));
    w.Array(request.nodes_to_read, [](Writer& w, const ReadValueId& v) { EncodeReadValueId(w, v); });
  });
  if (!fields) return base::FailWrap("read", fields.error());
  Reader r(*fields);
  ReadResponse out;
  // One result per node, in the order asked. Each carries its own status, so a read that succeeds
  // here may still hold nodes that failed.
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
  // Success of the call means only that the server processed the request; whether a value was
  // written is told by the status code at the same index as its node.
  out.results = r.Array<StatusCode>([](Reader& r) { return r.StatusCode(); });
  if (auto st = r.Check("write response"); !st) return std::unexpected(st.error());
  return out;
}

base::Result<CallMethodResult> Client::Call(const base::Context& ctx, const CallMethodRequest& request) {
  Bound b = BindTo(ctx, life_);
  auto fields = Service(b.ctx, id::kCallRequest, id::kCallResponse, [&](Writer& w) {
    // The service takes an array of calls; this sends exactly one and so hands back only the first
    // result. A method that the server refused shows in that result's status, not as an error of
    // this function.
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

// ---- closing ----

void Client::Close() {
  {
    std::lock_guard lock(mu_);
    // Only the first caller does the work. A second one returns at once, perhaps before the first
    // has finished.
    if (closing_) return;
    closing_ = true;
    cv_.notify_all();
  }
  end_life_();
  // Joined without mu_, since ReconnectLoop needs it to see closing_. For the same reason Close
  // must not run on either of these threads: a thread cannot join itself. Once both are gone, no
  // Recover can put a new channel in place behind the code below.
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
  // The session is closed politely only over a working connection; otherwise the request would
  // just use up its time-out. It has to go before the channel that carries it.
  if (ch && connected && session && ch->IsOpen()) CloseSessionOn(*ch, session->auth_token);
  if (ch) ch->Close();
}

}  // namespace opcua
