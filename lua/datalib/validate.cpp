// validate: schema checks of script values; the keyword walk is the core's.
#include "lua/datalib/datalib.h"
#include "lua/datalib/support.h"
#include "lua/lib/validate.h"

namespace lua {
namespace {

// The view of script values that lib::Validator works through: the validator asks for kinds,
// fields and entries here and does not touch the execution itself. It keeps a reference to the
// execution, so it must not outlive the call.
class ScriptData {
 public:
  using Value = lua::Value;

  explicit ScriptData(Execution& ex) : ex_(ex), meter_(ex) {}

  lib::ValueKind Kind(const Value& v) {
    switch (v.kind()) {
      case lua::Kind::Nil: return lib::ValueKind::kNil;
      case lua::Kind::Boolean: return lib::ValueKind::kBoolean;
      case lua::Kind::Integer: return lib::ValueKind::kInteger;
      case lua::Kind::Number: return lib::ValueKind::kFloat;
      case lua::Kind::String: return lib::ValueKind::kString;
      case lua::Kind::Table: return lib::ValueKind::kTable;
      // Any kind not named above is reported as a function, so the core needs no case for it.
      default: return lib::ValueKind::kFunction;
    }
  }
  bool Boolean(const Value& v) { return v.AsBoolean(); }
  int64_t Integer(const Value& v) { return v.AsInteger(); }
  double Float(const Value& v) { return v.AsNumber(); }
  std::string_view Text(const Value& v) { return v.Text(); }
  base::Result<std::optional<Value>> Field(const Value& table, std::string_view name) {
    auto f = datalib::Field(ex_, table, name);
    if (!f) return std::unexpected(f.error());
    // Separates an absent field from a failed lookup: nil becomes an empty optional, while an
    // error stays an error.
    if (f->IsNil()) return std::optional<Value>();
    return std::optional<Value>(std::move(*f));
  }
  int64_t Length(const Value& table) { return ex_.Length(table).value_or(0); }
  base::Result<int64_t> EntryCount(const Value& table) {
    auto entries = ex_.Entries(table);
    if (!entries) return std::unexpected(entries.error());
    return static_cast<int64_t>(entries->size());
  }
  base::Result<Value> At(const Value& table, int64_t i) { return ex_.Index(table, Value::Integer(i)); }
  base::Result<std::vector<std::pair<Value, Value>>> Entries(const Value& table) {
    auto entries = ex_.Entries(table);
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::pair<Value, Value>> out;
    out.reserve(entries->size());
    // Moves the keys and values out of the local list, which is not used again afterwards.
    for (Entry& e : *entries) out.emplace_back(std::move(e.Key), std::move(e.Value));
    return out;
  }
  // Raw equality of two values of one kind: no metamethods, strings by
  // canonical form.
  base::Result<bool> Equal(const Value& a, const Value& b) {
    // Kinds are compared first, so the integer 1 and the float 1.0 are not equal here. Past this
    // line both values have the same kind, which the accessors below depend on.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
      case lua::Kind::Nil: return true;
      case lua::Kind::Boolean: return a.AsBoolean() == b.AsBoolean();
      case lua::Kind::Integer: return a.AsInteger() == b.AsInteger();
      // Floating-point comparison, so NaN does not equal itself.
      case lua::Kind::Number: return a.AsNumber() == b.AsNumber();
      case lua::Kind::String: return ex_.StringEqual(a.AsString(), b.AsString());
      // Tables and the remaining kinds are equal only when they are the same object; two tables
      // with the same content are not.
      default: return a.AsObject() == b.AsObject();
    }
  }
  // Tells the validator which errors must end the walk: script errors that a script may not catch.
  // Errors of another type, and catchable ones, give false.
  bool Fatal(const base::Error& e) {
    const ScriptError* se = e.As<ScriptError>();
    return se != nullptr && !se->Catchable();
  }
  lib::Meter* meter() { return &meter_; }

 private:
  Execution& ex_;
  datalib::RunMeter meter_;
};

// Shared by both functions. The value comes first and the schema second. A mismatch is a normal
// result in the returned list; an error means that the check itself could not be completed.
base::Result<std::vector<lib::ValidationFailure>> Check(Execution& ex, std::span<const Value> args) {
  ScriptData data(ex);
  lib::Validator<ScriptData> validator(data);
  auto failures = validator.Check(args[0], args[1]);
  if (!failures) return datalib::Raise(ex, failures.error());
  return failures;
}

// Returns two values, the verdict and a list of {path, message} tables. The list is there on
// success too, but empty, so a script can loop over it without a nil test.
base::Result<ValueVec> CheckBody(Execution& ex, std::span<const Value> args) {
  auto failures = Check(ex, args);
  if (!failures) return std::unexpected(failures.error());
  auto list = ex.NewTable();
  if (!list) return std::unexpected(list.error());
  // The two key strings are made once and reused for each failure item.
  auto path_key = ex.String("path");
  if (!path_key) return std::unexpected(path_key.error());
  auto message_key = ex.String("message");
  if (!message_key) return std::unexpected(message_key.error());
  // Lua sequences start at 1.
  int64_t index = 1;
  for (const lib::ValidationFailure& f : *failures) {
    auto item = ex.NewTable();
    if (!item) return std::unexpected(item.error());
    // The pairs hold pointers, so neither the keys nor the failure texts are copied just to be
    // looped over.
    for (auto [key, text] : {std::pair<const Value*, const std::string*>{&*path_key, &f.path}, {&*message_key, &f.message}}) {
      auto s = ex.String(*text);
      if (!s) return std::unexpected(s.error());
      if (auto st = ex.Set(*item, *key, *s); !st) return std::unexpected(st.error());
    }
    if (auto st = ex.Set(*list, Value::Integer(index++), *item); !st) return std::unexpected(st.error());
  }
  ValueVec out;
  out.push_back(Value::Boolean(failures->empty()));
  out.push_back(std::move(*list));
  return out;
}

}  // namespace

std::vector<Binding> ValidateLibrary() {
  const std::vector<DescriptorPtr> parameters = {types::Any(), datalib::StringMap(types::Any())};
  const DescriptorPtr failure = types::Record({{"path", types::String()}, {"message", types::String()}});
  std::vector<Binding> out;
  out.push_back(
      RawFunction("validate.check", parameters, types::Tuple({types::Boolean(), types::Array(failure)}), CheckBody));
  out.push_back(RawFunction("validate.is_valid", parameters, types::Boolean(),
                            [](Execution& ex, std::span<const Value> args) -> base::Result<ValueVec> {
                              // Runs the same full check as validate.check and keeps only whether
                              // the list was empty.
                              auto failures = Check(ex, args);
                              if (!failures) return std::unexpected(failures.error());
                              return datalib::One(Value::Boolean(failures->empty()));
                            }));
  return out;
}

}  // namespace lua
