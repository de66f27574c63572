#!/usr/bin/env python3
"""A throwaway PostgreSQL cluster of the tests' own, never the machine's.

initdb makes it in a temporary folder; the server listens on a unix socket
in a private folder of it, on a port of its own, and on no TCP address
unless one is asked for. As root it runs as an unprivileged user (nobody),
which owns the folder; otherwise as oneself. stop() ends the server and
removes the folder.

As a command, for a CTest fixture:
    pg_cluster.py start DIR    starts one; DIR/conninfo holds its libpq
                               connection string, also printed
    pg_cluster.py stop DIR     stops it and removes its folder
    pg_cluster.py pause DIR    stops the server, keeping its data
    pg_cluster.py resume DIR   starts it again on the same port
    pg_cluster.py restart DIR  both, quickly

As a module:
    cluster = Cluster(listen="10.9.0.1")  # listen: also TCP on that address
    cluster.start(); cluster.conninfo; cluster.tcp_conninfo
    cluster.pause(); cluster.resume(); cluster.restart(); cluster.stop()
    Cluster(listen="10.9.0.3", prefix=["ip", "netns", "exec", "db"])
                                          # the server runs in that network namespace
    cluster.pause(mode="immediate")       # as a crash: no checkpoint, clients cut off
"""
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile

SUPERUSER = "postgres"  # the cluster's own role; no role of the machine's
STATE = "cluster.json"


def _bin_dir():
    """The server's programs: pg_config's, else Debian's newest, else PATH."""
    try:
        found = subprocess.run(["pg_config", "--bindir"], capture_output=True, text=True, check=True).stdout.strip()
        if os.path.exists(os.path.join(found, "postgres")):
            return found
    except (OSError, subprocess.CalledProcessError):
        pass
    base = "/usr/lib/postgresql"
    if os.path.isdir(base):
        versions = sorted((v for v in os.listdir(base) if v.isdigit()), key=int)
        for version in reversed(versions):
            candidate = os.path.join(base, version, "bin")
            if os.path.exists(os.path.join(candidate, "postgres")):
                return candidate
    return ""


