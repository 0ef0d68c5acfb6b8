// Growable arrays in 16 bytes: a pointer and 32-bit size and capacity.
//
// A table holds its parts in these, most of them empty in the many small
// tables a script makes; std::vector's three pointers would make each of
// them 24 bytes. Part sizes are bounded far below 2^32 (slot references are
// 32-bit), so the narrower counts lose nothing. Growth doubles as
// std::vector's does, and an empty array owns no storage.
//
// CompactVector is one array; PairedVector two of the same length in one
// block, for parts that always grow together; IndexedVector an array with
// the slots of a hash index over it in one block. Each of the last two
// spares a table one header and one allocation.
//
// Blocks come from AllocateGrowing: large ones are mapped and unmapped
// whole, so the block a growth leaves goes straight back to the system.
//
// Only what the table needs is here; elements must be nothrow-movable.
// Not thread-safe: they belong to their table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "lua/core/block_allocator.h"

namespace lua {

namespace detail {

// What the three arrays share: the element pointer and 32-bit counts, which
// a move hands over whole, and the element-wise work that does not depend
// on how a block is laid out. The block itself is the derived array's.
template <class T>
class BlockArray {
 public:
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 protected:
  BlockArray() = default;
  BlockArray(const BlockArray&) = delete;
  BlockArray& operator=(const BlockArray&) = delete;
  BlockArray(BlockArray&& other) noexcept { Steal(other); }
  BlockArray& operator=(BlockArray&&) = delete;  // the derived array frees its own block first
  ~BlockArray() = default;

  // Takes other's block; this one must hold none.
  void Steal(BlockArray& other) noexcept {
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  // Destroys the elements from n on.
  void Shrink(size_t n) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (size_t i = n; i < size_; ++i) data_[i].~T();
    }
    size_ = static_cast<uint32_t>(n);
  }
  // Moves the elements to fresh, leaving their old places destroyed.
  void MoveElementsTo(T* fresh) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (size_ != 0) std::memcpy(static_cast<void*>(fresh), data_, size_ * sizeof(T));
    } else {
      for (size_t i = 0; i < size_; ++i) {
        new (fresh + i) T(std::move(data_[i]));
        data_[i].~T();
      }
    }
  }

  T* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

}  // namespace detail

template <class T>
class CompactVector : public detail::BlockArray<T> {
  using Base = detail::BlockArray<T>;
  using Base::capacity_;
  using Base::data_;
  using Base::size_;
  using Base::Shrink;

