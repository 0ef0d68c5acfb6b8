#include "internal/sqldb/canceller.h"

namespace sqldb {

void ActiveStatement::Finish() {
  std::lock_guard lock(mu_);
  conn_ = nullptr;
}

bool ActiveStatement::Cancelled() {
  std::lock_guard lock(mu_);
  return cancelled_;
}

Canceller::Canceller(std::chrono::milliseconds grace) : grace_(grace) {}

Canceller::~Canceller() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Canceller::Post(std::shared_ptr<ActiveStatement> statement) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    posted_.push_back(std::move(statement));
    // Started on first use: most handles never cancel anything, and the
    // cache may hold many.
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }
  cv_.notify_all();
}

void Canceller::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!posted_.empty()) {
      auto st = std::move(posted_.front());
      posted_.pop_front();
      lock.unlock();
      bool running;
      {
        // Held while interrupting, so the statement's thread cannot hand
        // the connection on (or close it) under our feet.
        std::lock_guard op(st->mu_);
        running = st->conn_ != nullptr;
        if (running) {
          st->cancelled_ = true;
          st->conn_->Interrupt();
        }
      }
      lock.lock();
      if (running) aborts_.emplace(std::chrono::steady_clock::now() + grace_, std::move(st));
      continue;
    }
    if (!aborts_.empty() && aborts_.begin()->first <= std::chrono::steady_clock::now()) {
      auto st = std::move(aborts_.begin()->second);
      aborts_.erase(aborts_.begin());
      lock.unlock();
      {
        std::lock_guard op(st->mu_);
        if (st->conn_ != nullptr) st->conn_->Abort();
      }
      st.reset();
      lock.lock();
      continue;
    }
    if (aborts_.empty()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, aborts_.begin()->first);
    }
  }
}

}  // namespace sqldb
