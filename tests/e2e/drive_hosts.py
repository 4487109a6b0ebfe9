"""Engines in network namespaces, each driven through its exports by one
crvn-drive process (one JSON call per line)."""
import json, os, subprocess, sys, tempfile, time


def scenario_args(tag):
    """DRIVE LIB NETNS_SH from the command line, a host-name prefix unique to
    this run, a subnet and a work folder; exits 77 (skipped) without root."""
    drive, lib, netns = sys.argv[1:4]
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        sys.exit(77)
    pid = os.getpid()
    return drive, lib, netns, "%s%d" % (tag, pid % 100000), str(100 + pid % 100), \
        tempfile.mkdtemp(prefix="crvn-%s-" % tag)


class Device:
    def __init__(self, drive, lib, work, host, ip, wrap=()):
        # wrap: a command the driver runs under (e.g. taskset), after entering
        # the namespace.
        self.ip = ip
        self.host = host
        self.dir = os.path.join(work, host)
        # A device started again keeps its folder, and with it its identity.
        os.makedirs(os.path.join(self.dir, "xdg"), exist_ok=True)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.dir, "xdg"), CRVN_QR_HOST_OVERRIDE=ip)
        self.p = subprocess.Popen(["ip", "netns", "exec", host, *wrap, drive, "--lib", lib], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=env)

    def call(self, export, *args):
        self.p.stdin.write(json.dumps({"call": export, "args": list(args)}) + "\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def ret(self, export, *args):
        return self.call(export, *args)["ret"]

    def text(self, export, *args):
        return self.call(export, *args)["text"]

    def doc(self, export):
        return json.loads(self.text(export))

    def until(self, what, pred, limit=30, also=()):
        # The UI's poll: device list (which runs the discovery tick and the
        # event pump), then status and snapshot. The devices in `also` are
        # polled as well, as their own windows would be: a sender's pump
        # publishes what its queue holds for a receiver that must pull it.
        deadline = time.monotonic() + limit
        while True:
            for other in also:
                other.text("crvn_list_devices_json")
            devices = json.loads(self.text("crvn_list_devices_json"))
            st, snap = self.doc("crvn_status_json"), self.doc("crvn_transfer_snapshot_json")
            if pred(st, snap, devices):
                return st, snap, devices
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what + ": " + json.dumps(st) + json.dumps(snap)
                                     + json.dumps(devices))
            time.sleep(0.1)

    def log(self):
        with open(os.path.join(self.dir, "data", "logs", "crvn-engine.log")) as f:
            return f.read()

    def close(self):
        self.p.stdin.close()
        self.p.wait(10)

    def stop(self):
        try:
            self.close()
        except Exception:
            self.p.kill()
            self.p.wait()


def pair_by_sas(a, b):
    """A dials B's address and B confirms the code A shows; both trust each
    other afterwards. Answers the two device ids."""
    a_id, b_id = a.doc("crvn_status_json")["localId"], b.doc("crvn_status_json")["localId"]
    manual = json.loads(a.text("crvn_connect_manual", b.ip, 39551))
    json.loads(b.text("crvn_connect_manual", a.ip, 39551))
    check(a.ret("crvn_begin_pairing", manual["id"]) == 0, "begin pairing")
    sas = a.doc("crvn_status_json")["pairingSas"]
    b.until("inbound pairing", lambda s, *_: s["inboundPairingSas"] == sas)
    check(b.ret("crvn_confirm_sas", sas) == 1, "B confirms the code")
    a.until("pairing completes", lambda s, *_: any(r["id"] == b_id for r in json.loads(a.text("crvn_list_trusted_json"))))
    check(any(r["id"] == a_id for r in b.doc("crvn_list_trusted_json")), "B trusts A")
    return a_id, b_id


def fp(device_id):
    """The fingerprint a beacon carries for a device id."""
    import hashlib
    return hashlib.sha256(device_id.encode()).hexdigest()[:16]


def trusted_ids(d):
    return [r["id"] for r in d.doc("crvn_list_trusted_json")]


def listed(devs, peer_id):
    return [d for d in devs if d["id"] == peer_id]


def start(d, label):
    """A fresh device's data folder, name and discovery."""
    check(d.ret("crvn_set_data_dir", os.path.join(d.dir, "data")) == 0, "data dir")
    check(d.ret("crvn_set_display_name", label) == 0, "display name")
    check(d.ret("crvn_start_discovery") == 0, "start")


def pair(a, b, a_id, b_id):
    """A offers pairing to B as discovery lists it; B confirms the code."""
    check(a.ret("crvn_begin_pairing", b_id) == 0, "A offers pairing")
    sas = a.doc("crvn_status_json")["pairingSas"]
    b.until("B shows it", lambda s, *_: s["inboundPairingSas"] == sas)
    check(b.ret("crvn_confirm_sas", sas) == 1, "B confirms")
    a.until("A trusts B once B proved its key", lambda *_: b_id in trusted_ids(a))
    check(a_id in trusted_ids(b), "B trusts A")


def move_host(host, old, new, brd):
    """The host's address changes under the running engine: nothing restarts."""
    subprocess.run(["ip", "-n", host, "addr", "del", old + "/24", "dev", "eth0"], check=True)
    subprocess.run(["ip", "-n", host, "addr", "add", new + "/24", "brd", brd, "dev", "eth0"], check=True)
    subprocess.run(["ip", "-n", host, "route", "replace", "default", "dev", "eth0"], check=True)


def dump_logs(devices, lines=None):
    """The engines' logs on stderr, the last `lines` lines of each (or
    CRVN_SCENARIO_LOGS of them), for a scenario that failed."""
    lines = lines or int(os.environ.get("CRVN_SCENARIO_LOGS", "0"))
    if not lines:
        return
    for d in devices:
        if d:
            try:
                print("---- log of", d.host, file=sys.stderr)
                print("\n".join(d.log().splitlines()[-lines:]), file=sys.stderr)
            except OSError as e:
                print("no log:", e, file=sys.stderr)


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print("ok:", what)
