#!/usr/bin/env python3
"""Several collectors behind one address, storing into one PostgreSQL
server: two collector hosts behind one UDP address, which nftables on a
router spreads across them by a hash of the sender's address and port, and
a database host; three senders of 30,000 reports each; one collector
killed with SIGKILL mid-run and taken out of the hash, as a load balancer's
health check does, so that its senders' datagrams sent again go to the
other; and the database server restarted mid-run. Every report must be
stored exactly once, and every sender's closing line must confirm exactly
what is stored of it. A report the killed collector received and never
acknowledged comes again, to the other collector: one it had not committed
is stored then, one it had committed (its answer lost) is found stored by
its datagram's numbers and answered again, and stored once either way.
Each host is a network namespace of the test's own (root, iproute2,
nftables and the PostgreSQL server, else skipped), the cluster one of its
own (tests/pg_cluster.py); everything is removed afterwards. Prints what
each part did."""
import collections
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import balanced_hosts
import harness
import pg_cluster

OPTIONS = None
PORT = 17760
SENDERS = {"A": 30_000, "B": 30_000, "C": 30_000}  # callsign prefix: reports
# Reports an option file, with a second's wait after each but the last: a
# pace whose reports the library's buffer (10,000) holds through seconds
# without an acknowledgement, so that it drops none.
CHUNK = 1_000
DEADLINE = 90  # seconds the whole run may take


class PostgresStore:
    """A PostgreSQL cluster of the test's own on the database host, which
    takes connections over TCP from the collector hosts alone, trusted as
    the hosts are the test's own and gone when it ends."""

    PORT = 5432

    def __init__(self, hosts, clients, folder):
        rules = os.path.join(folder, "pg_hba.conf")
        with open(rules, "w") as out:
            out.write("local all all trust\n")
            out.writelines(f"host all all {hosts.address[client]}/32 trust\n" for client in clients)
        address = hosts.address["database"]
        self.cluster = pg_cluster.Cluster(port=self.PORT, listen=address, settings={"hba_file": f"'{rules}'"},
                                          prefix=hosts.inside("database", []))
        self.cluster.start()
        self.database = f"postgresql://{pg_cluster.SUPERUSER}@{address}:{self.PORT}/postgres"

    def sql(self, query):
        """The rows of a query, each a list of its columns' texts."""
        done = subprocess.run(["psql", self.cluster.conninfo, "-AtXq", "-F", "\t", "-c", query], capture_output=True,
                              text=True, timeout=30)
        assert done.returncode == 0, done.stderr
        return [line.split("\t") for line in done.stdout.splitlines()]

    def callsigns(self):
        return harness.callsigns(OPTIONS.collector, self.cluster.conninfo)

    def datagrams(self):
        """How many datagrams of each session are stored, by their numbers:
        the table of the numbers itself, which no command shows."""
        return sorted(int(row[0]) for row in self.sql("SELECT count(*) FROM numbers GROUP BY session, sender"))

    def restart(self):
        self.cluster.restart()
        return True

    def close(self):
        self.cluster.stop()


def collector(hosts, host, folder, database):
    """vextal-collector on a host, listening on every address of it, its
    text lines and notices into files."""
    return harness.Collector(OPTIONS.collector, listen=f":{PORT}", database=database, json=False, folder=folder,
                             name=host, netns=getattr(hosts, host))


def sender(hosts, folder, prefix, count):
    """The tool on the senders' host: reports prefix0 ... in option files of
    CHUNK reports, a second's wait after each, to the shared address."""
    return harness.Tool.sending(OPTIONS.tool, folder, balanced_hosts.SHARED, PORT, prefix, count, CHUNK, 1,
                                netns=hosts.senders)


def senders_of(started):
    """The senders (callsign prefixes) whose reports a collector printed."""
    return {callsign[0] for callsign in started.printed()}


