// Percent-encoding of URL components and the building and reading of query
// strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lua/lib/failure.h"

namespace lua::lib {

// Every byte but A-Z a-z 0-9 - . _ ~ becomes "%" and two upper-case hex
// digits. Refuses an encoded text longer than string_bytes before building.
base::Result<std::string> UrlEncode(std::string_view text, int64_t string_bytes, Meter* meter = nullptr);

// "%XX" escapes (either case) become bytes; in query mode "+" becomes a
// space. A bad escape or a result that is not UTF-8 fails.
base::Result<std::string> UrlDecode(std::string_view text, bool query_mode, int64_t string_bytes,
                                    Meter* meter = nullptr);

// A key or value of a query table as url.encode_query sees it. kNumber
// carries the engine's text of the float in text; kOther is a table, a
// function or (for keys) any kind a query key cannot have.
struct QueryScalar {
  enum class Kind { kInteger, kNumber, kString, kBoolean, kOther };
  Kind kind = Kind::kOther;
  int64_t integer = 0;
  bool boolean = false;
  std::string_view text;

  static QueryScalar Integer(int64_t i) { return {Kind::kInteger, i, false, {}}; }
  static QueryScalar Number(std::string_view number_text) { return {Kind::kNumber, 0, false, number_text}; }
  static QueryScalar String(std::string_view s) { return {Kind::kString, 0, false, s}; }
  static QueryScalar Boolean(bool b) { return {Kind::kBoolean, 0, b, {}}; }
  static QueryScalar Other() { return {}; }
};
struct QueryEntry {
  QueryScalar key;
  QueryScalar value;
};

// url.encode_query over a table's entries in iteration order: pairs sorted
// stably by the composed form of their keys, joined by "&".
base::Result<std::string> EncodeQuery(std::span<const QueryEntry> entries, int64_t string_bytes,
                                      Meter* meter = nullptr);

// url.decode_query: the decoded (key, value) pieces in query order; the
// caller stores them in turn, so a later equal key replaces an earlier one.
base::Result<std::vector<std::pair<std::string, std::string>>> DecodeQuery(std::string_view query,
                                                                           int64_t string_bytes,
                                                                           Meter* meter = nullptr);

}  // namespace lua::lib
