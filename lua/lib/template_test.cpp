/*
 * Runs templates through parsing and rendering over a small in-memory value model, and compares
 * the result with the expected text. TestData plays the binding's part for the renderer: it
 * answers lookups, truth tests and partials from plain C++ containers. The Render helper joins
 * both stages and turns an error into text as well, so a test can check success and failure with
 * the same string comparison. Counting meters passed to it see the charges of both stages.
 */
#include "lua/lib/template.h"

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "lua/lib/grapheme.h"
#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

using testing::CountingMeter;
using testing::Describe;

// A small stand-in for script values: nil, booleans, integers, strings and
// tables with an array part and named keys.
struct Table;
// The monostate alternative comes first, so a value-initialised V is nil. Tables sit behind a
// shared_ptr, which permits the recursive type and means that copies of a V share one table.
struct V {
  std::variant<std::monostate, bool, int64_t, std::string, std::shared_ptr<Table>> v;
};
struct Table {
  std::vector<V> items;
  std::map<std::string, V> fields;
};

V Nil() { return {}; }
V B(bool b) { return {b}; }
V I(int64_t i) { return {i}; }
V S(std::string s) { return {std::move(s)}; }
V T(std::vector<V> items, std::map<std::string, V> fields = {}) {
  return {std::make_shared<Table>(Table{std::move(items), std::move(fields)})};
}

// Implements the operations that TemplateRenderer expects of its Data parameter, so it has to
// change together with that list.
class TestData {
 public:
  using Value = V;
  explicit TestData(std::map<std::string, V> partials = {}, bool have_partials = true)
      : partials_(std::move(partials)), have_partials_(have_partials) {}

  base::Result<std::optional<V>> Lookup(const V& v, std::string_view key) {
    const auto* t = std::get_if<std::shared_ptr<Table>>(&v.v);
    if (t == nullptr) return std::optional<V>();
    auto it = (*t)->fields.find(std::string(key));
    // A stored nil reads as absent, so Resolve goes on to the outer contexts just as for a missing
    // key.
    if (it == (*t)->fields.end() || std::holds_alternative<std::monostate>(it->second.v)) return std::optional<V>();
    return std::optional<V>(it->second);
  }
  bool IsTable(const V& v) { return std::holds_alternative<std::shared_ptr<Table>>(v.v); }
  bool Truthy(const V& v) {
    if (std::holds_alternative<std::monostate>(v.v)) return false;
    if (const bool* b = std::get_if<bool>(&v.v)) return *b;
    // Zero, the empty string and tables all count as true; only nil and false do not.
    return true;
  }
  base::Result<std::string> Scalar(const V& v) {
    if (const bool* b = std::get_if<bool>(&v.v)) return std::string(*b ? "true" : "false");
    if (const int64_t* i = std::get_if<int64_t>(&v.v)) return std::to_string(*i);
    if (const std::string* s = std::get_if<std::string>(&v.v)) return *s;
    // Nil and tables have no scalar text and print as nothing.
    return std::string();
  }
  base::Result<int64_t> EntryCount(const V& v) {
    const auto& t = std::get<std::shared_ptr<Table>>(v.v);
    // Both parts count, so a table with named fields alone is not empty, although its Length is 0.
    return static_cast<int64_t>(t->items.size() + t->fields.size());
  }
  int64_t Length(const V& v) { return static_cast<int64_t>(std::get<std::shared_ptr<Table>>(v.v)->items.size()); }
  // i is one-based and unchecked; the renderer asks only for 1 to Length.
  base::Result<V> At(const V& v, int64_t i) { return std::get<std::shared_ptr<Table>>(v.v)->items[i - 1]; }
  V Nil() { return {}; }
  base::Result<std::optional<std::string>> Partial(std::string_view name) {
    ++partial_lookups;
    if (!have_partials_) return std::optional<std::string>();
    auto it = partials_.find(std::string(name));
    if (it == partials_.end()) return std::optional<std::string>();
    // An entry that is not a string, such as the number 5, is treated like a missing partial.
    const std::string* s = std::get_if<std::string>(&it->second.v);
    return s ? std::optional<std::string>(*s) : std::nullopt;
  }
  int partial_lookups = 0;

 private:
  std::map<std::string, V> partials_;
  bool have_partials_;
};

