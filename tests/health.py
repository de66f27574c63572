#!/usr/bin/env python3
"""Health that tells the truth, against a PostgreSQL cluster of the test's
own: the receiving collector's /healthz turns 503 within 5 s of a commit
that hangs (its backend stopped with SIGSTOP) and 200 again once it is let
go, with every report of the burst stored; an idle collector's /healthz
turns 503 while the server is down and 200 once it is back; serve's
/healthz is answered while a question of its hangs in a stopped backend.
Prints how long each took."""
import http.client
import json
import os
import signal
import subprocess
import threading
import time
import unittest

import harness
import pg_cluster

PATHS = None


def get(port, path, timeout=10):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


def datagram(callsign, session, sequence):
    return json.dumps({"v": 2, "session": f"{session:016x}", "seq": sequence, "station": {"callsign": "W1AW"},
                       "reports": [{"callsign": callsign, "flags": 1, "time": int(time.time()), "info": {}}]}).encode()


def wait_for(condition, seconds, step=0.1):
    """Seconds until condition held, or None when it did not within seconds."""
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        if condition():
            return time.monotonic() - start
        time.sleep(step)
    return None


class Health(unittest.TestCase):
    def setUp(self):
        self.cluster = pg_cluster.Cluster().start()
        self.addCleanup(self.cluster.stop)

    def psql(self, sql):
        done = subprocess.run(["psql", self.cluster.conninfo, "-qAt", "-v", "ON_ERROR_STOP=1", "-c", sql],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.split()

    def backends(self, where):
        return [int(pid) for pid in self.psql(
            "SELECT pid FROM pg_stat_activity WHERE application_name = 'vextal-collector' AND " + where)]

    def collector(self):
        collector = harness.Collector(PATHS.collector, database=self.cluster.conninfo, http="127.0.0.1:0",
                                      stdout=subprocess.DEVNULL)
        self.addCleanup(collector.kill)
        return collector, collector.http_port

    def stored(self):
        """How many reports the database holds, read by a connection of a name
        of its own: none that backends() takes for the collector's."""
        return len(harness.stored(PATHS.collector, f"{self.cluster.conninfo} application_name=vextal-tests"))

    def test_a_commit_that_hangs_turns_health_to_503_and_back(self):
        collector, port = self.collector()
        sent = 0

        def send(count):
            nonlocal sent
            for _ in range(count):
                sent += 1
                collector.send(datagram(f"K{sent}", 77, sent))

        send(10)
        self.assertIsNotNone(wait_for(lambda: self.stored() == 10, 20))
        self.assertEqual(get(port, "/healthz")[0], 200)
        # The writer's backend: the one that has stored, not the checks' own.
        writers = self.backends("query NOT LIKE 'SELECT 1%' AND query <> ''")
        self.assertEqual(len(writers), 1, writers)
        os.kill(writers[0], signal.SIGSTOP)
        try:
            send(10)  # a commit starts, and hangs
            turned = wait_for(lambda: get(port, "/healthz")[0] == 503, 10)
            status, body = get(port, "/healthz")
            print(f"a commit hung: /healthz 503 after {turned:.2f} s: {body.strip()}")
            self.assertIsNotNone(turned)
            self.assertLess(turned, 5)
            self.assertRegex(body, r"^the database does not take reports: a call to it \(a commit\) has been under way")
            metrics = get(port, "/metrics")[1]
            self.assertRegex(metrics, r"\nvextal_collector_store_up 0\n")
        finally:
            os.kill(writers[0], signal.SIGCONT)
        back = wait_for(lambda: get(port, "/healthz")[0] == 200, 15)
        print(f"let go: /healthz 200 again after {back:.2f} s")
        self.assertIsNotNone(back)
        self.assertIsNotNone(wait_for(lambda: self.stored() == 20, 20))
        collector.stop()

    def test_an_idle_collectors_database_gone_turns_health_to_503_and_back(self):
        collector, port = self.collector()
        self.assertEqual(get(port, "/healthz")[0], 200)
        self.cluster.pause()
        turned = wait_for(lambda: get(port, "/healthz")[0] == 503, 15)
        status, body = get(port, "/healthz")
        print(f"the server stopped: an idle collector's /healthz 503 after {turned:.2f} s: {body.strip()}")
        self.assertIsNotNone(turned)
        self.assertIn("it cannot be reached", body)
        self.cluster.resume()
        back = wait_for(lambda: get(port, "/healthz")[0] == 200, 15)
        print(f"the server back: /healthz 200 again after {back:.2f} s")
        self.assertIsNotNone(back)
        collector.stop()

    def test_serve_answers_its_health_while_a_question_hangs(self):
        collector, port = self.collector()  # makes the tables
        self.assertEqual(get(port, "/healthz")[0], 200)
        time.sleep(0.5)  # in its loop, where a stop request is seen
        collector.stop()
        serve = harness.Collector(PATHS.collector, serve=True, database=self.cluster.conninfo)
        self.addCleanup(serve.kill)
        port = serve.http_port
        self.assertEqual(get(port, "/api/reports")[0], 200)
        stopped = self.backends("true")
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
        answered = {}
        try:
            asking = threading.Thread(target=lambda: answered.update(reports=get(port, "/api/reports", 60)))
            asking.start()
            time.sleep(0.5)
            times = []
            for _ in range(5):
                start = time.monotonic()
                status, _ = get(port, "/healthz")
                times.append(time.monotonic() - start)
                self.assertEqual(status, 200)  # a new connection to the server answers
            print(f"a question hung in a stopped backend: /healthz answered 200 in at most {max(times) * 1000:.1f} ms")
            self.assertLess(max(times), 1.0)
            self.assertNotIn("reports", answered)
        finally:
            for pid in stopped:
                os.kill(pid, signal.SIGCONT)
        asking.join(30)
        self.assertEqual(answered["reports"][0], 200)
        serve.stop(timeout=20)


if __name__ == "__main__":
    PATHS, run = harness.run_tests(__doc__.splitlines()[0], "collector")
    run()
