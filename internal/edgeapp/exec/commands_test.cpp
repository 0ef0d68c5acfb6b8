/*
 * Compares messages, expanded arguments and environment lists with exact strings, so a changed
 * wording or a changed order fails here. The rule cases start from one accepted declaration and
 * spoil it, which ties each expected message to a known cause. Expansion and environment building
 * are called directly with their own data, without passing through the declaration checks first.
 */
#include "internal/edgeapp/exec/commands.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace edgeapp::exec {
namespace {

// The accepted baseline. Env and both capture limits stay at their defaults, and index 1 of Args
// is the plain "-o" that the NUL case overwrites.
ExecCommandSpec Good() {
  ExecCommandSpec c;
  c.Name = "conv";
  c.Path = "/usr/bin/convert";
  c.Args = {"${in}", "-o", "${out}"};
  c.TimeoutMs = 1000;
  c.Outputs = {"out"};
  return c;
}

// Limits are probed on both sides: 99 fails and 100 passes, 600000 passes and 600001 fails. The
// case without a name blanks the path too, so its message also proves that the name is checked
// first. The NUL case gives the string's length (3), because a bare literal would end at the zero
// byte.
TEST(ParseExecCommand, EachRuleWithItsMessage) {
  struct Case {
    const char* what;
    std::function<void(ExecCommandSpec&)> change;
    const char* want;  // "" for accepted
  } cases[] = {
      {"good", [](auto&) {}, ""},
      {"no name", [](auto& c) { c.Name = ""; c.Path = ""; }, "exec command: name is required"},
      {"no path", [](auto& c) { c.Path = ""; }, "exec command \"conv\": path is required"},
      {"relative", [](auto& c) { c.Path = "bin/x"; }, "exec command \"conv\": path must be absolute (got \"bin/x\")"},
      {"unclean", [](auto& c) { c.Path = "/usr/../bin/x"; }, "exec command \"conv\": path must be clean (got \"/usr/../bin/x\")"},
      {"trailing slash", [](auto& c) { c.Path = "/usr/bin/"; }, "exec command \"conv\": path must be clean (got \"/usr/bin/\")"},
      {"suspect", [](auto& c) { c.Path = "/bin/a;b"; }, "exec command \"conv\": path contains suspect characters (\"/bin/a;b\")"},
      {"no timeout", [](auto& c) { c.TimeoutMs = 0; }, "exec command \"conv\": timeoutMs must be 100..600000 (got 0)"},
      {"timeout 99", [](auto& c) { c.TimeoutMs = 99; }, "exec command \"conv\": timeoutMs must be 100..600000 (got 99)"},
      {"timeout 100", [](auto& c) { c.TimeoutMs = 100; }, ""},
      {"timeout 600000", [](auto& c) { c.TimeoutMs = 600000; }, ""},
      {"timeout 600001", [](auto& c) { c.TimeoutMs = 600001; }, "exec command \"conv\": timeoutMs must be 100..600000 (got 600001)"},
      {"stdout cap", [](auto& c) { c.MaxStdoutBytes = 104857601; }, "exec command \"conv\": maxStdoutBytes must be 0..104857600 (got 104857601)"},
      {"stderr cap", [](auto& c) { c.MaxStderrBytes = -1; }, "exec command \"conv\": maxStderrBytes must be 0..104857600 (got -1)"},
      {"LD_PRELOAD", [](auto& c) { c.Env["LD_PRELOAD"] = "x"; }, "exec command \"conv\": env var \"LD_PRELOAD\" is not allowed"},
      {"LD_AUDIT", [](auto& c) { c.Env["LD_AUDIT"] = "x"; }, "exec command \"conv\": env var \"LD_AUDIT\" is not allowed"},
      {"ld_preload lower case", [](auto& c) { c.Env["ld_preload"] = "x"; }, ""},
      {"tmpdir passes the check", [](auto& c) { c.Env["TmpDir"] = "x"; }, ""},
      {"empty key", [](auto& c) { c.Env[""] = "x"; }, "exec command \"conv\": env contains empty key"},
      {"NUL in arg", [](auto& c) { c.Args[1] = std::string("a\0b", 3); }, "exec command \"conv\": arg 1 contains null byte"},
      {"three placeholders", [](auto& c) { c.Args = {"${a}${b}${c}"}; }, ""},
      {"lone dollar and brace", [](auto& c) { c.Args = {"$x {y} $"}; }, ""},
      {"malformed", [](auto& c) { c.Args = {"x", "a${1x}b"}; }, "exec command \"conv\": arg 1 has malformed placeholder near \"${1x}b\""},
      {"unclosed", [](auto& c) { c.Args = {"${ok}${open"}; }, "exec command \"conv\": arg 0 has malformed placeholder near \"${open\""},
      {"empty output", [](auto& c) { c.Outputs = {""}; }, "exec command \"conv\": output name must not be empty"},
      {"output not identifier", [](auto& c) { c.Outputs = {"a}${b"}; }, "exec command \"conv\": output name \"a}${b\" is not a valid identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that one change cannot leak into the next.
    ExecCommandSpec cmd = Good();
    c.change(cmd);
    auto st = ParseExecCommand(cmd);
    // Success has no error to read, so it is mapped to the empty text that accepted cases expect.
    EXPECT_EQ(st ? "" : st.error().Text(), c.want);
  }
}

TEST(ValidateExecCommands, FirstFailureWinsAndNamesAreUnique) {
  auto bad = Good();
  bad.TimeoutMs = 0;
  EXPECT_EQ(ValidateExecCommands({Good(), Good()}).error().Text(), "exec command name \"conv\" is duplicated");
  // The second entry breaks two rules at once, a repeated name and a bad time-out. The time-out is
  // what must be reported: duplicates are looked for only after the declarations' own checks.
  EXPECT_EQ(ValidateExecCommands({Good(), bad}).error().Text(),
            "exec command \"conv\": timeoutMs must be 100..600000 (got 0)");
  EXPECT_TRUE(ValidateExecCommands({}));
}

TEST(ExpandPlaceholders, ReplacesKnownNamesAndKeepsEverythingElse) {
  const std::map<std::string, std::string> paths = {{"a", "/w/a"}, {"b", "/w/b"}};
  EXPECT_EQ(*ExpandPlaceholders("${a}${b}${a}", paths), "/w/a/w/b/w/a");
  // Neither "$ {b}", "${ " nor "$b" is a "${" followed directly by a name and "}", so they stay as
  // text.
  EXPECT_EQ(*ExpandPlaceholders("x=${a}; $ {b} ${ $b", paths), "x=/w/a; $ {b} ${ $b");
  // Expansion leaves a non-identifier alone, although ParseExecCommand refuses the same text in a
  // declaration.
  EXPECT_EQ(*ExpandPlaceholders("${1}", paths), "${1}");
  EXPECT_EQ(ExpandPlaceholders("${a}${zz}${yy}", paths).error().Text(), "unresolved placeholder ${zz}");
}

TEST(BuildExecEnv, StartsFromNothingAndPinsTheTemporaryFolders) {
  // Lower-case "tmp" is dropped as well, so temporary-folder names are matched without regard to
  // case.
  auto env = BuildExecEnv({{"tmp", "/elsewhere"}, {"FOO", "bar"}}, "/w");
  EXPECT_EQ(env, (std::vector<std::string>{"FOO=bar", "HOME=/w", "PATH=/usr/local/bin:/usr/bin:/bin", "TMPDIR=/w",
                                           "TEMP=/w", "TMP=/w"}));
  // "home" and "Path" keep their spelling and still suppress the HOME and PATH defaults.
  env = BuildExecEnv({{"home", "/h"}, {"Path", "/p"}}, "/w");
  EXPECT_EQ(env, (std::vector<std::string>{"Path=/p", "home=/h", "TMPDIR=/w", "TEMP=/w", "TMP=/w"}));
}

}  // namespace
}  // namespace edgeapp::exec
