// A small command-line flag parser with the conventions users of the
// program know: "-name" or "--name", "name=value" or "name value", boolean
// flags without a value, parsing stops at the first argument that is not a
// flag (or after "--").
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace trellanapp {

// Returned by Parse for "-h" (or "-help" when no help flag is defined).
const base::Error& ErrHelp();

class FlagSet {
 public:
  // Parse failures are written, with the usage, to out.
  explicit FlagSet(std::string name, std::FILE* out = stderr);

  void BoolVar(bool* target, std::string name, bool def, std::string usage);
  void StringVar(std::string* target, std::string name, std::string def, std::string usage);

  // Parses args (without the program name). On failure prints the error and
  // the usage and returns the error; ErrHelp() after printing only the usage.
  base::Status Parse(const std::vector<std::string>& args);

  // What remains after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the named flag was given on the command line.
  bool IsSet(const std::string& name) const;
  // True when the named flag is defined and takes a value.
  bool TakesValue(const std::string& name) const;

  // Replaces the usage text (default: "Usage of <name>:" and the defaults).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void PrintUsage() const;
  // One entry per flag, in order of definition.
  void PrintDefaults() const;
  std::FILE* Output() const { return out_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def;
    bool* boolean = nullptr;
    std::string* text = nullptr;
    bool set = false;
  };
  Flag* find(const std::string& name);
  base::Status fail(std::string message);

  std::string name_;
  std::FILE* out_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
  std::function<void()> usage_;
};

}  // namespace trellanapp
