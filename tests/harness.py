"""What the Python tests share: the runner; the collector as a test runs it
(its files, a start again on its database, a stop by a signal, a network
namespace of the test's own); what a database holds, read back through
`vextal-collector query --json`; the tool sending option files of reports,
and its closing message; network namespaces; and the environment a Windows
program gets under wine."""
import argparse
import atexit
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

# Arguments reach a wine program decoded as UTF-8 (under LC_ALL=C they are
# not), wine says nothing of itself, and a console program needs no Mono or
# Gecko. Its output is then in the code page of wine's default locale, 1252.
WINE_ENV = {"LC_ALL": "C.UTF-8", "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}


def run_tests(description, *programs, options=None, after=None):
    """The calling script's options, and what runs its unittest cases. The
    command line names the programs (--collector PATH, ...: made absolute,
    an attribute each, dashes as underscores) and whatever options(parser)
    adds; the rest of it goes to unittest. The run calls after() once the
    cases are done, for the figures they gathered, and exits with their
    result."""
    parser = argparse.ArgumentParser(description=description.splitlines()[0])
    for program in programs:
        parser.add_argument(f"--{program}", required=True)
    if options:
        options(parser)
    parsed, rest = parser.parse_known_args()
    for program in programs:
        name = program.replace("-", "_")
        setattr(parsed, name, os.path.abspath(getattr(parsed, name)))

    def run():
        program = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False)
        if after:
            after()
        sys.exit(0 if program.result.wasSuccessful() else 1)

    return parsed, run


def as_nobody():
    """The prefix that runs a program as a user without privileges: none when
    this is no root; None when it is root and cannot leave it."""
    if os.geteuid() != 0:
        return []
    if not shutil.which("setpriv"):
        return None
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


MARKDOWN_LINK = re.compile(r"\]\(([^)#:]+)(?:#[^)]*)?\)")


def broken_links(root, folder):
    """The relative links of the Markdown documents under root/folder that
    lead to no file there."""
    broken = []
    for document in glob.glob(os.path.join(root, folder, "**/*.md"), recursive=True):
        with open(document, encoding="utf-8") as text:
            for target in MARKDOWN_LINK.findall(text.read()):
                if not os.path.exists(os.path.join(os.path.dirname(document), target)):
                    broken.append(f"{os.path.relpath(document, root)} links to {target}")
    return broken


