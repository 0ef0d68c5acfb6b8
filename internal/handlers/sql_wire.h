// Writes a DeviceSQLResponse in protobuf wire form as its rows arrive from
// the driver: byte for byte what the message's own serialisation gives, with
// no message object per value and no second copy of the answer. Values are
// converted as the SQL call handler converts them (timestamps as RFC 3339
// text, bytes as data).
//
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/sqldb/value.h"
#include "internal/transport/wire_message.h"

namespace handlers {

class SQLResponseWriter {
 public:
  // Appends to out, which may already hold bytes of its own.
  explicit SQLResponseWriter(transport::WireBuffer& out) : out_(out) {}

  // Call once, before the first row.
  void Columns(const std::vector<std::string>& names);
  void Row(std::span<const sqldb::ValueRef> values);
  // Ends the answer with its execution_time_ms.
  void Finish(int64_t execution_ms);

  int64_t rows() const { return rows_; }
  // False once a column name or a text value was not UTF-8, which a string
  // field cannot carry.
  bool valid_utf8() const { return utf8_; }

 private:
  void value(const sqldb::ValueRef& v);
  void text(char tag, std::string_view s);

  transport::WireBuffer& out_;
  int64_t rows_ = 0;
  bool utf8_ = true;
};

}  // namespace handlers
