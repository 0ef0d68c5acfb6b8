// The bill of materials generated at build time (gen_sbom.py), embedded.
#pragma once

#include <string_view>

namespace licenses {

// The CycloneDX 1.6 JSON document, byte for byte as generated.
std::string_view EmbeddedSBOM();

}  // namespace licenses
