"""The distribution's checks catch what they are there for: each case builds a
small distribution that is whole but for one fault and expects exactly the
check that fault concerns to fail; the whole one passes them all."""

import os
import shutil
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_dist  # noqa: E402

EXPORTS = ["Initialize", "Uninitialize", "GetDllInfo", "WaitKeyEvent", "Finish", "ClearKey", "GenerateKeyPairs",
           "DoWithRSAPrivateKey", "DoWithSM2PrivateKey4Sign", "ImportSignCert", "ImportEncryptCertAndPrivateKey",
           "VerifyKey", "GetSignCertSerialNumber", "GetCert"]


def import_library(exports):
    return b"!<arch>\n" + b"".join(b"\0__imp__%s\0_%s\0" % (e.encode(), e.encode()) for e in exports)


def whole(name, test_build):
    """{path: bytes} of the distribution and of its symbols zip."""
    files = {f: b"x" for f in check_dist.REQUIRED}
    files["lib/TarnVorel.def"] = ("LIBRARY TarnVorel.dll\nEXPORTS\n" + "".join("    %s\n" % e for e in EXPORTS)).encode()
    files["lib/libTarnVorel.dll.a"] = import_library(EXPORTS)
    files["lib/TarnVorel.lib"] = import_library(EXPORTS)
    files["docs/IntegratorGuide.md"] = (b"See `docs/Integration.md` and `examples/enroll_client.c`; the header is\n"
                                        b"`include/tarnvorel/TarnVorel.h`, the sources' `collector/LogStore.h`.\n")
    banner = "TEST BUILD. Do not deploy it.\n\n" if test_build else ""
    files["README.txt"] = ("%s\n=====\n\n%sbin/TarnVorel.dll  the driver\nbin/*.debug are in %s-symbols.zip\n"
                           % (name, banner, name)).encode()
    symbols = {"bin/%s.debug" % i: b"d" for i in check_dist.IMAGES}
    return files, symbols


def write_zip(path, folder, files):
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in files.items():
            archive.writestr(folder + "/" + name, data)


def remove(path):
    return lambda files, symbols: files.pop(path)


def replace(path, data):
    return lambda files, symbols: files.__setitem__(path, data)


def move_debug_into_dist(files, symbols):
    files["bin/TarnVorel.dll.debug"] = symbols.pop("bin/TarnVorel.dll.debug")


def unmark_readme(files, symbols):
    files["README.txt"] = files["README.txt"].replace(b"TEST BUILD. ", b"")


def other_export_list(files, symbols):
    files["lib/TarnVorel.lib"] = import_library(EXPORTS[:-1])


class CheckDistTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarn_check_dist_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def failed_checks(self, fault=None, test_build=True, name="TarnVorel-1.2.3.4-test",
                      symbols_folder=None):
        files, symbols = whole(name, test_build)
        if fault is not None:
            fault(files, symbols)
        dist_zip = os.path.join(self.dir, name + ".zip")
        symbols_zip = os.path.join(self.dir, name + "-symbols.zip")
        write_zip(dist_zip, name, files)
        write_zip(symbols_zip, symbols_folder or name, symbols)
        return sorted(c for c, passed, _ in check_dist.check(dist_zip, symbols_zip, test_build) if not passed)

    def test_whole_distribution_passes(self):
        self.assertEqual(self.failed_checks(), [])
        self.assertEqual(self.failed_checks(test_build=False, name="TarnVorel-1.2.3.4"), [])

    def test_each_fault_fails_its_own_check(self):
        cases = [
            (remove("docs/Collector.md"), ["files"], "a document the guide sends the reader to is missing"),
            (remove("lib/TarnVorel.lib"), ["files", "import_libs"], "no MSVC import library"),
            (remove("examples/enroll_client.c"), ["files", "references"], "the example client is missing"),
            (replace("docs/IntegratorGuide.md", b"All options: `collector/README.md`.\n"), ["references"],
             "a document names a README that is not shipped"),
            (replace("docs/tarnctl.md", b"see docs/Missing.md."), ["references"], "a plain reference to a missing doc"),
            (replace("docs/tarnctl.md", b"figures: `bench/README.md` in the sources."), [],
             "a file placed in the sources"),
            (move_debug_into_dist, ["no_debug", "symbols"], "a debug file in the distribution's zip"),
            (lambda f, s: s.__setitem__("bin/extra.txt", b"e"), ["symbols"], "a stray file among the symbols"),
            (unmark_readme, ["test_build"], "a test build whose README.txt does not say so"),
            (other_export_list, ["import_libs"], "an import library without an export"),
            (replace("lib/libTarnVorel.dll.a", b"MZ"), ["import_libs"], "an import library that is no archive"),
        ]
        for fault, expected, why in cases:
            with self.subTest(why):
                self.assertEqual(self.failed_checks(fault), sorted(expected), why)

    def test_test_build_is_named_in_the_zip(self):
        # The README says TEST BUILD, the zip's name does not.
        self.assertEqual(self.failed_checks(name="TarnVorel-1.2.3.4"), ["test_build"])
        # A deployment's build that calls itself a test one.
        self.assertEqual(self.failed_checks(test_build=False), ["test_build"])

    def test_symbols_unpack_beside_their_images(self):
        self.assertEqual(self.failed_checks(symbols_folder="TarnVorel-1.2.3.4-test-symbols"), ["layout"])


if __name__ == "__main__":
    unittest.main()
