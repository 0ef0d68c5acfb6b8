/*
 * Performs HTTP exchanges with one libcurl easy handle driven through a multi handle, so that a
 * context ending on another thread can wake the waiting call. Client::Do checks the method and
 * URL, then loops once per hop: it validates the headers, sets up the handle afresh, runs the
 * transfer and either returns the response or rewrites the method, body, headers and URL for the
 * redirect. OnHeader and OnBody fill the hop's Exchange while curl runs. The curl share handle in
 * Shared is the state that calls on one Client have in common. Failures are tagged by Failed and
 * read back by FailureOf.
 */
#include "internal/httpclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "base/text.h"
#include "internal/httpclient/curl_handle.h"

namespace httpclient {
namespace {

base::Error Failed(Failure f, std::string text) {
  return base::Error(std::move(text), std::make_shared<FailureDetail>(f));
}

// Tests ASCII ranges directly, so the result does not depend on the locale.
bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Header values may hold any byte but CR, LF and NUL (a line break would
// let a value start a header of its own).
bool IsFieldValue(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

struct Exchange {
  int64_t max_body = 0;
  bool too_large = false;
  Response response;
};

// The limit is tested before appending, so the body never grows past max_body. With a limit of
// 1000, a body of 1000 bytes passes, and the chunk that would bring it to 1001 sets too_large and
// is not stored.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (static_cast<int64_t>(ex->response.body.size() + len) > ex->max_body) {
    ex->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  ex->response.body.append(data, len);
  return len;
}

// curl calls this once per header line, the status line and the closing blank line included.
// Returning anything but len would make curl abort the transfer, so lines without a usable name
// are skipped by returning len as well.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->response.headers.clear();  // a new response (after 1xx or a redirect)
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ex->response.headers.emplace_back(CanonicalHeaderKey(line.substr(0, colon)), std::string(value));
  return len;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// curl allocates the part and the caller must release it with curl_free, hence the copy. A part
// that is absent gives an empty string.
std::string UrlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

struct ParsedUrl {
  std::string scheme;
  std::string host;
};

base::Result<ParsedUrl> ParseUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // The flag lets schemes curl does not support through the parser, so Do can reject them with its
  // own message and kSend instead of a parse error.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return std::unexpected(
        Failed(Failure::kInvalidRequest, fmt::format("parse {}: {}", base::Quote(url), curl_url_strerror(rc))));
  }
  ParsedUrl p;
  p.scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  p.host = UrlPart(u.get(), CURLUPART_HOST);
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  // Host names are case-insensitive; lower case lets Do compare the hosts of two URLs with a plain
  // string comparison.
  std::transform(p.host.begin(), p.host.end(), p.host.begin(), [](unsigned char c) { return std::tolower(c); });
  return p;
}

bool IsRedirect(int64_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that carry credentials: not sent on to another host.
bool IsCredentialHeader(std::string_view canonical) {
  return canonical == "Authorization" || canonical == "Www-Authenticate" || canonical == "Cookie" ||
         canonical == "Cookie2" || canonical == "Proxy-Authorization";
}

}  // namespace

// Relies on the detail attached by Failed; an error without one counts as a send failure.
Failure FailureOf(const base::Error& err) {
  const FailureDetail* d = err.As<FailureDetail>();
  return d ? d->failure : Failure::kSend;
}

// The flag upper is set at the start and after each hyphen: "X-FOO-bar" keeps X, F and b as
// capitals and lowers the rest, giving "X-Foo-Bar".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!IsToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// libcurl calls Lock and Unlock around its use of shared data and passes this object back as user
// data, so the object must stay at one address; Client holds it by unique_ptr. Each kind of data
// has its own mutex, so work on one kind does not wait for another.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Shared() { curl_share_cleanup(share); }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

Client::Client(Options options) : options_(options) {
  // Must come before Shared is built, because its constructor already calls into libcurl.
  InitCurlOnce();
  shared_ = std::make_unique<Shared>();
}

Client::~Client() = default;

