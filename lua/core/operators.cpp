// Operators with guarded 64-bit integers, equality, and text conversion.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "lua/unicode/unicode.h"
#include "lua/core/execution.h"
#include "lua/frontend/lexical.h"

namespace lua {

// On false, op is left unwritten, so a caller may read it only after true. Execution::Unary(text)
// declares its op uninitialised and depends on this.
bool ParseUnaryOp(std::string_view t, UnaryOp& op) {
  if (t == "-") op = UnaryOp::Neg;
  else if (t == "not") op = UnaryOp::Not;
  else if (t == "#") op = UnaryOp::Len;
  else return false;
  return true;
}

// Compares the whole token, so the order of the table does not matter: "/" cannot be taken for the
// start of "//". As in ParseUnaryOp, op is written only on a match.
bool ParseBinaryOp(std::string_view t, BinaryOp& op) {
  static constexpr std::pair<std::string_view, BinaryOp> kOps[] = {
      {"+", BinaryOp::Add}, {"-", BinaryOp::Sub},  {"*", BinaryOp::Mul}, {"/", BinaryOp::Div},
      {"%", BinaryOp::Mod}, {"^", BinaryOp::Pow},  {"//", BinaryOp::IDiv}, {"..", BinaryOp::Concat},
      {"==", BinaryOp::Eq}, {"~=", BinaryOp::Ne},  {"<", BinaryOp::Lt},  {">", BinaryOp::Gt},
      {"<=", BinaryOp::Le}, {">=", BinaryOp::Ge},
  };
  for (auto& [text, o] : kOps) {
    if (text == t) {
      op = o;
      return true;
    }
  }
  return false;
}

// Equality by value alone: it charges nothing and asks no nominal operator, which is left to the
// callers. Values of different kinds are unequal, except an integer and a float, which are
// compared as doubles, so 1 equals 1.0.
bool EqualValues(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) {
    if (a.IsInteger() && b.IsNumber()) return static_cast<double>(a.AsInteger()) == b.AsNumber();
    if (a.IsNumber() && b.IsInteger()) return a.AsNumber() == static_cast<double>(b.AsInteger());
    return false;
  }
  switch (a.kind()) {
    case Kind::Nil: return true;
    case Kind::Integer: return a.AsInteger() == b.AsInteger();
    // IEEE comparison: NaN differs from itself, and -0.0 equals 0.0.
    case Kind::Number: return a.AsNumber() == b.AsNumber();
    case Kind::Boolean: return a.AsBoolean() == b.AsBoolean();
    case Kind::String: {
      StringObject* x = a.AsString();
      StringObject* y = b.AsString();
      // The string tests run from cheap to dear: same object or same bytes, then a canonical form
      // already known for both, and only at the end a full canonical comparison.
      if (x == y || x->view() == y->view()) return true;
      // The first test rules out null, so two strings whose canonical form is not yet known do not
      // pass as equal here.
      if (x->KnownCanonical() && x->KnownCanonical() == y->KnownCanonical()) return true;
      // Canonical normalization leaves ASCII unchanged, so two ASCII strings whose bytes differ
      // cannot be canonically equal and the costly comparison is skipped.
      if (x->ascii() && y->ascii()) return false;
      return CanonicalEqual(x->view(), y->view());
    }
    case Kind::Table:
    // Tables and functions are equal by identity: two tables with the same contents are different
    // values.
    case Kind::Function: return a.AsObject() == b.AsObject();
    case Kind::List:
    case Kind::Phantom:
    // These kinds equal nothing, not even the same value compared with itself.
    case Kind::ArgsRef: return false;
  }
  return false;
}

