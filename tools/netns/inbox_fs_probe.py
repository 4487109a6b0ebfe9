#!/usr/bin/env python3
"""A batch into an inbox on a FUSE file system (exFAT or FAT32 image).

Two crvn_hub_driver devices in network namespaces of their own (netns.sh);
B's inbox is a disk image mounted through FUSE inside a mount namespace of
B's own, so nothing is mounted where the rest of the machine sees it. A
sends one batch holding names that differ only in case; the probe then
checks, inside B's mount namespace, that every file landed whole (SHA-256),
that the twins got names of their own, that no side file is left and that
neither side logged a failure or a retry.

Needs root, `ip`, and for the image: mkfs.exfat + mount.exfat-fuse
(exfatprogs, exfat-fuse) or mkfs.vfat + fusefat (dosfstools, fusefat).

  inbox_fs_probe.py --driver build/release/tools/hub_driver/crvn_hub_driver --fs exfat --runs 3

Each device's output lines go to runN-a.log / runN-b.log in the work folder,
which is kept when a run is not sound; --wrap-b runs B under a tool
(e.g. "strace -f -o /tmp/b.trace").
"""

import argparse
import hashlib
import os
import queue
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NETNS = os.path.join(HERE, "netns.sh")
PORT = 39551
BINDING = "b" * 64
MIB = 1 << 20

# Names that differ only in case, the big ones large enough that their
# commits overlap with the next files' receipt.
TWINS = [("Report.txt", 3 * MIB), ("report.txt", 3 * MIB), ("REPORT.TXT", 3 * MIB),
         ("Big.bin", 6 * MIB), ("big.BIN", 6 * MIB)]


class Device:
    def __init__(self, argv, log_path):
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self.fresh = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        ready = self.wait(lambda l: l.startswith("ready "), 30)
        if not ready:
            raise RuntimeError("device did not start: " + self.proc.stderr.read())
        fields = dict(kv.split("=", 1) for kv in ready.split()[1:])
        self.id, self.pubkey = fields["id"], fields["pubkey"]

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.lines.append(line)
            self.log.write(line + "\n")
            self.log.flush()
            self.fresh.put(line)

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def wait(self, match, limit):
        deadline = time.monotonic() + limit
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.fresh.get(timeout=left)
            except queue.Empty:
                return None
            if match(line):
                return line

    def quit(self):
        try:
            self.command("quit")
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def make_sources(folder, count, seed):
    rnd = random.Random(seed)
    files = []
    for name, size in TWINS:
        files.append((name, size))
    for i in range(count - len(TWINS)):
        files.append(("f%02d.dat" % i, rnd.choice([4096, 70000, 300000, MIB, 2 * MIB])))
    paths = []
    for i, (name, size) in enumerate(files):
        # Twins share a name up to case, so each lives in a folder of its own.
        path = os.path.join(folder, "%02d" % i, name)
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as out:
            out.write(rnd.randbytes(size))
        paths.append(path)
    return paths


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def make_image(path, kind):
    """The image made and attached to a loop device (the FUSE drivers, run as
    root, want a block device); returns the device."""
    subprocess.run(["truncate", "-s", "256M", path], check=True)
    if kind == "exfat":
        subprocess.run(["mkfs.exfat", path], check=True, capture_output=True)
    else:
        subprocess.run(["mkfs.vfat", "-F", "32", path], check=True, capture_output=True)
    return subprocess.run(["losetup", "-f", "--show", path], check=True, capture_output=True,
                          text=True).stdout.strip()


def mount_command(kind, image, where):
    if kind == "exfat":
        return "mount.exfat-fuse %s %s" % (image, where)
    return "fusefat -o rw+ %s %s" % (image, where)


def listing_in(pid, inbox):
    """Name -> SHA-256 of each file in B's inbox, read inside B's mounts."""
    script = ("import hashlib,os,sys\n"
              "d=sys.argv[1]\n"
              "print(sum(l.split()[1]==d and l.split()[2].startswith('fuse')"
              " for l in open('/proc/self/mounts')),'.mounted')\n"
              "for n in sorted(os.listdir(d)):\n"
              "  h=hashlib.sha256(open(os.path.join(d,n),'rb').read()).hexdigest()\n"
              "  print(h,n)\n")
    out = subprocess.run(["nsenter", "-t", str(pid), "-m", "--", sys.executable, "-c", script,
                          inbox], check=True, capture_output=True, text=True).stdout
    return {line.split(" ", 1)[1]: line.split(" ", 1)[0] for line in out.splitlines()}


def one_run(args, hosts, work, sources, run):
    data_a = os.path.join(work, "run%d-a" % run)
    data_b = os.path.join(work, "run%d-b" % run)
    inbox = os.path.join(data_b, "inbox")
    image = os.path.join(work, "run%d.img" % run)
    os.makedirs(inbox)
    loop = make_image(image, args.fs)
    try:
        return run_on(args, hosts, sources, run, data_a, data_b, inbox, loop)
    finally:
        subprocess.run(["losetup", "-d", loop], check=False)