base::Result<Response> Client::Do(const base::Context& ctx, const Request& request, int64_t max_body) const {
  std::string method = request.method.empty() ? "GET" : request.method;
  if (!IsToken(method)) return std::unexpected(Failed(Failure::kInvalidRequest, "invalid method " + base::Quote(method)));
  // The URL is parsed here once so that a bad one from the caller is reported as kInvalidRequest;
  // the same failure inside the loop, after a redirect, is kSend.
  auto first = ParseUrl(request.url);
  if (!first) return std::unexpected(first.error());
  const std::string origin_host = first->host;

  // Taken once, before the loop, because the time limit covers all hops together.
  const auto started = std::chrono::steady_clock::now();
  std::string url = request.url;
  std::string body = request.body;
  Headers headers = request.headers;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return std::unexpected(Failed(Failure::kSend, "curl initialisation failed"));
  CURLM* m = multi.get();
  // The context may end on another thread while the callback is already
  // past the point where Registration::Stop could remove it: the callback
  // wakes the multi handle only while this call still owns it.
  struct Waker {
    std::mutex mu;
    CURLM* multi = nullptr;
  };
  auto waker = std::make_shared<Waker>();
  waker->multi = m;
  base::Context::Registration wake = ctx.OnDone([waker] {
    std::lock_guard lock(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });
  // Clears the pointer under the lock before the multi handle is freed: disarm is declared after
  // multi, so it is destroyed first. A late callback then finds null and does nothing, and the
  // shared_ptr it captured keeps the mutex alive.
  struct Disarm {
    Waker& w;
    ~Disarm() {
      std::lock_guard lock(w.mu);
      w.multi = nullptr;
    }
  } disarm{*waker};

  for (int hop = 0;; ++hop) {
    auto describe = [&](std::string_view what) { return fmt::format("{} {}: {}", method, base::Quote(url), what); };
    auto parsed = ParseUrl(url);
    if (!parsed) return std::unexpected(Failed(Failure::kSend, describe(parsed.error().Text())));
    // Checked on every hop, so a redirect to ftp, for example, is refused as well.
    if (parsed->scheme != "http" && parsed->scheme != "https") {
      return std::unexpected(Failed(Failure::kSend, describe("unsupported protocol scheme " + base::Quote(parsed->scheme))));
    }
    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto add = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
    for (const auto& [name, value] : headers) {
      if (!IsToken(name)) return std::unexpected(Failed(Failure::kSend, describe("invalid header field name " + base::Quote(name))));
      if (!IsFieldValue(value)) {
        return std::unexpected(Failed(Failure::kSend, describe("invalid header field value for " + base::Quote(name))));
      }
      // "Name;" is curl's way to send a header with an empty value.
      add(value.empty() ? name + ";" : name + ": " + value);
    }
    add("Expect:");  // send bodies at once instead of waiting for 100 Continue

    CURL* e = easy.get();
    // Clears the options of the previous hop, such as a custom method or a body, while the handle
    // itself is reused.
    curl_easy_reset(e);
    Exchange ex;
    ex.max_body = max_body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    if (options_.timeout.count() > 0) {
      // Later hops get what is left: with a limit of 200 ms and 150 ms spent, the next one gets 50
      // ms. Zero or less must fail here, since curl reads a timeout of 0 as no limit.
      auto left = options_.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) return std::unexpected(Failed(Failure::kSend, describe("client timeout exceeded")));
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && body.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        // The explicit size keeps a body with NUL bytes whole. curl does not copy POSTFIELDS, so
        // body must stay unchanged until the transfer ends.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      }
      // Setting POSTFIELDS makes curl send POST; this puts the real verb in its place, for example
      // for PUT or for a GET with a body.
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_multi_add_handle(m, e);
    // Declared after list, ex and errbuf, so on every way out the handle leaves the multi before
    // the memory curl points to is destroyed.
    struct Remove {
      CURLM* m;
      CURL* e;
      ~Remove() { curl_multi_remove_handle(m, e); }
    } remove{m, e};
    int running = 1;
    while (running) {
      if (auto err = ctx.Err()) return std::unexpected(Failed(Failure::kSend, describe(err->Text())));
      if (curl_multi_perform(m, &running) != CURLM_OK) break;
      if (!running) break;
      // Returns on socket activity, on the waker's call, or after one second at the latest; the
      // loop then checks the context again.
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    CURLcode rc = CURLE_OK;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    }
    // The order of these checks decides what is reported: an ended context wins over a curl error,
    // and too_large is tested before rc because curl shows that stop merely as a write error.
    if (auto err = ctx.Err()) return std::unexpected(Failed(Failure::kSend, describe(err->Text())));
    if (ex.too_large) return std::unexpected(Failed(Failure::kBodyTooLarge, "HTTP response exceeds size limit"));
    if (rc != CURLE_OK) {
      std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
      // Failures after the headers arrived are failures to read the body.
      long code = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
      // A connection that closes after 40 of 100 announced bytes has a status code and gives
      // kRead; a timeout stays kSend even once headers have arrived.
      Failure f = (code > 0 && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR)) ? Failure::kRead : Failure::kSend;
      return std::unexpected(Failed(f, describe(detail)));
    }
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    ex.response.status = code;
    char* location = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    // curl resolves a relative Location into a full URL here. A redirect status without a Location
    // leaves the pointer null and is returned to the caller as the answer.
    if (!options_.follow_redirects || !IsRedirect(code) || location == nullptr) return std::move(ex.response);
    // hop counts the redirects already followed: with a maximum of 10, the request at hop 10 may
    // still succeed, but another redirect from it fails.
    if (hop >= options_.max_redirects) {
      return std::unexpected(Failed(Failure::kSend, describe(fmt::format("stopped after {} redirects", options_.max_redirects))));
    }
    // Copied because the string belongs to the easy handle, which the next hop resets.
    std::string next = location;
    if (code == 301 || code == 302 || code == 303) {
      if (method != "HEAD") method = "GET";
      body.clear();
      std::erase_if(headers, [](const auto& h) {
        std::string c = CanonicalHeaderKey(h.first);
        return c == "Content-Type" || c == "Content-Length";
      });
    }
    auto target = ParseUrl(next);
    // Compared with the host of the first request, not of the previous hop. Dropped headers are
    // gone for good: a redirect back to the first host does not restore them. A target that does
    // not parse is left for the check at the top of the loop.
    if (target && target->host != origin_host) {
      std::erase_if(headers, [](const auto& h) { return IsCredentialHeader(CanonicalHeaderKey(h.first)); });
    }
    url = std::move(next);
  }
}

}  // namespace httpclient
