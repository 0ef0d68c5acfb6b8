// The local HTTP server's own view of a request and its answer, so that the
// handlers (health, proxy, edge-app routes) need no HTTP library.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace httpserver {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it. Handlers only read it.
struct Request {
  // Ends when the client goes away (closes its end of the connection, or
  // the connection fails) and when the server stops for good (10 s after
  // the graceful stop began).
  base::Context ctx = base::Context::Background();
  std::string method;     // as received, not upper-cased
  std::string target;     // the request target as received
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // the target's query, without "?", still encoded
  HeaderList headers;     // as received, in order, names as sent
  std::string body;
  std::string remote_addr;  // "ip:port" of the client
  bool from_loopback = false;

  // The first value of a header (names compared without regard to case).
  std::optional<std::string_view> Header(std::string_view name) const;
  // The query's parameters in order, decoded ("+" is a blank).
  std::vector<std::pair<std::string, std::string>> QueryParams() const;
  // The first value of a query parameter, or "".
  std::string QueryValue(std::string_view key) const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;

  // Replaces every header of that name (any case) by one, under its canonical name.
  void SetHeader(std::string_view name, std::string value);
  std::optional<std::string_view> Header(std::string_view name) const;
};

using Handler = std::function<Response(const Request&)>;

// The plain-text error form: status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the message with a line feed.
Response TextError(int status, std::string_view message);
// A plain-text answer without the error headers' nosniff ("ok", "not connected").
Response Text(int status, std::string_view body);
// A JSON document (already encoded) followed by a line feed.
Response JSON(int status, std::string document);

// "content-type" -> "Content-Type": each letter after the start or a "-" in
// upper case, the others in lower case. A name holding a blank or another
// character that no header name may hold is returned as it is.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace httpserver
