// One run of a declared command on behalf of an edge-app handler: the
// policy's allow-list, a private work folder (removed whatever happens), the
// input files, the expanded arguments, one of the process-wide slots, the
// program itself under the command's time-out, and the chosen output files
// read back.
//
// Threads: RunExec may be called from any number of threads; at most
// kExecSlots programs run at once in the whole process, further calls wait
// for a slot, each bounded by its own context.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "internal/edgeapp/model.h"
#include "lua/embed/edge_codecs.h"

namespace edgeapp::exec {

inline constexpr int kExecSlots = 4;

struct ExecInputs {
  std::map<std::string, std::string> files;  // name to contents
  std::set<std::string> chosenOutputs;
};

// The options record of trellan.exec.run: inputs as given; outputs chosen
// by a list of names (non-texts ignored) or a map of flags (any value but
// false chooses); anything else chooses nothing.
ExecInputs ParseExecOpts(const std::optional<lua::ExecLuaOptions>& opts);

struct RunSettings {
  // The folder whose "bundle-exec" holds the work folders; empty: TMPDIR,
  // else /tmp.
  std::string tempRoot;
  // Output files larger than this are skipped (the script could not take
  // them anyway).
  size_t maxOutputFileBytes = 10'485'760;
};

// Never fails: refusals and failed starts come back as ok = false with the
// error set. The caller raises the end of its own context.
lua::ExecResult RunExec(const base::Context& ctx, const TrellanPolicy& policy, const ExecCommandSpec& cmd,
                        const ExecInputs& in, const RunSettings& settings = {});

}  // namespace edgeapp::exec
