// Routers (round robin, random, consistent hash) and type-routing rules.
#include <unordered_set>

#include "dunmarrow/src/actor/runtime_impl.h"

namespace dunmarrow::actor {

namespace {

// 32-bit FNV-1a: each byte is XORed in before the multiply, and the product wraps modulo 2^32.
// Reading the bytes as unsigned char keeps values from 0x80 up from being sign-extended, so a key
// hashes the same on every platform.
uint32_t Fnv1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// An empty worker means that no route was found; outcome and reason then say why.
struct Choice {
  std::string worker;
  const char* outcome;
  const char* reason;
};

}  // namespace

// Both checks come before any change, so a refused call leaves the old routing in place. An empty
// worker list is accepted; DispatchRouted then rejects each message with route_failed_no_workers.
base::Status Runtime::ConfigureRouter(const std::string& router_id, const std::string& strategy,
                                      const std::vector<std::string>& workers) {
  if (!impl_->Lookup(router_id)) return std::unexpected(ErrActorNotFound());
  if (strategy != "round_robin" && strategy != "random" && strategy != "consistent_hash") {
    return base::Failf("invalid router strategy: {}", strategy);
  }
  std::vector<std::string> cleaned;
  std::unordered_set<std::string> seen;
  for (const auto& w : workers) {
    // Keeps the first of each name in the given order: {"a", "", "b", "a"} becomes {"a", "b"}.
    // Empty names must go because DispatchRouted reads an empty worker as a failed choice.
    if (!w.empty() && seen.insert(w).second) cleaned.push_back(w);
  }
  std::unique_lock lock(impl_->router_mu);
  RouterState& st = impl_->routers[router_id];
  st.strategy = strategy;
  st.workers = std::move(cleaned);
  // A fresh counter: senders that copied the old state keep the old one.
  st.rr_next = std::make_shared<std::atomic<uint64_t>>(0);
  impl_->has_routers.store(true);
  return {};
}

// Picks one worker, forwards the message through LocalSend and records one routing outcome either
// way. The ID drawn here goes out only with a rejection; a forwarded message is reported under the
// ID in its ack.
SubmitAck Runtime::Impl::DispatchRouted(const base::Context& ctx, const std::string& router_id, Payload payload,
                                        const std::optional<AskRequestContext>& ask, const RouterState& state,
                                        int hops) {
  uint64_t m = NextMessageID();
  const size_t n = state.workers.size();
  Choice c{"", "route_success", ""};
  if (n == 0) {
    c = {"", "route_failed_no_workers", "router_no_workers"};
  } else if (state.strategy == "round_robin") {
    // fetch_add returns the old value, so with three workers successive messages go to 0, 1, 2, 0.
    // Copies of the state share the counter, which gives concurrent senders different positions.
    uint64_t pos = state.rr_next->fetch_add(1);
    c.worker = state.workers[pos % n];
  } else if (state.strategy == "random") {
    std::lock_guard lock(rand_mu);
    c.worker = state.workers[std::uniform_int_distribution<size_t>(0, n - 1)(rand_src)];
  } else if (state.strategy == "consistent_hash") {
    auto key = payload.HashKey();
    if (!key) {
      c = {"", "route_failed_invalid_key", "router_missing_hash_key"};
    } else if (key->empty()) {
      c = {"", "route_failed_invalid_key", "router_empty_hash_key"};
    } else {
      // Plain modulo over the list: "a" hashes to 3826002220, which with three workers gives index
      // 1. A list of another length or order can move keys to other workers.
      c.worker = state.workers[Fnv1a32(*key) % static_cast<uint32_t>(n)];
    }
  } else {
    c = {"", "route_failed_invalid_key", "router_invalid_strategy"};
  }
  if (c.worker.empty()) {
    EmitRouter(router_id, m, state.strategy, "", c.outcome, c.reason);
    return {kRejectedNotFound, m};
  }
  SubmitAck ack = LocalSend(ctx, c.worker, std::move(payload), ask, hops);
  if (ack.Result == kAccepted) {
    EmitRouter(router_id, ack.MessageID, state.strategy, c.worker, "route_success", "");
  } else {
    EmitRouter(router_id, ack.MessageID, state.strategy, c.worker, "route_failed_worker_unavailable", ack.Result);
  }
  return ack;
}

base::Status Runtime::RegisterTypeRoute(const std::string& actor_id, const std::string& type_name,
                                        const std::string& schema_version, const std::string& handler_key) {
  if (!impl_->Lookup(actor_id)) return std::unexpected(ErrActorNotFound());
  impl_->routing.RegisterExact(actor_id, type_name, schema_version, handler_key);
  return {};
}

base::Status Runtime::RegisterFallbackRoute(const std::string& actor_id, const std::string& handler_key) {
  if (!impl_->Lookup(actor_id)) return std::unexpected(ErrActorNotFound());
  impl_->routing.RegisterFallback(actor_id, handler_key);
  return {};
}

}  // namespace dunmarrow::actor
