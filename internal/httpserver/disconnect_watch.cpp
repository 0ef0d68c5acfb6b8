/*
 * Runs an epoll loop on its own thread and calls a stored callback when a watched socket's peer
 * closes or its connection fails. Watch files the callback in gone_ under a fresh id and registers
 * the socket with that id; run takes the callback out by id and calls it, while Stop removes both
 * through unwatch. The destructor ends the loop through the eventfd, whose id is 0. A Watching
 * keeps a plain pointer to its DisconnectWatch, which must therefore outlive it.
 */
#include "internal/httpserver/disconnect_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

namespace httpserver {

DisconnectWatch::DisconnectWatch() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (epoll_fd_ < 0 || stop_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &ev) != 0) {
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    // -1 in epoll_fd_ marks the watch as off: Watch then returns an empty Watching and the
    // destructor has no thread to join.
    epoll_fd_ = stop_fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

DisconnectWatch::~DisconnectWatch() {
  if (epoll_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(epoll_fd_);
  ::close(stop_fd_);
}

DisconnectWatch::Watching DisconnectWatch::Watch(int fd, std::function<void()> gone) {
  Watching w;
  if (epoll_fd_ < 0) return w;
  const uint64_t id = next_id_.fetch_add(1);
  {
    // Stored before the socket is registered, since a peer that has already gone may be reported
    // at once and run must find the callback.
    std::lock_guard lock(mu_);
    gone_.emplace(id, std::move(gone));
  }
  // Only the peer's close and failures (always reported) are asked for, not
  // readable data; one report is all a request needs.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::lock_guard lock(mu_);
    gone_.erase(id);
    return w;
  }
  w.watch_ = this;
  w.fd_ = fd;
  w.id_ = id;
  return w;
}

void DisconnectWatch::unwatch(int fd, uint64_t id) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  // A report already taken from epoll for this id finds nothing, or runs
  // gone for a request that has just ended, which is harmless.
  std::lock_guard lock(mu_);
  gone_.erase(id);
}

void DisconnectWatch::run() {
  epoll_event events[64];
  for (;;) {
    // A failed wait, such as one interrupted by a signal, gives -1; the inner loop is then skipped
    // and the wait repeated.
    const int n = ::epoll_wait(epoll_fd_, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == 0) return;
      // The callback is moved out under the lock but called after its release, so it may take its
      // time to lock mu_ again through Stop or Watch. Erasing the entry keeps it to one call.
      std::function<void()> gone;
      {
        std::lock_guard lock(mu_);
        auto it = gone_.find(id);
        if (it == gone_.end()) continue;
        gone = std::move(it->second);
        gone_.erase(it);
      }
      gone();
    }
  }
}

DisconnectWatch::Watching::Watching(Watching&& other) noexcept { *this = std::move(other); }

DisconnectWatch::Watching& DisconnectWatch::Watching::operator=(Watching&& other) noexcept {
  if (this != &other) {
    // Ends the watch held so far before taking over the other, which is left empty so that its
    // destructor unregisters nothing.
    Stop();
    watch_ = std::exchange(other.watch_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void DisconnectWatch::Watching::Stop() {
  if (!watch_) return;
  watch_->unwatch(fd_, id_);
  watch_ = nullptr;
}

}  // namespace httpserver