namespace {

// Room for the text of any float: "%.14g" gives at most 21 bytes, a
// subnormal's shortest "%.*e" at most 24.
constexpr size_t kNumberRoom = 32;

// Writes the text of x into out (kNumberRoom bytes); returns its length.
size_t NumberChars(double x, char* out) {
  if (std::isnan(x)) return std::snprintf(out, kNumberRoom, "nan");
  if (std::isinf(x)) return std::snprintf(out, kNumberRoom, x > 0 ? "inf" : "-inf");
  int n = 0;
  // The bound is the smallest normal double. Zero is kept out so that it takes the ordinary format
  // below and keeps its sign.
  if (x != 0 && std::fabs(x) < 2.2250738585072014e-308) {
    // Subnormals: the shortest digits that read back exactly.
    for (int prec = 1; prec <= 17; ++prec) {
      // prec counts significant digits, one of them before the point, hence prec - 1. The loop
      // ends at the first text that strtod turns back into x: for the smallest subnormal the first
      // try, "5e-324", already does. Seventeen digits are enough for any double, so the last round
      // succeeds if no earlier one has.
      n = std::snprintf(out, kNumberRoom, "%.*e", prec - 1, x);
      if (std::strtod(out, nullptr) == x) break;
    }
  } else {
    n = std::snprintf(out, kNumberRoom, "%.14g", x);
  }
  std::string_view text(out, static_cast<size_t>(n));
  // A float has to stay distinguishable from an integer, so text without a point or exponent gains
  // ".0": 100 prints as "100" and becomes "100.0", while "1e+14" stays as it is.
  if (text.find_first_of(".e") == std::string_view::npos && text.find("inf") == std::string_view::npos) {
    // The two bytes overwrite snprintf's terminating NUL, so the text is delimited by the returned
    // length alone and must not be read as a C string.
    out[n++] = '.';
    out[n++] = '0';
  }
  return static_cast<size_t>(n);
}

}  // namespace

// Built from pointer and length, because NumberChars may leave the buffer without a terminating
// NUL.
std::string NumberText(double x) {
  char text[kNumberRoom];
  return std::string(text, NumberChars(x, text));
}

// Converts the same kinds that ConcatTexts::Take accepts, but into a string the caller owns. On
// false, out keeps its former content.
bool ConcatText(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::Integer: out = fmt::format("{}", v.AsInteger()); return true;
    case Kind::Number: out = NumberText(v.AsNumber()); return true;
    case Kind::String: out = std::string(v.Text()); return true;
    default: return false;
  }
}

// The plain text of a value, with no metatable hook and no nominal text; Execution::Text tries
// those first and ends here. A table shows neither contents nor address.
std::string ValueText(const Value& v) {
  switch (v.kind()) {
    case Kind::Nil: return "nil";
    case Kind::Integer: return fmt::format("{}", v.AsInteger());
    case Kind::Number: return NumberText(v.AsNumber());
    case Kind::String: return std::string(v.Text());
    case Kind::Boolean: return v.AsBoolean() ? "true" : "false";
    case Kind::Table: return "table";
    // Every kind not named above reads as "function", not just Kind::Function.
    default: return "function";
  }
}

// Escapes the quote, the backslash, newline, tab and carriage return; other bytes, UTF-8 sequences
// among them, pass through unchanged. The reserve covers the text and its two quotes, and each
// escape adds one byte beyond it.
std::string QuoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// Negation is the one unary operator a nominal type can define, so it is offered to
// NominalOperation before the built-in rules. When handled stays false, r is dropped and the
// switch decides.
base::Result<Value> Execution::Unary(UnaryOp op, const Value& v) {
  if (op == UnaryOp::Neg) {
    Value arg[1] = {v};
    bool handled = false;
    auto r = NominalOperation("unm", arg, handled);
    if (handled) return r;
  }
  switch (op) {
    case UnaryOp::Len:
      // The length of a string is its size in bytes, not in characters.
      if (v.IsString()) return Value::Integer(static_cast<int64_t>(v.AsString()->size()));
      if (v.IsTable()) return Value::Integer(v.AsTable()->length());
      break;
    case UnaryOp::Neg:
      if (v.IsInteger()) {
        // The magnitude of the smallest int64 is 2^63, one more than the largest, so negating it
        // would be signed overflow, which is undefined in C++. It is refused before the minus is
        // applied.
        if (v.AsInteger() == std::numeric_limits<int64_t>::min()) {
          return std::unexpected(Failure(kind::ArithmeticOverflow, "integer negation overflow"));
        }
        return Value::Integer(-v.AsInteger());
      }
      if (v.IsNumber()) return Value::Number(-v.AsNumber());
      break;
    case UnaryOp::Not:
      // Works on any kind through Truth, so "not" has no type failure.
      return Value::Boolean(!Truth(v));
  }
  return std::unexpected(Failure(kind::TypeMismatch, "invalid unary operand"));
}

