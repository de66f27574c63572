#!/usr/bin/env python3
"""What a sender is told is confirmed is stored: the tool, the library and
the collector with --db when storing fails (a full tmpfs, a full ext4 image),
when another process holds the database (from before the tool's first
datagram too, and with the collector killed meanwhile and started again) or
a second collector writes into it, against forged datagrams that carry the
tool's session or its numbers still to come, against a report dated ahead
of its time, on a host of several addresses with the collector on its
default socket, and with another user's program on localhost's other
address.

Beside the tool, a prober of the test's own speaks the protocol and looks
up the reports of every datagram acknowledged to it as the acknowledgement
comes: they must be stored by then. The collector must never end by itself,
and once storing is possible again every report must be stored once and the
tool's closing say all are confirmed. The disks and namespaces need root;
the other runs go on loopback. Prints what each run took."""
import argparse
import contextlib
import json
import os
import random
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from relay import Relay

OPTIONS = None
RESULTS = []


def reading(database):
    """A connection that only reads, closed when done with, so that no file
    of the database stays open."""
    return contextlib.closing(sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=10))


def stored(database, prefix=""):
    """The callsigns stored that start with prefix, one for each report."""
    return harness.callsigns(OPTIONS.collector, database, prefix)


def wait_for_rows(database, prefix, rows, seconds=20):
    harness.wait_for_stored(OPTIONS.collector, database, prefix, rows, seconds)


class Prober:
    """A sender of the test's own on the protocol: a datagram of ten reports
    (P<seq>x<n>) every 20 ms until stopped, each sent again every 300 ms
    until acknowledged. The reports of each datagram acknowledged are looked
    up as the acknowledgement comes; those not stored yet are kept in
    unstored, the worst fault there is. It looks in the rows themselves,
    through the view report_lines that operators read, on a connection kept
    open: a query started for each acknowledgement would look milliseconds
    late, and pass an acknowledgement sent that much ahead of its commit."""

    def __init__(self, port, database, prefix="P"):
        self.database, self.prefix = database, prefix
        self.session = f"{random.getrandbits(64):016x}"
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.connect(("127.0.0.1", port))
        self.socket.settimeout(0.01)
        self.sent = {}  # sequence: when it went last, until acknowledged
        self.bytes = {}  # sequence: the datagram, until acknowledged
        self.acknowledged, self.unstored = set(), []
        self.sending, self.running = True, True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def callsigns(self, sequence):
        return [f"{self.prefix}{sequence}x{n}" for n in range(10)]

    def send(self, sequence):
        # Sent again, a datagram keeps its bytes: other bytes under its
        # number would be a datagram of their own.
        if sequence not in self.bytes:
            reports = [{"callsign": c, "flags": 1, "time": int(time.time())} for c in self.callsigns(sequence)]
            self.bytes[sequence] = json.dumps({"v": 2, "session": self.session, "seq": sequence,
                                               "station": {"callsign": "PROBE"}, "reports": reports}).encode()
        try:
            self.socket.send(self.bytes[sequence])
        except ConnectionRefusedError:
            pass  # no collector there: it goes again, as a lost one does
        self.sent[sequence] = time.monotonic()

    def run(self):
        next_new, last_new, deadline = 1, 0, None
        with reading(self.database) as db:
            while self.running and (self.sent or self.sending):
                now = time.monotonic()
                if self.sending and now - last_new >= 0.02:
                    self.send(next_new)
                    next_new, last_new = next_new + 1, now
                for sequence, when in list(self.sent.items()):
                    if now - when >= 0.3:
                        self.send(sequence)
                try:
                    answer = json.loads(self.socket.recv(2048))
                except (socket.timeout, ConnectionRefusedError):
                    answer = {"acks": []}
                for sequence in answer["acks"]:
                    if self.sent.pop(sequence, None) is not None:
                        self.bytes.pop(sequence, None)
                        self.check(db, sequence)
                if not self.sending:
                    deadline = deadline or now + 20
                    if now > deadline:
                        break

    def check(self, db, sequence):
        callsigns = self.callsigns(sequence)
        found = db.execute(f"SELECT count(*) FROM report_lines WHERE callsign IN ({','.join('?' * len(callsigns))})",
                           callsigns).fetchone()[0]
        if found != len(callsigns):
            self.unstored.append(sequence)
        self.acknowledged.add(sequence)

    def finish(self):
        """Sends nothing new, and waits for every datagram sent to be acknowledged: the count of reports."""
        self.sending = False
        self.thread.join()
        return 10 * len(self.acknowledged)

    def close(self):
        self.running = False
        self.thread.join()
        self.socket.close()


