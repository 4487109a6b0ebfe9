#!/usr/bin/python3
"""Two programs in network namespaces, each the real window on the real engine
library under its own X server, session bus and home. After they pair, A
sends a folder of 1,000 files and B accepts it. While the batch runs, both
windows show the transfer centre and both must keep answering the driver
within its limit (a window frozen by the batch would not); at the end both
centres count every file done, and every file arrived with its content.

The longest answer of each window is printed; pictures of both centres half
way and at the end are kept in SHOTS.

usage: window_netns_batch.py DRIVER LIB NETNS_SH WITH_XVFB SHOTS"""
import json, os, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_hosts import Run, digest, lists, offer  # noqa: E402

FILES = 1000
# The driver's limit on one answer (Window.js).
LIMIT = 20
run = Run("cb", ("Xvfb", "dbus-run-session"))
check = run.check
CENTRE = "drv.shown('/transfer-center')"
VIEW = "drv.within(%s, 'TransferView')[0]" % CENTRE
RECEIVE = "drv.shown('/receive')"


def centre(w):
    w.shell_tab(1)
    w.until("%s's centre" % w.tag, CENTRE + " !== null")


def answer_time(w):
    """How long w takes to answer a read of its centre, in seconds."""
    t = time.monotonic()
    w.js("(%s === null ? -1 : %s.rows.count)" % (CENTRE, CENTRE), LIMIT)
    return time.monotonic() - t


def batch_folder(w):
    folder = os.path.join(w.home, "outbox", "photos")
    os.makedirs(folder)
    for i in range(FILES):
        with open(os.path.join(folder, "photo-%04d.jpg" % i), "wb") as f:
            f.write(os.urandom(4096 + i))
    return folder


run.up(2)
try:
    a, b = run.two_windows("200mbit")
    a_id, b_id = a.device_id(), b.device_id()
    a.until("B on A's home screen", lists(a, b_id), 45)
    b.until("A on B's home screen", lists(b, a_id), 45)
    a.js("(function() { const h = drv.shown('/devices'); h.onPeerTap(h.controller.shownDevices.find(d => d.id === %s)); "
         "return true })()" % json.dumps(b_id))
    b.until("B's pairing request", "drv.shown('inboundPairingSheet') !== null")
    b.until("B's confirm", "drv.within(drv.shown('inboundPairingSheet'), 'confirmButton')[0].visible")
    b.js("drv.within(drv.shown('inboundPairingSheet'), 'confirmButton')[0].action()")
    a.until("B trusted on A", lists(a, b_id, True), 30)
    b.until("A trusted on B", lists(b, a_id, True), 30)
    a.until("A's pairing screen closed", "drv.shown('/pairing') === null", 15)
    check(True, "A and B paired")

    folder = batch_folder(a)
    sent = {name: digest(os.path.join(folder, name)) for name in os.listdir(folder)}
    offer(a, b, b_id, [folder], lambda what: a.grab(what))
    check(True, "B is asked for the batch")
    b.js("drv.within(%s, 'acceptButton')[0].action()" % RECEIVE)
    b.until("B's request closed", RECEIVE + " === null")
    for w in (a, b):
        centre(w)

    # Both windows answer throughout, until both centres count every file done.
    longest = {"a": 0.0, "b": 0.0}
    shot_half = False
    deadline = time.monotonic() + 600
    while True:
        for w in (a, b):
            longest[w.tag] = max(longest[w.tag], answer_time(w))
        done = [w.js("%s === null ? 0 : %s.rows.doneCount" % (CENTRE, CENTRE)) for w in (a, b)]
        if not shot_half and min(done) >= FILES // 2:
            shot_half = True
            for w in (a, b):
                w.grab("centre-half")
        phases = [w.js("%s === null ? '' : %s.phase" % (CENTRE, VIEW)) for w in (a, b)]
        if phases == ["completed", "completed"] and done == [FILES, FILES]:
            break
        if "failed" in phases or "canceled" in phases:
            raise AssertionError("the batch ended %s (done %s)" % (phases, done))
        if time.monotonic() > deadline:
            raise AssertionError("the batch did not end: %s, done %s" % (phases, done))
        time.sleep(0.25)
    print("longest answer: A %.2f s, B %.2f s" % (longest["a"], longest["b"]), flush=True)
    check(True, "both centres count %d files done, and both windows answered throughout" % FILES)
    for w in (a, b):
        w.grab("centre-done")

    # Every file arrived whole on B (in its inbox or its receive folder).
    got = {}
    for top, _dirs, names in os.walk(b.home):
        for name in names:
            if name in sent and name not in got:
                got[name] = digest(os.path.join(top, name))
    missing = sorted(n for n in sent if got.get(n) != sent[n])
    check(not missing, "B holds all %d files with their content (%d missing or different: %s)"
          % (FILES, len(missing), missing[:5]))
    print("scenario passed in %.0f s" % (time.monotonic() - run.started))
finally:
    run.close(sys.exc_info()[0] is not None)
