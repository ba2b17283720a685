#!/usr/bin/env python3
"""tarnctl's --json output read by a real JSON parser (Python's json module):
every subcommand's standard output is one JSON object whose members have
JSON's own types: lists for lists, numbers for numbers, null for nothing,
never an empty string. The schemas are those of docs/tarnctl.md.

Runs tarnctl.exe under Wine: TARN_WINE names the emulator, TARN_TARNCTL the
program. Each case runs in a fresh folder of its own (the files it reads and
writes are relative to it)."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

WINE = os.environ.get("TARN_WINE", "wine")
TARNCTL = os.environ.get("TARN_TARNCTL", "tarnctl.exe")
RUN_SECONDS = 180

HEX = re.compile(r"^[0-9A-F]+$")


def windows_path(path):
    """A host path as the Wine prefix sees it (Z: is the host's root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_json(args, cwd, store=None):
    command = [WINE, TARNCTL]
    if store is not None:
        command += ["--store", windows_path(store)]
    command += args + ["--json"]
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_SECONDS)
    return done.returncode, done.stdout.decode("ascii"), done.stderr.decode("utf-8", "replace")


# Types of a schema: a Python type, a tuple of them, a dict (an object with
# exactly these members), a one-element list (a list of that), or a function
# of the value and where it is that returns what is wrong with it.
INT = int
NUMBER = (int, float)


def hex_text(value, where):
    return [] if isinstance(value, str) and HEX.match(value) else [where + ": %r is not hexadecimal" % (value,)]


def pem_text(value, where):
    return [] if isinstance(value, str) and value.startswith("-----BEGIN ") else [where + ": not PEM"]


def one_of(*values):
    return lambda value, where: [] if value in values else [where + ": %r is none of %r" % (value, values)]


def nullable(schema):
    return lambda value, where: [] if value is None else matches(schema, value, where)


PUBLIC_KEY = {"der": hex_text, "pem": pem_text}
CERTIFICATE = {"bytes": INT, "decoded": bool, "subject": str, "serial": hex_text, "not_before": str,
               "not_after": str, "der": hex_text}
SAMPLE = {"private_bytes": INT, "peak_private_bytes": INT, "handles": INT}
FIGURES = {"calls": INT, "driver_us": INT, "token_us": INT, "outside_us": INT, "session_calls": INT,
           "session_us": INT, "session_token_us": INT, "wait_calls": INT, "wait_us": INT}
ENROLMENT = {"type": str, "class": str, "certificates": INT, "verify": nullable(INT),
             "failed_checks": nullable([str]), "ms": INT, "ok": bool}
STEP = {"step": str, "kind": one_of("export", "tool"),
        "return": INT, "code": nullable(INT), "code_hex": nullable(hex_text), "meaning": nullable(str),
        "pin_tries_left": nullable(INT), "leave": nullable(str), "ok": bool, "ms": INT}
KEY = {"port": INT, "tarn_id": str, "stored": bool}
STORE = {"folder": str, "keys": [{"port": INT, "tarn_id": nullable(str)}]}
DRIVER = {"log_store": str, "process_id": INT}


def slot_calls(value, where):
    """--trace: per slot-library entry called, {"traced": N, "token": N}."""
    if not isinstance(value, dict) or not value:
        return [where + ": not an object of entries"]
    problems = []
    for name, counts in value.items():
        if not name.startswith("Slot"):
            problems.append(where + ": %r is no entry" % (name,))
        problems += matches({"traced": INT, "token": INT}, counts, where + "." + name)
    return problems


