// The streaming HTTP client of the transfer service, on libcurl. Unlike
// internal/httpclient (whole bodies in memory, redirects followed), bodies
// stream both ways: a request body comes from memory or from a source
// function, a response body goes to a sink function chunk by chunk, so a
// 100 MB transfer never sits in memory whole. Redirects are not followed: a
// redirect answer is the answer. Only http and https are spoken; header
// names and values are checked before anything is sent.
//
// The connection pool and DNS cache are shared by every request of one
// client.
//
// Thread rules: Do may be called from any number of threads at once; the
// client must outlive every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace handlers {

struct StreamClientOptions {
  // Overall limit of one request, the body included.
  std::chrono::milliseconds timeout{60000};
};

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// Fills buf with up to size bytes of the request body; 0 ends it.
using BodySource = std::function<base::Result<size_t>(char* buf, size_t size)>;

struct HTTPRequest {
  std::string method = "GET";  // upper case
  std::string url;
  HTTPHeaders headers;  // sent as given, after validation
  std::string_view body;            // used when source is unset
  BodySource source;                // streams source_size bytes
  int64_t source_size = 0;
};

struct HTTPResponse {
  int status = 0;
  // The final response's headers in arrival order, names as received.
  HTTPHeaders headers;
};

// Takes one chunk of the final response's body. An error ends the request
// with that error, except StopReading(), which ends it as a success.
using BodySink = std::function<base::Status(int status, std::string_view chunk)>;

// The sink's way of saying "the rest of the body is not wanted".
const base::Error& StopReading();

class StreamClient {
 public:
  explicit StreamClient(StreamClientOptions options);
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Sends req under ctx and hands the body to sink. Failures to send
  // (refused, timed out, cancelled: the context's own error) come back
  // with the client's cause; any status is a response.
  base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req, const BodySink& sink) const;

 private:
  struct Shared;
  StreamClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace handlers
