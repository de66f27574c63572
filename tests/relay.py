#!/usr/bin/env python3
"""A UDP relay on loopback that stands for a long or lossy path: what one
client sends to it goes on to the server after a delay, unless it is lost,
and what the server answers comes back the same way. It counts what went
each way, so that a run can tell how often each datagram was sent, and
how late after its delay a datagram went, on average and at most, so that
a run can tell the relay kept up.

As a program: relay.py --to HOST:PORT [--delay MS] [--loss SHARE] [--seed N]
prints "relaying on 127.0.0.1:PORT", runs until SIGTERM or SIGINT, and then
prints its counts as one JSON line."""
import argparse
import collections
import json
import math
import random
import selectors
import signal
import socket
import sys
import threading
import time

# Datagrams read from one socket before the other is looked at: both ways
# keep moving under a flood.
READ_AT_ONCE = 32


class Relay:
    """Runs on a thread of its own from start() to stop(). inject, when
    given, is called with each datagram from the client and returns
    datagrams of its own, which go to the server right after it from the
    relay's side, the address the server knows the client by: as a party
    on the path that sees the traffic can send them."""

    def __init__(self, to, delay_ms=0.0, loss=0.0, seed=None, inject=None):
        self.to = to
        self.delay = delay_ms / 1000.0
        self.loss = loss
        self.random = random.Random(seed)
        self.inject = inject
        self.near = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # the client's side
        self.near.bind(("127.0.0.1", 0))
        self.far = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # the server's side
        self.far.bind(("127.0.0.1", 0))
        for side in (self.near, self.far):
            side.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.port = self.near.getsockname()[1]
        self.client = None
        self.counts = {"from client": 0, "to server": 0, "from server": 0, "to client": 0, "injected": 0}
        # The delay is the same for all, so the order they came in is the
        # order they are due: (when, socket, bytes, address, count).
        self.due = collections.deque()
        self.late = []  # seconds past its time that each datagram went
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        """Ends it: the counts, with how late a datagram went, in milliseconds: on average, and at most."""
        self.done.set()
        self.thread.join()
        self.near.close()
        self.far.close()
        return self.counts

    def pass_on(self, side, data, address, arrived, gone):
        self.counts[arrived] += 1
        if self.loss and self.random.random() < self.loss:
            return
        if not self.delay:
            side.sendto(data, address)
            self.counts[gone] += 1
            return
        self.due.append((time.monotonic() + self.delay, side, data, address, gone))

    def take(self, side):
        """Reads what has come to side, up to READ_AT_ONCE datagrams."""
        for _ in range(READ_AT_ONCE):
            try:
                data, sender = side.recvfrom(65536, socket.MSG_DONTWAIT)
            except BlockingIOError:
                return
            if side is self.near:
                self.client = sender
                self.pass_on(self.far, data, self.to, "from client", "to server")
                for forged in (self.inject(data) if self.inject else ()):
                    self.far.sendto(forged, self.to)
                    self.counts["injected"] += 1
            elif self.client is not None:
                self.pass_on(self.near, data, self.client, "from server", "to client")

    def send_due(self):
        now = time.monotonic()
        while self.due and self.due[0][0] <= now:
            when, side, data, address, gone = self.due.popleft()
            side.sendto(data, address)
            self.counts[gone] += 1
            self.late.append(now - when)

    def run(self):
        selector = selectors.DefaultSelector()
        selector.register(self.near, selectors.EVENT_READ)
        selector.register(self.far, selectors.EVENT_READ)
        while not self.done.is_set():
            self.send_due()
            wait = min(0.05, self.due[0][0] - time.monotonic()) if self.due else 0.05
            # The system waits whole milliseconds, rounded up: the last one
            # before a datagram is due is waited out looking, not asleep.
            for key, _ in selector.select(math.floor(max(wait, 0) * 1000) / 1000):
                self.take(key.fileobj)
        selector.close()
        self.counts["late ms"] = round(1000 * sum(self.late) / len(self.late), 3) if self.late else 0.0
        self.counts["latest ms"] = round(1000 * max(self.late, default=0.0), 3)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--to", required=True, help="the server, HOST:PORT")
    parser.add_argument("--delay", type=float, default=0.0, help="milliseconds each way")
    parser.add_argument("--loss", type=float, default=0.0, help="the share lost each way")
    parser.add_argument("--seed", type=int)
    options = parser.parse_args()
    host, port = options.to.rsplit(":", 1)
    relay = Relay((host, int(port)), options.delay, options.loss, options.seed).start()
    print(f"relaying on 127.0.0.1:{relay.port}", flush=True)
    stopped = threading.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stopped.set())
    stopped.wait()
    print(json.dumps(relay.stop()), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
