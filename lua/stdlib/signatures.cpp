/*
 * Provides the declared parameter and result types of the core library's functions and constants,
 * looked up by full name. The declarations are kept as text in two tables and parsed on the first
 * lookup by a small recursive descent reader, which builds type descriptors as it goes. The parsed
 * map is then kept for the life of the process and shared by all lookups. ParseSignature offers
 * the same reader for a single signature.
 */
#include "lua/stdlib/signatures.h"

#include <cctype>
#include <map>
#include <string>

#include "base/text.h"
#include "lua/embed/descriptor.h"

namespace lua::frame {
namespace {

// Every function of the core library with its declared signature, and the
// constants with their types, as the library's documentation states them.
constexpr std::string_view kSignatures[] = {
    // Basic globals.
    "type(v: any) -> string",
    "tostring(v: any) -> string",
    "tonumber(v: any, base: integer?) -> number?",
    "assert(v: T, message: any?) -> T",
    "error(v: any?, level: integer?) -> never",
    "rawequal(a: any, b: any) -> boolean",
    "setmetatable(t: {any: any}, mt: any) -> {any: any}",
    "getmetatable(t: {any: any}) -> any",
    "rawget(t: {any: any}, key: any) -> any",
    "rawset(t: {any: any}, key: any, value: any) -> {any: any}",
    "select(n: any, ...: any) -> ...any",
    "inspect(v: any) -> string",
    "unpack(t: {any: any}, i: integer?, j: integer?) -> ...any",
    // Functional globals and print.
    "default(v: any, fallback: any) -> any",
    "coalesce(first: any, ...: any) -> any",
    "pipe(v: any, f1: function?, f2: function?, f3: function?, f4: function?) -> any",
    "assertf(v: any, format: string, ...: any) -> any",
    "typecheck(v: T, typeName: string, label: string?) -> T",
    "print(...: any) -> any",
    // Sets.
    "set.new(values: {any}) -> {any: boolean}",
    "set.has(s: {any: boolean}, v: any) -> boolean",
    "set.add(s: {any: boolean}, v: any) -> {any: boolean}",
    "set.remove(s: {any: boolean}, v: any) -> {any: boolean}",
    "set.union(a: {any: boolean}, b: {any: boolean}) -> {any: boolean}",
    "set.intersection(a: {any: boolean}, b: {any: boolean}) -> {any: boolean}",
    "set.difference(a: {any: boolean}, b: {any: boolean}) -> {any: boolean}",
    "set.tolist(s: {any: boolean}) -> {any}",
    // Table paths.
    "tpath.get(t: {any: any}, path: string, default: any?) -> any",
    "tpath.set(t: T, path: string, value: any) -> T",
    "tpath.exists(t: {any: any}, path: string) -> boolean",
    "tpath.delete(t: T, path: string) -> T",
    // Strings.
    "string.len(s: string) -> integer",
    "string.lower(s: string) -> string",
    "string.upper(s: string) -> string",
    "string.sub(s: string, i: integer, j: integer?) -> string",
    "string.rep(s: string, n: integer, sep: string?) -> string",
    "string.byte(s: string, i: integer?, j: integer?) -> ...integer",
    "string.char(...: integer) -> string",
    "string.format(fmt: string, ...: any) -> string",
    "string.split(s: string, sep: string) -> {string}",
    "string.trim(s: string) -> string",
    "string.ltrim(s: string) -> string",
    "string.rtrim(s: string) -> string",
    "string.startswith(s: string, prefix: string) -> boolean",
    "string.endswith(s: string, suffix: string) -> boolean",
    "string.contains(s: string, text: string) -> boolean",
    "string.replace(s: string, old: string, new: string, n: integer?) -> string",
    "string.padleft(s: string, width: integer, fill: string?) -> string",
    "string.padright(s: string, width: integer, fill: string?) -> string",
    "string.reverse(s: string) -> string",
    "string.isempty(s: string) -> boolean",
    "string.lines(s: string) -> {string}",
    "string.join(sep: string, items: {any: any}) -> string",
    "string.find(s: string, pattern: string, init: integer?, plain: boolean?) -> (integer?, integer?, ...any)",
    "string.match(s: string, pattern: string, init: integer?) -> ...any",
    "string.captures(s: string, pattern: string, init: integer?) -> {any}?",
    "string.matchall(s: string, pattern: string) -> {string}",
    "string.gsub(s: string, pattern: string, repl: any, n: integer?) -> (string, integer)",
    // Text.
    "text.camel(s: string) -> string",
    "text.pascal(s: string) -> string",
    "text.snake(s: string) -> string",
    "text.kebab(s: string) -> string",
    "text.title(s: string) -> string",
    "text.capitalize(s: string) -> string",
    "text.slug(s: string) -> string",
    "text.truncate(s: string, n: integer, suffix: string?) -> string",
    "text.wrap(s: string, width: integer) -> string",
    "text.dedent(s: string) -> string",
    "text.indent(s: string, prefix: string) -> string",
    "text.ordinal(n: integer) -> string",
    "text.pluralize(word: string, n: integer, plural: string?) -> string",
    // Tables.
    "table.insert(t: {any: any}, a: any, b: any?) -> any",
    "table.remove(t: {any: any}, pos: integer?) -> any",
    "table.concat(t: {any: any}, sep: string?, i: integer?, j: integer?) -> string",
    "table.keys(t: {any: any}) -> {any}",
    "table.values(t: {any: any}) -> {any}",
    "table.items(t: {any: any}) -> {any}",
    "table.size(t: {any: any}) -> integer",
    "table.isempty(t: {any: any}) -> boolean",
    "table.contains(t: {any: any}, v: any) -> boolean",
    "table.has(t: {any: any}, k: any) -> boolean",
    "table.slice(t: {any: any}, i: integer, j: integer?) -> {any}",
    "table.reverse(t: {any: any}) -> {any}",
    "table.take(t: {any: any}, count: integer) -> {any}",
    "table.drop(t: {any: any}, count: integer) -> {any}",
    "table.merge(a: {any: any}, b: {any: any}) -> {any: any}",
    "table.clone(t: T) -> T",
    "table.extend(t: T, src: {any: any}) -> T",
    "table.defaults(t: {any: any}, src: {any: any}) -> {any: any}",
    "table.append(t: {any: any}, a: any, b: any?, c: any?, d: any?) -> {any: any}",
    "table.clear(t: {any: any}) -> {any: any}",
    "table.indexof(t: {any: any}, v: any) -> any",
    "table.find(t: {any: any}, v: any) -> any",
    "table.findindex(t: {any: any}, v: any) -> any",
    "table.reduce(t: {any: any}, fn: function, init: any) -> any",
    "table.flatten(t: {any: any}) -> {any}",
    "table.maxn(t: {any: any}) -> number",
    "table.unpack(t: {any: any}, i: integer?, j: integer?) -> ...any",
    "table.sort(t: {any: any}, cmp: function?) -> nil",
    "table.sorted(t: {any: any}, cmp: function?) -> {any}",
    "table.sort_by(t: {any: any}, key: function, cmp: function?) -> {any}",
    "table.map(t: {any: any}, fn: function) -> {any}",
    "table.collect(t: {any: any}, fn: function) -> {any}",
    "table.filter(t: {any: any}, fn: function) -> {any}",
    "table.each(t: {any: any}, fn: function) -> any",
    "table.any(t: {any: any}, fn: function) -> boolean",
    "table.all(t: {any: any}, fn: function) -> boolean",
    "table.count(t: {any: any}, fn: function?) -> integer",
    "table.partition(t: {any: any}, fn: function) -> {any}",
    "table.group_by(t: {any: any}, fn: function) -> {any: any}",
    "table.unique(t: {any: any}) -> {any}",
    "table.unique_by(t: {any: any}, fn: function) -> {any}",
    "table.tomap(t: {any: any}, kf: function, vf: function) -> {any: any}",
    "table.deepcopy(v: T) -> T",
    // Math.
    "math.floor(x: number) -> integer",
    "math.ceil(x: number) -> integer",
    "math.trunc(x: number) -> integer",
    "math.abs(x: number) -> number",
    "math.min(x: number, ...: number) -> number",
    "math.max(x: number, ...: number) -> number",
    "math.clamp(x: number, lo: number, hi: number) -> number",
    "math.sign(x: number) -> integer",
    "math.round(x: number, places: integer?) -> number",
    "math.lerp(a: number, b: number, t: number) -> number",
    "math.approx(a: number, b: number, tolerance: number) -> boolean",
    "math.isinteger(x: any) -> boolean",
    "math.fmod(a: number, b: number) -> number",
    "math.modf(x: number) -> (number, number)",
    "math.frexp(x: number) -> (number, integer)",
    "math.ldexp(m: number, e: integer) -> number",
    "math.sqrt(x: number) -> number",
    "math.exp(x: number) -> number",
    "math.log10(x: number) -> number",
    "math.sin(x: number) -> number",
    "math.cos(x: number) -> number",
    "math.tan(x: number) -> number",
    "math.asin(x: number) -> number",
    "math.acos(x: number) -> number",
    "math.sinh(x: number) -> number",
    "math.cosh(x: number) -> number",
    "math.tanh(x: number) -> number",
    "math.deg(x: number) -> number",
    "math.rad(x: number) -> number",
    "math.pow(a: number, b: number) -> number",
    "math.atan2(a: number, b: number) -> number",
    "math.log(x: number, base: number?) -> number",
    "math.atan(y: number, x: number?) -> number",
    // Bit32.
    "bit32.band(a: number, b: number, c: number?, d: number?) -> integer",
    "bit32.bor(a: number, b: number, c: number?, d: number?) -> integer",
    "bit32.bxor(a: number, b: number, c: number?, d: number?) -> integer",
    "bit32.bnot(x: number) -> integer",
    "bit32.lshift(x: number, n: number) -> integer",
    "bit32.rshift(x: number, n: number) -> integer",
    "bit32.arshift(x: number, n: number) -> integer",
    "bit32.lrotate(x: number, n: number) -> integer",
    "bit32.rrotate(x: number, n: number) -> integer",
    "bit32.extract(x: number, field: number, width: number?) -> integer",
    "bit32.replace(x: number, v: number, field: number, width: number?) -> integer",
    // Statistics.
    "stats.sum(values: {number}) -> number",
    "stats.mean(values: {number}) -> number",
    "stats.min(values: {number}) -> number",
    "stats.max(values: {number}) -> number",
    "stats.range(values: {number}) -> number",
    "stats.median(values: {number}) -> number",
    "stats.mode(values: {number}) -> number",
    "stats.variance(values: {number}, sample: boolean?) -> number",
    "stats.stddev(values: {number}, sample: boolean?) -> number",
    "stats.percentile(values: {number}, p: number) -> number",
};

// The constant globals and their types.
constexpr std::pair<std::string_view, std::string_view> kConstants[] = {
    {"_VERSION", "string"},
    {"math.pi", "number"},
    {"math.huge", "number"},
    {"math.maxinteger", "integer"},
    {"math.mininteger", "integer"},
};

// Reads one signature or one type from left to right, with at_ as its sole state. The methods
// follow the grammar: Whole and LoneType are the entry points, Type and Primary call each other
// for nested types, and Take, Word and Space do the scanning. An instance is good for one parse,
// because nothing sets the position back.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads a name, the parameters in parentheses, "->" and the result, and requires the text to end
  // there. For "string.rep(s: string, n: integer, sep: string?) -> string" it gives the name
  // "string.rep", three parameters, the last of them optional, and a string result.
  base::Result<std::pair<std::string, Signature>> Whole() {
    // Dots are allowed here, so the module prefix stays part of the name; parameter names and type
    // words are read without them.
    std::string name = Word(true);
    if (name.empty() || !Take("(")) return Fail("a name and \"(\"");
    Signature sig;
    // An empty list is settled before the loop, which expects at least one parameter on each pass.
    // That is also why a comma right before ")" is refused.
    if (!Take(")")) {
      for (;;) {
        if (Take("...")) {
          if (!Take(":")) return Fail("\":\" after \"...\"");
          auto t = Type();
          if (!t) return std::unexpected(t.error());
          sig.parameters.push_back(types::Variadic(*t));
          // Nothing but the closing parenthesis is accepted after "...", so a variadic parameter
          // can only be the last one.
          if (!Take(")")) return Fail("\")\" after the variadic parameter");
          break;
        }
        // The parameter's name must be there but is dropped: a signature keeps types by position.
        if (Word(false).empty() || !Take(":")) return Fail("a parameter name and \":\"");
        auto t = Type();
        if (!t) return std::unexpected(t.error());
        sig.parameters.push_back(*t);
        if (Take(")")) break;
        if (!Take(",")) return Fail("\",\" or \")\"");
      }
    }
    if (!Take("->")) return Fail("\"->\"");
    auto r = Result();
    if (!r) return std::unexpected(r.error());
    sig.result = *r;
    Space();
    // Text left over is an error, so a stray character after a complete signature does not pass
    // unnoticed.
    if (at_ != text_.size()) return Fail("the end");
    return std::pair{std::move(name), std::move(sig)};
  }