def wait_until(condition, seconds, step=0.02):
    """Whether condition() held within seconds, asked every step."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def own_folder(prefix, within=None):
    """A temporary folder (within that folder, when given), removed when this process ends."""
    folder = tempfile.mkdtemp(prefix=prefix, dir=within)
    atexit.register(shutil.rmtree, folder, True)
    return folder


def with_port(address, port):
    """ADDRESS:PORT (or [ADDRESS]:PORT, :PORT) with port in place of its own."""
    return f"{address.rsplit(':', 1)[0]}:{port}"


def in_namespace(netns):
    return ["ip", "netns", "exec", netns] if netns else []


# What a collector says once it is up, each on a line of its own: where it
# receives, where it serves its counts (--http), or where serve serves.
LISTENING = re.compile(r"listening on \S+:(\d+)\n")
COUNTING = re.compile(r" on http://\S+:(\d+)/metrics\n")
SERVING = re.compile(r" on http://\S+:(\d+)/\n")
RUNNING = []  # the collectors and tools started, killed at the end if they still run then


@atexit.register
def kill_what_runs():
    for started in RUNNING:
        started.kill()


class Collector:
    """vextal-collector as a test runs it: receiving on listen (port 0: a
    free one; None: args name it), with its counts on http when given,
    storing into database when given, printing JSON lines unless json is
    False; or, with serve, serving database on http. Its standard error,
    and its output unless stdout says where else (PIPE, DEVNULL, a file),
    go into NAME.err and NAME.out of folder (one of its own when none is
    given), across its starts. It runs in the network namespace netns, and
    under prefix (as_nobody()), when given. It is up once it said where it
    listens: port, and http_port. start() starts it again after a kill, on
    the same ports and database."""

    def __init__(self, program, *args, listen="127.0.0.1:0", http=None, database=None, json=True, serve=False,
                 folder=None, name="collector", stdout=None, netns=None, prefix=()):
        self.program, self.args, self.database, self.json, self.serve = program, args, database, json, serve
        self.listen, self.http = listen, http or ("127.0.0.1:0" if serve else None)
        self.folder, called, taken = folder or own_folder("vextal-collector-"), name, 1
        while os.path.exists(os.path.join(self.folder, name + ".err")):  # another collector's of the folder
            taken += 1
            name = f"{called}-{taken}"
        self.out_path, self.err_path = (os.path.join(self.folder, f"{name}.{kind}") for kind in ("out", "err"))
        self.stdout, self.wrap = stdout, [*in_namespace(netns), *prefix]
        self.port = self.http_port = self.process = self.sender = None
        self.seen = 0  # where the notices of the latest start begin, past those that it is up
        self.read, self.whole = 0, []  # how far the output is read, and its whole lines so far
        RUNNING.append(self)
        self.start()

    def command(self):
        if self.serve:
            return [self.program, "serve", "--db", self.database, "--http", self.http, *self.args]
        return [self.program, *(["--listen", self.listen] if self.listen else []),
                *(["--db", self.database] if self.database else []),
                *(["--json"] if self.json else []), *(["--http", self.http] if self.http else []), *self.args]

    def start(self):
        """Starts it, and waits until it is up."""
        begun = os.path.getsize(self.err_path) if os.path.exists(self.err_path) else 0
        with open(self.err_path, "ab") as err, open(self.out_path, "ab") as out:
            self.process = subprocess.Popen([*self.wrap, *self.command()], stdout=self.stdout or out, stderr=err,
                                            text=True)
        said = [SERVING] if self.serve else [LISTENING, *([COUNTING] if self.http else [])]
        deadline = time.monotonic() + 10
        while not all(found := [pattern.search(self.said(begun)) for pattern in said]):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.kill()
                raise AssertionError(f"the collector did not start: {self.said(begun)!r}")
            time.sleep(0.005)
        ports = [int(match.group(1)) for match in found]
        if self.serve:
            self.http_port = ports[0]
            self.http = with_port(self.http, self.http_port)
        else:
            self.port, self.http_port = ports[0], ports[1] if self.http else None
            self.listen = self.listen and with_port(self.listen, self.port)
            self.http = self.http and with_port(self.http, self.http_port)
        self.seen = begun + len(self.said(begun)[:max(match.end() for match in found)].encode())

    def said(self, since):
        with open(self.err_path, "rb") as err:
            err.seek(since)
            return err.read().decode(errors="replace")

    def notices(self):
        """What it said on standard error since its latest start, past the lines that it is up."""
        return self.said(self.seen)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.http_port}/"

    def output(self):
        """Its output so far, of every start."""
        with open(self.out_path, encoding="utf-8", errors="replace") as out:
            return out.read()

    def lines(self):
        """The whole lines of its output so far, of every start."""
        with open(self.out_path, "rb") as out:
            out.seek(self.read)
            more = out.read()
        cut = more.rfind(b"\n") + 1  # a line still being written, or cut short by a kill, waits
        self.whole += more[:cut].decode(errors="replace").splitlines()
        self.read += cut
        return self.whole

    def reports(self):
        """The reports it printed, as JSON lines give them."""
        return [json.loads(line) for line in self.lines()]

    def printed(self):
        """The callsigns of the reports it printed, as JSON or text lines."""
        return [report["callsign"] for report in self.reports()] if self.json else \
            [line.split()[4] for line in self.lines()]

    def send(self, *datagrams, sender=None):
        """Sends each datagram to its port on 127.0.0.1, from sender or from a socket of its own."""
        if sender is None:
            self.sender = self.sender or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sender = self.sender
        for one in datagrams:
            sender.sendto(one, ("127.0.0.1", self.port))

    def send_signal(self, number):
        self.process.send_signal(number)

    def wait(self, timeout=20):
        """Waits for it to end: its exit status. Killed, and a failure, when it does not end in time."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"the collector did not end: {self.notices()[-1000:]!r}") from None
        self.close()
        return status

    def finish(self, timeout=20):
        """Waits for it to end by itself, well (as --count has it): its notices."""
        status = self.wait(timeout)
        assert status == 0, f"the collector ended with status {status}: {self.notices()[-2000:]}"
        return self.notices()

    def stop(self, number=signal.SIGTERM, settle=0.0, timeout=30):
        """Ends it by the signal, after settle seconds for what is in flight
        to be read. It must have run until then and end well: its notices."""
        time.sleep(settle)
        ran = self.process.poll() is None
        self.process.send_signal(number)
        status = self.wait(timeout)
        assert ran and status == 0, f"the collector ended by itself or badly ({status}): {self.notices()[-2000:]}"
        return self.notices()

    def kill(self):
        """Ends it at once, as a crash does; nothing when it has ended."""
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.close()

    def close(self):
        if self.sender:
            self.sender.close()
            self.sender = None


