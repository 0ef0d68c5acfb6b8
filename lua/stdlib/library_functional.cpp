// Five globals that shorten everyday script code.
#include "lua/stdlib/frame.h"
#include "lua/stdlib/library.h"
#include "lua/stdlib/string_format.h"

namespace lua {
namespace {

using namespace frame;

// Gives a failure the ScriptRaised kind, the same kind a script's own error() call reports, so
// pcall hands the script just the message.
base::Error Raised(Execution& ex, std::string message) { return ex.Failure(kind::ScriptRaised, std::move(message)); }

}  // namespace

std::vector<Binding> FunctionalLibrary() {
  std::vector<Binding> out;
  out.push_back(Native("default", {AnyArg(), AnyArg()},
                       [](Execution&, std::span<const Value> a) { return One(a[0].IsNil() ? a[1] : a[0]); }));
  // Only nil is skipped, so coalesce(nil, false, 3) gives false. The fixed first parameter makes a
  // bare coalesce() an argument error.
  out.push_back(Native("coalesce", {AnyArg(), Variadic(AnyArg())}, [](Execution&, std::span<const Value> a) {
    for (const Value& v : a) {
      if (!v.IsNil()) return One(v);
    }
    return One(Value());
  }));
  // One optional parameter serves all four steps, and nil is allowed for each.
  const Param step = Optional(FunctionArg());
  out.push_back(Native("pipe", {AnyArg(), step, step, step, step},
                       [](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
                         Value running = a[0];
                         for (size_t i = 1; i < a.size(); ++i) {
                           // A nil step is passed over and does not end the pipe: pipe(2, nil, f)
                           // still calls f on 2.
                           if (a[i].IsNil()) continue;
                           auto r = ex.NestedCall(a[i], std::span<const Value>(&running, 1));
                           if (!r) return std::unexpected(r.error());
                           // One value travels between steps. Further results are dropped, and a
                           // step that returns nothing hands nil to the next.
                           running = r->empty() ? Value() : (*r)[0];
                         }
                         return One(running);
                       }));
  out.push_back(Native("assertf", {AnyArg(), StringArg(), Variadic(AnyArg())},
                       [](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
                         // The message is formatted only after the test fails, so a passing call
                         // does no formatting work and returns its first argument.
                         if (Truth(a[0])) return One(a[0]);
                         auto message = FormatValues(ex, a[1].Text(), a.subspan(2));
                         if (!message) return std::unexpected(message.error());
                         return std::unexpected(Raised(ex, std::move(*message)));
                       }));
  out.push_back(Native("typecheck", {AnyArg(), StringArg(), Optional(StringArg())},
                       [](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
                         const std::string_view actual = TypeName(a[0]);
                         // The names are compared as plain text, so 'integer' does not match 5,
                         // whose type name is number.
                         if (actual == a[1].Text()) return One(a[0]);
                         std::string label(a[2].IsString() ? a[2].Text() : "value");
                         return std::unexpected(
                             Raised(ex, label + ": expected " + std::string(a[1].Text()) + ", got " + std::string(actual)));
                       }));
  return out;
}

}  // namespace lua
