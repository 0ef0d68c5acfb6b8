// The one stable merge sort of table.sort, table.sorted and table.sort_by:
// bottom-up and iterative, at most n - 1 comparisons per pass, and always a
// permutation of its input whatever the order function answers.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lua/lib/failure.h"

namespace lua::lib {

// The modeled memory the caller allocates per item before sorting.
inline constexpr int64_t kSortBytesPerItem = 32;

// Sorts items stably. less(a, b) -> base::Result<bool> says whether a goes
// strictly before b; it is always asked with the element of the later run
// first, and one unit is charged before each question. The first error of
// less or of a charge ends the sort with that error.
template <class T, class Less, class ChargeOne>
base::Result<std::vector<T>> StableValueSortCharging(std::vector<T> items, Less&& less, ChargeOne&& charge_one) {
  const size_t m = items.size();
  std::vector<T> other(m);
  std::vector<T>* source = &items;
  std::vector<T>* target = &other;
  for (size_t width = 1; width < m; width *= 2) {
    for (size_t start = 0; start < m; start += 2 * width) {
      const size_t middle = std::min(start + width, m);
      const size_t end = std::min(start + 2 * width, m);
      size_t left = start;
      size_t right = middle;
      size_t out = start;
      while (left < middle && right < end) {
        if (auto st = charge_one(); !st) return std::unexpected(st.error());
        auto before = less((*source)[right], (*source)[left]);
        if (!before) return std::unexpected(before.error());
        (*target)[out++] = *before ? std::move((*source)[right++]) : std::move((*source)[left++]);
      }
      while (left < middle) (*target)[out++] = std::move((*source)[left++]);
      while (right < end) (*target)[out++] = std::move((*source)[right++]);
    }
    std::swap(source, target);
  }
  return std::move(*source);
}

// Every unit charged as it is due: the order function may charge the
// meter itself.
template <class T, class Less>
base::Result<std::vector<T>> StableValueSort(std::vector<T> items, Less&& less, Meter* meter = nullptr) {
  return StableValueSortCharging(std::move(items), std::forward<Less>(less), [meter] { return Charge(meter, 1); });
}

// The units counted by units; an order function that charges the meter
// settles them first.
template <class T, class Less>
base::Result<std::vector<T>> StableValueSort(std::vector<T> items, Less&& less, UnitCounter& units) {
  return StableValueSortCharging(std::move(items), std::forward<Less>(less), [&units] { return units.One(); });
}

}  // namespace lua::lib
