/*
 * Runs one HTTP request per call of Do() as a blocking libcurl transfer, with both bodies passing
 * through callbacks in chunks. Do() checks the context, builds the header list, fixes the time
 * limit, sets up an easy handle and performs it. The callbacks share an Exchange on Do()'s stack:
 * they collect status and headers, feed the sink, pull from the source and leave their own error
 * there, which Do() then prefers to curl's less specific one. What outlasts a request is in
 * Shared, the connection and DNS caches with their locks.
 */
#include "internal/handlers/stream_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "internal/httpclient/curl_handle.h"

namespace handlers {
namespace {

// Large buffers cut the number of callbacks per 100 MB transfer by an order
// of magnitude; the memory is per request in flight.
constexpr long kTransferBuffer = 256 * 1024;

bool isTokenByte(unsigned char c) {
  // The argument is unsigned because isalnum is undefined for negative values, which a plain char
  // above 0x7f can have.
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Control bytes other than a tab would let a value end the header line (or
// the whole head) and inject headers of its own.
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenByte(static_cast<unsigned char>(c)); });
}

bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // As an unsigned value a byte from 0x80 up passes; as a signed char it would be negative and
    // be refused as a control byte.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes are compared first, since std::equal would otherwise read past the end of a shorter
  // b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t b = s.find_first_not_of(kSpace);
  // Blank input has to leave here: substr throws when its start is npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// One request's state, reachable from curl's callbacks.
struct Exchange {
  // These point at Do()'s arguments, which outlive the transfer because Do() blocks until it ends.
  const base::Context* ctx = nullptr;
  const HTTPRequest* req = nullptr;
  const BodySink* sink = nullptr;
  HTTPResponse resp;
  std::optional<base::Error> failure;  // what a callback ended the request with
  bool stopped = false;
};

// Gets one header line at a time, without a terminating NUL. Returning anything but the line's
// full length would make curl fail the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // the final response, or a 1xx before it
    // Each status line starts afresh, so after "HTTP/1.1 100 Continue" and "HTTP/1.1 200 OK" just
    // the headers of the 200 remain.
    ex->resp.headers.clear();
    ex->resp.status = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      // For "HTTP/1.1 200 OK" the first space is at index 8 and the code is "200"; a non-digit
      // ends the number early.
      const std::string_view code = line.substr(space + 1, 3);
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      ex->resp.status = status;
    }
    return line.size();
  }
  const size_t colon = line.find(':');
  // The blank line that ends the head has no colon, and a line that begins with a space or tab is
  // a folded continuation; neither is stored.
  if (colon != std::string_view::npos && colon > 0 && line[0] != ' ' && line[0] != '\t') {
    ex->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1))));
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (auto st = (*ex->sink)(ex->resp.status, std::string_view(data, len)); !st) {
    // A stop also fills failure and fails the transfer in curl, so Do() has to test stopped before
    // it looks at failure.
    if (st.error().Is(StopReading())) ex->stopped = true;
    ex->failure = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t room = size * n;
  if (ex->req->source) {
    auto got = ex->req->source(buf, room);
    if (!got) {
      ex->failure = got.error();
      return CURL_READFUNC_ABORT;
    }
    // A count of 0 tells curl that the body has ended.
    return *got;
  }
  return 0;
}

// A non-zero return aborts the transfer. curl calls this about once a second while nothing moves,
// so a cancellation can take that long to be noticed.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->ctx->Done() ? 1 : 0;
}

// The header list curl sends: the request's own (validated), and blanks
// that keep curl from adding headers the caller did not ask for.
base::Result<curl_slist*> buildHeaders(const HTTPRequest& req) {
  httpclient::SlistPtr list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      // Appending to a non-empty list returns the same head, so the old pointer is released first;
      // reset() alone would free the list it is about to hold. When the append fails, list still
      // owns the earlier lines.
      list.reset(next);
    }
    return next != nullptr;
  };
  bool has_content_type = false, has_accept = false;
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name)) return base::Failf("invalid header field name {}", base::Quote(name));
    if (!validHeaderValue(value)) return base::Failf("invalid header field value for {}", base::Quote(name));
    has_content_type = has_content_type || equalFold(name, "Content-Type");
    has_accept = has_accept || equalFold(name, "Accept");
    // "Name;" is curl's spelling of a header with an empty value ("Name:" removes it).
    if (!add(value.empty() ? name + ";" : name + ": " + value)) return base::Fail("out of memory");
  }
  // A name with nothing after the colon removes curl's own header, here the form type it would
  // give a POST.
  if (!has_content_type && !add("Content-Type:")) return base::Fail("out of memory");
  if (!has_accept && !add("Accept:")) return base::Fail("out of memory");
  // Without this curl may send "Expect: 100-continue" with a larger body and wait for the server
  // before sending it.
  if (!add("Expect:")) return base::Fail("out of memory");
  // Ownership passes to the caller, which must free the list after the transfer.
  return list.release();
}

