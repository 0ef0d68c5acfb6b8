#include "internal/provision/json_fields.h"

#include <fmt/format.h>

namespace provision::internal {

base::Result<boost::json::object> ParseJSONObject(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return base::Fail(ec.message());
  if (v.is_null()) return boost::json::object{};
  if (!v.is_object()) return base::Fail("expected a JSON object");
  return std::move(v.as_object());
}

base::Status ReadString(const boost::json::object& obj, std::string_view key, std::string& out) {
  const auto* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return base::Failf("field {:?} must be a string", key);
  out = std::string(v->as_string());
  return {};
}

base::Status ReadBool(const boost::json::object& obj, std::string_view key, bool& out) {
  const auto* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return base::Failf("field {:?} must be a boolean", key);
  out = v->as_bool();
  return {};
}

}  // namespace provision::internal
