// EdgeWSTransport: the gateway's one WebSocket link to the platform, redialled
// for as long as Run runs. Every message is one EdgeEnvelope. The platform
// calls the gateway and pushes configuration; the gateway calls and casts
// back, and sends status reports when the platform asks for them.
//
// Threads: Run's task dials and cleans up; each connection's I/O thread
// dispatches the envelopes it reads (answers to their callers, casts to the
// configuration task, calls to CallThreads), so an inbound call passes one
// hand-over on its way in. Call, Cast and the other public methods may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "internal/config/config.h"
#include "internal/transport/call_threads.h"
#include "internal/transport/errors.h"
#include "internal/transport/link.h"
#include "internal/transport/slot.h"
#include "internal/transport/spin.h"
#include "tarnwick/edge/v1/envelope.pb.h"

namespace transport {

class WsConn;

// Timings and limits. The defaults are the link's; tests shrink them.
struct EdgeWSOptions {
  std::chrono::milliseconds ping_interval{30000};
  std::chrono::milliseconds ping_timeout{10000};
  std::chrono::milliseconds backoff_initial{500};
  std::chrono::milliseconds backoff_max{30000};
  std::chrono::milliseconds reply_timeout{10000};      // to write an answer to a platform call
  std::chrono::milliseconds dial_timeout{30000};       // connect, TLS and upgrade together
  std::chrono::milliseconds close_timeout{5000};       // a close handshake
  std::chrono::milliseconds report_source_budget{2000};
  // What one second of ControllerReporting.interval_seconds lasts.
  std::chrono::milliseconds report_second{1000};
  size_t envelope_limit = 16 * 1024 * 1024;  // read limit and largest envelope written
  size_t report_limit = 65536;               // largest status report cast sent
};

inline constexpr const char* kSubprotocol = "edge.v1";

// Builds one status report within the given context; nullopt skips it.
using ReportSource = std::function<std::optional<v1::ControllerStatusReport>(const base::Context&)>;

class EdgeWSTransport final : public Transport, public UptimeReporter {
 public:
  // url: the ws:// or wss:// URL of every dial. tls_files: the certificate
  // files, read anew at every dial over TLS (mTLS is off when one path is
  // empty: the system's roots, no client certificate).
  EdgeWSTransport(std::string url, config::TLSConfig tls_files, base::Logger log, EdgeWSOptions options = {});
  // Waits for the tasks of calls and connections still running. Run must
  // have returned.
  ~EdgeWSTransport() override;

  std::string Name() const override { return "edge-ws"; }
  bool Connected() const override { return state_.load(); }
  std::optional<std::chrono::steady_clock::duration> ConnectionUptime() const override;
  // Connections established since start, less one (0 before the first).
  uint64_t ReconnectCount() const;

  // Closes the current connection with 1000 "rotate cert" and returns once it
  // is closed; Run dials again shortly after. Does nothing while down.
  void Reconnect();

  base::Status Run(const base::Context& ctx, InvocationHandler on_call, ConfigHandler on_config) override;

  // Waits for the platform's answer without a limit of its own.
  base::Result<v1::CloudBoundResponse> Call(const base::Context& ctx, const v1::CloudBoundCall& call) override;
  // Returns once the envelope is written.
  base::Status Cast(const base::Context& ctx, const v1::CloudBoundCast& cast) override;

  // Call before Run.
  void SetReportSource(ReportSource source) { report_source_ = std::move(source); }
  // Call before Run. Runs on the link's task right after each connection is
  // up; it must not block (the certificate renewer's retry is one send).
  void SetOnConnected(std::function<void()> fn) { on_connected_ = std::move(fn); }
  // Asks for a report now (when reports are on); signals merge while one waits.
  void NotifyStatusChanged();

 private:
  struct Connection;
  struct Reply {
    std::string body;
    std::optional<tarnwick::edge::v1::Error> err;
    std::optional<base::Error> write_failed;  // the call's envelope never went out whole
    bool unlisted = false;  // its setter removed the call from pending_ already
    bool serve = false;  // its caller hands over the answers queued meanwhile; counted in servers_
  };
  // An answer waiting for a spinning caller to hand it to its own caller.
  struct Handoff {
    std::shared_ptr<Slot<Reply>> slot;
    Reply reply;
  };
  struct Attempt {
    bool connected = false;
    base::Status result;
  };

