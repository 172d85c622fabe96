#!/usr/bin/env python3
"""Writes the open-source notices of kel-data as Markdown.

Inputs: the licence report of the web interface's production packages (JSON
from license-checker-rseidelsohn, read from the installed lock file) and the
list of Debian packages whose libraries the program compiles in or links.
Every entry carries its licence text or copyright file in full; a package
without one stops the build, so the notices are never silently incomplete.

  gen_notices.py NPM_REPORT_JSON PACKAGE_LIST OUT_MD"""
import json
import os
import re
import subprocess
import sys

npm_report, package_list, output = sys.argv[1:4]


def fenced(text):
    # A fence longer than any run of backticks in the text keeps it verbatim.
    longest = max((len(run) for run in re.findall(r"`+", text)), default=0)
    fence = "`" * max(3, longest + 1)
    return f"{fence}text\n{text.rstrip()}\n{fence}\n"


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


sections = []

with open(npm_report, encoding="utf-8") as f:
    report = json.load(f)
web = []
for name_version in sorted(report, key=str.lower):
    entry = report[name_version]
    name, _, version = name_version.rpartition("@")
    licence_file = entry.get("licenseFile")
    if not licence_file or not os.path.isfile(licence_file):
        sys.exit(f"gen_notices: {name_version} has no licence file")
    licences = entry.get("licenses")
    if isinstance(licences, list):
        licences = " OR ".join(licences)
    line = f"Licence: {licences}"
    if entry.get("repository"):
        line += f" · {entry['repository']}"
    web.append(f"### {name} {version}\n\n{line}\n\n{fenced(read_text(licence_file))}")

libraries = []
with open(package_list, encoding="utf-8") as f:
    for raw in f:
        fields = raw.split("#", 1)[0].split(None, 1)
        if not fields:
            continue
        package = fields[0]
        known_as = fields[1].strip() if len(fields) > 1 else package
        copyright_file = f"/usr/share/doc/{package}/copyright"
        if not os.path.isfile(copyright_file):
            sys.exit(f"gen_notices: {copyright_file} is missing; is {package} installed?")
        version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], check=True,
                                 capture_output=True, text=True).stdout.strip()
        libraries.append(f"### {known_as} (Debian package {package} {version})\n\n{fenced(read_text(copyright_file))}")

with open(output, "w", encoding="utf-8") as out:
    out.write("# Open-source notices\n\n"
              "K-EL Secure Data is built with the open-source software below. Each entry names the "
              "licence it is used under and gives the licence text or copyright file it comes with.\n\n")
    out.write(f"## Web interface ({len(web)} packages)\n\n")
    out.write("\n".join(web))
    out.write(f"\n## Desktop application libraries ({len(libraries)} libraries)\n\n")
    out.write("\n".join(libraries))
