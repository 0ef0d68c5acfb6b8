/*
 * Converts a SQL answer to the JSON text a post-processing script works on, and reads the script's
 * text back into an answer. On the way out each row becomes an object keyed by column name, with
 * sorted keys. On the way back the column list is read first and decides which keys are taken from
 * each row and in what order. The round trip is lossy: integers return as doubles, binary data as
 * strings, and nested lists or objects as plain text. The functions share no state, and both
 * directions report failure as an error result.
 */
#include "internal/handlers/sql_json.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <vector>

#include "base/text.h"

namespace handlers {

namespace v1 = tarnwick::trellan::v1;
namespace json = boost::json;

namespace {

// A JSON string as the service writes them: invalid UTF-8 as U+FFFD, and
// "<", ">" and "&" escaped so the text is safe inside HTML.
void AppendString(std::string& out, std::string_view s) {
  base::AppendJSONString(out, s, base::JSONStringForm::kHTMLSafe);
}

// The standard JSON number form: the shortest digits that read back to the
// same double, plain between 1e-6 and 1e21, with an exponent outside
// ("1e-7", "1e+21").
void AppendNumber(std::string& out, double d) {
  // Large enough for both forms: the shortest digits of a double number at most 17, and the fixed
  // form is used only between 1e-6 and 1e21. That is why the result of to_chars is not checked.
  // The caller has already refused NaN and infinity.
  char buf[64];
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view s(buf, r.ptr - buf);
    const size_t n = s.size();
    // to_chars writes at least two exponent digits, so 1e-7 arrives as "1e-07" and loses its zero
    // here. Three-digit exponents such as "1e-100" do not match, and positive exponents start at
    // 21.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out.append(s.substr(0, n - 2));
      out.push_back(s[n - 1]);
    } else {
      out.append(s);
    }
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr - buf);
  }
}

// A float in its default text form: the shortest digits, with an exponent
// when it is below -4 or at least 6 ("1e+06", "2.5", "1e-05").
void AppendDefaultFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  // The scientific form is written first just to learn the exponent. 123456 gives "1.23456e+05",
  // so 5, and is printed in full; 1000000 gives 6 and stays "1e+06".
  const int exp = std::atoi(std::string(sci.substr(sci.find('e') + 1)).c_str());
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr - buf);
}

// The default text form of a decoded JSON value: lists as "[a b]", objects
// as "map[k:v]" with sorted keys, null as "<nil>".
void AppendDefaultText(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "<nil>";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      // Integers take the float form too, so a nested 1000000 reads "1e+06".
      AppendDefaultFloat(out, static_cast<double>(v.get_int64()));
      break;
    case json::kind::uint64:
      AppendDefaultFloat(out, static_cast<double>(v.get_uint64()));
      break;
    case json::kind::double_:
      AppendDefaultFloat(out, v.get_double());
      break;
    case json::kind::string:
      out.append(v.get_string().data(), v.get_string().size());
      break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        AppendDefaultText(out, e);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      const auto& obj = v.get_object();
      // Sorts pointers, so the members are not copied; they stay valid because the object is not
      // changed meanwhile.
      std::vector<const json::key_value_pair*> members;
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ' ';
        first = false;
        out.append(kv->key().data(), kv->key().size());
        out += ':';
        AppendDefaultText(out, kv->value());
      }
      out += ']';
      break;
    }
  }
}

std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    // The parser's three number kinds are one type to whoever reads the error.
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

base::Error WrongType(const json::value& v, std::string_view field, std::string_view want) {
  return base::Error(fmt::format("cannot unmarshal {} into field {} of type {}", KindName(v), field, want));
}

}  // namespace

