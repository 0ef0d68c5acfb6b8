// Little-endian binary encoding of the built-in types.
//
// Writer appends to a byte string. Reader walks a byte view and remembers
// the first failure (truncation, a bad length, too deep nesting); once failed
// every read returns a zero value, so a decoder reads a whole structure and
// checks Ok() once at the end.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/opcua/types.h"

namespace opcua {

class Writer {
 public:
  std::string& Bytes() { return out_; }
  std::string Take() { return std::move(out_); }
  size_t Size() const { return out_.size(); }

  void Boolean(bool v) { Byte(v ? 1 : 0); }
  void Byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void SByte(int8_t v) { Byte(static_cast<uint8_t>(v)); }
  void UInt16(uint16_t v) { Raw(v); }
  void Int16(int16_t v) { Raw(v); }
  void UInt32(uint32_t v) { Raw(v); }
  void Int32(int32_t v) { Raw(v); }
  void UInt64(uint64_t v) { Raw(v); }
  void Int64(int64_t v) { Raw(v); }
  void Float(float v) { Raw(v); }
  void Double(double v) { Raw(v); }
  void String(std::string_view s) {
    Int32(static_cast<int32_t>(s.size()));
    out_.append(s);
  }
  void NullString() { Int32(-1); }
  void OptString(const std::optional<std::string>& s) { s ? String(*s) : NullString(); }
  // An empty byte string is sent as null: the protocol does not tell them apart.
  void Bytes(std::string_view s) { s.empty() ? NullString() : String(s); }
  void Append(std::string_view raw) { out_.append(raw); }
  void DateTime(opcua::DateTime t) { Int64(t.ticks); }
  void Guid(const opcua::Guid& g);
  void NodeId(const opcua::NodeId& n);
  void ExpandedNodeId(const opcua::ExpandedNodeId& n);
  void StatusCode(opcua::StatusCode s) { UInt32(s.code); }
  void QualifiedName(const opcua::QualifiedName& q);
  void LocalizedText(const opcua::LocalizedText& t);
  void ExtensionObject(const opcua::ExtensionObject& e);
  void DataValue(const opcua::DataValue& d);
  void Variant(const opcua::Variant& v);
  void DiagnosticInfo(const opcua::DiagnosticInfo& d);

  template <class T, class F>
  void Array(const std::vector<T>& items, F&& each) {
    Int32(static_cast<int32_t>(items.size()));
    for (const T& item : items) each(*this, item);
  }

  // Overwrites four bytes at offset (for sizes known only at the end).
  void PatchUInt32(size_t offset, uint32_t v) { std::memcpy(out_.data() + offset, &v, 4); }

 private:
  template <class T>
  void Raw(T v) {
    static_assert(std::endian::native == std::endian::little);
    char buf[sizeof(T)];
    std::memcpy(buf, &v, sizeof(T));
    out_.append(buf, sizeof(T));
  }
  void ScalarBody(VariantType t, const Scalar& s);

  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool Ok() const { return error_.empty(); }
  const std::string& ErrorText() const { return error_; }
  // The failure as an error value ("decode <what>: <reason>"), or success.
  base::Status Check(std::string_view what) const;
  void Fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
  }
  size_t Remaining() const { return Ok() ? in_.size() - pos_ : 0; }
  size_t Position() const { return pos_; }
  std::string_view Rest() const { return Ok() ? in_.substr(pos_) : std::string_view(); }

  bool Boolean() { return Byte() != 0; }
  uint8_t Byte() { return Raw<uint8_t>(); }
  int8_t SByte() { return Raw<int8_t>(); }
  uint16_t UInt16() { return Raw<uint16_t>(); }
  int16_t Int16() { return Raw<int16_t>(); }
  uint32_t UInt32() { return Raw<uint32_t>(); }
  int32_t Int32() { return Raw<int32_t>(); }
  uint64_t UInt64() { return Raw<uint64_t>(); }
  int64_t Int64() { return Raw<int64_t>(); }
  float Float() { return Raw<float>(); }
  double Double() { return Raw<double>(); }
  std::string String();  // null reads as empty
  std::optional<std::string> OptString();
  std::string Bytes() { return String(); }
  std::string_view Take(size_t n);
  opcua::DateTime DateTime() { return opcua::DateTime{Int64()}; }
  opcua::Guid Guid();
  opcua::NodeId NodeId();
  opcua::ExpandedNodeId ExpandedNodeId();
  opcua::StatusCode StatusCode() { return opcua::StatusCode{UInt32()}; }
  opcua::QualifiedName QualifiedName();
  opcua::LocalizedText LocalizedText();
  opcua::ExtensionObject ExtensionObject();
  opcua::DataValue DataValue();
  opcua::Variant Variant();
  opcua::DiagnosticInfo DiagnosticInfo();

  // Reads an Int32 count (-1 is an empty array), then count elements.
  template <class T, class F>
  std::vector<T> Array(F&& each) {
    std::vector<T> items;
    int32_t n = Int32();
    if (n < -1 || (n > 0 && static_cast<size_t>(n) > Remaining())) {
      Fail("bad array length");
      return items;
    }
    for (int32_t i = 0; i < n && Ok(); i++) items.push_back(each(*this));
    return items;
  }

 private:
  template <class T>
  T Raw() {
    T v{};
    if (!Ok()) return v;
    if (in_.size() - pos_ < sizeof(T)) {
      Fail("unexpected end of data");
      return v;
    }
    std::memcpy(&v, in_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  Scalar ScalarBody(VariantType t);

  std::string_view in_;
  size_t pos_ = 0;
  std::string error_;
  int depth_ = 0;  // nesting of variants, data values and diagnostics
};

}  // namespace opcua
