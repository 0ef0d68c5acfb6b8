#include "internal/handlers/http_url.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/text.h"

namespace handlers {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding; nullopt for a broken escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// s with every byte %XX except letters, digits and the bytes of keep; a
// space becomes "+" when space_as_plus.
std::string percentEscape(std::string_view s, std::string_view keep, bool space_as_plus) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return percentEscape(s, "-_.~", true); }

std::string PathSegmentEscape(std::string_view s) { return percentEscape(s, "-_.~$&+:=@", false); }

base::Result<std::string> RewriteQuery(const std::string& url, const std::map<std::string, std::string>& replace) {
  // The query is taken apart by hand: a broken escape in it drops one pair
  // rather than the whole URL.
  const size_t hash = url.find('#');
  const size_t mark = url.substr(0, hash).find('?');
  const std::string head = url.substr(0, std::min(mark, hash));
  const std::string_view query = mark == std::string::npos ? std::string_view()
                                                           : std::string_view(url).substr(mark + 1, hash - mark - 1);
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  if (auto parsed = boost::urls::parse_uri_reference(head + fragment); !parsed) {
    return base::Failf("parse {}: {}", base::Quote(url), parsed.error().message());
  }

  // Names in byte order, each with its values in the order they came.
  std::map<std::string, std::vector<std::string>> values;
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    // A ";" no longer separates pairs, and a pair holding one is dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto name = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (name && value) values[*name].push_back(std::move(*value));
  }
  for (const auto& [name, value] : replace) values[name] = {value};

  std::string out = head;
  char sep = '?';
  for (const auto& [name, list] : values) {
    for (const auto& value : list) {
      out += sep;
      sep = '&';
      out += QueryEscape(name);
      out += '=';
      out += QueryEscape(value);
    }
  }
  out += fragment;
  return out;
}

std::string MaskURLUserinfo(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_userinfo()) return url;
  boost::urls::url u(*parsed);
  u.set_user("xxxxx");
  if (u.has_password()) u.set_password("xxxxx");
  return std::string(u.buffer());
}

}  // namespace handlers
