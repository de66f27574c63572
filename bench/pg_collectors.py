#!/usr/bin/env python3
"""Stored reports a second for 1, 2 and 4 vextal-collector processes into one PostgreSQL, beside one into SQLite.

Each collector listens on a port of its own on loopback and is stopped
(SIGSTOP) while a burst of datagrams of ten reports, its own callsigns,
is queued for it; then all are continued at once, and the time until
the last has stored its whole burst (its /metrics) is the run's. The
commit latency a batch saw is the collector's own histogram of it
(vextal_collector_commit_seconds): its mean, and the bucket bounds
that hold the median and the 99th percentile. The server's CPU a report
is the time its processes spent from the continuing to the last report
stored (the postmaster's, its children's that ended, and its live
children's), over the reports stored. The PostgreSQL server is a
throwaway cluster of tests/pg_cluster.py, on this machine; each run a
schema of its own."""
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
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import pg_cluster  # noqa: E402

REPORTS_A_DATAGRAM = 10


def datagrams(count, tag):
    out = []
    now = int(time.time())
    for d in range(count):
        reports = [{"callsign": f"{tag}{d}X{r}", "flags": 129, "time": now,
                    "info": {"frequency": "14074000", "mode": "FT8"}} for r in range(REPORTS_A_DATAGRAM)]
        out.append(json.dumps({"v": 1, "station": {"callsign": f"W{tag}AW", "locator": "FN31"}, "reports": reports},
                              separators=(",", ":")).encode())
    return out


