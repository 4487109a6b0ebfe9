#!/usr/bin/python3
"""Two programs in network namespaces, each the real window on the real engine
library under its own X server, session bus and home, driven through the
screens, with the keys and clicks of the user through the X server where the
display has its test extension. The ways a pairing or a batch ends other than
by completing, as each screen shows them:

- A asks B to pair and closes its pairing, by the wide screen's close, by
  Escape on the wide screen and by Escape on the narrow sheet: B's request
  says A cancelled and nothing was stored, offers no Confirm, a confirm
  that comes anyway stores nothing, and neither side trusts the other;
- A asks and B turns the request away: A's screen stops waiting and its
  countdown, and says B declined; nothing is trusted; then both confirm;
- A sends 40 small pictures and a larger file: B's request shows the batch
  ("41 files · 64.2 MB") and its first name, both progress screens show its
  count and total; A pauses by keyboard from the transfer centre, the focus
  goes to "Resume all", and both centres' type cards show each type's own
  progress (the pictures done, the large file part way);
- B declines a batch by Escape: B's centre and history read it as a
  received batch by its first file, declined by B; A's read it as sent,
  declined by the receiver, in one history row naming every file; the rows
  follow a change of language;
- A cancels a file part way: A's history says it cancelled; B's history
  holds one row for it, by its name, received;
- A exports its trust vault with the keyboard alone (Tab into the repeat
  field, Enter exports), and its fields take the focus by a click too.

Pictures of each step of both windows, in English light and in Chinese
dark, are kept in SHOTS.

usage: window_netns_outcomes.py DRIVER LIB NETNS_SH WITH_XVFB SHOTS"""
import json, os, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_hosts import (INBOUND_PAIRING, Run, appearance, look as look_at, meet, offer, pair, tap_peer,  # noqa: E402
                          text_shown)

run = Run("co", ("Xvfb", "dbus-run-session"))
check = run.check
# How each key and click reached the window: "x11" through the X server, "qt"
# as events sent to the window.
ways = set()


def look(what, zh=None):
    look_at((a, b), what, zh)


def key(w, name):
    way = w.js("drv.key(%s)" % json.dumps(name))
    if not way:
        raise AssertionError("%s: the key %s never reached the window" % (w.tag, name))
    ways.add(way)


def click(w, item):
    """A click in the middle of the item `item` (an expression) names."""
    w.until("the item to click", "%s && %s.visible" % (item, item), 10)
    way = w.js("drv.click(%s)" % item)
    if not way:
        raise AssertionError("%s: the click on %s never reached the window" % (w.tag, item))
    ways.add(way)


INBOUND = INBOUND_PAIRING
PAIRING = "drv.shown('/pairing')"
SHEET = "drv.shown('pairingSheet')"


def trusts(w, peer_id):
    """The device list every screen reads has `peer_id` as trusted."""
    return w.js("(function() { const d = drv.find('RootContent')[0].engineSession.devices; "
                "for (let i = 0; i < d.count; ++i) if (d.get(i).id === %s && d.get(i).trusted) return true; "
                "return false })()" % json.dumps(peer_id))


def nobody_trusted():
    check(not trusts(a, b_id) and not trusts(b, a_id), "neither side lists the other as trusted")


def ask(opened):
    """A asks B to pair from its home screen; `opened` is A's pairing screen
    or sheet. Answers the code B's request shows once both show it."""
    tap_peer(a, b_id)
    sas = a.until("A's pairing code", "%s && %s.controller.sas" % (opened, opened))
    shown = b.until("B's pairing request", "%s && %s.sas" % (INBOUND, INBOUND))
    check(shown == sas and len(sas) == 6, "B's request shows the code A shows")
    return sas


