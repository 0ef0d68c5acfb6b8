// Delimiter-separated text: a reader into rows of string fields and a
// writer of rows of scalar values, with double-quote quoting. The delimiter
// is one Unicode code point.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lua/lib/failure.h"

namespace lua::lib {

// The delimiter from the options' "delimiter" string (nullopt when absent
// or not a string: ","); fails unless it is exactly one code point.
base::Result<char32_t> CsvDelimiter(std::optional<std::string_view> option);

// Receives the parse as it happens, so the binding builds its tables in
// step (a row table is made at a row's first field).
class CsvSink {
 public:
  virtual ~CsvSink() = default;
  virtual base::Status Field(std::string_view text) = 0;
  virtual base::Status EndRow() = 0;
};

// Reads text one character at a time, charging one unit per step. Malformed
// quoting never fails: an unclosed quoted section runs to the end.
base::Status CsvParse(std::string_view text, char32_t delimiter, CsvSink& sink, Meter* meter = nullptr);

// The rows as plain data, for callers that need no incremental building.
base::Result<std::vector<std::vector<std::string>>> CsvParseRows(std::string_view text, char32_t delimiter,
                                                                 Meter* meter = nullptr);

// A field to write. kNumber carries the interchange text of the float;
// kOther is a table or a function, which cannot be written.
struct CsvValue {
  enum class Kind { kNil, kInteger, kNumber, kString, kBoolean, kOther };
  Kind kind = Kind::kNil;
  int64_t integer = 0;
  bool boolean = false;
  std::string_view text;

  static CsvValue Nil() { return {}; }
  static CsvValue Integer(int64_t i) { return {Kind::kInteger, i, false, {}}; }
  static CsvValue Number(std::string_view number_text) { return {Kind::kNumber, 0, false, number_text}; }
  static CsvValue String(std::string_view s) { return {Kind::kString, 0, false, s}; }
  static CsvValue Boolean(bool b) { return {Kind::kBoolean, 0, b, {}}; }
  static CsvValue Other() { return {Kind::kOther, 0, false, {}}; }
};

// Rows joined by LF (none after the last); a field holding the delimiter, a
// quotation mark, CR or LF is quoted with its quotation marks doubled.
// Charges one unit per field and per grapheme cluster of a quoted field.
base::Result<std::string> CsvFormat(std::span<const std::vector<CsvValue>> rows, char32_t delimiter,
                                    int64_t string_bytes, Meter* meter = nullptr);

}  // namespace lua::lib
