import QtQuick
import QtTest
import Corvane.Design
import Corvane.Shell

TestCase {
    id: tc
    name: "Screens"
    width: 1280
    height: 800
    visible: true
    when: windowShown

    Component { id: rootComponent; RootContent { firstRoute: "/" } }

    function start(w, extra) {
        const props = Object.assign({ width: w, height: 800, appSettings: kit.openSettings(kit.newDataDir()),
                                      engineApi: kit.testEngine(false), historyStore: kit.historyStore(),
                                      trustedStore: kit.trustedStore() }, extra || {})
        const r = createTemporaryObject(rootComponent, tc, props)
        verify(r)
        return r
    }
    function shellNav() { return ShellGlobals.desktopShellNavigator }
    function current(nav) { return nav.currentPage.screenItem }
    function press(item) { verify(item, "control missing"); verify(item.visible, "control hidden: " + item.objectName); mouseClick(item) }
    // Repeater items are visual children only, so walk those too.
    function vfind(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        for (let i = 0; i < item.children.length; ++i) {
            const f = vfind(item.children[i], name)
            if (f) return f
        }
        return null
    }
    function rowsOf(screen) {
        const list = findChild(screen, "historyList")
        const out = []
        for (let i = 0; i < list.count; ++i) out.push(list.itemAtIndex(i))
        return out
    }

    function test_seededHistoryShowsBothSegmentsAndOpensABatch() {
        const history = kit.historyStore()
        kit.addHistory(history, { peerName: "Laptop", outgoing: false, names: ["a/1.txt", "a/b/2.txt", "3.txt"], fileCount: 3, title: "3 · a/1.txt" })
        kit.addHistory(history, { peerName: "Phone", outgoing: true, names: ["photo.jpg"] })
        const r = start(1280, { historyStore: history })
        shellNav().parent.selectTab(2)
        const screen = current(shellNav())
        compare(screen.objectName, "historyScreen")
        // The header's clear control is placed in the header, at its right.
        const clear = findChild(screen, "historyClear")
        verify(clear.parent !== null)
        verify(clear.visible)
        tryVerify(function() { return clear.mapToItem(screen, 0, 0).x > screen.width / 2 })
        compare(screen.controller.rows.length, 1)
        compare(screen.controller.rows[0].peerName, "Laptop")
        press(findChild(screen, "segmentSent"))
        compare(screen.controller.rows.length, 1)
        compare(screen.controller.rows[0].peerName, "Phone")
        press(findChild(screen, "segmentReceived"))
        const row = findChild(rowsOf(screen)[0], "historyRow")
        press(row)
        compare(shellNav().currentRouteName, "/history-batch")
        const batch = current(shellNav())
        // The rows the list is handed, as its delegates read them.
        const shown = function() {
            const m = batch.controller.entryModel, out = []
            for (let i = 0; i < batch.controller.entryCount; ++i)
                out.push(m.get(i).name)
            return out
        }
        compare(findChild(batch, "batchEntries").count, 2)
        compare(shown(), ["a", "3.txt"])
        batch.controller.enter(0)
        compare(shown(), ["b", "1.txt"])
        verify(batch.controller.canGoBack)
        batch.controller.goBack()
        compare(shown(), ["a", "3.txt"])
        verify(!batch.controller.canGoBack)

        // The same walk by keyboard alone: the view is one Tab stop, the
        // arrows move the focused row, Enter opens a folder, Backspace leaves it.
        const view = findChild(batch, "batchEntries")
        view.forceActiveFocus()
        verify(view.activeFocus)
        compare(batch.focusIdx, -1)
        keyClick(Qt.Key_Down)
        compare(batch.focusIdx, 0)
        keyClick(Qt.Key_Down)
        compare(batch.focusIdx, 1)
        keyClick(Qt.Key_Down)
        compare(batch.focusIdx, 1, "the last row keeps the focus")
        keyClick(Qt.Key_Up)
        compare(batch.focusIdx, 0)
        keyClick(Qt.Key_Return)
        compare(shown(), ["b", "1.txt"])
        compare(batch.focusIdx, -1, "a folder opens without a focused row")
        keyClick(Qt.Key_End)
        compare(batch.focusIdx, 1)
        keyClick(Qt.Key_Return)
        compare(shown(), ["b", "1.txt"], "Enter on a file opens nothing")
        keyClick(Qt.Key_Backspace)
        compare(shown(), ["a", "3.txt"])
        verify(!batch.controller.canGoBack)
        keyClick(Qt.Key_Backspace)
        compare(shellNav().currentRouteName, "/history-batch", "Backspace at the top stays on the batch")
    }

    function test_emptyHistoryOffersSending() {
        const r = start(1280)
        shellNav().parent.selectTab(2)
        const screen = current(shellNav())
        verify(findChild(screen, "historyEmpty").visible)
        verify(!findChild(screen, "historyClear").visible)
    }

    // A paused transfer stays in reach from the history even before anything
    // was recorded.
    function test_liveTileShowsWhileTheHistoryIsEmpty_data() {
        return [{ tag: "desktop", w: 1280 }, { tag: "narrow", w: 500 }]
    }
    function test_liveTileShowsWhileTheHistoryIsEmpty(data) {
        const history = kit.historyStore(), engine = kit.testEngine(false)
        const settings = kit.openSettings(kit.newDataDir()), trusted = kit.trustedStore()
        const session = kit.sessionReading(engine, history, settings, trusted,
                                           { phase: "paused", progress: 0.125, peerName: "Studio", sessionPaths: ["/home/u/a.mkv"] })
        const r = start(data.w, { historyStore: history, engineApi: engine, appSettings: settings,
                                  trustedStore: trusted, engineSession: session })
        let screen
        if (data.w >= 600) { shellNav().parent.selectTab(2); screen = current(shellNav()) }
        else { r.navigator.pushRemovingAll("/", 2); screen = vfind(current(r.navigator), "historyScreen") }
        verify(screen)
        verify(findChild(screen, "historyEmpty").visible)
        const tile = findChild(screen, "liveTileAlone")
        verify(tile.visible)
        compare(tile.info.percent, 13)
        compare(tile.info.peerName, "Studio")
    }

    // A row says what ended the batch; one the receiver would not take offers
    // to pair again, with the reason.
    function test_rowsNameWhatEndedTheBatch_data() {
        return [
            { tag: "declined by the receiver", outcome: "declinedByPeer", text: "Declined by the receiver", pair: false },
            { tag: "not accepted", outcome: "notAccepted", text: "Not accepted", pair: true,
              hint: "The receiver declined it, or no longer trusts this device. If this keeps happening, pair again." },
            { tag: "canceled here", outcome: "canceledHere", text: "Canceled by you", pair: false },
            { tag: "kept before outcomes", outcome: undefined, text: "Canceled", pair: false },
        ]
    }
    function test_rowsNameWhatEndedTheBatch(data) {
        const history = kit.historyStore()
        const entry = { peerName: "Studio", outgoing: true, status: "canceled", names: ["movie.mkv"], deviceId: "dev-1" }
        if (data.outcome) entry.outcome = data.outcome
        kit.addHistory(history, entry)
        const r = start(1280, { historyStore: history })
        shellNav().parent.selectTab(2)
        const screen = current(shellNav())
        press(findChild(screen, "segmentSent"))
        const row = rowsOf(screen)[0]
        compare(findChild(row, "historyStatus").text, data.text)
        // The column headers stand over the row's name and status.
        waitForRendering(screen)
        compare(findChild(screen, "statusHeader").mapToItem(screen, 0, 0).x, findChild(row, "historyStatus").mapToItem(screen, 0, 0).x)
        compare(findChild(screen, "fileHeader").mapToItem(screen, 0, 0).x, findChild(row, "historyRowTitle").mapToItem(screen, 0, 0).x)
        compare(findChild(row, "historyPairAgain").visible, data.pair)
        compare(findChild(row, "historyHint").visible, data.hint !== undefined)
        if (data.hint) compare(findChild(row, "historyHint").text, data.hint)
        if (data.pair) {
            press(findChild(row, "historyPairAgain"))
            compare(shellNav().currentRouteName, "/pairing")
        }
    }

    // A batch that completed with a file failed says so in each form: the
    // desktop row on its status, the narrow one on its second line.
    function test_aCompletedBatchWithAFailedFileSaysSo_data() {
        return [
            { tag: "wide", w: 1280, lang: "en", status: "Completed · 1 failed" },
            { tag: "wide zh", w: 1280, lang: "zh", status: "已完成 · 失败 1" },
            { tag: "narrow", w: 500, lang: "en", status: "Success", line: "Received · 10.0 KB · 3 files · a.txt · 1 failed" },
        ]
    }
    function test_aCompletedBatchWithAFailedFileSaysSo(data) {
        const history = kit.historyStore()
        kit.addHistory(history, { peerName: "Studio", outgoing: false, status: "success", names: ["a.txt", "c.txt"],
                                  fileCount: 3, title: "3 · a.txt · fail 1", bytes: 10240 })
        const settings = kit.openSettings(kit.newDataDir())
        settings.setLocaleTag(data.lang)
        const r = start(data.w, { historyStore: history, appSettings: settings })
        let screen
        if (data.w >= 600) { shellNav().parent.selectTab(2); screen = current(shellNav()) }
        else { r.navigator.pushRemovingAll("/", 2); screen = vfind(current(r.navigator), "historyScreen") }
        screen.controller.segment = 0
        const row = () => rowsOf(screen)[0]
        tryVerify(() => !!row() && findChild(row(), "historyStatus").text === data.status, 2000,
                  "the row's status reads " + data.status)
        if (data.line) {
            const texts = []
            const walk = item => { if (item.text !== undefined && item.visible) texts.push(String(item.text))
                                   for (let i = 0; i < item.children.length; ++i) walk(item.children[i]) }
            walk(row())
            verify(texts.indexOf(data.line) >= 0, texts.join(" | "))
        }
        settings.setLocaleTag("en")
    }

    // The rows made in one language follow a change to the other while the
    // history is shown (the phone layout keeps its tabs): what ended each
    // batch and which way it went, in both forms.
    function test_rowsFollowTheLanguage_data() {
        return [{ tag: "wide", w: 1280 }, { tag: "narrow", w: 500 }]
    }
    function test_rowsFollowTheLanguage(data) {
        const history = kit.historyStore()
        kit.addHistory(history, { peerName: "Studio", outgoing: false, status: "canceled", outcome: "declinedHere",
                                  names: ["notes.txt"] })
        const settings = kit.openSettings(kit.newDataDir())
        settings.setLocaleTag("en")
        const r = start(data.w, { historyStore: history, appSettings: settings })
        let screen
        if (data.w >= 600) { shellNav().parent.selectTab(2); screen = current(shellNav()) }
        else { r.navigator.pushRemovingAll("/", 2); screen = vfind(current(r.navigator), "historyScreen") }
        const status = function() {
            const row = rowsOf(screen)[0]
            const text = row ? findChild(row, "historyStatus") : null
            return text ? text.text : ""
        }
        tryVerify(function() { return status() === "Declined by you" }, 2000, "the row reads " + status())
        compare(screen.controller.rows[0].direction, "Received")
        settings.setLocaleTag("zh")
        tryVerify(function() { return status() === "已由你拒绝" }, 2000, "the row still reads " + status())
        compare(screen.controller.rows[0].direction, "接收")
        settings.setLocaleTag("en")
        tryVerify(function() { return status() === "Declined by you" }, 2000, "the row still reads " + status())
    }

    // The sent history with every way a batch ends, both forms, languages and
    // themes, for review when CRVN_SHOTS is set.
    function test_historyOutcomesForReview() {
        if (!kit.shotsWanted()) skip("screenshots not asked for (CRVN_SHOTS)")
        for (const lang of ["en", "zh"]) {
            for (const theme of ["light", "dark"]) {
                for (const w of [1280, 500]) {
                    const history = kit.historyStore()
                    const outcomes = ["notAccepted", "declinedByPeer", "canceledHere", "canceledByPeer"]
                    for (const o of outcomes)
                        kit.addHistory(history, { peerName: "Studio", outgoing: true, status: "canceled", outcome: o,
                                                  names: ["movie-" + o + ".mkv"], deviceId: "dev-1" })
                    kit.addHistory(history, { peerName: "Studio", outgoing: true, status: "failed", names: ["report.pdf"],
                                              paths: ["/tmp/report.pdf"], deviceId: "dev-1" })
                    const settings = kit.openSettings(kit.newDataDir())
                    settings.setLocaleTag(lang)
                    settings.setThemeModeName(theme)
                    const r = start(w, { historyStore: history, appSettings: settings })
                    let screen
                    if (w >= 600) { shellNav().parent.selectTab(2); screen = current(shellNav()) }
                    else { r.navigator.pushRemovingAll("/", 2); screen = vfind(current(r.navigator), "historyScreen") }
                    screen.controller.segment = 1
                    waitForRendering(r)
                    wait(800)   // theme colours animate into place
                    grabImage(r).save(kit.shotPath("history-" + (w >= 600 ? "wide" : "narrow") + "-" + lang + "-" + theme))
                    r.destroy()
                }
            }
        }
    }

    // The vault export as it asks for the pass phrase: the repeat not yet
    // matching, then matching with the focus in it, both forms, languages
    // and themes, for review when CRVN_SHOTS is set.
    function test_vaultExportForReview() {
        if (!kit.shotsWanted()) skip("screenshots not asked for (CRVN_SHOTS)")
        for (const lang of ["en", "zh"]) {
            for (const theme of ["light", "dark"]) {
                for (const w of [1280, 560]) {
                    const settings = kit.openSettings(kit.newDataDir())
                    settings.setLocaleTag(lang)
                    settings.setThemeModeName(theme)
                    const r = start(w, { appSettings: settings })
                    if (w >= 600) shellNav().push("/settings", undefined)
                    const screen = w >= 600 ? current(shellNav()) : vfind(r, "settingsScreen")
                    screen.exportVault()
                    const layer = r.overlayLayer
                    const field = vfind(layer, "vaultField"), again = vfind(layer, "vaultRepeatField")
                    tryVerify(function() { return focusedIn(field) }, 1000)
                    typeText("secret1")
                    keyClick(Qt.Key_Tab)
                    typeText("secret")
                    verify(vfind(layer, "vaultMismatch").visible)
                    waitForRendering(r)
                    wait(800)   // the modal and theme colours animate into place
                    const form = (w >= 600 ? "wide" : "narrow") + "-" + lang + "-" + theme
                    grabImage(r).save(kit.shotPath("vault-export-mismatch-" + form))
                    typeText("1")
                    verify(focusedIn(again))
                    verify(vfind(layer, "vaultConfirm").enabledAction)
                    waitForRendering(r)
                    wait(300)
                    grabImage(r).save(kit.shotPath("vault-export-ready-" + form))
                    r.destroy()
                }
            }
        }
    }

    // The narrow form unfolds a row in place; what is open follows the entry,
    // not its place in the list.
    function test_unfoldedRowFollowsItsEntry() {
        const history = kit.historyStore()
        kit.addHistory(history, { peerName: "Laptop", outgoing: false, names: ["x.txt", "y.txt"], fileCount: 2 })
        const r = start(500, { historyStore: history })
        const shell = current(r.navigator)
        shell.selectPhoneTab(2)
        const screen = vfind(shell, "historyScreen")
        verify(screen)
        verify(!screen.inShell)
        waitForRendering(screen)
        // A folded row hands over no names (the rows are read at every poll).
        compare(screen.controller.rows[0].names.length, 0)
        press(findChild(rowsOf(screen)[0], "historyRow"))
        verify(screen.controller.rows[0].expanded)
        compare(screen.controller.rows[0].names.map(n => n.name), ["x.txt", "y.txt"])
        tryVerify(function() { return findChild(rowsOf(screen)[0], "historyFiles").visible })
        // A newer entry arrives at the top: it stays folded, the old one stays open.
        kit.addHistory(history, { peerName: "Desk", outgoing: false, names: ["p.txt", "q.txt"], fileCount: 2 })
        compare(screen.controller.rows.map(x => x.peerName), ["Desk", "Laptop"])
        verify(!screen.controller.rows[0].expanded)
        compare(screen.controller.rows[0].names.length, 0)
        verify(screen.controller.rows[1].expanded)
        tryVerify(function() { return rowsOf(screen).length === 2 && rowsOf(screen)[1] !== null })
        verify(!findChild(rowsOf(screen)[0], "historyFiles").visible)
        verify(findChild(rowsOf(screen)[1], "historyFiles").visible)
        // Folding the old one leaves the new one folded too.
        press(findChild(rowsOf(screen)[1], "historyRow"))
        verify(!screen.controller.rows[1].expanded)
        verify(!screen.controller.rows[0].expanded)
        verify(!findChild(rowsOf(screen)[1], "historyFiles").visible)
    }

    function test_failedRowOpensItsErrorDetails() {
        const history = kit.historyStore()
        kit.addHistory(history, { peerName: "Laptop", outgoing: true, status: "failed", names: ["a.txt"], paths: ["/tmp/a.txt"] })
        const r = start(1280, { historyStore: history })
        shellNav().parent.selectTab(2)
        const screen = current(shellNav())
        press(findChild(screen, "segmentSent"))
        verify(findChild(rowsOf(screen)[0], "historyResend").visible)
        press(findChild(rowsOf(screen)[0], "historyRow"))
        compare(shellNav().currentRouteName, "/error")
        const err = current(shellNav())
        compare(findChild(err, "errorCode").text, "E_TRANSFER_FAILED")
        compare(findChild(err, "errorTitle").text, "Connection lost")
    }

    // "Resend" sits on the row but is a target of its own: it sends, it does
    // not open the row's error details.
    function test_resendIsItsOwnTarget() {
        const history = kit.historyStore()
        kit.addHistory(history, { peerName: "Laptop", outgoing: true, status: "failed", names: ["a.txt"], paths: ["/tmp/a.txt"], deviceId: "dev-1" })
        const engine = kit.testEngine(false)
        const r = start(1280, { historyStore: history, engineApi: engine })
        shellNav().parent.selectTab(2)
        const screen = current(shellNav())
        press(findChild(screen, "segmentSent"))
        press(findChild(rowsOf(screen)[0], "historyResend"))
        tryVerify(function() { return kit.sentTo(engine).length === 1 })
        compare(kit.sentTo(engine)[0], "dev-1")
        verify(shellNav().currentRouteName !== "/error")
    }

    function test_resetLinkResetsWithoutOpeningThePicker() {
        const r = start(1280)
        shellNav().parent.selectTab(4)
        const screen = current(shellNav())
        compare(screen.objectName, "settingsScreen")
        screen.controller.chooseReceiveDirectory(kit.newDataDir())
        verify(screen.controller.customReceiveDirectory)
        const card = findChild(screen, "receiveFolderCard")
        const reset = findChild(card, "navCardTrailing")
        press(reset)
        verify(!screen.controller.customReceiveDirectory)
        tryVerify(function() { return !reset.visible })
    }

    // The folder dialog is Qt Quick's own where the desktop offers none (the
    // offscreen platform here, Debian's desktops without a platform theme):
    // it opens on the packages installed, inside the window.
    function test_receiveFolderCardOpensTheFolderDialog() {
        const r = start(1280)
        shellNav().parent.selectTab(4)
        const screen = current(shellNav())
        const dialog = findChild(screen, "receiveFolderDialog")
        verify(dialog)
        // The card may lie below the fold of the form: run its own action.
        findChild(screen, "receiveFolderCard").action()
        tryCompare(dialog, "visible", true)
        compare(dialog.title, "Save received files to")
        dialog.reject()
        tryCompare(dialog, "visible", false)
        verify(!screen.controller.customReceiveDirectory)
    }

    function test_errorEntries_data() {
        return [
            { tag: "no argument", arg: undefined, code: "ENGINE_BOOT", title: "Engine failed to start" },
            { tag: "not a text", arg: 5, code: "ENGINE_BOOT", title: "Engine failed to start" },
            { tag: "idle timeout", arg: "E_IDLE_TIMEOUT", code: "E_IDLE_TIMEOUT", title: "Connection lost" },
            { tag: "other case", arg: "e_net", code: "e_net", title: "Something went wrong" },
            { tag: "engine code", arg: "E_VAULT_BADSIG", code: "E_VAULT_BADSIG", title: "Trust vault not accepted" },
        ]
    }
    function test_errorEntries(data) {
        const r = start(500)
        r.navigator.push("/error", data.arg)
        const err = current(r.navigator)
        compare(findChild(err, "errorCode").text, data.code)
        compare(findChild(err, "errorTitle").text, data.title)
        press(findChild(err, "errorHome"))
        compare(r.navigator.depth, 1)
        compare(r.navigator.currentRouteName, "/")
    }

    function test_legalDocuments_data() {
        return [{ tag: "license", route: "/license", title: "Open-source license", row: "aboutLicense" },
                { tag: "privacy", route: "/privacy", title: "Privacy policy", row: "aboutPrivacy" },
                { tag: "terms", route: "/terms", title: "Terms of service", row: "aboutTerms" }]
    }
    function test_legalDocuments(data) {
        const r = start(1280)
        shellNav().parent.selectTab(5)
        const about = current(shellNav())
        compare(about.objectName, "aboutScreen")
        press(findChild(about, data.row))
        compare(shellNav().currentRouteName, data.route)
        const doc = current(shellNav())
        compare(findChild(doc, "legalBar").title, data.title)
        verify(findChild(doc, "legalBody").text.length > 100)
    }

    // Untinted artwork is drawn as it is, not wiped out by a transparent tint.
    function test_brandMarkIsDrawn_data() { return [{ tag: "wide", w: 1280, mark: "aboutBrandSide" }, { tag: "narrow", w: 500, mark: "aboutBrandCentred" }] }
    function test_brandMarkIsDrawn(data) {
        const r = start(data.w)
        if (data.w >= 600) shellNav().parent.selectTab(5)
        else r.navigator.push("/about", undefined)
        const about = data.w >= 600 ? current(shellNav()) : current(r.navigator)
        const mark = findChild(about, data.mark)
        verify(mark && mark.visible)
        waitForRendering(mark)
        const img = grabImage(mark)
        const c = img.pixel(mark.width / 2, mark.height / 2)
        verify(c.a > 0.5, "the brand mark is drawn")
    }

    function test_historyBatchRefusesOtherArguments() {
        const r = start(500)
        let threw = false
        try { r.navigator.push("/history-batch", { names: ["a"] }) } catch (e) { threw = true }
        verify(threw)
    }

    function test_permissionCentre_data() {
        return [{ tag: "this platform", keys: [], rows: 0, hint: "No system permissions are needed" },
                { tag: "with keys", keys: ["camera", "lan"], rows: 2, hint: "All permissions stay on this device" }]
    }
    function test_permissionCentre(data) {
        kit.setPermissionKeys(data.keys)
        const r = start(500)
        r.navigator.push("/permission-center", undefined)
        const pc = current(r.navigator)
        kit.setPermissionKeys([])
        compare(pc.controller.rows.length, data.rows)
        verify(findChild(pc, "permissionHint").text.indexOf(data.hint) === 0)
        if (data.rows > 0) {
            compare(pc.controller.rows[0].key, "lan")      // required before optional
            verify(pc.controller.rows[0].granted)
            pc.onRow("lan")                               // granted: straight to the settings, no sheet
            compare(pc.controller.selectedKey, "lan")
        }
    }
    // The export asks for its pass phrase twice and waits for both to match;
    // the import's pass phrase (an existing one) is asked once.
    function test_vaultExportRepeatsThePassphrase_data() {
        return [{ tag: "wide", w: 1280 }, { tag: "narrow", w: 560 }]
    }
    function test_vaultExportRepeatsThePassphrase(data) {
        const r = start(data.w)
        // The desktop shell opens the tab; the phone shell holds every tab.
        if (data.w >= 600) shellNav().push("/settings", undefined)
        const screen = data.w >= 600 ? current(shellNav()) : vfind(r, "settingsScreen")
        verify(screen && screen.objectName === "settingsScreen")
        screen.exportVault()
        const layer = r.overlayLayer
        const field = vfind(layer, "vaultField"), again = vfind(layer, "vaultRepeatField")
        const confirm = vfind(layer, "vaultConfirm"), mismatch = vfind(layer, "vaultMismatch")
        verify(field && again && confirm && mismatch)
        verify(again.visible)
        verify(!confirm.enabledAction)                 // nothing typed twice yet
        field.text = "secret-one"
        again.text = "secret-on"
        verify(!confirm.enabledAction)
        verify(mismatch.visible)
        again.text = "secret-one"
        verify(confirm.enabledAction)
        verify(!mismatch.visible)
        mouseClick(confirm)
        tryVerify(() => vfind(layer, "vaultField") === null)

        screen.importVault()
        vfind(layer, "vaultField").text = "CRVNV1:abc"
        mouseClick(vfind(layer, "vaultConfirm"))
        tryVerify(() => vfind(layer, "vaultField") !== null && vfind(layer, "vaultField").obscureText)
        verify(!vfind(layer, "vaultRepeatField").visible)
        vfind(layer, "vaultField").text = "secret-one"
        verify(vfind(layer, "vaultConfirm").enabledAction)
    }
    // Both pass phrase fields of the export take the focus, by Tab and by a
    // click, and what is typed lands in them; Enter in the second exports.
    function focusedIn(field) { return field.input.activeFocus }
    function typeText(text) { for (const ch of text) keyClick(ch) }
    function test_vaultExportByKeyboardAndMouse_data() {
        return [{ tag: "wide", w: 1280 }, { tag: "narrow", w: 560 }]
    }
    function test_vaultExportByKeyboardAndMouse(data) {
        const r = start(data.w)
        if (data.w >= 600) shellNav().push("/settings", undefined)
        const screen = data.w >= 600 ? current(shellNav()) : vfind(r, "settingsScreen")
        const layer = r.overlayLayer
        // By the keyboard alone.
        screen.exportVault()
        let field = vfind(layer, "vaultField"), again = vfind(layer, "vaultRepeatField")
        tryVerify(function() { return focusedIn(field) }, 1000, "the first field has no focus")
        typeText("secret1")
        keyClick(Qt.Key_Tab)
        verify(focusedIn(again), "Tab skipped the repeat field")
        typeText("secret1")
        compare(again.text, "secret1")
        keyClick(Qt.Key_Return)
        tryVerify(function() { return vfind(layer, "vaultField") === null }, 1000, "Enter did not export")
        // A click moves into either field; a typed space stays in the field.
        screen.exportVault()
        field = vfind(layer, "vaultField"); again = vfind(layer, "vaultRepeatField")
        tryVerify(function() { return focusedIn(field) })
        waitForRendering(again)
        mouseClick(again)
        verify(focusedIn(again), "a click left the focus elsewhere")
        typeText("a b")
        compare(again.text, "a b")
        verify(vfind(layer, "vaultField") !== null, "a typed space closed the prompt")
        mouseClick(field)
        verify(focusedIn(field))
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return vfind(layer, "vaultField") === null })
    }

    // A forget the engine could not write to its trust file says so and
    // leaves the device listed, in both languages and themes; the pictures
    // are saved for review when CRVN_SHOTS is set.
    function test_unsavedForgetKeepsTheDevice_data() {
        const rows = []
        for (const lang of ["en", "zh"])
            for (const theme of ["light", "dark"])
                rows.push({ tag: lang + "-" + theme, lang: lang, theme: theme })
        return rows
    }
    function test_unsavedForgetKeepsTheDevice(data) {
        const engine = kit.testEngine(false)
        kit.setEngineTrusted(engine, [{ id: "dev-1", name: "Laptop" }])
        kit.setEngineForgetError(engine, "E_TRUST_STORE")
        const settings = kit.openSettings(kit.newDataDir())
        settings.setLocaleTag(data.lang)
        settings.setThemeModeName(data.theme)
        const r = start(1280, { engineApi: engine, appSettings: settings })
        shellNav().parent.selectTab(4)
        const screen = vfind(r, "settingsScreen")
        verify(screen)
        tryVerify(function() { return screen.controller.trustedDevices.length === 1 })
        screen.controller.forget("dev-1", "Laptop")
        const want = data.lang === "zh" ? "无法遗忘 Laptop：更改未能保存到磁盘"
                                        : "Couldn't forget Laptop: the change could not be saved to disk"
        let toast = null
        const find = function() {
            const kids = r.overlayLayer.children
            for (let i = kids.length - 1; i >= 0; --i)
                if (kids[i].message === want && kids[i].lifetime !== undefined && !kids[i].removed) return kids[i]
            return null
        }
        tryVerify(function() { toast = find(); return toast !== null }, 2000, "no toast saying: " + want)
        toast.autoTimer.stop()
        tryCompare(toast, "fade", 1)
        let label = null
        const findLabel = function(it) { if (!label && it.text === want && it.truncated !== undefined) label = it; for (let k = 0; k < it.children.length; ++k) findLabel(it.children[k]) }
        findLabel(toast)
        verify(label)
        verify(!label.truncated, "the toast cuts its message: " + want)
        // The engine still trusts the device, and the list shows it.
        compare(screen.controller.trustedDevices.length, 1)
        compare(screen.controller.trustedDevices[0].name, "Laptop")
        if (kit.shotsWanted()) {
            waitForRendering(r)
            grabImage(r).save(kit.shotPath("settings-forget-unsaved-" + data.tag))
        }
    }

    // A toast raised on one tab is gone once another tab shows, in both shells.
    function test_toastLeavesWithItsTab_data() {
        return [{ tag: "desktop", w: 1280 }, { tag: "phone", w: 560 }]
    }
    function test_toastLeavesWithItsTab(data) {
        const r = start(data.w)
        const toast = QelModals.toast("Selected desk-b — choose files to send below", { overlay: r.overlayLayer })
        verify(toast && toast.visible)
        if (data.w >= 600) shellNav().parent.selectTab(4)
        else current(r.navigator).selectPhoneTab(4)
        tryVerify(function() { return toast === null || toast.dismissing || toast.removed }, 1000)
    }
    // The phone layout offers language and theme too, and its "Trusted"
    // card sits below its heading instead of over it.
    function test_narrowSettingsLayout() {
        const r = start(560)
        r.navigator.pushRemovingAll("/", { tab: 4 })
        const screen = vfind(r, "settingsScreen")
        verify(screen)
        waitForRendering(screen)
        for (const name of ["languageCard", "themeCard", "trustedNavCard"]) {
            const card = vfind(screen, name)
            verify(card && card.visible, name + " hidden")
        }
        const card = vfind(screen, "trustedNavCard")
        let heading = null
        const find = function(it) { if (!heading && it.visible && it.text === "Trusted devices") heading = it; for (let k = 0; k < it.children.length; ++k) find(it.children[k]) }
        find(screen)
        verify(heading)
        verify(card.height >= 56)
        const headingBottom = heading.mapToItem(screen, 0, heading.height).y
        verify(card.mapToItem(screen, 0, 0).y >= headingBottom, "the card overlaps its heading")
        const theme = vfind(screen, "themeCard")
        const before = theme.trailingText
        theme.action()
        verify(theme.trailingText !== before)
    }
}