base::Result<Value> Execution::Unary(std::string_view text, const Value& v) {
  UnaryOp op;
  if (!ParseUnaryOp(text, op)) return std::unexpected(Failure(kind::TypeMismatch, "invalid unary operand"));
  return Unary(op, v);
}

// An operator that does not parse still charges for string operands, by the same formula as the
// overload below, before it fails. Two numeric operands blame the operator; anything else blames
// the operands.
base::Result<Value> Execution::Binary(std::string_view text, const Value& a, const Value& b) {
  BinaryOp op;
  if (!ParseBinaryOp(text, op)) {
    if (a.IsString() || b.IsString()) {
      if (auto st = Charge(1 + (a.Text().size() + b.Text().size()) / 16); !st) return std::unexpected(st.error());
    }
    if (a.IsNumeric() && b.IsNumeric()) return std::unexpected(Failure(kind::Unsupported, "unsupported operator"));
    return std::unexpected(Failure(kind::TypeMismatch, "numeric operands required"));
  }
  return Binary(op, a, b);
}

namespace {

// Maps several operators to one nominal operation: ">" and ">=" share "lt" and "le" with the
// operands swapped, "~=" shares "eq" with the result negated. Binary does both adjustments, so a
// new pairing here needs its counterpart there. nullptr means the operator cannot be defined by
// name; concatenation uses NominalText instead.
const char* NominalName(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return "add";
    case BinaryOp::Sub: return "sub";
    case BinaryOp::Mul: return "mul";
    case BinaryOp::Lt:
    case BinaryOp::Gt: return "lt";
    case BinaryOp::Le:
    case BinaryOp::Ge: return "le";
    case BinaryOp::Eq:
    case BinaryOp::Ne: return "eq";
    default: return nullptr;
  }
}

bool IsNominal(const Value& v) { return v.IsTable() && !v.AsTable()->nominal.empty(); }

// C++ division truncates toward zero, so an inexact quotient of operands with different signs is
// one too high: -7 / 2 gives -3 with remainder -1, corrected to -4. Callers must have excluded b
// == 0 and the smallest int64 divided by -1, for which the division itself is undefined.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as a first and a last word.
template <typename Word>
LUA_INLINE void CopyOverlapping(char* out, const char* in, size_t n) {
  // For n = 11 with 8-byte words, first covers bytes 0 to 7 and last bytes 3 to 10; the bytes
  // written twice get the same values. A smaller n would read before the start of the text, and a
  // larger one would leave a gap in the middle. memcpy is used because neither address need be
  // aligned.
  Word first, last;
  std::memcpy(&first, in, sizeof first);
  std::memcpy(&last, in + n - sizeof last, sizeof last);
  std::memcpy(out, &first, sizeof first);
  std::memcpy(out + n - sizeof last, &last, sizeof last);
}

// Copies text to out. Most operands are a few bytes long: those are copied
// in place rather than through a library call.
LUA_INLINE void CopyText(char* out, std::string_view text) {
  const char* in = text.data();
  size_t n = text.size();
  // Each branch takes the lengths its word size can cover with two copies: 8 to 16 bytes with
  // 8-byte words, 4 to 7 with 4-byte words. Empty text reaches no branch and its pointer is not
  // touched.
  if (n > 16) {
    std::memcpy(out, in, n);
  } else if (n >= 8) {
    CopyOverlapping<uint64_t>(out, in, n);
  } else if (n >= 4) {
    CopyOverlapping<uint32_t>(out, in, n);
  } else if (n > 0) {
    // Three stores cover one to three bytes without a loop. The indexes are 0, 0, 0 for n = 1,
    // then 0, 1, 1 for n = 2 and 0, 1, 2 for n = 3.
    out[0] = in[0];
    out[n / 2] = in[n / 2];
    out[n - 1] = in[n - 1];
  }
}

