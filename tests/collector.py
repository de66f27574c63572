#!/usr/bin/env python3
"""vextal-collector as an operator runs it: its command line, its outputs
and their errors, its signals, what it prints of hostile datagrams, and its
database: round trips through query and summary, the duplicate rule, a kill
in mid-stream, and a database it may not write."""
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
import unittest

import harness

OPTIONS = None
NOW = int(time.time())


def datagram(reports, station=None, v=1):
    station = {"callsign": "W1AW", "locator": "FN31"} if station is None else station
    return json.dumps({"v": v, "station": station, "reports": reports}, separators=(",", ":")).encode()


def report(callsign, when=NOW, **info):
    return {"callsign": callsign, "flags": 129, "time": when, "info": info}


SESSION = "00000000000000aa"


def numbered(sequence, reports, v=3, station=None, session=SESSION):
    """A datagram of a session, written as the library of version v writes one."""
    station = {"callsign": "W1AW"} if station is None else station
    return json.dumps({"v": v, "session": session, "seq": sequence, "station": station, "reports": reports},
                      separators=(",", ":")).encode()


def answers(sender, timeout=2.0):
    """The answers the sender has, in order, once none came for a while."""
    got = []
    sender.settimeout(timeout)
    try:
        while True:
            got.append(json.loads(sender.recv(2048)))
            sender.settimeout(0.2)
    except socket.timeout:
        return got


def named(answer, field):
    """The numbers a list of an answer names."""
    return [n for r in answer.get(field, []) for n in (range(r[0], r[1] + 1) if isinstance(r, list) else [r])]


def run(*args, timeout=10, **kwargs):
    return subprocess.run([OPTIONS.collector, *args], capture_output=True, text=True, timeout=timeout, **kwargs)


def running(*args, port=0, **options):
    """The collector listening on a port of 127.0.0.1 (0: a free one), printing text lines."""
    return harness.Collector(OPTIONS.collector, *args, listen=f"127.0.0.1:{port}", json=False, **options)


def stop(collector, number=signal.SIGINT, settle=0.3):
    """Ends it by Ctrl-C (or number) once what is in flight was read: its notices."""
    return collector.stop(number, settle)


class CommandLine(unittest.TestCase):
    def test_mistakes_are_refused_with_a_word_and_a_pointer_to_help(self):
        cases = [
            (["--listen", "127.0.0.1:99999"], "port '99999' is not a number from 0 to 65535"),
            (["--listen", "127.0.0.1:65537"], "port '65537' is not a number from 0 to 65535"),
            (["--listen", ":17760000"], "port '17760000' is not a number from 0 to 65535"),
            (["--listen", "127.0.0.1:http"], "port 'http' is not a number from 0 to 65535"),
            (["--listen", "127.0.0.1"], "'127.0.0.1' is not ADDRESS:PORT"),
            (["--bogus"], "unrecognized option '--bogus'"),
            (["--listen"], "option '--listen' requires an argument"),
            (["--count", "0"], "--count '0' is not a number from 1 up"),
            (["--stats-every", "x"], "--stats-every 'x' is not a number of seconds from 1 to 86400 (a day)"),
            (["--stats-every", "86401"], "--stats-every '86401' is not a number of seconds from 1 to 86400"),
            (["--stats-every", "9223372036854775807"], "--stats-every '9223372036854775807' is not a number"),
            (["--stats-every", "0"], "--stats-every '0' is not a number of seconds from 1 to 86400"),
            (["--keep", "-1"], "--keep '-1' is not a number of days from 0 to 100000"),
            (["--keep", "100001"], "--keep '100001' is not a number of days from 0 to 100000"),
            (["--keep", "1d"], "--keep '1d' is not a number of days"),
            (["stray"], "unexpected argument 'stray'"),
            (["--db", ""], "--db needs a database, not an empty word"),
            (["--db="], "--db needs a database, not an empty word"),
            (["--keep", "5"], "--keep goes with --db: without a database nothing is kept"),
            (["query"], "query needs --db PATH"),
            (["query", "--db", "x", "--since", "yesterday"], "--since 'yesterday' is no time"),
            (["query", "--db", "x", "--since", "2026-02-30T00:00:00Z"], "--since '2026-02-30T00:00:00Z' is no time"),
            (["query", "--db", "x", "--since", "2026-12-18T24:30:00Z"], "--since '2026-12-18T24:30:00Z' is no time"),
            (["query", "--db", "x", "--since", " 5"], "--since ' 5' is no time"),
            (["summary", "--limit", "3"], "unrecognized option '--limit'"),
        ]
        for args, message in cases:
            done = run(*args)
            self.assertEqual(done.returncode, 2, args)
            self.assertEqual(done.stdout, "", args)
            lines = done.stderr.splitlines()
            self.assertTrue(lines and lines[0].startswith("vextal-collector: ") and message in lines[0], (args, lines))
            self.assertEqual(lines[-1], "Try 'vextal-collector --help' for more information.", args)

    def test_help_and_version_go_to_standard_output(self):
        done = run("--help")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertTrue(done.stdout.startswith("Usage: vextal-collector "), done.stdout)
        self.assertIn("--db PATH", done.stdout)
        done = run("--version")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertRegex(done.stdout, r"^vextal-collector \d+\.\d+\.\d+\n$")

    def test_an_option_takes_its_value_after_an_equals_sign_too(self):
        collector = harness.Collector(OPTIONS.collector, "--listen=127.0.0.1:0", "--count=1", listen=None)
        collector.send(datagram([report("K1ABC")]))
        collector.finish(timeout=10)
        self.assertEqual(json.loads(collector.output())["callsign"], "K1ABC")


