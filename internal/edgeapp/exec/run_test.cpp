/*
 * Runs real shell scripts through RunExec and checks both what comes back and what stays on disk.
 * The fixture gives a test its own temporary root and a policy that admits /bin/sh; Sh builds a
 * command, Run passes it on with that policy, and NoWorkFolders looks for leftovers. The cases go
 * from refusals before a start, through placeholders, time-out and size caps, to threads competing
 * for the process-wide slots. ParseExecOpts is tested without the fixture.
 */
#include "internal/edgeapp/exec/run.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace edgeapp::exec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunExecTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and not
  // a pointer to a literal.
  void SetUp() override {
    char tmpl[] = "/tmp/exec_run_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    settings_.tempRoot = root_;
    policy_.AllowedExecBinaries = {"/bin/sh"};
  }
  void TearDown() override { fs::remove_all(root_); }

  // With sh -c, the argument after the script becomes $0. The trailing "sh" fills that place, so
  // arguments a test appends later arrive as $1, $2 and so on.
  static ExecCommandSpec Sh(const std::string& script, std::vector<std::string> outputs = {}) {
    ExecCommandSpec c;
    c.Name = "sh";
    c.Path = "/bin/sh";
    c.Args = {"-c", script, "sh"};
    c.TimeoutMs = 10000;
    c.Outputs = std::move(outputs);
    return c;
  }
  lua::ExecResult Run(const ExecCommandSpec& c, const ExecInputs& in = {},
                      const base::Context& ctx = base::Context::Background()) {
    return RunExec(ctx, policy_, c, in, settings_);
  }
  // No work folder is left under bundle-exec.
  bool NoWorkFolders() const {
    // is_empty gives false with the error set when the folder is missing; the second check turns
    // that into success for a run refused before bundle-exec was made.
    std::error_code ec;
    return fs::is_empty(root_ + "/bundle-exec", ec) || !fs::exists(root_ + "/bundle-exec");
  }

  std::string root_;
  RunSettings settings_;
  TrellanPolicy policy_;
};

TEST_F(RunExecTest, AllowListIsExactText) {
  auto c = Sh("true");
  for (auto allowed : std::vector<std::vector<std::string>>{{}, {"/BIN/sh"}, {"/bin/sh2"}, {"/bin"}}) {
    policy_.AllowedExecBinaries = allowed;
    auto r = Run(c);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "binary not in policy allowlist");
  }
  policy_.AllowedExecBinaries = {"/bin/./sh"};  // cleaned before comparing
  EXPECT_TRUE(Run(c).ok);
  EXPECT_TRUE(NoWorkFolders());
}

TEST_F(RunExecTest, InputsOutputsPlaceholdersAndAPrivateFolder) {
  auto c = Sh("cat \"$1\" | tr a-z A-Z > \"$2\"; echo \"$TMPDIR|$HOME|$PWD\"; exit 3", {"up", "unused", "extra"});
  c.Args.push_back("${in}");
  c.Args.push_back("${up}");
  ExecInputs in;
  in.files["in"] = "hello";
  // "unused" is declared but never written and comes back as empty text. "undeclared" is not among
  // the command's outputs and "extra" is not chosen, so neither is returned.
  in.chosenOutputs = {"up", "unused", "undeclared"};
  auto r = Run(c, in);
  // ok says that the program ran, not that it succeeded: exit code 3 still gives ok.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.outputs, (lua::StringMapOf{{"up", "HELLO"}, {"unused", ""}}));
  const std::string work = r.stdoutText.substr(0, r.stdoutText.find('|'));
  EXPECT_EQ(r.stdoutText, work + "|" + work + "|" + work + "\n");
  EXPECT_TRUE(work.starts_with(root_ + "/bundle-exec/"));
  EXPECT_FALSE(fs::exists(work));
  EXPECT_EQ(fs::status(root_ + "/bundle-exec").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(RunExecTest, RefusalsBeforeTheProgramStarts) {
  struct Case {
    const char* what;
    std::string input;
    std::string want;
  } cases[] = {
      {"separator", "../x", "write input \"../x\": input name is not a plain file name"},
      {"backslash", "a\\b", "write input \"a\\\\b\": input name is not a plain file name"},
      {"dot dot", "..", "write input \"..\": input name is not a plain file name"},
      {"dot", ".", "write input \".\": input name is not a plain file name"},
      {"empty", "", "write input \"\": input name is not a plain file name"},
      {"colon", "c:x", "write input \"c:x\": input name is not a plain file name"},
      {"NUL", std::string("a\0b", 3), "write input \"a\\x00b\": input name is not a plain file name"},
      {"device", "con.txt", "write input \"con.txt\": input name is not a plain file name"},
  };
  const auto marker = root_ + "/started";
  // The script would create this marker, so its absence below proves that no refused run reached
  // the program.
  auto c = Sh("touch " + marker);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ExecInputs in;
    in.files[k.input] = "x";
    auto r = Run(c, in);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.substr(0, 6), "write ");
    if (k.input.find('\0') == std::string::npos) {
      EXPECT_EQ(r.error, k.want);
    }
  }
  c.Args = {"${nope}", "${also}"};
  auto r = Run(c);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "arg 0: unresolved placeholder ${nope}");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(root_ + "/x"));
  EXPECT_TRUE(NoWorkFolders());
}

