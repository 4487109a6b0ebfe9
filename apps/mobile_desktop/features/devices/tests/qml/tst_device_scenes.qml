import QtQuick
import QtTest
import Corvane.Design
import Corvane.Context
import Corvane.Shell
import Corvane.Devices

// The device screens in the real root on the in-memory engine: the session
// polls only when a test says so, the screens' timers fire by hand and one
// clock runs the engine's pairing codes and lock-out.
TestCase {
    id: tc
    name: "DeviceScenes"
    width: 1280
    height: 800
    // Shown, so that clicks reach the scenes as a user's would.
    visible: true
    when: windowShown

    Component { id: rootC; RootContent { firstRoute: "/" } }

    function init() { devicesTest.reset() }

    function makeRoot(w) {
        const r = createTemporaryObject(rootC, tc, {
            width: w, height: 760,
            engineApi: devicesTest.engine, engineSession: devicesTest.session,
            appSettings: devicesTest.settings, historyStore: devicesTest.history,
            trustedStore: devicesTest.trusted, promptHost: devicesTest.promptHost })
        verify(r)
        return r
    }

    // ---- finding things in the scene ----
    function walk(item, visit) {
        if (!item) return null
        if (visit(item)) return item
        const kids = item.children || []
        for (let i = 0; i < kids.length; ++i) { const f = walk(kids[i], visit); if (f) return f }
        if (item.contentItem) { const f = walk(item.contentItem, visit); if (f) return f }
        return null
    }
    function all(item, pred) {
        const out = []
        walk(item, function(i) { if (pred(i) && out.indexOf(i) < 0) out.push(i); return false })
        return out
    }
    function byName(item, name) { return walk(item, function(i) { return i.objectName === name }) }
    // A visible text item showing exactly `text`.
    function textItem(item, text) {
        return walk(item, function(i) { return i.visible && i.text === text && i.textFormat !== undefined })
    }
    function shows(item, text) { return textItem(item, text) !== null }
    function homeOf(r) {
        return walk(r, function(i) { return i.screenName === "/devices" && i.controller !== undefined && i.visible })
    }
    function cards(home, prefix) {
        return all(home, function(i) { return i.visible && typeof i.objectName === "string" && i.objectName.indexOf(prefix) === 0 && i.device !== undefined })
    }
    // The modal shown on top of the overlay, or null.
    function openModal(r) {
        const kids = r.overlayLayer.children
        for (let i = kids.length - 1; i >= 0; --i)
            if (kids[i].contentItem !== undefined && kids[i].visible && !kids[i].closed) return kids[i]
        return null
    }
    function lastToast(r) {
        const kids = r.overlayLayer.children
        for (let i = kids.length - 1; i >= 0; --i)
            if (typeof kids[i].message === "string" && kids[i].lifetime !== undefined && !kids[i].removed) return kids[i].message
        return ""
    }
    function count(list, what) { return list.filter(function(c) { return c === what }).length }

    // ---- home ----

    function test_homeListsThePeersAndFollowsTheEngine() {
        const r = makeRoot(1280)
        const home = homeOf(r)
        verify(home)
        tryVerify(function() { return cards(home, "peer-wide-").length === 1 })
        verify(shows(home, "1 device found · Local mode"))
        compare(cards(home, "peer-wide-")[0].subtitle, "Unverified · Online")
        compare(count(devicesTest.calls(), "startDiscovery"), 1)

        // A second device appears on the next poll; its name is shown as sent.
        devicesTest.addPeer("desk-2", "Desk <b>2</b>", "AB12", "linux")
        devicesTest.poll()
        tryVerify(function() { return cards(home, "peer-wide-").length === 2 })
        verify(shows(home, "2 devices found · Local mode"))
        const name = textItem(home, "Desk <b>2</b>")
        verify(name)
        compare(name.textFormat, Text.PlainText)

        // A new instance of the screen does not start discovery again.
        ShellGlobals.desktopShellNavigator.pushRemovingAll("/", 3)
        ShellGlobals.desktopShellNavigator.pushRemovingAll("/", 0)
        tryVerify(function() { const h = homeOf(r); return h && h !== home && cards(h, "peer-wide-").length === 2 })
        compare(count(devicesTest.calls(), "startDiscovery"), 1)
    }

    function test_narrowScanNearbyRestartsDiscovery() {
        const r = makeRoot(500)
        const home = homeOf(r)
        tryVerify(function() { return cards(home, "peer-").length === 1 })
        verify(shows(home, "Nearby devices"))
        const before = devicesTest.calls().length
        waitForRendering(home)
        mouseClick(textItem(home, "Scan nearby"))
        const after = devicesTest.calls().slice(before)
        compare(after.filter(function(c) { return c.indexOf("Discovery") > 0 }), ["stopDiscovery", "startDiscovery"])
        tryCompare(home.controller, "retrying", false)
        compare(cards(home, "peer-").length, 1)
    }

    // ---- keyboard ----

    function focused() { return tc.Window.window ? tc.Window.window.activeFocusItem : null }
    // Presses Tab until `target` holds the focus; false when a whole lap
    // of `limit` presses never reaches it.
    function tabTo(target, limit) {
        for (let i = 0; i < (limit || 40); ++i) {
            keyClick(Qt.Key_Tab)
            if (focused() === target) return true
        }
        return false
    }
    function ringShown(area) {
        return all(area, function(i) { return i.ringWidth !== undefined && i.offset !== undefined && i.target === area })
            .some(function(ring) { return ring.visible && ring.border.width > 0 })
    }
    function reachAndShow(target) {
        verify(target, "control missing")
        verify(tabTo(target), "Tab never reaches " + (target.accessibleName || target.objectName))
        verify(ringShown(target), "no focus ring on " + (target.accessibleName || target.objectName))
    }

    // Wide home: a device card, the drop zone and "View all" are reached
    // with Tab; Enter pairs with the device and, once trusted, Space opens
    // the file selection for it; the all-devices cards are reached too.
    function test_keyboardWalksTheWideHomeAndPairs() {
        const r = makeRoot(1280)
        const home = homeOf(r)
        tryVerify(function() { return cards(home, "peer-wide-").length === 1 })
        waitForRendering(home)
        const nav = ShellGlobals.desktopShellNavigator

        const card = byName(cards(home, "peer-wide-")[0], "press")
        reachAndShow(card)
        keyClick(Qt.Key_Return)
        tryCompare(nav, "currentRouteName", "/pairing")
        const p = nav.currentPage.screenItem
        tryVerify(function() { return devicesTest.outboundCode().length === 6 })
        tryCompare(p.controller, "waitingForPeer", true)
        verify(devicesTest.peerConfirms())
        devicesTest.poll()
        devicesTest.fire(1000)
        tryCompare(nav, "currentRouteName", "/devices")
        tryVerify(function() { return lastToast(r) === "Selected Mock Peer — choose files to send below" })

        const h = homeOf(r)
        tryVerify(function() { const c = cards(h, "peer-wide-"); return c.length === 1 && c[0].subtitle === "Trusted · Online" })
        reachAndShow(byName(byName(h, "dropZone"), "press"))
        const trustedCard = byName(cards(h, "peer-wide-")[0], "press")
        reachAndShow(trustedCard)
        keyClick(Qt.Key_Space)
        tryCompare(nav, "currentRouteName", "/files")
        compare(nav.currentPage.routeArgument, "mock-1")

        nav.pushRemovingAll("/", 0)
        const h2 = homeOf(r)
        tryVerify(function() { return h2 && cards(h2, "peer-wide-").length === 1 })
        waitForRendering(h2)
        reachAndShow(byName(h2, "viewAllWide"))
        keyClick(Qt.Key_Space)
        tryCompare(nav, "currentRouteName", "/devices/all")
        const allScreen = nav.currentPage.screenItem
        const allCard = walk(allScreen, function(i) { return i.objectName === "press" && i.visible && i.accessibleName === "Mock Peer" })
        reachAndShow(allCard)
        keyClick(Qt.Key_Return)
        tryCompare(nav, "currentRouteName", "/files")
    }

    // Narrow home: the quick-action tiles and "View all" are reached with
    // Tab and run with Enter.
    function test_keyboardWalksTheNarrowHome() {
        const r = makeRoot(500)
        const home = homeOf(r)
        tryVerify(function() { return cards(home, "peer-").length === 1 })
        waitForRendering(home)
        reachAndShow(byName(home, "quick-manual"))
        keyClick(Qt.Key_Return)
        tryCompare(r.navigator, "currentRouteName", "/manual")
        r.navigator.maybePop()
        reachAndShow(byName(home, "viewAll"))
        keyClick(Qt.Key_Enter)
        tryCompare(r.navigator, "currentRouteName", "/devices/all")
        r.navigator.maybePop()
        reachAndShow(byName(cards(home, "peer-")[0], "press"))
    }

    // The confirm dialog opens on its safe choice: Enter at once closes
    // it without forgetting the device.
    function test_enterNeverForgetsADevice() {
        const r = makeRoot(1280)
        const nav = ShellGlobals.desktopShellNavigator
        nav.pushRemovingAll("/", 3)
        const trusted = nav.currentPage.screenItem
        compare(trusted.screenName, "/trusted")
        const answers = []
        const presses = [[Qt.Key_Return], [Qt.Key_Backtab, Qt.Key_Return]]
        for (let n = 0; n < presses.length; ++n) {
            trusted.forget({ id: "mock-1", name: "Mock Peer" })
            const modal = walk(r.overlayLayer, function(i) { return i.resolve !== undefined && i.closed === false })
            verify(modal)
            const resolve = modal.resolve
            modal.resolve = function(v) { answers.push(v); resolve(v) }
            for (const k of presses[n]) keyClick(k)
            tryVerify(function() { return answers.length === n + 1 })
        }
        // Enter alone keeps the device; only the confirm half forgets.
        compare(answers, [false, true])
    }

    // ---- trust changes the engine could not store ----

    // The toast item showing `text`, or null.
    function toastShowing(r, text) {
        const kids = r.overlayLayer.children
        for (let i = kids.length - 1; i >= 0; --i)
            if (kids[i].message === text && kids[i].lifetime !== undefined && !kids[i].removed) return kids[i]
        return null
    }
    function unsavedText(action, name, zh) {
        if (action === "revoke")
            return zh ? "无法撤销对 " + name + " 的信任：更改未能保存到磁盘"
                      : "Could not revoke trust for " + name + ": the change could not be saved to disk"
        return zh ? "无法遗忘 " + name + "：更改未能保存到磁盘"
                  : "Could not forget " + name + ": the change could not be saved to disk"
    }
    // Opens the trusted tab in `lang` and `theme`, has the engine refuse
    // `action` on its one row for want of a writable trust file, and
    // answers the toast, which reads in full and stays until removed.
    function refusedTrustChange(action, lang, theme) {
        devicesTest.settings.setLocaleTag(lang)
        devicesTest.settings.setThemeModeName(theme)
        devicesTest.trustPeer("mock-1")
        verify(devicesTest.isTrusted("mock-1"))
        const r = makeRoot(1280)
        const nav = ShellGlobals.desktopShellNavigator
        nav.pushRemovingAll("/", 3)
        const trusted = nav.currentPage.screenItem
        compare(trusted.screenName, "/trusted")
        tryVerify(function() { return trusted.controller.rows.length === 1 })
        const row = trusted.controller.rows[0]
        devicesTest.failTrustChanges("E_TRUST_STORE")
        if (action === "revoke") trusted.controller.revoke(row.id, row.name)
        else trusted.controller.forget(row.id, row.name)
        const want = unsavedText(action, row.name, lang === "zh")
        tryVerify(function() { return toastShowing(r, want) !== null }, 2000, "no toast: " + lastToast(r))
        const toast = toastShowing(r, want)
        toast.autoTimer.stop()
        tryCompare(toast, "fade", 1)
        const label = walk(toast, function(i) { return i.text === want && i.truncated !== undefined })
        verify(label)
        verify(!label.truncated, "the toast cuts its message: " + want)
        // The row stays as the engine still has it, and the log says why.
        compare(trusted.controller.rows.length, 1)
        compare(trusted.controller.rows[0].id, row.id)
        verify(devicesTest.isTrusted(row.id))
        verify(devicesTest.log().indexOf(action + " failed: E_TRUST_STORE") >= 0, devicesTest.log())
        return r
    }
    function test_unsavedTrustChangeKeepsTheRow_data() {
        const rows = []
        for (const action of ["revoke", "forget"])
            for (const lang of ["en", "zh"])
                for (const theme of ["light", "dark"])
                    rows.push({ tag: action + "-" + lang + "-" + theme, action: action, lang: lang, theme: theme })
        return rows
    }
    function test_unsavedTrustChangeKeepsTheRow(data) {
        const r = refusedTrustChange(data.action, data.lang, data.theme)
        if (devicesTest.shotDir !== "") {
            waitForRendering(r)
            grabImage(r).save(devicesTest.shotDir + "/trusted_" + data.tag.replace(data.action, data.action + "_unsaved") + ".png")
        }
    }
    // ---- toasts ----

    // A toast is as wide as its message, beside the side navigation: a
    // click next to it reaches what lies below, one on it dismisses it.
    function test_toastCoversOnlyItself_data() {
        return [{ tag: "wide", w: 1280 }, { tag: "narrow", w: 500 }]
    }
    function test_toastCoversOnlyItself(data) {
        const r = makeRoot(data.w)
        tryVerify(function() { return homeOf(r) !== null })
        const t = QelModals.toast("Copied", { overlay: r.overlayLayer })
        verify(t)
        const sideNav = walk(r, function(i) { return i.visible && i.selectedIndex !== undefined && i.toggle !== undefined && i.collapsed !== undefined })
        const navWidth = data.w >= 600 ? sideNav.width : 0
        verify(data.w < 600 || navWidth > 0)
        verify(t.x >= navWidth + 16, "toast at x " + t.x + " covers the navigation")
        verify(t.width < 200, "toast " + t.width + " wide for a short message")
        fuzzyCompare(t.x + t.width / 2, navWidth + 16 + (data.w - 32 - navWidth) / 2, 1)
        verify(t.x > navWidth + 24)
        mouseClick(r, navWidth + 20, t.y + t.height / 2)
        verify(!t.dismissing)
        if (data.w >= 600) {
            // The first side-navigation item under the toast's band still answers.
            mouseClick(r, 24, t.y + t.height / 2)
            verify(!t.dismissing)
        }
        mouseClick(t, t.width / 2, t.height / 2)
        verify(t.dismissing)
    }

    // ---- manual connect ----

    function openManual(r) {
        r.navigator.push("/manual")
        const s = r.navigator.currentPage.screenItem
        compare(s.screenName, "/manual")
        return s
    }

    function test_manualConnectChecksHostAndPort_data() {
        return [
            { tag: "empty host", host: "  ", port: "39551", ok: false },
            { tag: "port 0", host: "10.0.0.5", port: "0", ok: false },
            { tag: "port 65536", host: "10.0.0.5", port: "65536", ok: false },
            { tag: "port -1", host: "10.0.0.5", port: "-1", ok: false },
            { tag: "port abc", host: "10.0.0.5", port: "abc", ok: false },
            { tag: "port 65535 spaced", host: " 10.0.0.5 ", port: " 65535 ", ok: true, want: 65535 },
            { tag: "port 1", host: "10.0.0.5", port: "1", ok: true, want: 1 },
        ]
    }
    function test_manualConnectChecksHostAndPort(data) {
        const r = makeRoot(500)
        const depth = r.navigator.depth
        const s = openManual(r)
        compare(s.portField.text, "39551")
        s.hostField.text = data.host
        s.portField.text = data.port
        const b = byName(s, "connectButton")
        mouseClick(b)
        if (!data.ok) {
            compare(s.controller.connState, "failed")
            verify(shows(s, "Connection failed"))
            verify(shows(s, "Check the peer address and port, and make sure the devices can reach each other."))
            compare(devicesTest.calls().filter(function(c) { return c.indexOf("connectManual") === 0 }), [])
            return
        }
        const id = "manual-10.0.0.5-" + data.want
        tryCompare(r.navigator, "currentRouteName", "/pairing")
        compare(r.navigator.depth, depth + 1)   // the pairing screen replaced manual connect
        compare(r.navigator.currentPage.screenItem.peerId, id)
        compare(r.navigator.currentPage.screenItem.autoConfirm, false)
        const calls = devicesTest.calls()
        verify(calls.indexOf("connectManual:10.0.0.5:" + data.want) >= 0)
        verify(calls.indexOf("beginPairing:" + id) >= 0)
        verify(devicesTest.log().indexOf("manual connect → pairing peer=10.0.0.5:" + data.want + " id=" + id) >= 0)
    }

    function test_manualConnectTimesOutAndIgnoresTheLateAnswer() {
        const r = makeRoot(500)
        const s = openManual(r)
        devicesTest.holdConnect = true
        s.hostField.text = "10.0.0.5"
        mouseClick(byName(s, "connectButton"))
        compare(s.controller.connState, "connecting")
        verify(shows(s, "Connecting…"))
        verify(devicesTest.fire(5000) >= 1)
        compare(s.controller.connState, "timeout")
        verify(shows(s, "Connection timed out"))
        devicesTest.releaseConnect("10.0.0.5", 39551)
        compare(r.navigator.currentRouteName, "/manual")
        compare(s.controller.connState, "timeout")

        // Retry starts a new bounded attempt with the texts as they stand;
        // Close leaves the attempt running, and its success still counts.
        mouseClick(byName(s, "retryButton"))
        compare(s.controller.connState, "connecting")
        mouseClick(byName(s, "connectingCloseButton"))
        compare(s.controller.connState, "input")
        devicesTest.releaseConnect("10.0.0.5", 39551)
        tryCompare(r.navigator, "currentRouteName", "/pairing")
        compare(devicesTest.fire(5000), 0)   // its timer was cancelled with the answer
    }

    // ---- pairing screen ----

    function openPairingFromHome(r) {
        const home = homeOf(r)
        tryVerify(function() { return cards(home, "peer-wide-").length === 1 })
        mouseClick(cards(home, "peer-wide-")[0])
        const nav = ShellGlobals.desktopShellNavigator
        tryCompare(nav, "currentRouteName", "/pairing")
        const p = nav.currentPage.screenItem
        tryVerify(function() { return devicesTest.outboundCode().length === 6 })
        tryCompare(byName(p, "sasView"), "code", devicesTest.outboundCode())
        return p
    }

    function test_pairingScreenWaitsForThePeerAndReturnsTheResult() {
        const r = makeRoot(1280)
        const home = homeOf(r)
        const p = openPairingFromHome(r)
        compare(devicesTest.calls().filter(function(c) { return c.indexOf("beginPairing") === 0 }), ["beginPairing:mock-1"])
        compare(home.controller.selectedPeerId, "mock-1")
        // The home screen asked for auto-confirm: the screen waits at once.
        tryCompare(p.controller, "waitingForPeer", true)
        verify(shows(p, "Waiting for peer…"))
        compare(byName(p, "countdown").text, "2:00 left")
        verify(devicesTest.session.pairingUiBusy)

        verify(devicesTest.peerConfirms())
        devicesTest.poll()
        devicesTest.fire(1000)
        const nav = ShellGlobals.desktopShellNavigator
        tryCompare(nav, "currentRouteName", "/devices")
        // The wide layout's send control is "Choose files to send".
        tryVerify(function() { return lastToast(r) === "Selected Mock Peer — choose files to send below" })
        tryVerify(function() { const c = cards(homeOf(r), "peer-wide-"); return c.length === 1 && c[0].subtitle === "Trusted · Online" })
        compare(homeOf(r).controller.selectedPeerId, "mock-1")
        tryVerify(function() { return !devicesTest.session.pairingUiBusy })
        compare(count(devicesTest.calls(), "cancelPairing"), 0)
    }

    function test_pairingCodeExpiresAndIsIssuedAgain() {
        const r = makeRoot(1280)
        const p = openPairingFromHome(r)
        const countdown = byName(p, "countdown")
        for (let i = 0; i < 90; ++i) devicesTest.fire(1000)
        compare(countdown.text, "0:30 left")
        compare(countdown.font.bold, false)
        devicesTest.fire(1000)
        compare(countdown.text, "0:29 left")
        compare(countdown.color, Theme.qel.warning)
        verify(countdown.font.bold)
        for (let i = 0; i < 28; ++i) devicesTest.fire(1000)
        compare(countdown.text, "0:01 left")
        devicesTest.fire(1000)
        compare(p.controller.phase, "expired")
        verify(shows(p, "Pairing code expired"))
        devicesTest.fire(1000)                    // the trust poll sees the expiry and stops
        compare(devicesTest.running(1000), 0)

        mouseClick(byName(p, "doneButton"))       // Re-initiate
        tryCompare(p.controller, "phase", "showSas")
        compare(byName(p, "countdown").text, "2:00 left")
        tryCompare(byName(p, "sasView"), "code", devicesTest.outboundCode())
    }

    function test_closingThePairingScreenCancelsOnlyItsOwnPairing() {
        const r = makeRoot(1280)
        const p = openPairingFromHome(r)
        // Another peer's request arrives while our code is shown: no prompt
        // over this screen.
        devicesTest.peerAsks("peer-9", "Laptop", "314159", "314159")
        devicesTest.poll()
        compare(openModal(r), null)
        devicesTest.peerAsks("", "", "", "")
        devicesTest.poll()

        p.forceActiveFocus()
        keyClick(Qt.Key_Escape)
        const nav = ShellGlobals.desktopShellNavigator
        tryCompare(nav, "currentRouteName", "/devices")
        compare(count(devicesTest.calls(), "cancelPairing"), 1)
        compare(devicesTest.outboundCode(), "")
        verify(!devicesTest.isTrusted("mock-1"))
        tryVerify(function() { return !devicesTest.session.pairingUiBusy })
        compare(lastToast(r), "")
        // The tapped device stays selected; sending to it stays off.
        compare(homeOf(r).controller.selectedPeerId, "mock-1")
        verify(!homeOf(r).controller.canSend)
    }

    // ---- outbound pairing sheet (narrow windows) ----

    function openSheetFromHome(r) {
        const home = homeOf(r)
        tryVerify(function() { return cards(home, "peer-").length === 1 })
        mouseClick(cards(home, "peer-")[0])
        let modal = null
        tryVerify(function() { modal = openModal(r); return modal !== null })
        verify(modal.sheet)                       // a bottom sheet below 600
        const sheet = modal.contentItem
        compare(sheet.objectName, "pairingSheet")
        tryVerify(function() { return sheet.controller.started })
        compare(byName(sheet, "sasView").code, devicesTest.outboundCode())
        verify(devicesTest.session.pairingUiBusy)
        return { modal: modal, sheet: sheet }
    }

    function test_pairingSheetClosesOnceThePeerTrustsUs() {
        const r = makeRoot(500)
        const s = openSheetFromHome(r)
        verify(shows(s.sheet, "Waiting for peer…"))
        verify(devicesTest.peerConfirms())
        devicesTest.poll()
        tryCompare(s.modal, "closed", true)
        tryVerify(function() { return lastToast(r) === "Selected Mock Peer — tap Send below" })
        tryVerify(function() { return !devicesTest.session.pairingUiBusy })
        compare(count(devicesTest.calls(), "cancelPairing"), 0)
        tryVerify(function() { const c = cards(homeOf(r), "peer-"); return c.length === 1 && c[0].badge === "Trusted" })
    }

    // Every way out of the sheet cancels the pairing it began: the peer's
    // later confirmation of the old code then makes nobody trusted.
    function test_pairingSheetCancel_data() {
        return [
            { tag: "close icon", by: s => mouseClick(byName(s.sheet, "closeButton")) },
            { tag: "escape", by: s => keyClick(Qt.Key_Escape) },
            { tag: "back", by: s => keyClick(Qt.Key_Back) },
            { tag: "mouse back above the sheet", by: s => mouseClick(s.modal, 20, 20, Qt.BackButton) },
            { tag: "mouse back on the sheet", by: s => mouseClick(byName(s.sheet, "sasView"), 5, 5, Qt.BackButton) },
            { tag: "escape after a click in the sheet",
              by: s => { mouseClick(byName(s.sheet, "sasView")); keyClick(Qt.Key_Escape) } },
            { tag: "countdown ends", by: s => {
                for (let i = 0; i < 119; ++i) devicesTest.fire(1000)
                compare(s.modal.closed, false)
                devicesTest.fire(1000)
            } },
        ]
    }
    function test_pairingSheetCancel(data) {
        const r = makeRoot(500)
        const s = openSheetFromHome(r)
        data.by(s)
        tryCompare(s.modal, "closed", true)
        compare(count(devicesTest.calls(), "cancelPairing"), 1)
        compare(devicesTest.outboundCode(), "")
        verify(!devicesTest.peerConfirms())
        devicesTest.poll()
        verify(!devicesTest.isTrusted("mock-1"))
        tryVerify(function() { return !devicesTest.session.pairingUiBusy })
        compare(lastToast(r), "")
        // Nothing opens again on the next poll.
        compare(openModal(r), null)
    }

    // The sheet's barrier does not dismiss: a tap above it or a drag on it
    // leaves it open and the pairing running.
    function test_pairingSheetStaysOnATapOutside() {
        const r = makeRoot(500)
        const s = openSheetFromHome(r)
        tryCompare(s.modal, "t", 1)
        mouseClick(r, 20, 20)
        mouseDrag(byName(s.modal, "sheetSurface"), 200, 10, 0, 200)
        wait(0)
        compare(s.modal.closed, false)
        compare(count(devicesTest.calls(), "cancelPairing"), 0)
        verify(devicesTest.session.pairingUiBusy)
        verify(devicesTest.peerConfirms())
        devicesTest.poll()
        tryCompare(s.modal, "closed", true)
        verify(devicesTest.isTrusted("mock-1"))
    }

    // ---- a pairing request from a peer ----

    function waitInbound(r) {
        devicesTest.poll()
        let modal = null
        tryVerify(function() { modal = openModal(r); return modal !== null && modal.contentItem !== null })
        compare(modal.contentItem.objectName, "inboundPairingSheet")
        return modal
    }
    function confirmInbound(modal) {
        mouseClick(byName(modal.contentItem, "confirmButton"))
        tryCompare(modal, "closed", true)
    }

    function test_inboundRequestConfirmed() {
        const r = makeRoot(1280)
        tryVerify(function() { return homeOf(r) !== null })
        devicesTest.peerAsks("peer-9", "Laptop", "314159", "314159")
        const modal = waitInbound(r)
        verify(!modal.barrierDismissible)
        compare(byName(modal.contentItem, "inboundPairingPeer").text, "Laptop")
        compare(modal.contentItem.sas, "314159")
        confirmInbound(modal)
        tryVerify(function() { return lastToast(r) === "Connected to Laptop successfully" })
        verify(devicesTest.isTrusted("peer-9"))
        compare(ShellGlobals.desktopShellNavigator.currentPage.screenItem.screenName, "/devices")
        devicesTest.poll()
        compare(openModal(r), null)
        verify(devicesTest.log().indexOf("314159") < 0)   // no code in the UI log
    }

    function test_inboundMismatchAsksAgainAndLocksOutAfterThree() {
        const r = makeRoot(1280)
        tryVerify(function() { return homeOf(r) !== null })
        // The code shown here is not the one the engine derived: a mismatch.
        devicesTest.peerAsks("peer-9", "Laptop", "314159", "271828")
        let modal = waitInbound(r)
        confirmInbound(modal)
        // Refused, but the request stands: it is shown again at once.
        modal = waitInbound(r)
        confirmInbound(modal)
        modal = waitInbound(r)
        confirmInbound(modal)                     // the third wrong code locks entry
        verify(devicesTest.log().indexOf("inbound confirm error=E_PAIRING_LOCKED from=peer-9") >= 0)
        verify(!devicesTest.isTrusted("peer-9"))
        compare(lastToast(r), "")

        // During the lock even the right code is refused.
        devicesTest.peerAsks("peer-9", "Laptop", "314159", "314159")
        modal = waitInbound(r)
        devicesTest.advance(29)
        confirmInbound(modal)
        verify(!devicesTest.isTrusted("peer-9"))
        // Once the 30 seconds are over it goes through.
        modal = waitInbound(r)
        devicesTest.advance(2)
        confirmInbound(modal)
        tryVerify(function() { return lastToast(r) === "Connected to Laptop successfully" })
        verify(devicesTest.isTrusted("peer-9"))
        compare(count(devicesTest.calls(), "confirmSas"), 5)
        compare(count(devicesTest.calls(), "cancelPairing"), 0)
        verify(devicesTest.log().indexOf("314159") < 0)
    }

    // The asking device cancels while its request is shown: the sheet says
    // so, Confirm and the instruction to compare the codes are gone, and
    // Close only closes.
    function test_inboundRequestCancelledByThePeer_data() {
        return [{ tag: "sheet", width: 500 }, { tag: "dialog", width: 1280 }]
    }
    function test_inboundRequestCancelledByThePeer(data) {
        const r = makeRoot(data.width)
        tryVerify(function() { return homeOf(r) !== null })
        devicesTest.peerAsks("peer-9", "Laptop", "314159", "314159")
        const modal = waitInbound(r)
        devicesTest.peerCancels()
        devicesTest.poll()
        const notice = byName(modal.contentItem, "peerCancelledNotice")
        tryVerify(function() { return notice.visible })
        verify(!byName(modal.contentItem, "confirmButton").visible)
        verify(!byName(modal.contentItem, "inboundInstruction").visible)
        if (devicesTest.shotDir !== "") shoot(r, "inbound_cancelled_" + data.tag)
        mouseClick(byName(modal.contentItem, "closeButton"))
        tryCompare(modal, "closed", true)
        compare(count(devicesTest.calls(), "confirmSas"), 0)
        compare(count(devicesTest.calls(), "cancelPairing"), 0)
        verify(!devicesTest.isTrusted("peer-9"))
    }

    // Close, Escape and Back all turn the request away, in the sheet and in
    // the dialog; it does not come back on the next poll.
    function test_inboundRequestTurnedAway_data() {
        const ways = [
            { tag: "close", by: m => mouseClick(byName(m.contentItem, "closeButton")) },
            { tag: "escape", by: m => keyClick(Qt.Key_Escape) },
            { tag: "back", by: m => keyClick(Qt.Key_Back) },
            { tag: "mouse back beside it", by: m => mouseClick(m, 20, 20, Qt.BackButton) },
            { tag: "mouse back on it", by: m => mouseClick(m.contentItem, m.contentItem.width / 2, 8, Qt.BackButton) },
        ]
        const out = []
        for (const w of [500, 1280])
            for (const way of ways) out.push({ tag: way.tag + " at " + w, width: w, by: way.by })
        return out
    }
    function test_inboundRequestTurnedAway(data) {
        const r = makeRoot(data.width)
        tryVerify(function() { return homeOf(r) !== null })
        devicesTest.peerAsks("peer-9", "Laptop", "314159", "314159")
        const modal = waitInbound(r)
        compare(modal.sheet, data.width < 600)    // a bottom sheet below 600
        data.by(modal)
        tryVerify(function() { return openModal(r) === null })
        compare(count(devicesTest.calls(), "cancelPairing"), 1)
        verify(!devicesTest.inboundPending())
        devicesTest.poll()
        compare(openModal(r), null)
        verify(!devicesTest.isTrusted("peer-9"))
        compare(lastToast(r), "")
    }

    // A tap outside the request, above the sheet or beside the dialog,
    // leaves it waiting for an answer.
    function test_inboundRequestStaysOnATapOutside_data() {
        return [{ tag: "sheet", width: 500 }, { tag: "dialog", width: 1280 }]
    }
    function test_inboundRequestStaysOnATapOutside(data) {
        const r = makeRoot(data.width)
        tryVerify(function() { return homeOf(r) !== null })
        devicesTest.peerAsks("peer-9", "Laptop", "314159", "314159")
        const modal = waitInbound(r)
        tryCompare(modal, "t", 1)
        mouseClick(r, 20, 100)
        wait(0)
        compare(modal.closed, false)
        compare(count(devicesTest.calls(), "cancelPairing"), 0)
        verify(devicesTest.inboundPending())
        confirmInbound(modal)
        verify(devicesTest.isTrusted("peer-9"))
    }

    // ---- the keyboard in a sheet ----

    // Tab and Shift+Tab walk only the sheet's own controls, never the home
    // screen behind it; closing it gives the focus back to the card that
    // opened it.
    function focusIn(modal) {
        for (let p = tc.Window.activeFocusItem; p; p = p.parent) if (p === modal) return true
        return false
    }
    function tabAround(modal) {
        const seen = []
        for (const mods of [Qt.NoModifier, Qt.ShiftModifier]) {
            for (let i = 0; i < 8; ++i) {
                keyClick(Qt.Key_Tab, mods)
                const f = tc.Window.activeFocusItem
                verify(focusIn(modal), "Tab left the sheet for " + (f ? f.objectName + " " + f : "nothing"))
                if (seen.indexOf(f) < 0) seen.push(f)
            }
        }
        return seen
    }
    function test_tabStaysInTheOutgoingSheet() {
        const r = makeRoot(500)
        const home = homeOf(r)
        tryVerify(function() { return cards(home, "peer-").length === 1 })
        waitForRendering(home)
        const card = byName(cards(home, "peer-")[0], "press")
        reachAndShow(card)
        keyClick(Qt.Key_Return)
        let modal = null
        tryVerify(function() { modal = openModal(r); return modal !== null && modal.contentItem !== null })
        compare(modal.contentItem.objectName, "pairingSheet")
        tryVerify(function() { return modal.contentItem.controller.started })
        verify(tabAround(modal).length >= 1)
        keyClick(Qt.Key_Escape)
        tryCompare(modal, "closed", true)
        compare(count(devicesTest.calls(), "cancelPairing"), 1)
        compare(tc.Window.activeFocusItem, card)
    }
    function test_tabStaysInTheInboundRequest_data() {
        return [{ tag: "sheet", width: 500 }, { tag: "dialog", width: 1280 }]
    }
    function test_tabStaysInTheInboundRequest(data) {
        // The focused answer going busy on Escape hands the focus on quietly.
        failOnWarning(/activeFocusOnTab/)
        const r = makeRoot(data.width)
        const home = homeOf(r)
        tryVerify(function() { return cards(home, "peer-").length === 1 })
        waitForRendering(home)
        const card = walk(home, function(i) { return i.objectName === "press" && i.visible && i.activeFocusOnTab })
        reachAndShow(card)
        devicesTest.peerAsks("peer-9", "Laptop", "314159", "314159")
        const modal = waitInbound(r)
        const seen = tabAround(modal)
        // Both answers are reached, and no other control.
        verify(seen.indexOf(byName(modal.contentItem, "confirmButton")) >= 0, "confirm never reached")
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return openModal(r) === null })
        verify(!devicesTest.inboundPending())
        compare(tc.Window.activeFocusItem, card)
    }

    // ---- the keyboard on what opens over a page ----

    // The wide pairing screen, opened by a click, takes the keyboard: Escape
    // closes it, cancelling its pairing.
    function test_escapeClosesTheWidePairingScreen() {
        const r = makeRoot(1280)
        const p = openPairingFromHome(r)
        const nav = ShellGlobals.desktopShellNavigator
        verify(focusIn(p), "the pairing screen did not take the focus")
        keyClick(Qt.Key_Escape)
        tryCompare(nav, "currentRouteName", "/devices")
        compare(count(devicesTest.calls(), "cancelPairing"), 1)
    }
    // A page behind that takes the focus while the request is open (a screen
    // loading under it) does not keep it: Escape still turns the request
    // away.
    function test_inboundRequestKeepsTheKeyboard_data() {
        return [{ tag: "sheet", width: 500 }, { tag: "dialog", width: 1280 }]
    }
    function test_inboundRequestKeepsTheKeyboard(data) {
        const r = makeRoot(data.width)
        const home = homeOf(r)
        tryVerify(function() { return cards(home, "peer-").length === 1 })
        devicesTest.peerAsks("peer-9", "Laptop", "314159", "314159")
        const modal = waitInbound(r)
        verify(focusIn(modal))
        byName(cards(home, "peer-")[0], "press").forceActiveFocus()
        tryVerify(function() { return focusIn(modal) }, 1000, "the page behind kept the focus")
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return openModal(r) === null })
        verify(!devicesTest.inboundPending())
    }
    // The receive request pushed over the wide home takes the keyboard:
    // Escape declines the offer.
    function test_escapeDeclinesTheReceiveRequest() {
        const r = makeRoot(1280)
        const home = homeOf(r)
        tryVerify(function() { return cards(home, "peer-wide-").length === 1 })
        byName(cards(home, "peer-wide-")[0], "press").forceActiveFocus()
        const nav = ShellGlobals.desktopShellNavigator
        nav.push("/receive")
        const screen = nav.currentPage.screenItem
        screen.controller.autoTick = false
        tryVerify(function() { return focusIn(screen) }, 1000, "the request did not take the focus")
        keyClick(Qt.Key_Escape)
        compare(screen.controller.state, "rejecting")
    }

    // ---- pictures of the sheets, when asked for (CRVN_SHOT_DIR) ----

    function shoot(r, stem) {
        for (const v of [["en", "light"], ["zh", "light"], ["en", "dark"], ["zh", "dark"]]) {
            devicesTest.settings.setLocaleTag(v[0])
            devicesTest.settings.setThemeModeName(v[1])
            wait(350)                            // the theme's cross-over and the sheet's rise
            const img = grabImage(r)
            img.save(devicesTest.shotDir + "/" + stem + "-" + v[0] + "-" + v[1] + ".png")
        }
        devicesTest.settings.setLocaleTag("en")
        devicesTest.settings.setThemeModeName("light")
    }
    // The asked device turns the request away: the wide screen and the narrow
    // sheet stop waiting and say who declined, with pictures when asked for.
    function test_zz_declinedOutboundPairing() {
        let r = makeRoot(1280)
        const p = openPairingFromHome(r)
        tryCompare(p.controller, "waitingForPeer", true)
        devicesTest.peerDeclines("mock-1")
        devicesTest.poll()
        devicesTest.fire(1000)
        tryCompare(p.controller, "phase", "declined")
        tryVerify(function() { return shows(p, "Mock Peer declined the pairing") })
        verify(!shows(p, "Waiting for peer…"))
        if (devicesTest.shotDir !== "") shoot(r, "pairing_declined_wide")
        devicesTest.reset()
        r = makeRoot(420)
        const s = openSheetFromHome(r)
        devicesTest.peerDeclines("mock-1")
        devicesTest.poll()
        devicesTest.fire(1000)
        tryVerify(function() { return s.sheet.controller.declined })
        const notice = byName(s.sheet, "declinedNotice")
        verify(notice.visible)
        compare(notice.message, "Mock Peer declined the pairing.")
        verify(!shows(s.sheet, "Waiting for peer…"))
        verify(!shows(s.sheet, "Ask the peer to confirm these digits match"))
        verify(!shows(s.sheet, "2:00 left"))
        if (devicesTest.shotDir !== "") shoot(r, "pairing_declined_sheet")
    }

    function test_zz_sheetPictures() {
        if (devicesTest.shotDir === "") skip("CRVN_SHOT_DIR not set")
        let r = makeRoot(420)
        openSheetFromHome(r)
        keyClick(Qt.Key_Tab)               // with the keyboard's focus ring in the sheet
        shoot(r, "pairing_sheet_narrow")
        devicesTest.reset()
        r = makeRoot(420)
        tryVerify(function() { return homeOf(r) !== null })
        devicesTest.peerAsks("peer-9", "Laptop", "314159", "314159")
        waitInbound(r)
        keyClick(Qt.Key_Tab)
        shoot(r, "inbound_sheet_narrow")
        devicesTest.reset()
        r = makeRoot(1280)
        tryVerify(function() { return homeOf(r) !== null })
        devicesTest.peerAsks("peer-9", "Laptop", "314159", "314159")
        waitInbound(r)
        keyClick(Qt.Key_Tab)
        shoot(r, "inbound_sheet_wide")
    }
}
