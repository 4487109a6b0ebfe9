#!/usr/bin/python3
"""Two engines (hosts 1 and 2) and a hostile third host that listens and
sends datagrams (hostile_lan_host.py): it overhears the broadcast pairing
offer and answers it in another device's name, forwards beacons that claim
a device's address under its own id, spoofs a trusted device's id from its
own address, acknowledges an overheard offer over TCP in the offered
device's name, answers a cancelled pairing's leftovers with an offer of its
own, floods the prompt with offers, invites and offers in a trusted name
with its own port, floods the table with made-up devices, holds
connections whose trust probes it stalls (hostile_flood.py), replays a
trusted device's beacon under its own address while it passes TCP on to that
device, and replays a trusted device's beacon with a new port each time while
that device moves, and sends beacons with a trusted device's address forged
as their source that place absent trusted devices there.

Each case runs on fresh hosts and devices.

usage: ffi_netns_hostile_lan.py DRIVE LIB NETNS_SH [CASE...]"""
import json, os, shutil, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drive_hosts import Device, fp, listed, pair, scenario_args, start, trusted_ids  # noqa: E402
from drive_hosts import move_host as move_host_to  # noqa: E402
from drive_hosts import check as must  # noqa: E402

# CRVN_SCENARIO_SOFT=1 reports every failed rule and goes on (to see which
# rules an older build breaks); otherwise the first failure ends the run.
SOFT = os.environ.get("CRVN_SCENARIO_SOFT") == "1"
failed = []


def check(cond, what):
    if SOFT and not cond:
        failed.append(what)
        print("FAILED:", what)
        return
    must(cond, what)

HOSTILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile_lan_host.py")
FLOOD = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                     "tools", "netns", "hostile_flood.py")
drive, lib, netns, name, subnet, work = scenario_args("hl")
ip = lambda i: "10.%s.0.%d" % (subnet, i)
X = "7e57ab1e-0000-4000-8000-00000000000a"


def hostile(*args, wait=True):
    cmd = ["ip", "netns", "exec", name + "-3", "/usr/bin/python3", HOSTILE] + [str(a) for a in args]
    if not wait:
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    return subprocess.run(cmd, stdout=subprocess.PIPE, text=True, timeout=120).stdout.strip()


