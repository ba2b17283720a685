#!/usr/bin/env python3
"""bench_timeline_page: how long the timeline's page of a day's store takes to
open in headless Chromium, against the page of a store of one enrolment
opened by the same browser in the same run.

A day's store is written record by record as the driver, the trace and the
logger write them: enrolments of every key type in turn, traced, each key's
events handed out on a thread of its own (as tarnctl's WaitKeyEvent calls
are), a new client process every twenty enrolments, spread over 24 hours.
tarncollector.exe (under Wine) turns each store into its page; the browser
then opens each page headless and takes a screenshot, which waits for the
script, the layout and the first paint. The runs alternate between the two
pages. Figures: the medians of the browser's wall time, and of the page's own
time from navigation to the end of its script's first drawing (read from the
rendered page). Target: open(day) / open(one enrolment) <= 2.0 (wall times).

Usage: bench_timeline_page.py [--build DIR] [--records N] [--runs N]"""

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

BASE_FILETIME = 134431488000000000  # 2026-12-31 00:00:00 UTC
FREQUENCY = 10000000
DAY_US = 24 * 3600 * 1000000
TARGET = 2.0
TARGET_NAME = "collector.timeline_page_open"

# What the day's store holds: its threads (process, thread) and its calls.
THREADS = set()
CALLS = [0]

KEY_TYPES = "01923A45BCFDGEH"  # every key type, single then double
DOUBLE = set("CFDGEH")


