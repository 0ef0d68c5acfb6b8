// url: percent-encoding of components and query strings over the URL core.
#include <deque>

#include "lua/datalib/datalib.h"
#include "lua/datalib/support.h"
#include "lua/lib/url.h"

namespace lua {
namespace {

using datalib::Fail;
using datalib::Raise;

// Collects the table's entries as tagged scalars and leaves the escaping and joining to the core.
// One unsuitable key or value fails the whole call, so no partial query string is returned.
base::Result<ValueVec> EncodeQuery(Execution& ex, std::span<const Value> args) {
  auto entries = ex.Entries(args[0]);
  if (!entries) return std::unexpected(entries.error());
  // Reserved before the two lists below are filled, at 64 bytes an entry: a table of 100 entries
  // reserves 6400.
  if (auto st = ex.ReserveScratch(64 * static_cast<int64_t>(entries->size())); !st) return std::unexpected(st.error());
  // Float texts stay in place (a deque never moves them) while the core reads their views.
  std::deque<std::string> number_texts;
  std::vector<lib::QueryEntry> query;
  query.reserve(entries->size());
  for (const Entry& e : *entries) {
    lib::QueryEntry q;
    if (e.Key.IsString()) {
      q.key = lib::QueryScalar::String(e.Key.Text());
    } else if (e.Key.IsInteger()) {
      q.key = lib::QueryScalar::Integer(e.Key.AsInteger());
    } else {
      // Float and boolean keys end here too; they are not turned into text.
      return Fail(ex, kind::InvalidArgument, "URL query keys must be strings or integers");
    }
    const Value& v = e.Value;
    if (v.IsString()) {
      q.value = lib::QueryScalar::String(v.Text());
    } else if (v.IsInteger()) {
      q.value = lib::QueryScalar::Integer(v.AsInteger());
    } else if (v.IsNumber()) {
      // Integers were taken by the branch above, so only floats come here. They are passed as text
      // made by NumberText, which keeps number formatting out of the URL core.
      number_texts.push_back(NumberText(v.AsNumber()));
      q.value = lib::QueryScalar::Number(number_texts.back());
    } else if (v.IsBoolean()) {
      q.value = lib::QueryScalar::Boolean(v.AsBoolean());
    } else {
      return Fail(ex, kind::InvalidArgument, "URL query values must be scalar text, numbers or booleans");
    }
    query.push_back(q);
  }
  datalib::RunMeter meter(ex);
  return datalib::TextResult(ex, lib::EncodeQuery(query, ex.limits().StringBytes, &meter));
}

// Names and values both become strings: "n=5" gives the text "5", not a number. If the core
// reports a name twice, the later pair overwrites the earlier one in the table.
base::Result<ValueVec> DecodeQuery(Execution& ex, std::span<const Value> args) {
  auto table = ex.NewTable();
  if (!table) return std::unexpected(table.error());
  datalib::RunMeter meter(ex);
  auto pairs = lib::DecodeQuery(args[0].Text(), ex.limits().StringBytes, &meter);
  // Errors from the core still have to be raised as script errors, unlike those of ex, which are
  // passed on as they are.
  if (!pairs) return Raise(ex, pairs.error());
  for (const auto& [name, value] : *pairs) {
    auto k = ex.String(name);
    if (!k) return std::unexpected(k.error());
    auto v = ex.String(value);
    if (!v) return std::unexpected(v.error());
    if (auto st = ex.Set(*table, *k, *v); !st) return std::unexpected(st.error());
  }
  return datalib::One(std::move(*table));
}

}  // namespace

std::vector<Binding> URLLibrary() {
  const DescriptorPtr text = types::String();
  std::vector<Binding> out;
  out.push_back(
      RawFunction("url.encode", {text}, text, [](Execution& ex, std::span<const Value> args) -> base::Result<ValueVec> {
        datalib::RunMeter meter(ex);
        return datalib::TextResult(ex, lib::UrlEncode(args[0].Text(), ex.limits().StringBytes, &meter));
      }));
  out.push_back(
      RawFunction("url.decode", {text}, text, [](Execution& ex, std::span<const Value> args) -> base::Result<ValueVec> {
        datalib::RunMeter meter(ex);
        return datalib::TextResult(ex, lib::UrlDecode(args[0].Text(), false, ex.limits().StringBytes, &meter));
      }));
  // The values are declared as any because EncodeQuery tests the type of each one and gives its
  // own message.
  out.push_back(RawFunction("url.encode_query", {datalib::StringMap(types::Any())}, text, EncodeQuery));
  out.push_back(RawFunction("url.decode_query", {text}, datalib::StringMap(text), DecodeQuery));
  return out;
}

}  // namespace lua
