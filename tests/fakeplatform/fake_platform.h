// A fake of the platform's end of the link, for tests: a WebSocket server on
// 127.0.0.1 (plain, or TLS 1.2 with an optional client-certificate demand)
// that records what the gateway sends and can send calls, casts, answers,
// text frames, garbage and oversized messages, close or drop a connection,
// and stop answering pings.
//
// Commands act on the newest connection. Nothing here is built for speed
// but TimeCalls, which benchmarks use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/edge/v1/envelope.pb.h"
#include "tarnwick/trellan/v1/wire.pb.h"

namespace fakeplatform {

namespace edgev1 = tarnwick::edge::v1;
namespace v1 = tarnwick::trellan::v1;
using namespace std::chrono_literals;

struct Options {
  bool tls = false;
  std::string cert_pem, key_pem;  // the server's pair, with tls
  std::string client_ca_pem;      // with tls: when set, a client certificate from this CA is required
  int min_tls_version = 0;        // 0: library default; e.g. TLS1_3_VERSION
  int max_tls_version = 0;
  // The subprotocol the server selects; nullopt selects none.
  std::optional<std::string> subprotocol = std::string("edge.v1");
  // Accept TCP and then do nothing: no TLS, no upgrade.
  bool stall_handshake = false;
  // Send every message back as it came, recording nothing (a raw echo peer).
  bool echo = false;
  // Keep a record of what the gateway sent (benchmarks turn it off).
  bool record = true;
  // The port to listen on; 0 picks a free one. A platform that comes back
  // after an outage listens where the first one did.
  uint16_t port = 0;
};

// One thing the gateway did on a connection.
struct Event {
  enum Kind { kEnvelope, kText, kUndecodable, kClosed, kEnded } kind;
  int conn = 0;  // 1 for the first connection
  edgev1::EdgeEnvelope envelope;  // kEnvelope
  std::string data;               // kText, kUndecodable; the close reason for kClosed; the error for kEnded
  uint16_t close_code = 0;        // kClosed
  size_t bytes = 0;               // size of the message as received
};

// What the server saw of one opening handshake.
struct Upgrade {
  std::string target;
  std::string offered_subprotocols;
  std::string client_subject;  // the client certificate's subject, or ""
};

// One call of FakePlatform::TimeCalls: the gateway's answer and how long it
// took, from the call's write to the answer's arrival.
struct TimedAnswer {
  std::chrono::nanoseconds elapsed{0};
  edgev1::EdgeEnvelope answer;
};

// How the server's thread waits for each answer of FakePlatform::TimeCalls.
// Sleeping (in epoll, as it always waits otherwise), every answer also pays
// the wake-up of that thread, tens of microseconds on a virtual machine.
// Polling, the thread stays busy for the length of the run and sees an
// answer as it arrives, so the figures hold the gateway's time and the
// loopback's alone.
enum class TimerWait { kSleeping, kPolling };

// Answers the gateway's calls: nullopt sends nothing. Runs on the server's thread.
using CallResponder = std::function<std::optional<edgev1::EdgeEnvelope>(const edgev1::Call&)>;

// A responder that acknowledges every call with an empty result, as the
// platform does for events and log lines, after handing each call that
// decodes to seen (on the server's thread).
CallResponder AcknowledgeCalls(std::function<void(const v1::CloudBoundCall&)> seen);

class FakePlatform {
 public:
  explicit FakePlatform(Options options = {});
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:<port>" or "wss://...", plus path.
  std::string url(const std::string& path = "/edge/v1") const;

  // Opening handshakes answered (subprotocol accepted or not), each recorded
  // before its answer leaves, so a client that has seen the answer finds it here.
  int connections() const;
  bool WaitForConnections(int n, std::chrono::milliseconds timeout = 10s) const;
  std::vector<Upgrade> upgrades() const;
  // When each connection was accepted (TCP), in order.
  std::vector<std::chrono::steady_clock::time_point> accept_times() const;

  std::vector<Event> events() const;
  // The first event at or after index from that matches, waiting for it.
  std::optional<Event> WaitFor(const std::function<bool(const Event&)>& match, std::chrono::milliseconds timeout = 10s,
                               size_t from = 0) const;
  // Envelopes of one kind received so far.
  std::vector<edgev1::EdgeEnvelope> received(edgev1::EdgeEnvelope::KindCase kind) const;

  // The gateway's answer (result or error) to call id, waiting for it.
  std::optional<edgev1::EdgeEnvelope> WaitForAnswer(uint64_t id, std::chrono::milliseconds timeout = 10s) const;

  // Round trips timed on the server's own thread, so that no hand-over
  // between threads of this process lies in the figures: sends
  // calls[i % calls.size()] with id first_id + i on the newest connection,
  // each as soon as the answer to the one before has arrived, rounds in all,
  // and returns every answer with its time. The answers are not recorded.
  // Fewer come back when the connection ends or timeout passes first.
  std::vector<TimedAnswer> TimeCalls(const std::vector<v1::ControllerBoundCall>& calls, uint64_t first_id,
                                     int rounds, std::chrono::milliseconds timeout = 30s,
                                     TimerWait wait = TimerWait::kSleeping);

  // Sending on the newest connection.
  void SendEnvelope(const edgev1::EdgeEnvelope& env);
  void SendCall(uint64_t id, const v1::ControllerBoundCall& call);
  void SendCallBody(uint64_t id, const std::string& body);
  void SendConfig(const v1::ControllerConfigUpdate& update);
  void SendBinary(std::string bytes);
  void SendText(std::string text);
  void Close(uint16_t code, const std::string& reason);
  void Drop();  // TCP gone at once, no close frame

  // For connections made from now on: false never reads after the upgrade,
  // so pings go unanswered (and nothing is recorded).
  void SetAnswerPings(bool answer);
  void SetCallResponder(CallResponder responder, std::chrono::milliseconds delay = 0ms);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakeplatform
