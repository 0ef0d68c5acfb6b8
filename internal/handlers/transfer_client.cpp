/*
 * Uploads and downloads files over HTTP through a shared StreamClient, authorised by a bearer
 * token per call. An upload streams from the caller's source and reads a short JSON answer for the
 * new transfer's ID; a download takes such an ID and passes the body to the caller's sink. Both
 * depend on the client's StopReading() to leave an unwanted body unread and still get the status.
 */
#include "internal/handlers/transfer_client.h"


#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/handlers/http_url.h"

namespace handlers {
namespace {

using namespace std::chrono_literals;

// This also bounds the JSON that transferID() can parse and the answer text quoted in an upload
// error.
constexpr size_t kAnswerPeek = 4096;

std::string lastElement(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // "/a/b/" has become "/a/b" by now and gives "b"; "/" stays "/", and an empty path gives ".".
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos && p.size() > 1) p.remove_prefix(slash + 1);
  return std::string(p.empty() ? "." : p);
}

// The first kAnswerPeek bytes of an answer; the rest is not read.
BodySink peekInto(std::string& into) {
  return [&into](int, std::string_view chunk) -> base::Status {
    // The subtraction cannot wrap: reaching the limit stops the transfer, so no chunk arrives with
    // a longer string. The string must outlive the returned sink.
    into.append(chunk.substr(0, kAnswerPeek - into.size()));
    if (into.size() >= kAnswerPeek) return std::unexpected(StopReading());
    return {};
  };
}

base::Result<std::string> transferID(const std::string& answer) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(answer, ec);
  if (ec) return base::Fail(ec.message());
  if (!doc.is_object()) return base::Fail("answer is not a JSON object");
  const auto* id = doc.as_object().if_contains("transferId");
  // A missing or null ID is no error here but gives an empty string, which CanDownload() refuses
  // later.
  if (id == nullptr || id->is_null()) return std::string();
  if (!id->is_string()) return base::Fail("transferId is not a string");
  return std::string(id->as_string());
}

}  // namespace

TransferClient::TransferClient(std::string base_url)
    : client_(std::make_shared<StreamClient>(StreamClientOptions{.timeout = 60s})) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // With its trailing slashes gone the base joins paths that begin with one: "a//" becomes "a".
  base_url_ = std::move(base_url);
}

base::Result<std::string> TransferClient::Upload(const base::Context& ctx, const std::string& token,
                                                 const std::string& path, const BodySource& source,
                                                 int64_t size) const {
  if (token.empty()) return base::Fail("file RPC is missing its transfer permission");
  HTTPRequest req;
  req.method = "POST";
  req.url = base_url_ + "/internal/file-transfers";
  req.headers = {{"Content-Type", "application/octet-stream"},
                 {"X-Filename", lastElement(path)},
                 {"Authorization", "Bearer " + token}};
  req.source = source;
  req.source_size = size;
  std::string answer;
  auto resp = client_->Do(ctx, req, peekInto(answer));
  if (!resp) return std::unexpected(resp.error());
  // Nothing but 201 counts as success, so even a 200 is reported as a failure, with the start of
  // its answer.
  if (resp->status != 201) return base::Failf("upload failed: HTTP {}: {}", resp->status, answer);
  auto id = transferID(answer);
  if (!id) return base::FailWrap("parse upload response", id.error());
  return id;
}

base::Status TransferClient::Download(const base::Context& ctx, const std::string& token, const std::string& id,
                                      const std::function<base::Status(std::string_view)>& sink) const {
  if (auto ok = CanDownload(token, id); !ok) return ok;
  HTTPRequest req;
  req.url = base_url_ + "/internal/file-transfers/" + PathSegmentEscape(id);
  req.headers = {{"Authorization", "Bearer " + token}};
  int64_t received = 0;
  auto resp = client_->Do(ctx, req, [&](int status, std::string_view chunk) -> base::Status {
    // An error page must not reach the caller's sink as file content; the stop counts as success
    // in Do(), and the status check below turns it into the error.
    if (status != 200) return std::unexpected(StopReading());
    received += static_cast<int64_t>(chunk.size());
    // Exactly the limit is allowed. The chunk that crosses it is not passed on, but earlier chunks
    // have already reached the sink.
    if (received > kMaxTransferBytes) return base::Fail("download exceeds transfer limit");
    // A sink that itself returns StopReading() ends the download early and as a success.
    return sink(chunk);
  });
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return base::Failf("download failed: HTTP {}", resp->status);
  return {};
}

base::Status TransferClient::CanDownload(const std::string& token, const std::string& id) const {
  if (base_url_.empty() || token.empty() || id.empty()) {
    return base::Fail("file RPC is missing transfer URL, permission or ID");
  }
  return {};
}

}  // namespace handlers
