// Metatables ("__index", "__newindex", "__tostring") and nominal operators.
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "lua/core/execution.h"
#include "lua/frontend/lexical.h"

namespace lua {

bool UnsupportedMetamethod(std::string_view k);

namespace {

const std::string_view kOperatorNames[] = {"add", "sub", "mul", "unm", "eq", "lt", "le", "tostring"};

}  // namespace

Binding RawNominalOperators(std::string name, std::map<std::string, Binding> functions, bool liftsInteger,
                            std::vector<Binding> lift) {
  Binding b;
  b.name = name;
  auto fail = [&](std::string text) {
    b.err = std::make_shared<const base::Error>(std::move(text));
    return b;
  };
  if (!PlainName(name) || lift.size() > 1 || liftsInteger != (lift.size() == 1)) {
    return fail("invalid nominal operator lifting declaration");
  }
  auto set = std::make_shared<NominalOperators>();
  set->liftsInteger = liftsInteger;
  if (!lift.empty()) {
    if (!lift[0].native) return fail("operator lift requires native constructor");
    set->lift = std::make_shared<const Binding>(lift[0]);
  }
  for (auto& [op, fn] : functions) {
    bool known = false;
    for (std::string_view k : kOperatorNames) known = known || k == op;
    if (!known) return fail(fmt::format("unsupported nominal operator {}", base::Quote(op)));
    if (!fn.native) return fail("operator requires native implementation");
    set->functions.emplace(op, fn);
  }
  b.operators = std::move(set);
  return b;
}

base::Status Execution::SetMetatable(const Value& target, const Value& mt) {
  if (auto st = Charge(0); !st) return st;
  if (!target.IsTable()) return std::unexpected(Failure(kind::TypeMismatch, "metatable target must be table"));
  Table* t = target.AsTable();
  if (t->owner != this) return std::unexpected(Failure(kind::InvalidArgument, "table belongs to another execution"));
  if (t->frozen) return std::unexpected(Failure(kind::FrozenMutation, "table is frozen"));
  if (mt.IsNil()) {
    if (Table* old = t->metatable) {
      t->metatable = nullptr;
      Release(old);
    }
    return {};
  }
  if (!mt.IsTable()) return std::unexpected(Failure(kind::TypeMismatch, "metatable must be table or nil"));
  Table* m = mt.AsTable();
  if (m->owner != this) {
    return std::unexpected(Failure(kind::InvalidArgument, "metatable belongs to another execution"));
  }
  // A table already marked as a metatable holds no refused name: it was
  // checked when marked, and every store into it refuses them since. Only
  // its units are left then, one per entry, taken at once when that is the
  // same as taking them one at a time.
  if (const auto entries = static_cast<uint64_t>(m->count()); m->isMetatable && entries <= UncheckedUnits()) {
    if (auto st = Charge(entries); !st) return st;
  } else {
    for (const Entry& e : m->Entries()) {
      if (auto st = Charge(1); !st) return st;
      if (e.Key.IsString() && !e.Value.IsNil() && UnsupportedMetamethod(e.Key.Text())) {
        return std::unexpected(Failure(kind::Unsupported, "unsupported metamethod"));
      }
    }
  }
  m->isMetatable = true;
  Retain(m);
  Table* old = t->metatable;
  t->metatable = m;
  if (old) Release(old);
  return {};
}

Value Execution::Metatable(const Value& v) const {
  if (!v.IsTable() || !v.AsTable()->metatable) return Value();
  return Value::Object(Kind::Table, v.AsTable()->metatable);
}

base::Result<const Value*> Execution::MetaField(Table* mt, Value& keySlot, std::string_view name) {
  // The engine's own key: neither charged as a string nor pooled; its
  // canonical twin is kept, so each lookup is one probe.
  if (auto st = Charge(name.size() / 16 + 1); !st) return std::unexpected(st.error());
  if (keySlot.IsNil()) {
    Value text = DirectString(name);
    keySlot = Value::Object(Kind::String, Canonical(text.AsString()));
  }
  return mt->Find(TableKey{Kind::String, reinterpret_cast<uint64_t>(keySlot.AsString())});
}

// KeyOf of a key that it accepts.
TableKey Execution::CanonicalKey(const Value& key) {
  if (key.IsString() && key.AsString()->KnownCanonical()) {
    return TableKey{Kind::String, reinterpret_cast<uint64_t>(key.AsString()->KnownCanonical())};
  }
  return *KeyOf(key);
}

base::Result<Value> Execution::ScriptIndex(const Value& objectIn, const Value& key) {
  if (objectIn.IsString() && key.IsString()) {
    std::string name = "string.";
    name.append(key.Text());
    return Resolve(name);
  }
  if (!objectIn.IsTable()) return Index(objectIn, key);  // fails: not a table
  // Each hop is a raw Index of the table reached: charged first, then the
  // key is looked up by findIn (a nil or NaN key reads nil).
  const uint64_t charge = (key.IsString() ? key.AsString()->size() / 16 : 0) + 1;
  auto chain = [&](auto findIn) -> base::Result<Value> {
    Table* t = objectIn.AsTable();
    for (int hops = 0;; ++hops) {
      if (auto st = Charge(charge); !st) return std::unexpected(st.error());
      if (const Value* v = findIn(t)) return *v;
      Table* mt = t->metatable;
      if (!mt) return Value();
      if (hops > 7) return std::unexpected(Failure(kind::Unsupported, "metatable index chain exceeded"));
      // MetaField(mt, indexKey_, "__index") without the call: one unit and
      // one probe for the cached canonical key.
      static_assert(std::string_view("__index").size() / 16 + 1 == 1);
      if (auto st = Charge(1); !st) return std::unexpected(st.error());
      if (__builtin_expect(indexKey_.IsNil(), 0)) {
        Value text = DirectString("__index");
        indexKey_ = Value::Object(Kind::String, Canonical(text.AsString()));
      }
      const Value* h = mt->Find(TableKey{Kind::String, reinterpret_cast<uint64_t>(indexKey_.AsString())});
      if (!h) return Value();
      if (h->IsTable()) {
        t = h->AsTable();
        continue;
      }
      if (h->IsFunction()) {
        Value hook = *h;
        Value args[2] = {Value::Object(Kind::Table, t), key};
        return NestedCallFirst(hook, args);
      }
      return std::unexpected(Failure(kind::Unsupported, "invalid __index hook"));
    }
  };
  // A string key with its canonical twin at hand (every method name) needs
  // no normalization, and its key's kind is known to every probe.
  if (key.IsString() && key.AsString()->KnownCanonical()) {
    const auto bits = reinterpret_cast<uint64_t>(key.AsString()->KnownCanonical());
    return chain([bits](const Table* t) { return t->Find(TableKey{Kind::String, bits}); });
  }
  if (key.IsNil() || (key.IsNumber() && std::isnan(key.AsNumber()))) {
    return chain([](const Table*) -> const Value* { return nullptr; });
  }
  TableKey k;
  bool haveKey = false;
  return chain([&](const Table* t) {
    if (!haveKey) {
      k = CanonicalKey(key);
      haveKey = true;
    }
    return t->Find(k);
  });
}

base::Status Execution::ScriptSet(const Value& objectIn, const Value& key, const Value& value) {
  // The common case: a plain table of this execution.
  if (objectIn.IsTable()) {
    Table* t = objectIn.AsTable();
    if (!t->metatable && !t->frozen) {
      if (auto st = Charge(key.IsString() ? key.AsString()->size() / 16 + 1 : 1); !st) return st;
      return Set(objectIn, key, value);
    }
  }
  if (!objectIn.IsTable()) {
    auto r = Index(objectIn, key);  // fails: not a table
    return r ? base::Status{} : std::unexpected(r.error());
  }
  // Each hop starts with a raw Index of the table reached.
  const uint64_t charge = (key.IsString() ? key.AsString()->size() / 16 : 0) + 1;
  const bool refusedKey = key.IsNil() || (key.IsNumber() && std::isnan(key.AsNumber()));
  TableKey k;
  bool haveKey = false;
  Table* t = objectIn.AsTable();
  for (int hops = 0;; ++hops) {
    if (auto st = Charge(charge); !st) return st;
    Value* slot = nullptr;
    if (!refusedKey) {
      if (!haveKey) {
        k = CanonicalKey(key);
        haveKey = true;
      }
      slot = t->FindMutable(k);
    }
    if (t->frozen) return std::unexpected(Failure(kind::FrozenMutation, "table is frozen"));
    if (!slot && t->metatable) {
      if (hops > 7) return std::unexpected(Failure(kind::Unsupported, "metatable assignment chain exceeded"));
      auto field = MetaField(t->metatable, newindexKey_, "__newindex");
      if (!field) return std::unexpected(field.error());
      Value h = *field ? **field : Value();
      if (h.IsTable()) {
        t = h.AsTable();
        continue;
      }
      if (h.IsFunction()) {
        Value args[3] = {Value::Object(Kind::Table, t), key, value};
        auto r = NestedCall(h, args);
        if (!r) return std::unexpected(r.error());
        return {};
      }
      if (!h.IsNil()) return std::unexpected(Failure(kind::Unsupported, "invalid __newindex hook"));
    }
    // A raw Set. Overwriting a present key passes all of its checks but the
    // charge, unless the table is a metatable and the key a refused name.
    if (slot && !value.IsNil() && t->owner == this &&
        !(t->isMetatable && key.IsString() && UnsupportedMetamethod(key.Text()))) {
      if (auto st = Charge(charge); !st) return st;
      *slot = value;
      return {};
    }
    return Set(Value::Object(Kind::Table, t), key, value);
  }
}

base::Result<Value> Execution::NominalOperation(std::string_view op, std::span<const Value> args, bool& handled) {
  handled = false;
  std::string_view name;
  for (const Value& a : args) {
    if (!a.IsTable() || a.AsTable()->nominal.empty()) continue;
    if (name.empty()) {
      name = a.AsTable()->nominal;
    } else if (name != a.AsTable()->nominal) {
      return Value();
    }
  }
  if (name.empty() || !env_) return Value();
  auto setIt = env_->operators.find(name);
  if (setIt == env_->operators.end() || !setIt->second) return Value();
  const NominalOperators& set = *setIt->second;
  auto fnIt = set.functions.find(std::string(op));
  if (fnIt == set.functions.end()) return Value();
  std::string typeName(name);
  ValueVec call(args.begin(), args.end());
  for (Value& a : call) {
    if (a.IsTable() && a.AsTable()->nominal == typeName) continue;
    if (a.IsInteger() && set.liftsInteger && set.lift) {
      Value liftFn = MakeHostFunction(*set.lift, this);
      Value arg[1] = {a};
      auto r = Call(liftFn, arg);
      handled = true;
      if (!r) return std::unexpected(r.error());
      if (r->empty()) return std::unexpected(Failure(kind::InvalidReturn, "operator lift returned no value"));
      a = (*r)[0];
      handled = false;
      continue;
    }
    return Value();
  }
  handled = true;
  Value fn = MakeHostFunction(fnIt->second, this);
  auto r = Call(fn, call);
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::unexpected(Failure(kind::InvalidReturn, "operator returned no value"));
  return (*r)[0];
}

base::Result<std::string> Execution::NominalText(const Value& v, bool& handled) {
  Value arg[1] = {v};
  auto r = NominalOperation("tostring", arg, handled);
  if (!handled) return std::string();
  if (!r) return std::unexpected(r.error());
  if (!r->IsString()) return std::unexpected(Failure(kind::InvalidReturn, "nominal tostring must return text"));
  return std::string(r->Text());
}

}  // namespace lua
