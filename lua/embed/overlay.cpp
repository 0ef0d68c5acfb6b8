/*
 * Layers a run's extra bindings over a shared base without rebuilding the environment.
 * OverlayBase::Make files the base once and records its names and dotted prefixes. Overlay::Make
 * checks each addition against those, the parent chain and its own earlier entries, then works out
 * which namespace tables are needed. Additions that need the Environment's own registries make it
 * build a whole environment instead. Install runs later, once per execution: it first sets the
 * chain's entries as globals, then builds the tables from them.
 */
#include "lua/embed/overlay.h"

#include <algorithm>
#include <map>
#include <set>

#include "lua/embed/binding_checks.h"
#include "lua/embed/codec.h"
#include "lua/embed/host_call.h"
#include "lua/embed/value_export.h"

namespace lua {
namespace {

// Additions an overlay cannot carry as globals of the execution: they live
// in registries of the Environment itself.
bool NeedsWholeEnvironment(const Binding& b, const OverlayBase& base) {
  if (b.err) return false;  // refused by the checks below, in order
  if (b.operators || b.typeDefinition || b.module || b.loader || b.alias) return true;
  return b.name == "require" && base.environment()->require;
}

// Passes each proper dotted prefix to fn, shortest first: "deep.x.y" gives "deep" and "deep.x",
// and a name without a dot gives nothing.
template <class Fn>
void ForEachPrefix(const std::string& name, Fn fn) {
  for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) fn(name.substr(0, dot));
}

const Codec<HostValue>& DynamicCodec() {
  static const Codec<HostValue> codec = Dynamic();
  return codec;
}

}  // namespace

base::Result<std::shared_ptr<const OverlayBase>> OverlayBase::Make(std::vector<Binding> bindings) {
  auto env = NewEnvironment(bindings);
  if (!env) return std::unexpected(env.error());
  auto named = NamedTypes(**env);
  if (!named) return std::unexpected(named.error());
  auto base = std::make_shared<OverlayBase>();
  base->env_ = std::move(*env);
  base->namedTypes_ = std::make_shared<const std::map<std::string, DescriptorPtr>>(std::move(*named));
  // Functions and globals compete for the same names, so both registries feed the same two sets.
  for (const auto* registry : {&base->env_->bindings, &base->env_->globals}) {
    for (const auto& [name, _] : *registry) {
      base->names_.insert(name);
      ForEachPrefix(name, [&](std::string p) { base->prefixes_.insert(std::move(p)); });
    }
  }
  // Kept beside the finished environment because a layer that needs a whole environment rebuilds
  // it from this list.
  base->bindings_ = std::move(bindings);
  return std::shared_ptr<const OverlayBase>(std::move(base));
}

Addition Addition::Of(Binding b) {
  Addition a;
  a.name = b.name;
  a.binding = std::move(b);
  return a;
}

Addition Addition::Constant(std::string name, HostValue value) {
  Addition a;
  a.name = std::move(name);
  a.constant = std::move(value);
  return a;
}