def withdrawn(how, opened, ready, withdraw, b_closes):
    """A asks B and withdraws its request as `withdraw()` does, once `ready`;
    B's request then says so, offers no Confirm, and a confirm that comes
    anyway stores nothing; B closes it as `b_closes()` does."""
    ask(opened)
    a.until("A's pairing under way (%s)" % how, ready)
    look("pairing-asked-" + how)
    withdraw()
    a.until("A's pairing closed (%s)" % how, opened + " === null")
    b.until("B's request marked cancelled", INBOUND + ".controller.peerCancelled")
    notice = b.js("drv.within(%s, 'peerCancelledNotice')[0].message" % INBOUND)
    check(notice == "desk-a cancelled the pairing. Nothing was stored.",
          "%s: B's request says %r" % (how, notice))
    check(not b.js("drv.within(%s, 'confirmButton')[0].visible" % INBOUND), "%s: B's request offers no Confirm" % how)

    def zh():
        notice = b.js("drv.within(%s, 'peerCancelledNotice')[0].message" % INBOUND)
        check(notice == "desk-a 已取消配对，未保存任何信息。", "%s: B's request says %r in Chinese" % (how, notice))
    look("pairing-cancelled-" + how, zh)
    # The button has gone: nothing a user does reaches Confirm any more. A
    # confirm from a press that landed as it went is turned down.
    b.js(INBOUND + ".controller.confirm(), true")
    time.sleep(1.5)
    check(b.js(INBOUND + " !== null && " + INBOUND + ".controller.peerCancelled"),
          "%s: a late confirm leaves B's request as it was" % how)
    nobody_trusted()
    b_closes()
    b.until("B's request closed (%s)" % how, INBOUND + " === null")


