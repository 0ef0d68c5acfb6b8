// An outbound HTTP client on libcurl: an overall time limit per request
// (connection, headers and body together, redirects included), the standard
// redirect policy (follow at most N, 301/302/303 turn into GET without a
// body, 307/308 keep both, credentials are dropped when the host changes) or
// none, cancellation by context, a byte limit on the response body, and no
// proxy taken from the environment. Only http and https are spoken.
//
// Thread rules: one Client may be used by any number of threads at once;
// requests share its connection, DNS and TLS-session caches. Do blocks the
// calling thread until the exchange ends; when ctx ends, Do returns ctx's
// error (ContextCanceled or ContextDeadlineExceeded) at once.
//
// Errors carry a FailureDetail telling which step failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
  std::chrono::milliseconds timeout{30'000};  // overall per request; zero means none
  bool follow_redirects = true;
  int max_redirects = 10;  // more fails with "stopped after N redirects"
};

struct Request {
  std::string method = "GET";  // sent as given; empty means GET
  std::string url;
  std::string body;
  Headers headers;  // names sent as given
};

struct Response {
  int64_t status = 0;
  Headers headers;  // of the final response, in order, names in canonical form
  std::string body;
};

enum class Failure {
  kInvalidRequest,  // the url or the method cannot be used; nothing was sent
  kSend,            // connecting, TLS, the time limit, redirects, a bad header
  kBodyTooLarge,    // the body passed the caller's limit
  kRead,            // the body could not be read whole
};

struct FailureDetail : base::ErrorDetail {
  explicit FailureDetail(Failure f) : failure(f) {}
  Failure failure;
};

// The Failure of an error made by Do; kSend for anything else.
Failure FailureOf(const base::Error& err);

// First letter and every letter after a hyphen upper case, the rest lower
// case; a name holding a character outside the token set stays as it is.
std::string CanonicalHeaderKey(std::string_view name);

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // max_body: a body longer than this fails with kBodyTooLarge (exactly
  // max_body bytes are returned whole).
  base::Result<Response> Do(const base::Context& ctx, const Request& request, int64_t max_body) const;

 private:
  struct Shared;
  Options options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace httpclient
