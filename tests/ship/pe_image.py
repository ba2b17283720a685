"""A small reader of 32-bit PE images (and of the PE-shaped debug files objcopy
writes): the headers, the sections with their long names, the import table and
the COFF symbol table. Only what the shipping checks need; every offset read
from the file is checked against the file's size first."""

import struct

IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100

DIR_IMPORT = 1
DIR_BASERELOC = 5
DIR_DELAY_IMPORT = 13


class PeError(Exception):
    pass


class Section:
    def __init__(self, name, virtual_size, rva, raw_size, raw_offset):
        self.name = name
        self.virtual_size = virtual_size
        self.rva = rva
        self.raw_size = raw_size
        self.raw_offset = raw_offset


class Symbol:
    def __init__(self, name, value, section_number, storage_class):
        self.name = name
        self.value = value
        self.section_number = section_number
        self.storage_class = storage_class

    @property
    def defined(self):
        return self.section_number > 0


class PeImage:
    def __init__(self, data, path="<memory>"):
        self.path = path
        self.data = data
        self._parse_headers()

    @classmethod
    def load(cls, path):
        with open(path, "rb") as f:
            return cls(f.read(), path)

    # -- bounded reads ------------------------------------------------------
    def _unpack(self, fmt, offset):
        size = struct.calcsize(fmt)
        if offset < 0 or offset + size > len(self.data):
            raise PeError("%s: read of %d bytes at 0x%x is past the end of the file" % (self.path, size, offset))
        return struct.unpack_from(fmt, self.data, offset)

    def _cstring(self, offset, limit=4096):
        if offset < 0 or offset >= len(self.data):
            raise PeError("%s: string at 0x%x is outside the file" % (self.path, offset))
        end = self.data.find(b"\0", offset, min(len(self.data), offset + limit))
        if end < 0:
            raise PeError("%s: unterminated string at 0x%x" % (self.path, offset))
        return self.data[offset:end].decode("latin-1")

    # -- headers --------------------------------------------------------------
    def _parse_headers(self):
        if self.data[:2] != b"MZ":
            raise PeError("%s: no MZ header" % self.path)
        (pe,) = self._unpack("<I", 0x3C)
        if self._unpack("4s", pe)[0] != b"PE\0\0":
            raise PeError("%s: no PE signature" % self.path)
        (self.machine, nsections, _, self.symbol_table_offset, self.symbol_count,
         optional_size, self.characteristics) = self._unpack("<HHIIIHH", pe + 4)
        opt = pe + 24
        (magic,) = self._unpack("<H", opt)
        if magic != 0x10B:
            raise PeError("%s: not a PE32 image (optional header magic 0x%x)" % (self.path, magic))
        (self.image_base,) = self._unpack("<I", opt + 28)
        (self.dll_characteristics,) = self._unpack("<H", opt + 70)
        (ndirs,) = self._unpack("<I", opt + 92)
        ndirs = min(ndirs, 16, max(0, (optional_size - 96) // 8))
        self.directories = [self._unpack("<II", opt + 96 + 8 * i) for i in range(ndirs)]
        self.sections = []
        table = opt + optional_size
        for i in range(nsections):
            raw_name, vsize, rva, raw_size, raw_offset = self._unpack("<8sIIII", table + 40 * i)
            self.sections.append(Section(self._section_name(raw_name), vsize, rva, raw_size, raw_offset))

    def _string_table_offset(self):
        return self.symbol_table_offset + 18 * self.symbol_count

    def _long_name(self, offset):
        if self.symbol_table_offset == 0:
            raise PeError("%s: long name without a string table" % self.path)
        return self._cstring(self._string_table_offset() + offset)

    def _section_name(self, raw):
        name = raw.rstrip(b"\0").decode("latin-1")
        if name.startswith("/") and name[1:].isdigit():
            return self._long_name(int(name[1:]))
        return name

    # -- lookups --------------------------------------------------------------
    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def section(self, name):
        return next((s for s in self.sections if s.name == name), None)

    def section_data(self, section):
        size = section.virtual_size if 0 < section.virtual_size <= section.raw_size else section.raw_size
        if section.raw_offset + size > len(self.data):
            raise PeError("%s: section %s runs past the end of the file" % (self.path, section.name))
        return self.data[section.raw_offset:section.raw_offset + size]

    def section_of_rva(self, rva):
        for s in self.sections:
            if s.rva <= rva < s.rva + max(s.virtual_size, s.raw_size):
                return s
        return None

    def rva_to_offset(self, rva):
        s = self.section_of_rva(rva)
        if s is None or rva - s.rva >= s.raw_size:
            raise PeError("%s: RVA 0x%x is in no section's file data" % (self.path, rva))
        return s.raw_offset + (rva - s.rva)

    def imported_dlls(self):
        """Names of the DLLs in the import and the delay-import tables."""
        names = []
        rva, size = self.directory(DIR_IMPORT)
        if rva and size:
            offset = self.rva_to_offset(rva)
            while True:
                desc = self._unpack("<5I", offset)
                if desc == (0, 0, 0, 0, 0):
                    break
                names.append(self._cstring(self.rva_to_offset(desc[3])))
                offset += 20
        rva, size = self.directory(DIR_DELAY_IMPORT)
        if rva and size:
            offset = self.rva_to_offset(rva)
            while True:
                desc = self._unpack("<8I", offset)
                if desc == (0,) * 8:
                    break
                names.append(self._cstring(self.rva_to_offset(desc[1])))
                offset += 32
        return names

    def symbols(self):
        """The COFF symbol table (primary entries; auxiliary ones skipped)."""
        result = []
        i = 0
        while i < self.symbol_count:
            entry = self.symbol_table_offset + 18 * i
            raw_name, value, section_number, _, storage_class, naux = self._unpack("<8sIhHBB", entry)
            if raw_name[:4] == b"\0\0\0\0":
                (offset,) = struct.unpack("<I", raw_name[4:])
                name = self._cstring(self._string_table_offset() + offset)
            else:
                name = raw_name.rstrip(b"\0").decode("latin-1")
            result.append(Symbol(name, value, section_number, storage_class))
            i += 1 + naux
        return result

    def debuglink(self):
        """(file name, CRC-32) from .gnu_debuglink, or None."""
        s = self.section(".gnu_debuglink")
        if s is None:
            return None
        data = self.section_data(s)
        end = data.find(b"\0")
        if end < 0:
            raise PeError("%s: .gnu_debuglink holds no terminated file name" % self.path)
        crc_at = (end + 1 + 3) & ~3
        if crc_at + 4 > len(data):
            raise PeError("%s: .gnu_debuglink holds no CRC" % self.path)
        (crc,) = struct.unpack_from("<I", data, crc_at)
        return data[:end].decode("latin-1"), crc
