// uuid: recognition of 8-4-4-4-12 texts over the UUID core. The generators
// exist only for a host that passes an entropy source; this system's
// library sets pass none.
#include "fmt/format.h"
#include "lua/datalib/datalib.h"
#include "lua/datalib/support.h"
#include "lua/lib/uuid.h"

namespace lua {
namespace {

// uuid.v4 (no clock) or uuid.v7. A source's error goes back as it is: the
// engine keeps a script error's kind and hides any other behind "host
// function failed".
Binding Generator(int version, EntropySource entropy, ClockSource clock) {
  // The version is part of the script name, so 4 gives "uuid.v4", and it is also what the core is
  // told to build.
  return RawFunction(fmt::format("uuid.v{}", version), {}, types::String(),
                     [version, entropy = std::move(entropy), clock = std::move(clock)](
                         Execution& ex, std::span<const Value>) -> base::Result<ValueVec> {
                       int64_t millis = 0;
                       // Read before the entropy, so a failing clock uses up none. Without a clock
                       // the time stays 0.
                       if (clock) {
                         auto now = clock(ex.context());
                         if (!now) return std::unexpected(now.error());
                         millis = *now;
                       }
                       // Two separate draws supply the two words, and a failure of either ends the
                       // call before a text is built.
                       auto first = entropy(ex.context());
                       if (!first) return std::unexpected(first.error());
                       auto second = entropy(ex.context());
                       if (!second) return std::unexpected(second.error());
                       return datalib::TextResult(ex, lib::UUIDFromWords(*first, *second, version, millis));
                     });
}

}  // namespace

// An empty vector is the usual case and gives just the recognition functions and the nil UUID.
std::vector<Binding> UUIDLibrary(std::vector<UUIDOptions> options) {
  if (options.size() > 1) return datalib::Faulty("UUIDLibrary accepts at most one options value");
  const DescriptorPtr text = types::String();
  std::vector<Binding> out;
  out.push_back(RawFunction("uuid.parse", {text}, types::Optional(text),
                            [](Execution& ex, std::span<const Value> args) -> base::Result<ValueVec> {
                              auto canonical = lib::CanonicalUUID(args[0].Text());
                              // Text that is not a UUID is an answer and not an error: the script
                              // gets nil.
                              if (!canonical) return datalib::One(Value());
                              return datalib::TextResult(ex, *canonical);
                            }));
  out.push_back(RawFunction("uuid.is_valid", {text}, types::Boolean(),
                            [](Execution&, std::span<const Value> args) -> base::Result<ValueVec> {
                              // Uses the same core test as uuid.parse, so it is true for just the
                              // texts that parse would return.
                              return datalib::One(Value::Boolean(lib::CanonicalUUID(args[0].Text()).has_value()));
                            }));
  out.push_back(RawFunction("uuid.version", {text}, types::Optional(types::Integer()),
                            [](Execution&, std::span<const Value> args) -> base::Result<ValueVec> {
                              // Gives nil when the core finds no version in the text.
                              auto version = lib::UUIDVersion(args[0].Text());
                              return datalib::One(version ? Value::Integer(*version) : Value());
                            }));
  out.push_back(
      RawFunction("uuid.nil_uuid", {}, text, [](Execution& ex, std::span<const Value>) -> base::Result<ValueVec> {
        return datalib::TextResult(ex, std::string(lib::kNilUUID));
      }));
  // Entropy is the condition for both generators: options that hold only a clock add nothing,
  // entropy alone adds uuid.v4, and both together add uuid.v7 as well.
  if (!options.empty() && options[0].Entropy) {
    const UUIDOptions& o = options[0];
    out.push_back(Generator(4, o.Entropy, nullptr));
    if (o.Clock) out.push_back(Generator(7, o.Entropy, o.Clock));
  }
  return out;
}

}  // namespace lua
