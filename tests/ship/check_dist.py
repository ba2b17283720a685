#!/usr/bin/env python3
"""Checks what `./run.sh dist` made: the distribution's zip and its symbols zip.

  layout        each zip holds one folder, named after the distribution's zip
  files         the client's files are all there: the stripped images, the
                import libraries and the .def, the public header, the example
                client, the documents, LICENSE, the licences, README.txt
  no_debug      no debug file in the distribution's zip
  symbols       the symbols zip holds bin/<image>.debug for every image, and
                nothing else
  test_build    a build on the TEST personalisation says so in both zips'
                names and at the head of README.txt; any other build nowhere
  references    every file of the distribution that README.txt or a shipped
                document names (docs/..., examples/..., include/..., lib/...,
                bin/..., licenses/..., a README) is in it, unless the text
                places it in the sources ("`bench/README.md` in the sources")
  import_libs   both import libraries and the .def carry every export, the
                libraries with the i386 import symbol __imp__<export>

Usage: check_dist.py --test-build 0|1 DIST.zip SYMBOLS.zip ; exit code 0 when
every check passed, 1 otherwise. Each check prints one line."""

import argparse
import os
import re
import sys
import zipfile

IMAGES = ("TarnVorel.dll", "OxStdEBankCspV2_Vorel_Std.dll", "tarncollector.exe", "tarnctl.exe", "tarnslotcheck.exe")
REQUIRED = (
    ["bin/" + i for i in IMAGES]
    + ["lib/libTarnVorel.dll.a", "lib/TarnVorel.lib", "lib/TarnVorel.def",
       "include/tarnvorel/TarnVorel.h", "examples/enroll_client.c",
       "docs/Integration.md", "docs/IntegratorGuide.md", "docs/tarnctl.md", "docs/Collector.md",
       "docs/SoftToken.md", "docs/SlotCheck.md", "docs/Building.md", "LICENSE", "README.txt", "licenses/LGPL-2.1.txt"])
TEST_MARK = "TEST BUILD"
# A path a reader of the distribution would look for in it.
REFERENCE = re.compile(r"(?<![\w./-])((?:docs|examples|include|lib|bin|licenses)/[\w./-]*\w|[\w./-]*README\.(?:md|txt))")


def zip_files(path):
    """{path below the zip's folder: bytes} and the folder names at the top."""
    files, tops = {}, set()
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            top, _, rest = info.filename.partition("/")
            tops.add(top)
            if rest and not info.is_dir():
                files[rest] = archive.read(info)
    return files, tops


def references(text):
    for match in REFERENCE.finditer(text):
        ref = match.group(1).rstrip(".")
        if re.match(r"`? in the sources", text[match.end(1):]):
            continue
        # A folder named with its slash, or a pattern such as bin/*.debug, is not a file.
        if "*" not in ref and "<" not in ref:
            yield ref


def def_exports(text):
    lines = text.splitlines()
    at = [i for i, line in enumerate(lines) if line.strip() == "EXPORTS"]
    if not at:
        return []
    return [line.split()[0] for line in lines[at[0] + 1:] if line.strip() and not line.strip().startswith(";")]


def check(dist_zip, symbols_zip, test_build):
    """[(check, passed, detail)]."""
    results = []

    def record(name, passed, detail):
        results.append((name, bool(passed), detail))

    dist_name = os.path.basename(dist_zip)[:-len(".zip")]
    symbols_name = os.path.basename(symbols_zip)[:-len(".zip")]
    files, tops = zip_files(dist_zip)
    symbols, symbol_tops = zip_files(symbols_zip)
    # One folder in both: unpacked in one place, each debug file lies beside its image.
    record("layout", tops == {dist_name} and symbol_tops == {dist_name} and symbols_name == dist_name + "-symbols",
           "folders %s and %s" % (sorted(tops), sorted(symbol_tops)))

    missing = [f for f in REQUIRED if f not in files]
    record("files", not missing, "missing %s" % missing if missing else "%d files" % len(files))

    debug_files = sorted(f for f in files if f.endswith(".debug"))
    record("no_debug", not debug_files, "debug files %s" % debug_files if debug_files else "none")

    wanted = {"bin/%s.debug" % i for i in IMAGES}
    record("symbols", set(symbols) == wanted,
           "missing %s, others %s" % (sorted(wanted - set(symbols)), sorted(set(symbols) - wanted)))

    readme = files.get("README.txt", b"").decode("utf-8", "replace")
    # The title, its underline, a blank line, then the mark.
    marked = [dist_name.endswith("-test"), TEST_MARK in "\n".join(readme.splitlines()[:6])]
    record("test_build", marked == [test_build, test_build],
           "test build %s: name %s, README.txt head %s" % (test_build, dist_name, "marked" if marked[1] else "unmarked"))

    dangling = []
    for name, data in sorted(files.items()):
        if name == "README.txt" or (name.startswith("docs/") and name.endswith(".md")):
            for ref in references(data.decode("utf-8", "replace")):
                if ref not in files and not any(f.startswith(ref.rstrip("/") + "/") for f in files):
                    dangling.append("%s names %s" % (name, ref))
    if symbols_name + ".zip" not in readme:
        dangling.append("README.txt does not name %s.zip" % symbols_name)
    record("references", not dangling, "; ".join(sorted(set(dangling))) or "all found")

    exports = def_exports(files.get("lib/TarnVorel.def", b"").decode("ascii", "replace"))
    faults = [] if len(exports) == 14 else ["the .def has %d exports" % len(exports)]
    for lib in ("lib/libTarnVorel.dll.a", "lib/TarnVorel.lib"):
        data = files.get(lib, b"")
        if not data.startswith(b"!<arch>\n"):
            faults.append("%s is not an archive" % lib)
            continue
        for export in exports:
            if ("__imp__%s\0" % export).encode() not in data:
                faults.append("%s lacks __imp__%s" % (lib, export))
    record("import_libs", not faults, "; ".join(faults) or "%d exports in each" % len(exports))
    return results


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--test-build", type=int, choices=(0, 1), required=True)
    parser.add_argument("dist_zip")
    parser.add_argument("symbols_zip")
    args = parser.parse_args(argv)
    ok = True
    for name, passed, detail in check(args.dist_zip, args.symbols_zip, bool(args.test_build)):
        print("%-12s %s  %s" % (name, "ok" if passed else "FAILED", detail))
        ok = ok and passed
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