  static_assert(std::is_nothrow_move_constructible_v<T>);
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  CompactVector() = default;
  CompactVector(const CompactVector&) = delete;
  CompactVector& operator=(const CompactVector&) = delete;
  CompactVector(CompactVector&& other) noexcept = default;
  CompactVector& operator=(CompactVector&& other) noexcept {
    if (this != &other) {
      Destroy();
      this->Steal(other);
    }
    return *this;
  }
  ~CompactVector() { Destroy(); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  T& back() { return data_[size_ - 1]; }

  void reserve(size_t n) {
    if (n > capacity_) Reallocate(n);
  }
  template <class... A>
  void emplace_back(A&&... args) {
    if (size_ == capacity_) {
      // The new element is made before the old ones move: it may be a copy
      // of one of them.
      const size_t n = capacity_ == 0 ? 1 : 2 * size_t{capacity_};
      T* fresh = Allocate(n);
      new (fresh + size_) T(std::forward<A>(args)...);
      MoveInto(fresh, n);
    } else {
      new (data_ + size_) T(std::forward<A>(args)...);
    }
    ++size_;
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  // emplace_back where the room is known to be there (size() < capacity):
  // no test, and nothing out of line.
  template <class... A>
  __attribute__((always_inline)) void emplace_back_in_room(A&&... args) {
    new (data_ + size_) T(std::forward<A>(args)...);
    ++size_;
  }
  // Grows with value-initialised elements or drops the ones past n.
  void resize(size_t n) {
    if (n < size_) {
      Shrink(n);
      return;
    }
    reserve(n);
    for (size_t i = size_; i < n; ++i) new (data_ + i) T();
    size_ = static_cast<uint32_t>(n);
  }
  // Replaces the contents with n copies of v.
  void assign(size_t n, const T& v) {
    Shrink(0);
    reserve(n);
    for (size_t i = 0; i < n; ++i) new (data_ + i) T(v);
    size_ = static_cast<uint32_t>(n);
  }
  // Destroys the elements and keeps the storage.
  void clear() { Shrink(0); }

 private:
  static T* Allocate(size_t n) { return static_cast<T*>(AllocateGrowing(n * sizeof(T))); }
  void Reallocate(size_t n) { MoveInto(Allocate(n), n); }
  // Moves the elements into fresh (room for n) and frees the old storage.
  void MoveInto(T* fresh, size_t n) {
    this->MoveElementsTo(fresh);
    FreeGrowing(data_, capacity_ * sizeof(T));
    data_ = fresh;
    capacity_ = static_cast<uint32_t>(n);
  }
  void Destroy() {
    Shrink(0);
    FreeGrowing(data_, capacity_ * sizeof(T));
    data_ = nullptr;
    capacity_ = 0;
  }
};

// Two arrays of one length in one block: capacity elements of T, then
// capacity elements of the plain companion U. Element i of either array
// belongs with element i of the other; they are appended, resized and
// cleared together.
template <class T, class U>
class PairedVector : public detail::BlockArray<T> {
  using Base = detail::BlockArray<T>;
  using Base::capacity_;
  using Base::data_;
  using Base::size_;
  using Base::Shrink;

  static_assert(std::is_nothrow_move_constructible_v<T>);
  static_assert(std::is_trivially_copyable_v<U> && alignof(U) <= alignof(T));
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  PairedVector() = default;
  PairedVector(const PairedVector&) = delete;
  PairedVector& operator=(const PairedVector&) = delete;
  PairedVector(PairedVector&& other) noexcept = default;
  PairedVector& operator=(PairedVector&& other) noexcept {
    if (this != &other) {
      Destroy();
      this->Steal(other);
    }
    return *this;
  }
  ~PairedVector() { Destroy(); }

  // Element i of the companion array.
  U& paired(size_t i) { return Companion()[i]; }
  const U& paired(size_t i) const { return Companion()[i]; }
  // Bytes of the block: what one element of each array costs.
  static constexpr size_t kElementBytes = sizeof(T) + sizeof(U);

  void reserve(size_t n) {
    if (n > capacity_) Reallocate(n);
  }
  template <class V>
  void push_back(V&& v, U u) {
    if (size_ == capacity_) {
      // The new element is made before the old ones move: it may be a copy
      // of one of them.
      const size_t n = capacity_ == 0 ? 1 : 2 * size_t{capacity_};
      T* fresh = Allocate(n);
      new (fresh + size_) T(std::forward<V>(v));
      CompanionOf(fresh, n)[size_] = u;
      MoveInto(fresh, n);
    } else {
      new (data_ + size_) T(std::forward<V>(v));
      Companion()[size_] = u;
    }
    ++size_;
  }
  // push_back where the room is known to be there (size() < capacity):
  // no test, and nothing out of line.
  template <class V>
  __attribute__((always_inline)) void push_back_in_room(V&& v, U u) {
    new (data_ + size_) T(std::forward<V>(v));
    Companion()[size_] = u;
    ++size_;
  }
  // Grows with value-initialised elements in both arrays, or drops the
  // ones past n.
  void resize(size_t n) {
    if (n < size_) {
      Shrink(n);
      return;
    }
    reserve(n);
    for (size_t i = size_; i < n; ++i) {
      new (data_ + i) T();
      Companion()[i] = U();
    }
    size_ = static_cast<uint32_t>(n);
  }
  // Destroys the elements and keeps the storage.
  void clear() { Shrink(0); }

 private:
  static T* Allocate(size_t n) { return static_cast<T*>(AllocateGrowing(n * kElementBytes)); }
  static U* CompanionOf(T* block, size_t capacity) { return reinterpret_cast<U*>(block + capacity); }
  U* Companion() const { return CompanionOf(data_, capacity_); }
  void Reallocate(size_t n) { MoveInto(Allocate(n), n); }
  // Moves both arrays into fresh (room for n) and frees the old block.
  void MoveInto(T* fresh, size_t n) {
    this->MoveElementsTo(fresh);
    if (size_ != 0) std::memcpy(CompanionOf(fresh, n), Companion(), size_ * sizeof(U));
    FreeGrowing(data_, capacity_ * kElementBytes);
    data_ = fresh;
    capacity_ = static_cast<uint32_t>(n);
  }
  void Destroy() {
    Shrink(0);
    FreeGrowing(data_, capacity_ * kElementBytes);
    data_ = nullptr;
    capacity_ = 0;
  }
};

// An array whose capacity is a power of two, with 2 × capacity 32-bit
// index slots for an open-addressing index over the elements in the same
// block, just below the elements: one pointer reaches both, and a slot's
// address needs no capacity. The index is zeroed whenever the block
// changes (reserve) and whenever the elements are cleared; its owner fills
// it again.
template <class T>
class IndexedVector : public detail::BlockArray<T> {
  using Base = detail::BlockArray<T>;
  using Base::capacity_;
  using Base::data_;
  using Base::size_;
  using Base::Shrink;

  static_assert(std::is_nothrow_move_constructible_v<T>);
  static_assert(alignof(T) <= 2 * sizeof(uint32_t) && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  IndexedVector() = default;
  IndexedVector(const IndexedVector&) = delete;
  IndexedVector& operator=(const IndexedVector&) = delete;
  IndexedVector(IndexedVector&& other) noexcept = default;
  IndexedVector& operator=(IndexedVector&& other) noexcept {
    if (this != &other) {
      Destroy();
      this->Steal(other);
    }
    return *this;
  }
  ~IndexedVector() { Destroy(); }

  bool full() const { return size_ == capacity_; }
  // Index slot k, for k below indexSize(): they run downwards from the
  // elements.
  uint32_t& indexSlot(size_t k) { return reinterpret_cast<uint32_t*>(data_)[-1 - static_cast<ptrdiff_t>(k)]; }
  const uint32_t& indexSlot(size_t k) const {
    return reinterpret_cast<const uint32_t*>(data_)[-1 - static_cast<ptrdiff_t>(k)];
  }
  // 2 × capacity slots, none while there is no block.
  size_t indexSize() const { return 2 * size_t{capacity_}; }
  // Bytes of the block per element of capacity.
  static constexpr size_t kElementBytes = sizeof(T) + 2 * sizeof(uint32_t);

  // Room for at least n elements (the next power of two); a new block
  // starts with a zeroed index.
  void reserve(size_t n) {
    if (n <= capacity_) return;
    size_t cap = 1;
    while (cap < n) cap <<= 1;
    char* block = static_cast<char*>(AllocateGrowing(cap * kElementBytes));
    T* fresh = reinterpret_cast<T*>(block + IndexBytes(cap));
    this->MoveElementsTo(fresh);
    Free();
    data_ = fresh;
    capacity_ = static_cast<uint32_t>(cap);
    ClearIndex();
  }
  // Appends into room already reserved.
  template <class... A>
  void emplace_back(A&&... args) {
    new (data_ + size_) T(std::forward<A>(args)...);
    ++size_;
  }
  // Destroys the elements and zeroes the index, keeping the block.
  void clear() {
    Shrink(0);
    ClearIndex();
  }
  void ClearIndex() {
    if (capacity_ != 0) std::memset(Block(), 0, IndexBytes(capacity_));
  }

 private:
  static size_t IndexBytes(size_t capacity) { return 2 * capacity * sizeof(uint32_t); }
  char* Block() const { return reinterpret_cast<char*>(data_) - IndexBytes(capacity_); }
  void Free() {
    if (data_) FreeGrowing(Block(), capacity_ * kElementBytes);
  }
  void Destroy() {
    Shrink(0);
    Free();
    data_ = nullptr;
    capacity_ = 0;
  }
};

}  // namespace lua
