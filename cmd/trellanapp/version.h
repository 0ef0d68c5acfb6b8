#pragma once

namespace trellanapp {

// Fixed at build time; "dev" marks a development build.
inline constexpr const char* kVersion = "2.2.0";

}  // namespace trellanapp
