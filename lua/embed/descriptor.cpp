/*
 * Builds the immutable descriptor trees that the contract checks resolve into shapes, and renders
 * them as JSON or as a one-line text. The builders in `types` fill a Descriptor and pass it
 * through Make, which records its depth and freezes it behind a shared pointer. Children must
 * exist before their parent, so trees built here have no cycles and the recursion in Wire and
 * Canonical ends. Subtrees may be shared between parents, since nothing changes them afterwards.
 */
#include "lua/embed/descriptor.h"

#include <algorithm>

#include <boost/json.hpp>

namespace lua {
namespace {

// Reads the depth stored in each direct child instead of walking the tree, so the children must
// have come through Make. A null child counts as 0: a leaf gets 1, an optional integer 2, a record
// holding an array of strings 3.
int DepthOf(const Descriptor& d) {
  int deepest = 0;
  auto see = [&](const DescriptorPtr& c) {
    if (c) deepest = std::max(deepest, c->depth);
  };
  see(d.key);
  see(d.of);
  for (const auto& m : d.members) see(m);
  for (const auto& [_, f] : d.fields) see(f);
  return deepest + 1;
}

// Depth has to be set here, before the move: the shared object is const.
DescriptorPtr Make(Descriptor d) {
  d.depth = DepthOf(d);
  return std::make_shared<const Descriptor>(std::move(d));
}

DescriptorPtr Leaf(std::string kind) {
  Descriptor d;
  d.kind = std::move(kind);
  return Make(std::move(d));
}

std::string Join(const std::vector<DescriptorPtr>& ds, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < ds.size(); ++i) {
    if (i) s += sep;
    s += ds[i] ? ds[i]->Canonical() : "";
  }
  return s;
}

boost::json::value WireOf(const DescriptorPtr& d) { return d ? d->Wire() : boost::json::value(nullptr); }

boost::json::array WireList(const std::vector<DescriptorPtr>& ds) {
  boost::json::array a;
  for (const auto& d : ds) a.push_back(WireOf(d));
  return a;
}

}  // namespace

boost::json::value Descriptor::Wire() const {
  boost::json::object o;
  o["kind"] = kind;
  // Only the name goes out for these kinds; a named type's definition and its nominal flag are
  // left out.
  if (kind == "named" || kind == "parameter") {
    o["name"] = name;
  } else if (kind == "literal") {
    boost::json::object lit;
    if (literal.IsBoolean()) {
      lit["kind"] = "boolean";
      lit["value"] = literal.AsBoolean();
    } else if (literal.IsInteger()) {
      lit["kind"] = "integer";
      lit["value"] = literal.AsInteger();
    } else {
      lit["kind"] = "string";
      lit["value"] = literal.IsString() ? literal.AsString() : std::string();
    }
    o["value"] = std::move(lit);
  } else if (kind == "map") {
    // Map and function write an absent child as null, whereas the generic branch below leaves out
    // an absent `of`.
    o["key"] = WireOf(key);
    o["value"] = WireOf(of);
  } else if (kind == "function") {
    o["parameters"] = WireList(members);
    o["returns"] = WireOf(of);
  } else {
    if (kind == "tuple" || kind == "union") o["members"] = WireList(members);
    if (of) o["of"] = of->Wire();
    if (kind == "record") {
      boost::json::object fs;
      for (const auto& [n, f] : fields) fs[n] = WireOf(f);
      o["fields"] = std::move(fs);
    }
  }
  return o;
}

// Example: a function taking a string and variadic any, returning an optional integer, gives
// `function(string,...any)->optional<integer>`. Absent children become empty text.
std::string Descriptor::Canonical() const {
  if (kind == "named" || kind == "parameter") return name;
  if (kind == "literal") {
    if (literal.IsString()) return "\"" + literal.AsString() + "\"";
    if (literal.IsBoolean()) return literal.AsBoolean() ? "true" : "false";
    if (literal.IsInteger()) return std::to_string(literal.AsInteger());
    return DebugText(literal);
  }
  if (kind == "map") return "map<" + (key ? key->Canonical() : "") + "," + (of ? of->Canonical() : "") + ">";
  if (kind == "function") return "function(" + Join(members, ",") + ")->" + (of ? of->Canonical() : "");
  if (kind == "tuple") return "tuple<" + Join(members, ",") + ">";
  if (kind == "union") return "union<" + Join(members, "|") + ">";
  if (kind == "variadic") return "..." + (of ? of->Canonical() : "");
  // Covers optional, array and any other kind with an inner type. It precedes the record case,
  // which is reached because Record leaves `of` null.
  if (of) return kind + "<" + of->Canonical() + ">";
  if (kind == "record") {
    // std::map already holds the fields in byte order.
    std::string s = "record{";
    bool first = true;
    for (const auto& [n, f] : fields) {
      if (!first) s += ",";
      first = false;
      s += n + ":" + (f ? f->Canonical() : "");
    }
    return s + "}";
  }
  return kind;
}

