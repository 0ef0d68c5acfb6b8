/*
 * Chooses at most one Lua script by request path, runs it in a pooled engine with the request's
 * fields as globals, and turns the `middleware` table it leaves behind into a MiddlewareResult.
 * Update compiles the routed sources and stores a program or a compile error under the source
 * text; Execute looks both up under the shared lock and runs the script after letting it go. The
 * answer is read leniently: a field of the wrong type counts as unset instead of failing the
 * request.
 */
#include "internal/scripting/middleware.h"

#include <charconv>
#include <cmath>
#include <mutex>

#include "lua/embed/record.h"

namespace scripting {

namespace {

// The `middleware` table a run starts with.
struct MiddlewareEnvelope {
  // The one field given a value before the run; the optional ones start empty for the script to
  // fill.
  std::string Action;
  std::optional<int64_t> Status;
  std::optional<std::string> Body;
  std::optional<StringMap> Headers;
  std::optional<std::string> ContextMethod;
  std::optional<std::string> ContextPath;
  std::optional<std::string> ContextBody;
  std::optional<StringMap> ContextHeaders;
  std::optional<StringMap> ContextQuery;
};

// Serves only to build the starting table. The way back reads the raw map, so a key renamed here
// must be renamed in ExtractMiddlewareResult as well.
const lua::Codec<MiddlewareEnvelope>& middlewareCodec() {
  static const lua::Codec<MiddlewareEnvelope> codec = [] {
    using E = MiddlewareEnvelope;
    auto str = lua::Scalar<std::string>();
    auto optStr = lua::Optional(str);
    auto optMap = lua::Optional(lua::StringMap(str));
    return lua::Record<E>({
        lua::Field("action", str, &E::Action),
        lua::Field("status", lua::Optional(lua::Scalar<int64_t>()), &E::Status),
        lua::Field("body", optStr, &E::Body),
        lua::Field("headers", optMap, &E::Headers),
        lua::Field("context_method", optStr, &E::ContextMethod),
        lua::Field("context_path", optStr, &E::ContextPath),
        lua::Field("context_body", optStr, &E::ContextBody),
        lua::Field("context_headers", optMap, &E::ContextHeaders),
        lua::Field("context_query", optMap, &E::ContextQuery),
    });
  }();
  return codec;
}

// Empty parts are kept: "/a/" gives "", "a", "". The views point into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (true) {
    size_t j = s.find('/', i);
    parts.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return parts;
    i = j + 1;
  }
}

// A value that is not a string reads as empty; a numeric body is dropped, not converted.
std::string stringAt(const lua::HostMap& m, std::string_view key) {
  auto it = m.find(key);
  return it != m.end() && it->second.IsString() ? it->second.AsString() : std::string();
}

// Keeps "not given" (nullopt) apart from a map without entries.
std::optional<StringMap> mapAt(const lua::HostMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return ExtractStringMap(it->second);
}

std::string floatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  // Read from the string because to_chars does not terminate buf. "1e+06" gives 6 and stays
  // scientific; "1.5e+00" gives 0 and becomes "1.5". Testing the exponent first also keeps the
  // fixed form short enough for buf.
  const int exp = std::atoi(s.c_str() + s.find('e') + 1);
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

MiddlewareManager::MiddlewareManager(std::shared_ptr<Pool> pool, base::Logger log)
    : pool_(std::move(pool)), log_(std::move(log)) {}

// The exclusive lock covers the whole rebuild, compiling included, so a request sees either the
// old routes or the new ones. A source that fails to compile does not stop the others; its error
// is returned when a request reaches it.
void MiddlewareManager::Update(const std::map<std::string, std::string>& routes) {
  std::unique_lock lock(mu_);
  routes_.clear();
  programs_.clear();
  errors_.clear();
  for (const auto& [pattern, source] : routes) {
    routes_[pattern] = source;
    auto program = CompileScript(source, pattern);
    if (program) {
      programs_[source] = *program;
      errors_[source] = std::nullopt;
    } else {
      // The null entry keeps both maps filled for each routed source, which the at() calls in
      // Execute depend on.
      programs_[source] = nullptr;
      errors_[source] = program.error();
    }
  }
  log_.Info("middleware routes updated", {{"count", routes.size()}});
}

