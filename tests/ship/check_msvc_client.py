#!/usr/bin/env python3
"""The MSVC import library binds: compiles tests/ship/MsvcClient.c for
i686-pc-windows-msvc with clang, links it with lld-link against the shipped
lib/TarnVorel.lib alone, and runs it under Wine beside the shipped
TarnVorel.dll. The client exits 0 when GetDllInfo answered through the
library; a library whose symbols or import names are wrong fails the link or
the load.

Usage: check_msvc_client.py CLANG LLD_LINK WINE INCLUDE_DIR SHIP_DIR"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
EXIT_MEANING = {2: "GetDllInfo did not return 1", 3: "another product name", 4: "no version"}


def run(step, cmd, cwd):
    print("%s: %s" % (step, " ".join(cmd)))
    done = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    if done.stdout:
        print(done.stdout.decode("utf-8", "replace").rstrip())
    return done.returncode


def main(argv):
    if len(argv) != 6:
        print(__doc__)
        return 2
    clang, lld_link, wine, include_dir, ship_dir = argv[1:]
    work = tempfile.mkdtemp(prefix="tarn_msvc_client_")
    try:
        if run("compile", [clang, "--target=i686-pc-windows-msvc", "-ffreestanding", "-fno-stack-protector",
                           "-O1", "-I", include_dir, "-c", os.path.join(HERE, "MsvcClient.c"), "-o", "client.obj"],
               work) != 0:
            return 1
        if run("link", [lld_link, "/nologo", "/entry:ClientEntry", "/subsystem:console", "/nodefaultlib",
                        "/out:client.exe", "client.obj", os.path.join(ship_dir, "lib", "TarnVorel.lib")], work) != 0:
            return 1
        shutil.copy(os.path.join(ship_dir, "TarnVorel.dll"), work)
        rc = run("run", [wine, "client.exe"], work)
        print("exit code %d: %s" % (rc, "GetDllInfo answered through TarnVorel.lib" if rc == 0
                                    else EXIT_MEANING.get(rc, "the client did not run")))
        return 0 if rc == 0 else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