def matches(schema, value, where):
    """What is wrong with the value against the schema, as a list of texts."""
    if callable(schema) and not isinstance(schema, type):
        return schema(value, where)
    if isinstance(schema, dict):
        if not isinstance(value, dict):
            return [where + ": not an object"]
        problems = []
        for name in schema:
            if name not in value:
                problems.append(where + ": no member " + name)
            else:
                problems += matches(schema[name], value[name], where + "." + name)
        for name in value:
            if name not in schema:
                problems.append(where + ": member " + name + " not in the schema")
        return problems
    if isinstance(schema, list):
        if not isinstance(value, list):
            return [where + ": not a list"]
        problems = []
        for i, item in enumerate(value):
            problems += matches(schema[0], item, "%s[%d]" % (where, i))
        return problems
    types = schema if isinstance(schema, tuple) else (schema,)
    # JSON's true and false are no numbers.
    if isinstance(value, bool) and bool not in types:
        return [where + ": a boolean"]
    return [] if isinstance(value, types) else [where + ": %r is not %s" % (value, schema)]


def empty_strings(value, where="$"):
    """Members that say nothing with an empty string where JSON has null."""
    if value == "":
        return [where]
    if isinstance(value, dict):
        return sum((empty_strings(v, where + "." + k) for k, v in value.items()), [])
    if isinstance(value, list):
        return sum((empty_strings(v, "%s[%d]" % (where, i)) for i, v in enumerate(value)), [])
    return []


def document_schema(outputs):
    return {"command": str, "ok": bool, "exit": INT, "steps": [STEP], "outputs": outputs, "errors": [str]}


class TarnCtlJsonTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tarnctl-json-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def check(self, args, outputs, exit_code=0, store=None):
        code, out, err = run_json(args, self.folder, store)
        where = "tarnctl " + " ".join(args)
        self.assertEqual(code, exit_code, where + "\n" + out + err)
        try:
            document = json.loads(out)
        except ValueError as e:
            self.fail("%s: standard output is not JSON (%s):\n%s" % (where, e, out))
        problems = matches(document_schema(outputs), document, "$")
        problems += ["an empty string at " + w for w in empty_strings(document)]
        self.assertEqual(problems, [], where + "\n" + json.dumps(document, indent=1))
        self.assertEqual(document["exit"], code, where)
        self.assertEqual(document["ok"], code == 0, where)
        for step in document["steps"]:
            if step["code"] is not None:
                self.assertEqual(step["code_hex"], "%08X" % step["code"], where)
            if step["kind"] == "tool":
                self.assertIsNone(step["leave"], where)
            elif document["ok"]:
                # Every export's line was held against its leave record.
                self.assertIsNotNone(step["leave"], where + ": " + step["step"])
        return document

    def test_info(self):
        self.check(["info"], {"manufacturer": str, "product": str, "version": str})

    def test_key_events(self):
        for command in ("wait", "finish", "demo"):
            with self.subTest(command=command):
                self.check([command], dict(DRIVER, key=KEY))

    def test_generate(self):
        self.check(["generate", "--type", "D"],
                   dict(DRIVER, key=KEY, sign_public_key=PUBLIC_KEY, temp_public_key=PUBLIC_KEY))

    def test_private_key_operations(self):
        cases = [
            (["sign", "--type", "0", "hello"], {"sign_public_key": PUBLIC_KEY, "signature": hex_text}),
            (["sm2-sign", "hello"], {"sign_public_key": PUBLIC_KEY, "digest": hex_text, "signature": hex_text}),
            (["decrypt", "--type", "C"], {"block": hex_text, "plaintext": hex_text}),
        ]
        for args, outputs in cases:
            with self.subTest(args=args):
                self.check(args, dict(DRIVER, key=KEY, **outputs))

    def test_certificates(self):
        cases = [
            (["import-sign-cert"], {}),
            (["import-enc", "--type", "E"], {"signing certificate": CERTIFICATE,
                                             "encryption certificate": CERTIFICATE}),
            (["get-cert", "--type", "4"], {"signing certificate": CERTIFICATE}),
            (["serial"], {"serial_returned": hex_text, "serial": hex_text}),
            (["clear", "--type", "4"], {"containers_before": INT, "containers_after": INT}),
        ]
        for args, outputs in cases:
            with self.subTest(args=args):
                self.check(args, dict(DRIVER, key=KEY, **outputs))

    def test_verify(self):
        passed = self.check(["verify", "--type", "4"], dict(DRIVER, key=KEY, lRet=INT, failed_checks=[str]))
        self.assertEqual(passed["outputs"]["lRet"], 0)
        self.assertEqual(passed["outputs"]["failed_checks"], [])
        failed = self.check(["verify", "--type", "C", "--cert-name", "OTHERNAME0000001"],
                            dict(DRIVER, key=KEY, lRet=INT, failed_checks=[str]), exit_code=1)
        self.assertEqual(failed["outputs"]["lRet"], 1)
        self.assertEqual(failed["outputs"]["failed_checks"], ["CERT_NAME"])
        verify = [s for s in failed["steps"] if s["step"] == "VerifyKey"][0]
        self.assertEqual((verify["return"], verify["code"], verify["ok"]), (1, 0, False))

    def test_failed_call(self):
        document = self.check(["sign", "--type", "0", "--key-id", "WRONGKEYID000000000", "hello"],
                              dict(DRIVER, key=KEY, sign_public_key=PUBLIC_KEY), exit_code=1)
        failed = [s for s in document["steps"] if not s["ok"]]
        self.assertEqual([(s["step"], s["code_hex"]) for s in failed], [("DoWithRSAPrivateKey", "E06F0001")])
        self.assertIn("DoWithRSAPrivateKey failed: E06F0001", document["errors"][0])

    def test_enroll(self):
        document = self.check(["enroll", "--type", "C", "--figures"],
                              dict(DRIVER, key=KEY, enrolments=[dict(ENROLMENT, figures=FIGURES)],
                                   process={"start": SAMPLE, "peak": SAMPLE, "end": SAMPLE},
                                   run={"wall_us": INT, "steps_us": INT, "steps": INT, "wall_over_steps": NUMBER}))
        row = document["outputs"]["enrolments"][0]
        self.assertEqual((row["verify"], row["failed_checks"], row["certificates"]), (0, [], 2))
        self.assertEqual(document["outputs"]["run"]["steps"], len(document["steps"]))

    def test_trace(self):
        signed = self.check(["--trace", "sign", "--type", "0", "hello"],
                            dict(DRIVER, key=KEY, sign_public_key=PUBLIC_KEY, signature=hex_text,
                                 slot_calls=slot_calls))
        calls = signed["outputs"]["slot_calls"]
        self.assertIn("SlotSignHash", calls)
        self.assertEqual([(n, c["traced"]) for n, c in calls.items()], [(n, c["token"]) for n, c in calls.items()])
        self.assertEqual(signed["steps"][-1]["step"], "slot-call trace of the session")
        enrolled = self.check(["--trace", "enroll", "--type", "E"],
                              dict(DRIVER, key=KEY, enrolments=[dict(ENROLMENT, slot_calls=slot_calls)]))
        self.assertIn("SlotImportKeyPair", enrolled["outputs"]["enrolments"][0]["slot_calls"])

    def test_issue(self):
        self.check(["generate", "--type", "4", "--out", "keys"], dict(DRIVER, key=KEY, sign_public_key=PUBLIC_KEY))
        self.check(["issue", "--in", "keys\\sign-public-key.der"], {"certificate": CERTIFICATE})

    def test_store(self):
        store = os.path.join(self.folder, "store")
        first = self.check(["generate", "--type", "4", "--port", "3", "--tarn-id", "TARNKEEP00000001"],
                           dict(DRIVER, key=KEY, store=STORE, sign_public_key=PUBLIC_KEY), store=store)
        self.assertEqual(first["outputs"]["store"]["keys"], [])
        later = self.check(["sm2-sign", "--port", "3", "hello"],
                           dict(DRIVER, key=KEY, store=STORE, sign_public_key=PUBLIC_KEY, digest=hex_text,
                                signature=hex_text), store=store)
        self.assertEqual(later["outputs"]["store"]["keys"], [{"port": 3, "tarn_id": "TARNKEEP00000001"}])
        self.assertEqual(later["outputs"]["key"], {"port": 3, "tarn_id": "TARNKEEP00000001", "stored": True})


if __name__ == "__main__":
    unittest.main(verbosity=2)
