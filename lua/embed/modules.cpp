/*
 * Runs Lua modules and library programs inside the execution that asks for them. A require call
 * goes from the native function to RequireIn, which answers from the execution's cache or else
 * fetches source text, compiles it, loads the chunk, calls it and caches the first result.
 * ProgramLoader starts from an already compiled program and caches nothing, so its chunk runs on
 * each call. Both paths draw on one load counter in the execution, and both turn a loader's error
 * into a script failure through LoaderFailure.
 */
#include "lua/embed/modules.h"

#include "base/text.h"
#include "lua/embed/contract.h"
#include "lua/frontend/compile.h"

namespace lua {
namespace {

// Wrapping ErrModuleNotFound puts the name in the text while LoaderFailure can still recognise the
// error with Is.
base::Error NotFound(std::string_view name) {
  return base::Error::WrapText("module not found: " + std::string(name), ErrModuleNotFound());
}

// With an empty alias, registered modules win over the environment's loader. A non-empty alias
// asks its own loader alone and never falls back to the other two.
base::Result<std::string> LoadSource(const Environment& env, const base::Context& ctx, std::string_view alias,
                                     std::string_view name) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  if (!base::IsValidUTF8(name)) return base::Fail("invalid UTF-8 module name");
  const ModuleLoadFunc* loader = nullptr;
  if (alias.empty()) {
    if (auto it = env.modules.find(name); it != env.modules.end()) return it->second.module->source;
    if (env.loader) loader = &env.loader;
  } else if (auto it = env.aliases.find(alias); it != env.aliases.end()) {
    loader = &it->second;
  }
  if (!loader) return std::unexpected(NotFound(name));
  auto source = (*loader)(ctx, name);
  if (!source) return source;
  // The loader is host code that may take long, so cancellation is tested again before its result
  // is used.
  if (auto err = ctx.Err()) return std::unexpected(*err);
  if (!base::IsValidUTF8(*source)) return base::Fail("invalid UTF-8 module source");
  return source;
}

base::Error LoaderFailure(Execution& ex, const base::Error& e) {
  if (e.Is(ErrModuleNotFound())) return ex.Failure(kind::ModuleNotFound, "module not found");
  return ex.NormalizeError(e);
}

base::Status CountLoad(Execution& ex) {
  // Tested before the increment: a limit of 3 admits three loads and refuses the fourth.
  if (ex.moduleLoads >= ex.limits().ModuleLoads) {
    return std::unexpected(ex.Failure(kind::ModuleError, "module load limit exceeded"));
  }
  ++ex.moduleLoads;
  return {};
}

}  // namespace

const base::Error& ErrModuleNotFound() {
  static const base::Error e("module not found");
  return e;
}

Binding ModuleBinding(std::string name, std::string source, DescriptorPtr descriptor) {
  Binding b;
  b.name = std::move(name);
  auto reg = std::make_shared<ModuleRegistration>();
  reg->descriptor = descriptor ? descriptor : types::Any();
  reg->source = std::move(source);
  b.result = reg->descriptor;
  b.module = std::move(reg);
  return b;
}

Binding ModuleLoaderBinding(ModuleLoadFunc loader) {
  Binding b;
  b.name = "loader";
  b.loader = std::move(loader);
  return b;
}