// The texts of a concatenation's two operands: numbers print into stack
// room.
struct ConcatTexts {
  // Views only: into an operand's string, into digits below, or into a string the caller holds.
  // All of these must outlive the join, and a copied ConcatTexts would still point into the digits
  // of the first.
  std::string_view parts[2];
  char digits[2][kNumberRoom];

  // The text of a string or number operand; false for any other kind.
  bool Take(int i, const Value& v) {
    switch (v.kind()) {
      case Kind::String:
        parts[i] = v.Text();
        return true;
      case Kind::Integer: {
        // The longest int64, "-9223372036854775808", has 20 characters, so the conversion cannot
        // run out of room and its error code need not be tested.
        auto end = std::to_chars(digits[i], digits[i] + kNumberRoom, v.AsInteger()).ptr;
        parts[i] = std::string_view(digits[i], end - digits[i]);
        return true;
      }
      case Kind::Number:
        parts[i] = std::string_view(digits[i], NumberChars(v.AsNumber(), digits[i]));
        return true;
      default:
        return false;
    }
  }
  bool FitIn(int64_t limit) const {
    // Subtracts rather than adds, so the sum of two sizes never has to be formed. A join of
    // exactly limit bytes fits: with limit 10, sizes 6 and 4 pass as 6 <= 6, and 6 and 5 fail as 6
    // <= 5.
    return static_cast<int64_t>(parts[0].size()) <= limit - static_cast<int64_t>(parts[1].size());
  }
  size_t size() const { return parts[0].size() + parts[1].size(); }
  // Hands the joined text to make; short joins are built on the stack.
  template <typename Make>
  auto Join(Make make) const {
    char small[1024];
    std::unique_ptr<char[]> large;
    char* out = small;
    if (size() > sizeof small) {
      large.reset(new char[size()]);
      out = large.get();
    }
    CopyText(out, parts[0]);
    CopyText(out + parts[0].size(), parts[1]);
    // The view points into a buffer that ends with this call, so make must not return or keep it;
    // the text has to be copied or interned.
    return make(std::string_view(out, size()));
  }
};

// The end of a join whose text is pooled: the string limit, then the charge
// MakeString would take (its limit test is the one just passed), then the
// text made by intern.
template <typename Intern>
base::Result<Value> InternJoin(Execution& ex, const ConcatTexts& join, int64_t limit, Intern intern) {
  // The limit is tested before charge and join, so an overlong result costs no units here and is
  // never built.
  if (!join.FitIn(limit)) {
    return std::unexpected(ex.Failure(kind::StringLimitExceeded, "concatenation exceeds string limit"));
  }
  if (auto st = ex.Charge(join.size() / 16); !st) return std::unexpected(st.error());
  return join.Join(intern);
}

// The longest join ConcatStrings builds on the stack.
constexpr size_t kShortJoin = 32;

}  // namespace

