// template.render: the template core rendering over script values.
#include <optional>

#include "lua/datalib/datalib.h"
#include "lua/datalib/support.h"
#include "lua/lib/template.h"

namespace lua {
namespace {

// What the renderer needs of script values, over one execution.
class ScriptData {
 public:
  using Value = lua::Value;

  ScriptData(Execution& ex, Value partials) : ex_(ex), partials_(std::move(partials)) {}

  // Keeps three outcomes apart: a failure of the run, an empty optional when v is not a table or
  // lacks the key, and a found value. A field holding false counts as found, since only nil means
  // absent.
  base::Result<std::optional<Value>> Lookup(const Value& v, std::string_view key) {
    if (!v.IsTable()) return std::optional<Value>();
    auto found = datalib::Field(ex_, v, key);
    if (!found) return std::unexpected(found.error());
    if (found->IsNil()) return std::optional<Value>();
    return std::optional<Value>(std::move(*found));
  }
  bool IsTable(const Value& v) { return v.IsTable(); }
  // Lua's own rule, so 0 and the empty string are true.
  bool Truthy(const Value& v) { return !(v.IsNil() || (v.IsBoolean() && !v.AsBoolean())); }
  base::Result<std::string> Scalar(const Value& v) {
    switch (v.kind()) {
      case Kind::Integer: return std::to_string(v.AsInteger());
      case Kind::Number: return NumberText(v.AsNumber());
      case Kind::String: return std::string(v.Text());
      case Kind::Boolean: return std::string(v.AsBoolean() ? "true" : "false");
      // Nil, tables and other kinds give empty text, not an error.
      default: return std::string();
    }
  }
  // Counts entries under keys of every kind, unlike Length: for {x = 1} this gives 1 and Length
  // gives 0.
  base::Result<int64_t> EntryCount(const Value& table) {
    auto entries = ex_.Entries(table);
    if (!entries) return std::unexpected(entries.error());
    return static_cast<int64_t>(entries->size());
  }
  int64_t Length(const Value& table) { return ex_.Length(table).value_or(0); }
  base::Result<Value> At(const Value& table, int64_t i) { return ex_.Index(table, Value::Integer(i)); }
  Value Nil() { return Value(); }
  base::Result<std::optional<std::string>> Partial(std::string_view name) {
    if (!partials_.IsTable()) return std::optional<std::string>();
    auto found = datalib::Field(ex_, partials_, name);
    if (!found) return std::unexpected(found.error());
    // A partial that is not a string is treated as absent; numbers are not converted.
    if (!found->IsString()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(found->Text()));
  }

 private:
  // Borrowed, so the execution must outlive this object; Render keeps both within one call.
  Execution& ex_;
  Value partials_;
};

// Parses the whole template first, so a malformed one raises before anything is rendered. The
// parser and the output share one meter and so bill the same run. A nil args[2] is accepted, as
// Partial then finds nothing.
base::Result<ValueVec> Render(Execution& ex, std::span<const Value> args) {
  datalib::RunMeter meter(ex);
  auto nodes = lib::TemplateParse(args[0].Text(), &meter);
  if (!nodes) return datalib::Raise(ex, nodes.error());
  ScriptData data(ex, args[2]);
  lib::TemplateOutput out(ex.limits().StringBytes, &meter);
  lib::TemplateRenderer<ScriptData> renderer(data, out);
  // The stack starts with the caller's data as its only value.
  std::vector<Value> stack{args[1]};
  if (auto st = renderer.Render(*nodes, stack, 0); !st) return datalib::Raise(ex, st.error());
  return datalib::TextResult(ex, std::move(out.text()));
}

}  // namespace

std::vector<Binding> TemplateLibrary() {
  const DescriptorPtr text = types::String();
  std::vector<Binding> out;
  out.push_back(
      RawFunction("template.render", {text, types::Any(), types::Optional(datalib::StringMap(text))}, text, Render));
  return out;
}

}  // namespace lua
