// Schema validation of script values with a subset of the JSON Schema
// vocabulary. The walk reports every failure with its "$" path instead of
// stopping at the first. Values are reached through a data adapter supplied
// by the binding (see Validator below); the keyword logic lives here.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lua/lib/failure.h"
#include "lua/lib/json.h"
#include "lua/lib/pattern.h"

namespace lua::lib {

// Depths 0 to 100 are walked and 101 fails the call. Elements, properties and combinations each
// add a level, so a schema table that contains itself still ends.
inline constexpr int64_t kValidateMaxDepth = 100;

// A finding about the value, returned as data. Limits and unusable schemas are reported as
// base::Error instead.
struct ValidationFailure {
  std::string path;
  std::string message;
  bool operator==(const ValidationFailure&) const = default;
};

// Integers and floats are separate kinds because const, enum and uniqueItems compare kinds before
// values.
enum class ValueKind { kNil, kBoolean, kInteger, kFloat, kString, kTable, kFunction };

// The character count of minLength and maxLength (Unicode scalar values).
size_t ValidateCharacterCount(std::string_view text);

// Data supplies, for its Value type:
//   ValueKind Kind(const Value&);  bool Boolean(const Value&);
//   int64_t Integer(const Value&); double Float(const Value&);
//   std::string_view Text(const Value&);
//   base::Result<std::optional<Value>> Field(const Value& table, std::string_view name);  // raw, nil as nullopt
//   int64_t Length(const Value& table);                                   // the border
//   base::Result<int64_t> EntryCount(const Value& table);
//   base::Result<Value> At(const Value& table, int64_t i);                // raw t[i]
//   base::Result<std::vector<std::pair<Value, Value>>> Entries(const Value& table);  // iteration order
//   base::Result<bool> Equal(const Value& a, const Value& b);             // raw equality, same kinds
//   bool Fatal(const base::Error& e);  // a limit or cancellation error that must end the call
//   Meter* meter();
template <class Data>
class Validator {
 public:
  using Value = typename Data::Value;

  // Keeps only a reference, so data must outlive the validator.
  explicit Validator(Data& data) : data_(data) {}

  // An empty list means the value is valid. An error means the walk did not finish, and the
  // findings gathered so far are dropped. Path and reservation start afresh, so one validator can
  // serve several checks in turn.
  base::Result<std::vector<ValidationFailure>> Check(const Value& value, const Value& schema) {
    std::vector<ValidationFailure> failures;
    path_ = "$";
    path_reserved_ = 0;
    if (auto st = Validate(0, value, schema, failures); !st) return std::unexpected(st.error());
    return failures;
  }

 private:
  using Failures = std::vector<ValidationFailure>;

  // A failure at the current path.
  base::Status Add(Failures& out, std::string message) {
    // Reserved before the path is copied, so when the reservation fails the list is left
    // unchanged.
    const auto bytes = static_cast<int64_t>(path_.size() + message.size() + 32);
    if (auto st = ReserveScratch(data_.meter(), bytes); !st) return st;
    out.push_back({path_, std::move(message)});
    return {};
  }

  // The walk keeps one path text, extended on the way down and cut back on
  // the way up, so a deep walk over long names holds one path rather than
  // one per level. Its longest length is reserved as working memory.
  base::Status Extend(std::string_view a, std::string_view b, std::string_view c) {
    const size_t need = path_.size() + a.size() + b.size() + c.size();
    // Only growth beyond the longest path so far is reserved. From "$", adding "[12]" needs 5
    // bytes and reserves 5; a later sibling "[3]" needs 4 and reserves nothing.
    if (need > path_reserved_) {
      if (auto st = ReserveScratch(data_.meter(), static_cast<int64_t>(need - path_reserved_)); !st) return st;
      path_reserved_ = need;
    }
    path_.append(a).append(b).append(c);
    return {};
  }
  // A failure at the current path extended by [position].
  base::Status AddAtElement(Failures& out, size_t position, std::string message) {
    // The path is cut back to this mark whether or not the steps below succeed. Positions are
    // 1-based, as the callers pass them.
    const size_t mark = path_.size();
    base::Status st = Extend("[", std::to_string(position), "]");
    if (st) st = Add(out, std::move(message));
    path_.resize(mark);
    return st;
  }
  // The nested walk of an element ([position]) or a property (.name).
  base::Status Nested(std::string_view a, std::string_view b, std::string_view c, int64_t depth, const Value& value,
                      const Value& schema, Failures& out) {
    // Each level restores the path it found, so the next sibling starts from the parent's path.
    // Returning before the resize would leave this element's name in later findings.
    const size_t mark = path_.size();
    base::Status st = Extend(a, b, c);
    if (st) st = Validate(depth, value, schema, out);
    path_.resize(mark);
    return st;
  }

