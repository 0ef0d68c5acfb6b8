/*
 * Translates an endpoint's spec into client options. Only what the spec sets is overwritten, so an
 * empty policy or mode keeps the default of ClientOptions, and the first text that fails to parse
 * or decode ends the build.
 */
#include "internal/connectors/opcua/options.h"

#include <algorithm>

#include "internal/opcua/crypto.h"

namespace opcuaconn {

// A negative interval counts as unset too.
std::chrono::milliseconds ReconnectInterval(const connectors::OPCUAEndpointSpec& spec) {
  return std::chrono::milliseconds(spec.ReconnectIntervalMS > 0 ? spec.ReconnectIntervalMS : 5000);
}

base::Result<opcua::ClientOptions> BuildOPCUAClientOptions(const connectors::OPCUAEndpointSpec& spec,
                                                           base::Logger log) {
  opcua::ClientOptions o;
  o.endpoint_url = spec.Endpoint;
  o.log = std::move(log);
  o.auto_reconnect = true;
  o.reconnect_interval = ReconnectInterval(spec);
  if (spec.Security) {
    const auto& sec = *spec.Security;
    if (!sec.Policy.empty()) o.security_policy = sec.Policy;
    if (!sec.Mode.empty()) {
      auto mode = opcua::ParseSecurityMode(sec.Mode);
      if (!mode) return std::unexpected(mode.error());
      o.security_mode = *mode;
    }
    // The certificate decides: with it the key must decode as well, without it the key is not
    // looked at.
    if (!sec.ClientCertPEM.empty()) {
      auto der = opcua::PemDecodeCertificate(sec.ClientCertPEM);
      if (!der) return base::FailWrap("client cert", der.error());
      o.client_cert_der = std::move(*der);
      auto key = opcua::PemDecodeRSAPrivateKey(sec.ClientKeyPEM);
      if (!key) return base::FailWrap("client key", key.error());
      o.client_key = std::move(*key);
    }
  }
  // Without an auth block the mode is empty and matches neither branch, so spec.Auth can be
  // dereferenced inside them. Case is ignored: "UserName" works like "username".
  std::string mode = spec.Auth ? spec.Auth->Mode : "";
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
  if (mode == "username") {
    o.identity.kind = opcua::Identity::Kind::kUserName;
    o.identity.user_name = spec.Auth->Username;
    o.identity.password = spec.Auth->Password;
  } else if (mode == "certificate") {
    o.identity.kind = opcua::Identity::Kind::kCertificate;
  }
  return o;
}

}  // namespace opcuaconn
