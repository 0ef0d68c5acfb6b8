/*
 * Keeps one MQTT 5 connection up on Paho's asynchronous C API, with a connector thread of its own.
 * Create fills the connect options and starts that thread; RunConnector makes an attempt when
 * state is Idle and nextAttempt has passed, and Paho's callbacks change state and wake it. A
 * connection that comes up sends the subscriptions again, and received messages go through Route
 * to their handlers. Publish and Close use Pending and Await to turn Paho's callbacks into
 * blocking calls. The mutex mu guards the connection state, while handleMu keeps the handle alive
 * during a send.
 */
#include "internal/connectors/mqtt/client.h"

#include <MQTTAsync.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace mqtt {

namespace {

// Paho may pass no failure data, or data without a message. The reason code is added when it says
// more than success or unspecified error: 0x87 appends " (Not authorized)".
std::string FailureText(MQTTAsync_failureData5* f) {
  if (!f) return "unknown error";
  std::string text = f->message ? f->message : MQTTAsync_strerror(f->code);
  if (f->reasonCode != MQTTREASONCODE_SUCCESS && f->reasonCode != MQTTREASONCODE_UNSPECIFIED_ERROR) {
    text += std::string(" (") + MQTTReasonCode_toString(f->reasonCode) + ")";
  }
  return text;
}

// One request waiting for the client's answer. The client's callbacks find
// it by number, so an answer that comes after the requester gave up finds
// nothing and touches no freed memory.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Empty while done is true means success. Both fields change under mu, so a waiter that sees
  // done also sees the final error.
  std::optional<std::string> error;
};

class Pending {
 public:
  static Pending& Get() {
    static Pending* p = new Pending;  // lives as long as the client threads may
    return *p;
  }
  // The number itself travels as the context pointer and is never dereferenced. Numbers count up
  // from 1, so a late answer cannot reach a newer request's waiter.
  void* Add(std::shared_ptr<Waiter> w) {
    std::lock_guard lock(mu_);
    const uint64_t id = ++next_;
    waiters_[id] = std::move(w);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(id));
  }
  void Drop(void* token) {
    std::lock_guard lock(mu_);
    waiters_.erase(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(token)));
  }
  // The entry is taken out under mu_ and signalled after that lock is released, so the two mutexes
  // are never held together. The local shared_ptr keeps the waiter alive even if the requester
  // returns meanwhile.
  void Finish(void* token, std::optional<std::string> error) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mu_);
      auto it = waiters_.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(token)));
      if (it == waiters_.end()) return;
      w = std::move(it->second);
      waiters_.erase(it);
    }
    std::lock_guard lock(w->mu);
    w->done = true;
    w->error = std::move(error);
    w->cv.notify_all();
  }

 private:
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::shared_ptr<Waiter>> waiters_;
};

void OnRequestSuccess(void* token, MQTTAsync_successData5*) { Pending::Get().Finish(token, std::nullopt); }
void OnRequestFailure(void* token, MQTTAsync_failureData5* f) { Pending::Get().Finish(token, FailureText(f)); }

// Waits for the answer of a request made with token; the context's end
// gives up on it.
base::Status Await(const base::Context& ctx, const std::shared_ptr<Waiter>& w, void* token, const char* what) {
  // Taking w->mu before notifying matters: without it the wake-up could fall between the check of
  // ctx.Done() below and the sleep, and be lost.
  auto reg = ctx.OnDone([w] {
    std::lock_guard lock(w->mu);
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->done || ctx.Done(); });
  // done is checked before the context, so an answer that arrived wins over a context that ended
  // at the same moment.
  if (!w->done) {
    lock.unlock();
    Pending::Get().Drop(token);
    return std::unexpected(*ctx.Err());
  }
  if (w->error) return base::Failf("{}: {}", what, *w->error);
  return {};
}

}  // namespace

bool TopicMatches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) return false;
  // f and t are the starts of the current levels. t equal to the topic's size is an empty last
  // level, as in "a/"; one past the size means the topic is used up.
  size_t f = 0, t = 0;
  while (true) {
    const size_t fe = filter.find('/', f);
    const std::string_view flevel = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    if (flevel == "#") return true;
    if (t > topic.size()) return false;  // the topic ended one level before the filter
    const size_t te = topic.find('/', t);
    const std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (flevel != "+" && flevel != tlevel) return false;
    // The last filter level matched, so the topic must end here too: "a/+" matches "a/b", but for
    // "a/b/c" te is 3 and the answer is no.
    if (fe == std::string_view::npos) return te == std::string_view::npos;
    f = fe + 1;
    // "a/#" matches "a": the topic may end right before a final "#".
    t = te == std::string_view::npos ? topic.size() + 1 : te + 1;
    // Filter "a/b" on topic "a" gives t = 2 with size 1 and the rest "b", so it fails here; with
    // "a/#" the rest is "#" and the loop goes on to match.
    if (t > topic.size() && filter.substr(f) != "#") return false;
  }
}