def hold(d, seconds, pred, what):
    """pred holds on every poll for this long (a hostile host gets its chance)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        devs = json.loads(d.text("crvn_list_devices_json"))
        st = d.doc("crvn_status_json")
        if not pred(st, devs):
            check(False, what + ": " + json.dumps(st) + json.dumps(devs))
            return
        time.sleep(0.1)
    print("ok:", what)


def udp_sent(host):
    """Datagrams the host has handed to the network (counted before address
    resolution, so sends to made-up neighbours count too)."""
    nft = ["ip", "netns", "exec", host, "nft"]
    if subprocess.run(nft + ["list", "table", "inet", "crvn_count"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        subprocess.run(nft + ["add", "table", "inet", "crvn_count"], check=True)
        subprocess.run(nft + ["add", "chain", "inet", "crvn_count", "out",
                              "{ type filter hook output priority 0; }"], check=True)
        subprocess.run(nft + ["add", "rule", "inet", "crvn_count", "out", "meta", "l4proto", "udp",
                              "counter"], check=True)
    out = subprocess.run(nft + ["-j", "list", "chain", "inet", "crvn_count", "out"], stdout=subprocess.PIPE,
                         text=True, check=True).stdout
    for item in json.loads(out)["nftables"]:
        for expr in item.get("rule", {}).get("expr", []):
            if "counter" in expr:
                return expr["counter"]["packets"]
    return 0


def sent_to(host, address, sport=None):
    """Bytes and datagrams the host has handed to the network for one address
    (from one UDP source port when given)."""
    nft = ["ip", "netns", "exec", host, "nft"]
    chain = "to_%s_%s" % (address.replace(".", "_"), sport or "any")
    if subprocess.run(nft + ["list", "table", "inet", "crvn_to"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        subprocess.run(nft + ["add", "table", "inet", "crvn_to"], check=True)
    if subprocess.run(nft + ["list", "chain", "inet", "crvn_to", chain], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        subprocess.run(nft + ["add", "chain", "inet", "crvn_to", chain,
                              "{ type filter hook output priority 0; }"], check=True)
        match = ["ip", "daddr", address] + (["udp", "sport", str(sport)] if sport else [])
        subprocess.run(nft + ["add", "rule", "inet", "crvn_to", chain] + match + ["counter"], check=True)
    out = subprocess.run(nft + ["-j", "list", "chain", "inet", "crvn_to", chain], stdout=subprocess.PIPE,
                         text=True, check=True).stdout
    for item in json.loads(out)["nftables"]:
        for expr in item.get("rule", {}).get("expr", []):
            if "counter" in expr:
                return expr["counter"]["bytes"], expr["counter"]["packets"]
    return 0, 0


def send_and_receive(sender, receiver, sender_id, target_id, label, size=100000):
    path = os.path.join(sender.dir, label + ".bin")
    with open(path, "wb") as f:
        for _ in range(0, size, 1 << 20):
            f.write(os.urandom(min(1 << 20, size)))
        f.truncate(size)
    check(sender.ret("crvn_send_files_json", json.dumps({"peerId": target_id, "paths": [path]})) == 0,
          label + " queued")
    st, *_ = receiver.until(label + " offered", lambda s, *_: s["inboundOfferPending"], 60)
    check(st["inboundOfferPeerId"] == sender_id, label + ": the offer names the real sender")
    check(receiver.ret("crvn_accept_transfer") == 0, label + " accepted")
    receiver.until(label + " arrives", lambda *_: os.path.exists(
        os.path.join(receiver.dir, "data", "inbox", label + ".bin")), 60)
    sender.until(label + " sender completes", lambda s, n, *_: n["phase"] == "completed", 60)




def case_pairing(a, b, a_id, b_id):
    # The offer and its code are overheard; a forwarded beacon claims B's
    # address under X's id, and X acknowledges, then acknowledges as B.
    sniffer = hostile("sniff-offer", b_id, 10, ip(3), wait=False)
    time.sleep(0.5)  # the sniffer's socket is bound before the offer goes out
    check(a.ret("crvn_begin_pairing", b_id) == 0, "A offers pairing to B")
    while sniffer.poll() is None:  # polling runs the pump, which repeats the offer
        a.text("crvn_list_devices_json")
        time.sleep(0.2)
    code = sniffer.communicate(timeout=15)[0].strip()
    check(code == a.doc("crvn_status_json")["pairingSas"], "the broadcast offer's code is overheard")
    hostile("send", ip(1), 39552, 10, 10, "CRVNB1|%s|Beta laptop|39551|%s|linux|R|%s" % (X, fp(X), ip(2)))
    hostile("send", ip(1), 39552, 10, 10, "CRVNPA|%s|%s|%s" % (X, a_id, code),
            "CRVNPA|%s|%s|%s" % (b_id, a_id, code))
    hold(a, 4, lambda st, devs: not trusted_ids(a) and listed(devs, b_id),
         "A trusts neither X nor B on acknowledgements B's user never gave; B keeps its entry")
    check(a.ret("crvn_cancel_pairing") == 0, "A cancels")
    # The cancel reaches B: its request (if it was shown) closes, and nothing
    # of it can be confirmed.
    b.until("B shows no request of A's", lambda s, *_: s["inboundPairingId"] != a_id)
    check(not trusted_ids(b), "B trusts nobody after A cancelled")
    pair(a, b, a_id, b_id)


def case_tcp_ack(a, b, a_id, b_id):
    # The overheard code comes back over TCP in B's name before B's user
    # confirmed: A proves B, finds it not yet trusting, and keeps its offer
    # out, so B's own confirmation still completes the pairing on both sides.
    sniffer = hostile("sniff-offer", b_id, 10, ip(3), wait=False)
    time.sleep(0.5)  # the sniffer's socket is bound before the offer goes out
    check(a.ret("crvn_begin_pairing", b_id) == 0, "A offers pairing to B")
    while sniffer.poll() is None:
        a.text("crvn_list_devices_json")
        time.sleep(0.2)
    code = sniffer.communicate(timeout=15)[0].strip()
    check(code == a.doc("crvn_status_json")["pairingSas"], "the broadcast offer's code is overheard")
    hostile("tcp-frame", ip(1), 39551, 11, "CRVNPA|%s|%s|%s" % (b_id, a_id, code))
    hold(a, 4, lambda st, devs: not trusted_ids(a) and st["pairingSas"] == code,
         "A trusts nobody on a TCP acknowledgement B's user never gave, and its offer stays out")
    b.until("B shows A's request", lambda s, *_: s["inboundPairingSas"] == code)
    check(b.ret("crvn_confirm_sas", code) == 1, "B confirms")
    a.until("A trusts B once B proved its key", lambda *_: b_id in trusted_ids(a))
    check(a_id in trusted_ids(b), "B trusts A: neither side is left with half a pairing")


def case_forged_reject(a, b, a_id, b_id):
    # While B shows A's request, X ends A's offer in B's name: over TCP from
    # its own address, and by datagram from its own address and with B's
    # forged as the source. Only B itself ends A's offer.
    check(a.ret("crvn_begin_pairing", b_id) == 0, "A offers pairing to B")
    code = a.doc("crvn_status_json")["pairingSas"]
    b.until("B shows A's request", lambda s, *_: s["inboundPairingSas"] == code)
    reject = "CRVNPR|%s|%s" % (b_id, a_id)
    hostile("tcp-frame", ip(1), 39551, 12, reject)
    hostile("send", ip(1), 39552, 3, 10, reject)
    hostile("send-forged", ip(2), ip(1), 39552, 3, 10, reject)
    hostile("send-forged", ip(2), ip(1), 39551, 3, 10, reject)
    hold(a, 3, lambda st, devs: st["pairingSas"] == code and st["outboundPairingRejectedBy"] == "",
         "A's offer stays out: no rejection X sends in B's name ends it")
    check(b.ret("crvn_confirm_sas", code) == 1, "B confirms")
    a.until("A trusts B once B proved its key", lambda *_: b_id in trusted_ids(a))
    check(a_id in trusted_ids(b), "B trusts A: neither side is left with half a pairing")


def case_forged_withdraw(a, b, a_id, b_id):
    # B asks A; X withdraws B's request in B's name by a datagram with B's
    # address forged as the source, and over TCP from its own address.
    check(b.ret("crvn_begin_pairing", a_id) == 0, "B offers pairing to A")
    code = b.doc("crvn_status_json")["pairingSas"]
    a.until("A shows B's request", lambda s, *_: s["inboundPairingSas"] == code)
    reject = "CRVNPR|%s|%s" % (b_id, a_id)
    hostile("send-forged", ip(2), ip(1), 39552, 3, 10, reject)
    hostile("tcp-frame", ip(1), 39551, 12, reject)
    hold(a, 3, lambda st, devs: st["inboundPairingId"] == b_id and st["inboundPairingCancelledBy"] == "",
         "A's prompt stays: X cannot withdraw B's request")
    check(a.ret("crvn_confirm_sas", code) == 1, "A confirms")
    b.until("B trusts A once A proved its key", lambda *_: a_id in trusted_ids(b))
    check(b_id in trusted_ids(a), "A trusts B")


def case_lockout(a, b, a_id, b_id):
    # B's answers reach A only over TCP (A drops B's datagrams); X sends
    # wrong codes in B's name over TCP twice a second. X's guesses lock out
    # nobody but X: B's confirmation still completes the pairing.
    nft = ["ip", "netns", "exec", name + "-1", "nft"]
    subprocess.run(nft + ["add", "table", "inet", "crvn_drop"], check=True)
    subprocess.run(nft + ["add", "chain", "inet", "crvn_drop", "in",
                          "{ type filter hook input priority 0; }"], check=True)
    subprocess.run(nft + ["add", "rule", "inet", "crvn_drop", "in", "ip", "saddr", ip(2), "meta",
                          "l4proto", "udp", "drop"], check=True)
    check(a.ret("crvn_begin_pairing", b_id) == 0, "A offers pairing to B")
    code = a.doc("crvn_status_json")["pairingSas"]
    b.until("B shows A's request", lambda s, *_: s["inboundPairingSas"] == code)
    stop = []

    def guess():
        n = 0
        while not stop:
            wrong = ["CRVNPA|%s|%s|%06d" % (b_id, a_id, (n + k) % 1000000) for k in range(3)]
            hostile("tcp-frame", ip(1), 39551, 11, *[w for w in wrong if not w.endswith(code)])
            n += 3
            time.sleep(0.5)

    import threading
    guesser = threading.Thread(target=guess, daemon=True)
    guesser.start()
    try:
        hold(a, 2, lambda st, devs: not trusted_ids(a), "A polls while X guesses")
        check(b.ret("crvn_confirm_sas", code) == 1, "B confirms")
        # Well inside the 30 s a lock-out lasts: a lock on the offer would
        # hold B's answers out for all of it.
        a.until("A trusts B although X kept guessing", lambda *_: b_id in trusted_ids(a), 20)
        check(a_id in trusted_ids(b), "B trusts A")
    finally:
        stop.append(True)
        guesser.join(10)


def case_stale(a, b, a_id, b_id):
    # B confirms, A cancels before any call pumps the acknowledgement; then
    # X asks A to pair.
    check(a.ret("crvn_begin_pairing", b_id) == 0, "A offers")
    sas = a.doc("crvn_status_json")["pairingSas"]
    b.until("B shows the request", lambda s, *_: s["inboundPairingSas"] == sas)
    check(b.ret("crvn_confirm_sas", sas) == 1, "B confirms")
    time.sleep(1.5)  # the acknowledgement reaches A while A makes no call
    check(a.ret("crvn_cancel_pairing") == 0, "A cancels before pumping it")
    hostile("send", ip(1), 39552, 5, 10, "CRVNP1|%s|Mallory|%s|123456|%s|39551" % (X, a_id, fp(X)))
    a.until("X's request shown", lambda s, *_: s["inboundPairingId"] == X)
    hold(a, 3, lambda st, devs: not trusted_ids(a) and listed(devs, b_id),
         "the old acknowledgement completes nothing and B keeps its entry")


def case_spoof(a, b, a_id, b_id):
    # X's beacons claim each device's address; B's id is spoofed from X's
    # address 20 a second by beacon, offer and neighbour entry, past the
    # 15 s verdict cache.
    pair(a, b, a_id, b_id)
    spoof = [
        "CRVNB1|%s|Beta laptop|39551|%s|linux|R|%s" % (X, fp(X), ip(2)),
        "CRVNB1|%s|Beta laptop|4444|%s|linux" % (b_id, fp(b_id)),
        "CRVNP1|%s|Beta laptop|%s|123456|%s|4444" % (b_id, a_id, fp(b_id)),
        "CRVNN1|%s|%s@%s:4444:linux:%s:Beta" % (X, b_id, ip(3), fp(b_id)),
    ]
    flood_a = hostile("send", ip(1), 39552, 400, 20, *spoof, wait=False)
    flood_b = hostile("send", ip(2), 39552, 400, 20,
                      "CRVNB1|%s|Alpha desk|39551|%s|linux|R|%s" % (X, fp(X), ip(1)),
                      "CRVNB1|%s|Alpha desk|4444|%s|linux" % (a_id, fp(a_id)), wait=False)
    hold(a, 16, lambda *_: True, "A polls while spoofed")
    send_and_receive(a, b, a_id, b_id, "a_to_b")
    send_and_receive(b, a, b_id, a_id, "b_to_a")
    flood_a.wait(60)
    flood_b.wait(60)
    a.until("B listed trusted", lambda s, n, devs: any(d["trusted"] for d in listed(devs, b_id)))


def case_dial(a, b, a_id, b_id):
    # An invitation and an offer in B's name naming X's port: A dials only
    # where B is known.
    pair(a, b, a_id, b_id)
    listener = hostile("listen-tcp", 4444, 6, wait=False)
    time.sleep(0.5)
    hostile("send", ip(1), 39552, 6, 2, "CRVNX1|%s|%s|4444|1|10|bait.bin" % (b_id, a_id),
            "CRVNP1|%s|Beta laptop|%s|654321|%s|4444" % (b_id, a_id, fp(b_id)))
    hold(a, 3, lambda *_: True, "A polls while the invitation and offer arrive")
    check(listener.communicate(timeout=15)[0].strip() == "0", "A never dialled X's port")


def case_prompt(a, b, a_id, b_id):
    # A flood of offers from X while B shows one request.
    offers = ["CRVNP1|%s|Mallory|%s|%06d|%s|39551" % (X, b_id, 100000 + i, fp(X)) for i in range(40)]
    flood = hostile("send", ip(2), 39552, 100, 20, *offers, wait=False)
    st, *_ = b.until("a request shown", lambda s, *_: s["inboundPairingId"] != "")
    shown = (st["inboundPairingId"], st["inboundPairingSas"])
    hold(b, 4, lambda s, _: (s["inboundPairingId"], s["inboundPairingSas"]) == shown,
         "the request shown is never swapped while the flood goes on")
    flood.wait(30)
    check(b.ret("crvn_cancel_pairing") == 0, "B declines it")


def case_flood(a, b, a_id, b_id):
    # 3,000 made-up devices at 200 a second. The list call's time is printed
    # as a figure (the benchmarks hold speed goals).
    pair(a, b, a_id, b_id)
    # X answers for every made-up address (as it would by ARP), so what A
    # sends to them really leaves A.
    mac = json.loads(subprocess.run(["ip", "-n", name + "-3", "-j", "link", "show", "eth0"],
                                    stdout=subprocess.PIPE, text=True, check=True).stdout)[0]["address"]
    batch = os.path.join(work, "neigh.batch")
    with open(batch, "w") as f:
        for i in range(3000):
            f.write("neigh replace 10.%s.%d.%d lladdr %s dev eth0 nud permanent\n"
                    % (subnet, 1 + i // 250, 1 + i % 250, mac))
    subprocess.run(["ip", "-n", name + "-1", "-batch", batch], check=True)
    before, t0 = udp_sent(name + "-1"), time.monotonic()
    flood = hostile("beacons", ip(1), 3000, 200, subnet, wait=False)
    slowest, most = 0.0, 0
    while flood.poll() is None:
        t = time.monotonic()
        devs = json.loads(a.text("crvn_list_devices_json"))
        slowest = max(slowest, time.monotonic() - t)
        most = max(most, len(devs))
        time.sleep(0.2)
    rate = (udp_sent(name + "-1") - before) / (time.monotonic() - t0)
    print("flood: most listed %d, slowest list call %.3f s, A sent %.0f packets/s" % (most, slowest, rate))
    check(most <= 256, "the table stays within its limit")
    check(rate < 200, "A sends fewer datagrams than were injected")
    a.until("B still listed trusted", lambda s, n, devs: any(d["trusted"] for d in listed(devs, b_id)))


def case_amplify(a, b, a_id, b_id):
    # DNS-SD queries in B's name (a forged source), then forwarded beacons
    # naming a bystander that is no device: what A sends them, per byte in.
    sent_to(name + "-1", ip(2), 5353)
    sent_to(name + "-1", ip(99))
    for sport in (40000, 5353):
        before = sent_to(name + "-1", ip(2), 5353)[0]
        into = int(hostile("forge-mdns", ip(2), sport, 100, 50))
        time.sleep(1.5)  # answers go out on the responder's own thread
        out = sent_to(name + "-1", ip(2), 5353)[0] - before
        print("forged DNS-SD queries from port %d: %d bytes in, %d bytes to the bystander (%.2f per byte)"
              % (sport, into, out, out / into))
        check(out <= into, "a forged DNS-SD query gets no more bytes back than it brought")
    beacons = ["CRVNB1|%s|Named %d|%d|%s|linux|R|%s" % (dev, i, 40000 + i, fp(dev), ip(99))
               for i, dev in enumerate("%08x-7e57-4000-8000-00000000000b" % i for i in range(16))]
    into = sum(len(t) + 28 for t in beacons)
    hostile("send", ip(1), 39552, 16, 16, *beacons)
    hold(a, 20, lambda *_: True, "A polls for 20 s")
    out, datagrams = sent_to(name + "-1", ip(99))
    print("16 forwarded beacons naming a bystander: %d bytes in, A sent it %d datagrams, %d bytes "
          "in 20 s (%.2f per byte)" % (into, datagrams, out, out / into))
    check(datagrams == 0, "A sends nothing to an address only a forwarded beacon named")


def case_stalled(a, b, a_id, b_id):
    # X keeps 20 connections to A that each send one session-type frame, and
    # accepts and never answers every probe A dials back to it. Sends between
    # A and B go on both ways.
    pair(a, b, a_id, b_id)
    # Spread over three of X's addresses, within A's share per address.
    sources = [ip(3), ip(30), ip(31)]
    for extra in sources[1:]:
        subprocess.run(["ip", "-n", name + "-3", "addr", "add", extra + "/24", "dev", "eth0"],
                       check=True)
    flood = subprocess.Popen(["ip", "netns", "exec", name + "-3", "/usr/bin/python3", FLOOD,
                              "--target", ip(1), "--idle", "0", "--stalled", "20",
                              "--sources", ",".join(sources)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        check(flood.stdout.readline().startswith("flooding"), "X holds its stalled connections")
        # Long enough for the verdicts the pairing left to expire: each send
        # needs a probe of its own.
        hold(a, 16, lambda *_: True, "A polls while X stalls its probes")
        for label, sender, receiver, sender_id, target_id in (
                ("a_to_b", a, b, a_id, b_id), ("b_to_a", b, a, b_id, a_id)):
            t0 = time.monotonic()
            send_and_receive(sender, receiver, sender_id, target_id, "stalled_" + label)
            print("stalled: %s delivered in %.1f s beside 20 stalled connections"
                  % (label, time.monotonic() - t0))
    finally:
        flood.stdin.close()
        flood.kill()
        flood.wait(10)


def move_host(host, old, new):
    move_host_to(host, old, new, ip(255))


def moved_to(a, peer_id, host):
    return any("trusted peer address proved by probe" in line and "id=" + peer_id in line
               and "host=" + host in line for line in a.log().splitlines())


def both_until(a, b, what, pred, limit):
    """As both devices' UIs poll, once a second each and out of step: each
    poll runs that engine's discovery."""
    deadline = time.monotonic() + limit
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError("not in %d s: %s" % (limit, what))
        b.text("crvn_list_devices_json")
        time.sleep(0.5)
        a.text("crvn_list_devices_json")
        time.sleep(0.5)
    print("ok:", what)


