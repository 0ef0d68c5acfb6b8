/*
 * Tests print in its two modes, buffering lines in the execution and handing them to a callback,
 * and the errors for bad options. RunPrinting builds an environment with one configured LogSink,
 * runs a snippet there and returns the outcome together with the buffered lines, so a test can
 * check what was kept even when the run failed.
 */
#include <mutex>

#include "lua/stdlib/harness.h"

namespace lua::testing {
namespace {

// Holds copies, since the execution that produced them is gone once RunPrinting returns.
struct Printed {
  Outcome outcome;
  std::vector<std::string> logs;
};

// The sink is added to the core libraries before the environment is built, because its options are
// fixed inside the binding. Each call uses a fresh execution, so no lines or byte counts carry
// over.
Printed RunPrinting(std::string_view source, LogOptions options, Limits limits = DefaultLimits()) {
  std::vector<Binding> all = CoreLibraries();
  all.push_back(LogSink(std::span<const LogOptions>(&options, 1)));
  auto env = LibraryEnvironment(all);
  EXPECT_TRUE(env.has_value());
  Execution ex(*env);
  EXPECT_TRUE(ex.Start(base::Context::Background(), limits).has_value());
  Printed p;
  p.outcome = RunIn(ex, source);
  p.logs = ex.logs;
  return p;
}

TEST(Print, BufferedLines) {
  struct {
    const char* source;
    int64_t maxBytes;
    int64_t stringBytes;
    std::string expect;
    std::vector<std::string> logs;
  } cases[] = {
      {"print(1, nil, true, 1.0) print()", 0, 0, "nil", {"1\tnil\ttrue\t1.0", ""}},
      {"print(setmetatable({}, {__tostring = function() return 'T' end}))", 0, 0, "nil", {"T"}},
      {"print(setmetatable({}, {__tostring = function() return 1 end}))", 0, 0,
       "typeMismatch: __tostring must return string", {}},
      // The budget counts the bytes of the lines kept; the first line that does
      // not fit is dropped whole and ends the run.
      {"print('12345') print('123456')", 10, 0, "logLimitExceeded: buffered log byte budget exhausted", {"12345"}},
      {"print('12345') pcall(print, '123456')", 10, 0,
       "logLimitExceeded: buffered log byte budget exhausted", {"12345"}},
      {"print('1234', '567')", 0, 8, "nil", {"1234\t567"}},
      {"print('1234', '5678')", 0, 8, "stringLimitExceeded: log line is too large", {}},
  };
  // With a budget of 10, '12345' takes 5 bytes and '123456' would bring the total to 11, so it is
  // refused; pcall does not let the script go on after that. The line limit counts the tabs too:
  // '1234' and '567' joined make exactly 8 bytes and pass, while '5678' makes 9 and fails.
  for (const auto& c : cases) {
    Limits limits = DefaultLimits();
    limits.StringBytes = c.stringBytes;
    Printed p = RunPrinting(std::string(c.source) + " return nil", LogOptions{c.maxBytes, nullptr}, limits);
    EXPECT_EQ(Show(p.outcome), c.expect) << c.source;
    EXPECT_EQ(p.logs, c.logs) << c.source;
  }
}

TEST(Print, HandlerTakesEveryLine) {
  std::mutex mu;
  std::vector<std::string> seen;
  // The budget of 1 byte is less than any of the lines, which shows that it does not apply when a
  // handler is set.
  LogOptions options{1, [&](const base::Context&, std::string_view line) -> base::Status {
                       std::lock_guard lock(mu);
                       seen.emplace_back(line);
                       return {};
                     }};
  Printed p = RunPrinting("for i = 1, 3 do print('line', i) end return 1", options);
  EXPECT_EQ(Show(p.outcome), "1");
  EXPECT_TRUE(p.logs.empty());
  EXPECT_EQ(seen, (std::vector<std::string>{"line\t1", "line\t2", "line\t3"}));

  // The script sees a general host error, not the handler's own text "disk full".
  LogOptions failing{0, [](const base::Context&, std::string_view) -> base::Status { return base::Fail("disk full"); }};
  EXPECT_EQ(Show(RunPrinting("print('x')", failing).outcome), "hostError: host function failed");
}

TEST(Print, ConstructionErrors) {
  LogOptions two[2];
  for (auto [options, message] : {std::pair{std::span<const LogOptions>(two, 2), "LogSink accepts at most one options value"},
                                  std::pair{std::span<const LogOptions>(two, 1), ""}}) {
    Binding b = LogSink(options);
    // An empty message marks the pair that must succeed; one options value with its defaults is
    // valid.
    if (*message == 0) {
      EXPECT_EQ(b.err, nullptr);
      continue;
    }
    auto env = LibraryEnvironment(std::span<const Binding>(&b, 1));
    ASSERT_FALSE(env.has_value());
    EXPECT_EQ(env.error().Text(), std::string("binding \"\": ") + message);
  }
  // The quotes in the message are empty because the failed binding is returned before it is given
  // the name print.
  LogOptions negative{-1, nullptr};
  Binding b = LogSink(std::span<const LogOptions>(&negative, 1));
  auto env = LibraryEnvironment(std::span<const Binding>(&b, 1));
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().Text(), "binding \"\": negative log byte limit");
}

}  // namespace
}  // namespace lua::testing
