// The connect bundle: what the platform hands out to provision one machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace provision {

struct ConnectBundle {
  std::string PlatformURL;
  std::string ClaimURL;
  std::string ClaimToken;
  std::string ServerCACertPEM;
  std::string TenantCACertPEM;
  std::string MQTTBrokerURL;  // carried by bundles, not used by this program
  std::string MQTTUsername;
  std::string MQTTClientID;
  bool OfflineBufferEnabled = false;
};

// Carried by the error "connect bundle is missing required fields: [claim_token
// mqtt_username]", so callers can recognise it with As<MissingRequiredFields>().
struct MissingRequiredFields : base::ErrorDetail {
  std::vector<std::string> keys;  // JSON keys, in a fixed order
  explicit MissingRequiredFields(std::vector<std::string> k) : keys(std::move(k)) {}
};

// Extracts the bundle text from the content of a downloaded bundle file: the
// text itself, or a JSON object whose "bundle" field holds it.
base::Result<std::string> ParseBundleFile(std::string_view content);

// Decodes the Base64 (standard or URL-safe, padded or not) JSON bundle and
// checks that every required field is present.
base::Result<ConnectBundle> DecodeBundle(std::string_view text);

namespace internal {
// Tries the four Base64 forms in turn; CR and LF are skipped.
base::Result<std::string> DecodeBase64Permissive(std::string_view text);
// JSON keys of the empty required fields, in a fixed order.
std::vector<std::string> MissingRequired(const ConnectBundle& b);
}  // namespace internal

}  // namespace provision
