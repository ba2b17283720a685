"""The compile-flag check refuses each way the hardening can be lost on one
compile line, and takes the lines the build writes."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_compile_flags  # noqa: E402

GOOD = ["g++", "-D_FORTIFY_SOURCE=2", "-O2", "-g", "-fstack-protector-strong", "-c", "x.cpp"]

CASES = [
    # (name, arguments, expected problem prefixes, why)
    ("hardened", GOOD, [], "the build's own line"),
    ("no_protector", [a for a in GOOD if a != "-fstack-protector-strong"], ["stack protector"],
     "a file compiled without the protector"),
    ("protector_taken_back", GOOD + ["-fno-stack-protector"], ["stack protector"],
     "a later option wins"),
    ("weaker_protector_later", GOOD + ["-fstack-protector"], ["stack protector"],
     "-fstack-protector guards only functions with char arrays"),
    ("no_fortify", [a for a in GOOD if not a.startswith("-D_FORTIFY")], ["fortify"], "a file without fortify"),
    ("fortify_undefined_later", GOOD + ["-U_FORTIFY_SOURCE"], ["fortify"], "-U after -D removes it"),
    ("fortify_level_1", GOOD + ["-D_FORTIFY_SOURCE=1"], ["fortify"], "level 1 checks less"),
    ("not_optimised", GOOD + ["-O0"], ["optimisation"], "fortified headers act only when optimising"),
    ("no_optimisation_option", [a for a in GOOD if a != "-O2"], ["optimisation"], "the default is -O0"),
]


class CompileFlagChecks(unittest.TestCase):
    def test_each_lost_option_is_found(self):
        for name, arguments, expected, why in CASES:
            with self.subTest(case=name, why=why):
                found = check_compile_flags.problems(arguments)
                self.assertEqual([p.split(":")[0] for p in found], expected, found)


if __name__ == "__main__":
    unittest.main()
