#include "internal/handlers/edge_app_invoke.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace handlers {
namespace {

namespace pb = google::protobuf;

void writeString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (b < 0x20) {
            out += fmt::format("\\u{:04x}", b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    size_t len = 1;
    const int32_t cp = base::DecodeUTF8(s, i, len);
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// The shortest text that reads back as d: fixed notation from 1e-6 up to
// 1e21, exponent notation outside ("1e-7", "1e+21").
void writeNumber(std::string& out, double d) {
  const double a = std::fabs(d);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  const size_t n = text.size();
  if (exp && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  out += text;
}

base::Status writeValue(std::string& out, const pb::Value& v);

base::Status writeStruct(std::string& out, const pb::Struct& s) {
  std::vector<const std::string*> keys;
  keys.reserve(s.fields_size());
  for (const auto& [k, _] : s.fields()) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  out += '{';
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ',';
    writeString(out, *keys[i]);
    out += ':';
    if (auto st = writeValue(out, s.fields().at(*keys[i])); !st) return st;
  }
  out += '}';
  return {};
}

base::Status writeValue(std::string& out, const pb::Value& v) {
  switch (v.kind_case()) {
    case pb::Value::kNumberValue:
      if (!std::isfinite(v.number_value())) {
        return base::Failf("json: unsupported value: {}", std::isnan(v.number_value()) ? "NaN"
                                                          : v.number_value() > 0  ? "+Inf"
                                                                                  : "-Inf");
      }
      writeNumber(out, v.number_value());
      return {};
    case pb::Value::kStringValue:
      writeString(out, v.string_value());
      return {};
    case pb::Value::kBoolValue:
      out += v.bool_value() ? "true" : "false";
      return {};
    case pb::Value::kStructValue:
      return writeStruct(out, v.struct_value());
    case pb::Value::kListValue: {
      out += '[';
      bool first = true;
      for (const auto& e : v.list_value().values()) {
        if (!first) out += ',';
        first = false;
        if (auto st = writeValue(out, e); !st) return st;
      }
      out += ']';
      return {};
    }
    case pb::Value::kNullValue:
    case pb::Value::KIND_NOT_SET:
      out += "null";
      return {};
  }
  out += "null";
  return {};
}

base::Status toValue(const lua::HostValue& v, pb::Value& out);

base::Status toStruct(const lua::HostMap& m, pb::Struct& out) {
  auto& fields = *out.mutable_fields();
  for (const auto& [k, e] : m) {
    if (!base::IsValidUTF8(k)) return base::Failf("invalid UTF-8 in string: {}", base::Quote(k));
    if (auto st = toValue(e, fields[k]); !st) return st;
  }
  return {};
}

base::Status toValue(const lua::HostValue& v, pb::Value& out) {
  using T = lua::HostValue::Type;
  switch (v.type()) {
    case T::Null: out.set_null_value(pb::NULL_VALUE); return {};
    case T::Boolean: out.set_bool_value(v.AsBoolean()); return {};
    case T::Integer: out.set_number_value(static_cast<double>(v.AsInteger())); return {};
    case T::Float: out.set_number_value(v.AsFloat()); return {};
    case T::String:
      if (!base::IsValidUTF8(v.AsString())) return base::Failf("invalid UTF-8 in string: {}", base::Quote(v.AsString()));
      out.set_string_value(v.AsString());
      return {};
    case T::Map: return toStruct(v.AsMap(), *out.mutable_struct_value());
    case T::List: {
      auto* list = out.mutable_list_value();
      for (const auto& e : v.AsList()) {
        if (auto st = toValue(e, *list->add_values()); !st) return st;
      }
      return {};
    }
    case T::Resource:
    case T::Callback: break;
  }
  return base::Failf("invalid type: {}", lua::HostTypeName(v));
}

}  // namespace

base::Result<std::string> StructToJSON(const pb::Struct& params) {
  std::string out;
  if (auto st = writeStruct(out, params); !st) return std::unexpected(st.error());
  return out;
}

base::Result<std::optional<pb::Struct>> ResultToStruct(const lua::HostValue& result) {
  if (result.IsNull()) return std::optional<pb::Struct>();
  pb::Struct out;
  base::Status st = result.IsMap() ? toStruct(result.AsMap(), out) : toValue(result, (*out.mutable_fields())["value"]);
  if (!st) return std::unexpected(st.error());
  return std::optional<pb::Struct>(std::move(out));
}

EdgeAppInvokeHandler NewEdgeAppInvokeHandler(std::shared_ptr<EdgeAppInvoker> invoker, base::Logger log) {
  return [invoker = std::move(invoker), log = std::move(log)](
             const base::Context& ctx, const v1::EdgeAppInvokeRequest& req) -> base::Result<v1::EdgeAppInvokeResponse> {
    if (req.edge_app_id().empty()) return base::Fail("edge_app_id is required");
    if (req.function().empty()) return base::Fail("function is required");
    std::string params;
    if (req.has_params()) {
      auto json = StructToJSON(req.params());
      if (!json) return base::FailWrap("invalid params", json.error());
      params = std::move(*json);
    }
    auto result = invoker->InvokeMessage(ctx, req.edge_app_id(), req.function(), params);
    if (!result) {
      return base::FailWrap(fmt::format("edgeApp {} function {}", base::Quote(req.edge_app_id()),
                                        base::Quote(req.function())),
                            result.error());
    }
    log.Debug("edgeApp invoked", {{"edge_app_id", req.edge_app_id()}, {"function", req.function()}});
    auto value = ResultToStruct(*result);
    if (!value) return base::FailWrap("encode return value", value.error());
    v1::EdgeAppInvokeResponse resp;
    if (*value) *resp.mutable_value() = std::move(**value);
    return resp;
  };
}

}  // namespace handlers
