/*
 * Turns DNS packets into Message values and back. Decode runs one Reader through the packet in
 * wire order: header, questions, then the three record sections. Encode writes the header and
 * passes all names and records through one Writer, whose table of suffixes lets later names point
 * at earlier ones. Names become escaped text in Reader::Name and are split into labels again by
 * SplitName, and both hold them to 255 bytes on the wire. SameRecord builds on Encode, comparing
 * the bytes of two normalized records.
 */
#include "internal/discovery/dns_message.h"

#include <unordered_map>

namespace discovery::dns {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxLabel = 63;
// A pointer is two bytes whose top two bits are set, which leaves 14 bits for the offset.
constexpr uint16_t kMaxPointer = 0x3FFF;

// Splits a name in presentation form into its labels (unescaped).
base::Result<std::vector<std::string>> SplitName(std::string_view name) {
  std::vector<std::string> labels;
  if (name.empty()) return base::Fail("empty DNS name");
  if (name == ".") return labels;
  std::string label;
  // Counts the encoded size: "a.b." takes 1 + 2 + 2 = 5 bytes, a length byte and a letter twice
  // and then the root.
  size_t wire = 1;  // the root's zero byte
  // True while a label is open. It lets "a.local" and "a.local." give the same two labels, since
  // only the first still has one to add after the loop.
  bool pending = false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // The character after a backslash is taken literally, so "\." does not end the label.
    if (c == '\\' && i + 1 < name.size()) {
      label.push_back(name[++i]);
      pending = true;
      continue;
    }
    if (c == '.') {
      // Catches a leading point and two points in a row; the root name "." has already returned
      // above.
      if (label.empty()) return base::Failf("empty label in DNS name {}", name);
      if (label.size() > kMaxLabel) return base::Failf("DNS label longer than 63 bytes in {}", name);
      wire += label.size() + 1;
      labels.push_back(std::move(label));
      // A moved-from string has an unspecified value, so it is emptied before the next label.
      label.clear();
      pending = false;
      continue;
    }
    label.push_back(c);
    pending = true;
  }
  if (pending) {
    if (label.size() > kMaxLabel) return base::Failf("DNS label longer than 63 bytes in {}", name);
    wire += label.size() + 1;
    labels.push_back(std::move(label));
  }
  if (wire > kMaxNameWire) return base::Failf("DNS name longer than 255 bytes: {}", name);
  return labels;
}

