#!/usr/bin/env python3
"""Confirmed delivery under faults: a share of the packets lost, the
collector stopped and continued, the collector killed and started again on
its database. With an acknowledging collector every report of the run must
be in the database exactly once, and the tool's closing message must say
so. The runs go between two network namespaces of the test's own, joined by
a veth pair, with nftables dropping packets on the collector's side; where
namespaces cannot be made (not root, no iproute2), on loopback, without the
loss. Prints what each run took."""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

import harness

OPTIONS = None
PORT = 17760
RESULTS = []


SERVER, CLIENT = "10.77.0.1", "10.77.0.2"


def lose(network, percent):
    """Drops percent of the datagrams to the collector, and of its answers."""
    rules = f"""table inet vextal {{
      chain incoming {{ type filter hook input priority 0; policy accept;
        udp dport {PORT} numgen random mod 100 < {percent} drop; }}
      chain outgoing {{ type filter hook output priority 0; policy accept;
        udp sport {PORT} numgen random mod 100 < {percent} drop; }}
    }}"""
    subprocess.run(["ip", "netns", "exec", network.server, "nft", "-f", "-"], input=rules, text=True, check=True,
                   capture_output=True, timeout=10)


class NamedLoopback(harness.LoopbackSpace):
    """A namespace of its own whose name collector.test is ::1 and then
    127.0.0.2 (a loopback address that a collector pairs with no other)."""

    NAME = "collector.test"

    def __init__(self):
        super().__init__("vxn", f"::1 {self.NAME}\n127.0.0.2 {self.NAME}\n")


