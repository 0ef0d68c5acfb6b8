#include "tests/fakeplatform/fake_platform.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace fakeplatform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What a session needs of the server; implemented by Impl.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void Record(Event e) = 0;
  virtual void Upgraded(int conn, Upgrade u) = 0;
  virtual bool AnswerPings() = 0;
  // Shared, not copied: a responder may hold a large answer.
  virtual std::pair<std::shared_ptr<const CallResponder>, std::chrono::milliseconds> Responder() = 0;
};

// The state of one FakePlatform::TimeCalls. Touched on the server's thread
// only, but for answers and done, which the waiter reads under mu once done.
struct TimedRun {
  std::vector<std::string> bodies;  // the encoded calls
  uint64_t first_id = 0;
  int rounds = 0;
  int next = 0;  // the call in flight
  bool cancelled = false;  // the waiter gave up
  Clock::time_point sent;
  std::vector<TimedAnswer> answers;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  // Ids run upwards from first_id: with first_id 100 and two calls answered, the one in flight is
  // 102.
  uint64_t InFlight() const { return first_id + static_cast<uint64_t>(next); }
  // May be called more than once for a run, as happens when a cancelled one is later ended by its
  // session.
  void Finish() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
};

// Hides the stream type, so that plain and TLS sessions can sit in one list. The methods are meant
// for the I/O thread, since implementations do no locking.
class Session {
 public:
  virtual ~Session() = default;
  virtual void StartTimed(std::shared_ptr<TimedRun> run) = 0;
  virtual void Send(std::string bytes, bool binary) = 0;
  virtual void Close(uint16_t code, std::string reason) = 0;
  virtual void Abort() = 0;
};