def moves(replay):
    def case(a, b, a_id, b_id):
        # B's address changes while it runs; with replay, X meanwhile sends
        # B's beacon 50 a second, each claiming another port, from 10 s
        # before the move until well past the wait.
        pair(a, b, a_id, b_id)
        send_and_receive(a, b, a_id, b_id, "before")
        flood = None
        try:
            if replay:
                texts = ["CRVNB1|%s|Beta laptop|%d|%s|linux" % (b_id, 20000 + i, fp(b_id))
                         for i in range(6000)]
                flood = hostile("send", ip(1), 39552, 6000, 50, *texts, wait=False)
                t = time.monotonic()
                both_until(a, b, "both poll while X replays B's beacon", lambda: time.monotonic() - t > 10, 20)
            move_host(name + "-2", ip(2), ip(5))
            t = time.monotonic()
            both_until(a, b, "A proves B at its new address", lambda: moved_to(a, b_id, ip(5)), 60)
            found = time.monotonic() - t
            send_and_receive(a, b, a_id, b_id, "after")
            print("move%s: A proved B's new address after %.1f s; A->B sent %.1f s after the move"
                  % (" under replay" if replay else "", found, time.monotonic() - t))
            if flood:
                check(flood.poll() is None, "the replay ran all along")
        finally:
            if flood:
                flood.kill()
                flood.wait()
    return case