def free_port():
    """A port of loopback that nothing uses now: other tests send to the default one."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Collector:
    def __init__(self, database, address, port, wrap=lambda command: command):
        self.command = wrap([OPTIONS.collector, "--listen", f"{address}:{port}", "--db", database, "--json"])
        self.log = open(database + ".out", "a")
        self.start()

    def start(self):
        self.process = subprocess.Popen(self.command, stdout=self.log, stderr=subprocess.PIPE, text=True)
        line = self.process.stderr.readline()
        if "listening on" not in line:
            self.process.kill()
            raise AssertionError(f"the collector did not start: {line!r}")

    def signal(self, number):
        self.process.send_signal(number)

    def kill(self):
        self.process.kill()
        self.process.wait()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        _, err = self.process.communicate(timeout=30)
        self.log.close()
        return err


def stored(database):
    with sqlite3.connect(database) as db:
        return [row[0] for row in db.execute("SELECT callsign FROM report_lines")]


class Delivery(unittest.TestCase):
    network = None
    why_not = ""

    @classmethod
    def setUpClass(cls):
        cls.network, cls.why_not = harness.make_network("vx", [f"{SERVER}/24"], [f"{CLIENT}/24"])

    @classmethod
    def tearDownClass(cls):
        if cls.network:
            cls.network.close()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vextal-delivery-")
        self.database = os.path.join(self.folder, "reports.sqlite")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def parts(self, count, size=1000):
        """Option files of size reports each, count in all: K0, K1, ..."""
        paths = []
        for first in range(0, count, size):
            path = os.path.join(self.folder, f"part{first}.txt")
            with open(path, "w") as out:
                out.write("".join(f"-r callsign,K{n},note,{'x' * 40}\n" for n in range(first, min(count, first + size))))
            paths.append("@" + path)
        return paths

    def run_tool(self, address, port, parts, wait, wrap, during):
        """The tool through parts with waits between; during(seconds since start) is called while it runs."""
        args = ["-h", address, "-p", str(port), "-T", "0"]
        for n, part in enumerate(parts):
            args += [part] + (["-s", str(wait)] if n + 1 < len(parts) and wait else [])
        start = time.monotonic()
        tool = subprocess.Popen(wrap([OPTIONS.tool, *args]), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        during(tool, start)
        out, err = tool.communicate(timeout=120)
        self.assertEqual((tool.returncode, err), (0, ""))
        return out, time.monotonic() - start

    def check(self, name, out, elapsed, count, port):
        callsigns = stored(self.database)
        closing = re.search(r"VextalUninitialize: returned rc=(-?\d+) and message '([^']*)'", out)
        self.assertIsNotNone(closing, out)
        RESULTS.append((name, count, len(callsigns), len(set(callsigns)), elapsed, closing.group(2)))
        self.assertEqual(sorted(callsigns), sorted(f"K{n}" for n in range(count)), "each report once")
        self.assertEqual(closing.group(1), "0", closing.group(2))
        self.assertRegex(closing.group(2), rf"^{count} confirmed: sent {count} reports in \d+ datagrams to [^:]+:{port}"
                                           rf"(, confirmed by \S+)?$")

    def scenario(self, name, count, fault, in_namespaces, loss=0):
        if in_namespaces and not self.network:
            self.skipTest(self.why_not)
        if in_namespaces:
            address, port, to_server, to_client = SERVER, PORT, self.network.in_server, self.network.in_client
            if loss:
                lose(self.network, loss)
        else:
            address, port, to_server, to_client = "127.0.0.1", free_port(), lambda c: c, lambda c: c
        collector = Collector(self.database, address, port, to_server)
        try:
            out, elapsed = self.run_tool(address, port, self.parts(count), 1, to_client,
                                         lambda tool, start: fault(collector))
        finally:
            collector.stop()
            if in_namespaces and loss:
                subprocess.run(["ip", "netns", "exec", self.network.server, "nft", "flush", "ruleset"], timeout=10)
        self.check(name, out, elapsed, count, port)

    @staticmethod
    def stop_and_continue(collector):
        time.sleep(0.5)
        collector.signal(signal.SIGSTOP)
        time.sleep(2.0)
        collector.signal(signal.SIGCONT)

    @staticmethod
    def kill_and_restart(collector):
        time.sleep(0.5)
        collector.kill()
        time.sleep(1.0)
        collector.start()

    def test_loss_of_a_tenth_of_the_packets_both_ways(self):
        self.scenario("10% loss, namespaces", 3000, lambda collector: None, True, loss=10)

    def test_the_collector_stopped_and_continued(self):
        self.scenario("stopped 2 s, namespaces", 3000, self.stop_and_continue, True)

    def test_the_collector_killed_and_restarted_on_its_database(self):
        self.scenario("killed, restarted, namespaces", 3000, self.kill_and_restart, True)

    def test_no_server_is_not_called_a_delivery(self):
        if not self.network:
            self.skipTest(self.why_not)
        out, elapsed = self.run_tool(SERVER, PORT, self.parts(300), 0, self.network.in_client,
                                     lambda tool, start: None)
        closing = re.search(r"VextalUninitialize: returned rc=(-?\d+) and message '([^']*)'", out).group(2)
        RESULTS.append(("no server, namespaces", 300, 0, 0, elapsed, closing))
        # Each datagram out went to no one; those the closed port refused did not go again.
        self.assertRegex(closing, r"^none confirmed(, \d+ not sent)?: sent \d+ reports in \d+ datagrams to "
                                  r"10\.77\.0\.1:17760; the server sent no acknowledgement")

    def test_every_address_of_a_name_is_tried(self):
        if not self.network:
            self.skipTest(self.why_not)
        named = NamedLoopback()
        try:
            collector = Collector(self.database, "127.0.0.2", PORT, named.inside)  # not on ::1
            try:
                out, elapsed = self.run_tool(NamedLoopback.NAME, PORT, self.parts(1000), 0, named.inside,
                                             lambda tool, start: None)
            finally:
                collector.stop()
        finally:
            named.close()
        self.check("::1 refused, then 127.0.0.2", out, elapsed, 1000, PORT)
        self.assertTrue(out.rstrip().endswith(f", confirmed by 127.0.0.2:{PORT}'"), out)

    def test_the_collector_stopped_and_continued_on_loopback(self):
        self.scenario("stopped 2 s, loopback", 3000, self.stop_and_continue, False)

    def test_the_collector_killed_and_restarted_on_loopback(self):
        self.scenario("killed, restarted, loopback", 3000, self.kill_and_restart, False)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--collector", required=True)
    OPTIONS, rest = parser.parse_known_args()
    OPTIONS.tool, OPTIONS.collector = os.path.abspath(OPTIONS.tool), os.path.abspath(OPTIONS.collector)
    program = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False)
    print(f"\n{'run':<32} {'sent':>6} {'stored':>7} {'distinct':>9} {'seconds':>8}  closing message")
    for name, count, got, distinct, elapsed, message in RESULTS:
        print(f"{name:<32} {count:>6} {got:>7} {distinct:>9} {elapsed:>8.2f}  {message}")
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
