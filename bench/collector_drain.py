#!/usr/bin/env python3
"""How fast vextal-collector drains datagrams queued for it, in each output mode.

A sender on loopback queues datagrams of ten reports each while the
collector is stopped (SIGSTOP), then continues it and times how long it
takes to take them all: the collector ends by itself at --count. Needs the
collector to get a receive buffer that holds the burst (as root it takes
16 MiB); a burst the kernel could not hold is reported, not timed.

With --tool, the reports come from `vextaltest @file` instead, as an
application's would, each confirmed only once the collector acknowledged
it: text output, then --db in each folder of --db-dir (tmpfs and a disk, say),
with the wall time until the tool's closing line, the collector's CPU, the
database's bytes a report beside the datagrams' (counted by a sink that
acknowledges as the collector does), what the tool confirmed and the rows
stored.

With --stations N as well, N tools send at once, each as a station of its
own, --reports each, their callsigns drawn from a pool of --pool that they
share, on ten bands and in five modes (no report a duplicate of another):
text output and --db in each --db-dir, with the wall time until every tool
confirmed everything, the time until the collector is idle again with all
of it stored and indexed, and the collector's CPU a report."""
import argparse
import contextlib
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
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
    """The collector on a free port of 127.0.0.1, to end after count reports
    (None: when stopped), printing to out: the process and its port, or None
    when it did not start."""
    ending = [] if count is None else ["--count", str(count)]
    process = subprocess.Popen([collector, "--listen", "127.0.0.1:0", *ending, *extra],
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


def write_reports(path, count):
    """An option file of count reports, every callsign another, so that every
    report is stored: none is a duplicate of one before."""
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    with open(path, "w") as out:
        for n in range(count):
            call = "K" + str(n % 10) + "".join(letters[n // 10 // 26 ** k % 26] for k in range(5))
            out.write(f"-r callsign,{call},locator,FN42,frequency,14070000\n")


def file_system(folder):
    """The type of the file system that holds folder, as /proc/mounts tells it."""
    folder, best = os.path.realpath(folder), ("", "?")
    with open("/proc/mounts") as mounts:
        for line in mounts:
            point, kind = line.split()[1:3]
            inside = folder == point or folder.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(best[0]):
                best = (point, kind)
    return best[1]


def closing_line(output):
    """What the tool confirmed, by its closing line: (confirmed, datagrams)."""
    match = re.search(r"'(\d+) confirmed: sent \d+ reports in (\d+) datagrams", output)
    return (int(match.group(1)), int(match.group(2))) if match else (0, 0)


def acknowledging_sink(sink, counted, stop):
    """Acknowledges each numbered datagram as the collector would, counting its bytes."""
    sink.settimeout(0.2)
    while not stop.is_set():
        try:
            data, sender = sink.recvfrom(65536)
        except socket.timeout:
            continue
        counted[0] += len(data)
        counted[1] += 1
        head = json.loads(data)
        if head.get("v") in (2, 3):
            sink.sendto(json.dumps({"v": head["v"], "session": head["session"], "acks": [head["seq"]]},
                                   separators=(",", ":")).encode(), sender)


def datagram_bytes(tool, path):
    """The bytes of the datagrams the tool sends for the file, and how many."""
    counted, stop = [0, 0], threading.Event()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
        sink.bind(("127.0.0.1", 0))
        thread = threading.Thread(target=acknowledging_sink, args=(sink, counted, stop))
        thread.start()
        subprocess.run([tool, "-h", "127.0.0.1", "-p", str(sink.getsockname()[1]), "-l",
                        "callsign,W1AW,locator,FN31", "@" + path], stdout=subprocess.DEVNULL, check=True)
        stop.set()
        thread.join()
    return counted


def wait_cpu(process, seconds):
    """Waits for the process to end, killed after seconds: its CPU seconds, threads and all."""
    deadline = time.monotonic() + seconds
    while True:
        pid, _, usage = os.wait4(process.pid, os.WNOHANG)
        if pid == process.pid:
            process.returncode = 0  # reaped here: Popen must not wait for it again
            return usage.ru_utime + usage.ru_stime
        if time.monotonic() > deadline:
            process.kill()
        time.sleep(0.01)


def from_tool(collector, tool, path, reports, database):
    """One run of the file through the tool to the collector: wall seconds,
    the collector's CPU seconds, the tool's closing line, the rows stored
    and the database's bytes (both None without one)."""
    extra = ["--db", database] if database else []
    os.sync()  # the last run's pages are not written back on this one's time
    process, port = start_collector(collector, reports, extra, subprocess.DEVNULL)
    if not process:
        sys.exit(f"{collector} did not start")
    start = time.perf_counter()
    tool_run = subprocess.run([tool, "-h", "127.0.0.1", "-p", str(port), "-l", "callsign,W1AW,locator,FN31",
                               "@" + path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    elapsed = time.perf_counter() - start
    cpu = wait_cpu(process, 60)
    stored = size = None
    if database:
        with sqlite3.connect(database) as db:
            stored = db.execute("SELECT count(*) FROM reports").fetchone()[0]
        size = sum(os.path.getsize(database + end) for end in ("", "-wal") if os.path.exists(database + end))
    return elapsed, cpu, closing_line(tool_run.stdout), stored, size


BANDS = ["1840000", "3573000", "7074000", "10136000", "14074000", "18100000", "21074000", "24915000", "28074000",
         "50313000"]
MODES = ["FT8", "FT4", "CW", "RTTY", "JT65"]


def pool_callsign(n):
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    return f"K{n % 10}{letters[n // 10 % 26]}{letters[n // 260 % 26]}{letters[n // 6760 % 26]}{letters[n // 175760]}"


def write_station(path, station, stations, reports, pool):
    """Station's reports: pool callsigns from a place of its own on, in turn
    through the bands and modes, so that none repeats a key within it."""
    assert reports <= pool * len(BANDS) * len(MODES)
    with open(path, "w") as out:
        out.write(f"-l callsign,S{station}TEST,locator,FN31\n")
        first = station * pool // stations
        for n in range(reports):
            out.write(f"-r callsign,{pool_callsign((first + n) % pool)},frequency,{BANDS[n % len(BANDS)]},"
                      f"mode,{MODES[n // len(BANDS) % len(MODES)]},locator,FN42\n")


def indexed(database):
    """Whether every report stored is indexed: the index's mark is at the newest report."""
    try:
        # Closed at once: a reader still open as the collector ends would
        # keep its logs from being folded into the files, whose bytes count.
        with contextlib.closing(sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=10)) as db:
            newest = db.execute("SELECT coalesce(max(id), 0) FROM reports").fetchone()[0]
            tables = {row[0] for row in db.execute("SELECT name FROM sqlite_schema")}
            if "indexed" in tables:
                return db.execute("SELECT upto FROM indexed").fetchone()[0] >= newest
        with contextlib.closing(sqlite3.connect(f"file:{database}-index?mode=ro", uri=True, timeout=10)) as index:
            return index.execute("SELECT upto FROM position").fetchone()[0] >= newest
    except sqlite3.Error:
        return False


def stations_run(options, files, database):
    """The tools at once into one collector: seconds until every tool's closing
    line, seconds until it is idle again with all stored and indexed, its CPU
    seconds, what the tools confirmed, the rows stored and the database's bytes."""
    total = options.reports * len(files)
    extra = ["--db", database] if database else ["--count", str(total)]
    os.sync()
    process, port = start_collector(options.collector[0], None, extra, subprocess.DEVNULL)
    if not process:
        sys.exit(f"{options.collector[0]} did not start")
    start = time.perf_counter()
    tools = [subprocess.Popen([options.tool, "-h", "127.0.0.1", "-p", str(port), "@" + path],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for path in files]
    outputs = [tool.communicate()[0] for tool in tools]
    confirmed_at = time.perf_counter() - start
    idle_at = confirmed_at
    if database:
        deadline = time.monotonic() + 300
        while not indexed(database) and time.monotonic() < deadline:
            time.sleep(0.005)
        idle_at = time.perf_counter() - start
        process.send_signal(signal.SIGTERM)
    cpu = wait_cpu(process, 60)
    confirmed = sum(closing_line(output)[0] for output in outputs)
    stored = size = None
    if database:
        size = sum(os.path.getsize(database + end) for end in ("", "-wal", "-index", "-index-wal")
                   if os.path.exists(database + end))
        with contextlib.closing(sqlite3.connect(database)) as db:
            stored = db.execute("SELECT count(*) FROM reports").fetchone()[0]
    return confirmed_at, idle_at, cpu, confirmed, stored, size


def stations_table(options):
    with tempfile.TemporaryDirectory() as folder:
        files = []
        for station in range(options.stations):
            files.append(os.path.join(folder, f"station-{station}.txt"))
            write_station(files[-1], station, options.stations, options.reports, options.pool)
        sent, _ = datagram_bytes(options.tool, files[0])
        total = options.reports * options.stations
        print(f"{options.stations} stations at once, {options.reports} reports each from a pool of {options.pool} "
              f"callsigns, {len(BANDS)} bands, {len(MODES)} modes; {sent / options.reports:.1f} datagram bytes a "
              f"report; best of {options.runs} by the time to confirmed")
        print(f"{'output':<6} {'database on':<28} {'confirmed s':>11} {'idle s':>7} {'x text':>7} {'x text':>7} "
              f"{'CPU us/report':>13} {'db B/report':>11} {'confirmed':>9} {'stored':>8}")
        text = None
        for place in [None] + options.db_dir:
            best = None
            for run in range(options.runs):
                database = os.path.join(place, f"stations-{os.getpid()}-{run}.sqlite") if place else None
                result = stations_run(options, files, database)
                if database:
                    for end in ("", "-wal", "-shm", "-index", "-index-wal", "-index-shm"):
                        if os.path.exists(database + end):
                            os.remove(database + end)
                if best is None or result[0] < best[0]:
                    best = result
            confirmed_at, idle_at, cpu, confirmed, stored, size = best
            text = text or confirmed_at
            where = f"{file_system(place)} {place}" if place else "-"
            print(f"{'db' if place else 'text':<6} {where[-28:]:<28} {confirmed_at:>11.2f} {idle_at:>7.2f} "
                  f"{confirmed_at / text:>7.2f} {idle_at / text:>7.2f} {cpu * 1e6 / total:>13.2f} "
                  f"{(f'{size / total:.1f}' if size is not None else '-'):>11} {confirmed:>9} "
                  f"{(stored if stored is not None else '-'):>8}")


def tool_table(options):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "reports.txt")
        write_reports(path, options.reports)
        sent, datagrams = datagram_bytes(options.tool, path)
        per_report = sent / options.reports
        print(f"{options.reports} reports from vextaltest @file in {datagrams} datagrams, "
              f"{per_report:.1f} datagram bytes a report; best of {options.runs} by wall time")
        print(f"{'output':<6} {'database on':<32} {'wall s':>7} {'CPU s':>7} {'us/report':>9} "
              f"{'db B/report':>11} {'confirmed':>9} {'stored':>8}")
        places = [None] + options.db_dir
        for place in places:
            best = None
            for run in range(options.runs):
                database = os.path.join(place, f"tool-{os.getpid()}-{run}.sqlite") if place else None
                elapsed, cpu, (confirmed, _), stored, size = from_tool(options.collector[0], options.tool, path,
                                                                        options.reports, database)
                if database:
                    for end in ("", "-wal", "-shm"):
                        if os.path.exists(database + end):
                            os.remove(database + end)
                if best is None or elapsed < best[0]:
                    best = (elapsed, cpu, confirmed, stored, size)
            elapsed, cpu, confirmed, stored, size = best
            where = f"{file_system(place)} {place}" if place else "-"
            print(f"{'db' if place else 'text':<6} {where[-32:]:<32} {elapsed:>7.2f} {cpu:>7.2f} "
                  f"{cpu * 1e6 / options.reports:>9.2f} "
                  f"{(f'{size / options.reports:.1f}' if size is not None else '-'):>11} {confirmed:>9} "
                  f"{(stored if stored is not None else '-'):>8}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--collector", action="append", required=True, help="may be given more than once")
    parser.add_argument("--modes", default="text,json,db")
    parser.add_argument("--datagrams", type=int, default=6000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--tool", help="vextaltest: reports from its @file instead of a queued burst")
    parser.add_argument("--reports", type=int, default=1_000_000, help="with --tool")
    parser.add_argument("--db-dir", action="append", default=[], help="with --tool: a folder for --db runs")
    parser.add_argument("--stations", type=int, help="with --tool: that many tools at once, --reports each")
    parser.add_argument("--pool", type=int, default=200_000, help="with --stations: the callsigns they share")
    options = parser.parse_args()
    if options.tool and options.stations:
        stations_table(options)
        return 0
    if options.tool:
        tool_table(options)
        return 0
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
