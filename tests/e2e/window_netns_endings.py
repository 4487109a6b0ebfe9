#!/usr/bin/python3
"""Two programs in network namespaces, each the real window on the real engine
library under its own X server, session bus and home. After they pair, five
batches end short of completing, and each side's centre and history must read
the ending as it happened:

- B cancels part way: A reads "Canceled by the receiver", B "Canceled by
  you"; A's queue does not send the batch again, so B is not asked again;
- A cancels part way: A reads "Canceled by you"; B reads that the sender
  stopped or the link was lost, and is offered no Retry anywhere;
- one of A's files is turned into a pipe after B is asked, and nothing ever
  writes to it: the batch does not wait on it; both engines read it
  completed with one file failed, both centres count the others done and
  that one failed (A names it, B never heard its name), both histories hold
  one completed row counting the failed file, and the landed files are
  whole in B's receive folder;
- B's link is cut part way: A's centre shows the retry as such and why ("The
  other device is unreachable"), not a fresh start at 0 %; B reads that the
  sender stopped or the link was lost, with no Retry; A then gives the retry
  up, and reads "Canceled by you" on its row, its status and its counts;
- B forgets A, then A sends: A reads "Not accepted by the receiver" with
  "Pair again" (or, where its engine has just heard B say so, is told at
  once to pair again and sends nothing), and A's device list stops saying
  B trusts A.

Each side's history is read once its engine is done with the batch, so a
row a later attempt would add is counted. Pictures of each ending on both
windows, in English light and Chinese dark, are kept in SHOTS.

usage: window_netns_endings.py DRIVER LIB NETNS_SH WITH_XVFB SHOTS"""
import json, os, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_hosts import Run, digest, look as look_at, lists, meet, offer, pair, text_shown  # noqa: E402

run = Run("ce", ("Xvfb", "dbus-run-session"))
check = run.check
CENTRE = "drv.shown('/transfer-center')"
VIEW = "drv.within(%s, 'TransferView')[0]" % CENTRE
HISTORY = "drv.shown('historyScreen')"
RECEIVE = "drv.shown('/receive')"


def look(what, zh=None):
    look_at((a, b), what, zh)


def pictures(what, name, zh_lines, zh_rows=None, rows=(True, True)):
    """Both centres, then both histories (A's sent rows, B's received ones),
    in English light and Chinese dark: in Chinese each centre reads its
    texts of `zh_lines` (A's, B's) and `zh_rows` checks the history rows. A side
    whose `rows` is false has no row of `name` to wait for."""
    for w in (a, b):
        centre(w)

    def centres_in_chinese():
        for w, lines in zip((a, b), zh_lines):
            for line in (lines,) if isinstance(lines, str) else lines:
                w.until("%s's centre reads %r in Chinese" % (w.tag, line), text_shown(CENTRE, line), 5)
    look(what + "-centre", centres_in_chinese)
    for w, segment, has_row in ((a, 1, rows[0]), (b, 0, rows[1])):
        if has_row:
            history(w, segment, name)
        else:
            w.shell_tab(2)
            w.until("the history", HISTORY + " !== null")
            w.js(HISTORY + ".controller.segment = %d, true" % segment)
    look(what + "-history", zh_rows)


def shown_texts(screen):
    return "drv.within(%s, 'QelText').filter(t => t.visible).map(t => t.text)" % screen


def no_retry(w, screen, what):
    texts = w.js(shown_texts(screen))
    offered = [t for t in texts if "Retry" in t or "重试" in t]
    check(not offered, "%s: %s offers no Retry (%s)" % (w.tag, what, offered))


def centre(w):
    w.shell_tab(1)
    w.until("the centre", CENTRE + " !== null")


def history(w, segment, name):
    w.shell_tab(2)
    w.until("the history", HISTORY + " !== null")
    w.js(HISTORY + ".controller.segment = %d, true" % segment)
    return w.until("%s's row of %s" % (w.tag, name),
                   "(function() { const r = %s.controller.rows.filter(x => x.name === %s); "
                   "return r.length > 0 && r })()" % (HISTORY, json.dumps(name)), 60)


def big_file(w, name, mib):
    path = os.path.join(w.home, "outbox", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))
    return path


