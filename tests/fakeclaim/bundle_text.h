// Connect bundles as the platform hands them out: base64 text.
#pragma once

#include <string>

namespace fakeclaim {

// Standard base64 with padding, on one line.
std::string Base64(const std::string& raw);

}  // namespace fakeclaim
