#!/usr/bin/env python3
"""The tool, the real library and the collector together on loopback."""
import os
import shlex
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness

OPTIONS = None  # set from the command line in main()
TRICKY = "a \"quoted\" \\ back\\slash\ttab \x01\x1f caf\u00e9 \U0001F4E1"


def Collector(address, *extra):
    return harness.Collector(OPTIONS.collector, *extra, listen=f"[{address}]:0" if ":" in address else f"{address}:0")


def run_tool(*args, timeout=30):
    env = dict(os.environ)
    if OPTIONS.launcher:
        env.update(harness.WINE_ENV)
    done = subprocess.run([*OPTIONS.launcher, OPTIONS.tool, *args], capture_output=True, timeout=timeout, env=env)
    assert done.returncode == 0, done
    return done.stdout.decode("utf-8", "replace")


class EndToEnd(unittest.TestCase):
    def deliver_over(self, address):
        collector = Collector(address, "--count", "3")
        out = run_tool("-h", address, "-p", str(collector.port), "-l", "callsign,W1AW,locator,FN31",
                       "-r", f"callsign,K1ABC,note,{TRICKY}", "-R", "callsign=K2XYZ mode=FT8",
                       "-T", "0", "-d", "1", "-r", "callsign,DL1X,freq,14074000")
        collector.finish()
        reports = collector.reports()
        shown = f"[{address}]" if ":" in address else address
        self.assertIn("VextalUninitialize: returned rc=0 and message '3 confirmed: sent 3 reports in 1 datagram to "
                      f"{shown}:{collector.port}'", out)
        station = {"callsign": "W1AW", "locator": "FN31"}
        got = [(r["station"], r["callsign"], r["flags"], r["info"]) for r in reports]
        self.assertEqual(got, [
            (station, "K1ABC", 0x81, {"note": TRICKY}),
            (station, "K2XYZ", 0x81, {"mode": "FT8"}),
            (station, "DL1X", 0x41, {"freq": "14074000"}),
        ])
        self.assertTrue(all(r["from"].startswith("[" + address if ":" in address else address) for r in reports))

    def test_reports_arrive_intact_over_ipv4(self):
        self.deliver_over("127.0.0.1")

    def test_reports_arrive_intact_over_ipv6(self):
        self.deliver_over("::1")

    def test_a_name_is_looked_up_in_the_background(self):
        collector = Collector("127.0.0.1", "--count", "2")
        out = run_tool("-h", "localhost", "-p", str(collector.port), "-r", "callsign,K1ABC", "-r", "callsign,K2ABC")
        collector.finish()
        self.assertEqual(collector.printed(), ["K1ABC", "K2ABC"])
        self.assertIn(f"VextalInitialize: returned rc=0 and message 'Reporting to localhost:{collector.port}; looking "
                      "up its address'", out)
        # localhost is both loopbacks, and the collector on one takes the other too: the closing names which confirmed.
        self.assertRegex(out, rf"VextalUninitialize: returned rc=0 and message '2 confirmed: sent 2 reports in 1 "
                              rf"datagram to localhost:{collector.port}, confirmed by (127\.0\.0\.1|\[::1\]):"
                              rf"{collector.port}'")

    def test_a_closed_port_is_reported_and_the_run_ends(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        out = run_tool("-h", "127.0.0.1", "-p", str(port), "-r", "callsign,K1ABC", timeout=10)
        self.assertIn("VextalUninitialize: returned rc=5 and message '0 confirmed, 1 not sent: sent 0 reports in 0 "
                      f"datagrams to 127.0.0.1:{port}; the server reported: Connection refused'", out)

    def test_the_statistics_show_what_was_sent(self):
        collector = Collector("127.0.0.1", "--count", "2")
        out = run_tool("-h", "127.0.0.1", "-p", str(collector.port), "-l", "callsign,W1AW",
                       "-r", "callsign,K1ABC", "-r", "callsign,K1ABC", "-T", "0", "-r", "callsign,K2ABC", "-S")
        summary = collector.finish()
        self.assertEqual(collector.printed(), ["K1ABC", "K2ABC"])
        self.assertIn(f"Host=127.0.0.1:{collector.port}, conn=1, Sent=0, buffered=2, discarded=1, last=-1, "
                      "next=30, cs=W1AW\n" "Sent=0/0, total=1/1\n", out.replace("\r\n", "\n"))
        self.assertIn("reports 2, datagrams 1, senders 1, malformed 0", summary)

    def test_ctrl_c_during_a_wait_delivers_what_waits(self):
        if OPTIONS.launcher:
            self.skipTest("a signal to wine is not the console's Ctrl-C")
        collector = Collector("127.0.0.1", "--count", "1")
        run = subprocess.Popen([OPTIONS.tool, "-h", "127.0.0.1", "-p", str(collector.port), "-r", "callsign,LOST1",
                                "-s", "60", "-t"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(0.5)
        run.send_signal(signal.SIGINT)
        out, err = run.communicate(timeout=10)
        self.assertEqual((run.returncode, err), (-signal.SIGINT, b""))
        self.assertIn(b"Stop requested; the remaining options were not run\n"
                      b"VextalUninitialize: returned rc=0 and message '1 confirmed: sent 1 report in 1 datagram", out)
        collector.finish()
        self.assertEqual(collector.printed(), ["LOST1"])

    def test_ctrl_c_in_a_shell_loop_ends_the_loop_and_delivers_what_waits(self):
        if OPTIONS.launcher:
            self.skipTest("a signal to wine is not the console's Ctrl-C")
        collector = Collector("127.0.0.1")
        # bash, as a terminal's Ctrl-C finds it: the loop and the tool in one
        # process group, bash going on after a child that ended by itself.
        loop = ("for call in FIRST SECOND; do"
                f" {shlex.quote(OPTIONS.tool)} -h 127.0.0.1 -p {collector.port} -r callsign,$call -S -s 60;"
                " done; echo after the loop")
        run = subprocess.Popen(["bash", "-c", loop], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
        for _ in range(6):  # the result lines, then the statistics: the wait has begun
            if run.stdout.readline().startswith(b"Sent=0/0, total=0/1"):
                break
        else:
            self.fail("the first run printed no statistics")
        os.killpg(run.pid, signal.SIGINT)
        try:
            out, err = run.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)
            out, err = run.communicate()
            self.fail(f"the loop went on after Ctrl-C: {out!r}")
        self.assertEqual(run.returncode, -signal.SIGINT, (out, err))
        self.assertNotIn(b"after the loop", out)
        self.assertIn(b"message '1 confirmed: sent 1 report in 1 datagram to 127.0.0.1", out)
        collector.stop(settle=0.2)
        self.assertEqual(collector.printed(), ["FIRST"])

    def test_a_second_ctrl_c_ends_the_closing_at_once(self):
        if OPTIONS.launcher:
            self.skipTest("a signal to wine is not the console's Ctrl-C")
        collector = Collector("127.0.0.1")
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as part:
            part.write("".join(f"-r callsign,K{n},note,{'x' * 60}\n" for n in range(100)))
            part.flush()
            # The tickle after the first reports reads the collector's acknowledgements.
            run = subprocess.Popen([OPTIONS.tool, "-h", "127.0.0.1", "-p", str(collector.port), "@" + part.name,
                                    "-s", "1", "-t", "-r", "callsign,LAST", "-s", "60"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(1.5)
            collector.send_signal(signal.SIGSTOP)  # what is left will never be confirmed
            run.send_signal(signal.SIGINT)  # the walk ends; the closing waits for confirmation
            time.sleep(0.5)
            self.assertIsNone(run.poll(), "the closing waits")
            run.send_signal(signal.SIGINT)
            start = time.monotonic()
            run.communicate(timeout=10)
            ended = time.monotonic() - start
        collector.send_signal(signal.SIGCONT)
        collector.stop()
        self.assertEqual(run.returncode, -signal.SIGINT)
        self.assertLess(ended, 1.0)

    def test_the_collector_survives_malformed_datagrams_and_ends_on_ctrl_c(self):
        collector = Collector("127.0.0.1")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            for datagram in (b"", b"{", b"\xff" * 2000, b'{"v":1,"station":{},"reports":[]}'):
                sender.sendto(datagram, ("127.0.0.1", collector.port))
        out = run_tool("-h", "127.0.0.1", "-p", str(collector.port), "-r", "callsign,K1ABC")
        self.assertIn("1 confirmed: sent 1 report in 1 datagram", out)
        summary = collector.stop()
        self.assertEqual(collector.printed(), ["K1ABC"])
        self.assertEqual(summary.count("malformed datagram"), 4, summary)
        self.assertIn("malformed datagram of 2000 bytes from 127.0.0.1:", summary)
        self.assertIn("reports 1, datagrams 1, senders 1, malformed 4", summary)


def options(parser):
    parser.add_argument("--launcher", default="", type=shlex.split, help="what runs the tool: wine")


if __name__ == "__main__":
    OPTIONS, run_cases = harness.run_tests(__doc__, "tool", "collector", options=options)
    run_cases()