def case_forward(a, b, a_id, b_id):
    # X replays B's beacon under its own address and passes TCP from its port
    # on to B's, so B itself answers A's probe of "B at X". For 30 s, while
    # both poll and A sends to B: how often A's entry for B changes address.
    pair(a, b, a_id, b_id)
    proved = lambda: sum(1 for line in a.log().splitlines()
                         if "trusted peer address proved by probe" in line and "id=" + b_id in line)
    before = proved()
    relay = hostile("forward-tcp", 39551, ip(2), 39551, 120, wait=False)
    time.sleep(0.5)  # the forwarder listens before the first replay
    replay = hostile("send", ip(1), 39552, 240, 2,
                     "CRVNB1|%s|Beta laptop|39551|%s|linux" % (b_id, fp(b_id)), wait=False)
    try:
        t, sends = time.monotonic(), 0
        while time.monotonic() - t < 30:
            send_and_receive(a, b, a_id, b_id, "forwarded_%d" % sends)
            sends += 1
            u = time.monotonic()
            both_until(a, b, "both poll while X replays and forwards", lambda: time.monotonic() - u > 5, 15)
        moved = proved() - before
        check(replay.poll() is None, "the replay ran all along")
    finally:
        for proc in (replay, relay):
            proc.kill()
    passed = relay.communicate(timeout=10)[0].count("passed on")
    replay.wait()
    print("forward: A's entry for B changed address %d times in %.0f s; %d A->B sends delivered; "
          "X passed on %d connections" % (moved, time.monotonic() - t, sends, passed))
    check(passed > 0, "A probed B at X, and B answered through the forwarder")
    check(moved == 0, "A's entry for B stays at B's own address")


