#!/usr/bin/env python3
"""Checks that every C and C++ file of the build is compiled with the
hardening: -fstack-protector-strong and -D_FORTIFY_SOURCE=2 with optimisation
(mingw-w64's fortified headers act only when __OPTIMIZE__ is defined), and that
no later option takes either back. The images cannot show _FORTIFY_SOURCE, so
the compile commands are checked instead.

Usage: check_compile_flags.py build/compile_commands.json"""

import json
import shlex
import sys


def problems(arguments):
    """Why this compile command lacks the hardening ([] when it has it)."""
    found = []
    protector = [a for a in arguments if a.startswith(("-fstack-protector", "-fno-stack-protector"))]
    if not protector or protector[-1] != "-fstack-protector-strong":
        found.append("stack protector: %s" % (protector[-1] if protector else "none"))
    fortify = [a for a in arguments if a.startswith(("-D_FORTIFY_SOURCE", "-U_FORTIFY_SOURCE"))]
    if not fortify or fortify[-1] != "-D_FORTIFY_SOURCE=2":
        found.append("fortify: %s" % (fortify[-1] if fortify else "none"))
    levels = [a for a in arguments if a.startswith("-O")]
    if not levels or levels[-1] == "-O0":
        found.append("optimisation: %s (fortify needs one)" % (levels[-1] if levels else "none"))
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    with open(argv[1]) as f:
        commands = json.load(f)
    bad = 0
    checked = 0
    for entry in commands:
        if not entry["file"].endswith((".c", ".cc", ".cpp")):
            continue
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        checked += 1
        found = problems(arguments)
        if found:
            bad += 1
            print("FAIL %s: %s" % (entry["file"], "; ".join(found)))
    print("%d C/C++ compile commands checked, %d without the hardening" % (checked, bad))
    return 1 if bad or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
