/*
 * Implements header lookup, query decoding and the builders for the server's answers. Header names
 * are compared without regard to ASCII case through iequal, for requests and responses alike, and
 * SetHeader stores them in the form CanonicalHeaderKey gives. TextError, Text and JSON each fill a
 * fresh Response, so a handler can return the result as it is or add headers to it.
 */
#include "internal/httpserver/http_types.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

namespace httpserver {

namespace {

// Folds only A to Z, so the result does not depend on the locale and other bytes must match
// exactly.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns the first match as a view into the list: it is valid only while that list lives and is
// not changed.
std::optional<std::string_view> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// The characters of an HTTP token (RFC 9110 tchar).
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> Request::Header(std::string_view name) const { return findHeader(headers, name); }

std::vector<std::pair<std::string, std::string>> Request::QueryParams() const {
  std::vector<std::pair<std::string, std::string>> out;
  auto parsed = boost::urls::parse_query(raw_query);
  // A query that does not parse as a whole yields no parameters at all, not the ones before the
  // bad part.
  if (!parsed) return out;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  // A key without "=" gets an empty value: "a&b=x+y" gives a with "" and b with "x y". A literal
  // plus has to arrive as "%2B".
  for (auto p : *parsed) out.emplace_back(p.key.decode(opts), p.has_value ? p.value.decode(opts) : std::string());
  return out;
}

std::string Request::QueryValue(std::string_view key) const {
  // The query is parsed anew on every call; a handler that needs several values can call
  // QueryParams once.
  for (auto& [k, v] : QueryParams()) {
    if (k == key) return v;
  }
  return {};
}

void Response::SetHeader(std::string_view name, std::string value) {
  // Removes all headers of that name, then adds the new one at the end, so a replaced header loses
  // its old place in the order.
  std::erase_if(headers, [&](const auto& h) { return iequal(h.first, name); });
  headers.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

std::optional<std::string_view> Response::Header(std::string_view name) const { return findHeader(headers, name); }

Response TextError(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body.assign(message);
  r.body += '\n';
  return r;
}

Response Text(int status, std::string_view body) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body.assign(body);
  return r;
}

Response JSON(int status, std::string document) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(document);
  r.body += '\n';
  return r;
}

std::string CanonicalHeaderKey(std::string_view name) {
  // The whole name is checked before anything is changed, so a name with a bad character comes
  // back untouched, not half converted.
  for (char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Set after any character, letter or not: "x-1ab" becomes "X-1ab", since the digit uses up the
    // upper-case place after the "-".
    upper = c == '-';
  }
  return out;
}

}  // namespace httpserver
