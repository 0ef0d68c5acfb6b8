/*
 * Trades a claim token and a signing request for a client certificate through one HTTPS POST.
 * RedeemClaim checks its arguments, parses the bundle's CA, sets up a curl handle and runs the
 * transfer. While it runs, curl calls back into an Exchange, which collects the status and body,
 * adds the extra roots and watches the context. A 200 answer is decoded as JSON; any other becomes
 * a ClaimRejected error with the start of the body.
 */
#include "internal/provision/claim.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "internal/httpclient/curl_handle.h"
#include "internal/provision/json_fields.h"
#include "internal/provision/openssl_util.h"

namespace provision {
namespace {

using namespace std::chrono_literals;

// Upper limit for the whole exchange; a context with less time left shortens it.
constexpr auto kClaimTimeout = 30s;
constexpr size_t kRejectedBodyLimit = 512;

// Every certificate in pem; other blocks are skipped.
std::vector<X509Ptr> parseCertificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  // The BIO reads straight from pem without copying it, so pem has to stay unchanged during the
  // loop.
  BIOPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (in) {
    // Returns null at the end of the input and also at a damaged certificate; the ones read before
    // it are kept.
    X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    certs.emplace_back(cert);
  }
  // The loop ends on a failed read, which leaves an entry in OpenSSL's error queue for this
  // thread. Left there, it could be taken for the cause of a later failure.
  ERR_clear_error();
  return certs;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  // Blank or empty input has no first character to start from. Otherwise, for "  ab ", the first
  // is at 2 and the last at 3, so 3 - 2 + 1 = 2 characters are kept.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// One exchange's state, reachable from curl's callbacks.
struct Exchange {
  // Both pointers are borrowed from RedeemClaim and must stay valid until the transfer returns.
  const base::Context* ctx = nullptr;
  const std::vector<X509Ptr>* extra_roots = nullptr;
  std::string status_text;  // "403 Forbidden"
  std::string body;
  bool keep_whole_body = true;
};

// Curl passes one header line per call, without a terminating NUL. From "HTTP/1.1 403 Forbidden"
// and its line break, the text after the first blank is kept, trimmed to "403 Forbidden". Each new
// status line starts afresh, so the final answer decides how the body is kept.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // a new status line (after 1xx answers too)
    const size_t space = line.find(' ');
    ex->status_text = space == std::string_view::npos ? "" : std::string(trimSpace(line.substr(space + 1)));
    ex->keep_whole_body = ex->status_text.starts_with("200");
    ex->body.clear();
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (ex->keep_whole_body) {
    ex->body.append(data, len);
  } else if (ex->body.size() < kRejectedBodyLimit) {
    // Takes only what still fits: with 500 bytes kept and 100 arriving, 12 are added.
    ex->body.append(data, std::min(len, kRejectedBodyLimit - ex->body.size()));
  }
  // The full length is reported even when bytes were dropped, because curl treats any other number
  // as a write error and ends the transfer.
  return len;
}

// A nonzero result makes curl abort. Curl also calls this while no data moves, so a cancelled
// context ends a silent exchange as well.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->ctx->Done() ? 1 : 0;
}

// Curl calls this after loading its own CA settings and before the handshake, so these
// certificates add to the system roots instead of replacing them. The store takes its own
// reference to each one, and extra_roots keeps ownership of its own.
CURLcode onSSLContext(CURL*, void* ssl_ctx, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& cert : *ex->extra_roots) {
    // A CA already among the system roots is no error.
    if (X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();
  }
  return CURLE_OK;
}

// Put together by hand so that the token comes first. The values go through the JSON serializer,
// which escapes quotes and the line breaks of the PEM text.
std::string claimRequestJSON(const std::string& token, const std::string& csr_pem) {
  std::string out = "{\"claim_token\":";
  out += boost::json::serialize(boost::json::string(token));
  out += ",\"csr_pem\":";
  out += boost::json::serialize(boost::json::string(csr_pem));
  out += "}";
  return out;
}

base::Result<ClaimResponse> decodeClaimResponse(const std::string& body) {
  auto obj = internal::ParseJSONObject(body);
  ClaimResponse r;
  // Each read runs only if the step before it succeeded, so obj is never dereferenced after a
  // failed parse and the first error is the one reported.
  base::Status ok = obj ? base::Status{} : std::unexpected(obj.error());
  if (ok) ok = internal::ReadString(*obj, "client_cert_pem", r.client_cert_pem);
  if (ok) ok = internal::ReadString(*obj, "server_ca_cert_pem", r.server_ca_cert_pem);
  if (ok) ok = internal::ReadString(*obj, "tenant_ca_cert_pem", r.tenant_ca_cert_pem);
  if (!ok) return base::FailWrap("decode claim response", ok.error());
  if (r.client_cert_pem.empty()) return base::Fail("claim response missing client_cert_pem");
  if (r.server_ca_cert_pem.empty()) return base::Fail("claim response missing server_ca_cert_pem");
  return r;
}