struct Client::Impl {
  ClientConfig cfg;
  MQTTAsync handle = nullptr;  // set once; cleared under handleMu by Close
  // Publish holds it shared while sending; Close takes it exclusively to remove the handle, so no
  // send is using a handle that is being destroyed.
  std::shared_mutex handleMu;
  // Works on a raw Impl pointer, so it must be joined before Impl is freed. Close does that.
  std::thread connector;

  std::mutex mu;
  std::condition_variable cv;
  enum class State { Idle, Connecting, Connected } state = State::Idle;  // guarded by mu
  bool closing = false;                                                 // guarded by mu
  std::chrono::steady_clock::time_point nextAttempt{};                  // guarded by mu

  // The connect options point into cfg, which never changes.
  MQTTAsync_connectOptions connOpts = MQTTAsync_connectOptions_initializer5;
  MQTTAsync_willOptions willOpts = MQTTAsync_willOptions_initializer;
  MQTTAsync_SSLOptions sslOpts = MQTTAsync_SSLOptions_initializer;

  static void OnConnected(void* self, MQTTAsync_successData5*) {
    auto* impl = static_cast<Impl*>(self);
    {
      std::lock_guard lock(impl->mu);
      impl->state = State::Connected;
    }
    // Called after mu is released, so the callback may call Connected(), which takes the same
    // mutex.
    if (impl->cfg.OnUp) impl->cfg.OnUp();
    impl->SubscribeAll();
  }
  static void OnSubscribeFailed(void* self, MQTTAsync_failureData5* f) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->cfg.OnSubscribeError) impl->cfg.OnSubscribeError(FailureText(f));
  }
  // On the client's thread: the answer comes on it too, so nothing waits.
  // Each filter goes in a SUBSCRIBE of its own with its subscription
  // identifier (its position + 1): a broker sends one copy of a message per
  // matching subscription, and the identifier says which route it is for.
  void SubscribeAll() {
    for (size_t i = 0; i < cfg.Subscriptions.size(); ++i) {
      const auto& s = cfg.Subscriptions[i];
      MQTTProperties props = MQTTProperties_initializer;
      MQTTProperty id;
      id.identifier = MQTTPROPERTY_CODE_SUBSCRIPTION_IDENTIFIER;
      id.value.integer4 = static_cast<unsigned int>(i + 1);
      MQTTProperties_add(&props, &id);
      MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
      opts.onFailure5 = &Impl::OnSubscribeFailed;
      opts.context = this;
      opts.properties = props;
      const int rc = MQTTAsync_subscribe(handle, s.Filter.c_str(), s.QoS, &opts);
      // Paho copied the properties into its queued command, so this copy can go whether or not the
      // call succeeded.
      MQTTProperties_free(&props);
      if (rc != MQTTASYNC_SUCCESS && cfg.OnSubscribeError) cfg.OnSubscribeError(MQTTAsync_strerror(rc));
    }
  }
  static void OnConnectFailed(void* self, MQTTAsync_failureData5* f) {
    auto* impl = static_cast<Impl*>(self);
    impl->AttemptFailed(FailureText(f));
  }
  static void OnLost(void* self, char*) {
    auto* impl = static_cast<Impl*>(self);
    std::lock_guard lock(impl->mu);
    impl->state = State::Idle;
    impl->nextAttempt = std::chrono::steady_clock::now();  // once at once, then every RetryEvery
    impl->cv.notify_all();
  }
  // Paho passes ownership of the message and the topic name, so both are freed here. Returning 1
  // says the message was taken; 0 would make Paho deliver it again.
  static int OnMessage(void* self, char* topicName, int topicLen, MQTTAsync_message* m) {
    auto* impl = static_cast<Impl*>(self);
    Received r;
    // Paho gives a length of 0 when the topic has no embedded NUL and can be read as a C string.
    r.Topic = topicLen > 0 ? std::string(topicName, static_cast<size_t>(topicLen)) : std::string(topicName);
    r.Payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    r.QoS = m->qos;
    r.Retained = m->retained != 0;
    std::vector<int> ids;
    // The identifiers belong to the message, so they are read before it is freed.
    const int n = MQTTProperties_propertyCount(&m->properties, MQTTPROPERTY_CODE_SUBSCRIPTION_IDENTIFIER);
    for (int i = 0; i < n; ++i) {
      ids.push_back(MQTTProperties_getNumericValueAt(&m->properties, MQTTPROPERTY_CODE_SUBSCRIPTION_IDENTIFIER, i));
    }
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topicName);
    impl->Route(r, ids);
    return 1;
  }

  // By the subscription identifiers the copy carries, or, from a broker
  // that sends none, to every route whose filter matches.
  void Route(const Received& r, const std::vector<int>& ids) const {
    bool routed = false;
    for (int id : ids) {
      // Identifiers are positions + 1: with two subscriptions, 1 and 2 are valid, while 0 and 3
      // are skipped.
      if (id < 1 || static_cast<size_t>(id) > cfg.Subscriptions.size()) continue;
      const std::string& filter = cfg.Subscriptions[static_cast<size_t>(id) - 1].Filter;
      for (const auto& [f, route] : cfg.Routes) {
        if (f != filter) continue;
        routed = true;
        route(r);
      }
    }
    // Identifiers that led to no route do not lose the message; it falls through to matching by
    // topic.
    if (routed) return;
    bool matched = false;
    for (const auto& [filter, route] : cfg.Routes) {
      if (!TopicMatches(filter, r.Topic)) continue;
      matched = true;
      route(r);
    }
    if (!matched && cfg.DefaultRoute) cfg.DefaultRoute(r);
  }

  // Runs on the connector thread or a Paho thread. The caller must not hold mu, which is taken
  // here and released before the callback.
  void AttemptFailed(const std::string& error) {
    {
      std::lock_guard lock(mu);
      state = State::Idle;
      nextAttempt = std::chrono::steady_clock::now() + cfg.RetryEvery;
      cv.notify_all();
    }
    if (cfg.OnConnectError) cfg.OnConnectError(error);
  }

  void RunConnector() {
    std::unique_lock lock(mu);
    while (!closing) {
      if (state != State::Idle) {
        cv.wait(lock);
        continue;
      }
      // A default nextAttempt is the clock's epoch, so the first attempt starts at once. After a
      // failure the wait lasts RetryEvery, unless Close wakes it earlier.
      if (std::chrono::steady_clock::now() < nextAttempt) {
        cv.wait_until(lock, nextAttempt);
        continue;
      }
      // Set before connecting, because OnConnected may run on Paho's thread before
      // MQTTAsync_connect returns, and a later write would overwrite its Connected.
      state = State::Connecting;
      lock.unlock();
      const int rc = MQTTAsync_connect(handle, &connOpts);
      if (rc != MQTTASYNC_SUCCESS) AttemptFailed(MQTTAsync_strerror(rc));
      lock.lock();
    }
  }
};

