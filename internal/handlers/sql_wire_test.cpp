/*
 * The tests compare the bytes of SQLResponseWriter with what protobuf's own SerializeAsString
 * gives for an equal message. Each case pairs a driver value with a function that sets the
 * matching message value, so the writer and the message are filled side by side from one table.
 * Further tests cover a buffer that already holds bytes and the flag for text that is not UTF-8.
 */
#include "internal/handlers/sql_wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarnwick/trellan/v1/types.pb.h"

namespace handlers {
namespace {

namespace v1 = tarnwick::trellan::v1;
using sqldb::BytesRef;
using sqldb::Null;
using sqldb::ValueRef;

std::string Text(const transport::WireBuffer& b) { return std::string(b.data(), b.size()); }

// Every kind of value, with the message value the handler answers for it:
// the writer's bytes must be the message's serialisation, byte for byte.
TEST(SQLResponseWriter, WritesWhatTheMessageSerialises) {
  // A length of 300 takes two varint bytes, and the row around it passes 127 bytes, so Row() has
  // to widen its one-byte length and move the values up.
  const std::string long_text(300, 'x');  // lengths of more than one varint byte
  // The explicit length keeps the bytes after the NUL, which a plain C string would lose.
  const std::string nul_bytes("a\0b", 3);
  const auto ts = sqldb::TimestampFromParts(2024, 5, 1, 12, 30, 45, 500000, 0);
  const auto ts_offset = sqldb::TimestampFromParts(2024, 5, 1, 14, 30, 45, 0, 120);
  struct Case {
    // A string_view in here does not own its text, so long_text has to outlive the table.
    ValueRef in;
    std::function<void(v1::SQLBindingValue&)> want;
  };
  // Zero, false and the empty string must be written too, not dropped as defaults. Negative
  // integers take ten varint bytes, the longest form.
  const std::vector<Case> cases = {
      {Null{}, [](auto& v) { v.mutable_null(); }},
      {int64_t{0}, [](auto& v) { v.set_int_(0); }},
      {int64_t{-1}, [](auto& v) { v.set_int_(-1); }},
      {std::numeric_limits<int64_t>::max(), [](auto& v) { v.set_int_(std::numeric_limits<int64_t>::max()); }},
      {std::numeric_limits<int64_t>::min(), [](auto& v) { v.set_int_(std::numeric_limits<int64_t>::min()); }},
      {0.0, [](auto& v) { v.set_double_(0.0); }},
      {-0.0, [](auto& v) { v.set_double_(-0.0); }},
      {1.5, [](auto& v) { v.set_double_(1.5); }},
      {std::nan(""), [](auto& v) { v.set_double_(std::nan("")); }},
      {true, [](auto& v) { v.set_bool_(true); }},
      {false, [](auto& v) { v.set_bool_(false); }},
      {std::string_view(""), [](auto& v) { v.set_string(""); }},
      {std::string_view("h\u00e9llo"), [](auto& v) { v.set_string("h\u00e9llo"); }},
      {std::string_view(long_text), [&](auto& v) { v.set_string(long_text); }},
      {BytesRef{""}, [](auto& v) { v.set_data(""); }},
      {BytesRef{nul_bytes}, [&](auto& v) { v.set_data(nul_bytes); }},
      {BytesRef{"\xff\xfe"}, [](auto& v) { v.set_data("\xff\xfe"); }},
      {ts, [](auto& v) { v.set_string("2024-05-01T12:30:45Z"); }},
      {ts_offset, [](auto& v) { v.set_string("2024-05-01T14:30:45+02:00"); }},
  };
  const std::vector<std::string> columns = {"id", "", "id", "n\u00e4me"};

  v1::DeviceSQLResponse want;
  for (const auto& c : columns) want.add_columns(c);
  transport::WireBuffer got;
  SQLResponseWriter w(got);
  w.Columns(columns);
  // One row per case, one row of them all, and a row without values.
  std::vector<ValueRef> all;
  for (const auto& c : cases) {
    c.want(*want.add_rows()->add_values());
    w.Row(std::span(&c.in, 1));
    all.push_back(c.in);
  }
  auto* whole = want.add_rows();
  for (const auto& c : cases) c.want(*whole->add_values());
  // This row holds many values as well as the long text, so widening its length moves all of them
  // together.
  w.Row(all);
  want.add_rows();
  // A row without values is still written, as its tag and a length of 0, and it counts in rows().
  w.Row({});
  want.set_execution_time_ms(1234567);
  w.Finish(1234567);

  EXPECT_EQ(Text(got), want.SerializeAsString());
  EXPECT_EQ(w.rows(), want.rows_size());
  EXPECT_TRUE(w.valid_utf8());
}

TEST(SQLResponseWriter, EmptyAnswerAndPrefixKeepTheirBytes) {
  v1::DeviceSQLResponse want;
  // The field has presence, so a 0 that was set is serialised; Finish(0) must write it as well.
  want.set_execution_time_ms(0);
  transport::WireBuffer got;
  got.append("head");
  SQLResponseWriter w(got);
  w.Columns({});
  w.Finish(0);
  EXPECT_EQ(Text(got), "head" + want.SerializeAsString());
}

TEST(SQLResponseWriter, TextThatIsNotUTF8IsFlagged) {
  for (bool in_column : {true, false}) {
    SCOPED_TRACE(in_column ? "column name" : "value");
    transport::WireBuffer out;
    SQLResponseWriter w(out);
    // 0xc3 opens a two-byte sequence that never continues, and 0xff occurs nowhere in UTF-8.
    w.Columns({in_column ? "\xc3" : "ok"});
    const ValueRef v = std::string_view(in_column ? "fine" : "\xff");
    w.Row(std::span(&v, 1));
    // In the column case the value "fine" follows the bad name, so this also shows that valid text
    // does not reset the flag.
    EXPECT_FALSE(w.valid_utf8());
  }
}

}  // namespace
}  // namespace handlers
