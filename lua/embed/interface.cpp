/*
 * Turns an environment into one JSON document that describes what scripts can see, plus a hash
 * that changes with the described types. Types, globals, functions and modules are gathered into
 * name-sorted sections, with dotted names folded into nested records. Each section is then
 * rendered twice: as canonical text, which is hashed, and as wire JSON, which goes into the
 * document. A final writer sorts object keys, so equal environments give equal bytes. Changes to
 * the canonical text change the hashes that checkers see.
 */
#include "lua/embed/interface.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lua/embed/descriptor.h"
#include "lua/embed/environment.h"

namespace lua {
namespace {

using Section = std::map<std::string, DescriptorPtr>;

// Dotted names become nested records; a namespace's members are the fields
// of the record under its first segment.
struct PathTree {
  // Set on the node where a path ends. Build uses it just when the node has no children.
  DescriptorPtr leaf;
  std::map<std::string, PathTree> children;

  // Splits at the first dot and recurses on the rest. "string.len" goes to child "string", then
  // sets the leaf of its child "len". Without a dot, substr(0, npos) yields the whole path.
  void Place(std::string_view path, DescriptorPtr d) {
    size_t dot = path.find('.');
    PathTree& child = children[std::string(path.substr(0, dot))];
    if (dot == std::string_view::npos) {
      child.leaf = std::move(d);
    } else {
      child.Place(path.substr(dot + 1), std::move(d));
    }
  }

  DescriptorPtr Build() const {
    if (children.empty()) return leaf;
    std::map<std::string, DescriptorPtr> fields;
    for (const auto& [name, child] : children) fields[name] = child.Build();
    return types::Record(std::move(fields));
  }

  // Used on the root in place of Build, so the top level stays a plain section and just the levels
  // below become records.
  Section Sections() const {
    Section s;
    for (const auto& [name, child] : children) s[name] = child.Build();
    return s;
  }
};

// Gives "name=canonical" pairs joined by semicolons, in the map's byte order whatever the order of
// insertion. A null descriptor leaves nothing after the equals sign, so its name still counts in
// the hash.
std::string CanonicalMap(const Section& s) {
  std::string out;
  for (const auto& [name, d] : s) {
    if (!out.empty()) out += ";";
    out += name + "=" + (d ? d->Canonical() : "");
  }
  return out;
}

// A null descriptor becomes JSON null, so the name stays in the document.
boost::json::object WireMap(const Section& s) {
  boost::json::object o;
  for (const auto& [name, d] : s) o[name] = d ? d->Wire() : boost::json::value(nullptr);
  return o;
}

// FNV-1a: xor first, then multiply, wrapping modulo 2^64. The bytes are read as unsigned so that
// values above 0x7f are not sign-extended, which would change the hash.
uint64_t Fnv1a64(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void WriteString(std::string& out, std::string_view s) {
  // boost::json escapes quotes, backslashes and control characters; the
  // angle brackets and ampersand are escaped on top so the text embeds in
  // HTML unchanged.
  std::string quoted = boost::json::serialize(boost::json::value(boost::json::string_view(s.data(), s.size())));
  // Going byte by byte is fine for UTF-8, because the bytes of a multi-byte character are all 0x80
  // or above and cannot match these three.
  for (char c : quoted) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
}

// boost::json objects keep insertion order, so keys are sorted here at each level to make the
// output independent of how the object was built. Array order carries meaning and is kept.
void WriteSorted(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      std::vector<std::string_view> keys;
      for (const auto& kv : o) keys.emplace_back(kv.key().data(), kv.key().size());
      std::sort(keys.begin(), keys.end());
      out += '{';
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ',';
        WriteString(out, keys[i]);
        out += ':';
        WriteSorted(out, o.at(boost::json::string_view(keys[i].data(), keys[i].size())));
      }
      out += '}';
      return;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        WriteSorted(out, e);
      }
      out += ']';
      return;
    }
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      WriteString(out, std::string_view(s.data(), s.size()));
      return;
    }
    default: out += boost::json::serialize(v);
  }
}

}  // namespace

base::Result<std::string> TypeSpec(const Environment& env) {
  auto named = NamedTypes(env);
  if (!named) return std::unexpected(named.error());

  PathTree globals;
  for (const auto& [name, b] : env.globals) globals.Place(name, b.result);
  Section functions;
  for (const auto& [name, b] : env.bindings) {
    std::vector<DescriptorPtr> params = b.parameters;
    // A binding may describe its input as a list or as one descriptor; the single one counts just
    // when the list is empty.
    if (params.empty() && b.parameter) params.push_back(b.parameter);
    auto fn = types::Function(std::move(params), b.result);
    // Only undotted functions go to the functions section. A dotted one such as string.len joins
    // the globals tree, beside plain globals that share its first segment.
    if (name.find('.') == std::string::npos) {
      functions[name] = fn;
    } else {
      globals.Place(name, fn);
    }
  }
  // Must come after both loops above, since the second one still adds dotted functions to the
  // tree.
  Section globalSection = globals.Sections();
  Section modules;
  for (const auto& [name, b] : env.modules) modules[name] = b.result;

  boost::json::object operators;
  std::string operatorText;
  for (const auto& [type, ops] : env.operators) {
    boost::json::array declared;
    std::string names;
    // A type with a null operator set is still listed, with no operators and no integer lifting.
    if (ops) {
      for (const auto& [op, _] : ops->functions) {  // std::map: byte order
        declared.push_back(boost::json::string(op));
        if (!names.empty()) names += ",";
        names += op;
      }
    }
    bool lifts = ops && ops->liftsInteger;
    operators[type] = boost::json::object{{"declared", std::move(declared)}, {"liftsInteger", lifts}};
    if (!operatorText.empty()) operatorText += ";";
    // A type declaring add and sub that lifts integers reads "Decimal=[add,sub]+int".
    operatorText += type + "=[" + names + "]" + (lifts ? "+int" : "");
  }

  std::string canonical = "types:" + CanonicalMap(*named) + "\nglobals:" + CanonicalMap(globalSection) +
                          "\nfunctions:" + CanonicalMap(functions) + "\nmodules:" + CanonicalMap(modules) +
                          "\noperators:" + operatorText;
  boost::json::array aliases;
  // Aliases enter the hashed text and the schema just when there are some, so an environment
  // without them has no trace of the section in either.
  if (!env.aliases.empty()) {
    std::string names;
    for (const auto& [name, _] : env.aliases) {
      aliases.push_back(boost::json::string(name));
      if (!names.empty()) names += ";";
      names += name;
    }
    canonical += "\naliases:" + names;
  }

  // Built-in modules alone are enough for hasModuleLoader to be true, even with no loader set.
  boost::json::object schema{
      {"types", WireMap(*named)},
      {"globals", WireMap(globalSection)},
      {"functions", WireMap(functions)},
      {"modules", WireMap(modules)},
      {"hasModuleLoader", static_cast<bool>(env.loader) || !env.modules.empty()},
      {"operators", std::move(operators)},
  };
  if (!env.aliases.empty()) schema["requireAliases"] = std::move(aliases);
  // The hash is taken over the canonical text and not over this JSON. It is printed in hex without
  // padding, so it can have fewer than 16 digits.
  boost::json::object doc{
      {"formatVersion", 1},
      {"checkerVersion", "3.0"},
      {"schemaHash", fmt::format("v3:{:x}", Fnv1a64(canonical))},
      {"documentation", boost::json::object()},
      {"schema", std::move(schema)},
  };
  std::string out;
  WriteSorted(out, doc);
  return out;
}

}  // namespace lua
