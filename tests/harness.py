"""What the Python test runs share: the collector on a free loopback port, and
the environment a Windows program gets under wine."""
import json
import os
import re
import shutil
import signal
import subprocess
import time

# Arguments reach a wine program decoded as UTF-8 (under LC_ALL=C they are
# not), wine says nothing of itself, and a console program needs no Mono or
# Gecko. Its output is then in the code page of wine's default locale, 1252.
WINE_ENV = {"LC_ALL": "C.UTF-8", "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}


def run_tests(description, *programs):
    """Runs the calling script's unittest cases, taking the programs' paths
    from its command line (--collector PATH, ...); the rest of it goes to
    unittest. The paths come back as one object, an attribute a program."""
    import argparse
    import sys
    import unittest
    parser = argparse.ArgumentParser(description=description)
    for program in programs:
        parser.add_argument(f"--{program}", required=True)
    paths, rest = parser.parse_known_args()
    for program in programs:
        setattr(paths, program, os.path.abspath(getattr(paths, program)))
    return paths, lambda: unittest.main(argv=[sys.argv[0], "-v", *rest])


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
    import glob
    broken = []
    for document in glob.glob(os.path.join(root, folder, "**/*.md"), recursive=True):
        with open(document, encoding="utf-8") as text:
            for target in MARKDOWN_LINK.findall(text.read()):
                if not os.path.exists(os.path.join(os.path.dirname(document), target)):
                    broken.append(f"{os.path.relpath(document, root)} links to {target}")
    return broken


def report(problems):
    """Prints the problems and the count line of a runner; its exit status."""
    for problem in problems:
        print("FAIL:", problem)
    print(f"{0 if problems else 1} passed, {1 if problems else 0} failed")
    return 1 if problems else 0


class Collector:
    """vextal-collector on a port of one loopback address (0: a free one),
    printing JSON lines unless told otherwise."""

    def __init__(self, program, address="127.0.0.1", port=0, *extra, stdout=subprocess.PIPE, prefix=(), json=True):
        listen = f"[{address}]:{port}" if ":" in address else f"{address}:{port}"
        self.process = subprocess.Popen([*prefix, program, "--listen", listen, *(["--json"] if json else []), *extra],
                                        stdout=stdout, stderr=subprocess.PIPE, text=True)
        line = self.first_line()
        match = re.search(r"listening on \S+:(\d+)$", line.strip())
        if not match:
            self.process.kill()
            raise AssertionError(f"collector did not start: {line!r} {self.process.stderr.read()!r}")
        self.port = int(match.group(1))

    def first_line(self):
        """Its first line of standard error, read a byte at a time: what
        follows at once (a notice) stays for communicate, which reads past
        any buffer of the pipe's."""
        line = b""
        while not line.endswith(b"\n"):
            byte = os.read(self.process.stderr.fileno(), 1)
            if not byte:
                break
            line += byte
        return line.decode(errors="replace")

    def communicate(self, timeout=20):
        """Waits for it to end: its exit status, standard output and standard error."""
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
            raise AssertionError(f"collector did not end: {(out or '')[-500:]!r} {err[-500:]!r}")
        return self.process.returncode, out or "", err

    def finish(self, timeout=20):
        """Waits for it to end well: the reports it printed, and its standard error."""
        status, out, err = self.communicate(timeout)
        assert status == 0, err
        return [json.loads(line) for line in out.splitlines()], err

    def stop(self, settle=0.0):
        """Ends it with Ctrl-C, after settle seconds for what is in flight to be read."""
        time.sleep(settle)
        self.process.send_signal(signal.SIGINT)
        return self.finish()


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

    def in_server(self, command):
        return ["ip", "netns", "exec", self.server, *command]

    def in_client(self, command):
        return ["ip", "netns", "exec", self.client, *command]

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

    def inside(self, command):
        return ["ip", "netns", "exec", self.space, *command]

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
