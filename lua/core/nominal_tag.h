// The nominal type name of a table ("Decimal", "JSONNull", ...) in one
// pointer: names are interned process-wide, so a table without one carries
// only a null pointer and a tagged one shares its name's text.
//
// The names come from bindings and libraries, a small fixed set; interned
// texts live as long as the process. Thread-safe: interning takes a lock,
// behind a per-thread cache of the names last seen.
#pragma once

#include <string>
#include <string_view>

namespace lua {

class NominalTag {
 public:
  NominalTag() = default;
  NominalTag& operator=(std::string_view name) {
    name_ = name.empty() ? nullptr : Intern(name);
    return *this;
  }
  NominalTag& operator=(const std::string& name) { return *this = std::string_view(name); }
  NominalTag& operator=(const char* name) { return *this = std::string_view(name); }

  bool empty() const { return name_ == nullptr; }
  void clear() { name_ = nullptr; }
  const std::string& str() const { return name_ ? *name_ : Empty(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  friend bool operator==(const NominalTag& a, std::string_view b) { return std::string_view(a.str()) == b; }

 private:
  static const std::string* Intern(std::string_view name);
  static const std::string& Empty();
  const std::string* name_ = nullptr;
};

}  // namespace lua
