#!/usr/bin/env python3
"""Confirmed delivery under faults: a share of the packets lost, the
collector stopped and continued, the collector killed and started again on
its database. With an acknowledging collector every report of the run must
be in the database exactly once, and the tool's closing message must say
so. The runs go between two network namespaces of the test's own, joined by
a veth pair, with nftables dropping packets on the collector's side; where
namespaces cannot be made (not root, no iproute2), on loopback, without the
loss. Prints what each run took."""
import os
import shutil
import signal
import socket
import subprocess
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

    def collector(self, address, port, netns=None):
        """A collector on the database, killed at the test's end if it still runs then."""
        started = harness.Collector(OPTIONS.collector, listen=f"{address}:{port}", database=self.database,
                                    folder=self.folder, netns=netns)
        self.addCleanup(started.kill)
        return started

    def tool(self, address, port, count, wait, netns=None):
        """The tool through option files of 1,000 reports each, count in all (K0, K1, ...), with waits between."""
        started = harness.Tool.sending(OPTIONS.tool, self.folder, address, port, count=count, size=1000, wait=wait,
                                       netns=netns)
        self.addCleanup(started.kill)
        return started

    def check(self, name, tool, port):
        """Every report of the tool, which ended, stored once, and its closing saying each is confirmed."""
        closing = tool.closing
        callsigns = harness.callsigns(OPTIONS.collector, self.database)
        RESULTS.append((name, tool.count, len(callsigns), len(set(callsigns)), tool.elapsed, closing))
        self.assertEqual(sorted(callsigns), sorted(tool.expected()), "each report once")
        self.assertEqual(tool.rc, 0, closing)
        self.assertRegex(closing, rf"^{tool.count} confirmed: sent {tool.count} reports in \d+ datagrams to [^:]+:{port}"
                                  rf"(, confirmed by \S+)?$")

    def scenario(self, name, count, fault, in_namespaces, loss=0):
        if in_namespaces and not self.network:
            self.skipTest(self.why_not)
        if in_namespaces:
            address, port, server, client = SERVER, PORT, self.network.server, self.network.client
            if loss:
                lose(self.network, loss)
        else:
            address, port, server, client = "127.0.0.1", free_port(), None, None
        collector = self.collector(address, port, server)
        try:
            tool = self.tool(address, port, count, 1, client)
            fault(collector)
            tool.finish(rc=None)
        finally:
            collector.stop()
            if in_namespaces and loss:
                subprocess.run(["ip", "netns", "exec", self.network.server, "nft", "flush", "ruleset"], timeout=10)
        self.check(name, tool, port)

    @staticmethod
    def stop_and_continue(collector):
        time.sleep(0.5)
        collector.send_signal(signal.SIGSTOP)
        time.sleep(2.0)
        collector.send_signal(signal.SIGCONT)

    @staticmethod
    def kill_and_restart(collector):
        time.sleep(0.5)
        collector.kill()
        time.sleep(1.0)
        collector.start()  # on its port and database

    def test_loss_of_a_tenth_of_the_packets_both_ways(self):
        self.scenario("10% loss, namespaces", 3000, lambda collector: None, True, loss=10)

    def test_the_collector_stopped_and_continued(self):
        self.scenario("stopped 2 s, namespaces", 3000, self.stop_and_continue, True)

    def test_the_collector_killed_and_restarted_on_its_database(self):
        self.scenario("killed, restarted, namespaces", 3000, self.kill_and_restart, True)

    def test_no_server_is_not_called_a_delivery(self):
        if not self.network:
            self.skipTest(self.why_not)
        tool = self.tool(SERVER, PORT, 300, 0, self.network.client)
        closing = tool.finish(rc=None)
        RESULTS.append(("no server, namespaces", 300, 0, 0, tool.elapsed, closing))
        # Each datagram out went to no one; those the closed port refused did not go again.
        self.assertRegex(closing, r"^none confirmed(, \d+ not sent)?: sent \d+ reports in \d+ datagrams to "
                                  r"10\.77\.0\.1:17760; the server sent no acknowledgement")

    def test_every_address_of_a_name_is_tried(self):
        if not self.network:
            self.skipTest(self.why_not)
        named = NamedLoopback()
        self.addCleanup(named.close)
        collector = self.collector("127.0.0.2", PORT, named.space)  # not on ::1
        try:
            tool = self.tool(NamedLoopback.NAME, PORT, 1000, 0, named.space)
            tool.finish(rc=None)
        finally:
            collector.stop()
        self.check("::1 refused, then 127.0.0.2", tool, PORT)
        self.assertTrue(tool.out.rstrip().endswith(f", confirmed by 127.0.0.2:{PORT}'"), tool.out)

    def test_the_collector_stopped_and_continued_on_loopback(self):
        self.scenario("stopped 2 s, loopback", 3000, self.stop_and_continue, False)

    def test_the_collector_killed_and_restarted_on_loopback(self):
        self.scenario("killed, restarted, loopback", 3000, self.kill_and_restart, False)


def print_results():
    print(f"\n{'run':<32} {'sent':>6} {'stored':>7} {'distinct':>9} {'seconds':>8}  closing message")
    for name, count, got, distinct, elapsed, message in RESULTS:
        print(f"{name:<32} {count:>6} {got:>7} {distinct:>9} {elapsed:>8.2f}  {message}")


if __name__ == "__main__":
    OPTIONS, run_cases = harness.run_tests(__doc__, "tool", "collector", after=print_results)
    run_cases()
