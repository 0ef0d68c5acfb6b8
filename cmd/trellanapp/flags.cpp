/*
 * Parses command-line flags into variables owned by the caller. Defining a flag writes its default
 * to the target and records a pointer to it; parsing then walks the arguments once, writes through
 * those pointers and keeps the remainder as positional arguments. Flags must be defined before
 * parsing, and their targets must outlive it. Errors and help both end in the usage text, but with
 * different error values.
 */
#include "cmd/trellanapp/flags.h"

#include <optional>

#include <fmt/format.h>

#include "base/text.h"

namespace trellanapp {

const base::Error& ErrHelp() {
  // One shared instance, so callers can tell a help request from a real failure by comparing with
  // it.
  static const base::Error e("flag: help requested");
  return e;
}

FlagSet::FlagSet(std::string name, std::FILE* out) : name_(std::move(name)), out_(out) {}

void FlagSet::BoolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->def = def ? "true" : "false";
  f->boolean = target;
  flags_.push_back(std::move(f));
}

void FlagSet::StringVar(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  // The default is copied to the target before def is moved into the flag, where it is kept for
  // the usage text.
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->def = std::move(def);
  f->text = target;
  flags_.push_back(std::move(f));
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

bool FlagSet::IsSet(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f->set;
  }
  return false;
}

bool FlagSet::TakesValue(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f->text != nullptr;
  }
  return false;
}

void FlagSet::PrintUsage() const {
  if (usage_) {
    usage_();
    return;
  }
  fmt::print(out_, "Usage of {}:\n", name_);
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& f : flags_) {
    std::string line = "  -" + f->name;
    if (f->text) line += " string";
    // A one-letter boolean such as "  -v" is four characters long and keeps its usage on the same
    // line; longer entries put it on the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->usage;
    if (f->text && !f->def.empty()) line += " (default " + base::Quote(f->def) + ")";
    if (f->boolean && f->def == "true") line += " (default true)";
    fmt::print(out_, "{}\n", line);
  }
}

base::Status FlagSet::fail(std::string message) {
  fmt::print(out_, "{}\n", message);
  PrintUsage();
  return base::Fail(std::move(message));
}

base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  // A failure leaves the remainder empty, while flags parsed before the bad one keep their new
  // values.
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" are positional and end the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // "---x" leaves "-x" and "--=x" leaves "=x" at this point; neither can be a name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    // Only the first "=" splits, so "path=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // Reached only when the lookup failed, so a program can define its own "help" or "h" flag.
      if (name == "help" || name == "h") {
        PrintUsage();
        return std::unexpected(ErrHelp());
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A boolean takes a value only after "=". In "-verbose false" the word "false" is positional
    // and ends the flags.
    if (f->boolean) {
      if (!value) {
        *f->boolean = true;
      } else if (*value == "1" || *value == "t" || *value == "T" || *value == "true" || *value == "TRUE" ||
                 *value == "True") {
        *f->boolean = true;
      } else if (*value == "0" || *value == "f" || *value == "F" || *value == "false" || *value == "FALSE" ||
                 *value == "False") {
        *f->boolean = false;
      } else {
        return fail(fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(*value), name));
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // The next argument is taken whatever it looks like: "-path -verbose" stores "-verbose" as
        // the path.
        value = args[++i];
      }
      *f->text = *value;
    }
    f->set = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace trellanapp
