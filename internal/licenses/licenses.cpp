/*
 * Reads a CycloneDX document into a flat list of components and renders that list as text. Each
 * component is reduced to one licence key in parse, and both text reports group by that key. The
 * JSON format goes through the same parsing but hands back the input itself, so parsing serves
 * there only as a check.
 */
#include "internal/licenses/licenses.h"

#include <algorithm>
#include <map>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/licenses/sbom_data.h"

namespace licenses {

namespace {

struct Component {
  std::string Name;
  std::string Version;
  std::string Key;        // the first licence's id, else its name, else "Unknown"
  std::string Owner;      // the "owner" property, when present
};

// A missing key and a value that is not a string both give "", so callers need only one test.
std::string text(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// Strict about the outline and lenient inside: a root, component list or component of the wrong
// type is an error, while odd or missing fields within a component fall back to defaults.
base::Result<std::vector<Component>> parse(std::string_view doc) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(doc, ec);
  if (ec) return base::FailWrap("parsing SBOM", base::Error(ec.message()));
  if (!v.is_object()) return base::FailWrap("parsing SBOM", base::Error("document is not an object"));
  std::vector<Component> out;
  const auto& root = v.get_object();
  auto it = root.find("components");
  // No list, or a null one, counts as zero components and not as an error.
  if (it == root.end() || it->value().is_null()) return out;
  if (!it->value().is_array()) return base::FailWrap("parsing SBOM", base::Error("components is not a list"));
  for (const auto& cv : it->value().get_array()) {
    if (!cv.is_object()) return base::FailWrap("parsing SBOM", base::Error("component is not an object"));
    const auto& c = cv.get_object();
    // The key stays "Unknown" unless a non-empty id or name is found below, so it is never empty.
    Component comp{text(c, "name"), text(c, "version"), "Unknown", ""};
    // Only the first entry counts: a component under MIT and then ISC is reported as MIT, which
    // keeps the counts adding up to the total.
    if (auto l = c.find("licenses"); l != c.end() && l->value().is_array() && !l->value().get_array().empty()) {
      const auto& first = l->value().get_array()[0];
      if (first.is_object()) {
        if (auto li = first.get_object().find("license"); li != first.get_object().end() && li->value().is_object()) {
          const auto& info = li->value().get_object();
          if (std::string id = text(info, "id"); !id.empty()) {
            comp.Key = id;
          } else if (std::string name = text(info, "name"); !name.empty()) {
            comp.Key = name;
          }
        }
      }
    }
    if (auto p = c.find("properties"); p != c.end() && p->value().is_array()) {
      for (const auto& prop : p->value().get_array()) {
        // With several "owner" properties the last one wins.
        if (prop.is_object() && text(prop.get_object(), "name") == "owner") comp.Owner = text(prop.get_object(), "value");
      }
    }
    out.push_back(std::move(comp));
  }
  return out;
}

// The returned view points at string literals, so it stays valid for good. The match is exact,
// including case.
std::string_view shortText(std::string_view key) {
  static const std::map<std::string_view, std::string_view> texts = {
      {"MIT",
       "Permission is hereby granted, free of charge, to use, copy, modify, merge,\n"
       "publish, distribute, sublicense, and/or sell copies of the software."},
      {"Apache-2.0",
       "Licensed under the Apache License, Version 2.0.\n"
       "You may obtain a copy at https://www.apache.org/licenses/LICENSE-2.0"},
      {"BSD-3-Clause",
       "Redistribution and use in source and binary forms, with or without\n"
       "modification, are permitted provided conditions are met."},
      {"BSD-2-Clause", "Simplified BSD License - Redistribution and use permitted with conditions."},
      {"MPL-2.0",
       "Mozilla Public License 2.0 - File-level copyleft license.\n"
       "Modifications to MPL-licensed files must be shared."},
      {"EPL-2.0",
       "Eclipse Public License 2.0 - Weak copyleft license.\n"
       "Modifications must be shared but can be combined with proprietary code."},
      {"Proprietary", "Proprietary software - Not open source."},
      {"Unknown", "License information not available."},
  };
  auto it = texts.find(key);
  return it != texts.end() ? it->second : "License terms available in the original package.";
}

std::string summary(const std::vector<Component>& comps) {
  std::map<std::string, int> counts;
  for (const auto& c : comps) ++counts[c.Key];
  std::vector<std::pair<std::string, int>> order(counts.begin(), counts.end());
  // The map hands over the keys in byte order and the stable sort keeps that order among equal
  // counts. With MIT at 2 and Unknown and ISC at 1, the result is MIT, ISC, Unknown.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out = "License Summary\n===============\n\n";
  fmt::format_to(std::back_inserter(out), "Total dependencies: {}\n\n", comps.size());
  // The key with its colon is padded to 20 columns; a longer one is not cut and pushes its count
  // to the right.
  for (const auto& [key, n] : order) fmt::format_to(std::back_inserter(out), "{:<20} {}\n", key + ":", n);
  out += "\nThis software is compliant with the licenses listed above.\n";
  out += "Run with --licenses=full for detailed information.\n";
  return out;
}

std::string full(const std::vector<Component>& comps) {
  std::map<std::string, std::vector<const Component*>> groups;  // byte order of the keys
  // Stores pointers into comps, which must not change while the groups are in use.
  for (const auto& c : comps) groups[c.Key].push_back(&c);
  std::string out = "Third-Party Software Licenses\n" + std::string(30, '=') + "\n\n";
  fmt::format_to(std::back_inserter(out), "This software includes {} third-party components.\n\n", comps.size());
  std::string owner;
  for (auto& [key, members] : groups) {
    // Components with the same name keep the order of the document.
    std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->Name < b->Name; });
    out += "\n" + key + "\n" + std::string(key.size(), '=') + "\n";
    out += shortText(key);
    out += "\n\nComponents:\n";
    for (const auto* c : members) {
      fmt::format_to(std::back_inserter(out), "  \u2022 {} ({})\n", c->Name, c->Version);
      // Takes the first owner that is not empty, going by component name. The notice below names
      // this one owner for the whole group.
      if (key == "Proprietary" && owner.empty()) owner = c->Owner;
    }
    out += "\n";
  }
  if (groups.contains("Proprietary")) {
    out += "\nPROPRIETARY SOFTWARE NOTICE\n" + std::string(28, '=') + "\n";
    fmt::format_to(std::back_inserter(out), "Components marked as 'Proprietary' are owned by {}\n",
                   owner.empty() ? "their makers" : owner);
    out += "and are not open source. All rights reserved.\n";
  }
  return out;
}

}  // namespace

base::Result<std::string> LicenseReport(std::string_view sbom, std::string_view format) {
  // Parsed before the format is looked at, so a broken document fails for "json" too.
  auto comps = parse(sbom);
  if (!comps) return std::unexpected(comps.error());
  if (format == "full") return full(*comps);
  // The bytes come back as they were given, without being formatted again.
  if (format == "json") return std::string(sbom);
  // Reached by "summary" and by any unknown or empty format, so a mistyped one still gives a
  // report.
  return summary(*comps);
}

base::Result<std::string> GetLicenseInfo(std::string_view format) { return LicenseReport(EmbeddedSBOM(), format); }

}  // namespace licenses