base::Result<Value> Execution::Binary(BinaryOp op, const Value& a, const Value& b) {
  if (a.IsString() || b.IsString()) {
    // Charged before any dispatch or type test, so operators that go on to fail pay as well.
    // Operands of 40 and 30 bytes cost 1 + 70 / 16 = 5 units.
    if (auto st = Charge(1 + (a.Text().size() + b.Text().size()) / 16); !st) return std::unexpected(st.error());
  }
  if (IsNominal(a) || IsNominal(b)) {
    if (const char* name = NominalName(op)) {
      bool swap = op == BinaryOp::Gt || op == BinaryOp::Ge;
      // a > b is asked as b < a, so the operation receives its operands in the order its own name
      // implies.
      Value args[2] = {swap ? b : a, swap ? a : b};
      bool handled = false;
      auto r = NominalOperation(name, args, handled);
      // Without a handler the built-in rules below apply: "==" falls back to table identity, while
      // an ordering or arithmetic operator ends in the type failure.
      if (handled) {
        if (!r) return r;
        if (op == BinaryOp::Ne) return Value::Boolean(!Truth(*r));
        return r;
      }
    }
  }
  switch (op) {
    case BinaryOp::Eq:
      if (a.IsString() && b.IsString()) return Value::Boolean(StringEqual(a.AsString(), b.AsString()));
      return Value::Boolean(EqualValues(a, b));
    case BinaryOp::Ne:
      if (a.IsString() && b.IsString()) return Value::Boolean(!StringEqual(a.AsString(), b.AsString()));
      return Value::Boolean(!EqualValues(a, b));
    case BinaryOp::Concat:
      // Must come before the numeric test further down: 1 .. 2 joins two texts and is not
      // arithmetic.
      return ConcatValues(a, b);
    default:
      break;
  }
  bool ordering = op == BinaryOp::Lt || op == BinaryOp::Gt || op == BinaryOp::Le || op == BinaryOp::Ge;
  if (ordering && a.IsString() && b.IsString()) {
    int c = a.AsString()->Compare(*b.AsString());  // bytewise, unsigned
    switch (op) {
      case BinaryOp::Lt: return Value::Boolean(c < 0);
      case BinaryOp::Gt: return Value::Boolean(c > 0);
      case BinaryOp::Le: return Value::Boolean(c <= 0);
      default: return Value::Boolean(c >= 0);
    }
  }
  // No text is converted to a number, so "10" + 1 ends in the type failure below.
  if (a.IsNumeric() && b.IsNumeric()) return Arith(op, a, b);
  return std::unexpected(Failure(kind::TypeMismatch, "numeric operands required"));
}

