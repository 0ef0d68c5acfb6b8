/*
 * Turns the OPC UA built-in types into their binary wire form and back in mirrored pairs: what a
 * Writer method emits, the Reader method of the same name consumes in the same order, so a change
 * on one side needs its match on the other. Composite types are built from the primitives in the
 * header, and optional parts are announced by a leading mask or encoding byte. Variants, data
 * values and diagnostics nest in each other; while reading they share one depth counter, and a
 * failure at any level sticks to the Reader.
 */
#include "internal/opcua/binary.h"

namespace opcua {
namespace {

// Deeper nesting than this is refused: a hostile peer could otherwise
// exhaust the stack with variants inside variants.
constexpr int kMaxDepth = 100;

}  // namespace

void Writer::Guid(const opcua::Guid& g) {
  UInt32(g.data1);
  UInt16(g.data2);
  UInt16(g.data3);
  for (uint8_t b : g.data4) Byte(b);
}

// Numeric ids take the shortest form that holds both numbers: namespace 0 with id 85 becomes 00
// 55, namespace 2 with id 1000 becomes 01 02 e8 03, and namespace 300 with id 70000 becomes 02 2c
// 01 70 11 01 00. The other kinds have one form each.
void Writer::NodeId(const opcua::NodeId& n) {
  switch (n.type) {
    case IdType::kNumeric:
      if (n.ns == 0 && n.numeric <= 0xFF) {
        Byte(0x00);
        Byte(static_cast<uint8_t>(n.numeric));
      } else if (n.ns <= 0xFF && n.numeric <= 0xFFFF) {
        Byte(0x01);
        Byte(static_cast<uint8_t>(n.ns));
        UInt16(static_cast<uint16_t>(n.numeric));
      } else {
        Byte(0x02);
        UInt16(n.ns);
        UInt32(n.numeric);
      }
      return;
    case IdType::kString:
      Byte(0x03);
      UInt16(n.ns);
      String(n.text);
      return;
    case IdType::kGuid:
      Byte(0x04);
      UInt16(n.ns);
      Guid(n.guid);
      return;
    case IdType::kOpaque:
      Byte(0x05);
      UInt16(n.ns);
      Bytes(n.text);
      return;
  }
}

// The presence flags are the top two bits of the encoding byte that NodeId writes, so its offset
// is kept and the bits are merged in afterwards. Namespace 1, id 2 with a URI and server index 4
// starts as 01 01 02 00 and turns into c1 01 02 00 before the URI and the index follow.
void Writer::ExpandedNodeId(const opcua::ExpandedNodeId& n) {
  size_t at = Size();
  NodeId(n.node);
  uint8_t flags = 0;
  if (!n.namespace_uri.empty()) flags |= 0x80;
  if (n.server_index != 0) flags |= 0x40;
  out_[at] = static_cast<char>(static_cast<uint8_t>(out_[at]) | flags);
  if (flags & 0x80) String(n.namespace_uri);
  if (flags & 0x40) UInt32(n.server_index);
}

void Writer::QualifiedName(const opcua::QualifiedName& q) {
  UInt16(q.ns);
  String(q.name);
}

void Writer::LocalizedText(const opcua::LocalizedText& t) {
  Byte((t.locale ? 0x01 : 0) | (t.text ? 0x02 : 0));
  if (t.locale) String(*t.locale);
  if (t.text) String(*t.text);
}

void Writer::ExtensionObject(const opcua::ExtensionObject& e) {
  NodeId(e.type_id);
  Byte(e.encoding);
  // Without an encoding no length follows at all. With one, an empty body is written as length 0,
  // not as null.
  if (e.encoding != opcua::ExtensionObject::kNone) String(e.body);
}

void Writer::DataValue(const opcua::DataValue& d) {
  uint8_t mask = (d.value ? 0x01 : 0) | (d.status ? 0x02 : 0) | (d.source_timestamp ? 0x04 : 0) |
                 (d.server_timestamp ? 0x08 : 0) | (d.source_picoseconds ? 0x10 : 0) |
                 (d.server_picoseconds ? 0x20 : 0);
  Byte(mask);
  if (d.value) Variant(*d.value);
  if (d.status) StatusCode(*d.status);
  if (d.source_timestamp) DateTime(*d.source_timestamp);
  // Fields do not follow the order of their mask bits: the source picoseconds (0x10) come before
  // the server timestamp (0x08). Reader::DataValue relies on the same order.
  if (d.source_picoseconds) UInt16(*d.source_picoseconds);
  if (d.server_timestamp) DateTime(*d.server_timestamp);
  if (d.server_picoseconds) UInt16(*d.server_picoseconds);
}

void Writer::DiagnosticInfo(const opcua::DiagnosticInfo& d) {
  uint8_t mask = (d.symbolic_id ? 0x01 : 0) | (d.namespace_uri ? 0x02 : 0) | (d.localized_text ? 0x04 : 0) |
                 (d.locale ? 0x08 : 0) | (d.additional_info ? 0x10 : 0) | (d.inner_status ? 0x20 : 0) |
                 (d.inner ? 0x40 : 0);
  Byte(mask);
  if (d.symbolic_id) Int32(*d.symbolic_id);
  if (d.namespace_uri) Int32(*d.namespace_uri);
  if (d.locale) Int32(*d.locale);
  if (d.localized_text) Int32(*d.localized_text);
  if (d.additional_info) String(*d.additional_info);
  if (d.inner_status) StatusCode(*d.inner_status);
  if (d.inner) DiagnosticInfo(*d.inner);
}

// s must hold the alternative that belongs to t, because std::get throws std::bad_variant_access
// on a mismatch, and the shared_ptr alternatives must not be null. The type is not written here;
// Variant puts it in the mask byte, once for a scalar or a whole array.
void Writer::ScalarBody(VariantType t, const Scalar& s) {
  switch (t) {
    case VariantType::kNull: return;
    case VariantType::kBoolean: return Boolean(std::get<bool>(s));
    case VariantType::kSByte: return SByte(std::get<int8_t>(s));
    case VariantType::kByte: return Byte(std::get<uint8_t>(s));
    case VariantType::kInt16: return Int16(std::get<int16_t>(s));
    case VariantType::kUInt16: return UInt16(std::get<uint16_t>(s));
    case VariantType::kInt32: return Int32(std::get<int32_t>(s));
    case VariantType::kUInt32: return UInt32(std::get<uint32_t>(s));
    case VariantType::kInt64: return Int64(std::get<int64_t>(s));
    case VariantType::kUInt64: return UInt64(std::get<uint64_t>(s));
    case VariantType::kFloat: return Float(std::get<float>(s));
    case VariantType::kDouble: return Double(std::get<double>(s));
    case VariantType::kString: return String(std::get<std::string>(s));
    case VariantType::kDateTime: return DateTime(std::get<opcua::DateTime>(s));
    case VariantType::kGuid: return Guid(std::get<opcua::Guid>(s));
    case VariantType::kByteString: return String(std::get<opcua::ByteString>(s).bytes);
    case VariantType::kXmlElement: return String(std::get<opcua::XmlElement>(s).text);
    case VariantType::kNodeId: return NodeId(std::get<opcua::NodeId>(s));
    case VariantType::kExpandedNodeId: return ExpandedNodeId(std::get<opcua::ExpandedNodeId>(s));
    case VariantType::kStatusCode: return StatusCode(std::get<opcua::StatusCode>(s));
    case VariantType::kQualifiedName: return QualifiedName(std::get<opcua::QualifiedName>(s));
    case VariantType::kLocalizedText: return LocalizedText(std::get<opcua::LocalizedText>(s));
    case VariantType::kExtensionObject: return ExtensionObject(std::get<opcua::ExtensionObject>(s));
    case VariantType::kDataValue: return DataValue(*std::get<std::shared_ptr<opcua::DataValue>>(s));
    case VariantType::kVariant: return Variant(*std::get<std::shared_ptr<opcua::Variant>>(s));
    case VariantType::kDiagnosticInfo: return DiagnosticInfo(*std::get<std::shared_ptr<opcua::DiagnosticInfo>>(s));
  }
}

// The mask byte has the type in its low six bits, 0x80 for an array and 0x40 for dimensions, which
// are written only for arrays. An Int32 array (type 6) of 1, 2, 3, 4 with dimensions 2 and 2
// becomes c6, the count 4, the four values, the dimension count 2, then 2 and 2.
void Writer::Variant(const opcua::Variant& v) {
  uint8_t mask = static_cast<uint8_t>(v.type);
  if (v.is_array) mask |= 0x80;
  if (v.is_array && !v.dimensions.empty()) mask |= 0x40;
  Byte(mask);
  if (!v.is_array) return ScalarBody(v.type, v.scalar);
  Int32(static_cast<int32_t>(v.array.size()));
  for (const Scalar& s : v.array) ScalarBody(v.type, s);
  if (mask & 0x40) {
    Int32(static_cast<int32_t>(v.dimensions.size()));
    for (int32_t d : v.dimensions) Int32(d);
  }
}

base::Status Reader::Check(std::string_view what) const {
  if (Ok()) return {};
  return base::Failf("decode {}: {}", what, error_);
}

// Returns a view into the input, not a copy, so it must not outlive the buffer given to the
// constructor. Too few bytes left is a failure and leaves pos_ where it was.
std::string_view Reader::Take(size_t n) {
  if (!Ok()) return {};
  // Comparing with what is left avoids pos_ + n, which could wrap for a huge n.
  if (in_.size() - pos_ < n) {
    Fail("unexpected end of data");
    return {};
  }
  std::string_view v = in_.substr(pos_, n);
  pos_ += n;
  return v;
}

// Length -1 is null and gives nullopt, 0 gives an empty string, and anything below -1 fails. A
// length beyond the input fails in Take and leaves an empty string here, so the caller has to look
// at Ok().
std::optional<std::string> Reader::OptString() {
  int32_t n = Int32();
  if (!Ok() || n == -1) return std::nullopt;
  if (n < -1) {
    Fail("negative string length");
    return std::nullopt;
  }
  return std::string(Take(static_cast<size_t>(n)));
}

std::string Reader::String() { return OptString().value_or(std::string()); }

opcua::Guid Reader::Guid() {
  opcua::Guid g;
  g.data1 = UInt32();
  g.data2 = UInt16();
  g.data3 = UInt16();
  for (uint8_t& b : g.data4) b = Byte();
  return g;
}

opcua::NodeId Reader::NodeId() {
  opcua::NodeId n;
  // Drops the top two bits, which ExpandedNodeId uses for its flags and reads on its own before
  // calling this.
  uint8_t kind = Byte() & 0x3F;
  switch (kind) {
    case 0x00:
      n.numeric = Byte();
      break;
    case 0x01:
      n.ns = Byte();
      n.numeric = UInt16();
      break;
    case 0x02:
      n.ns = UInt16();
      n.numeric = UInt32();
      break;
    case 0x03:
      n.ns = UInt16();
      n.type = IdType::kString;
      n.text = String();
      break;
    case 0x04:
      n.ns = UInt16();
      n.type = IdType::kGuid;
      n.guid = Guid();
      break;
    case 0x05:
      n.ns = UInt16();
      n.type = IdType::kOpaque;
      n.text = String();
      break;
    default:
      Fail("unknown node id encoding");
  }
  return n;
}

opcua::ExpandedNodeId Reader::ExpandedNodeId() {
  opcua::ExpandedNodeId e;
  // Remaining is also 0 after an earlier failure, so this check covers both cases before in_ is
  // indexed directly.
  if (Remaining() == 0) {
    Fail("unexpected end of data");
    return e;
  }
  // Looks at the encoding byte without moving pos_, because NodeId has to consume the same byte.
  uint8_t flags = static_cast<uint8_t>(in_[pos_]);
  e.node = NodeId();
  if (flags & 0x80) e.namespace_uri = String();
  if (flags & 0x40) e.server_index = UInt32();
  return e;
}

opcua::QualifiedName Reader::QualifiedName() {
  opcua::QualifiedName q;
  q.ns = UInt16();
  q.name = String();
  return q;
}

opcua::LocalizedText Reader::LocalizedText() {
  opcua::LocalizedText t;
  uint8_t mask = Byte();
  if (mask & 0x01) t.locale = String();
  if (mask & 0x02) t.text = String();
  return t;
}

opcua::ExtensionObject Reader::ExtensionObject() {
  opcua::ExtensionObject e;
  e.type_id = NodeId();
  uint8_t enc = Byte();
  if (enc > 2) {
    Fail("unknown extension object encoding");
    return e;
  }
  e.encoding = static_cast<opcua::ExtensionObject::Encoding>(enc);
  if (enc != 0) e.body = String();
  return e;
}

opcua::DataValue Reader::DataValue() {
  opcua::DataValue d;
  // Counts one level for this value; Variant and DiagnosticInfo raise the same counter. The early
  // return leaves it raised, which does not matter because a failed reader stays failed.
  if (++depth_ > kMaxDepth) {
    Fail("nesting too deep");
    return d;
  }
  uint8_t mask = Byte();
  if (mask & 0x01) d.value = Variant();
  if (mask & 0x02) d.status = StatusCode();
  if (mask & 0x04) d.source_timestamp = DateTime();
  if (mask & 0x10) d.source_picoseconds = UInt16();
  if (mask & 0x08) d.server_timestamp = DateTime();
  if (mask & 0x20) d.server_picoseconds = UInt16();
  depth_--;
  return d;
}

opcua::DiagnosticInfo Reader::DiagnosticInfo() {
  opcua::DiagnosticInfo d;
  if (++depth_ > kMaxDepth) {
    Fail("nesting too deep");
    return d;
  }
  uint8_t mask = Byte();
  if (mask & 0x01) d.symbolic_id = Int32();
  if (mask & 0x02) d.namespace_uri = Int32();
  // Locale (0x08) comes before the localized text (0x04), against the order of the mask bits but
  // as the Writer emits them.
  if (mask & 0x08) d.locale = Int32();
  if (mask & 0x04) d.localized_text = Int32();
  if (mask & 0x10) d.additional_info = String();
  if (mask & 0x20) d.inner_status = StatusCode();
  // A field above may have failed after the mask was read; the Ok() test then avoids a further
  // level and its allocation.
  if (mask & 0x40 && Ok()) d.inner = std::make_shared<opcua::DiagnosticInfo>(DiagnosticInfo());
  depth_--;
  return d;
}

// Returns the alternative that belongs to t, as Writer::ScalarBody expects it, with the recursive
// types in a new shared_ptr that is never null. kNull consumes no bytes.
Scalar Reader::ScalarBody(VariantType t) {
  switch (t) {
    case VariantType::kNull: return std::monostate{};
    case VariantType::kBoolean: return Boolean();
    case VariantType::kSByte: return SByte();
    case VariantType::kByte: return Byte();
    case VariantType::kInt16: return Int16();
    case VariantType::kUInt16: return UInt16();
    case VariantType::kInt32: return Int32();
    case VariantType::kUInt32: return UInt32();
    case VariantType::kInt64: return Int64();
    case VariantType::kUInt64: return UInt64();
    case VariantType::kFloat: return Float();
    case VariantType::kDouble: return Double();
    case VariantType::kString: return String();
    case VariantType::kDateTime: return DateTime();
    case VariantType::kGuid: return Guid();
    case VariantType::kByteString: return opcua::ByteString{String()};
    case VariantType::kXmlElement: return opcua::XmlElement{String()};
    case VariantType::kNodeId: return NodeId();
    case VariantType::kExpandedNodeId: return ExpandedNodeId();
    case VariantType::kStatusCode: return StatusCode();
    case VariantType::kQualifiedName: return QualifiedName();
    case VariantType::kLocalizedText: return LocalizedText();
    case VariantType::kExtensionObject: return ExtensionObject();
    case VariantType::kDataValue: return std::make_shared<opcua::DataValue>(DataValue());
    case VariantType::kVariant: return std::make_shared<opcua::Variant>(Variant());
    case VariantType::kDiagnosticInfo: return std::make_shared<opcua::DiagnosticInfo>(DiagnosticInfo());
  }
  return std::monostate{};
}

opcua::Variant Reader::Variant() {
  opcua::Variant v;
  if (++depth_ > kMaxDepth) {
    Fail("nesting too deep");
    return v;
  }
  uint8_t mask = Byte();
  uint8_t type = mask & 0x3F;
  // Keeps a number outside the enum from being cast: the byte 3f has type 63 and fails here.
  if (type > static_cast<uint8_t>(VariantType::kDiagnosticInfo)) {
    Fail("unknown variant type " + std::to_string(type));
    return v;
  }
  v.type = static_cast<VariantType>(type);
  if (mask & 0x80) {
    v.is_array = true;
    int32_t n = Int32();
    // Every element takes at least one byte, except nulls which take none.
    if (n < -1 || (n > 0 && v.type != VariantType::kNull && static_cast<size_t>(n) > Remaining()) ||
        (v.type == VariantType::kNull && n > 1 << 20)) {
      // The bytes 86 ff ff ff 7f announce 2147483647 Int32 values with nothing behind them, and
      // fail here before the loop adds a single one. Nulls take no input, so a fixed cap of
      // 1048576 bounds them instead.
      Fail("bad array length");
      return v;
    }
    // A count of -1 skips the loop and yields an empty array, and a failing element ends it early.
    for (int32_t i = 0; i < n && Ok(); i++) v.array.push_back(ScalarBody(v.type));
    if (mask & 0x40) v.dimensions = Array<int32_t>([](Reader& r) { return r.Int32(); });
  } else {
    v.scalar = ScalarBody(v.type);
  }
  depth_--;
  return v;
}

}  // namespace opcua
