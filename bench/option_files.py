#!/usr/bin/env python3
"""Times `vextaltest @file` on large option files beside awk counting their fields.

The tool runs against a library that does nothing, so the first figures are
the tool's own: reading, splitting, building lists and calling. Then the same
file goes through each real library given, to a UDP sink on loopback that
reads nothing (the kernel drops what it cannot hold, and says nothing back).
Peak memory is the resident high-water mark of each process."""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time


def write_file(path, lines, local=None, unique=False):
    """Report lines, after a line of the local list when given; with unique,
    no callsign repeats within 4,569,760 lines (else within 175,760)."""
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    with open(path, "w") as out:
        if local:
            out.write(f"-l {local}\n")
        for n in range(lines):
            call = f"K{n % 10}{letters[n // 10 % 26]}{letters[n // 260 % 26]}{letters[n // 6760 % 26]}"
            if unique:
                call += letters[n // 175760 % 26]
            out.write(f"-r callsign,{call},locator,FN42,frequency,14070000\n")


def run_once(command, env):
    """Wall time and peak resident memory in KiB of one run.

    GNU time reports the peak of the command alone: a child of this Python
    process would count the parent's pages it started with."""
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", *command], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{command[0]} failed: {done.stderr.decode()}")
    return elapsed, int(done.stderr.split()[-1])


def compare(commands, env, runs=7, envs=None):
    """Best time and peak memory of each command, runs taken in turn so that
    a busy moment of the machine falls on all alike; envs, when given, has
    an environment for each command."""
    results = [[float("inf"), 0] for _ in commands]
    envs = envs or [env] * len(commands)
    for _ in range(runs):
        for result, command, command_env in zip(results, commands, envs):
            elapsed, peak = run_once(command, command_env)
            result[0] = min(result[0], elapsed)
            result[1] = max(result[1], peak)
    return results


def real_library_rows(options, folder):
    path = os.path.join(folder, "1000000.txt")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
        sink.bind(("127.0.0.1", 0))
        port = str(sink.getsockname()[1])
        command = [options.tool, "-h", "127.0.0.1", "-p", port, "@" + path]
        print(f"\n{'1000000 lines through':<40} {'vextaltest s':>13} {'peak KiB':>9} {'lines/s':>11}")
        envs = [dict(os.environ, LD_LIBRARY_PATH=os.path.abspath(library)) for library in options.library]
        results = compare([command] * len(envs), None, runs=5, envs=envs)
        for library, (elapsed, peak) in zip(options.library, results):
            print(f"{library[-40:]:<40} {elapsed:>13.3f} {peak:>9} {1_000_000 / elapsed:>11,.0f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--null-library", required=True, help="folder of the library that does nothing")
    parser.add_argument("--library", action="append", default=[],
                        help="folder of a real libvextal.so.1 (may be given more than once)")
    options = parser.parse_args()
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.abspath(options.null_library))
    with tempfile.TemporaryDirectory() as folder:
        print(f"{'lines':>9} {'vextaltest s':>13} {'peak KiB':>9} {'awk s':>7} {'peak KiB':>9} {'tool/awk':>9}")
        for lines in (10_000, 1_000_000):
            path = os.path.join(folder, f"{lines}.txt")
            write_file(path, lines)
            (tool_time, tool_peak), (awk_time, awk_peak) = compare(
                [[options.tool, "@" + path], ["awk", "{n+=NF} END {print n}", path]], env)
            print(f"{lines:>9} {tool_time:>13.3f} {tool_peak:>9} {awk_time:>7.3f} {awk_peak:>9} {tool_time / awk_time:>9.2f}")
        if options.library:
            real_library_rows(options, folder)
        # Memory stays flat whatever a file holds: one line of 50 MB is
        # skipped, never held, and costs what 50 MB of short lines cost.
        print(f"\n{'50 MB of':<24} {'vextaltest s':>13} {'peak KiB':>9}")
        size = 50 * 1000 * 1000
        for name, line in (("one line", b"x" * size + b"\n"), ("short lines", b"-t\n" * (size // 3))):
            path = os.path.join(folder, name.replace(" ", "_"))
            with open(path, "wb") as out:
                out.write(line)
            ((tool_time, tool_peak),) = compare([[options.tool, "@" + path]], env, runs=3)
            print(f"{name:<24} {tool_time:>13.3f} {tool_peak:>9}")


if __name__ == "__main__":
    main()