// Picks the curl options by method and body. HEAD comes first and ignores a body; a source takes
// precedence over an in-memory body.
void setMethodAndBody(CURL* h, const HTTPRequest& req) {
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  if (req.source) {
    // A POST with a read callback streams; the size makes it a
    // Content-Length request rather than a chunked one.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.source_size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
  } else if (!req.body.empty() || req.method == "POST") {
    // curl rewinds an in-memory body itself when a 307 or 308 resends it.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // curl does not copy these bytes, so the body must live until the transfer ends. An empty view
    // may have a null pointer, which would make curl ask a read callback for the body, hence the
    // "".
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
  } else if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  // The POST options also serve other methods, with the word replaced: a PUT with a source streams
  // like a POST but is sent as PUT. A DELETE without a body needs just this line.
  if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
}

}  // namespace

const base::Error& StopReading() {
  static const base::Error e("stop reading");
  return e;
}

struct StreamClient::Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the value curl passes, so work on the DNS
  // cache does not block the connection cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    // With no share handle Do() still works, but its requests no longer pool connections.
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
      static_cast<Shared*>(user)->locks[data].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
      static_cast<Shared*>(user)->locks[data].unlock();
    });
    // curl keeps this address for the lock callbacks, so the object must not move; StreamClient
    // holds it by unique_ptr.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Shared() {
    // Runs before the mutexes are destroyed, which matters because the cleanup itself takes locks.
    if (share != nullptr) curl_share_cleanup(share);
  }
};

StreamClient::StreamClient(StreamClientOptions options) : options_(options) {
  // curl's global set-up has to come before curl_share_init in Shared's constructor.
  httpclient::InitCurlOnce();
  shared_ = std::make_unique<Shared>();
}

// Defined here because unique_ptr needs the complete Shared type to delete it.
StreamClient::~StreamClient() = default;

base::Result<HTTPResponse> StreamClient::Do(const base::Context& ctx, const HTTPRequest& req,
                                          const BodySink& sink) const {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  auto headers = buildHeaders(req);
  if (!headers) return std::unexpected(headers.error());
  // Declared before the handle, so it is destroyed after it: the handle refers to the list without
  // copying it.
  httpclient::SlistPtr header_list(*headers);
  httpclient::CurlPtr h(curl_easy_init());
  if (!h) return base::Fail("curl_easy_init failed");

  auto timeout = options_.timeout;
  bool deadline_is_the_limit = false;
  if (auto left = ctx.Remaining()) {
    // Rounding down turns 0.4 ms into 0, which curl takes as no limit at all, so at least 1 ms is
    // kept.
    const auto left_ms = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*left),
                                  std::chrono::milliseconds(1));
    // With 150 ms left and a limit of 30 s this is true and the transfer gets 150 ms; a later curl
    // time-out is then reported as the context's deadline.
    deadline_is_the_limit = left_ms < timeout;
    timeout = std::min(timeout, left_ms);
  }

  Exchange ex;
  ex.ctx = &ctx;
  ex.req = &req;
  ex.sink = &sink;
  char error_buf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  if (shared_->share != nullptr) curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Only the web: file://, gopher:// and the rest of curl's schemes stay off.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from resolving "/./" and "/../", so the path goes out as the caller built it.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Stops curl from using signals for time-outs, which are process-wide and do not suit calls from
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kTransferBuffer);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kTransferBuffer);
  // The progress callback is off by default; without this line onProgress would not run and a
  // cancelled context would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_READDATA, &ex);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buf);
  setMethodAndBody(c, req);

  const CURLcode rc = curl_easy_perform(c);
  // A stop by the sink is a success although rc holds a write error.
  if (rc == CURLE_OK || ex.stopped) return std::move(ex.resp);
  if (ex.failure) return std::unexpected(*ex.failure);
  // An abort by onProgress ends up here and returns the context's error instead of curl's "aborted
  // by callback".
  if (auto err = ctx.Err()) return std::unexpected(*err);
  // curl's clock, in whole milliseconds, can end the transfer a moment
  // before the context's deadline passes: the time-out is still the deadline.
  if (rc == CURLE_OPERATION_TIMEDOUT && deadline_is_the_limit) return std::unexpected(base::ContextDeadlineExceeded());
  if (error_buf[0] != '\0') return base::Fail(error_buf);
  return base::Fail(curl_easy_strerror(rc));
}

}  // namespace handlers
