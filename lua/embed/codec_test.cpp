/*
 * Checks the codecs directly, then the record, function and global bindings built on them.
 * DecodeText turns a decode and encode round trip into one string, so most codec and record cases
 * are tables of input and expected text. The adapter and global tests run small scripts through
 * RunText against an environment and compare the printed result. Exact error texts are part of
 * what is asserted, so a reworded message breaks these tests.
 */
#include "lua/embed/codec.h"

#include <gtest/gtest.h>

#include "lua/embed/adapters.h"
#include "lua/embed/record.h"
#include "lua/embed/test_support.h"

namespace lua {
namespace {

using testing::RunText;

// Decodes v and encodes the result again, so a passing case covers both directions. The two
// prefixes tell which direction refused the value.
template <class T>
std::string DecodeText(const Codec<T>& c, const HostValue& v) {
  Traversal t(base::Context::Background());
  auto r = c.Decode(t, v);
  // Checked before looking at the result, because a failed decode must restore the depth just as a
  // successful one does.
  EXPECT_EQ(t.depth, 0);
  if (!r) return "error: " + r.error().Text();
  // A fresh traversal, so the steps spent on decoding do not count against encoding.
  Traversal w(base::Context::Background());
  auto back = c.Encode(w, std::move(*r));
  if (!back) return "write error: " + back.error().Text();
  return DebugText(*back);
}

// Covers the edges of the integer range: -2^63 fits and 2^63 does not. In the expected texts a
// trailing f marks a float, so the integer 7 read as a number prints 7f.
TEST(Codec, ScalarsReadExactly) {
  auto i = Scalar<int64_t>();
  auto f = Scalar<double>();
  auto s = Scalar<std::string>();
  auto b = Scalar<bool>();
  struct Case {
    std::string got, want;
  } cases[] = {
      {DecodeText(i, HostValue(3.0)), "3"},
      {DecodeText(i, HostValue(-0.0)), "0"},
      {DecodeText(i, HostValue(-9223372036854775808.0)), "-9223372036854775808"},
      {DecodeText(i, HostValue(2.5)), "error: expected integer, received float64"},
      {DecodeText(i, HostValue(9223372036854775808.0)), "error: expected integer, received float64"},
      {DecodeText(i, HostValue(std::nan(""))), "error: expected integer, received float64"},
      {DecodeText(f, HostValue(int64_t{7})), "7f"},
      {DecodeText(s, HostValue(int64_t{5})), "error: expected string, received int64"},
      {DecodeText(s, HostValue()), "error: expected string, received <nil>"},
      {DecodeText(s, HostValue(std::string("\xff"))), "error: invalid UTF-8"},
      {DecodeText(b, HostValue()), "error: expected boolean, received <nil>"},
      {DecodeText(b, HostValue(int64_t{1})), "error: expected boolean, received int64"},
      {DecodeText(s, HostValue(HostList{})), "error: expected string, received []any"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  Traversal t(base::Context::Background());
  // A bad string cannot get past decoding in DecodeText, so the check on the writing side needs a
  // direct Encode.
  auto w = s.Encode(t, std::string("\xff"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "invalid UTF-8");
}

TEST(Codec, CompositesNameTheFailingPath) {
  auto strings = StringMap(Scalar<std::string>());
  auto list = Array(Scalar<int64_t>());
  auto opt = Optional(Scalar<bool>());
  // Both values are wrong and "b" is listed first, yet the error must name "a", because the map is
  // walked in key order.
  HostMap twoBad{{"b", HostValue(int64_t{1})}, {"a", HostValue(int64_t{2})}};
  // Empty lists and empty maps stand in for each other, but one element is enough to make the
  // wrong container an error. The list case fails at its third element and reports [3].
  struct Case {
    std::string got, want;
  } cases[] = {
      {DecodeText(strings, HostValue(twoBad)), "error: [\"a\"]: expected string, received int64"},
      {DecodeText(strings, HostValue(HostList{})), "{}"},
      {DecodeText(strings, HostValue(HostList{HostValue(int64_t{1})})), "error: expected string map"},
      {DecodeText(list, HostValue(HostMap{})), "[]"},
      {DecodeText(list, HostValue(HostMap{{"x", HostValue(int64_t{1})}})), "error: expected dense array"},
      {DecodeText(list, HostValue(HostList{HostValue(int64_t{1}), HostValue(int64_t{2}), HostValue("x")})),
       "error: [3]: expected integer, received string"},
      {DecodeText(opt, HostValue()), "null"},
      {DecodeText(opt, HostValue(false)), "false"},
      {DecodeText(Dynamic(), HostValue(HostMap{{"k", HostValue(HostList{HostValue(1.5)})}})), "{\"k\":[1.5f]}"},
      {DecodeText(Dynamic(), HostValue(std::shared_ptr<Resource>())), "error: unsupported dynamic data type resource"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Codec, ConstructionErrorsTravelOutward) {
  // A default-constructed codec has no descriptor, read or write. Wrapping it must keep its error
  // text instead of replacing it with one of the wrapper's own.
  Codec<int64_t> zero;
  EXPECT_EQ(zero.Valid().error().Text(), "invalid zero codec");
  EXPECT_EQ(Optional(zero).Valid().error().Text(), "invalid zero codec");
  EXPECT_EQ(Array(Optional(Scalar<int64_t>())).Valid().error().Text(), "array requires bounded non-optional elements");
  EXPECT_EQ(StringMap(Optional(Scalar<int64_t>())).Valid().error().Text(), "map requires bounded nonoptional values");

  // 63 wrappings reach depth 64; the 64th is refused.
  auto c = Optional(Scalar<int64_t>());
  using Opt = decltype(c);
  std::vector<std::shared_ptr<void>> keep;
  auto deep = Codec<HostValue>();
  deep = Dynamic();
  // Dynamic starts at depth 1, so 63 rounds end at 64.
  for (int i = 0; i < 63; ++i) {
    auto next = Optional(deep);
    ASSERT_TRUE(next.Valid()) << i;
    // Optional changes the C++ type at each level. Copying just the descriptor into a
    // Codec<HostValue> keeps one type for the loop; read and write are there so that Valid accepts
    // it.
    Codec<HostValue> flat;
    flat.desc = next.desc;
    flat.read = [](Traversal&, const HostValue& v) { return base::Result<HostValue>(v); };
    flat.write = [](Traversal&, HostValue v) { return base::Result<HostValue>(v); };
    deep = flat;
  }
  EXPECT_EQ(deep.desc->depth, 64);
  EXPECT_EQ(Optional(deep).Valid().error().Text(), "codec schema depth exceeded");
  (void)sizeof(Opt);
}

TEST(Codec, TraversalLimits) {
  HostValue nested(int64_t{1});
  // Forty lists around a number. The outermost is at depth 1, so the 33rd list is the first beyond
  // the dynamic limit of 32, well before the general limit of 64.
  for (int i = 0; i < 40; ++i) nested = HostValue(HostList{nested});
  EXPECT_EQ(DecodeText(Dynamic(), nested), "error: dynamic data exceeds trellan depth");

  HostMap big;
  // Exactly as many entries as a pass has steps. The map itself takes one step, which leaves
  // 99,999 for 100,000 entries, so both codecs refuse it by size alone, each with its own text.
  for (int i = 0; i < 100'000; ++i) big.emplace(std::to_string(i), HostValue(int64_t{i}));
  EXPECT_EQ(DecodeText(Dynamic(), HostValue(big)), "error: dynamic data exceeds traversal budget");
  EXPECT_EQ(DecodeText(StringMap(Scalar<int64_t>()), HostValue(big)), "error: codec traversal limit exceeded");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before decoding starts, so a value that would otherwise convert must fail with the
  // context's error.
  cancel();
  Traversal t(ctx);
  auto r = Scalar<int64_t>().Decode(t, HostValue(int64_t{1}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ContextCanceled()));
}

// Two fields that may be absent and one that may not, which lets one record show how each kind
// treats a missing key.
struct Options {
  std::optional<std::map<std::string, std::string>> inputs;
  std::optional<HostValue> outputs;
  std::string name;
};

Codec<Options> OptionsCodec() {
  return Record<Options>({
      Field("inputs", Optional(StringMap(Scalar<std::string>())), &Options::inputs),
      Field("outputs", Optional(Dynamic()), &Options::outputs),
      Field("name", Scalar<std::string>(), &Options::name),
  });
}

TEST(Record, ReadsAndWritesNamedFields) {
  auto c = OptionsCodec();
  ASSERT_TRUE(c.Valid());
  // The canonical text lists fields by name, not in the order OptionsCodec declares them: name
  // comes before outputs.
  EXPECT_EQ(c.desc->Canonical(), "record{inputs:optional<map<string,string>>,name:string,outputs:optional<any>}");
  // Unknown keys such as "extra" are ignored, and absent optional fields are left out of the
  // written map. A missing required field is read as null, so the empty map fails on .name. Nested
  // failures join the field and the key into one path.
  struct Case {
    HostValue in;
    std::string want;
  } cases[] = {
      {HostValue(HostMap{{"name", HostValue("n")}, {"extra", HostValue(int64_t{1})}}), "{\"name\":\"n\"}"},
      {HostValue(HostMap{{"name", HostValue("n")}, {"inputs", HostValue(HostMap{{"k", HostValue(int64_t{1})}})}}),
       "error: .inputs: [\"k\"]: expected string, received int64"},
      {HostValue(HostMap{}), "error: .name: expected string, received <nil>"},
      {HostValue(HostList{HostValue(int64_t{1})}), "error: expected record table"},
      {HostValue(), "error: expected record table"},
  };
  for (const Case& cs : cases) EXPECT_EQ(DecodeText(c, cs.in), cs.want);
  // The optional wrapper takes the null before the record codec, which would refuse it, sees it.
  EXPECT_EQ(DecodeText(Optional(c), HostValue()), "null");

  // Field names follow the rules for identifiers, so the reserved word end and the empty name are
  // refused, as are duplicates and a default-constructed field.
  struct Bad {
    Codec<Options> codec;
    std::string err;
  } bad[] = {
      {Record<Options>({Field("end", Scalar<std::string>(), &Options::name)}), "invalid field \"end\""},
      {Record<Options>({Field("", Scalar<std::string>(), &Options::name)}), "invalid field \"\""},
      {Record<Options>({Field("x", Scalar<std::string>(), &Options::name),
                        Field("x", Scalar<std::string>(), &Options::name)}),
       "duplicate field \"x\""},
      {Record<Options>({RecordField<Options>{}}), "invalid zero field"},
  };
  for (const Bad& b : bad) EXPECT_EQ(b.codec.Valid().error().Text(), b.err);
}

TEST(Adapters, DecodeCallEncode) {
  // Records each argument that reaches the host function, to show that refused arguments do not.
  std::vector<std::string> calls;
  auto env = testing::Env({
      FunctionWith<std::string, int64_t>("len", Scalar<std::string>(), Scalar<int64_t>(),
                                         [&](const base::Context&, std::string s) -> base::Result<int64_t> {
                                           calls.push_back(s);
                                           return static_cast<int64_t>(s.size());
                                         }),
      Function2With<int64_t, std::optional<int64_t>, int64_t>(
          "add", Scalar<int64_t>(), Optional(Scalar<int64_t>()), Scalar<int64_t>(),
          [](const base::Context&, int64_t a, std::optional<int64_t> b) -> base::Result<int64_t> {
            // The default shows whether the argument was missing: add(1) gives 1 + 100 = 101, and
            // add(1, 2.0) reads 2.0 as the integer 2 and gives 3.
            return a + b.value_or(100);
          }),
      VariadicFunction3With<int64_t, int64_t, int64_t, std::string, int64_t>(
          "count", Scalar<int64_t>(), Scalar<int64_t>(), Scalar<int64_t>(), Scalar<std::string>(), Scalar<int64_t>(),
          [](const base::Context&, int64_t, int64_t, int64_t, std::vector<std::string> rest) -> base::Result<int64_t> {
            // Counts what follows the three fixed arguments: none for count(1, 2, 3), two when 'a'
            // and 'b' are added.
            return static_cast<int64_t>(rest.size());
          }),
      Function0With<std::monostate>("nothing", Nil(),
                                    [](const base::Context&) { return base::Result<std::monostate>(); }),
      Async(Function0With<std::monostate>("async.nothing", Nil(),
                                          [](const base::Context&) { return base::Result<std::monostate>(); })),
      Async(Function2With<std::string, std::string, std::string>(
          "async.fail", Scalar<std::string>(), Scalar<std::string>(), Scalar<std::string>(),
          [](const base::Context&, std::string, std::string) -> base::Result<std::string> {
            // The same kind of error is used below without Async, where the script sees a raised
            // error instead of a false flag and the message.
            return std::unexpected(MakeSoftError("soft"));
          })),
      FunctionWith<std::string, std::string>("bad.out", Scalar<std::string>(), Scalar<std::string>(),
                                             [](const base::Context&, std::string) -> base::Result<std::string> {
                                               // Not valid UTF-8, so the call itself succeeds and
                                               // the result codec refuses the value.
                                               return std::string("\xff");
                                             }),
      FunctionWith<std::string, std::string>("soft", Scalar<std::string>(), Scalar<std::string>(),
                                             [](const base::Context&, std::string) -> base::Result<std::string> {
                                               return std::unexpected(MakeSoftError("x"));
                                             }),
  });
  ASSERT_TRUE(env);
  // Surplus arguments are ignored, as in len('abc', 1, 2). Arguments and results that a codec
  // refuses both raise the same general text, with no codec detail. Async functions return a
  // success flag first, then the value or the soft error's message.
  struct Case {
    std::string source;
    std::string want;
  } cases[] = {
      {"return len('abc', 1, 2)", "3"},
      {"local ok, e = pcall(len, 5) return e", "\"host boundary contract violation\""},
      {"local ok, e = pcall(len, function() end) return e", "\"host boundary contract violation\""},
      {"return add(1)", "101"},
      {"return add(1, 2.0)", "3"},
      {"return count(1, 2, 3)", "0"},
      {"return count(1, 2, 3, 'a', 'b')", "2"},
      {"local ok, e = pcall(count, 1, 2, 3, 4) return e", "\"host boundary contract violation\""},
      {"return nothing(1, 2) == nil", "true"},
      {"local ok, v = async.nothing() return {ok, v == nil}", "[true,true]"},
      {"local ok, v = async.fail('a', 'b') return {ok, v}", "[false,\"soft\"]"},
      {"local ok, e = pcall(bad.out, 'a') return e", "\"host boundary contract violation\""},
      {"local ok, e = pcall(soft, 'a') return e", "\"host function failed\""},
  };
  for (const Case& c : cases) EXPECT_EQ(RunText(env, c.source), c.want) << c.source;
  // Of the three calls to len, only the first got past its input codec.
  EXPECT_EQ(calls, std::vector<std::string>{"abc"});

  // Codec errors surface when the environment is built, not when the binding is made. A function
  // of one argument also says which codec failed, while one of two arguments gives the bare codec
  // error.
  Codec<int64_t> zero;
  auto in = NewEnvironment(std::vector<Binding>{FunctionWith<int64_t, int64_t>(
      "f", zero, Scalar<int64_t>(), [](const base::Context&, int64_t) { return base::Result<int64_t>(1); })});
  EXPECT_EQ(in.error().Text(), "binding \"f\": input codec: invalid zero codec");
  auto two = NewEnvironment(std::vector<Binding>{Function2With<int64_t, int64_t, int64_t>(
      "g", zero, Scalar<int64_t>(), Scalar<int64_t>(),
      [](const base::Context&, int64_t, int64_t) { return base::Result<int64_t>(1); })});
  EXPECT_EQ(two.error().Text(), "binding \"g\": invalid zero codec");
  // Both codecs are valid here; the null host function alone makes the binding invalid.
  auto none = NewEnvironment(std::vector<Binding>{
      FunctionWith<int64_t, int64_t>("h", Scalar<int64_t>(), Scalar<int64_t>(), nullptr)});
  EXPECT_EQ(none.error().Text(), "invalid binding \"h\"");
  Binding tuple = FunctionResultsWith<int64_t, int64_t, int64_t>(
      "t", Scalar<int64_t>(), Scalar<int64_t>(), Scalar<int64_t>(),
      [](const base::Context&, int64_t a) { return base::Result<std::pair<int64_t, int64_t>>({a, a}); });
  // Async refuses a function with two results and leaves its error in the returned binding.
  EXPECT_EQ(Async(tuple).err->Text(), "Async requires a typed function with one result");
}

TEST(Adapters, DisposesTheSecondResultWhenTheFirstFails) {
  int disposed = 0;
  auto counted = Scalar<std::string>();
  // Only the codec of the second result counts disposals, so the total says nothing about the
  // first.
  counted.dispose = [&](std::string&) { ++disposed; };
  auto env = testing::Env({Function2ResultsWith<int64_t, int64_t, std::string, std::string>(
      "pair", Scalar<int64_t>(), Scalar<int64_t>(), Scalar<std::string>(), counted,
      [](const base::Context&, int64_t, int64_t) -> base::Result<std::pair<std::string, std::string>> {
        // The first string is not UTF-8 and fails to encode. The second is then never encoded and
        // has to be disposed of exactly once.
        return std::pair<std::string, std::string>{"\xff", "kept"};
      })});
  ASSERT_TRUE(env);
  EXPECT_EQ(RunText(env, "local ok, e = pcall(pair, 1, 2) return e"), "\"host boundary contract violation\"");
  EXPECT_EQ(disposed, 1);
}

TEST(Global, EachExecutionGetsItsOwnCopy) {
  auto env = testing::Env({Global("cfg", StringMap(Scalar<std::string>()),
                                  std::map<std::string, std::string>{{"k", "v"}})});
  ASSERT_TRUE(env);
  // The script changes its own copy, and the next run must still read the stored "v".
  EXPECT_EQ(RunText(env, "cfg.k = 'changed' return cfg.k"), "\"changed\"");
  EXPECT_EQ(RunText(env, "return cfg.k"), "\"v\"");
  // The value is encoded while the binding is made, so a bad constant is known before any
  // environment exists.
  Binding bad = Global("bad", Scalar<std::string>(), std::string("\xff"));
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->Text(), "invalid UTF-8");
}

}  // namespace
}  // namespace lua
