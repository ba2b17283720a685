#!/usr/bin/env python3
"""The timeline's page opened by a real browser (headless Chromium): a known
store is written record by record, tarncollector.exe (under Wine) turns it into
a page, and the checks read the page as the browser rendered it (--dump-dom,
after its script ran), not the file's text: the bars of each thread's exports
with their labels in time order, the failed export and its failing step
marked, the enrolment's line, the slowest steps, and a script that ran to its
end without an error. The page must also need nothing outside itself.

TARN_WINE names the emulator, TARN_COLLECTOR the program, TARN_CHROMIUM the
browser (default: chromium on the PATH)."""

import html.parser
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

WINE = os.environ.get("TARN_WINE", "wine")
COLLECTOR = os.environ.get("TARN_COLLECTOR", "tarncollector.exe")
CHROMIUM = os.environ.get("TARN_CHROMIUM", "chromium")
RUN_SECONDS = 120

# 2026-12-31 10:00:00 UTC as FILETIME; the trace's counter at 10 MHz.
BASE_FILETIME = 134431848000000000
FREQUENCY = 10000000
PID = 4242
MAIN, EVENTS, OTHER = 11, 12, 13
KEY = "pszKeyId = TARNDEMO00000001?D iUsbPort = 00000000"
OK = "u4Result = 00000000"


