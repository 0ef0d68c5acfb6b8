/*
 * Turns core results, option errors and table reads into the values, bindings or failures that
 * library functions return, passing on any failure met while making a string or table.
 */
#include "lua/datalib/support.h"

namespace lua::datalib {

std::vector<Binding> Faulty(std::string message) {
  Binding b;
  b.err = std::make_shared<const base::Error>(std::move(message));
  std::vector<Binding> out;
  out.push_back(std::move(b));
  return out;
}

base::Result<ValueVec> TextResult(Execution& ex, const base::Result<std::string>& text) {
  if (!text) return Raise(ex, text.error());
  return frame::TextResult(ex, *text);
}

base::Result<Value> Field(Execution& ex, const Value& t, std::string_view name) {
  if (!t.IsTable()) return Value();
  // The name becomes a script string first, so even reading an absent field can fail.
  auto key = ex.String(name);
  if (!key) return key;
  return ex.Index(t, *key);
}

base::Result<Value> TaggedTable(Execution& ex, std::string_view tag) {
  auto t = ex.NewTable();
  if (!t) return t;
  t->AsTable()->nominal = std::string(tag);
  return t;
}

}  // namespace lua::datalib
