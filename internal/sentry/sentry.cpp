#include "internal/sentry/sentry.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <ctime>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/text.h"

namespace sentry {
namespace {

std::string eventID() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

std::string nowRFC3339() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}Z", buf, ms);
}

constexpr std::string_view kClientName = "controller-sentry/1.0";

}  // namespace

std::string DSN::EnvelopeURL() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, project_id);
}

std::string DSN::AuthHeader(std::string_view client_name) const {
  std::string h = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client_name, public_key);
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

base::Result<DSN> ParseDSN(std::string_view text) {
  auto bad = [&](std::string_view why) { return base::Failf("invalid DSN {}: {}", base::Quote(text), why); };
  DSN d;
  d.text = std::string(text);
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return bad("missing scheme");
  d.scheme = std::string(text.substr(0, scheme_end));
  if (d.scheme != "http" && d.scheme != "https") return bad("scheme must be http or https");
  std::string_view rest = text.substr(scheme_end + 3);
  const size_t at = rest.find('@');
  if (at == std::string_view::npos) return bad("missing public key");
  std::string_view keys = rest.substr(0, at);
  rest = rest.substr(at + 1);
  const size_t colon = keys.find(':');
  d.public_key = std::string(keys.substr(0, colon));
  if (colon != std::string_view::npos) d.secret_key = std::string(keys.substr(colon + 1));
  if (d.public_key.empty()) return bad("missing public key");
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("missing project id");
  d.host = std::string(rest.substr(0, slash));
  if (d.host.empty()) return bad("missing host");
  std::string_view path = rest.substr(slash);  // "/[prefix/]project"
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  if (d.project_id.empty()) return bad("missing project id");
  for (char c : d.project_id + d.public_key + d.host) {
    if (c <= ' ' || c == '"' || c == '\\' || c == 0x7f) return bad("unexpected character");
  }
  return d;
}

base::Result<std::unique_ptr<Client>> Client::Start(const Options& options) {
  auto dsn = ParseDSN(options.dsn);
  if (!dsn) return std::unexpected(dsn.error());
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return base::Fail("curl init failed");
  return std::unique_ptr<Client>(new Client(std::move(*dsn), options));
}

Client::Client(DSN dsn, Options options) : dsn_(std::move(dsn)), options_(std::move(options)) {
  sender_ = std::thread([this] { sendLoop(); });
}

Client::~Client() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  sender_.join();
}

std::string Client::EnvelopeFor(const base::Error& error) const {
  const std::string id = eventID();
  const std::string now = nowRFC3339();
  boost::json::object header{{"event_id", id}, {"dsn", dsn_.text}, {"sent_at", now}};
  boost::json::object event{
      {"event_id", id},
      {"timestamp", now},
      {"platform", "native"},
      {"level", "error"},
      {"logger", "controller"},
      {"release", options_.release},
      {"environment", options_.environment},
      {"exception", {{"values", boost::json::array{{{"type", "error"}, {"value", error.Text()}}}}}},
  };
  const std::string payload = boost::json::serialize(event);
  boost::json::object item{{"type", "event"}, {"length", payload.size()}};
  return boost::json::serialize(header) + "\n" + boost::json::serialize(item) + "\n" + payload + "\n";
}

void Client::CaptureError(const base::Error& error) {
  std::string body = EnvelopeFor(error);
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(body));
  }
  cv_.notify_all();
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return queue_.empty() && !sending_; });
}

void Client::sendLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (closing_) return;
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lock.unlock();
    send(body);
    lock.lock();
    sending_ = false;
    cv_.notify_all();
  }
}

void Client::send(const std::string& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return;
  const std::string url = dsn_.EnvelopeURL();
  const std::string auth = "X-Sentry-Auth: " + dsn_.AuthHeader(kClientName);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, auth.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });

  // Driven in short steps, so a closing client gives up on a send in
  // progress at once; a report that cannot be sent is dropped.
  CURLM* multi = curl_multi_init();
  if (multi != nullptr && curl_multi_add_handle(multi, curl) == CURLM_OK) {
    for (int running = 1; running > 0;) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (running == 0) break;
      {
        std::lock_guard lock(mu_);
        if (closing_) break;
      }
      curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    curl_multi_remove_handle(multi, curl);
  }
  if (multi != nullptr) curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

}  // namespace sentry
