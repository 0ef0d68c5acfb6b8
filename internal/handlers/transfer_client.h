// The out-of-band road of the file calls: the transfer service under
// SKELD_BASE_URL takes a large read's bytes (POST .../internal/file-transfers,
// answered 201 {"transferId"}) and hands a write's bytes out
// (GET .../internal/file-transfers/<id>). Both stream: the bytes go from and
// to the file, never whole through memory.
//
// One HTTP client of its own: 60 s per request, redirects not followed (a
// redirect answer is the answer).
// Thread rules: Upload and Download may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/handlers/stream_client.h"

namespace handlers {

inline constexpr int64_t kMaxTransferBytes = 100'000'000;

class TransferClient {
 public:
  explicit TransferClient(std::string base_url);

  bool HasBaseURL() const { return !base_url_.empty(); }

  // Sends size bytes taken from source, named by the last element of path;
  // returns the service's transfer id. A source failure comes back as it is.
  base::Result<std::string> Upload(const base::Context& ctx, const std::string& token, const std::string& path,
                                   const BodySource& source, int64_t size) const;

  // Whether a download has what it needs: a base URL, a token and an id.
  base::Status CanDownload(const std::string& token, const std::string& id) const;

  // Hands the transfer's bytes to sink in chunks; more than
  // kMaxTransferBytes fail. A sink failure comes back as it is.
  base::Status Download(const base::Context& ctx, const std::string& token, const std::string& id,
                        const std::function<base::Status(std::string_view)>& sink) const;

 private:
  std::string base_url_;  // trailing "/" removed
  std::shared_ptr<StreamClient> client_;
};

}  // namespace handlers
