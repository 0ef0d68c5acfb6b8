/*
 * Ties script functions passed to host code to the host invocation they were passed in. StateOf
 * creates one EmbedState per execution on demand, and its current member is the innermost of a
 * chain of scopes linked by parent. BeginHostInvocation pushes a scope, ExportCallback stores
 * functions in its roots and returns index handles, ImportCallback turns a handle back into the
 * function, and Close pops the scope. The roots are reported to the execution until Release drops
 * them.
 */
#include "lua/embed/callback.h"

#include "lua/embed/host_state.h"

namespace lua {

namespace {
std::atomic<uint64_t> g_nextStateId{1};
}  // namespace

EmbedState::EmbedState() : id(g_nextStateId.fetch_add(1)) {}

EmbedState::~EmbedState() { Release(); }

void EmbedState::Release() {
  // A host may still hold handles, and so their scopes. Emptying roots and clearing execution
  // makes ImportCallback refuse those handles.
  for (auto& w : scopesWithRoots) {
    if (auto s = w.lock()) {
      s->roots.clear();
      s->execution = nullptr;
    }
  }
  scopesWithRoots.clear();
  current.reset();
  // Last imported first; a closed execution refuses further imports.
  resourcesClosed = true;
  for (auto it = resources.rbegin(); it != resources.rend(); ++it) it->resource->Dispose();
  resources.clear();
}

EmbedState* FindState(Execution& ex) { return static_cast<EmbedState*>(ex.hostState.get()); }

EmbedState& StateOf(Execution& ex) {
  if (EmbedState* s = FindState(ex)) return *s;
  auto state = std::make_unique<EmbedState>();
  EmbedState* raw = state.get();
  ex.hostState = std::move(state);
  // Reports the roots of the whole scope chain, counting the same 16 bytes for each that
  // ExportCallback allocates. The raw pointer refers to the state that ex.hostState owns.
  ex.SetHostRoots([raw](ValueVec& roots, int64_t& bytes) {
    for (CallbackScope* s = raw->current.get(); s; s = s->parent.get()) {
      for (const Value& f : s->roots) {
        roots.push_back(f);
        bytes += 16;
      }
    }
    for (const auto& r : raw->resources) roots.push_back(r.table);
  });
  return *raw;
}

void CallbackScope::Close() {
  // A second Close does nothing, so a scope is popped at most once.
  std::call_once(once, [this] {
    active = false;
    std::lock_guard lock(gate);
    if (execution) {
      EmbedState* st = FindState(*execution);
      if (st && st->current.get() == this) st->current = parent;
    }
  });
}

std::shared_ptr<CallbackScope> BeginHostInvocation(Execution& ex) {
  EmbedState& st = StateOf(ex);
  auto scope = std::make_shared<CallbackScope>();
  scope->execution = &ex;
  scope->parent = st.current;
  scope->active = true;
  scope->accepting = true;
  st.current = scope;
  return scope;
}

base::Result<std::shared_ptr<const CallbackHandle>> ExportCallback(Execution& ex, const Value& f) {
  EmbedState* st = FindState(ex);
  if (!st || !st->current || !st->current->active) {
    return std::unexpected(ex.Failure(kind::InvalidArgument, "function is outside a host invocation"));
  }
  ex.AddTransient(f);
  if (auto a = ex.Allocate(16); !a) return std::unexpected(a.error());
  auto& scope = st->current;
  // Registered on the first root only, so Release visits the scope once.
  if (scope->roots.empty()) st->scopesWithRoots.push_back(scope);
  scope->roots.push_back(f);
  auto h = std::make_shared<CallbackHandle>();
  h->scope = scope;
  h->index = scope->roots.size() - 1;
  return std::shared_ptr<const CallbackHandle>(std::move(h));
}

base::Result<Value> ImportCallback(Execution& ex, const CallbackHandle& h) {
  if (!h.scope || h.scope->execution != &ex || h.index >= h.scope->roots.size()) {
    return std::unexpected(ex.Failure(kind::InvalidReturn, "callback belongs to another run"));
  }
  return h.scope->roots[h.index];
}

void FinishHostFunction(Execution* ex) {
  if (!ex) return;
  EmbedState* st = FindState(*ex);
  if (!st || !st->current) return;
  st->current->accepting = false;
  // Taking the gate after accepting is cleared waits for a current holder to leave.
  std::lock_guard lock(st->current->gate);
}

void ReleaseHostState(Execution& ex) {
  if (EmbedState* st = FindState(ex)) st->Release();
}

}  // namespace lua
