/*
 * Converts values between host form and script form by walking them recursively, charging the
 * execution as it goes and bounding the depth. Arguments for host functions may contain functions
 * and resources, which cross as handles; results of a run are plain data, and a function in them
 * is an error. A table result is copied into host form while its execution is at hand and attached
 * to a detached table. The host-side readers later take that stored copy and need no execution.
 */
#include "lua/embed/value_export.h"

#include "base/text.h"
#include "lua/embed/callback.h"
#include "lua/embed/resources.h"

namespace lua {
namespace {

// Depth starts at 0 and 32 still passes, so 33 levels are accepted and the next one fails.
constexpr int kMaxDepth = 32;

// Removes the table when its walk ends, on error returns too, so seen holds just the path from the
// root. A table used twice, as in {a=t, b=t}, is therefore fine, while t.self = t is reported as a
// cycle.
struct SeenGuard {
  SeenTables& seen;
  const Table* t;
  ~SeenGuard() { seen.erase(t); }
};

}  // namespace

// Works without an Execution instance, so nothing is charged. When it returns false, out is left
// unchanged.
bool ScalarValue(const HostValue& v, Value& out) {
  switch (v.type()) {
    case HostValue::Type::Null: out = Value(); return true;
    case HostValue::Type::Boolean: out = Value::Boolean(v.AsBoolean()); return true;
    case HostValue::Type::Integer: out = Value::Integer(v.AsInteger()); return true;
    case HostValue::Type::Float: out = Value::Number(v.AsFloat()); return true;
    case HostValue::Type::String:
      if (!base::IsValidUTF8(v.AsString())) return false;
      out = Execution::DirectString(v.AsString());
      return true;
    default: return false;
  }
}

base::Result<Value> ImportValue(Execution& ex, const HostValue& v, int depth) {
  if (depth > kMaxDepth) return std::unexpected(ex.Failure(kind::InvalidArgument, "host value nesting exceeded"));
  // The depth is not handed on: resources count their own nesting in resourceImportDepth.
  if (v.IsResource()) return ImportResource(ex, v.AsResource());
  if (v.IsCallback()) return ImportCallback(ex, *v.AsCallback());
  if (auto st = ex.Charge(1); !st) return std::unexpected(st.error());
  switch (v.type()) {
    case HostValue::Type::Null: return Value();
    case HostValue::Type::Boolean: return Value::Boolean(v.AsBoolean());
    case HostValue::Type::Integer: return Value::Integer(v.AsInteger());
    case HostValue::Type::Float: return Value::Number(v.AsFloat());
    case HostValue::Type::String:
      // Leaves the switch for the "unsupported host value" failure at the end.
      if (!base::IsValidUTF8(v.AsString())) break;
      return ex.String(v.AsString());
    case HostValue::Type::Map: {
      auto t = ex.NewTable();
      if (!t) return t;
      // Nothing else refers to the new table yet, and filling it allocates more, so it must be
      // kept reachable through a collection.
      ex.AddTransient(*t);
      for (const auto& [key, item] : v.AsMap()) {  // ascending byte order
        auto k = ex.String(key);
        if (!k) return k;
        auto e = ImportValue(ex, item, depth + 1);
        if (!e) return e;
        if (auto st = ex.Set(*t, *k, *e); !st) return std::unexpected(st.error());
      }
      return t;
    }
    case HostValue::Type::List: {
      auto t = ex.NewTable();
      if (!t) return t;
      ex.AddTransient(*t);
      const HostList& list = v.AsList();
      for (size_t i = 0; i < list.size(); ++i) {
        auto e = ImportValue(ex, list[i], depth + 1);
        if (!e) return e;
        // Host lists count from 0 and script tables from 1: element 0 goes to key 1.
        if (auto st = ex.Set(*t, Value::Integer(static_cast<int64_t>(i) + 1), *e); !st) {
          return std::unexpected(st.error());
        }
      }
      return t;
    }
    default: break;
  }
  return std::unexpected(ex.Failure(kind::InvalidReturn, "unsupported host value"));
}

base::Result<ValueVec> ImportArguments(Execution& ex, std::span<const HostValue> args) {
  // A limit of zero or less means 250: then 250 arguments pass and 251 fail. The check comes
  // before the first conversion, so an oversized call creates no script values.
  int64_t limit = ex.limits().MultiValues > 0 ? ex.limits().MultiValues : 250;
  if (static_cast<int64_t>(args.size()) > limit) {
    return std::unexpected(ex.Failure(kind::InvalidArgument, "too many arguments"));
  }
  ValueVec out;
  out.reserve(args.size());
  for (const HostValue& a : args) {
    auto v = ImportValue(ex, a, 0);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Converts one argument of a host function. Kinds without a case of their own, nil among them,
// become an empty HostValue.
base::Result<HostValue> ExportValue(Execution& ex, int depth, SeenTables& seen, const Value& v) {
  if (depth > kMaxDepth) return std::unexpected(ex.Failure(kind::Unsupported, "host argument nesting exceeded"));
  if (auto st = ex.Charge(1); !st) return std::unexpected(st.error());
  switch (v.kind()) {
    case Kind::Integer: return HostValue(v.AsInteger());
    case Kind::Number: return HostValue(v.AsNumber());
    case Kind::String: return HostValue(std::string(v.Text()));
    case Kind::Boolean: return HostValue(v.AsBoolean());
    case Kind::Function: {
      auto h = ExportCallback(ex, v);
      if (!h) return std::unexpected(h.error());
      return HostValue(*h);
    }
    case Kind::Table: break;
    default: return HostValue();
  }
  const Table* t = v.AsTable();
  // Must come before the table walk, or the host would receive a map of the projected fields
  // instead of the Resource object.
  if (auto r = ResourceOfTable(ex, t)) return HostValue(r);
  if (!seen.insert(t).second) return std::unexpected(ex.Failure(kind::Unsupported, "cyclic host argument"));
  SeenGuard guard{seen, t};
  // A table is a list when its sequence covers all its entries: {10, 20} has count 2 and length 2.
  // {10, x=1} has count 2 but length 1, goes on as a map and fails at key 1. An empty table
  // becomes an empty map.
  if (t->count() > 0 && t->count() == t->length()) {
    HostList list;
    list.reserve(t->length());
    for (int64_t i = 1; i <= t->length(); ++i) {
      const Value* e = t->Find(TableKey::OfInteger(i));
      auto h = ExportValue(ex, depth + 1, seen, e ? *e : Value());
      if (!h) return h;
      list.push_back(std::move(*h));
    }
    return HostValue(std::move(list));
  }
  auto entries = ex.Entries(v);
  if (!entries) return std::unexpected(entries.error());
  HostMap map;
  for (const Entry& e : *entries) {
    if (!e.Key.IsString()) {
      return std::unexpected(ex.Failure(kind::Unsupported, "mixed table requires a dedicated host codec"));
    }
    auto h = ExportValue(ex, depth + 1, seen, e.Value);
    if (!h) return h;
    map.insert_or_assign(std::string(e.Key.Text()), std::move(*h));
  }
  return HostValue(std::move(map));
}

// Stricter than ExportValue: functions are refused, and there is no resource lookup, so a
// resource's table crosses as a plain map of its own entries, __handle included.
base::Result<HostValue> ExportResult(Execution& ex, int depth, SeenTables& seen, const Value& v) {
  if (auto st = ex.Charge(1); !st) return std::unexpected(st.error());
  if (depth > kMaxDepth) {
    return std::unexpected(ex.Failure(kind::Unsupported, "exported value exceeds depth limit of 32"));
  }
  switch (v.kind()) {
    case Kind::Integer: return HostValue(v.AsInteger());
    case Kind::Number: return HostValue(v.AsNumber());
    case Kind::String: return HostValue(std::string(v.Text()));
    case Kind::Boolean: return HostValue(v.AsBoolean());
    case Kind::Function:
      return std::unexpected(ex.Failure(kind::Unsupported, "functions cannot cross the result boundary"));
    case Kind::Table: break;
    default: return HostValue();
  }
  const Table* t = v.AsTable();
  if (!t) return std::unexpected(ex.Failure(kind::Unsupported, "invalid result table"));
  // A detached table has no entries of its own, so without this shortcut it would export as an
  // empty map.
  if (t->exported) return *t->exported;
  if (!seen.insert(t).second) {
    return std::unexpected(ex.Failure(kind::Unsupported, "cyclic table cannot cross the result boundary"));
  }
  SeenGuard guard{seen, t};
  // Reserved before copying and in proportion to the entry count: three entries ask for 64 + 32 *
  // 3 = 160.
  if (auto st = ex.ReserveScratch(64 + 32 * t->count()); !st) return std::unexpected(st.error());
  if (t->count() > 0 && t->count() == t->length()) {
    HostList list;
    list.reserve(t->length());
    for (int64_t i = 1; i <= t->length(); ++i) {
      const Value* e = t->Find(TableKey::OfInteger(i));
      auto h = ExportResult(ex, depth + 1, seen, e ? *e : Value());
      if (!h) return h;
      list.push_back(std::move(*h));
    }
    return HostValue(std::move(list));
  }
  // A sequence next to other keys, such as {10, x=1}, stops here. Integer keys that form no
  // sequence have length 0 and are caught by the key check below.
  if (t->length() != 0) {
    return std::unexpected(ex.Failure(kind::Unsupported, "mixed table keys cannot cross the result boundary"));
  }
  HostMap map;
  for (const Entry& e : t->Entries()) {
    if (!e.Key.IsString()) {
      return std::unexpected(ex.Failure(kind::Unsupported, "non-string map keys cannot cross the result boundary"));
    }
    auto h = ExportResult(ex, depth + 1, seen, e.Value);
    if (!h) return h;
    map.insert_or_assign(std::string(e.Key.Text()), std::move(*h));
  }
  return HostValue(std::move(map));
}

// Scalars pass through unchanged. A function is sent into ExportResult on purpose, since that is
// where it gets its error.
base::Result<Value> DetachedResult(Execution& ex, const Value& v) {
  if (!v.IsTable() && !v.IsFunction()) return v;
  ex.AddTransient(v);  // keeps the value reachable through a collection
  SeenTables seen;
  auto h = ExportResult(ex, 0, seen, v);
  if (!h) return std::unexpected(h.error());
  // Made outside ex.NewTable and left empty; the content is just the host value in exported.
  // Freezing keeps scripts from adding entries that the stored form would not show.
  Table* t = new Table();
  t->frozen = true;
  t->exported = std::make_shared<const HostValue>(std::move(*h));
  return Value::Object(Kind::Table, t);
}

base::Result<HostValue> Export(const base::Context* ctx, const Value& v) {
  if (!ctx) return base::Fail("context must be non-nil");
  // A context that has already ended fails the export, even for a scalar.
  if (auto err = ctx->Err()) return std::unexpected(*err);
  switch (v.kind()) {
    case Kind::Integer: return HostValue(v.AsInteger());
    case Kind::Number: return HostValue(v.AsNumber());
    case Kind::String: return HostValue(std::string(v.Text()));
    case Kind::Boolean: return HostValue(v.AsBoolean());
    case Kind::Table:
      // Returns a copy, so changes by the caller do not reach the form shared through the table.
      if (v.AsTable()->exported) return *v.AsTable()->exported;
      return base::Fail("value is not a detached execution result");
    case Kind::Function: return base::Fail("functions cannot be exported");
    default: return HostValue();
  }
}

// Has no error path: a function gives the same empty result as nil. A table that is not detached
// comes back as a bare pointer, which does not keep it alive.
InterfaceValue Interface(const Value& v) {
  switch (v.kind()) {
    case Kind::Integer: return {HostValue(v.AsInteger())};
    case Kind::Number: return {HostValue(v.AsNumber())};
    case Kind::String: return {HostValue(std::string(v.Text()))};
    case Kind::Boolean: return {HostValue(v.AsBoolean())};
    case Kind::Table:
      if (v.AsTable()->exported) return {*v.AsTable()->exported};
      return {HostValue(), v.AsTable()};
    default: return {};
  }
}

}  // namespace lua
