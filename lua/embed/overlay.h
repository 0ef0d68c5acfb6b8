// Environments for runs that add a few bindings to a large shared list.
//
// Building an Environment checks and files every binding: a few hundred
// microseconds for the service's ~450. A run that only adds its globals and
// a handful of host functions instead uses an Overlay: the shared list is
// checked once into an OverlayBase (an ordinary Environment plus the name
// sets the checks need), and each run's additions are checked against it
// alone. The additions reach the script as globals installed into the new
// execution before its chunk runs, namespace tables (such as `sql` of
// sql.getResponse) included.
//
// What a run sees, and every error an addition gets, is what NewEnvironment
// of the base list followed by the additions would give: "binding %q: %w",
// "invalid binding %q", "duplicate binding %q", "namespace collision %q",
// "conflicting named type %q". Additions that an overlay cannot carry
// (operator sets, type definitions, modules, module loaders, aliases, or a
// `require` beside the base's modules) make the overlay build that whole
// environment instead, with the same result.
//
// One difference by design: the values of added constant globals are
// imported when the execution starts rather than at their first read.
//
// Thread rules: OverlayBase and Overlay are immutable after Make and may be
// shared by any number of runs on any threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "lua/core/execution.h"
#include "lua/embed/environment.h"
#include "lua/embed/host_value.h"
#include "lua/embed/instance.h"

namespace lua {

// Hash sets of names that answer lookups by string_view without a copy.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

class OverlayBase {
 public:
  // Checks and files bindings exactly as NewEnvironment does.
  static base::Result<std::shared_ptr<const OverlayBase>> Make(std::vector<Binding> bindings);

  const EnvironmentPtr& environment() const { return env_; }
  const std::vector<Binding>& bindings() const { return bindings_; }

 private:
  friend class Overlay;
  std::vector<Binding> bindings_;
  EnvironmentPtr env_;
  NameSet names_;     // bound function and global names
  NameSet prefixes_;  // dotted prefixes of those names
  std::shared_ptr<const std::map<std::string, DescriptorPtr>> namedTypes_;
};

// One addition: a binding, or a constant global holding dynamic data (what
// Global(name, Dynamic(), value) would bind).
struct Addition {
  std::string name;
  std::optional<HostValue> constant;  // set for a constant global
  std::optional<Binding> binding;     // set otherwise

  static Addition Of(Binding b);
  static Addition Constant(std::string name, HostValue value);
};

class Overlay {
 public:
  // The base followed by parent's additions (when given), then these.
  static base::Result<std::shared_ptr<const Overlay>> Make(std::shared_ptr<const OverlayBase> base,
                                                           std::shared_ptr<const Overlay> parent,
                                                           std::vector<Addition> additions);

  // The environment a run of this overlay executes in.
  const EnvironmentPtr& environment() const { return env_; }
  // Installs the additions of the whole chain into a started execution.
  base::Status Install(Execution& ex) const;

 private:
  struct Entry {
    std::string name;
    std::optional<HostValue> constant;  // checked dynamic data of a constant global
    std::optional<Binding> binding;     // otherwise: a function, or a global with `global` set
  };

  std::shared_ptr<const OverlayBase> base_;
  std::shared_ptr<const Overlay> parent_;
  base::Status InstallEntries(Execution& ex) const;  // the chain's entries, oldest layer first
  bool Files(std::string_view name) const;            // bound by this layer or one below
  bool Takes(std::string_view name) const;            // a dotted prefix in this layer or one below

  std::vector<Entry> entries_;
  // This layer's names and their dotted prefixes, sorted (a layer holds a
  // few names: sorted vectors cost less to build than hash sets).
  std::vector<std::string_view> names_;  // views into entries_
  std::vector<std::string> prefixes_;
  // The named types of the base and the chain: shared with the layer below
  // when this one adds no descriptors.
  std::shared_ptr<const std::map<std::string, DescriptorPtr>> namedTypes_;
  // Namespaces this layer adds members to, deepest first, each with all its
  // members (the base's included); empty for a layer without dotted names.
  std::vector<std::pair<std::string, std::vector<std::string>>> namespaces_;
  EnvironmentPtr env_;  // the base's, or the whole environment for a full layer
  bool full_ = false;   // additions live in env_, nothing to install
};

// Runs in an overlay: as the Environment forms of instance.h.
base::Result<InstantiateOutcome> InstantiateResult(const Overlay& overlay, const base::Context* ctx,
                                                   const ProgramPtr& program, const Limits& limits,
                                                   std::span<const HostValue> args = {},
                                                   ExecutionResult* partial = nullptr);
base::Result<std::unique_ptr<Instance>> Instantiate(const Overlay& overlay, const base::Context* ctx,
                                                    const ProgramPtr& program, const Limits& limits,
                                                    std::span<const HostValue> args = {});

}  // namespace lua
