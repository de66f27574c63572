"""Hosts of a test's own behind one UDP address: network namespaces joined
by a router namespace, whose nftables rules hand each datagram sent to the
shared address to one of the backends, by a hash of its sender's address
and port, as a stateless UDP load balancer does, and give the backends'
answers the shared address again.

    senders (S) --+
                  |
    backend 0 ----+-- router: 10.66.0.1:PORT -> jhash(sender) -> backend
    backend 1 ----+
    other hosts --+  (a database server, reached by its own address)

Each host has one address, 10.66.N.2/24, and its default route through the
router's 10.66.N.1. Nothing is tracked (notrack): every datagram is hashed
on its own, so a change of the map moves a sender at once, as a health
check that takes a backend out does."""
import os
import subprocess

SHARED = "10.66.0.1"


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=10)


def stale_spaces(prefix):
    """Namespaces a run of this test left when it was killed: those named
    prefix<pid>... of a pid that no longer runs."""
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=10).stdout.split()
    stale = set()
    for name in listed:
        digits = name[len(prefix):].rstrip("abcdefghijklmnopqrstuvwxyz")
        if name.startswith(prefix) and digits.isdigit() and not os.path.exists(f"/proc/{digits}"):
            stale.add(name)
    return stale


class BalancedHosts:
    """The router, the senders' host, backends (their names) behind SHARED
    and other hosts (their names), each host a namespace; port is the one
    the backends listen on."""

    PREFIX = "vxs"

    def __init__(self, backends, others, port):
        for name in stale_spaces(self.PREFIX):
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=10)
        self.tag = f"{self.PREFIX}{os.getpid()}"
        self.port = port
        self.backends = list(backends)  # bucket N of the hash goes to backends[N], as the map has it
        self.made = []
        self.address = {}
        try:
            self.router = self.space("router")
            ip("-n", self.router, "link", "set", "lo", "up")
            self.run(self.router, "sysctl", "-qw", "net.ipv4.ip_forward=1")
            for number, host in enumerate(["senders", *self.backends, *others], start=1):
                self.join(host, number)
            self.balance(self.backends)
        except (OSError, subprocess.CalledProcessError):
            self.close()
            raise

    def space(self, host):
        name = self.tag + host  # host: letters alone, so that the pid can be read back
        assert host.isalpha(), host
        ip("netns", "add", name)
        self.made.append(name)
        return name

    def join(self, host, number):
        """A namespace for host, with a veth pair to the router."""
        space = self.space(host)
        setattr(self, host, space)
        link = f"to{number}"
        ip("link", "add", link, "netns", self.router, "type", "veth", "peer", "name", "eth0", "netns", space)
        ip("-n", self.router, "addr", "add", f"10.66.{number}.1/24", "dev", link)
        ip("-n", self.router, "link", "set", link, "up")
        ip("-n", space, "addr", "add", f"10.66.{number}.2/24", "dev", "eth0")
        for device in ("eth0", "lo"):
            ip("-n", space, "link", "set", device, "up")
        ip("-n", space, "route", "add", "default", "via", f"10.66.{number}.1")
        self.address[host] = f"10.66.{number}.2"

    def run(self, space, *command, **kwargs):
        return subprocess.run(["ip", "netns", "exec", space, *command], check=True, capture_output=True, text=True,
                              timeout=10, **kwargs)

    def inside(self, host, command):
        """command, to be run on host."""
        return ["ip", "netns", "exec", getattr(self, host), *command]

    def balance(self, backends):
        """Spreads the datagrams to SHARED across the backends, by a hash of
        the sender into one bucket for each, and counts what each gets."""
        buckets = ", ".join(f"{bucket} : {self.address[backend]}" for bucket, backend in enumerate(backends))
        every = ", ".join(self.address[backend] for backend in backends)
        counters = "\n".join(f"    ip daddr {self.address[backend]} udp dport {self.port} counter"
                             for backend in backends)
        rules = f"""table ip balancer {{
  map backends {{ type mark : ipv4_addr; elements = {{ {buckets} }} }}
  chain arriving {{
    type filter hook prerouting priority raw; policy accept;
    ip daddr {SHARED} udp dport {self.port} notrack meta mark set jhash ip saddr . udp sport mod {len(backends)} ip daddr set meta mark map @backends
{counters}
    ip saddr {{ {every} }} udp sport {self.port} notrack
  }}
  chain leaving {{
    type filter hook postrouting priority filter; policy accept;
    ip saddr {{ {every} }} udp sport {self.port} ip saddr set {SHARED}
  }}
}}
"""
        self.run(self.router, "nft", "-f", "-", input=rules)

    def lose_answers(self, backend):
        """Drops every answer of backend from now on, on its way back."""
        self.run(self.router, "nft", "insert", "rule", "ip", "balancer", "arriving", "ip", "saddr",
                 self.address[backend], "udp", "sport", str(self.port), "drop")

    def take_out(self, backend, instead):
        """Hands the buckets of backend to instead, in one transaction, so
        that no datagram meets a bucket missing, as a health check does."""
        buckets = [bucket for bucket, name in enumerate(self.backends) if name == backend]
        commands = [f"delete element ip balancer backends {{ {bucket} }}\n"
                    f"add element ip balancer backends {{ {bucket} : {self.address[instead]} }}" for bucket in buckets]
        self.backends = [instead if name == backend else name for name in self.backends]
        self.run(self.router, "nft", "-f", "-", input="\n".join(commands) + "\n")

    def datagrams_to(self, backend):
        """How many datagrams the router has handed to backend."""
        listed = self.run(self.router, "nft", "list", "chain", "ip", "balancer", "arriving").stdout
        for line in listed.splitlines():
            if f"ip daddr {self.address[backend]} udp dport {self.port} counter" in line:
                return int(line.split("packets")[1].split()[0])
        raise AssertionError(f"no counter for {backend}: {listed}")

    def close(self):
        """Removes every namespace, and so the veth pairs and rules in them."""
        for space in reversed(self.made):
            subprocess.run(["ip", "netns", "del", space], capture_output=True, timeout=10)
        self.made = []
