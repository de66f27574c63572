#!/usr/bin/env python3
"""Reports stored a second by 1, 2 and 4 collectors sharing one port
(--reuse-port) on loopback, into one database: senders (vextaltest runs)
send their reports at once, each to the shared port, and the time is taken
from the first sender's start until the last one's end, when everything
it sent is confirmed. Into one SQLite file, and with --postgres into one
PostgreSQL cluster of the benchmark's own (pg_cluster.py) as well. Prints a
line for each run: the rate, the commits of all the collectors with the
reports and the milliseconds each took on average (from their /metrics),
the bytes the database grew by a report, and how the reports fell to the
collectors."""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import pg_cluster  # noqa: E402


def start_collectors(collector, count, database, folder):
    """count collectors on one free port of 127.0.0.1: the processes and the port."""
    processes, port = [], 0
    for n in range(count):
        err = open(os.path.join(folder, f"collector{n}.err"), "w+")
        process = subprocess.Popen([collector, "--listen", f"127.0.0.1:{port}", "--reuse-port", "--db", database,
                                    "--http", "127.0.0.1:0"], stdout=subprocess.DEVNULL, stderr=err, text=True)
        deadline = time.monotonic() + 20
        while not (found := re.search(r"listening on \S+:(\d+)\n.*counts on (http://\S+)\n", open(err.name).read(),
                                      re.DOTALL)):
            if process.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"the collector did not start: {open(err.name).read()}")
            time.sleep(0.02)
        port = int(found.group(1))
        processes.append((process, err.name, found.group(2)))
    return processes, port


def commits(metrics):
    """The count of commits and the seconds they took, from a collector's /metrics."""
    with urllib.request.urlopen(metrics, timeout=10) as answer:
        text = answer.read().decode()
    count = int(float(re.search(r"^vextal_collector_commit_seconds_count (\S+)$", text, re.MULTILINE).group(1)))
    seconds = float(re.search(r"^vextal_collector_commit_seconds_sum (\S+)$", text, re.MULTILINE).group(1))
    return count, seconds


def stored_by(processes):
    """Ends the collectors: how many reports each stored, and their commits and the seconds those took."""
    counts, committed, seconds = [], 0, 0.0
    for process, err, metrics in processes:
        count, took = commits(metrics)
        committed, seconds = committed + count, seconds + took
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=60)
        last = open(err).read().splitlines()[-1]
        counts.append(int(re.search(r", stored (\d+),", last).group(1)))
    return counts, committed, seconds


def option_file(folder, sender, reports):
    path = os.path.join(folder, f"sender{sender}.txt")
    with open(path, "w") as out:
        out.write("-T 0\n")
        out.writelines(f"-r callsign,S{sender}X{n},locator,FN42,frequency,{14070000 + n % 3000}\n"
                       for n in range(reports))
    return path


def database_bytes(database):
    """The bytes the database takes: an SQLite file with its log, or a
    PostgreSQL database as the server counts it."""
    if os.path.exists(database):
        return sum(os.path.getsize(path) for path in (database, database + "-wal") if os.path.exists(path))
    done = subprocess.run(["psql", database, "-AtXqc", "CHECKPOINT; SELECT pg_database_size(current_database())"],
                          capture_output=True, text=True, check=True, timeout=60)
    return int(done.stdout.split()[-1])


def run(options, collectors, database, folder):
    processes, port = start_collectors(options.collector, collectors, database, folder)
    empty = database_bytes(database)  # the schema alone, made as the first collector started
    files = [option_file(folder, sender, options.reports) for sender in range(options.senders)]
    start = time.perf_counter()
    senders = [subprocess.Popen([options.tool, "-h", "127.0.0.1", "-p", str(port), "@" + path],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for path in files]
    confirmed = 0
    for sender in senders:
        out, _ = sender.communicate(timeout=600)
        closing = re.search(r"message '(\d+) confirmed", out)
        confirmed += int(closing.group(1)) if closing else 0
    elapsed = time.perf_counter() - start
    stored = stored_by(processes)
    return (elapsed, confirmed, *stored, database_bytes(database) - empty)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--collector", required=True)
    parser.add_argument("--senders", type=int, default=8)
    parser.add_argument("--reports", type=int, default=20_000, help="reports a sender")
    parser.add_argument("--collectors", default="1,2,4")
    parser.add_argument("--dir", help="where the SQLite files go (default: a temporary folder)")
    parser.add_argument("--postgres", action="store_true", help="into a PostgreSQL cluster of its own too")
    options = parser.parse_args()
    total = options.senders * options.reports
    print(f"{options.senders} senders of {options.reports} reports each ({total} in all), "
          f"to collectors sharing one port of 127.0.0.1")
    print(f"{'database':<11} {'collectors':>10} {'seconds':>8} {'reports a second':>17} {'confirmed':>10} "
          f"{'commits':>8} {'reports a commit':>17} {'ms a commit':>12} {'bytes a report':>15}  stored by each")
    stores = ["sqlite"] + (["postgresql"] if options.postgres else [])
    for store in stores:
        for collectors in (int(n) for n in options.collectors.split(",")):
            with tempfile.TemporaryDirectory(dir=options.dir) as folder:
                if store == "sqlite":
                    cluster, database = None, os.path.join(folder, "reports.sqlite")
                else:
                    cluster = pg_cluster.Cluster().start()
                    database = cluster.conninfo
                try:
                    elapsed, confirmed, counts, committed, seconds, grown = run(options, collectors, database,
                                                                                folder)
                finally:
                    if cluster:
                        cluster.stop()
            print(f"{store:<11} {collectors:>10} {elapsed:>8.2f} {sum(counts) / elapsed:>17,.0f} {confirmed:>10} "
                  f"{committed:>8} {sum(counts) / max(committed, 1):>17.1f} {1000 * seconds / max(committed, 1):>12.2f} "
                  f"{grown / max(sum(counts), 1):>15.1f}  "
                  f"{', '.join(str(n) for n in counts)}")
            if confirmed != total or sum(counts) != total:
                print(f"  not every report was confirmed and stored once: {confirmed} confirmed, {sum(counts)} stored")
    return 0


if __name__ == "__main__":
    sys.exit(main())
