// Mailbox: an actor's bounded first-in-first-out queue of messages.
//
// Many threads enqueue; only the actor's own thread dequeues and waits. A
// full mailbox refuses at once and never drops what is already queued; a
// closed one refuses every later send, and whatever it accepted before it
// closed can still be taken.
//
// The hand-off takes no lock, and a sender writes one cache line that the
// actor reads only when it runs dry. A sender claims room with one
// compare-and-swap on the count of accepted messages (which also carries the
// closed flag, so a send is either accepted before the close or refused),
// then links its node at the queue's tail with one exchange on the same line
// (an exchange never has to be retried, however many senders race); the
// actor counts what it took on a line of its own.
// Room is judged against a possibly old copy of that count, which can only
// make the mailbox look fuller: only then does a sender read the actor's
// count itself, so a refusal always means the mailbox was full. The actor
// spins briefly when the queue runs dry and only then sleeps; a sender takes
// the lock to wake it only when it is actually asleep. Nodes are recycled:
// the actor hands the ones it emptied back in batches, and a sender takes a
// whole batch into a cache of its own thread, so a message costs no
// allocation once traffic flows. A node is 64 bytes: what the actor
// can rebuild itself (its own id, the payload's type name and schema
// version) is not carried, unless a message's fields differ from those.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dunmarrow/src/actor/message.h"

namespace dunmarrow::actor {

class Mailbox {
 public:
  // capacity 0 or less means 16. owner: the actor id the messages are for.
  explicit Mailbox(int64_t capacity, std::string owner = {});
  ~Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Any thread. kAccepted, kRejectedFull or kRejectedStopped; depth_after,
  // when given, receives the depth once the attempt is done.
  const char* Enqueue(Message&& m, int64_t* depth_after = nullptr);
  // Enqueue of the message a send builds: {id, owner, no sender, payload,
  // ask, the payload's type name and schema version, accepted_at, attempt
  // 1}. Cheaper: the taker fills in what derives from the rest.
  const char* EnqueueSend(uint64_t id, Payload&& payload, const std::optional<AskRequestContext>& ask,
                          Time accepted_at, int64_t* depth_after = nullptr);
  // The actor's thread only. False when nothing is queued; once the
  // mailbox is shut, a send still under way counts as queued, so that the
  // last drain misses nothing accepted. Every field of out is replaced (its
  // strings' storage is reused).
  bool Dequeue(Message& out);
  // The actor's thread only. Up to n (at least 1) messages in arrival
  // order; empty when none.
  std::vector<Message> DequeueBatch(int64_t n);
  // Any thread. Messages accepted and not yet taken.
  int64_t Depth() const;
  int64_t Capacity() const { return max_; }
  // Any thread. Refuses every later send; queued messages stay.
  void Close();

  // The actor's thread only: blocks until a message is queued (true) or the
  // mailbox is shut (false). When both hold, either may win.
  bool Wait();
  // Any thread: Wait answers false from now on.
  void Shut();

 private:
  // The fields of a message that differ from what the taker rebuilds.
  struct Unusual {
    std::string actor_id;
    std::string sender_actor_id;
    std::string_view type_name;
    std::string schema_version;
    int64_t attempt = 1;
  };
  struct Node {
    std::atomic<Node*> next{nullptr};
    uint64_t id = 0;
    Payload payload;
    const AskRequestContext* ask = nullptr;  // owned
    Time accepted_at;
    Unusual* unusual = nullptr;  // owned
    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() { Clear(); }
    // Drops what the node holds, so that it can be reused.
    void Clear();
  };
  // One line's worth; not aligned to one, as the allocator's aligned path
  // costs more than the occasional second line.
  static_assert(sizeof(Node) == 64, "a node is meant to be one cache line's worth");
  class NodeCache;
  static constexpr int64_t kClosedBit = int64_t{1} << 62;
  static constexpr int64_t kCountMask = kClosedBit - 1;

  void Push(Node* n);
  // The node of the oldest message, which stays linked as the new head
  // once its message is taken; null when none is linked (the queue is
  // empty, or a sender is between its two steps).
  Node* TryPop();
  // taken_unrecorded: messages this take has popped but not yet counted in
  // taken_ (a batch counts them at its end).
  Node* PopForDequeue(int64_t taken_unrecorded = 0);
  static void Prefetch(const Node* n);
  // Messages accepted and not yet taken, as the actor sees them.
  int64_t PendingForActor() const {
    return (accepted_.load() & kCountMask) - taken_.load(std::memory_order_relaxed);
  }
  Node* NewNode();
  const char* Admit(Node* n, int64_t* depth_after);
  void Rebuild(Node* n, Message& out) const;
  // The actor's thread only.
  void Recycle(Node* n);

  const int64_t max_;
  const std::string owner_;
  // The senders' line: the count of accepted messages and the closed flag,
  // a copy of taken_ no newer than it, and the queue's tail.
  alignas(64) std::atomic<int64_t> accepted_{0};
  std::atomic<int64_t> taken_seen_{0};
  std::atomic<Node*> tail_;
  // The actor's line: the count of messages taken, and the queue's head:
  // the node of the message taken last (at first the stub).
  alignas(64) std::atomic<int64_t> taken_{0};
  Node* head_;
  // The first head; a line of its own, as the first sender writes it.
  alignas(64) Node stub_;
  // Sleeping: read by every sender, written only by the actor as it goes to
  // sleep and wakes, so it stays shared in the senders' caches.
  alignas(64) std::atomic<bool> sleeping_{false};
  std::atomic<bool> shut_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  // Emptied nodes: batches the actor published for senders to take whole
  // (one exchange, so no sender can take a node another is taking), and the
  // batch it is filling.
  static constexpr unsigned kPublishedBatches = 8;
  struct alignas(64) PublishedBatch {
    std::atomic<Node*> head{nullptr};
  };
  PublishedBatch published_[kPublishedBatches];
  Node* filling_ = nullptr;
  int filling_size_ = 0;
};

}  // namespace dunmarrow::actor
