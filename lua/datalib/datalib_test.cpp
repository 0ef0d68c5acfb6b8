/*
 * Runs short scripts against environments built from the data libraries and compares the printed
 * results, or the printed failure, with expected text. Most tests are tables: a row goes through
 * RunText into one shared environment that has neither a clock nor an entropy source, and Show
 * turns the outcome into a single string. Tests that need time.now or the uuid generators build
 * their own environment through DataEnvironment with fixed or failing sources. A few tests skip
 * the script and inspect the binding lists themselves, for the order of names, the declared types
 * and the errors of faulty options. Limits are passed per run, so a test can shrink one budget
 * without touching the shared environment.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lua/core/script_error.h"
#include "lua/core/test_support.h"
#include "lua/datalib/datalib.h"
#include "lua/datalib/support.h"
#include "lua/embed/descriptor.h"
#include "lua/embed/environment.h"

namespace lua {
namespace {

using testing::RunScript;
using testing::Show;

// The source list is taken by value, so moving its elements out cannot disturb a caller's vector.
// Bindings are added at the end in their given order.
void AppendAll(std::vector<Binding>& to, std::vector<Binding> from) {
  for (Binding& b : from) to.push_back(std::move(b));
}

// A construction error is recorded as a non-fatal failure and an empty environment is returned, so
// callers can go on using the pointer without a null check. The scripts run afterwards then fail
// too, so the failure with the construction text is the one to read.
std::shared_ptr<const Environment> Build(const std::vector<Binding>& bindings) {
  auto env = NewEnvironment(bindings);
  if (!env) {
    ADD_FAILURE() << env.error().Text();
    return std::make_shared<Environment>();
  }
  return *env;
}

// Every data library, with the sources the caller gives time and uuid.
std::shared_ptr<const Environment> DataEnvironment(std::vector<ClockSource> clocks = {},
                                                   std::vector<UUIDOptions> uuid = {}) {
  // Bindings of all libraries are gathered in one list first, because NewEnvironment takes the
  // whole set at once.
  std::vector<Binding> all;
  // The braced list only compiles while its factories share one signature. TimeLibrary and
  // UUIDLibrary take arguments, so they are appended separately below.
  for (auto lib : {JSONLibrary, Base64Library, HexLibrary, HashLibrary, URLLibrary, CSVLibrary, DecimalLibrary,
                   TemplateLibrary, ValidateLibrary}) {
    AppendAll(all, lib());
  }
  AppendAll(all, TimeLibrary(std::move(clocks)));
  AppendAll(all, UUIDLibrary(std::move(uuid)));
  return Build(all);
}

// The order of the bindings is kept, so a comparison with an expected list checks the order in
// which a library declares its names as well as their presence.
std::vector<std::string> Names(const std::vector<Binding>& bindings) {
  std::vector<std::string> out;
  for (const Binding& b : bindings) out.push_back(b.name);
  return out;
}

// Makes an error that carries a script kind. Such an error reaches the script with its own kind
// and message, while a plain base::Error shows up there only as "hostError: host function failed";
// the source error tests rely on this difference.
base::Error ScriptFailure(std::string_view kind, std::string message) {
  ScriptError se;
  se.Kind = std::string(kind);
  se.Message = std::move(message);
  return se.ToError();
}

// A constructor's answer to options it cannot use: one nameless binding
// whose error the environment reports.
void ExpectFaulty(const std::vector<Binding>& list, const std::string& error) {
  // The size is asserted before list[0] is read. A failed ASSERT returns from this helper only, so
  // the calling test carries on with its next statement.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "");
  ASSERT_TRUE(list[0].err);
  EXPECT_EQ(list[0].err->Text(), error);
  // The same list must also be refused when an environment is built from it. The empty name is
  // what puts the empty quotes into the expected prefix.
  auto env = NewEnvironment(list);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().Text(), "binding \"\": " + error);
}

// The instant is captured by value, so the returned clock does not depend on the caller's
// variable. It ignores the context and gives the same number on each read, which keeps time and v7
// results exact.
ClockSource FixedClock(int64_t millis) {
  return [millis](const base::Context&) -> base::Result<int64_t> { return millis; };
}

// One row of a script table. Both members point at text the row does not own, which is fine for
// the string literals used here. Several results are separated by a comma and a space, and strings
// appear quoted and escaped, so the string a is wanted as "a" with its quotes.
struct Case {
  const char* script;
  const char* want;  // the results as Show prints them, or "kind: message"
};

std::string RunText(std::string_view script, Limits limits = testing::DefaultLimits()) {
  static const auto env = DataEnvironment();
  return Show(RunScript(script, limits, env));
}

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the script is
// printed to show which row failed.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(RunText(c.script), c.want) << c.script;
}

TEST(JsonLibrary, NamedTypesComeFirst) {
  // The three named types stand ahead of the functions, and the loop below depends on that by
  // reading positions 0 to 2.
  const std::vector<std::string> want = {"JSONNull",    "JSONArray",   "JSONObject", "json.encode", "json.decode",
                                         "json.null",   "json.isnull", "json.array", "json.object"};
  const auto bindings = JSONLibrary();
  EXPECT_EQ(Names(bindings), want);
  for (size_t i = 0; i < 3; ++i) {
    // Asserted first because the next line dereferences the definition. Each of the three types is
    // declared as a record without fields.
    ASSERT_TRUE(bindings[i].typeDefinition) << want[i];
    EXPECT_EQ(bindings[i].typeDefinition->Canonical(), types::Record({})->Canonical()) << want[i];
  }
}

TEST(JsonLibrary, Encode) {
  // An empty table encodes as an array unless it is tagged by json.object. Indentation is capped
  // at 10 spaces a level: indent = 50 puts the first level at 10 and the second at 20. A negative,
  // float or text indent is ignored and the output stays compact, just as sort_keys = 1 is ignored
  // because it is not a boolean. Sorted keys go by byte, so B comes before a. A table with a hole,
  // such as keys 1 and 3, becomes an object with text keys.
  RunCases({
      {"return json.encode({})", R"("[]")"},
      {"return json.encode(json.object())", R"("{}")"},
      {"return json.encode(json.array())", R"("[]")"},
      {"return json.encode({1, 2.5, 'x', true, json.null()})", R"("[1,2.5,\"x\",true,null]")"},
      {"return json.encode(nil)", R"("null")"},
      {"return json.encode({a = 1}, {indent = 2})", R"("{\n  \"a\": 1\n}")"},
      {"return json.encode({a = {}}, {indent = 2})", R"("{\n  \"a\": []\n}")"},
      {"return json.encode({1, {2}}, {indent = 50})",
       R"("[\n          1,\n          [\n                    2\n          ]\n]")"},
      {"return json.encode({1}, {indent = -3}), json.encode({1}, {indent = 2.0}), json.encode({1}, {indent = '2'})",
       R"("[1]", "[1]", "[1]")"},
      {"return json.encode({b = 1, a = 2, B = 3}, {sort_keys = true})", R"("{\"B\":3,\"a\":2,\"b\":1}")"},
      {"return json.encode({b = 1, a = 2}, {sort_keys = 1})", R"("{\"b\":1,\"a\":2}")"},
      {"return json.encode({[1] = 'a', [3] = 'c'})", R"("{\"1\":\"a\",\"3\":\"c\"}")"},
      {"return json.encode({[1.5] = 'x'})", R"("{\"1.5\":\"x\"}")"},
      {"local s = {1} return json.encode({a = s, b = s}, {sort_keys = true})", R"("{\"a\":[1],\"b\":[1]}")"},
      {"return json.encode(json.object({1, 2}))", R"("{\"1\":1,\"2\":2}")"},
      {"return json.encode('\"\\\\\\n\\1')", R"("\"\\\"\\\\\\n\\u0001\"")"},
      {"return json.encode(1e20), json.encode(0.0001), json.encode(3.0)", R"("1e+20", "0.0001", "3.0")"},
  });
}

// The nesting limit is 200 tables. Wrapping an empty table 199 times gives 200 levels and 400
// brackets, which passes; one more wrap fails with the same message as a cycle.
TEST(JsonLibrary, EncodeFailures) {
  // Two layers of refusal show here. A wrong kind of argument or a missing one is refused with a
  // message about the host contract or argument, as for json.array(5), while a table of the wrong
  // shape gets the library's own message. A table tagged as an array is checked again on encoding,
  // so adding a text key later makes it fail.
  RunCases({
      {"local t = {} t.self = t return json.encode(t)", "invalidArgument: JSON table is cyclic or too deeply nested"},
      {"local t = {} for i = 1, 200 do t = {t} end return json.encode(t)",
       "invalidArgument: JSON table is cyclic or too deeply nested"},
      {"local t = {} for i = 1, 199 do t = {t} end return #json.encode(t)", "400"},
      {"return json.encode({print = function() end})", "invalidArgument: JSON cannot encode functions"},
      {"return json.encode(0/0)", "invalidArgument: JSON cannot encode non-finite numbers"},
      {"return json.encode({[true] = 1})", "invalidArgument: JSON object keys must be strings or numbers"},
      {"local a = json.array() a.x = 1 return json.encode(a)", "invalidArgument: JSON arrays must remain dense"},
      {"return json.array({1, 2, x = 3})", "invalidArgument: json.array requires a dense sequence"},
      {"return json.array(5)", "invalidArgument: argument 1 violates host contract"},
      {"return json.decode()", "invalidArgument: missing required host argument"},
  });
  // A failed member does not leave its table marked as open.
  EXPECT_EQ(RunText("local s = {} local ok = pcall(json.encode, {s, 0/0}) return ok, json.encode({s, s})"),
            R"(false, "[[],[]]")");
}

TEST(JsonLibrary, Decode) {
  // Error positions count bytes from 1: in "[1,2] x" the stray x is byte 7, and empty input fails
  // at byte 1. An integer beyond 64 bits, such as 9223372036854775808, becomes a float. Without
  // explicit_null a null leaves its key or index unset, so {"a": null} decodes to a table with no
  // entries and [null] encodes again as []. With it, nulls and empty objects survive re-encoding.
  // The 201st opening bracket is the first refused, matching the limit on encoding.
  RunCases({
      {"return json.decode(' true ')", "true"},
      {"return json.decode('[1,2] x')", "invalidArgument: invalid JSON at byte 7"},
      {"return json.decode('')", "invalidArgument: invalid JSON at byte 1"},
      {"return json.decode('{\"a\": [1, 2.5, \"s\", false]}').a[3]", R"("s")"},
      {"local t = json.decode('[1, 2.0, 9223372036854775808]') return t[1], t[2], t[3]",
       "1, 2.0, 9.2233720368548e+18"},
      {"local n = 0 for _ in pairs(json.decode('{\"a\": null}')) do n = n + 1 end return n", "0"},
      {"local t = json.decode('[1, null, 3]') return t[1], t[2], t[3]", "1, nil, 3"},
      {"local t = json.decode('{\"a\": null}', {explicit_null = true}) return json.isnull(t.a)", "true"},
      {"return json.encode(json.decode('{\"a\":{},\"b\":[null]}', {explicit_null = true}), {sort_keys = true})",
       R"("{\"a\":{},\"b\":[null]}")"},
      {"return json.encode(json.decode('{\"a\":{},\"b\":[null]}'))", R"("{\"a\":[],\"b\":[]}")"},
      {"local function nest(n) local s = '' for i = 1, n do s = '[' .. s .. ']' end return s end "
       "return json.decode(nest(201))",
       "invalidArgument: invalid JSON at byte 201"},
      {"local function nest(n) local s = '' for i = 1, n do s = '[' .. s .. ']' end return s end "
       "return #json.encode(json.decode(nest(200)))",
       "400"},
  });
}

TEST(JsonLibrary, RoundTrips) {
  // Canonical texts (sorted keys, compact) come back unchanged through
  // decode and encode with explicit nulls.
  const char* texts[] = {
      R"({"a":[1,2.5,-3,1e+20,"x\"y\\z\n"],"b":{},"c":[],"d":null,"e":[null,true,false]})",
      R"([[[[]]],{"k":{"k":{"k":"\u0001é"}}}])",
      R"({"1":"one","2":"two","x":-9223372036854775808})",
      R"("plain")",
  };
  // The texts must already be in the encoder's own form, with sorted keys, no spaces and its
  // spelling of numbers such as 1e+20, because the comparison is on exact text.
  for (const char* text : texts) {
    // The JSON is placed in a long string, where backslashes and quotes reach the decoder
    // unchanged. The level with two equals signs matters: a plain long bracket would end at the
    // first "]]", which nested arrays contain.
    const std::string script = "local t = [==[" + std::string(text) +
                               "]==] return json.encode(json.decode(t, {explicit_null = true}), {sort_keys = true}) == t";
    EXPECT_EQ(RunText(script), "true") << text;
  }
}

TEST(JsonLibrary, NullAndTags) {
  // Each json.null() is a distinct value, so scripts have to test with json.isnull and not with
  // ==. A null is frozen against writes. Tagging is shallow: the member of json.array({inner}) is
  // still the same table as inner.
  RunCases({
      {"local a, b = json.null(), json.null() return a ~= b, json.isnull(a), json.isnull(b)", "true, true, true"},
      {"return json.isnull(nil), json.isnull({}), json.isnull(0)", "false, false, false"},
      {"local n = json.null() n.x = 1", "frozenMutation: table is frozen"},
      {"local src = {1, 2, x = 3} local o = json.object(src) return o[1], o[2], o.x, src.x", "1, 2, 3, 3"},
      {"local inner = {} local a = json.array({inner}) return a[1] == inner", "true"},
  });
}


TEST(EncodingLibraries, Base64AndHex) {
  // The bytes of '~~~' encode to fn5+ in the standard alphabet and to fn5- in the URL one, and
  // decoding accepts both without being told which. Padding may be left out and line ends may
  // trail, but a space inside, text after the padding or surplus padding is refused. A single
  // digit holds only 6 bits, too few for a byte, hence "truncated". Decoded bytes must form UTF-8:
  // /w== is the byte FF and fails, as does hex ff.
  RunCases({
      {"return base64.encode('hello'), base64.encode('~~~'), base64.encode('~~~', true)",
       R"("aGVsbG8=", "fn5+", "fn5-")"},
      {"return base64.decode('fn5+'), base64.decode('fn5-', false), base64.decode('aGVsbG8'), "
       "base64.decode('aGVsbG8=\\r\\n')",
       R"("~~~", "~~~", "hello", "hello")"},
      {"return base64.decode('aGV sbG8=')", "invalidArgument: invalid base64 input"},
      {"return base64.decode('aGVsbG8=x')", "invalidArgument: invalid base64 input"},
      {"return base64.decode('aGVsbG8==')", "invalidArgument: invalid base64 padding"},
      {"return base64.decode('a')", "invalidArgument: truncated base64 input"},
      {"return base64.decode('a===')", "invalidArgument: truncated base64 input"},
      {"return base64.decode('/w==')", "invalidArgument: base64 result is not valid UTF-8"},
      {"return base64.encode('x', 1)", "invalidArgument: argument 2 violates host contract"},
      {"return hex.encode('A'), hex.decode('4A'), hex.decode('4a')", R"("41", "J", "J")"},
      {"return hex.decode('4')", "invalidArgument: invalid hex text"},
      {"return hex.decode('zz')", "invalidArgument: invalid hex text"},
      {"return hex.decode('ff')", "invalidArgument: invalid hex text"},
      {"return hex.encode(1)", "invalidArgument: argument 1 violates host contract"},
  });
}

TEST(EncodingLibraries, OutputLimits) {
  // The inputs are shorter than the 64-byte limit, so only the output can exceed it. Base64 turns
  // 49 bytes into 17 groups of 4, which is 68. Hex doubles its input: 33 bytes give 66 and fail,
  // while 32 give exactly 64 and pass, so the limit itself is allowed.
  Limits small = testing::DefaultLimits();
  small.StringBytes = 64;
  EXPECT_EQ(RunText("return base64.encode('" + std::string(49, 'a') + "')", small),
            "stringLimitExceeded: base64 output is too large");
  EXPECT_EQ(RunText("return hex.encode('" + std::string(33, 'a') + "')", small),
            "stringLimitExceeded: hex output is too large");
  EXPECT_EQ(RunText("return #hex.encode('" + std::string(32, 'a') + "')", small), "64");
}

TEST(HashLibrary, KnownVectors) {
  // The 32-bit hashes come back as non-negative integers, so values above 2147483647 print without
  // a sign. The empty string is covered as well: FNV-1a then returns its starting value 2166136261
  // and CRC-32 returns 0. The SHA results are lowercase hex text.
  RunCases({
      {"return hash.crc32('123456789'), hash.crc32(''), hash.fnv1a(''), hash.fnv1a('a')",
       "3421780262, 0, 2166136261, 3826002220"},
      {"return hash.sha1('abc')", R"("a9993e364706816aba3e25717850c26c9cd0d89d")"},
      {"return hash.sha256('abc')", R"("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")"},
      {"return hash.sha256('')", R"("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")"},
      // RFC 4231 test case 2; then a key longer than the 64-byte block, which is hashed first.
      {"return hash.hmac_sha256('Jefe', 'what do ya want for nothing?')",
       R"("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")"},
      {"local k = '' for i = 1, 131 do k = k .. 'x' end "
       "return hash.hmac_sha256(k, 'Test Using Larger Than Block-Size Key - Hash Key First')",
       R"("f747c6f29234b0d0a4a67088d5fde6c626ee1942d07e19fb43916fee312b4520")"},
      {"return hash.hmac_sha256('k')", "invalidArgument: missing required host argument"},
  });
  // A long input is charged by the 64-byte block: the budget runs out on it.
  Limits tight = testing::DefaultLimits();
  // Fourteen doublings make 2^14 = 16384 bytes, which is 256 blocks and by itself more than the
  // 200 instructions allowed. The loop that builds the string is cheap by comparison, so the
  // budget is meant to end inside the hash call.
  tight.Instructions = 200;
  EXPECT_EQ(RunText("local s = 'x' for i = 1, 14 do s = s .. s end return #hash.sha256(s)", tight),
            "instructionLimitExceeded: instruction budget exhausted");
}

TEST(UrlLibrary, Components) {
  // Escapes are written per UTF-8 byte with uppercase digits, so é becomes %C3%A9, while decoding
  // takes either case. A plus sign is left alone by url.decode; only the query functions treat it
  // as a space. An incomplete escape and bytes that are not UTF-8 share one message.
  RunCases({
      {"return url.encode('a b+c/\u00e9'), url.encode('Az09-._~')", R"("a%20b%2Bc%2F%C3%A9", "Az09-._~")"},
      {"return url.decode('a+b%20c'), url.decode('%c3%A9')", R"("a+b c", "é")"},
      {"return url.decode('%zz')", "invalidArgument: invalid URL escape or UTF-8 text"},
      {"return url.decode('abc%')", "invalidArgument: invalid URL escape or UTF-8 text"},
      {"return url.decode('%FF')", "invalidArgument: invalid URL escape or UTF-8 text"},
  });
}

TEST(UrlLibrary, Queries) {
  // Encoding sorts by key, so the text does not depend on table order, and integer keys are
  // written as text. Decoding splits a pair at its first equals sign, so d=b=c gives "b=c". A
  // repeated key keeps its last value, a key without an equals sign gets empty text, an empty key
  // is kept, and empty pieces between ampersands are skipped.
  RunCases({
      {"return url.encode_query({b = 2, a = true, c = 1.5})", R"("a=true&b=2&c=1.5")"},
      {"return url.encode_query({'x', 'y'}), url.encode_query({}), url.encode_query({k = 3.0, e = ''})",
       R"("1=x&2=y", "", "e=&k=3.0")"},
      {"return url.encode_query({['e\u0301'] = 1, f = 2, d = 3})", R"("d=3&f=2&e%CC%81=1")"},  // é composed sorts after f
      {"return url.encode_query({a = {}})",
       "invalidArgument: URL query values must be scalar text, numbers or booleans"},
      {"return url.encode_query({[1.5] = 'x'})", "invalidArgument: URL query keys must be strings or integers"},
      {"local q = url.decode_query('a=1&a=2&b&c=&=x&d=b=c&a+b=c%20d&&') "
       "return q.a, q.b, q.c, q[''], q.d, q['a b']",
       R"("2", "", "", "x", "b=c", "c d")"},
      {"local n = 0 for _ in pairs(url.decode_query('&&')) do n = n + 1 end return n", "0"},
      {"return url.decode_query('a=%zz')", "invalidArgument: invalid URL escape or UTF-8 text"},
  });
  // The limit applies to the encoded text. The first query comes to 19 bytes. Three é are only 6
  // bytes of input, but each byte takes 3 characters, so the result needs 18.
  Limits small = testing::DefaultLimits();
  small.StringBytes = 16;
  EXPECT_EQ(RunText("return url.encode_query({aaaa = 'bbbb', cccc = 'dddd'})", small),
            "stringLimitExceeded: query result is too large");
  EXPECT_EQ(RunText("return url.encode('\u00e9\u00e9\u00e9')", small),
            "stringLimitExceeded: URL result is too large");
}

TEST(CsvLibrary, Parse) {
  // Each parse is shown as its rows, fields joined by "|" and rows by "/".
  const std::string show =
      "local function show(rows) local out = '' for i = 1, #rows do if i > 1 then out = out .. '/' end "
      "for j = 1, #rows[i] do if j > 1 then out = out .. '|' end out = out .. rows[i][j] end end "
      "return #rows .. ':' .. out end ";
  // CRLF, a lone CR and a lone LF each end a row, and a final line end adds no further row. Empty
  // input gives no rows, but a single newline gives one. A quoted field may hold the delimiter, a
  // line end and a doubled quote that stands for one. The delimiter is one character, not one
  // byte, so é works; a delimiter that is not a string falls back to the comma.
  const std::vector<Case> cases = {
      {"return show(csv.parse(''))", R"("0:")"},
      {"return show(csv.parse('\\n'))", R"("1:")"},
      {"return show(csv.parse('a,b\\r\\nc\\n'))", R"("2:a|b/c")"},
      {"return show(csv.parse('a\\rb\\nc'))", R"("3:a/b/c")"},
      {"return show(csv.parse('\"x,\\ny\"\"z\",w'))", "\"1:x,\\ny\\\"z|w\""},
      {"return show(csv.parse('a,b;c', {delimiter = ';'}))", R"("1:a,b|c")"},
      {"return show(csv.parse('a\u00e9b', {delimiter = '\u00e9'}))", R"("1:a|b")"},
      {"return show(csv.parse('a,b', {delimiter = 5}))", R"("1:a|b")"},
      {"return csv.parse('a', {delimiter = ''})", "invalidArgument: CSV delimiter must be one Unicode scalar"},
      {"return csv.parse('a', {delimiter = ';;'})", "invalidArgument: CSV delimiter must be one Unicode scalar"},
  };
  // RunCases cannot be used because the show helper has to precede each script. Only the short
  // script is printed on a mismatch.
  for (const Case& c : cases) EXPECT_EQ(RunText(show + c.script), c.want) << c.script;
}

TEST(CsvLibrary, Format) {
  // A field is quoted when it holds the delimiter in use, so 'a;b' needs quotes under ';'. Quotes
  // inside are doubled. Rows are joined by a newline with none after the last, and they need not
  // have equal lengths. A float keeps its fraction, so 3.0 does not turn into 3.
  RunCases({
      {"return csv.format({{1, 2.5, 3.0, true}})", R"("1,2.5,3.0,true")"},
      {"return csv.format({{'a,b', 'say \"hi\"'}, {'x'}})", R"("\"a,b\",\"say \"\"hi\"\"\"\nx")"},
      {"return csv.format({{'a;b', 'c'}}, {delimiter = ';'})", R"("\"a;b\";c")"},
      {"return csv.format({})", R"("")"},
      {"return csv.format({{{}}})", "typeMismatch: CSV fields must be scalar values"},
      {"return csv.format({{'a'}}, {delimiter = ''})", "invalidArgument: CSV delimiter must be one Unicode scalar"},
  });
  // Both fields fit the limit of 8, but joined by the comma they take 9 bytes.
  Limits small = testing::DefaultLimits();
  small.StringBytes = 8;
  EXPECT_EQ(RunText("return csv.format({{'abcd', 'efgh'}})", small), "stringLimitExceeded: CSV output is too large");
}

TEST(UuidLibrary, Recognition) {
  // The version is read from the first digit of the third group, so 12D3 gives 1. Parsing lowers
  // the letters and otherwise returns the text as it came, fullwidth characters included. Text
  // that is not a UUID is an ordinary answer, but an argument that is not a string is a failure.
  RunCases({
      {"local u = '123E4567-E89B-12D3-A456-4266141740AB' return uuid.is_valid(u), uuid.parse(u), uuid.version(u)",
       R"(true, "123e4567-e89b-12d3-a456-4266141740ab", 1)"},
      // Fullwidth digits and letters: the capitals are lowered, a fullwidth version digit reads as 0.
      {"local u = '\uff11\uff12\uff13\uff25\uff14\uff15\uff16\uff17-e89b-\uff11\uff12d3-a456-4266141740ab' "
       "return uuid.is_valid(u), uuid.parse(u), uuid.version(u)",
       "true, \"\uff11\uff12\uff13\uff45\uff14\uff15\uff16\uff17-e89b-\uff11\uff12d3-a456-4266141740ab\", 0"},
      {"return uuid.nil_uuid(), uuid.version(uuid.nil_uuid())", R"("00000000-0000-0000-0000-000000000000", 0)"},
      {"return uuid.v4, uuid.v7", "nil, nil"},
      {"return uuid.is_valid(5)", "invalidArgument: argument 1 violates host contract"},
      {"return uuid.is_valid()", "invalidArgument: missing required host argument"},
  });
  const char* refused[] = {
      "123e4567-e89b-12d3-a456-4266141740a",     // 35 characters
      "123e4567-e89b-12d3-a456-4266141740abc",   // 37
      "123e456-7e89b-12d3-a456-4266141740ab",    // a hyphen moved
      "123e4567-e89b-12d3-a456-4266141740ag",    // not a hex digit
      " 123e4567-e89b-12d3-a456-4266141740ab",   // surrounding space
      "{123e4567-e89b-12d3-a456-4266141740ab}",  // braces
      "123e4567e89b12d3a4564266141740ab",        // no hyphens
      "123e4567-e89b-12d3-a456-4266141740a\u0301b",  // a digit with a combining mark: 36 clusters
  };
  for (const char* text : refused) {
    // The three functions have to agree on what a UUID is: for the same refused text, parse and
    // version give nil and is_valid gives false, and none of them raises an error.
    EXPECT_EQ(RunText(std::string("local u = '") + text + "' return uuid.parse(u), uuid.is_valid(u), uuid.version(u)"),
              "nil, false, nil")
        << text;
  }
}

// Even reads return the first word and odd reads the second. A UUID takes two words, so one source
// can serve several UUIDs and each still starts at the first word. The counter is shared with the
// test, and copies of the source advance the same one.
EntropySource Words(uint64_t first, uint64_t second, std::shared_ptr<int> calls) {
  return [first, second, calls](const base::Context&) -> base::Result<uint64_t> {
    return (*calls)++ % 2 == 0 ? first : second;
  };
}

TEST(UuidLibrary, OptionsChooseTheGenerators) {
  auto calls = std::make_shared<int>(0);
  const EntropySource entropy = Words(1, 2, calls);
  const ClockSource clock = FixedClock(0);
  // More than one options value is refused even though each of these would be usable alone.
  ExpectFaulty(UUIDLibrary({{entropy, clock}, {entropy, clock}}), "UUIDLibrary accepts at most one options value");
  // An entropy source is what makes uuid.v4 available, and uuid.v7 needs a clock in addition.
  // Options with neither are accepted and add nothing.
  struct {
    std::vector<UUIDOptions> options;
    std::vector<std::string> generators;
  } cases[] = {
      {{}, {}},
      {{UUIDOptions{}}, {}},
      {{{nullptr, clock}}, {}},  // a clock alone gives nothing
      {{{entropy, nullptr}}, {"uuid.v4"}},
      {{{entropy, clock}}, {"uuid.v4", "uuid.v7"}},
  };
  for (const auto& c : cases) {
    // The four functions that need no source are present in each case and come first; the
    // generators follow, v4 before v7.
    std::vector<std::string> want = {"uuid.parse", "uuid.is_valid", "uuid.version", "uuid.nil_uuid"};
    want.insert(want.end(), c.generators.begin(), c.generators.end());
    EXPECT_EQ(Names(UUIDLibrary(c.options)), want);
  }
  EXPECT_EQ(*calls, 0);  // the sources are read only when a script calls a generator
}

TEST(UuidLibrary, GeneratorVectors) {
  auto calls = std::make_shared<int>(0);
  // With every random bit set, the bits the generators force stand out: the version digit reads 4
  // or 7, and the top two bits of byte 8 become 10, which turns f into b. Clock 0 clears the first
  // 48 bits of the v7. The surplus argument is ignored.
  auto ones = DataEnvironment({}, {{Words(~0ull, ~0ull, calls), FixedClock(0)}});
  EXPECT_EQ(Show(RunScript("return uuid.v4(), uuid.v7(), uuid.v4('surplus')", testing::DefaultLimits(), ones)),
            R"("ffffffff-ffff-4fff-bfff-ffffffffffff", "00000000-0000-7fff-bfff-ffffffffffff", )"
            R"("ffffffff-ffff-4fff-bfff-ffffffffffff")");
  // Three UUIDs at two words each. A generator that read more or fewer words would change this
  // count.
  EXPECT_EQ(*calls, 6);

  // The first word fills bytes 0-7 and the second 8-15, big-endian; the
  // clock's low 48 bits overwrite bytes 0-5 of a v7.
  struct {
    // Milliseconds handed to the clock. Only the low 48 bits appear: 0x7fff000000000001 loses its
    // top 16 bits and gives 00000000-0001, and -1 gives twelve f digits.
    int64_t clock;
    const char* want;
  } cases[] = {
      {0x018bcfe56800, R"("01234567-89ab-4def-bedc-ba9876543210", "018bcfe5-6800-7def-bedc-ba9876543210", 7, 4)"},
      {-1, R"("01234567-89ab-4def-bedc-ba9876543210", "ffffffff-ffff-7def-bedc-ba9876543210", 7, 4)"},
      {0x7fff000000000001, R"("01234567-89ab-4def-bedc-ba9876543210", "00000000-0001-7def-bedc-ba9876543210", 7, 4)"},
  };
  for (const auto& c : cases) {
    // Each case gets a new counter so that its first read returns the first word. In the result,
    // cdef becomes 4def or 7def through the version digit, and fedc becomes bedc through the two
    // variant bits.
    auto env = DataEnvironment(
        {}, {{Words(0x0123456789abcdefull, 0xfedcba9876543210ull, std::make_shared<int>(0)), FixedClock(c.clock)}});
    EXPECT_EQ(Show(RunScript("return uuid.v4(), uuid.v7(), uuid.version(uuid.v7()), uuid.version(uuid.v4())",
                             testing::DefaultLimits(), env)),
              c.want)
        << c.clock;
  }
}

TEST(UuidLibrary, GeneratorsRaiseTheSourceErrors) {
  // Makes a source whose read number failAt, counted from 0, returns the error; other reads return
  // 1. The failing read is counted too, so a case can tell whether the generator stopped at once
  // or went on reading.
  auto failing = [](int failAt, base::Error err, std::shared_ptr<int> calls) -> EntropySource {
    return [=](const base::Context&) -> base::Result<uint64_t> {
      if ((*calls)++ == failAt) return std::unexpected(err);
      return 1;
    };
  };
  // The two errors differ in what the script may see: the text of the plain one is replaced by a
  // general message, while the scripted one keeps its kind and text.
  const base::Error plain("entropy pool empty");
  const base::Error scripted = ScriptFailure(kind::Unsupported, "no entropy on this host");
  struct {
    int failAt;  // the entropy call that fails, -1 for none
    base::Error entropyError;
    bool clockFails;
    const char* script;
    const char* want;
    // Reads expected by the end of the script, including one that failed: 1 when the first word
    // fails, 2 when the second does.
    int entropyCalls;
  } cases[] = {
      {0, plain, false, "return uuid.v4()", "hostError: host function failed", 1},
      {1, plain, false, "return uuid.v4()", "hostError: host function failed", 2},
      {0, scripted, false, "return uuid.v7()", "unsupported: no entropy on this host", 1},
      {1, scripted, false, "return pcall(uuid.v4)", R"(false, "no entropy on this host")", 2},
      // The clock is read first, so a failing clock reads no entropy.
      {-1, plain, true, "return uuid.v7()", "unsupported: clock stopped", 0},
      {-1, plain, true, "return uuid.v4()", R"("00000000-0000-4001-8000-000000000001")", 2},
  };
  for (const auto& c : cases) {
    auto calls = std::make_shared<int>(0);
    ClockSource clock = FixedClock(0);
    // The clock is replaced in just these cases. The v4 row with a stopped clock still succeeds,
    // which shows that uuid.v4 does not read the clock; its two words of 1 give the trailing 4001
    // and 0001.
    if (c.clockFails) {
      clock = [](const base::Context&) -> base::Result<int64_t> {
        return std::unexpected(ScriptFailure(kind::Unsupported, "clock stopped"));
      };
    }
    auto env = DataEnvironment({}, {{failing(c.failAt, c.entropyError, calls), clock}});
    EXPECT_EQ(Show(RunScript(c.script, testing::DefaultLimits(), env)), c.want) << c.script;
    EXPECT_EQ(*calls, c.entropyCalls) << c.script;
  }
}

TEST(DecimalLibrary, Construction) {
  // Text is taken exactly and rounds half away from zero, so 1.005 becomes 1.01 and -1.005 becomes
  // -1.01. Floats carry their binary error: 1.005 * 100 is 100.49999999999999 as a double and
  // 2.675 * 100 is 267.5, hence 1.00 but 2.68. A float therefore needs an explicit scale. Units
  // are 64-bit, so the lowest integer is accepted and one above the highest overflows. Exponents
  // and surrounding spaces are not accepted in text.
  RunCases({
      {"return decimal.tostring(decimal.new('1.005', 2)), decimal.tostring(decimal.new('-1.005', 2))",
       R"("1.01", "-1.01")"},
      {"return decimal.tostring(decimal.new(1.005, 2)), decimal.tostring(decimal.new(2.675, 2))", R"("1.00", "2.68")"},
      {"local d = decimal.new(5, 2) return d.units, d.scale, decimal.tostring(d)", R"(500, 2, "5.00")"},
      {"return decimal.tostring(decimal.new({units = 150, scale = 2})), decimal.tostring(decimal.new('+.5'))",
       R"("1.50", "0.5")"},
      {"return decimal.new('-9223372036854775808').units", "-9223372036854775808"},
      {"return decimal.new('9223372036854775808')", "arithmeticOverflow: decimal arithmetic overflowed"},
      {"return decimal.new(1.5)", "invalidArgument: decimal.new from a float requires a scale"},
      {"return decimal.new(1e300, 2)", "arithmeticOverflow: decimal arithmetic overflowed"},
      {"return decimal.new(1, 19)", "invalidArgument: decimal scale must be in 0–18"},
      {"return decimal.new(nil)", "invalidArgument: invalid decimal source"},
      {"return decimal.new(true)", "invalidArgument: invalid decimal source"},
      {"return decimal.new('1.2.3')", "invalidArgument: invalid decimal text"},
      {"return decimal.new('1e5')", "invalidArgument: invalid decimal text"},
      {"return decimal.new('')", "invalidArgument: invalid decimal text"},
      {"return decimal.new(' 1')", "invalidArgument: invalid decimal text"},
      {"return decimal.new({units = 1.5, scale = 0})", "invalidArgument: invalid decimal fields"},
      {"local d = decimal.new(1) d.units = 2", "frozenMutation: table is frozen"},
  });
}

TEST(DecimalLibrary, Arithmetic) {
  // Addition works at the larger scale: 1.5 and 2.25 become 150 and 225, giving 375 at scale 2.
  // Comparison is by value, so 1.5 equals 1.50 although each keeps its own scale. A product adds
  // the scales and is rounded back to 18: 1 * 15 at scale 19 becomes 1.5 and then 2 units.
  // Division rounds at the requested scale. Negating or taking the absolute value of the lowest
  // integer overflows, since its positive counterpart does not fit. A plain table with the right
  // fields is not accepted as a decimal here, though decimal.new takes one.
  RunCases({
      {"local d = decimal.add(decimal.new('1.5'), decimal.new('2.25')) return d.units, d.scale", "375, 2"},
      {"return decimal.tostring(decimal.sub(decimal.new('1'), decimal.new('0.001')))", R"("0.999")"},
      {"local a, b = decimal.new('1.5'), decimal.new('1.50') return decimal.compare(a, b), decimal.eq(a, b), "
       "decimal.lt(a, b), decimal.lte(a, b), decimal.tostring(b)",
       R"(0, true, false, true, "1.50")"},
      {"return decimal.compare(decimal.new('-0.1'), decimal.new('0')), decimal.lt(decimal.new(1), decimal.new(2))",
       "-1, true"},
      {"local d = decimal.mul(decimal.new('0.000000001'), decimal.new('0.0000000015')) return d.units, d.scale",
       "2, 18"},
      // Exact in 128 bits although the intermediate product leaves 64 bits.
      {"return decimal.tostring(decimal.mul(decimal.new('1.0000000000'), decimal.new('1.0000000000')))",
       R"("1.000000000000000000")"},
      {"return decimal.mul(decimal.new('9223372036854775807'), decimal.new(2))",
       "arithmeticOverflow: decimal arithmetic overflowed"},
      {"return decimal.add(decimal.new('9223372036854775807'), decimal.new(1))",
       "arithmeticOverflow: decimal arithmetic overflowed"},
      {"local function d(x, y, s) return decimal.tostring(decimal.div(decimal.new(x), decimal.new(y), s)) end "
       "return d(1, 3, 4), d(2, 3, 0), d(-2, 3, 0), d('1.5', '0.5', 1)",
       R"("0.3333", "1", "-1", "3.0")"},
      {"return decimal.div(decimal.new(1), decimal.new(0), 2)", "divisionByZero: decimal division by zero"},
      {"return decimal.div(decimal.new(1), decimal.new('0.0000000001'), 9)",
       "arithmeticOverflow: decimal arithmetic overflowed"},
      {"return decimal.div(decimal.new(1), decimal.new(1), 19)", "invalidArgument: decimal scale must be in 0–18"},
      {"return decimal.neg(decimal.new('-9223372036854775808'))", "arithmeticOverflow: decimal arithmetic overflowed"},
      {"return decimal.abs(decimal.new('-9223372036854775808'))", "arithmeticOverflow: decimal arithmetic overflowed"},
      {"return decimal.tostring(decimal.abs(decimal.new('-2.5'))), decimal.tostring(decimal.rescale(decimal.new('2.5'), "
       "0)), decimal.tonumber(decimal.new('0.1'))",
       R"("2.5", "3", 0.1)"},
      {"return decimal.add({units = 150, scale = 2}, decimal.new(1))",
       "invalidArgument: expected a decimal built with decimal.new"},
      {"return decimal.add(decimal.new(1), 5)", "invalidArgument: argument 2 violates host contract"},
  });
}

TEST(DecimalLibrary, OperatorsAndFormat) {
  // Operators accept a plain integer on either side, which the named functions do not. In
  // formatted text the sign comes before the currency symbol, grouping is on unless switched off,
  // and without a scale the value keeps its own digits.
  RunCases({
      {"local s, d = decimal.tostring, decimal.new('1.5') return s(d + 1), s(1 + d), s(-d), s(d * d), s(d - 1)",
       R"("2.5", "2.5", "-1.5", "2.25", "0.5")"},
      {"local a, b = decimal.new('1.5'), decimal.new('1.50') return a == b, a < b, a <= b", "true, false, true"},
      {"local d = decimal.new('-1234567.891') return decimal.format(d, {symbol = '$', scale = 2}), "
       "decimal.format(d, {symbol = '$', scale = 2, grouping = false}), "
       "decimal.format(d, {thousands_sep = '.', decimal_sep = ','}), decimal.format(d)",
       R"("-$1,234,567.89", "-$1234567.89", "-1.234.567,891", "-1,234,567.891")"},
      {"return decimal.format(decimal.new(1), {scale = 19})", "invalidArgument: decimal scale must be in 0–18"},
      // Only an integer scale rescales: a float or text scale is ignored.
      {"local d = decimal.new('1234.5') return decimal.format(d, {scale = 2.0}), decimal.format(d, {scale = '3'})",
       R"("1,234.5", "1,234.5")"},
  });
}

TEST(TimeLibrary, ValuesAndText) {
  // Offsets are minutes, so 90 prints as +01:30 and +05:30 reads back as 330. Instants before 1970
  // round down to the second: -1 millisecond is 23:59:59 on the last day of 1969. Parsing keeps
  // milliseconds and drops finer digits, so .123456 leaves 123, while the default format prints
  // whole seconds. An unknown directive or a lone percent sign is copied through. A day that does
  // not exist is refused and not carried into the next month.
  RunCases({
      {"return time.fromepoch(0):format(), time.fromepoch(0, 90):format()",
       R"("1970-01-01T00:00:00Z", "1970-01-01T01:30:00+01:30")"},
      {"local t = time.fromepoch(-1) return t:year(), t:month(), t:day(), t:hour(), t:minute(), t:second()",
       "1969, 12, 31, 23, 59, 59"},
      {"local t = time.parse('2024-02-29T12:00:00.123456+05:30') return t:offset(), t:epoch_millis(), t:format()",
       R"(330, 1709188200123, "2024-02-29T12:00:00+05:30")"},
      {"return time.parse('2024-01-02'):format('%Y/%m/%d %H:%M:%S %z %% %q %')",
       R"("2024/01/02 00:00:00 +0000 % %q %")"},
      {"return time.parse('2023-02-29')", "invalidArgument: could not parse time"},
      {"return time.parse(5)", "invalidArgument: argument 1 violates host contract"},
      {"return time.new({year = 2023, month = 2, day = 29})", "invalidArgument: invalid date/time component"},
      {"return time.new({year = 300000001})", "arithmeticOverflow: time arithmetic overflow"},
      // Integral floats count as integers; other kinds take the default.
      {"return time.new({year = 2024.0, month = 2.0, day = '5'}):format()", R"("2024-02-01T00:00:00Z")"},
      {"return time.new({year = 2024, month = 2.5}):format()", R"("2024-01-01T00:00:00Z")"},
      {"return time.new(nil)", "typeMismatch: attempt to index a non-table"},
      {"local t = time.fromepoch(0) t._epoch = 5", "frozenMutation: table is frozen"},
  });
}

TEST(TimeLibrary, Arithmetic) {
  // A period of 106751991167 days is the longest that fits in 64-bit milliseconds; one more day
  // overflows. The two ways to change an offset differ: with keeps the clock reading and moves the
  // instant, so hour 0 at +60 is -3600000, while to_offset keeps the instant and moves the reading
  // to hour 1. The start_of methods cut in the value's own offset, not in UTC. Subtracting the
  // lowest period overflows as its negation does not fit. A table with _epoch and _offset passes
  // as a time, but one without _epoch is refused.
  RunCases({
      {"return time.period({hours = 1, minutes = -30}):millis(), time.period({days = 1.0}):millis()",
       "1800000, 86400000"},
      {"return time.days(106751991167):millis()", "9223372036828800000"},
      {"return time.days(106751991168)", "arithmeticOverflow: integer arithmetic overflow"},
      {"local t, u = time.parse('2024-03-15T10:20:30+02:00'), time.fromepoch(12345) "
       "return t:diff(u):millis() == t:epoch_millis() - u:epoch_millis(), u:equals(u:to_offset(120)), "
       "(u:to_offset(120):hour() - u:hour()) % 24",
       "true, true, 2"},
      {"local t = time.parse('2024-03-15T10:20:30+02:00') return t:start_of_month():format(), "
       "t:start_of_minute():format(), t:start_of_year():format(), t:start_of_day():format(), "
       "t:start_of_hour():format()",
       R"("2024-03-01T00:00:00+02:00", "2024-03-15T10:20:00+02:00", "2024-01-01T00:00:00+02:00", )"
       R"("2024-03-15T00:00:00+02:00", "2024-03-15T10:00:00+02:00")"},
      {"local t = time.fromepoch(0) local w, o = t:with({offset = 60}), t:to_offset(60) "
       "return w:hour(), w:epoch_millis(), o:hour(), o:epoch_millis()",
       "0, -3600000, 1, 0"},
      {"local t = time.fromepoch(1000) return t:add(time.seconds(2)):epoch_millis(), "
       "t:subtract(time.millis(500)):epoch_millis(), t:before(time.fromepoch(1001)), t:after(t), "
       "time.minutes(1):add(time.hours(1)):millis(), time.days(1):negate():millis()",
       "3000, 500, true, false, 3660000, -86400000"},
      {"return time.fromepoch(9223372036854775807):add(time.millis(1))",
       "arithmeticOverflow: integer arithmetic overflow"},
      {"return time.fromepoch(0):subtract(time.period({millis = -9223372036854775807 - 1}))",
       "arithmeticOverflow: integer arithmetic overflow"},
      {"return time.fromepoch(0).year({_epoch = 0, _offset = 0})", "1970"},
      {"return time.fromepoch(0).year({_offset = 0})", "invalidArgument: expected a time value"},
      {"return time.fromepoch(0):add(5)", "typeMismatch: attempt to index a non-table"},
      // Beside Time and Period, the methods check their declared parameters.
      {"local t = time.fromepoch(0):to_offset(60.0) return t:offset(), t:hour()", "60, 1"},
      {"return time.fromepoch(0):to_offset(1.5)", "invalidArgument: argument 2 violates host contract"},
      {"return time.fromepoch(0):format(5)", "invalidArgument: argument 2 violates host contract"},
      {"return time.fromepoch(0).year()", "invalidArgument: missing required host argument"},
  });
}

// The steps of 7919 days reach roughly 8670 years to either side of 1970, so the script skips
// years outside 0 to 9999 before parsing. Its instants are whole seconds because the default
// format drops milliseconds. Offsets run from -600 to 750 minutes in steps of 45. The script
// counts mismatches and returns the number.
TEST(TimeLibrary, FormatParseRoundTrip) {
  // A sweep of instants across eras and offsets: the text of each parses
  // back to the same instant (whole seconds) and offset.
  EXPECT_EQ(RunText("local bad = 0 "
                    "for i = -400, 400 do "
                    "  local ms = i * 7919 * 86400 * 1000 + i * 3723000 "
                    "  local off = (i % 31) * 45 - 600 "
                    "  local t = time.fromepoch(ms, off) "
                    "  local y = t:year() "
                    "  if y >= 0 and y <= 9999 then "
                    "    local u = time.parse(t:format()) "
                    "    if u:epoch_millis() ~= ms or u:offset() ~= off then bad = bad + 1 end "
                    "  end "
                    "end return bad"),
            "0");
}

TEST(TimeLibrary, ClockChoosesTimeNow) {
  // Two clocks are refused although both work. An empty clock function is also refused when the
  // library is built, not when a script first asks for the time.
  ExpectFaulty(TimeLibrary({FixedClock(0), FixedClock(1)}), "TimeLibrary accepts at most one clock");
  ExpectFaulty(TimeLibrary({ClockSource()}), "nil clock");

  // The order counts, with the two types ahead of the functions. Without a clock the list ends
  // here and time.now is simply absent; with one it is added last.
  std::vector<std::string> want = {"Time",         "Period",       "time.fromepoch", "time.new",
                                   "time.parse",   "time.period",  "time.millis",    "time.seconds",
                                   "time.minutes", "time.hours",   "time.days"};
  EXPECT_EQ(Names(TimeLibrary()), want);
  want.push_back("time.now");
  EXPECT_EQ(Names(TimeLibrary({FixedClock(0)})), want);
}

TEST(TimeLibrary, NowIsTheClocksInstantAtUtc) {
  struct {
    int64_t millis;
    const char* want;
  } cases[] = {
      {0, R"(0, 0, "1970-01-01T00:00:00Z")"},
      {-1, R"(-1, 0, "1969-12-31T23:59:59Z")"},
      {1709188200123, R"(1709188200123, 0, "2024-02-29T06:30:00Z")"},
  };
  for (const auto& c : cases) {
    // A clock is bound when the environment is built, so each case needs its own.
    auto env = DataEnvironment({FixedClock(c.millis)});
    EXPECT_EQ(Show(RunScript("local t = time.now() return t:epoch_millis(), t:offset(), t:format()",
                             testing::DefaultLimits(), env)),
              c.want);
  }
  // A value of the clock is an ordinary Time.
  auto env = DataEnvironment({FixedClock(1000)});
  // One second added to instant 1000 leaves 2000 milliseconds from the epoch. The second result
  // shows that time.now ignores surplus arguments and that equals compares instants alone, since
  // the other value has an offset of 60.
  EXPECT_EQ(Show(RunScript("return time.now():add(time.seconds(1)):diff(time.fromepoch(0)):millis(), "
                           "time.now(1, 'surplus'):equals(time.fromepoch(1000, 60))",
                           testing::DefaultLimits(), env)),
            "2000, true");
}

TEST(TimeLibrary, NowRaisesTheClockError) {
  struct {
    base::Error error;
    const char* want;
  } cases[] = {
      // A plain host error never reaches the script with its text.
      {base::Error("clock unplugged"), "hostError: host function failed"},
      {ScriptFailure(kind::Unsupported, "no clock on this host"), "unsupported: no clock on this host"},
  };
  for (const auto& c : cases) {
    // The lambda holds its own copy of the error, so the clock does not depend on the table row.
    auto env = DataEnvironment({[err = c.error](const base::Context&) -> base::Result<int64_t> {
      return std::unexpected(err);
    }});
    EXPECT_EQ(Show(RunScript("return time.now()", testing::DefaultLimits(), env)), c.want);
  }
  // Under pcall the script receives only the general message, so catching the failure does not
  // reveal the host's text either.
  auto env = DataEnvironment({[](const base::Context&) -> base::Result<int64_t> {
    return std::unexpected(base::Error("clock unplugged"));
  }});
  EXPECT_EQ(Show(RunScript("return pcall(time.now)", testing::DefaultLimits(), env)),
            R"(false, "host function failed")");
}

TEST(TimeLibrary, ClockGetsTheRunsContext) {
  // The deadline serves as a mark: the clock compares it with the one on the context it receives.
  // If another context were passed in, the clock would return an error and the script would print
  // a host failure in place of 7.
  const auto deadline = base::Context::Clock::now() + std::chrono::hours(1);
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
  auto env = DataEnvironment({[deadline](const base::Context& c) -> base::Result<int64_t> {
    if (c.Deadline() != deadline) return std::unexpected(base::Error("not the run's context"));
    return 7;
  }});
  // The execution is driven by hand because the test has to supply its own context when the run
  // starts.
  Execution ex(env);
  // Starting must succeed before a script can run in this execution, so a failure ends the test
  // here.
  ASSERT_TRUE(ex.Start(ctx, testing::DefaultLimits()));
  EXPECT_EQ(Show(testing::RunIn(ex, "return time.now():epoch_millis()")), "7");
  // Called after the script has finished, so the context is still live while the clock reads it.
  cancel();
}

// The declared types each function shows in the interface document.
TEST(DataLibraries, DeclaredSignatures) {
  // Both a clock and an entropy source are given so that time.now and uuid.v7 exist and can be
  // looked up; no script runs and neither source is read.
  auto env = DataEnvironment({FixedClock(0)}, {{[](const base::Context&) -> base::Result<uint64_t> { return 0; },
                                               FixedClock(0)}});
  const std::pair<const char*, const char*> cases[] = {
      {"time.fromepoch", "function(integer,optional<integer>)->Time"},
      {"time.new", "function(any)->Time"},
      {"time.parse", "function(string)->Time"},
      {"time.period", "function(any)->Period"},
      {"time.days", "function(integer)->Period"},
      {"time.now", "function()->Time"},
      {"decimal.new", "function(any,optional<integer>)->Decimal"},
      {"decimal.div", "function(Decimal,Decimal,integer)->Decimal"},
      {"decimal.compare", "function(Decimal,Decimal)->integer"},
      {"decimal.lte", "function(Decimal,Decimal)->boolean"},
      {"decimal.tonumber", "function(Decimal)->number"},
      {"decimal.format", "function(Decimal,optional<map<string,any>>)->string"},
      {"uuid.parse", "function(string)->optional<string>"},
      {"uuid.version", "function(string)->optional<integer>"},
      {"uuid.nil_uuid", "function()->string"},
      {"uuid.v7", "function()->string"},
      {"csv.parse", "function(string,optional<map<string,any>>)->array<array<string>>"},
      {"csv.format", "function(array<array<any>>,optional<map<string,any>>)->string"},
      {"base64.decode", "function(string,optional<boolean>)->string"},
      {"hex.encode", "function(string)->string"},
      {"hash.fnv1a", "function(string)->integer"},
      {"hash.hmac_sha256", "function(string,string)->string"},
      {"url.encode_query", "function(map<string,any>)->string"},
      {"url.decode_query", "function(string)->map<string,string>"},
      {"template.render", "function(string,any,optional<map<string,string>>)->string"},
      {"validate.check",
       "function(any,map<string,any>)->tuple<boolean,array<record{message:string,path:string}>>"},
      {"validate.is_valid", "function(any,map<string,any>)->boolean"},
      {"json.encode", "function(any,optional<map<string,any>>)->string"},
      {"json.decode", "function(string,optional<map<string,any>>)->any"},
      {"json.null", "function()->JSONNull"},
      {"json.isnull", "function(any)->boolean"},
      {"json.array", "function(optional<array<T>>)->array<T>"},
      {"json.object", "function(optional<map<string,any>>)->map<string,any>"},
  };
  for (const auto& [name, want] : cases) {
    auto it = env->bindings.find(name);
    // Asserted, since the next line reads through the iterator. A missing name ends the test at
    // that point and later rows are not checked.
    ASSERT_NE(it, env->bindings.end()) << name;
    // A function type is rebuilt from the binding's stored parameters and result, and its
    // canonical text is compared, so a change to either shows up as a changed signature.
    EXPECT_EQ(types::Function(it->second.parameters, it->second.result)->Canonical(), want) << name;
  }
}

TEST(TemplateLibrary, Render) {
  // A missing name renders as nothing, and so does a table used as a value. Double braces escape
  // markup; triple braces and the ampersand form do not. Lookup inside a section falls back to the
  // outer data, which is how org is found from within u. Empty parts of a dotted path are skipped,
  // so user..name equals user.name. A partial that is not a string renders nothing. A partial that
  // includes itself ends in the nesting error.
  RunCases({
      {"return template.render('Hello {{name}}', {name = 'World'}), template.render('Hello {{name}}', nil)",
       R"("Hello World", "Hello ")"},
      {"return template.render('{{v}} {{{v}}} {{& v}}', {v = '<a href=\"x\">&\\'</a>'})",
       R"("&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt; <a href=\"x\">&'</a> <a href=\"x\">&'</a>")"},
      {"return template.render('{{i}} {{f}} {{b}} {{t}}', {i = 3, f = 2.5, b = false, t = {}})",
       R"("3 2.5 false ")"},
      {"return template.render('{{#items}}[{{.}}]{{/items}}{{^items}}none{{/items}}', {items = {1, 2, 3}})",
       R"("[1][2][3]")"},
      {"return template.render('{{#items}}x{{/items}}{{^items}}none{{/items}}', {items = {}})", R"("none")"},
      {"return template.render('{{#u}}{{name}} of {{org}}{{/u}}', {org = 'acme', u = {name = 'ann'}})",
       R"("ann of acme")"},
      {"return template.render('{{user..name}}|{{user.name}}|{{.a}}|{{..}}', {user = {name = 'n'}, a = 1})",
       R"("n|n|1|")"},
      {"return template.render('{{! note }}a{{> p}}b{{> q}}', {x = 1}, {p = '<{{x}}>', q = 5})", R"("a<1>b")"},
      {"return template.render('{{> p}}', {}, nil)", R"("")"},
      {"return template.render('{{#a}}', {})", "invalidArgument: unclosed template section"},
      {"return template.render('{{a', {})", "invalidArgument: unclosed template tag"},
      {"return template.render('{{/a}}', {})", "invalidArgument: unexpected closing template section"},
      {"return template.render('{{#a}}{{/b}}', {})", "invalidArgument: mismatched template section"},
      {"return template.render('{{> p}}', {}, {p = '{{> p}}'})", "invalidArgument: template nesting is too deep"},
      {"return template.render('x')", "invalidArgument: missing required host argument"},
      {"return template.render('x', 1, 2)", "invalidArgument: argument 3 violates host contract"},
  });
  // One copy of the 7-byte value fits in 12 bytes, but two make 14, so the limit is met while the
  // result is being built.
  Limits small = testing::DefaultLimits();
  small.StringBytes = 12;
  EXPECT_EQ(RunText("return template.render('{{a}}{{a}}', {a = 'abcdefg'})", small),
            "stringLimitExceeded: template result is too large");
}

TEST(ValidateLibrary, Check) {
  // Each check is shown as its verdict and its failures, "path: message" joined by "; ".
  const std::string show =
      "local function show(ok, list) local out = ok and 'ok' or 'bad' "
      "for i = 1, #list do out = out .. '; ' .. list[i].path .. ': ' .. list[i].message end return out end ";
  // Paths start at $ and array positions count from 1. One check collects several failures, with
  // those of the table itself ahead of those of its properties. Integers and floats are distinct
  // for const and enum, so 1.0 does not match 1. The composed and decomposed forms of é count as
  // equal for uniqueItems. Patterns are Lua patterns and match anywhere unless anchored. With
  // oneOf, matching two schemas fails and the count is reported. An invalid schema raises an error
  // and is not listed as a failure.
  const std::vector<Case> cases = {
      {"return show(validate.check(5, {type = 'string'})), validate.is_valid(5, {type = 'string'})",
       R"("bad; $: expected string, got number", false)"},
      {"return show(validate.check({a = 1, b = 'x'}, {type = 'object', required = {'a', 'c'}, "
       "properties = {a = {type = 'string'}, b = {maxLength = 0}}}))",
       R"("bad; $: is missing required property 'c'; $.a: expected string, got number; $.b: must be at most 0 characters")"},
      {"return show(validate.check({1, 1, 1, 'é', 'e\u0301'}, {uniqueItems = true}))",
       R"("bad; $[2]: duplicates an earlier item; $[3]: duplicates an earlier item; $[5]: duplicates an earlier item")"},
      {"return show(validate.check({1, 'x'}, {items = {type = 'integer'}, minItems = 3}))",
       R"("bad; $: must have at least 3 items; $[2]: expected integer, got string")"},
      {"return show(validate.check(1.0, {const = 1})), show(validate.check(1, {enum = {1.0, 2}}))",
       R"("bad; $: must equal the const value", "bad; $: is not one of the allowed values")"},
      {"return show(validate.check(7, {minimum = 10, exclusiveMaximum = 7}))",
       R"("bad; $: must be ≥ 10.0; $: must be < 7.0")"},
      {"return validate.is_valid('123', {pattern = '^%d+$'}), validate.is_valid('12a', {pattern = '^%d+$'}), "
       "validate.is_valid('a1b', {pattern = '%d'}), validate.is_valid('', {pattern = '[a'}), "
       "validate.is_valid('x', {pattern = '('})",
       "true, false, true, false, true"},
      {"return show(validate.check({a = 1, z = 2}, {properties = {a = {}}, additionalProperties = false}))",
       R"("bad; $: has unexpected property 'z'")"},
      {"return show(validate.check(3, {oneOf = {{type = 'integer'}, {minimum = 0}}, anyOf = {}, "
       "['not'] = {type = 'number'}}))",
       R"("bad; $: does not match any of the anyOf schemas; $: must match exactly one of the oneOf schemas (matched 2); $: must not match the 'not' schema")"},
      {"return show(validate.check(nil, {type = {'null', 'string'}})), show(validate.check(true, {type = {'Integer'}}))",
       R"("ok", "ok")"},
      {"return validate.check(1, {items = 5, properties = {a = 1}, allOf = {5}})",
       "invalidArgument: validation schema is invalid or too deeply nested"},
      {"local s = {} local t = s for i = 1, 101 do t.items = {} t = t.items end "
       "local v = {} local w = v for i = 1, 101 do w[1] = {} w = w[1] end return validate.check(v, s)",
       "invalidArgument: validation schema is invalid or too deeply nested"},
      {"return validate.check(1, 2)", "invalidArgument: argument 2 violates host contract"},
      {"return validate.check(1)", "invalidArgument: missing required host argument"},
  };
  // The show helper is put in front of each script, including those that do not call it, so the
  // table needs only one way of running.
  for (const Case& c : cases) EXPECT_EQ(RunText(show + c.script), c.want) << c.script;
}

// Every data-library function called with short and odd argument lists:
// each call ends in values or a failure, never in a read past its list.
TEST(DataLibraries, ShortArgumentListsOfEveryFunction) {
  // A clock and an entropy source are supplied so that the functions which exist only with them
  // are covered too.
  const auto env = DataEnvironment({FixedClock(0)}, {{[](const base::Context&) -> base::Result<uint64_t> { return 0; },
                                                     FixedClock(0)}});
  int checked = 0;
  for (const auto& [name, b] : env->bindings) {
    // The environment also holds bindings without a native function, such as the named types, and
    // those cannot be called.
    if (!b.native) continue;
    std::string source = "local f = " + name + "\n";
    for (const char* args : {"", "nil", "'x'", "7", "{}", "'x', 'y'", "{}, {}", "{}, 'x'", "1, 1, 1", "nil, nil, 'x'"}) {
      // An empty entry must produce pcall(f) with no comma, because passing no argument and
      // passing nil are different cases. pcall absorbs ordinary failures, so the script reaches
      // its final return unless something it cannot catch happens.
      source += std::string("pcall(f") + (*args ? ", " : "") + args + ")\n";
    }
    source += "return true";
    auto o = RunScript(source, testing::DefaultLimits(), env);
    EXPECT_TRUE(o.ok) << name << ": " << o.text;
    ++checked;
  }
  // Guards against the loop passing because it visited few or no functions.
  EXPECT_GT(checked, 40);
}

// The path of a deep walk under long property names is working memory of
// the call: 10 levels under one 64 KiB name fit in 4 MiB, 100 levels (a
// 6.4 MiB path) do not, though nothing fails.
TEST(ValidateLibrary, PathTextsCountAsWorkingMemory) {
  // Sixteen doublings of one letter give a name of 65536 bytes. The schema and the value nest in
  // step under that same name, so the walk can descend through each level. The value is returned
  // first and the schema second, so a call to nest supplies both arguments in the order the
  // validate functions take them.
  const std::string nest =
      "local n = 'a' for i = 1, 16 do n = n .. n end "
      "local function nest(depth) local s, v = {}, {} local ts, tv = s, v "
      "for i = 1, depth do ts.properties = {[n] = {}} ts = ts.properties[n] tv[n] = {} tv = tv[n] end "
      "return v, s end ";
  Limits limits = testing::DefaultLimits();
  // Only memory is lowered, to 4 MiB; the other limits stay at their defaults, so the second
  // script has to stop on memory.
  limits.MemoryBytes = 4 << 20;
  EXPECT_EQ(RunText(nest + "return validate.is_valid(nest(10))", limits), "true");
  EXPECT_EQ(RunText(nest + "return validate.check(nest(100))", limits), "memoryLimitExceeded: modeled memory limit exceeded");
}

}  // namespace
}  // namespace lua
