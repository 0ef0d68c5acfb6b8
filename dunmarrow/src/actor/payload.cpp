/*
 * Answers a payload's type questions: names are demangled through the C++ ABI, and an empty
 * payload gets an empty name and version "v1".
 */
#include "dunmarrow/src/actor/payload.h"

#include <cxxabi.h>

#include <cstdlib>

namespace dunmarrow::actor {

std::string DemangledTypeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return t.name();
  std::string out(name);
  // The demangler allocates this buffer with malloc, so free must release it.
  std::free(name);
  return out;
}

const std::string& Payload::TypeName() const {
  static const std::string empty;
  return ops_ ? ops_->type_name() : empty;
}

std::string Payload::SchemaVersion() const {
  if (ops_) {
    std::string v = ops_->schema_version(Value());
    if (!v.empty()) return v;
  }
  return "v1";
}

}  // namespace dunmarrow::actor