// The parent has to stand on the same base: names are looked up in base and in the parent chain's
// additions, so a different base under the parent would go unnoticed.
base::Result<std::shared_ptr<const Overlay>> Overlay::Make(std::shared_ptr<const OverlayBase> base,
                                                           std::shared_ptr<const Overlay> parent,
                                                           std::vector<Addition> additions) {
  auto layer = std::make_shared<Overlay>();
  layer->base_ = base;
  layer->parent_ = parent;
  layer->env_ = base->environment();

  // A chain that cannot be carried as globals becomes one whole environment.
  bool whole = parent && parent->full_;
  for (const Addition& a : additions) whole = whole || (a.binding && NeedsWholeEnvironment(*a.binding, *base));
  if (whole) {
    std::vector<const Overlay*> chain;
    // Parent links lead from newest to oldest, so the chain is walked backwards below. With layers
    // A and then B, the list becomes base, A, B and last these additions.
    for (const Overlay* o = parent.get(); o; o = o->parent_.get()) chain.push_back(o);
    std::vector<Binding> all = base->bindings();
    auto append = [&](const std::string& name, const std::optional<HostValue>& constant,
                      const std::optional<Binding>& b) {
      all.push_back(constant ? Global(name, DynamicCodec(), *constant) : *b);
    };
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      for (const Entry& e : (*it)->entries_) append(e.name, e.constant, e.binding);
    }
    for (const Addition& a : additions) append(a.name, a.constant, a.binding);
    auto env = NewEnvironment(all);
    if (!env) return std::unexpected(env.error());
    // Moved only now, since NewEnvironment was given copies. The entries are kept although nothing
    // installs them, because a layer above must append them to its own whole build.
    for (Addition& a : additions) {
      layer->entries_.push_back({std::move(a.name), std::move(a.constant), std::move(a.binding)});
    }
    layer->env_ = std::move(*env);
    layer->full_ = true;
    return std::shared_ptr<const Overlay>(std::move(layer));
  }

  // The same tests as NewEnvironment, against the base, the chain and the
  // earlier additions of this layer.
  auto filedBefore = [&](std::string_view name, size_t upTo) {
    if (base->names_.contains(name) || (parent && parent->Files(name))) return true;
    for (size_t i = 0; i < upTo; ++i) {
      if (layer->entries_[i].name == name) return true;
    }
    return false;
  };
  auto takenBefore = [&](std::string_view name, size_t upTo) {
    if (base->prefixes_.contains(name) || (parent && parent->Takes(name))) return true;
    for (size_t i = 0; i < upTo; ++i) {
      const std::string& other = layer->entries_[i].name;
      // For the name "n", the entry "n.x" matches because a dot follows the shared part, while
      // "nx.y" does not. The size test comes first and keeps the index in range.
      if (other.size() > name.size() && other[name.size()] == '.' && other.starts_with(name)) return true;
    }
    return false;
  };
  layer->entries_.reserve(additions.size());
  bool described = false;
  for (Addition& a : additions) {
    Entry entry;
    entry.name = std::move(a.name);
    if (a.constant) {
      // What Global(name, Dynamic(), value) records as its construction
      // error: its encode enters once, then applies the dynamic rules. The
      // value is the caller's own, so it is kept rather than copied.
      Traversal t(base::Context::Background());
      base::Status checked = t.Enter();
      if (checked) checked = CheckDynamic(t, *a.constant);
      if (!checked) return std::unexpected(base::Error::Wrap("binding " + base::Quote(entry.name), checked.error()));
      entry.constant = std::move(*a.constant);
    } else if (a.binding && a.binding->err) {
      return std::unexpected(base::Error::Wrap("binding " + base::Quote(entry.name), *a.binding->err));
    }
    const std::string& name = entry.name;
    const Binding* b = a.binding ? &*a.binding : nullptr;
    const size_t before = layer->entries_.size();
    // An addition with neither constant nor binding leaves b null and is refused here too, so
    // later code can rely on an entry without a constant having a binding.
    if (!ValidBindingName(name) || (!entry.constant && (!b || (!b->call && !b->callMany && !b->native && !b->global)))) {
      return std::unexpected(RefuseBinding("invalid binding {}", name));
    }
    // The three tests catch different clashes. With "f" and "ns.a" in the base, "f" is a
    // duplicate, "ns" collides because it is already a prefix, and "f.x" passes both tests but
    // fails on the third, since its own prefix "f" is a bound name.
    if (filedBefore(name, before)) return std::unexpected(RefuseBinding("duplicate binding {}", name));
    if (takenBefore(name, before)) return std::unexpected(RefuseBinding("namespace collision {}", name));
    bool collides = false;
    ForEachPrefix(name, [&](const std::string& p) { collides = collides || filedBefore(p, before); });
    if (collides) return std::unexpected(RefuseBinding("namespace collision {}", name));
    if (!entry.constant) {
      entry.binding = std::move(a.binding);
      // What remains here has call or callMany. It gets its host now because the layer is const
      // once Make returns.
      if (!entry.binding->global && !entry.binding->native && !entry.binding->host) entry.binding->host = HostRoad();
    }
    // Constants bring no descriptors, so a layer made of constants alone skips the named type
    // pass.
    described = described || !entry.constant;
    layer->entries_.push_back(std::move(entry));
  }
  // The views in names_ may be taken only once entries_ has stopped growing, as a reallocation
  // would move the strings they point into.
  for (const Entry& e : layer->entries_) {
    layer->names_.push_back(e.name);
    ForEachPrefix(e.name, [&](std::string p) { layer->prefixes_.push_back(std::move(p)); });
  }
  std::sort(layer->names_.begin(), layer->names_.end());
  // Repeats are left in: "n.a" and "n.b" file "n" twice, which a binary search does not mind.
  std::sort(layer->prefixes_.begin(), layer->prefixes_.end());
  layer->namedTypes_ = parent ? parent->namedTypes_ : base->namedTypes_;
  if (described) {
    std::vector<const Binding*> bindings;
    for (const Entry& e : layer->entries_) {
      if (e.binding) bindings.push_back(&*e.binding);
    }
    std::map<std::string, DescriptorPtr> added;
    if (auto st = CollectNamedTypes(*layer->namedTypes_, added, bindings); !st) return std::unexpected(st.error());
    // The map below is shared and const, so it is copied only when this layer brings a new type
    // name.
    if (!added.empty()) {
      auto merged = *layer->namedTypes_;
      merged.insert(added.begin(), added.end());
      layer->namedTypes_ = std::make_shared<const std::map<std::string, DescriptorPtr>>(std::move(merged));
    }
  }

  // Namespace tables to build at install: every prefix this layer's names
  // (and its chain's) reach, with the members the base and the chain add.
  std::map<std::string, std::set<std::string>> members;
  auto addMembers = [&](const std::string& name) {
    for (size_t dot = name.find('.'); dot != std::string::npos;) {
      size_t next = name.find('.', dot + 1);
      // Files each part under the prefix before it: "deep.x.z" adds "x" to "deep" and "z" to
      // "deep.x".
      members[name.substr(0, dot)].insert(name.substr(dot + 1, next == std::string::npos ? next : next - dot - 1));
      dot = next;
    }
  };
  for (const Overlay* o = layer.get(); o; o = o->parent_.get()) {
    for (const Entry& e : o->entries_) addMembers(e.name);
  }
  for (auto& [prefix, set] : members) {
    // The new table replaces the base's table of that name, so it must list the base's members as
    // well: adding ns.c to a base with ns.a and ns.b yields all three. Base namespaces the chain
    // does not touch are left alone.
    if (auto it = base->environment()->namespaces.find(prefix); it != base->environment()->namespaces.end()) {
      set.insert(it->second.begin(), it->second.end());
    }
  }
  for (auto& [prefix, set] : members) layer->namespaces_.emplace_back(prefix, std::vector<std::string>(set.begin(), set.end()));
  // Deepest first, so that a namespace's nested tables exist when it is built.
  std::stable_sort(layer->namespaces_.begin(), layer->namespaces_.end(), [](const auto& a, const auto& b) {
    return std::count(a.first.begin(), a.first.end(), '.') > std::count(b.first.begin(), b.first.end(), '.');
  });
  return std::shared_ptr<const Overlay>(std::move(layer));
}

