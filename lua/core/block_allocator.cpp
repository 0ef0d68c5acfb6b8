#include "lua/core/block_allocator.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

namespace lua {

namespace {

constexpr size_t kSlabBytes = size_t{64} << 10;
constexpr size_t kGranule = 8;
// Class c holds blocks of (c + 1) * kGranule bytes.
constexpr size_t kClasses = kLargestSmallBlock / kGranule;
static_assert(kLargestSmallBlock % kGranule == 0);

// Under AddressSanitizer every block has a poisoned tail, so a read or
// write past a string's text is caught as it was in malloc's blocks.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kRedzone = 16;
#else
constexpr size_t kRedzone = 0;
#endif

struct FreeNode {
  FreeNode* next;
};

// A free block's first word links it to the next; the rest of it, and
// the whole of it outside these two, stays poisoned under AddressSanitizer
// so a use after free is still caught.
FreeNode* NextOf(FreeNode* n) {
  ASAN_UNPOISON_MEMORY_REGION(n, sizeof(FreeNode));
  FreeNode* next = n->next;
  ASAN_POISON_MEMORY_REGION(n, sizeof(FreeNode));
  return next;
}
void SetNext(FreeNode* n, FreeNode* next) {
  ASAN_UNPOISON_MEMORY_REGION(n, sizeof(FreeNode));
  n->next = next;
  ASAN_POISON_MEMORY_REGION(n, sizeof(FreeNode));
}

// A slab's header sits at its start; a block finds its slab by rounding
// its address down. Every field is guarded by its class's lock.
struct Slab {
  Slab* prev = nullptr;  // in the class's list of slabs with a free block
  Slab* next = nullptr;
  bool listed = false;
  FreeNode* free = nullptr;  // blocks freed back to the slab
  char* bump = nullptr;      // from here to end: never handed out yet
  char* end = nullptr;
  uint32_t blockBytes = 0;
  uint32_t used = 0;  // blocks out of the slab, in use or kept by a thread

  bool Exhausted() const { return !free && bump + blockBytes > end; }
};
constexpr size_t kSlabHeader = (sizeof(Slab) + 63) / 64 * 64;

Slab* SlabOf(void* block) {
  return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) & ~(kSlabBytes - 1));
}

std::atomic<size_t> g_slabs{0};

// Under AddressSanitizer slabs come from its malloc, whose leak check then
// sees the pointers held inside them; otherwise straight from the system,
// so a freed slab leaves the process at once.
#if defined(__SANITIZE_ADDRESS__)
void* MapSlab() { return std::aligned_alloc(kSlabBytes, kSlabBytes); }
void UnmapSlab(void* slab) { std::free(slab); }
#else
void* MapSlab() {
  // Twice the size, then trimmed to the one aligned slab inside.
  void* raw = mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (start + kSlabBytes - 1) & ~(kSlabBytes - 1);
  if (aligned > start) munmap(raw, aligned - start);
  uintptr_t tail = aligned + kSlabBytes;
  if (start + 2 * kSlabBytes > tail) munmap(reinterpret_cast<void*>(tail), start + 2 * kSlabBytes - tail);
  return reinterpret_cast<void*>(aligned);
}
void UnmapSlab(void* slab) { munmap(slab, kSlabBytes); }
#endif

class SizeClass {
 public:
  // Moves up to n blocks onto list; returns how many it moved.
  size_t Take(size_t blockBytes, size_t n, FreeNode*& list) {
    std::lock_guard lock(mu_);
    size_t taken = 0;
    while (taken < n) {
      Slab* s = partial_;
      if (!s) {
        s = NewSlab(blockBytes);
        if (!s) break;
        Link(s);
      }
      FreeNode* block;
      if (s->free) {
        block = s->free;
        s->free = NextOf(block);
      } else {
        block = reinterpret_cast<FreeNode*>(s->bump);
        s->bump += blockBytes;
      }
      ++s->used;
      if (s->Exhausted()) Unlink(s);
      SetNext(block, list);
      list = block;
      ++taken;
    }
    return taken;
  }

  // Gives back n blocks of list (which holds at least n); returns the rest.
  FreeNode* Give(FreeNode* list, size_t n) {
    std::lock_guard lock(mu_);
    for (; n > 0; --n) {
      FreeNode* block = list;
      list = NextOf(block);
      Slab* s = SlabOf(block);
      SetNext(block, s->free);
      s->free = block;
      if (!s->listed) Link(s);
      if (--s->used == 0) Retire(s);
    }
    return list;
  }

