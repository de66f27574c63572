#!/usr/bin/env python3
"""What 1,000 senders cost vextal-collector beside one sender of the same datagrams.

The same datagrams of version 3 (three reports each, every callsign
another, so that every report is stored), numbered in their sessions, go
to the collector once from one sender, one session, and once from 1,000
senders on ports of their own, each its own session, taking turns. They go
in bursts of 1,000 queued while the collector is stopped (SIGSTOP), each
let drain before the next, so that the collector reads and answers them
in batches as it would under load: one datagram from each of the 1,000
senders a burst, or 1,000 from the one; it ends by itself at --count. Printed: the collector's
CPU seconds (its threads and all) for each, text output and --db, each
case run --runs times (the range), and the ratio of the medians."""
import argparse
import json
import os
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPORTS_A_DATAGRAM = 3
# Datagrams a burst: one from each of 1,000 senders, or as many from one,
# whose session keeps them within the 1,024 numbers a collector takes
# ahead of what it committed (a library keeps 256 at most).
BURST = 1000


def datagram(session, sequence, index, when):
    reports = [{"callsign": f"K{index}X{r}", "flags": 129, "time": when,
                "info": {"frequency": "14074000", "mode": "FT8", "locator": "FN42"}}
               for r in range(REPORTS_A_DATAGRAM)]
    return json.dumps({"v": 3, "session": f"{session:016x}", "seq": sequence,
                       "station": {"callsign": "W1AW", "locator": "FN31"}, "reports": reports},
                      separators=(",", ":")).encode()


def traffic(count, senders):
    """(sender, bytes) for count datagrams from that many senders, taking turns."""
    when = int(time.time())
    each = count // senders
    return [(s, datagram(0x1000 + s, n + 1, n * senders + s, when)) for n in range(each) for s in range(senders)]


def run(collector, sent, senders, database):
    """The collector's CPU seconds for the datagrams, once it printed them all."""
    reports = len(sent) * REPORTS_A_DATAGRAM
    extra = ["--db", database] if database else []
    process = subprocess.Popen([collector, "--listen", "127.0.0.1:0", "--count", str(reports), *extra],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    match = re.search(r"listening on \S+:(\d+)$", process.stderr.readline().strip())
    if not match:
        process.kill()
        sys.exit(f"{collector} did not start")
    port = int(match.group(1))
    printed = [0]
    counted = threading.Event()

    def count_lines():
        for _ in process.stdout:
            printed[0] += 1
        counted.set()

    lines_read = threading.Thread(target=count_lines, daemon=True)
    lines_read.start()
    sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(senders)]
    for s in sockets:
        s.setblocking(False)
    try:
        for first in range(0, len(sent), BURST):
            process.send_signal(signal.SIGSTOP)
            for sender, data in sent[first:first + BURST]:
                sockets[sender].sendto(data, ("127.0.0.1", port))
            process.send_signal(signal.SIGCONT)
            want = min(first + BURST, len(sent)) * REPORTS_A_DATAGRAM
            deadline = time.monotonic() + 60
            # Not process.poll(): it would reap the collector, whose CPU wait4 reads.
            while printed[0] < want and not counted.is_set() and time.monotonic() < deadline:
                time.sleep(0.005)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
    finally:
        for s in sockets:
            s.close()
        if process.returncode is None:
            process.kill()
            process.wait()
    counted.wait(10)
    if printed[0] != reports:
        sys.exit(f"the collector printed {printed[0]} of {reports} reports: {process.stderr.read()}")
    return usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--collector", required=True)
    parser.add_argument("--datagrams", type=int, default=100_000)
    parser.add_argument("--senders", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--db-dir", default=None, help="where the --db runs' databases go (default: a temporary folder)")
    options = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, options.senders + 64)), hard))
    cases = {1: traffic(options.datagrams, 1), options.senders: traffic(options.datagrams, options.senders)}
    size = sum(len(data) for _, data in cases[1]) / options.datagrams
    print(f"{options.datagrams} datagrams of {REPORTS_A_DATAGRAM} reports ({size:.0f} bytes each), in bursts of "
          f"{BURST}: the collector's CPU seconds, {options.runs} runs each")
    with tempfile.TemporaryDirectory(dir=options.db_dir) as folder:
        for storing in (False, True):
            cpu = {n: [] for n in cases}
            for run_number in range(options.runs):
                for senders, sent in cases.items():  # in turn, so that a busy moment falls on both alike
                    database = os.path.join(folder, f"many-{senders}-{run_number}.sqlite") if storing else None
                    cpu[senders].append(run(options.collector, sent, senders, database))
            medians = {n: statistics.median(v) for n, v in cpu.items()}
            for senders in cases:
                values = cpu[senders]
                print(f"{'--db' if storing else 'text':<5} {senders:>5} sender{'s' if senders > 1 else ' '}: "
                      f"{medians[senders]:.3f} s ({min(values):.3f}-{max(values):.3f}), "
                      f"{medians[senders] * 1e6 / options.datagrams:.2f} us a datagram")
            print(f"{'--db' if storing else 'text':<5} {options.senders} senders / 1 sender: "
                  f"{medians[options.senders] / medians[1]:.2f}x (goal: at most 1.2x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
