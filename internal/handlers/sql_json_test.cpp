/*
 * These tests pin down the JSON text written for an answer and what is read back from such text.
 * Sample() supplies an answer with each kind of value and a repeated column name; it is checked
 * once against the exact text and once through a full write and read. The reading tests start from
 * handwritten text instead, so they also cover shapes the writer does not produce, such as a null
 * row or a nested list.
 */
#include "internal/handlers/sql_json.h"

#include <gtest/gtest.h>

namespace handlers {
namespace {

namespace v1 = tarnwick::trellan::v1;

v1::DeviceSQLResponse Sample() {
  v1::DeviceSQLResponse r;
  for (const char* c : {"name", "id", "blob", "score", "ok", "gone", "id"}) r.add_columns(c);
  auto* row = r.add_rows();
  row->add_values()->set_string("<a & b>");
  row->add_values()->set_int_(7);
  // The byte 0xff is not UTF-8, so the text carries U+FFFD (EF BF BD) in its place.
  row->add_values()->set_data("raw\xff");
  row->add_values()->set_double_(1e-7);
  row->add_values()->set_bool_(true);
  row->add_values()->mutable_null();
  row->add_values()->set_int_(8);  // the later "id" wins
  r.set_execution_time_ms(12);
  return r;
}

TEST(SQLJSONTest, ResultBecomesTheScriptShape) {
  auto json = SQLResponseToJSON(Sample());
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_EQ(*json,
            R"({"columns":["name","id","blob","score","ok","gone","id"],)"
            R"("rows":[{"blob":"raw)" "\xEF\xBF\xBD" R"(","gone":null,"id":8,"name":"\u003ca \u0026 b\u003e","ok":true,"score":1e-7}],)"
            R"("rowCount":1,"executionMs":12})");
  v1::DeviceSQLResponse empty;
  empty.add_columns("n");
  EXPECT_EQ(*SQLResponseToJSON(empty), R"({"columns":["n"],"rows":[],"rowCount":0,"executionMs":0})");
}

TEST(SQLJSONTest, NumbersKeepTheirValueInText) {
  // The cases sit around the switch to exponents: 0.000001 stays in plain digits while Sample()'s
  // 1e-7 does not, and 1e21 gets an exponent.
  struct Case {
    double d;
    const char* text;
  } cases[] = {{42, "42"}, {2.5, "2.5"}, {1e21, "1e+21"}, {123456789012, "123456789012"}, {-0.000001, "-0.000001"},
               {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    v1::DeviceSQLResponse r;
    r.add_columns("x");
    r.add_rows()->add_values()->set_double_(c.d);
    // Doubled braces are fmt's escape for a literal brace; the single {} takes the expected
    // number.
    EXPECT_EQ(*SQLResponseToJSON(r), fmt::format(R"({{"columns":["x"],"rows":[{{"x":{}}}],"rowCount":1,"executionMs":0}})", c.text));
  }
  v1::DeviceSQLResponse nan;
  nan.add_columns("x");
  nan.add_rows()->add_values()->set_double_(std::nan(""));
  EXPECT_FALSE(SQLResponseToJSON(nan));
}

TEST(SQLJSONTest, ScriptTextBecomesTheAnswer) {
  auto r = SQLResponseFromJSON(
      R"({"columns":["n","renamed","flag","list","obj","s","nil"],"rowCount":99,"executionMs":5,)"
      R"("rows":[{"n":42,"name":"x","flag":false,"list":[1,"a",2.5,1000000,null],"obj":{"b":[1,2],"a":true},"s":"t","nil":null},null]})");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->columns_size(), 7);
  ASSERT_EQ(r->rows_size(), 2);
  const auto& row = r->rows(0);
  ASSERT_EQ(row.values_size(), 7);
  EXPECT_EQ(row.values(0).double_(), 42);  // every number comes back a double
  EXPECT_TRUE(row.values(1).has_null());   // a column no row object has
  EXPECT_FALSE(row.values(2).bool_());
  // Inside a list 1000000 turns into 1e+06 and null into <nil>, unlike the number text of the JSON
  // writer.
  EXPECT_EQ(row.values(3).string(), "[1 a 2.5 1e+06 <nil>]");
  // The keys are sorted in the text form: "b" comes first in the input and last here.
  EXPECT_EQ(row.values(4).string(), "map[a:true b:[1 2]]");
  EXPECT_EQ(row.values(5).string(), "t");
  EXPECT_TRUE(row.values(6).has_null());
  // A null in "rows" still counts as a row, with a null for each column.
  for (const auto& v : r->rows(1).values()) EXPECT_TRUE(v.has_null());
  EXPECT_FALSE(r->has_execution_time_ms());
  EXPECT_FALSE(r->has_rows_affected());
}

TEST(SQLJSONTest, TextThatIsNotTheShapeFails) {
  for (const char* bad : {"{\"columns\":[", "nope", "5", "[]", "\"s\"", R"({"columns":"a"})", R"({"columns":[1]})",
                          R"({"rows":{}})", R"({"rows":[5]})", R"({"rowCount":"3"})", R"({"executionMs":1.5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SQLResponseFromJSON(bad));
  }
  // A top-level null, unlike the other non-objects above, reads as an empty answer.
  auto null_doc = SQLResponseFromJSON(" null ");
  ASSERT_TRUE(null_doc);
  EXPECT_EQ(null_doc->columns_size(), 0);
}

TEST(SQLJSONTest, RoundTripKeepsRowsButTurnsNumbersIntoDoubles) {
  auto json = SQLResponseToJSON(Sample());
  ASSERT_TRUE(json);
  auto back = SQLResponseFromJSON(*json);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->rows_size(), 1);
  const auto& row = back->rows(0);
  EXPECT_EQ(row.values(0).string(), "<a & b>");
  EXPECT_EQ(row.values(1).double_(), 8);  // both "id" columns read the one key
  EXPECT_EQ(row.values(6).double_(), 8);
  // The replacement made while writing is permanent, and the value returns as a string, not as
  // data.
  EXPECT_EQ(row.values(2).string(), "raw\xEF\xBF\xBD");
}

}  // namespace
}  // namespace handlers