namespace types {

// The function-local static is initialised once, even with concurrent first calls, so all callers
// share one node.
DescriptorPtr Nil() {
  static const DescriptorPtr d = Leaf("nil");
  return d;
}
DescriptorPtr Boolean() {
  static const DescriptorPtr d = Leaf("boolean");
  return d;
}
DescriptorPtr Integer() {
  static const DescriptorPtr d = Leaf("integer");
  return d;
}
DescriptorPtr Number() {
  static const DescriptorPtr d = Leaf("number");
  return d;
}
DescriptorPtr String() {
  static const DescriptorPtr d = Leaf("string");
  return d;
}
DescriptorPtr Any() {
  static const DescriptorPtr d = Leaf("any");
  return d;
}
// Resolve has no branch for this word, so its shape stays kReject and accepts no value.
DescriptorPtr Never() {
  static const DescriptorPtr d = Leaf("never");
  return d;
}
DescriptorPtr Kind(std::string kind) { return Leaf(std::move(kind)); }

DescriptorPtr Literal(HostValue value) {
  Descriptor d;
  d.kind = "literal";
  d.literal = std::move(value);
  return Make(std::move(d));
}

namespace {
DescriptorPtr Wrap(std::string kind, DescriptorPtr of) {
  Descriptor d;
  d.kind = std::move(kind);
  d.of = std::move(of);
  return Make(std::move(d));
}
DescriptorPtr Listed(std::string kind, std::vector<DescriptorPtr> members) {
  Descriptor d;
  d.kind = std::move(kind);
  d.members = std::move(members);
  return Make(std::move(d));
}
}  // namespace

DescriptorPtr Optional(DescriptorPtr of) { return Wrap("optional", std::move(of)); }
// Contract checks only ask whether the value is a table; element types here, and those of maps and
// records, are not compared with the contents.
DescriptorPtr Array(DescriptorPtr of) { return Wrap("array", std::move(of)); }
DescriptorPtr Variadic(DescriptorPtr of) { return Wrap("variadic", std::move(of)); }
// Results unpacks a tuple only at the top of a result descriptor; nested deeper, it resolves to
// kReject.
DescriptorPtr Tuple(std::vector<DescriptorPtr> members) { return Listed("tuple", std::move(members)); }
DescriptorPtr Union(std::vector<DescriptorPtr> members) { return Listed("union", std::move(members)); }

DescriptorPtr Map(DescriptorPtr key, DescriptorPtr value) {
  Descriptor d;
  d.kind = "map";
  d.key = std::move(key);
  d.of = std::move(value);
  return Make(std::move(d));
}

DescriptorPtr Record(std::map<std::string, DescriptorPtr> fields) {
  Descriptor d;
  d.kind = "record";
  d.fields = std::move(fields);
  return Make(std::move(d));
}

DescriptorPtr Function(std::vector<DescriptorPtr> parameters, DescriptorPtr result) {
  Descriptor d;
  d.kind = "function";
  d.members = std::move(parameters);
  d.of = std::move(result);
  return Make(std::move(d));
}

// A contract check does not look into `of`: any table passes, or with `nominal` set, only one
// whose nominal equals `name`.
DescriptorPtr Named(std::string name, DescriptorPtr of, bool nominal) {
  Descriptor d;
  d.kind = "named";
  d.name = std::move(name);
  d.of = std::move(of);
  d.nominal = nominal;
  return Make(std::move(d));
}

// Contract checks treat this as any.
DescriptorPtr Parameter(std::string name) {
  Descriptor d;
  d.kind = "parameter";
  d.name = std::move(name);
  return Make(std::move(d));
}

}  // namespace types
}  // namespace lua
