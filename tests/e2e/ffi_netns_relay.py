#!/usr/bin/python3
"""Two engines on two private networks behind their own NAT routers, which
cannot reach each other directly, driven only through the exports by
crvn-drive. A public network holds the relay server and coturn with two STUN
addresses. Each device learns its router's public address and NAT class;
a host on A's LAN guesses the code of A's cross-network QR over TCP and wins
nothing, and its rejection of that offer under a made-up id ends nothing;
the devices pair by that QR code over the relay; a 200 MiB file crosses the
relay intact; a relay restarted mid-transfer ends that send as
failed while the receiver keeps its side files, and a new relay send of the
same file moves only what is missing; a relay that accepts and then says
nothing ends the operation at its limit with "E_RELAY".

usage: ffi_netns_relay.py DRIVE LIB NATLAB_SH RELAY_SERVER"""
import hashlib, json, os, re, shutil, signal, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drive_hosts import Device, check  # noqa: E402

drive, lib, natlab, relay_bin = sys.argv[1:5]
HOSTILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile_lan_host.py")
if os.geteuid() != 0:
    print("skipped: network namespaces need root")
    sys.exit(77)
pid = os.getpid()
name = "xr%d" % (pid % 10000)
s = str(150 + pid % 100)
work = tempfile.mkdtemp(prefix="crvn-xr-")
pub1, pub2 = "10.%s.0.1" % s, "10.%s.0.2" % s
relay_ep = pub1 + ":39560"
silent_ep = pub1 + ":39561"
credential = "scenario-relay-credential"
os.environ["CRVN_RELAY_CREDENTIAL"] = credential
MIB = 1 << 20


def ns(which):
    return "%s-%s" % (name, which)


def in_pub(argv, out):
    env = dict(os.environ, CRVN_RELAY_CREDENTIAL=credential)
    return subprocess.Popen(["ip", "netns", "exec", ns("pub")] + argv, stdout=out,
                            stderr=subprocess.STDOUT, text=True, env=env, start_new_session=True)


class Relay:
    """One run of the relay server; stop() returns its last stats line."""

    def __init__(self, tag):
        self.out_path = os.path.join(work, "relay-%s.out" % tag)
        self.out = open(self.out_path, "w")
        self.p = in_pub([relay_bin, "--listen", relay_ep], self.out)
        deadline = time.monotonic() + 20
        while "listening" not in open(self.out_path).read():
            check(self.p.poll() is None and time.monotonic() < deadline, "relay server starts")
            time.sleep(0.05)

    def kill(self):
        self.p.kill()
        self.p.wait()

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(10)
        stats = re.search(r"bytes_piped=(\d+)", open(self.out_path).read())
        return int(stats.group(1)) if stats else None


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.digest()


def make_file(path, size):
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(os.urandom(MIB))
    return path


def trusts(d, other_id):
    return any(r["id"] == other_id and r["revokedAt"] is None
               for r in json.loads(d.text("crvn_list_trusted_json")))