def run_on(args, hosts, sources, run, data_a, data_b, inbox, loop):
    (host_a, addr_a), (host_b, addr_b) = hosts
    driver = [args.driver, "--port", str(PORT)]
    a = Device(["ip", "netns", "exec", host_a] + driver +
               ["--seed", "1" * 64, "--data", data_a, "--bind", addr_a], data_a + ".log")
    b_shell = "%s && { %s; }; rc=$?; fusermount -u %s || umount %s; exit $rc" % (
        mount_command(args.fs, loop, inbox),
        " ".join(args.wrap_b.split() + driver +
                 ["--seed", "2" * 64, "--data", data_b, "--bind", addr_b]), inbox, inbox)
    b = Device(["ip", "netns", "exec", host_b, "unshare", "-m", "--propagation", "private",
                "sh", "-c", b_shell], data_b + ".log")
    try:
        for self_, peer, addr in ((a, b, addr_b), (b, a, addr_a)):
            self_.command("trust %s %s %s" % (peer.id, peer.pubkey, BINDING))
            self_.command("peer %s %s %d" % (peer.id, addr, PORT))
        for dev in (a, b):
            if not dev.wait(lambda l: l.startswith("ok peer"), 20):
                raise RuntimeError("trust rows not taken")
        verdict = ""
        for _ in range(100):
            a.command("probe %s %s %d" % (b.id, addr_b, PORT))
            verdict = a.wait(lambda l: l.startswith("verdict " + b.id), 20) or ""
            if verdict.endswith(" trusted"):
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("B never answered trusted: " + verdict)
        started = time.monotonic()
        a.command("send %s %s %d %s" % (b.id, addr_b, PORT, " ".join(sources)))
        if not b.wait(lambda l: l.startswith("offer "), 60):
            raise RuntimeError("no offer reached B")
        b.command("accept")
        ends = {}
        for name, dev in (("a", a), ("b", b)):
            line = dev.wait(lambda l: l.startswith("session_end "), args.limit)
            ends[name] = dict(kv.split("=", 1) for kv in line.split()[1:])["phase"] if line else "none"
        seconds = time.monotonic() - started
        landed = listing_in(b.proc.pid, inbox)
        if landed.pop(".mounted", "0") != "1":
            raise RuntimeError("B's inbox is not the image")
    finally:
        a.quit()
        b.quit()

    wanted = {digest(p): os.path.basename(p) for p in sources}
    side = [n for n in landed if ".crvn." in n]
    whole = {n: wanted[h] for n, h in landed.items() if h in wanted}
    missing = sorted(set(wanted.values()) - set(whole.values()))
    bad = [l for dev in (a, b) for l in dev.lines
           if re.search(r"transfer failed|retry|attempt \d|rejoin", l)]
    twins = sorted(n for n, src in whole.items() if src.lower() in ("report.txt", "big.bin"))
    ok = (ends == {"a": "completed", "b": "completed"} and not missing and not side and not bad and
          len(whole) == len(sources) == len(landed))
    sys.stdout.flush()
    print("run %d (%s): A %s, B %s, %.1f s; %d of %d whole; twins as %s; side files %s; "
          "failures/retries logged %d" % (run, args.fs, ends["a"], ends["b"], seconds, len(whole),
                                          len(sources), twins, side or "none", len(bad)))
    for line in bad[:10]:
        print("   ", line)
    for name in missing:
        print("    missing:", name)
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--fs", choices=["exfat", "vfat"], default="exfat")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--files", type=int, default=24)
    parser.add_argument("--limit", type=int, default=300, help="seconds a batch may take")
    parser.add_argument("--wrap-b", default="", help="a prefix for B's command, e.g. strace")
    parser.add_argument("--subnet", type=int, default=77)
    args = parser.parse_args()
    name = "fp%d" % (os.getpid() % 10000)
    up = subprocess.run([NETNS, "up", name, "2", str(args.subnet)], check=True,
                        capture_output=True, text=True).stdout
    hosts = [tuple(l.split()) for l in up.splitlines()]
    work = tempfile.mkdtemp(prefix="crvn-fsprobe-")
    passed = 0
    try:
        sources = make_sources(os.path.join(work, "src"), args.files, 43)
        for run in range(1, args.runs + 1):
            try:
                passed += one_run(args, hosts, work, sources, run)
            except RuntimeError as e:
                print("run %d (%s): %s" % (run, args.fs, e), flush=True)
    finally:
        subprocess.run([NETNS, "down", name, "2"], check=False)
        if passed == args.runs:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept", work)
    print("%d of %d runs sound" % (passed, args.runs), flush=True)
    return 0 if passed == args.runs else 1


if __name__ == "__main__":
    sys.exit(main())
