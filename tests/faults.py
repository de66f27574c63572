#!/usr/bin/env python3
"""Faults: a server that is absent, goes away and comes back; a host that does
not resolve; option files that cannot be read, fail while read, or vanish;
and a reader of the output that goes away. Nothing may crash, hang, or run a
line twice."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import harness

OPTIONS = None


def collector(port=0):
    return harness.Collector(OPTIONS.collector, listen=f"127.0.0.1:{port}")


def stop(collector):
    """The callsigns it printed, once what was in flight has been read."""
    collector.stop(settle=0.3)
    return collector.printed()


def tool(*args, prefix=(), **kwargs):
    """The tool, run through prefix if one is given."""
    return subprocess.Popen([*prefix, OPTIONS.tool, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def finish(process, timeout=60):
    out, err = process.communicate(timeout=timeout)
    assert process.returncode == 0, (process.returncode, err)
    assert not err, err
    return out.decode("utf-8", "replace")


class Faults(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vextal-faults-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w") as out:
            out.write(text)
        return path

    def batch(self, name, first, count):
        return "@" + self.write(name, "".join(f"-r callsign,K{n},note,{'x' * 40}\n" for n in range(first, first + count)))

    def test_the_server_goes_away_and_comes_back(self):
        first = collector()
        port = first.port
        run = tool("-h", "127.0.0.1", "-p", str(port), "-T", "0", self.batch("one", 0, 100), "-s", "1",
                   self.batch("two", 100, 100), "-s", "2", self.batch("three", 200, 100), "-S")
        time.sleep(0.5)
        before = stop(first)                       # gone during the first wait
        time.sleep(1.0)
        second = collector(port)                   # back during the second
        out = finish(run)
        after = stop(second)
        if OPTIONS.verbose_outage:
            print(out, f"first server: {len(before)} reports, second: {len(after)}", file=sys.stderr)
        self.assertTrue(before and after, out)
        # What the closed port refused waited for the server to come back:
        # every report arrived, once, in order.
        self.assertEqual(before + after, [f"K{n}" for n in range(300)])
        self.assertIn("failed: Connection refused", out, "the outage is reported")
        self.assertIn("message '300 confirmed: sent 300 reports in ", out)

    def test_a_host_that_does_not_resolve(self):
        out = finish(tool("-h", "nowhere.invalid", "-r", "callsign,K1ABC", "-S"))
        self.assertIn("VextalInitialize: returned rc=0 and message 'Reporting to nowhere.invalid:17760; looking up its "
                      "address'", out)
        self.assertIn("Host=nowhere.invalid:17760, conn=0, Sent=0, buffered=1,", out)
        self.assertIn("VextalUninitialize: returned rc=5 and message '0 confirmed, 1 not sent: sent 0 reports in 0 "
                      "datagrams to nowhere.invalid:17760; no connection to the server: ", out)

    def stand_in(self, *args, **kwargs):
        env = dict(os.environ, LD_LIBRARY_PATH=OPTIONS.stand_in, VEXTAL_STANDIN_TRACE="trace.txt")
        return tool(*args, cwd=self.folder, env=env, **kwargs)

    def calls(self):
        with open(os.path.join(self.folder, "trace.txt")) as trace:
            return [line.split(" ", 1)[1].strip() for line in trace if "GetInformation" not in line]

    def test_an_option_file_that_cannot_be_read(self):
        path = self.write("secret.txt", "-t\n")
        os.chmod(path, 0)
        os.chmod(self.folder, 0o777)
        prefix = harness.as_nobody()  # root reads anything
        if prefix is None:
            self.skipTest("no setpriv to leave root")
        out = finish(self.stand_in("@secret.txt", "-r", "callsign,K1ABC", prefix=prefix))
        self.assertEqual(out, "Failed to open 'secret.txt'\n")
        self.assertEqual(self.calls(), ["VextalInitialize(null, null)",
                                        'VextalSeenCallsign(["callsign","K1ABC",""], [""], 0x81)', "VextalUninitialize()"])

    def test_an_option_file_whose_reading_fails(self):
        # Reading this file fails at once (nothing is mapped at its offset 0).
        out = finish(self.stand_in("@/proc/self/mem", "-t"), timeout=10)
        self.assertEqual(out, "Reading '/proc/self/mem' failed at line 1: Input/output error; "
                              "the rest of the file was not run\n")
        self.assertEqual(self.calls(), ["VextalInitialize(null, null)", "VextalTickle()", "VextalUninitialize()"])

    def run_vanishing(self, vanish):
        lines = 20000  # far more than one read takes in
        self.write("big.txt", "-s 1\n" + "".join(f"-r callsign,K{n}\n" for n in range(lines)))
        run = self.stand_in("@big.txt", "-t")
        time.sleep(0.5)
        vanish(os.path.join(self.folder, "big.txt"))
        finish(run)
        reports = [c for c in self.calls() if c.startswith("VextalSeenCallsign")]
        self.assertEqual(len(reports), len(set(reports)), "no line ran twice")
        self.assertEqual(self.calls()[-2:], ["VextalTickle()", "VextalUninitialize()"])
        return len(reports), lines

    def test_an_option_file_removed_while_read_is_read_to_its_end(self):
        got, lines = self.run_vanishing(os.unlink)
        self.assertEqual(got, lines)

    def test_an_option_file_cut_short_while_read_ends_there(self):
        got, lines = self.run_vanishing(lambda path: os.truncate(path, 0))
        self.assertLess(got, lines)

    def test_a_reader_that_goes_away_ends_no_run_early(self):
        started = collector()
        run = tool("-h", "127.0.0.1", "-p", str(started.port), *["-x"] * 20000, "-r", "callsign,K1ABC")
        self.assertEqual(run.stdout.readline(), b"VextalInitialize: returned rc=0 and message "
                         b"'Reporting to localhost:17760; looking up its address'\n")
        run.stdout.close()
        run.wait(timeout=30)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stderr.read(), b"")
        run.stderr.close()
        self.assertEqual(stop(started), ["K1ABC"], "the report went out all the same")


def options(parser):
    parser.add_argument("--verbose-outage", action="store_true", help="show what the outage looked like")


if __name__ == "__main__":
    OPTIONS, run_cases = harness.run_tests(__doc__, "tool", "collector", "stand-in", options=options)
    run_cases()
