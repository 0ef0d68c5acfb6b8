// Runs a program the way a user would, for black-box tests: a controlled
// environment, captured standard output and error, its exit code.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessOptions {
  // The child's whole environment (PATH and HOME are added when missing).
  std::map<std::string, std::string> env;
  std::string working_dir;
  std::chrono::milliseconds timeout{30000};
};

struct ProcessResult {
  int exit_code = -1;   // -1 when killed by a signal or timed out
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs program with args to completion (killed after the time-out).
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// A program left running: read its output as it comes, signal it, wait.
class RunningProcess {
 public:
  RunningProcess(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options = {});
  ~RunningProcess();  // kills the child when still running
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads standard output until a whole line is there; nullopt at EOF or time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Waits until a line contains text; returns it, or nullopt.
  std::optional<std::string> WaitForLine(const std::string& text, std::chrono::milliseconds timeout);
  void Signal(int sig);
  // Waits for the exit and collects the rest of the output.
  ProcessResult Wait(std::chrono::milliseconds timeout);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buf_;  // not yet returned by ReadLine
  std::string out_all_;
  std::string err_all_;
  bool reaped_ = false;
};

// A fresh empty folder under the temporary folder, removed by the caller.
std::string MakeTempDir(const std::string& prefix);

}  // namespace testsupport
