#!/usr/bin/env python3
"""100,000 reports through the tool, the library and the collector on
loopback in one run: the collector must count exactly what the library says
it sent, with no report twice, and the library confirm them all. Run as
root, the collector runs as a user without privileges (setpriv), so that its
socket gets no more than the system's usual receive buffer and only flow
control keeps the burst from overrunning it. Prints the figures."""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import harness



REPORTS = 100_000


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--collector", required=True)
    parser.add_argument("--reports", type=int, default=REPORTS)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        # Into a file, which never makes the collector wait as a full pipe would.
        received_path = os.path.join(folder, "received")
        received_file = open(received_path, "w")
        collector = harness.Collector(options.collector, "--count", str(options.reports), stdout=received_file,
                                      prefix=harness.as_nobody() or [])
        path = os.path.join(folder, "reports.txt")
        with open(path, "w") as out:
            out.write("-l callsign,W1AW,locator,FN31\n")
            for n in range(options.reports):
                test = "-T 1" if n % 10 == 0 else "-T 0"  # a tenth are test reports
                out.write(f"{test} -r callsign,K{n},locator,FN42,frequency,{14070000 + n % 3000}\n")
            out.write("-S\n")
        start = time.perf_counter()
        run = subprocess.run([options.tool, "-h", "127.0.0.1", "-p", str(collector.port), "@" + path],
                             capture_output=True, text=True, timeout=600)
        elapsed = time.perf_counter() - start
        try:  # it ends by itself once every report is in
            summary = collector.finish(timeout=120)
        except AssertionError as failure:
            _, summary = "", str(failure)
        received_file.close()
        with open(received_path) as lines:
            callsigns = [json.loads(line)["callsign"] for line in lines]

    sent = re.search(r"sent (\d+) reports in (\d+) datagrams", run.stdout)
    confirmation = re.search(r"message '(\d+) confirmed", run.stdout)
    statistics = re.search(r"Sent=(\d+)/(\d+), total=(\d+)/(\d+)", run.stdout)
    problems = []
    if run.returncode != 0 or sent is None or statistics is None:
        problems.append(f"the tool failed: {run.returncode} {run.stdout[-2000:]} {run.stderr[-2000:]}")
    else:
        reports, datagrams = int(sent.group(1)), int(sent.group(2))
        sent_a, sent_b, total_a, total_b = map(int, statistics.groups())
        print(f"tool: {options.reports} reports in {elapsed:.2f} s ({options.reports / elapsed:,.0f} a second)")
        print(f"library: accepted {total_a} live + {total_b} test; sent {reports} reports in {datagrams} datagrams "
              f"({reports / datagrams:.1f} a datagram); {sent_a + sent_b} of them before VextalUninitialize")
        confirmed = int(confirmation.group(1)) if confirmation else 0
        who = "as nobody" if harness.as_nobody() else "as this user"
        print(f"collector ({who}): {len(callsigns)} reports, {len(set(callsigns))} distinct; "
              f"{summary.strip().splitlines()[-1]}")
        print(f"library: {confirmed} confirmed")
        if confirmed != options.reports:
            problems.append(f"the library confirmed {confirmed} of {options.reports}")
        if total_a + total_b != options.reports:
            problems.append(f"the library accepted {total_a + total_b} of {options.reports}")
        if len(callsigns) != reports:
            problems.append(f"the collector counted {len(callsigns)}, the library sent {reports}")
        if len(set(callsigns)) != len(callsigns):
            problems.append("some report arrived twice")
        if set(callsigns) != {f"K{n}" for n in range(options.reports)}:
            problems.append("the reports that arrived are not the ones sent")
    return harness.report(problems)


if __name__ == "__main__":
    sys.exit(main())