  // Reads a text that is just a type, as the constants have. An error from the type itself comes
  // first; the check for leftover text applies once the type was read.
  base::Result<DescriptorPtr> LoneType() {
    auto t = Type();
    Space();
    if (t && at_ != text_.size()) return Fail("the end");
    return t;
  }

 private:
  // Reads what follows "->" in one of three forms. A bare "...any" becomes a tuple with one
  // variadic member, a list in parentheses becomes a tuple of its members, and anything else is a
  // single type without a tuple around it.
  base::Result<DescriptorPtr> Result() {
    if (Take("...")) {
      auto t = Type();
      if (!t) return t;
      return types::Tuple({types::Variadic(*t)});
    }
    if (Take("(")) {
      std::vector<DescriptorPtr> members;
      for (;;) {
        // Unlike in the parameter list, a variadic member is not forced to be last here. The
        // results of string.find, "(integer?, integer?, ...any)", give a tuple of three members.
        if (Take("...")) {
          auto t = Type();
          if (!t) return t;
          members.push_back(types::Variadic(*t));
        } else {
          auto t = Type();
          if (!t) return t;
          members.push_back(*t);
        }
        if (Take(")")) break;
        if (!Take(",")) return Fail("\",\" or \")\" in the results");
      }
      return types::Tuple(std::move(members));
    }
    return Type();
  }