def send_and_accept(path):
    a.shell_tab(0)
    a.until("A's home screen", "drv.shown('/devices') !== null")
    offer(a, b, b_id, [path], lambda what: None)
    b.js("drv.within(%s, 'acceptButton')[0].action()" % RECEIVE)
    b.until("B's request closed", RECEIVE + " === null")


def progress_screen(w):
    w.shell_tab(0)
    w.until("the home screen", "drv.shown('/devices') !== null")
    w.js("drv.shown('/devices').push('/transfer')")
    screen = w.screen("/transfer")
    w.until("bytes moving on %s" % w.tag, "%s && %s.controller.snapshot && %s.controller.snapshot.progress > 0.05"
            % (screen, screen, screen), 30)
    return screen


def cancel_from_progress(w):
    screen = progress_screen(w)
    w.js("drv.within(%s, 'cancelTransfer')[0].action()" % screen)
    dialog = "drv.find('QelConfirmDialog').filter(d => d.visible)[0]"
    w.until("the cancel dialog", dialog + " !== undefined", 10)
    w.js("drv.within(%s, 'QelDialogButton').filter(x => x.label === 'Cancel transfer')[0].action()" % dialog)
    w.until("%s's progress screen gone" % w.tag, screen + " === null", 15)


def let_go(w):
    """w's engine holds no session any more: the batch has ended for good
    (no attempt of it is to come) and its end is recorded once."""
    w.until("%s's engine done with the batch" % w.tag,
            "(s => !!s && s.sessions.length === 0)(drv.find('RootContent')[0].engineSession.snapshot)", 60)


def ended_reads(w, segment, name, line, outcome, zh_outcome, on_centre=None):
    """w's centre row reads `line` (then `on_centre` runs) and, once its
    engine is done with the batch, its history holds one row of `name`
    reading `outcome` (`zh_outcome` in Chinese); the history stays shown."""
    centre(w)
    w.until("%s's centre reads %r" % (w.tag, line), text_shown(CENTRE, line), 60)
    if on_centre:
        on_centre()
    let_go(w)
    # The centre still reads it, its row's status and the centre's counts with it.
    w.until("%s's centre still reads %r" % (w.tag, line), text_shown(CENTRE, line), 10)
    counts = w.js("drv.within(%s, 'doneFailed')[0].value" % CENTRE)
    kinds = w.js(VIEW + ".centreRows.map(r => r.kind)")
    # Nothing failed in an end this device chose or the receiver refused,
    # and a stop part way fails no file either: the row says why it ended.
    if outcome in ("Canceled by you", "Not accepted by the receiver", "Sender stopped or link lost"):
        check(counts.endswith("/ 0"), "%s's centre counts no failed file for %s (%s)" % (w.tag, name, counts))
    if segment == 1 and outcome in ("Canceled by you", "Not accepted by the receiver"):
        check("failed" not in kinds, "%s's rows of %s say no failure (%s)" % (w.tag, name, kinds))
    history(w, segment, name)
    rows = w.js("%s.controller.rows.filter(x => x.name === %s)" % (HISTORY, json.dumps(name)))
    check(len(rows) == 1 and rows[0]["outcomeLabel"] == outcome,
          "%s's history: one row of %s reading %r: %s" % (w.tag, name, outcome, [r["outcomeLabel"] for r in rows]))
    row_of = "%s.controller.rows.filter(x => x.name === %s)[0]" % (HISTORY, json.dumps(name))
    # A row that explains itself on a second line shows the brief label.
    shown = "(r => r.hint.length === 0 ? r.outcomeLabel : r.outcomeBrief)(%s)" % row_of
    w.until("%s's row shows it" % w.tag,
            "drv.within(%s, 'QelText').some(t => t.visible && t.text === %s)" % (HISTORY, shown), 10)

    def in_chinese():
        check(w.js(row_of + ".outcomeLabel") == zh_outcome, "%s's row reads %r in Chinese" % (w.tag, zh_outcome))
        w.until("%s's row in Chinese" % w.tag,
                "drv.within(%s, 'QelText').some(t => t.visible && t.text === %s)" % (HISTORY, shown), 5)
    return in_chinese


