#!/usr/bin/env python3
"""/metrics of the receiving collector scraped while 100,000 reports arrive
from the tool and the library, into a database: every scrape is whole
(counters never go back, stored never apart from reports), and once the
collector is idle its counters are its counts line, number for number, and
the library holds no more as confirmed than was stored. The database is on
tmpfs where there is one: the figures are of counting, not of the disk.
Prints them."""
import http.client
import os
import re
import signal
import subprocess
import threading
import time
import unittest

import harness

REPORTS = 100_000
COUNTS = ["reports", "datagrams", "senders", "malformed", "dropped", "repeated", "stored", "duplicates"]
METRICS = {
    "reports": "vextal_collector_reports_total",
    "datagrams": "vextal_collector_datagrams_total",
    "senders": "vextal_collector_senders",
    "dropped": "vextal_collector_dropped_datagrams_total",
    "repeated": "vextal_collector_repeated_datagrams_total",
    "stored": "vextal_collector_stored_reports_total",
    "duplicates": "vextal_collector_duplicate_reports_total",
}


def scrape(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", "/metrics")
        response = connection.getresponse()
        assert response.status == 200, response.status
        text = response.read().decode()
    finally:
        connection.close()
    values = {name: int(float(re.search("^" + metric + r" (\S+)$", text, re.M).group(1)))
              for name, metric in METRICS.items()}
    values["malformed"] = sum(int(float(n)) for n in
                              re.findall(r"^vextal_collector_malformed_datagrams_total\{[^}]*\} (\S+)$", text, re.M))
    values["commits"] = int(float(re.search(r"^vextal_collector_commit_seconds_count (\S+)$", text, re.M).group(1)))
    return values


def counts_line(text):
    match = re.search(r"reports (\d+), datagrams (\d+), senders (\d+), malformed (\d+), dropped (\d+), "
                      r"repeated (\d+), stored (\d+), duplicates (\d+)", text)
    return dict(zip(COUNTS, map(int, match.groups()))) if match else None


class Metrics(unittest.TestCase):
    def test_scrapes_are_whole_and_the_counts_lines_numbers(self):
        folder = harness.own_folder("vextal-metrics-", "/dev/shm" if os.path.isdir("/dev/shm") else None)
        collector = harness.Collector(OPTIONS.collector, database=os.path.join(folder, "r.sqlite"), http="127.0.0.1:0",
                                      stdout=subprocess.DEVNULL)
        self.addCleanup(collector.kill)
        http_port = collector.http_port
        path = os.path.join(folder, "reports.txt")
        with open(path, "w") as out:
            out.write("-T 0 -l callsign,W1AW,locator,FN31\n")
            for n in range(OPTIONS.reports):
                out.write(f"-r callsign,K{n},frequency,{14070000 + n % 3000}\n")
        scrapes, done = [], threading.Event()

        def keep_scraping():
            while not done.is_set():
                scrapes.append(scrape(http_port))
                time.sleep(0.05)

        scraper = threading.Thread(target=keep_scraping)
        scraper.start()
        tool = harness.Tool(OPTIONS.tool, "-h", "127.0.0.1", "-p", str(collector.port), "@" + path)
        try:
            tool.finish(timeout=600, rc=None)
        finally:
            done.set()
            scraper.join()
        # What was sent and never confirmed may still be arriving: the
        # collector is left until its counts stand still.
        settled = scrape(http_port)
        while True:
            time.sleep(0.5)
            later = scrape(http_port)
            if later == settled:
                break
            settled = later
        # The counts line SIGUSR1 asks for comes after the loop published
        # what it had stored: the scrape after it shows the same numbers.
        told = len(collector.notices())
        collector.send_signal(signal.SIGUSR1)
        harness.wait_until(lambda: "\n" in collector.notices()[told:], 10)
        asked = counts_line(collector.notices()[told:].split("\n")[0])
        after = scrape(http_port)
        err = collector.stop()
        final = counts_line(err)

        confirmed = harness.confirmed_count(tool.closing)
        print(f"tool: {OPTIONS.reports} reports in {tool.elapsed:.2f} s, {confirmed} confirmed")
        print(f"scrapes while they arrived: {len(scrapes)}; "
              f"reports seen in them: {', '.join(str(s['reports']) for s in scrapes[:: max(1, len(scrapes) // 8)])}")
        print("counts line:", ", ".join(f"{k} {v}" for k, v in final.items()) if final else None)
        print("/metrics:   ", ", ".join(f"{k} {after[k]}" for k in COUNTS), f"(commits {after['commits']})")
        self.assertIn(" reports in ", tool.out, "the tool failed")
        self.assertGreaterEqual(len(scrapes), 3, "scrapes while the reports arrived")
        for before, later in zip(scrapes, scrapes[1:]):
            self.assertFalse(any(later[k] < before[k] for k in METRICS), f"a counter went back: {before} then {later}")
        self.assertTrue(all(s["stored"] == s["reports"] for s in scrapes),
                        "a scrape showed stored reports apart from reports taken")
        self.assertTrue(asked and final, f"no counts line: {err[-500:]}")
        scraped = {name: after[name] for name in COUNTS}
        self.assertEqual(asked, scraped, "the counts line SIGUSR1 asked for, and /metrics")
        self.assertEqual(final, scraped, "the last counts line, and /metrics")
        self.assertLessEqual(confirmed, final["stored"], "the library holds more as confirmed than was stored")


def options(parser):
    parser.add_argument("--reports", type=int, default=REPORTS)


if __name__ == "__main__":
    OPTIONS, run_cases = harness.run_tests(__doc__, "tool", "collector", options=options)
    run_cases()
