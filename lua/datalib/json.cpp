// json: script values to JSON text and back. The core reads and writes the
// text; this side builds tables from the reader's events and walks tables
// to drive the writer.
#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lua/datalib/datalib.h"
#include "lua/datalib/support.h"
#include "lua/lib/json.h"

namespace lua {
namespace {

using datalib::Fail;
using datalib::Raise;

constexpr std::string_view kNullTag = "JSONNull";
constexpr std::string_view kArrayTag = "JSONArray";
constexpr std::string_view kObjectTag = "JSONObject";

base::Result<Value> NullSentinel(Execution& ex) {
  auto t = datalib::TaggedTable(ex, kNullTag);
  if (t) t->AsTable()->frozen = true;
  return t;
}

// Short texts met again in one decode (member names above all) reuse the
// string made the first time. Making it again would find it in the run's
// string pool, every string made during the call staying reachable until
// the call returns, and cost only its charge, which a hit pays the same.
class StringCache {
 public:
  static constexpr size_t kMaxBytes = 32;

  Value* Find(std::string_view text) {
    if (text.size() > kMaxBytes) return nullptr;
    const uint64_t hash = Hash(text);
    Slot& slot = slots_[hash % kSlots];
    // The hash is compared first: a slot holding another text is refused
    // without reading that string, which has often left the cache.
    if (slot.hash == hash && slot.text.Text() == text) return &slot.text;
    return nullptr;
  }
  void Keep(const Value& s) {
    if (s.Text().size() > kMaxBytes) return;
    const uint64_t hash = Hash(s.Text());
    slots_[hash % kSlots] = {hash, s};
  }

 private:
  static constexpr size_t kSlots = 256;
  struct Slot {
    uint64_t hash = 0;
    Value text;
  };
  static uint64_t Hash(std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return h ^ (h >> 32);
  }
  Slot slots_[kSlots];
};

// Builds the decoded value: containers on a stack, each member stored in
// its parent as soon as it is complete.
class TableBuilder final : public lib::JsonSink {
 public:
  TableBuilder(Execution& ex, bool explicit_null) : ex_(ex), explicit_null_(explicit_null) {}

  base::Status Null() override {
    if (!explicit_null_) return Store(Value());
    auto v = NullSentinel(ex_);
    if (!v) return std::unexpected(v.error());
    return Store(*v);
  }
  base::Status Boolean(bool b) override { return Store(Value::Boolean(b)); }
  base::Status Integer(int64_t i) override { return Store(Value::Integer(i)); }
  base::Status Number(double d) override { return Store(Value::Number(d)); }
  base::Status String(std::string_view s) override {
    auto v = Text(s);
    if (!v) return std::unexpected(v.error());
    return Store(*v);
  }
  base::Status BeginArray() override { return Open(false); }
  base::Status BeginObject() override { return Open(true); }
  base::Status Key(std::string_view name) override {
    auto k = Text(name);
    if (!k) return std::unexpected(k.error());
    open_.back().key = std::move(*k);
    return {};
  }
  base::Status End() override {
    Value done = std::move(open_.back().table);
    open_.pop_back();
    return Store(done);
  }

  Value Take() { return std::move(result_); }

 private:
  struct Container {
    Value table;
    bool object = false;
    int64_t next = 1;
    Value key;
  };

  base::Result<Value> Text(std::string_view text) {
    if (Value* known = strings_.Find(text)) {
      if (auto st = ex_.Charge(text.size() / 16); !st) return std::unexpected(st.error());
      return *known;
    }
    auto v = ex_.String(text);
    if (v) strings_.Keep(*v);
    return v;
  }

  base::Status Open(bool object) {
    auto t = ex_.NewTable();
    if (!t) return std::unexpected(t.error());
    if (explicit_null_) t->AsTable()->nominal = object ? kObjectTag : kArrayTag;
    open_.push_back({std::move(*t), object, 1, Value()});
    return {};
  }

  // A nil (null without the explicit-null flag) is stored too: it leaves a
  // hole in an array, and removes an object member named before.
  base::Status Store(const Value& v) {
    if (open_.empty()) {
      result_ = v;
      return {};
    }
    Container& c = open_.back();
    if (c.object) return ex_.Set(c.table, c.key, v);
    return ex_.Set(c.table, Value::Integer(c.next++), v);
  }

