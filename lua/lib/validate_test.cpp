/*
 * Runs a schema validator over small in-memory script values and compares what it reports as text.
 * The same builders make both the values and the schemas, TestData gives Validator its view of
 * them, and Check runs one validation and flattens the outcome into a string. Comparing whole
 * strings pins the wording, the paths and the order of failures at once. Two tests also pass a
 * meter, one to see a fatal error end the call and one to add up the costs.
 */
#include "lua/lib/validate.h"

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

using testing::CountingMeter;
using testing::Describe;

// A stand-in for script values: tables keep an array part and named fields
// in insertion order.
struct Table;
// The order of the alternatives matters: Kind and Equal switch on index(), so 0 must stay nil and
// 5 must stay table. Tables sit behind a shared_ptr, so copying a value shares its table.
struct V {
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<Table>> v;
};
struct Table {
  std::vector<V> items;
  std::vector<std::pair<std::string, V>> fields;
};

V Nil() { return {}; }
V B(bool b) { return {b}; }
V I(int64_t i) { return {i}; }
V F(double d) { return {d}; }
V S(std::string s) { return {std::move(s)}; }
// Allocates a new table per call. Two tables built from equal contents therefore differ under
// TestData::Equal, which compares the pointers.
V T(std::vector<V> items, std::vector<std::pair<std::string, V>> fields = {}) {
  return {std::make_shared<Table>(Table{std::move(items), std::move(fields)})};
}
V Obj(std::vector<std::pair<std::string, V>> fields) { return T({}, std::move(fields)); }

// The accessor class Validator is instantiated with. Boolean, Integer, Float, Text and Tab use
// std::get, which throws on the wrong alternative, so Kind has to be checked first. Text and Tab
// return views into the value and are valid no longer than it is.
class TestData {
 public:
  using Value = V;
  explicit TestData(Meter* meter = nullptr) : meter_(meter) {}

  ValueKind Kind(const V& v) {
    switch (v.v.index()) {
      case 0: return ValueKind::kNil;
      case 1: return ValueKind::kBoolean;
      case 2: return ValueKind::kInteger;
      case 3: return ValueKind::kFloat;
      case 4: return ValueKind::kString;
      default: return ValueKind::kTable;
    }
  }
  bool Boolean(const V& v) { return std::get<bool>(v.v); }
  int64_t Integer(const V& v) { return std::get<int64_t>(v.v); }
  double Float(const V& v) { return std::get<double>(v.v); }
  std::string_view Text(const V& v) { return std::get<std::string>(v.v); }
  const Table& Tab(const V& v) { return *std::get<std::shared_ptr<Table>>(v.v); }
  base::Result<std::optional<V>> Field(const V& t, std::string_view name) {
    // Anything but a table has no fields; without this test Tab would throw.
    if (Kind(t) != ValueKind::kTable) return std::optional<V>();
    for (const auto& [k, v] : Tab(t).fields) {
      // A field stored as nil counts as absent, and the scan goes on past it to any later field of
      // the same name.
      if (k == name && Kind(v) != ValueKind::kNil) return std::optional<V>(v);
    }
    return std::optional<V>();
  }
  int64_t Length(const V& t) { return static_cast<int64_t>(Tab(t).items.size()); }
  // Counts both parts: T({I(1)}, {{"x", I(1)}}) has Length 1 but EntryCount 2.
  base::Result<int64_t> EntryCount(const V& t) { return static_cast<int64_t>(Tab(t).items.size() + Tab(t).fields.size()); }
  // Positions start at 1 and are not range-checked, so i must lie in 1..Length(t).
  base::Result<V> At(const V& t, int64_t i) { return Tab(t).items[static_cast<size_t>(i - 1)]; }
  // Lists the array part first under integer keys from 1, then the named fields in insertion
  // order, which keeps the order of entries predictable for the tests.
  base::Result<std::vector<std::pair<V, V>>> Entries(const V& t) {
    std::vector<std::pair<V, V>> out;
    for (size_t i = 0; i < Tab(t).items.size(); ++i) out.emplace_back(I(static_cast<int64_t>(i + 1)), Tab(t).items[i]);
    for (const auto& [k, v] : Tab(t).fields) out.emplace_back(S(k), v);
    return out;
  }
  base::Result<bool> Equal(const V& a, const V& b) {
    // Dispatches on the kind of a alone, so b must be of the same kind or std::get throws. Tables
    // are equal when they are the same object, whatever they hold.
    switch (a.v.index()) {
      case 0: return true;
      case 1: return Boolean(a) == Boolean(b);
      case 2: return Integer(a) == Integer(b);
      case 3: return Float(a) == Float(b);
      case 4: return Text(a) == Text(b);
      default: return std::get<5>(a.v) == std::get<5>(b.v);
    }
  }
  // Matches the text that FatalMeter fails with in the Patterns test, which is how that error is
  // told apart from others.
  bool Fatal(const base::Error& e) { return e.Text() == "fatal"; }
  Meter* meter() { return meter_; }

