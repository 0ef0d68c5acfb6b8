// Helpers shared by the execution core's tests: run a snippet, describe the
// outcome in one comparable form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lua/core/execution.h"
#include "lua/frontend/compile.h"

namespace lua::testing {

// Values as tests compare them: integers bare, floats in number text (so 2
// and 2.0 differ), strings double-quoted.
inline std::string Describe(const Value& v) {
  if (v.IsString()) return QuoteText(v.Text());
  return ValueText(v);
}

struct Outcome {
  bool ok = false;
  std::vector<std::string> values;  // on success
  std::string kind;                 // on failure
  std::string message;
  Position position{0, 0, 0};
  std::string text;  // the whole error text
};

inline Outcome RunIn(Execution& ex, std::string_view source) {
  Outcome out;
  auto program = Compile(source);
  if (!program) {
    out.kind = "compile";
    out.message = program.error().Text();
    return out;
  }
  auto main = ex.Load(*program);
  if (!main) {
    out.kind = "load";
    out.message = main.error().Text();
    return out;
  }
  auto r = ex.Call(*main, {});
  if (!r) {
    out.text = r.error().Text();
    if (const ScriptError* se = r.error().As<ScriptError>()) {
      out.kind = se->Kind;
      out.message = se->Message;
      out.position = se->Position;
    } else {
      out.kind = "plain";
      out.message = r.error().Text();
    }
    return out;
  }
  out.ok = true;
  for (const Value& v : *r) out.values.push_back(Describe(v));
  return out;
}

inline Limits DefaultLimits() { return Limits{.Instructions = 10'000'000}; }

inline Outcome RunScript(std::string_view source, Limits limits = DefaultLimits(),
                   std::shared_ptr<const Environment> env = nullptr) {
  Execution ex(std::move(env));
  if (auto st = ex.Start(base::Context::Background(), limits); !st) {
    Outcome out;
    out.kind = "limits";
    out.message = st.error().Text();
    return out;
  }
  return RunIn(ex, source);
}

// The results joined by ", ", or "kind: message" for a failure.
inline std::string Show(const Outcome& o) {
  if (!o.ok) return o.kind + ": " + o.message;
  std::string s;
  for (size_t i = 0; i < o.values.size(); ++i) {
    if (i) s += ", ";
    s += o.values[i];
  }
  return s;
}

// setmetatable is a library function; scripts run by the engine's own tests
// get it this way.
inline void BindSetmetatable(Execution& ex) {
  Binding smt;
  smt.name = "setmetatable";
  smt.native = [](Execution& e, std::span<const Value> a) -> base::Result<ValueVec> {
    if (auto st = e.SetMetatable(a[0], a.size() > 1 ? a[1] : Value()); !st) return std::unexpected(st.error());
    return ValueVec{a[0]};
  };
  ex.SetGlobal("setmetatable", MakeHostFunction(smt, &ex));
}

}  // namespace lua::testing
