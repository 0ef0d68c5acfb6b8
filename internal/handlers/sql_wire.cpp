#include "internal/handlers/sql_wire.h"

#include <bit>
#include <cstring>

#include "base/text.h"
#include "internal/transport/wire_message.h"

namespace handlers {

using transport::PutVarint;

namespace {

// Tags (field number << 3 | wire type) of DeviceSQLResponse, SQLRow and
// SQLBindingValue.
constexpr char kColumnsTag = 0x0a;        // columns = 1, length-delimited
constexpr char kRowsTag = 0x12;           // rows = 2, length-delimited
constexpr char kExecutionMsTag = 0x20;    // execution_time_ms = 4, varint
constexpr char kValuesTag = 0x0a;         // SQLRow.values = 1, length-delimited
constexpr char kNullTag = 0x0a;           // null = 1, an empty SQLNull
constexpr char kStringTag = 0x12;         // string = 2
constexpr char kIntTag = 0x18;            // int = 3, varint
constexpr char kDoubleTag = 0x21;         // double = 4, fixed 64 bits
constexpr char kBoolTag = 0x28;           // bool = 5, varint
constexpr char kDataTag = 0x32;           // data = 6

}  // namespace

void SQLResponseWriter::Columns(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (!base::IsValidUTF8(name)) utf8_ = false;
    out_.push_back(kColumnsTag);
    transport::AppendVarint(out_, name.size());
    out_.append(name);
  }
}

void SQLResponseWriter::Row(std::span<const sqldb::ValueRef> values) {
  // The row's length goes in front of its values, which are written first:
  // one byte is kept for it, and the rare longer length moves the row up.
  const size_t at = out_.size();
  out_.push_back(kRowsTag);
  out_.push_back(0);
  for (const auto& v : values) value(v);
  const size_t len = out_.size() - at - 2;
  if (len < 0x80) {
    out_[at + 1] = static_cast<char>(len);
  } else {
    const size_t n = transport::VarintSize(len);
    out_.insert_gap(at + 2, n - 1);
    PutVarint(out_.data() + at + 1, len);
  }
  ++rows_;
}

void SQLResponseWriter::Finish(int64_t execution_ms) {
  out_.push_back(kExecutionMsTag);
  transport::AppendVarint(out_, static_cast<uint64_t>(execution_ms));
}

void SQLResponseWriter::text(char tag, std::string_view s) {
  // values entry { tag len s }
  const size_t inner = 1 + transport::VarintSize(s.size()) + s.size();
  char head[24];
  size_t n = 0;
  head[n++] = kValuesTag;
  n += PutVarint(head + n, inner);
  head[n++] = tag;
  n += PutVarint(head + n, s.size());
  out_.append(head, n);
  out_.append(s);
}

void SQLResponseWriter::value(const sqldb::ValueRef& v) {
  struct Visitor {
    SQLResponseWriter& w;
    transport::WireBuffer& out;
    void operator()(sqldb::Null) const {
      const char b[4] = {kValuesTag, 2, kNullTag, 0};
      out.append(b, 4);
    }
    void operator()(int64_t x) const {
      char buf[13] = {kValuesTag, 0, kIntTag};
      const size_t n = PutVarint(buf + 3, static_cast<uint64_t>(x));
      buf[1] = static_cast<char>(1 + n);
      out.append(buf, 3 + n);
    }
    void operator()(double x) const {
      char buf[11] = {kValuesTag, 9, kDoubleTag};
      static_assert(std::endian::native == std::endian::little);
      std::memcpy(buf + 3, &x, 8);
      out.append(buf, 11);
    }
    void operator()(bool x) const {
      const char b[4] = {kValuesTag, 2, kBoolTag, static_cast<char>(x ? 1 : 0)};
      out.append(b, 4);
    }
    void operator()(std::string_view s) const {
      if (!base::IsValidUTF8(s)) w.utf8_ = false;
      w.text(kStringTag, s);
    }
    void operator()(sqldb::BytesRef b) const { w.text(kDataTag, b.data); }
    void operator()(const sqldb::Timestamp& t) const {
      char buf[sqldb::kRFC3339Max];
      w.text(kStringTag, std::string_view(buf, sqldb::FormatRFC3339(t, buf)));
    }
  };
  std::visit(Visitor{*this, out_}, v);
}

}  // namespace handlers