run.up(2)
try:
    # A's link is held to 24 Mbit/s: the 64 MiB file then takes about 22 s,
    # time enough to pause it by keyboard part way, and a 32 MiB file is
    # cancelled part way however fast the machine.
    a, b, a_id, b_id = meet(run, "24mbit")
    look("home")
    check(True, "both home screens list the other device")

    # 1. A withdraws its request: the wide screen's close, clicked, and B's
    # Close; Escape on the wide screen, and on B's request; Escape on the
    # narrow window's sheet.
    waiting = PAIRING + ".controller.waitingForPeer"
    withdrawn("close", PAIRING, waiting, lambda: click(a, "drv.within(%s, 'QelLeadingButton')[0]" % PAIRING),
              lambda: click(b, "drv.within(%s, 'closeButton')[0]" % INBOUND))
    withdrawn("escape", PAIRING, waiting, lambda: key(a, "Escape"), lambda: key(b, "Escape"))
    a.js("drv.window().width = 480, true")
    a.until("A's narrow home screen", "drv.shown('/devices') !== null && !drv.shown('/devices').wide")
    withdrawn("sheet", SHEET, SHEET + ".controller.started", lambda: key(a, "Escape"), lambda: key(b, "Escape"))
    a.js("drv.window().width = 1280, true")
    a.until("A's wide home screen", "drv.shown('/devices') !== null && drv.shown('/devices').wide")

    # 2. B turns the request away: A's screen stops waiting and says so.
    ask(PAIRING)
    a.until("A waiting for B", waiting)
    click(b, "drv.within(%s, 'closeButton')[0]" % INBOUND)
    b.until("B's request closed", INBOUND + " === null")
    a.until("A's screen declined", PAIRING + ".controller.phase === 'declined'")
    title = a.js("drv.within(%s, 'doneTitle')[0].text" % PAIRING)
    check(title == "desk-b declined the pairing", "A's pairing screen says %r" % title)
    check(not a.js(PAIRING + ".controller.waitingForPeer"), "A's screen waits no more")
    left = a.js(PAIRING + ".controller.secondsLeft")
    check(not a.js("drv.within(%s, 'countdown')[0].visible" % PAIRING)
          and not a.js("drv.within(%s, 'confirmButton')[0].visible" % PAIRING),
          "A's screen shows no countdown and no waiting button")

    def zh():
        title = a.js("drv.within(%s, 'doneTitle')[0].text" % PAIRING)
        check(title == "desk-b 拒绝了配对", "A's pairing screen says %r in Chinese" % title)
    look("pairing-declined", zh)
    check(a.js(PAIRING + ".controller.secondsLeft") == left, "A's countdown stopped at the decline")
    nobody_trusted()
    click(a, "drv.within(%s, 'QelLeadingButton')[0]" % PAIRING)
    a.until("A's pairing screen closed", PAIRING + " === null")

    # Both confirm: the pairing the rest needs.
    pair(a, b, a_id, b_id, ask=lambda: ask(PAIRING), confirm=lambda button: click(b, button))
    look("paired")
    check(True, "A and B trust each other once both confirmed")

    # 3. A batch of 40 pictures and a larger file: B is asked for the batch.
    album = os.path.join(a.home, "outbox", "album")
    os.makedirs(album)
    photos = ["photo-%02d.jpg" % i for i in range(40)]
    for n in photos:
        with open(os.path.join(album, n), "wb") as f:
            f.write(os.urandom(4096))
    big = os.path.join(a.home, "outbox", "archive.bin")
    with open(big, "wb") as f:
        for _ in range(64):
            f.write(os.urandom(1 << 20))
    offer(a, b, b_id, [album, big], look)
    receive = b.screen("/receive")
    # 40 x 4 KiB + 64 MiB, as the screens write sizes.
    total = "%.1f MB" % ((40 * 4096 + (64 << 20)) / 1048576.0)
    file_line = b.js("drv.within(%s, 'fileLine')[0].text" % receive)
    names_line = b.js("drv.within(%s, 'namesLine')[0].text" % receive)
    check(file_line == "41 files · " + total, "B's request shows %r" % file_line)
    first = names_line.split(" and ")[0]
    check(first in photos + ["archive.bin"] and names_line == first + " and 40 more files",
          "B's request names the batch by %r" % names_line)

    def zh():
        line = b.js("drv.within(%s, 'fileLine')[0].text" % receive)
        names = b.js("drv.within(%s, 'namesLine')[0].text" % receive)
        check(line == "41 个文件 · " + total and names == first + " 等 41 个文件",
              "B's request shows %r, %r in Chinese" % (line, names))
    look("batch-offer", zh)
    click(b, "drv.within(%s, 'acceptButton')[0]" % receive)
    b.until("B's request closed", receive + " === null")

    # 4. A pauses by keyboard from the centre while the large file is part
    # way: the focus goes to "Resume all", and each type shows its own
    # progress.
    centre = "drv.shown('/transfer-center')"
    view = "drv.within(%s, 'TransferView')[0]" % centre
    slices = view + ".centreSlices"
    a.until("the large file moving", "%s.some(s => s.key === 'other' && s.percent >= 3 && s.percent < 50)" % slices, 30)
    pause_all = "drv.within(%s, 'pauseAll')[0]" % centre
    resume_all = "drv.within(%s, 'resumeAll')[0]" % centre
    tabs = 0
    while not a.js(pause_all + ".activeFocus"):
        tabs += 1
        if tabs > 60:
            a.shot("no-pause-focus")
            raise AssertionError("60 presses of Tab never reached Pause all")
        key(a, "Tab")
    key(a, "Return")
    a.until("paused", view + ".paused")
    a.until("Resume all shown", resume_all + ".visible")
    check(a.js(resume_all + ".activeFocus"), "after Pause all by keyboard (%d Tabs, Return) the focus is on Resume all"
          % tabs)
    time.sleep(1.2)
    shown = a.js(slices)
    by_key = {s["key"]: s for s in shown}
    check(set(by_key) == {"image", "other"}, "the type card lists pictures and other files: %s" % shown)
    check(by_key["image"]["percent"] == 100 and by_key["image"]["count"] == 40,
          "the type card shows the 40 pictures done: %s" % by_key["image"])
    check(0 < by_key["other"]["percent"] < 100 and by_key["other"]["count"] == 1,
          "the type card shows the large file part way: %s" % by_key["other"])
    overall = a.js(view + ".percent")
    check(overall < 100, "the whole batch reads %d %%, not done" % overall)
    # The rows name the file that is moving: the 40 pictures done, the large
    # file paused on A and still under way on B (which is not told of a pause).
    def rows_follow_the_batch(w, moving_kinds):
        rows = w.js(view + ".centreRows")
        done = [r["name"] for r in rows if r["kind"] == "done"]
        rest = [(r["name"], r["kind"]) for r in rows if r["kind"] != "done"]
        return len(done) == 40 and len(rest) == 1 and rest[0][0].endswith("archive.bin") and rest[0][1] in moving_kinds, rows
    ok, rows = rows_follow_the_batch(a, ("paused",))
    check(ok, "A's rows show the pictures done and the large file paused: %s" % [(r["name"], r["kind"]) for r in rows])
    for kind in ("Image", "Other"):
        label = "%s · %d · %s · %d%%" % (kind, by_key[kind.lower()]["count"], by_key[kind.lower()]["size"],
                                          by_key[kind.lower()]["percent"])
        check(a.js(text_shown("drv.within(%s, 'TransferTypeCard')[0]" % centre, label)),
              "the type card reads %r" % label)
    # The receiver's card, from the files that have landed, reads the same.
    b.shell_tab(1)
    b.until("B's centre", centre + " !== null")
    b_slices = b.until("B's type card", "(function() { const s = %s; const i = s.find(x => x.key === 'image'), "
                       "o = s.find(x => x.key === 'other'); return i && o && i.percent === 100 && i.size === %s && "
                       "o.percent > 0 && o.percent < 100 && o.size === %s && s })()"
                       % (view + ".centreSlices", json.dumps(by_key["image"]["size"]),
                          json.dumps(by_key["other"]["size"])), 10)
    check(True, "B's type card shows the pictures done and the large file part way: %s" % b_slices)
    ok, rows = rows_follow_the_batch(b, ("active", "paused"))
    check(ok, "B's rows show the pictures done and the large file under way: %s" % [(r["name"], r["kind"]) for r in rows])
    look("paused-by-type")
    key(a, "Return")
    a.until("running again", "!%s.paused" % view)
    a.until("the focus back on Pause all", pause_all + ".visible && " + pause_all + ".activeFocus", 5)

    # Both progress screens show the batch by its count and total.
    for w in (a, b):
        w.shell_tab(0)
        w.until("the home screen", "drv.shown('/devices') !== null")
        w.js("drv.shown('/devices').push('/transfer')")
        w.until("the progress screen", w.screen("/transfer") + " !== null")
        active = w.until("the batch on the progress screen",
                         "%s.controller.view === 'active' && drv.within(%s, 'activeFile')[0].text"
                         % (w.screen("/transfer"), w.screen("/transfer")))
        check(active == "41 files · " + total, "%s's progress screen shows %r" % (w.tag, active))
    look("batch-progress")
    a.until("the batch sent", a.screen("/transfer") + ".controller.view === 'completed'", 60)
    b.until("the batch received", b.screen("/transfer") + ".controller.view === 'completed'", 60)
    look("batch-done")
    for w in (a, b):
        w.back("/transfer")
    check(True, "the batch of 41 files arrived")

    def history(w, segment):
        w.shell_tab(2)
        w.until("the history", "drv.shown('historyScreen') !== null")
        w.js("drv.shown('historyScreen').controller.segment = %d, true" % segment)
        return "drv.shown('historyScreen').controller.rows"

    # 5a. B declines a batch by Escape.
    declined = os.path.join(a.home, "outbox", "declined")
    os.makedirs(declined)
    names = ["notes.txt", "scan.pdf", "clip.mp4"]
    for n, size in zip(names, (1200, 300000, 1 << 20)):
        with open(os.path.join(declined, n), "wb") as f:
            f.write(os.urandom(size))
    offer(a, b, b_id, [os.path.join(declined, n) for n in names], look)
    look("offer-to-decline")
    key(b, "Escape")
    b.until("B's request declined", "%s === null || %s.controller.state === 'rejecting'" % (receive, receive))
    b.until("B's request closed", receive + " === null")
    a.until("A's send ended", "%s.phase === 'canceled'" % view, 30)
    b.shell_tab(1)
    b.until("B's centre", centre + " !== null")
    b_view = "drv.within(%s, 'TransferView')[0]" % centre
    rows = b.until("B's centre row", b_view + ".centreRows.length === 1 && " + b_view + ".centreRows")
    check(rows[0]["name"] == "notes.txt", "B's centre names the declined batch by its first file: %s" % rows[0]["name"])
    b.until("B's centre row reads received, declined by B", text_shown(centre, "Received · Declined by you"), 10)
    a.until("A's centre row reads sent, declined by the receiver",
            text_shown(centre, "Sent · Declined by the receiver"), 10)
    check(a.js(view + ".centreRows")[0]["name"] == "notes.txt", "A's centre names the declined batch by its first file")
    look("declined-centre")
    rows_b = b.until("B's received row", history(b, 0) + ".filter(r => r.name === 'notes.txt')")
    check(len(rows_b) == 1 and rows_b[0]["direction"] == "Received" and rows_b[0]["outcomeLabel"] == "Declined by you",
          "B's history: one received row for notes.txt, declined by B: %s"
          % [(r["direction"], r["outcomeLabel"]) for r in rows_b])
    b.until("B's row shows it", text_shown("drv.shown('historyScreen')", "Declined by you"), 10)
    rows_a = a.until("A's sent row", history(a, 1) + ".filter(r => r.name === 'notes.txt')")
    # The batch never moved: any second row of it would be one the sender's
    # queue made by trying again.
    time.sleep(2)
    rows_a = a.js(history(a, 1) + ".filter(r => r.name === 'notes.txt')")
    check(len(rows_a) == 1, "A's history holds one row for the declined batch (%d)" % len(rows_a))
    # A folded row lists no names: unfold it, as a user does to see them.
    if not rows_a[0]["expanded"]:
        a.js("drv.shown('historyScreen').controller.toggleExpand(%s), true" % json.dumps(rows_a[0]["key"]))
        rows_a = a.js(history(a, 1) + ".filter(r => r.name === 'notes.txt')")
    check(rows_a[0]["direction"] == "Sent" and rows_a[0]["outcomeLabel"] == "Declined by the receiver"
          and [n["name"] for n in rows_a[0]["names"]] == names,
          "A's row names the files and says the receiver declined: %s, %s"
          % (rows_a[0]["outcomeLabel"], [n["name"] for n in rows_a[0]["names"]]))
    a.until("A's row shows it", text_shown("drv.shown('historyScreen')", "Declined by the receiver"), 10)

    def zh():
        for w, text in ((a, "对方已拒绝"), (b, "已由你拒绝")):
            w.until("%s's row in Chinese" % w.tag, text_shown("drv.shown('historyScreen')", text), 5)
        check(True, "both history rows follow the language")
    look("declined-history", zh)

    # 5b. A cancels a file part way.
    disk = os.path.join(a.home, "outbox", "disk.img")
    with open(disk, "wb") as f:
        for _ in range(32):
            f.write(os.urandom(1 << 20))
    a.shell_tab(0)
    a.until("the home screen", "drv.shown('/devices') !== null")
    offer(a, b, b_id, [disk], look)
    click(b, "drv.within(%s, 'acceptButton')[0]" % receive)
    b.until("B's request closed", receive + " === null")
    a.shell_tab(0)
    a.until("the home screen", "drv.shown('/devices') !== null")
    a.js("drv.shown('/devices').push('/transfer')")
    progress = a.screen("/transfer")
    a.until("bytes moving", "%s && %s.controller.snapshot && %s.controller.snapshot.progress > 0.05"
            % (progress, progress, progress), 30)
    click(a, "drv.within(%s, 'cancelTransfer')[0]" % progress)
    dialog = "drv.find('QelConfirmDialog').filter(d => d.visible)[0]"
    a.until("the cancel dialog", dialog + " !== undefined", 10)
    look("cancel-asked")
    click(a, "drv.within(%s, 'QelDialogButton').filter(x => x.label === 'Cancel transfer')[0]" % dialog)
    a.until("A's progress screen gone", progress + " === null", 15)
    rows_a = a.until("A's cancelled row", history(a, 1) + ".filter(r => r.name === 'disk.img')", 30)
    check(len(rows_a) == 1 and rows_a[0]["outcomeLabel"] == "Canceled by you",
          "A's history: one sent row for disk.img, cancelled by A: %s" % [r["outcomeLabel"] for r in rows_a])
    a.until("A's row shows it", text_shown("drv.shown('historyScreen')", "Canceled by you"), 10)
    rows_b = b.until("B's row of the cancelled file", history(b, 0) + ".filter(r => r.name === 'disk.img')", 30)
    time.sleep(2)
    rows_b = b.js(history(b, 0) + ".filter(r => r.name === 'disk.img')")
    check(len(rows_b) == 1 and rows_b[0]["direction"] == "Received",
          "B's history: one received row for disk.img; it reads %r (%s)"
          % (rows_b[0]["outcomeLabel"], rows_b[0]["status"]))
    look("cancelled-history")

    # 6. A exports its trust vault by the keyboard, then by the mouse: each
    # passphrase field takes the focus by Tab and by a click, a typed space
    # stays in the field, and Enter in the second field exports.
    a.shell_tab(4)
    settings = "drv.shown('settingsScreen')"
    a.until("A's settings", settings + " !== null")
    first, again = "drv.find('vaultField')[0]", "drv.find('vaultRepeatField')[0]"

    def focused(field):
        return "%s && %s.input.activeFocus" % (field, field)

    def type_in(w, text):
        for ch in text:
            key(w, "space" if ch == " " else ch)

    def prompt_grab(what):
        time.sleep(0.4)
        a.grab(what)

    # By the keyboard alone, in English on the light theme.
    click(a, "drv.within(%s, 'exportVaultCard')[0]" % settings)
    a.until("the first passphrase field has the focus", focused(first), 10)
    type_in(a, "secret1")
    key(a, "Tab")
    a.until("Tab moves to the repeat field", focused(again), 5)
    type_in(a, "secret1")
    check(a.js(again + ".text") == "secret1", "the repeat field took what was typed")
    prompt_grab("vault-export-ready-en-light")
    key(a, "Return")
    a.until("Enter in the repeat field exports", first + " === undefined", 10)
    # The export derives its key by 600,000 rounds of PBKDF2 first: seconds
    # on a loaded machine, before the engine's own queue is reached.
    a.until("A says the vault was copied",
            "drv.find('QelText').some(t => t.visible && t.text === 'Encrypted vault copied to clipboard')", 60)
    prompt_grab("vault-exported-en-light")
    # By the mouse, opened in Chinese on the dark theme.
    appearance(a, "zh", "dark")
    time.sleep(0.5)
    click(a, "drv.within(%s, 'exportVaultCard')[0]" % settings)
    a.until("the prompt again", focused(first), 10)
    check(a.js("drv.within(drv.find('VaultPrompt')[0], 'QelText').some(t => t.visible && t.text === '导出信任库')"),
          "the prompt reads in Chinese")
    click(a, again)
    a.until("a click moves into the repeat field", focused(again), 5)
    type_in(a, "a b")
    check(a.js(again + ".text") == "a b" and a.js(first + " !== undefined"),
          "a typed space stays in the field and the prompt stays open")
    click(a, first)
    a.until("a click moves back into the first field", focused(first), 5)
    prompt_grab("vault-export-mismatch-zh-dark")
    key(a, "Escape")
    a.until("Escape closes the prompt", first + " === undefined", 10)
    appearance(a, "en", "light")
    print("keys and clicks went %s" % " and ".join(sorted(ways)))
    print("scenario passed in %.0f s" % (time.monotonic() - run.started))
finally:
    run.close(sys.exc_info()[0] is not None)
