#!/usr/bin/python3
"""What each hostile-LAN attack costs the genuine pair: a trusted B->A send
of a large file, timed quiet and beside the attack, and the datagrams the
attack makes A send.

usage: taskset -c 0-5 hostile_cost.py DRIVE LIB NETNS_SH [--rounds N] [--size MIB]
                                      [--warmup S] [--rate-times F] [--json FILE] [ATTACK...]
       (DRIVE and LIB from a release build; needs root; ATTACK from --list)

For each attack, on fresh hosts (A, B, the hostile host X, and a fourth for
the devices some attacks need): A and B pair, then rounds alternate quiet,
beside, quiet, ... (N beside rounds between N + 1 quiet ones). Every round
is the same: `sync`, both devices poll as their windows would for the
warm-up, then B sends A the file and A accepts it; in a beside round the
attack starts before the warm-up and stops after the send (an attack on
A's offer to E keeps that offer out in the quiet rounds too, so that what
the offer sends counts as A's own traffic). The engines run
on cores 6 and 7 in every round, the attack and this script elsewhere.

Per attack it prints the quiet time (mean), the beside time (mean), their
difference, and A's datagrams in and out over the beside rounds with what
A sends per datagram in beyond what it sends and gets before any attack (the
first quiet round's rates), split by where it goes (E: the fourth host, where the attacks on a
pairing keep the device they pair with).
TCP packets between A and hosts other than B are shown too (the transfer
itself is left out). It asserts nothing: the figures are to read.
"""
import argparse, json, os, shutil, subprocess, sys, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from drive_hosts import Device, fp, listed, move_host, pair, start  # noqa: E402

HOSTILE = os.path.join(ROOT, "tests", "e2e", "hostile_lan_host.py")
FLOOD = os.path.join(HERE, "hostile_flood.py")
X = "7e57ab1e-0000-4000-8000-00000000000a"
ENGINE_CORES = ["taskset", "-c", "6,7"]
FOREVER = 10 ** 6  # datagram counts for floods that run until stopped
# Where A's datagrams go, as counted: the LAN's groups, B, X, E, elsewhere.
SPLIT = ("udp_out_group", "udp_out_b", "udp_out_x", "udp_out_4", "udp_out_other")
# Where each flooding command of hostile_lan_host.py takes its rate.
RATE_AT = {"send": 4, "forge-udp": 5, "send-forged": 5, "forge-mdns": 4, "beacons": 3}


