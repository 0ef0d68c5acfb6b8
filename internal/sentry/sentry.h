// Failure reports to a Sentry service: the error that ended a run, sent as
// one event envelope over HTTP(S) by libcurl.
//
//   auto client = sentry::Client::Start({dsn, "controller@2.2.0", "production"});
//   client->CaptureError(err);
//   client->Flush(std::chrono::seconds(2));
//
// Thread rules: every method may be called from any thread. Events are sent
// by one thread of the client's own; the destructor abandons what is still
// unsent and returns promptly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace sentry {

struct DSN {
  std::string scheme;      // "http" or "https"
  std::string public_key;
  std::string secret_key;  // legacy DSNs only
  std::string host;        // with ":port" when one is given
  std::string path;        // a prefix before the project, "" or "/sub"
  std::string project_id;
  std::string text;        // the DSN as given

  std::string EnvelopeURL() const;  // <scheme>://<host><path>/api/<project>/envelope/
  std::string AuthHeader(std::string_view client_name) const;
};

// "<scheme>://<public key>[:<secret>]@<host>[:<port>]/[<path>/]<project id>".
base::Result<DSN> ParseDSN(std::string_view text);

struct Options {
  std::string dsn;
  std::string release;
  std::string environment;
};

class Client {
 public:
  // Fails only for a DSN that cannot be parsed.
  static base::Result<std::unique_ptr<Client>> Start(const Options& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues an event of level error with the error's text as the exception.
  void CaptureError(const base::Error& error);
  // Waits until every queued event has been sent (or has failed), at most
  // timeout; true when nothing is left.
  bool Flush(std::chrono::milliseconds timeout);

  // The envelope an error becomes (exposed for tests).
  std::string EnvelopeFor(const base::Error& error) const;

 private:
  Client(DSN dsn, Options options);
  void sendLoop();
  void send(const std::string& body);

  DSN dsn_;
  Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool sending_ = false;
  bool closing_ = false;
  std::thread sender_;
};

}  // namespace sentry