def small_files(w, names):
    paths = []
    for i, name in enumerate(names):
        path = os.path.join(w.home, "outbox", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(os.urandom(3000 + 1000 * i))
        paths.append(path)
    return paths


def skipped_reads(w, segment, names, skipped, landed):
    """Once w's engine is done with the batch of `names` whose file `skipped`
    never went, its engine, its centre and its one history row all read a
    completed batch with that one file failed and each of `landed` done;
    answers the checks of the same in Chinese."""
    centre(w)
    # A batch of small files may come and go between two polls: the end
    # read is this batch's own.
    engine = "drv.find('RootContent')[0].engineSession.snapshot"
    w.until("%s's engine ends the batch" % w.tag,
            "(s => !!s && s.sessions.length === 0 && ['completed', 'failed', 'canceled'].includes(s.phase) && "
            "s.sessionNames.includes(%s))(%s)" % (json.dumps(names[0]), engine), 60)
    snap = w.js("(s => ({phase: s.phase, failed: s.failedFileCount, progress: s.progress}))(%s)" % engine)
    # The progress is the engine's own figure, only reported here.
    check(snap["phase"] == "completed" and snap["failed"] == 1,
          "%s's engine: completed, one file failed (%s)" % (w.tag, snap))
    counts = "drv.within(%s, 'doneFailed')[0].value" % CENTRE
    want = "%d / 1" % len(landed)
    w.until("%s's centre counts %s done / failed" % (w.tag, want), "%s === %s" % (counts, json.dumps(want)), 10)
    rows = w.js(VIEW + ".centreRows.map(r => [r.name, r.kind])")
    kinds = dict(rows)
    check(len(rows) == len(names) and [k for _n, k in rows].count("failed") == 1
          and all(kinds.get(n) == "done" for n in landed) and kinds.get(skipped, "failed") == "failed",
          "%s's centre: %s done, one file failed (%s)" % (w.tag, ", ".join(landed), rows))
    # The sender knows which file it was; the receiver never heard its name.
    if segment == 1:
        check(kinds.get(skipped) == "failed", "%s's centre names the skipped file (%s)" % (w.tag, rows))
    # The type card: the skipped file moved nothing.
    types = dict(w.js(VIEW + ".centreSlices.map(t => [t.key, t.percent])"))
    want_types = {"doc": 100, "other": 0} if segment == 1 else {"doc": 100}
    check(types == want_types, "%s's type card: %s" % (w.tag, types))
    status = "Failed · Retry" if segment == 1 else "Failed"
    check(w.js(text_shown(CENTRE, status)), "%s's failed row reads %r" % (w.tag, status))
    history(w, segment, names[0])
    found = w.js("%s.controller.rows.filter(x => x.name === %s)" % (HISTORY, json.dumps(names[0])))
    check(len(found) == 1 and found[0]["outcomeLabel"] == "Completed" and found[0]["details"].endswith(" · 1 failed"),
          "%s's history: one row of %s, completed with 1 failed: %s"
          % (w.tag, names[0], [(r["outcomeLabel"], r["details"]) for r in found]))
    w.until("%s's history row counts the failed file" % w.tag, text_shown(HISTORY, "Completed · 1 failed"), 10)
    row_of = "%s.controller.rows.filter(x => x.name === %s)[0]" % (HISTORY, json.dumps(names[0]))

    def in_chinese():
        got = w.js("(r => [r.outcomeLabel, r.details])(%s)" % row_of)
        check(got[0] == "已完成" and got[1].endswith(" · 失败 1"), "%s's row in Chinese (%s)" % (w.tag, got))
        w.until("%s's history row in Chinese" % w.tag, text_shown(HISTORY, "已完成 · 失败 1"), 5)
    return in_chinese


def link(host, up):
    subprocess.run(["ip", "netns", "exec", "%s-%d" % (run.name, host), "ip", "link", "set", "eth0",
                    "up" if up else "down"], check=True)


run.up(2)
try:
    # A's link held to 24 Mbit/s: a 32 MiB file takes about 11 s, time to end
    # it part way.
    a, b, a_id, b_id = meet(run, "24mbit")
    pair(a, b, a_id, b_id)
    check(True, "A and B paired")

    # 1. B cancels part way.
    send_and_accept(big_file(a, "rcancel.bin", 32))
    cancel_from_progress(b)
    zh_b = ended_reads(b, 0, "rcancel.bin", "Received · Canceled by you", "Canceled by you", "已由你取消")
    zh_a = ended_reads(a, 1, "rcancel.bin", "Sent · Canceled by the receiver", "Canceled by the receiver", "接收方已取消")
    check(b.js(RECEIVE + " === null"), "B is not asked for the canceled batch again")
    # A's next attempt, which B turns away on its own, is no batch of B's:
    # B's sent rows hold nothing of it.
    b.js(HISTORY + ".controller.segment = 1, true")
    sent_by_b = b.js("%s.controller.rows.filter(x => x.name === 'rcancel.bin').length" % HISTORY)
    check(sent_by_b == 0, "B records no sent row of rcancel.bin (%s)" % sent_by_b)
    b.js(HISTORY + ".controller.segment = 0, true")
    no_retry(b, HISTORY, "its history")
    pictures("receiver-canceled", "rcancel.bin", ("发送 · 接收方已取消", "接收 · 已由你取消"), lambda: (zh_a(), zh_b()))

    # 2. A cancels part way.
    send_and_accept(big_file(a, "scancel.bin", 32))
    cancel_from_progress(a)
    zh_a = ended_reads(a, 1, "scancel.bin", "Sent · Canceled by you", "Canceled by you", "已由你取消")
    zh_b = ended_reads(b, 0, "scancel.bin", "Received · Sender stopped or link lost", "Sender stopped or link lost",
                       "发送方已停止或连接已中断", lambda: no_retry(b, CENTRE, "its centre"))
    no_retry(b, HISTORY, "its history")
    pictures("sender-canceled", "scancel.bin", ("发送 · 已由你取消", "接收 · 发送方已停止或连接已中断"),
             lambda: (zh_a(), zh_b()))

    # 3. One of A's files turns into a pipe once B is asked: the batch still
    # ends, with that file skipped, and both sides read the same end. The
    # sender opens each file while the one before it goes (the first while
    # its offer waits), so the third is the first still unopened.
    names = ("swap-1.txt", "swap-2.txt", "swap-3.bin", "swap-4.txt")
    swapped = small_files(a, names)
    landed = [n for n in names if n != "swap-3.bin"]
    a.shell_tab(0)
    a.until("A's home screen", "drv.shown('/devices') !== null")
    offer(a, b, b_id, swapped, lambda what: None)
    # Nothing ever opens the pipe for writing: an open that waited for a
    # writer would wait for good.
    os.remove(swapped[2])
    os.mkfifo(swapped[2])
    b.js("drv.within(%s, 'acceptButton')[0].action()" % RECEIVE)
    b.until("B's request closed", RECEIVE + " === null")
    zh_rows = [skipped_reads(w, segment, names, "swap-3.bin", landed) for w, segment in ((a, 1), (b, 0))]
    for name in landed:
        got = os.path.join(b.home, "Downloads", name)
        check(os.path.isfile(got) and digest(got) == digest(os.path.join(a.home, "outbox", name)),
              "%s whole in B's receive folder" % name)
    check(not os.path.exists(os.path.join(b.home, "Downloads", "swap-3.bin")),
          "nothing of the skipped file in B's receive folder")
    pictures("file-skipped", names[0], ("失败 · 重试", "失败"), lambda: [zh() for zh in zh_rows])

    # 4. B's link is cut part way: A shows the retry, B the stop.
    send_and_accept(big_file(a, "cut.bin", 32))
    progress_screen(b)
    link(2, False)
    try:
        centre(a)
        a.until("A's centre shows the retry", text_shown(CENTRE, "Sent · The other device is unreachable"), 90)
        # The row, not the headline: the overall percent stays the engine's
        # figure (0 % as the new attempt starts).
        row = a.js(shown_texts("drv.within(%s, 'TransferQueueCard')[0]" % CENTRE))
        check("Trying again" in row and "0%" not in row, "A's row reads Trying again, not 0 %% (%s)" % row)
        zh_b = ended_reads(b, 0, "cut.bin", "Received · Sender stopped or link lost", "Sender stopped or link lost",
                           "发送方已停止或连接已中断", lambda: no_retry(b, CENTRE, "its centre"))
        no_retry(b, HISTORY, "its history")
        pictures("link-cut", "cut.bin", (("发送 · 无法连接对方设备", "正在重试"), "接收 · 发送方已停止或连接已中断"), zh_b,
                 rows=(False, True))
        # A gives the retry up itself while B is still out of reach, so
        # that B cannot take the batch up again before the cancel lands.
        centre(a)
        a.js("drv.within(%s, 'cancelAll')[0].action()" % CENTRE)
        dialog = "drv.find('QelConfirmDialog').filter(d => d.visible)[0]"
        a.until("the cancel dialog", dialog + " !== undefined", 10)
        a.js("drv.within(%s, 'QelDialogButton').filter(x => x.label === 'Cancel transfer')[0].action()" % dialog)
        zh_a = ended_reads(a, 1, "cut.bin", "Sent · Canceled by you", "Canceled by you", "已由你取消")
        pictures("retry-canceled", "cut.bin", ("发送 · 已由你取消", "接收 · 发送方已停止或连接已中断"),
                 lambda: (zh_a(), zh_b()))
    finally:
        link(2, True)

    # 5. B forgets A, then A sends.
    b.shell_tab(4)
    b.until("B's settings", "drv.shown('settingsScreen') !== null")
    b.js("drv.shown('settingsScreen').controller.forget(%s, 'desk-a')" % json.dumps(a_id))
    # The device list is read on its own screen.
    b.shell_tab(0)
    b.until("B's home screen", "drv.shown('/devices') !== null")
    b.until("A no longer trusted on B", lists(b, a_id, False), 30)
    a.shell_tab(0)
    a.until("B back on A's home screen", lists(a, b_id), 45)
    note = os.path.join(a.home, "outbox", "after-forget.txt")
    with open(note, "w") as f:
        f.write("hello\n")
    a.shell_tab(0)
    a.until("A's home screen", "drv.shown('/devices') !== null")
    a.js("drv.shown('/devices').dropFiles(%s, %s)" % (json.dumps(b_id), json.dumps([note])))
    ctl = a.screen("/files") + ".controller"
    a.until("the send action enabled", "%s && %s.sendEnabled" % (a.screen("/files"), ctl))
    a.js(ctl + ".sendAndGo()")
    # Where A's engine has just heard B's signed "not trusted" (within 15 s)
    # it refuses the send at once and nothing is sent; otherwise the batch
    # goes and B turns it away. Which came is read, then read in full.
    refused = "The other device no longer trusts this one: pair again"
    toast = ("drv.find('QelToastView').some(t => t.visible && t.message === %s)" % json.dumps(refused))
    way = a.until("A's send refused or under way",
                  "(%s) ? 'refused' : drv.shown('/transfer-center') !== null ? 'sent' : ''" % toast, 30)
    if way == "refused":
        # The picture once the toast has faded in, before it leaves.
        a.until("the toast shown whole", "drv.find('QelToastView').some(t => t.visible && t.message === %s && "
                "t.opacity === 1)" % json.dumps(refused), 5)
        a.grab("forgotten-refused-toast-en-light")
        check(a.js(a.screen("/files") + " !== null"), "A stays on its selection, told to pair again")
        a.shell_tab(2)
        a.until("the history", HISTORY + " !== null")
        a.js(HISTORY + ".controller.segment = 1, true")
        check(a.js("%s.controller.rows.every(x => x.name !== 'after-forget.txt')" % HISTORY),
              "A's history holds no row of a batch that never went")
        zh_a = None
    else:
        zh_a = ended_reads(a, 1, "after-forget.txt", "Sent · Not accepted by the receiver",
                           "Not accepted by the receiver", "对方未接收")
        # A batch turned away at once has a row of its own: the canceled
        # one before keeps its row.
        kept = a.js("%s.controller.rows.filter(x => x.name === 'cut.bin').map(x => x.outcomeLabel)" % HISTORY)
        check(kept == ["Canceled by you"], "A's history keeps the row of cut.bin (%s)" % kept)
    a.shell_tab(0)
    a.until("A's list stops saying B trusts A",
            "drv.shown('/devices').controller.shownDevices.some(d => d.id === %s && !d.remoteTrusted)"
            % json.dumps(b_id), 30)
    if zh_a:
        pictures("forgotten", "after-forget.txt", ("发送 · 对方未接收", "接收 · 发送方已停止或连接已中断"), zh_a,
                 rows=(True, False))
    else:
        look("forgotten-refused")
    print("scenario passed in %.0f s" % (time.monotonic() - run.started))
finally:
    run.close(sys.exc_info()[0] is not None)