 private:
  // Not owned; null unless a test supplies a meter.
  Meter* meter_;
};

// Builds a new validator per call, so no validator state passes from one expectation to the next.
// An error replaces the whole result with its description, an empty failure list gives "ok", and
// otherwise each failure is one "path: message" line ending in a newline.
std::string Check(const V& value, const V& schema, Meter* meter = nullptr) {
  TestData data(meter);
  Validator<TestData> validator(data);
  auto r = validator.Check(value, schema);
  if (!r) return Describe(r.error());
  std::string out;
  for (const auto& f : *r) out += f.path + ": " + f.message + "\n";
  return out.empty() ? "ok" : out;
}

V Type(std::string t) { return Obj({{"type", S(std::move(t))}}); }

TEST(ValidateTest, Types) {
  EXPECT_EQ(Check(I(5), Type("string")), "$: expected string, got number\n");
  // An empty table passes as array and as object alike, yet a mismatch message calls it an array.
  // Adding a named field to a non-empty array part, as below, makes it an object.
  EXPECT_EQ(Check(T({}), Type("array")), "ok");
  EXPECT_EQ(Check(T({}), Type("object")), "ok");
  EXPECT_EQ(Check(T({}), Type("string")), "$: expected string, got array\n");
  EXPECT_EQ(Check(T({I(1)}, {{"x", I(1)}}), Type("array")), "$: expected array, got object\n");
  EXPECT_EQ(Check(I(3), Type("integer")), "ok");
  // A float passes as integer when its value is whole: 3.0 does, 3.5 and infinity do not.
  EXPECT_EQ(Check(F(3.0), Type("integer")), "ok");
  EXPECT_EQ(Check(F(3.5), Type("integer")), "$: expected integer, got number\n");
  EXPECT_EQ(Check(F(INFINITY), Type("integer")), "$: expected integer, got number\n");
  // A string passes here, so the name "table" imposes no check.
  EXPECT_EQ(Check(S("x"), Type("table")), "ok");
  // The 7 in the type list is skipped, and the message names just the two strings.
  EXPECT_EQ(Check(I(5), Obj({{"type", T({S("string"), I(7), S("null")})}})), "$: expected string or null, got number\n");
  EXPECT_EQ(Check(Nil(), Obj({{"type", T({S("string"), S("null")})}})), "ok");
  EXPECT_EQ(Check(I(5), Obj({{"type", T({I(1)})}})), "ok");  // no string names: no check
}

TEST(ValidateTest, ValuesAndBounds) {
  // Kind is part of equality: float 1.0 does not equal integer 1.
  EXPECT_EQ(Check(F(1.0), Obj({{"const", I(1)}})), "$: must equal the const value\n");
  EXPECT_EQ(Check(I(1), Obj({{"const", I(1)}})), "ok");
  EXPECT_EQ(Check(I(1), Obj({{"enum", T({})}})), "$: is not one of the allowed values\n");
  EXPECT_EQ(Check(S("b"), Obj({{"enum", T({S("a"), S("b")})}})), "ok");
  EXPECT_EQ(Check(I(3), Obj({{"minimum", I(5)}})), "$: must be \xe2\x89\xa5 5.0\n");
  EXPECT_EQ(Check(F(2.5), Obj({{"exclusiveMaximum", F(2.5)}})), "$: must be < 2.5\n");
  // Bounds are tested independently, so 9 breaks both: it is above 5 and not above 10. Integer
  // bounds are printed as floats.
  EXPECT_EQ(Check(I(9), Obj({{"maximum", I(5)}, {"exclusiveMinimum", I(10)}})),
            "$: must be \xe2\x89\xa4 5.0\n$: must be > 10.0\n");
  // Comparisons with NaN are false, so neither bound reports it. Testing for "not within the
  // bound" instead of "beyond the bound" would change this result.
  EXPECT_EQ(Check(F(NAN), Obj({{"minimum", I(5)}, {"maximum", I(1)}})), "ok");
  // A bound that is not a number is ignored.
  EXPECT_EQ(Check(I(3), Obj({{"minimum", S("5")}})), "ok");
  // The string is two bytes long but one character, and the length limit counts characters.
  EXPECT_EQ(Check(S("\xc3\xa9"), Obj({{"minLength", I(2)}})), "$: must be at least 2 characters\n");
  // The same string fails with integer 2 above, so a limit given as a float is ignored.
  EXPECT_EQ(Check(S("\xc3\xa9"), Obj({{"minLength", F(2.0)}})), "ok");
  EXPECT_EQ(Check(S("abc"), Obj({{"maxLength", I(2)}})), "$: must be at most 2 characters\n");
}