// A false result has two meanings: with error filled the URL did not parse, with error untouched
// it has another scheme. RedeemClaim words its message accordingly.
bool isHTTPS(const std::string& url, std::string& error) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    error = fmt::format("parse {}: {}", base::Quote(url), parsed.error().message());
    return false;
  }
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "https";
}

// One POST over TLS 1.2 exactly, without proxy or redirects.
void setTransferOptions(CURL* h, const std::string& url, const std::string& body, curl_slist* headers,
                        std::chrono::milliseconds timeout, Exchange& ex, char* error_buf) {
  // The first constant sets just the minimum version; the MAX flag adds the ceiling.
  constexpr long kTLS12Only =
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string, unlike an unset option, also makes curl ignore the proxy environment
  // variables.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // Curl keeps this pointer and does not copy the text, so body must outlive the transfer.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, kTLS12Only);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The extra roots are added to the store of this handle only; a shared
  // cached store would carry them into unrelated transfers.
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ex);
  // If curl's built-in CA file cannot be read, setting up TLS would fail before onSSLContext had a
  // chance to add the bundle's CA.
  char* default_ca_file = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CAINFO, &default_ca_file) == CURLE_OK && default_ca_file != nullptr &&
      ::access(default_ca_file, R_OK) != 0) {
    // Without system roots the bundle's CA alone is trusted.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Progress reports are off by default, and without this onProgress would not be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buf);
}

}  // namespace

base::Result<ClaimResponse> RedeemClaim(const base::Context& ctx, const std::string& claim_url,
                                        const std::string& claim_token, const std::string& csr_pem,
                                        const std::string& server_ca_pem) {
  if (claim_url.empty()) return base::Fail("claimURL is required");
  if (claim_token.empty()) return base::Fail("claimToken is required");
  if (csr_pem.empty()) return base::Fail("csrPEM is required");
  if (server_ca_pem.empty()) return base::Fail("serverCAPEM is required");

  const std::vector<X509Ptr> extra_roots = parseCertificates(server_ca_pem);
  if (extra_roots.empty()) return base::Fail("parse server CA: no certificates found");

  // The token is single-use and the answer becomes the link's trusted root:
  // neither may travel unauthenticated.
  std::string url_error;
  if (!isHTTPS(claim_url, url_error)) {
    if (!url_error.empty()) return base::FailWrap("build claim request", base::Error(url_error));
    return base::Failf("claim URL must use https: {}", base::Quote(claim_url));
  }

  httpclient::InitCurlOnce();
  httpclient::CurlPtr curl(curl_easy_init());
  curl_slist* raw_headers = nullptr;
  // "Expect:" without a value removes the header curl may add to larger posts, so the body is sent
  // without waiting for a 100 Continue.
  for (const char* h : {"Content-Type: application/json", "Accept: application/json", "Expect:"}) {
    raw_headers = curl_slist_append(raw_headers, h);
  }
  httpclient::SlistPtr headers(raw_headers);
  if (!curl || !headers) return base::FailWrap("build claim request", base::Error("cannot create HTTP client"));

  auto remaining = ctx.Remaining();
  // An empty remaining means no deadline. The time can be used up before the context has an error
  // to give, and the deadline error then stands in.
  if (ctx.Done() || (remaining && *remaining <= base::Context::Clock::duration::zero())) {
    return base::FailWrap("post claim", ctx.Err().value_or(base::ContextDeadlineExceeded()));
  }
  // With 5 s left on ctx this gives 5000 ms; with 60 s left or no deadline it gives 30000 ms.
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      remaining ? std::min<base::Context::Clock::duration>(*remaining, kClaimTimeout) : kClaimTimeout);

  const std::string body = claimRequestJSON(claim_token, csr_pem);
  Exchange ex;
  ex.ctx = &ctx;
  ex.extra_roots = &extra_roots;
  char error_buf[CURL_ERROR_SIZE] = {};

  CURL* h = curl.get();
  setTransferOptions(h, claim_url, body, headers.get(), timeout, ex, error_buf);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // The context is asked first, since an abort from onProgress would otherwise read as a mere
    // curl callback error.
    if (auto cause = ctx.Err()) return base::FailWrap("post claim", *cause);
    const std::string detail = error_buf[0] != '\0' ? error_buf : curl_easy_strerror(rc);
    return base::FailWrap("post claim", base::Error(detail));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) return decodeClaimResponse(ex.body);

  const std::string status_text = ex.status_text.empty() ? std::to_string(status) : ex.status_text;
  // Trimming comes after the cut at 512 bytes, so the result may be shorter than that.
  std::string body_start(trimSpace(ex.body));
  std::string text = fmt::format("claim rejected: {}: {}", status_text, body_start);
  // body_start is moved away here, so text has to be formatted before this.
  return std::unexpected(base::Error(std::move(text), std::make_shared<ClaimRejected>(status, std::move(body_start))));
}

}  // namespace provision