// Pending operations hold a shared pointer to the session, so it outlives its removal from the
// server's list until the last handler has run.
template <class Stream>
class WsSession final : public Session, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  template <class... Args>
  WsSession(int id, Recorder& rec, const Options& opts, Args&&... args)
      : id_(id), rec_(rec), opts_(opts), ws_(std::forward<Args>(args)...) {}

  void Start() {
    if (opts_.stall_handshake) return;  // holds the socket open, does nothing
    if constexpr (kTLS) {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->ended(ec);
        // Returns a reference that has to be freed, or null when the client sent no certificate;
        // client_subject_ then stays empty.
        if (X509* peer = SSL_get1_peer_certificate(self->ws_.next_layer().native_handle())) {
          char buf[256];
          X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
          self->client_subject_ = buf;
          X509_free(peer);
        }
        self->readRequest();
      });
    } else {
      readRequest();
    }
  }

  void Send(std::string bytes, bool binary) override {
    queue_.push_back({std::move(bytes), binary});
    // Beast allows one write at a time, so a write is started only when the queue was empty. A
    // second Send during a write finds size 2 and leaves its message to the completion handler.
    // Anything sent before the upgrade is done waits in the queue for accept().
    if (queue_.size() == 1 && open_) writeNext();
  }

  void Close(uint16_t code, std::string reason) override {
    if (!open_ || closing_) return;
    // A second close on the same stream is not allowed, hence the flag. The reason is cut to what
    // a close frame can carry.
    closing_ = true;
    websocket::close_reason why;
    why.code = code;
    why.reason.assign(reason.data(), std::min<size_t>(reason.size(), why.reason.max_size()));
    ws_.async_close(why, [self = this->shared_from_this()](beast::error_code) {});
  }

  // Closes the socket without a close frame, so the peer sees a broken connection. The pending
  // read or handshake then fails and leads to ended().
  void Abort() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  void StartTimed(std::shared_ptr<TimedRun> run) override {
    // A run still active is finished with the answers it has, so its waiter is not left hanging.
    // On a connection that is not open the new run ends at once, without answers.
    if (timed_) timed_->Finish();
    timed_ = std::move(run);
    if (!open_) return endTimed();
    sendTimed();
  }

 private:
  // Chooses the handshake branch at compile time, because the plain stream has no async_handshake
  // to compile against.
  static constexpr bool kTLS = !std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>;

  // The HTTP request is read separately from the WebSocket accept, so that its target and headers
  // can be recorded.
  void readRequest() {
    http::async_read(ws_.next_layer(), buf_, req_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->ended(ec);
      self->accept();
    });
  }

  void accept() {
    Upgrade up{std::string(req_.target()), std::string(req_[http::field::sec_websocket_protocol]), client_subject_};
    // The configured subprotocol is sent whether or not the client asked for it.
    ws_.set_option(websocket::stream_base::decorator([sub = opts_.subprotocol](websocket::response_type& res) {
      if (sub) res.set(http::field::sec_websocket_protocol, *sub);
    }));
    ws_.read_message_max(64 * 1024 * 1024);
    // A close frame is recorded before beast answers it, so a client that sees
    // its close completed finds the close in the record.
    ws_.control_callback([self = this->weak_from_this()](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      // The callback is stored in ws_, a member of this session, so a shared pointer in it would
      // keep the session alive for good.
      if (auto s = self.lock()) s->recordClosed();
    });
    // Recorded before the answer goes out, for the same reason.
    rec_.Upgraded(id_, std::move(up));
    ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->ended(ec);
      self->open_ = true;
      if (!self->queue_.empty()) self->writeNext();
      // Beast answers pings only while a read is pending, so not reading is what leaves them
      // unanswered. Nothing else is received on such a connection either. The setting is looked up
      // once per connection, here.
      if (self->rec_.AnswerPings()) self->readNext();
    });
  }

  void readNext() {
    ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->ended(ec);
      // A run's answers are taken before the general path, which keeps them out of the event
      // record and spares the timing that work.
      if (self->timed_ && self->ws_.got_binary() && self->takeTimed()) {
        self->in_.consume(n);
        return self->readNext();
      }
      // Read where it lies; whatever is kept is copied out.
      const auto bytes = self->in_.cdata();
      self->received(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()), self->ws_.got_binary());
      // The view passed to received() points into this buffer, so the bytes may be released only
      // afterwards.
      self->in_.consume(n);
      self->readNext();
    });
  }

  // Sorts a message into text, undecodable or envelope. With echo it goes straight back and is not
  // recorded. The record option affects envelopes alone; text and undecodable data are kept
  // regardless.
  void received(std::string_view data, bool binary) {
    if (opts_.echo) return Send(std::string(data), binary);
    Event e{Event::kText, id_, {}, {}, 0, data.size()};
    if (!binary) {
      e.data = std::string(data);
      rec_.Record(std::move(e));
      return;
    }
    if (!e.envelope.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
      e.kind = Event::kUndecodable;
      e.data = std::string(data);
      rec_.Record(std::move(e));
      return;
    }
    e.kind = Event::kEnvelope;
    // The call is on record before its answer leaves.
    std::optional<edgev1::Call> call;
    if (e.envelope.has_call()) {
      if (opts_.record) {
        // The envelope is about to be moved into the record, so the call has to be copied. Without
        // recording it can be taken out of the envelope instead.
        call = e.envelope.call();
      } else {
        call = std::move(*e.envelope.mutable_call());
      }
    }
    if (opts_.record) rec_.Record(std::move(e));
    if (call) answer(*call);
  }

  // The answer to the timed call in flight, read where it lies; false for
  // anything else, which takes the usual way.
  bool takeTimed() {
    const auto bytes = in_.cdata();
    TimedAnswer a;
    if (!a.answer.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return false;
    // Zero stands for an envelope that is neither result nor error, and such a message is never
    // taken as an answer.
    const uint64_t id = a.answer.has_result() ? a.answer.result().id()
                        : a.answer.has_error() ? a.answer.error().id()
                                                : 0;
    if (id == 0 || id != timed_->InFlight() || timed_->cancelled) return false;
    a.elapsed = Clock::now() - timed_->sent;
    timed_->answers.push_back(std::move(a));
    ++timed_->next;
    // Sends the next call at once, so exactly one is in flight. This may also end the run and
    // reset timed_, which must not be used after it.
    sendTimed();
    return true;
  }

  void sendTimed() {
    // With three rounds the calls 0, 1 and 2 are sent, and the answer to the last brings next to 3
    // and ends the run.
    if (timed_->cancelled || timed_->next >= timed_->rounds) return endTimed();
    edgev1::EdgeEnvelope env;
    env.mutable_call()->set_id(timed_->InFlight());
    // Bodies are reused in turn when there are more rounds than calls: with three bodies, call 4
    // uses body 1.
    env.mutable_call()->set_body(timed_->bodies[static_cast<size_t>(timed_->next) % timed_->bodies.size()]);
    // Taken before encoding and queueing, so the elapsed time covers these, both ways over the
    // socket, the peer's work and the decoding of the answer.
    timed_->sent = Clock::now();
    Send(env.SerializeAsString(), true);
  }

  void endTimed() {
    timed_->Finish();
    timed_.reset();
  }

  void recordClosed() {
    // Reached both from the control callback and from ended(); the flag keeps it to one event per
    // connection.
    if (closed_recorded_) return;
    closed_recorded_ = true;
    const auto& why = ws_.reason();
    rec_.Record(Event{Event::kClosed, id_, {}, std::string(why.reason.data(), why.reason.size()),
                      static_cast<uint16_t>(why.code), 0});
  }

  void answer(const edgev1::Call& call) {
    // The responder is called without the lock on mu, so it may use methods that take it. It runs
    // on the I/O thread and holds up all sessions until it returns.
    auto [responder, delay] = rec_.Responder();
    if (!responder || !*responder) return;
    auto reply = (*responder)(call);
    if (!reply) return;
    std::string bytes = reply->SerializeAsString();
    if (delay.count() == 0) return Send(std::move(bytes), true);
    // The handler holds the timer, because destroying a timer cancels its wait. Messages that
    // arrive meanwhile are handled as usual, so a later reply can overtake this one if the delay
    // is shortened.
    auto timer = std::make_shared<asio::steady_timer>(ws_.get_executor(), delay);
    timer->async_wait([self = this->shared_from_this(), timer, bytes = std::move(bytes)](beast::error_code) mutable {
      self->Send(std::move(bytes), true);
    });
  }

  void writeNext() {
    // The write refers to the string inside the queue. Appending to a deque does not move its
    // elements, so the bytes stay put until the completion handler pops them.
    auto& [bytes, binary] = queue_.front();
    ws_.binary(binary);
    ws_.async_write(asio::buffer(bytes), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->queue_.pop_front();
      if (ec) return;
      if (!self->queue_.empty()) self->writeNext();
    });
  }

  // Final step for a failed read or handshake. A close frame gives kClosed, other errors kEnded.
  // An abort before the upgrade, as from the server's own shutdown, is left out of the record.
  void ended(beast::error_code ec) {
    const bool was_open = open_;
    open_ = false;
    if (timed_) endTimed();
    if (ec == websocket::error::closed) {
      recordClosed();
    } else if (was_open || ec != asio::error::operation_aborted) {
      rec_.Record(Event{Event::kEnded, id_, {}, ec.message(), 0, 0});
    }
  }

  const int id_;
  Recorder& rec_;
  const Options opts_;
  Stream ws_;
  beast::flat_buffer buf_, in_;
  http::request<http::string_body> req_;
  std::string client_subject_;
  std::deque<std::pair<std::string, bool>> queue_;
  bool open_ = false;
  bool closing_ = false;
  bool closed_recorded_ = false;
  std::shared_ptr<TimedRun> timed_;
};

}  // namespace

