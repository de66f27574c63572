#!/usr/bin/env python3
"""The send path side by side: 1,000,000 report lines from `vextaltest @file` on loopback.

Each row is one way of getting the same reports (100,000 datagrams of ten)
off the machine's loopback, timed in the same run: the tool with a library
that does nothing; the real library to a plain sink that acknowledges each
datagram at once and stores nothing; the datagrams that sink recorded, sent
again with send() alone and with sendmmsg() in batches (the system's own
pace); the least library that puts the same bytes on the wire; and the real
library to vextal-collector printing text, storing with --db on tmpfs, and
with --db on disk. Wall time runs from the tool's start until every report
is confirmed to it (or, for the collector, stored and the collector ended);
CPU seconds are each process's own, user and system. The rows are run in
turn, so that a busy moment of the machine falls on all alike, and the
fastest run of each is kept."""
import argparse
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time

import collector_drain
import option_files

REPORTS = 1_000_000
LOCAL = "callsign,W1AW,locator,FN31"


def wait_cpu(process):
    """Waits for process: its CPU seconds, and of them those in the system."""
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    return usage.ru_utime + usage.ru_stime, usage.ru_stime


class Sink:
    """bench/plain_sink on a free port; its counts once it has ended."""

    def __init__(self, program, *options):
        self.process = subprocess.Popen([program, *options], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])

    def finish(self, stop):
        if stop:
            time.sleep(0.2)  # what is still queued is taken first
            self.process.send_signal(signal.SIGTERM)
        line = self.process.stdout.readline().split()
        self.process.wait()
        return dict(zip(line[::2], (float(v) for v in line[1::2])))


def run_tool(options, library, port, out_path):
    """vextaltest @file against library to port: the process and when it started."""
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.abspath(library))
    out = open(out_path, "w")
    start = time.perf_counter()
    process = subprocess.Popen([options.tool, "-h", "127.0.0.1", "-p", str(port), "@" + options.file],
                               env=env, stdout=out, stderr=subprocess.STDOUT)
    out.close()
    return process, start


def closing(out_path):
    with open(out_path) as out:
        lines = [line for line in out if line.startswith("VextalUninitialize")]
    return lines[-1].strip() if lines else "no closing line"


def null_row(options, folder):
    process, start = run_tool(options, options.null_library, 9, os.path.join(folder, "null.out"))
    cpu, system = wait_cpu(process)
    return {"wall": time.perf_counter() - start, "tool": cpu, "system": system}


def library_row(options, folder, library, record=None, closes=True):
    # Ended when the tool has: a datagram sent again would count twice towards a --count.
    sink = Sink(options.sink, *(["--record", record] if record else []))
    out_path = os.path.join(folder, "tool.out")
    process, start = run_tool(options, library, sink.port, out_path)
    cpu, system = wait_cpu(process)
    wall = time.perf_counter() - start
    counts = sink.finish(stop=True)
    note = closing(out_path).split("message '")[-1].split(":")[0] if closes else ""
    return {"wall": wall, "tool": cpu, "system": system, "server": counts.get("cpu", 0),
            "received": counts.get("reports", 0), "datagrams": counts.get("datagrams", 0),
            "bytes": counts.get("bytes", 0), "note": note}


def sender_row(options, recorded, how):
    sink = Sink(options.sink, "--no-acks")
    done = subprocess.run([options.sender, recorded, str(sink.port), how, "16"], capture_output=True, text=True,
                          check=True)
    counts = sink.finish(stop=True)
    line = done.stdout.split()
    figures = dict(zip(line[::2], (float(v) for v in line[1::2])))
    return {"wall": figures["wall"], "tool": figures["cpu"], "system": figures["system"],
            "server": counts.get("cpu", 0),
            "received": counts.get("reports", 0), "datagrams": figures["datagrams"]}


def collector_row(options, folder, database):
    extra = ["--db", database] if database else []
    os.sync()  # the writeback of the run before is not timed here
    with open(os.path.join(folder, "collector.out"), "w") as out:
        collector, port = collector_drain.start_collector(options.collector, REPORTS, extra, out)
        if collector is None:
            sys.exit("the collector did not start")
        out_path = os.path.join(folder, "tool.out")
        process, start = run_tool(options, options.library, port, out_path)
        tool_cpu, system = wait_cpu(process)
        collector_cpu, _ = wait_cpu(collector)
        wall = time.perf_counter() - start
    row = {"wall": wall, "tool": tool_cpu, "system": system, "server": collector_cpu,
           "note": closing(out_path).split("message '")[-1].split(":")[0]}
    if database:
        # The database and its index file, each with its log.
        row["db"] = sum(os.path.getsize(database + suffix) for suffix in ("", "-wal", "-journal", "-index", "-index-wal")
                        if os.path.exists(database + suffix)) / REPORTS
        for suffix in ("", "-wal", "-shm", "-journal", "-index", "-index-wal", "-index-shm"):
            if os.path.exists(database + suffix):
                os.remove(database + suffix)
    return row


