#!/usr/bin/python3
"""Two paired engines in network namespaces, driven only through the exports
by crvn-drive, with the sender's link slowed so that a file is still on its
way while the receiver acts on it: the receiver pauses (the file stops
arriving), resumes (it arrives whole) and cancels (the file is not moved into
place, and the sender stops); then the receiver is killed with SIGKILL in the middle of a file,
started again on the same data folder, and the file completes from the
chunks it already had: fewer bytes cross the link than the file holds and
the digest matches.

usage: ffi_netns_control.py DRIVE LIB NETNS_SH"""
import hashlib, json, os, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drive_hosts import Device, check, pair_by_sas, scenario_args  # noqa: E402

# Large enough to be in flight for a few seconds at LINK_RATE, small enough
# to keep the scenario short.
FILE_SIZE = 24 * 1024 * 1024
LINK_RATE = "40mbit"
# Consecutive polls that must see the same byte count before a paused
# transfer counts as held.
STILL_POLLS = 8

drive, lib, netns, name, subnet, work = scenario_args("cx")


def start(host, ip):
    d = Device(drive, lib, work, host, ip)
    check(d.ret("crvn_set_data_dir", os.path.join(d.dir, "data")) == 0, "data dir of " + host)
    check(d.ret("crvn_start_discovery") == 0, "start " + host)
    return d


def inbound(snap):
    """The newest inbound session of a snapshot, or None."""
    rows = [s for s in snap["sessions"] if s["direction"] == "inbound"]
    return rows[-1] if rows else None


def inbound_bytes(snap):
    row = inbound(snap)
    return row["bytesDone"] if row else 0


def received(snap, base):
    """The hub-level state shows `base` completed (ended sessions leave the
    sessions list)."""
    return snap["phase"] == "completed" and snap["lastReceivePath"].endswith("/" + base) \
        and inbound(snap) is None


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.digest()


def rx_bytes(host):
    out = subprocess.run(["ip", "netns", "exec", host, "cat", "/sys/class/net/eth0/statistics/rx_bytes"],
                         check=True, capture_output=True, text=True)
    return int(out.stdout)


def make_file(d, base):
    path = os.path.join(d.dir, base)
    with open(path, "wb") as f:
        f.write(os.urandom(FILE_SIZE))
    return path


def accept_offer_of(b, base, limit=60, sender=None):
    """Accepts the offer of `base` once it is pending; any other offer (a
    batch the receiver ended, offered again by the sender's queue) is
    declined. The sender, when given, is polled meanwhile."""
    also = (sender,) if sender else ()
    while True:
        st, *_ = b.until("offer of " + base, lambda s, *_: s["inboundOfferPending"], limit, also)
        if st["inboundOfferName"] == base:
            check(b.ret("crvn_accept_transfer") == 0, "accept " + base)
            return
        print("declining the offer of", st["inboundOfferName"], "while waiting for", base)
        check(b.ret("crvn_reject_transfer") == 0, "decline " + st["inboundOfferName"])
        b.until("declined offer gone", lambda s, *_: not s["inboundOfferPending"])


def send_and_accept(a, b, b_id, path):
    check(a.ret("crvn_send_files_json", json.dumps({"peerId": b_id, "paths": [path]})) == 0, "send queued")
    accept_offer_of(b, os.path.basename(path))


