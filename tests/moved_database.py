#!/usr/bin/env python3
"""A database deleted or replaced while the collector runs: the collector
notices before it acknowledges, says so on standard error and at /healthz,
and stores what comes next in a new database at the path; no report is
confirmed that is not in a database there afterwards."""
import http.client
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness

OPTIONS = None


def health(port):
    """/healthz: its status and its text."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", "/healthz")
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


class MovedDatabase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vextal-moved-")
        self.db = os.path.join(self.folder, "reports.sqlite")
        self.collector = harness.Collector(OPTIONS.collector, database=self.db, http="127.0.0.1:0", json=False,
                                           stdout=subprocess.DEVNULL)
        self.http = self.collector.http_port

    def tearDown(self):
        self.collector.kill()
        shutil.rmtree(self.folder, ignore_errors=True)

    def send(self, prefix, count):
        """The tool's reports of callsigns prefix0 on: how many it says are confirmed."""
        path = os.path.join(self.folder, f"{prefix}.txt")
        with open(path, "w") as out:
            out.writelines(f"-r callsign,{prefix}{n},mode,FT8,frequency,14074000\n" for n in range(count))
        tool = harness.Tool(OPTIONS.tool, "-h", "127.0.0.1", "-p", str(self.collector.port), "-l", "callsign,W1AW",
                            "@" + path)
        tool.finish(rc=None)
        closing = re.search(r"message '(\d+) confirmed: sent (\d+) reports", tool.out)
        self.assertIsNotNone(closing, tool.out[-500:])
        self.assertEqual(int(closing.group(2)), count)
        return int(closing.group(1))

    def wait_health(self, status):
        deadline = time.monotonic() + 10
        while True:
            got = health(self.http)
            if got[0] == status or time.monotonic() > deadline:
                return got
            time.sleep(0.05)

    def test_a_database_deleted_while_it_runs_loses_no_confirmed_report(self):
        self.assertEqual(self.send("A", 200), 200)
        for suffix in ("", "-wal", "-shm"):
            os.remove(self.db + suffix)
        # Noticed without a report coming: the health check.
        status, text = self.wait_health(503)
        self.assertEqual(status, 503, text)
        self.assertIn("was deleted or replaced", text)
        confirmed = self.send("B", 1000)
        self.assertEqual(self.wait_health(200)[0], 200, "stored again")
        err = self.collector.stop(signal.SIGINT)
        self.assertIn("was deleted or replaced while the collector had it open", err)
        stored = harness.callsigns(OPTIONS.collector, self.db)
        self.assertEqual(len(stored), len(set(stored)), "each stored once")
        self.assertEqual(confirmed, 1000)
        self.assertEqual(sorted(stored), sorted(f"B{n}" for n in range(1000)),
                         "every report confirmed is in the database at the path")

    def test_the_health_check_follows_the_database_at_the_path(self):
        self.assertEqual(self.send("A", 100), 100)
        for suffix in ("", "-wal", "-shm"):
            os.remove(self.db + suffix)
        self.assertEqual(self.send("B", 100), 100, "into a database made at the path")
        # A check that found the path empty before the batch is made again
        # within a second; from then on the new database answers, through
        # more than one of the checks' rounds.
        self.assertEqual(self.wait_health(200)[0], 200)
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            status, text = health(self.http)
            self.assertEqual(status, 200, text)
            time.sleep(0.1)

    def test_a_database_replaced_while_it_runs_is_left_as_it_was_and_a_new_one_made(self):
        self.assertEqual(self.send("A", 100), 100)
        aside = os.path.join(self.folder, "aside.sqlite")
        for suffix in ("", "-wal", "-shm"):
            os.rename(self.db + suffix, aside + suffix)
        confirmed = self.send("B", 300)
        self.collector.stop(signal.SIGINT)
        self.assertEqual(confirmed, 300)
        self.assertEqual(sorted(harness.callsigns(OPTIONS.collector, self.db)), sorted(f"B{n}" for n in range(300)))
        # The file moved aside keeps the reports it had.
        self.assertEqual(len(harness.stored(OPTIONS.collector, aside)), 100)


if __name__ == "__main__":
    OPTIONS, run_cases = harness.run_tests(__doc__, "collector", "tool")
    run_cases()