ROWS = ["null library", "library, plain sink", "send()", "sendmmsg()", "minimal library",
        "collector, text", "collector --db tmpfs", "collector --db disk"]


def one_round(options, folder, recorded, shm, disk):
    rows = {"null library": null_row(options, folder)}
    rows["library, plain sink"] = library_row(options, folder, options.library, record=recorded)
    rows["send()"] = sender_row(options, recorded, "send")
    rows["sendmmsg()"] = sender_row(options, recorded, "sendmmsg")
    # The same sink as the real library's, acknowledging: what it does between
    # datagrams changes what waking it costs the sender.
    rows["minimal library"] = library_row(options, folder, options.minimal_library, closes=False)
    rows["collector, text"] = collector_row(options, folder, None)
    rows["collector --db tmpfs"] = collector_row(options, folder, os.path.join(shm, "send_path.sqlite"))
    rows["collector --db disk"] = collector_row(options, folder, os.path.join(disk, "send_path.sqlite"))
    return rows


def per_report(row):
    return row["bytes"] / row["received"] if row.get("received") else 0


def print_table(best, datagram_bytes):
    print(f"{'path':<22} {'wall s':>7} {'reports/s':>11} {'tool CPU s':>10} {'of it system':>12} {'server CPU s':>12} "
          f"{'DB bytes/report':>15}  note")
    for name in ROWS:
        row = best[name]
        db = f"{row['db']:.1f}" if "db" in row else ""
        server = f"{row['server']:.2f}" if "server" in row else ""
        print(f"{name:<22} {row['wall']:>7.3f} {REPORTS / row['wall']:>11,.0f} {row['tool']:>10.2f} "
              f"{row['system']:>12.2f} {server:>12} "
              f"{db:>15}  {row.get('note', '')}")
    library, mmsg, minimal, null = (best[n] for n in ("library, plain sink", "sendmmsg()", "minimal library",
                                                      "null library"))
    print(f"\ndatagram bytes a report: {datagram_bytes:.1f}")
    print(f"the minimal library's datagrams beside the real library's: {minimal.get('datagrams', 0):,.0f} and "
          f"{library.get('datagrams', 0):,.0f}, of {per_report(minimal):.1f} and {per_report(library):.1f} bytes a "
          "report (the same bytes on the wire)")
    print(f"end to end to the plain sink / the sendmmsg limit (wall): {library['wall'] / mmsg['wall']:.2f} "
          "(goal: end to end within 1.5x of the sendmmsg limit)")
    print(f"tool CPU, real library / minimal library: {library['tool'] / minimal['tool']:.2f} "
          "(goal: the library within 1.15x of a minimal implementation)")
    print(f"the library's own CPU beyond the tool's, real / minimal: "
          f"{(library['tool'] - null['tool']) / (minimal['tool'] - null['tool']):.2f}")
    text, disk = best["collector, text"], best["collector --db disk"]
    print(f"--db on disk / text output (wall): {disk['wall'] / text['wall']:.2f} (goal at most 2)")
    print(f"collector CPU a report, --db on disk: {disk['server'] / REPORTS * 1e6:.2f} us (goal at most 3)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    build = "build/default"
    parser.add_argument("--tool", default=f"{build}/driver/vextaltest")
    parser.add_argument("--library", default=f"{build}/library", help="folder of the real libvextal.so.1")
    parser.add_argument("--null-library", default=f"{build}/null-library")
    parser.add_argument("--minimal-library", default=f"{build}/minimal-library")
    parser.add_argument("--sink", default=f"{build}/bench/plain_sink")
    parser.add_argument("--sender", default=f"{build}/bench/datagram_sender")
    parser.add_argument("--collector", default=f"{build}/collector/vextal-collector")
    parser.add_argument("--disk", default=".", help="a folder on disk for the database (not tmpfs)")
    parser.add_argument("--shm", default="/dev/shm", help="a folder on tmpfs for the database")
    parser.add_argument("--runs", type=int, default=3, help="the best of this many runs of each row")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryDirectory(dir=options.disk) as disk, \
            tempfile.TemporaryDirectory(dir=options.shm) as shm:
        options.file = os.path.join(folder, "reports.txt")
        option_files.write_file(options.file, REPORTS, local=LOCAL, unique=True)
        recorded = os.path.join(shm, "datagrams")
        best = {}
        for _ in range(options.runs):
            for name, row in one_round(options, folder, recorded, shm, disk).items():
                if name not in best or row["wall"] < best[name]["wall"]:
                    best[name] = row
        sink = best["library, plain sink"]
        print(f"{REPORTS:,} report lines, vextaltest @file, loopback; best of {options.runs} runs; "
              f"{int(best['sendmmsg()']['datagrams']):,} datagrams sent again by send() and sendmmsg()")
        print_table(best, sink["bytes"] / sink["received"] if sink["received"] else 0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
