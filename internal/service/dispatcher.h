// The service side of the service manager: the change requests it sends,
// the status reports it receives, and the dispatcher that connects a handler
// to systemd (SIGTERM is the stop request; sd_notify carries the status).
//
// Thread rules: ChangeRequests is safe from any thread. A StatusSink is
// written by the handler's thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/service/service_manager.h"

namespace service {

struct Status {
  State state = State::kStopped;
  bool accepts_stop = false;  // stop and shutdown are accepted
  bool operator==(const Status&) const = default;
};

enum class RequestKind { kStop, kShutdown, kInterrogate, kOther };

struct Request {
  RequestKind kind = RequestKind::kOther;
  Status current;  // the status an interrogate request asks to be reported again
};

class ChangeRequests {
 public:
  void Push(Request r);
  // Wakes a waiting Pop without a request (the handler has other news).
  void Wake();
  // The next request; nullopt after a Wake or when timeout passes first.
  std::optional<Request> Pop(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
  bool woken_ = false;
};

class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void Report(const Status& s) = 0;
};

// Reports to systemd: running as READY=1, stop pending as STOPPING=1. Outside
// systemd (no NOTIFY_SOCKET) it does nothing.
class SdNotifySink : public StatusSink {
 public:
  void Report(const Status& s) override;
};

// Runs handler as the service: SIGTERM and SIGINT become stop requests.
// Returns the handler's exit code. Call it before any other thread starts.
int RunDispatcher(const std::function<int(ChangeRequests&, StatusSink&)>& handler);

// Whether the service manager started this process: the marker of our unit.
bool StartedByServiceManager();

}  // namespace service