 private:
  Slab* NewSlab(size_t blockBytes) {
    if (spare_) return std::exchange(spare_, nullptr);
    void* mem = MapSlab();
    if (!mem) return nullptr;
    g_slabs.fetch_add(1, std::memory_order_relaxed);
    auto* s = new (mem) Slab();
    s->bump = static_cast<char*>(mem) + kSlabHeader;
    s->end = static_cast<char*>(mem) + kSlabBytes;
    s->blockBytes = static_cast<uint32_t>(blockBytes);
    ASAN_POISON_MEMORY_REGION(s->bump, s->end - s->bump);
    return s;
  }
  // A slab with no block out: kept as the one spare, so a class that takes
  // and gives back around a slab's edge does not map and unmap each time,
  // else handed back to the system.
  void Retire(Slab* s) {
    Unlink(s);
    s->free = nullptr;
    s->bump = reinterpret_cast<char*>(s) + kSlabHeader;
    if (!spare_) {
      spare_ = s;
      return;
    }
    UnmapSlab(s);
    g_slabs.fetch_sub(1, std::memory_order_relaxed);
  }
  void Link(Slab* s) {
    s->prev = nullptr;
    s->next = partial_;
    if (partial_) partial_->prev = s;
    partial_ = s;
    s->listed = true;
  }
  void Unlink(Slab* s) {
    if (!s->listed) return;
    if (s->prev) {
      s->prev->next = s->next;
    } else {
      partial_ = s->next;
    }
    if (s->next) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
    s->listed = false;
  }

  std::mutex mu_;
  Slab* partial_ = nullptr;  // slabs with a free block, guarded by mu_
  Slab* spare_ = nullptr;    // an empty slab kept back, guarded by mu_
};

// Never destroyed: threads may free blocks after static destructors ran.
SizeClass* Classes() {
  static auto* classes = new SizeClass[kClasses];
  return classes;
}

constexpr size_t BlockBytesOf(size_t cls) { return (cls + 1) * kGranule; }
// Blocks a thread takes or gives back at once: about 4 KiB of them; a
// thread keeps at most two batches per class.
constexpr size_t BatchOf(size_t cls) {
  size_t n = 4096 / BlockBytesOf(cls);
  return n < 4 ? 4 : (n > 64 ? 64 : n);
}
// A thread's kept free blocks: plain fields, zero at thread start, so the
// common road reads them without a guard. A thread keeps no blocks (its
// limits are 0) until its exit hook is set, which the first free or
// refill past a limit does, and none again once the hook has run.
struct ThreadBlocks {
  FreeNode* head[kClasses];
  uint32_t count[kClasses];
  uint32_t limit[kClasses];  // most blocks kept per class: two batches
  bool registered;           // its exit hook is set
  bool ended;                // the exit hook ran
};
thread_local ThreadBlocks t_blocks;

struct ThreadExit {
  ~ThreadExit() {
    ThreadBlocks& t = t_blocks;
    t.ended = true;
    std::fill(std::begin(t.limit), std::end(t.limit), 0);
    ReleaseThreadBlocks();
  }
};
thread_local ThreadExit t_exit;

void Register(ThreadBlocks& t) {
  if (t.registered || t.ended) return;
  t.registered = true;
  // Constructs it, so its destructor runs as the thread ends.
  ThreadExit* volatile hook = &t_exit;
  (void)hook;
  for (size_t cls = 0; cls < kClasses; ++cls) t.limit[cls] = static_cast<uint32_t>(2 * BatchOf(cls));
}

// Gives back whatever the thread keeps of a class beyond its limit, a
// batch at a time (all of it where the limit is 0).
void Spill(ThreadBlocks& t, size_t cls) {
  while (t.count[cls] > t.limit[cls]) {
    size_t n = t.limit[cls] == 0 ? t.count[cls] : std::min<size_t>(BatchOf(cls), t.count[cls]);
    t.head[cls] = Classes()[cls].Give(t.head[cls], n);
    t.count[cls] -= static_cast<uint32_t>(n);
  }
}

__attribute__((noinline)) void* Refill(size_t cls, size_t bytes) {
  ThreadBlocks& t = t_blocks;
  Register(t);
  FreeNode* list = nullptr;
  size_t want = t.limit[cls] == 0 ? 1 : BatchOf(cls);
  size_t got = Classes()[cls].Take(BlockBytesOf(cls), want, list);
  if (got == 0) throw std::bad_alloc();
  FreeNode* block = list;
  t.head[cls] = NextOf(block);
  t.count[cls] += static_cast<uint32_t>(got - 1);
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
  return block;
}

