/*
 * Parses the options, then compiles one Lua script, runs it under limits and prints its results.
 * Module files are read during parsing, before the script itself is opened. Control then passes
 * through Compile, NewEnvironment, Start, Load and Call, and the first error ends the run. The
 * exit code separates the stages: 2 for usage, unreadable files and setup, 1 for compiling,
 * loading, running or converting results, 0 for success.
 */
#include "tools/luarun/run.h"

#include "lua/library/library.h"

#include "lua/stdlib/frame.h"
#include "lua/stdlib/library.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "lua/core/execution.h"
#include "lua/embed/environment.h"
#include "lua/embed/modules.h"
#include "lua/frontend/compile.h"

namespace luarun {
namespace {

// What a developer runs by default: the service's instruction budget.
constexpr uint64_t kDefaultInstructions = 10'000'000;

int RunUsage() {
  std::cerr << "usage: luarun --check FILE | --disasm FILE | [--instructions N] [--memory-mb N] [--timeout-ms N] [--memory-report] [--module NAME=FILE]... FILE\n";
  return 2;
}

// Accepts only a whole decimal number above zero. from_chars stops at the first character it
// cannot use, so the comparison with the end refuses "12x"; "0", "-3" and values too large for
// int64_t are refused as well.
bool ParseCount(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

}  // namespace

int Run(int argc, char** argv) {
  lua::Limits limits;
  limits.Instructions = kDefaultInstructions;
  const char* file = nullptr;
  std::vector<lua::Binding> modules;  // --module NAME=FILE, offered through require
  bool memoryReport = false;
  // Counting starts at 0 because main passes argv + 1, so the program name is already gone.
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--memory-report") {
      memoryReport = true;
    } else if (arg == "--module") {
      if (i + 1 >= argc) return RunUsage();
      std::string_view spec = argv[++i];
      size_t eq = spec.find('=');
      // The name ends at the first equals sign, so the path may hold more of them: "m=a=b" loads
      // file "a=b" as module "m". An empty name is refused.
      if (eq == 0 || eq == std::string_view::npos) return RunUsage();
      std::string path(spec.substr(eq + 1));
      std::ifstream moduleIn(path, std::ios::binary);
      if (!moduleIn) {
        std::cerr << "luarun: cannot read " << path << "\n";
        return 2;
      }
      std::ostringstream moduleSource;
      moduleSource << moduleIn.rdbuf();
      modules.push_back(lua::ModuleBinding(std::string(spec.substr(0, eq)), moduleSource.str()));
    } else if (arg == "--instructions" || arg == "--memory-mb" || arg == "--timeout-ms") {
      int64_t n = 0;
      if (i + 1 >= argc || !ParseCount(argv[i + 1], n)) return RunUsage();
      ++i;
      if (arg == "--instructions") limits.Instructions = static_cast<uint64_t>(n);
      if (arg == "--memory-mb") {
        // The shift turns mebibytes into bytes, 64 becoming 67108864; this check keeps it from
        // overflowing.
        if (n > (INT64_MAX >> 20)) return RunUsage();
        limits.MemoryBytes = n << 20;
      }
      if (arg == "--timeout-ms") {
        // Milliseconds become nanoseconds, 1500 giving 1500000000, and the bound is checked before
        // multiplying.
        if (n > INT64_MAX / 1'000'000) return RunUsage();
        limits.TotalDuration = n * 1'000'000;
      }
    } else if (!file && !arg.starts_with("--")) {
      file = argv[i];
    } else {
      // Unknown options and a second plain argument both end here, so options may stand before or
      // after the one script file.
      return RunUsage();
    }
  }
  if (!file) return RunUsage();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "luarun: cannot read " << file << "\n";
    return 2;
  }
  std::ostringstream source;
  source << in.rdbuf();
  auto program = lua::Compile(source.str());
  if (!program) {
    std::cerr << program.error().Text() << "\n";
    return 1;
  }
  // The service's library set, with print writing each line to standard output.
  std::vector<lua::Binding> bindings = lua::library::All();
  lua::LogOptions printOptions{0, [](const base::Context&, std::string_view line) -> base::Status {
                                 std::cout << line << '\n';
                                 return {};
                               }};
  // The span points at the local printOptions, which lives until Run returns and so outlasts the
  // script's execution.
  bindings.push_back(lua::LogSink(std::span<const lua::LogOptions>(&printOptions, 1)));
  for (lua::Binding& m : modules) bindings.push_back(std::move(m));
  auto env = lua::NewEnvironment(bindings);
  if (!env) {
    std::cerr << env.error().Text() << "\n";
    return 2;
  }
  lua::Execution ex(*env);
  if (auto st = ex.Start(base::Context::Background(), limits); !st) {
    std::cerr << st.error().Text() << "\n";
    return 2;
  }
  auto main = ex.Load(*program);
  if (!main) {
    std::cerr << main.error().Text() << "\n";
    return 1;
  }
  auto results = ex.Call(*main, {});
  if (!results) {
    std::cerr << results.error().Text() << "\n";
    return 1;
  }
  // Values are converted and printed one at a time, so if one has no text form, those before it
  // are already on standard output when the run ends with 1.
  for (const lua::Value& v : *results) {
    auto text = ex.Text(v);
    if (!text) {
      std::cerr << text.error().Text() << "\n";
      return 1;
    }
    std::cout << *text << "\n";
  }
  // Measured while the results still hold what the script built.
  if (memoryReport) std::cerr << "modeled memory: " << ex.Memory() << " bytes\n";
  ex.FinishBudget();
  return 0;
}

}  // namespace luarun
