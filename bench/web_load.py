#!/usr/bin/env python3
"""The web view under load, on loopback: requests a second of /api/reports
with 20,000 reports stored, from 1 client and from 16 at once (each its own
process and keep-alive connection, looping for a few seconds), and their
ratio; then, with 50,000 station callsigns stored, the size of
/api/summary and how long /healthz takes, quiet and while 4 clients loop on
/api/summary. Each figure over --runs runs, printed as its range."""
import argparse
import http.client
import multiprocessing
import os
import re
import signal
import statistics
import subprocess
import tempfile
import time


def loop(port, path, seconds, ready, start, counts, client=0):
    """One client, from an address of loopback of its own, as clients are
    hosts of their own: GETs path over one connection until seconds have
    passed."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30,
                                            source_address=(f"127.0.3.{1 + client}", 0))
    ready.wait()
    begin = start.value
    while time.time() < begin:
        time.sleep(0.001)
    done = 0
    while time.time() < begin + seconds:
        connection.request("GET", path)
        response = connection.getresponse()
        response.read()
        assert response.status == 200, response.status
        done += 1
    counts.put(done)
    connection.close()


def rate(port, path, clients, seconds):
    """Requests a second of clients looping on path at once."""
    ready, counts = multiprocessing.Event(), multiprocessing.Queue()
    start = multiprocessing.Value("d", 0.0)
    workers = [multiprocessing.Process(target=loop, args=(port, path, seconds, ready, start, counts, client))
               for client in range(clients)]
    for worker in workers:
        worker.start()
    start.value = time.time() + 0.5
    ready.set()
    total = sum(counts.get(timeout=seconds + 60) for _ in workers)
    for worker in workers:
        worker.join()
    return total / seconds


def serve(collector, database):
    process = subprocess.Popen([collector, "serve", "--db", database, "--http", "127.0.0.1:0"],
                               stderr=subprocess.PIPE, text=True)
    port = int(re.search(r":(\d+)/$", process.stderr.readline().strip()).group(1))
    return process, port


def stop(process):
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=20)


def latencies(port, path, samples):
    """Milliseconds of each GET, a new connection each, as a health check makes them."""
    times = []
    for _ in range(samples):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        begin = time.perf_counter()
        connection.request("GET", path)
        response = connection.getresponse()
        response.read()
        times.append((time.perf_counter() - begin) * 1000)
        connection.close()
        time.sleep(0.01)
    return times


def spread(values, form="{:,.0f}"):
    return form.format(min(values)) + (" to " + form.format(max(values)) if len(values) > 1 else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--collector", required=True)
    parser.add_argument("--fill", required=True, help="the fill-store program")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=4)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        reports = os.path.join(folder, "reports.sqlite")
        subprocess.run([options.fill, "--db", reports, "--reports", "20000", "--hours", "20"], check=True,
                       capture_output=True)
        process, port = serve(options.collector, reports)
        try:
            one, sixteen = [], []
            for _ in range(options.runs):
                one.append(rate(port, "/api/reports", 1, options.seconds))
                sixteen.append(rate(port, "/api/reports", 16, options.seconds))
            ratios = [b / a for a, b in zip(one, sixteen)]
            print(f"/api/reports, 20,000 reports stored, {os.cpu_count()} cores, {options.runs} runs of "
                  f"{options.seconds:g} s:")
            print(f"  1 client:   {spread(one)} requests a second")
            print(f"  16 clients: {spread(sixteen)} requests a second")
            print(f"  16 against 1: {spread(ratios, '{:.1f}')} times")
        finally:
            stop(process)

        stations = os.path.join(folder, "stations.sqlite")
        subprocess.run([options.fill, "--db", stations, "--reports", "50000", "--stations", "50000", "--hours", "20"],
                       check=True, capture_output=True)
        process, port = serve(options.collector, stations)
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            begin = time.perf_counter()
            connection.request("GET", "/api/summary")
            body = connection.getresponse().read()
            asked = (time.perf_counter() - begin) * 1000
            connection.close()
            summary_ms = latencies(port, "/api/summary", 20)
            print(f"/api/summary, 50,000 station callsigns stored: {len(body):,} bytes, {asked:.1f} ms asked of "
                  f"the store, {statistics.median(summary_ms):.1f} ms median of the 20 after it")
            quiet, loaded, loaded_max = [], [], []
            for _ in range(options.runs):
                quiet.append(statistics.median(latencies(port, "/healthz", 100)))
                ready, counts = multiprocessing.Event(), multiprocessing.Queue()
                start = multiprocessing.Value("d", time.time() + 0.5)
                busy = [multiprocessing.Process(target=loop, args=(port, "/api/summary", options.seconds + 1, ready,
                                                                   start, counts, client)) for client in range(4)]
                for worker in busy:
                    worker.start()
                ready.set()
                time.sleep(1)
                times = latencies(port, "/healthz", 100)
                loaded.append(statistics.median(times))
                loaded_max.append(max(times))
                for worker in busy:
                    counts.get(timeout=120)
                    worker.join()
            print(f"/healthz quiet: median {spread(quiet, '{:.2f}')} ms")
            print(f"/healthz while 4 clients loop on /api/summary: median {spread(loaded, '{:.2f}')} ms, "
                  f"slowest of 100 {spread(loaded_max, '{:.1f}')} ms")
        finally:
            stop(process)


if __name__ == "__main__":
    main()
