// Stops statements whose caller has gone. A Context's end may not block, but
// cancelling a statement talks to the server (a cancel request, a second
// connection for KILL QUERY), so the end only posts the statement here and
// this class's own thread does the talking: first the polite Interrupt,
// then, when the statement is still running after the grace time, Abort.
//
// Threads: Post may be called from any thread, also from a Context's end.
// The destructor joins the thread; call it from any thread but this one's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/sqldb/driver.h"

namespace sqldb {

// One running statement as the canceller sees it. The statement's thread
// calls Finish before the connection goes back or away; from then on the
// canceller leaves the connection alone.
class ActiveStatement {
 public:
  explicit ActiveStatement(Connection* conn) : conn_(conn) {}
  // Ends the statement's exposure to the canceller; waits while an
  // Interrupt or Abort on it is in progress.
  void Finish();
  // True once the canceller has interrupted it: the connection may be in
  // any state and is closed instead of pooled.
  bool Cancelled();

 private:
  friend class Canceller;
  std::mutex mu_;
  Connection* conn_;       // null once finished; guarded by mu_
  bool cancelled_ = false;  // guarded by mu_
};

class Canceller {
 public:
  explicit Canceller(std::chrono::milliseconds grace = std::chrono::seconds(5));
  ~Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  void Post(std::shared_ptr<ActiveStatement> statement);

 private:
  void loop();

  const std::chrono::milliseconds grace_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ActiveStatement>> posted_;  // guarded by mu_
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<ActiveStatement>> aborts_;  // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;  // started by the first Post; guarded by mu_ until then
};

}  // namespace sqldb
