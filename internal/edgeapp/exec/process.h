// The process layer of edge-app commands: one program started with an
// explicit path, argument list and environment (nothing inherited), in a
// given working folder, with standard input from /dev/null and both outputs
// captured up to a cap. The program leads a process group of its own, so
// that the end of the caller's context kills it and everything it started
// (unless a descendant left the group with setsid). Output past the cap is
// read and dropped, so a chatty program never blocks on a full pipe.
//
// RunProcess blocks its caller until the program has ended and both of its
// outputs are closed, or until the context ends (then the group is killed).
// Whatever happens, the program and any process left in its group are
// killed and reaped before RunProcess returns: nothing outlives the call.
//
// Threads: RunProcess may be called from any number of threads at once; a
// CappedBuffer belongs to one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace edgeapp::exec {

// The capture of one output stream: keeps the first max bytes, notes that
// some were dropped, and always reports the whole write as done.
class CappedBuffer {
 public:
  explicit CappedBuffer(size_t max) : max_(max) {}
  size_t Write(std::string_view bytes);
  const std::string& String() const { return kept_; }
  bool Truncated() const { return truncated_; }

 private:
  size_t max_;
  std::string kept_;
  bool truncated_ = false;
};

struct ProcessSpec {
  std::string path;               // absolute program path; also argv[0]
  std::vector<std::string> args;  // argv[1..]
  std::vector<std::string> env;   // "KEY=value" entries, the whole environment
  std::string workDir;
  size_t maxStdout = 0;
  size_t maxStderr = 0;
};

struct ProcessResult {
  // The exit status, or -1 for a death by signal (the kill at the context's
  // end included).
  int exitCode = 0;
  // True when the context ended before the program and its outputs did.
  bool killed = false;
  CappedBuffer out{0};
  CappedBuffer err{0};
};

// Fails only when the program could not be started ("start <path>: <cause>")
// or the layer itself failed (pipes, polling).
base::Result<ProcessResult> RunProcess(const base::Context& ctx, const ProcessSpec& spec);

}  // namespace edgeapp::exec