class Case(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vextal-confirmed-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def prober(self, port, database):
        started = Prober(port, database)
        self.addCleanup(started.close)
        return started

    def collector(self, database, **options):
        """A collector printing text lines, killed at the test's end if it still runs then."""
        started = harness.Collector(OPTIONS.collector, database=database, json=False, folder=self.folder, **options)
        self.addCleanup(started.kill)
        return started

    def tool(self, address, port, **options):
        """The tool sending option files of reports (harness.Tool.sending) to address:port."""
        started = harness.Tool.sending(OPTIONS.tool, self.folder, address, port, **options)
        self.addCleanup(started.kill)
        return started

    def relay(self, port, inject=None):
        """A relay between the tool and the collector, which sees the tool's
        datagrams as anyone on the path can: the collector knows the tool by
        the relay's address."""
        started = Relay(("127.0.0.1", port), inject=inject).start()
        self.addCleanup(started.stop)
        return started

    def check_tool(self, name, tool, database, closing=None):
        """No more confirmed than stored in database; every report of the
        tool stored once, and its closing says each is confirmed."""
        closing = closing or tool.finish()
        rows = stored(database, tool.prefix)
        RESULTS.append((name, tool.count, len(rows), tool.elapsed, closing))
        self.assertLessEqual(harness.confirmed_count(closing), len(rows), "confirmed more than is stored")
        self.assertEqual(sorted(rows), sorted(tool.expected()), "each report stored, and once")
        self.assertRegex(closing, rf"^{tool.count} confirmed: ")

    def check_outage_told(self, notices, start, stored):
        """The outage told once as it started and once as it ended, and every report counted as stored."""
        self.assertEqual(notices.count("vextal-collector: " + start), 1, notices)
        self.assertEqual(notices.count("vextal-collector: the database stores reports again, after "), 1, notices)
        self.assertRegex(notices.splitlines()[-1], rf", stored {stored}, duplicates 0$")

    def check_prober(self, prober):
        """Nothing acknowledged before it was stored; in the end everything acknowledged, and stored once."""
        reports = prober.finish()
        self.assertEqual(prober.unstored, [], "acknowledged, and not stored")
        self.assertEqual(prober.sent, {}, "sent and never acknowledged")
        rows = stored(prober.database, prober.prefix)
        self.assertEqual(sorted(rows), sorted(c for s in prober.acknowledged for c in prober.callsigns(s)))
        return reports


class FullDisk(Case):
    """The database on a small file system, filled up once the first
    reports are stored and freed again three seconds later. Each test runs
    again in a process of a mount namespace of its own, where the file
    system is mounted, so that nothing of it is seen outside nor outlives it."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("not root, or no unshare")
        self.mount = os.path.join(self.folder, "disk")
        os.mkdir(self.mount)

    def tearDown(self):
        if OPTIONS.outer_mount_namespace:
            subprocess.run(["umount", self.mount], capture_output=True, timeout=30)
        super().tearDown()

    def run_inside(self):
        """Runs this test in a mount namespace of its own; what it printed comes out here."""
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, __file__,
                               "--tool", OPTIONS.tool, "--collector", OPTIONS.collector, "--outer-mount-namespace",
                               os.readlink("/proc/self/ns/mnt"), f"FullDisk.{self._testMethodName}"],
                              capture_output=True, text=True, timeout=120)
        RESULTS.extend(json.loads(line[len("result "):]) for line in done.stdout.splitlines()
                       if line.startswith("result "))
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        skipped = re.search(r" \.\.\. skipped '(.*)'$", done.stderr, re.MULTILINE)
        if skipped:
            self.skipTest(skipped.group(1))

    def fill(self, path):
        # Unbuffered: a write cut short by the full disk leaves nothing for
        # the close to write again, and fail on.
        with open(path, "wb", buffering=0) as filler:
            block = b"\0" * 65536
            try:
                while True:
                    filler.write(block)
            except OSError:
                pass

    def run_full(self, name, mount_command):
        if not OPTIONS.outer_mount_namespace:
            return self.run_inside()
        self.assertNotEqual(os.readlink("/proc/self/ns/mnt"), OPTIONS.outer_mount_namespace, "a namespace of its own")
        mounted = subprocess.run(mount_command, capture_output=True, text=True, timeout=60)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount here: {mounted.stderr.strip()}")
        database, filler = os.path.join(self.mount, "reports.sqlite"), os.path.join(self.mount, "filler")
        collector = self.collector(database)
        try:
            prober = self.prober(collector.port, database)
            tool = self.tool("127.0.0.1", collector.port, count=2500)
            wait_for_rows(database, "K", 500)
            self.fill(filler)
            time.sleep(3)
            os.remove(filler)
            self.check_tool(name, tool, database)
            probed = self.check_prober(prober)
        finally:
            notices = collector.stop()
        self.check_outage_told(notices, "cannot store reports: ", 2500 + probed)

    def test_a_tmpfs_filled_up_and_freed(self):
        self.run_full("full tmpfs, then freed", ["mount", "-t", "tmpfs", "-o", "size=8m", "vextal-full", self.mount])

    def test_an_ext4_image_filled_up_and_freed(self):
        if not shutil.which("mkfs.ext4"):
            self.skipTest("no mkfs.ext4")
        image = os.path.join(self.folder, "disk.img")
        if OPTIONS.outer_mount_namespace:
            with open(image, "wb") as out:
                out.truncate(16 * 1024 * 1024)
            subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", image], check=True, capture_output=True, timeout=60)
        self.run_full("full ext4 image, then freed", ["mount", "-o", "loop", image, self.mount])


def forged(session, sequence, callsign, version=2, station=None):
    return json.dumps({"v": version, "session": session, "seq": sequence, "station": station or {"callsign": "W1AW"},
                       "reports": [{"callsign": callsign, "flags": 1, "time": int(time.time())}]}).encode()


class Forged(Case):
    def test_a_forged_datagram_with_the_tools_session_costs_the_tool_nothing(self):
        database = os.path.join(self.folder, "reports.sqlite")
        collector = self.collector(database)
        sessions = []  # of the tool's datagrams, as the relay sees them
        relay = self.relay(collector.port, lambda datagram: sessions.append(json.loads(datagram)["session"]) or ())
        try:
            tool = self.tool("127.0.0.1", relay.port, count=2000, size=1000, wait=3)
            # During the wait between the two files: from another port,
            # another session, whatever its number; from the tool's own
            # address, as one who forges addresses can, a number far past
            # what the session showed, which is refused.
            wait_for_rows(database, "K", 990)
            relay.far.sendto(forged(sessions[0], 2**64 - 1, "FORGED2"), relay.to)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
                other.sendto(forged(sessions[0], 2**64 - 1, "FORGED1"), relay.to)
            # Loopback queues them in order: once the second is stored, the
            # first was read, even when a slow machine let the tool end first.
            wait_for_rows(database, "FORGED", 1)
            self.check_tool("forged datagrams in a 3 s wait", tool, database)
        finally:
            notices = collector.stop()
        self.assertEqual(stored(database, "FORGED"), ["FORGED1"], "the other port's is a session of its own")
        self.assertIn("sequence number 18446744073709551615 is more than 1024 beyond its session's", notices)
        self.assertRegex(notices.splitlines()[-1], r", malformed 1, .*, stored 2001, duplicates 0$")

    # The datagram numbers of the database are each sender's own: a forged
    # datagram stored under the genuine one's number from another address
    # leaves that number free for the genuine one.
    def test_a_forged_datagram_of_a_number_still_to_come_costs_the_sender_nothing(self):
        database = os.path.join(self.folder, "reports.sqlite")
        collector = self.collector(database)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as forger, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            forger.sendto(forged("00000000000000ab", 1, "FORGED"), ("127.0.0.1", collector.port))
            wait_for_rows(database, "FORGED", 1)
            sender.settimeout(5)
            sender.sendto(forged("00000000000000ab", 1, "GENUINE"), ("127.0.0.1", collector.port))
            self.assertEqual(json.loads(sender.recv(2048))["acks"], [1])
        collector.stop()
        self.assertEqual(stored(database, "GENUINE"), ["GENUINE"], "acknowledged, and so stored")

    def test_forged_datagrams_under_the_numbers_to_come_take_no_real_ones_place(self):
        database = os.path.join(self.folder, "reports.sqlite")
        collector = self.collector(database)
        forgeries = []

        def forge(datagram):
            """Once the first datagram is seen: 30 of one report each under
            the numbers that follow it, before any real one."""
            head = json.loads(datagram)
            if forgeries or head.get("seq") != 1:
                return ()
            forgeries.extend(forged(head["session"], 1 + n, f"FORGED{n}", head["v"], head["station"])
                             for n in range(1, 31))
            return forgeries

        relay = self.relay(collector.port, forge)
        try:
            tool = self.tool("127.0.0.1", relay.port, count=300, size=300, wait=0)
            closing = tool.finish()
            # The collector's acknowledgement of a forged number names the
            # real datagram under it too, which may then still be on its way
            # to the collector as the tool ends: it is given a moment.
            harness.settle(OPTIONS.collector, database, "K", harness.confirmed_count(closing), 5)
        finally:
            collector.stop()
        self.assertEqual(relay.stop()["injected"], 30)
        self.check_tool(f"30 forged next numbers, {len(stored(database, 'FORGED'))} kept", tool, database, closing)

    def test_a_report_dated_ahead_silences_no_real_one(self):
        database = os.path.join(self.folder, "reports.sqlite")
        collector = self.collector(database)
        ahead = [{"callsign": callsign, "flags": 1, "time": int(time.time()) + 150,
                  "info": {"locator": "RR99xx", "note": "forged"}} for callsign in ("K1ABC", "K2ABC")]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
            for reports in (ahead, [{"callsign": "MARKER", "flags": 1, "time": int(time.time())}]):
                other.sendto(json.dumps({"v": 1, "station": {"callsign": "W1AW"}, "reports": reports}).encode(),
                             ("127.0.0.1", collector.port))
        # Loopback keeps their order: once the marker is stored, the one
        # dated ahead was taken, or refused.
        wait_for_rows(database, "MARKER", 1)
        reports = [arg for n in (1, 2, 3) for arg in ("-r", f"callsign,K{n}ABC,locator,FN42")]
        tool = harness.Tool(OPTIONS.tool, "-h", "127.0.0.1", "-p", str(collector.port), "-T", "0", "-l",
                            "callsign,W1AW", *reports)
        try:
            closing = tool.finish(timeout=60, rc=None)
        finally:
            collector.stop()
        real = sorted(report["callsign"] for report in harness.stored(OPTIONS.collector, database)
                      if report["station"].get("callsign") == "W1AW" and report["callsign"].endswith("ABC")
                      and report["info"].get("note") != "forged")
        RESULTS.append(("a report dated 150 s ahead first", 3, len(real), tool.elapsed, closing))
        self.assertLessEqual(harness.confirmed_count(closing), len(real), "confirmed more than is stored")
        self.assertEqual(real, ["K1ABC", "K2ABC", "K3ABC"], "each real report stored, once")
        self.assertRegex(closing, r"^3 confirmed: ")


# Another user's program on the port, which acknowledges whatever comes in
# the form of the datagram's version, as if it had stored it.
SQUATTER = """
import json, signal, socket, sys
squat = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
squat.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
for option in (socket.SO_REUSEADDR, socket.SO_REUSEPORT):
    squat.setsockopt(socket.SOL_SOCKET, option, 1)
try:
    squat.bind(("::1", int(sys.argv[1])))
except OSError as refused:
    print("refused:", refused, flush=True)
    sys.exit(0)
print("bound", flush=True)
answered = 0
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
try:
    while True:
        datagram, sender = squat.recvfrom(65536)
        head = json.loads(datagram)
        squat.sendto(json.dumps({"v": head["v"], "session": head["session"], "acks": [head["seq"]]}).encode(), sender)
        answered += 1
finally:
    print("answered", answered, flush=True)
"""


class Addresses(Case):
    """The collector on its default socket (every address, IPv4 and IPv6)
    answers from the address a datagram came to, so that the library's
    connected socket takes the answer."""

    def deliver(self, name, listen, target, collector_netns=None, tool_netns=None):
        database = os.path.join(self.folder, f"{len(RESULTS)}.sqlite")
        collector = self.collector(database, listen=listen, netns=collector_netns)
        try:
            self.check_tool(name, self.tool(target, collector.port, count=30, netns=tool_netns), database)
        finally:
            collector.stop()

    def test_a_second_loopback_address_on_every_kind_of_socket(self):
        for listen, target in ((":0", "127.0.0.2"), (":0", "127.0.0.1"), (":0", "::1"), ("0.0.0.0:0", "127.0.0.2"),
                               ("[::]:0", "127.0.0.2")):
            with self.subTest(listen=listen, target=target):
                self.deliver(f"{target} to {listen}", listen, target)

    def test_a_second_address_of_a_host_of_its_own(self):
        network, why_not = harness.make_network("vxa", ["10.89.0.1/24", "10.89.0.3/24", "fd89::1/64", "fd89::3/64"],
                                                ["10.89.0.2/24", "fd89::2/64"])
        if not network:
            self.skipTest(why_not)
        try:
            for target in ("10.89.0.3", "fd89::3", "10.89.0.1"):
                with self.subTest(target=target):
                    self.deliver(f"{target} to :17760, namespaces", ":17760", target, network.server, network.client)
        finally:
            network.close()

    def test_localhost_with_another_users_program_on_its_other_address(self):
        space, why_not = harness.make_loopback_space("vxl", "::1 localhost\n127.0.0.1 localhost\n")
        if not space:
            self.skipTest(why_not)
        self.addCleanup(space.close)
        nobody = harness.as_nobody()
        if nobody is None:
            self.skipTest("no setpriv to leave root")
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable  # one nobody can run
        port = 17760  # the namespace's own
        database = os.path.join(self.folder, "reports.sqlite")
        collector = self.collector(database, listen=f"127.0.0.1:{port}", netns=space.space)
        squatter = subprocess.Popen(["ip", "netns", "exec", space.space, *nobody, python, "-c", SQUATTER, str(port)],
                                    stdout=subprocess.PIPE, text=True)
        self.addCleanup(squatter.kill)
        bound = squatter.stdout.readline().strip() == "bound"  # else "refused: why"
        try:
            tool = self.tool("localhost", port, count=1000, size=1000, netns=space.space)
            closing = tool.finish()
        finally:
            squatter.terminate()
            answered = squatter.communicate(timeout=10)[0].split()[-1] if bound else "none"
            collector.stop()
        self.check_tool(f"localhost, [::1] {'taken' if bound else 'refused'}, {answered} acked", tool, database,
                        closing)
        self.assertRegex(closing, rf" to localhost:{port}, confirmed by (127\.0\.0\.1|\[::1\]):{port}\b",
                         "the closing names who confirmed")


# Another process's write transaction, held 8 seconds.
HOLD_8_SECONDS = """
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=10)
db.execute("BEGIN IMMEDIATE")
print("holding", flush=True)
time.sleep(8)
db.execute("COMMIT")
"""


class Busy(Case):
    def hold(self, database):
        """Another process's write transaction on the database, from now for 8 s."""
        holder = subprocess.Popen([sys.executable, "-c", HOLD_8_SECONDS, database], stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "holding")
        return holder

    def test_a_write_transaction_held_8_s_by_another_process(self):
        database = os.path.join(self.folder, "reports.sqlite")
        collector = self.collector(database)
        try:
            prober = self.prober(collector.port, database)
            tool = self.tool("127.0.0.1", collector.port, wait=2)
            wait_for_rows(database, "K", 490)
            holder = self.hold(database)
            self.check_tool("8 s write transaction of another", tool, database)
            probed = self.check_prober(prober)
            self.assertEqual(holder.wait(timeout=30), 0)
        finally:
            notices = collector.stop()
        self.check_outage_told(notices, "cannot store reports, the database is busy: ", 3000 + probed)

    # Nothing can be committed as the tool starts: the collector answers all
    # the same, is taken for no plain listener, and what the tool confirms
    # is stored; killed before the lock ends and started again on its
    # database, it took nothing, and what it held comes again.
    def test_a_write_transaction_held_8_s_from_before_the_first_datagram(self):
        for name, killed in (("locked 8 s from the start", False), ("locked 8 s, killed, restarted", True)):
            with self.subTest(name):
                database = os.path.join(self.folder, f"from-the-start-{killed}.sqlite")
                collector = self.collector(database, name=f"from-the-start-{killed}")
                holder = self.hold(database)
                tool = self.tool("127.0.0.1", collector.port, size=1000, wait=1)
                if killed:
                    time.sleep(4.5)
                    collector.kill()
                    time.sleep(0.5)
                    collector.start()  # on its port and database
                try:
                    self.check_tool(name, tool, database)
                finally:
                    collector.stop()
                self.assertEqual(holder.wait(timeout=30), 0)

    def test_two_collectors_on_one_database(self):
        database = os.path.join(self.folder, "reports.sqlite")
        first = self.collector(database, name="first")
        time.sleep(0.5)
        second = self.collector(database, name="second")
        try:
            tools = [(f"two collectors, to the {name}",
                      self.tool("127.0.0.1", collector.port, prefix=prefix, size=1000))
                     for name, prefix, collector in (("first", "A", first), ("second", "B", second))]
            for name, tool in tools:
                self.check_tool(name, tool, database)
        finally:
            notices = [first.stop(), second.stop()]
        for said in notices:
            self.assertRegex(said.splitlines()[-1], r", stored 3000, duplicates 0$")


def print_results():
    if OPTIONS.outer_mount_namespace:  # for the runner that started this one
        for result in RESULTS:
            print("result " + json.dumps(result))
        return
    print(f"\n{'run':<36} {'sent':>6} {'stored':>7} {'seconds':>8}  closing message")
    for name, count, got, elapsed, message in RESULTS:
        print(f"{name:<36} {count:>6} {got:>7} {elapsed:>8.2f}  {message}")


def options(parser):
    # Given when this runs a test in a mount namespace of its own: the one it came from.
    parser.add_argument("--outer-mount-namespace", help=argparse.SUPPRESS)


if __name__ == "__main__":
    OPTIONS, run_cases = harness.run_tests(__doc__, "tool", "collector", options=options, after=print_results)
    run_cases()