def _free_port(address="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((address, 0))
        return probe.getsockname()[1]


class Cluster:
    def __init__(self, port=None, listen=None, folder=None, settings=None, prefix=None):
        """listen: an IPv4 address to take TCP connections on besides the
        socket (as for a database host in a network namespace); settings:
        more postgresql.conf lines, name to value; prefix: a command the
        server's programs run under (ip netns exec NAME)."""
        self.port = port
        self.listen = listen
        self.folder = folder
        self.settings = dict(settings or {})
        self.prefix = list(prefix or [])
        self.user = None  # who the server runs as; None: oneself
        self.started = False

    # Paths.
    @property
    def data(self):
        return os.path.join(self.folder, "data")

    @property
    def sockets(self):
        return os.path.join(self.folder, "socket")

    @property
    def log(self):
        return os.path.join(self.folder, "server.log")

    @property
    def conninfo(self):
        return f"host={self.sockets} port={self.port} user={SUPERUSER} dbname=postgres"

    @property
    def tcp_conninfo(self):
        if not self.listen:
            return None
        return f"host={self.listen} port={self.port} user={SUPERUSER} dbname=postgres"

    def _run(self, *command, check=True):
        """Runs one of the server's programs as the cluster's user."""
        program = os.path.join(_bin_dir(), command[0]) if _bin_dir() else command[0]
        argv = [program, *command[1:]]
        if self.user is not None:
            argv = ["runuser", "-u", self.user, "--", *argv]
        argv = [*self.prefix, *argv]
        return subprocess.run(argv, capture_output=True, text=True, check=check, timeout=120,
                              env={**os.environ, "LC_ALL": "C", "TZ": "UTC"})

    def start(self):
        if self.folder is None:
            self.folder = tempfile.mkdtemp(prefix="vextal-pg-")
        if self.port is None:
            self.port = _free_port(self.listen or "127.0.0.1")
        if os.geteuid() == 0:
            self.user = "nobody"
            entry = pwd.getpwnam(self.user)
            os.chown(self.folder, entry.pw_uid, entry.pw_gid)
        os.chmod(self.folder, 0o700)
        os.makedirs(self.sockets, exist_ok=True)
        if self.user is not None:
            os.chown(self.sockets, entry.pw_uid, entry.pw_gid)
        self._run("initdb", "-D", self.data, "-U", SUPERUSER, "--auth=trust", "-E", "UTF8", "--locale=C",
                  "--no-sync")
        self._configure()
        self.resume()
        self.started = True
        return self

    def _configure(self):
        lines = {
            "port": str(self.port),
            "unix_socket_directories": f"'{self.sockets}'",
            "listen_addresses": f"'{self.listen}'" if self.listen else "''",
            "max_connections": "100",
            "shared_buffers": "'256MB'",
            "max_locks_per_transaction": "256",
            "log_min_messages": "warning",
        }
        lines.update({k: str(v) for k, v in self.settings.items()})
        with open(os.path.join(self.data, "postgresql.conf"), "a") as conf:
            for name, value in lines.items():
                conf.write(f"{name} = {value}\n")
        if self.listen:
            # The tests' own network only: any address, trusted, as the
            # cluster and its namespaces are gone once the test ends.
            with open(os.path.join(self.data, "pg_hba.conf"), "a") as hba:
                hba.write("host all all 0.0.0.0/0 trust\n")

    def pause(self, mode="fast"):
        """Stops the server, keeping its data: clients lose their connections.
        mode: pg_ctl's, fast or immediate (as a crash)."""
        self._run("pg_ctl", "-D", self.data, "-m", mode, "-w", "stop")

    def resume(self):
        self._run("pg_ctl", "-D", self.data, "-l", self.log, "-w", "-t", "60", "start")

    def restart(self):
        self._run("pg_ctl", "-D", self.data, "-l", self.log, "-m", "fast", "-w", "-t", "60", "restart")

    def stop(self):
        if self.folder is None:
            return
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            self._run("pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop", check=False)
        shutil.rmtree(self.folder, ignore_errors=True)
        self.folder = None
        self.started = False

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # The command's state, between its calls.
    def save(self, directory):
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, STATE), "w") as state:
            json.dump({"folder": self.folder, "port": self.port, "listen": self.listen, "user": self.user,
                       "prefix": self.prefix}, state)
        with open(os.path.join(directory, "conninfo"), "w") as out:
            out.write(self.conninfo + "\n")

    @classmethod
    def load(cls, directory):
        with open(os.path.join(directory, STATE)) as state:
            saved = json.load(state)
        cluster = cls(port=saved["port"], listen=saved["listen"], folder=saved["folder"],
                      prefix=saved.get("prefix"))
        cluster.user = saved["user"]
        cluster.started = True
        return cluster


def main(argv):
    if len(argv) != 3 or argv[1] not in ("start", "stop", "pause", "resume", "restart"):
        print(__doc__, file=sys.stderr)
        return 2
    action, directory = argv[1], argv[2]
    if action == "start":
        if os.path.exists(os.path.join(directory, STATE)):
            Cluster.load(directory).stop()  # one a run left behind
        cluster = Cluster()
        try:
            cluster.start()
        except subprocess.CalledProcessError as failed:
            print(failed.stdout, failed.stderr, file=sys.stderr)
            cluster.stop()
            return 1
        cluster.save(directory)
        print(cluster.conninfo)
        return 0
    if not os.path.exists(os.path.join(directory, STATE)):
        return 0 if action == "stop" else 1
    cluster = Cluster.load(directory)
    getattr(cluster, action)()
    if action == "stop":
        for name in (STATE, "conninfo"):
            try:
                os.remove(os.path.join(directory, name))
            except FileNotFoundError:
                pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
