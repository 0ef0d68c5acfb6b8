/*
 * Turns script values into OPC UA variants and variants back into script values. For writing,
 * LuaToVariant picks the variant type from the value itself or passes a {type=, value=} table on
 * to LuaTypedToVariant. For reading, events and method outputs share PlainScalar and differ in the
 * rest: VariantToEventValue falls back to null, while NormalizeVariant fails on a value without a
 * plain form. The functions keep no state between calls.
 */
#include "internal/connectors/opcua/values.h"

#include <openssl/evp.h>

#include <cmath>
#include <limits>

#include "base/text.h"
#include "internal/connectors/common/delivery.h"
#include "internal/opcua/nodeid.h"

namespace opcuaconn {

using lua::HostValue;
using opcua::Scalar;
using opcua::Variant;

namespace {

// Truncation toward zero that stays defined outside the target's range (the
// result there is the nearest bound; NaN gives 0).
template <class T>
T Truncate(double x) {
  // NaN must be caught first: every ordered comparison with it is false, so it would pass both
  // bounds and reach the cast, which is undefined for it.
  if (std::isnan(x)) return 0;
  if (x <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // As a double the int64_t maximum rounds up to 2^63, so the test has to be >=: 2^63 itself would
  // overflow the cast.
  if (x >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(x);
}

bool IsNumber(const HostValue& v) { return v.IsInteger() || v.IsFloat(); }
double AsDouble(const HostValue& v) { return v.IsInteger() ? static_cast<double>(v.AsInteger()) : v.AsFloat(); }

std::string_view KindName(const HostValue& v) {
  if (v.IsList()) return "list";
  if (v.IsResource()) return "resource";
  if (v.IsCallback()) return "function";
  return "value";
}

std::string Base64(const std::string& bytes) {
  // Every started group of 3 bytes becomes 4 characters, so 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator and
  // is not counted in n.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Numbers, booleans and texts: the same for events and method outputs.
std::optional<HostValue> PlainScalar(const Scalar& s, bool& unsignedTooLarge) {
  // nullopt means there is no plain form, and an empty scalar gives it too. bool and uint64_t are
  // tested before the general integral branch, which would take both: a bool would turn into 0 or
  // 1, and a large unsigned value would lose its range check.
  return std::visit(
      [&](const auto& x) -> std::optional<HostValue> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) return HostValue(x);
        else if constexpr (std::is_same_v<T, uint64_t>) {
          if (x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            // Above 2^63 - 1 the flag is set and a rounded double is still returned, which leaves
            // the choice to the caller: events take the double, method outputs refuse the value.
            unsignedTooLarge = true;
            return HostValue(static_cast<double>(x));
          }
          return HostValue(static_cast<int64_t>(x));
        } else if constexpr (std::is_integral_v<T>) return HostValue(static_cast<int64_t>(x));
        else if constexpr (std::is_floating_point_v<T>) return HostValue(static_cast<double>(x));
        else if constexpr (std::is_same_v<T, std::string>) return HostValue(x);
        else return std::nullopt;
      },
      s);
}

HostValue EventScalar(const Scalar& s) {
  bool big = false;
  if (auto plain = PlainScalar(s, big)) return *plain;
  return std::visit(
      [](const auto& x) -> HostValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, opcua::DateTime>) return HostValue(OPCUATimeText(x));
        else if constexpr (std::is_same_v<T, opcua::ByteString>) return HostValue(Base64(x.bytes));
        else if constexpr (std::is_same_v<T, opcua::XmlElement>) return HostValue(x.text);
        else if constexpr (std::is_same_v<T, opcua::Guid>) return HostValue(opcua::FormatGuid(x));
        else if constexpr (std::is_same_v<T, opcua::NodeId>) return HostValue(opcua::FormatNodeId(x));
        else if constexpr (std::is_same_v<T, opcua::StatusCode>) return HostValue(static_cast<int64_t>(x.code));
        else if constexpr (std::is_same_v<T, opcua::QualifiedName>) {
          return HostValue(lua::HostMap{{"namespaceIndex", HostValue(static_cast<int64_t>(x.ns))}, {"name", HostValue(x.name)}});
        } else if constexpr (std::is_same_v<T, opcua::LocalizedText>) {
          lua::HostMap m;
          if (x.locale) m.emplace("locale", HostValue(*x.locale));
          if (x.text) m.emplace("text", HostValue(*x.text));
          return HostValue(std::move(m));
        } else if constexpr (std::is_same_v<T, std::shared_ptr<Variant>>) {
          // A variant inside a variant is unwrapped by recursion, so a nested array comes out as a
          // list; a null pointer gives null.
          return x ? VariantToEventValue(*x) : HostValue();
        } else return HostValue();
      },
      s);
}

}  // namespace

std::string OPCUATimeText(const std::optional<opcua::DateTime>& t) {
  // A time of 0 ticks gets the same text as a missing one. The Unix epoch is not 0 ticks and keeps
  // its own date.
  if (!t || t->ticks == 0) return "0001-01-01T00:00:00Z";
  return connectors::EventTime(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(t->UnixNanos()))));
}

