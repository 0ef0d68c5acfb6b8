// Small table walks that several libraries share.
#pragma once

#include <span>

#include "lua/core/execution.h"

namespace lua {

// The elements 1..border of a table, with 32 bytes of modeled memory held
// per element while the list lives (released by the returned guard's owner
// through ReleaseArray). A string fails with typeMismatch "expected table",
// any other non-table with "expected string or table".
base::Result<ValueVec> TableArray(Execution& ex, const Value& v);
void ReleaseArray(Execution& ex, const ValueVec& items);

// Gives an array's reservation back when the call is done with it.
class ArrayHold {
 public:
  ArrayHold(Execution& ex, const ValueVec& items) : ex_(ex), items_(items) {}
  ~ArrayHold() { ReleaseArray(ex_, items_); }
  ArrayHold(const ArrayHold&) = delete;
  ArrayHold& operator=(const ArrayHold&) = delete;

 private:
  Execution& ex_;
  const ValueVec& items_;
};

// A new table holding the values at the keys 1..n.
base::Result<Value> ArrayTable(Execution& ex, std::span<const Value> items);

}  // namespace lua
