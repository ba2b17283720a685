#!/usr/bin/env python3
"""Checks a shipped image (DLL or EXE) and its debug file:

  dynamic_base   DllCharacteristics has DYNAMIC_BASE (0x40)
  nx_compat      DllCharacteristics has NX_COMPAT (0x100)
  relocations    relocations not stripped: a .reloc section holds the base
                 relocation directory, so the loader can move the image (ASLR)
  stripped       no .debug_* section and no COFF symbol table in the image
  debuglink      .gnu_debuglink names <image>.debug, which lies beside it and
                 whose CRC-32 matches the one recorded
  debug_info     the debug file holds the DWARF (.debug_info)
  imports        only Windows system DLLs are imported (no MinGW runtime DLL)
  stack_protector  __stack_chk_fail and __stack_chk_guard are linked in
                 statically (defined in the debug file's symbols, not imported)
  fortify_runtime  __chk_fail, which ends a process whose fortified call
                 would overflow, is linked in statically. (That the calls are
                 fortified is not visible in the image: the compiler resolves
                 most checks at compile time and records no -D in the DWARF;
                 check_compile_flags.py checks the compile commands instead.)

Usage: check_shipped.py [--debug-dir DIR] IMAGE... ; exit code 0 when every
check of every image passed, 1 otherwise. Each check prints one line. The
debug files lie beside their images, or in DIR where a distribution keeps
them apart."""

import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe_image  # noqa: E402

# The DLLs a deployment may rely on: the system's own. Anything else would
# have to ship beside the driver.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "crypt32.dll", "gdi32.dll", "kernel32.dll", "msvcrt.dll",
    "ntdll.dll", "ole32.dll", "rpcrt4.dll", "shell32.dll", "shlwapi.dll", "user32.dll",
    "version.dll", "winmm.dll", "ws2_32.dll",
}
RUNTIME_DLL_PREFIXES = ("libssp", "libgcc", "libstdc++", "libwinpthread", "libgcrypt", "libgpg-error")

CHECKED_FUNCTIONS = ("__memcpy_chk", "__memmove_chk", "__memset_chk", "__strcpy_chk", "__strcat_chk",
                     "__strncpy_chk", "__strncat_chk", "__stpcpy_chk", "__mempcpy_chk")


def c_name(image, symbol_name):
    # i386 COFF decorates C names with a leading underscore.
    if image.machine == 0x14C and symbol_name.startswith("_"):
        return symbol_name[1:]
    return symbol_name


def check_image(path, debug_dir=None):
    """[(check, passed, detail)] for one shipped image."""
    results = []

    def record(check, passed, detail):
        results.append((check, bool(passed), detail))

    image = pe_image.PeImage.load(path)
    dc = image.dll_characteristics
    record("dynamic_base", dc & pe_image.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE, "DllCharacteristics 0x%04x" % dc)
    record("nx_compat", dc & pe_image.IMAGE_DLLCHARACTERISTICS_NX_COMPAT, "DllCharacteristics 0x%04x" % dc)

    reloc_rva, reloc_size = image.directory(pe_image.DIR_BASERELOC)
    reloc_section = image.section_of_rva(reloc_rva) if reloc_size else None
    record("relocations",
           not (image.characteristics & pe_image.IMAGE_FILE_RELOCS_STRIPPED) and reloc_size > 0
           and reloc_section is not None and reloc_section.name == ".reloc",
           "directory rva 0x%x size 0x%x in %s, file characteristics 0x%04x"
           % (reloc_rva, reloc_size, reloc_section.name if reloc_section else "no section", image.characteristics))

    debug_sections = [s.name for s in image.sections if s.name.startswith((".debug", ".zdebug"))]
    record("stripped", not debug_sections and image.symbol_count == 0,
           "debug sections %s, %d COFF symbols" % (debug_sections or "none", image.symbol_count))

    link = image.debuglink()
    expected_name = os.path.basename(path) + ".debug"
    debug_path = os.path.join(debug_dir or os.path.dirname(path), expected_name)
    debug = None
    if link is None:
        record("debuglink", False, "no .gnu_debuglink section")
    elif link[0] != expected_name:
        record("debuglink", False, "names %s, expected %s" % (link[0], expected_name))
    elif not os.path.isfile(debug_path):
        record("debuglink", False, "%s is missing" % debug_path)
    else:
        with open(debug_path, "rb") as f:
            debug_data = f.read()
        crc = zlib.crc32(debug_data) & 0xFFFFFFFF
        record("debuglink", crc == link[1], "%s, CRC recorded 0x%08x, file 0x%08x" % (link[0], link[1], crc))
        debug = pe_image.PeImage(debug_data, debug_path)

    if debug is None:
        for check in ("debug_info", "stack_protector", "fortify_runtime"):
            record(check, False, "no usable debug file")
    else:
        info = debug.section(".debug_info")
        record("debug_info", info is not None and info.raw_size > 0,
               ".debug_info of %d bytes" % (info.raw_size if info else 0))

    imports = image.imported_dlls()
    foreign = [n for n in imports if n.lower() not in SYSTEM_DLLS]
    runtime = [n for n in imports if n.lower().startswith(RUNTIME_DLL_PREFIXES)]
    record("imports", not foreign,
           "imports %s; not system DLLs: %s%s" % (", ".join(imports), foreign or "none",
                                                   "; MinGW runtime DLLs: %s" % runtime if runtime else ""))

    if debug is not None:
        defined = {c_name(debug, s.name) for s in debug.symbols() if s.defined}
        needed = ["__stack_chk_fail", "__stack_chk_guard"]
        missing = [n for n in needed if n not in defined]
        record("stack_protector", not missing and not runtime,
               "missing %s" % missing if missing else "linked statically: %s" % ", ".join(needed))
        checked = sorted(n for n in CHECKED_FUNCTIONS if n in defined)
        record("fortify_runtime", "__chk_fail" in defined and not runtime,
               "__chk_fail %s; checked functions linked: %s"
               % ("defined" if "__chk_fail" in defined else "missing", ", ".join(checked) or "none"))
    return results


def main(argv):
    args = argv[1:]
    debug_dir = None
    if args[:1] == ["--debug-dir"] and len(args) >= 2:
        debug_dir, args = args[1], args[2:]
    if not args:
        print(__doc__)
        return 2
    failed = False
    for path in args:
        print("== %s" % path)
        try:
            results = check_image(path, debug_dir)
        except (OSError, pe_image.PeError) as e:
            print("FAIL read: %s" % e)
            failed = True
            continue
        for check, passed, detail in results:
            print("%s %s: %s" % ("ok  " if passed else "FAIL", check, detail))
            failed = failed or not passed
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
