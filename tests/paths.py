#!/usr/bin/env python3
"""The tool, the library and the collector through a relay on loopback that
makes the path long or lossy (tests/relay.py): a run that says a report is
confirmed must have it stored; a long round trip must cost no datagram sent
twice for nothing; loss must still end with every report confirmed, at few
datagrams sent again. And a plain listener must get every datagram once,
also socat (a listener no one here wrote) a burst of 100,000 reports and
those of four threads reporting at once. Prints what each run took."""
import collections
import concurrent.futures
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from relay import Relay

OPTIONS = None
RESULTS = []
CLOSING = harness.CLOSING


class Stand:
    """A collector on its database, behind a relay, and the tool sending through it."""

    def __init__(self, folder, delay, loss, seed):
        self.database = os.path.join(folder, f"reports-{seed}.sqlite")
        self.collector = harness.Collector(OPTIONS.collector, database=self.database, stdout=subprocess.DEVNULL)
        self.relay = Relay(("127.0.0.1", self.collector.port), delay, loss, seed).start()

    def tool(self, *args, timeout=60):
        """The tool's closing message, and how long it ran."""
        tool = harness.Tool(OPTIONS.tool, "-h", "127.0.0.1", "-p", str(self.relay.port), "-T", "0", *args)
        return tool.finish(timeout, rc=None), tool.elapsed

    def finish(self):
        counts = self.relay.stop()
        self.collector.stop()
        return counts, harness.callsigns(OPTIONS.collector, self.database)