class Scaling(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("nft"):
            self.skipTest("not root, or no iproute2 and nftables")
        self.folder = tempfile.mkdtemp(prefix="vextal-scaling-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        os.chmod(self.folder, 0o755)
        try:
            self.hosts = balanced_hosts.BalancedHosts(["one", "two"], ["database"], PORT)
        except (OSError, subprocess.CalledProcessError) as failure:
            self.skipTest(f"namespaces cannot be made here: {failure}")
        self.addCleanup(self.hosts.close)
        if not pg_cluster._bin_dir() and not shutil.which("initdb"):
            self.skipTest("no PostgreSQL server here")
        self.store = PostgresStore(self.hosts, ["one", "two"], self.folder)
        self.addCleanup(self.store.close)

    def started(self, thing):
        """thing, ended at the test's end if it still runs then."""
        self.addCleanup(thing.kill)
        return thing

    def test_a_collector_killed_and_the_database_restarted_lose_nothing_and_store_nothing_twice(self):
        start = time.monotonic()
        collectors = {host: self.started(collector(self.hosts, host, self.folder, self.store.database))
                      for host in ("one", "two")}
        senders = [self.started(sender(self.hosts, self.folder, prefix, count)) for prefix, count in SENDERS.items()]

        # Mid-run, the collector that serves most senders loses its answers
        # on the way back, so that what it commits then is never
        # acknowledged, and is killed half a second later; the "health
        # check" takes it out half a second after that.
        time.sleep(4)
        victim = max(collectors, key=lambda host: (len(senders_of(collectors[host])), len(collectors[host].printed())))
        survivor = next(host for host in collectors if host != victim)
        served = sorted(senders_of(collectors[victim]))
        self.hosts.lose_answers(victim)
        answered = len(collectors[victim].printed())  # at most: a line is printed before its answer goes
        time.sleep(0.5)
        before = self.hosts.datagrams_to(victim)
        collectors[victim].kill()
        unanswered = len(collectors[victim].printed()) - answered
        time.sleep(0.5)
        self.hosts.take_out(victim, survivor)
        handed = self.hosts.datagrams_to(victim)
        time.sleep(3)
        restarted = self.store.restart()

        closings = {sender.prefix: sender.finish(DEADLINE - (time.monotonic() - start)) for sender in senders}
        counts = collectors[survivor].stop().splitlines()[-1]
        outages = [line for line in collectors[survivor].notices().splitlines()
                   if "cannot store reports" in line or "stores reports again" in line]
        elapsed = time.monotonic() - start
        stored, datagrams = self.store.callsigns(), self.store.datagrams()
        victim_printed, survivor_printed = collectors[victim].printed(), collectors[survivor].printed()

        print(f"\ncollector {victim} killed after 4.5 s, serving senders {', '.join(served) or 'none'}; "
              f"{handed} datagrams handed to it ({handed - before} while it lay dead), {len(victim_printed)} reports "
              f"committed by it, {unanswered} of them in its last half second, whose answers were lost"
              f"{'; the database server restarted 3.5 s later' if restarted else ''}")
        print(f"collector {survivor}: {counts}")
        print("\n".join(outages))
        print(f"{'sender':<7} {'sent':>6} {'stored':>7}  closing message")
        for prefix, count in SENDERS.items():
            rows = sum(1 for callsign in stored if callsign.startswith(prefix))
            print(f"{prefix:<7} {count:>6} {rows:>7}  {closings[prefix]}")
        print(f"{elapsed:.1f} s in all")

        self.assertTrue(served, "the killed collector served a sender")
        # The restart broke the survivor's connection: told as it began and as it ended.
        self.assertTrue(outages and len(outages) % 2 == 0 and "stores reports again" in outages[-1], outages)
        # Those it committed and never answered came again, to the other,
        # which found them stored: each is stored once, and printed once.
        self.assertGreater(unanswered, 0, "the killed collector committed nothing it did not answer")
        self.assertFalse(set(victim_printed) & set(survivor_printed), "a report committed by both collectors")
        self.assertLessEqual(set(victim_printed) | set(survivor_printed), set(stored), "printed and not stored")
        # One session a sender, each of its datagrams taken once (their
        # numbers are the table's key): as many as the sender sent.
        sent = sorted(int(re.search(r" in (\d+) datagrams? ", closing).group(1)) for closing in closings.values())
        self.assertEqual(datagrams, sent, "datagrams stored by their numbers, beside those sent")
        for prefix, count in SENDERS.items():
            with self.subTest(sender=prefix):
                rows = collections.Counter(callsign for callsign in stored if callsign.startswith(prefix))
                confirmed = int(re.match(r"(\d+) confirmed", closings[prefix]).group(1))
                self.assertLessEqual(confirmed, sum(rows.values()), "confirmed more than is stored")
                missing = sorted({f"{prefix}{n}" for n in range(count)} - set(rows))
                twice = sorted(callsign for callsign, times in rows.items() if times > 1)
                self.assertEqual((len(missing), len(twice)), (0, 0),
                                 f"stored never: {missing[:5]}...; more than once: {twice[:5]}...")
                self.assertRegex(closings[prefix], rf"^{count} confirmed: sent {count} reports in ")


class Stopped(Exception):
    """SIGTERM came: the test fails, and its cleanups remove what it made."""


def stopped(*_):
    raise Stopped("stopped by SIGTERM")


if __name__ == "__main__":
    OPTIONS, run_cases = harness.run_tests(__doc__.splitlines()[0], "tool", "collector")
    signal.signal(signal.SIGTERM, stopped)
    run_cases()
