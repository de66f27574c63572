#!/usr/bin/env python3
"""What loss costs: 100,000 reports from `vextaltest @file` to vextal-collector through tests/relay.py.

Each path, loopback and a 20 ms round trip (10 ms each way), is run
lossless and with a tenth of the datagrams lost each way (each run its own
seed), in turn, so that a busy moment of the machine falls on all alike.
Wall time runs from the tool's start until its closing line, when every
report is confirmed; datagrams sent per needed are what reached the relay
from the tool, beside the datagrams the closing line names. The collector
prints into /dev/null, or stores with --db into a folder given, so that the
path is what is timed. A row straight to the collector, without the relay,
shows what the relay itself costs the lossless loopback; how late the
relay sent a datagram after its delay, on average and at worst, is in each
row. Prints
the best and the range of the runs, and the goals beside them."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import harness  # noqa: E402
from relay import Relay  # noqa: E402

REPORTS = 100_000
CLOSING = re.compile(r"VextalUninitialize: returned rc=(-?\d+) and message '([^']*)'")
# name, milliseconds each way, share lost each way; None: no relay at all.
ROWS = [("loopback, no relay", None, 0.0), ("loopback", 0, 0.0), ("loopback", 0, 0.1),
        ("20 ms round trip", 10, 0.0), ("20 ms round trip", 10, 0.1)]


def one_run(options, folder, delay, loss, seed):
    database = os.path.join(options.db, f"lossy-{os.getpid()}-{seed}.sqlite") if options.db else None
    collector = harness.Collector(options.collector, database=database, stdout=subprocess.DEVNULL)
    relay = Relay(("127.0.0.1", collector.port), delay, loss, seed).start() if delay is not None else None
    try:
        start = time.perf_counter()
        run = subprocess.run([options.tool, "-h", "127.0.0.1", "-p", str(relay.port if relay else collector.port),
                              "-T", "0", "@" + options.file], capture_output=True, text=True, timeout=300)
        wall = time.perf_counter() - start
    finally:
        counts = relay.stop() if relay else {}
        collector.stop()
        if database:
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(database + suffix):
                    os.remove(database + suffix)
    closing = CLOSING.search(run.stdout)
    message = closing.group(2) if closing else f"no closing line: {run.stdout[-200:]}"
    needed = re.search(r" in (\d+) datagrams", message)
    ratio = counts["from client"] / int(needed.group(1)) if counts and needed else None
    return {"wall": wall, "ratio": ratio, "closing": message, "late": counts.get("late ms"),
            "latest": counts.get("latest ms")}


def span(runs, key, form):
    """The least and the most of the runs' figure key, as a text."""
    values = [run[key] for run in runs if run[key] is not None]
    if not values:
        return ""
    low, high = min(values), max(values)
    return form.format(low) if low == high else f"{form.format(low)}-{form.format(high)}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    build = "build/default"
    parser.add_argument("--tool", default=f"{build}/driver/vextaltest")
    parser.add_argument("--collector", default=f"{build}/collector/vextal-collector")
    parser.add_argument("--db", help="a folder for the collector's database (tmpfs, say); none: it stores nothing")
    parser.add_argument("--runs", type=int, default=3, help="runs of each row")
    options = parser.parse_args()
    options.tool, options.collector = os.path.abspath(options.tool), os.path.abspath(options.collector)
    runs = {row: [] for row in ROWS}
    with tempfile.TemporaryDirectory() as folder:
        options.file = os.path.join(folder, "reports.txt")
        with open(options.file, "w") as out:
            out.write("-l callsign,W1AW,locator,FN31\n")
            out.writelines(f"-r callsign,K{n},locator,FN42,note,{'x' * 40}\n" for n in range(REPORTS))
        for number in range(options.runs):
            for row in ROWS:
                runs[row].append(one_run(options, folder, row[1], row[2], seed=number + 1))
    store = f"--db in {options.db}" if options.db else "printing into /dev/null"
    print(f"{REPORTS:,} reports, vextaltest @file to vextal-collector ({store}); best and range of {options.runs} runs")
    print(f"{'path':<20} {'loss':>5} {'wall s best':>11} {'range':>13} {'sent/needed':>12} {'late ms':>11} "
          f"{'at most':>9}  closing line (of the best run)")
    best = {}
    for row in ROWS:
        name, _, loss = row
        fastest = min(runs[row], key=lambda run: run["wall"])
        best[row] = fastest
        print(f"{name:<20} {loss:>5.0%} {fastest['wall']:>11.3f} {span(runs[row], 'wall', '{:.3f}'):>13} "
              f"{span(runs[row], 'ratio', '{:.3f}'):>12} {span(runs[row], 'late', '{:.2f}'):>11} "
              f"{span(runs[row], 'latest', '{:.1f}'):>9}  {fastest['closing']}")
    direct, loop, loop_lossy, far, far_lossy = (best[row] for row in ROWS)
    worst_ratio = max((r["ratio"] for r in runs[ROWS[4]] if r["ratio"] is not None), default=float("nan"))
    print(f"\n20 ms round trip, 10% loss / lossless (wall): {far_lossy['wall'] / far['wall']:.2f} "
          "(goal: within 1.5x of lossless)")
    print(f"20 ms round trip, 10% loss: {worst_ratio:.3f} datagrams sent for each one needed, the most of the runs "
          "(goal: at most 1.15)")
    print(f"loopback, 10% loss / lossless (wall): {loop_lossy['wall'] / loop['wall']:.2f} (goal: within 3x of lossless)")
    short = [f"{row[0]}, {row[2]:.0%} loss: {r['closing']}" for row in ROWS for r in runs[row]
             if not r["closing"].startswith(f"{REPORTS} confirmed: ")]
    print(f"every report confirmed in every run: {'yes' if not short else 'no'}")
    for line in short:
        print(f"  {line}")
    print(f"the relay's own cost, lossless loopback through it / straight (wall): {loop['wall'] / direct['wall']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