  Execution& ex_;
  bool explicit_null_;
  std::vector<Container> open_;
  Value result_;
  StringCache strings_;
};

class TableWriter {
 public:
  TableWriter(Execution& ex, int64_t indent, bool sort_keys, std::string storage)
      : ex_(ex),
        meter_(ex),
        sort_keys_(sort_keys),
        writer_(indent, ex.limits().StringBytes, &meter_, std::move(storage)) {}

  base::Status Write(const Value& v, int64_t depth) {
    if (auto st = writer_.Value(); !st) return Lifted(st);
    switch (v.kind()) {
      case Kind::Nil: return Lifted(writer_.Null());
      case Kind::Boolean: return Lifted(writer_.Boolean(v.AsBoolean()));
      case Kind::Integer: return Lifted(writer_.Integer(v.AsInteger()));
      case Kind::Number: return Lifted(writer_.Number(v.AsNumber()));
      case Kind::String: return Lifted(writer_.String(v.Text()));
      case Kind::Table: return WriteTable(v, depth);
      default: return Fail(ex_, kind::InvalidArgument, "JSON cannot encode functions");
    }
  }

  std::string Take() { return writer_.Take(); }

 private:
  base::Status Lifted(const base::Status& st) {
    if (st) return st;
    return Raise(ex_, st.error());
  }

  base::Status WriteTable(const Value& v, int64_t depth) {
    const Table* t = v.AsTable();
    if (t->nominal == kNullTag) return Lifted(writer_.Null());
    if (depth >= lib::kJsonMaxDepth || std::find(open_.begin(), open_.end(), t) != open_.end()) {
      return Fail(ex_, kind::InvalidArgument, "JSON table is cyclic or too deeply nested");
    }
    open_.push_back(t);
    auto st = WriteContainer(v, depth);
    open_.pop_back();  // released on failure too: only nesting inside itself is a cycle
    return st;
  }

  base::Status WriteContainer(const Value& v, int64_t depth) {
    const Table* t = v.AsTable();
    const std::string& tag = t->nominal;
    // The table is walked in place rather than listed: listing copies every
    // entry (and touches every value's object) only to read it once. The
    // walk pays what the listing would, one unit per entry and one more.
    if (auto st = ex_.Charge(static_cast<uint64_t>(t->count()) + 1); !st) return st;
    auto length = ex_.Length(v);
    if (!length) return std::unexpected(length.error());
    if (t->count() == t->length() && tag != kObjectTag) return WriteSequence(*t, depth);
    if (tag == kArrayTag) return Fail(ex_, kind::InvalidArgument, "JSON arrays must remain dense");
    return WriteObject(*t, depth);
  }

  // Asks for the object behind a value ahead of its use. The walk is
  // bound by memory latency: each table, its storage and its strings sit in
  // separate allocations, and nothing else would fetch them early.
  static void Prefetch(const Value* v) {
    if (v->IsTable()) {
      const char* p = reinterpret_cast<const char*>(v->AsTable());
      for (size_t at = 0; at < sizeof(Table); at += 64) __builtin_prefetch(p + at);
    } else if (v->IsString()) {
      __builtin_prefetch(v->AsString());
    }
  }

  // Asks for what an element ahead will need: its table's entries and the
  // objects they hold. Reading the entries waits for memory once, here,
  // instead of once per level of the element when it is written.
  static void PrefetchEntries(const Value* v) {
    if (!v->IsTable()) return;
    v->AsTable()->ForEachKeyValue([](const Value&, const Value& value) { Prefetch(&value); });
  }

  // The elements 1..n of a table whose every key is in its sequence. No
  // script runs while it is written, so the table stays as it is.
  base::Status WriteSequence(const Table& t, int64_t depth) {
    // Elements this far ahead have their objects fetched, half as far
    // their entries.
    constexpr int64_t kAhead = 4;
    const int64_t n = t.length();
    auto element = [&t](int64_t i) { return t.Find(TableKey::OfInteger(i)); };
    for (int64_t i = 1; i <= std::min(n, kAhead); ++i) Prefetch(element(i));
    if (auto st = writer_.Open(false); !st) return Lifted(st);
    for (int64_t i = 1; i <= n; ++i) {
      if (i + kAhead <= n) Prefetch(element(i + kAhead));
      if (i + kAhead / 2 <= n) PrefetchEntries(element(i + kAhead / 2));
      if (auto st = writer_.Element(static_cast<size_t>(i - 1), depth); !st) return Lifted(st);
      if (auto st = Write(*element(i), depth + 1); !st) return st;
    }
    return Lifted(writer_.Close(false, n == 0, depth));
  }