__attribute__((noinline)) void FreeSlow(size_t cls) {
  ThreadBlocks& t = t_blocks;
  Register(t);
  Spill(t, cls);
}

}  // namespace

void* AllocateBlock(size_t bytes) {
  if (bytes + kRedzone > kLargestSmallBlock) return ::operator new(bytes);
  size_t cls = (bytes + kRedzone - 1) / kGranule;
  ThreadBlocks& t = t_blocks;
  FreeNode* block = t.head[cls];
  if (__builtin_expect(!block, 0)) return Refill(cls, bytes);
  t.head[cls] = NextOf(block);
  --t.count[cls];
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
  return block;
}

void FreeBlock(void* p, size_t bytes) {
  if (bytes + kRedzone > kLargestSmallBlock) {
    ::operator delete(p);
    return;
  }
  size_t cls = (bytes + kRedzone - 1) / kGranule;
  ThreadBlocks& t = t_blocks;
  auto* block = static_cast<FreeNode*>(p);
  ASAN_POISON_MEMORY_REGION(block, BlockBytesOf(cls));
  SetNext(block, t.head[cls]);
  t.head[cls] = block;
  if (__builtin_expect(++t.count[cls] > t.limit[cls], 0)) FreeSlow(cls);
}

// Under AddressSanitizer from its malloc, as the slabs are, so overflows and
// leaks of these blocks are still caught.
#if defined(__SANITIZE_ADDRESS__)
void* AllocateGrowing(size_t bytes, size_t alignment) {
  void* p = alignment > 16 ? std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment)
                           : std::malloc(bytes);
  if (!p) throw std::bad_alloc();
  return p;
}
void* AllocateZeroedGrowing(size_t bytes, size_t alignment) {
  void* p = AllocateGrowing(bytes, alignment);
  std::memset(p, 0, bytes);
  return p;
}
void FreeGrowing(void* block, size_t, size_t) { std::free(block); }
#else
namespace {
size_t PageBytes() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}
size_t MappedBytes(size_t bytes) { return (bytes + PageBytes() - 1) & ~(PageBytes() - 1); }
}  // namespace

void* AllocateGrowing(size_t bytes, size_t alignment) {
  if (bytes < kMappedFrom && alignment <= 16) {
    void* p = std::malloc(bytes);
    if (!p) throw std::bad_alloc();
    return p;
  }
  const size_t size = MappedBytes(bytes);
  const size_t extra = alignment > PageBytes() ? alignment : 0;
  void* raw = mmap(nullptr, size + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  if (extra == 0) return raw;
  // Mapped larger, then trimmed to the aligned block inside.
  auto start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (start + alignment - 1) & ~(alignment - 1);
  if (aligned > start) munmap(raw, aligned - start);
  uintptr_t tail = aligned + size;
  if (start + size + extra > tail) munmap(reinterpret_cast<void*>(tail), start + size + extra - tail);
  return reinterpret_cast<void*>(aligned);
}

void* AllocateZeroedGrowing(size_t bytes, size_t alignment) {
  if (bytes < kMappedFrom && alignment <= 16) {
    void* p = std::calloc(1, bytes);
    if (!p) throw std::bad_alloc();
    return p;
  }
  void* p = AllocateGrowing(bytes, alignment);
  const size_t size = MappedBytes(bytes);
  // Both are hints: without them the pages still come, zero, at first touch.
  if (alignment >= kHugePage) madvise(p, size, MADV_HUGEPAGE);
  madvise(p, size, MADV_POPULATE_WRITE);
  return p;
}

void FreeGrowing(void* block, size_t bytes, size_t alignment) {
  if (!block) return;
  if (bytes < kMappedFrom && alignment <= 16) {
    std::free(block);
    return;
  }
  munmap(block, MappedBytes(bytes));
}
#endif

size_t SlabsInUse() { return g_slabs.load(std::memory_order_relaxed); }

void ReleaseThreadBlocks() {
  ThreadBlocks& t = t_blocks;
  for (size_t cls = 0; cls < kClasses; ++cls) {
    if (t.count[cls] == 0) continue;
    t.head[cls] = Classes()[cls].Give(t.head[cls], t.count[cls]);
    t.count[cls] = 0;
  }
}

}  // namespace lua
