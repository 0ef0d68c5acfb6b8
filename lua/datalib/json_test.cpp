// What json.decode and json.encode cost a run: instruction units, modeled
// memory and the point where a budget or the string limit stops them. The
// figures are pinned so a faster reader or writer cannot drift from them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lua/core/test_support.h"
#include "lua/datalib/datalib.h"
#include "lua/embed/environment.h"

namespace lua {
namespace {

using testing::RunIn;
using testing::Show;

std::shared_ptr<const Environment> JsonEnvironment() {
  static const auto env = *NewEnvironment(JSONLibrary());
  return env;
}

struct Spent {
  std::string shown; // the results, or "kind: message"
  uint64_t instructions = 0;
  int64_t memory = 0;
};

// Runs a script with the text as the global doc.
Spent Measure(std::string_view script, std::string_view doc, Limits limits) {
  Execution ex(JsonEnvironment());
  EXPECT_TRUE(ex.Start(base::Context::Background(), limits));
  ex.SetGlobal("doc", *ex.String(doc));
  Spent s;
  s.shown = Show(RunIn(ex, script));
  s.instructions = limits.Instructions - ex.Remaining();
  s.memory = ex.Memory();
  return s;
}

Limits Budget(uint64_t instructions, int64_t string_bytes = 0) {
  return Limits{.Instructions = instructions, .StringBytes = string_bytes};
}

// Records, escapes of every kind, non-ASCII text, repeated and null
// members, numbers at the edges of the integer range.
const std::string kDocument = R"([
  {"id": 1, "name": "item-1", "price": 1.25, "tags": ["a", "b"], "active": true},
  {"id": 2, "name": "item-2", "price": 2.25, "tags": [], "active": false, "note": null},
  {"id": 3, "name": "a long name that is longer than sixteen bytes", "price": -0.5e-3, "tags": ["a"]},
  "caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t \u001f \u0000 done",
  "café – ünïcödé text stays as it is",
  [9223372036854775807, -9223372036854775808, 9223372036854775808, -0, 007, 1e-400, 1.5E+3],
  {"dup": 1, "dup": 2, "gone": 1, "gone": null, "": {}, "nested": [[[]], {"x": [null]}]}
])";

struct CostCase {
  const char *name;
  const char *script;
  std::string doc;
  const char *shown;
  uint64_t instructions;
  int64_t memory;
};

void ExpectCosts(const std::vector<CostCase> &cases) {
  for (const CostCase &c : cases) {
    const Spent s = Measure(c.script, c.doc, Budget(10'000'000));
    EXPECT_EQ(s.shown, c.shown) << c.name;
    EXPECT_EQ(s.instructions, c.instructions) << c.name;
    EXPECT_EQ(s.memory, c.memory) << c.name;
    // One unit less stops the run on its budget, whatever it would have
    // failed with otherwise: every unit is paid before the step it pays for.
    const Spent short_by_one =
        Measure(c.script, c.doc, Budget(c.instructions - 1));
    EXPECT_EQ(short_by_one.shown,
              "instructionLimitExceeded: instruction budget exhausted")
        << c.name;
  }
}

TEST(JsonCosts, Decode) {
  ExpectCosts({
      {"document", "return #json.decode(doc)", kDocument, "7", 406, 3277},
      // A null member removes the member named before it.
      {"members", "local t = json.decode(doc)[7] return t.dup, t.gone, #t.nested[2].x", kDocument, "2, nil, 0", 430, 3325},
      {"explicit null", "return #json.decode(doc, {explicit_null = true})",
       kDocument, "7", 413, 3658},
      {"long strings", "return #json.decode(doc)[1]",
       "[\"" + std::string(1000, 'x') + "\\n" + std::string(1000, 'y') +
           "\", \"" + std::string(40, 'z') + "\"]",
       "2001", 2328, 4540},
      {"control character", "return json.decode(doc)", "[\"abc\", \"de\x01\"]",
       "invalidArgument: invalid JSON at byte 12", 28, 418},
      {"bad escape", "return json.decode(doc)", "[\"abc\", \"de\\q\"]",
       "invalidArgument: invalid JSON at byte 13", 28, 419},
      {"lone surrogate", "return json.decode(doc)", "[\"ab\\ud83d\\u0041\"]",
       "invalidArgument: invalid JSON at byte 13", 22, 387},
      {"unterminated", "return json.decode(doc)", "{\"a\": 1, \"b\": \"no end",
       "invalidArgument: invalid JSON at byte 22", 31, 424},
      {"trailing comma", "return json.decode(doc)", "[1, 2, 3, ]",
       "invalidArgument: invalid JSON at byte 11", 27, 476},
      {"number too large", "return json.decode(doc)", "[\"x\", 1e400]",
       "invalidArgument: invalid JSON at byte 12", 23, 414},
      {"trailing text", "return json.decode(doc)", "{\"k\": \"v\"} x",
       "invalidArgument: invalid JSON at byte 12", 23, 415},
  });
}