  // Elements 1..border, each charged and reserved.
  base::Result<std::vector<Value>> List(const Value& table) {
    const int64_t n = data_.Length(table);
    // The whole list is reserved before any element is read, so a long table can be refused
    // without loading it.
    if (auto st = ReserveScratch(data_.meter(), n * 32); !st) return std::unexpected(st.error());
    std::vector<Value> items;
    for (int64_t i = 1; i <= n; ++i) {
      if (auto st = Charge(data_.meter(), 1); !st) return std::unexpected(st.error());
      auto v = data_.At(table, i);
      if (!v) return std::unexpected(v.error());
      items.push_back(std::move(*v));
    }
    return items;
  }

  // Gives (is array, is object). A table is an array when its entry count equals its border: {1,
  // 2} gives (true, false), while {1, 2, x = 3} has 3 entries against a border of 2 and gives
  // (false, true). An empty table is both, so it passes either type.
  base::Result<std::pair<bool, bool>> Shape(const Value& v) {
    if (data_.Kind(v) != ValueKind::kTable) return std::pair{false, false};
    auto entries = data_.EntryCount(v);
    if (!entries) return std::unexpected(entries.error());
    const bool array = *entries == data_.Length(v);
    return std::pair{array, !array || *entries == 0};
  }

  bool IsNumber(const Value& v) {
    const ValueKind k = data_.Kind(v);
    return k == ValueKind::kInteger || k == ValueKind::kFloat;
  }
  // Integers and floats meet as doubles here, so a bound of one kind can be applied to a value of
  // the other. Call it only after a kind check, since anything but an integer is read as a float.
  double AsDouble(const Value& v) {
    return data_.Kind(v) == ValueKind::kInteger ? static_cast<double>(data_.Integer(v)) : data_.Float(v);
  }

  // Kinds must agree first, so the integer 1 does not equal the float 1.0. The adapter's Equal
  // expects two values of the same kind.
  base::Result<bool> StrictEqual(const Value& a, const Value& b) {
    if (data_.Kind(a) != data_.Kind(b)) return false;
    return data_.Equal(a, b);
  }

  // The shape is passed in so that the entries are not counted again for each name.
  base::Result<bool> TypeMatches(std::string_view name, const Value& v, std::pair<bool, bool> shape) {
    const ValueKind k = data_.Kind(v);
    if (name == "null") return k == ValueKind::kNil;
    if (name == "boolean") return k == ValueKind::kBoolean;
    if (name == "integer") {
      if (k == ValueKind::kInteger) return true;
      if (k != ValueKind::kFloat) return false;
      const double d = data_.Float(v);
      // A float with no fraction counts as an integer, so 3.0 passes and 3.5 fails. The finite
      // test is needed because trunc leaves infinity unchanged.
      return std::isfinite(d) && d == std::trunc(d);
    }
    if (name == "number") return IsNumber(v);
    if (name == "string") return k == ValueKind::kString;
    if (name == "array") return shape.first;
    if (name == "object") return shape.second;
    return true;  // an unknown name accepts everything
  }

