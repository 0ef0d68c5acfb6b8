// The raw table operations of an execution: keys, charges, limits, owners.
#include <cmath>
#include <cstring>

#include "lua/core/execution.h"

namespace lua {
namespace {

// Carries out an execution's raw table operations: making tables, turning script values into
// lookup keys, then reading, writing, freezing and walking entries. Work is paid for through
// Charge and memory through Allocate, and a refused payment is returned as the error in place of a
// result. Set pays and checks its operand, then leaves the write to RawSetChecked, which enforces
// ownership, freezing, key and size rules. Nil and NaN are the only values KeyOf refuses, so
// functions that use its result unchecked must rule out both beforehand.
bool IsUnsupportedMetamethod(std::string_view k) {
  static constexpr std::string_view kRefused[] = {
      "__add", "__sub", "__mul", "__div", "__mod", "__pow", "__unm", "__idiv", "__band",
      "__bor", "__bxor", "__shl", "__shr", "__bnot", "__concat", "__len", "__eq", "__lt",
      "__le", "__call", "__gc", "__mode", "__name", "__close", "__pairs", "__metatable",
  };
  // Ordinary keys leave here without the scan: each refused name has at least four characters and
  // starts with two underscores. Names absent from the list, such as __index, run through the loop
  // and are accepted.
  if (k.size() < 4 || k[0] != '_' || k[1] != '_') return false;
  for (std::string_view r : kRefused) {
    if (r == k) return true;
  }
  return false;
}

// One unit per full 16 bytes of a string key: 15 bytes add 0, 40 bytes add 2. Index and Set add 1,
// so short keys still cost something.
uint64_t StringCharge(const Value& k) { return k.IsString() ? k.AsString()->size() / 16 : 0; }

}  // namespace

bool UnsupportedMetamethod(std::string_view k) { return IsUnsupportedMetamethod(k); }

base::Result<TableKey> Execution::KeyOf(const Value& v) {
  switch (v.kind()) {
    case Kind::Nil:
      return base::Fail("nil key");
    case Kind::Number: {
      double x = v.AsNumber();
      if (std::isnan(x)) return base::Fail("NaN key");
      // The range test must precede the cast, because converting a double outside int64_t is
      // undefined. The upper bound is exclusive since 2^63 itself does not fit. Thus 2.0 shares
      // the key of integer 2 and -0.0 that of 0, while 2.5 and the infinities go on to the bit
      // pattern below.
      if (x >= -9223372036854775808.0 && x < 9223372036854775808.0 && std::floor(x) == x) {
        return TableKey::OfInteger(static_cast<int64_t>(x));
      }
      uint64_t bits;
      std::memcpy(&bits, &x, 8);
      return TableKey{Kind::Number, bits};
    }
    case Kind::Integer:
      return TableKey::OfInteger(v.AsInteger());
    case Kind::String:
      // The key holds an address, not text, so equal strings meet in one entry only by way of
      // their canonical object.
      return TableKey{Kind::String, reinterpret_cast<uint64_t>(Canonical(v.AsString()))};
    case Kind::Boolean:
      return TableKey{Kind::Boolean, v.AsBoolean() ? 1u : 0u};
    default:
      return TableKey{v.kind(), reinterpret_cast<uint64_t>(v.AsObject())};
  }
}

// Neither charges nor roots the table; NewTable does both around this call. The owner set here is
// what RawSetChecked compares against.
Table* Execution::MakeTable() {
  Table* t = NewTableObject();
  t->owner = this;
  Track(t);
  return t;
}

base::Result<Value> Execution::NewTable() {
  if (auto st = Charge(0); !st) return std::unexpected(st.error());
  if (auto st = Allocate(kTableBytes); !st) return std::unexpected(st.error());
  Value v = Value::Object(Kind::Table, MakeTable());
  // Holds a second reference, so the new table does not depend on the returned value alone.
  transient_.push_back(v);
  return v;
}

// Reads without consulting a metatable. A nil or NaN key yields nil here, whereas writing with one
// is an error.
base::Result<Value> Execution::Index(const Value& t, const Value& key) {
  if (auto st = Charge(StringCharge(key) + 1); !st) return std::unexpected(st.error());
  if (!t.IsTable()) return std::unexpected(Failure(kind::TypeMismatch, "attempt to index a non-table"));
  if (key.IsInteger()) return t.AsTable()->GetInteger(key.AsInteger());  // the libraries' common key
  if (key.IsNil()) return Value();
  if (key.IsNumber() && std::isnan(key.AsNumber())) return Value();
  auto k = KeyOf(key);
  const Value* found = t.AsTable()->Find(*k);
  return found ? *found : Value();
}

// Assigning nil erases. The owner and frozen tests come first, so even erasing an absent key fails
// on a frozen table.
base::Status Execution::RawSetChecked(Table* t, const Value& key, const Value& value) {
  if (t->owner != this) return std::unexpected(Failure(kind::InvalidArgument, "table belongs to another execution"));
  if (t->frozen) return std::unexpected(Failure(kind::FrozenMutation, "table is frozen"));
  // A nil value is let through, so a refused name can still be removed from a metatable.
  if (t->isMetatable && key.IsString() && !value.IsNil() && IsUnsupportedMetamethod(key.Text())) {
    return std::unexpected(Failure(kind::Unsupported, "unsupported metamethod"));
  }
  auto k = key.IsInteger() ? base::Result<TableKey>(TableKey::OfInteger(key.AsInteger())) : KeyOf(key);
  if (!k) return std::unexpected(Failure(kind::InvalidTableKey, k.error().Text()));
  if (!value.IsNil()) {
    // Overwriting adds no entry, so a table already at its limit can still be updated.
    if (Value* slot = t->FindMutable(*k)) {
      *slot = value;
      return {};
    }
    // With a limit of 3, a new key passes at count 2 and is refused at count 3.
    if (t->count() >= limits_.TableEntries) {
      return std::unexpected(Failure(kind::TableLimitExceeded, "table entry limit exceeded"));
    }
    // All or nothing: the border steps are paid before anything is written.
    int64_t steps = t->GrowthSteps(*k);
    if (steps > 0) {
      if (auto st = Charge(static_cast<uint64_t>(steps)); !st) return st;
    }
    if (auto st = Allocate(32); !st) return st;
    t->Insert(*k, key, value);
    return {};
  }
  // Erasing an absent key succeeds at no further cost. Otherwise the charge is the entry count,
  // 500 for 500 entries, and is paid before the table changes.
  if (!t->Find(*k)) return {};
  if (auto st = Charge(static_cast<uint64_t>(t->count())); !st) return st;
  t->Erase(*k);
  return {};
}

base::Status Execution::Set(const Value& t, const Value& key, const Value& value) {
  if (auto st = Charge(StringCharge(key) + 1); !st) return st;
  if (!t.IsTable()) return std::unexpected(Failure(kind::TypeMismatch, "attempt to index a non-table"));
  return RawSetChecked(t.AsTable(), key, value);
}

// The extra 1 makes listing an empty table cost something too.
base::Result<std::vector<Entry>> Execution::Entries(const Value& t) {
  if (!t.IsTable()) return std::unexpected(Failure(kind::TypeMismatch, "expected table"));
  if (auto st = Charge(static_cast<uint64_t>(t.AsTable()->count()) + 1); !st) return std::unexpected(st.error());
  return t.AsTable()->Entries();
}

base::Result<int64_t> Execution::Length(const Value& v) {
  if (auto st = Charge(0); !st) return std::unexpected(st.error());
  if (v.IsString()) return static_cast<int64_t>(v.AsString()->size());
  if (v.IsTable()) return v.AsTable()->length();
  return std::unexpected(Failure(kind::TypeMismatch, "expected string or table"));
}

// Sets the flag on this table alone; tables stored inside it stay writable.
base::Status Execution::Freeze(const Value& t) {
  if (!t.IsTable()) return std::unexpected(Failure(kind::TypeMismatch, "expected table"));
  t.AsTable()->frozen = true;
  return {};
}

base::Result<bool> Execution::PairAt(const Value& t, int64_t n, Entry& out) {
  if (auto st = Charge(1); !st) return std::unexpected(st.error());
  if (!t.IsTable()) return std::unexpected(Failure(kind::TypeMismatch, "expected table"));
  int64_t walked = 0;
  bool found = t.AsTable()->PairAt(n, out, walked);
  // The length of the walk is known only afterwards, so it is paid late: 7 steps cost 8 in all. If
  // that charge fails, out may already be written and must not be used.
  if (walked > 0) {
    if (auto st = Charge(static_cast<uint64_t>(walked)); !st) return std::unexpected(st.error());
  }
  return found;
}

base::Result<int64_t> Execution::PairPosition(const Value& t, const Value& key) {
  if (!t.IsTable()) return std::unexpected(Failure(kind::TypeMismatch, "expected table"));
  // No entry can have such a key, so -1 is returned before KeyOf could fail.
  if (key.IsNil() || (key.IsNumber() && std::isnan(key.AsNumber()))) return -1;
  auto k = KeyOf(key);
  int64_t walked = 0;
  int64_t pos = t.AsTable()->PairPosition(*k, walked);
  if (walked > 0) {
    if (auto st = Charge(static_cast<uint64_t>(walked)); !st) return std::unexpected(st.error());
  }
  return pos;
}

// Pays as PairAt does, 1 up front and the walk afterwards; out and outSeq count only when the call
// succeeds.
base::Result<bool> Execution::PairAfter(const Value& t, uint64_t seq, Entry& out, uint64_t& outSeq) {
  if (auto st = Charge(1); !st) return std::unexpected(st.error());
  if (!t.IsTable()) return std::unexpected(Failure(kind::TypeMismatch, "expected table"));
  int64_t walked = 0;
  bool found = t.AsTable()->PairAfter(seq, out, outSeq, walked);
  if (walked > 0) {
    if (auto st = Charge(static_cast<uint64_t>(walked)); !st) return std::unexpected(st.error());
  }
  return found;
}

// Returns a bare number, so it cannot report an error: a non-table, nil or NaN gives 0, and
// nothing is charged.
uint64_t Execution::SequenceOf(const Value& t, const Value& key) {
  if (!t.IsTable() || key.IsNil() || (key.IsNumber() && std::isnan(key.AsNumber()))) return 0;
  auto k = KeyOf(key);
  return t.AsTable()->SequenceOf(*k);
}

}  // namespace lua