// Returns the output, or the described error of whichever stage failed. The data becomes the sole
// entry of the context stack at depth 0. One meter serves parsing and rendering, so its counts are
// the sum of both.
std::string Render(std::string_view text, V data, TestData tdata = TestData(), int64_t limit = 1 << 20,
                   Meter* meter = nullptr) {
  auto nodes = TemplateParse(text, meter);
  if (!nodes) return Describe(nodes.error());
  TemplateOutput out(limit, meter);
  TemplateRenderer<TestData> renderer(tdata, out);
  std::vector<V> stack = {std::move(data)};
  auto st = renderer.Render(*nodes, stack, 0);
  return st ? out.text() : Describe(st.error());
}

TEST(TemplateTest, Variables) {
  const V data = T({}, {{"name", S("<b>")}, {"q", S("\"\xcc\x81")}, {"n", I(3)}, {"t", T({I(1)})}});
  EXPECT_EQ(Render("Hello {{name}}!", data), "Hello &lt;b&gt;!");
  EXPECT_EQ(Render("Hello {{{name}}}!", data), "Hello <b>!");
  EXPECT_EQ(Render("Hello {{& name }}!", data), "Hello <b>!");
  EXPECT_EQ(Render("{{q}}", data), "&quot;\xcc\x81");  // a quote with a combining mark is still escaped
  EXPECT_EQ(Render("{{n}}{{t}}{{missing}}", data), "3");
  // Literal text is copied unescaped, and the blank triple tag resolves to nil.
  EXPECT_EQ(Render("&'{{{ }}}", data), "&'");
  EXPECT_EQ(Render("{{ }}{{! note }}{{=<% %>=}}x", data), "x");
  // The dot takes the innermost value whatever its type, while a named lookup skips contexts that
  // are not tables.
  EXPECT_EQ(Render("{{.}}|{{x}}", S("plain")), "plain|");
  EXPECT_EQ(Render("{{.}}", data), "");
  EXPECT_EQ(Render("{{name}}", Nil()), "");
  EXPECT_EQ(Render("'{{q}}'", T({}, {{"q", S("it's")}})), "'it&#39;s'");
}

TEST(TemplateTest, Sections) {
  const V items = T({I(1), I(2), I(3)});
  EXPECT_EQ(Render("{{#items}}{{.}},{{/items}}", T({}, {{"items", items}})), "1,2,3,");
  EXPECT_EQ(Render("{{#items}}{{.}},{{/items}}", T({}, {{"items", T({})}})), "");
  EXPECT_EQ(Render("{{^items}}none{{/items}}", T({}, {{"items", T({})}})), "none");
  EXPECT_EQ(Render("{{^items}}none{{/items}}", T({}, {{"items", items}})), "");
  // The user table has one field and no items, so the section renders once with the table itself
  // as context.
  EXPECT_EQ(Render("{{#user}}{{name}}{{/user}}", T({}, {{"user", T({}, {{"name", S("ann")}})}})), "ann");
  EXPECT_EQ(Render("{{#v}}yes{{/v}}{{^v}}no{{/v}}", T({}, {{"v", I(0)}})), "yes");
  EXPECT_EQ(Render("{{#v}}yes{{/v}}{{^v}}no{{/v}}", T({}, {{"v", S("")}})), "yes");
  EXPECT_EQ(Render("{{#v}}yes{{/v}}{{^v}}no{{/v}}", T({}, {{"v", B(false)}})), "no");
  EXPECT_EQ(Render("{{#v}}yes{{/v}}{{^v}}no{{/v}}", T({})), "no");
  // Names are trimmed after the sigil, so the padded opening tag matches the tight closing tag.
  EXPECT_EQ(Render("{{# list }}<{{.}}>{{/list}}", T({}, {{"list", T({S("a")})}})), "<a>");

  // Names fall back to outer contexts only for their first part.
  const V data = T({}, {{"title", S("outer")}, {"items", T({T({}, {{"x", I(1)}})})}, {"item", T({}, {})}});
  EXPECT_EQ(Render("{{#items}}{{title}}{{/items}}", data), "outer");
  // The item name is found in the root table, but title is then sought only inside that empty
  // table, not in the outer contexts.
  EXPECT_EQ(Render("{{#items}}[{{item.title}}]{{/items}}", data), "[]");
  EXPECT_EQ(Render("{{a.b.c}}", T({}, {{"a", T({}, {{"b", I(5)}})}})), "");
  EXPECT_EQ(Render("{{user..name}}={{user.name}}", T({}, {{"user", T({}, {{"name", S("n")}})}})), "n=n");
  // Two dots are not the single-dot name; they split into no parts and resolve to nil.
  EXPECT_EQ(Render("[{{..}}]", T({}, {{"x", I(1)}})), "[]");
}

