#!/usr/bin/env python3
"""What a sender is told is confirmed is stored, with the collector storing
into PostgreSQL: when the server goes away mid-stream and comes back, when
the server process that serves the collector is stopped (SIGSTOP) from
before the tool's first datagram for 8 s, and with two collectors on one
database. A cluster of the test's own
(pg_cluster.py); the tool and the collector on loopback. Every report of
the tool stored once, its closing saying each is confirmed, and the outage
told once as it began and once as it ended."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
import pg_cluster

OPTIONS = None


class Postgres(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = pg_cluster.Cluster().start()

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vextal-postgres-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.schema = f"case_{os.getpid()}_{self._testMethodName[-20:]}"
        self.psql(f"CREATE SCHEMA {self.schema}")
        self.database = f"{self.cluster.conninfo} options='-csearch_path={self.schema}'"

    def psql(self, sql, conninfo=None):
        done = subprocess.run(["psql", conninfo or self.cluster.conninfo, "-qAt", "-v", "ON_ERROR_STOP=1", "-c", sql],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.splitlines()

    def stored(self, prefix):
        return [c for c in self.psql("SELECT callsign FROM reports", self.database) if c.startswith(prefix)]

    def wait_for_rows(self, prefix, rows, seconds=20):
        deadline = time.monotonic() + seconds
        while len(self.stored(prefix)) < rows:
            self.assertLess(time.monotonic(), deadline, f"{rows} reports {prefix}... were not stored")
            time.sleep(0.05)

    def collector(self, name="collector"):
        started = harness.Collector(OPTIONS.collector, database=self.database, json=False, folder=self.folder,
                                    name=name)
        self.addCleanup(started.kill)
        return started

    def check_tool(self, tool, name=None):
        closing = tool.finish()
        rows = self.stored(tool.prefix)
        if name:
            print(f"{name}: {closing}; {len(rows)} stored")
        self.assertLessEqual(harness.confirmed_count(closing), len(rows), "confirmed more than is stored")
        self.assertEqual(sorted(rows), sorted(f"{tool.prefix}{n}" for n in range(tool.count)),
                         "each report stored, and once")
        self.assertRegex(closing, rf"^{tool.count} confirmed: ")
        return closing

    def test_the_server_gone_away_mid_stream_and_back(self):
        collector = self.collector()
        try:
            tool = harness.Tool.sending(OPTIONS.tool, self.folder, "127.0.0.1", collector.port, wait=2)
            self.wait_for_rows("K", 490)
            self.cluster.pause()
            time.sleep(3)
            self.cluster.resume()
            self.check_tool(tool, "server away 3 s")
        finally:
            notices = collector.stop()
        self.assertEqual(notices.count("vextal-collector: cannot store reports: the database server cannot be reached"),
                         1, notices)
        self.assertEqual(notices.count("vextal-collector: the database stores reports again, after "), 1, notices)
        self.assertRegex(notices.splitlines()[-1], r", stored 3000, duplicates 0$")

    def backends(self):
        """The server processes that serve the collector's connections, once it has one."""
        deadline = time.monotonic() + 20
        while not (found := self.psql("SELECT pid FROM pg_stat_activity WHERE application_name = 'vextal-collector'")):
            self.assertLess(time.monotonic(), deadline, "the collector did not connect")
            time.sleep(0.05)
        return [int(pid) for pid in found]

    @staticmethod
    def signal_all(pids, number):
        for pid in pids:
            try:
                os.kill(pid, number)
            except ProcessLookupError:
                pass

    # Nothing can be committed as the tool starts: the collector answers all
    # the same, and is taken for no plain listener.
    def test_the_collectors_server_process_stopped_from_before_the_first_datagram(self):
        collector = self.collector()
        try:
            backends = self.backends()
            self.signal_all(backends, signal.SIGSTOP)
            self.addCleanup(self.signal_all, backends, signal.SIGCONT)
            tool = harness.Tool.sending(OPTIONS.tool, self.folder, "127.0.0.1", collector.port, size=1000, wait=1)
            time.sleep(8)
            self.signal_all(backends, signal.SIGCONT)
            self.check_tool(tool, "its server process stopped 8 s from the start")
        finally:
            collector.stop()

    def test_two_collectors_on_one_database(self):
        first, second = self.collector("first"), self.collector("second")
        try:
            tools = [harness.Tool.sending(OPTIONS.tool, self.folder, "127.0.0.1", collector.port, prefix=prefix,
                                          size=1000) for prefix, collector in (("A", first), ("B", second))]
            for tool in tools:
                self.check_tool(tool)
        finally:
            notices = [first.stop(), second.stop()]
        for said in notices:
            self.assertRegex(said.splitlines()[-1], r", stored 3000, duplicates 0$")


if __name__ == "__main__":
    OPTIONS, run_cases = harness.run_tests(__doc__, "tool", "collector")
    run_cases()
