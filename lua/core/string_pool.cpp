#include "lua/core/string_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace lua {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

StringPool& StringPool::operator=(StringPool&& other) noexcept {
  if (this != &other) {
    Free();
    slots_ = std::exchange(other.slots_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

void StringPool::Free() {
  std::free(slots_);
  slots_ = nullptr;
  capacity_ = 0;
}

void StringPool::Place(Slot slot, uint64_t hash) {
  size_t mask = capacity_ - 1;
  size_t i = hash & mask;
  while (slots_[i]) i = (i + 1) & mask;
  slots_[i] = slot;
}

void StringPool::Reserve(size_t n) {
  size_t want = 16;
  while (want * 3 < n * 4) want <<= 1;
  if (want <= capacity_) return;
  size_t bytes = want * sizeof(Slot);
  bool huge = bytes >= kHugePage;
  void* mem = std::aligned_alloc(huge ? kHugePage : alignof(Slot), bytes);
  if (!mem) throw std::bad_alloc();
  if (huge) madvise(mem, bytes, MADV_HUGEPAGE);  // a hint; without it the pool still works
  std::memset(mem, 0, bytes);
  Slot* old = slots_;
  size_t oldCapacity = capacity_;
  slots_ = static_cast<Slot*>(mem);
  capacity_ = want;
  // The slots hold too few hash bits to place a string: it has its own.
  for (size_t i = 0; i < oldCapacity; ++i) {
    if (old[i]) Place(old[i], StringOf(old[i])->hash());
  }
  std::free(old);
}

void StringPool::Insert(StringObject* str) {
  Slot address = reinterpret_cast<Slot>(str);
  // No supported system maps user memory that high; a tag over an address
  // would find the wrong string, so stop rather than risk that.
  if (address & kTagMask) std::abort();
  if ((used_ + 1) * 4 > capacity_ * 3) Reserve(std::max<size_t>(used_ + 1, capacity_));
  Place(address | Tag(str->hash()), str->hash());
  ++used_;
}

}  // namespace lua