  // Used for messages only. Integers and floats both read "number", and an empty table, which has
  // both shapes, reads "array".
  std::string TypeName(const Value& v, std::pair<bool, bool> shape) {
    switch (data_.Kind(v)) {
      case ValueKind::kNil: return "null";
      case ValueKind::kBoolean: return "boolean";
      case ValueKind::kInteger:
      case ValueKind::kFloat: return "number";
      case ValueKind::kString: return "string";
      case ValueKind::kFunction: return "function";
      case ValueKind::kTable: return shape.first ? "array" : "object";
    }
    return "object";
  }

  // The keyword's value when it has the wanted kind.
  base::Result<std::optional<Value>> Keyword(const Value& schema, std::string_view name,
                                             std::initializer_list<ValueKind> kinds) {
    auto v = data_.Field(schema, name);
    // Returns a failed read and an absent keyword alike as they came; the caller tells them apart.
    if (!v || !*v) return v;
    for (ValueKind k : kinds) {
      if (data_.Kind(**v) == k) return v;
    }
    // A keyword of another kind is treated as absent, not as a schema error: minLength given as
    // the string "3" checks nothing.
    return std::optional<Value>();
  }

  // An error that does not end the call becomes false, so the caller reports it as an ordinary
  // pattern mismatch.
  base::Result<bool> PatternMatches(std::string_view text, std::string_view pattern) {
    LuaPattern lp(text, pattern, data_.meter());
    auto m = lp.First(0);
    if (m) return m->has_value();
    // Malformed patterns and the step budget count as no match; only the
    // run's own limits end the call.
    if (AsLibraryFailure(m.error()) != nullptr || !data_.Fatal(m.error())) return false;
    return std::unexpected(m.error());
  }

  base::Status Validate(int64_t depth, const Value& value, const Value& schema, Failures& out);

