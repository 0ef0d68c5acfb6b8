/*
 * Checks SNMP device specs and returns the first broken rule as a message naming the device. The
 * device list is walked in order; each entry goes through its own fields, the credentials its
 * version needs and its poll groups, whose OIDs end up in ValidateOID. Protocol names are first
 * normalised and then looked up in the known lists, so the lookups expect folded spellings.
 * Nothing is changed or stored: the specs keep the spelling they came with.
 */
#include "internal/connectors/snmp/validate.h"

#include <charconv>

#include "base/text.h"

namespace snmp {

namespace {

using base::Quote;
using connectors::SNMPDeviceSpec;
using connectors::SNMPPollGroupSpec;
using connectors::SNMPV3Spec;

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A decimal integer that fits 64 signed bits, with an optional sign.
bool DecimalInt64(std::string_view s, int64_t& out) {
  // std::from_chars takes a "-" but no "+", so the plus is removed by hand. A second sign is
  // refused here; otherwise "+-3" would parse as -3 and be reported as negative instead of
  // non-numeric.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both conditions matter: "3x" parses without error but stops before the x, and a number past 64
  // bits sets ec.
  return ec == std::errc() && end == s.data() + s.size();
}

// Authentication and privacy may both be absent, but each protocol needs its key and the reverse.
// Messages quote the protocol as the spec spelled it, not the normalised form.
base::Status CheckV3(const std::string& dev, const SNMPV3Spec& v3) {
  const std::string p = "snmp device " + Quote(dev);
  if (v3.User.empty()) return base::Failf("{}: v3.user is required", p);
  const std::string auth = NormalizeSNMPAuthProtocol(v3.AuthProtocol);
  if (!auth.empty() && !KnownSNMPAuthProtocol(auth)) {
    return base::Failf("{}: unknown v3.authProtocol {} (want MD5, SHA/SHA1, or SHA2-{{224,256,384,512}} / "
                       "SHA{{224,256,384,512}})",
                       p, Quote(v3.AuthProtocol));
  }
  if (auth.empty() != v3.AuthKey.empty()) {
    return base::Failf("{}: v3.authProtocol and v3.authKey must both be set or both empty", p);
  }
  const std::string priv = NormalizeSNMPPrivProtocol(v3.PrivProtocol);
  if (!priv.empty() && !KnownSNMPPrivProtocol(priv)) {
    return base::Failf("{}: unknown v3.privProtocol {} (want DES, AES/AES128, AES192, or AES256)", p,
                       Quote(v3.PrivProtocol));
  }
  if (priv.empty() != v3.PrivKey.empty()) {
    return base::Failf("{}: v3.privProtocol and v3.privKey must both be set or both empty", p);
  }
  // By now each protocol is known to match its key, so comparing the protocols alone settles that
  // privacy never comes without authentication.
  if (!priv.empty() && auth.empty()) {
    return base::Failf("{}: v3.privProtocol requires v3.authProtocol to also be set", p);
  }
  return {};
}

base::Status CheckPollGroup(const std::string& dev, const SNMPPollGroupSpec& g, const std::set<std::string>& handlers) {
  const std::string p = "snmp device " + Quote(dev);
  if (g.Name.empty()) return base::Failf("{}: poll group name is required", p);
  const std::string gp = p + ": poll group " + Quote(g.Name);
  if (g.IntervalMs < 100) return base::Failf("{} intervalMs must be ≥ 100 (got {})", gp, g.IntervalMs);
  if (g.Handler.empty()) return base::Failf("{} handler is required", gp);
  if (!handlers.contains(g.Handler)) return base::Failf("{} references unknown handler {}", gp, Quote(g.Handler));
  // A map that is absent and one that is present but empty count the same; a group needs an entry
  // in at least one of the two.
  const bool noOIDs = !g.OIDs || g.OIDs->empty();
  const bool noWalks = !g.WalkPrefixes || g.WalkPrefixes->empty();
  if (noOIDs && noWalks) return base::Failf("{} must declare at least one of oids or walkPrefixes", gp);
  if (g.OIDs) {
    for (const auto& [label, oid] : *g.OIDs) {
      if (label.empty()) return base::Failf("{} has an empty oid label", gp);
      // The inner error is wrapped so that the message leads from device to group to label before
      // the OID's own fault.
      if (auto st = ValidateOID(oid); !st) return base::FailWrap(gp + " oid " + Quote(label), st.error());
    }
  }
  if (g.WalkPrefixes) {
    for (const auto& [label, oid] : *g.WalkPrefixes) {
      if (label.empty()) return base::Failf("{} has an empty walk label", gp);
      if (auto st = ValidateOID(oid); !st) return base::FailWrap(gp + " walkPrefix " + Quote(label), st.error());
    }
  }
  return {};
}

base::Status ParseSNMPDevice(const SNMPDeviceSpec& d, const std::set<std::string>& handlers) {
  if (d.Name.empty()) return base::Fail("snmp device: name is required");
  const std::string p = "snmp device " + Quote(d.Name);
  if (d.Host.empty()) return base::Failf("{}: host is required", p);
  if (d.Port < 0) return base::Failf("{}: port must be non-negative", p);
  if (d.TimeoutMs < 0) return base::Failf("{}: timeoutMs must be non-negative", p);
  if (d.Retries < 0) return base::Failf("{}: retries must be non-negative", p);
  const std::string version = LowerVersion(d.Version);
  // An empty version means v2c. The community is required only on this branch, so a v3 device may
  // leave it empty or carry one that is not looked at.
  if (version.empty() || version == "v2c") {
    if (d.Community.empty()) return base::Failf("{}: community is required for v2c", p);
  } else if (version == "v3") {
    if (!d.V3) return base::Failf("{}: v3 block is required for v3", p);
    if (auto st = CheckV3(d.Name, *d.V3); !st) return st;
  } else {
    return base::Failf("{}: unknown version {} (want v2c or v3)", p, Quote(d.Version));
  }
  if (d.PollGroups.empty()) return base::Failf("{}: pollGroups must have at least one entry", p);
  for (size_t i = 0; i < d.PollGroups.size(); ++i) {
    if (auto st = CheckPollGroup(d.Name, d.PollGroups[i], handlers); !st) return st;
    // Compares only with earlier groups, so of two equal names the later one is reported, and only
    // after its own fields have passed.
    for (size_t j = 0; j < i; ++j) {
      if (d.PollGroups[j].Name == d.PollGroups[i].Name) {
        return base::Failf("{}: poll group name {} is duplicated", p, Quote(d.PollGroups[i].Name));
      }
    }
  }
  return {};
}

}  // namespace

base::Status ValidateSNMPDevices(const std::vector<SNMPDeviceSpec>& devices, const std::set<std::string>& handlers) {
  for (size_t i = 0; i < devices.size(); ++i) {
    if (auto st = ParseSNMPDevice(devices[i], handlers); !st) return st;
    for (size_t j = 0; j < i; ++j) {
      if (devices[j].Name == devices[i].Name) {
        return base::Failf("snmp device name {} is duplicated", Quote(devices[i].Name));
      }
    }
  }
  return {};
}

base::Status ValidateOID(std::string_view oid) {
  if (oid.empty()) return base::Fail("oid is empty");
  std::string_view rest = oid;
  // Only one leading dot is dropped: "..1" leaves ".1", whose first component is empty and is
  // refused below.
  if (rest.front() == '.') rest.remove_prefix(1);
  std::vector<std::string_view> parts;
  // Splits on every dot and keeps empty pieces, so "1..3" gives "1", "", "3" and "1.3." gives "1",
  // "3", "". The last piece is pushed before the loop ends.
  for (size_t start = 0;;) {
    const size_t dot = rest.find('.', start);
    parts.push_back(rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The count is checked before the content, so "x" is reported as too short, not as non-numeric.
  if (parts.size() < 2) return base::Failf("oid {} must have at least two components", Quote(oid));
  for (auto part : parts) {
    if (part.empty()) return base::Failf("oid {} has an empty component", Quote(oid));
    int64_t n = 0;
    if (!DecimalInt64(part, n)) return base::Failf("oid {} has non-numeric component {}", Quote(oid), Quote(part));
    if (n < 0) return base::Failf("oid {} has negative component {}", Quote(oid), Quote(part));
  }
  return {};
}

std::string NormalizeSNMPAuthProtocol(std::string_view p) {
  std::string u = Upper(p);
  if (u == "SHA1") return "SHA";
  // Skips the five characters of "SHA2-": "SHA2-256" becomes "SHA256". Any suffix is accepted
  // here, and "SHA2-999" becomes "SHA999", which the known list then refuses.
  if (u.starts_with("SHA2-")) return "SHA" + u.substr(5);
  return u;
}

std::string NormalizeSNMPPrivProtocol(std::string_view p) {
  std::string u = Upper(p);
  return u == "AES128" ? "AES" : u;
}

// Expects a normalised name: "SHA1" or "sha256" passed in directly is not found.
bool KnownSNMPAuthProtocol(std::string_view n) {
  return n == "MD5" || n == "SHA" || n == "SHA224" || n == "SHA256" || n == "SHA384" || n == "SHA512";
}

// AES192C and AES256C are names of their own and are not folded into AES192 and AES256.
bool KnownSNMPPrivProtocol(std::string_view n) {
  return n == "DES" || n == "AES" || n == "AES192" || n == "AES256" || n == "AES192C" || n == "AES256C";
}

std::string LowerVersion(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace snmp