// Both operands must be integer or float, which Binary has tested. Integer pairs stay in int64 and
// fail on overflow, except under "/" and "^"; a float on either side turns the whole operation to
// double.
base::Result<Value> Execution::Arith(BinaryOp op, const Value& a, const Value& b) {
  if (a.IsInteger() && b.IsInteger() && b.AsInteger() > 0) {
    // The common integer modulo and floor division: a positive divisor can
    // neither fail nor overflow.
    int64_t x = a.AsInteger(), y = b.AsInteger();
    if (op == BinaryOp::Mod) {
      int64_t m = x % y;
      // The C++ remainder has the sign of the dividend: -7 % 2 is -1, and adding the divisor gives
      // 1. As m lies between -y and y, the sum cannot overflow.
      return Value::Integer(m < 0 ? m + y : m);
    }
    if (op == BinaryOp::IDiv) return Value::Integer(FloorDiv(x, y));
  }
  bool ordering = op == BinaryOp::Lt || op == BinaryOp::Gt || op == BinaryOp::Le || op == BinaryOp::Ge;
  if (ordering) {
    // Integer pairs are compared as integers, since distinct values beyond 2^53 may become the
    // same double.
    if (a.IsInteger() && b.IsInteger()) {
      int64_t x = a.AsInteger(), y = b.AsInteger();
      switch (op) {
        case BinaryOp::Lt: return Value::Boolean(x < y);
        case BinaryOp::Gt: return Value::Boolean(x > y);
        case BinaryOp::Le: return Value::Boolean(x <= y);
        default: return Value::Boolean(x >= y);
      }
    }
    // If either side is NaN, all four orderings are false; ">=" must therefore not be rewritten as
    // the negation of "<".
    double x = a.ToDouble(), y = b.ToDouble();
    switch (op) {
      case BinaryOp::Lt: return Value::Boolean(x < y);
      case BinaryOp::Gt: return Value::Boolean(x > y);
      case BinaryOp::Le: return Value::Boolean(x <= y);
      default: return Value::Boolean(x >= y);
    }
  }
  // "/" and "^" give a float even for two integers: 6 / 3 is 2.0. A zero divisor is no failure on
  // this path; it follows IEEE and gives an infinity or NaN.
  if (a.IsNumber() || b.IsNumber() || op == BinaryOp::Div || op == BinaryOp::Pow) {
    double x = a.ToDouble(), y = b.ToDouble();
    switch (op) {
      case BinaryOp::Add: return Value::Number(x + y);
      case BinaryOp::Sub: return Value::Number(x - y);
      case BinaryOp::Mul: return Value::Number(x * y);
      case BinaryOp::Div: return Value::Number(x / y);
      case BinaryOp::Pow: return Value::Number(std::pow(x, y));
      case BinaryOp::IDiv: return Value::Number(std::floor(x / y));
      case BinaryOp::Mod: {
        double m = std::fmod(x, y);
        // fmod takes the sign of x, while the result has to take that of y: 5.5 % -2 gives 1.5
        // first, then -0.5. The test for zero keeps exact multiples from becoming y itself.
        if (m != 0 && ((m < 0) != (y < 0))) m += y;
        return Value::Number(m);
      }
      default: return std::unexpected(Failure(kind::Unsupported, "unsupported operator"));
    }
  }
  // Only integer pairs get here. In the switch below, break means that the result does not fit in
  // int64 and leads to the shared overflow failure at the end.
  int64_t x = a.AsInteger(), y = b.AsInteger(), r = 0;
  switch (op) {
    case BinaryOp::Add:
      if (__builtin_add_overflow(x, y, &r)) break;
      return Value::Integer(r);
    case BinaryOp::Sub:
      if (__builtin_sub_overflow(x, y, &r)) break;
      return Value::Integer(r);
    case BinaryOp::Mul:
      if (__builtin_mul_overflow(x, y, &r)) break;
      return Value::Integer(r);
    case BinaryOp::IDiv:
      if (y == 0) return std::unexpected(Failure(kind::DivisionByZero, "integer division by zero"));
      // This quotient would be 2^63, and the C++ division is undefined for it, so it is caught
      // before FloorDiv. Positive divisors have already returned near the top.
      if (x == std::numeric_limits<int64_t>::min() && y == -1) break;
      return Value::Integer(FloorDiv(x, y));
    case BinaryOp::Mod: {
      if (y == 0) return std::unexpected(Failure(kind::DivisionByZero, "integer modulo by zero"));
      // Every integer is a multiple of -1, so the answer is 0 without dividing; the smallest int64
      // % -1 would be undefined in C++.
      if (y == -1) return Value::Integer(0);
      int64_t m = x % y;
      if (m != 0 && ((m < 0) != (y < 0))) m += y;
      return Value::Integer(m);
    }
    default:
      return std::unexpected(Failure(kind::Unsupported, "unsupported operator"));
  }
  return std::unexpected(Failure(kind::ArithmeticOverflow, "integer arithmetic overflow"));
}

// The join for operands of any kind. Nominal texts are fetched in a first pass and the remaining
// operands converted in a second, so a failure inside a nominal text is reported ahead of an
// invalid other operand.
base::Result<Value> Execution::ConcatValues(const Value& a, const Value& b) {
  const Value* operands[2] = {&a, &b};
  ConcatTexts join;
  std::string nominalTexts[2];
  bool nominal[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    // Only a nominal table has a text of its own; both are asked before
    // any operand is refused.
    if (!operands[i]->IsTable()) continue;
    bool handled = false;
    auto t = NominalText(*operands[i], handled);
    if (handled) {
      if (!t) return std::unexpected(t.error());
      nominalTexts[i] = std::move(*t);
      // The view is taken after the move, from the string that lives until the join is done; a
      // view of *t would end with this iteration.
      join.parts[i] = nominalTexts[i];
      nominal[i] = true;
    }
  }
  for (int i = 0; i < 2; ++i) {
    // A table without a nominal text gets here too, and Take refuses it.
    if (!nominal[i] && !join.Take(i, *operands[i])) {
      return std::unexpected(Failure(kind::TypeMismatch, "invalid concatenation operand"));
    }
  }
  if (!join.FitIn(limits_.StringBytes)) {
    return std::unexpected(Failure(kind::StringLimitExceeded, "concatenation exceeds string limit"));
  }
  return join.Join([&](std::string_view text) { return MakeString(text, true); });
}