base::Result<std::shared_ptr<Client>> Client::Create(ClientConfig cfg) {
  if (cfg.ServerURI.empty()) return base::Fail("mqtt connect: no server url");
  auto impl = std::make_shared<Impl>();
  impl->cfg = std::move(cfg);
  // The option pointers below must come from impl's own config, which stays in place as long as
  // Paho uses them, not from the moved-from argument.
  const ClientConfig& c = impl->cfg;
  MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
  int rc = MQTTAsync_createWithOptions(&impl->handle, c.ServerURI.c_str(), c.ClientID.c_str(),
                                       MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create);
  if (rc != MQTTASYNC_SUCCESS) return base::Failf("mqtt connect: {}", MQTTAsync_strerror(rc));
  rc = MQTTAsync_setCallbacks(impl->handle, impl.get(), &Impl::OnLost, &Impl::OnMessage, nullptr);
  if (rc != MQTTASYNC_SUCCESS) {
    MQTTAsync_destroy(&impl->handle);
    return base::Failf("mqtt connect: {}", MQTTAsync_strerror(rc));
  }
  auto& o = impl->connOpts;
  o.keepAliveInterval = c.KeepAlive;
  // The broker starts without an earlier session, which is why OnConnected has to subscribe again
  // each time.
  o.cleanstart = 1;
  o.connectTimeout = static_cast<int>(c.ConnectTimeout.count());
  o.automaticReconnect = 0;
  o.onSuccess5 = &Impl::OnConnected;
  o.onFailure5 = &Impl::OnConnectFailed;
  o.context = impl.get();
  if (!c.Username.empty()) o.username = c.Username.c_str();
  if (!c.Password.empty()) {
    o.binarypwd.data = c.Password.data();
    o.binarypwd.len = static_cast<int>(c.Password.size());
  }
  if (c.WillMessage) {
    auto& w = impl->willOpts;
    w.topicName = c.WillMessage->Topic.c_str();
    // Paho reads the binary payload only when message is null; the payload carries its length, so
    // it may contain NUL bytes.
    w.message = nullptr;
    w.payload.data = c.WillMessage->Payload.data();
    w.payload.len = static_cast<int>(c.WillMessage->Payload.size());
    w.qos = c.WillMessage->QoS;
    w.retained = c.WillMessage->Retain ? 1 : 0;
    o.will = &w;
  }
  if (c.TLS) {
    auto& s = impl->sslOpts;
    s.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
    if (!c.TLS->CAFile.empty()) s.trustStore = c.TLS->CAFile.c_str();
    if (!c.TLS->CertFile.empty()) s.keyStore = c.TLS->CertFile.c_str();
    if (!c.TLS->KeyFile.empty()) s.privateKey = c.TLS->KeyFile.c_str();
    s.enableServerCertAuth = c.TLS->InsecureSkipVerify ? 0 : 1;
    s.verify = c.TLS->InsecureSkipVerify ? 0 : 1;
    o.ssl = &s;
  }
  // Started last, since the thread uses the handle and the finished options without further setup.
  impl->connector = std::thread([raw = impl.get()] { raw->RunConnector(); });
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() { (void)Close(base::Context::Background()); }

bool Client::Connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state == Impl::State::Connected;
}