  // Gathers the members of t at depth: each value and its key's text, in
  // iteration order. A string key is its own text; a number key is written
  // into `numbers` and viewed once every key is in. The first key that
  // cannot be a member name fails, before anything is written.
  base::Status GatherMembers(const Table& t, int64_t depth) {
    if (static_cast<size_t>(depth) >= levels_.size()) levels_.resize(static_cast<size_t>(depth) + 1);
    Members& m = levels_[static_cast<size_t>(depth)];
    m.numbers.clear();
    m.keys.clear();
    m.values.clear();
    m.number_ends.clear();
    const int64_t border = t.length();
    int64_t position = 0;
    std::optional<base::Error> bad;
    t.ForEachKeyValue([&](const Value& key, const Value& value) {
      // The border part comes first and is keyed by its integer indices.
      const int64_t index = ++position;
      if (bad) return;
      if (index <= border) {
        AppendInteger(m.numbers, index);
      } else if (key.IsString()) {
        m.keys.push_back(key.Text());
      } else if (key.IsInteger()) {
        AppendInteger(m.numbers, key.AsInteger());
      } else if (key.IsNumber()) {
        auto text = lib::JsonFloatKey(key.AsNumber());
        if (!text) {
          bad = Raise(ex_, text.error()).error();
          return;
        }
        m.numbers.append(*text);
      } else {
        bad = Fail(ex_, kind::InvalidArgument, "JSON object keys must be strings or numbers").error();
        return;
      }
      if (!key.IsString() || index <= border) {
        m.number_ends.push_back(m.numbers.size());
        m.keys.emplace_back();  // viewed below, once `numbers` is complete
      }
      m.values.push_back(&value);
      Prefetch(&value);
    });
    if (bad) return std::unexpected(std::move(*bad));
    size_t number = 0;
    size_t start = 0;
    for (std::string_view& key : m.keys) {
      if (key.data() != nullptr) continue;
      const size_t end = m.number_ends[number++];
      key = std::string_view(m.numbers).substr(start, end - start);
      start = end;
    }
    return {};
  }

  static void AppendInteger(std::string& out, int64_t i) {
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, i);
    out.append(buffer, static_cast<size_t>(r.ptr - buffer));
  }

  base::Status WriteObject(const Table& t, int64_t depth) {
    if (auto st = GatherMembers(t, depth); !st) return st;
    const Members& m = levels_[static_cast<size_t>(depth)];
    const size_t count = m.values.size();
    std::vector<size_t> order;
    if (sort_keys_) {
      auto sorted = lib::JsonSortedKeyOrder(m.keys, &meter_);
      if (!sorted) return Raise(ex_, sorted.error());
      order = std::move(*sorted);
    }
    if (auto st = writer_.Open(true); !st) return Lifted(st);
    for (size_t i = 0; i < count; ++i) {
      const size_t at = sort_keys_ ? order[i] : i;
      if (auto st = writer_.Member(i, depth, m.keys[at]); !st) return Lifted(st);
      if (auto st = Write(*m.values[at], depth + 1); !st) return st;
    }
    return Lifted(writer_.Close(true, count == 0, depth));
  }