class Outputs(unittest.TestCase):
    def test_text_lines_show_when_it_was_received_beside_the_senders_time(self):
        collector = running("--count", "1")
        collector.send(datagram([report("K1ABC", when=1_800_000_000, frequency="14074000")]))
        collector.finish()
        out = collector.output()
        self.assertRegex(out, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ 2027-01-15T08:00:00Z 127\.0\.0\.1:\d+ W1AW K1ABC "
                              r"flags=0x81 frequency=14074000\n$")
        received = out.split()[0]
        self.assertLess(abs(time.mktime(time.strptime(received, "%Y-%m-%dT%H:%M:%SZ")) - time.mktime(time.gmtime())), 60)

    def test_json_lines_give_both_times_in_utc(self):
        collector = running("--count", "1", "--json")
        collector.send(datagram([report("K1ABC", when=1_800_000_000)]))
        collector.finish()
        line = json.loads(collector.output())
        self.assertEqual(line["time"], "2027-01-15T08:00:00Z")
        self.assertRegex(line["received"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

    def test_nothing_a_sender_chose_reaches_an_output_raw(self):
        forged = "\x1b]0;PWNED\x07\x1b[2J\nvextal-collector: reports 999"
        hostile = ["\x9b2J", "a\x7fb", "x\u2028y", "\u202eevil", "\u2066z", "w=x y"]
        for mode in ([], ["--json"]):
            collector = running("--count", "2", *mode)
            collector.send(datagram([{"callsign": forged, "flags": -1, "time": 0}]),
                           datagram([report("K1ABC", **{f"k{i}": text for i, text in enumerate(hostile)}),
                                     report("K2ABC", x="y z"), ]))
            err, out = collector.finish(), collector.output()
            for stream in (out, err):
                body = stream.replace("\n", "")
                self.assertIsNone(re.search("[\x00-\x1f\x7f-\x9f\u2028\u2029\u202a-\u202e\u2066-\u2069]", body), stream)
            self.assertEqual(len(err.splitlines()), 2, err)  # the refusal, and the summary: nothing forged
            self.assertTrue(all(line.startswith("vextal-collector: ") for line in err.splitlines()))
            self.assertIn('report of "\\u001b]0;PWNED\\u0007\\u001b[2J\\nvextal-collector: reports 999" has no valid',
                          err)
            lines = out.splitlines()
            self.assertEqual(len(lines), 2)
            if mode:
                self.assertEqual(json.loads(lines[0])["info"], {f"k{i}": text for i, text in enumerate(hostile)})
            else:
                self.assertTrue(lines[0].endswith(' k5="w=x y"'), lines[0])
                self.assertTrue(lines[1].endswith(' x="y z"'), lines[1])

    def test_a_flood_of_junk_is_told_at_most_once_a_second_for_each_cause_with_its_count(self):
        collector = running()
        self.addCleanup(collector.kill)
        start = time.monotonic()
        for n in range(1000):
            collector.send(b"{" + str(n).encode(), b"x" * 1300)
            if n % 100 == 99:
                time.sleep(0.001)  # within any socket's buffer
        collector.send(datagram([report("K1ABC")]))
        # Every junk datagram was read before it; a collector that stops
        # taking (blocked on its standard error) never gets to it.
        self.assertTrue(harness.wait_until(collector.lines, 10) and "K1ABC" in collector.lines()[0],
                        "the collector stopped taking")
        seconds = time.monotonic() - start
        err = stop(collector)
        told = [line for line in err.splitlines() if "malformed datagram" in line]
        counts = {"not JSON": 0, "too large": 0}
        for line in told:
            more = re.match(r"vextal-collector: (\d+) more malformed datagrams? \((not JSON|too large)\), the last of ",
                            line)
            if more:
                counts[more.group(2)] += int(more.group(1))
            else:
                counts["too large" if "larger than 1200 bytes" in line else "not JSON"] += 1
        self.assertEqual(counts, {"not JSON": 1000, "too large": 1000}, told)
        self.assertLessEqual(len(told), 2 * (int(seconds) + 2), told)
        self.assertIn(", malformed 2000, ", err.splitlines()[-1])

    def test_a_reader_that_goes_away_ends_it(self):
        collector = running(stdout=subprocess.PIPE)
        collector.send(datagram([report("K1ABC")]))
        self.assertIn("K1ABC", collector.process.stdout.readline())
        collector.process.stdout.close()
        for n in range(50):  # a pipe's worth and more, until it sees the reader gone
            collector.send(datagram([report(f"K{n}XYZ", note="x" * 500)]))
            time.sleep(0.01)
        try:
            status = collector.wait(timeout=10)
        except AssertionError:
            self.fail("the collector went on writing into a closed pipe")
        self.assertEqual(status, 1)
        self.assertIn("vextal-collector: cannot write the output: Broken pipe", collector.notices())

    def test_a_full_output_is_an_error_and_acknowledges_nothing(self):
        def acknowledged(stdout):
            """Whether a datagram of version 2 is acknowledged, and how the collector ends."""
            collector = running("--count", "2", stdout=stdout)
            one = json.loads(datagram([report("K1ABC"), report("K2ABC")]))
            one.update(v=2, session="00000000000000aa", seq=1)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
                sender.settimeout(2)
                collector.send(json.dumps(one).encode(), sender=sender)
                try:
                    sender.recv(2000)
                    answered = True
                except socket.timeout:
                    answered = False
            return answered, collector.wait(), collector.notices()

        answered, status, _ = acknowledged(subprocess.DEVNULL)
        self.assertEqual((answered, status), (True, 0), "a report printed is acknowledged")
        with open("/dev/full", "w") as full:
            answered, status, err = acknowledged(full)
        self.assertEqual(status, 1)
        self.assertIn("vextal-collector: cannot write the output: No space left on device", err)
        self.assertFalse(answered, "what could not be printed is not acknowledged, so that it comes again")


class Answers(unittest.TestCase):
    """Version 3's answers, from a sender written here, and version 2's."""

    def test_each_version_is_answered_in_its_form_and_a_repeat_again(self):
        collector = running()
        for v in (3, 2):
            collector.send(numbered(1, [report("K1ABC")], v), numbered(2, [report("K2ABC")], v))
            first = answers(collector.sender)
            collector.send(numbered(1, [report("K1ABC")], v))
            again = answers(collector.sender)
            numbers = sorted(n for a in first for n in (named(a, "acks") if v == 3 else a["acks"]))
            self.assertEqual(numbers, [1, 2], first)
            self.assertTrue(all(a["v"] == v and a["session"] == SESSION for a in first + again), first + again)
            if v == 3:
                self.assertEqual(again, [{"v": 3, "session": SESSION, "acks": [[1, 2]]}])
                self.assertTrue(all("held" not in a and a["delay"] >= 0 for a in first), first)
            else:
                self.assertEqual(again, [{"v": 2, "session": SESSION, "acks": [1]}])
            collector.sender.close()
            collector.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # another session
        err, out = stop(collector), collector.output()
        self.assertEqual(out.count("\n"), 4, out)
        self.assertIn(", repeated 2", err.splitlines()[-1])

    def test_a_locked_database_is_told_held_at_once_and_acknowledged_once_stored(self):
        folder = tempfile.mkdtemp(prefix="vextal-collector-")
        self.addCleanup(shutil.rmtree, folder, True)
        db = os.path.join(folder, "reports.sqlite")
        collector = running(database=db)
        collector.send(numbered(1, [report("K1ABC")]))
        self.assertEqual(named(answers(collector.sender)[-1], "acks"), [1])
        holder = sqlite3.connect(db, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")  # another process's write transaction
        sent = time.monotonic()
        collector.send(numbered(2, [report("K2ABC")]), numbered(3, [report("K3ABC")]))
        collector.sender.settimeout(5)
        held = json.loads(collector.sender.recv(2048))
        took = time.monotonic() - sent
        self.assertEqual((named(held, "held"), held["acks"]), ([2, 3], [1]), held)
        self.assertLessEqual(held["delay"], 25, held)
        self.assertLess(took, 1.0, "told held long before the store's wait for the lock ends")
        collector.send(numbered(2, [report("K2ABC")]))
        self.assertEqual(named(json.loads(collector.sender.recv(2048)), "held"), [2, 3], "came again: still held")
        holder.execute("ROLLBACK")
        holder.close()
        last = answers(collector.sender, timeout=5)[-1]
        self.assertEqual((named(last, "acks"), last.get("held")), ([1, 2, 3], None), last)
        stop(collector)
        self.assertEqual(sorted(collector.printed()), ["K1ABC", "K2ABC", "K3ABC"])

    def test_other_bytes_under_a_number_taken_are_no_repeat_and_a_report_dated_ahead_silences_none(self):
        folder = tempfile.mkdtemp(prefix="vextal-collector-")
        self.addCleanup(shutil.rmtree, folder, True)
        db = os.path.join(folder, "reports.sqlite")
        collector = running(database=db)
        # A party on the path: the session's next number, from the sender's
        # address, first; and a report of the station's dated 150 s ahead.
        collector.send(numbered(2, [report("K9FRG", note="forged")]),
                       numbered(3, [report("K1ABC", when=NOW + 150, mode="FT8")]))
        answers(collector.sender)
        real = numbered(2, [report("K2ABC")])
        collector.send(numbered(1, [report("K1ABC", mode="FT8")]), real,
                       numbered(4, [report("K1ABC", when=NOW + 150, mode="FT8", note="real")]))
        self.assertEqual(named(answers(collector.sender)[-1], "acks"), [1, 2, 3, 4])
        collector.send(real)  # its answer lost: a repeat now
        self.assertEqual(named(answers(collector.sender)[-1], "acks"), [1, 2, 3, 4])
        err = stop(collector)
        stored = sorted(harness.callsigns(OPTIONS.collector, db))
        self.assertEqual(stored, ["K1ABC", "K1ABC", "K1ABC", "K2ABC", "K9FRG"], "every real report, once")
        self.assertIn(", repeated 1, stored 5, duplicates 0, dated ahead 2", err.splitlines()[-1])

    def test_on_a_loopback_it_takes_the_other_family_too_and_says_when_it_cannot(self):
        collector = running()
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as six:
            six.sendto(numbered(1, [report("K1ABC")]), ("::1", collector.port))
            answer = answers(six)
            self.assertEqual([named(a, "acks") for a in answer], [[1]], "answered from ::1")
        stop(collector)
        # Another program took [::1] on the port first.
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as squatter:
            squatter.bind(("::1", 0))
            port = squatter.getsockname()[1]
            err = stop(running(port=port))
        self.assertIn(f"vextal-collector: cannot listen on [::1]:{port} as well (Address already in use): a sender"
                      " to localhost that tries it first reaches whatever listens there, not this collector", err)


class Signals(unittest.TestCase):
    def test_each_stop_signal_ends_it_cleanly_with_a_summary(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            collector = running()
            collector.send(datagram([report("K1ABC")]))
            err = stop(collector, number)  # ended well, by the signal
            self.assertIn("K1ABC", collector.output())
            self.assertIn("vextal-collector: reports 1, datagrams 1, senders 1, malformed 0, dropped 0",
                          err.splitlines()[-1])

    def test_counts_come_on_sigusr1_and_every_few_seconds(self):
        collector = running("--stats-every", "1")
        collector.send(datagram([report("K1ABC")]), b"{")
        time.sleep(1.5)
        collector.send_signal(signal.SIGUSR1)
        err = stop(collector, settle=0.5)
        counts = [line for line in err.splitlines() if ", malformed " in line]
        self.assertGreaterEqual(len(counts), 3, err)  # at least one a second, one asked for, and the last
        self.assertIn("reports 1, datagrams 1, senders 1, malformed 1, dropped 0", counts[-1])


class Database(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vextal-collector-")
        self.db = os.path.join(self.folder, "reports.sqlite")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def collect(self, *datagrams, count=None, senders=1):
        collector = running(*(["--count", str(count)] if count else []), database=self.db)
        sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(senders)]
        for n, one in enumerate(datagrams):
            collector.send(one, sender=sockets[n % senders])
        err = collector.finish() if count else stop(collector)  # ended well
        for s in sockets:
            s.close()
        return collector.output(), err

    def query(self, *args):
        done = run("query", "--db", self.db, *args)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        return done.stdout

    def test_reports_go_in_and_come_back_by_query_and_summary(self):
        station = {"callsign": "VE3XYZ"}
        out, err = self.collect(datagram([report("K1ABC", frequency="14074000", mode="FT8", note="caf\u00e9 \"q\""),
                                          report("K2ABC", frequency="7074000")]),
                                datagram([report("DL1X", frequency="14075000")], station=station), count=3)
        self.assertIn("stored 3, duplicates 0", err.splitlines()[-1])
        printed = out.splitlines()
        # Newest first: the order they were stored in, turned around; the
        # same lines as were printed, pairs and quoting and all.
        self.assertEqual(self.query().splitlines(), printed[::-1])
        self.assertEqual(self.query("--callsign", "k1abc").splitlines(), [printed[0]])
        self.assertEqual(self.query("--station", "ve3xyz").splitlines(), [printed[2]])
        cut = run("query", "--db", self.db, "--limit", "1")
        self.assertEqual((cut.returncode, cut.stdout.splitlines()), (0, [printed[2]]))
        self.assertIn("more match", cut.stderr)
        self.assertEqual(self.query("--since", "1h").count("\n"), 3)
        self.assertEqual(self.query("--since", str(int(time.time()) + 60)), "")
        lines = [json.loads(line) for line in self.query("--json", "--callsign", "K1ABC").splitlines()]
        self.assertEqual(lines[0]["info"], {"frequency": "14074000", "mode": "FT8", "note": "caf\u00e9 \"q\""})
        self.assertEqual(lines[0]["station"], {"callsign": "W1AW", "locator": "FN31"})
        summary = run("summary", "--db", self.db)
        self.assertEqual(summary.returncode, 0, summary.stderr)
        self.assertRegex(summary.stdout, r"\nW1AW +2 +2\n")
        self.assertRegex(summary.stdout, r"\nVE3XYZ +1 +1\n")
        self.assertRegex(summary.stdout, r"\n20m +2 +2\n")
        self.assertRegex(summary.stdout, r"\n40m +1 +1\n")
        # Any keyword of the pairs can be asked for in SQL.
        with sqlite3.connect(self.db) as database:
            self.assertEqual(database.execute("SELECT callsign FROM report_lines WHERE json_extract(info, '$.note') = ?",
                                              ("caf\u00e9 \"q\"",)).fetchall(), [("K1ABC",)])

    def test_the_same_report_from_two_senders_is_stored_once(self):
        first = NOW - 300  # so that none is dated ahead of its coming
        same = datagram([report("K1ABC", when=first, frequency="14074000", mode="FT8")])
        again = datagram([report("k1abc", when=first + 299, frequency="14076000", mode="ft8")],
                         station={"callsign": "w1aw"})
        other_band = datagram([report("K1ABC", when=first + 10, frequency="7074000", mode="FT8")])
        later = datagram([report("K1ABC", when=first + 300, frequency="14074000", mode="FT8")])
        out, err = self.collect(same, same, again, other_band, later, senders=2)
        self.assertIn("stored 3, duplicates 2", err.splitlines()[-1])
        self.assertEqual(len(out.splitlines()), 3, "a duplicate is not printed either")
        self.assertEqual(self.query().count("\n"), 3)

    def test_a_kill_in_mid_stream_leaves_every_report_it_printed(self):
        collector = running(database=self.db)
        stop_at = time.time() + 1.0
        n = 0
        while time.time() < stop_at:
            collector.send(datagram([report(f"K{n}X{r}") for r in range(10)]))
            n += 1
            if n == 200:
                time.sleep(0.05)  # some batches are committed and printed before the kill
        collector.kill()
        printed = set(collector.printed())  # of whole lines: the last may be cut by the kill
        self.assertGreater(len(printed), 0)
        # The rows themselves, beside what query shows of them.
        with sqlite3.connect(self.db) as database:
            self.assertEqual(database.execute("PRAGMA integrity_check").fetchone(), ("ok",))
            stored = {row[0] for row in database.execute("SELECT callsign FROM report_lines")}
        self.assertLessEqual(printed, stored, "every report printed was stored")
        self.assertEqual(len(self.query("--limit", "1000000").splitlines()), len(stored))

    def test_collectors_given_reuse_port_share_one_port_and_both_store(self):
        first = running("--reuse-port", database=self.db)
        second = running("--reuse-port", database=self.db, port=first.port)
        # The system spreads senders by their address and port: of 32, each
        # collector gets some but with a chance of 2 in 2**32.
        senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(32)]
        try:
            for n, sender in enumerate(senders):
                sender.settimeout(5)
                sender.sendto(json.dumps({"v": 2, "session": f"{n + 1:016x}", "seq": 1, "station": {"callsign": "W1AW"},
                                          "reports": [report(f"S{n}X{r}") for r in range(5)]}).encode(),
                              ("127.0.0.1", first.port))
            for sender in senders:
                self.assertEqual(json.loads(sender.recv(2048))["acks"], [1])
        finally:
            for sender in senders:
                sender.close()
        stored = []
        for collector in (first, second):
            err = stop(collector, settle=0)
            stored.append(int(re.search(r", stored (\d+), duplicates 0$", err.splitlines()[-1]).group(1)))
        self.assertTrue(all(stored), f"each collector stored some: {stored}")
        self.assertEqual(sum(stored), 160)
        self.assertEqual(sorted(harness.callsigns(OPTIONS.collector, self.db)),
                         sorted(f"S{n}X{r}" for n in range(32) for r in range(5)))

    def test_a_port_is_shared_only_when_every_collector_on_it_asks(self):
        for first_shares, second_shares in ((False, False), (True, False), (False, True)):
            with self.subTest(first=first_shares, second=second_shares):
                first = running(*(["--reuse-port"] if first_shares else []))
                done = run("--listen", f"127.0.0.1:{first.port}", *(["--reuse-port"] if second_shares else []))
                stop(first, settle=0)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr, f"vextal-collector: cannot bind 127.0.0.1:{first.port}: "
                                              "Address already in use\n")

    def test_a_database_it_may_not_write_is_an_error_not_a_silent_drop(self):
        self.collect(datagram([report("K1ABC")]), count=1)
        os.chmod(self.folder, 0o777)
        for name in os.listdir(self.folder):
            os.chmod(os.path.join(self.folder, name), 0o444)
        os.chmod(self.folder, 0o555)
        prefix = harness.as_nobody()  # root writes anything
        if prefix is None:
            self.skipTest("no setpriv to leave root")
        done = subprocess.run([*prefix, OPTIONS.collector, "--listen", "127.0.0.1:0", "--db", self.db],
                              capture_output=True, text=True, timeout=10)
        os.chmod(self.folder, 0o755)
        self.assertEqual(done.returncode, 1)
        self.assertIn(f"vextal-collector: cannot open the database '{self.db}': ", done.stderr)
        done = run("query", "--db", os.path.join(self.folder, "missing.sqlite"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("cannot open the database", done.stderr)


if __name__ == "__main__":
    OPTIONS, run_cases = harness.run_tests(__doc__, "collector")
    run_cases()
