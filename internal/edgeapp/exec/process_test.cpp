/*
 * Starts real programs, mostly small shell scripts, and checks both the returned result and what
 * is left running afterwards. Shell builds the specification and RunFor runs it under a deadline,
 * turning a failure of the process layer into a test failure. Leftover processes are looked up in
 * /proc, so these tests need Linux.
 */
#include "internal/edgeapp/exec/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace edgeapp::exec {
namespace {

using namespace std::chrono_literals;

// The "sh" after the script becomes $0, so extra arguments start at $1. PATH has to be given
// because the program inherits no environment, and the scripts call tools such as sleep and head
// by bare name.
ProcessSpec Shell(const std::string& script, std::vector<std::string> extra = {}) {
  ProcessSpec s;
  s.path = "/bin/sh";
  s.args = {"-c", script, "sh"};
  for (auto& e : extra) s.args.push_back(std::move(e));
  s.env = {"PATH=/usr/bin:/bin"};
  s.workDir = "/";
  s.maxStdout = s.maxStderr = 1 << 20;
  return s;
}

// The 10 s default only stops a hanging program from hanging the test. After an error the caller
// gets an empty result, so its remaining checks still run.
ProcessResult RunFor(const ProcessSpec& s, std::chrono::milliseconds timeout = 10s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto r = RunProcess(ctx, s);
  cancel();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? std::move(*r) : ProcessResult{};
}

// True while pid is a live process (a zombie left for init counts as gone).
bool Alive(pid_t pid) {
  // For a pid that no longer exists the file cannot be opened, and the text stays empty.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return false;
  // The program name stands in parentheses and may itself contain ")", hence the search from the
  // end. In "42 (sh) S 1" the last ")" is at index 6 and the state letter at 8.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool GoneWithin(pid_t pid, std::chrono::milliseconds d) {
  for (auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;) {
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  // A last look, in case the process went during the final sleep.
  return !Alive(pid);
}

TEST(CappedBuffer, KeepsTheFirstBytesAndReportsEveryWriteWhole) {
  CappedBuffer b(5);
  EXPECT_EQ(b.Write("abc"), 3u);
  EXPECT_FALSE(b.Truncated());
  // "abc" left room for 2 of 5 bytes: "de" is kept and "fg" dropped, yet all 4 are reported as
  // written.
  EXPECT_EQ(b.Write("defg"), 4u);
  EXPECT_EQ(b.String(), "abcde");
  EXPECT_TRUE(b.Truncated());
  // A buffer filled exactly to its limit has lost nothing; only the next real byte marks it
  // truncated.
  CappedBuffer full(2);
  full.Write("ab");
  EXPECT_FALSE(full.Truncated());
  full.Write("");
  EXPECT_FALSE(full.Truncated());
  full.Write("c");
  EXPECT_TRUE(full.Truncated());
}

TEST(RunProcess, ExitCodesOutputsAndSignals) {
  auto r = RunFor(Shell("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out.String(), "out\n");
  EXPECT_EQ(r.err.String(), "err\n");
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(RunFor(Shell("kill -TERM $$")).exitCode, -1);
}

TEST(RunProcess, ArgumentsReachTheProgramUnchanged) {
  const std::vector<std::string> args = {"a b", "\"q\" 'q'", "line\nbreak", "${not_a_placeholder}", "$(id)", "*", ""};
  // The brackets make argument boundaries visible, even for the empty last argument.
  auto r = RunFor(Shell("for a; do printf '[%s]' \"$a\"; done", args));
  std::string want;
  for (const auto& a : args) want += "[" + a + "]";
  EXPECT_EQ(r.out.String(), want);
}

TEST(RunProcess, EnvironmentFolderAndInputAreOnlyWhatIsGiven) {
  ::setenv("EXEC_TEST_LEAK", "service-secret", 1);
  ProcessSpec s;
  s.path = "/usr/bin/env";
  s.env = {"A=1", "B=two words"};
  s.workDir = "/";
  s.maxStdout = s.maxStderr = 4096;
  // Equality with the whole output shows that neither EXEC_TEST_LEAK nor anything else came
  // through.
  EXPECT_EQ(RunFor(s).out.String(), "A=1\nB=two words\n");

  // cat ends at once because standard input is /dev/null; an inherited open input could block it.
  auto pwd = Shell("pwd; cat; echo \"stdin done\"");
  pwd.workDir = "/tmp";
  EXPECT_EQ(RunFor(pwd).out.String(), "/tmp\nstdin done\n");
}

TEST(RunProcess, ServiceDescriptorsAreNotInherited) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // A number below 3 would be a standard stream, which the program has anyway, and the test would
  // prove nothing.
  ASSERT_GE(fd, 3);
  auto r = RunFor(Shell("ls /proc/$$/fd"));
  ::close(fd);
  EXPECT_EQ(r.out.String(), "0\n1\n2\n");
}

TEST(RunProcess, OutputPastTheCapIsReadAndDropped) {
  // 2097152 bytes is twice the cap of 1048576. If reading stopped at the cap, head would block on
  // the full pipe and "done" would never be printed.
  auto s = Shell("head -c 2097152 /dev/zero; echo done >&2");
  auto r = RunFor(s);
  EXPECT_EQ(r.out.String().size(), 1u << 20);
  EXPECT_TRUE(r.out.Truncated());
  EXPECT_EQ(r.err.String(), "done\n");  // the writer was never blocked
  EXPECT_EQ(r.exitCode, 0);
}

TEST(RunProcess, StartFailureIsAnError) {
  ProcessSpec s = Shell("");
  s.path = "/nonexistent/prog";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto r = RunProcess(ctx, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "start /nonexistent/prog: No such file or directory");
  // The program exists here but its folder does not: a failed change of folder also counts as a
  // failure to start.
  s = Shell("true");
  s.workDir = "/nonexistent-folder";
  EXPECT_FALSE(RunProcess(ctx, s));
}

// Each case leaves a process behind that the deadline (or the end of the
// call) must take down with the program.
TEST(RunProcess, NothingOutlivesTheCall) {
  // The third shell exits with 0 at once, but its child keeps the output pipe open, so the call
  // lasts until the deadline: killed is true beside exit code 0. In the fourth nothing holds the
  // pipes, the call returns early with killed false, and the final kill of the group takes the
  // sleep.
  struct Case {
    const char* what;
    const char* script;
    bool killed;
    int exitCode;  // the program's own: a daemon's parent has long exited
  } cases[] = {
      {"plain sleep", "echo $$; sleep 30", true, -1},
      {"closes its outputs and keeps running", "echo $$; exec >&- 2>&-; sleep 30", true, -1},
      {"daemon holding the outputs", "sleep 30 & echo $!", true, 0},
      {"daemon with its own outputs", "sleep 30 >/dev/null 2>&1 & echo $!", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    auto r = RunFor(Shell(c.script), 300ms);
    // Far above the 300 ms deadline and far below the 30 s sleep, so only a missed kill fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(r.killed, c.killed);
    EXPECT_EQ(r.exitCode, c.exitCode);
    // The scripts print the pid of the process to look for; stol stops at the newline.
    const pid_t left = static_cast<pid_t>(std::stol(r.out.String()));
    EXPECT_TRUE(GoneWithin(left, 2s)) << left;
  }
}

TEST(RunProcess, AnEndedContextKillsAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  const auto start = std::chrono::steady_clock::now();
  // RunProcess does not look at the context before starting, so the outcome is a killed program
  // and not an error.
  auto r = RunProcess(ctx, Shell("sleep 30"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->killed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace edgeapp::exec
