/*
 * Runs the flag parser on small argument lists and compares the variables, the remaining arguments
 * and the printed text. A helper defines the same two flags for each run and captures the output
 * in memory, so nothing reaches stderr.
 */
#include "cmd/trellanapp/flags.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace trellanapp {
namespace {

struct Parsed {
  bool verbose = false;
  std::string path;
  base::Status status;
  std::vector<std::string> rest;
  std::string output;
};

Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  char* buf = nullptr;
  size_t len = 0;
  // The stream allocates and grows buf itself, and the caller has to free it.
  std::FILE* out = open_memstream(&buf, &len);
  {
    FlagSet fs("prog", out);
    fs.BoolVar(&p.verbose, "verbose", false, "Talk more");
    fs.StringVar(&p.path, "path", "", "Where");
    p.status = fs.Parse(args);
    p.rest = fs.Args();
  }
  // buf and len are dependable only after a flush or close, so the stream is closed before the
  // text is copied. The flag set, which holds the stream, is already gone by then.
  std::fclose(out);
  p.output.assign(buf, len);
  std::free(buf);
  return p;
}

TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    bool verbose;
    std::string path;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, false, "", {}},
      {{"-verbose"}, true, "", {}},
      {{"--verbose=false", "--path", "/x"}, false, "/x", {}},
      {{"-path=a=b", "cmd", "-verbose"}, false, "a=b", {"cmd", "-verbose"}},  // stops at the first non-flag
      {{"--", "-verbose"}, false, "", {"-verbose"}},
      {{"-", "x"}, false, "", {"-", "x"}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_TRUE(p.status) << p.status.error().Text();
    EXPECT_EQ(p.verbose, c.verbose);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.rest, c.rest);
    // A successful parse prints nothing.
    EXPECT_EQ(p.output, "");
  }
}

TEST(FlagSetTest, FailuresPrintErrorAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-path"}, "flag needs an argument: -path"},
      {{"-verbose=maybe"}, R"(invalid boolean value "maybe" for -verbose: parse error)"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_FALSE(p.status);
    EXPECT_EQ(p.status.error().Text(), c.error);
    // Checks only the beginning: the error line, the usage heading and the first flag. The order
    // matters, as the error must come before the usage.
    EXPECT_EQ(p.output.rfind(c.error + "\nUsage of prog:\n  -verbose\n", 0), 0u) << p.output;
  }
}

TEST(FlagSetTest, HelpIsItsOwnOutcome) {
  // Neither "h" nor "help" is defined here, so the built-in help applies: the usage is printed
  // without an error line.
  auto p = parse({"-h"});
  ASSERT_FALSE(p.status);
  EXPECT_TRUE(p.status.error().Is(ErrHelp()));
  EXPECT_EQ(p.output, "Usage of prog:\n  -verbose\n    \tTalk more\n  -path string\n    \tWhere\n");
}

}  // namespace
}  // namespace trellanapp