def case_absent(a, b, a_id, b_id, hosts):
    # A trusts B and D; D is off and A has started again. X forwards beacons
    # that name D at B's address every 2 s while B and A send to each other.
    pair(a, b, a_id, b_id)
    d = Device(drive, lib, os.path.dirname(a.dir), name + "-4", ip(4))
    hosts.append(d)
    start(d, "Delta tower")
    d_id = d.doc("crvn_status_json")["localId"]
    a.until("A lists D", lambda s, n, devs: listed(devs, d_id))
    pair(a, d, a_id, d_id)
    d.stop()
    a.stop()
    a = Device(drive, lib, os.path.dirname(a.dir), name + "-1", ip(1))
    hosts[0] = a
    start(a, "Alpha desk")
    a.until("A lists B again", lambda s, n, devs: listed(devs, b_id))
    forged = "CRVNB1|%s|Delta tower|39551|%s|linux|R|%s" % (d_id, fp(d_id), ip(2))
    flood = hostile("send", ip(1), 39552, 60, 0.5, forged, wait=False)
    hold(a, 5, lambda *_: True, "A polls while the forwarded beacons arrive")
    t = time.monotonic()
    send_and_receive(b, a, b_id, a_id, "b_to_a")
    send_and_receive(a, b, a_id, b_id, "a_to_b")
    print("absent: B->A and A->B sent in %.1f s while the forwarded beacons ran" % (time.monotonic() - t))
    flood.kill()