def record(us, pid, tid, source, message, level=1):
    filetime = BASE_FILETIME + (us // 1000) * 10000
    return struct.pack("<I128sIIIII4104sq856x", level, source.encode("ascii"), filetime & 0xFFFFFFFF,
                       filetime >> 32, pid, tid, 1, message.encode("latin-1"), us * (FREQUENCY // 1000000))


class Writer:
    """Records of one process, its clock moving on with each."""

    def __init__(self, out, pid, at_us):
        self.out, self.pid, self.us = out, pid, at_us
        self.count = 0

    def rec(self, tid, source, message, step_us, level=1):
        self.us += step_us
        self.out.append(record(self.us, self.pid, tid, source, message, level))
        self.count += 1
        THREADS.add((self.pid, tid))
        if source == ".\\slottrace" or " enter" in message:
            CALLS[0] += 1

    def export(self, tid, name, args, slots, result="u4Result = 00000000"):
        self.rec(tid, ".\\TarnVorel", "Vorel %s enter%s" % (name, " " + args if args else ""), 40)
        for call, micros in slots:
            self.rec(tid, ".\\slottrace", "%s = 00000000 in %d us" % (call, micros), micros + 6)
        self.rec(tid, ".\\TarnVorel", "Vorel %s leave %s" % (name, result), 30)


def enrolment(w, main_tid, event_tid, key_type):
    key = "pszKeyId = TARNDEMO00000001%s00 iUsbPort = 00000000" % key_type
    cnt = "u4CntId = 00001001, u4KeySpec = 2"
    w.export(main_tid, "Initialize", "", [("SlotSetEventCallback(u4Arg0 = 4, u4Arg1 = 1)", 1700),
                                          ("SlotInitialize()", 700)])
    w.export(event_tid, "WaitKeyEvent", "", [("SlotGetTarnId(u4SlotId = 00000001, u4TarnIdLen = 32)", 40)],
             "u4SlotId = 00000001 u4EventType = 00000001")
    w.rec(main_tid, ".\\TarnVorel", "Vorel GenerateKeyPairs enter " + key + " iTempKeyPairBitLength = 00000400", 9000)
    w.export(main_tid, "GenerateKeypairNotSetUsage", key, [
        ("SlotGetTarnId(u4SlotId = 00000001, u4TarnIdLen = 32)", 1), ("SlotLock(u4SlotId = 00000001)", 1),
        ("SlotEnumContainers(u4SlotId = 00000001, u4Count = 32)", 1),
        ("SlotCreateContainer(u4SlotId = 00000001, u4NameLen = 36)", 3),
        ("SlotGetContainerInfo(u4CntId = 00001001)", 1),
        ("SlotVerifyPin(u4SlotId = 00000001, u4PinType = 1, u4PinLen = 8)", 1),
        ("SlotGenKeyPair(%s, u4AlgId = 1, u4Bits = 1024, u4Usage = 0)" % cnt, 120000),
        ("SlotExportPublicKey(%s)" % cnt, 2), ("SlotUnlock(u4SlotId = 00000001)", 1)])
    w.rec(main_tid, ".\\TarnVorel", "Vorel GenerateKeyPairs leave u4Result = 00000000", 10)
    import_slots = [("SlotGetTarnId(u4SlotId = 00000001, u4TarnIdLen = 32)", 6), ("SlotLock(u4SlotId = 00000001)", 1),
                    ("SlotEnumContainers(u4SlotId = 00000001, u4Count = 32)", 2),
                    ("SlotGetContainerInfo(u4CntId = 00001001)", 1), ("SlotExportPublicKey(%s)" % cnt, 2),
                    ("SlotWriteCert(%s, u4CertLen = 657)" % cnt, 2), ("SlotUnlock(u4SlotId = 00000001)", 1)]
    w.export(main_tid, "ImportSignCert", key, import_slots)
    if key_type in DOUBLE:
        w.export(main_tid, "ImportEncryptCertAndPrivateKey", key, import_slots + [
            ("SlotImportKeyPair(u4CntId = 00001001, u4KeySpec = 1, u4EnvelopeLen = 412)", 4700),
            ("SlotAsymDecrypt(u4CntId = 00001001, u4KeySpec = 1, u4InLen = 128)", 5000)])
    w.export(main_tid, "VerifyKey", key, [
        ("SlotGetTarnId(u4SlotId = 00000001, u4TarnIdLen = 32)", 1), ("SlotLock(u4SlotId = 00000001)", 1),
        ("SlotGetDeviceInfo(u4SlotId = 00000001)", 1), ("SlotEnumContainers(u4SlotId = 00000001, u4Count = 32)", 1),
        ("SlotGetContainerInfo(u4CntId = 00001001)", 1), ("SlotReadCert(%s, u4CertLen = 4096)" % cnt, 1),
        ("SlotExportPublicKey(%s)" % cnt, 1), ("SlotGetTokenInfo(u4SlotId = 00000001)", 1),
        ("SlotCreateHash(u4SlotId = 00000001, u4HashId = 80000001:MD5)", 4),
        ("SlotHashData(u4Hash = 00007001, u4DataLen = 5, u4Final = 1)", 900),
        ("SlotVerifyPin(u4SlotId = 00000001, u4PinType = 1, u4PinLen = 8)", 2),
        ("SlotSignHash(%s, u4Hash = 00007001, u4SigLen = 256)" % cnt, 2600),
        ("SlotVerifySignature(u4SlotId = 00000001, u4Hash = 00007001, u4SigLen = 128)", 70),
        ("SlotDestroyHash(u4Hash = 00007001)", 1), ("SlotUnlock(u4SlotId = 00000001)", 1)],
        "u4Result = 00000000 lRet = 00000000")
    w.export(main_tid, "GetCert", key, [("SlotGetTarnId(u4SlotId = 00000001, u4TarnIdLen = 32)", 2),
                                        ("SlotEnumContainers(u4SlotId = 00000001, u4Count = 32)", 1),
                                        ("SlotReadCert(%s, u4CertLen = 4096)" % cnt, 1)])
    w.export(main_tid, "GetSignCertSerialNumber", key, [("SlotGetTarnId(u4SlotId = 00000001, u4TarnIdLen = 32)", 2),
                                                        ("SlotReadCert(%s, u4CertLen = 4096)" % cnt, 1)])
    w.export(event_tid + 1, "WaitKeyEvent", "", [("SlotGetSlotList(u4Flag = 1, u4Count = 32)", 2)],
             "u4SlotId = 00000001 u4EventType = 00000002")
    w.export(main_tid, "Uninitialize", "", [("SlotFinalize()", 1)], "")


def day_store(records_wanted):
    """About records_wanted records of enrolments spread over a day; the count written."""
    out, total, k = [], 0, 0
    # Measure one enrolment's size to spread them evenly over the day.
    probe = Writer([], 1, 0)
    enrolment(probe, 1, 2, "D")
    THREADS.clear()
    CALLS[0] = 0
    count = max(1, records_wanted // probe.count)
    gap = DAY_US // count
    writer = None
    for k in range(count):
        if k % 20 == 0:
            if writer is not None:
                total += writer.count
            pid = 1000 + 4 * (k // 20)
            writer = Writer(out, pid, 0)
            writer.out.append(record(k * gap, pid, 8, ".\\slottrace",
                                     "SlotTrace on, performance counter frequency = %d Hz" % FREQUENCY))
            writer.count += 1
        writer.us = max(writer.us, k * gap)
        enrolment(writer, 8, 100 + 8 * k, KEY_TYPES[k % len(KEY_TYPES)])
    total += writer.count
    return b"".join(out), total, count


def one_enrolment_store():
    out = []
    w = Writer(out, 1000, 0)
    out.append(record(0, 1000, 8, ".\\slottrace", "SlotTrace on, performance counter frequency = %d Hz" % FREQUENCY))
    enrolment(w, 8, 100, "D")
    return b"".join(out), w.count + 1


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def make_page(collector, folder, name, data):
    store = os.path.join(folder, name + ".dat")
    page = os.path.join(folder, name + ".html")
    with open(store, "wb") as f:
        f.write(data)
    done = subprocess.run(["wine", collector, "timeline", windows_path(store), "--html", windows_path(page)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
    if done.returncode != 0:
        raise SystemExit("tarncollector timeline failed on %s: %s" % (name, done.stderr.decode()[-500:]))
    return page


def browser_command(browser, folder, page, extra):
    return [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
            "--user-data-dir=" + os.path.join(folder, "profile"), "--window-size=1400,1000"] + extra + ["file://" + page]


def open_once(browser, folder, page):
    """The browser's wall time to open the page and paint it (a screenshot), in ms."""
    shot = os.path.join(folder, "shot.png")
    started = time.perf_counter()
    done = subprocess.run(browser_command(browser, folder, page, ["--screenshot=" + shot]),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    elapsed = (time.perf_counter() - started) * 1000
    if done.returncode != 0 or not os.path.exists(shot):
        raise SystemExit("chromium did not open %s" % page)
    os.remove(shot)
    return elapsed


def in_page_ms(browser, folder, page):
    """The page's own time to its first drawing, and whether its script ran to its end."""
    done = subprocess.run(browser_command(browser, folder, page, ["--dump-dom"]), stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=300)
    dom = done.stdout.decode("utf-8", "replace")
    head = dom[:dom.find(">", dom.find("<html")) + 1]
    ready = 'data-state="ready"' in head
    ms = None
    at = head.find('data-drawn-ms="')
    if at >= 0:
        ms = float(head[at + 15:head.find('"', at + 15)])
    return ms, ready, dom.count("<rect")


def accepted_misses():
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")
    names, inside = [], False
    with open(readme, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```accepted-misses"):
                inside = True
            elif line.startswith("```"):
                inside = False
            elif inside and line.strip():
                names.append(line.split()[0])
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", default=os.path.join(here, "..", "..", "build"))
    parser.add_argument("--records", type=int, default=60000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    collector = os.path.join(os.path.abspath(args.build), "bin", "tarncollector.exe")
    browser = shutil.which(os.environ.get("TARN_CHROMIUM", "chromium"))
    if browser is None:
        raise SystemExit("no chromium (./run.sh installs Debian's chromium)")
    folder = tempfile.mkdtemp(prefix="bench-timeline-")
    try:
        day, day_records, day_enrolments = day_store(args.records)
        day_threads, day_calls = len(THREADS), CALLS[0]
        one, one_records = one_enrolment_store()
        day_page = make_page(collector, folder, "day", day)
        one_page = make_page(collector, folder, "one", one)
        print("stores: a day's %d records (%d enrolments, %d processes, %d threads, %d calls), page %.1f MB; "
              "one enrolment's %d records, page %.0f kB" % (
                  day_records, day_enrolments, (day_enrolments + 19) // 20, day_threads, day_calls,
                  os.path.getsize(day_page) / 1e6, one_records, os.path.getsize(one_page) / 1e3))
        open_once(browser, folder, one_page)  # the browser's own files into the cache
        walls = {"day": [], "one": []}
        for k in range(args.runs):
            order = [("day", day_page), ("one", one_page)] if k % 2 == 0 else [("one", one_page), ("day", day_page)]
            for name, page in order:
                walls[name].append(open_once(browser, folder, page))
        inside = {name: in_page_ms(browser, folder, page) for name, page in (("day", day_page), ("one", one_page))}
        print("%-16s %10s %10s %12s %8s %8s" % ("page", "open ms", "(min)", "drawn ms", "bars", "script"))
        for name in ("one", "day"):
            ms, ready, bars = inside[name]
            print("%-16s %10.0f %10.0f %12s %8d %8s" % (
                "one enrolment" if name == "one" else "a day", statistics.median(walls[name]), min(walls[name]),
                "-" if ms is None else "%.0f" % ms, bars, "ran" if ready else "FAILED"))
        ratio = statistics.median(walls["day"]) / statistics.median(walls["one"])
        drawn = None
        if inside["day"][0] is not None and inside["one"][0]:
            drawn = inside["day"][0] / inside["one"][0]
        print("open(day) / open(one enrolment) = %.2f (wall, medians of %d runs)%s" %
              (ratio, args.runs, "" if drawn is None else "; drawn(day) / drawn(one) = %.1f" % drawn))
        met = ratio <= TARGET and inside["day"][1] and inside["one"][1]
        if met:
            verdict = "met"
        elif TARGET_NAME in accepted_misses():
            verdict = "missed (accepted in bench/README.md)"
        else:
            verdict = "MISSED"
        print("target %s: open(day) / open(one enrolment) <= %.1f, script ran: %s" % (TARGET_NAME, TARGET, verdict))
        return 0 if verdict != "MISSED" else 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
