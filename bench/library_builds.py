#!/usr/bin/env python3
"""Runs bench/library_bench against this tree's library and an earlier revision's, side by side.

The benchmark drives the library through operations that every revision
has, so one program measures both: each build's libvextal.so.1 is put in
its place in turn (LD_LIBRARY_PATH), the runs taken alternately so that a
busy moment of the machine falls on both alike, and the best of each kept. The earlier
build may be configured otherwise (--baseline-option): HEAD with
-DVEXTAL_HARDENING=OFF sets the hardened library beside the same code
without hardening. --instructions adds what does not vary with the
machine's load: the instructions a call of VextalSeenCallsign takes, counted
by callgrind over BM_SeenCallsign/fixed, the same calls in every build."""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

COLUMNS = [
    ("reports/s", "BM_SeenCallsign", "reports/s", "{:,.0f}"),
    ("CPU ns/report", "BM_SeenCallsign", "cpu_time", "{:,.0f}"),
    ("allocs/report", "BM_SeenCallsign", "allocs/report", "{:.2f}"),
    ("bytes/report", "BM_SeenCallsign", "bytes/report", "{:.1f}"),
    ("full buffer KiB", "BM_FullBuffer/iterations:1", "heap KiB in use", "{:,.0f}"),
]


def build_baseline(revision, folder, options):
    """The library of revision, built in folder with the CMake options given;
    returns the folder holding libvextal.so.1."""
    source = os.path.join(folder, "source")
    os.mkdir(source)
    archive = subprocess.run(["git", "archive", revision], check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
    build = os.path.join(folder, "build")
    subprocess.run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DVEXTAL_TESTS=OFF",
                    "-DVEXTAL_BUILD_TESTS=OFF", "-Wno-dev", "--no-warn-unused-cli", *options], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "vextal", "-j", str(os.cpu_count())], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "library")


def instructions_a_call(bench, library, folder, function="VextalSeenCallsign"):
    """The instructions that a call of function takes, inclusive, counted
    by callgrind: the costs of the calls into it over their number."""
    out = os.path.join(folder, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", bench,
                    "--benchmark_filter=^BM_SeenCallsign/fixed/"], env=dict(os.environ, LD_LIBRARY_PATH=library),
                   check=True, capture_output=True)
    names, target, pending, calls, cost = {}, None, None, 0, 0
    with open(out, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            named = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if named:
                if named.group(3):
                    names[named.group(2)] = named.group(3)
                if named.group(1) == "cfn":
                    target = names.get(named.group(2))
            elif line.startswith("calls="):
                pending = int(line[6:].split()[0]) if target == function else None
            elif pending is not None:  # the call's inclusive cost follows it
                calls, cost, pending = calls + pending, cost + int(line.split()[-1]), None
    return cost / calls


def run(bench, library):
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.abspath(library))
    done = subprocess.run([bench, "--benchmark_format=json", "--benchmark_filter=^BM_SeenCallsign$|FullBuffer"],
                          env=env, check=True, capture_output=True, text=True)
    return {b["name"]: b for b in json.loads(done.stdout)["benchmarks"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", required=True, help="library_bench of this tree's build")
    parser.add_argument("--library", required=True, help="folder of this tree's libvextal.so.1")
    parser.add_argument("--baseline", required=True, help="the git revision to compare with")
    parser.add_argument("--baseline-option", action="append", default=[],
                        help="a CMake option for the earlier build, e.g. -DVEXTAL_HARDENING=OFF (repeatable)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--instructions", action="store_true", help="count instructions a call too (valgrind)")
    options = parser.parse_args()
    baseline = " ".join([options.baseline, *options.baseline_option])
    with tempfile.TemporaryDirectory() as folder:
        builds = [(baseline, build_baseline(options.baseline, folder, options.baseline_option)),
                  ("this tree", options.library)]
        best = [None, None]
        for _ in range(options.runs):
            for index, (_, library) in enumerate(builds):
                result = run(options.bench, library)
                seen = best[index]
                if seen is None or result["BM_SeenCallsign"]["cpu_time"] < seen["BM_SeenCallsign"]["cpu_time"]:
                    best[index] = result
        counted = [instructions_a_call(options.bench, library, folder) for _, library in builds] \
            if options.instructions else None
    width = max(14, *(len(name) for name, _ in builds))
    print(f"{'build':<{width}}" + "".join(f"{title:>17}" for title, *_ in COLUMNS))
    for (name, _), result in zip(builds, best):
        cells = [form.format(result[benchmark][field]) for _, benchmark, field, form in COLUMNS]
        print(f"{name:<{width}}" + "".join(f"{cell:>17}" for cell in cells))
    old, new = (b["BM_SeenCallsign"]["reports/s"] for b in best)
    print(f"\nreports a second: {new / old:.3f} times {baseline}'s")
    old, new = (b["BM_SeenCallsign"]["cpu_time"] for b in best)
    print(f"CPU time a report: {new / old:.3f} times {baseline}'s")
    if counted:
        print(f"instructions a report: {counted[1]:,.0f} beside {counted[0]:,.0f}, "
              f"{counted[1] / counted[0]:.3f} times {baseline}'s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
