#include "cmd/trellanapp/signal_context.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace trellanapp {

std::pair<base::Context, std::function<void()>> SignalContext() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The watcher ends the context on the first interrupt; later ones wait in
  // the mask until release lets them through.
  std::thread([set, cancel = cancel] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) cancel();
  }).detach();

  auto release = [set, cancel = cancel] {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    cancel();
  };
  return {ctx, release};
}

}  // namespace trellanapp