def timed_send(sender, receiver, sender_id, target_id, label):
    subprocess.run(["sync"], check=True)
    t = time.monotonic()
    send_and_receive(sender, receiver, sender_id, target_id, label, 200 << 20)
    return time.monotonic() - t


def case_forged(a, b, a_id, b_id, hosts):
    # A trusts B and four devices that are off, and has started again; B,
    # off while A met the four, never heard of them (so its neighbour lists
    # place them nowhere). X sends beacons with B's address forged as their
    # source that place the four at B's address, each at a port of its own,
    # while B sends to A.
    pair(a, b, a_id, b_id)
    b.stop()
    gone = []
    at = ip(4)
    for i in range(4):
        # Each at an address of its own: one address stands for one trusted
        # device (at one port).
        move_host(name + "-4", at, ip(40 + i))
        at = ip(40 + i)
        d = Device(drive, lib, os.path.join(work, "absent%d" % i), name + "-4", at)
        start(d, "Absent %d" % i)
        d_id = d.doc("crvn_status_json")["localId"]
        try:
            a.until("A lists absent %d" % i, lambda s, n, devs: listed(devs, d_id))
            pair(a, d, a_id, d_id)
        finally:
            d.stop()
        gone.append(d_id)
    a.stop()
    a = Device(drive, lib, os.path.dirname(a.dir), name + "-1", ip(1))
    hosts[0] = a
    start(a, "Alpha desk")
    b = Device(drive, lib, os.path.dirname(b.dir), name + "-2", ip(2))
    hosts[1] = b
    start(b, "Beta laptop")
    a.until("A lists B again", lambda s, n, devs: listed(devs, b_id))
    b.until("B lists A again", lambda s, n, devs: listed(devs, a_id))
    check(not any(listed(a.doc("crvn_list_devices_json"), d_id) for d_id in gone),
          "A lists none of the absent devices before the forged beacons")
    quiet = timed_send(b, a, b_id, a_id, "forged_quiet")
    # What A sends by itself, for the figure of what it answers the flood with.
    out_before, t0 = udp_sent(name + "-1"), time.monotonic()
    hold(a, 20, lambda *_: True, "A polls before the forged beacons")
    own_rate = (udp_sent(name + "-1") - out_before) / (time.monotonic() - t0)
    forged = ["CRVNB1|%s|Absent %d|%d|%s|linux" % (d_id, i, 40001 + i, fp(d_id))
              for i, d_id in enumerate(gone)]
    out_before, t0 = udp_sent(name + "-1"), time.monotonic()
    count, rate = 240, 4
    flood = hostile("forge-udp", ip(2), ip(1), 39552, count, rate, *forged, wait=False)
    a.until("A lists the absent devices where X placed them",
            lambda s, n, devs: all(listed(devs, d_id) for d_id in gone), 20)
    t = time.monotonic()
    send_and_receive(b, a, b_id, a_id, "forged_b_to_a")
    print("forged: B->A sent in %.1f s while forged beacons placed 4 absent trusted ids at B's address"
          % (time.monotonic() - t))
    attacked = timed_send(b, a, b_id, a_id, "forged_attacked")
    flood.wait(120)
    elapsed = time.monotonic() - t0
    out = udp_sent(name + "-1") - out_before
    # And once more after it: the lower of the two rates (A sends more just
    # after it started) is what A sends by itself.
    out_after, t1 = udp_sent(name + "-1"), time.monotonic()
    hold(a, 20, lambda *_: True, "A polls after the forged beacons")
    own_rate = min(own_rate, (udp_sent(name + "-1") - out_after) / (time.monotonic() - t1))
    own = own_rate * elapsed
    # Quiet once more, after the flood: the quiet time is the mean of the two.
    quiet = (quiet + timed_send(b, a, b_id, a_id, "forged_quiet_after")) / 2
    print("forged: 200 MiB B->A in %.2f s quiet (mean of before and after), %.2f s beside the "
          "forged beacons; A sent %d datagrams in %.0f s for %d forged ones in (%.3f each beyond "
          "its own %.0f)" % (quiet, attacked, out, elapsed, count, max(0, out - own) / count, own))
    # The two times are a figure to read, not a pass mark: under load they
    # move by more than the attack costs.
    check(max(0, out - own) / count < 0.05, "A answers the forged beacons with next to nothing")


