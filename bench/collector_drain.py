#!/usr/bin/env python3
"""How fast vextal-collector drains datagrams queued for it, in each output mode.

A sender on loopback queues datagrams of ten reports each while the
collector is stopped (SIGSTOP), then continues it and times how long it
takes to take them all: the collector ends by itself at --count. Needs the
collector to get a receive buffer that holds the burst (as root it takes
16 MiB); a burst the kernel could not hold is reported, not timed."""
import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPORTS_A_DATAGRAM = 10


def datagrams(count):
    """Valid datagrams as the library sends them, with varied callsigns."""
    out = []
    for d in range(count):
        reports = [{"callsign": f"K{d}{r}", "flags": 129, "time": 1_800_000_000 + d,
                    "info": {"frequency": "14074000", "mode": "FT8"}}
                   for r in range(REPORTS_A_DATAGRAM)]
        out.append(json.dumps({"v": 1, "station": {"callsign": "W1AW", "locator": "FN31"}, "reports": reports},
                              separators=(",", ":")).encode())
        assert len(out[-1]) <= 1200, len(out[-1])
    return out


def receive_buffer_errors():
    with open("/proc/net/snmp") as snmp:
        rows = [line.split() for line in snmp if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def start_collector(collector, count, extra, out):
    """The collector on a free port of 127.0.0.1, to end after count reports,
    printing to out: the process and its port, or None when it did not start."""
    process = subprocess.Popen([collector, "--listen", "127.0.0.1:0", "--count", str(count), *extra],
                               stdout=out, stderr=subprocess.PIPE, text=True)
    match = re.search(r"listening on \S+:(\d+)$", process.stderr.readline().strip())
    if not match:
        process.kill()
        process.wait()
        return None, 0
    return process, int(match.group(1))


def drain(collector, mode, burst, folder):
    extra = {"text": [], "json": ["--json"], "db": ["--db", os.path.join(folder, f"drain-{time.time_ns()}.sqlite")]}
    # A file of its own each run, and the last run's written out first: the
    # kernel's writeback of it would be timed too.
    os.sync()
    with open(os.path.join(folder, f"out-{time.time_ns()}"), "w") as out:
        process, port = start_collector(collector, len(burst) * REPORTS_A_DATAGRAM, extra[mode], out)
        if process is None:
            return None, 0
        process.send_signal(signal.SIGSTOP)
        errors = receive_buffer_errors()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            for datagram in burst:
                sender.sendto(datagram, ("127.0.0.1", port))
        lost = receive_buffer_errors() - errors
        start = time.perf_counter()
        process.send_signal(signal.SIGCONT)
        try:
            process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            return None, lost
        return time.perf_counter() - start, lost


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--collector", action="append", required=True, help="may be given more than once")
    parser.add_argument("--modes", default="text,json,db")
    parser.add_argument("--datagrams", type=int, default=6000)
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()
    burst = datagrams(options.datagrams)
    print(f"{options.datagrams} datagrams of {REPORTS_A_DATAGRAM} reports, queued while the collector is stopped")
    for number, collector in enumerate(options.collector, 1):
        print(f"collector {number}: {collector}")
    print(f"{'collector':<10} {'mode':<5} {'drained in s':>12} {'datagrams/s':>12} {'reports/s':>12}")
    with tempfile.TemporaryDirectory() as folder:
        for mode in options.modes.split(","):
            best = {}
            for _ in range(options.runs):
                for collector in options.collector:  # in turn, so a busy moment falls on all alike
                    elapsed, lost = drain(collector, mode, burst, folder)
                    if lost:
                        print(f"{collector}: the kernel dropped {lost} of the burst; give it a larger buffer")
                    if elapsed is not None:
                        best[collector] = min(best.get(collector, float("inf")), elapsed)
            for number, collector in enumerate(options.collector, 1):
                if collector not in best:
                    print(f"{number:<10} {mode:<5} {'-':>12}")
                    continue
                rate = options.datagrams / best[collector]
                print(f"{number:<10} {mode:<5} {best[collector]:>12.3f} {rate:>12,.0f} "
                      f"{rate * REPORTS_A_DATAGRAM:>12,.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