base::Result<Value> RequireIn(Execution& ex, std::string_view alias, std::string_view name) {
  std::string key = alias.empty() ? std::string(name) : std::string(alias) + '\0' + std::string(name);
  if (auto st = ex.Charge(0); !st) return std::unexpected(st.error());
  if (auto it = ex.loadedModules.find(key); it != ex.loadedModules.end()) return it->second;
  // The cache was asked first, so a key found here belongs to a module still running: if a
  // requires b and b requires a, the second request for a ends here instead of recursing.
  if (ex.loadingModules.contains(key)) return std::unexpected(ex.Failure(kind::ModuleError, "module require cycle"));
  // Cache hits have returned by now and cost no load, but a load that fails further down has still
  // used one.
  if (auto st = CountLoad(ex); !st) return std::unexpected(st.error());
  const Environment* env = ex.environment();
  if (!env) return std::unexpected(ex.Failure(kind::ModuleNotFound, "module not found"));
  auto source = LoadSource(*env, ex.context(), alias, name);
  if (!source) return std::unexpected(LoaderFailure(ex, source.error()));
  // The price is one unit plus one for each full 32 bytes, so 100 bytes cost 4. It is paid before
  // the compiler does the work.
  if (auto st = ex.Charge(source->size() / 32 + 1); !st) return std::unexpected(st.error());
  auto program = Compile(*source);
  if (!program) return std::unexpected(ex.Failure(kind::ModuleError, "module failed to compile"));
  ex.loadingModules.insert(key);
  // Clears the mark on each way out, failures included, so that a later require of the name tries
  // again instead of reporting a cycle.
  struct Unmark {
    Execution& ex;
    const std::string& key;
    ~Unmark() { ex.loadingModules.erase(key); }
  } unmark{ex, key};
  auto main = ex.Load(*program);
  if (!main) return std::unexpected(main.error());
  auto r = ex.Call(*main, {});
  if (!r) return std::unexpected(r.error());
  // A chunk that returns nothing is cached as a default Value and so is not run again either.
  // Results after the first are dropped.
  Value v = r->empty() ? Value() : r->front();
  ex.loadedModules[key] = v;
  return v;
}

NativeFunction ModuleFunction(std::string alias) {
  return [alias = std::move(alias)](Execution& ex, std::span<const Value> args) -> base::Result<ValueVec> {
    if (args.empty() || !args[0].IsString()) {
      return std::unexpected(ex.Failure(kind::TypeMismatch, "module name must be string"));
    }
    auto v = RequireIn(ex, alias, args[0].Text());
    if (!v) return std::unexpected(v.error());
    return ValueVec{std::move(*v)};
  };
}

std::shared_ptr<const Binding> RequireBinding() {
  static const auto b = [] {
    Binding r;
    r.name = "require";
    r.parameters = {types::String()};
    r.result = types::Any();
    r.native = ModuleFunction("");
    return std::make_shared<const Binding>(std::move(r));
  }();
  return b;
}

Binding ProgramLoader(std::string name, ProgramLoadFunc loader) {
  if (!loader) {
    Binding b;
    b.name = std::move(name);
    // The fault travels inside the binding and surfaces when the binding is filed; Overlay::Make,
    // for one, refuses a binding whose err is set.
    b.err = std::make_shared<const base::Error>("program loader must be non-nil");
    return b;
  }
  auto load = [loader = std::move(loader)](Execution& ex, std::span<const Value> args) -> base::Result<ValueVec> {
    if (auto st = CountLoad(ex); !st) return std::unexpected(st.error());
    std::string library(args[0].Text());
    auto program = loader(ex.context(), library);
    if (!program) return std::unexpected(LoaderFailure(ex, program.error()));
    if (auto st = ex.Charge(0); !st) return std::unexpected(st.error());
    // A successful result can still hold a null program, so that is tested before verified is
    // read.
    if (!*program || !(*program)->verified) {
      return std::unexpected(ex.Failure(kind::ModuleError, "loader returned an unverified program"));
    }
    auto main = ex.Load(*program);
    if (!main) return std::unexpected(main.error());
    auto r = ex.Call(*main, {});
    if (!r) {
      // Working on a copy keeps the script error's other fields and changes only the message.
      // Errors of another type pass through as they are.
      if (const ScriptError* se = r.error().As<ScriptError>()) {
        ScriptError copy = *se;
        copy.Message = "library " + base::Quote(library) + ": " + se->Message;
        return std::unexpected(copy.ToError());
      }
      return std::unexpected(r.error());
    }
    return ValueVec{r->empty() ? Value() : r->front()};
  };
  return RawFunction(std::move(name), {types::String()}, types::Any(), std::move(load));
}

}  // namespace lua
