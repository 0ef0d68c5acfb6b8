// The licence report of `controller licenses` and `-licenses`: a count per
// licence ("summary", also for any unknown format), the components grouped
// by licence ("full"), or the embedded CycloneDX document itself ("json").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace licenses {

// The report of the embedded document. Error: "parsing SBOM: %w".
base::Result<std::string> GetLicenseInfo(std::string_view format);

// The same over any document (tests).
base::Result<std::string> LicenseReport(std::string_view sbom, std::string_view format);

}  // namespace licenses
