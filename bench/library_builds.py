#!/usr/bin/env python3
"""Runs bench/library_bench against this tree's library and an earlier revision's, side by side.

The benchmark drives the library through its six operations only, so one
program measures both: each build's libvextal.so.1 is put in its place in
turn (LD_LIBRARY_PATH), the runs taken alternately so that a busy moment of
the machine falls on both alike, and the best of each kept."""
import argparse
import json
import os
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


def build_baseline(revision, folder):
    """The library of revision, built in folder; returns the folder holding libvextal.so.1."""
    source = os.path.join(folder, "source")
    os.mkdir(source)
    archive = subprocess.run(["git", "archive", revision], check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
    build = os.path.join(folder, "build")
    subprocess.run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DVEXTAL_TESTS=OFF",
                    "-DVEXTAL_BUILD_TESTS=OFF", "-Wno-dev", "--no-warn-unused-cli"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "vextal", "-j", str(os.cpu_count())], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "library")


def run(bench, library):
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.abspath(library))
    done = subprocess.run([bench, "--benchmark_format=json", "--benchmark_filter=SeenCallsign|FullBuffer"],
                          env=env, check=True, capture_output=True, text=True)
    return {b["name"]: b for b in json.loads(done.stdout)["benchmarks"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", required=True, help="library_bench of this tree's build")
    parser.add_argument("--library", required=True, help="folder of this tree's libvextal.so.1")
    parser.add_argument("--baseline", required=True, help="the git revision to compare with")
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        builds = [(options.baseline, build_baseline(options.baseline, folder)), ("this tree", options.library)]
        best = [None, None]
        for _ in range(options.runs):
            for index, (_, library) in enumerate(builds):
                result = run(options.bench, library)
                seen = best[index]
                if seen is None or result["BM_SeenCallsign"]["cpu_time"] < seen["BM_SeenCallsign"]["cpu_time"]:
                    best[index] = result
    print(f"{'build':<14}" + "".join(f"{title:>17}" for title, *_ in COLUMNS))
    for (name, _), result in zip(builds, best):
        cells = [form.format(result[benchmark][field]) for _, benchmark, field, form in COLUMNS]
        print(f"{name[:14]:<14}" + "".join(f"{cell:>17}" for cell in cells))
    old, new = (b["BM_SeenCallsign"]["reports/s"] for b in best)
    print(f"\nreports a second: {new / old:.2f} times {options.baseline}'s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
