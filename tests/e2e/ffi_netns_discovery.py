#!/usr/bin/python3
"""Two engines in two network namespaces, driven only through the exports by
crvn-drive: they find each other by LAN discovery alone (no manual peer),
decline a pairing, pair by SAS and send a file that arrives with its digest;
with the receiver taking no inbound connections, a second file reaches it by
the pull its discovery announcement invites.

usage: ffi_netns_discovery.py DRIVE LIB NETNS_SH"""
import hashlib, json, os, shutil, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drive_hosts import Device, check, dump_logs, scenario_args  # noqa: E402

drive, lib, netns, name, subnet, work = scenario_args("cd")


def lists(devices, peer_id):
    return [d for d in devices if d["id"] == peer_id]


subprocess.run([netns, "up", name, "2", subnet], check=True, stdout=subprocess.DEVNULL)
a = b = None
try:
    a = Device(drive, lib, work, name + "-1", "10.%s.0.1" % subnet)
    b = Device(drive, lib, work, name + "-2", "10.%s.0.2" % subnet)
    for d, label in ((a, "Alpha desk"), (b, "Beta laptop")):
        check(d.ret("crvn_set_data_dir", os.path.join(d.dir, "data")) == 0, "data dir")
        check(d.ret("crvn_set_display_name", label) == 0, "display name")
        check(d.ret("crvn_start_discovery") == 0, "start")
        st = d.doc("crvn_status_json")
        check(st["discoveryRunning"] and not st["limitedDiscovery"], "discovery runs with both carriers")
    a_id, b_id = a.doc("crvn_status_json")["localId"], b.doc("crvn_status_json")["localId"]

    # Each finds the other by itself, under its device id and name.
    *_, devs = a.until("A lists B", lambda s, n, devs: lists(devs, b_id))
    seen = lists(devs, b_id)[0]
    check(seen["name"] == "Beta laptop" and seen["via"] not in ("", "manual") and not seen["trusted"],
          "A lists B as discovered, untrusted (via %s)" % seen["via"])
    b.until("B lists A", lambda s, n, devs: lists(devs, a_id))

    # B asks first and A declines: B hears who refused.
    check(b.ret("crvn_begin_pairing", a_id) == 0, "begin pairing with the discovered peer")
    a.until("B's request", lambda s, *_: s["inboundPairingId"] == b_id)
    check(a.ret("crvn_cancel_pairing") == 0, "A declines")
    check(a.doc("crvn_status_json")["inboundPairingSas"] == "", "A's request gone")
    b.until("B hears the refusal", lambda s, *_: s["outboundPairingRejectedBy"] == a_id)
    check(not lists(b.doc("crvn_list_trusted_json"), a_id), "declined: B does not trust A")

    # Pair by SAS: A asks; B confirms the code A shows.
    check(a.ret("crvn_begin_pairing", b_id) == 0, "begin pairing")
    sas = a.doc("crvn_status_json")["pairingSas"]
    check(len(sas) == 6, "six-digit SAS shown")
    st, *_ = b.until("inbound pairing", lambda s, *_: s["inboundPairingSas"] != "")
    check(st["inboundPairingId"] == a_id and st["inboundPairingSas"] == sas, "B sees A's request and code")
    check(b.ret("crvn_confirm_sas", sas) == 1, "B confirms the code")
    a.until("pairing completes", lambda *_: lists(json.loads(a.text("crvn_list_trusted_json")), b_id))
    check(lists(b.doc("crvn_list_trusted_json"), a_id), "B trusts A")
    *_, devs = a.until("B shown trusted", lambda s, n, devs: any(d["trusted"] for d in lists(devs, b_id)))
    check(len(lists(devs, b_id)) == 1, "B listed once after pairing")

    # A file to the discovered, trusted peer.
    path = os.path.join(a.dir, "photo.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(200000))
    check(a.ret("crvn_send_files_json", json.dumps({"peerId": b_id, "paths": [path]})) == 0, "send queued")
    st, *_ = b.until("offer", lambda s, *_: s["inboundOfferPending"])
    check(st["inboundOfferPeerId"] == a_id, "offer names A")
    check(b.ret("crvn_accept_transfer") == 0, "accept")
    a.until("sender completes", lambda s, n, *_: n["phase"] == "completed", 60)
    b.until("receiver completes", lambda s, n, *_: n["phase"] == "completed", 60)
    got = os.path.join(b.dir, "data", "inbox", "photo.bin")
    check(os.path.exists(got) and hashlib.sha256(open(got, "rb").read()).digest()
          == hashlib.sha256(open(path, "rb").read()).digest(), "digest of photo.bin")

    # B takes no inbound connections: A's send waits for B to pull, and B
    # learns of the waiting batch from A's discovery announcement.
    subprocess.run([netns, "block", name + "-2", "39551"], check=True)
    path2 = os.path.join(a.dir, "notes.bin")
    with open(path2, "wb") as f:
        f.write(os.urandom(50000))
    check(a.ret("crvn_send_files_json", json.dumps({"peerId": b_id, "paths": [path2]})) == 0, "send to B queued")
    a.until("A advertises the pull", lambda s, *_: s["outboundXferPack"] != "", 60)
    st, *_ = b.until("pulled offer", lambda s, *_: s["inboundOfferPending"], 60)
    check(st["inboundOfferPeerId"] == a_id, "pulled offer names A")
    check(b.ret("crvn_accept_transfer") == 0, "accept pulled offer")
    b.until("pull completes", lambda s, n, *_: n["phase"] == "completed" and os.path.exists(
        os.path.join(b.dir, "data", "inbox", "notes.bin")), 60)
    got = os.path.join(b.dir, "data", "inbox", "notes.bin")
    check(hashlib.sha256(open(got, "rb").read()).digest() == hashlib.sha256(open(path2, "rb").read()).digest(),
          "digest of notes.bin")
    subprocess.run([netns, "unblock", name + "-2"], check=True)

    diag = a.text("crvn_export_diagnostics")
    check("\ndiscovery=true\n" in diag and "\nfirewallInbound=Skipped\n" in diag, "diagnostics: discovery, firewall")
    check(sas not in a.log() + b.log(), "no SAS in the engine logs")
    check(a.ret("crvn_stop_discovery") == 0 and not a.doc("crvn_status_json")["discoveryRunning"], "stop")
    print("scenario passed")
except BaseException:
    dump_logs((a, b))
    raise
finally:
    for d in (a, b):
        if d:
            d.stop()
    shutil.rmtree(work, ignore_errors=True)
    subprocess.run([netns, "down", name, "2"], stdout=subprocess.DEVNULL)
