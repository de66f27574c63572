#!/usr/bin/env python3
"""vextal-collector serve and the receiving collector's --http, over plain
HTTP on loopback: the JSON API's answers (status, content type, values,
escaping, limits), the refused methods and filters, /metrics and /healthz
of both, a database that stops answering; and clients that try to hold
both servers: slow and silent connections from many loopback addresses,
requests too large, a summary of 50,000 stations. Prints the figures."""
import resource
import select
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness

OPTIONS = None
HOSTILE = "<img src=x onerror=alert(1)>\"'\u202e&amp;"


def datagram(station, *reports):
    now = int(time.time())
    return json.dumps({"v": 1, "station": station, "reports": [
        {"callsign": callsign, "flags": 1, "time": now, "info": info} for callsign, info in reports]}).encode()


def serving(database, *extra, prefix=()):
    """vextal-collector serve on a free port of 127.0.0.1."""
    return harness.Collector(OPTIONS.collector, *extra, serve=True, database=database, prefix=prefix)


def request(port, path, method="GET", body=None):
    """The status, the headers (lower-case names) and the body of one request."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request(method, path, body=body)
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        connection.close()


def get_json(port, path):
    status, headers, body = request(port, path)
    return status, headers["content-type"], json.loads(body)


def metric(text, name):
    match = re.search(r"^" + re.escape(name) + r" (\S+)$", text, re.M)
    return float(match.group(1)) if match else None


class WebView(unittest.TestCase):
    """One database, filled once by a collector, read by serve."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.database = os.path.join(cls.folder, "reports.sqlite")
        collector = harness.Collector(OPTIONS.collector, database=cls.database, http="127.0.0.1:0")
        cls.counts_port = collector.http_port
        for one in [datagram({"callsign": "W1AW", "locator": "FN31"},
                             ("K1ABC", {"frequency": "14074000", "mode": "ft8", "locator": "FN42"}),
                             ("K2XYZ", {"frequency": "7074000", "mode": "CW"})),
                    datagram({"callsign": "G4ABC", "locator": "IO91"},
                             (HOSTILE, {"frequency": "14074000", "note": "<b>&</b>\u2066"})),
                    b"not json"]:
            collector.send(one)
        deadline = time.monotonic() + 10
        while True:
            _, _, body = request(cls.counts_port, "/metrics")
            cls.collector_metrics = body.decode()
            if metric(cls.collector_metrics, "vextal_collector_stored_reports_total") == 3 and \
                    metric(cls.collector_metrics, 'vextal_collector_malformed_datagrams_total{cause="not_json"}') == 1:
                break
            assert time.monotonic() < deadline, cls.collector_metrics
            time.sleep(0.05)
        cls.collector_health = request(cls.counts_port, "/healthz")
        cls.collector_err = collector.stop()
        cls.serving = serving(cls.database)
        cls.port = cls.serving.http_port

    @classmethod
    def tearDownClass(cls):
        cls.serving.stop()
        shutil.rmtree(cls.folder)

    def test_reports_come_newest_first_with_every_field(self):
        status, content_type, answer = get_json(self.port, "/api/reports")
        self.assertEqual((status, content_type), (200, "application/json; charset=utf-8"))
        reports = answer["reports"]
        self.assertEqual([r["callsign"] for r in reports], [HOSTILE, "K2XYZ", "K1ABC"])
        self.assertEqual(answer["more"], False)
        k1abc = reports[2]
        self.assertEqual(k1abc["station"], {"callsign": "W1AW", "locator": "FN31"})
        self.assertEqual(k1abc["info"], {"frequency": "14074000", "mode": "ft8", "locator": "FN42"})
        self.assertEqual((k1abc["band"], k1abc["mode"], k1abc["flags"]), ("20m", "FT8", 1))
        self.assertRegex(k1abc["received"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertRegex(k1abc["sender"], r"^127\.0\.0\.1:\d+$")
        self.assertGreater(reports[0]["id"], reports[1]["id"])

    def test_texts_of_a_datagram_come_escaped_for_html_and_json(self):
        _, _, body = request(self.port, "/api/reports?callsign=" + "%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E%22'%E2%80%AE%26amp%3B")
        for raw in [b"<", b">", b"&", "\u202e".encode(), "\u2066".encode()]:
            self.assertNotIn(raw, body)
        report = json.loads(body)["reports"][0]
        self.assertEqual(report["callsign"], HOSTILE)
        self.assertEqual(report["info"]["note"], "<b>&</b>\u2066")

    def test_filters_find_what_they_name(self):
        cases = [
            ("callsign=k1abc", ["K1ABC"]),
            ("station=g4abc", [HOSTILE]),
            ("band=20m", [HOSTILE, "K1ABC"]),
            ("mode=cw", ["K2XYZ"]),
            ("band=20m&mode=FT8&station=W1AW", ["K1ABC"]),
            ("callsign=NOBODY", []),
            ("callsign=%00", []),  # a NUL names a callsign, none of the stored ones, not "any"
            ("band=20M", [HOSTILE, "K1ABC"]),
            ("band=14074000", [HOSTILE, "K1ABC"]),
            ("since=2026-01-01T00:00:00Z&until=2026-01-02T00:00:00Z", []),
            ("limit=1", [HOSTILE]),
        ]
        for query, callsigns in cases:
            status, _, answer = get_json(self.port, "/api/reports?" + query)
            self.assertEqual(status, 200, query)
            self.assertEqual([r["callsign"] for r in answer["reports"]], callsigns, query)
        _, _, answer = get_json(self.port, "/api/reports?limit=1")
        self.assertEqual(answer["more"], True)
        newest = answer["reports"][0]["id"]
        _, _, answer = get_json(self.port, f"/api/reports?after={newest - 1}")
        self.assertEqual([r["id"] for r in answer["reports"]], [newest])

    def test_requests_beyond_the_limits_are_refused_with_a_reason(self):
        cases = [
            ("/api/reports?limit=1001", "limit: '1001' is not a number from 1 to 1000"),
            ("/api/reports?since=32d", "the span from since to until is longer than 31 days"),
            ("/api/activity?since=1h&until=2h", "since must come before until"),
            ("/api/reports?after=x", "after: 'x' is not a number from 0 to 9223372036854775807"),
        ]
        for path, error in cases:
            status, content_type, answer = get_json(self.port, path)
            self.assertEqual((status, content_type, answer), (400, "application/json; charset=utf-8",
                                                              {"error": error}), path)
        status, _, _ = request(self.port, "/api/reports?callsign=" + "K" * 40000)
        self.assertIn(status, (413, 414, 431))

    def test_a_band_or_mode_it_does_not_know_is_refused_naming_those_it_knows(self):
        cases = [("band=21m", "band '21m' is none the collector knows: give one of 2200m, 630m, 160m, 80m,"),
                 ("band=20", "(did you mean 20m?)"),
                 ("mode=FT9", "mode 'FT9' is none of the reports kept: give one of CW, FT8 (in any case)")]
        for query, error in cases:
            status, _, answer = get_json(self.port, "/api/reports?" + query)
            self.assertEqual(status, 400, query)
            self.assertIn(error, answer["error"], query)
        _, _, filters = get_json(self.port, "/api/filters")
        self.assertEqual((filters["storedBands"], filters["modes"]), (["20m", "40m"], ["CW", "FT8"]))
        # query on the command line says the same, and ends as a mistake does.
        run = subprocess.run([OPTIONS.collector, "query", "--db", self.database, "--band", "21m"],
                             capture_output=True, text=True, timeout=10)
        self.assertEqual(run.returncode, 2)
        self.assertIn("vextal-collector: band '21m' is none the collector knows", run.stderr)
        run = subprocess.run([OPTIONS.collector, "query", "--db", self.database, "--station", "w1äw"],
                             capture_output=True, text=True, timeout=10)
        self.assertEqual((run.returncode, run.stdout), (0, ""))
        self.assertIn("callsigns are compared in any case for the letters A to Z only", run.stderr)

    def test_nothing_but_get_and_head_is_served(self):
        for method in ["POST", "PUT", "DELETE", "PATCH", "OPTIONS"]:
            status, headers, body = request(self.port, "/api/reports", method, body=b"x=1")
            self.assertEqual((status, headers.get("allow")), (405, "GET, HEAD"), method)
        _, got, body = request(self.port, "/")
        status, head, nothing = request(self.port, "/", "HEAD")
        self.assertEqual((status, nothing, head["content-length"]), (200, b"", str(len(body))))

    def test_the_page_and_its_files_come_from_the_program_under_a_strict_policy(self):
        cases = [("/", "text/html; charset=utf-8"), ("/app.js", "text/javascript; charset=utf-8"),
                 ("/style.css", "text/css; charset=utf-8"), ("/favicon.svg", "image/svg+xml")]
        for path, content_type in cases:
            status, headers, body = request(self.port, path)
            self.assertEqual((status, headers["content-type"]), (200, content_type), path)
            self.assertIn("default-src 'none'; script-src 'self'", headers["content-security-policy"])
            self.assertEqual(headers["x-content-type-options"], "nosniff")
        _, _, page = request(self.port, "/")
        self.assertNotIn(b"http", re.sub(rb'xmlns="http://www.w3.org/[^"]*"', b"", page))  # nothing from elsewhere
        self.assertEqual(request(self.port, "/elsewhere")[0], 404)

    def test_summary_and_activity_count_what_was_stored(self):
        status, content_type, summary = get_json(self.port, "/api/summary")
        self.assertEqual((status, content_type), (200, "application/json; charset=utf-8"))
        self.assertEqual(sorted((s["station"], s["lastHour"], s["lastDay"]) for s in summary["stations"]),
                         [("G4ABC", 1, 1), ("W1AW", 2, 2)])
        self.assertEqual(sorted((b["band"], b["lastDay"]) for b in summary["bands"]), [("20m", 2), ("40m", 1)])
        _, _, activity = get_json(self.port, "/api/activity?since=2h")
        self.assertEqual(sorted((h["band"], h["reports"]) for h in activity["hours"]), [("20m", 2), ("40m", 1)])
        hour = int(time.time()) // 3600 * 3600
        self.assertIn(activity["hours"][0]["hour"], [time.strftime("%Y-%m-%dT%H:00:00Z", time.gmtime(t))
                                                     for t in (hour, hour - 3600)])

    def test_metrics_and_health_of_serve(self):
        status, headers, body = request(self.port, "/metrics")
        self.assertEqual((status, headers["content-type"]), (200, "text/plain; version=0.0.4; charset=utf-8"))
        text = body.decode()
        self.assertEqual(metric(text, "vextal_store_reports"), 3)
        self.assertEqual(metric(text, "vextal_store_up"), 1)
        # The database and its index file beside it.
        self.assertEqual(metric(text, "vextal_store_bytes"),
                         sum(os.path.getsize(self.database + end) for end in ("", "-index")))
        self.assertEqual(request(self.port, "/healthz")[::2], (200, b"ok\n"))

    def test_the_receiving_collector_serves_its_counts(self):
        counts = re.search(r"reports (\d+), datagrams (\d+), senders (\d+), malformed (\d+), dropped (\d+), "
                           r"repeated (\d+), stored (\d+), duplicates (\d+)", self.collector_err)
        expected = dict(zip(["reports", "datagrams", "senders", "malformed", "dropped", "repeated", "stored",
                             "duplicates"], map(int, counts.groups())))
        text = self.collector_metrics
        self.assertEqual(metric(text, "vextal_collector_reports_total"), expected["reports"])
        self.assertEqual(metric(text, "vextal_collector_datagrams_total"), expected["datagrams"])
        self.assertEqual(metric(text, "vextal_collector_senders"), expected["senders"])
        self.assertEqual(sum(float(n) for n in re.findall(r"^vextal_collector_malformed_datagrams_total\{.*\} (\S+)$",
                                                          text, re.M)), expected["malformed"])
        self.assertEqual(metric(text, "vextal_collector_stored_reports_total"), expected["stored"])
        self.assertGreaterEqual(metric(text, "vextal_collector_commit_seconds_count"), 1)
        self.assertEqual(metric(text, 'vextal_collector_commit_seconds_bucket{le="+Inf"}'),
                         metric(text, "vextal_collector_commit_seconds_count"))
        self.assertEqual(self.collector_health[::2], (200, b"ok\n"))

    def test_serve_needs_no_write_access(self):
        nobody = harness.as_nobody()
        if nobody is None or not nobody:
            self.skipTest("needs root, to run serve as another user")
        folder = tempfile.mkdtemp()
        try:
            copy = os.path.join(folder, "copy.sqlite")
            shutil.copy(self.database, copy)
            os.chmod(copy, 0o444)
            os.chmod(folder, 0o755)  # nobody may read, and write nothing here
            copied = serving(copy, prefix=nobody)
            try:
                _, _, answer = get_json(copied.http_port, "/api/reports")
                self.assertEqual(len(answer["reports"]), 3)
            finally:
                copied.stop()
        finally:
            shutil.rmtree(folder)

    def test_a_database_that_stops_answering_is_unhealthy_with_the_reason(self):
        folder = tempfile.mkdtemp()
        try:
            copy = os.path.join(folder, "copy.sqlite")
            shutil.copy(self.database, copy)
            copied = serving(copy)
            try:
                size = os.path.getsize(copy)
                with open(copy, "r+b") as damaged:
                    damaged.write(b"\xff" * size)  # every page serve has not read yet is garbage now
                status, _, body = request(copied.http_port, "/healthz")
                self.assertEqual(status, 503)
                self.assertTrue(body.startswith(b"the store does not answer: "), body)
                status, _, answer = get_json(copied.http_port, "/api/reports")
                self.assertEqual(status, 503)
                self.assertTrue(answer["error"].startswith("the store does not answer: "), answer)
                self.assertEqual(metric(request(copied.http_port, "/metrics")[2].decode(), "vextal_store_up"), 0)
            finally:
                copied.stop()
        finally:
            shutil.rmtree(folder)

    def test_serve_says_what_is_wrong_on_its_command_line(self):
        cases = [
            (["serve"], "serve needs --db PATH"),
            (["serve", "--db", self.database, "--http", "127.0.0.1"], "'127.0.0.1' is not ADDRESS:PORT"),
            (["serve", "--db", self.database, "--tiles", "https://x.example/{z}.png"],
             "--tiles 'https://x.example/{z}.png' is not an http or https address with {z}, {x} and {y} in it"),
            (["serve", "--db", os.path.join(self.folder, "missing", "x.sqlite")], "cannot open the database"),
        ]
        for args, message in cases:
            run = subprocess.run([OPTIONS.collector, *args], capture_output=True, text=True, timeout=10)
            self.assertNotEqual(run.returncode, 0, args)
            self.assertIn(message, run.stderr, args)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            run = subprocess.run([OPTIONS.collector, "serve", "--db", self.database, "--http", f"127.0.0.1:{port}"],
                                 capture_output=True, text=True, timeout=10)
            self.assertEqual(run.returncode, 1)
            self.assertIn(f"cannot serve HTTP on 127.0.0.1:{port}: Address already in use", run.stderr)


def raw_exchange(port, data, source="127.0.0.1", timeout=5):
    """What the server answers to bytes of one connection, and how long it took."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as connection:
        start = time.monotonic()
        connection.sendall(data)
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
        return answer, time.monotonic() - start


class Hostile(unittest.TestCase):
    """Both servers, serve's over a database of 50,000 station callsigns and
    the receiving collector's --http, against clients that would hold them."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        database = os.path.join(cls.folder, "stations.sqlite")
        subprocess.run([OPTIONS.fill, "--db", database, "--reports", "50000", "--stations", "50000", "--hours", "20"],
                       check=True, capture_output=True, timeout=120)
        cls.serving = serving(database)
        cls.collector = harness.Collector(OPTIONS.collector, database=os.path.join(cls.folder, "received.sqlite"),
                                          http="127.0.0.1:0", stdout=subprocess.DEVNULL)
        cls.counts_port = cls.collector.http_port
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))

    @classmethod
    def tearDownClass(cls):
        cls.serving.stop()
        cls.collector.stop()
        shutil.rmtree(cls.folder)

    def test_a_summary_of_50000_stations_is_bounded(self):
        for query, rows in [("", 100), ("?limit=1000", 1000), ("?limit=1000&offset=49500", 500)]:
            status, _, body = request(self.serving.http_port, "/api/summary" + query)
            answer = json.loads(body)
            print(f"/api/summary{query} with 50,000 stations kept: {len(body):,} bytes, "
                  f"{len(answer['stations'])} stations of {answer['stationsCount']}")
            self.assertEqual((status, len(answer["stations"]), answer["stationsCount"]), (200, rows, 50000))
            self.assertLessEqual(len(body), 256 * 1024)

    def test_every_request_too_large_is_answered_with_an_error(self):
        for port in (self.serving.http_port, self.counts_port):
            cases = [
                ("600 parameters", "GET /api/reports?" + "&".join(f"p{i}=1" for i in range(600)) + " HTTP/1.1\r\n\r\n"),
                ("a 40 KB target", "GET /api/reports?callsign=" + "K" * 40000 + " HTTP/1.1\r\n\r\n"),
                ("a 40 KB header", "GET /healthz HTTP/1.1\r\nX-Big: " + "a" * 40000 + "\r\n\r\n"),
                ("5,000 headers", "GET /healthz HTTP/1.1\r\n" + "".join(f"X-{i}: a\r\n" for i in range(5000)) + "\r\n"),
            ]
            for what, data in cases:
                answer, took = raw_exchange(port, data.encode())
                status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None
                print(f"port {port}, {what}: {status} in {took * 1000:.1f} ms")
                self.assertIn(status, (400, 414, 431), what)
                self.assertLess(took, 2, what)

    def test_slow_and_silent_clients_lock_no_one_out(self):
        """128 connections from 8 addresses sending a header line every 3 s,
        and 1,000 silent ones from 40 more: /healthz from another address is
        answered within a second every time, the slow and silent ones are
        ended once their headers are 10 s late, and a host holds 16 at most."""
        for port in (self.serving.http_port, self.counts_port):
            slow = [socket.create_connection(("127.0.0.1", port), source_address=(f"127.0.0.{2 + i % 8}", 0))
                    for i in range(128)]
            silent, made = [], []
            for i in range(1000):
                try:
                    silent.append(socket.create_connection(("127.0.0.1", port), timeout=5,
                                                           source_address=(f"127.0.1.{1 + i % 40}", 0)))
                except OSError:
                    pass
            made = list(silent)
            start = time.monotonic()
            for connection in slow:
                connection.sendall(b"GET /healthz HTTP/1.1\r\n")
            probes, lines = [], 0
            while time.monotonic() - start < 8:
                if time.monotonic() - start > 3 * (lines + 1):
                    lines += 1
                    for connection in slow:
                        connection.sendall(b"X-Slow: %d\r\n" % lines)
                begun = time.monotonic()
                status, _, _ = request(port, "/healthz")
                probes.append((status, time.monotonic() - begun))
                time.sleep(0.3)
            # A host's 17th connection and beyond were closed at once: what is left open of each is 16.
            held = self.still_open(silent, wait=0)
            time.sleep(max(0.0, start + 11 - time.monotonic()))
            ended = [s for s in slow + silent if not self.still_open([s], wait=0)]
            for connection in slow + silent:
                connection.close()
            for connection in set(made) - set(silent):
                connection.close()
            worst = max(took for _, took in probes)
            print(f"port {port}: {len(probes)} probes of /healthz beside 128 slow and {len(silent)} silent "
                  f"connections, {held} of them held, all answered {sorted(set(s for s, _ in probes))} within "
                  f"{worst * 1000:.1f} ms; after 11 s, {len(ended)} of {len(slow) + len(silent)} ended")
            self.assertTrue(all(s == 200 for s, _ in probes), probes)
            self.assertLess(worst, 1.0)
            self.assertLessEqual(held, 40 * 16)
            self.assertEqual(len(ended), len(slow) + len(silent))

    @staticmethod
    def still_open(connections, wait):
        """How many of the connections the server has not closed (nor answered)."""
        count = 0
        for connection in connections:
            poller = select.poll()
            poller.register(connection, select.POLLIN)
            if not poller.poll(wait * 1000):
                count += 1
                continue
            try:
                connection.setblocking(False)
                if connection.recv(1, socket.MSG_PEEK):
                    count += 1
            except BlockingIOError:
                count += 1
            except OSError:
                pass
        return count


if __name__ == "__main__":
    # --fill: the fill-store program
    OPTIONS, run_cases = harness.run_tests(__doc__, "collector", "fill")
    run_cases()