TEST_F(RunExecTest, TimeoutKillsAndKeepsWhatWasWritten) {
  // The script takes all rights off its own work folder, so the removal has to cope with that, and
  // then sleeps far past the 200 ms limit.
  auto c = Sh("echo started; chmod 000 .; sleep 30");
  c.TimeoutMs = 200;
  auto r = Run(c);
  // A timed-out run still has ok set; timedOut, the error text and exit code -1 tell it apart.
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.error, "timeout");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.stdoutText, "started\n");
  EXPECT_TRUE(NoWorkFolders());
}

TEST_F(RunExecTest, CapsAndLargeOutputFiles) {
  auto c = Sh("head -c 2097152 /dev/zero | tr '\\0' a; head -c 100 /dev/zero >&2; head -c 5000 /dev/zero > \"$1\"",
              {"big"});
  c.Args.push_back("${big}");
  c.MaxStderrBytes = 10;
  settings_.maxOutputFileBytes = 4096;
  ExecInputs in;
  in.chosenOutputs = {"big"};
  auto r = Run(c, in);
  // The command sets no stdout cap, so the default applies: 1 << 20 = 1048576 of the 2097152 bytes
  // are kept.
  EXPECT_EQ(r.stdoutText, std::string(1 << 20, 'a'));
  EXPECT_TRUE(r.stdoutTruncated);
  EXPECT_EQ(r.stderrText.size(), 10u);
  EXPECT_TRUE(r.stderrTruncated);
  EXPECT_TRUE(r.outputs.empty());  // too big for the script: skipped
}

TEST(ParseExecOpts, ListOrFlags) {
  lua::ExecLuaOptions o;
  o.outputs = lua::HostValue(lua::HostList{lua::HostValue("a"), lua::HostValue(int64_t{1}), lua::HostValue("b")});
  EXPECT_EQ(ParseExecOpts(o).chosenOutputs, (std::set<std::string>{"a", "b"}));
  // Integer 0 chooses "b", since the boolean false is the one value that declines.
  o.outputs = lua::HostValue(lua::HostMap{{"a", lua::HostValue(false)}, {"b", lua::HostValue(int64_t{0})}});
  EXPECT_EQ(ParseExecOpts(o).chosenOutputs, (std::set<std::string>{"b"}));
  o.outputs = lua::HostValue("a");
  EXPECT_TRUE(ParseExecOpts(o).chosenOutputs.empty());
  EXPECT_TRUE(ParseExecOpts(std::nullopt).files.empty());
}

TEST_F(RunExecTest, AtMostFourAtOnceAndWaitingEndsWithTheContext) {
  // Each program marks itself present, counts who else is, and leaves.
  const std::string shared = root_ + "/present";
  fs::create_directory(shared);
  // $$ is the shell's process id, which gives each running program its own file. The 0.3 s sleep
  // lets programs that started together see one another before counting.
  auto c = Sh("touch \"$D/$$\"; sleep 0.3; ls \"$D\" | wc -l; rm \"$D/$$\"");
  c.Env["D"] = shared;
  std::vector<lua::ExecResult> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&, &r = r] { r = Run(c); });
  for (auto& t : threads) t.join();
  int most = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok) << r.error;
    most = std::max(most, std::stoi(r.stdoutText));
  }
  // Eight calls compete: more than 4 would break the limit, fewer would mean slots lying idle.
  EXPECT_EQ(most, 4);

  auto hold = Sh("sleep 1");
  std::vector<std::thread> holders;
  for (int i = 0; i < 4; ++i) holders.emplace_back([&] { Run(hold); });
  // The holders get 200 ms to take the four slots. The next call's context ends 100 ms later, at
  // about 300 ms, well before the first slot frees at about 1 s.
  std::this_thread::sleep_for(200ms);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto r = Run(Sh("true"), {}, ctx);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "context canceled while waiting for exec slot");
  // Join first: a holder's own work folder exists until its run ends.
  for (auto& t : holders) t.join();
  EXPECT_TRUE(NoWorkFolders());
}

}  // namespace
}  // namespace edgeapp::exec