  // A | B | ..., each member optionally followed by "?".
  base::Result<DescriptorPtr> Type() {
    std::vector<DescriptorPtr> members;
    for (;;) {
      auto t = Primary();
      if (!t) return t;
      DescriptorPtr d = *t;
      // The mark belongs to the member just read and not to the whole union: in "string |
      // integer?" the integer alone becomes optional. It also works after a closing brace, so
      // "{any}?" is an optional array.
      if (Take("?")) d = types::Optional(d);
      members.push_back(d);
      if (!Take("|")) break;
    }
    // A lone member is returned as it is, so a plain "string" does not end up as a union of one.
    return members.size() == 1 ? members[0] : types::Union(std::move(members));
  }

  // Reads a type without its "?" or "|". Braces hold full types, so they can nest and contain
  // unions.
  base::Result<DescriptorPtr> Primary() {
    if (Take("{")) {
      auto first = Type();
      if (!first) return first;
      // Array and map start alike, so the first type is read before the choice is made: "{number}"
      // closes here and is an array of numbers, while "{any: boolean}" goes on with a colon and
      // becomes a map from any to boolean.
      if (Take("}")) return types::Array(*first);
      if (!Take(":")) return Fail("\":\" or \"}\"");
      auto value = Type();
      if (!value) return value;
      if (!Take("}")) return Fail("\"}\"");
      return types::Map(*first, *value);
    }
    // The whole word is taken before it is compared, so "integers" is an unknown type and not
    // "integer" with a letter left over. At punctuation or at the end the word is empty and falls
    // through to the error.
    const std::string word = Word(false);
    if (word == "any") return types::Any();
    if (word == "nil") return types::Nil();
    if (word == "boolean") return types::Boolean();
    if (word == "integer") return types::Integer();
    if (word == "number") return types::Number();
    if (word == "string") return types::String();
    if (word == "never") return types::Never();
    // The notation has no way to state a callback's parameters or results, so the word stands for
    // a function with no listed parameters and a result of any.
    if (word == "function") return types::Function({}, types::Any());
    if (word == "table") return types::Map(types::Any(), types::Any());
    // T is the one type parameter the notation knows. Using it for both a parameter and the
    // result, as in "table.clone(t: T) -> T", ties the two together.
    if (word == "T") return types::Parameter("T");
    // The word has been consumed by now, so the position in the message points just past it.
    return Fail("a type, not " + base::Quote(word));
  }

