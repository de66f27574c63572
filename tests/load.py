#!/usr/bin/env python3
"""100,000 reports through the tool, the library and the collector on
loopback in one run: the collector must count exactly what the library says
it sent, with no report twice, and the library confirm them all. Run as
root, the collector runs as a user without privileges (setpriv), so that its
socket gets no more than the system's usual receive buffer and only flow
control keeps the burst from overrunning it. Prints the figures."""
import os
import re
import unittest

import harness

OPTIONS = None


class Load(unittest.TestCase):
    def test_every_report_counted_once_and_confirmed(self):
        folder = harness.own_folder("vextal-load-")
        # Into a file, which never makes the collector wait as a full pipe would.
        collector = harness.Collector(OPTIONS.collector, "--count", str(OPTIONS.reports), folder=folder,
                                      prefix=harness.as_nobody() or [])
        self.addCleanup(collector.kill)
        path = os.path.join(folder, "reports.txt")
        with open(path, "w") as out:
            out.write("-l callsign,W1AW,locator,FN31\n")
            for n in range(OPTIONS.reports):
                test = "-T 1" if n % 10 == 0 else "-T 0"  # a tenth are test reports
                out.write(f"{test} -r callsign,K{n},locator,FN42,frequency,{14070000 + n % 3000}\n")
            out.write("-S\n")
        tool = harness.Tool(OPTIONS.tool, "-h", "127.0.0.1", "-p", str(collector.port), "@" + path)
        try:
            tool.finish(timeout=600, rc=None)
        finally:
            try:  # it ends by itself once every report is in
                summary = collector.finish(timeout=120)
            except AssertionError as failure:
                summary = str(failure)
        elapsed = tool.elapsed
        callsigns = collector.printed()

        sent = re.search(r"sent (\d+) reports in (\d+) datagrams", tool.out)
        confirmation = re.search(r"message '(\d+) confirmed", tool.out)
        statistics = re.search(r"Sent=(\d+)/(\d+), total=(\d+)/(\d+)", tool.out)
        self.assertTrue(sent and statistics, f"the tool failed: {tool.out[-2000:]}")
        reports, datagrams = int(sent.group(1)), int(sent.group(2))
        sent_a, sent_b, total_a, total_b = map(int, statistics.groups())
        print(f"tool: {OPTIONS.reports} reports in {elapsed:.2f} s ({OPTIONS.reports / elapsed:,.0f} a second)")
        print(f"library: accepted {total_a} live + {total_b} test; sent {reports} reports in {datagrams} datagrams "
              f"({reports / datagrams:.1f} a datagram); {sent_a + sent_b} of them before VextalUninitialize")
        confirmed = int(confirmation.group(1)) if confirmation else 0
        who = "as nobody" if harness.as_nobody() else "as this user"
        print(f"collector ({who}): {len(callsigns)} reports, {len(set(callsigns))} distinct; "
              f"{summary.strip().splitlines()[-1]}")
        print(f"library: {confirmed} confirmed")
        self.assertEqual(confirmed, OPTIONS.reports, "the library confirmed")
        self.assertEqual(total_a + total_b, OPTIONS.reports, "the library accepted")
        self.assertEqual(len(callsigns), reports, "the collector counted what the library sent")
        self.assertEqual(len(set(callsigns)), len(callsigns), "some report arrived twice")
        self.assertEqual(set(callsigns), {f"K{n}" for n in range(OPTIONS.reports)},
                         "the reports that arrived are the ones sent")


def options(parser):
    parser.add_argument("--reports", type=int, default=100_000)


if __name__ == "__main__":
    OPTIONS, run_cases = harness.run_tests(__doc__, "tool", "collector", options=options)
    run_cases()
