/*
 * Converts between JSON text and the host values exchanged with scripts. Decoding parses with
 * Boost.JSON and then rebuilds the tree as host values, turning every number into a float.
 * Encoding walks a host value recursively and appends to one string, stopping at the first value
 * JSON cannot hold. Both directions replace invalid UTF-8 with U+FFFD instead of failing.
 */
#include "internal/edgeapp/json.h"

#include <charconv>
#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/text.h"

namespace edgeapp {

namespace {

// Valid text is copied whole; otherwise each bad sequence becomes U+FFFD and the rest is kept byte
// for byte. The loop relies on DecodeUTF8 setting len to at least 1 even for a bad sequence.
std::string ValidText(std::string_view s) {
  if (base::IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    int32_t cp = base::DecodeUTF8(s, i, len);
    if (cp < 0) {
      base::AppendUTF8(out, 0xFFFD);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

lua::HostValue FromBoost(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      return lua::HostValue(v.get_bool());
    case boost::json::kind::int64:
      // Integers become doubles, so beyond 2^53 they may be rounded: 9007199254740993 turns into
      // 9007199254740992.
      return lua::HostValue(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64:
      return lua::HostValue(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_:
      return lua::HostValue(v.get_double());
    case boost::json::kind::string:
      return lua::HostValue(ValidText(v.get_string()));
    case boost::json::kind::array: {
      lua::HostList l;
      l.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) l.push_back(FromBoost(e));
      return lua::HostValue(std::move(l));
    }
    case boost::json::kind::object: {
      lua::HostMap m;
      // The parser has already kept the last of repeated members.
      for (const auto& kv : v.get_object()) m.insert_or_assign(ValidText(kv.key()), FromBoost(kv.value()));
      return lua::HostValue(std::move(m));
    }
    // JSON null is the one kind left, and it becomes a default-built host value.
    default:
      return lua::HostValue();
  }
}

// Writes the shortest digits that read back as the same double. Plain notation is used from 1e-6
// up to but not including 1e21, so 5.0 gives "5" and loses its mark as a float. Zero is excluded
// from the scientific test, or it would count as smaller than 1e-6. The caller must have ruled out
// NaN and infinities.
void AppendNumber(std::string& out, double f) {
  char buf[64];
  const double a = std::fabs(f);
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, r.ptr - buf);
  if (sci) {
    // e-07 reads e-7, as the other writers of these documents spell it.
    size_t e = text.find('e');
    // Matches only a two-digit exponent with a leading zero: in "1e-07" four characters remain
    // from the 'e', and dropping the '0' gives "1e-7". "1e+21" and "1e-300" pass unchanged.
    if (e != std::string_view::npos && text.size() - e == 4 && text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out.append(text.substr(e + 3));
      return;
    }
  }
  out.append(text);
}

}  // namespace

base::Result<lua::HostValue> DecodeJSON(std::string_view text) {
  boost::json::parse_options opts;
  // Without this option the parser would reject invalid bytes, and ValidText would never get to
  // replace them.
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, opts);
  // Empty text ends here too, as incomplete JSON.
  if (ec) return base::Failf("invalid JSON: {}", ec.message());
  return FromBoost(v);
}

void AppendJSONText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t len = 0;
    int32_t cp = base::DecodeUTF8(s, i, len);
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// On failure, out keeps whatever was appended before the bad value, so a caller must discard it or
// cut it back.
base::Status AppendJSON(std::string& out, const lua::HostValue& v) {
  using T = lua::HostValue::Type;
  switch (v.type()) {
    case T::Null:
      out += "null";
      return {};
    case T::Boolean:
      out += v.AsBoolean() ? "true" : "false";
      return {};
    case T::Integer:
      out += std::to_string(v.AsInteger());
      return {};
    case T::Float: {
      double f = v.AsFloat();
      // JSON has no spelling for NaN or the infinities, so the whole encoding fails rather than
      // writing a null in their place.
      if (std::isnan(f)) return base::Fail("json: unsupported value: NaN");
      if (std::isinf(f)) return base::Fail(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      AppendNumber(out, f);
      return {};
    }
    case T::String:
      AppendJSONText(out, v.AsString());
      return {};
    case T::List: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto st = AppendJSON(out, e); !st) return st;
      }
      out.push_back(']');
      return {};
    }
    case T::Map: {
      out.push_back('{');
      bool first = true;
      // The fixed key order means that equal maps give identical text.
      for (const auto& [k, e] : v.AsMap()) {  // std::map: keys in byte order
        if (!first) out.push_back(',');
        first = false;
        AppendJSONText(out, k);
        out.push_back(':');
        if (auto st = AppendJSON(out, e); !st) return st;
      }
      out.push_back('}');
      return {};
    }
    // Host values without a JSON form, such as functions, end here, and the error names their
    // type.
    default:
      return base::Failf("json: unsupported type: {}", lua::HostTypeName(v));
  }
}

// Builds into its own string, so a failure returns only the error and the partial text is dropped.
base::Result<std::string> EncodeJSON(const lua::HostValue& v) {
  std::string out;
  if (auto st = AppendJSON(out, v); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace edgeapp