struct FakePlatform::Impl final : Recorder {
  Options opts;
  // Declared before the acceptor and the sessions, so that it is destroyed after the sockets that
  // depend on it.
  asio::io_context ioc;
  std::unique_ptr<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  // Guards the three lists below and the settings for pings and responder. The lists only grow, so
  // an index into events stays valid for a later WaitFor.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Event> events;
  std::vector<Upgrade> ups;
  std::vector<Clock::time_point> accepts;
  std::vector<std::shared_ptr<Session>> sessions;  // touched on the I/O thread only
  bool answer_pings = true;
  std::shared_ptr<const CallResponder> responder;
  std::chrono::milliseconds responder_delay{0};
  std::atomic<int> pollers{0};  // TimeCalls runs that want the I/O thread polling

  // The I/O thread: sleeps in run_one, but polls while a timed run wants it.
  // Returns once nothing is left to do.
  void runIO() {
    for (;;) {
      if (pollers.load(std::memory_order_acquire) > 0) {
        // Zero can mean that nothing was ready or that the context has run out of work; only the
        // second ends the thread.
        if (ioc.poll() == 0) {
          if (ioc.stopped()) return;
          std::this_thread::yield();  // never keeps the gateway's threads off a busy machine's cores
        }
      } else if (ioc.run_one() == 0) {
        return;
      }
    }
  }

  void Record(Event e) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  void Upgraded(int, Upgrade u) override {
    std::lock_guard lock(mu);
    ups.push_back(std::move(u));
    cv.notify_all();
  }
  bool AnswerPings() override {
    std::lock_guard lock(mu);
    return answer_pings;
  }
  std::pair<std::shared_ptr<const CallResponder>, std::chrono::milliseconds> Responder() override {
    std::lock_guard lock(mu);
    // Both values are read under one lock, so a responder is never paired with the delay of
    // another.
    return {responder, responder_delay};
  }

