// URL work of the local HTTP calls: the target's query rewritten in sorted
// form encoding, and the target as it may appear in a log line.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace handlers {

// url with its query parsed (pairs that cannot be decoded are dropped), each
// entry of replace setting its name to that one value, and the result
// written back in form encoding (space as "+") with the names in byte
// order; an empty result leaves no "?". Fails when url cannot be parsed.
base::Result<std::string> RewriteQuery(const std::string& url, const std::map<std::string, std::string>& replace);

// url with any user name and password replaced by "xxxxx"; url itself when
// it cannot be parsed or carries neither.
std::string MaskURLUserinfo(const std::string& url);

// Form encoding of one name or value: letters, digits and "-_.~" stay,
// a space becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view s);

// One URL path segment: letters, digits, "-_.~" and "$&+:=@" stay, every
// other byte %XX.
std::string PathSegmentEscape(std::string_view s);

}  // namespace handlers