void AppendLabelText(std::string& out, std::string_view label) {
  for (char c : label) {
    // Escapes the two characters that SplitName treats specially: the label "a.b" becomes "a\.b."
    // and splits back into one label.
    if (c == '.' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('.');
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

// Appends names and records to a buffer owned by the caller. Pointers are offsets from the start
// of that buffer, so with compression on it must begin with the message header.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out, bool compress) : out_(out), compress_(compress) {}

  // Looks up suffixes from the longest to the shortest. The first one already written becomes a
  // pointer and ends the name; labels before it are written out. After "plant-01.trellan.local.",
  // the name "nas.trellan.local." costs four bytes for "nas" and two for the pointer.
  base::Status Name(std::string_view name) {
    auto labels = SplitName(name);
    if (!labels) return std::unexpected(labels.error());
    for (size_t i = 0; i < labels->size(); ++i) {
      std::string suffix;
      if (compress_) {
        for (size_t j = i; j < labels->size(); ++j) AppendLabelText(suffix, (*labels)[j]);
        // The lookup respects letter case, so a name keeps its own spelling instead of taking that
        // of an earlier one.
        if (auto it = suffixes_.find(suffix); it != suffixes_.end()) {
          Put16(out_, static_cast<uint16_t>(0xC000 | it->second));
          return {};
        }
        // Must run before the label is appended, because the offset is that of its length byte.
        // Suffixes starting beyond 0x3FFF are written but not remembered, as no pointer could
        // reach them.
        if (out_.size() <= kMaxPointer) suffixes_.emplace(std::move(suffix), static_cast<uint16_t>(out_.size()));
      }
      const std::string& label = (*labels)[i];
      out_.push_back(static_cast<uint8_t>(label.size()));
      out_.insert(out_.end(), label.begin(), label.end());
    }
    out_.push_back(0);
    return {};
  }

  base::Status Rdata(const Record& r) {
    switch (r.type) {
      case kTypeA:
      case kTypeAAAA:
        if (r.address.size() != (r.type == kTypeA ? 4u : 16u)) return base::Fail("DNS address of the wrong length");
        out_.insert(out_.end(), r.address.begin(), r.address.end());
        return {};
      case kTypePTR:
        return Name(r.target);
      case kTypeSRV:
        Put16(out_, r.priority);
        Put16(out_, r.weight);
        Put16(out_, r.port);
        return Name(r.target);
      case kTypeTXT:
        for (const std::string& s : r.txt) {
          if (s.size() > 255) return base::Fail("DNS TXT string longer than 255 bytes");
          out_.push_back(static_cast<uint8_t>(s.size()));
          out_.insert(out_.end(), s.begin(), s.end());
        }
        if (r.txt.empty()) out_.push_back(0);  // a TXT record holds at least one (empty) string
        return {};
      default:
        out_.insert(out_.end(), r.rdata.begin(), r.rdata.end());
        return {};
    }
  }

  base::Status Record(const dns::Record& r) {
    if (auto st = Name(r.name); !st) return st;
    Put16(out_, r.type);
    Put16(out_, r.klass);
    Put32(out_, r.ttl);
    // The rdata size is unknown until its names have been compressed, so two zero bytes hold the
    // place and are overwritten below. An index is kept because appending may move the vector's
    // storage.
    const size_t length_at = out_.size();
    Put16(out_, 0);
    if (auto st = Rdata(r); !st) return st;
    const size_t length = out_.size() - length_at - 2;
    if (length > 0xFFFF) return base::Fail("DNS rdata longer than 65535 bytes");
    out_[length_at] = static_cast<uint8_t>(length >> 8);
    out_[length_at + 1] = static_cast<uint8_t>(length);
    return {};
  }

 private:
  // Encode also appends to this vector between calls, so offsets are read from its size and not
  // counted separately.
  std::vector<uint8_t>& out_;
  const bool compress_;
  // Maps the escaped text of a suffix, from one label to the root, to the offset where it was
  // first written.
  std::unordered_map<std::string, uint16_t> suffixes_;
};

// A cursor over a packet it does not own. A failed read can leave the position partway through an
// item, so callers give up on the first error.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> p) : p_(p) {}

  size_t pos() const { return pos_; }
  void seek(size_t pos) { pos_ = pos; }
  // Avoids computing pos_ + n, which could wrap; the first test keeps the subtraction from
  // wrapping too.
  bool Has(size_t n) const { return n <= p_.size() && pos_ <= p_.size() - n; }

  base::Result<uint16_t> U16() {
    if (!Has(2)) return base::Fail("DNS message truncated");
    uint16_t v = static_cast<uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }

  base::Result<uint32_t> U32() {
    auto hi = U16();
    if (!hi) return std::unexpected(hi.error());
    auto lo = U16();
    if (!lo) return std::unexpected(lo.error());
    return (uint32_t{*hi} << 16) | *lo;
  }

  // A possibly compressed name at the current position. Every pointer must
  // point before the segment it is read from, so reading always ends.
  base::Result<std::string> Name() {
    std::string text;
    size_t p = pos_;
    size_t segment_start = pos_;
    size_t wire = 1;
    bool jumped = false;
    for (;;) {
      if (p >= p_.size()) return base::Fail("DNS name truncated");
      const uint8_t len = p_[p];
      // Both top bits set mean a pointer, and the other 14 bits are its offset: C0 0C leads to 12.
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= p_.size()) return base::Fail("DNS name truncated");
        const size_t target = (size_t{len & 0x3Fu} << 8) | p_[p + 1];
        // Compared with the segment's start, not the pointer's own place. A label at 12 followed
        // by a pointer at 14 back to 12 would otherwise repeat forever.
        if (target >= segment_start) return base::Fail("DNS compression pointer does not point backwards");
        // Reading resumes after the first pointer; later jumps must not move the position again.
        if (!jumped) pos_ = p + 2;
        jumped = true;
        segment_start = target;
        p = target;
        continue;
      }
      if ((len & 0xC0) != 0) return base::Fail("DNS label type not supported");
      if (len == 0) {
        if (!jumped) pos_ = p + 1;
        break;
      }
      if (p + 1 + len > p_.size()) return base::Fail("DNS name truncated");
      wire += size_t{len} + 1;
      // Counts the expanded name, including labels reached through pointers, so a short packet
      // cannot unfold into an unbounded name.
      if (wire > kMaxNameWire) return base::Fail("DNS name longer than 255 bytes");
      AppendLabelText(text, std::string_view(reinterpret_cast<const char*>(&p_[p + 1]), len));
      p += 1 + size_t{len};
    }
    if (text.empty()) text = ".";
    return text;
  }

  base::Result<Question> ReadQuestion() {
    Question q;
    auto name = Name();
    if (!name) return std::unexpected(name.error());
    q.name = std::move(*name);
    auto type = U16();
    if (!type) return std::unexpected(type.error());
    auto klass = U16();
    if (!klass) return std::unexpected(klass.error());
    q.type = *type;
    q.klass = *klass;
    return q;
  }

  base::Result<Record> ReadRecord() {
    Record r;
    auto name = Name();
    if (!name) return std::unexpected(name.error());
    r.name = std::move(*name);
    auto type = U16();
    if (!type) return std::unexpected(type.error());
    auto klass = U16();
    if (!klass) return std::unexpected(klass.error());
    auto ttl = U32();
    if (!ttl) return std::unexpected(ttl.error());
    auto length = U16();
    if (!length) return std::unexpected(length.error());
    r.type = *type;
    r.klass = *klass;
    r.ttl = *ttl;
    // From here on the whole rdata is known to lie in the packet, which bytes() and the TXT loop
    // rely on.
    if (!Has(*length)) return base::Fail("DNS rdata truncated");
    const size_t start = pos_;
    const size_t end = pos_ + *length;
    const auto bytes = [&](size_t from, size_t to) {
      return std::string(reinterpret_cast<const char*>(p_.data() + from), to - from);
    };
    switch (r.type) {
      case kTypeA:
      case kTypeAAAA:
        if (*length != (r.type == kTypeA ? 4u : 16u)) return base::Fail("DNS address of the wrong length");
        r.address = bytes(start, end);
        break;
      case kTypeSRV: {
        // Six bytes of numbers plus at least one for the target name. This also makes the three
        // unchecked U16 results below valid.
        if (*length < 7) return base::Fail("DNS SRV rdata too short");
        r.priority = *U16();
        r.weight = *U16();
        r.port = *U16();
        [[fallthrough]];
      }
      case kTypePTR: {
        auto target = Name();
        if (!target) return std::unexpected(target.error());
        // Name() is bounded by the packet, not by the rdata, so a name that runs past the rdata or
        // stops short of it is caught here.
        if (pos_ != end) return base::Fail("DNS rdata length does not match its name");
        r.target = std::move(*target);
        break;
      }
      case kTypeTXT:
        // Empty rdata gives an empty list, which Rdata writes as a single zero byte; decoding that
        // gives one empty string.
        for (size_t p = start; p < end;) {
          const size_t n = p_[p];
          if (p + 1 + n > end) return base::Fail("DNS TXT string overruns its rdata");
          r.txt.push_back(bytes(p + 1, p + 1 + n));
          p += 1 + n;
        }
        break;
      default:
        r.rdata = bytes(start, end);
        break;
    }
    // Addresses, TXT strings and raw rdata were read without moving the cursor, so it is moved
    // past them here.
    pos_ = end;
    return r;
  }

 private:
  std::span<const uint8_t> p_;
  size_t pos_ = 0;
};

}  // namespace

