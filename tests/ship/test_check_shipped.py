"""The shipping checks catch what they are there for: each case damages a copy of
the shipped TarnVorel.dll (or its debug file) in one way and expects exactly the
checks that fault concerns to fail, and the intact copy to pass them all.

Environment: TARN_SHIP_DIR (the shipped images), TARN_BIN_DIR (the build's
unstripped ones)."""

import os
import shutil
import struct
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_shipped  # noqa: E402
import pe_image  # noqa: E402

IMAGE = "TarnVorel.dll"
DEBUG = IMAGE + ".debug"


def pe_offsets(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return {"characteristics": pe + 22, "dll_characteristics": pe + 24 + 70,
            "reloc_directory": pe + 24 + 96 + 8 * pe_image.DIR_BASERELOC}


def patch_u16(path, key, update):
    with open(path, "r+b") as f:
        data = f.read()
        at = pe_offsets(data)[key]
        (value,) = struct.unpack_from("<H", data, at)
        f.seek(at)
        f.write(struct.pack("<H", update(value)))


def replace_once(path, old, new, start=0):
    assert len(old) == len(new)
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(old, start)
    assert at >= 0, "%s not in %s" % (old, path)
    with open(path, "wb") as f:
        f.write(data[:at] + new + data[at + len(old):])


def relink(image_path):
    """Records the debug file's current CRC in the image's .gnu_debuglink, as
    objcopy would have for that debug file."""
    image = pe_image.PeImage.load(image_path)
    section = image.section(".gnu_debuglink")
    name, _ = image.debuglink()
    with open(os.path.join(os.path.dirname(image_path), name), "rb") as f:
        crc = zlib.crc32(f.read()) & 0xFFFFFFFF
    crc_at = section.raw_offset + ((len(name) + 1 + 3) & ~3)
    with open(image_path, "r+b") as f:
        f.seek(crc_at)
        f.write(struct.pack("<I", crc))


def clear_bit(bit):
    return lambda d: patch_u16(os.path.join(d, IMAGE), "dll_characteristics", lambda v: v & ~bit)


def no_reloc_directory(d):
    path = os.path.join(d, IMAGE)
    with open(path, "r+b") as f:
        f.seek(pe_offsets(f.read())["reloc_directory"])
        f.write(b"\0" * 8)


def flip_debug_byte(d):
    path = os.path.join(d, DEBUG)
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 2)
        b = f.read(1)
        f.seek(-1, 1)
        f.write(bytes([b[0] ^ 0x01]))


def import_libssp(d):
    replace_once(os.path.join(d, IMAGE), b"KERNEL32.dll", b"libssp-0.dll")


def rename_debug_symbol(symbol):
    def mutate(d):
        # The name in the COFF string table, which follows the symbol table
        # (the same text may also stand in the DWARF's strings).
        path = os.path.join(d, DEBUG)
        debug = pe_image.PeImage.load(path)
        strings = debug.symbol_table_offset + 18 * debug.symbol_count
        replace_once(path, b"\0_" + symbol + b"\0", b"\0_" + symbol[:-1] + b"X\0", strings)
        relink(os.path.join(d, IMAGE))
    return mutate


def unstripped(d):
    os.remove(os.path.join(d, DEBUG))
    shutil.copyfile(os.path.join(os.environ["TARN_BIN_DIR"], IMAGE), os.path.join(d, IMAGE))


CASES = [
    # (name, damage, checks expected to fail, why)
    ("intact", lambda d: None, set(), "the shipped image as built passes every check"),
    ("no_dynamic_base", clear_bit(pe_image.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE), {"dynamic_base"},
     "an image the loader may not move defeats ASLR"),
    ("no_nx_compat", clear_bit(pe_image.IMAGE_DLLCHARACTERISTICS_NX_COMPAT), {"nx_compat"},
     "without NX_COMPAT the process may run data as code"),
    ("relocs_stripped_flag",
     lambda d: patch_u16(os.path.join(d, IMAGE), "characteristics",
                         lambda v: v | pe_image.IMAGE_FILE_RELOCS_STRIPPED),
     {"relocations"}, "an image marked relocations-stripped loads only at its preferred base"),
    ("no_reloc_directory", no_reloc_directory, {"relocations"},
     "DYNAMIC_BASE without base relocations cannot be moved"),
    ("debug_file_changed", flip_debug_byte, {"debuglink"},
     "a debug file from another build must not be taken for this one's"),
    ("debug_file_missing", lambda d: os.remove(os.path.join(d, DEBUG)),
     {"debuglink", "debug_info", "stack_protector", "fortify_runtime"}, "the debug file ships beside the image"),
    ("runtime_dll_imported", import_libssp, {"imports", "stack_protector", "fortify_runtime"},
     "libssp-0.dll is not on a client's machine"),
    ("no_stack_chk_guard", rename_debug_symbol(b"__stack_chk_guard"), {"stack_protector"},
     "without the guard the stack protector is not linked in"),
    ("no_chk_fail", rename_debug_symbol(b"__chk_fail"), {"fortify_runtime"},
     "without __chk_fail no fortified call can end the process"),
    ("unstripped_build_image", unstripped, {"stripped", "debuglink", "debug_info", "stack_protector", "fortify_runtime"},
     "the build tree's image carries its DWARF and symbols and has no debug link"),
]


class ShippedImageChecks(unittest.TestCase):
    def test_each_fault_fails_exactly_its_checks(self):
        ship = os.environ["TARN_SHIP_DIR"]
        for name, damage, expected, why in CASES:
            with self.subTest(case=name, why=why), tempfile.TemporaryDirectory(prefix="tarn_ship_") as d:
                shutil.copyfile(os.path.join(ship, IMAGE), os.path.join(d, IMAGE))
                shutil.copyfile(os.path.join(ship, DEBUG), os.path.join(d, DEBUG))
                damage(d)
                results = check_shipped.check_image(os.path.join(d, IMAGE))
                failed = {check for check, passed, _ in results if not passed}
                self.assertEqual(failed, expected, "\n".join("%s %s: %s" % r for r in results))


if __name__ == "__main__":
    unittest.main()
