// The set module: tables whose keys are the members.
#include "lua/stdlib/frame.h"
#include "lua/stdlib/library.h"
#include "lua/stdlib/table_helpers.h"

namespace lua {
namespace {

using namespace frame;

// Turns an array into a set by making each element a key with the value true. Repeated elements
// write the same key again, so {'b', 'a', 'b'} yields two members, b first.
base::Result<ValueVec> New(Execution& ex, std::span<const Value> a) {
  auto items = TableArray(ex, a[0]);
  if (!items) return std::unexpected(items.error());
  // Taken before the new table is made and kept until the function returns, so it spans NewTable
  // and each Set while items is still being read.
  ArrayHold hold(ex, *items);
  auto t = ex.NewTable();
  if (!t) return std::unexpected(t.error());
  for (const Value& member : *items) {
    // An element that cannot be a key ends the call: set.new({1, 0/0}) fails with a NaN key error
    // and returns no partial set.
    if (auto st = ex.Set(*t, member, Value::Boolean(true)); !st) return std::unexpected(st.error());
  }
  return One(*t);
}

base::Result<ValueVec> Has(Execution& ex, std::span<const Value> a) {
  // Nil and NaN can never be table keys, so the answer is false without a lookup. NaN is
  // recognised as the number that differs from itself.
  if (a[1].IsNil() || (a[1].IsNumber() && a[1].AsNumber() != a[1].AsNumber())) return One(Value::Boolean(false));
  auto v = ex.Index(a[0], a[1]);
  if (!v) return std::unexpected(v.error());
  // Membership means the key is present, whatever its value: for {x = false}, set.has(t, 'x') is
  // true.
  return One(Value::Boolean(!v->IsNil()));
}

// Adding and removing are the same write, with true or with nil. The table is changed in place and
// returned, so calls can be chained.
NativeFunction Store(bool add) {
  return [add](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    if (auto st = ex.Set(a[0], a[1], add ? Value::Boolean(true) : Value()); !st) return std::unexpected(st.error());
    return One(a[0]);
  };
}

enum class Op { Union, Intersection, Difference };

// The result goes into a new table and both inputs are only read, so passing the same set twice
// works.
NativeFunction Combine(Op op) {
  return [op](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    auto out = ex.NewTable();
    if (!out) return std::unexpected(out.error());
    auto first = ex.Entries(a[0]);
    if (!first) return std::unexpected(first.error());
    for (const Entry& e : *first) {
      bool keep = true;
      if (op != Op::Union) {
        auto in = ex.Index(a[1], e.Key);
        if (!in) return std::unexpected(in.error());
        // Intersection keeps a key found in the second set, difference one that is not. With {1,
        // 2} and {2, 3}, key 2 is found, so intersection keeps it and difference drops it; key 1
        // goes the other way.
        keep = (op == Op::Intersection) == !in->IsNil();
      }
      if (keep) {
        if (auto st = ex.Set(*out, e.Key, Value::Boolean(true)); !st) return std::unexpected(st.error());
      }
    }
    // The second set is written after the first, so its new members follow: {'x', 'y'} with {'z',
    // 'x'} lists as x, y, z.
    if (op == Op::Union) {
      auto second = ex.Entries(a[1]);
      if (!second) return std::unexpected(second.error());
      for (const Entry& e : *second) {
        if (auto st = ex.Set(*out, e.Key, Value::Boolean(true)); !st) return std::unexpected(st.error());
      }
    }
    return One(*out);
  };
}

// Copies the keys in entry order and ignores the values, so a table with false values is listed in
// full.
base::Result<ValueVec> ToList(Execution& ex, std::span<const Value> a) {
  auto entries = ex.Entries(a[0]);
  if (!entries) return std::unexpected(entries.error());
  ValueVec keys;
  keys.reserve(entries->size());
  for (const Entry& e : *entries) keys.push_back(e.Key);
  auto t = ArrayTable(ex, keys);
  if (!t) return std::unexpected(t.error());
  return One(*t);
}

}  // namespace

std::vector<Binding> SetLibrary() {
  std::vector<Binding> out;
  out.push_back(Native("set.new", {TableArg()}, New));
  out.push_back(Native("set.has", {TableArg(), AnyArg()}, Has));
  out.push_back(Native("set.add", {TableArg(), AnyArg()}, Store(true)));
  out.push_back(Native("set.remove", {TableArg(), AnyArg()}, Store(false)));
  out.push_back(Native("set.union", {TableArg(), TableArg()}, Combine(Op::Union)));
  out.push_back(Native("set.intersection", {TableArg(), TableArg()}, Combine(Op::Intersection)));
  out.push_back(Native("set.difference", {TableArg(), TableArg()}, Combine(Op::Difference)));
  out.push_back(Native("set.tolist", {TableArg()}, ToList));
  return out;
}

}  // namespace lua