  Execution& ex_;
  datalib::RunMeter meter_;
  bool sort_keys_;
  lib::JsonWriter writer_;
  // The tables being written, outermost first: the path from the root, at
  // most 200 long, so a scan is cheaper than a hash set.
  std::vector<const Table*> open_;
  // The members of the object being written at each depth; objects side
  // by side reuse the lists. A deque, so that a deeper level added while an
  // outer object is written leaves the outer lists (and the views into
  // their `numbers`) where they are.
  struct Members {
    std::string numbers;              // number keys' texts, back to back
    std::vector<size_t> number_ends;  // where each one ends in `numbers`
    std::vector<std::string_view> keys;
    std::vector<const Value*> values;  // into the table, unchanged while written
  };
  std::deque<Members> levels_;
};

base::Result<ValueVec> Encode(Execution& ex, std::span<const Value> args) {
  int64_t indent = 0;
  bool sort_keys = false;
  if (args[1].IsTable()) {
    auto i = datalib::Field(ex, args[1], "indent");
    if (!i) return std::unexpected(i.error());
    if (i->IsInteger()) indent = std::clamp<int64_t>(i->AsInteger(), 0, 10);
    auto s = datalib::Field(ex, args[1], "sort_keys");
    if (!s) return std::unexpected(s.error());
    sort_keys = s->IsBoolean() && s->AsBoolean();
  }
  // The text is copied into the run's string, so its buffer is kept for the
  // next encode on this thread: a large result then lands in memory that is
  // already there instead of growing through every size up to its own.
  // Taken out while in use, so an encode inside another gets a fresh one.
  static constexpr size_t kKeptBytes = size_t{16} << 20;
  thread_local std::string kept;
  TableWriter w(ex, indent, sort_keys, std::exchange(kept, {}));
  auto st = w.Write(args[0], 0);
  std::string text = w.Take();
  base::Result<ValueVec> result = st ? frame::TextResult(ex, text) : std::unexpected(st.error());
  if (text.capacity() <= kKeptBytes) kept = std::move(text);
  return result;
}

base::Result<ValueVec> Decode(Execution& ex, std::span<const Value> args) {
  bool explicit_null = false;
  if (args[1].IsTable()) {
    auto f = datalib::Field(ex, args[1], "explicit_null");
    if (!f) return std::unexpected(f.error());
    explicit_null = f->IsBoolean() && f->AsBoolean();
  }
  TableBuilder builder(ex, explicit_null);
  datalib::RunMeter meter(ex);
  if (auto st = lib::JsonDecode(args[0].Text(), builder, &meter); !st) return Raise(ex, st.error());
  return datalib::One(builder.Take());
}

// json.array and json.object: a tagged shallow copy of the source.
NativeFunction TaggedCopy(std::string_view tag, bool dense) {
  return [tag, dense](Execution& ex, std::span<const Value> args) -> base::Result<ValueVec> {
    auto t = datalib::TaggedTable(ex, tag);
    if (!t) return std::unexpected(t.error());
    if (args[0].IsTable()) {
      auto entries = ex.Entries(args[0]);
      if (!entries) return std::unexpected(entries.error());
      if (dense) {
        auto length = ex.Length(args[0]);
        if (!length) return std::unexpected(length.error());
        if (static_cast<int64_t>(entries->size()) != *length) {
          return Fail(ex, kind::InvalidArgument, "json.array requires a dense sequence");
        }
      }
      for (const Entry& e : *entries) {
        if (auto st = ex.Set(*t, e.Key, e.Value); !st) return std::unexpected(st.error());
      }
    }
    return datalib::One(std::move(*t));
  };
}

}  // namespace

std::vector<Binding> JSONLibrary() {
  // Each named type is a record without fields: the tag, not the contents,
  // is what the type stands for.
  std::vector<Binding> out;
  for (std::string_view tag : {kNullTag, kArrayTag, kObjectTag})
    out.push_back(RawNamedType(std::string(tag), types::Record({})));
  const DescriptorPtr any = types::Any();
  const DescriptorPtr options = types::Optional(datalib::StringMap(any));
  out.push_back(RawFunction("json.encode", {any, options}, types::String(), Encode));
  out.push_back(RawFunction("json.decode", {types::String(), options}, any, Decode));
  out.push_back(RawFunction("json.null", {}, types::Named(std::string(kNullTag), types::Record({}), true),
                            [](Execution& ex, std::span<const Value>) -> base::Result<ValueVec> {
                              auto v = NullSentinel(ex);
                              if (!v) return std::unexpected(v.error());
                              return datalib::One(std::move(*v));
                            }));
  out.push_back(RawFunction("json.isnull", {any}, types::Boolean(),
                            [](Execution&, std::span<const Value> args) -> base::Result<ValueVec> {
                              return datalib::One(Value::Boolean(datalib::HasTag(args[0], kNullTag)));
                            }));
  // The copy keeps the element type of its source.
  const DescriptorPtr items = types::Array(types::Parameter("T"));
  out.push_back(RawFunction("json.array", {types::Optional(items)}, items, TaggedCopy(kArrayTag, true)));
  const DescriptorPtr fields = datalib::StringMap(any);
  out.push_back(RawFunction("json.object", {types::Optional(fields)}, fields, TaggedCopy(kObjectTag, false)));
  return out;
}

}  // namespace lua