started = time.monotonic()
up = subprocess.run([natlab, "up", name, s], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
turn = relay = silent = None
a = b = None
try:
    check(up.returncode == 0, "namespaces made: " + up.stdout)
    turn = in_pub(["turnserver", "-S", "--no-cli", "--no-tls", "--no-dtls", "-L", pub1, "-L", pub2,
                   "--no-stdout-log", "--simple-log", "-l", os.path.join(work, "turn.log"),
                   "--pidfile", os.path.join(work, "turn.pid")], subprocess.DEVNULL)
    relay = Relay("1")
    silent = in_pub(["/usr/bin/python3", "-c",
                     "import socket,time\n"
                     "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                     "s.bind(('%s',39561));s.listen(8);held=[]\n"
                     "while True: held.append(s.accept()[0])\n" % pub1], subprocess.DEVNULL)

    a = Device(drive, lib, work, ns("a"), "10.%s.1.2" % s)
    b = Device(drive, lib, work, ns("b"), "10.%s.2.2" % s)
    for d in (a, b):
        check(d.ret("crvn_set_data_dir", os.path.join(d.dir, "data")) == 0, "data dir")
        check(d.ret("crvn_set_connected_json", '{"nat":true,"relay":true}') == 0, "connected settings")
        check(d.ret("crvn_set_relay_endpoint", relay_ep) == 0, "relay endpoint")
        check(d.ret("crvn_set_stun_endpoint", "%s:3478,%s:3478" % (pub1, pub2)) == 0, "STUN servers")
    a_id, b_id = a.doc("crvn_status_json")["localId"], b.doc("crvn_status_json")["localId"]

    # Public address and NAT class. coturn may take a moment to answer.
    for d, router, nat in ((a, "10.%s.0.11" % s, "RestrictedCone"), (b, "10.%s.0.12" % s, "Symmetric")):
        deadline = time.monotonic() + 30
        while True:
            got = json.loads(d.text("crvn_discover_reflexive"))
            if got["srflx"] or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        check(got["disabled"] is False and (got["srflx"] or "").startswith(router + ":"),
              "reflexive address is the router's: %s" % got)
        check(got["nat"] == nat, "NAT class %s: %s" % (nat, got))

    # Cross-network QR: A shows it (allocating a session), B imports it and
    # confirms the code A shows; both end up trusting each other.
    shown = json.loads(a.text("crvn_export_crossnet_qr_json"))
    check(shown["ok"] is True and shown["payload"].startswith("CRVN1:") and shown["sessionId"], "crossnet QR")
    code = a.doc("crvn_status_json")["pairingSas"]
    check(len(code) == 6, "A shows a code")
    # A host on A's own LAN that never saw the QR guesses the code over TCP,
    # the right one last: only the relay pipe answers a cross-network offer,
    # so nothing is stored and the device that scans the QR still pairs.
    guesser = "7e57ab1e-0000-4000-8000-00000000000b"
    wrong = [c for c in ("%06d" % i for i in range(300)) if c != code][:299]
    acks = ["CRVNPA|%s|%s|%s" % (guesser, a_id, c) for c in wrong + [code]]
    port = str(a.doc("crvn_status_json")["listenPort"])
    sent = subprocess.run(["ip", "netns", "exec", ns("ra"), "/usr/bin/python3", HOSTILE, "tcp-frame",
                           "10.%s.1.2" % s, port, "11"] + acks, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=120)
    check(sent.returncode == 0, "the LAN host's %d guesses reach A's port %s: %s"
          % (len(acks), port, sent.stdout[-300:]))
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:  # A's polls pump in whatever the LAN sent
        a.text("crvn_list_devices_json")
        check(not a.doc("crvn_list_trusted_json"), "A trusts nobody on guesses from its LAN")
        time.sleep(0.1)
    check(a.doc("crvn_status_json")["pairingSas"] == code, "A's cross-network offer is still out")
    # The same host then turns the offer away under a made-up id: a
    # cross-network offer is answered and ended only on its relay pipe.
    dropped = a.log().count("pairing answer dropped")
    sent = subprocess.run(["ip", "netns", "exec", ns("ra"), "/usr/bin/python3", HOSTILE, "tcp-frame",
                           "10.%s.1.2" % s, port, "12", "CRVNPR|%s|%s" % (guesser, a_id)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    check(sent.returncode == 0, "the LAN host's rejection reaches A: " + sent.stdout[-300:])
    a.until("A reads the forged rejection",
            lambda *_: a.log().count("pairing answer dropped") > dropped, 30)
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        a.text("crvn_list_devices_json")
        time.sleep(0.1)
    st = a.doc("crvn_status_json")
    check(st["pairingSas"] == code and st["outboundPairingRejectedBy"] == "",
          "a rejection from the LAN ends nothing: %s"
          % {k: st[k] for k in ("pairingSas", "outboundPairingRejectedBy")})

    # A holder of the QR text and the relay credential (here on A's router)
    # joins A's session as its scanner. An answer that names nobody is refused
    # and A waits on; a pipe kept silent holds A for one pass only; three wrong
    # codes end the offer and its shown code, so no later answer meets a
    # locked offer while its code is still up.
    def relay_answers(hold, *texts):
        got = subprocess.run(["ip", "netns", "exec", ns("ra"), "/usr/bin/python3", HOSTILE,
                              "relay-answer", relay_ep, shown["sessionId"], credential, str(hold)]
                             + list(texts), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, timeout=300)
        check(got.returncode == 0, "the QR holder reaches A's pipe: " + got.stdout[-500:])
        lines = got.stdout.splitlines()
        check(len(lines) == len(texts) and all(l.startswith("offer CRVN") for l in lines),
              "A offers on each pipe the QR holder takes: %s" % lines)
        return lines

    ended = relay_answers(30, "CRVNPA||%s|%s" % (a_id, code))
    check("pipe ended" in ended[0], "A closes the pipe an answer without an id came on: %s" % ended)
    a.until("A refuses the answer without an id",
            lambda *_: "crossnet pairing ack dropped: no sender id" in a.log(), 30)
    st = a.doc("crvn_status_json")
    check(st["pairingSas"] == code and not a.doc("crvn_list_trusted_json"),
          "an answer without an id ends nothing and pairs nobody")
    # A's whole wait is 120 s and one pass at most 60 s: the pipe must end
    # well before the holder's 90 s.
    held = relay_answers(90, "-")
    check("pipe ended" in held[0], "a silent pipe holds A for one pass only: %s" % held)
    a.until("A rejoins after the silent pass",
            lambda *_: "crossnet pairing pipe silent; rejoining" in a.log(), 30)
    check(a.doc("crvn_status_json")["pairingSas"] == code, "A's offer is still out after it")
    wrong = [c for c in ("%06d" % i for i in range(10)) if c != code][:3]
    relay_answers(30, *["CRVNPA|%s|%s|%s|P" % (guesser, a_id, c) for c in wrong])
    a.until("three wrong codes end A's offer and its code",
            lambda st, *_: st["pairingSas"] == "" and "too many wrong codes" in a.log(), 30)
    check(not a.doc("crvn_list_trusted_json"), "A trusts nobody on wrong codes")
    check(not b.doc("crvn_list_trusted_json"), "B, which never scanned, trusts nobody")
    # A new QR is a new offer: the genuine scanner pairs by it.
    shown = json.loads(a.text("crvn_export_crossnet_qr_json"))
    check(shown["ok"] is True and shown["sessionId"], "A shows a new cross-network QR")
    code = a.doc("crvn_status_json")["pairingSas"]
    check(len(code) == 6, "A shows a new code")
    check(b.ret("crvn_import_qr", shown["payload"]) == 0, "B imports the QR and joins the relay")
    st, *_ = b.until("relay pairing request", lambda st, *_: st["inboundPairingSas"] != "", 60)
    check(st["inboundPairingId"] == a_id and st["inboundPairingSas"] == code, "B sees A's request and code")
    check(b.ret("crvn_confirm_sas", code) == 1, "B confirms")
    a.until("A trusts B", lambda *_: trusts(a, b_id), 60)
    check(trusts(b, a_id), "B trusts A")

    def relay_send(path, what):
        sid = b.text("crvn_allocate_relay_session")
        check(bool(sid), "B allocates a relay session for " + what)
        check(b.ret("crvn_join_relay_session", sid) == 0, "B joins " + what)
        body = json.dumps({"sessionId": sid, "paths": [path], "peerId": b_id})
        check(a.ret("crvn_send_files_relay_json", body) == 0, "A sends " + what + " through the relay")
        b.until("offer of " + what, lambda st, *_: st["inboundOfferPending"], 90)
        check(b.ret("crvn_accept_transfer") == 0, "B accepts " + what)

    inbox = os.path.join(b.dir, "data", "inbox")

    # 200 MiB through the relay.
    big = make_file(os.path.join(a.dir, "big.bin"), 200 * MIB)
    relay_send(big, "the 200 MiB file")
    a.until("A completes", lambda st, n, *_: n["phase"] == "completed", 180)
    b.until("B completes", lambda st, n, *_: n["phase"] == "completed", 60)
    check(sha(os.path.join(inbox, "big.bin")) == sha(big), "200 MiB file arrives identical")

    # The relay goes away mid-transfer: A's one attempt fails, B keeps what it has.
    second = make_file(os.path.join(a.dir, "second.bin"), 200 * MIB)
    relay_send(second, "the second file")
    deadline = time.monotonic() + 120
    while a.doc("crvn_transfer_snapshot_json")["progress"] < 0.1:
        if time.monotonic() > deadline:
            raise AssertionError("the second file never got under way")
    check(a.ret("crvn_pause_transfer") == 0, "A pauses")
    a.until("A paused", lambda st, n, *_: n["phase"] == "paused", 30)
    # A lower bound of what B holds: bytes still in flight may land later.
    got = b.doc("crvn_transfer_snapshot_json")
    held = int(got["progress"] * got["totalBytes"])
    relay.kill()
    relay = Relay("2")
    check(a.ret("crvn_resume_transfer") == 0, "A resumes onto the dead pipe")
    a.until("A's send fails", lambda st, n, *_: n["phase"] == "failed", 90)
    b.until("B's receive ends", lambda st, n, *_: n["phase"] in ("failed", "canceled", "idle"), 90)
    side = [f for f in os.listdir(inbox) if f.startswith("second.bin.crvn.")]
    check(any(f.endswith(".partial") for f in side) and any(f.endswith(".bitmap") for f in side),
          "B keeps its side files: %s" % side)
    check("relay send failed" in a.log(), "A logs the relay failure")

    relay_send(second, "the second file again")
    a.until("A completes the resumed send", lambda st, n, *_: n["phase"] == "completed", 180)
    b.until("B completes the resumed send", lambda st, n, *_: n["phase"] == "completed", 60)
    check(sha(os.path.join(inbox, "second.bin")) == sha(second), "resumed file arrives identical")
    piped = relay.stop()
    relay = None
    check(piped is not None and piped < 200 * MIB + 8 * MIB - held // 2,
          "the resumed send moved only what was missing (%s bytes piped, %d held)" % (piped, held))

    # A relay that accepts and then says nothing: the engine's own exchange
    # and the hub's join each end at their limit.
    check(a.ret("crvn_set_relay_endpoint", silent_ep) == 0, "silent relay endpoint")
    check(a.text("crvn_allocate_relay_session") is None, "allocation fails")
    check(json.loads(a.text("crvn_export_crossnet_qr_json")) == {"error": "E_RELAY", "ok": False},
          "E_RELAY from a silent relay")
    lines = [l for l in a.log().splitlines() if "relay client" in l and "error=" in l]
    check(lines and all("timed out" in l for l in lines[-2:]), "the reason says it timed out: %s" % lines[-2:])
    check(b.ret("crvn_set_relay_endpoint", silent_ep) == 0, "B on the silent relay")
    ended_before = b.log().count("relay inbound failed")
    check(b.ret("crvn_join_relay_session", "any-session") == 0, "the hub takes the join")
    deadline = time.monotonic() + 90
    while b.log().count("relay inbound failed") == ended_before:
        if time.monotonic() > deadline:
            raise AssertionError("the hub's join never ended")
        time.sleep(0.2)
    line = [l for l in b.log().splitlines() if "relay inbound failed" in l][-1]
    check("timed out" in line, "the hub's join ends timed out: " + line)

    log = a.log() + b.log()
    check(credential not in log, "the relay credential is not in the engine logs")
    check(credential not in a.text("crvn_export_diagnostics"), "nor in the diagnostics")
    print("scenario passed")
except Exception:
    # What the engines and the relay logged, for whoever reads the failure.
    print("--- failed after %.1f s" % (time.monotonic() - started))
    for d in (a, b):
        if d:
            try:
                print("--- engine log of", d.host)
                print("".join(d.log().splitlines(True)[-60:]))
            except OSError:
                pass
    if relay:
        print("--- relay server output")
        print("".join(open(relay.out_path).readlines()[-30:]))
    raise
finally:
    for d in (a, b):
        if d:
            d.stop()
    for p in (silent, turn):
        if p and p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    if relay:
        relay.kill()
    subprocess.run([natlab, "down", name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.rmtree(work, ignore_errors=True)