class Paths(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vextal-paths-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def one_report(self, name, delay, loss, runs):
        """As many one-report runs at once: what each says against what was stored."""
        def run(seed):
            stand = Stand(self.folder, delay, loss, seed)
            try:
                closing, elapsed = stand.tool("-r", f"callsign,K{seed}")
            finally:
                _, callsigns = stand.finish()
            return closing, elapsed, callsigns == [f"K{seed}"]

        with concurrent.futures.ThreadPoolExecutor(max_workers=min(runs, 12)) as pool:
            outcomes = list(pool.map(run, range(runs)))
        tally = {}
        for closing, elapsed, kept in outcomes:
            confirmed = closing.startswith("1 confirmed")
            key = ("confirmed" if confirmed else "not confirmed") + (", stored" if kept else ", not stored")
            tally[key] = tally.get(key, 0) + 1
            if confirmed:
                self.assertTrue(kept, f"said confirmed, not stored: {closing}")
            else:
                self.assertRegex(closing, r"^(none confirmed|0 confirmed)", "says it is not confirmed")
        slowest = max(elapsed for _, elapsed, _ in outcomes)
        summary = "; ".join(f"{count} {key}" for key, count in sorted(tally.items()))
        RESULTS.append((name, f"{runs} runs: {summary}; the slowest {slowest:.2f} s"))
        return tally

    def test_a_single_report_over_a_300_ms_round_trip_is_confirmed(self):
        tally = self.one_report("300 ms round trip, one report", 150, 0.0, 3)
        self.assertEqual(tally, {"confirmed, stored": 3})

    def test_a_single_report_over_a_lossy_path_is_confirmed_only_when_stored(self):
        self.one_report("300 ms round trip, 40% loss both ways, one report", 150, 0.4, OPTIONS.lossy_runs)

    def many(self, name, delay, loss, count, seed=1):
        stand = Stand(self.folder, delay, loss, seed)
        path = os.path.join(self.folder, "reports.txt")
        with open(path, "w") as out:
            out.write("".join(f"-r callsign,K{n},note,{'x' * 40}\n" for n in range(count)))
        try:
            closing, elapsed = stand.tool("@" + path)
        finally:
            counts, callsigns = stand.finish()
        datagrams = int(re.search(r"in (\d+) datagrams", closing).group(1))
        ratio = counts["from client"] / datagrams
        RESULTS.append((name, f"{closing}; {counts['from client']} datagrams sent for {datagrams} "
                              f"({ratio:.3f} each); {elapsed:.2f} s; the relay {counts['late ms']:.2f} ms late "
                              f"on average, {counts['latest ms']:.1f} at most"))
        self.assertEqual(sorted(callsigns), sorted(f"K{n}" for n in range(count)), "each report once")
        self.assertRegex(closing, rf"^{count} confirmed: ")
        return ratio

    def test_a_600_ms_round_trip_sends_nothing_twice_for_nothing(self):
        self.assertLessEqual(self.many("600 ms round trip, 3000 reports", 300, 0.0, 3000), 1.1)

    def test_a_600_ms_round_trip_with_a_tenth_lost_both_ways_confirms_all(self):
        self.many("600 ms round trip, 10% loss both ways, 3000 reports", 300, 0.1, 3000)

    # A tenth lost each way: a sending lost once in ten must go again (1/0.9
    # of what is needed), and little more goes twice for nothing; the time
    # it takes beside a lossless path is bench/lossy_paths.py's.
    def test_100000_reports_with_a_tenth_lost_both_ways_are_all_confirmed(self):
        for name, delay, most, seed in (("20 ms round trip", 10, 1.15, 2), ("loopback", 0, None, 3)):
            with self.subTest(name):
                ratio = self.many(f"{name}, 10% loss both ways, 100000 reports", delay, 0.1, 100_000, seed)
                if most:
                    self.assertLessEqual(ratio, most, "datagrams sent for each one needed")

    def test_a_plain_listener_gets_every_datagram_once(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.bind(("127.0.0.1", 0))
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        got = []

        def receive():
            listener.settimeout(5.0)  # longer than the first wait of a server that shows nothing
            try:
                while True:
                    got.append(listener.recv(65536))
            except socket.timeout:
                pass

        path = os.path.join(self.folder, "reports.txt")
        with open(path, "w") as out:
            out.write("".join(f"-r callsign,K{n},note,{'x' * 40}\n" for n in range(5000)))
        reader = threading.Thread(target=receive)
        reader.start()
        start = time.monotonic()
        run = subprocess.run([OPTIONS.tool, "-h", "127.0.0.1", "-p", str(listener.getsockname()[1]), "@" + path],
                             capture_output=True, text=True, timeout=60)
        elapsed = time.monotonic() - start
        reader.join()
        listener.close()
        closing = CLOSING.search(run.stdout).group(2)
        sequences = [int(re.search(rb'"seq":(\d+)', datagram).group(1)) for datagram in got]
        callsigns = re.findall(rb'"callsign":"(K\d+)"', b"".join(got))
        RESULTS.append(("plain listener, 5000 reports", f"{closing}; {len(got)} datagrams, "
                                                         f"{len(set(callsigns))} reports received; {elapsed:.2f} s"))
        self.assertEqual(len(sequences), len(set(sequences)), "no datagram twice")
        self.assertEqual(sorted(callsigns), sorted(f"K{n}".encode() for n in range(5000)), "each report once")
        self.assertRegex(closing, r"^none confirmed: sent 5000 reports in \d+ datagrams to .*; the server sent no "
                                  r"acknowledgement$")

    def test_an_independent_plain_listener_gets_every_report_once(self):
        if not shutil.which("socat"):
            self.skipTest("no socat")
        burst = os.path.join(self.folder, "burst.txt")
        with open(burst, "w") as out:
            out.write("".join(f"-r callsign,X{n:06d},frequency,{14000000 + n}\n" for n in range(100_000)))
        cases = (
            ("a burst of 100000 reports from the tool", "N0CALL", {f"X{n:06d}" for n in range(100_000)},
             lambda port: [OPTIONS.tool, "-h", "127.0.0.1", "-p", str(port), "-l", "callsign,N0CALL", "@" + burst]),
            ("4 threads of 5000 reports at once", "W1AW", {f"T{t}X{n}" for t in range(4) for n in range(5000)},
             lambda port: [OPTIONS.threads, "127.0.0.1", str(port), "4", "5000"]),
        )
        for name, station, expected, command in cases:
            with self.subTest(name):
                listener = PlainListener(self.folder)
                start = time.monotonic()
                try:
                    run = subprocess.run(command(listener.port), capture_output=True, text=True, timeout=120)
                finally:
                    got, err = listener.finish()
                elapsed = time.monotonic() - start
                self.assertEqual((run.returncode, run.stderr, err), (0, "", ""))
                closing = CLOSING.search(run.stdout)
                self.assertIsNotNone(closing, run.stdout[-500:])
                sequences = [int(re.search(rb'"seq":(\d+)', datagram).group(1)) for datagram in got]
                # The station's object starts as a report's does.
                received = collections.Counter(re.findall(rb'\{"callsign":"([^"]+)"', b"".join(got)))
                received.pop(station.encode(), None)
                missing = len(expected - {callsign.decode() for callsign in received})
                twice = sum(1 for times in received.values() if times > 1)
                calls = "; ".join(re.findall(r"^thread \d+: .*$", run.stdout, re.MULTILINE))
                RESULTS.append((f"socat, {name}", f"{closing.group(2)}; {len(got)} datagrams, {len(received)} "
                                                   f"reports received, {missing} missing, {twice} twice; "
                                                   f"{elapsed:.2f} s{'; ' + calls if calls else ''}"))
                self.assertEqual(len(sequences), len(set(sequences)), "no datagram twice")
                self.assertEqual((missing, twice, len(received)), (0, 0, len(expected)), "each report once")
                self.assertRegex(closing.group(2), rf"^none confirmed: sent {len(expected)} reports in ")


class PlainListener:
    """socat, from Debian, writing what comes to a port of 127.0.0.1 into a
    file: a plain listener that no one here wrote, its socket given as much
    room as the system lets a program ask for, as the tests run many at
    once (the default room keeps up with the pace on a busy machine, but
    not with every test of a build beside it)."""

    def __init__(self, folder):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.path = os.path.join(folder, f"listened-{self.port}")
        self.process = subprocess.Popen(["socat", "-u", f"UDP4-RECV:{self.port},bind=127.0.0.1,rcvbuf=8388608",
                                         f"CREATE:{self.path}"], stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while not self.bound():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.process.kill()
                raise AssertionError(f"socat did not start: {self.process.communicate()[1]}")
            time.sleep(0.01)

    def bound(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            try:
                probe.bind(("127.0.0.1", self.port))
            except OSError:
                return True
        return False

    def finish(self):
        """Ends it, once what is on its way was written: the datagrams it got."""
        time.sleep(0.5)
        self.process.terminate()
        _, err = self.process.communicate(timeout=10)
        with open(self.path, "rb") as got:
            data = got.read()
        # The datagrams follow each other with nothing between; each starts
        # so, and nothing inside one of these does (no pair is named v).
        return [b'{"v":' + one for one in data.split(b'{"v":')[1:]], err


def print_results():
    for name, what in RESULTS:
        print(f"{name}: {what}")


def options(parser):
    parser.add_argument("--lossy-runs", type=int, default=12, help="one-report runs through the lossy path")


if __name__ == "__main__":
    # --threads: tests/threaded_sender
    OPTIONS, run_cases = harness.run_tests(__doc__, "tool", "collector", "threads", options=options,
                                           after=print_results)
    run_cases()
