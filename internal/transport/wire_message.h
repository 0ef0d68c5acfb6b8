// A protobuf message already in wire form, for answers too large to build as
// message objects and serialise again. The bytes sit at the end of one
// buffer with room in front of them, so that each enclosing message (the
// call's response, the envelope) puts its field's tag and length there
// instead of copying the bytes into a buffer of its own: the answer is
// written once, where the link sends it from.
//
// Threads: values; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace google::protobuf {
class MessageLite;
}

namespace transport {

// A growable byte buffer for answers of many megabytes. Small sizes live on
// the heap; from kMapAt on the buffer is a mapping of its own that grows in
// place of the kernel (mremap), so growing copies nothing and never holds
// the old and the new buffer at once: memory stays near what was written.
class WireBuffer {
 public:
  static constexpr size_t kMapAt = size_t{128} << 10;

  WireBuffer() = default;
  WireBuffer(WireBuffer&& other) noexcept;
  WireBuffer& operator=(WireBuffer&& other) noexcept;
  WireBuffer(const WireBuffer&) = delete;
  WireBuffer& operator=(const WireBuffer&) = delete;
  ~WireBuffer();

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  char& operator[](size_t i) { return data_[i]; }

  void append(const char* p, size_t n) {
    if (n == 0) return;
    __builtin_memcpy(extend(n), p, n);
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void push_back(char c) { *extend(1) = c; }
  // n more bytes at the end for the caller to fill; the pointer holds until
  // the next change of size.
  char* extend(size_t n) {
    if (cap_ - size_ < n) grow(size_ + n);
    char* p = data_ + size_;
    size_ += n;
    return p;
  }
  // n zero bytes at `at`, the bytes from there on moved up.
  void insert_gap(size_t at, size_t n);

 private:
  void grow(size_t need);
  void release();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  bool mapped_ = false;
};

class WireMessage {
 public:
  // Room for the tags and lengths of four enclosing layers.
  static constexpr size_t kHeadroom = 48;

  WireMessage();

  // The buffer the message's bytes are appended to; what lies before
  // offset() is not the message's.
  WireBuffer& out() { return buf_; }
  size_t offset() const { return begin_; }
  // Appends msg's serialisation.
  void Append(const google::protobuf::MessageLite& msg);

  std::string_view bytes() const { return std::string_view(buf_.data() + begin_, buf_.size() - begin_); }
  size_t size() const { return buf_.size() - begin_; }

  // Makes the bytes so far the length-delimited field `field` of an
  // enclosing message, which they then are.
  void Enclose(uint32_t field);
  // Puts the varint field `field` in front: a field of the enclosing message
  // that comes before the enclosed one in field order.
  void PrependVarint(uint32_t field, uint64_t value);

  // False when a string field holds text that is not UTF-8. Such a message
  // is not sent; the link answers its call with the marshalling error.
  bool valid_utf8 = true;

 private:
  void prepend(const char* p, size_t n);

  WireBuffer buf_;
  size_t begin_;
};

// Appends v as a protobuf varint.
void AppendVarint(WireBuffer& out, uint64_t v);
// Writes v as a protobuf varint at p (room for 10 bytes); gives its length.
size_t PutVarint(char* p, uint64_t v);
// The number of bytes of v as a protobuf varint.
size_t VarintSize(uint64_t v);

}  // namespace transport
