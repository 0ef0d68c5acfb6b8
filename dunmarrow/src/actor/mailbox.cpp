#include "dunmarrow/src/actor/mailbox.h"

#include <sched.h>

#include <algorithm>
#include <iterator>

namespace dunmarrow::actor {

namespace {

inline void CpuRelax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long the actor keeps looking for the next message before it sleeps:
// a busy sender's next message usually comes within microseconds, and
// catching it awake spares both sides a sleep and a wake-up. First a spin
// of pause instructions (tens of ns each), then a few yields, which let a
// sender that shares the core run.
constexpr int kSpins = 256;
constexpr int kYields = 16;

// Nodes per recycled batch; also what each sender thread's cache and the
// actor's batch in the making hold at most.
constexpr int kRecycleBatch = 64;

}  // namespace

void Mailbox::Prefetch(const Node* n) {
  const char* p = reinterpret_cast<const char*>(n);
  for (size_t off = 0; off < sizeof(Node); off += 64) __builtin_prefetch(p + off);
}

// A sender thread's nodes, taken whole from some mailbox's published batch.
// Nodes are alike for every mailbox, so they serve sends to any of them.
class Mailbox::NodeCache {
 public:
  static NodeCache& OfThisThread() {
    thread_local NodeCache cache;
    return cache;
  }
  ~NodeCache() {
    while (head_ != nullptr) {
      Node* n = head_;
      head_ = n->next.load(std::memory_order_relaxed);
      delete n;
    }
  }
  template <class Batches>
  Node* Take(Batches& published) {
    // Each thread looks first where it looked last, so that senders of
    // one mailbox spread over its batches.
    for (size_t i = 0; head_ == nullptr && i < std::size(published); ++i) {
      auto& batch = published[(start_ + i) % std::size(published)];
      if (batch.head.load(std::memory_order_relaxed) == nullptr) continue;
      head_ = batch.head.exchange(nullptr, std::memory_order_acquire);
      if (head_ != nullptr) size_ = kRecycleBatch;  // batches are published full
      start_ += i;
    }
    if (head_ == nullptr) return nullptr;
    Node* n = head_;
    head_ = n->next.load(std::memory_order_relaxed);
    --size_;
    // The actor wrote that node last: fetch it for writing now, so that the
    // next send finds it here.
    if (head_ != nullptr) __builtin_prefetch(head_, 1);
    return n;
  }
  // A node this thread took and did not use.
  void GiveBack(Node* n) {
    n->Clear();  // releases the payload now
    if (size_ >= kRecycleBatch) {
      delete n;
      return;
    }
    n->next.store(head_, std::memory_order_relaxed);
    head_ = n;
    ++size_;
  }

