/*
 * Copies tables into value lists and back, charging the modeled memory budget for each list read
 * out.
 */
#include "lua/stdlib/table_helpers.h"

namespace lua {

namespace {
constexpr int64_t kBytesPerElement = 32;
}

base::Result<ValueVec> TableArray(Execution& ex, const Value& v) {
  if (!v.IsTable() && !v.IsString()) {
    return std::unexpected(ex.Failure(kind::TypeMismatch, "expected string or table"));
  }
  if (!v.IsTable()) return std::unexpected(ex.Failure(kind::TypeMismatch, "expected table"));
  auto n = ex.Length(v);
  if (!n) return std::unexpected(n.error());
  // Checked before multiplying, since the byte count would otherwise overflow int64_t.
  if (*n > INT64_MAX / kBytesPerElement) return std::unexpected(ex.Failure(kind::MemoryLimitExceeded, "modeled memory limit exceeded"));
  // Charged before the real reserve, so a table over the budget fails without the host memory
  // being taken.
  if (auto st = ex.Allocate(*n * kBytesPerElement); !st) return std::unexpected(st.error());
  ValueVec items;
  items.reserve(static_cast<size_t>(*n));
  for (int64_t k = 1; k <= *n; ++k) {
    auto e = ex.Index(v, Value::Integer(k));
    if (!e) {
      // The caller gets no list to release on this path, so the charge is returned here.
      ex.Free(*n * kBytesPerElement);
      return std::unexpected(e.error());
    }
    items.push_back(std::move(*e));
  }
  return items;
}

// The amount comes from the list's current size, so it must not grow or shrink before release: 3
// elements give back 96 bytes.
void ReleaseArray(Execution& ex, const ValueVec& items) {
  ex.Free(static_cast<int64_t>(items.size()) * kBytesPerElement);
}

base::Result<Value> ArrayTable(Execution& ex, std::span<const Value> items) {
  auto t = ex.NewTable();
  if (!t) return t;
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto st = ex.Set(*t, Value::Integer(static_cast<int64_t>(i + 1)), items[i]); !st) {
      return std::unexpected(st.error());
    }
  }
  return t;
}

}  // namespace lua