  void Space() {
    while (at_ < text_.size() && text_[at_] == ' ') ++at_;
  }
  // Skips spaces, then consumes the token if the text continues with it. On a mismatch the
  // position stays at the next character that is not a space, which lets callers try one token
  // after another. The position never passes the end of the text, as substr requires: a token is
  // skipped only when it is fully there.
  bool Take(std::string_view token) {
    // Spaces may therefore stand before any token, but no other white space is skipped.
    Space();
    if (text_.substr(at_).starts_with(token)) {
      at_ += token.size();
      return true;
    }
    return false;
  }
  // A name of letters, digits and "_" (and "." when dotted).
  std::string Word(bool dotted) {
    Space();
    const size_t start = at_;
    // The cast keeps isalnum defined for bytes above 127, which are negative where char is signed.
    while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_' ||
                                  (dotted && text_[at_] == '.'))) {
      ++at_;
    }
    // An empty result means that no name stands here; callers that need one must check for it.
    return std::string(text_.substr(start, at_ - start));
  }
  // Returns the bare unexpected value, which converts to either result type used in this class, so
  // every method can return it directly. The message quotes the whole text and gives the position
  // as a byte offset from zero.
  std::unexpected<base::Error> Fail(const std::string& wanted) const {
    return std::unexpected(base::Error(fmt::format("signature {}: expected {} at {}", base::Quote(std::string(text_)),
                                                   wanted, at_)));
  }

  // A view, not a copy: the text must outlive the reader. Names are copied out as strings, so the
  // parsed result does not depend on it.
  std::string_view text_;
  size_t at_ = 0;
};