  Attempt runOnce(const base::Context& run_ctx, const InvocationHandler& on_call, const ConfigHandler& on_config);
  bool takeMessage(const std::shared_ptr<Connection>& c, bool binary, std::string_view data);
  void dispatch(const std::shared_ptr<Connection>& c, tarnwick::edge::v1::EdgeEnvelope& env);
  base::Status readLoop(const std::shared_ptr<Connection>& c);
  void handleCast(Connection& c, const std::string& body);
  void deliverReply(tarnwick::edge::v1::EdgeEnvelope& env);
  void deliverResult(uint64_t id, std::string body);
  std::shared_ptr<Slot<Reply>> takePending(uint64_t id);
  void handOver(std::shared_ptr<Slot<Reply>> slot, Reply reply);
  void serveHandoffs(bool leaving);
  void handOverOverdue(bool all);
  void handleInboundCall(std::shared_ptr<Connection> c, tarnwick::edge::v1::Call call);
  void sendResult(Connection& c, const base::Context& ctx, uint64_t id, std::string body);
  void sendWireResult(Connection& c, const base::Context& ctx, uint64_t id, WireMessage body);
  void sendError(Connection& c, const base::Context& ctx, uint64_t id, int32_t code, std::string message);
  void keepalive(std::shared_ptr<Connection> c);
  void configLoop(std::shared_ptr<Connection> c, ConfigHandler on_config);
  void reportLoop(std::shared_ptr<Connection> c);
  void sendReport(Connection& c);
  void disconnect(Connection& c);

  base::Status queueAnswer(Connection& c, const base::Context& ctx, const tarnwick::edge::v1::EdgeEnvelope& env,
                           std::function<void(const base::Error&)> failed);
  std::shared_ptr<WsConn> current() const;
  std::chrono::steady_clock::duration jittered(std::chrono::steady_clock::duration d);

  const std::string url_;
  const config::TLSConfig tls_files_;
  const base::Logger log_;
  const EdgeWSOptions options_;

  mutable std::shared_mutex conn_mu_;  // guards conn_ and connected_at_
  std::shared_ptr<WsConn> conn_;
  std::optional<std::chrono::steady_clock::time_point> connected_at_;
  std::atomic<uint64_t> connections_{0};
  std::atomic<bool> state_{false};

  ReportSource report_source_;
  std::function<void()> on_connected_;
  // reportWake and every connection's reporting settings are guarded by report_mu_.
  std::mutex report_mu_;
  std::condition_variable report_cv_;
  bool report_wake_ = false;

  std::atomic<uint64_t> next_id_{0};
  std::mutex pending_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Slot<Reply>>> pending_;

  // A caller spins briefly for its answer before it sleeps, a few at a
  // time. Waking a sleeping caller costs its waker a few microseconds, and
  // the woken caller runs tens of microseconds later; with many calls in
  // flight the I/O thread would spend most of its time on it. So while any
  // caller spins, the I/O thread queues the answers it reads and the
  // spinners hand them over, in parallel with its reading: each answer waits
  // for one wake-up at most. With none spinning the I/O thread hands them
  // over itself. An answer is queued only while servers_ > 0, and a spinner
  // stops serving only once the queue is empty (both under handoff_mu_),
  // so none is left behind.
  static constexpr auto kReplySpin = std::chrono::microseconds(200);
  SpinGate reply_spinners_{2};

  std::mutex handoff_mu_;
  std::vector<Handoff> handoffs_;
  int servers_ = 0;  // spinning callers that hand over queued answers
  std::atomic<bool> handoffs_queued_{false};  // handoffs_ is not empty; set and cleared under handoff_mu_
  std::chrono::steady_clock::time_point handoffs_since_;  // when handoffs_ last became non-empty
  // How long queued answers may wait for a spinner before the I/O thread
  // hands them over itself (as the next answer comes, or between its work).
  static constexpr auto kHandoffPatience = std::chrono::microseconds(20);

  std::unique_ptr<base::TaskGroup> tasks_;
  std::unique_ptr<CallThreads> calls_;  // the inbound calls
};

}  // namespace transport
