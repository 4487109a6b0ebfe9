#!/usr/bin/python3
"""A hostile LAN host for the listener scenarios: holds connections to a
device's transfer port that never authenticate, and opens each again as soon
as the device closes it.

  hostile_flood.py --target HOST [--port 39551] [--idle N] [--stalled M]
                   [--listen PORT] [--sources A,B,...]

--idle N      connections that send nothing at all
--stalled M   connections that send one well-formed Hello frame and then
              nothing; the device's trust probe dialled back to this host
              (on --listen, default the transfer port) is accepted and never
              answered
--sources     local addresses to spread the connections over (default: one)

Prints "flooding idle=N stalled=M" once that many connections have been
made (a device may close some at once: they are made again),
then "held idle=I stalled=S probes=P reopened=R" every second. Runs until
stdin closes or it is killed.
"""

import argparse
import errno
import resource
import selectors
import socket
import struct
import sys
import time

HELLO = 1
FRAME_VERSION = 2
PRE_SESSION_ID = 0x43520001


def hello_frame():
    payload = b"hostile"
    header = b"CRVN" + struct.pack(">BBBQIQI", FRAME_VERSION, HELLO, 0, PRE_SESSION_ID, 0, 0,
                                   len(payload))
    return header + payload


class Flood:
    def __init__(self, args):
        self.args = args
        self.sel = selectors.DefaultSelector()
        self.sources = args.sources.split(",") if args.sources else [None]
        self.next_source = 0
        self.held = {"idle": 0, "stalled": 0}
        self.probes = []
        self.reopened = 0
        self.connected = 0
        self.started = False
        self.frame = hello_frame()

    def open_one(self, kind):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        source = self.sources[self.next_source % len(self.sources)]
        self.next_source += 1
        if source:
            s.bind((source, 0))
        try:
            s.connect((self.args.target, self.args.port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return False
        self.sel.register(s, selectors.EVENT_WRITE, ("connecting", kind))
        return True

    def close_one(self, s, kind, counted):
        try:
            self.sel.unregister(s)
        except (KeyError, ValueError):
            pass
        s.close()
        if counted:
            self.held[kind] -= 1
        self.reopened += 1
        self.open_one(kind)

    def on_event(self, s, state, kind):
        if state == "connecting":
            err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err != 0:
                self.close_one(s, kind, False)
                return
            if kind == "stalled":
                try:
                    s.send(self.frame)
                except OSError:
                    self.close_one(s, kind, False)
                    return
            self.held[kind] += 1
            self.connected += 1
            self.sel.modify(s, selectors.EVENT_READ, ("held", kind))
            return
        # Held: the device closed it (or said something); open it again.
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
        if not data:
            self.close_one(s, kind, True)

    def on_probe(self, listener):
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        # Accepted, never read, never answered: the prober waits its time out.
        self.probes.append((conn, time.monotonic()))

    def run(self):
        listener = None
        if self.args.stalled > 0:
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("0.0.0.0", self.args.listen or self.args.port))
            listener.listen(512)
            listener.setblocking(False)
            self.sel.register(listener, selectors.EVENT_READ, ("listener", None))
        self.sel.register(sys.stdin, selectors.EVENT_READ, ("stdin", None))
        for _ in range(self.args.idle):
            self.open_one("idle")
        for _ in range(self.args.stalled):
            self.open_one("stalled")
        last_report = 0.0
        while True:
            for key, _ in self.sel.select(timeout=0.2):
                state, kind = key.data
                if state == "stdin":
                    if not sys.stdin.readline():
                        return
                elif state == "listener":
                    self.on_probe(key.fileobj)
                else:
                    self.on_event(key.fileobj, state, kind)
            now = time.monotonic()
            # Dialled-back probes are dropped after a minute, so they never pile up.
            while self.probes and now - self.probes[0][1] > 60:
                self.probes.pop(0)[0].close()
            if not self.started and self.connected >= self.args.idle + self.args.stalled:
                self.started = True
                print("flooding idle=%d stalled=%d" % (self.args.idle, self.args.stalled),
                      flush=True)
            if now - last_report >= 1.0:
                last_report = now
                print("held idle=%d stalled=%d probes=%d reopened=%d" %
                      (self.held["idle"], self.held["stalled"], len(self.probes),
                       self.reopened), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", required=True)
    parser.add_argument("--port", type=int, default=39551)
    parser.add_argument("--idle", type=int, default=500)
    parser.add_argument("--stalled", type=int, default=0)
    parser.add_argument("--listen", type=int, default=0)
    parser.add_argument("--sources", default="")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, 4 * (args.idle + args.stalled) + 256))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    try:
        Flood(args).run()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
