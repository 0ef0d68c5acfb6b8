/*
 * Compares host values and turns them into text by switching on the type each one holds. Maps and
 * lists are walked recursively, so the depth of the calls follows the nesting of the data.
 * Resources and callbacks are leaves: they compare by pointer and are rendered as a bare word.
 */
#include "lua/embed/host_value.h"

#include <fmt/format.h>

#include "base/text.h"

namespace lua {

bool operator==(const HostValue& a, const HostValue& b) {
  // Nothing is converted, so integer 1 and float 1.0 differ. The getters below also rely on this,
  // since std::get throws when b holds another alternative.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case HostValue::Type::Null: return true;
    case HostValue::Type::Boolean: return a.AsBoolean() == b.AsBoolean();
    case HostValue::Type::Integer: return a.AsInteger() == b.AsInteger();
    // Follows floating-point rules: NaN differs from itself, and 0.0 equals -0.0.
    case HostValue::Type::Float: return a.AsFloat() == b.AsFloat();
    case HostValue::Type::String: return a.AsString() == b.AsString();
    case HostValue::Type::Map: return a.AsMap() == b.AsMap();
    case HostValue::Type::List: return a.AsList() == b.AsList();
    case HostValue::Type::Resource: return a.AsResource() == b.AsResource();
    case HostValue::Type::Callback: return a.AsCallback() == b.AsCallback();
  }
  return false;
}

std::string_view HostTypeName(const HostValue& v) {
  switch (v.type()) {
    case HostValue::Type::Null: return "<nil>";
    case HostValue::Type::Boolean: return "bool";
    case HostValue::Type::Integer: return "int64";
    case HostValue::Type::Float: return "float64";
    case HostValue::Type::String: return "string";
    case HostValue::Type::Map: return "map[string]any";
    case HostValue::Type::List: return "[]any";
    case HostValue::Type::Resource: return "resource";
    case HostValue::Type::Callback: return "callback";
  }
  return "unknown";
}

std::string DebugText(const HostValue& v) {
  switch (v.type()) {
    case HostValue::Type::Null: return "null";
    case HostValue::Type::Boolean: return v.AsBoolean() ? "true" : "false";
    case HostValue::Type::Integer: return std::to_string(v.AsInteger());
    // The suffix keeps floats apart from integers in expected texts: 2.5 gives 2.5f.
    case HostValue::Type::Float: return fmt::format("{}f", v.AsFloat());
    case HostValue::Type::String: return base::Quote(v.AsString());
    case HostValue::Type::Map: {
      std::string s = "{";
      for (const auto& [k, e] : v.AsMap()) {
        // A length of 1 means only the opening brace is there, so the first entry gets no comma.
        if (s.size() > 1) s += ",";
        s += base::Quote(k) + ":" + DebugText(e);
      }
      return s + "}";
    }
    case HostValue::Type::List: {
      std::string s = "[";
      for (const HostValue& e : v.AsList()) {
        if (s.size() > 1) s += ",";
        s += DebugText(e);
      }
      return s + "]";
    }
    case HostValue::Type::Resource: return "resource";
    case HostValue::Type::Callback: return "callback";
  }
  return "?";
}

}  // namespace lua