def record(us, tid, source, message, level=1, pid=PID):
    """One 5120-byte record as the logger writes it (time cut to the millisecond)."""
    filetime = BASE_FILETIME + (us // 1000) * 10000
    return struct.pack("<I128sIIIII4104sq856x", level, source.encode("ascii"), filetime & 0xFFFFFFFF,
                       filetime >> 32, pid, tid, 1, message.encode("latin-1"), us * (FREQUENCY // 1000000))


def enter(us, tid, name, text=""):
    return record(us, tid, ".\\TarnVorel", "Vorel %s enter%s" % (name, " " + text if text else ""))


def leave(us, tid, name, text=OK):
    return record(us, tid, ".\\TarnVorel", "Vorel %s leave %s" % (name, text))


def slot(us, tid, call, result, micros):
    return record(us, tid, ".\\slottrace", "%s = %08X in %d us" % (call, result, micros))


# (thread, exports in time order) of the known store, and its failing step.
EXPECTED_EXPORTS = {
    MAIN: ["Initialize", "GenerateKeyPairs", "ImportSignCert", "VerifyKey", "Uninitialize"],
    EVENTS: ["WaitKeyEvent"],
    OTHER: ["GetCert"],
}
FAILED_EXPORT = "ImportSignCert"
FAILING_STEP = "SlotWriteCert"
SLOT_CALLS = 6
# A key identifier that would end the page's script element if it were
# written into the page as it is.
HOSTILE_KEY = "pszKeyId = </script><img src=x onerror=alert(1)>& iUsbPort = 00000001"


def known_store():
    ms = 1000
    return b"".join([
        record(0, MAIN, ".\\slottrace", "SlotTrace on, performance counter frequency = %d Hz" % FREQUENCY),
        enter(1 * ms, MAIN, "Initialize"),
        slot(4 * ms, MAIN, "SlotInitialize()", 0, 2000),
        leave(20 * ms, MAIN, "Initialize"),
        enter(22 * ms, EVENTS, "WaitKeyEvent"),
        leave(30 * ms, EVENTS, "WaitKeyEvent", "u4SlotId = 00000001 u4EventType = 00000001"),
        enter(32 * ms, MAIN, "GenerateKeyPairs", KEY + " iTempKeyPairBitLength = 00000400"),
        slot(48 * ms, MAIN, "SlotGenKeyPair(u4CntId = 00001001, u4KeySpec = 2)", 0, 15000),
        slot(49 * ms, MAIN, "SlotExportPublicKey(u4CntId = 00001001, u4KeySpec = 2)", 0, 500),
        leave(54 * ms, MAIN, "GenerateKeyPairs"),
        enter(55 * ms, OTHER, "GetCert", HOSTILE_KEY),
        enter(56 * ms, MAIN, "ImportSignCert", KEY),
        slot(60 * ms, MAIN, "SlotGetContainerInfo(u4CntId = 00001001)", 0, 1000),
        slot(68 * ms, MAIN, "SlotWriteCert(u4CntId = 00001001, u4KeySpec = 2, u4CertLen = 657)", 0x0A00000D, 6000),
        leave(75 * ms, OTHER, "GetCert"),
        leave(76 * ms, MAIN, "ImportSignCert", "u4Result = 0A00000D"),
        enter(80 * ms, MAIN, "VerifyKey", KEY),
        slot(95 * ms, MAIN, "SlotSignHash(u4CntId = 00001001, u4KeySpec = 2)", 0, 12000),
        leave(100 * ms, MAIN, "VerifyKey", "u4Result = 00000000 lRet = 00000000"),
        enter(104 * ms, MAIN, "Uninitialize"),
        leave(120 * ms, MAIN, "Uninitialize", ""),
    ])


class Element:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent, self.children, self.text = tag, dict(attrs), parent, [], ""

    def classes(self):
        return (self.attrs.get("class") or "").split()

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()

    def all_text(self):
        return self.text + "".join(c.all_text() for c in self.children)


class Tree(html.parser.HTMLParser):
    """The rendered DOM as a tree of elements (enough of HTML for the dump)."""
    VOID = {"meta", "br", "img", "input", "link", "hr", "line", "path"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Element("#root", {}, None)
        self.at = self.root

    def handle_starttag(self, tag, attrs):
        element = Element(tag, attrs, self.at)
        self.at.children.append(element)
        if tag not in self.VOID:
            self.at = element

    def handle_startendtag(self, tag, attrs):
        self.at.children.append(Element(tag, attrs, self.at))

    def handle_endtag(self, tag):
        at = self.at
        while at is not self.root and at.tag != tag:
            at = at.parent
        if at is not self.root:
            self.at = at.parent

    def handle_data(self, data):
        self.at.text += data


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class TimelinePageInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="timeline-page-")
        store = os.path.join(cls.folder, "known.dat")
        with open(store, "wb") as f:
            f.write(known_store())
        cls.page = os.path.join(cls.folder, "known.html")
        cls.store = store
        # The command line tarnctl's --timeline uses.
        done = subprocess.run([WINE, COLLECTOR, "timeline", windows_path(store), "--pid", str(PID), "--html",
                               windows_path(cls.page)],
                              cwd=cls.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_SECONDS)
        if done.returncode != 0:
            raise AssertionError("tarncollector timeline failed (%d): %s" % (done.returncode, done.stderr.decode()))
        cls.text = done.stdout.decode("latin-1").replace("\r\n", "\n")
        browser = shutil.which(CHROMIUM)
        if browser is None:
            raise AssertionError("no %s to open the page with (./run.sh installs Debian's chromium)" % CHROMIUM)
        dumped = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                 "--user-data-dir=" + os.path.join(cls.folder, "profile"), "--window-size=1400,1000",
                                 "--dump-dom", "file://" + cls.page],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_SECONDS)
        if dumped.returncode != 0 or not dumped.stdout:
            raise AssertionError("chromium did not render the page (%d): %s" %
                                 (dumped.returncode, dumped.stderr.decode("utf-8", "replace")[-2000:]))
        tree = Tree()
        tree.feed(dumped.stdout.decode("utf-8"))
        cls.dom = tree.root

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def elements(self, tag=None, cls=None, root=None):
        return [e for e in (root or self.dom).walk()
                if (tag is None or e.tag == tag) and (cls is None or cls in e.classes())]

    def by_id(self, ident):
        found = [e for e in self.dom.walk() if e.attrs.get("id") == ident]
        self.assertEqual(len(found), 1, ident)
        return found[0]

    def lanes(self):
        """Thread id -> its lane element."""
        lanes = {}
        for lane in self.elements("div", "lane"):
            head = self.elements("div", "lane-head", lane)[0].all_text()
            lanes[int(head.split("thread")[1])] = lane
        return lanes

    def test_script_ran_to_its_end_without_an_error(self):
        html_element = self.elements("html")[0]
        self.assertEqual(html_element.attrs.get("data-state"), "ready")
        errors = self.by_id("errors")
        self.assertIn("hidden", errors.attrs)
        self.assertEqual(errors.all_text().strip(), "")

    def test_each_threads_exports_are_bars_with_labels_in_time_order(self):
        lanes = self.lanes()
        self.assertEqual(sorted(lanes), sorted(EXPECTED_EXPORTS))
        for tid, names in EXPECTED_EXPORTS.items():
            bars = self.elements("rect", "export", lanes[tid])
            self.assertEqual([b.attrs.get("data-label") for b in bars], names, "thread %d" % tid)
            self.assertEqual({b.attrs.get("data-tid") for b in bars}, {str(tid)})
            xs = [float(b.attrs["x"]) for b in bars]
            self.assertEqual(xs, sorted(xs), "thread %d: bars out of time order" % tid)
            self.assertTrue(all(float(b.attrs["width"]) > 0 for b in bars))
            # The label drawn on each bar: the name, or its start cut with an ellipsis.
            labels = [t.all_text() for t in self.elements("text", "label", lanes[tid])]
            for name in names:
                self.assertTrue(any(name == l or (l.endswith("\u2026") and name.startswith(l[:-1])) for l in labels),
                                "thread %d: no label for %s among %s" % (tid, name, labels))

    def test_the_slot_calls_are_bars_inside_their_exports(self):
        lanes = self.lanes()
        slots = self.elements("rect", "slot", lanes[MAIN])
        self.assertEqual(len(slots), SLOT_CALLS)
        exports = {b.attrs["data-label"]: b for b in self.elements("rect", "export", lanes[MAIN])}
        outer = exports["ImportSignCert"]
        inner = [s for s in slots if s.attrs["data-label"] == FAILING_STEP][0]
        x0, x1 = float(outer.attrs["x"]), float(outer.attrs["x"]) + float(outer.attrs["width"])
        self.assertGreaterEqual(float(inner.attrs["x"]), x0)
        self.assertLessEqual(float(inner.attrs["x"]) + float(inner.attrs["width"]), x1 + 0.5)
        self.assertGreater(float(inner.attrs["y"]), float(outer.attrs["y"]))

    def test_the_failure_is_marked_and_nothing_else_is(self):
        failed = [(b.attrs.get("data-label"), "failing" in b.classes())
                  for b in self.elements("rect", "bar") if "failed" in b.classes()]
        self.assertEqual(sorted(failed), sorted([(FAILED_EXPORT, False), (FAILING_STEP, True)]))
        enrolments = self.elements("div", "enrolment")
        self.assertEqual(len(enrolments), 1)
        self.assertIn("failed-text", enrolments[0].classes())
        text = enrolments[0].all_text()
        self.assertIn("Key type D RSA-2048 double", text)
        for part in ("total ", "device ", "driver ", "waiting "):
            self.assertIn(part, text)

    def test_the_slowest_steps_are_listed_slowest_first(self):
        rows = self.elements("tr", None, self.by_id("slowest"))[1:]
        self.assertEqual(len(rows), 10)
        first = [c.all_text() for c in self.elements("td", None, rows[0])]
        self.assertEqual(first[2], "GenerateKeyPairs")
        self.assertEqual(first[1], "22.000 ms")

    def test_a_hostile_text_stays_text(self):
        self.assertEqual(self.elements("img"), [])
        hostile = [b for b in self.elements("rect", "export") if b.attrs.get("data-label") == "GetCert"]
        self.assertEqual(len(hostile), 1)

    def test_the_terminal_view_names_the_failure_and_its_step(self):
        lines = self.text.splitlines()
        failed = [l for l in lines if " ImportSignCert [" in l]
        self.assertEqual(len(failed), 1, self.text)
        self.assertIn("20.000 ms  0A00000D FAILED", failed[0])
        step = [l for l in lines if "SlotWriteCert(" in l]
        self.assertEqual(len(step), 1)
        self.assertTrue(step[0].endswith("<== failing step"), step[0])
        self.assertIn("the 10 slowest steps", self.text)

    def test_the_thread_filter_keeps_one_threads_calls(self):
        done = subprocess.run([WINE, COLLECTOR, "timeline", windows_path(self.store), "--pid", str(PID), "--tid",
                               str(OTHER)], cwd=self.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=RUN_SECONDS)
        self.assertEqual(done.returncode, 0)
        text = done.stdout.decode("latin-1").replace("\r\n", "\n")
        self.assertIn("1 thread, 1 export call, 0 slot calls", text)
        self.assertIn("  thread %d\n" % OTHER, text)
        self.assertNotIn("  thread %d\n" % MAIN, text)

    def test_the_page_needs_nothing_outside_itself(self):
        with open(self.page, encoding="utf-8") as f:
            text = f.read()
        # The records' texts are data (JSON in a script element that is not run).
        data_at = text.index('<script id="timeline-data" type="application/json">')
        text = text[:data_at] + text[text.index("</script>", data_at):]
        for reference in ("http:", "https:", "//cdn", "<link", "@import", "url(", " src=", "<iframe", "fetch(",
                          "XMLHttpRequest"):
            self.assertNotIn(reference, text)
        self.assertIn("default-src 'none'", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