// Covers the chain but not the base, which callers test themselves. A full layer has empty names_,
// but Make leaves for the whole build before it would ask one.
bool Overlay::Files(std::string_view name) const {
  for (const Overlay* o = this; o; o = o->parent_.get()) {
    if (std::binary_search(o->names_.begin(), o->names_.end(), name)) return true;
  }
  return false;
}

bool Overlay::Takes(std::string_view name) const {
  for (const Overlay* o = this; o; o = o->parent_.get()) {
    if (std::binary_search(o->prefixes_.begin(), o->prefixes_.end(), name, std::less<>())) return true;
  }
  return false;
}

base::Status Overlay::InstallEntries(Execution& ex) const {
  if (parent_) {
    if (auto st = parent_->InstallEntries(ex); !st) return st;
  }
  for (const Entry& e : entries_) {
    if (e.constant) {
      // Imported anew for each execution, so a script that changes the table does not alter the
      // constant stored in the layer.
      auto v = ImportValue(ex, *e.constant, 0);
      if (!v) return std::unexpected(ex.NormalizeError(v.error()));
      ex.SetGlobal(e.name, std::move(*v));
    } else if (e.binding->global) {
      auto v = e.binding->global(ex);
      if (!v) return std::unexpected(ex.NormalizeError(v.error()));
      ex.SetGlobal(e.name, std::move(*v));
    } else {
      ex.SetGlobal(e.name, MakeHostFunction(*e.binding, &ex));
    }
  }
  return {};
}

base::Status Overlay::Install(Execution& ex) const {
  if (full_) return {};
  // The entries must be in place first, because the loop below resolves its members through them.
  if (auto st = InstallEntries(ex); !st) return st;
  // The frozen namespace tables the environment would have made, with the
  // added members in them.
  for (const auto& [prefix, names] : namespaces_) {
    auto t = ex.NewTable();
    if (!t) return std::unexpected(t.error());
    Value table = *t;
    for (const std::string& member : names) {
      // Has to find added globals, base members and nested tables alike. Since the order is
      // deepest first, "deep.x" has been set before "deep" asks for its member "x".
      auto mv = ex.Resolve(prefix + "." + member);
      if (!mv) return std::unexpected(mv.error());
      auto key = ex.String(member);
      if (!key) return std::unexpected(key.error());
      if (auto st = ex.Set(table, *key, *mv); !st) return st;
    }
    // Frozen only after the last member is in; a script's own assignment to the namespace then
    // fails.
    table.AsTable()->frozen = true;
    ex.SetGlobal(prefix, table);
  }
  return {};
}

}  // namespace lua