 private:
  Node* head_ = nullptr;
  int size_ = 0;
  size_t start_ = 0;
};

Mailbox::Node* Mailbox::NewNode() {
  if (Node* n = NodeCache::OfThisThread().Take(published_)) return n;
  return new Node;
}

void Mailbox::Node::Clear() {
  payload = Payload();
  delete ask;
  ask = nullptr;
  delete unusual;
  unusual = nullptr;
}

void Mailbox::Recycle(Node* n) {
  n->Clear();
  if (filling_size_ == kRecycleBatch) {
    // Senders only ever take a published batch (leaving null), so once one
    // is gone this thread alone may put the next one in its place.
    PublishedBatch* empty = nullptr;
    for (auto& batch : published_) {
      if (batch.head.load(std::memory_order_relaxed) == nullptr) {
        empty = &batch;
        break;
      }
    }
    if (empty == nullptr) {  // enough in reserve: give this one back
      delete n;
      return;
    }
    empty->head.store(filling_, std::memory_order_release);
    filling_ = nullptr;
    filling_size_ = 0;
  }
  n->next.store(filling_, std::memory_order_relaxed);
  filling_ = n;
  ++filling_size_;
}

Mailbox::Mailbox(int64_t capacity, std::string owner)
    : max_(capacity <= 0 ? 16 : std::min(capacity, kCountMask)), owner_(std::move(owner)) {
  tail_.store(&stub_, std::memory_order_relaxed);
  head_ = &stub_;
}

Mailbox::~Mailbox() {
  // Every sender is done by now, so every accepted node is linked behind
  // the head (whose message, if it had one, was taken).
  auto free_chain = [this](Node* chain) {
    while (chain != nullptr) {
      Node* next = chain->next.load(std::memory_order_relaxed);
      if (chain != &stub_) delete chain;
      chain = next;
    }
  };
  free_chain(head_);
  free_chain(filling_);
  for (auto& batch : published_) free_chain(batch.head.load());
}

int64_t Mailbox::Depth() const {
  // Taken first: it never passes accepted, so the difference is never
  // negative.
  int64_t taken = taken_.load(std::memory_order_acquire);
  return (accepted_.load(std::memory_order_acquire) & kCountMask) - taken;
}

void Mailbox::Push(Node* n) {
  n->next.store(nullptr, std::memory_order_relaxed);
  Node* prev = tail_.exchange(n, std::memory_order_seq_cst);
  // Between the exchange and this store the node is accepted but not yet
  // reachable from the head.
  prev->next.store(n, std::memory_order_release);
}

Mailbox::Node* Mailbox::TryPop() {
  Node* next = head_->next.load(std::memory_order_acquire);
  if (next == nullptr) return nullptr;
  // next holds the oldest message and becomes the head once it is taken;
  // the node it replaces is free now. The actor never touches the tail, so
  // the senders keep their line to themselves.
  Node* done = head_;
  head_ = next;
  if (done != &stub_) Recycle(done);
  // The message after it was written on a sender's core: start fetching
  // it while this one is handled.
  if (const Node* after = next->next.load(std::memory_order_relaxed)) Prefetch(after);
  return next;
}

Mailbox::Node* Mailbox::PopForDequeue(int64_t taken_unrecorded) {
  for (int spins = 0;; ++spins) {
    if (Node* n = TryPop()) return n;
    // Nothing linked. A send that already counted its message finishes
    // within instructions unless it was preempted; the last drain waits for
    // it (spinning, then giving it the core), any other take leaves it to
    // the next wake-up.
    if (!shut_.load(std::memory_order_relaxed) || PendingForActor() <= taken_unrecorded) return nullptr;
    if (spins < kSpins) {
      CpuRelax();
    } else {
      sched_yield();
    }
  }
}

const char* Mailbox::Enqueue(Message&& m, int64_t* depth_after) {
  Node* n = NewNode();
  n->id = m.ID;
  if (m.ActorID != owner_ || !m.SenderActorID.empty() || m.Attempt != 1 || m.TypeName != m.Payload.TypeName() ||
      m.SchemaVersion != m.Payload.SchemaVersion()) {
    n->unusual = new Unusual{std::move(m.ActorID), std::move(m.SenderActorID), m.TypeName,
                             std::move(m.SchemaVersion), m.Attempt};
  }
  n->payload = std::move(m.Payload);
  if (m.Ask) n->ask = new AskRequestContext(*m.Ask);
  n->accepted_at = m.AcceptedAt;
  return Admit(n, depth_after);
}

const char* Mailbox::EnqueueSend(uint64_t id, Payload&& payload, const std::optional<AskRequestContext>& ask,
                                 Time accepted_at, int64_t* depth_after) {
  Node* n = NewNode();
  n->id = id;
  n->payload = std::move(payload);
  if (ask) n->ask = new AskRequestContext(*ask);
  n->accepted_at = accepted_at;
  return Admit(n, depth_after);
}

// The node is filled before room is claimed, so that the claim and the link
// follow each other while this thread holds the senders' line; a refused
// send gives it back.
const char* Mailbox::Admit(Node* n, int64_t* depth_after) {
  int64_t accepted = accepted_.load(std::memory_order_relaxed);
  int64_t depth;
  for (;;) {
    const int64_t count = accepted & kCountMask;
    depth = count - taken_seen_.load(std::memory_order_relaxed);
    if (depth >= max_ || depth_after != nullptr) {
      // The copy said full (or the caller wants the depth): ask the actor's
      // own count, which may have moved on.
      const int64_t taken = taken_.load(std::memory_order_acquire);
      taken_seen_.store(taken, std::memory_order_relaxed);
      depth = count - taken;
    }
    const char* refusal = (accepted & kClosedBit) ? kRejectedStopped : depth >= max_ ? kRejectedFull : nullptr;
    if (refusal != nullptr) {
      NodeCache::OfThisThread().GiveBack(n);
      if (depth_after) *depth_after = depth;
      return refusal;
    }
    if (accepted_.compare_exchange_weak(accepted, accepted + 1, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
      break;
    }
  }
  if (depth_after) *depth_after = depth + 1;
  Push(n);
  // Sequentially consistent with Wait: either the actor sees this message
  // counted before it sleeps, or this sees it asleep and wakes it.
  if (sleeping_.load()) {
    std::lock_guard lock(mu_);
    cv_.notify_one();
  }
  return kAccepted;
}

void Mailbox::Rebuild(Node* n, Message& out) const {
  out.ID = n->id;
  out.Payload = std::move(n->payload);
  if (Unusual* u = n->unusual) {
    out.ActorID = std::move(u->actor_id);
    out.SenderActorID = std::move(u->sender_actor_id);
    out.TypeName = u->type_name;
    out.SchemaVersion = std::move(u->schema_version);
    out.Attempt = u->attempt;
  } else {
    out.ActorID.assign(owner_);
    out.SenderActorID.clear();
    out.TypeName = out.Payload.TypeName();
    out.SchemaVersion = out.Payload.SchemaVersion();
    out.Attempt = 1;
  }
  out.Ask.reset(n->ask);
  n->ask = nullptr;
  out.AcceptedAt = n->accepted_at;
}

bool Mailbox::Dequeue(Message& out) {
  Node* n = PopForDequeue();
  if (n == nullptr) return false;
  Rebuild(n, out);
  taken_.store(taken_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  return true;
}

std::vector<Message> Mailbox::DequeueBatch(int64_t n) {
  if (n <= 0) n = 1;
  std::vector<Message> out;
  while (static_cast<int64_t>(out.size()) < n) {
    Node* node = PopForDequeue(static_cast<int64_t>(out.size()));
    if (node == nullptr) break;
    if (out.empty()) out.reserve(static_cast<size_t>(std::min<int64_t>(n, 64)));
    Rebuild(node, out.emplace_back());
  }
  taken_.store(taken_.load(std::memory_order_relaxed) + static_cast<int64_t>(out.size()),
               std::memory_order_release);
  return out;
}

void Mailbox::Close() { accepted_.fetch_or(kClosedBit); }

bool Mailbox::Wait() {
  for (int i = 0; i < kSpins + kYields; ++i) {
    if (shut_.load(std::memory_order_relaxed)) return false;
    if (head_->next.load(std::memory_order_acquire) != nullptr) return true;
    if (i < kSpins) {
      CpuRelax();
    } else {
      sched_yield();
    }
  }
  std::unique_lock lock(mu_);
  sleeping_.store(true);
  // The count, not the link: the sender wrote it with a full fence.
  while (!shut_.load() && PendingForActor() == 0) cv_.wait(lock);
  sleeping_.store(false, std::memory_order_relaxed);
  return !shut_.load();
}

void Mailbox::Shut() {
  shut_.store(true);
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

}  // namespace dunmarrow::actor
