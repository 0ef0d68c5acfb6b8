/*
 * Swaps references in credential fields for text from the app's configuration. The bundle walk
 * passes each field through a local macro to ResolveField, which calls ResolveConfigRef; that asks
 * MatchRef whether the text is a reference and then looks the name up. Lookup errors carry no
 * location, so ResolveField adds the field's path on the way out. Fields are overwritten as the
 * walk proceeds, so after a failure the earlier ones are already resolved.
 */
#include "internal/edgeapp/config_refs.h"

#include "base/text.h"

namespace edgeapp {

namespace {

// The pattern ^\$\{config:([^}]+)\}$ over the whole value.
bool MatchRef(std::string_view v, std::string_view& name) {
  constexpr std::string_view kOpen = "${config:";
  // The opening is 9 characters, so the shortest reference has 11: one character of name and the
  // closing brace. "${config:}" has 10 and is refused here.
  if (v.size() < kOpen.size() + 2 || !v.starts_with(kOpen) || v.back() != '}') return false;
  // For "${config:pw}", 12 characters long, this takes 12 - 9 - 1 = 2 characters from position 9,
  // giving "pw".
  std::string_view inner = v.substr(kOpen.size(), v.size() - kOpen.size() - 1);
  // Two references side by side begin and end correctly; the brace in the middle is what rules
  // them out.
  if (inner.empty() || inner.find('}') != std::string_view::npos) return false;
  // A view into v, usable only while the text behind v lives.
  name = inner;
  return true;
}

// The %T spelling of a configuration value's type.
std::string_view ConfigTypeName(const lua::HostValue& v) {
  using T = lua::HostValue::Type;
  switch (v.type()) {
    case T::Null: return "nil";
    case T::Boolean: return "bool";
    case T::Integer: return "int64";
    case T::Float: return "float64";
    case T::Map: return "map[string]interface {}";
    case T::List: return "[]interface {}";
    default: return lua::HostTypeName(v);
  }
}

base::Status ResolveField(std::string& field, const ConfigMap* config, std::string_view pathFormat,
                          const std::string& connection) {
  auto r = ResolveConfigRef(field, config);
  if (!r) {
    std::string path(pathFormat);
    // Every pathFormat must contain %q: without it find yields npos and replace throws. With
    // connection plc the result reads like opcua["plc"].auth.username.
    path.replace(path.find("%q"), 2, base::Quote(connection));
    return base::FailWrap(path, r.error());
  }
  field = std::move(*r);
  return {};
}

}  // namespace

base::Result<std::string> ResolveConfigRef(const std::string& value, const ConfigMap* config) {
  std::string_view name;
  // Ordinary text returns before config is looked at, so it passes even when config is null.
  if (!MatchRef(value, name)) return value;
  const lua::HostValue* found = nullptr;
  if (config != nullptr) {
    if (auto it = config->find(name); it != config->end()) found = &it->second;
  }
  // A missing configuration and a missing name end in the same error.
  if (found == nullptr) return base::Failf("config ref {} not found", base::Quote(name));
  if (!found->IsString()) {
    return base::Failf("config ref {} is not a string (got {})", base::Quote(name), ConfigTypeName(*found));
  }
  return found->AsString();
}

base::Status ResolveConfigRefsInBundle(EdgeAppDefinition& def) {
  const ConfigMap* cfg = def.Config ? &*def.Config : nullptr;
// The hidden return leaves the enclosing function, which is how the first failure stops the walk.
#define RESOLVE(field, path, name)                                                \
  if (auto st = ResolveField(field, cfg, path, name); !st) return st
  for (auto& b : def.MQTT) {
    RESOLVE(b.Username, "mqtt[%q].username", b.Name);
    RESOLVE(b.Password, "mqtt[%q].password", b.Name);
    if (b.TLS) {
      RESOLVE(b.TLS->CACertPEM, "mqtt[%q].tls.caCertPem", b.Name);
      RESOLVE(b.TLS->ClientCertPEM, "mqtt[%q].tls.clientCertPem", b.Name);
      RESOLVE(b.TLS->ClientKeyPEM, "mqtt[%q].tls.clientKeyPem", b.Name);
    }
    if (b.Will) RESOLVE(b.Will->Payload, "mqtt[%q].will.payload", b.Name);
  }
  for (auto& e : def.OPCUA) {
    if (e.Auth) {
      RESOLVE(e.Auth->Username, "opcua[%q].auth.username", e.Name);
      RESOLVE(e.Auth->Password, "opcua[%q].auth.password", e.Name);
    }
    if (e.Security) {
      RESOLVE(e.Security->ClientCertPEM, "opcua[%q].security.clientCertPem", e.Name);
      RESOLVE(e.Security->ClientKeyPEM, "opcua[%q].security.clientKeyPem", e.Name);
    }
  }
#undef RESOLVE
  return {};
}

}  // namespace edgeapp
