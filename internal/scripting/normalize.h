// Host value normalization: turns host data of many shapes (JSON-decoded
// maps with numbers kept as text, typed lists read from devices, narrow and
// unsigned integers, string maps) into the dynamic form scripts accept
// (lua::HostValue holding null, bool, int64, double, string, list or map),
// as a deep copy under a depth and a size limit.
//
// Limits, per call of NormalizeValue (each call counts afresh):
//   - depth: the root is at depth 0; a value 33 or more levels down fails;
//   - nodes: every value visited counts one, the root included; more than
//     100,000 fails, and a list or map longer than what is left fails before
//     any of its elements is visited (so oversized input costs no copy).
// Errors: "Lua input traversal limit exceeded", "integer overflow" (an
// unsigned value above INT64_MAX), "invalid JSON number %q",
// "unsupported Lua input type %T" (a resource or a callback handle), and
// from GlobalsBindings "global %s: %w".
//
// Pure functions: any thread, any number at once; the input is never changed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "lua/core/function.h"
#include "lua/embed/host_value.h"

namespace scripting {

// A JSON number kept as its decimal text (as decoded, not yet converted).
struct JSONNumber {
  std::string text;
};

class HostInput;
using InputList = std::vector<HostInput>;
using InputMap = std::map<std::string, HostInput, std::less<>>;
using StringMapInput = std::map<std::string, std::string, std::less<>>;

// Any host value NormalizeValue accepts. lua::HostValue is accepted too, so
// data already in dynamic form (a decoded document, a script's result) passes
// through the same limits.
class HostInput {
 public:
  using Variant = std::variant<std::monostate, bool, std::string, int64_t, double, int8_t, int16_t, int32_t, uint8_t,
                               uint16_t, uint32_t, uint64_t, float, JSONNumber, InputList, InputMap, StringMapInput,
                               std::vector<bool>, std::vector<std::string>, std::vector<uint8_t>,
                               std::vector<uint16_t>, std::vector<uint32_t>, std::vector<int64_t>,
                               std::vector<double>, std::vector<InputMap>, lua::HostValue>;

  HostInput() = default;
  HostInput(std::nullptr_t) {}
  HostInput(const char* s) : v_(std::string(s)) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, HostInput> && std::is_constructible_v<Variant, T>)
  HostInput(T&& v) : v_(std::forward<T>(v)) {}

  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// Named host values handed to a run as its globals.
using Globals = std::map<std::string, HostInput, std::less<>>;

// The dynamic form of value, with a fresh count.
base::Result<lua::HostValue> NormalizeValue(const HostInput& value);

// One constant global binding per entry, each normalized with its own count
// (so two globals of 60,000 values both pass). Names are not checked here:
// the run's environment refuses a bad or colliding name when it is built.
base::Result<std::vector<lua::Binding>> GlobalsBindings(const Globals& globals);

}  // namespace scripting
