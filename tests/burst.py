#!/usr/bin/env python3
"""A burst of 100,000 reports, one option line each, from the tool to the
collector on a new database: as it is, with the collector stopped (SIGSTOP)
for a second from the moment the tool starts, and with every CPU of the
machine kept busy. Every run must end with all reports confirmed and the
database holding each once. Prints each run."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import harness

OPTIONS = None


def busy_machine():
    """One process spinning on each CPU, until killed."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 1)]


class Burst(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="vextal-burst-")
        cls.burst = os.path.join(cls.folder, "burst.txt")
        with open(cls.burst, "w") as out:
            out.write("".join(f"-r callsign,X{n:06d},frequency,{14000000 + n}\n" for n in range(OPTIONS.reports)))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def run_once(self, scenario, number):
        """One run: the tool's closing message, the reports stored and how many of them differ, and its time."""
        database = os.path.join(self.folder, f"{scenario}-{number}.sqlite")
        collector = harness.Collector(OPTIONS.collector, database=database, stdout=subprocess.DEVNULL)
        self.addCleanup(collector.kill)
        spinners = busy_machine() if scenario == "busy" else []
        try:
            tool = harness.Tool(OPTIONS.tool, "-h", "127.0.0.1", "-p", str(collector.port), "-l", "callsign,N0CALL",
                                "@" + self.burst)
            if scenario == "stopped":
                collector.send_signal(signal.SIGSTOP)
                time.sleep(1.0)
                collector.send_signal(signal.SIGCONT)
            closing = tool.finish(rc=None)
        finally:
            for spinner in spinners:
                spinner.kill()
                spinner.wait()
            collector.send_signal(signal.SIGCONT)
            collector.stop()
        callsigns = harness.callsigns(OPTIONS.collector, database)
        os.unlink(database)
        return closing, len(callsigns), len(set(callsigns)), tool.elapsed

    def check(self, scenario):
        if scenario not in OPTIONS.scenarios.split(","):
            self.skipTest("not among --scenarios")
        for number in range(OPTIONS.runs):
            with self.subTest(run=number + 1):
                closing, stored, distinct, elapsed = self.run_once(scenario, number)
                print(f"{scenario} {number + 1}: {elapsed:.2f} s, {stored} stored, {distinct} distinct: {closing}",
                      flush=True)
                self.assertTrue(closing.startswith(f"{OPTIONS.reports} confirmed: "), closing)
                self.assertEqual((stored, distinct), (OPTIONS.reports, OPTIONS.reports), "stored, distinct")

    def test_plain(self):
        self.check("plain")

    def test_stopped(self):
        self.check("stopped")

    def test_busy(self):
        self.check("busy")


def options(parser):
    parser.add_argument("--runs", type=int, default=1, help="runs of each scenario")
    parser.add_argument("--reports", type=int, default=100_000)
    parser.add_argument("--scenarios", default="plain,stopped,busy")


if __name__ == "__main__":
    OPTIONS, run_cases = harness.run_tests(__doc__, "tool", "collector", options=options)
    run_cases()
