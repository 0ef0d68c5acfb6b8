#include "internal/service/dispatcher.h"

#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace service {

void ChangeRequests::Push(Request r) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(r);
  }
  cv_.notify_all();
}

void ChangeRequests::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

std::optional<Request> ChangeRequests::Pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return woken_ || !queue_.empty(); });
  if (!queue_.empty()) {
    Request r = queue_.front();
    queue_.pop_front();
    return r;
  }
  woken_ = false;
  return std::nullopt;
}

void SdNotifySink::Report(const Status& s) {
  switch (s.state) {
    case State::kRunning: sd_notify(0, "READY=1"); break;
    case State::kStopPending: sd_notify(0, "STOPPING=1"); break;
    case State::kStartPending:
    case State::kStopped: break;  // systemd sees these from the process itself
  }
}

int RunDispatcher(const std::function<int(ChangeRequests&, StatusSink&)>& handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The watcher outlives the handler when no signal comes, so the queue it
  // pushes to lives as long as the process.
  static ChangeRequests* const requests = new ChangeRequests;
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      requests->Push({RequestKind::kStop, {}});
    }
  }).detach();

  SdNotifySink sink;
  return handler(*requests, sink);
}

bool StartedByServiceManager() {
  const char* v = std::getenv(kServiceMarkerVar);
  return v != nullptr && std::strcmp(v, kServiceMarkerValue) == 0;
}

}  // namespace service
