/*
 * Converts between protobuf Struct values and host values by walking the tree recursively. The
 * From functions cannot fail and return their result directly. The To functions fill a message in
 * place through Fill and FillStruct, which call each other for nested maps, and the first error
 * ends the whole walk.
 */
#include "internal/edgeapp/structpb.h"

#include "base/text.h"

namespace edgeapp {

namespace pb = google::protobuf;

lua::HostValue FromProtoValue(const pb::Value& v) {
  switch (v.kind_case()) {
    case pb::Value::kBoolValue:
      return lua::HostValue(v.bool_value());
    case pb::Value::kNumberValue:
      return lua::HostValue(v.number_value());
    case pb::Value::kStringValue:
      return lua::HostValue(v.string_value());
    case pb::Value::kStructValue:
      return lua::HostValue(FromProtoStruct(v.struct_value()));
    case pb::Value::kListValue: {
      lua::HostList l;
      l.reserve(v.list_value().values_size());
      for (const auto& e : v.list_value().values()) l.push_back(FromProtoValue(e));
      return lua::HostValue(std::move(l));
    }
    // Both cases become a default-constructed host value, so the difference between them is lost.
    default:  // null, or no kind at all
      return lua::HostValue();
  }
}

lua::HostMap FromProtoStruct(const pb::Struct& s) {
  lua::HostMap m;
  for (const auto& [k, v] : s.fields()) m.emplace(k, FromProtoValue(v));
  return m;
}

namespace {

// Declared ahead because FillStruct and Fill call each other.
base::Status Fill(const lua::HostValue& v, pb::Value& out);

base::Status FillStruct(const lua::HostMap& m, pb::Struct& out) {
  auto* fields = out.mutable_fields();
  for (const auto& [k, e] : m) {
    if (!base::IsValidUTF8(k)) return base::Failf("invalid UTF-8 in string: {}", base::Quote(k));
    // The index operator inserts an empty value under k, and Fill writes straight into it.
    if (auto st = Fill(e, (*fields)[k]); !st) return st;
  }
  return {};
}

base::Status Fill(const lua::HostValue& v, pb::Value& out) {
  using T = lua::HostValue::Type;
  switch (v.type()) {
    case T::Null:
      out.set_null_value(pb::NULL_VALUE);
      return {};
    case T::Boolean:
      out.set_bool_value(v.AsBoolean());
      return {};
    case T::Integer:
      // 9007199254740993, which is 2^53 + 1, becomes 9007199254740992.
      out.set_number_value(static_cast<double>(v.AsInteger()));
      return {};
    case T::Float:
      out.set_number_value(v.AsFloat());
      return {};
    case T::String:
      // Protobuf string fields must hold valid UTF-8, so bad bytes are refused here.
      if (!base::IsValidUTF8(v.AsString())) {
        return base::Failf("invalid UTF-8 in string: {}", base::Quote(v.AsString()));
      }
      out.set_string_value(v.AsString());
      return {};
    case T::Map:
      // Taking the mutable struct selects that kind even when the map is empty, so an empty map
      // does not turn into a value with no kind. The list case works the same way.
      return FillStruct(v.AsMap(), *out.mutable_struct_value());
    case T::List: {
      auto* l = out.mutable_list_value();
      for (const auto& e : v.AsList()) {
        if (auto st = Fill(e, *l->add_values()); !st) return st;
      }
      return {};
    }
    default:
      return base::Failf("invalid type: {}", lua::HostTypeName(v));
  }
}

}  // namespace

base::Result<pb::Value> ToProtoValue(const lua::HostValue& v) {
  pb::Value out;
  // On failure the partly filled message is dropped and the caller gets just the error.
  if (auto st = Fill(v, out); !st) return std::unexpected(st.error());
  return out;
}

base::Result<pb::Struct> ToProtoStruct(const lua::HostMap& m) {
  pb::Struct out;
  if (auto st = FillStruct(m, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace edgeapp
