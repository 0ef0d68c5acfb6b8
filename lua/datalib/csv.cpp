// csv: delimited text to rows of string fields and back, over the CSV core.
#include <deque>

#include "lua/datalib/datalib.h"
#include "lua/datalib/support.h"
#include "lua/lib/csv.h"
#include "lua/lib/json.h"

namespace lua {
namespace {

using datalib::Raise;

// Converts between CSV text and script tables. When parsing, the core reports fields and row ends
// to RowBuilder, which stores them directly in tables of the execution. When formatting, the cells
// are first gathered into CsvValue rows, partly as views of text held elsewhere, and then passed
// to the core in one call. Both directions settle the delimiter first, so a bad one fails before
// any row is touched, and a delimiter option that is not a string counts as not given.
base::Result<char32_t> Delimiter(Execution& ex, const Value& options) {
  auto f = datalib::Field(ex, options, "delimiter");
  if (!f) return std::unexpected(f.error());
  std::optional<std::string_view> text;
  if (f->IsString()) text = f->Text();
  auto d = lib::CsvDelimiter(text);
  if (!d) return Raise(ex, d.error());
  return *d;
}

// Builds the rows as the parser reports them; a row table appears with its
// first field.
class RowBuilder final : public lib::CsvSink {
 public:
  explicit RowBuilder(Execution& ex, Value rows) : ex_(ex), rows_(std::move(rows)) {}

  base::Status Field(std::string_view text) override {
    // A nil row_ means no row is open. For the rows "a,b" and "c", a opens row 1 and b becomes its
    // field 2; after EndRow, c opens row 2 at field 1.
    if (row_.IsNil()) {
      auto t = ex_.NewTable();
      if (!t) return std::unexpected(t.error());
      row_ = std::move(*t);
      // The row is attached while still empty; tables are held by reference, so fields set later
      // show up in rows_ as well.
      if (auto st = ex_.Set(rows_, Value::Integer(next_row_++), row_); !st) return st;
      next_field_ = 1;
    }
    auto s = ex_.String(text);
    if (!s) return std::unexpected(s.error());
    return ex_.Set(row_, Value::Integer(next_field_++), *s);
  }
  // Only closes the row. One that reported no field has no table and uses up no row number.
  base::Status EndRow() override {
    row_ = Value();
    return {};
  }

 private:
  Execution& ex_;
  Value rows_;
  Value row_;
  int64_t next_row_ = 1;
  int64_t next_field_ = 1;
};

// Reads args[1] unconditionally, so the span must hold two values even when no options were given.
base::Result<ValueVec> Parse(Execution& ex, std::span<const Value> args) {
  auto delimiter = Delimiter(ex, args[1]);
  if (!delimiter) return std::unexpected(delimiter.error());
  auto rows = ex.NewTable();
  if (!rows) return std::unexpected(rows.error());
  RowBuilder builder(ex, *rows);
  datalib::RunMeter meter(ex);
  if (auto st = lib::CsvParse(args[0].Text(), *delimiter, builder, &meter); !st) return Raise(ex, st.error());
  return datalib::One(std::move(*rows));
}

base::Result<ValueVec> Format(Execution& ex, std::span<const Value> args) {
  auto delimiter = Delimiter(ex, args[1]);
  if (!delimiter) return std::unexpected(delimiter.error());
  auto row_count = ex.Length(args[0]);
  if (!row_count) return std::unexpected(row_count.error());
  // Float texts stay in place (a deque never moves them) while the core reads their views.
  std::deque<std::string> number_texts;
  std::vector<std::vector<lib::CsvValue>> rows;
  rows.reserve(static_cast<size_t>(*row_count));
  for (int64_t r = 1; r <= *row_count; ++r) {
    auto row = ex.Index(args[0], Value::Integer(r));
    if (!row) return std::unexpected(row.error());
    // This reference stays valid for the whole pass, since rows grows only here.
    std::vector<lib::CsvValue>& out = rows.emplace_back();
    if (!row->IsTable()) {
      // A row that is not a table becomes a single Other cell, leaving the verdict to the core.
      out.push_back(lib::CsvValue::Other());
      continue;
    }
    auto field_count = ex.Length(*row);
    if (!field_count) return std::unexpected(field_count.error());
    for (int64_t f = 1; f <= *field_count; ++f) {
      auto v = ex.Index(*row, Value::Integer(f));
      if (!v) return std::unexpected(v.error());
      switch (v->kind()) {
        // A nil within the row's length keeps its place as a cell, so later fields do not shift
        // left.
        case Kind::Nil: out.push_back(lib::CsvValue::Nil()); break;
        case Kind::Integer: out.push_back(lib::CsvValue::Integer(v->AsInteger())); break;
        case Kind::Number:
          number_texts.push_back(lib::InterchangeNumberText(v->AsNumber()));
          out.push_back(lib::CsvValue::Number(number_texts.back()));
          break;
        // The row table keeps the string alive while the core reads it.
        case Kind::String: out.push_back(lib::CsvValue::String(v->Text())); break;
        case Kind::Boolean: out.push_back(lib::CsvValue::Boolean(v->AsBoolean())); break;
        default: out.push_back(lib::CsvValue::Other()); break;
      }
    }
  }
  datalib::RunMeter meter(ex);
  // Runs while number_texts and the argument tables are still alive, as the cells point into them.
  // The execution's string limit goes along to bound the output.
  return datalib::TextResult(ex, lib::CsvFormat(rows, *delimiter, ex.limits().StringBytes, &meter));
}

}  // namespace

// Parse and Format use their first argument without checking its kind; the descriptors given here
// state what they expect.
std::vector<Binding> CSVLibrary() {
  const DescriptorPtr options = types::Optional(datalib::StringMap(types::Any()));
  std::vector<Binding> out;
  out.push_back(
      RawFunction("csv.parse", {types::String(), options}, types::Array(types::Array(types::String())), Parse));
  out.push_back(
      RawFunction("csv.format", {types::Array(types::Array(types::Any())), options}, types::String(), Format));
  return out;
}

}  // namespace lua