TEST(JsonCosts, Encode) {
  ExpectCosts({
      {"compact", "return #json.encode(json.decode(doc))", kDocument, "445",
       724, 3738},
      {"sorted and indented",
       "return #json.encode(json.decode(doc, {explicit_null = true}), "
       "{sort_keys = true, indent = 2})",
       kDocument, "762", 943, 4595},
      {"numeric keys",
       "return json.encode({[1] = 'a', [3] = 'c', [2.5] = 'd', x = 'e'}, "
       "{sort_keys = true})",
       "", R"("{\"1\":\"a\",\"2.5\":\"d\",\"3\":\"c\",\"x\":\"e\"}")", 91, 664},
      {"nested number keys",
       "return json.encode({[1] = {[2] = {[3] = {x = 1}}, [4] = 'd'}, [5] = 'e', y = {[7] = true}}, {sort_keys = true})",
       "", R"("{\"1\":{\"2\":{\"3\":{\"x\":1}},\"4\":\"d\"},\"5\":\"e\",\"y\":{\"7\":true}}")", 134, 1068},
      {"function inside", "return json.encode({1, 'abc', {f = json.null}})", "",
       "invalidArgument: JSON cannot encode functions", 56, 581},
      // Every key of an object is checked before any member is written.
      {"bad key after a bad value",
       "return json.encode({{f = json.null, [true] = 1}})", "",
       "invalidArgument: JSON object keys must be strings or numbers", 41, 546},
      // The sequence part is keyed by its indices however they were written.
      {"keys written as floats",
       "return json.encode({[1.0] = 'a', [2] = 'b', [4.0] = 'd', x = {[3.0] = 'c'}})", "",
       R"("{\"1\":\"a\",\"2\":\"b\",\"4.0\":\"d\",\"x\":{\"3.0\":\"c\"}}")", 72, 641},
  });
}

// The output stops at the run's string limit: the charges up to the piece
// that would pass it are paid, nothing after it. Every limit from the
// longest string the script makes to the output's length less one is tried.
TEST(JsonCosts, EncodeStopsAtTheStringLimit) {
  const std::string make =
      "local t = json.decode(doc) t[1] = t[1] .. t[1] .. t[1] ";
  const std::string encode = "json.encode(t, {indent = 10})";
  const std::string doc =
      "[\"" + std::string(100, 'x') + "\", {\"key\": \"caf\\u00e9\"}, 12345]";
  const Spent whole =
      Measure(make + "return #" + encode, doc, Budget(10'000'000, 4096));
  ASSERT_EQ(whole.shown, "393");
  std::string spent;
  for (int64_t limit = 300; limit < 393; ++limit) {
    const Spent s =
        Measure(make + "return " + encode, doc, Budget(10'000'000, limit));
    EXPECT_EQ(s.shown, "stringLimitExceeded: JSON result is too large")
        << limit;
    spent += std::to_string(s.instructions) + " ";
  }
  EXPECT_EQ(
      spent,
      "551 552 553 554 555 556 557 558 559 560 561 562 563 563 563 563 563 563 "
      "563 563 563 563 563 563 563 563 566 566 566 566 566 566 566 566 566 566 "
      "566 566 566 566 566 566 566 566 566 566 566 566 566 567 568 569 569 569 "
      "569 570 571 572 573 574 574 574 574 574 574 574 574 574 574 574 574 574 "
      "574 574 574 574 574 574 574 574 574 574 574 574 574 574 575 575 575 575 "
      "575 575 575 ");
}

} // namespace
} // namespace lua