// Maps each declared name to its signature. The transparent comparator lets a lookup take a
// string_view without building a string first.
const std::map<std::string, Signature, std::less<>>& Declared() {
  // The initializer runs on the first call, and the language makes sure it runs once even when
  // several threads arrive together. The map is never deleted, so references into it stay valid
  // until the process ends, including while other static objects are being destroyed.
  static const auto* declared = [] {
    auto* m = new std::map<std::string, Signature, std::less<>>();
    for (std::string_view text : kSignatures) {
      auto parsed = ParseSignature(text);
      // An entry that does not parse is left out without a message, so a typo in the table shows
      // up as a function with no declared signature. Should a name occur twice, emplace keeps the
      // first entry.
      if (parsed) m->emplace(std::move(parsed->first), std::move(parsed->second));
    }
    for (const auto& [name, type] : kConstants) {
      auto t = Reader(type).LoneType();
      // A constant is stored as a signature with no parameters and its type as the result, so
      // math.pi is found by the same lookup as a function and yields number.
      if (t) m->emplace(std::string(name), Signature{{}, *t});
    }
    return m;
  }();
  return *declared;
}

}  // namespace

// The reader is a temporary that lives until Whole has returned, and the result owns its data, so
// the text need not be kept afterwards.
base::Result<std::pair<std::string, Signature>> ParseSignature(std::string_view text) { return Reader(text).Whole(); }

// Takes the full name with its module, such as "table.insert", and returns a copy, so a caller may
// change it without touching the shared map. An unknown name gives nullopt.
std::optional<Signature> DeclaredSignature(std::string_view name) {
  const auto& declared = Declared();
  auto it = declared.find(name);
  if (it == declared.end()) return std::nullopt;
  return it->second;
}

}  // namespace lua::frame