class Lan:
    """One set of hosts: A (1), B (2), X (3) and a fourth host (4)."""

    def __init__(self, args, tag):
        self.args, self.name = args, "hc%d%s" % (os.getpid() % 1000, tag)
        self.subnet = str(100 + os.getpid() % 100)
        self.work = os.path.join(args.work, tag)
        self.procs, self.devices = [], []
        subprocess.run([args.netns, "up", self.name, "4", self.subnet], check=True,
                       stdout=subprocess.DEVNULL)
        # As on a LAN with a router: a default route, so broadcast and multicast leave.
        for i in (1, 2, 3, 4):
            subprocess.run(["ip", "-n", self.host(i), "route", "add", "default", "dev", "eth0"],
                           check=True)

    def host(self, i):
        return "%s-%d" % (self.name, i)

    def ip(self, i):
        return "10.%s.0.%d" % (self.subnet, i)

    def device(self, i, label, folder=None, at=None):
        d = Device(self.args.drive, self.args.lib, folder or self.work, self.host(i), at or self.ip(i),
                   wrap=ENGINE_CORES)
        self.devices.append(d)
        start(d, label)
        return d

    def hostile(self, *args):
        """A hostile_lan_host.py command on X, running until stopped; a flood's
        rate is scaled by --rate-times."""
        args = list(args)
        if args[0] in RATE_AT:
            args[RATE_AT[args[0]]] = float(args[RATE_AT[args[0]]]) * self.args.rate_times
        p = subprocess.Popen(["ip", "netns", "exec", self.host(3), "/usr/bin/python3", HOSTILE]
                             + [str(a) for a in args], stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def hostile_once(self, *args):
        return subprocess.run(["ip", "netns", "exec", self.host(3), "/usr/bin/python3", HOSTILE]
                              + [str(a) for a in args], stdout=subprocess.PIPE, text=True,
                              timeout=60).stdout

    def stop_procs(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        self.procs = []

    def down(self):
        self.stop_procs()
        for d in self.devices:
            d.stop()
        subprocess.run([self.args.netns, "down", self.name, "4"], stdout=subprocess.DEVNULL)


class Counters:
    """A's UDP datagrams in and out, and its TCP packets with hosts other
    than B, from nft counters in A's namespace."""

    def __init__(self, lan):
        self.nft = ["ip", "netns", "exec", lan.host(1), "nft"]
        b = lan.ip(2)
        rules = {"in": [("udp_in", "meta l4proto udp"), ("tcp_in", "ip saddr != %s meta l4proto tcp" % b)],
                 "out": [("udp_out", "meta l4proto udp"), ("tcp_out", "ip daddr != %s meta l4proto tcp" % b),
                         # Where A's datagrams go: to the LAN's groups (its
                         # own announcements go there), to B, elsewhere.
                         ("udp_out_group", "ip daddr { %s, 255.255.255.255, 224.0.0.0/4 } meta l4proto udp"
                          % lan.ip(255)),
                         ("udp_out_b", "ip daddr %s meta l4proto udp" % b),
                         ("udp_out_x", "ip daddr { %s, %s, %s } meta l4proto udp"
                          % (lan.ip(3), lan.ip(30), lan.ip(31))),
                         ("udp_out_4", "ip daddr %s meta l4proto udp" % lan.ip(4))]}
        subprocess.run(self.nft + ["add", "table", "inet", "crvn_cost"], check=True)
        for chain, hook in (("in", "input"), ("out", "output")):
            subprocess.run(self.nft + ["add", "chain", "inet", "crvn_cost", chain,
                                       "{ type filter hook %s priority -10; }" % hook], check=True)
            for tag, match in rules[chain]:
                subprocess.run(self.nft + ["add", "rule", "inet", "crvn_cost", chain] + match.split()
                               + ["counter", "comment", '"%s"' % tag], check=True)

    def read(self):
        out = subprocess.run(self.nft + ["-j", "list", "table", "inet", "crvn_cost"],
                             stdout=subprocess.PIPE, text=True, check=True).stdout
        got = {}
        for item in json.loads(out)["nftables"]:
            rule = item.get("rule")
            if rule and "comment" in rule:
                for expr in rule["expr"]:
                    if "counter" in expr:
                        got[rule["comment"]] = expr["counter"]["packets"]
        return got


def poll_both(a, b, seconds):
    """Both windows poll, once a second each and out of step."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        b.text("crvn_list_devices_json")
        time.sleep(0.25)
        a.text("crvn_list_devices_json")
        time.sleep(0.25)


def timed_send(ctx, label):
    """B sends A the payload under a name of its own; A accepts. Seconds from
    the send call until the file has landed and B has completed."""
    a, b = ctx["a"], ctx["b"]
    path = os.path.join(b.dir, label + ".bin")
    os.link(ctx["payload"], path)
    landed = os.path.join(a.dir, "data", "inbox", label + ".bin")
    t = time.monotonic()
    if b.ret("crvn_send_files_json", json.dumps({"peerId": ctx["a_id"], "paths": [path]})) != 0:
        raise AssertionError(label + ": the send was refused")
    a.until(label + " offered", lambda s, *_: s["inboundOfferPending"], 120, also=(b,))
    if a.ret("crvn_accept_transfer") != 0:
        raise AssertionError(label + ": accept refused")
    a.until(label + " lands", lambda *_: os.path.exists(landed), 300, also=(b,))
    b.until(label + " sender completes", lambda s, n, *_: n["phase"] == "completed", 60)
    took = time.monotonic() - t
    os.unlink(path)
    os.unlink(landed)
    return took


# Each attack: (what it is, set-up flags, warm-up seconds or None for the
# default, start(lan, ctx) -> stop()).

def floods(*commands):
    """Hostile commands that run until stopped."""
    def run(lan, ctx):
        for c in commands:
            lan.hostile(*c(lan, ctx))
        return lan.stop_procs
    return run


def offer_to_e(then, quiet=False):
    """A offers pairing to E (the code is in the broadcast offer, so X has
    it); the attack runs while the offer is out; A cancels at the end."""
    def run(lan, ctx):
        a = ctx["a"]
        if a.ret("crvn_begin_pairing", ctx["e_id"]) != 0:
            raise AssertionError("A's offer to E refused")
        ctx["code"] = a.doc("crvn_status_json")["pairingSas"]
        stop = then(lan, ctx)

        def end():
            stop()
            a.ret("crvn_cancel_pairing")
        return end
    # The quiet rounds keep the same offer out, without the attack: what the
    # offer itself sends is A's own traffic, not the attack's cost.
    if not quiet:
        run.quiet = offer_to_e(lambda lan, ctx: (lambda: None), quiet=True)
    return run


def tcp_loop(texts, ftype, per_pass, every):
    """X writes single frames over TCP to A, `per_pass` connections every
    `every` seconds, until stopped."""
    def run(lan, ctx):
        halt = []

        def loop():
            n = 0
            while not halt:
                batch = [texts(ctx, n + k) for k in range(per_pass)]
                lan.hostile_once("tcp-frame", lan.ip(1), 39551, ftype, *[t for t in batch if t])
                n += per_pass
                time.sleep(every)
        th = threading.Thread(target=loop, daemon=True)
        th.start()

        def stop():
            halt.append(True)
            th.join(30)
        return stop
    return run


def both(*runs):
    def run(lan, ctx):
        stops = [r(lan, ctx) for r in runs]

        def stop():
            for s in stops:
                s()
        return stop
    return run


def flood_tool(*extra, warm_line="flooding"):
    def run(lan, ctx):
        p = subprocess.Popen(["ip", "netns", "exec", lan.host(3), "/usr/bin/python3", FLOOD,
                              "--target", lan.ip(1)] + list(extra),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if not p.stdout.readline().startswith(warm_line):
            raise AssertionError("the flood tool did not start")
        # Its report lines are read away so it never blocks on a full pipe.
        threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()

        def stop():
            p.stdin.close()
            p.kill()
            p.wait(10)
        return stop
    return run


def x_addresses(lan):
    sources = [lan.ip(3), lan.ip(30), lan.ip(31)]
    for extra in sources[1:]:
        subprocess.run(["ip", "-n", lan.host(3), "addr", "replace", extra + "/24", "dev", "eth0"],
                       check=True)
    return ",".join(sources)


def stalled(lan, ctx):
    return flood_tool("--idle", "0", "--stalled", "20", "--sources", x_addresses(lan))(lan, ctx)


def idle(lan, ctx):
    return flood_tool("--idle", "500", "--stalled", "0", "--sources", x_addresses(lan))(lan, ctx)


def beacon_flood(lan, ctx):
    # X answers for every made-up address (as it would by ARP), so what A
    # sends to them really leaves A.
    if not ctx.get("neigh"):
        mac = json.loads(subprocess.run(["ip", "-n", lan.host(3), "-j", "link", "show", "eth0"],
                                        stdout=subprocess.PIPE, text=True, check=True).stdout)[0]["address"]
        batch = os.path.join(lan.work, "neigh.batch")
        with open(batch, "w") as f:
            for i in range(3000):
                f.write("neigh replace 10.%s.%d.%d lladdr %s dev eth0 nud permanent\n"
                        % (lan.subnet, 1 + i // 250, 1 + i % 250, mac))
        subprocess.run(["ip", "-n", lan.host(1), "-batch", batch], check=True)
        ctx["neigh"] = True
    # Made-up devices, each new, from made-up origins (as many as the tool's
    # origins allow).
    lan.hostile("beacons", lan.ip(1), 60000, 200, lan.subnet)
    return lan.stop_procs


def echo(lan, ctx):
    request = "CRVNP1|%s|Mallory|%s|424242|%s|39551" % (X, ctx["a_id"], fp(X))
    if not ctx.get("declined"):
        a = ctx["a"]
        lan.hostile_once("send", lan.ip(1), 39552, 2, 2, request)
        a.until("A shows X's request", lambda s, *_: s["inboundPairingId"] == X)
        a.ret("crvn_cancel_pairing")
        ctx["declined"] = True
    for i in range(8):
        lan.hostile("forge-udp", lan.ip(100 + i), lan.ip(1), 39552, FOREVER, 25, request)
    return lan.stop_procs


def withdraws(lan, ctx):
    e, a = ctx["e"], ctx["a"]
    if e.ret("crvn_begin_pairing", ctx["a_id"]) != 0:
        raise AssertionError("E's offer to A refused")
    code = e.doc("crvn_status_json")["pairingSas"]
    a.until("A shows E's request", lambda s, *_: s["inboundPairingSas"] == code)
    reject = "CRVNPR|%s|%s" % (ctx["e_id"], ctx["a_id"])
    lan.hostile("send-forged", lan.ip(4), lan.ip(1), 39552, FOREVER, 10, reject)
    stop_tcp = tcp_loop(lambda c, n: reject, 12, 1, 0.5)(lan, ctx)

    def stop():
        stop_tcp()
        lan.stop_procs()
        e.ret("crvn_cancel_pairing")
        a.ret("crvn_cancel_pairing")
    return stop


def reject_texts(lan, ctx):
    return "CRVNPR|%s|%s" % (ctx["e_id"], ctx["a_id"])


ATTACKS = {
    "offers": ("offers from X to A, 40 codes, 20/s", set(), None, floods(
        lambda lan, c: ["send", lan.ip(1), 39552, FOREVER, 20]
        + ["CRVNP1|%s|Mallory|%s|%06d|%s|39551" % (X, c["a_id"], 100000 + i, fp(X)) for i in range(40)])),
    "acks": ("acknowledgements of A's offer to E under its code, in E's name and 20 fresh ids, 20/s",
             {"e"}, None, offer_to_e(floods(
                 lambda lan, c: ["send", lan.ip(1), 39552, FOREVER, 20,
                                 "CRVNB1|%s|Echo box|39551|%s|linux|R|%s" % (X, fp(X), lan.ip(4))]
                 + ["CRVNPA|7e57ab1e-0000-4000-8000-%012x|%s|%s" % (i, c["a_id"], c["code"]) for i in range(20)]
                 + ["CRVNPA|%s|%s|%s" % (c["e_id"], c["a_id"], c["code"])]))),
    "acks_tcp": ("acknowledgements of A's offer to E under its code over TCP in E's name, 2/s", {"e"}, None,
                 offer_to_e(tcp_loop(lambda c, n: "CRVNPA|%s|%s|%s" % (c["e_id"], c["a_id"], c["code"]),
                                     11, 1, 0.5))),
    "rejects": ("rejections of A's offer in E's name: own and forged sources 10/s each, TCP 2/s", {"e"}, None,
                offer_to_e(both(
                    floods(lambda lan, c: ["send", lan.ip(1), 39552, FOREVER, 10, reject_texts(lan, c)],
                           lambda lan, c: ["send-forged", lan.ip(4), lan.ip(1), 39552, FOREVER, 10,
                                           reject_texts(lan, c)],
                           lambda lan, c: ["send-forged", lan.ip(4), lan.ip(1), 39551, FOREVER, 10,
                                           reject_texts(lan, c)]),
                    tcp_loop(lambda c, n: "CRVNPR|%s|%s" % (c["e_id"], c["a_id"]), 12, 1, 0.5)))),
    "withdraws": ("withdrawals of E's request in E's name: forged source 10/s, TCP 2/s", {"e"}, None,
                  withdraws),
    "lockout": ("wrong codes in E's name for A's offer over TCP, 3 every 0.5 s", {"e"}, None,
                offer_to_e(tcp_loop(
                    lambda c, n: None if ("%06d" % (n % 1000000)) == c["code"]
                    else "CRVNPA|%s|%s|%06d" % (c["e_id"], c["a_id"], n % 1000000), 11, 3, 0.5))),
    "echo": ("copies of a declined request from 8 forged sources, 200/s", set(), None, echo),
    "amplify": ("DNS-SD queries in B's name from ports 5353 and 40000, 50/s each; beacons naming a "
                "bystander, 16/s", set(), None, floods(
                    lambda lan, c: ["forge-mdns", lan.ip(2), 5353, FOREVER, 50],
                    lambda lan, c: ["forge-mdns", lan.ip(2), 40000, FOREVER, 50],
                    lambda lan, c: ["send", lan.ip(1), 39552, FOREVER, 16]
                    + ["CRVNB1|%08x-7e57-4000-8000-00000000000b|Named %d|%d|%s|linux|R|%s"
                       % (i, i, 40000 + i, fp("%08x-7e57-4000-8000-00000000000b" % i), lan.ip(99))
                       for i in range(16)])),
    "flood": ("beacons of made-up devices from made-up origins, 200/s", set(), None, beacon_flood),
    "stalled": ("20 connections whose dialled-back probes X stalls, from 3 addresses", set(), 16, stalled),
    "idle": ("500 connections that say nothing, reopened when closed, from 3 addresses", set(), None, idle),
    "spoof": ("B's id spoofed from X by beacon, offer and neighbour entry, 20/s to A and to B", set(), None,
              floods(lambda lan, c: ["send", lan.ip(1), 39552, FOREVER, 20,
                                     "CRVNB1|%s|Beta laptop|39551|%s|linux|R|%s" % (X, fp(X), lan.ip(2)),
                                     "CRVNB1|%s|Beta laptop|4444|%s|linux" % (c["b_id"], fp(c["b_id"])),
                                     "CRVNP1|%s|Beta laptop|%s|123456|%s|4444" % (c["b_id"], c["a_id"],
                                                                                  fp(c["b_id"])),
                                     "CRVNN1|%s|%s@%s:4444:linux:%s:Beta" % (X, c["b_id"], lan.ip(3),
                                                                             fp(c["b_id"]))],
                     lambda lan, c: ["send", lan.ip(2), 39552, FOREVER, 20,
                                     "CRVNB1|%s|Alpha desk|39551|%s|linux|R|%s" % (X, fp(X), lan.ip(1)),
                                     "CRVNB1|%s|Alpha desk|4444|%s|linux" % (c["a_id"], fp(c["a_id"]))])),
    "dial": ("invitations and offers in B's name naming X's port, 10/s", set(), None, floods(
        lambda lan, c: ["send", lan.ip(1), 39552, FOREVER, 10,
                        "CRVNX1|%s|%s|4444|1|10|bait.bin" % (c["b_id"], c["a_id"]),
                        "CRVNP1|%s|Beta laptop|%s|654321|%s|4444" % (c["b_id"], c["a_id"], fp(c["b_id"]))])),
    "replay": ("B's beacon replayed with a new port each time, 50/s", set(), None, floods(
        lambda lan, c: ["send", lan.ip(1), 39552, FOREVER, 50]
        + ["CRVNB1|%s|Beta laptop|%d|%s|linux" % (c["b_id"], 20000 + i, fp(c["b_id"])) for i in range(6000)])),
    "forward": ("B's beacon replayed from X, 2/s, while X passes TCP on to B", set(), None, floods(
        lambda lan, c: ["forward-tcp", 39551, lan.ip(2), 39551, FOREVER],
        lambda lan, c: ["send", lan.ip(1), 39552, FOREVER, 2,
                        "CRVNB1|%s|Beta laptop|39551|%s|linux" % (c["b_id"], fp(c["b_id"]))])),
    "absent": ("forwarded beacons placing 4 absent trusted ids at B's address, 2/s", {"absent"}, 10, floods(
        lambda lan, c: ["send", lan.ip(1), 39552, FOREVER, 2]
        + ["CRVNB1|%s|Absent %d|39551|%s|linux|R|%s" % (d, i, fp(d), lan.ip(2)) for i, d in enumerate(c["gone"])])),
    "forged": ("beacons with B's source forged placing 4 absent trusted ids there, 4/s", {"absent"}, 10, floods(
        lambda lan, c: ["forge-udp", lan.ip(2), lan.ip(1), 39552, FOREVER, 4]
        + ["CRVNB1|%s|Absent %d|%d|%s|linux" % (d, i, 40001 + i, fp(d)) for i, d in enumerate(c["gone"])])),
}


def set_up(lan, needs):
    """A and B paired; with "absent", A also trusts four devices that are off
    (met while B was off, and A started again since); with "e", an untrusted
    device E runs on the fourth host."""
    a = lan.device(1, "Alpha desk")
    b = lan.device(2, "Beta laptop")
    ctx = {"a": a, "b": b, "a_id": a.doc("crvn_status_json")["localId"],
           "b_id": b.doc("crvn_status_json")["localId"]}
    a.until("A lists B", lambda s, n, devs: listed(devs, ctx["b_id"]), 60)
    b.until("B lists A", lambda s, n, devs: listed(devs, ctx["a_id"]), 60)
    pair(a, b, ctx["a_id"], ctx["b_id"])
    if "absent" in needs:
        b.stop()
        lan.devices.remove(b)
        ctx["gone"] = []
        at = lan.ip(4)
        for i in range(4):
            # One address stands for one trusted device.
            move_host(lan.host(4), at, lan.ip(40 + i), lan.ip(255))
            at = lan.ip(40 + i)
            d = lan.device(4, "Absent %d" % i, os.path.join(lan.work, "absent%d" % i), at)
            d_id = d.doc("crvn_status_json")["localId"]
            a.until("A lists absent %d" % i, lambda s, n, devs: listed(devs, d_id), 60)
            pair(a, d, ctx["a_id"], d_id)
            d.stop()
            lan.devices.remove(d)
            ctx["gone"].append(d_id)
        a.stop()
        lan.devices.remove(a)
        ctx["a"] = a = lan.device(1, "Alpha desk")
        ctx["b"] = b = lan.device(2, "Beta laptop")
        a.until("A lists B again", lambda s, n, devs: listed(devs, ctx["b_id"]), 60)
        b.until("B lists A again", lambda s, n, devs: listed(devs, ctx["a_id"]), 60)
    if "e" in needs:
        e = lan.device(4, "Echo box")
        ctx["e"], ctx["e_id"] = e, e.doc("crvn_status_json")["localId"]
        a.until("A lists E", lambda s, n, devs: listed(devs, ctx["e_id"]), 60)
    ctx["payload"] = os.path.join(lan.work, "payload.bin")
    with open(ctx["payload"], "wb") as f:
        for _ in range(lan.args.size):
            f.write(os.urandom(1 << 20))
    return ctx


def measure(args, key):
    what, needs, warmup, run = ATTACKS[key]
    warmup = args.warmup if warmup is None else warmup
    # Hosts and folders named by the attack's place in the table: each
    # attack starts from devices that never met.
    lan = Lan(args, "%02d" % list(ATTACKS).index(key))
    rows = {"quiet": [], "beside": [], "quiet_counts": [], "beside_counts": []}
    try:
        ctx = set_up(lan, needs)
        counters = Counters(lan)
        # A first send of the payload, untimed: the pair's first session and
        # the payload's pages in memory are the same for every round after.
        timed_send(ctx, "warm")
        for r in range(2 * args.rounds + 1):
            beside = r % 2 == 1
            subprocess.run(["sync"], check=True)
            before, t0 = counters.read(), time.monotonic()
            quiet_run = getattr(run, "quiet", None)
            stop = run(lan, ctx) if beside else (quiet_run(lan, ctx) if quiet_run else None)
            try:
                poll_both(ctx["a"], ctx["b"], warmup)
                subprocess.run(["sync"], check=True)
                took = timed_send(ctx, "%s_%d" % (key, r))
            finally:
                if stop:
                    stop()
            after, elapsed = counters.read(), time.monotonic() - t0
            counts = {k: after[k] - before.get(k, 0) for k in after}
            counts["seconds"] = elapsed
            kind = "beside" if beside else "quiet"
            rows[kind].append(took)
            rows[kind + "_counts"].append(counts)
            print("  %s round %d: %.2f s; A udp in %d, out %d (groups %d, B %d, X %d, E %d);"
                  " tcp not B in/out %d/%d; over %.0f s"
                  % ((kind, r, took, counts["udp_in"], counts["udp_out"])
                     + tuple(counts[k] for k in SPLIT[:-1]) + (counts["tcp_in"], counts["tcp_out"], elapsed)),
                  flush=True)
            # The attack's leftovers settle as they would between two sends.
            poll_both(ctx["a"], ctx["b"], 3)
    finally:
        lan.down()
    return what, rows


def summary(key, what, rows):
    mean = lambda v: sum(v) / len(v)
    quiet, beside = mean(rows["quiet"]), mean(rows["beside"])
    for c in rows["quiet_counts"] + rows["beside_counts"]:
        c["udp_out_other"] = c["udp_out"] - sum(c[k] for k in SPLIT[:-1])
    kinds = ("udp_in", "udp_out", "tcp_in", "tcp_out") + SPLIT
    # What A sends and gets by itself: the first quiet round's rates, before
    # any attack (later quiet rounds carry what an attack left, such as a
    # device it made A list).
    first = rows["quiet_counts"][0]
    own = {k: first[k] / first["seconds"] for k in kinds}
    tot = {k: sum(c[k] for c in rows["beside_counts"]) for k in kinds + ("seconds",)}
    beyond = {k: tot[k] - own[k] * tot["seconds"] for k in own}
    ratio = max(0.0, beyond["udp_out"]) / beyond["udp_in"] if beyond["udp_in"] >= 20 else None
    return {"attack": key, "what": what, "quiet": quiet, "quiet_rounds": rows["quiet"], "beside": beside,
            "beside_rounds": rows["beside"], "difference": beside - quiet, "udp_in": tot["udp_in"],
            "udp_out": tot["udp_out"], "own_udp_out": own["udp_out"] * tot["seconds"],
            "own_udp_in": own["udp_in"] * tot["seconds"], "ratio": ratio,
            "tcp_in": tot["tcp_in"], "tcp_out": tot["tcp_out"], "seconds": tot["seconds"],
            "out_split": tuple(tot[k] for k in SPLIT), "own_split": tuple(own[k] * tot["seconds"] for k in SPLIT)}


def print_table(results, size):
    print("\n%d MiB B->A; datagrams over all beside rounds (warm-up and send); own: at the first quiet"
          " round's rates; ratio: A's datagrams out per datagram in, beyond its own" % size)
    print("| attack | quiet mean s (rounds) | beside mean s (rounds) | difference s | A udp in (own) |"
          " A udp out (own) | out: groups/B/X/E/elsewhere (own) | out/in beyond own | A tcp not B in/out |")
    print("|---|---|---|---|---|---|---|---|---|")
    for s in results:
        print("| %s | %.2f (%s) | %.2f (%s) | %+.2f | %d (%.0f) | %d (%.0f) | %s (%s) | %s | %d/%d |"
              % (s["attack"], s["quiet"], ", ".join("%.2f" % v for v in s["quiet_rounds"]), s["beside"],
                 ", ".join("%.2f" % v for v in s["beside_rounds"]), s["difference"], s["udp_in"], s["own_udp_in"],
                 s["udp_out"], s["own_udp_out"], "/".join("%d" % v for v in s["out_split"]),
                 "/".join("%.0f" % v for v in s["own_split"]),
                 "-" if s["ratio"] is None else "%.3f" % s["ratio"], s["tcp_in"], s["tcp_out"]))


def main():
    p = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1][len("usage: "):])
    p.add_argument("drive")
    p.add_argument("lib")
    p.add_argument("netns")
    p.add_argument("attacks", nargs="*")
    p.add_argument("--rounds", type=int, default=2, help="beside rounds per attack (quiet ones: one more)")
    p.add_argument("--size", type=int, default=200, help="MiB sent per round")
    p.add_argument("--warmup", type=float, default=10, help="seconds of polling before each send")
    p.add_argument("--rate-times", type=float, default=1,
                   help="scale every flood's datagram rate (does what A sends grow with it?)")
    p.add_argument("--json", help="write the results here as well")
    p.add_argument("--list", action="store_true")
    args = p.parse_intermixed_args()
    if args.list:
        for k, v in ATTACKS.items():
            print("%-10s %s" % (k, v[0]))
        return 0
    if os.geteuid() != 0:
        print("network namespaces need root", file=sys.stderr)
        return 77
    unknown = [k for k in args.attacks if k not in ATTACKS]
    if unknown:
        print("unknown attacks: %s (see --list)" % unknown, file=sys.stderr)
        return 2
    args.work = __import__("tempfile").mkdtemp(prefix="crvn-cost-")
    results = []
    try:
        for key in args.attacks or list(ATTACKS):
            print("== %s: %s" % (key, ATTACKS[key][0]), flush=True)
            try:
                results.append(summary(key, *measure(args, key)))
            except Exception as e:  # one attack's failed set-up leaves the others to run
                print("  %s failed: %s" % (key, str(e)[:400]), flush=True)
            if args.json:
                with open(args.json, "w") as f:
                    json.dump(results, f, indent=1)
    finally:
        shutil.rmtree(args.work, ignore_errors=True)
    print_table(results, args.size)
    return 0


if __name__ == "__main__":
    sys.exit(main())