  Data& data_;
  // Shared by the whole walk: Add copies it into each finding, and whoever extends it must cut it
  // back.
  std::string path_;
  // The longest length reserved in this check; it is not lowered when the path is cut back.
  size_t path_reserved_ = 0;
};

namespace validate_detail {
std::string Bound(std::string_view relation, double limit);
}

// Returns the error from the enclosing function. The do-while wrapper makes it a single statement,
// so it can be the body of an if or a for without braces. It is undefined again below, so the name
// does not leak into files that include this one.
#define VALIDATE_TRY(expr)                              \
  do {                                                  \
    if (auto _st = (expr); !_st) return std::unexpected(_st.error()); \
  } while (0)

// Applies one schema to one value. The keyword groups run in turn and append to out, and a finding
// in one does not stop the next, so a value of the wrong type can collect more findings. Elements
// and properties recurse through Nested with a longer path; the combinations call this method
// directly and keep the path. An error status ends the whole walk.
template <class Data>
base::Status Validator<Data>::Validate(int64_t depth, const Value& value, const Value& schema, Failures& out) {
  // Every subschema reached arrives here, so one that is not a table fails the whole call, even
  // inside anyOf or not.
  if (depth > kValidateMaxDepth || data_.Kind(schema) != ValueKind::kTable) {
    return FailArgument("validation schema is invalid or too deeply nested");
  }
  // One unit for each schema applied, paid before the table's entries are counted.
  VALIDATE_TRY(Charge(data_.meter(), 1));
  // Worked out once, for the type check, its message and the choice between array and object
  // keywords.
  auto shape_or = Shape(value);
  if (!shape_or) return std::unexpected(shape_or.error());
  const std::pair<bool, bool> shape = *shape_or;
  const ValueKind kind = data_.Kind(value);

// Declares two names in the enclosing scope, which is why most groups stand in their own braces.
// var refers into var_or, so both must stay in the same scope. As it expands to several
// statements, it cannot be the body of an if without braces.
#define VALIDATE_KEYWORD(var, name, ...)                          \
  auto var##_or = Keyword(schema, name, {__VA_ARGS__});           \
  if (!var##_or) return std::unexpected(var##_or.error());        \
  const std::optional<Value>& var = *var##_or

  // type
  {
    VALIDATE_KEYWORD(type, "type", ValueKind::kString, ValueKind::kTable);
    if (type) {
      std::vector<std::string> names;
      if (data_.Kind(*type) == ValueKind::kString) {
        names.emplace_back(data_.Text(*type));
      } else {
        auto items = List(*type);
        if (!items) return std::unexpected(items.error());
        for (const Value& item : *items) {
          if (data_.Kind(item) == ValueKind::kString) names.emplace_back(data_.Text(item));
        }
      }
      // A type list without any string in it puts no limit on the value.
      bool matched = names.empty();
      for (const std::string& name : names) {
        auto m = TypeMatches(name, value, shape);
        if (!m) return std::unexpected(m.error());
        if (*m) {
          matched = true;
          break;
        }
      }
      if (!matched) {
        std::string message = "expected ";
        // Names are joined in schema order: string and null against the number 5 gives "expected
        // string or null, got number".
        for (size_t i = 0; i < names.size(); ++i) message += (i ? " or " : "") + names[i];
        VALIDATE_TRY(Add(out, message + ", got " + TypeName(value, shape)));
      }
    }
  }
  // const
  {
    // Read directly instead of through Keyword, because a const may be of any kind.
    auto limit = data_.Field(schema, "const");
    if (!limit) return std::unexpected(limit.error());
    if (*limit) {
      auto eq = StrictEqual(value, **limit);
      if (!eq) return std::unexpected(eq.error());
      if (!*eq) VALIDATE_TRY(Add(out, "must equal the const value"));
    }
  }
  // enum
  {
    VALIDATE_KEYWORD(options, "enum", ValueKind::kTable);
    if (options) {
      auto items = List(*options);
      if (!items) return std::unexpected(items.error());
      // Stays false for an empty list, so an empty enum refuses every value.
      bool found = false;
      for (const Value& item : *items) {
        auto eq = StrictEqual(value, item);
        if (!eq) return std::unexpected(eq.error());
        if (*eq) {
          found = true;
          break;
        }
      }
      if (!found) VALIDATE_TRY(Add(out, "is not one of the allowed values"));
    }
  }
  // The four bounds.
  if (IsNumber(value)) {
    // fails tells when the bound is broken, not when it holds. A value equal to its limit breaks
    // only the two exclusive bounds.
    struct BoundKeyword {
      std::string_view name;
      std::string_view relation;
      bool (*fails)(double, double);
    };
    static constexpr BoundKeyword kBounds[] = {
        {"minimum", "\xe2\x89\xa5", [](double v, double l) { return v < l; }},
        {"maximum", "\xe2\x89\xa4", [](double v, double l) { return v > l; }},
        {"exclusiveMinimum", ">", [](double v, double l) { return v <= l; }},
        {"exclusiveMaximum", "<", [](double v, double l) { return v >= l; }},
    };
    for (const BoundKeyword& b : kBounds) {
      VALIDATE_KEYWORD(limit, b.name, ValueKind::kInteger, ValueKind::kFloat);
      if (limit && b.fails(AsDouble(value), AsDouble(*limit))) {
        VALIDATE_TRY(Add(out, validate_detail::Bound(b.relation, AsDouble(*limit))));
      }
    }
  }
  // String keywords.
  if (kind == ValueKind::kString) {
    const std::string_view text = data_.Text(value);
    // Counts code points, not bytes: an "e" with a combining accent is 2, the composed letter 1.
    const auto count = static_cast<int64_t>(ValidateCharacterCount(text));
    VALIDATE_KEYWORD(min_length, "minLength", ValueKind::kInteger);
    if (min_length && count < data_.Integer(*min_length)) {
      VALIDATE_TRY(Add(out, "must be at least " + std::to_string(data_.Integer(*min_length)) + " characters"));
    }
    VALIDATE_KEYWORD(max_length, "maxLength", ValueKind::kInteger);
    if (max_length && count > data_.Integer(*max_length)) {
      VALIDATE_TRY(Add(out, "must be at most " + std::to_string(data_.Integer(*max_length)) + " characters"));
    }
    VALIDATE_KEYWORD(pattern, "pattern", ValueKind::kString);
    if (pattern) {
      auto m = PatternMatches(text, data_.Text(*pattern));
      if (!m) return std::unexpected(m.error());
      if (!*m) VALIDATE_TRY(Add(out, "must match pattern '" + std::string(data_.Text(*pattern)) + "'"));
    }
  }
  // Array keywords.
  if (shape.first) {
    // Read once and shared by the array keywords below. An empty table also goes through the
    // object keywords, so minItems and required can both report on it.
    auto items_or = List(value);
    if (!items_or) return std::unexpected(items_or.error());
    const std::vector<Value>& items = *items_or;
    const auto n = static_cast<int64_t>(items.size());
    VALIDATE_KEYWORD(min_items, "minItems", ValueKind::kInteger);
    if (min_items && n < data_.Integer(*min_items)) {
      VALIDATE_TRY(Add(out, "must have at least " + std::to_string(data_.Integer(*min_items)) + " items"));
    }
    VALIDATE_KEYWORD(max_items, "maxItems", ValueKind::kInteger);
    if (max_items && n > data_.Integer(*max_items)) {
      VALIDATE_TRY(Add(out, "must have at most " + std::to_string(data_.Integer(*max_items)) + " items"));
    }
    VALIDATE_KEYWORD(unique, "uniqueItems", ValueKind::kBoolean);
    if (unique && data_.Boolean(*unique)) {
      // Compares each item with those before it, at one unit per comparison: four distinct items
      // cost 1 + 2 + 3 = 6. The cost grows with the square of the length, and the charge inside
      // the loop lets the meter stop it.
      for (size_t i = 1; i < items.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
          VALIDATE_TRY(Charge(data_.meter(), 1));
          auto eq = StrictEqual(items[i], items[j]);
          if (!eq) return std::unexpected(eq.error());
          if (*eq) {
            VALIDATE_TRY(AddAtElement(out, i + 1, "duplicates an earlier item"));
            // One finding per repeated item is enough: three equal items report positions 2 and 3
            // once each.
            break;
          }
        }
      }
    }
    VALIDATE_KEYWORD(each, "items", ValueKind::kTable);
    if (each) {
      for (size_t i = 0; i < items.size(); ++i) {
        // Paths use the script's 1-based positions, so items[0] is reported under "[1]".
        VALIDATE_TRY(Nested("[", std::to_string(i + 1), "]", depth + 1, items[i], *each, out));
      }
    }
  }
  // Object keywords.
  if (shape.second) {
    VALIDATE_KEYWORD(required, "required", ValueKind::kTable);
    if (required) {
      auto names = List(*required);
      if (!names) return std::unexpected(names.error());
      for (const Value& name : *names) {
        if (data_.Kind(name) != ValueKind::kString) continue;
        auto present = data_.Field(value, data_.Text(name));
        if (!present) return std::unexpected(present.error());
        // The adapter gives nil as nullopt, so a field counts as present only when it is not nil.
        // The finding carries the path of the containing table, with the name in the message.
        if (!*present) {
          VALIDATE_TRY(Add(out, "is missing required property '" + std::string(data_.Text(name)) + "'"));
        }
      }
    }
    VALIDATE_KEYWORD(properties, "properties", ValueKind::kTable);
    if (properties) {
      auto entries = data_.Entries(*properties);
      if (!entries) return std::unexpected(entries.error());
      // Findings follow the iteration order of the schema's table. Keys that are not strings are
      // passed over.
      for (const auto& [key, sub] : *entries) {
        if (data_.Kind(key) != ValueKind::kString) continue;
        auto present = data_.Field(value, data_.Text(key));
        if (!present) return std::unexpected(present.error());
        // An absent property is skipped, since reporting it belongs to required; its subschema is
        // then not looked at.
        if (*present) VALIDATE_TRY(Nested(".", data_.Text(key), {}, depth + 1, **present, sub, out));
      }
    }
    VALIDATE_KEYWORD(additional, "additionalProperties", ValueKind::kBoolean, ValueKind::kTable);
    // A value of true sets neither flag, so it acts like an absent keyword and the entries are not
    // scanned.
    const bool refuse = additional && data_.Kind(*additional) == ValueKind::kBoolean && !data_.Boolean(*additional);
    const bool check = additional && data_.Kind(*additional) == ValueKind::kTable;
    if (refuse || check) {
      auto entries = data_.Entries(value);
      if (!entries) return std::unexpected(entries.error());
      for (const auto& [key, field] : *entries) {
        // Other keys, such as array positions in a mixed table, are neither refused nor checked.
        if (data_.Kind(key) != ValueKind::kString) continue;
        bool declared = false;
        // Without a properties keyword every string key counts as undeclared. A declared key was
        // handled above and must not be checked against the additional schema too.
        if (properties) {
          auto sub = data_.Field(*properties, data_.Text(key));
          if (!sub) return std::unexpected(sub.error());
          declared = sub->has_value();
        }
        if (declared) continue;
        if (refuse) {
          VALIDATE_TRY(Add(out, "has unexpected property '" + std::string(data_.Text(key)) + "'"));
        } else {
          VALIDATE_TRY(Nested(".", data_.Text(key), {}, depth + 1, field, *additional, out));
        }
      }
    }
  }
  // Combinations, at the same path.
  {
    VALIDATE_KEYWORD(all, "allOf", ValueKind::kTable);
    if (all) {
      auto subs = List(*all);
      if (!subs) return std::unexpected(subs.error());
      // Writes straight into out, so the reader sees the precise findings of each subschema and
      // not one summary.
      for (const Value& sub : *subs) VALIDATE_TRY(Validate(depth + 1, value, sub, out));
    }
  }
  {
    VALIDATE_KEYWORD(any, "anyOf", ValueKind::kTable);
    if (any) {
      auto subs = List(*any);
      if (!subs) return std::unexpected(subs.error());
      bool matched = false;
      for (const Value& sub : *subs) {
        // A separate list for each attempt keeps the findings of a rejected alternative out of the
        // result. Only its emptiness matters, and the first match ends the search. With no
        // alternatives at all nothing matches, so an empty anyOf fails.
        Failures nested;
        VALIDATE_TRY(Validate(depth + 1, value, sub, nested));
        if (nested.empty()) {
          matched = true;
          break;
        }
      }
      if (!matched) VALIDATE_TRY(Add(out, "does not match any of the anyOf schemas"));
    }
  }
  {
    VALIDATE_KEYWORD(one, "oneOf", ValueKind::kTable);
    if (one) {
      auto subs = List(*one);
      if (!subs) return std::unexpected(subs.error());
      int64_t matched = 0;
      // Does not stop at a second match, because the message gives the full count: two matches out
      // of three read "(matched 2)".
      for (const Value& sub : *subs) {
        Failures nested;
        VALIDATE_TRY(Validate(depth + 1, value, sub, nested));
        if (nested.empty()) ++matched;
      }
      if (matched != 1) {
        VALIDATE_TRY(Add(out,
                         "must match exactly one of the oneOf schemas (matched " + std::to_string(matched) + ")"));
      }
    }
  }
  {
    VALIDATE_KEYWORD(negated, "not", ValueKind::kTable);
    if (negated) {
      Failures nested;
      // The findings are wanted here and then dropped: none means the value fits the negated
      // schema. An error still ends the call and is not taken for a mismatch.
      VALIDATE_TRY(Validate(depth + 1, value, *negated, nested));
      if (nested.empty()) VALIDATE_TRY(Add(out, "must not match the 'not' schema"));
    }
  }
#undef VALIDATE_KEYWORD
  // Success says that the walk was completed; whether the value is valid is told by out.
  return {};
}

#undef VALIDATE_TRY

}  // namespace lua::lib
