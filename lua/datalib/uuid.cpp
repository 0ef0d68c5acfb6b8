// uuid: recognition of 8-4-4-4-12 texts over the UUID core. The generators
// exist only for a host that passes an entropy source; this system's
// library sets pass none.
#include "lua/datalib/datalib.h"
#include "lua/datalib/native.h"
#include "lua/lib/uuid.h"

namespace lua {

std::vector<Binding> UUIDLibrary() {
  using datalib::Native;
  using datalib::Required;
  using datalib::Shape;
  std::vector<Binding> out;
  out.push_back(Native("uuid.parse", {Required(Shape::kString)},
                       [](Execution& ex, std::span<const Value> args) -> base::Result<ValueVec> {
                         auto canonical = lib::CanonicalUUID(args[0].Text());
                         if (!canonical) return datalib::One(Value());
                         return datalib::TextResult(ex, *canonical);
                       }));
  out.push_back(Native("uuid.is_valid", {Required(Shape::kString)},
                       [](Execution&, std::span<const Value> args) -> base::Result<ValueVec> {
                         return datalib::One(Value::Boolean(lib::CanonicalUUID(args[0].Text()).has_value()));
                       }));
  out.push_back(Native("uuid.version", {Required(Shape::kString)},
                       [](Execution&, std::span<const Value> args) -> base::Result<ValueVec> {
                         auto version = lib::UUIDVersion(args[0].Text());
                         return datalib::One(version ? Value::Integer(*version) : Value());
                       }));
  out.push_back(Native("uuid.nil_uuid", {}, [](Execution& ex, std::span<const Value>) -> base::Result<ValueVec> {
    return datalib::TextResult(ex, std::string(lib::kNilUUID));
  }));
  return out;
}

}  // namespace lua
