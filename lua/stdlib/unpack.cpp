/*
 * Builds the native function that returns a table's elements from i to j as separate results,
 * under a caller-chosen name.
 */
#include "lua/stdlib/unpack.h"

#include "lua/stdlib/frame.h"

namespace lua {

Binding TableUnpacker(std::string name) {
  using namespace frame;
  return Native(std::move(name), {TableArg(), Optional(IntegerArg()), Optional(IntegerArg())},
                  [](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
                    int64_t i = 1;
                    int64_t j = 0;
                    if (!a[1].IsNil()) i = a[1].AsInteger();
                    // Length is asked for only when no end is given, so an explicit end works
                    // without it.
                    if (a[2].IsNil()) {
                      auto n = ex.Length(a[0]);
                      if (!n) return std::unexpected(n.error());
                      j = *n;
                    } else {
                      j = a[2].AsInteger();
                    }
                    if (j < i) return ValueVec{};
                    // Width in unsigned arithmetic: i and j may lie at the two ends of the range.
                    const uint64_t width = static_cast<uint64_t>(j) - static_cast<uint64_t>(i);
                    // A limit of zero or less in the settings means 250 here.
                    const int64_t limit = ex.limits().MultiValues > 0 ? ex.limits().MultiValues : 250;
                    // Width is one less than the count, hence ">=": 1 to 250 has width 249 and
                    // passes, 1 to 251 fails. Testing before the "+ 1" below also keeps the full
                    // integer range from wrapping to 0.
                    if (width >= static_cast<uint64_t>(limit)) {
                      return Fail(ex, kind::InvalidArgument, "unpack exceeds result limit");
                    }
                    ValueVec out;
                    out.reserve(width + 1);
                    for (uint64_t k = 0; k <= width; ++k) {
                      auto v = ex.Index(a[0], Value::Integer(static_cast<int64_t>(static_cast<uint64_t>(i) + k)));
                      if (!v) return std::unexpected(v.error());
                      out.push_back(std::move(*v));
                    }
                    return out;
                  });
}

}  // namespace lua