TEST(ValidateTest, Patterns) {
  const V digits = Obj({{"pattern", S("^%d+$")}});
  EXPECT_EQ(Check(S("123"), digits), "ok");
  EXPECT_EQ(Check(S("12a"), digits), "$: must match pattern '^%d+$'\n");
  // Patterns are not anchored by themselves: the digit is found in the middle of the string.
  EXPECT_EQ(Check(S("a1b"), Obj({{"pattern", S("%d")}})), "ok");
  // An unclosed set is reported as a plain mismatch and does not end the call, while the unclosed
  // capture below passes.
  EXPECT_EQ(Check(S(""), Obj({{"pattern", S("[a")}})), "$: must match pattern '[a'\n");
  EXPECT_EQ(Check(S("xyz"), Obj({{"pattern", S("(")}})), "ok");
  // Seven starred items can divide 200 letters in a huge number of ways and no b ever follows, yet
  // the outcome must be an ordinary mismatch, not an error.
  EXPECT_EQ(Check(S(std::string(200, 'a')), Obj({{"pattern", S("a*a*a*a*a*a*a*b")}})),
            "$: must match pattern 'a*a*a*a*a*a*a*b'\n");
  // The run's own limits end the call.
  class FatalMeter : public Meter {
   public:
    // Fails whatever the amount, with the text TestData::Fatal looks for, so the error is returned
    // and not turned into a mismatch.
    base::Status Charge(int64_t) override { return base::Fail("fatal"); }
  } fatal;
  EXPECT_EQ(Check(S("abc"), Obj({{"pattern", S("%d")}}), nullptr), "$: must match pattern '%d'\n");
  EXPECT_EQ(Check(S("abc"), Obj({{"pattern", S("%d")}}), &fatal), "fatal");
}

TEST(ValidateTest, ArraysAndObjects) {
  EXPECT_EQ(Check(T({I(1), F(1.0)}), Obj({{"uniqueItems", B(true)}})), "ok");
  // The first occurrence is not reported, but every repeat is: items 2 and 3.
  EXPECT_EQ(Check(T({S("a"), S("a"), S("a")}), Obj({{"uniqueItems", B(true)}})),
            "$[2]: duplicates an earlier item\n$[3]: duplicates an earlier item\n");
  EXPECT_EQ(Check(T({S("a"), I(2), S("c")}), Obj({{"items", Type("string")}})), "$[2]: expected string, got number\n");
  EXPECT_EQ(Check(T({I(1)}), Obj({{"minItems", I(2)}, {"maxItems", I(0)}})),
            "$: must have at least 2 items\n$: must have at most 0 items\n");

  const V person = Obj({{"name", S("ann")}, {"extra", I(1)}});
  // With false, the failure is reported at the object itself; with a schema, as below, at the path
  // of the extra property.
  EXPECT_EQ(Check(person, Obj({{"properties", Obj({{"name", Type("string")}})}, {"additionalProperties", B(false)}})),
            "$: has unexpected property 'extra'\n");
  EXPECT_EQ(Check(person, Obj({{"properties", Obj({{"name", Type("string")}})}, {"additionalProperties", Type("string")}})),
            "$.extra: expected string, got number\n");
  const V required = Obj({{"required", T({S("id")})}});
  // A property holding false is present; what counts is that it is not nil.
  EXPECT_EQ(Check(Obj({{"id", B(false)}}), required), "ok");
  EXPECT_EQ(Check(T({}), required), "$: is missing required property 'id'\n");
  // A non-empty array is not held to "required", unlike the empty table above.
  EXPECT_EQ(Check(T({I(1), I(2)}), required), "ok");

  // Keyword order with nested failures in place.
  EXPECT_EQ(Check(Obj({{"b", I(1)}}), Obj({{"type", S("object")},
                                            {"required", T({S("a")})},
                                            {"properties", Obj({{"b", Type("string")}})}})),
            "$: is missing required property 'a'\n$.b: expected string, got number\n");
  // The failing path descends through orders, its second element, lines, its first element and
  // sku. The empty first order has no lines and adds no failure.
  const V order = Obj({{"lines", T({Obj({{"sku", I(1)}})})}});
  const V schema = Obj({{"items", Obj({{"properties", Obj({{"lines", Obj({{"items", Obj({{"properties",
                                                                                          Obj({{"sku", Type("string")}})}})}})}})}})}});
  EXPECT_EQ(Check(Obj({{"orders", T({Obj({}), order})}}), Obj({{"properties", Obj({{"orders", schema}})}})),
            "$.orders[2].lines[1].sku: expected string, got number\n");
}

