// The text module: presenting text by words and grapheme clusters.
#include "lua/lib/text.h"
#include "lua/stdlib/frame.h"
#include "lua/stdlib/library.h"

namespace lua {
namespace {

using namespace frame;

using TextBody = std::function<base::Result<std::string>(Execution&, std::span<const Value>)>;

// Every text function first pays for its first argument's bytes.
Binding TextFunction(std::string name, std::vector<Param> params, TextBody body) {
  // Wraps a body that yields plain text into a native function under the "text." prefix, so the
  // bodies below deal with neither the base charge nor the packing of the result.
  return Native("text." + name, std::move(params),
                [body = std::move(body)](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
                  // The charge comes before the body, so a run that cannot pay stops before the
                  // text work starts.
                  if (auto st = ex.Charge(static_cast<uint64_t>(lib::TextCallCharge(a[0].Text().size()))); !st) {
                    return std::unexpected(st.error());
                  }
                  auto text = body(ex, a);
                  // A failure of the text routine goes through Raise to become an error of this
                  // execution; the error of a charge is passed on as it is.
                  if (!text) return Raise(ex, text.error());
                  return TextResult(ex, *text);
                });
}

// An argument left out arrives as nil, so leaving it out and passing nil mean the same: no value
// given.
std::optional<std::string_view> OptionalText(const Value& v) {
  if (v.IsNil()) return std::nullopt;
  return v.Text();
}

}  // namespace

std::vector<Binding> TextLibrary() {
  const Param s = StringArg();
  std::vector<Binding> out;
  // The five styles share one body. The style's name serves both as the function name and as the
  // selector given to TextCaseStyle, so a new entry here must be a style that routine knows.
  for (const char* style : {"camel", "pascal", "snake", "kebab", "title"}) {
    out.push_back(TextFunction(style, {s}, [style = std::string(style)](Execution& ex, std::span<const Value> a) {
      ExecutionMeter meter(ex);
      return lib::TextCaseStyle(style, a[0].Text(), ex.limits().StringBytes, &meter);
    }));
  }
  out.push_back(TextFunction("capitalize", {s}, [](Execution&, std::span<const Value> a) -> base::Result<std::string> {
    return lib::TextCapital(a[0].Text(), false);
  }));
  out.push_back(TextFunction("slug", {s}, [](Execution&, std::span<const Value> a) -> base::Result<std::string> {
    return lib::TextSlug(a[0].Text());
  }));
  // The third argument is the suffix. When it is absent the library picks its own, as in "hello…"
  // for a cut at 5.
  out.push_back(TextFunction("truncate", {s, IntegerArg(), Optional(s)}, [](Execution& ex, std::span<const Value> a) {
    ExecutionMeter meter(ex);
    return lib::TextTruncate(a[0].Text(), a[1].AsInteger(), OptionalText(a[2]), ex.limits().StringBytes, &meter);
  }));
  out.push_back(TextFunction("wrap", {s, IntegerArg()}, [](Execution&, std::span<const Value> a) {
    return lib::TextWrap(a[0].Text(), a[1].AsInteger());
  }));
  out.push_back(TextFunction("dedent", {s}, [](Execution&, std::span<const Value> a) -> base::Result<std::string> {
    return lib::TextDedent(a[0].Text());
  }));
  out.push_back(TextFunction("indent", {s, s}, [](Execution& ex, std::span<const Value> a) {
    ExecutionMeter meter(ex);
    return lib::TextIndent(a[0].Text(), a[1].Text(), ex.limits().StringBytes, &meter);
  }));
  out.push_back(TextFunction("ordinal", {IntegerArg()}, [](Execution&, std::span<const Value> a) -> base::Result<std::string> {
    return lib::TextOrdinal(a[0].AsInteger());
  }));
  // Without the third argument the library derives the plural itself, as in "cats"; with it, an
  // irregular form such as "mice" can be supplied.
  out.push_back(TextFunction("pluralize", {s, IntegerArg(), Optional(s)}, [](Execution& ex, std::span<const Value> a) {
    ExecutionMeter meter(ex);
    return lib::TextPluralize(a[0].Text(), a[1].AsInteger(), OptionalText(a[2]), ex.limits().StringBytes, &meter);
  }));
  return out;
}

}  // namespace lua
