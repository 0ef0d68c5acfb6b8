/*
 * Reads a connect bundle, which is JSON wrapped in Base64, and takes the bundle text out of a file
 * that may hold it bare or inside a JSON object. ParseBundleFile does the second job without
 * decoding the text, so its result can go on to DecodeBundle. DecodeBundle undoes the Base64,
 * fills the structure from the JSON and refuses it when a required field is empty. Errors are
 * wrapped with the stage that failed.
 */
#include "internal/provision/bundle.h"

#include <fmt/format.h>

#include "internal/provision/base64.h"
#include "internal/provision/json_fields.h"

namespace provision {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

base::Result<ConnectBundle> bundleFromJSON(std::string_view json) {
  auto obj = internal::ParseJSONObject(json);
  if (!obj) return std::unexpected(obj.error());
  ConnectBundle b;
  // Each key is paired with the address of its member in b, so the loop below writes straight into
  // the result and stops at the first error.
  const std::pair<const char*, std::string*> texts[] = {
      {"platform_url", &b.PlatformURL},
      {"claim_url", &b.ClaimURL},
      {"claim_token", &b.ClaimToken},
      {"server_ca_cert_pem", &b.ServerCACertPEM},
      {"tenant_ca_cert_pem", &b.TenantCACertPEM},
      {"mqtt_broker_url", &b.MQTTBrokerURL},
      {"mqtt_username", &b.MQTTUsername},
      {"mqtt_client_id", &b.MQTTClientID},
  };
  for (const auto& [key, field] : texts) {
    if (auto ok = internal::ReadString(*obj, key, *field); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = internal::ReadBool(*obj, "offline_buffer_enabled", b.OfflineBufferEnabled); !ok) {
    return std::unexpected(ok.error());
  }
  return b;
}

}  // namespace

base::Result<std::string> ParseBundleFile(std::string_view content) {
  // These three bytes are the UTF-8 byte order mark. trimSpace does not remove it, and the test
  // for "{" below would miss a JSON file that starts with it.
  if (content.size() > 2 && content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  content = trimSpace(content);
  if (content.empty() || content.front() != '{') return std::string(content);

  auto obj = internal::ParseJSONObject(content);
  std::string bundle;
  if (obj) {
    // A bad field is stored in obj so that it shares the error wrapping below with a parse
    // failure.
    if (auto ok = internal::ReadString(*obj, "bundle", bundle); !ok) obj = std::unexpected(ok.error());
  }
  if (!obj) return base::FailWrap("parse bundle file as JSON", obj.error());
  if (bundle.empty()) return base::Fail("bundle file has no \"bundle\" field");
  return bundle;
}

namespace internal {

base::Result<std::string> DecodeBase64Permissive(std::string_view text) {
  struct Form {
    Base64Alphabet alphabet;
    bool padded;
  };
  static constexpr Form kForms[] = {
      {Base64Alphabet::kStandard, true},
      {Base64Alphabet::kStandard, false},
      {Base64Alphabet::kURLSafe, true},
      {Base64Alphabet::kURLSafe, false},
  };
  base::Result<std::string> last = base::Fail("no decoder");
  for (const Form& f : kForms) {
    // "QQ" fails the padded form for want of "==" and then decodes as "A" in the unpadded one.
    // When all four forms fail, the caller gets the error of the last, URL-safe without padding.
    last = DecodeBase64(text, f.alphabet, f.padded);
    if (last) return last;
  }
  return last;
}

std::vector<std::string> MissingRequired(const ConnectBundle& b) {
  const std::pair<const char*, const std::string*> required[] = {
      {"platform_url", &b.PlatformURL},
      {"claim_url", &b.ClaimURL},
      {"claim_token", &b.ClaimToken},
      {"server_ca_cert_pem", &b.ServerCACertPEM},
      {"mqtt_username", &b.MQTTUsername},
  };
  std::vector<std::string> missing;
  for (const auto& [key, value] : required) {
    // Names are collected in table order, so the error text lists them in a stable order.
    if (value->empty()) missing.emplace_back(key);
  }
  return missing;
}

}  // namespace internal

base::Result<ConnectBundle> DecodeBundle(std::string_view text) {
  auto raw = internal::DecodeBase64Permissive(text);
  if (!raw) return base::FailWrap("decode bundle base64", raw.error());
  auto bundle = bundleFromJSON(*raw);
  if (!bundle) return base::FailWrap("decode bundle json", bundle.error());

  if (auto missing = internal::MissingRequired(*bundle); !missing.empty()) {
    // The text is built before missing is moved into the error's detail object. With two fields
    // empty it ends in [claim_url mqtt_username].
    std::string text = fmt::format("connect bundle is missing required fields: [{}]", fmt::join(missing, " "));
    return std::unexpected(base::Error(std::move(text), std::make_shared<MissingRequiredFields>(std::move(missing))));
  }
  return bundle;
}

}  // namespace provision
