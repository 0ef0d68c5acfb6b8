#include "lua/core/string_pool.h"

namespace lua {

void StringPool::Place(StringObject* str, uint64_t hash) {
  size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].str) i = (i + 1) & mask;
  slots_[i] = {hash, str};
}

void StringPool::Reserve(size_t n) {
  size_t want = 16;
  while (want * 3 < n * 4) want <<= 1;
  if (want <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(want, Slot{});
  for (const Slot& s : old) {
    if (s.str) Place(s.str, s.hash);
  }
}

void StringPool::Insert(StringObject* str, uint64_t hash) {
  if ((used_ + 1) * 4 > slots_.size() * 3) Reserve(std::max<size_t>(used_ + 1, slots_.size()));
  Place(str, hash);
  ++used_;
}

}  // namespace lua