def receive_buffer_errors():
    with open("/proc/net/snmp") as snmp:
        rows = [line.split() for line in snmp if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def process_seconds(pid, ended_children=False):
    """User and system time of a process, and of its children it waited for."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = sum(int(f) for f in fields[11:15 if ended_children else 13])  # utime, stime, cutime, cstime
    return ticks / os.sysconf("SC_CLK_TCK")


def server_seconds(postmaster):
    """The CPU time of the server's processes so far: a backend that ends
    is counted in its parent's, once waited for."""
    total = process_seconds(postmaster, ended_children=True)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            if parent == postmaster:
                total += process_seconds(int(entry))
        except (OSError, ValueError):
            pass  # ended meanwhile: counted in the postmaster's
    return total


def metrics(address):
    with urllib.request.urlopen(f"http://{address}/metrics", timeout=5) as reply:
        text = reply.read().decode()
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            values[name] = float(value)
    return values


class Collector:
    def __init__(self, program, database):
        self.process = subprocess.Popen([program, "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--db", database,
                                         "--keep", "0"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.port = self.http = None
        while self.port is None or self.http is None:
            line = self.process.stderr.readline()
            if not line:
                raise RuntimeError(f"the collector ended: {self.process.wait()}")
            if match := re.search(r"listening on \S+:(\d+)$", line.strip()):
                self.port = int(match.group(1))
            if match := re.search(r"counts on http://(\S+)/metrics", line):
                self.http = match.group(1)

    def stored(self):
        return metrics(self.http).get("vextal_collector_stored_reports_total", 0)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.communicate(timeout=30)


def histogram(values):
    """The commit histogram's buckets (bound, count at most it), count and sum."""
    buckets = []
    for name, value in values.items():
        if match := re.match(r'vextal_collector_commit_seconds_bucket\{le="([^"]+)"\}', name):
            buckets.append((float(match.group(1)), value))
    buckets.sort()
    return buckets, values.get("vextal_collector_commit_seconds_count", 0), \
        values.get("vextal_collector_commit_seconds_sum", 0)


def quantile(buckets, count, q):
    for bound, at_most in buckets:
        if at_most >= q * count:
            return bound
    return float("inf")


def run(program, databases, burst_size, postmaster):
    collectors = [Collector(program, database) for database in databases]
    try:
        bursts = [datagrams(burst_size, chr(ord("A") + n)) for n in range(len(collectors))]
        for collector in collectors:
            collector.process.send_signal(signal.SIGSTOP)
        errors = receive_buffer_errors()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            for collector, burst in zip(collectors, bursts):
                for datagram in burst:
                    sender.sendto(datagram, ("127.0.0.1", collector.port))
        lost = receive_buffer_errors() - errors
        want = burst_size * REPORTS_A_DATAGRAM
        server_before = server_seconds(postmaster) if postmaster else 0
        start = time.perf_counter()
        for collector in collectors:
            collector.process.send_signal(signal.SIGCONT)
        left = [] if lost else list(collectors)  # what the kernel dropped never comes
        while left and time.perf_counter() - start < 300:
            left = [c for c in left if c.stored() < want]
            time.sleep(0.01)
        elapsed = time.perf_counter() - start
        server = server_seconds(postmaster) - server_before if postmaster else float("nan")
        stored = sum(c.stored() for c in collectors)
        merged, count, total = {}, 0, 0
        for collector in collectors:
            buckets, n, s = histogram(metrics(collector.http))
            for bound, at_most in buckets:
                merged[bound] = merged.get(bound, 0) + at_most
            count += n
            total += s
        buckets = sorted(merged.items())
        return {"stored": stored, "seconds": elapsed, "lost": lost, "batches": count,
                "server_us": 1e6 * server / stored if stored else float("nan"),
                "mean_ms": 1e3 * total / count if count else float("nan"),
                "p50_ms": 1e3 * quantile(buckets, count, 0.5), "p99_ms": 1e3 * quantile(buckets, count, 0.99)}
    finally:
        for collector in collectors:
            collector.process.send_signal(signal.SIGCONT)
            collector.stop()


def psql(conninfo, sql):
    subprocess.run(["psql", conninfo, "-q", "-v", "ON_ERROR_STOP=1", "-c", sql], check=True,
                   capture_output=True, text=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--collector", required=True)
    parser.add_argument("--datagrams", type=int, default=6000, help="a collector's burst")
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--counts", default="1,2,4")
    options = parser.parse_args()
    print(f"bursts of {options.datagrams} datagrams of {REPORTS_A_DATAGRAM} reports a collector, on loopback;"
          f" best of {options.runs} runs")
    print(f"{'store':<12} {'collectors':>10} {'stored':>9} {'seconds':>8} {'reports/s':>10} {'batches':>8}"
          f" {'commit mean ms':>15} {'p50 <= ms':>10} {'p99 <= ms':>10} {'server us/report':>17}")
    with tempfile.TemporaryDirectory() as folder, pg_cluster.Cluster() as cluster:
        with open(os.path.join(cluster.data, "postmaster.pid")) as pid:
            postmaster = int(pid.readline())
        configs = [("sqlite", 1)] + [("postgresql", int(n)) for n in options.counts.split(",")]
        for store, count in configs:
            best = None
            for attempt in range(options.runs):
                if store == "sqlite":
                    path = os.path.join(folder, f"bench-{attempt}.sqlite")
                    databases = [path]
                else:
                    schema = f"bench_{count}_{attempt}"
                    psql(cluster.conninfo, f"CREATE SCHEMA {schema}")
                    databases = [f"{cluster.conninfo} options='-csearch_path={schema}'"] * count
                result = run(options.collector, databases, options.datagrams,
                             None if store == "sqlite" else postmaster)
                if result["lost"]:
                    print(f"  the kernel dropped {result['lost']} datagrams of the bursts; this run is not counted")
                elif best is None or result["seconds"] < best["seconds"]:
                    best = result
            if best is None:
                continue
            print(f"{store:<12} {count:>10} {best['stored']:>9.0f} {best['seconds']:>8.2f}"
                  f" {best['stored'] / best['seconds']:>10,.0f} {best['batches']:>8.0f} {best['mean_ms']:>15.2f}"
                  f" {best['p50_ms']:>10.1f} {best['p99_ms']:>10.1f} {best['server_us']:>17.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
