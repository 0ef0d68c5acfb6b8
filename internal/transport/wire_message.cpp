/*
 * Builds a message from the inside out in one buffer. The payload is appended behind zeroed
 * headroom, and each enclosing layer then writes its tag and length just before the bytes so far,
 * moving begin_ down. Order matters: Enclose takes in everything already there, so a sibling field
 * that belongs in front is prepended after it.
 */
#include "internal/transport/wire_message.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <google/protobuf/message_lite.h>

namespace transport {

namespace {

constexpr uint32_t kVarint = 0, kLengthDelimited = 2;

}  // namespace

size_t PutVarint(char* p, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    // Low seven bits first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
    p[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  p[n++] = static_cast<char>(v);
  return n;
}

void AppendVarint(WireBuffer& out, uint64_t v) {
  // 64 bits at seven a byte need at most ten bytes.
  char tmp[10];
  out.append(tmp, PutVarint(tmp, v));
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

WireBuffer::WireBuffer(WireBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      cap_(std::exchange(other.cap_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

WireBuffer& WireBuffer::operator=(WireBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

WireBuffer::~WireBuffer() { release(); }

void WireBuffer::release() {
  if (data_ == nullptr) return;
  if (mapped_) ::munmap(data_, cap_);
  else std::free(data_);
  // size_ and cap_ keep their old values; move assignment overwrites them next, and the destructor
  // no longer needs them.
  data_ = nullptr;
}

void WireBuffer::grow(size_t need) {
  size_t cap = cap_ < 256 ? 256 : cap_;
  while (cap < need) cap *= 2;
  // Capacity only grows, so a mapped buffer never comes back to this branch, where realloc would
  // be given a mapping.
  if (cap < kMapAt) {
    void* p = std::realloc(data_, cap);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  } else if (!mapped_) {
    // Pages of a mapping are only resident once written, so the doubled
    // capacity costs address space, not memory.
    void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // A first write of kMapAt bytes or more arrives here with data_ still null, which memcpy must
    // not be given.
    if (size_ > 0) std::memcpy(p, data_, size_);
    std::free(data_);
    data_ = static_cast<char*>(p);
    mapped_ = true;
  } else {
    void* p = ::mremap(data_, cap_, cap, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  }
  cap_ = cap;
}

void WireBuffer::insert_gap(size_t at, size_t n) {
  // Taken before extend changes size_. data_ is read only afterwards, as extend may move the
  // buffer.
  const size_t tail = size_ - at;
  extend(n);
  std::memmove(data_ + at + n, data_ + at, tail);
  std::memset(data_ + at, 0, n);
}

WireMessage::WireMessage() : begin_(kHeadroom) { std::memset(buf_.extend(kHeadroom), 0, kHeadroom); }

void WireMessage::Append(const google::protobuf::MessageLite& msg) {
  // This call also caches the sizes that the serialisation below relies on, so msg must not change
  // in between.
  const size_t n = msg.ByteSizeLong();
  msg.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(buf_.extend(n)));
}

void WireMessage::prepend(const char* p, size_t n) {
  if (n > begin_) {
    // Out of room: make more once, for this and any later layer.
    const size_t more = n + kHeadroom;
    // With begin_ at 2 and n at 3, 51 bytes go in, begin_ becomes 53 and then 50, leaving a full
    // headroom again.
    buf_.insert_gap(0, more);
    begin_ += more;
  }
  begin_ -= n;
  std::memcpy(buf_.data() + begin_, p, n);
}

void WireMessage::Enclose(uint32_t field) {
  char head[20];
  size_t n = PutVarint(head, (uint64_t{field} << 3) | kLengthDelimited);
  // The length is taken before the head is prepended, so it counts the enclosed bytes alone: five
  // bytes as field 1 get the head 0x0A 0x05.
  n += PutVarint(head + n, size());
  prepend(head, n);
}

void WireMessage::PrependVarint(uint32_t field, uint64_t value) {
  char head[20];
  size_t n = PutVarint(head, (uint64_t{field} << 3) | kVarint);
  n += PutVarint(head + n, value);
  prepend(head, n);
}

}  // namespace transport