HostValue VariantToEventValue(const Variant& v) {
  if (!v.is_array) return EventScalar(v.scalar);
  lua::HostList out;
  out.reserve(v.array.size());
  for (const auto& s : v.array) out.push_back(EventScalar(s));
  return HostValue(std::move(out));
}

base::Result<HostValue> NormalizeVariant(const Variant& v) {
  auto one = [&](const Scalar& s) -> base::Result<HostValue> {
    bool big = false;
    auto plain = PlainScalar(s, big);
    // An empty scalar gives null and has to be tested before plain, which is nullopt for it as
    // well.
    if (std::holds_alternative<std::monostate>(s)) return HostValue();
    if (!plain) return base::Failf("unsupported opcua value of type {}", static_cast<int>(s.index()));
    if (big) return base::Fail("unsigned 64-bit value does not fit a script integer");
    return *plain;
  };
  if (!v.is_array) return one(v.scalar);
  lua::HostList out;
  for (const auto& s : v.array) {
    auto h = one(s);
    // One refused element fails the whole array; no partial list is returned.
    if (!h) return std::unexpected(h.error());
    out.push_back(std::move(*h));
  }
  return HostValue(std::move(out));
}

base::Result<Variant> LuaTypedToVariant(const std::string& type, const HostValue& v) {
  auto needNumber = [&]() { return base::Failf("opcua type {} requires a Lua number", type); };
  if (type == "Boolean") {
    if (!v.IsBoolean()) return base::Fail("opcua type Boolean requires a Lua bool");
    return Variant(v.AsBoolean());
  }
  if (type == "String") {
    if (!v.IsString()) return base::Fail("opcua type String requires a Lua string");
    return Variant(v.AsString());
  }
  const bool numeric = type == "SByte" || type == "Byte" || type == "Int16" || type == "UInt16" || type == "Int32" ||
                       type == "UInt32" || type == "Int64" || type == "UInt64" || type == "Float" || type == "Double";
  // The name is judged before the value, so a misspelt type is reported as such even when the
  // value is wrong too.
  if (!numeric) return base::Failf("unknown opcua type: {}", base::Quote(type));
  if (!IsNumber(v)) return needNumber();
  const double d = AsDouble(v);
  // The 8-bit and 16-bit types are clamped to int32_t first and then wrap: 300 as Byte gives 300 -
  // 256 = 44, -1 gives 255, and 200 as SByte gives -56.
  if (type == "SByte") return Variant(static_cast<int8_t>(Truncate<int32_t>(d)));
  if (type == "Byte") return Variant(static_cast<uint8_t>(Truncate<int32_t>(d)));
  if (type == "Int16") return Variant(static_cast<int16_t>(Truncate<int32_t>(d)));
  if (type == "UInt16") return Variant(static_cast<uint16_t>(Truncate<int32_t>(d)));
  if (type == "Int32") return Variant(Truncate<int32_t>(d));
  // Goes through int64_t because int32_t would clamp everything from 2^31 up; -1 wraps to
  // 4294967295.
  if (type == "UInt32") return Variant(static_cast<uint32_t>(Truncate<int64_t>(d)));
  // An integer skips the double, which holds 53 significant bits: 2^53 + 1 would come out as 2^53.
  if (type == "Int64") return Variant(v.IsInteger() ? v.AsInteger() : Truncate<int64_t>(d));
  // An integer wraps while a float is clamped: -1 gives 2^64 - 1, and -1.0 gives 0.
  if (type == "UInt64") return Variant(v.IsInteger() ? static_cast<uint64_t>(v.AsInteger()) : Truncate<uint64_t>(d));
  if (type == "Float") return Variant(static_cast<float>(d));
  return Variant(d);
}

base::Result<Variant> LuaToVariant(const HostValue& v) {
  if (v.IsNull()) return base::Fail("opcua write does not accept nil values");
  // A double holds every integer exactly only up to 2^53, so a larger one needs the explicit Int64
  // form to keep all its digits.
  if (v.IsInteger()) return Variant(static_cast<double>(v.AsInteger()));
  if (v.IsFloat()) return Variant(v.AsFloat());
  if (v.IsBoolean()) return Variant(v.AsBoolean());
  if (v.IsString()) return Variant(v.AsString());
  if (v.IsMap()) {
    const auto& m = v.AsMap();
    auto type = m.find("type");
    auto value = m.find("value");
    // A key holding null counts as missing, and the comparisons with end() must come before the
    // iterators are read.
    if (type == m.end() || value == m.end() || value->second.IsNull() || type->second.IsNull()) {
      return base::Fail("opcua write table form requires {type=, value=}");
    }
    if (!type->second.IsString()) return base::Fail("opcua write 'type' must be a string");
    return LuaTypedToVariant(type->second.AsString(), value->second);
  }
  return base::Failf("unsupported value type: {}", KindName(v));
}

}  // namespace opcuaconn