base::Result<Message> Decode(std::span<const uint8_t> packet) {
  if (packet.size() < kHeaderSize) return base::Fail("DNS message shorter than its header");
  Reader rd(packet);
  Message m;
  // The size check above covers all six header fields, so their results are used without testing.
  m.id = *rd.U16();
  m.flags = *rd.U16();
  uint16_t counts[4];
  for (uint16_t& c : counts) c = *rd.U16();
  // The counts come from the packet, so nothing is reserved for them; a count that is too high
  // fails when the bytes run out.
  for (uint16_t i = 0; i < counts[0]; ++i) {
    auto q = rd.ReadQuestion();
    if (!q) return std::unexpected(q.error());
    m.questions.push_back(std::move(*q));
  }
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto r = rd.ReadRecord();
      if (!r) return std::unexpected(r.error());
      sections[s]->push_back(std::move(*r));
    }
  }
  return m;
}

base::Status Encode(const Message& m, std::vector<uint8_t>& out) {
  // The header must start at offset 0 for compression pointers to be right. After a failure, out
  // may hold part of a message.
  out.clear();
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF) {
    return base::Fail("DNS section with more than 65535 entries");
  }
  Put16(out, m.id);
  Put16(out, m.flags);
  Put16(out, static_cast<uint16_t>(m.questions.size()));
  Put16(out, static_cast<uint16_t>(m.answers.size()));
  Put16(out, static_cast<uint16_t>(m.authorities.size()));
  Put16(out, static_cast<uint16_t>(m.additionals.size()));
  Writer w(out, true);
  for (const Question& q : m.questions) {
    if (auto st = w.Name(q.name); !st) return st;
    Put16(out, q.type);
    Put16(out, q.klass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const Record& r : *section) {
      if (auto st = w.Record(r); !st) return st;
    }
  }
  return {};
}