// Like Binary with Concat, but with no nominal lookup: a table operand is a type failure here. The
// result is interned.
base::Result<Value> Execution::ConcatPlain(const Value& a, const Value& b) {
  // A join with a number, out of line: the usual join of two strings then
  // passes straight on to ConcatStrings, without this one's frame.
  auto withNumbers = [&]() __attribute__((noinline)) -> base::Result<Value> {
    if (a.IsString() || b.IsString()) {
      if (auto st = Charge(1 + (a.Text().size() + b.Text().size()) / 16); !st) return std::unexpected(st.error());
    }
    const Value* operands[2] = {&a, &b};
    ConcatTexts join;
    // Numbers print in ASCII, so only the string operands decide.
    bool ascii = true;
    for (int i = 0; i < 2; ++i) {
      const Value& v = *operands[i];
      if (!join.Take(i, v)) return std::unexpected(Failure(kind::TypeMismatch, "invalid concatenation operand"));
      if (v.IsString()) ascii = ascii && v.AsString()->ascii();
    }
    return InternJoin(*this, join, limits_.StringBytes, [&](std::string_view text) { return Intern(text, ascii); });
  };
  if (a.IsString() && b.IsString()) return ConcatStrings(*a.AsString(), *b.AsString());
  return withNumbers();
}

// The usual join, of two strings: ConcatPlain's charges and tests in the
// same order, without the numbers' cases. Most such joins are short and
// make a text the pool already holds (a word counted again, a key built
// again): the text is put together in a few words on the stack and looked
// up at once, without the general buffer and calls of a long join.
base::Result<Value> Execution::ConcatStrings(const StringObject& a, const StringObject& b) {
  const size_t n = a.size() + b.size();
  // The join's two charges (1 + n / 16, then n / 16 after the string
  // limit) both taken from the fuel at hand, as the long road's two
  // Charges would take them; anything that would fail, check the clock or
  // need a larger buffer takes the long road, which tests them in turn.
  const uint64_t units = 1 + 2 * (n / 16);
  // Units equal to the fuel left also take the long road, so the subtraction below leaves at least
  // one unit and cannot wrap around.
  if (n > kShortJoin || static_cast<int64_t>(n) > limits_.StringBytes || units >= fuel_) return JoinLong(a, b);
  fuel_ -= units;
  char out[kShortJoin];
  CopyText(out, a.view());
  CopyText(out + a.size(), b.view());
  const std::string_view text(out, n);
  // Hashed once: the lookup and, after a miss, InternAbsent use the same value.
  const uint64_t hash = StringObject::HashBytes(text);
  bool bare;
  if (StringObject* pooled = pool_.Find(text, hash, bare)) {
    pooled->SetAsked();
    return Value::Object(Kind::String, pooled);
  }
  return InternAbsent(text, hash, a.ascii() && b.ascii(), bare);
}

// Takes the charges in two steps, with the limit test between them: 40 bytes cost 3 units here and
// 2 more in InternJoin. A join over the limit has paid only the first.
base::Result<Value> Execution::JoinLong(const StringObject& a, const StringObject& b) {
  ConcatTexts join;
  join.parts[0] = a.view();
  join.parts[1] = b.view();
  if (auto st = Charge(1 + join.size() / 16); !st) return std::unexpected(st.error());
  const bool ascii = a.ascii() && b.ascii();
  return InternJoin(*this, join, limits_.StringBytes, [&](std::string_view text) { return Intern(text, ascii); });
}

// Charges at least one unit whatever the kinds, unlike Binary, which charges only when a string is
// involved. It also asks no nominal "eq".
base::Result<bool> Execution::Equal(const Value& a, const Value& b) {
  if (auto st = Charge(1 + (a.Text().size() + b.Text().size()) / 16); !st) return std::unexpected(st.error());
  if (a.IsString() && b.IsString()) return StringEqual(a.AsString(), b.AsString());
  return EqualValues(a, b);
}