base::Result<std::string> SQLResponseToJSON(const v1::DeviceSQLResponse& resp) {
  const int ncols = resp.columns_size();
  // Each row object's keys in sorted order; a repeated name keeps its last
  // column, as a later assignment to the same key would.
  std::vector<int> order(ncols);
  std::iota(order.begin(), order.end(), 0);
  // Stability keeps columns of equal name in column order, so the last of each run is the last
  // such column. For columns b, a, b the order is 1, 0, 2 and the keys kept are 1 and 2.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return resp.columns(a) < resp.columns(b); });
  std::vector<int> keys;
  keys.reserve(ncols);
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && resp.columns(order[i]) == resp.columns(order[i + 1])) continue;
    keys.push_back(order[i]);
  }

  std::string out;
  // The column list keeps its original order and repeated names; only the row objects are sorted
  // and made unique.
  out += "{\"columns\":[";
  for (int i = 0; i < ncols; ++i) {
    if (i > 0) out += ',';
    AppendString(out, resp.columns(i));
  }
  out += "],\"rows\":[";
  for (int r = 0; r < resp.rows_size(); ++r) {
    const auto& row = resp.rows(r);
    if (r > 0) out += ',';
    out += '{';
    bool first = true;
    for (int c : keys) {
      // A later column of the same name that this row has no value for
      // leaves the earlier one in place.
      int from = c;
      // Happens when a row has fewer values than there are columns. With columns x, x and one
      // value, key 1 is out of range and the search goes back to column 0. If no column of that
      // name has a value, the key is left out of the object.
      if (from >= row.values_size()) {
        from = -1;
        for (int j = c; j >= 0; --j) {
          if (resp.columns(j) == resp.columns(c) && j < row.values_size()) {
            from = j;
            break;
          }
        }
        if (from < 0) continue;
      }
      if (!first) out += ',';
      first = false;
      AppendString(out, resp.columns(c));
      out += ':';
      const auto& v = row.values(from);
      switch (v.kind_case()) {
        case v1::SQLBindingValue::kString: AppendString(out, v.string()); break;
        case v1::SQLBindingValue::kData: AppendString(out, v.data()); break;
        case v1::SQLBindingValue::kInt: fmt::format_to(std::back_inserter(out), "{}", v.int_()); break;
        case v1::SQLBindingValue::kDouble:
          // JSON has no form for NaN or infinity, so one such value fails the whole conversion.
          if (!std::isfinite(v.double_())) {
            return std::unexpected(base::Error(fmt::format("json: unsupported value: {}", v.double_())));
          }
          AppendNumber(out, v.double_());
          break;
        case v1::SQLBindingValue::kBool: out += v.bool_() ? "true" : "false"; break;
        // Covers an explicit null as well as a value with no kind set.
        default: out += "null"; break;
      }
    }
    out += '}';
  }
  // A time that is not set is written as 0, so the script finds the member in either case.
  fmt::format_to(std::back_inserter(out), "],\"rowCount\":{},\"executionMs\":{}}}", resp.rows_size(),
                 resp.has_execution_time_ms() ? resp.execution_time_ms() : 0);
  return out;
}

base::Result<v1::DeviceSQLResponse> SQLResponseFromJSON(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec) return std::unexpected(base::Error(ec.message()));
  v1::DeviceSQLResponse resp;
  if (doc.is_null()) return resp;  // null leaves every member empty
  if (!doc.is_object()) {
    return std::unexpected(base::Error(fmt::format("cannot unmarshal {} into the SQL response object", KindName(doc))));
  }
  const auto& obj = doc.get_object();
  // These two are checked for type but not copied into the answer, so a caller that wants an
  // execution time must set it itself. 3.0 passes as an integer, 2.5 does not, and null counts as
  // absent.
  for (const char* field : {"rowCount", "executionMs"}) {
    if (auto it = obj.find(field); it != obj.end()) {
      const auto& v = it->value();
      const bool integral = v.is_int64() || v.is_uint64() || (v.is_double() && v.get_double() == std::trunc(v.get_double()));
      if (!v.is_null() && !integral) return std::unexpected(WrongType(v, field, "integer"));
    }
  }
  // Must run before the rows, which are read by walking resp.columns(). Without columns every row
  // comes out with no values.
  if (auto it = obj.find("columns"); it != obj.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return std::unexpected(WrongType(it->value(), "columns", "[]string"));
    for (const auto& c : it->value().get_array()) {
      if (c.is_null()) {
        // A null name becomes an empty string, so the later columns keep their positions.
        resp.add_columns();
        continue;
      }
      if (!c.is_string()) return std::unexpected(WrongType(c, "columns", "string"));
      resp.add_columns(std::string(c.get_string()));
    }
  }
  if (auto it = obj.find("rows"); it != obj.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return std::unexpected(WrongType(it->value(), "rows", "[]map[string]any"));
    const auto& rows = it->value().get_array();
    resp.mutable_rows()->Reserve(static_cast<int>(rows.size()));
    for (const auto& r : rows) {
      if (!r.is_null() && !r.is_object()) return std::unexpected(WrongType(r, "rows", "map[string]any"));
      auto* row = resp.add_rows();
      // Each row gets exactly one value per column. Keys that match no column are dropped, a
      // missing key gives null, and a null row gives null in every column.
      for (const auto& col : resp.columns()) {
        auto* out = row->add_values();
        const json::value* v = nullptr;
        if (r.is_object()) {
          if (auto m = r.get_object().find(col); m != r.get_object().end()) v = &m->value();
        }
        if (v == nullptr || v->is_null()) {
          out->mutable_null();
        } else if (v->is_bool()) {
          out->set_bool_(v->get_bool());
        } else if (v->is_int64()) {
          // Integers beyond 2^53 in magnitude may be rounded here.
          out->set_double_(static_cast<double>(v->get_int64()));
        } else if (v->is_uint64()) {
          out->set_double_(static_cast<double>(v->get_uint64()));
        } else if (v->is_double()) {
          out->set_double_(v->get_double());
        } else if (v->is_string()) {
          out->set_string(std::string(v->get_string()));
        } else {
          std::string s;
          AppendDefaultText(s, *v);
          out->set_string(std::move(s));
        }
      }
    }
  }
  return resp;
}

}  // namespace handlers
