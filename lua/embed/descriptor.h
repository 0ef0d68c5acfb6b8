// Type descriptors: how the host boundary describes parameters, results,
// globals, named types and codec schemas. Immutable and shared once built.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lua/core/function.h"
#include "lua/embed/host_value.h"

namespace lua {

struct Descriptor {
  bool nominal = false;     // "named": only tables of this nominal type match
  DescriptorPtr key;        // "map"
  HostValue literal;        // "literal": boolean, integer or string
  std::string name;         // "named", "parameter"
  std::string kind;         // "nil", "boolean", "integer", ... (see types::)
  std::vector<DescriptorPtr> members;  // "tuple", "union"; "function" parameters
  DescriptorPtr of;         // element, value, result or underlying type
  std::map<std::string, DescriptorPtr> fields;  // "record"
  int depth = 1;            // height of the tree

  // The JSON form shown in the interface document.
  boost::json::value Wire() const;
  // The text that identifies the type (compared by the named-type check).
  std::string Canonical() const;
};

// Builders; each sets depth from its children.
namespace types {
DescriptorPtr Nil();
DescriptorPtr Boolean();
DescriptorPtr Integer();
DescriptorPtr Number();
DescriptorPtr String();
DescriptorPtr Any();
DescriptorPtr Never();
DescriptorPtr Literal(HostValue value);
DescriptorPtr Optional(DescriptorPtr of);
DescriptorPtr Array(DescriptorPtr of);
DescriptorPtr Map(DescriptorPtr key, DescriptorPtr value);
DescriptorPtr Record(std::map<std::string, DescriptorPtr> fields);
DescriptorPtr Tuple(std::vector<DescriptorPtr> members);
DescriptorPtr Union(std::vector<DescriptorPtr> members);
DescriptorPtr Function(std::vector<DescriptorPtr> parameters, DescriptorPtr result);
DescriptorPtr Variadic(DescriptorPtr of);
DescriptorPtr Named(std::string name, DescriptorPtr of, bool nominal = false);
DescriptorPtr Parameter(std::string name);
// Any kind word with no children ("mixed" and other library shapes).
DescriptorPtr Kind(std::string kind);
}  // namespace types

}  // namespace lua