  void acceptNext() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // Closing the acceptor ends the chain of accepts here, which the thread needs in order to
      // run out of work.
      if (ec) return;
      int id;
      {
        std::lock_guard lock(mu);
        accepts.push_back(Clock::now());
        // Ids start at 1 and count TCP connections, including those that never get as far as an
        // upgrade.
        id = static_cast<int>(accepts.size());
      }
      // Small frames go out immediately instead of waiting to be combined, which would distort the
      // timings.
      socket.set_option(tcp::no_delay(true));
      if (opts.tls) {
        using S = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
        auto s = std::make_shared<WsSession<S>>(id, *this, opts, std::move(socket), *tls);
        sessions.push_back(s);
        s->Start();
      } else {
        using S = websocket::stream<beast::tcp_stream>;
        auto s = std::make_shared<WsSession<S>>(id, *this, opts, std::move(socket));
        sessions.push_back(s);
        s->Start();
      }
      acceptNext();
    });
  }

  // Runs fn with the newest session on the I/O thread.
  void onNewest(std::function<void(Session&)> fn) {
    asio::post(ioc, [this, fn = std::move(fn)] {
      // Newest means accepted last, even if its handshake is unfinished or it has already ended.
      // With no connection yet the action is silently dropped.
      if (!sessions.empty()) fn(*sessions.back());
    });
  }
};

FakePlatform::FakePlatform(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = options;
  if (options.tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(options.cert_pem));
    impl_->tls->use_private_key(asio::buffer(options.key_pem), ssl::context::pem);
    // Zero leaves the library's own limit in place, and the same holds for the maximum.
    if (options.min_tls_version != 0) SSL_CTX_set_min_proto_version(impl_->tls->native_handle(), options.min_tls_version);
    if (options.max_tls_version != 0) SSL_CTX_set_max_proto_version(impl_->tls->native_handle(), options.max_tls_version);
    if (!options.client_ca_pem.empty()) {
      impl_->tls->add_certificate_authority(asio::buffer(options.client_ca_pem));
      // Both flags are needed: with verify_peer alone a server still admits a client that sends no
      // certificate.
      impl_->tls->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    }
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Has to come before the thread starts. Without a pending accept the context would have no work,
  // run_one would return 0 and the thread would end at once.
  impl_->acceptNext();
  impl_->thread = std::thread([this] { impl_->runIO(); });
}

FakePlatform::~FakePlatform() {
  // Posted because the sessions belong to the I/O thread. Clearing the list drops only the
  // server's references; handlers still pending keep theirs until they have run.
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    for (auto& s : impl_->sessions) s->Abort();
    impl_->sessions.clear();
  });
  // With the sockets closed every pending operation finishes with an error,
  // and run() returns once nothing is left.
  impl_->thread.join();
}

uint16_t FakePlatform::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakePlatform::url(const std::string& path) const {
  return std::string(impl_->opts.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + path;
}

int FakePlatform::connections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->ups.size());
}

// An upgrade is counted just before its answer is sent, so this can return slightly before the
// connection is open. Messages sent at that point are queued by the session.
bool FakePlatform::WaitForConnections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return static_cast<int>(impl_->ups.size()) >= n; });
}

std::vector<Upgrade> FakePlatform::upgrades() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ups;
}

std::vector<Clock::time_point> FakePlatform::accept_times() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepts;
}

std::vector<Event> FakePlatform::events() const {
  std::lock_guard lock(impl_->mu);
  return impl_->events;
}

