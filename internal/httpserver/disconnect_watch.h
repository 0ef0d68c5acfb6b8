// Tells when the client of a request in progress goes away: it closed its
// end of the connection (a half close counts: nothing more can come from
// it), or the connection failed. One thread per listener watches, through
// epoll, only the connections whose handler is running; data a client sends
// meanwhile (a pipelined request) is left for the connection to read.
//
// Threads: Watch may be called from any thread, and a Watching ended on any
// thread. The gone callbacks run on the watch's own thread, each at most
// once, and must be quick.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace httpserver {

class DisconnectWatch {
 public:
  DisconnectWatch();
  ~DisconnectWatch();
  DisconnectWatch(const DisconnectWatch&) = delete;
  DisconnectWatch& operator=(const DisconnectWatch&) = delete;

  // Watches one socket until it ends; end it before the socket is closed.
  class Watching {
   public:
    Watching() = default;
    Watching(Watching&& other) noexcept;
    Watching& operator=(Watching&& other) noexcept;
    ~Watching() { Stop(); }
    void Stop();

   private:
    friend class DisconnectWatch;
    DisconnectWatch* watch_ = nullptr;
    int fd_ = -1;
    uint64_t id_ = 0;
  };

  // Runs gone when fd's peer goes away while the returned Watching lasts.
  // Without epoll (it could not be set up) nothing is ever reported.
  [[nodiscard]] Watching Watch(int fd, std::function<void()> gone);

 private:
  void run();
  void unwatch(int fd, uint64_t id);

  int epoll_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd that ends run
  std::thread thread_;
  std::atomic<uint64_t> next_id_{1};  // 0 is the stop event's
  std::mutex mu_;
  std::unordered_map<uint64_t, std::function<void()>> gone_;  // guarded by mu_
};

}  // namespace httpserver
