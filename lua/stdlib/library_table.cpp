// The table module: sequence edits, listings, searches, copies, sorting
// and sweeps with a script function. No function consults metatables.
#include <cmath>
#include <optional>
#include <unordered_map>

#include "lua/core/table.h"
#include "lua/lib/sort.h"
#include "lua/stdlib/frame.h"
#include "lua/stdlib/library.h"
#include "lua/stdlib/table_helpers.h"
#include "lua/stdlib/unpack.h"

namespace lua {
namespace {

using namespace frame;

// Expands to several statements and declares var in the current scope, so it needs a braced block
// and can't be the body of a bare if. On failure it returns the error from the enclosing function
// or lambda, and nothing after it runs.
#define TRY_VALUE(var, expr)                                  \
  auto var##_r = (expr);                                      \
  if (!var##_r) return std::unexpected(var##_r.error());      \
  auto var = std::move(*var##_r)
// The do-while makes this a single statement, which lets it stand as the unbraced body of an if or
// for, as AppendValues and Clear use it.
#define TRY_STATUS(expr)                                      \
  do {                                                        \
    if (auto st_ = (expr); !st_) return std::unexpected(st_.error()); \
  } while (0)

Value At(int64_t k) { return Value::Integer(k); }

// The first result of a script call, nil when it returned nothing.
base::Result<Value> FirstResult(Execution& ex, const Value& fn, std::initializer_list<Value> args) {
  // The span points into the initializer list's own array, which lasts until the caller's full
  // expression ends, so it is good for the duration of this call and must not be stored.
  return ex.NestedCallFirst(fn, std::span<const Value>(args.begin(), args.size()));
}

// Skips nil and asks for the length anew on each call, so a value lands after the current end even
// if a script changed the table since the last append.
base::Status AppendTable(Execution& ex, const Value& t, const Value& v) {
  if (v.IsNil()) return {};
  auto n = ex.Length(t);
  if (!n) return std::unexpected(n.error());
  return ex.Set(t, At(*n + 1), v);
}

// Equal only for values of one kind: 1 and 1.0 differ here.
base::Result<bool> StrictEqual(Execution& ex, const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  return ex.Equal(a, b);
}

base::Result<ValueVec> Insert(Execution& ex, std::span<const Value> a) {
  TRY_VALUE(n, ex.Length(a[0]));
  // The position form needs an integer and a non-nil value after it. insert(t, 5) therefore
  // appends the number 5 instead of treating it as a position.
  if (a[1].IsInteger() && !a[2].IsNil()) {
    const int64_t pos = a[1].AsInteger();
    if (pos < 1 || pos > n + 1) return Fail(ex, kind::InvalidArgument, "insert position out of range");
    // Moves from the top down so that no element is overwritten before it has been copied.
    // Inserting at 2 in {a, b, c} moves c to 4, then b to 3, and leaves slot 2 free. At n + 1 the
    // loop does nothing and the call is a plain append.
    for (int64_t k = n; k >= pos; --k) {
      TRY_VALUE(v, ex.Index(a[0], At(k)));
      TRY_STATUS(ex.Set(a[0], At(k + 1), v));
    }
    TRY_STATUS(ex.Set(a[0], At(pos), a[2]));
    return One(Value());
  }
  TRY_STATUS(ex.Set(a[0], At(n + 1), a[1]));
  return One(Value());
}

base::Result<ValueVec> Remove(Execution& ex, std::span<const Value> a) {
  TRY_VALUE(n, ex.Length(a[0]));
  int64_t pos = n;
  // An explicit position must name an existing slot, so remove({}, 1) fails, while remove({})
  // without a position returns nil.
  if (!a[1].IsNil()) {
    pos = a[1].AsInteger();
    if (pos < 1 || pos > n) return Fail(ex, kind::InvalidArgument, "remove position out of range");
  } else if (n == 0) {
    return One(Value());
  }
  TRY_VALUE(removed, ex.Index(a[0], At(pos)));
  // Closes the gap from the bottom up, after the removed value has been read. Removing 1 from {a,
  // b, c} writes b to 1 and c to 2; the last slot then still holds c and has to be cleared below.
  for (int64_t k = pos; k < n; ++k) {
    TRY_VALUE(v, ex.Index(a[0], At(k + 1)));
    TRY_STATUS(ex.Set(a[0], At(k), v));
  }
  TRY_STATUS(ex.Set(a[0], At(n), Value()));
  return One(removed);
}

base::Result<ValueVec> Concat(Execution& ex, std::span<const Value> a) {
  TRY_VALUE(n, ex.Length(a[0]));
  const std::string_view sep = a[1].IsNil() ? std::string_view() : a[1].Text();
  const int64_t i = a[2].IsNil() ? 1 : a[2].AsInteger();
  const int64_t j = a[3].IsNil() ? n : a[3].AsInteger();
  std::string out;
  const size_t limit = static_cast<size_t>(ex.limits().StringBytes);
  std::string number;
  // The elements are read in place, each charged as Index charges it:
  // nothing in the loop runs a script, so the table cannot change.
  const Table* table = a[0].AsTable();
  // An empty range, such as the default 1 to 0 of an empty table, skips the loop and gives the
  // empty string. A nil slot inside the range is a type mismatch, not a skipped element.
  for (int64_t k = i; k <= j; ++k) {
    TRY_STATUS(ex.Charge(1));
    const Value& v = table->GetInteger(k);
    std::string_view piece;
    if (v.IsString()) {
      piece = v.Text();
    } else if (v.IsInteger()) {
      // piece is a view into number, or into the table's own string, so it must be appended to out
      // before the next round reuses number.
      number = std::to_string(v.AsInteger());
      piece = number;
    } else if (v.IsNumber()) {
      number = NumberText(v.AsNumber());
      piece = number;
    } else {
      return Fail(ex, kind::TypeMismatch, "concat requires strings or numbers");
    }
    const size_t add = piece.size() + (k == i ? 0 : sep.size());
    // Written as a subtraction so that no sum can wrap; the first test guarantees that limit - add
    // is not negative. With a limit of 16, 10 bytes in out and 7 to add, 10 > 9 fails before out
    // grows.
    if (add > limit || out.size() > limit - add) return Fail(ex, kind::StringLimitExceeded, "concat string limit");
    if (k != i) {
      if (sep.size() == 1) {
        out.push_back(sep[0]);
      } else {
        out.append(sep);
      }
    }
    out.append(piece);
    if (k == j) break;  // j may be the largest integer
  }
  TRY_VALUE(joined, ex.JoinedString(out));
  return One(std::move(joined));
}

enum class Listing { Keys, Values, Items };

// One body serves the three listings, with the choice captured when the binding is made. The
// result is a sequence numbered from 1 in the order Entries gives; for items, every element is a
// new table with the fields key and value.
NativeFunction List(Listing what) {
  return [what](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    TRY_VALUE(entries, ex.Entries(a[0]));
    TRY_VALUE(out, ex.NewTable());
    int64_t k = 0;
    for (const Entry& e : entries) {
      Value item = what == Listing::Keys ? e.Key : e.Value;
      if (what == Listing::Items) {
        TRY_VALUE(pair, ex.NewTable());
        TRY_VALUE(keyName, ex.String("key"));
        TRY_VALUE(valueName, ex.String("value"));
        TRY_STATUS(ex.Set(pair, keyName, e.Key));
        TRY_STATUS(ex.Set(pair, valueName, e.Value));
        item = pair;
      }
      TRY_STATUS(ex.Set(out, At(++k), item));
    }
    return One(out);
  };
}

base::Result<ValueVec> Size(Execution& ex, std::span<const Value> a) {
  TRY_VALUE(entries, ex.Entries(a[0]));
  return One(Value::Integer(static_cast<int64_t>(entries.size())));
}

base::Result<ValueVec> IsEmpty(Execution& ex, std::span<const Value> a) {
  TRY_VALUE(entries, ex.Entries(a[0]));
  return One(Value::Boolean(entries.empty()));
}

// Looks through the values of all entries, including those under non-sequence keys, where indexof
// walks just 1 to n.
base::Result<ValueVec> Contains(Execution& ex, std::span<const Value> a) {
  TRY_VALUE(entries, ex.Entries(a[0]));
  for (const Entry& e : entries) {
    TRY_VALUE(eq, StrictEqual(ex, e.Value, a[1]));
    if (eq) return One(Value::Boolean(true));
  }
  return One(Value::Boolean(false));
}

base::Result<ValueVec> Has(Execution& ex, std::span<const Value> a) {
  // nil and NaN can't be table keys, so the answer is false without a lookup. The final test is
  // for nil alone, so a key that holds false counts as present.
  if (a[1].IsNil() || (a[1].IsNumber() && std::isnan(a[1].AsNumber()))) return One(Value::Boolean(false));
  TRY_VALUE(v, ex.Index(a[0], a[1]));
  return One(Value::Boolean(!v.IsNil()));
}

base::Result<ValueVec> Slice(Execution& ex, std::span<const Value> a) {
  TRY_VALUE(n, ex.Length(a[0]));
  const int64_t i = a[1].AsInteger();
  const int64_t j = a[2].IsNil() ? -1 : a[2].AsInteger();
  // Negative bounds count from the end: with n = 5, a start of -2 becomes 4, and an omitted end is
  // -1, which becomes 5. Bounds outside the sequence are clamped, and a start past the end leaves
  // the result empty.
  int64_t s = i < 0 ? i + n + 1 : i;
  if (s < 1) s = 1;
  int64_t e = j < 0 ? j + n + 1 : j;
  if (e > n) e = n;
  TRY_VALUE(out, ex.NewTable());
  for (int64_t k = s; k <= e; ++k) {
    TRY_VALUE(v, ex.Index(a[0], At(k)));
    // The copy is renumbered from 1, so slot s of the source becomes slot 1 of the result.
    TRY_STATUS(ex.Set(out, At(k - s + 1), v));
  }
  return One(out);
}

enum class Cut { Reverse, Take, Drop };

NativeFunction Sequence(Cut cut) {
  return [cut](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    TRY_VALUE(items, TableArray(ex, a[0]));
    // Declared after items, so it is destroyed before them on every way out, early returns
    // included.
    ArrayHold hold(ex, items);
    const int64_t n = static_cast<int64_t>(items.size());
    ValueVec chosen;
    if (cut == Cut::Reverse) {
      chosen.assign(items.rbegin(), items.rend());
    } else {
      // The clamp keeps the iterator arithmetic inside items. For three elements, take with 10
      // gives all three and take with -1 gives none, while drop with 10 gives an empty table.
      const int64_t m = std::clamp<int64_t>(a[1].AsInteger(), 0, n);
      if (cut == Cut::Take) chosen.assign(items.begin(), items.begin() + m);
      if (cut == Cut::Drop) chosen.assign(items.begin() + m, items.end());
    }
    TRY_VALUE(t, ArrayTable(ex, chosen));
    return One(t);
  };
}

// Shared by merge, clone, extend and defaults. With onlyMissing, a key already in target keeps its
// value, even when that value is false, because presence is tested against nil.
base::Status CopyEntries(Execution& ex, const Value& target, const Value& source, bool onlyMissing) {
  auto entries = ex.Entries(source);
  if (!entries) return std::unexpected(entries.error());
  for (const Entry& e : *entries) {
    if (onlyMissing) {
      auto present = ex.Index(target, e.Key);
      if (!present) return std::unexpected(present.error());
      if (!present->IsNil()) continue;
    }
    // extend accepts any value as its target, so the kind is checked here. The check belongs to
    // the loop: with an empty source it isn't reached, and the target comes back as it is.
    if (!target.IsTable()) return std::unexpected(ex.Failure(kind::TypeMismatch, "attempt to index a non-table"));
    if (auto st = ex.Set(target, e.Key, e.Value); !st) return st;
  }
  return {};
}

base::Result<ValueVec> Merge(Execution& ex, std::span<const Value> a) {
  TRY_VALUE(out, ex.NewTable());
  TRY_STATUS(CopyEntries(ex, out, a[0], false));
  // The second table is copied last and wins on shared keys: {a = 1, b = 2} with {b = 3} gives a =
  // 1, b = 3. Neither argument is changed.
  TRY_STATUS(CopyEntries(ex, out, a[1], false));
  return One(out);
}

base::Result<ValueVec> Clone(Execution& ex, std::span<const Value> a) {
  if (!a[0].IsTable()) return Fail(ex, kind::TypeMismatch, "expected table");
  TRY_VALUE(out, ex.NewTable());
  // A shallow copy: a nested table is the same table in the original and in the clone. deepcopy is
  // the one that duplicates nested tables.
  TRY_STATUS(CopyEntries(ex, out, a[0], false));
  return One(out);
}

base::Result<ValueVec> DeepCopy(Execution& ex, std::span<const Value> a) {
  if (!a[0].IsTable()) return One(a[0]);
  // Maps each source table to its one copy, so a table reached by two paths is copied once and the
  // copy has the same sharing as the original. The explicit stack replaces recursion, so deep
  // nesting doesn't use up the native stack.
  std::unordered_map<const Table*, Value> copies;
  std::vector<std::pair<Value, Value>> stack;
  auto copy = [&](const Value& x) -> base::Result<Value> {
    if (!x.IsTable()) return x;
    if (auto it = copies.find(x.AsTable()); it != copies.end()) return it->second;
    auto t = ex.NewTable();
    if (!t) return t;
    // Recorded before its contents are filled in. For t.self = t, the later visit to the entry
    // finds this copy, so the new table points to itself and the loop ends.
    copies.emplace(x.AsTable(), *t);
    stack.emplace_back(x, *t);
    return t;
  };
  TRY_VALUE(top, copy(a[0]));
  while (!stack.empty()) {
    // The pair is moved out before the pop, because copy pushes onto the same stack while the
    // entries are processed and could relocate its elements.
    auto [source, target] = std::move(stack.back());
    stack.pop_back();
    TRY_VALUE(entries, ex.Entries(source));
    for (const Entry& e : entries) {
      // Table keys are copied as well as values, through the same map, so a table used both as key
      // and as value stays one table in the result.
      TRY_VALUE(key, copy(e.Key));
      TRY_VALUE(value, copy(e.Value));
      TRY_STATUS(ex.Set(target, key, value));
    }
  }
  return One(top);
}

base::Result<ValueVec> AppendValues(Execution& ex, std::span<const Value> a) {
  // Nil values are passed over by AppendTable, so append(t, nil, 7) puts 7 directly after the last
  // element without leaving a hole.
  for (size_t i = 1; i < a.size(); ++i) TRY_STATUS(AppendTable(ex, a[0], a[i]));
  return One(a[0]);
}

base::Result<ValueVec> Clear(Execution& ex, std::span<const Value> a) {
  // The entries are fetched before the first removal, and the same table is returned, so other
  // references to it see it emptied.
  TRY_VALUE(entries, ex.Entries(a[0]));
  for (const Entry& e : entries) TRY_STATUS(ex.Set(a[0], e.Key, Value()));
  return One(a[0]);
}

enum class Search { IndexOf, Find, FindIndex };

NativeFunction Searcher(Search what) {
  return [what](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    TRY_VALUE(n, ex.Length(a[0]));
    // find and findindex take either a predicate or a plain value; a function given to them is
    // called, not searched for. indexof compares even functions, so it can locate one stored in
    // the table.
    const bool predicate = what != Search::IndexOf && a[1].IsFunction();
    for (int64_t k = 1; k <= n; ++k) {
      TRY_VALUE(e, ex.Index(a[0], At(k)));
      bool match = false;
      if (predicate) {
        TRY_VALUE(r, FirstResult(ex, a[1], {e, At(k)}));
        match = Truth(r);
      } else {
        TRY_VALUE(eq, StrictEqual(ex, e, a[1]));
        match = eq;
      }
      // find returns the element and the other two its position. Without a match the result is
      // nil.
      if (match) return One(what == Search::Find ? e : At(k));
    }
    return One(Value());
  };
}

base::Result<ValueVec> Reduce(Execution& ex, std::span<const Value> a) {
  TRY_VALUE(n, ex.Length(a[0]));
  // The start value is returned unchanged for an empty sequence. Adding up {1, 2, 3} from 10
  // passes through 11 and 13 to 16, with the position as the function's third argument.
  Value acc = a[2];
  for (int64_t k = 1; k <= n; ++k) {
    TRY_VALUE(e, ex.Index(a[0], At(k)));
    TRY_VALUE(r, FirstResult(ex, a[1], {acc, e, At(k)}));
    acc = std::move(r);
  }
  return One(acc);
}

base::Result<ValueVec> Flatten(Execution& ex, std::span<const Value> a) {
  TRY_VALUE(items, TableArray(ex, a[0]));
  ArrayHold hold(ex, items);
  TRY_VALUE(out, ex.NewTable());
  // Opens one level: {{1, {2}}, {3}} becomes {1, {2}, 3}.
  for (const Value& item : items) {
    TRY_VALUE(inner, TableArray(ex, item));
    ArrayHold innerHold(ex, inner);
    for (const Value& v : inner) TRY_STATUS(AppendTable(ex, out, v));
  }
  return One(out);
}

base::Result<ValueVec> MaxN(Execution& ex, std::span<const Value> a) {
  TRY_VALUE(entries, ex.Entries(a[0]));
  // Starting from 0 means a table without a positive numeric key gives 0, even if it has negative
  // ones. Keys outside the sequence count too, so a lone key 2.5 gives 2.5.
  Value m = Value::Integer(0);
  for (const Entry& e : entries) {
    if (!e.Key.IsNumeric()) continue;
    TRY_VALUE(less, ex.Binary(BinaryOp::Lt, m, e.Key));
    if (Truth(less)) m = e.Key;
  }
  return One(m);
}

// sort, sorted and sort_by: the positions are merge-sorted stably, the
// comparator always asked (later, earlier).
enum class SortForm { InPlace, Copy, ByKey };

// The default order over keys that are all integers, the common case: the
// sort moves each key with its position and compares plain integers. It
// asks the same questions in the same order as the general road.
std::optional<base::Result<std::vector<uint32_t>>> SortIntegerKeys(const ValueVec& keys, lib::UnitCounter& units) {
  struct Keyed {
    int64_t key;
    uint32_t position;
  };
  std::vector<Keyed> items(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    // An empty optional means that the keys aren't all integers and the caller must use the
    // general order; an error inside the optional is a real failure of the sort. The test runs
    // before any comparison, so giving up here has counted no units.
    if (!keys[k].IsInteger()) return std::nullopt;
    items[k] = Keyed{keys[k].AsInteger(), static_cast<uint32_t>(k)};
  }
  auto less = [](const Keyed& a, const Keyed& b) -> base::Result<bool> { return a.key < b.key; };
  auto sorted = lib::StableValueSort(std::move(items), less, units);
  if (!sorted) return std::unexpected(sorted.error());
  std::vector<uint32_t> positions(sorted->size());
  for (size_t k = 0; k < positions.size(); ++k) positions[k] = (*sorted)[k].position;
  return positions;
}

NativeFunction Sorter(SortForm form) {
  return [form](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    TRY_VALUE(values, TableArray(ex, a[0]));
    ArrayHold hold(ex, values);
    // sort_by has its key function in the second argument, which moves the comparator to the
    // third.
    const Value& cmp = form == SortForm::ByKey ? a[2] : a[1];
    ValueVec keys;
    if (form == SortForm::ByKey) {
      keys.reserve(values.size());
      for (size_t k = 0; k < values.size(); ++k) {
        // The key function runs once per element, ahead of the sort, so the number of its calls
        // doesn't depend on how many comparisons are made.
        TRY_VALUE(key, FirstResult(ex, a[1], {values[k], At(static_cast<int64_t>(k + 1))}));
        keys.push_back(std::move(key));
      }
    }
    const ValueVec& sortKeys = form == SortForm::ByKey ? keys : values;
    const int64_t bytes = static_cast<int64_t>(values.size()) * lib::kSortBytesPerItem;
    // Accounts for the sort's working memory and is paired with the Free below. No return may come
    // between the two, which is why a failed sort is reported only after Free.
    TRY_STATUS(ex.Allocate(bytes));
    std::vector<uint32_t> positions(values.size());
    for (size_t k = 0; k < positions.size(); ++k) positions[k] = static_cast<uint32_t>(k);
    ExecutionMeter meter(ex);
    // The default order's common cases charge nothing themselves, so the
    // comparisons' units are counted ahead and paid together; a script
    // comparator or an operator that may run one is paid for first.
    lib::UnitCounter units(&meter, cmp.IsNil());
    auto byComparator = [&](uint32_t p, uint32_t q) -> base::Result<bool> {
      auto r = FirstResult(ex, cmp, {sortKeys[p], sortKeys[q]});
      if (!r) return std::unexpected(r.error());
      return Truth(*r);
    };
    auto less = [&](uint32_t p, uint32_t q) -> base::Result<bool> {
      const Value& x = sortKeys[p];
      const Value& y = sortKeys[q];
      // The common cases without the operator machinery.
      if (x.IsInteger() && y.IsInteger()) return x.AsInteger() < y.AsInteger();
      if (x.IsString() && y.IsString()) return x.AsString()->Compare(*y.AsString()) < 0;
      // Pays for the comparisons counted so far, because the operator called next may run a script
      // and must not do so with units still owed.
      units.Settle();
      auto r = ex.Binary(BinaryOp::Lt, x, y);
      if (!r) return std::unexpected(r.error());
      return Truth(*r);
    };
    base::Result<std::vector<uint32_t>> sorted;
    if (!cmp.IsNil()) {
      sorted = lib::StableValueSort(std::move(positions), byComparator, &meter);
    } else if (auto byInteger = SortIntegerKeys(sortKeys, units)) {
      sorted = std::move(*byInteger);
    } else {
      sorted = lib::StableValueSort(std::move(positions), less, units);
    }
    // Pays what is still counted, also after a failed sort.
    units.Settle();
    ex.Free(bytes);
    if (!sorted) return std::unexpected(sorted.error());
    Value target = a[0];
    if (form != SortForm::InPlace) {
      TRY_VALUE(fresh, ex.NewTable());
      target = fresh;
    }
    // Elements come from values, not from the table, so sorting in place can overwrite slots
    // freely. With values {b, c, a} and positions {2, 0, 1}, the slots receive a, b, c.
    for (size_t j = 0; j < sorted->size(); ++j) {
      TRY_STATUS(ex.Set(target, At(static_cast<int64_t>(j + 1)), values[(*sorted)[j]]));
    }
    if (form == SortForm::InPlace) return One(Value());
    return One(target);
  };
}

enum class Sweep { Map, Filter, Each, Any, All, Count, Partition, GroupBy, Unique, UniqueBy, ToMap };

// The length is taken once before the loop, while elements are read as the loop reaches them. If
// the function changes the table, later rounds see the new elements, but the number of rounds
// stays the same.
NativeFunction Sweeper(Sweep what) {
  return [what](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    TRY_VALUE(n, ex.Length(a[0]));
    if (what == Sweep::Count && a[1].IsNil()) return One(Value::Integer(n));
    TRY_VALUE(result, ex.NewTable());
    Value accepted, rejected;
    if (what == Sweep::Partition) {
      TRY_VALUE(yes, ex.NewTable());
      TRY_VALUE(no, ex.NewTable());
      accepted = yes;
      rejected = no;
    }
    int64_t count = 0;
    ValueVec seen;
    for (int64_t k = 1; k <= n; ++k) {
      TRY_VALUE(e, ex.Index(a[0], At(k)));
      Value r;
      // unique is bound without a function, so there is nothing to call and the element itself
      // serves as the key.
      if (what != Sweep::Unique) {
        TRY_VALUE(first, FirstResult(ex, a[1], {e, At(k)}));
        r = std::move(first);
      }
      switch (what) {
        // map stores at the source position, so a nil result leaves that slot empty; filter
        // appends and closes such gaps.
        case Sweep::Map: TRY_STATUS(ex.Set(result, At(k), r)); break;
        case Sweep::Filter:
          if (Truth(r)) TRY_STATUS(AppendTable(ex, result, e));
          break;
        case Sweep::Each: break;
        case Sweep::Any:
          // any stops at the first true result and all at the first false one, so the function
          // isn't called for the rest. On an empty sequence the loop doesn't run, and any gives
          // false, all gives true.
          if (Truth(r)) return One(Value::Boolean(true));
          break;
        case Sweep::All:
          if (!Truth(r)) return One(Value::Boolean(false));
          break;
        case Sweep::Count:
          if (Truth(r)) ++count;
          break;
        case Sweep::Partition: TRY_STATUS(AppendTable(ex, Truth(r) ? accepted : rejected, e)); break;
        case Sweep::GroupBy: {
          // Checked before the lookup, since nil can't be a key and the group would have nowhere
          // to go.
          if (r.IsNil()) return Fail(ex, kind::InvalidTableKey, "nil key");
          TRY_VALUE(group, ex.Index(result, r));
          if (group.IsNil()) {
            TRY_VALUE(fresh, ex.NewTable());
            // The new group is stored first and then filled through the same reference, so the
            // append below shows up in result.
            TRY_STATUS(ex.Set(result, r, fresh));
            group = fresh;
          }
          TRY_STATUS(AppendTable(ex, group, e));
          break;
        }
        case Sweep::Unique:
        case Sweep::UniqueBy: {
          const Value& key = what == Sweep::Unique ? e : r;
          bool repeat = false;
          // A linear search over the keys kept so far, charged per comparison because the total
          // work grows with the square of the distinct keys. The first element with a key stays
          // and later ones are dropped; 1 and 1.0 are two keys.
          for (const Value& s : seen) {
            TRY_STATUS(ex.Charge(1));
            TRY_VALUE(eq, StrictEqual(ex, s, key));
            if ((repeat = eq)) break;
          }
          if (!repeat) {
            seen.push_back(key);
            TRY_STATUS(AppendTable(ex, result, e));
          }
          break;
        }
        case Sweep::ToMap: {
          TRY_VALUE(v, FirstResult(ex, a[2], {e, At(k)}));
          // Elements with the same key overwrite one another, so the last value written stays.
          TRY_STATUS(ex.Set(result, r, v));
          break;
        }
      }
    }
    switch (what) {
      case Sweep::Each: return One(Value());
      case Sweep::Any: return One(Value::Boolean(false));
      case Sweep::All: return One(Value::Boolean(true));
      case Sweep::Count: return One(Value::Integer(count));
      case Sweep::Partition:
        TRY_STATUS(ex.Set(result, At(1), accepted));
        TRY_STATUS(ex.Set(result, At(2), rejected));
        return One(result);
      default: return One(result);
    }
  };
}

}  // namespace

// The parameter lists carry the argument checks that the functions rely on: they call AsInteger,
// Text and script functions without testing the kind, and read omitted optional arguments as nil.
// A loosened list needs a matching check in the function.
std::vector<Binding> TableLibrary() {
  const Param t = TableArg();
  const Param any = AnyArg();
  const Param fn = FunctionArg();
  const Param optInt = Optional(IntegerArg());
  std::vector<Binding> out;
  out.push_back(Native("table.insert", {t, any, Optional(any)}, Insert));
  out.push_back(Native("table.remove", {t, optInt}, Remove));
  out.push_back(Native("table.concat", {t, Optional(StringArg()), optInt, optInt}, Concat));
  out.push_back(Native("table.keys", {t}, List(Listing::Keys)));
  out.push_back(Native("table.values", {t}, List(Listing::Values)));
  out.push_back(Native("table.items", {t}, List(Listing::Items)));
  out.push_back(Native("table.size", {t}, Size));
  out.push_back(Native("table.isempty", {t}, IsEmpty));
  out.push_back(Native("table.contains", {t, any}, Contains));
  out.push_back(Native("table.has", {t, any}, Has));
  out.push_back(Native("table.slice", {t, IntegerArg(), optInt}, Slice));
  out.push_back(Native("table.reverse", {t}, Sequence(Cut::Reverse)));
  out.push_back(Native("table.take", {t, IntegerArg()}, Sequence(Cut::Take)));
  out.push_back(Native("table.drop", {t, IntegerArg()}, Sequence(Cut::Drop)));
  out.push_back(Native("table.merge", {t, t}, Merge));
  out.push_back(Native("table.clone", {any}, Clone));
  // Works on the first argument itself and returns it, unlike merge, which builds a new table.
  out.push_back(Native("table.extend", {any, t}, [](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    TRY_STATUS(CopyEntries(ex, a[0], a[1], false));
    return One(a[0]);
  }));
  out.push_back(Native("table.defaults", {t, t}, [](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    TRY_STATUS(CopyEntries(ex, a[0], a[1], true));
    return One(a[0]);
  }));
  out.push_back(Native("table.deepcopy", {any}, DeepCopy));
  out.push_back(Native("table.append", {t, any, Optional(any), Optional(any), Optional(any)}, AppendValues));
  out.push_back(Native("table.clear", {t}, Clear));
  out.push_back(Native("table.indexof", {t, any}, Searcher(Search::IndexOf)));
  out.push_back(Native("table.find", {t, any}, Searcher(Search::Find)));
  out.push_back(Native("table.findindex", {t, any}, Searcher(Search::FindIndex)));
  out.push_back(Native("table.map", {t, fn}, Sweeper(Sweep::Map)));
  out.push_back(Native("table.collect", {t, fn}, Sweeper(Sweep::Map)));
  out.push_back(Native("table.filter", {t, fn}, Sweeper(Sweep::Filter)));
  out.push_back(Native("table.each", {t, fn}, Sweeper(Sweep::Each)));
  out.push_back(Native("table.any", {t, fn}, Sweeper(Sweep::Any)));
  out.push_back(Native("table.all", {t, fn}, Sweeper(Sweep::All)));
  out.push_back(Native("table.count", {t, Optional(fn)}, Sweeper(Sweep::Count)));
  out.push_back(Native("table.partition", {t, fn}, Sweeper(Sweep::Partition)));
  out.push_back(Native("table.group_by", {t, fn}, Sweeper(Sweep::GroupBy)));
  out.push_back(Native("table.unique", {t}, Sweeper(Sweep::Unique)));
  out.push_back(Native("table.unique_by", {t, fn}, Sweeper(Sweep::UniqueBy)));
  out.push_back(Native("table.tomap", {t, fn, fn}, Sweeper(Sweep::ToMap)));
  out.push_back(Native("table.reduce", {t, fn, any}, Reduce));
  out.push_back(Native("table.sort", {t, Optional(fn)}, Sorter(SortForm::InPlace)));
  out.push_back(Native("table.sorted", {t, Optional(fn)}, Sorter(SortForm::Copy)));
  out.push_back(Native("table.sort_by", {t, fn, Optional(fn)}, Sorter(SortForm::ByKey)));
  out.push_back(Native("table.flatten", {t}, Flatten));
  out.push_back(Native("table.maxn", {t}, MaxN));
  out.push_back(TableUnpacker("table.unpack"));
  return out;
}

}  // namespace lua