# More than any database of a test holds.
EVERY = str(2 ** 63 - 1)


class Unreadable(AssertionError):
    """query could not read the database."""


def stored(program, database):
    """The reports database holds, newest first, each as `query --json`
    writes it: received, from, station, callsign, flags, time and info.
    Unreadable when query cannot read them, or tells of anything."""
    done = subprocess.run([program, "query", "--db", database, "--json", "--limit", EVERY],
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0 or done.stderr:
        raise Unreadable(f"query --db {database}: status {done.returncode}: {done.stderr.strip()}")
    return [json.loads(line) for line in done.stdout.splitlines()]


def callsigns(program, database, prefix=""):
    """The callsigns stored that start with prefix, one for each report."""
    return [report["callsign"] for report in stored(program, database) if report["callsign"].startswith(prefix)]


def settle(program, database, prefix, count, seconds):
    """Waits up to seconds for count reports prefix... to be stored: whether
    they are. A read that fails is tried again: only what is stored in the
    end counts."""
    def there():
        try:
            return len(callsigns(program, database, prefix)) >= count
        except Unreadable:
            return False
    return wait_until(there, seconds)


def wait_for_stored(program, database, prefix, count, seconds=20):
    if not settle(program, database, prefix, count, seconds):
        raise AssertionError(f"{count} reports {prefix}... were not stored within {seconds} s")


CLOSING = re.compile(r"VextalUninitialize: returned rc=(-?\d+) and message '([^']*)'")


def confirmed_count(closing):
    """The reports a closing message says are confirmed."""
    match = re.match(r"(\d+) confirmed", closing)
    return int(match.group(1)) if match else 0  # "none confirmed"


def report_files(folder, prefix, count, size, wait=0):
    """Option files in folder of size reports each, count in all (prefix0,
    prefix1, ..., each with a note): the tool's arguments for them, with a
    wait of wait seconds after each but the last (none when wait is 0)."""
    args = []
    for first in range(0, count, size):
        path = os.path.join(folder, f"{prefix}{first}.txt")
        with open(path, "w") as out:
            out.write("".join(f"-r callsign,{prefix}{n},note,{'x' * 40}\n"
                              for n in range(first, min(count, first + size))))
        args += ["@" + path] + (["-s", str(wait)] if wait and first + size < count else [])
    return args


class Tool:
    """The tool started with args, in the network namespace netns when
    given; prefix and count, when given, say which reports it sends:
    prefix0 to prefix<count - 1>."""

    def __init__(self, program, *args, netns=None, prefix=None, count=None):
        self.prefix, self.count = prefix, count
        self.start = time.monotonic()
        self.process = subprocess.Popen([*in_namespace(netns), program, *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        RUNNING.append(self)

    @classmethod
    def sending(cls, program, folder, host, port, prefix="K", count=3000, size=500, wait=1, netns=None):
        """The tool to host:port through option files of report_files(), live reports all."""
        return cls(program, "-h", host, "-p", str(port), "-T", "0", *report_files(folder, prefix, count, size, wait),
                   netns=netns, prefix=prefix, count=count)

    def expected(self):
        return [f"{self.prefix}{n}" for n in range(self.count)]

    def finish(self, timeout=120, rc=0):
        """Waits for it to end well, saying nothing on standard error: its
        closing message (kept in closing), whose result code (in rc) is rc
        unless that is None. Its output is kept in out, its time in elapsed."""
        try:
            self.out, err = self.process.communicate(timeout=max(timeout, 1))
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise AssertionError(f"the tool did not end in time: {self.process.communicate()[0][-500:]}") from None
        self.elapsed = time.monotonic() - self.start
        assert (self.process.returncode, err) == (0, ""), (self.process.returncode, err)
        closing = CLOSING.search(self.out)
        assert closing, self.out[-500:]
        self.rc, self.closing = int(closing.group(1)), closing.group(2)
        assert rc is None or self.rc == rc, closing.group(0)
        return self.closing

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


class Network:
    """Two network namespaces of this process's own, the server's and the
    client's, joined by a veth pair; each side gets its addresses
    ("10.77.0.1/24", "fd77::1/64"), and the pair is named after name and
    this process."""

    def __init__(self, name, server_addresses, client_addresses):
        tag = f"{name}{os.getpid() % 100000}"
        self.server, self.client = f"{tag}s", f"{tag}c"
        self.made = []
        try:
            for space in (self.server, self.client):
                self.ip("netns", "add", space)
                self.made.append(space)
            self.ip("link", "add", self.server, "netns", self.server, "type", "veth", "peer", "name", self.client,
                    "netns", self.client)
            for space, addresses in ((self.server, server_addresses), (self.client, client_addresses)):
                for address in addresses:
                    # IPv6 addresses at once, without waiting to learn they are unique.
                    self.ip("-n", space, "addr", "add", address, "dev", space, *(["nodad"] if ":" in address else []))
                self.ip("-n", space, "link", "set", space, "up")
                self.ip("-n", space, "link", "set", "lo", "up")
        except (OSError, subprocess.CalledProcessError):
            self.close()
            raise

    @staticmethod
    def ip(*args):
        subprocess.run(["ip", *args], check=True, capture_output=True, timeout=10)

    def close(self):
        for space in self.made:  # the veth pair goes with them
            subprocess.run(["ip", "netns", "del", space], capture_output=True, timeout=10)
        self.made = []


class LoopbackSpace:
    """A network namespace of this process's own with its loopback alone
    (127.0.0.1 and ::1), whose hosts file is hosts: ip netns exec puts
    /etc/netns/NAME/hosts in place of /etc/hosts for what runs inside."""

    def __init__(self, name, hosts):
        self.space = f"{name}{os.getpid() % 100000}"
        self.folder = f"/etc/netns/{self.space}"
        Network.ip("netns", "add", self.space)
        try:
            Network.ip("-n", self.space, "link", "set", "lo", "up")
            os.makedirs(self.folder)
            with open(os.path.join(self.folder, "hosts"), "w") as out:
                out.write(hosts)
        except (OSError, subprocess.CalledProcessError):
            self.close()
            raise

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)
        subprocess.run(["ip", "netns", "del", self.space], capture_output=True, timeout=10)


def make_network(name, server_addresses, client_addresses):
    """A Network, and "" ; or None, and why none can be made here."""
    if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("nft"):
        return None, "not root, or no iproute2 and nftables"
    try:
        return Network(name, server_addresses, client_addresses), ""
    except (OSError, subprocess.CalledProcessError) as failure:
        return None, f"namespaces cannot be made here: {failure}"


def make_loopback_space(name, hosts):
    """A LoopbackSpace, and ""; or None, and why none can be made here."""
    if os.geteuid() != 0 or not shutil.which("ip"):
        return None, "not root, or no iproute2"
    try:
        return LoopbackSpace(name, hosts), ""
    except (OSError, subprocess.CalledProcessError) as failure:
        return None, f"namespaces cannot be made here: {failure}"
