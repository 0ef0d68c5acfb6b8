// Owning handles for libcurl and its one-time global set-up, for every module
// that drives libcurl itself (the HTTP client, the stream client, the claim).
#pragma once

#include <curl/curl.h>

#include <memory>

namespace httpclient {

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// curl_global_init is not thread-safe on every build of libcurl; this runs it
// once per process, before the first easy handle (C++ makes the static's
// initialisation thread-safe).
inline void InitCurlOnce() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace httpclient
