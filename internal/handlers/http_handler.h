// The local HTTP call: the platform sends an HTTP request from inside the
// site, to the gateway itself (http://127.0.0.1 by default) or to a URL it
// names, and gets the status, the headers and the body back.
//
// Limits: 100 headers, 50 query parameters, a 10 MiB request body and a
// 10 MiB response body (a larger one fails the call rather than being cut).
// Thread rules: the handler may run on any number of call tasks at once;
// they share the one client and its connection pool.
#pragma once

#include <memory>

#include "base/log.h"
#include "internal/handlers/dispatcher.h"
#include "internal/httpclient/client.h"

namespace handlers {

inline constexpr size_t kMaxHTTPHeaders = 100;
inline constexpr size_t kMaxHTTPQueryParams = 50;
inline constexpr size_t kMaxHTTPBodyBytes = 10 * 1024 * 1024;

// The client the composition root makes for this handler alone: 30 s per
// request, redirects followed up to 10.
std::shared_ptr<httpclient::Client> NewHTTPCallClient();

HTTPHandler NewHTTPHandler(std::shared_ptr<httpclient::Client> client, base::Logger log);

}  // namespace handlers