base::Status Client::Publish(const base::Context& ctx, const std::string& topic, std::string_view payload, int qos,
                             bool retain) {
  if (!Connected()) return base::Fail(kNotConnected);
  auto w = std::make_shared<Waiter>();
  void* token = Pending::Get().Add(w);
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess5 = &OnRequestSuccess;
  opts.onFailure5 = &OnRequestFailure;
  opts.context = token;
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = const_cast<char*>(payload.data());
  msg.payloadlen = static_cast<int>(payload.size());
  msg.qos = qos;
  msg.retained = retain ? 1 : 0;
  // Stays in place when Close has already taken the handle. Close does not reset state, so
  // Connected() alone would not catch that case.
  int rc = MQTTASYNC_DISCONNECTED;
  {
    std::shared_lock lock(impl_->handleMu);
    if (impl_->handle) rc = MQTTAsync_sendMessage(impl_->handle, topic.c_str(), &msg, &opts);
  }
  if (rc != MQTTASYNC_SUCCESS) {
    // A refused request gets no callback, so its waiter is removed here.
    Pending::Get().Drop(token);
    if (rc == MQTTASYNC_DISCONNECTED) return base::Fail(kNotConnected);
    return base::Failf("mqtt publish: {}", MQTTAsync_strerror(rc));
  }
  // Giving up ends the wait but does not withdraw the message, which may still reach the broker.
  return Await(ctx, w, token, "mqtt publish");
}

base::Status Client::Close(const base::Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    // Makes the destructor's call do nothing after an explicit Close.
    if (impl_->closing) return {};
    impl_->closing = true;
    impl_->cv.notify_all();
  }
  // Joined before disconnecting, so that no new attempt can start on a handle about to be
  // destroyed.
  if (impl_->connector.joinable()) impl_->connector.join();
  base::Status result;
  if (MQTTAsync_isConnected(impl_->handle)) {
    auto w = std::make_shared<Waiter>();
    void* token = Pending::Get().Add(w);
    MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer5;
    // A context without a deadline gives Paho 2000 ms to finish messages in flight.
    auto remaining = ctx.Remaining().value_or(std::chrono::seconds(2));
    d.timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count());
    d.onSuccess5 = &OnRequestSuccess;
    d.onFailure5 = &OnRequestFailure;
    d.context = token;
    const int rc = MQTTAsync_disconnect(impl_->handle, &d);
    if (rc != MQTTASYNC_SUCCESS) {
      Pending::Get().Drop(token);
      result = base::Failf("mqtt disconnect: {}", MQTTAsync_strerror(rc));
    } else {
      result = Await(ctx, w, token, "mqtt disconnect");
    }
  }
  // No callback runs once the client is destroyed.
  MQTTAsync handle = nullptr;
  {
    std::unique_lock lock(impl_->handleMu);
    std::swap(handle, impl_->handle);
  }
  MQTTAsync_destroy(&handle);
  return result;
}

}  // namespace mqtt
