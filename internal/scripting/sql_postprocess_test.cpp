/*
 * Checks the JSON validator on its own, then the two sql functions through a real pool and engine.
 * Each Run wraps a starting text in a new dispatcher, executes one script with its bindings, and
 * returns the error text together with the final JSON. One engine serves every Run of a test,
 * which lets the last test show that the sql functions don't stay behind.
 */
#include "internal/scripting/sql_postprocess.h"

#include <gtest/gtest.h>

#include "internal/scripting/dispatcher.h"
#include "internal/scripting/pool.h"

namespace scripting {
namespace {

using Outcome = std::pair<std::string, std::string>;

TEST(IsValidJSONTest, Table) {
  for (const char* ok : {"{}", " [1, 2] ", "\"s\"", "42", "-1.5e3", "true", "null", "\n{\"a\":{\"b\":[]}}\t"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(IsValidJSON(ok));
  }
  // "1 2" and "{} x" begin with a complete value and fail only because something follows it; the
  // blank texts hold no value at all.
  for (const char* bad : {"", " ", "{\"a\":", "[1,]", "1 2", "{} x", "// c\n1", "'s'", "nul"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsValidJSON(bad));
  }
  // A depth of 1000 is far beyond the parser's default limit of 32, so this fails if the raised
  // max_depth is lost.
  EXPECT_TRUE(IsValidJSON(std::string(1000, '[') + std::string(1000, ']')));
}

class PostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = Pool::NewPoolWithDispatcher({1000, 0, 0}, std::make_shared<Dispatcher>(base::Logger(), nullptr),
                                        base::Logger());
    engine_ = std::move(pool_->Acquire().value());
  }
  // Runs script over initial; gives the run's error text or "" and the text after.
  Outcome Run(const std::string& script, const std::string& initial = R"({"rows":[]})") {
    // A new object per run keeps a text set by one script out of the next.
    SQLPostProcessDispatcher pp(pool_->DispatcherRef(), initial);
    auto r = engine_->ExecuteWithCustomDispatcher(base::Context::Background(), script, {}, pp.Bindings());
    // An empty first part means success, so the failure of an assert inside a script shows up here
    // as text.
    return {r ? "" : r.error().Text(), pp.ResponseJSON()};
  }
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(PostProcessTest, GetAndSet) {
  // The script's return value is ignored; only sql.setResponse changes the outcome.
  EXPECT_EQ(Run("local s = sql.getResponse() return s"), Outcome("", R"({"rows":[]})"));
  // The get between the two sets must see '[1]', and the last set wins.
  EXPECT_EQ(Run("sql.setResponse('[1]') first = sql.getResponse() sql.setResponse('2') assert(first == '[1]')"),
            Outcome("", "2"));
  for (const char* text : {"'7'", "'[true]'", "'\"s\"'"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Run(std::string("sql.setResponse(") + text + ")").first, "");
  }
  // The object is cut off after the opening bracket, so it is refused and the initial text
  // remains.
  auto cut = Run("sql.setResponse('{\"rows\":[')");
  EXPECT_NE(cut.first.find("lua exec: invalidArgument at 1:"), std::string::npos) << cut.first;
  EXPECT_NE(cut.first.find("invalid JSON"), std::string::npos);
  EXPECT_EQ(cut.second, R"({"rows":[]})");
  // A protected call catches it, and a later valid text is kept.
  EXPECT_EQ(Run("local ok = pcall(sql.setResponse, '{') assert(not ok) sql.setResponse('{}')"),
            Outcome("", "{}"));
  // The text 5 would be valid JSON, but a number isn't accepted as the string argument, so the
  // call fails before the JSON check.
  auto number = Run("sql.setResponse(5)");
  EXPECT_NE(number.first.find("invalidArgument"), std::string::npos);
  EXPECT_EQ(number.first.find("invalid JSON"), std::string::npos) << number.first;
}

TEST_F(PostProcessTest, SeesTheServiceFunctionsOnlyItsOwnRunSeesSql) {
  EXPECT_EQ(Run("assert(http.request and log.info and io.read)").first, "");
  // The sql bindings were added for the previous run only, so a plain Execute on the same engine
  // doesn't know them.
  auto plain = engine_->Execute(base::Context::Background(), "return sql.getResponse()");
  ASSERT_FALSE(plain.has_value());
  EXPECT_NE(plain.error().Text().find("unknown global"), std::string::npos) << plain.error().Text();
  // The compared prefix, up to and including the space after the colon, is 22 characters long.
  EXPECT_EQ(Run("return +").first.substr(0, 22), "lua compile \"script\": ");
}

}  // namespace
}  // namespace scripting
