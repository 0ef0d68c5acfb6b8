/*
 * Turns a flat list of bindings into an Environment and lets the host call its functions by name.
 * NewEnvironment sorts each binding into a registry, checks names for duplicates and namespace
 * clashes, then runs NamedTypes over the result to find conflicting type definitions before it
 * derives the namespaces. InvokeHostResults looks up a filed function and hands the call to
 * InvokeBindingResults, and InvokeHost narrows the outcome to one value.
 */
#include "lua/embed/environment.h"

#include <set>
#include <unordered_set>

#include "base/text.h"
#include "lua/embed/binding_checks.h"
#include "lua/embed/descriptor.h"
#include "lua/embed/host_call.h"
#include "lua/embed/modules.h"
#include "lua/frontend/lexical.h"

namespace lua {

// The format is parsed at run time, so it must be a valid fmt string with at most one placeholder,
// which receives the quoted name; a malformed one throws instead of failing to compile.
base::Error RefuseBinding(std::string_view format, std::string_view name) {
  return base::Error(fmt::format(fmt::runtime(format), base::Quote(name)));
}

namespace {

base::Error Refuse(std::string_view format, std::string_view name) { return RefuseBinding(format, name); }

// Collects named types from descriptor trees and fails when one name has two underlying types with
// different canonical text. Nodes are remembered by address across all visits of a walk, so a
// shared descriptor is examined once; the descriptors must stay alive until the walk ends, since
// visited_ does not own them.
class NamedTypeWalk {
 public:
  explicit NamedTypeWalk(std::map<std::string, DescriptorPtr> collected,
                         const std::map<std::string, DescriptorPtr>* known = nullptr)
      : collected_(std::move(collected)), known_(known) {}

  base::Status Visit(const DescriptorPtr& d) {
    if (!d || !visited_.insert(d.get()).second) return {};
    if (d->kind == "named") {
      // Names already known are compared but not filed again.
      const DescriptorPtr* prior = nullptr;
      // Names collected in this walk are looked up before the known ones, and known_ may be null,
      // in which case only this walk's own names are compared.
      if (auto it = collected_.find(d->name); it != collected_.end()) prior = &it->second;
      bool isKnown = false;
      if (!prior && known_) {
        if (auto it = known_->find(d->name); it != known_->end()) {
          prior = &it->second;
          isKnown = true;
        }
      }
      // A nested named type adds just its name to the canonical text, so a difference inside it is
      // caught when the recursion reaches that inner type, not here.
      if (prior && CanonicalOf(*prior) != CanonicalOf(d->of)) {
        return std::unexpected(Refuse("conflicting named type {}", d->name));
      }
      // Skipping known names keeps the result of Take down to the additions. Filing happens before
      // the descent, so the name is already present when its own underlying type is walked.
      if (!isKnown) collected_[d->name] = d->of;
    }
    if (auto st = Visit(d->of); !st) return st;
    if (auto st = Visit(d->key); !st) return st;
    for (const auto& m : d->members) {
      if (auto st = Visit(m); !st) return st;
    }
    for (const auto& [_, f] : d->fields) {
      if (auto st = Visit(f); !st) return st;
    }
    return {};
  }

  base::Status VisitBinding(const Binding& b) {
    if (auto st = Visit(b.parameter); !st) return st;
    if (auto st = Visit(b.result); !st) return st;
    for (const auto& p : b.parameters) {
      if (auto st = Visit(p); !st) return st;
    }
    return {};
  }

  std::map<std::string, DescriptorPtr> Take() { return std::move(collected_); }

 private:
  static std::string CanonicalOf(const DescriptorPtr& d) { return d ? d->Canonical() : std::string(); }

