#!/usr/bin/python3
"""Two programs in network namespaces, each the real window on the real engine
library under its own X server, session bus and home, driven through the
screens and their controllers: both home screens list the other device; A
pairs with B by the code both confirm, and both trusted-devices screens list
the other; A's QR image decodes to the text its engine exported; A sends a
folder of 50 files and a 500 MiB file from the send flow, B accepts, A pauses
and resumes; B sends files back, A accepts. Every file arrives with its
digest and both transfer centres show the batches done. Screenshots of each
step of both windows are kept in SHOTS.

usage: window_netns_both_ways.py DRIVER LIB NETNS_SH WITH_XVFB SHOTS"""
import json, os, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_hosts import Run, digest, lists, offer  # noqa: E402

run = Run("cw", ("Xvfb", "dbus-run-session", "zbarimg"))
check, shots, work = run.check, run.shots, run.work
started = run.started

run.up(2)
try:
    # A's link is held to 400 Mbit/s: the 500 MiB batch then takes about ten
    # seconds however fast the machine, so the pause below always lands
    # while bytes are still moving (once seen at 5 %, the UI's one-second
    # poll and the pause's own trip could otherwise find it finished).
    a, b = run.two_windows("400mbit")
    a_id, b_id = a.device_id(), b.device_id()

    # 1. Each home screen lists the other device, found by discovery.
    a.until("B on A's home screen", lists(a, b_id), 45)
    b.until("A on B's home screen", lists(b, a_id), 45)
    a.shot("home-lists-b")
    b.shot("home-lists-a")
    check(True, "both home screens list the other device")

    # 2. Pairing by the code: A taps B, B's prompt shows the same six digits.
    a.js("(function() { const h = drv.shown('/devices'); h.onPeerTap(h.controller.shownDevices.find(d => d.id === %s)); "
         "return true })()" % json.dumps(b_id))
    sas = a.until("A's pairing code", "drv.shown('/pairing') && drv.shown('/pairing').controller.sas")
    check(len(sas) == 6 and sas.isdigit(), "A's pairing screen shows six digits")
    shown = b.until("B's pairing prompt", "drv.shown('inboundPairingSheet') && drv.shown('inboundPairingSheet').sas")
    a.shot("pairing-code")
    b.shot("pairing-prompt")
    check(shown == sas, "B's prompt shows the code A shows")
    b.js("drv.shown('inboundPairingSheet').controller.confirm(), true")
    a.js("drv.shown('/pairing') === null || (drv.shown('/pairing').controller.confirm(), true)")
    a.until("B trusted on A", lists(a, b_id, True), 30)
    b.until("A trusted on B", lists(b, a_id, True), 30)
    a.until("A's pairing screen closed", "drv.shown('/pairing') === null")
    a.shot("paired")
    b.shot("paired")
    for w, peer in ((a, b_id), (b, a_id)):
        w.shell_tab(3)
        w.until("the trusted-devices screen", "drv.shown('/trusted') !== null")
        w.until("the other device trusted", "drv.shown('/trusted').controller.rows.some(r => r.id === %s)"
                % json.dumps(peer))
        w.until("the row drawn", "drv.within(drv.shown('/trusted'), 'ListView')[0].count === 1")
        w.quiet()
        w.shot("trusted")
        w.shell_tab(0)
        w.until("the home screen", "drv.shown('/devices') !== null")
    check(True, "both trusted-devices screens show the other device")

    # 3. The QR screen's image carries exactly the text the engine exported.
    a.js("drv.shown('/devices').showQr()")
    payload = a.until("the QR payload", "drv.shown('/qr') && drv.shown('/qr').controller.payload")
    a.until("the QR drawn", "drv.shown('QrCodeView') && drv.shown('QrCodeView').text === %s" % json.dumps(payload))
    time.sleep(0.3)
    qr_png = os.path.join(shots, "a-qr-code.png")
    a.shot("qr")
    check(a.js("drv.shotItem(drv.shown('QrCodeView'), %s)" % json.dumps(qr_png)), "QR image grabbed")
    decoded = subprocess.run(["zbarimg", "--raw", "-q", qr_png], capture_output=True, text=True)
    check(decoded.returncode == 0 and decoded.stdout.rstrip("\n") == payload and payload.startswith("CRVN1:"),
          "the QR image decodes to the engine's CRVN1: text")
    a.back("/qr")
    a.until("the home screen", "drv.shown('/devices') !== null")

    def send(src, dst, dst_id, paths, pause=False, limit=120):
        offer(src, dst, dst_id, paths, src.shot)
        dst.shot("receive-request")
        dst.js(dst.screen("/receive") + ".controller.accept()")
        dst.until("the receive screen closed", dst.screen("/receive") + " === null")
        dst.shot("accepted")
        # The home screen's live-transfer card opens the progress screen.
        src.shell_tab(0)
        src.until("the home screen", "drv.shown('/devices') !== null")
        src.js("drv.shown('/devices').push('/transfer')")
        progress = src.screen("/transfer") + ".controller"
        src.until("the progress screen", src.screen("/transfer") + " !== null")
        if pause:
            src.until("bytes moving", "%s.snapshot && %s.snapshot.progress > 0.05" % (progress, progress), 60)
            src.shot("progress")
            src.js(progress + ".pause()")
            src.until("paused", "%s.snapshot && %s.snapshot.phase === 'paused'" % (progress, progress))
            held = src.js("%s.snapshot.progress" % progress)
            time.sleep(1.0)
            src.shot("paused")
            check(src.js("%s.snapshot.progress" % progress) <= held + 0.02, "a paused transfer stays put")
            src.js(progress + ".resume()")
            src.until("running again", "%s.snapshot && %s.snapshot.phase !== 'paused'" % (progress, progress))
        src.until("sent", "%s.snapshot && %s.snapshot.phase === 'completed'" % (progress, progress), limit)
        src.shot("sent")
        src.back("/transfer")
        # The receiver's progress screen says where the files were saved.
        dst.shell_tab(0)
        dst.until("the home screen", "drv.shown('/devices') !== null")
        dst.js("drv.shown('/devices').push('/transfer')")
        saved = dst.until("the saved-to line", "%s && %s.controller.hasExportResult && %s.controller.savedToLabel"
                          % (dst.screen("/transfer"), dst.screen("/transfer"), dst.screen("/transfer")), limit)
        dst.shot("received")
        check("Downloads" in saved, "the receiver's progress screen says " + saved)
        dst.back("/transfer")
        for w in (src, dst):
            w.shell_tab(1)
            w.until("the transfer centre", "drv.shown('/transfer-center') !== null")
            tv = "drv.within(drv.shown('/transfer-center'), 'TransferView')[0]"
            w.until("the batch done in the centre", "%s.phase === 'completed' && %s.centreRows.length > 0 && "
                    "%s.centreRows.every(r => r.kind === 'done')" % (tv, tv, tv), 60)
            w.shot("centre-done")
            w.shell_tab(0)
            w.until("the home screen", "drv.shown('/devices') !== null")

    def arrived(dst, files):
        downloads = os.path.join(dst.home, "Downloads")
        inbox = os.path.join(dst.data, "inbox")
        deadline = time.monotonic() + 60
        for path in files:
            base = os.path.basename(path)
            got = os.path.join(downloads, base)
            while not (os.path.exists(got) and os.path.getsize(got) == os.path.getsize(path)):
                if time.monotonic() > deadline:
                    raise AssertionError("%s never reached %s (inbox has it: %s)"
                                         % (base, downloads, os.path.exists(os.path.join(inbox, base))))
                time.sleep(0.2)
            if digest(got) != digest(path):
                raise AssertionError("digest of " + base)

    # 4. A folder of 50 files and a 500 MiB file from A, accepted on B.
    folder = os.path.join(a.home, "outbox", "album")
    os.makedirs(folder)
    for i in range(50):
        with open(os.path.join(folder, "photo-%02d.jpg" % i), "wb") as f:
            f.write(os.urandom(1000 + 997 * i))
    big = os.path.join(a.home, "outbox", "archive.bin")
    with open(big, "wb") as f:
        for _ in range(500):
            f.write(os.urandom(1 << 20))
    sent = [os.path.join(folder, n) for n in sorted(os.listdir(folder))] + [big]
    send(a, b, b_id, [folder, big], pause=True)
    arrived(b, sent)
    check(True, "51 files from A arrive on B with their digests, both centres done")

    # 5. B sends a few files back to A.
    back_dir = os.path.join(b.home, "outbox")
    os.makedirs(back_dir)
    back = []
    for n, size in (("notes.txt", 1200), ("scan.pdf", 300000), ("clip.mp4", 3 << 20)):
        back.append(os.path.join(back_dir, n))
        with open(back[-1], "wb") as f:
            f.write(os.urandom(size))
    send(b, a, a_id, back)
    arrived(a, back)
    check(True, "3 files from B arrive on A with their digests, both centres done")
    for w in (a, b):
        logs = ""
        for path in (os.path.join(w.data, "logs", "crvn.log"), os.path.join(w.data, "logs", "crvn-engine.log"),
                     os.path.join(work, w.tag + ".log")):
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    logs += f.read()
        check(sas not in logs, "%s's logs never hold the pairing code" % w.tag)
    print("scenario passed in %.0f s" % (time.monotonic() - started))
finally:
    run.close(sys.exc_info()[0] is not None)
