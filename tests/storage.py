#!/usr/bin/env python3
"""The collector's database as its readers meet it: query's filters and
the word it gives when its limit cut the answer, summary as JSON, reading
as a user who may not write the database's folder and from read-only
media (a WAL database included), and a reader that stalls while 100,000
reports arrive, which must not make the WAL grow."""
import json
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
NOW = int(time.time())


def datagram(reports, station="W1AW"):
    return json.dumps({"v": 1, "station": {"callsign": station}, "reports": reports}, separators=(",", ":")).encode()


def report(callsign, when=NOW, **info):
    return {"callsign": callsign, "flags": 129, "time": when, "info": info}


def run(*args, prefix=(), timeout=20):
    return subprocess.run([*prefix, OPTIONS.collector, *args], capture_output=True, text=True, timeout=timeout)


class Database(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vextal-storage-")
        os.chmod(self.folder, 0o755)
        self.db = os.path.join(self.folder, "reports.sqlite")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def collector(self, *extra, stdout=None):
        """A collector on the database, printing text lines, killed at the test's end if it still runs then."""
        started = harness.Collector(OPTIONS.collector, *extra, database=self.db, json=False, stdout=stdout)
        self.addCleanup(started.kill)
        return started

    def collector_with(self, callsign):
        """A collector on the database, once query shows the report of callsign it was sent (or 10 s passed)."""
        collector = self.collector(stdout=subprocess.DEVNULL)
        collector.send(datagram([report(callsign)]))
        deadline = time.monotonic() + 10
        while callsign not in self.query().stdout and time.monotonic() < deadline:
            time.sleep(0.05)
        return collector

    def fill(self, datagrams):
        """Stores the datagrams through a collector that ends once it has them all."""
        count = sum(len(json.loads(one)["reports"]) for one in datagrams)
        collector = self.collector("--count", str(count))
        collector.send(*datagrams)
        collector.finish(timeout=60)

    def query(self, *args, prefix=()):
        done = run("query", "--db", self.db, *args, prefix=prefix)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def test_query_filters_by_band_and_mode_and_says_when_its_limit_cut(self):
        self.fill([datagram([report("K1ABC", frequency="14074000", mode="FT8"),
                             report("K2ABC", frequency="7074000", mode="ft8"),
                             report("K3ABC", frequency="14080000", mode="FT4")])])
        cases = [
            (["--band", "20m"], ["K3ABC", "K1ABC"]),
            (["--band", "40m", "--mode", "FT8"], ["K2ABC"]),
            (["--mode", "ft4"], ["K3ABC"]),
            (["--band", "2m"], []),
            (["--station", "w1aw", "--mode", "FT8"], ["K2ABC", "K1ABC"]),
        ]
        for args, callsigns in cases:
            done = self.query("--json", *args)
            self.assertEqual([json.loads(line)["callsign"] for line in done.stdout.splitlines()], callsigns, args)
            self.assertEqual(done.stderr, "", args)
        for limit, said in (("2", "the newest 2 reports shown"), ("1", "the newest report shown")):
            done = self.query("--limit", limit)
            self.assertEqual(len(done.stdout.splitlines()), int(limit))
            self.assertEqual(done.stderr, f"vextal-collector: {said}; more match: --limit N shows more\n")
        self.assertEqual(self.query("--limit", "3").stderr, "")

    def test_summary_comes_as_json_too(self):
        self.fill([datagram([report("K1ABC", frequency="14074000"), report("K2ABC", frequency="7074000")]),
                   datagram([report("K3ABC", frequency="14074000")], station="VE3XYZ"),
                   datagram([report(f"K{n}XYZ", frequency="14074000") for n in range(3)], station="DL2ÄÖ")])
        done = run("summary", "--db", self.db, "--json")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        summary = json.loads(done.stdout)
        self.assertEqual(summary["stations"], [{"station": "DL2ÄÖ", "lastHour": 3, "lastDay": 3},
                                               {"station": "W1AW", "lastHour": 2, "lastDay": 2},
                                               {"station": "VE3XYZ", "lastHour": 1, "lastDay": 1}])
        self.assertEqual(summary["bands"], [{"band": "20m", "lastHour": 5, "lastDay": 5},
                                            {"band": "40m", "lastHour": 0 + 1, "lastDay": 1}])
        for key in ("at", "hourSince", "daySince"):
            self.assertRegex(summary[key], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:00Z$" if key != "at" else r"Z$")
        text = run("summary", "--db", self.db).stdout
        self.assertIn(f"since {summary['hourSince']}", text.splitlines()[0])
        self.assertRegex(text, r"\nW1AW +2 +2\n")
        # The columns line up for a name beyond ASCII too.
        rows = [line for line in text.splitlines() if line.startswith(("W1AW ", "DL2ÄÖ "))]
        self.assertEqual(len(rows), 2, text)
        self.assertEqual(len(rows[0]), len(rows[1]), text)

    def readers(self):
        """Query and summary, each reading the database: their outputs."""
        return [("query", ["query", "--db", self.db, "--limit", "10"]), ("summary", ["summary", "--db", self.db])]

    def check_readers(self, prefix, why):
        for name, args in self.readers():
            done = run(*args, prefix=prefix)
            self.assertEqual((done.returncode, done.stderr), (0, ""), f"{name}, {why}")
            self.assertIn("K1ABC", done.stdout) if name == "query" else self.assertIn("W1AW", done.stdout)

    def test_a_user_who_may_not_write_the_folder_reads_it(self):
        nobody = harness.as_nobody()
        if not nobody:
            self.skipTest("not root, or no setpriv: no other user to be")
        self.fill([datagram([report("K1ABC")])])
        os.chmod(self.db, 0o644)
        self.check_readers(nobody, "closed cleanly, no log")
        # While a collector has it open: its log and shared memory are there,
        # not to be written by this user.
        collector = self.collector_with("K2ABC")
        self.assertTrue(os.path.exists(self.db + "-wal") and os.path.exists(self.db + "-shm"))
        self.check_readers(nobody, "open in a collector")
        self.assertIn("K2ABC", run("query", "--db", self.db, prefix=nobody).stdout)
        collector.stop(signal.SIGINT)

    def test_read_only_media_are_read(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("not root, or no unshare: no mount of my own")
        self.fill([datagram([report("K1ABC")])])
        # The folder mounted read-only over itself, in a mount namespace of the reader's alone.
        script = 'mount --bind -o ro "$1" "$1" && shift && exec "$@"'
        prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", self.folder]
        self.check_readers(prefix, "read-only, closed cleanly")
        # A log left behind, as a machine that stopped leaves it.
        self.collector_with("K2ABC").kill()
        self.assertTrue(os.path.exists(self.db + "-wal"))
        self.check_readers(prefix, "read-only, with a log")
        self.assertIn("K2ABC", run("query", "--db", self.db, prefix=prefix).stdout)

    def test_a_stalled_reader_does_not_grow_the_log(self):
        self.fill([datagram([report(f"K{d}X{r}", when=NOW - 3600) for r in range(10)]) for d in range(200)])
        # A reader whose output nobody reads, as `query | sleep 60` is.
        stalled = subprocess.Popen([OPTIONS.collector, "query", "--db", self.db, "--limit", "1000000"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(stalled.communicate)
        self.addCleanup(stalled.kill)
        collector = self.collector()
        reports, chunk, largest = 100_000, 5_000, 0
        for first in range(0, reports, chunk):
            collector.send(*(datagram([report(f"N{d}X{r}") for r in range(10)])
                             for d in range(first // 10, (first + chunk) // 10)))
            # Each chunk stored (its lines printed) before the next goes, so
            # that the socket's buffer never overflows.
            deadline = time.monotonic() + 30
            while len(collector.lines()) < first + chunk and time.monotonic() < deadline:
                largest = max(largest, os.path.getsize(self.db + "-wal"))
                time.sleep(0.005)
        err = collector.stop(signal.SIGINT)
        self.assertIn(f"stored {reports}, duplicates 0", err.splitlines()[-1])
        self.assertIsNone(stalled.poll(), "the reader stalled all along")
        print(f"largest WAL while {reports} reports arrived beside a stalled reader: {largest / 1e6:.1f} MB",
              file=sys.stderr)
        self.assertLess(largest, 8 << 20)


if __name__ == "__main__":
    OPTIONS, run_cases = harness.run_tests(__doc__, "collector")
    run_cases()