// Three sources in order of rank: the __tostring hook of the metatable, the nominal text, then
// ValueText. A nil hook passes on to the next source, but a hook of any other kind than function
// is a failure.
base::Result<std::string> Execution::Text(const Value& v) {
  if (v.IsTable() && v.AsTable()->metatable) {
    auto hook = Index(Value::Object(Kind::Table, v.AsTable()->metatable), DirectString("__tostring"));
    if (!hook) return std::unexpected(hook.error());
    if (!hook->IsNil()) {
      if (!hook->IsFunction()) return std::unexpected(Failure(kind::Unsupported, "invalid __tostring hook"));
      Value arg[1] = {v};
      auto r = NestedCall(*hook, arg);
      if (!r) return std::unexpected(r.error());
      // Only the first result counts, and a number is not converted: a hook that returns 42 fails
      // just like one that returns nothing.
      if (r->empty() || !(*r)[0].IsString()) {
        return std::unexpected(Failure(kind::TypeMismatch, "__tostring must return string"));
      }
      // Copied, because the results die with r at the end of this block.
      return std::string((*r)[0].Text());
    }
  }
  bool handled = false;
  auto t = NominalText(v, handled);
  if (handled) return t;
  return ValueText(v);
}

// Renders a value recursively. seen holds the tables open on the path from the root, not all those
// visited, so a table that appears twice side by side prints twice and only one inside itself
// becomes "<cycle>".
base::Result<std::string> Execution::Inspect(int64_t depth, std::unordered_set<const Table*>& seen, const Value& v) {
  if (auto st = Charge(1); !st) return std::unexpected(st.error());
  if (v.IsString()) return QuoteText(v.Text());
  if (!v.IsTable()) return ValueText(v);
  Table* t = v.AsTable();
  if (t->metatable) {
    // Tested before cycle and depth, so a table with a hook shows its own text at any level,
    // unquoted.
    auto hook = Index(Value::Object(Kind::Table, t->metatable), DirectString("__tostring"));
    if (!hook) return std::unexpected(hook.error());
    if (!hook->IsNil()) return Text(v);
  }
  if (seen.count(t)) return std::string("<cycle>");
  // A root called with depth 1 prints four levels of tables; the fifth becomes "<deep>".
  if (depth > 4) return std::string("<deep>");
  seen.insert(t);
  // Takes the table off the path on every return, failures included, so that siblings and later
  // calls with the same set do not mistake it for a cycle.
  struct Unsee {
    std::unordered_set<const Table*>& s;
    const Table* t;
    ~Unsee() { s.erase(t); }
  } unsee{seen, t};
  auto entries = Entries(v);
  if (!entries) return std::unexpected(entries.error());
  std::string out = "{";
  // Counts the two braces, then each item plus two bytes for a separator. The first item has no
  // separator, so for a table with entries the count is two above the real length.
  int64_t total = 2;
  int64_t border = t->length();
  bool first = true;
  for (const Entry& e : *entries) {
    auto val = Inspect(depth + 1, seen, e.Value);
    if (!val) return std::unexpected(val.error());
    std::string item;
    // Keys from 1 to the border print as bare values, as in a constructor. With a border of 0, an
    // entry at 5 prints as "[5] = true".
    bool inBorder = e.Key.IsInteger() && e.Key.AsInteger() >= 1 && e.Key.AsInteger() <= border;
    if (inBorder) {
      item = std::move(*val);
    } else {
      if (e.Key.IsString()) {
        item = PlainName(e.Key.Text()) ? std::string(e.Key.Text()) : "[" + QuoteText(e.Key.Text()) + "]";
      } else {
        // A key is not rendered recursively: a table used as key shows as "[table]".
        item = "[" + ValueText(e.Key) + "]";
      }
      item += " = ";
      item += *val;
    }
    total += static_cast<int64_t>(item.size()) + 2;
    // Tested before the item is appended, so out itself does not grow past the limit. A nested
    // table's text is part of its item and counts at every level above.
    if (total > limits_.StringBytes) {
      return std::unexpected(Failure(kind::StringLimitExceeded, "inspect exceeds string limit"));
    }
    if (!first) out += ", ";
    first = false;
    out += item;
  }
  out += "}";
  return out;
}

}  // namespace lua
