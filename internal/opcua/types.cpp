/*
 * Gives the built-in values their equality and converts wall-clock time to and from DateTime
 * ticks. Variant equality checks the shape first, then hands each element to SameScalar, which may
 * call back into the equality of DataValue, Variant or DiagnosticInfo through a pointer. Nested
 * values therefore compare by content, to any depth.
 */
#include "internal/opcua/types.h"

#include <chrono>

namespace opcua {
namespace {

constexpr int64_t kUnixEpochTicks = 116444736000000000;  // 1970-01-01 in ticks since 1601

// Compares two scalars by value, following the pointers of nested values.
bool SameScalar(const Scalar& a, const Scalar& b) {
  // Must come first: the std::get calls below throw when b holds another alternative.
  if (a.index() != b.index()) return false;
  if (auto* p = std::get_if<std::shared_ptr<DataValue>>(&a)) {
    auto& q = std::get<std::shared_ptr<DataValue>>(b);
    return (!*p && !q) || (*p && q && **p == *q);
  }
  if (auto* p = std::get_if<std::shared_ptr<Variant>>(&a)) {
    auto& q = std::get<std::shared_ptr<Variant>>(b);
    return (!*p && !q) || (*p && q && **p == *q);
  }
  if (auto* p = std::get_if<std::shared_ptr<DiagnosticInfo>>(&a)) {
    auto& q = std::get<std::shared_ptr<DiagnosticInfo>>(b);
    return (!*p && !q) || (*p && q && **p == *q);
  }
  // Floats compare as in IEEE 754, so a NaN differs even from itself.
  return a == b;
}

}  // namespace

DateTime DateTime::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromUnixNanos(ns);
}

int64_t DateTime::UnixNanos() const { return (ticks - kUnixEpochTicks) * 100; }

// Division drops anything below 100 ns, rounding towards zero: 250 ns becomes 2 ticks after the
// epoch.
DateTime DateTime::FromUnixNanos(int64_t ns) { return DateTime{ns / 100 + kUnixEpochTicks}; }

bool DiagnosticInfo::operator==(const DiagnosticInfo& o) const {
  if (symbolic_id != o.symbolic_id || namespace_uri != o.namespace_uri || locale != o.locale ||
      localized_text != o.localized_text || additional_info != o.additional_info || inner_status != o.inner_status)
    return false;
  // Two missing inners are equal; one missing is a difference.
  if (!inner || !o.inner) return !inner && !o.inner;
  return *inner == *o.inner;
}

bool Variant::operator==(const Variant& o) const {
  if (type != o.type || is_array != o.is_array || dimensions != o.dimensions) return false;
  if (!is_array) return SameScalar(scalar, o.scalar);
  if (array.size() != o.array.size()) return false;
  for (size_t i = 0; i < array.size(); i++) {
    if (!SameScalar(array[i], o.array[i])) return false;
  }
  return true;
}

}  // namespace opcua
