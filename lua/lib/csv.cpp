/*
 * Reads delimited text into fields and rows, and writes rows back as text. CsvParse is a small
 * state machine that passes each finished field and row end to a sink; CsvParseRows supplies a
 * sink that collects them. CsvFormat turns each value into text, quotes it where the plain text
 * would be misread, and checks the size limit before each append. Both directions charge the meter
 * as they go, and the first error from a charge, a sink or an append ends the work.
 */
#include "lua/lib/csv.h"

#include "base/text.h"
#include "lua/lib/grapheme.h"

namespace lua::lib {

base::Result<char32_t> CsvDelimiter(std::optional<std::string_view> option) {
  if (!option) return U',';
  size_t len = 0;
  const int32_t cp = option->empty() ? -1 : base::DecodeUTF8(*option, 0, len);
  // len covers the first character alone, so an option such as ;; fails here: 1 is not 2.
  if (cp < 0 || len != option->size()) return FailArgument("CSV delimiter must be one Unicode scalar");
  return static_cast<char32_t>(cp);
}

base::Status CsvParse(std::string_view text, char32_t delimiter, CsvSink& sink, Meter* meter) {
  std::string field;
  bool in_quotes = false;
  // Set by anything but a line end, so a last row without one is still delivered, even if its text
  // is just a pair of quotation marks.
  bool row_started = false;
  bool row_open = false;  // a field of the current row has been finished

  auto finish_field = [&]() -> base::Status {
    row_open = true;
    // The sink gets a view of field, which is cleared right after the call, so it must copy what
    // it keeps.
    auto st = sink.Field(field);
    field.clear();
    return st;
  };
  auto finish_row = [&]() -> base::Status {
    row_open = false;
    row_started = false;
    return sink.EndRow();
  };

  size_t i = 0;
  while (i < text.size()) {
    if (auto st = Charge(meter, 1); !st) return st;
    size_t len = 1;
    const int32_t cp = base::DecodeUTF8(text, i, len);
    const std::string_view character = text.substr(i, len);
    const bool next_is_quote = i + len < text.size() && text[i + len] == '"';
    if (in_quotes) {
      // A doubled mark inside quotes is one literal mark. In """" the first opens, the next two
      // add one mark and the last closes.
      if (cp == '"' && next_is_quote) {
        field.push_back('"');
        i += 2;
        continue;
      }
      if (cp == '"') {
        in_quotes = false;
      } else {
        field.append(character);
      }
      i += len;
      continue;
    }
    // A mark opens quotes just while the field is empty; a"b keeps it as text. Characters after a
    // closing mark join the same field, so "a"b reads as ab.
    if (cp == '"' && field.empty()) {
      in_quotes = true;
      row_started = true;
    } else if (cp >= 0 && static_cast<char32_t>(cp) == delimiter) {
      row_started = true;
      if (auto st = finish_field(); !st) return st;
    } else if (cp == '\r' || cp == '\n') {
      if (cp == '\r' && i + 1 < text.size() && text[i + 1] == '\n') len = 2;
      if (auto st = finish_field(); !st) return st;
      if (auto st = finish_row(); !st) return st;
    } else {
      row_started = true;
      field.append(character);
    }
    i += len;
  }
  // After a final line end nothing is pending and no extra row appears, but a text that ends in
  // the delimiter still gets its last, empty field.
  if (row_started || !field.empty() || row_open) {
    if (auto st = finish_field(); !st) return st;
    if (auto st = finish_row(); !st) return st;
  }
  return {};
}

base::Result<std::vector<std::vector<std::string>>> CsvParseRows(std::string_view text, char32_t delimiter,
                                                                 Meter* meter) {
  class Rows : public CsvSink {
   public:
    base::Status Field(std::string_view text) override {
      if (!open_) rows.emplace_back();
      open_ = true;
      rows.back().emplace_back(text);
      return {};
    }
    base::Status EndRow() override {
      open_ = false;
      return {};
    }
    std::vector<std::vector<std::string>> rows;

   private:
    bool open_ = false;
  };
  Rows rows;
  if (auto st = CsvParse(text, delimiter, rows, meter); !st) return std::unexpected(st.error());
  // A member is not moved implicitly on return; without std::move the rows would be copied.
  return std::move(rows.rows);
}

namespace {

base::Result<std::string> FieldText(const CsvValue& v) {
  switch (v.kind) {
    case CsvValue::Kind::kNil: return std::string();
    case CsvValue::Kind::kInteger: return std::to_string(v.integer);
    case CsvValue::Kind::kNumber:
    case CsvValue::Kind::kString: return std::string(v.text);
    case CsvValue::Kind::kBoolean: return std::string(v.boolean ? "true" : "false");
    case CsvValue::Kind::kOther: break;
  }
  return Fail(failure::TypeMismatch, "CSV fields must be scalar values");
}

}  // namespace

base::Result<std::string> CsvFormat(std::span<const std::vector<CsvValue>> rows, char32_t delimiter,
                                    int64_t string_bytes, Meter* meter) {
  std::string delimiter_text;
  base::AppendUTF8(delimiter_text, static_cast<int32_t>(delimiter));
  std::string out;
  auto append = [&](std::string_view piece) -> base::Status {
    if (static_cast<int64_t>(out.size() + piece.size()) > string_bytes) {
      return Fail(failure::StringLimitExceeded, "CSV output is too large");
    }
    out.append(piece);
    return {};
  };
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) {
      if (auto st = append("\n"); !st) return std::unexpected(st.error());
    }
    for (size_t f = 0; f < rows[r].size(); ++f) {
      if (auto st = Charge(meter, 1); !st) return std::unexpected(st.error());
      if (f > 0) {
        if (auto st = append(delimiter_text); !st) return std::unexpected(st.error());
      }
      auto text = FieldText(rows[r][f]);
      if (!text) return std::unexpected(text.error());
      const bool quote = text->find(delimiter_text) != std::string::npos ||
                         text->find_first_of("\"\r\n") != std::string::npos;
      if (!quote) {
        if (auto st = append(*text); !st) return std::unexpected(st.error());
        continue;
      }
      if (auto st = append("\""); !st) return std::unexpected(st.error());
      size_t start = 0;
      // Each pass handles one cluster, so the charge and the size check come before the next is
      // copied. Doubling byte by byte is correct because in UTF-8 the byte of a quotation mark
      // occurs in no multi-byte character.
      for (size_t end : GraphemeEnds(*text)) {
        if (auto st = Charge(meter, 1); !st) return std::unexpected(st.error());
        std::string cluster;
        for (char c : std::string_view(*text).substr(start, end - start)) {
          cluster.push_back(c);
          if (c == '"') cluster.push_back('"');
        }
        if (auto st = append(cluster); !st) return std::unexpected(st.error());
        start = end;
      }
      if (auto st = append("\""); !st) return std::unexpected(st.error());
    }
  }
  return out;
}

}  // namespace lua::lib
