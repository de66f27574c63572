#!/usr/bin/env python3
"""A burst of 100,000 reports, one option line each, from the tool to the
collector on a new database: as it is, with the collector stopped (SIGSTOP)
for a second from the moment the tool starts, and with every CPU of the
machine kept busy. Every run must end with all reports confirmed and the
database holding each once. Prints each run."""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

import harness

CLOSING = harness.CLOSING


def burst(folder, count):
    path = os.path.join(folder, "burst.txt")
    if not os.path.exists(path):
        with open(path, "w") as out:
            out.write("".join(f"-r callsign,X{n:06d},frequency,{14000000 + n}\n" for n in range(count)))
    return path


def busy_machine():
    """One process spinning on each CPU, until killed."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 1)]


def run(options, folder, scenario, number):
    database = os.path.join(folder, f"{scenario}-{number}.sqlite")
    collector = harness.Collector(options.collector, database=database, stdout=subprocess.DEVNULL)
    spinners = busy_machine() if scenario == "busy" else []
    try:
        start = time.monotonic()
        tool = subprocess.Popen([options.tool, "-h", "127.0.0.1", "-p", str(collector.port), "-l", "callsign,N0CALL",
                                 "@" + burst(folder, options.reports)], stdout=subprocess.PIPE, text=True)
        if scenario == "stopped":
            collector.send_signal(signal.SIGSTOP)
            time.sleep(1.0)
            collector.send_signal(signal.SIGCONT)
        out, _ = tool.communicate(timeout=120)
        elapsed = time.monotonic() - start
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()
        collector.send_signal(signal.SIGCONT)
        collector.stop()
    closing = CLOSING.search(out)
    callsigns = harness.callsigns(options.collector, database)
    os.unlink(database)
    return closing.group(2) if closing else out[-300:], len(callsigns), len(set(callsigns)), elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--collector", required=True)
    parser.add_argument("--runs", type=int, default=1, help="runs of each scenario")
    parser.add_argument("--reports", type=int, default=100_000)
    parser.add_argument("--scenarios", default="plain,stopped,busy")
    options = parser.parse_args()
    problems = []
    with tempfile.TemporaryDirectory(prefix="vextal-burst-") as folder:
        for scenario in options.scenarios.split(","):
            for number in range(options.runs):
                closing, stored, distinct, elapsed = run(options, folder, scenario, number)
                print(f"{scenario} {number + 1}: {elapsed:.2f} s, {stored} stored, {distinct} distinct: {closing}",
                      flush=True)
                if not closing.startswith(f"{options.reports} confirmed: "):
                    problems.append(f"{scenario} {number + 1}: {closing}")
                if stored != options.reports or distinct != options.reports:
                    problems.append(f"{scenario} {number + 1}: {stored} stored, {distinct} distinct")
    return harness.report(problems)


if __name__ == "__main__":
    sys.exit(main())
