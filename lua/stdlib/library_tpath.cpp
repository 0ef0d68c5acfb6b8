// The tpath module: reads and writes deep inside nested tables by a path.
#include "lua/lib/tpath.h"
#include "lua/stdlib/frame.h"
#include "lua/stdlib/library.h"

namespace lua {
namespace {

using namespace frame;

enum class Op { Get, Set, Exists, Delete };

// Turns a path into the Lua keys to follow. An index in brackets becomes an integer key and a name
// becomes a string key, so 'a.b[2]' gives "a", "b" and 2, while 'a.1' ends in the string "1".
base::Result<ValueVec> PathKeys(Execution& ex, std::string_view path) {
  ExecutionMeter meter(ex);
  auto parsed = lib::TablePathParse(path, &meter);
  if (!parsed) return Raise(ex, parsed.error());
  ValueVec keys;
  keys.reserve(parsed->size());
  for (const lib::TablePathKey& k : *parsed) {
    if (k.is_index) {
      keys.push_back(Value::Integer(k.index));
      continue;
    }
    auto s = ex.String(k.name);
    if (!s) return std::unexpected(s.error());
    keys.push_back(std::move(*s));
  }
  return keys;
}

NativeFunction Walk(Op op) {
  return [op](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    auto keys = PathKeys(ex, a[1].Text());
    if (!keys) return keys;
    Value current = a[0];
    if (op == Op::Get || op == Op::Exists) {
      for (const Value& key : *keys) {
        // A path that runs on past a scalar reads as absent; it is no error for get and exists.
        if (!current.IsTable()) {
          current = Value();
          break;
        }
        auto next = ex.Index(current, key);
        if (!next) return std::unexpected(next.error());
        current = std::move(*next);
        if (current.IsNil()) break;
      }
      if (op == Op::Exists) return One(Value::Boolean(!current.IsNil()));
      // The default replaces nil alone, so a stored false is returned as false.
      return One(current.IsNil() ? a[2] : current);
    }
    if (!current.IsTable()) return Fail(ex, kind::TypeMismatch, "attempt to index a non-table");
    // Stops one key short: the loop finds the table that holds the last key, and the write below
    // uses that key.
    for (size_t i = 0; i + 1 < keys->size(); ++i) {
      auto next = ex.Index(current, (*keys)[i]);
      if (!next) return std::unexpected(next.error());
      if (next->IsTable()) {
        current = std::move(*next);
        continue;
      }
      // Nothing lies below this point, so there is nothing to delete, and no tables are created on
      // the way.
      if (op == Op::Delete) return One(a[0]);
      if (!next->IsNil()) return Fail(ex, kind::InvalidArgument, "table path crosses a scalar");
      auto fresh = ex.NewTable();
      if (!fresh) return std::unexpected(fresh.error());
      // The new table is linked into its parent before the walk moves into it, since the move
      // below gives up this handle.
      if (auto st = ex.Set(current, (*keys)[i], *fresh); !st) return std::unexpected(st.error());
      current = std::move(*fresh);
    }
    const Value stored = op == Op::Set ? a[2] : Value();
    // Deleting is storing nil under the last key.
    if (auto st = ex.Set(current, keys->back(), stored); !st) return std::unexpected(st.error());
    return One(a[0]);
  };
}

}  // namespace

std::vector<Binding> TablePathLibrary() {
  std::vector<Binding> out;
  // Get and exists demand a table up front, while set and delete accept any value and leave the
  // refusal to Walk, which is why the two pairs report different errors for a first argument of 5.
  out.push_back(Native("tpath.get", {TableArg(), StringArg(), Optional(AnyArg())}, Walk(Op::Get)));
  // A set needs its value argument even when that is nil: the count of
  // arguments is checked before the nil padding.
  Binding set = Native("tpath.set", {AnyArg(), StringArg(), AnyArg()}, Walk(Op::Set));
  out.push_back(std::move(set));
  out.push_back(Native("tpath.exists", {TableArg(), StringArg()}, Walk(Op::Exists)));
  out.push_back(Native("tpath.delete", {AnyArg(), StringArg()}, Walk(Op::Delete)));
  return out;
}

}  // namespace lua
