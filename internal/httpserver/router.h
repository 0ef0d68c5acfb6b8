// The local server's request router: exact GET routes (which also serve
// HEAD), subtrees such as "/apps/" and a catch-all. A request whose path holds
// "." or ".." elements or repeated "/" is redirected (301) to the cleaned
// path first, and a subtree's root without its slash ("/apps") to the subtree.
// The most specific route wins; a GET route's path asked with another method
// falls through to the catch-all.
//
// Routes are added before serving starts; Serve may then be called from any
// number of threads.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/httpserver/http_types.h"

namespace httpserver {

class Router {
 public:
  // GET and HEAD of exactly path.
  void HandleGet(std::string path, Handler h);
  // Every method on prefix and below; prefix ends with "/".
  void HandleSubtree(std::string prefix, Handler h);
  // Everything no other route takes.
  void HandleAll(Handler h);

  Response Serve(const Request& req) const;

 private:
  std::map<std::string, Handler, std::less<>> get_routes_;
  std::map<std::string, Handler, std::less<>> subtrees_;
  Handler all_;
};

// The path with "." and ".." elements resolved and repeated "/" merged; it
// always begins with "/" and keeps a trailing "/".
std::string CleanPath(std::string_view path);

}  // namespace httpserver