std::optional<std::string> MiddlewareManager::matchRoute(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return it->second;
  const std::string* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, source] : routes_) {
    // The null test lets an empty pattern, of length 0, become the first match. On equal lengths
    // the earlier one stays.
    if (MatchMiddlewarePath(pattern, path) && (best == nullptr || pattern.size() > best_len)) {
      best = &source;
      best_len = pattern.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// An empty optional means that no route matched and no engine was taken; errors come from the
// pool, the compile step or the run.
base::Result<std::optional<MiddlewareResult>> MiddlewareManager::Execute(const base::Context& ctx,
                                                                         const std::string& method,
                                                                         const std::string& path,
                                                                         const StringMap& headers,
                                                                         const StringMap& query,
                                                                         const std::string& body) {
  lua::ProgramPtr program;
  std::optional<base::Error> compile_error;
  {
    // Copying both out here means a slow script does not hold up Update.
    std::shared_lock lock(mu_);
    auto source = matchRoute(path);
    if (!source) return std::optional<MiddlewareResult>();
    program = programs_.at(*source);
    compile_error = errors_.at(*source);
  }
  auto engine = pool_->Acquire();
  if (!engine) return std::unexpected(engine.error());
  // Hands the engine back on every return below, after the result has been read from it.
  struct Releaser {
    Pool& pool;
    std::unique_ptr<Engine>& engine;
    ~Releaser() { pool.Release(std::move(engine)); }
  } releaser{*pool_, *engine};
  // Must come before the run, since program is null whenever this error is set.
  if (compile_error) return std::unexpected(*compile_error);
  auto ran = (*engine)->ExecuteWithBindings(ctx, program, MiddlewareGlobals(method, path, headers, query, body));
  if (!ran) return std::unexpected(ran.error());
  // The script answers through this global; whatever it returns is ignored.
  auto value = (*engine)->Global(ctx, "middleware");
  if (!value) return std::unexpected(value.error());
  return std::optional(ExtractMiddlewareResult(*value));
}

bool MatchMiddlewarePath(std::string_view pattern, std::string_view path) {
  if (pattern.ends_with("/**")) {
    std::string_view base = pattern.substr(0, pattern.size() - 3);
    return path == base || (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
  }
  if (pattern.find("/*") != std::string_view::npos) {
    auto want = split(pattern);
    auto got = split(path);
    if (got.size() < want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      // A star counts only as a whole segment; "x*" is compared literally.
      if (want[i] != "*" && want[i] != got[i]) return false;
    }
    return true;
  }
  // No segment boundary is required here: "/api" also takes "/apix".
  return path.starts_with(pattern);
}

std::vector<lua::Binding> MiddlewareGlobals(const std::string& method, const std::string& path,
                                            const StringMap& headers, const StringMap& query,
                                            const std::string& body) {
  auto str = lua::Scalar<std::string>();
  auto map = lua::StringMap(str);
  std::vector<lua::Binding> out;
  out.push_back(lua::Global("method", str, method));
  out.push_back(lua::Global("path", str, path));
  out.push_back(lua::Global("body", str, body));
  out.push_back(lua::Global("headers", map, headers));
  out.push_back(lua::Global("query", map, query));
  MiddlewareEnvelope initial;
  // A script that leaves the table alone thus lets the request pass.
  initial.Action = kActionPass;
  out.push_back(lua::Global("middleware", middlewareCodec(), initial));
  return out;
}

MiddlewareResult ExtractMiddlewareResult(const DynamicValue& v) {
  MiddlewareResult r;
  if (!v.IsMap()) return r;
  const auto& m = v.AsMap();
  r.Action = stringAt(m, "action");
  r.Body = stringAt(m, "body");
  r.ContextMethod = stringAt(m, "context_method");
  r.ContextPath = stringAt(m, "context_path");
  r.ContextBody = stringAt(m, "context_body");
  r.Headers = mapAt(m, "headers");
  r.ContextHeaders = mapAt(m, "context_headers");
  r.ContextQuery = mapAt(m, "context_query");
  if (auto it = m.find("status"); it != m.end()) {
    if (it->second.IsInteger()) {
      r.StatusCode = it->second.AsInteger();
    } else if (it->second.IsFloat() && std::isfinite(it->second.AsFloat())) {
      const double t = std::trunc(it->second.AsFloat());
      // Fractions are cut toward zero, so 404.9 becomes 404. The bound lies just under the int64
      // limit of about 9.22e18, keeping the cast defined; larger values become 0.
      r.StatusCode = std::abs(t) < 9.2e18 ? static_cast<int64_t>(t) : 0;
    }
  }
  // Covers a missing, non-string or empty action.
  if (r.Action.empty()) r.Action = kActionPass;
  return r;
}

std::optional<StringMap> ExtractStringMap(const DynamicValue& v) {
  if (!v.IsMap()) return std::nullopt;
  StringMap out;
  // Values need not be strings: a header set to 5 becomes "5".
  for (const auto& [k, val] : v.AsMap()) out[k] = ValueText(val);
  return out;
}

// Nested values are written recursively: a list of 1 and "a" gives "[1 a]", a map "map[k:1]".
// Strings are not quoted, so the text cannot be parsed back reliably.
std::string ValueText(const DynamicValue& v) {
  switch (v.type()) {
    case lua::HostValue::Type::Null: return "<nil>";
    case lua::HostValue::Type::Boolean: return v.AsBoolean() ? "true" : "false";
    case lua::HostValue::Type::Integer: return std::to_string(v.AsInteger());
    case lua::HostValue::Type::Float: return floatText(v.AsFloat());
    case lua::HostValue::Type::String: return v.AsString();
    case lua::HostValue::Type::List: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        out += ValueText(e);
      }
      return out + "]";
    }
    case lua::HostValue::Type::Map: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + ValueText(e);
      }
      return out + "]";
    }
    default: return std::string(lua::HostTypeName(v));
  }
}

}  // namespace scripting
