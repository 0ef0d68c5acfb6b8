// string.format: printf-style directives over script values.
//
// The core parses directives and formats integers, floats and strings; the
// text of a non-string value for "%s" (its "__tostring" hook, a nominal
// tostring operator or its scalar text) is found by the binding, which hands
// it in through FormatTextOf.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lua/lib/failure.h"

namespace lua::lib {

inline constexpr int kFormatFieldMax = 99;

// One parsed directive. flags holds each flag once, in first-seen order;
// there are five, so they sit inline and a spec copies without allocating.
struct FormatSpec {
  char flags[5] = {};
  uint8_t flag_count = 0;
  int width = 0;  // 0: none
  int precision = -1;  // -1: none
  char conversion = 0;

  bool Has(char flag) const { return std::string_view(flags, flag_count).find(flag) != std::string_view::npos; }
  void AddFlag(char flag) {
    if (!Has(flag)) flags[flag_count++] = flag;
  }
};

// Parses the directive that starts just after a "%" at format[at]; on success
// at is moved past the conversion character.
base::Result<FormatSpec> ParseFormatSpec(std::string_view format, size_t& at);

// One argument as the formatter sees it. kOther is a table or function, for
// which only "%s" can find a text (through the binding).
struct FormatValue {
  enum class Kind { kNil, kBoolean, kInteger, kNumber, kString, kOther };
  Kind kind = Kind::kNil;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::string_view text;

  static FormatValue Nil() { return {}; }
  static FormatValue Boolean(bool b) { return {Kind::kBoolean, b, 0, 0, {}}; }
  static FormatValue Integer(int64_t i) { return {Kind::kInteger, false, i, 0, {}}; }
  static FormatValue Number(double d) { return {Kind::kNumber, false, 0, d, {}}; }
  static FormatValue String(std::string_view s) { return {Kind::kString, false, 0, 0, s}; }
  static FormatValue Other() { return {Kind::kOther, false, 0, 0, {}}; }
};

// The per-conversion fields, appended to out. On failure out may hold part
// of the field: callers drop the whole output then.
base::Status AppendInteger(std::string& out, const FormatSpec& spec, const FormatValue& v);  // d i u x X o
base::Result<std::string> FormatChar(const FormatSpec& spec, const FormatValue& v);           // c
base::Status AppendFloat(std::string& out, const FormatSpec& spec, const FormatValue& v);    // e E f g G
// "%s" of a text already found: precision and width in grapheme clusters.
void AppendText(std::string& out, const FormatSpec& spec, std::string_view text);

// The text of argument `index` (0-based) for "%s" when it is not a string;
// an index past the list names a missing argument, which is nil.
using FormatTextOf = std::function<base::Result<std::string>(size_t index)>;

// The whole of string.format. Charges one unit per literal byte, "%%" and
// directive; the output is checked against string_bytes before each append.
base::Result<std::string> StringFormat(std::string_view format, std::span<const FormatValue> args,
                                       const FormatTextOf& text_of, int64_t string_bytes, Meter* meter = nullptr);

}  // namespace lua::lib