// Compression is off because an offset into this small buffer would mean nothing inside a message.
base::Result<std::vector<uint8_t>> EncodeRdata(const Record& r) {
  std::vector<uint8_t> out;
  Writer w(out, false);
  if (auto st = w.Rdata(r); !st) return std::unexpected(st.error());
  return out;
}

base::Status ValidateName(std::string_view name) {
  auto labels = SplitName(name);
  if (!labels) return std::unexpected(labels.error());
  return {};
}

namespace {
// Written out by hand because std::tolower depends on the locale; bytes outside A to Z stay as
// they are.
char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string LowerName(std::string s) {
  for (char& c : s) c = LowerASCII(c);
  return s;
}
}  // namespace

bool EqualNames(std::string_view a, std::string_view b) {
  // Compares the text forms, so "local" and "local." count as different.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

Record CanonicalRecord(Record r) {
  r.name = LowerName(std::move(r.name));
  if (r.type == kTypePTR || r.type == kTypeSRV) r.target = LowerName(std::move(r.target));
  return r;
}

bool SameRecord(const Record& a, const Record& b) {
  if (a.type != b.type || !EqualNames(a.name, b.name)) return false;
  // Wraps the record in a message with default id and flags, so two results can differ only
  // through owner, type or rdata. An empty result means that encoding failed.
  const auto encoded = [](const Record& r) -> std::vector<uint8_t> {
    Record c = CanonicalRecord(r);
    c.klass = kClassIN;
    c.ttl = 0;
    Message m;
    m.answers.push_back(std::move(c));
    std::vector<uint8_t> out;
    if (!Encode(m, out)) out.clear();
    return out;
  };
  const auto ea = encoded(a);
  // A successful encoding has at least the 12 header bytes, so empty means failure; a record that
  // cannot be encoded equals nothing, not even itself.
  return !ea.empty() && ea == encoded(b);
}

}  // namespace discovery::dns
