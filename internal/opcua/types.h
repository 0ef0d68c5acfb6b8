// The built-in data types of the OPC UA binary protocol, as plain values.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace opcua {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};

// 100-nanosecond intervals since 1601-01-01 UTC; 0 means "no time".
struct DateTime {
  int64_t ticks = 0;
  bool operator==(const DateTime&) const = default;
  static DateTime Now();
  // Unix time in nanoseconds (0 ticks gives the 1601 epoch, far negative).
  int64_t UnixNanos() const;
  static DateTime FromUnixNanos(int64_t ns);
};

// A type of its own, not a bare std::string, so that Scalar can tell bytes from text and Variant's
// constructor can pick the alternative by type.
struct ByteString {
  std::string bytes;
  bool operator==(const ByteString&) const = default;
};

struct XmlElement {
  std::string text;
  bool operator==(const XmlElement&) const = default;
};

// Wrapped for the same reason: a plain uint32_t would be taken as kUInt32.
struct StatusCode {
  uint32_t code = 0;
  bool operator==(const StatusCode&) const = default;
};

enum class IdType : uint8_t { kNumeric, kString, kGuid, kOpaque };

// Only the field chosen by type carries the identifier. The defaulted equality compares the unused
// ones too, so leave them at their defaults, as the factories below do.
struct NodeId {
  uint16_t ns = 0;
  IdType type = IdType::kNumeric;
  uint32_t numeric = 0;
  std::string text;  // the string identifier, or the opaque bytes
  Guid guid;

  static NodeId Numeric(uint16_t ns, uint32_t id) { return NodeId{ns, IdType::kNumeric, id, {}, {}}; }
  static NodeId String(uint16_t ns, std::string s) { return NodeId{ns, IdType::kString, 0, std::move(s), {}}; }
  // An empty string identifier is not null here; only numeric 0 in namespace 0 is.
  bool IsNull() const { return ns == 0 && type == IdType::kNumeric && numeric == 0; }
  bool operator==(const NodeId&) const = default;
};

struct ExpandedNodeId {
  NodeId node;
  std::string namespace_uri;
  uint32_t server_index = 0;
  bool operator==(const ExpandedNodeId&) const = default;
};

struct QualifiedName {
  uint16_t ns = 0;
  std::string name;
  bool operator==(const QualifiedName&) const = default;
};

// An absent part and an empty one are different values and compare unequal.
struct LocalizedText {
  std::optional<std::string> locale;
  std::optional<std::string> text;
  bool operator==(const LocalizedText&) const = default;
};

// A structure carried with its type id; the body stays encoded.
struct ExtensionObject {
  enum Encoding : uint8_t { kNone = 0, kBinary = 1, kXml = 2 };
  NodeId type_id;
  Encoding encoding = kNone;
  std::string body;
  bool operator==(const ExtensionObject&) const = default;
};

// The defaulted equality would compare inner by address, hence the hand-written one. Copies share
// the same inner object, so a change through one copy shows in the others.
struct DiagnosticInfo {
  std::optional<int32_t> symbolic_id;
  std::optional<int32_t> namespace_uri;
  std::optional<int32_t> locale;
  std::optional<int32_t> localized_text;
  std::optional<std::string> additional_info;
  std::optional<StatusCode> inner_status;
  std::shared_ptr<DiagnosticInfo> inner;
  bool operator==(const DiagnosticInfo& o) const;
};

// Declared ahead because Scalar points to these types while they themselves contain Scalars;
// shared_ptr accepts an incomplete type.
struct DataValue;
struct Variant;

// The order must match the alternatives of Scalar one for one, since an index is cast straight to
// this enum: std::string is alternative 12 and kString is 12. Insert or move entries in both
// places together.
enum class VariantType : uint8_t {
  kNull = 0, kBoolean, kSByte, kByte, kInt16, kUInt16, kInt32, kUInt32, kInt64, kUInt64,
  kFloat, kDouble, kString, kDateTime, kGuid, kByteString, kXmlElement, kNodeId,
  kExpandedNodeId, kStatusCode, kQualifiedName, kLocalizedText, kExtensionObject,
  kDataValue, kVariant, kDiagnosticInfo,
};

// One value of any built-in type; the alternative index equals the VariantType.
using Scalar = std::variant<std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
                            int64_t, uint64_t, float, double, std::string, DateTime, Guid, ByteString,
                            XmlElement, NodeId, ExpandedNodeId, StatusCode, QualifiedName, LocalizedText,
                            ExtensionObject, std::shared_ptr<DataValue>, std::shared_ptr<Variant>,
                            std::shared_ptr<DiagnosticInfo>>;

struct Variant {
  VariantType type = VariantType::kNull;
  bool is_array = false;
  Scalar scalar;                    // when !is_array
  std::vector<Scalar> array;        // when is_array, every element of `type`
  std::vector<int32_t> dimensions;  // for multi-dimensional arrays, else empty

  Variant() = default;
  // T must be exactly one of Scalar's alternatives, otherwise this does not compile; no numeric
  // conversion takes place. An int32_t 5 lands at index 6 and so gets kInt32, while a uint16_t 5
  // gets kUInt16. The constraint leaves copies and moves of a Variant to its own constructors and
  // sends a ready Scalar to FromScalar.
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Variant> && !std::is_same_v<std::decay_t<T>, Scalar>)
  Variant(T v) : scalar(Scalar(std::in_place_type<T>, std::move(v))) {
    type = static_cast<VariantType>(scalar.index());
  }
  // A literal would otherwise deduce T as const char*, which is not an alternative.
  Variant(const char* s) : Variant(std::string(s)) {}
  // For a Scalar whose alternative is known only at run time.
  static Variant FromScalar(Scalar s) {
    Variant v;
    v.type = static_cast<VariantType>(s.index());
    v.scalar = std::move(s);
    return v;
  }
  // The element type is passed in because an empty array has no element to read it from. Nothing
  // compares t with the items, so the caller must keep them in step. Dimensions stay empty,
  // meaning one-dimensional.
  static Variant Array(VariantType t, std::vector<Scalar> items) {
    Variant v;
    v.type = t;
    v.is_array = true;
    v.array = std::move(items);
    return v;
  }
  // Looks at the type alone: an empty array of kInt32 is not null.
  bool IsNull() const { return type == VariantType::kNull; }
  bool operator==(const Variant& o) const;
};

struct DataValue {
  std::optional<Variant> value;
  std::optional<StatusCode> status;
  std::optional<DateTime> source_timestamp;
  std::optional<uint16_t> source_picoseconds;
  std::optional<DateTime> server_timestamp;
  std::optional<uint16_t> server_picoseconds;
  bool operator==(const DataValue&) const = default;
};

}  // namespace opcua
