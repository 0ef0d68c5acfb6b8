/*
 * Builds the frozen script table that stands for a host resource, and finds the resource again
 * from that table. An import first refuses foreign, closed or failed resources, then returns the
 * known table if there is one; otherwise it lists the resource, projects its fields, attaches the
 * methods and freezes the result. The list in the execution's EmbedState serves lookups in both
 * directions and the resource budget. Once a resource is listed, an error marks it failed for
 * good.
 */
#include "lua/embed/resources.h"

#include "lua/embed/host_state.h"
#include "lua/embed/value_export.h"

namespace lua {

// The owner is kept as an id, not a pointer, so a resource that outlives its execution can still
// be checked.
Resource::Resource(Execution* owner, std::shared_ptr<const ResourceClass> cls, HostValue payload,
                   std::optional<base::Context> context)
    : owner_(owner ? StateOf(*owner).id : 0),
      class_(std::move(cls)),
      payload_(std::move(payload)),
      context_(std::move(context)) {}

void Resource::Dispose() {
  if (closed_) return;
  // Set before the callback, so a Dispose call made from inside close returns at once.
  closed_ = true;
  if (class_ && class_->close) class_->close(payload_);
  payload_ = HostValue();
}

base::Result<Value> ImportResource(Execution& ex, const std::shared_ptr<Resource>& r) {
  EmbedState& st = StateOf(ex);
  if (!r || st.resourcesClosed || r->closed_ || r->owner_ != st.id) {
    return std::unexpected(ex.Failure(kind::InvalidReturn, "resource belongs to another or closed execution"));
  }
  // Tested before imported_, because a failed resource is also marked imported and its table is
  // still listed.
  if (r->projectionFailed_) {
    // A resource whose projection failed stays failed: no half-built table.
    return std::unexpected(ex.Failure(kind::InvalidReturn, "resource field contract violation"));
  }
  if (r->imported_) {
    for (const auto& imported : st.resources) {
      if (imported.resource == r) return imported.table;
    }
  }
  // Projected fields restart ImportValue at depth 0, so resources within resources need this
  // counter: 33 nested imports pass, the 34th fails.
  if (st.resourceImportDepth > 32) {
    return std::unexpected(ex.Failure(kind::InvalidArgument, "resource projection nesting exceeded"));
  }
  ++st.resourceImportDepth;
  struct Lower {
    EmbedState& st;
    ~Lower() { --st.resourceImportDepth; }
  } lower{st};
  if (static_cast<int64_t>(st.resources.size()) >= ex.limits().HostResources) {
    return std::unexpected(ex.Failure(kind::HostResourceLimitExceeded, "host resource budget exhausted"));
  }
  if (auto c = ex.Charge(0); !c) return std::unexpected(c.error());
  auto table = ex.NewTable();
  if (!table) return table;
  // Listed before projection, so a field that leads back to this resource gets this same table
  // instead of a second import.
  r->token_ = static_cast<int64_t>(st.resources.size()) + 1;
  r->imported_ = true;
  st.resources.push_back({r, *table});
  auto fail = [&](base::Error e) -> base::Result<Value> {
    r->projectionFailed_ = true;
    return std::unexpected(std::move(e));
  };
  auto set = [&](std::string_view key, const Value& v) -> base::Status {
    auto k = ex.String(key);
    if (!k) return std::unexpected(k.error());
    return ex.Set(*table, *k, v);
  };
  if (auto s = set("__handle", Value::Integer(r->token_)); !s) return fail(s.error());
  base::Context ctx = r->context_ ? *r->context_ : ex.context();
  r->context_.reset();
  auto fields = r->class_ && r->class_->project ? r->class_->project(ctx, r->payload_)
                                                : base::Result<HostMap>(HostMap{});
  if (!fields) return fail(ex.Failure(kind::InvalidReturn, "resource field contract violation"));
  for (const auto& [name, value] : *fields) {  // byte order
    auto v = ImportValue(ex, value, 0);
    if (!v) return fail(v.error());
    if (auto s = set(name, *v); !s) return fail(s.error());
  }
  auto methods = ex.NewTable();
  if (!methods) return fail(methods.error());
  if (r->class_) {
    for (const auto& [name, binding] : r->class_->methods) {
      // The class is shared and const, so a missing call road is filled in on a copy.
      Binding copy = binding;
      if (!copy.native && !copy.host) copy.host = HostRoad();
      auto k = ex.String(name);
      if (!k) return fail(k.error());
      if (auto s = ex.Set(*methods, *k, MakeHostFunction(std::move(copy), &ex)); !s) return fail(s.error());
    }
  }
  if (auto s = ex.Freeze(*methods); !s) return fail(s.error());
  auto meta = ex.NewTable();
  if (!meta) return fail(meta.error());
  {
    auto k = ex.String("__index");
    if (!k) return fail(k.error());
    if (auto s = ex.Set(*meta, *k, *methods); !s) return fail(s.error());
  }
  if (auto s = ex.Freeze(*meta); !s) return fail(s.error());
  if (auto s = ex.SetMetatable(*table, *meta); !s) return fail(s.error());
  // Must follow the last Set; from here on a script's r.x = 1 raises an error.
  if (auto s = ex.Freeze(*table); !s) return fail(s.error());
  return *table;
}

std::shared_ptr<Resource> ResourceOfTable(Execution& ex, const Table* t) {
  EmbedState* st = FindState(ex);
  if (!st) return nullptr;
  for (const auto& imported : st->resources) {
    // Matched by table identity, so another table with the same fields is not a resource.
    if (imported.table.AsTable() == t) return imported.resource;
  }
  return nullptr;
}

}  // namespace lua