subprocess.run([netns, "up", name, "2", subnet], check=True, stdout=subprocess.DEVNULL)
a = b = None
try:
    a = start(name + "-1", "10.%s.0.1" % subnet)
    b = start(name + "-2", "10.%s.0.2" % subnet)
    a_id, b_id = pair_by_sas(a, b)
    # Only the sender's outgoing link is slowed; acknowledgements and the
    # handshake's answers travel at full speed.
    subprocess.run(["ip", "netns", "exec", a.host, "tc", "qdisc", "add", "dev", "eth0", "root", "tbf",
                    "rate", LINK_RATE, "burst", "64kb", "latency", "400ms"], check=True)
    inbox = os.path.join(b.dir, "data", "inbox")

    # Pause on the receiving side: the file stops arriving and stays short.
    paused = make_file(a, "paused.bin")
    send_and_accept(a, b, b_id, paused)
    b.until("first bytes", lambda s, n, *_: inbound_bytes(n) > 0, 60)
    check(b.ret("crvn_pause_transfer") == 0, "receiver pauses")
    b.until("receiver shows paused", lambda s, n, *_: inbound(n)["phase"] == "paused")
    seen = []

    def held(s, n, *_):
        seen.append(inbound_bytes(n))
        return len(seen) >= STILL_POLLS and len(set(seen[-STILL_POLLS:])) == 1

    b.until("paused transfer holds still", held, 60)
    check(seen[-1] < FILE_SIZE, "a paused file is not finished")
    check(inbound(b.doc("crvn_transfer_snapshot_json"))["phase"] == "paused", "still paused")

    # Resume on the receiving side: the rest arrives and the file is whole.
    check(b.ret("crvn_resume_transfer") == 0, "receiver resumes")
    # While the receiver reads nothing the sender's wait for an Ack runs out
    # and its queue offers the file again; accepting that offer continues
    # from the chunks already held. A resume quick enough to beat that wait
    # simply carries on.
    st, snap, _ = b.until("resumed transfer moves on", lambda s, n, *_: s["inboundOfferPending"]
                          or received(n, "paused.bin"), 60)
    if st["inboundOfferPending"]:
        check(b.ret("crvn_accept_transfer") == 0, "accept the file offered again")
    b.until("receiver completes", lambda s, n, *_: received(n, "paused.bin"), 60)
    a.until("sender completes", lambda s, n, *_: n["phase"] == "completed", 60)
    check(digest(os.path.join(inbox, "paused.bin")) == digest(paused), "digest after pause and resume")

    # Cancel on the receiving side: both ends stop, no file is left in place.
    canceled = make_file(a, "canceled.bin")
    send_and_accept(a, b, b_id, canceled)
    _, snap, _ = b.until("first bytes of the second file",
                         lambda s, n, *_: inbound_bytes(n) > 0 and inbound(n)["phase"] == "transferring", 60)
    cancelled = inbound(snap)["id"]
    check(b.ret("crvn_cancel_transfer") == 0, "receiver cancels")

    def cancel_seen(s, n, *_):
        # An ended session leaves the sessions list at once, and the sender's
        # queue may offer the batch again right after: the cancelled session
        # shows canceled, or it has ended.
        row = next((r for r in n["sessions"] if r["id"] == cancelled), None)
        return row["phase"] == "canceled" if row else True
    b.until("receiver shows canceled", cancel_seen)
    # The sender's attempt ends; its queue may already be offering it again.
    a.until("sender stops", lambda s, n, *_: n["phase"] in ("canceled", "failed", "preparing"), 60)
    check(not os.path.exists(os.path.join(inbox, "canceled.bin")), "a canceled file is not moved into place")

    # SIGKILL the receiver three quarters into a file, start it again: the file
    # completes from the chunks it held.
    killed = make_file(a, "killed.bin")
    send_and_accept(a, b, b_id, killed)
    b.until("three quarters of the file", lambda s, n, *_: inbound_bytes(n) >= FILE_SIZE * 3 // 4, 60)
    b.p.kill()
    b.p.wait()
    check(not os.path.exists(os.path.join(inbox, "killed.bin")), "the killed receiver had not finished")
    before = rx_bytes(b.host)
    # The receiver comes back only once the sender has found it gone and holds
    # the batch for it to pull: the restarted receiver dials back, its user
    # accepts again, and the file continues from the chunks it held.
    a.until("sender holds the batch for a pull",
            lambda *_: "reverse hold for peer pull" in a.log(), 60)
    b = start(name + "-2", b.ip)
    accept_offer_of(b, "killed.bin", 90, sender=a)
    b.until("restarted receiver completes", lambda s, n, *_: received(n, "killed.bin"), 90, (a,))
    crossed = rx_bytes(b.host) - before
    print("bytes received after the restart: %d of a %d-byte file" % (crossed, FILE_SIZE))
    check(crossed < FILE_SIZE, "fewer bytes cross than the whole file")
    check(digest(os.path.join(inbox, "killed.bin")) == digest(killed), "digest after the restart")
    print("scenario passed")
except Exception:
    # What both engines logged, for whoever reads the failure.
    for d in (a, b):
        if d:
            try:
                print("--- engine log of", d.host)
                print("".join(d.log().splitlines(True)[-40:]))
            except OSError:
                pass
    raise
finally:
    import shutil
    for d in (a, b):
        if d:
            d.stop()
    shutil.rmtree(work, ignore_errors=True)
    subprocess.run([netns, "down", name, "2"], stdout=subprocess.DEVNULL)