def case_echo(a, b, a_id, b_id):
    # X asks A (as a device of its own making) and A turns it away; X then
    # sends copies of that request with made-up sources across the subnet,
    # 200 a second, while B, trusted, sends A 200 MiB. A turns the copies
    # away again at most once a second, whatever their source, and never
    # shows the request again.
    pair(a, b, a_id, b_id)
    quiet = timed_send(b, a, b_id, a_id, "echo_quiet")
    out_before, t0 = udp_sent(name + "-1"), time.monotonic()
    hold(a, 10, lambda *_: True, "A polls before the copies")
    own_rate = (udp_sent(name + "-1") - out_before) / (time.monotonic() - t0)
    request = "CRVNP1|%s|Mallory|%s|424242|%s|39551" % (X, a_id, fp(X))
    hostile("send", ip(1), 39552, 2, 2, request)
    a.until("A shows X's request", lambda s, *_: s["inboundPairingId"] == X)
    check(a.ret("crvn_cancel_pairing") == 0, "A declines it")
    out_before, t0 = udp_sent(name + "-1"), time.monotonic()
    sources, count, rate = 8, 400, 25
    floods = [hostile("forge-udp", ip(100 + i), ip(1), 39552, count, rate, request, wait=False)
              for i in range(sources)]
    attacked = timed_send(b, a, b_id, a_id, "echo_attacked")
    hold(a, 3, lambda st, devs: st["inboundPairingId"] == "",
         "the declined request is not shown again while its copies come")
    for f in floods:
        f.wait(120)
    elapsed = time.monotonic() - t0
    out = udp_sent(name + "-1") - out_before
    own = own_rate * elapsed
    quiet = (quiet + timed_send(b, a, b_id, a_id, "echo_quiet_after")) / 2
    n = sources * count
    print("echo: 200 MiB B->A in %.2f s quiet (mean of before and after), %.2f s beside the "
          "copies; A sent %d datagrams in %.0f s for %d copies in (%.3f each beyond its own %.0f)"
          % (quiet, attacked, out, elapsed, n, max(0, out - own) / n, own))
    check(max(0, out - own) / n < 0.05, "A answers the copies of a declined request with next to nothing")


