#!/usr/bin/python3
"""Three engines in network namespaces, driven only through the exports by
crvn-drive: pair two by SAS over manual peer addresses, send a 3-file batch
that is accepted and arrives with matching digests, decline one,
revoke and see the next send refused; pair a third by QR (its key bound to
the trust row) and carry trust to it in a vault.

usage: ffi_netns_scenario.py DRIVE LIB NETNS_SH"""
import hashlib, json, os, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drive_hosts import Device, check, scenario_args  # noqa: E402

drive, lib, netns, name, subnet, work = scenario_args("cf")

subprocess.run([netns, "up", name, "3", subnet], check=True, stdout=subprocess.DEVNULL)
a = b = c = None
try:
    a = Device(drive, lib, work, name + "-1", "10.%s.0.1" % subnet)
    b = Device(drive, lib, work, name + "-2", "10.%s.0.2" % subnet)
    c = Device(drive, lib, work, name + "-3", "10.%s.0.3" % subnet)
    for d in (a, b, c):
        check(d.ret("crvn_set_data_dir", os.path.join(d.dir, "data")) == 0, "data dir")
        check(d.ret("crvn_start_discovery") == 0, "start")
        check(d.doc("crvn_status_json")["listenPort"] == 39551, "listen port 39551")
    a_id, b_id = a.doc("crvn_status_json")["localId"], b.doc("crvn_status_json")["localId"]

    # Pair by SAS: A dials B's address; B confirms the code A shows.
    manual = json.loads(a.text("crvn_connect_manual", b.ip, 39551))
    check(manual["via"] == "manual" and not manual["trusted"], "manual peer listed")
    json.loads(b.text("crvn_connect_manual", a.ip, 39551))
    check(a.ret("crvn_begin_pairing", manual["id"]) == 0, "begin pairing")
    sas = a.doc("crvn_status_json")["pairingSas"]
    check(len(sas) == 6, "six-digit SAS shown")
    st, *_ = b.until("inbound pairing", lambda s, *_: s["inboundPairingSas"] != "")
    check(st["inboundPairingId"] == a_id and st["inboundPairingSas"] == sas, "B sees A's request and code")
    check(b.ret("crvn_confirm_sas", sas) == 1, "B confirms the code")
    a.until("pairing completes", lambda s, *_: any(r["id"] == b_id for r in json.loads(a.text("crvn_list_trusted_json"))))
    check(any(r["id"] == a_id for r in b.doc("crvn_list_trusted_json")), "B trusts A")
    check(any(r["id"] == b_id and r["revokedAt"] is None for r in a.doc("crvn_list_trusted_json")), "A trusts B")

    # A 3-file batch, accepted on B.
    files = []
    for i, size in enumerate((1, 70000, 300000)):
        path = os.path.join(a.dir, "file%d.bin" % i)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        files.append(path)
    check(a.ret("crvn_send_files_json", json.dumps({"peerId": b_id, "paths": files})) == 0, "send queued")
    st, *_ = b.until("offer", lambda s, *_: s["inboundOfferPending"])
    check(st["inboundOfferPeerId"] == a_id, "offer names A")
    check(b.ret("crvn_accept_transfer") == 0, "accept")
    _, snap, _ = a.until("sender completes", lambda s, n, *_: n["phase"] == "completed", 60)
    _, snap, _ = b.until("receiver completes", lambda s, n, *_: n["phase"] == "completed", 60)
    inbox = os.path.join(b.dir, "data", "inbox")
    for path in files:
        got = os.path.join(inbox, os.path.basename(path))
        check(os.path.exists(got) and hashlib.sha256(open(got, "rb").read()).digest()
              == hashlib.sha256(open(path, "rb").read()).digest(), "digest of " + os.path.basename(path))

    # Decline.
    check(a.ret("crvn_send_files_json", json.dumps({"peerId": b_id, "paths": files[:1]})) == 0, "second send")
    b.until("second offer", lambda s, *_: s["inboundOfferPending"])
    check(b.ret("crvn_reject_transfer") == 0, "decline")
    b.until("offer gone", lambda s, *_: not s["inboundOfferPending"])

    # Revoke on A: the next send is refused.
    check(a.ret("crvn_revoke_device", b_id) == 1, "revoke")
    check(a.ret("crvn_send_files_json", json.dumps({"peerId": b_id, "paths": files[:1]})) == -1, "send refused")
    check(a.text("crvn_take_last_error") == "E_UNTRUSTED", "E_UNTRUSTED after revoke")

    # Pair by QR: C shows its QR text, A imports it and C confirms the code.
    c_id = c.doc("crvn_status_json")["localId"]
    qr = c.text("crvn_export_qr_json")
    check(qr.startswith("CRVN1:"), "QR text")
    check(a.ret("crvn_import_qr", qr) == 0, "QR import begins pairing")
    sas2 = a.doc("crvn_status_json")["pairingSas"]
    c.until("QR pairing request", lambda s, *_: s["inboundPairingSas"] == sas2)
    check(c.ret("crvn_confirm_sas", sas2) == 1, "C confirms")
    a.until("QR pairing completes", lambda s, *_: any(r["id"] == c_id for r in json.loads(a.text("crvn_list_trusted_json"))))
    row = [r for r in a.doc("crvn_list_trusted_json") if r["id"] == c_id][0]
    check(len(row["identityPubkey"]) == 64, "the QR's key is bound to C's trust row")

    # Vault from A into C: A's unrevoked rows other than C itself arrive.
    check(a.ret("crvn_unrevoke_device", b_id) == 1, "unrevoke B")
    vault = a.text("crvn_export_trust_vault", "vault pass phrase")
    added = c.ret("crvn_import_trust_vault", vault, "vault pass phrase")
    check(added == 1, "vault on C adds B (its own row is skipped)")
    check(any(r["id"] == b_id for r in c.doc("crvn_list_trusted_json")), "C trusts B from the vault")
    check(c.ret("crvn_import_trust_vault", vault, "wrong pass phrase") == -1, "wrong pass phrase refused")
    check(c.text("crvn_take_last_error") == "E_VAULT_BADSIG", "E_VAULT_BADSIG")

    log = a.log() + b.log()
    check("pairing requested" in log and "peer pairing confirmed and trust persisted" in log, "pairing events logged")
    check("file transfer queued" in log, "send event logged")
    check(sas not in log, "no SAS in the engine logs")
    print("scenario passed")
finally:
    import shutil
    shutil.rmtree(work, ignore_errors=True)
    for d in (a, b, c):
        if d:
            d.stop()
    subprocess.run([netns, "down", name, "3"], stdout=subprocess.DEVNULL)
