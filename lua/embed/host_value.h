// Host values: the only data that crosses between host code and scripts.
//
// A HostValue is null, a boolean, a signed 64-bit integer, a 64-bit float, a
// string (valid UTF-8 to be accepted), a string-keyed map, a list, a host
// resource or a callback handle. Lists and maps are shared immutable nodes,
// so copies are cheap and a detached result may be handed to other threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lua/core/function.h"

namespace lua {

class HostValue;
using HostList = std::vector<HostValue>;
// std::string orders keys by unsigned bytes, the order maps convert in.
using HostMap = std::map<std::string, HostValue, std::less<>>;
class Resource;
struct CallbackHandle;

class HostValue {
 public:
  enum class Type { Null, Boolean, Integer, Float, String, Map, List, Resource, Callback };

  HostValue() = default;
  HostValue(std::nullptr_t) {}
  HostValue(bool b) : v_(b) {}
  HostValue(int64_t i) : v_(i) {}
  HostValue(double d) : v_(d) {}
  HostValue(std::string s) : v_(std::move(s)) {}
  HostValue(const char* s) : v_(std::string(s)) {}
  HostValue(std::string_view s) : v_(std::string(s)) {}
  HostValue(HostMap m) : v_(std::make_shared<const HostMap>(std::move(m))) {}
  HostValue(HostList l) : v_(std::make_shared<const HostList>(std::move(l))) {}
  HostValue(std::shared_ptr<Resource> r) : v_(std::move(r)) {}
  HostValue(std::shared_ptr<const CallbackHandle> h) : v_(std::move(h)) {}
  // Other integer widths do not cross; spelling them out keeps them from
  // silently becoming booleans or 64-bit integers.
  HostValue(int) = delete;
  HostValue(float) = delete;

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return type() == Type::Null; }
  bool IsBoolean() const { return type() == Type::Boolean; }
  bool IsInteger() const { return type() == Type::Integer; }
  bool IsFloat() const { return type() == Type::Float; }
  bool IsString() const { return type() == Type::String; }
  bool IsMap() const { return type() == Type::Map; }
  bool IsList() const { return type() == Type::List; }
  bool IsResource() const { return type() == Type::Resource; }
  bool IsCallback() const { return type() == Type::Callback; }

  bool AsBoolean() const { return std::get<bool>(v_); }
  int64_t AsInteger() const { return std::get<int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const HostMap& AsMap() const { return *std::get<std::shared_ptr<const HostMap>>(v_); }
  const HostList& AsList() const { return *std::get<std::shared_ptr<const HostList>>(v_); }
  const std::shared_ptr<Resource>& AsResource() const { return std::get<std::shared_ptr<Resource>>(v_); }
  const std::shared_ptr<const CallbackHandle>& AsCallback() const {
    return std::get<std::shared_ptr<const CallbackHandle>>(v_);
  }

  // Deep equality of data; resources and handles by identity.
  friend bool operator==(const HostValue& a, const HostValue& b);

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const HostMap>,
               std::shared_ptr<const HostList>, std::shared_ptr<Resource>, std::shared_ptr<const CallbackHandle>>
      v_;
};

// The name of a host value's type in messages ("expected %s, received %T").
std::string_view HostTypeName(const HostValue& v);

// A readable rendering for tests and diagnostics: JSON-like, strings quoted.
std::string DebugText(const HostValue& v);

}  // namespace lua
