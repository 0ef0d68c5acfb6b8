#!/usr/bin/python3
"""Writes the CycloneDX 1.6 bill of materials of the controller build.

The components are the Debian packages that own the libraries the program
links (given as files), and the shared libraries those load in turn (found
with ldd). Names and versions come from dpkg; licences from each package's
machine-readable copyright file, as SPDX identifiers where one exists.

usage: gen_sbom.py OUT_JSON OUT_CPP VERSION FILE...
"""

import json
import os
import re
import subprocess
import sys
import uuid

TOOL_NAME = "controller-sbom"
TOOL_VERSION = "1.0.0"
OWNER = "Tarnwick"

# Debian's short licence names (DEP-5) beside their SPDX identifiers.
SPDX = {
    "expat": "MIT",
    "mit": "MIT",
    "bsd-3-clause": "BSD-3-Clause",
    "bsd-2-clause": "BSD-2-Clause",
    "bsd-4-clause": "BSD-4-Clause",
    "bsd3": "BSD-3-Clause",
    "apache-2.0": "Apache-2.0",
    "bsl-1.0": "BSL-1.0",
    "boost": "BSL-1.0",
    "zlib": "Zlib",
    "curl": "curl",
    "isc": "ISC",
    "mpl-2.0": "MPL-2.0",
    "epl-2.0": "EPL-2.0",
    "openssl": "OpenSSL",
    "lgpl-2.1": "LGPL-2.1-only",
    "lgpl-2.1+": "LGPL-2.1-or-later",
    "lgpl-3": "LGPL-3.0-only",
    "lgpl-3+": "LGPL-3.0-or-later",
    "gpl-2": "GPL-2.0-only",
    "gpl-2+": "GPL-2.0-or-later",
    "gpl-3": "GPL-3.0-only",
    "gpl-3+": "GPL-3.0-or-later",
    "x11": "X11",
    "unicode-dfs-2016": "Unicode-DFS-2016",
    "icu": "ICU",
}


def run(args):
    return subprocess.run(args, capture_output=True, text=True, check=False).stdout


def shared_libraries(path):
    """The file itself and every shared library ldd says it loads."""
    found = [os.path.realpath(path)]
    for line in run(["ldd", path]).splitlines():
        m = re.search(r"=>\s+(/\S+)", line) or re.match(r"\s*(/\S+)\s+\(", line)
        if m:
            found.append(os.path.realpath(m.group(1)))
    return found


def owners(paths):
    """Package names owning the paths (also through the /lib -> /usr/lib merge)."""
    candidates = set()
    for p in paths:
        candidates.add(p)
        if p.startswith("/usr/lib/"):
            candidates.add(p[len("/usr"):])
        elif p.startswith("/lib/"):
            candidates.add("/usr" + p)
    pkgs = set()
    # One dpkg call for all: it names the owner of each path it knows.
    for line in run(["dpkg", "-S"] + sorted(candidates)).splitlines():
        if line.startswith("diversion by") or ": " not in line:
            continue
        for name in line.split(": ", 1)[0].split(","):
            pkgs.add(name.strip().split(":", 1)[0])
    return pkgs


def license_of(pkg):
    """The first licence of the package's "Files: *" stanza, as SPDX id or name."""
    path = f"/usr/share/doc/{pkg}/copyright"
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    short = None
    if text.startswith("Format:"):
        for stanza in re.split(r"\n\s*\n", text):
            if re.search(r"^Files:\s*\*\s*$", stanza, re.M):
                m = re.search(r"^License:\s*(\S.*)$", stanza, re.M)
                if m:
                    short = m.group(1).strip()
                break
    else:
        # Older free-form files: the few licences the toolchain's own
        # libraries carry.
        if "GCC RUNTIME LIBRARY EXCEPTION" in text.upper():
            return {"id": "GPL-3.0-with-GCC-exception"}
        if re.search(r"Lesser\s+General\s+Public\s+License", text):
            return {"id": "LGPL-2.1-or-later"}
        return None
    if not short:
        return None
    first = re.split(r"\s+(?:or|and)\s+|\s+with\s+", short, flags=re.I)[0].strip()
    key = re.sub(r"~.*$", "", first).lower()
    if key in SPDX:
        return {"id": SPDX[key]}
    if key == "public-domain":
        return {"name": "Public Domain"}
    return {"name": first}


def component(pkg):
    version = run(["dpkg-query", "-W", "-f=${Version}", pkg]).strip()
    arch = run(["dpkg-query", "-W", "-f=${Architecture}", pkg]).strip() or "all"
    c = {
        "type": "library",
        "name": pkg,
        "version": version,
        "purl": f"pkg:deb/debian/{pkg}@{version}?arch={arch}",
        "scope": "required",
    }
    lic = license_of(pkg)
    if lic:
        lic["acknowledgement"] = "declared"
        c["licenses"] = [{"license": lic}]
    return c


def main():
    out_json, out_cpp, version = sys.argv[1:4]
    files = sys.argv[4:]
    libs = []
    for f in files:
        if os.path.exists(f):
            libs.extend(shared_libraries(f) if ".so" in os.path.basename(f) else [os.path.realpath(f)])
    components = [component(p) for p in sorted(owners(sorted(set(libs))))]
    components.append({
        "type": "library",
        "name": "dunmarrow",
        "version": version,
        "purl": f"pkg:generic/tarnwick/dunmarrow@{version}",
        "scope": "required",
        "licenses": [{"license": {"name": "Proprietary"}}],
        "properties": [{"name": "owner", "value": OWNER}, {"name": "internal", "value": "true"}],
    })
    components.append({
        "type": "library",
        "name": "lua",
        "version": "v0.0.0",
        "purl": "pkg:generic/tarnwick/lua@v0.0.0",
        "scope": "required",
    })
    bom = {
        "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "serialNumber": "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL, json.dumps(components, sort_keys=True))),
        "version": 1,
        "metadata": {
            "tools": {"components": [{
                "type": "application",
                "name": TOOL_NAME,
                "version": TOOL_VERSION,
                "description": "Lists the Debian packages whose libraries the controller links",
            }]},
            "component": {"type": "application", "name": "amblen-trellan", "version": "unspecified"},
        },
        "components": components,
    }
    text = json.dumps(bom, indent=2) + "\n"
    with open(out_json, "w", encoding="utf-8") as f:
        f.write(text)
    data = text.encode("utf-8")
    with open(out_cpp, "w", encoding="utf-8") as f:
        f.write("// Generated by gen_sbom.py at build time. Do not edit.\n")
        f.write('#include "internal/licenses/sbom_data.h"\n\nnamespace licenses {\n\nnamespace {\n')
        f.write("constexpr char kBytes[] = {\n")
        for i in range(0, len(data), 24):
            f.write("  " + ",".join(str(b if b < 128 else b - 256) for b in data[i:i + 24]) + ",\n")
        f.write("};\n}  // namespace\n\n")
        f.write(f"std::string_view EmbeddedSBOM() {{ return std::string_view(kBytes, {len(data)}); }}\n\n")
        f.write("}  // namespace licenses\n")


if __name__ == "__main__":
    main()