  std::map<std::string, DescriptorPtr> collected_;
  const std::map<std::string, DescriptorPtr>* known_ = nullptr;
  std::unordered_set<const Descriptor*> visited_;
};

// Lists the direct children of each dotted prefix. For "a.b.c" the first pass files b under "a"
// and the second files c under "a.b"; a name without a dot adds nothing. The sets drop repeats and
// sort the children, so the outcome does not depend on the order of the bindings.
void BuildNamespaces(Environment& env) {
  std::map<std::string, std::set<std::string>, std::less<>> members;
  auto add = [&](const std::string& name) {
    size_t dot = name.find('.');
    while (dot != std::string::npos) {
      size_t next = name.find('.', dot + 1);
      members[name.substr(0, dot)].insert(name.substr(dot + 1, next == std::string::npos ? next : next - dot - 1));
      dot = next;
    }
  };
  for (const auto& [name, _] : env.bindings) add(name);
  for (const auto& [name, _] : env.globals) add(name);
  for (auto& [prefix, set] : members) env.namespaces[prefix] = std::vector<std::string>(set.begin(), set.end());
}

}  // namespace

// QualifiedName with a fast path: a segment holding a digit, an upper-case
// letter or an underscore cannot be a reserved word, so only all-lower-case
// segments need the reserved-word test.
bool ValidBindingName(std::string_view name) {
  if (name.empty()) return false;
  int segments = 0;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view seg = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty segment covers "a..b" as well as a leading or trailing dot; more than 64 segments
    // are refused too.
    if (seg.empty() || ++segments > 64) return false;
    if (seg[0] >= '0' && seg[0] <= '9') return false;
    bool lowerOnly = true;
    for (char c : seg) {
      bool lower = c >= 'a' && c <= 'z';
      if (!lower && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '_') return false;
      lowerOnly = lowerOnly && lower;
    }
    // For "end" each letter is lower-case, so PlainName decides and refuses it; "end1" skips this
    // test because of its digit.
    if (lowerOnly && !PlainName(seg)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

base::Status CollectNamedTypes(const std::map<std::string, DescriptorPtr>& known,
                               std::map<std::string, DescriptorPtr>& added, std::span<const Binding* const> bindings) {
  // The new names gather inside the walk, so added is replaced only on success and keeps its old
  // content after a conflict.
  NamedTypeWalk walk({}, &known);
  for (const Binding* b : bindings) {
    if (auto st = walk.VisitBinding(*b); !st) return st;
  }
  added = walk.Take();
  return {};
}

base::Result<std::map<std::string, DescriptorPtr>> NamedTypes(const Environment& env) {
  // Seeding the walk with the registered definitions makes a binding that uses the same name with
  // another shape conflict with them. The loop below then visits those definitions for the named
  // types nested in them.
  NamedTypeWalk walk(std::map<std::string, DescriptorPtr>(env.types.begin(), env.types.end()));
  for (const auto& [_, d] : env.types) {
    if (auto st = walk.Visit(d); !st) return std::unexpected(st.error());
  }
  for (const auto* registry : {&env.bindings, &env.globals, &env.modules}) {
    for (const auto& [_, b] : *registry) {
      if (auto st = walk.VisitBinding(b); !st) return std::unexpected(st.error());
    }
  }
  return walk.Take();
}

base::Result<EnvironmentPtr> NewEnvironment(std::span<const Binding> bindings) {
  auto env = std::make_shared<Environment>();
  // Hash sets answer the duplicate and collision checks; the ordered
  // registries are only filled.
  std::unordered_set<std::string_view> takenPrefixes;
  std::unordered_set<std::string_view> filedNames;
  filedNames.reserve(bindings.size());
  for (const Binding& b : bindings) {
    // An error recorded by a builder such as Async is reported before anything else about the
    // binding is judged, and it stays wrapped as the cause.
    if (b.err) return std::unexpected(base::Error::Wrap("binding " + base::Quote(b.name), *b.err));
    // Operators, type definitions, modules and the loader each leave the loop early, so they never
    // enter the name checks below. An operator set called "string" can thus stand beside a
    // function "string.len".
    if (b.operators) {
      if (!env->operators.emplace(b.name, b.operators).second) {
        return std::unexpected(Refuse("duplicate nominal operator type {}", b.name));
      }
      continue;
    }
    if (b.typeDefinition) {
      if (!env->types.emplace(b.name, b.typeDefinition).second) {
        return std::unexpected(Refuse("duplicate type {}", b.name));
      }
      continue;
    }
    if (b.module) {
      if (!env->modules.emplace(b.name, b).second) return std::unexpected(Refuse("duplicate module {}", b.name));
      continue;
    }
    if (b.loader) {
      if (env->loader) return base::Fail("duplicate module loader");
      env->loader = b.loader;
      continue;
    }
    if (!ValidBindingName(b.name) || (!b.call && !b.callMany && !b.native && !b.global)) {
      return std::unexpected(Refuse("invalid binding {}", b.name));
    }
    // The clash is tested in both directions. After "string.len", the name "string" is found among
    // the taken prefixes; after "string", the loop finds it as a prefix of "string.len". Functions
    // and globals share these sets, so they cannot reuse each other's names either.
    if (filedNames.contains(b.name)) return std::unexpected(Refuse("duplicate binding {}", b.name));
    if (takenPrefixes.contains(b.name)) return std::unexpected(Refuse("namespace collision {}", b.name));
    for (size_t dot = b.name.find('.'); dot != std::string::npos; dot = b.name.find('.', dot + 1)) {
      if (filedNames.contains(std::string_view(b.name).substr(0, dot))) {
        return std::unexpected(Refuse("namespace collision {}", b.name));
      }
    }
    auto& registry = b.global ? env->globals : env->bindings;
    // The end hint makes filing cheap when names arrive sorted and is harmless otherwise.
    // Duplicates were refused above, so this inserts a new entry each time.
    auto it = registry.emplace_hint(registry.end(), b.name, b);
    // The views point into the filed copy's name, which outlives the sets.
    const std::string& filed = it->first;
    filedNames.insert(filed);
    for (size_t dot = filed.find('.'); dot != std::string::npos; dot = filed.find('.', dot + 1)) {
      takenPrefixes.insert(std::string_view(filed).substr(0, dot));
    }
    if (b.alias) env->aliases[b.name] = b.alias;
    // Only the filed copy gets the default invoker; a binding that brings its own keeps it.
    if (!b.global && !b.native && !b.host) it->second.host = HostRoad();
  }
  // Runs after the loop because conflicting definitions may sit in any two bindings; the collected
  // map itself is dropped.
  if (auto named = NamedTypes(*env); !named) return std::unexpected(named.error());
  BuildNamespaces(*env);
  if (!env->modules.empty() || env->loader) env->require = RequireBinding();
  return EnvironmentPtr(std::move(env));
}

base::Result<HostValues> InvokeHostResults(const base::Context* ctx, const Environment* env, std::string_view name,
                                           std::span<const HostValue> args) {
  if (!ctx) return base::Fail("context must be non-nil");
  // A context that has ended is reported before a null environment or an unknown name. The lookup
  // below covers functions only, so a global's name counts as unknown.
  if (auto err = ctx->Err()) return std::unexpected(*err);
  if (!env) return base::Fail("nil environment");
  auto it = env->bindings.find(name);
  if (it == env->bindings.end()) return std::unexpected(Refuse("unknown host function {}", name));
  return InvokeBindingResults(*ctx, args, it->second);
}

base::Result<HostValue> InvokeHost(const base::Context* ctx, const Environment* env, std::string_view name,
                                   std::span<const HostValue> args) {
  auto r = InvokeHostResults(ctx, env, name, args);
  if (!r) return std::unexpected(r.error());
  // No results become a null value, and results after the first are dropped.
  return r->empty() ? HostValue() : (*r)[0];
}

}  // namespace lua