TEST(TemplateTest, ParseErrors) {
  // In the second case the triple tag needs three closing braces, so two leave it unclosed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{{name", "unclosed template tag"},
      {"{{{name}}", "unclosed template tag"},
      {"{{#a}}x", "unclosed template section"},
      {"{{/a}}", "unexpected closing template section"},
      {"{{#a}}{{/b}}", "mismatched template section"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(Render(text, Nil()), "invalidArgument: " + message) << text;
  // Composed and decomposed section names match.
  EXPECT_EQ(Render("{{#\xc3\xa9}}x{{/e\xcc\x81}}", T({}, {{"\xc3\xa9", B(true)}})), "x");
}

TEST(TemplateTest, Partials) {
  TestData data({{"item", S("<{{.}}>")}, {"number", I(5)}, {"self", S("x{{> self}}")}});
  // The root table has items but no field l, so the section resolves to nil and the partial is not
  // rendered.
  EXPECT_EQ(Render("{{#l}}{{> item}}{{/l}}", T({S("a"), S("b")}, {}), data), "");
  EXPECT_EQ(Render("{{#l}}{{> item}}{{/l}}|{{> number}}{{> nothing}}", T({}, {{"l", T({S("a"), S("b")})}}), data),
            "<a><b>|");
  EXPECT_EQ(Render("{{> item}}", S("z"), TestData({}, false)), "");
  // Each level of a partial including itself is one deeper.
  EXPECT_EQ(Render("{{> self}}", Nil(), data), "invalidArgument: template nesting is too deep");
}

TEST(TemplateTest, NestingLimitAndOutputLimit) {
  // 101 levels (0 to 100) render; one more fails.
  std::string deep;
  // Each section adds one to the depth, so the text inside 100 of them renders at depth 100, the
  // last one allowed. The inner contexts are the value true, not a table, so each lookup of a
  // falls back to the root.
  for (int i = 0; i < 100; ++i) deep += "{{#a}}";
  deep += "x";
  for (int i = 0; i < 100; ++i) deep += "{{/a}}";
  EXPECT_EQ(Render(deep, T({}, {{"a", B(true)}})), "x");
  EXPECT_EQ(Render("{{#a}}" + deep + "{{/a}}", T({}, {{"a", B(true)}})), "invalidArgument: template nesting is too deep");

  // The escaped ampersand takes five bytes: 3 + 5 = 8 just fits a limit of 8 and fails with 7.
  EXPECT_EQ(Render("abc{{v}}", T({}, {{"v", S("&")}}), TestData(), 8), "abc&amp;");
  EXPECT_EQ(Render("abc{{v}}", T({}, {{"v", S("&")}}), TestData(), 7),
            "stringLimitExceeded: template result is too large");
}

TEST(TemplateTest, Charges) {
  CountingMeter meter;
  // Parse: two steps ("a{{v}}" and "b"); render: three nodes and two
  // escaped clusters.
  EXPECT_EQ(Render("a{{v}}b", T({}, {{"v", S("xy")}}), TestData(), 1 << 20, &meter), "axyb");
  EXPECT_EQ(meter.charged, 2 + 3 + 2);
  CountingMeter sections;
  // The root is nil, so the outer section renders nothing; both reservations come from parsing,
  // one for each opening tag.
  EXPECT_EQ(Render("{{#a}}{{^b}}{{/b}}{{/a}}", Nil(), TestData(), 1 << 20, &sections), "");
  EXPECT_EQ(sections.reserved, 2 * 64);
}

TEST(TemplateTest, TrimAndNameParts) {
  EXPECT_EQ(StringTrim("  a b \t\n"), "a b");
  EXPECT_EQ(StringTrim("a \r"), "a");
  EXPECT_EQ(StringTrim("a\r\n"), "a");
  // The two flags select trimming at the start and at the end.
  EXPECT_EQ(StringTrim(" x ", true, false), "x ");
  EXPECT_EQ(StringTrim(" x ", false, true), " x");
  EXPECT_EQ(StringTrim("   "), "");
  EXPECT_EQ(StringTrim(" \xcc\x81 "), " \xcc\x81");  // a space with a combining mark is text
  std::vector<std::string_view> want = {"a", "b"};
  EXPECT_EQ(TemplateNameParts("a..b"), want);
  // Leading and trailing dots give empty parts, which are dropped.
  EXPECT_EQ(TemplateNameParts(".a."), std::vector<std::string_view>{"a"});
  EXPECT_TRUE(TemplateNameParts("..").empty());
}

}  // namespace
}  // namespace lua::lib
