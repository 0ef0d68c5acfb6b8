// luarun: a developer's command line for scripts.
//
//   luarun --check FILE    compile FILE; print nothing on success, the error on failure
//   luarun --disasm FILE   compile FILE and print its bytecode listing
//   luarun [--instructions N] [--memory-mb N] [--timeout-ms N] [--memory-report] [--module NAME=FILE]... FILE
//                          run FILE and print the values it returns, one a line;
//                          each --module makes FILE's source loadable as require(NAME);
//                          --memory-report prints the modeled memory the results hold on stderr
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "lua/frontend/compile.h"
#include "lua/frontend/disasm.h"
#include "tools/luarun/run.h"

namespace {

int Usage() {
  std::cerr << "usage: luarun --check FILE | --disasm FILE | [--instructions N] [--memory-mb N] [--timeout-ms N] [--memory-report] [--module NAME=FILE]... FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view mode = argv[1];
  if (mode != "--check" && mode != "--disasm") return luarun::Run(argc - 1, argv + 1);
  if (argc != 3) return Usage();
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::cerr << "luarun: cannot read " << argv[2] << "\n";
    return 2;
  }
  std::ostringstream source;
  source << in.rdbuf();
  auto program = lua::Compile(source.str());
  if (!program) {
    std::cerr << program.error().Text() << "\n";
    return 1;
  }
  if (mode == "--disasm") std::cout << lua::Disassemble(**program);
  return 0;
}
