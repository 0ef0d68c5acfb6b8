/*
 * Turns each request into one handler call, one redirect or a 404. Serve compares the path with
 * its cleaned form before any lookup, so apart from CONNECT the tables are searched with clean
 * paths only. It reads the tables without a lock, which is why adding routes must be over by then.
 */
#include "internal/httpserver/router.h"

#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace httpserver {

namespace {

// The path is unescaped and gets encoded here, with "/" kept; the query is still in its raw form
// and is added as it is. "/a b/c" with "k=v" gives "/a%20b/c?k=v".
Response redirect(std::string_view path, std::string_view raw_query) {
  std::string location = boost::urls::encode(path, boost::urls::pchars + '/');
  if (!raw_query.empty()) {
    location += '?';
    location += raw_query;
  }
  Response r;
  r.status = 301;
  r.headers = {{"Location", std::move(location)}, {"Content-Type", "text/plain; charset=utf-8"}};
  r.body = "Moved Permanently\n";
  return r;
}

// Lexical cleaning of a rooted path: no empty, "." or ".." elements remain.
std::string cleanRooted(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    // At the root there is nothing to drop, so "/../a" becomes "/a".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p = path[0] == '/' ? std::string(path) : "/" + std::string(path);
  std::string np = cleanRooted(p);
  // The cleaning loses a final slash: "/a/b/../" comes back as "/a" and becomes "/a/" here.
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

void Router::HandleGet(std::string path, Handler h) { get_routes_[std::move(path)] = std::move(h); }
void Router::HandleSubtree(std::string prefix, Handler h) { subtrees_[std::move(prefix)] = std::move(h); }
void Router::HandleAll(Handler h) { all_ = std::move(h); }

Response Router::Serve(const Request& req) const {
  // A CONNECT request names a host and port, not a path, so there is nothing to clean.
  if (req.method != "CONNECT") {
    std::string clean = CleanPath(req.path);
    if (clean != req.path) return redirect(clean, req.raw_query);
  }
  if (req.method == "GET" || req.method == "HEAD") {
    if (auto it = get_routes_.find(req.path); it != get_routes_.end()) return it->second(req);
  }
  // The longest subtree that holds the path; its root without the slash
  // is sent to the root with it.
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [prefix, h] : subtrees_) {
    // Prefixes end with "/", so "/appsx" does not fall under "/apps/".
    if (req.path.starts_with(prefix) && prefix.size() > best_len) {
      best = &h;
      best_len = prefix.size();
    } else if (req.path.size() + 1 == prefix.size() && std::string_view(prefix).starts_with(req.path)) {
      // Ends the search at once, even when a shorter subtree such as "/" has already matched.
      return redirect(prefix, req.raw_query);
    }
  }
  if (best != nullptr) return (*best)(req);
  if (all_) return all_(req);
  return TextError(404, "404 page not found");
}

}  // namespace httpserver