TEST(ValidateTest, Combinations) {
  EXPECT_EQ(Check(I(5), Obj({{"anyOf", T({})}})), "$: does not match any of the anyOf schemas\n");
  EXPECT_EQ(Check(I(5), Obj({{"anyOf", T({Type("string"), Type("number")})}})), "ok");
  // 5 is both a number and an integer, so two schemas match where one is wanted.
  EXPECT_EQ(Check(I(5), Obj({{"oneOf", T({Type("number"), Type("integer")})}})),
            "$: must match exactly one of the oneOf schemas (matched 2)\n");
  EXPECT_EQ(Check(I(5), Obj({{"oneOf", T({})}})), "$: must match exactly one of the oneOf schemas (matched 0)\n");
  EXPECT_EQ(Check(S("x"), Obj({{"not", Type("string")}})), "$: must not match the 'not' schema\n");
  EXPECT_EQ(Check(I(5), Obj({{"not", Type("string")}})), "ok");
  // Failures of the inner schemas are passed on in order, and the second schema still runs after
  // the first has failed.
  EXPECT_EQ(Check(I(5), Obj({{"allOf", T({Type("string"), Obj({{"minimum", I(9)}})})}})),
            "$: expected string, got number\n$: must be \xe2\x89\xa5 9.0\n");
}

TEST(ValidateTest, SchemaErrorsAndDepth) {
  const std::string invalid = "invalidArgument: validation schema is invalid or too deeply nested";
  EXPECT_EQ(Check(I(1), S("x")), invalid);
  EXPECT_EQ(Check(Obj({{"a", I(1)}}), Obj({{"properties", Obj({{"a", S("string")}})}})), invalid);
  // A bad nested schema is an error once a value reaches it; here "a" is absent, so it goes
  // unnoticed.
  EXPECT_EQ(Check(T({}), Obj({{"properties", Obj({{"a", S("string")}})}})), "ok");  // not reached

  // Wraps value and schema together, so the integer check sits exactly that many levels below the
  // root. The limit falls between 100, which passes, and 101, which is an error.
  auto nest = [](int levels) {
    V schema = Type("integer");
    V value = I(1);
    for (int i = 0; i < levels; ++i) {
      schema = Obj({{"items", schema}});
      value = T({value});
    }
    return std::pair{value, schema};
  };
  const auto [v100, s100] = nest(100);
  EXPECT_EQ(Check(v100, s100), "ok");
  const auto [v101, s101] = nest(101);
  EXPECT_EQ(Check(v101, s101), invalid);
}

TEST(ValidateTest, Charges) {
  CountingMeter meter;
  // Two validate calls, one list element read; the longest path; one
  // failure reserved.
  EXPECT_EQ(Check(T({S("a")}), Obj({{"items", Type("number")}}), &meter), "$[1]: expected number, got string\n");
  EXPECT_EQ(meter.charged, 2 + 1);
  const std::string failure_path = "$[1]";
  const std::string failure_message = "expected number, got string";
  // "$[1]" has 4 bytes and the message 27: 32 + 4 for the path and 4 + 27 + 32 for the failure
  // make 99.
  EXPECT_EQ(meter.reserved, 32 + static_cast<int64_t>(failure_path.size()) +
                                static_cast<int64_t>(failure_path.size() + failure_message.size() + 32));
}

}  // namespace
}  // namespace lua::lib