CASES = {"pairing": case_pairing, "tcp_ack": case_tcp_ack, "stale": case_stale, "spoof": case_spoof, "dial": case_dial,
         "forged_reject": case_forged_reject, "forged_withdraw": case_forged_withdraw,
         "lockout": case_lockout, "echo": case_echo,
         "prompt": case_prompt, "flood": case_flood,
         "amplify": case_amplify, "absent": case_absent, "stalled": case_stalled, "forward": case_forward,
         "move": moves(False), "move_replayed": moves(True), "forged": case_forged}
# Cases that change which devices run (and so take the list of them).
WITH_HOSTS = {"absent", "forged"}


def run_case(case, run):
    subprocess.run([netns, "up", name, "4", subnet], check=True, stdout=subprocess.DEVNULL)
    # As on a LAN with a router: a default route, so broadcast and multicast leave.
    for i in (1, 2, 3, 4):
        subprocess.run(["ip", "-n", "%s-%d" % (name, i), "route", "add", "default", "dev", "eth0"], check=True)
    a = b = None
    hosts = []
    here = os.path.join(work, case)
    try:
        a = Device(drive, lib, here, name + "-1", ip(1))
        b = Device(drive, lib, here, name + "-2", ip(2))
        for d, label in ((a, "Alpha desk"), (b, "Beta laptop")):
            must(d.ret("crvn_set_data_dir", os.path.join(d.dir, "data")) == 0, "data dir")
            must(d.ret("crvn_set_display_name", label) == 0, "display name")
            must(d.ret("crvn_start_discovery") == 0, "start")
        a_id, b_id = a.doc("crvn_status_json")["localId"], b.doc("crvn_status_json")["localId"]
        a.until("A lists B", lambda s, n, devs: listed(devs, b_id))
        b.until("B lists A", lambda s, n, devs: listed(devs, a_id))
        hosts = [a, b]
        if case in WITH_HOSTS:
            run(a, b, a_id, b_id, hosts)
        else:
            run(a, b, a_id, b_id)
    except Exception as e:
        for d in hosts or [a, b]:
            if d and os.environ.get("CRVN_SCENARIO_LOGS"):
                print("---- log of", d.host, file=sys.stderr)
                print(d.log()[-int(os.environ["CRVN_SCENARIO_LOGS"]):], file=sys.stderr)
        if not SOFT:
            raise
        failed.append("%s: %s" % (case, str(e)[:200]))
        print("FAILED:", failed[-1])
    finally:
        for d in hosts or [a, b]:
            if d:
                d.stop()
        subprocess.run([netns, "down", name, "4"], stdout=subprocess.DEVNULL)


try:
    for case in sys.argv[4:] or list(CASES):
        print("== case", case)
        run_case(case, CASES[case])
    must(not failed, "every rule held: %s" % failed)
    print("scenario passed")
finally:
    shutil.rmtree(work, ignore_errors=True)