// Looks through the events from index from onwards, again at each wake-up, and returns a copy of
// the first match or nothing on timeout. The predicate runs with mu held, so it must not call
// methods of this class that lock it.
std::optional<Event> FakePlatform::WaitFor(const std::function<bool(const Event&)>& match,
                                           std::chrono::milliseconds timeout, size_t from) const {
  std::unique_lock lock(impl_->mu);
  std::optional<Event> found;
  impl_->cv.wait_for(lock, timeout, [&] {
    for (size_t i = from; i < impl_->events.size(); ++i) {
      if (match(impl_->events[i])) {
        found = impl_->events[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<edgev1::EdgeEnvelope> FakePlatform::received(edgev1::EdgeEnvelope::KindCase kind) const {
  std::lock_guard lock(impl_->mu);
  std::vector<edgev1::EdgeEnvelope> out;
  for (const auto& e : impl_->events) {
    if (e.kind == Event::kEnvelope && e.envelope.kind_case() == kind) out.push_back(e.envelope);
  }
  return out;
}

// Accepts a result or an error with this id. The search starts at the first event, so ids have to
// be unique, and it finds nothing when envelopes are not recorded.
std::optional<edgev1::EdgeEnvelope> FakePlatform::WaitForAnswer(uint64_t id, std::chrono::milliseconds timeout) const {
  auto e = WaitFor(
      [id](const Event& e) {
        return e.kind == Event::kEnvelope && ((e.envelope.has_result() && e.envelope.result().id() == id) ||
                                              (e.envelope.has_error() && e.envelope.error().id() == id));
      },
      timeout);
  if (!e) return std::nullopt;
  return e->envelope;
}

std::vector<TimedAnswer> FakePlatform::TimeCalls(const std::vector<v1::ControllerBoundCall>& calls, uint64_t first_id,
                                                int rounds, std::chrono::milliseconds timeout, TimerWait wait) {
  auto run = std::make_shared<TimedRun>();
  // Counted before the run starts, so its first answer already finds the
  // thread polling; the run's own post wakes it from run_one.
  const bool polling = wait == TimerWait::kPolling;
  if (polling) impl_->pollers.fetch_add(1, std::memory_order_release);
  // Lowers the count on every way out of the function, so the I/O thread goes back to sleeping.
  struct StopPolling {
    std::atomic<int>* pollers;
    ~StopPolling() {
      if (pollers) pollers->fetch_sub(1, std::memory_order_release);
    }
  } stop_polling{polling ? &impl_->pollers : nullptr};
  for (const auto& c : calls) run->bodies.push_back(c.SerializeAsString());
  run->first_id = first_id;
  // No calls means no rounds, which also keeps the choice of a body from dividing by zero.
  run->rounds = calls.empty() ? 0 : rounds;
  impl_->onNewest([run](Session& s) { s.StartTimed(run); });
  std::unique_lock lock(run->mu);
  if (!run->cv.wait_for(lock, timeout, [&] { return run->done; })) {
    // Ended on the server's thread, which then leaves the answers alone.
    lock.unlock();
    // Cancelling on the I/O thread means that no answer is being added at that moment, and the
    // flag stops later ones. After the second wait the answers can be moved out; there may be
    // fewer than rounds. This is also the way out when no connection exists.
    asio::post(impl_->ioc, [run] {
      run->cancelled = true;
      run->Finish();
    });
    lock.lock();
    run->cv.wait(lock, [&] { return run->done; });
  }
  return std::move(run->answers);
}

void FakePlatform::SendEnvelope(const edgev1::EdgeEnvelope& env) { SendBinary(env.SerializeAsString()); }

void FakePlatform::SendCall(uint64_t id, const v1::ControllerBoundCall& call) { SendCallBody(id, call.SerializeAsString()); }

void FakePlatform::SendCallBody(uint64_t id, const std::string& body) {
  edgev1::EdgeEnvelope env;
  env.mutable_call()->set_id(id);
  env.mutable_call()->set_body(body);
  SendEnvelope(env);
}

// Goes out as a cast, which has no id, so there is no answer to wait for.
void FakePlatform::SendConfig(const v1::ControllerConfigUpdate& update) {
  v1::ControllerBoundCast cast;
  *cast.mutable_config_update() = update;
  edgev1::EdgeEnvelope env;
  env.mutable_cast()->set_body(cast.SerializeAsString());
  SendEnvelope(env);
}

void FakePlatform::SendBinary(std::string bytes) {
  impl_->onNewest([bytes = std::move(bytes)](Session& s) mutable { s.Send(std::move(bytes), true); });
}

void FakePlatform::SendText(std::string text) {
  impl_->onNewest([text = std::move(text)](Session& s) mutable { s.Send(std::move(text), false); });
}

void FakePlatform::Close(uint16_t code, const std::string& reason) {
  impl_->onNewest([code, reason](Session& s) { s.Close(code, reason); });
}

void FakePlatform::Drop() {
  impl_->onNewest([](Session& s) { s.Abort(); });
}

// Takes effect for connections upgraded afterwards; those already open keep their behaviour.
void FakePlatform::SetAnswerPings(bool answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answer_pings = answer;
}

void FakePlatform::SetCallResponder(CallResponder responder, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  // Replaces the pointer rather than the function, so an answer being computed keeps the responder
  // it started with.
  impl_->responder = std::make_shared<const CallResponder>(std::move(responder));
  impl_->responder_delay = delay;
}

// Answers each call with an empty result under the same id. A body that does not parse is
// acknowledged too, only without seen being told. seen must hold a function, since it is called
// unchecked, on the I/O thread.
CallResponder AcknowledgeCalls(std::function<void(const v1::CloudBoundCall&)> seen) {
  return [seen = std::move(seen)](const edgev1::Call& call) -> std::optional<edgev1::EdgeEnvelope> {
    v1::CloudBoundCall req;
    if (req.ParseFromString(call.body())) seen(req);
    edgev1::EdgeEnvelope env;
    env.mutable_result()->set_id(call.id());
    return env;
  };
}

}  // namespace fakeplatform
