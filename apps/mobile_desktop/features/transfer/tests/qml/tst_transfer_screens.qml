import QtQuick
import QtTest
import QtQuick.Pdf
import Corvane.Design
import Corvane.Context
import Corvane.Transfer
import Corvane.Shell

TestCase {
    id: tc
    name: "TransferScreens"
    width: 1280
    height: 800
    when: windowShown
    // Shown, so what a screen shows can be told from what it hides.
    visible: true

    Item { id: layer; width: 1280; height: 800; z: 10 }
    Component { id: receiveC; ReceiveRequestScreen { width: 1280; height: 800 } }
    Component { id: progressC; TransferProgressScreen { width: 1280; height: 800 } }
    Component { id: centreC; TransferCenterScreen { height: 800 } }
    Component { id: previewC; FilePreviewPage { width: 1280; height: 800 } }
    Component { id: rootC; RootContent { firstRoute: "/" } }
    Component { id: viewC; TransferView {} }
    Component { id: rowsC; TransferRowModel {} }
    // Each with a control after it, for Tab to leave to.
    Component {
        id: queueC
        Item {
            width: 1280; height: 800
            property alias screen: q
            QueueScreen { id: q; anchors.fill: parent }
            QelAppBarTextAction { objectName: "next"; label: "Next"; action: function() {} }
        }
    }
    Component {
        id: cardC
        TransferQueueCard {
            width: 800; height: 400
            actions: [QelAppBarTextAction { objectName: "cardAction"; label: "Pause all"; action: function() {} }]
        }
    }
    // Stands in for the session: the centre reads only its snapshot.
    QtObject { id: fakeSession; property var snapshot: undefined; property var devices: null; signal changed() }

    // A root built by a test fills the shared context with its own objects:
    // every test starts from the recording engine again.
    function init() {
        AppContext.engineApi = transferTest.engine
        AppContext.engineSession = null
        QelOverlay.layer = layer
    }
    // The open confirmation dialog under the overlay layer, if any.
    function openDialog(item) {
        if (!item) return null
        if (item.confirmLabel !== undefined && typeof item.finish === "function" && item.visible) return item
        const kids = item.children || []
        for (let i = kids.length - 1; i >= 0; --i) { const f = openDialog(kids[i]); if (f) return f }
        return null
    }
    function inboxWith(name) {
        const p = transferTest.writeFile(name, "partial data", false)
        return p.substring(0, p.lastIndexOf("/"))
    }
    function findByName(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        const kids = item.children || []
        for (let i = 0; i < kids.length; ++i) { const f = findByName(kids[i], name); if (f) return f }
        if (item.contentItem) { const f = findByName(item.contentItem, name); if (f) return f }
        return null
    }

    function test_receiveCountdownDeclinesAtSixty() {
        const s = createTemporaryObject(receiveC, tc)
        s.controller.autoTick = false
        const line = findByName(s, "countdown")
        compare(line.text, "Auto-decline in 60s")
        for (let i = 0; i < 46; ++i) s.controller.tick()
        compare(line.text, "Auto-decline in 14s")
        compare(line.color, Theme.qel.warning)
        for (let i = 0; i < 13; ++i) s.controller.tick()
        compare(line.text, "Auto-decline in 1s")
        s.controller.tick()
        compare(s.controller.state, "timeout")
        compare(findByName(s, "infoMessage").text, "No response; automatically declined")
        verify(!findByName(s, "incomingView").visible)
    }

    function test_progressToCompletionSaysWhereFilesAre() {
        transferTest.setSnapshot({ phase: "transferring", progress: 0.5, totalBytes: 10000000, bytesPerSecond: 1000000,
                                   peerName: "Alice", sessionPaths: ["/data/inbox/report.pdf"], receiveInboxDir: "/data/inbox" })
        const s = createTemporaryObject(progressC, tc)
        s.controller.autoPoll = false
        tryCompare(s.controller, "view", "active")
        compare(findByName(s, "activeFile").text, "report.pdf · 9.5 MB")
        compare(findByName(s, "pauseResume").label, "Pause transfer")
        transferTest.setSnapshot({ phase: "completed", progress: 1, totalBytes: 10000000, fileCount: 1, peerName: "Alice",
                                   sessionPaths: ["/data/inbox/report.pdf"], lastReceivePath: "/data/inbox/report.pdf",
                                   receiveInboxDir: "/data/inbox" })
        s.controller.reload()
        compare(s.controller.view, "completed")
        compare(findByName(s, "completedTitle").text, "Transfer complete")
        compare(findByName(s, "savedTo").text, "Saved to inbox/report.pdf")
        verify(!s.controller.polling)
    }

    function test_completedWithFailedFilesIsNotComplete() {
        transferTest.setSnapshot({ phase: "completed", progress: 1, fileCount: 2, failedFileCount: 1, sessionPaths: ["/home/u/a", "/home/u/b"] })
        const s = createTemporaryObject(progressC, tc)
        s.controller.autoPoll = false
        tryCompare(s.controller, "view", "completed")
        compare(findByName(s, "completedTitle").text, "Transfer finished with failed files")
    }

    function test_centreLayoutByWidth_data() {
        return [{ tag: "1024 desktop", w: 1024, layout: "desktopLayout" },
                { tag: "1023 tablet", w: 1023, layout: "tabletLayout" },
                { tag: "599 phone", w: 599, layout: "phoneLayout" }]
    }
    function test_centreLayoutByWidth(data) {
        const s = createTemporaryObject(centreC, tc, { width: data.w, inShell: true })
        verify(findByName(s, data.layout) !== null)
    }

    function test_markdownAndPdfRender() {
        const md = createTemporaryObject(previewC, tc, { path: transferTest.writeFile("notes.md", "# Hello\n\n![x](https://example.com/x.png) **bold**", false) })
        tryVerify(function() { return md.controller.kind === "markdown" && !md.controller.loading })
        const blocks = findByName(md, "previewBlocks")
        tryVerify(function() { return blocks.count === 1 && blocks.itemAtIndex(0) !== null })
        const shown = blocks.itemAtIndex(0)
        verify(shown.getText(0, shown.length).indexOf("Hello") >= 0)
        verify(shown.text.indexOf("example.com") < 0)
        const pdf = createTemporaryObject(previewC, tc, { path: transferTest.writePdf("doc.pdf") })
        compare(pdf.controller.kind, "pdf")
        tryVerify(function() { const v = findByName(pdf, "pdfView"); return v !== null && v.document.status === PdfDocument.Ready })
        compare(findByName(pdf, "pdfView").document.pageCount, 1)
        // The page is drawn on Qt's image-reader thread, which reads the
        // document while it draws: the view is only let go once it is drawn.
        tryVerify(function() { return renderedPdfPages(findByName(pdf, "pdfView")) > 0 }, 10000)
    }

    // Page images of a PDF view that have finished drawing.
    function renderedPdfPages(item) {
        if (!item) return 0
        let n = (item.status === Image.Ready && item.source !== undefined
                 && String(item.source).endsWith(".pdf")) ? 1 : 0
        const kids = item.children || []
        for (let i = 0; i < kids.length; ++i) n += renderedPdfPages(kids[i])
        if (item.contentItem) n += renderedPdfPages(item.contentItem)
        return n
    }

    function test_craftedTextAndBrokenPicturesSaySo() {
        const oneLine = createTemporaryObject(previewC, tc, { path: transferTest.writeFile("one-line.txt", "a".repeat(300000), false) })
        tryVerify(function() { return !oneLine.controller.loading && oneLine.controller.textForm === "text" })
        verify(findByName(oneLine, "linesCutNotice").visible)
        const blocks = findByName(oneLine, "previewBlocks")
        tryVerify(function() { return blocks.itemAtIndex(0) !== null })
        compare(blocks.itemAtIndex(0).length, 2002)
        const bin = createTemporaryObject(previewC, tc, { path: transferTest.writeFile("zeros.log", "\u0000".repeat(4096), false) })
        tryVerify(function() { return !bin.controller.loading && bin.controller.textForm === "binary" })
        verify(findByName(bin, "binaryNotice").visible)
        compare(findByName(bin, "binaryNotice").text, "Binary content — shown as hexadecimal")
        // The image element says it could not decode the file; the page
        // says so to the user, which is what is checked.
        ignoreWarning(/Error decoding: .*broken\.png: Unsupported image format/)
        const pic = createTemporaryObject(previewC, tc, { path: transferTest.writeFile("broken.png", "not a picture", false) })
        compare(pic.controller.kind, "image")
        tryVerify(function() { return findByName(pic, "imageError").visible }, 5000)
        const good = createTemporaryObject(previewC, tc, { path: transferTest.writeFile("notes.txt", "hello", false) })
        tryVerify(function() { return !good.controller.loading })
        verify(!findByName(good, "linesCutNotice").visible)
        verify(!findByName(good, "binaryNotice").visible)
    }

    function test_executableAsksBeforeItOpens() {
        // What an earlier test left in the layer may go at any moment: only
        // what this test adds is counted.
        wait(0)
        const earlier = []
        for (let i = 0; i < layer.children.length; ++i) earlier.push(layer.children[i])
        const added = function() {
            const out = []
            for (let i = 0; i < layer.children.length; ++i)
                if (earlier.indexOf(layer.children[i]) < 0) out.push(layer.children[i])
            return out
        }
        const p = createTemporaryObject(previewC, tc, { path: transferTest.writeFile("run.sh.bin", "#!/bin/sh\n", true) })
        compare(p.controller.kind, "system")
        verify(p.controller.needsConfirmToOpen)
        compare(added().length, 0)   // nothing opened or asked on its own
        findByName(p, "openElsewhere").action()
        compare(added().length, 1)
        added()[0].destroy()
    }

    // Back while the offer waits declines it instead of leaving it unanswered.
    function test_backOnWaitingOfferRejectsInsteadOfLeaving() {
        const r = createTemporaryObject(rootC, tc, { width: 500, height: 700 })
        const nav = r.navigator
        nav.push("/receive")
        const depth = nav.depth
        const screen = nav.currentPage.screenItem
        screen.controller.autoTick = false
        verify(!nav.maybePop())
        compare(nav.depth, depth)
        compare(screen.controller.state, "rejecting")
    }

    // The names of the centre's queue rows as its list holds them now.
    function shownRows(screen) {
        const list = screen ? findByName(screen, "queueList") : null
        if (!list || !list.visible) return ""
        const out = []
        for (let i = 0; i < list.count; ++i) { const row = list.itemAtIndex(i); if (row && row.visible) out.push(row.name) }
        return out.join(",")
    }
    // The centre's tab comes back with its rows in the first frame drawn
    // after the switch, as the session read them while it was away: after a
    // visit to another tab and after an accepted request. It comes back as a
    // page made anew would: the list at its first row, no row keeping the
    // keyboard, the screen taking it.
    function test_centreTabComesBackWithItsRows() {
        const batch = function(names) {
            return { phase: "transferring", progress: 0.3, totalBytes: 3000 * names.length, fileCount: names.length,
                     peerName: "Studio", sessionPaths: names.map(function(n) { return "/home/u/" + n }) }
        }
        AppContext.engineSession = transferTest.session
        transferTest.setSnapshot(batch(["a.jpg", "b.jpg", "c.jpg"]))
        transferTest.poll()
        tryVerify(function() { return !!transferTest.session.snapshot && transferTest.session.snapshot.fileCount === 3 })
        const r = createTemporaryObject(rootC, tc, { width: 1280, height: 800, engineApi: transferTest.engine,
                                                     engineSession: transferTest.session })
        const desk = r.navigator.currentPage.screenItem.children[0].item
        const nav = ShellGlobals.desktopShellNavigator
        // What each frame after a switch draws, until the centre is drawn.
        let drawn = null
        const onFrame = function() {
            if (drawn === null && nav.currentRouteName === "/transfer-center") drawn = shownRows(nav.currentPage.screenItem)
        }
        const win = tc.Window.window
        win.afterAnimating.connect(onFrame)
        try {
            desk.controller.selectTab(1)
            tryVerify(function() { return drawn !== null })
            compare(drawn, "u/a.jpg,u/b.jpg,u/c.jpg")
            const centre = nav.currentPage.screenItem
            const list = findByName(centre, "queueList")
            list.currentIndex = 2
            list.currentItem.press.forceActiveFocus(Qt.TabFocusReason)

            desk.controller.selectTab(0)
            compare(nav.currentRouteName, "/devices")
            transferTest.setSnapshot(batch(["a.jpg", "b.jpg", "c.jpg", "d.jpg"]))
            transferTest.poll()
            tryVerify(function() { return transferTest.session.snapshot.fileCount === 4 })
            drawn = null
            desk.controller.selectTab(1)
            tryVerify(function() { return drawn !== null })
            compare(drawn, "u/a.jpg,u/b.jpg,u/c.jpg,u/d.jpg")
            compare(nav.currentPage.screenItem, centre)
            compare(list.currentIndex, 0)
            verify(centre.activeFocus)
            verify(!within(tc.Window.activeFocusItem, list), "a row kept the keyboard")

            // An offer accepted over another tab opens the centre on its batch.
            desk.controller.selectTab(2)
            transferTest.setStatus({ inboundOfferPending: true, inboundOfferName: "e.jpg", inboundOfferBytes: 3000,
                                     inboundOfferPeerId: "peer-1", inboundOfferPeerName: "Studio" })
            transferTest.setSnapshot(batch(["e.jpg", "f.jpg"]))
            transferTest.poll()
            tryVerify(function() { return !!transferTest.session.status && transferTest.session.status.inboundOfferPending })
            nav.push("/receive")
            const request = nav.currentPage.screenItem
            request.controller.autoTick = false
            drawn = null
            request.controller.accept()
            tryVerify(function() { return drawn !== null })
            compare(drawn, "u/e.jpg,u/f.jpg")
            compare(nav.currentPage.screenItem, centre)
            compare(desk.controller.currentTab, 1)
            verify(centre.activeFocus)
        } finally {
            win.afterAnimating.disconnect(onFrame)
            transferTest.setStatus({})
        }
    }

    function test_routesRefuseAPreviewWithoutPath() {
        compare(TransferRoutes.page("/preview", undefined), null)
        compare(TransferRoutes.page("/preview", "/tmp/a.txt").properties.path, "/tmp/a.txt")
        compare(TransferRoutes.page("/files", undefined), undefined)
        compare(TransferRoutes.tabPage(1, true).properties.inShell, true)
        compare(TransferRoutes.tabPage(2, true), undefined)
    }

    // "Cancel all" and "Cancel transfer" ask first; only a confirmation cancels.
    function test_cancelAsksBeforeItCancels_data() {
        return [{ tag: "centre", screen: "centre", control: "cancelAll" },
                { tag: "progress", screen: "progress", control: "cancelTransfer" }]
    }
    function test_cancelAsksBeforeItCancels(data) {
        const snap = { phase: "transferring", progress: 0.2, totalBytes: 400000000, bytesPerSecond: 1000000,
                       peerName: "Studio", sessionPaths: ["/home/u/movie.mkv"], fileCount: 1 }
        fakeSession.snapshot = snap
        transferTest.setSnapshot(snap)
        AppContext.engineSession = fakeSession
        let s
        if (data.screen === "centre") {
            s = createTemporaryObject(centreC, tc, { width: 1280, inShell: true })
        } else {
            s = createTemporaryObject(progressC, tc)
            s.controller.autoPoll = false
            tryCompare(s.controller, "view", "active")
        }
        const before = transferTest.calls().filter(function(c) { return c === "cancel" }).length
        const cancels = function() { return transferTest.calls().filter(function(c) { return c === "cancel" }).length - before }
        const control = findByName(s, data.control)
        verify(control && control.visible)
        control.action()
        compare(cancels(), 0)
        let dialog = openDialog(layer)
        verify(dialog, "no confirmation was asked")
        compare(dialog.confirmLabel, "Cancel transfer")
        dialog.finish(false)
        tryVerify(function() { return openDialog(layer) === null })
        compare(cancels(), 0)
        control.action()
        tryVerify(function() { dialog = openDialog(layer); return dialog !== null })
        dialog.finish(true)
        tryVerify(function() { return cancels() === 1 })
    }

    // A file cut off by the sender is not delivered: its row failed; the
    // centre's failed figure is the engine's count of failed files, which a
    // stop part way leaves at 0; a file that landed is done.
    function test_cutOffReceiveIsNotDelivered() {
        const inbox = inboxWith("movie.mkv.crvn.partial")
        fakeSession.snapshot = { phase: "failed", progress: 0.19, totalBytes: 400000000, fileCount: 1,
                                 peerName: "Studio", sessionPaths: [inbox + "/movie.mkv"], receiveInboxDir: inbox }
        AppContext.engineSession = fakeSession
        const s = createTemporaryObject(centreC, tc, { width: 1280, inShell: true })
        compare(s.view.inbound, true)
        compare(s.view.centreRows.length, 1)
        compare(s.view.centreRows[0].kind, "failed")
        compare(findByName(s, "doneFailed").value, "0 / 0")

        transferTest.writeFile("movie.mkv", "whole file", false)
        fakeSession.snapshot = Object.assign({}, fakeSession.snapshot, { progress: 0.5 })
        // The disk is read off the UI thread: the row follows once it is.
        tryVerify(function() { return s.view.centreRows[0].kind === "done" })
        compare(findByName(s, "doneFailed").value, "1 / 0")
    }

    // Paused (here, or the other side gone quiet) shows no speed and no time left.
    function test_pausedShowsNoRateAndNoTimeLeft() {
        const snap = { phase: "paused", progress: 0.4, totalBytes: 400000000, bytesPerSecond: 28416000,
                       peerName: "Studio", sessionPaths: ["/home/u/movie.mkv"], fileCount: 1 }
        fakeSession.snapshot = snap
        AppContext.engineSession = fakeSession
        const c = createTemporaryObject(centreC, tc, { width: 1280, inShell: true })
        compare(c.view.centreSpeed, "—")
        compare(c.eta, "—")
        transferTest.setSnapshot(snap)
        const p = createTemporaryObject(progressC, tc)
        p.controller.autoPoll = false
        tryCompare(p.controller, "view", "active")
        compare(findByName(p, "speedText").text, "Paused — resume supported")
        verify(!findByName(p, "etaText").visible)
    }

    function test_aRateGoesStaleWhenNothingArrives() {
        const v = createTemporaryObject(viewC, tc, { staleAfterMs: 1 })
        const moving = { phase: "transferring", progress: 0.4, totalBytes: 400000000, bytesPerSecond: 39740000 }
        v.snapshot = moving
        tryCompare(v, "rateStale", true)
        compare(v.centreSpeed, "—")
        compare(v.progressSpeed, "—")
        verify(!v.hasEta)
        compare(v.progressEta, "—")
        // The same figures again (the progress screen reads every 250 ms): still stale.
        v.snapshot = Object.assign({}, moving)
        compare(v.rateStale, true)
        v.staleAfterMs = 60000
        v.snapshot = Object.assign({}, moving, { progress: 0.41 })
        compare(v.rateStale, false)
        compare(v.centreSpeed, "37.9 MB/s")
    }

    // A paused transfer can be resumed from the centre in every form.
    function test_centreOffersResumeWhilePaused_data() {
        return [{ tag: "desktop", w: 1280 }, { tag: "tablet", w: 800 }, { tag: "phone", w: 500 }]
    }
    function test_centreOffersResumeWhilePaused(data) {
        fakeSession.snapshot = { phase: "paused", progress: 0.4, totalBytes: 400000000, peerName: "Studio",
                                 sessionPaths: ["/home/u/movie.mkv"], fileCount: 1 }
        AppContext.engineSession = fakeSession
        const s = createTemporaryObject(centreC, tc, { width: data.w, inShell: true })
        const resume = findByName(s, "resumeAll")
        verify(resume && resume.visible)
        // Pause is offered only while it can pause, never beside Resume.
        const pause = findByName(s, data.w < 600 ? "barPauseAll" : "pauseAll")
        verify(!pause.visible)
        const before = transferTest.calls().length
        resume.action()
        tryVerify(function() { return transferTest.calls().length === before + 1 })
        compare(transferTest.calls()[before], "resume")

        fakeSession.snapshot = Object.assign({}, fakeSession.snapshot, { phase: "transferring" })
        verify(!findByName(s, "resumeAll").visible)
        verify(pause.visible)
    }

    // "Pause all" pressed by keyboard is replaced by "Resume all": the focus
    // goes over to it, and back again, in every form.
    function test_pauseAllHandsTheFocusToResume_data() {
        return [{ tag: "desktop", w: 1280, pause: "pauseAll" }, { tag: "tablet", w: 800, pause: "pauseAll" },
                { tag: "phone", w: 500, pause: "barPauseAll" }]
    }
    function test_pauseAllHandsTheFocusToResume(data) {
        const moving = { phase: "transferring", progress: 0.33, totalBytes: 400000000, peerName: "Studio",
                         sessionPaths: ["/home/u/movie.mkv"], fileCount: 1 }
        fakeSession.snapshot = moving
        AppContext.engineSession = fakeSession
        const s = createTemporaryObject(centreC, tc, { width: data.w, inShell: true })
        const pause = findByName(s, data.pause)
        verify(pause.visible)
        pause.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        tryVerify(function() { return transferTest.calls().indexOf("pause") >= 0 })
        fakeSession.snapshot = Object.assign({}, moving, { phase: "paused" })
        const resume = findByName(s, "resumeAll")
        verify(resume.visible)
        verify(!pause.visible)
        verify(resume.activeFocus, "the focus stayed on the hidden button")
        keyClick(Qt.Key_Return)
        fakeSession.snapshot = moving
        verify(pause.visible)
        verify(pause.activeFocus, "the focus stayed on the hidden button")
    }

    // A row's status is shown whole in both languages ("Paused · Resume").
    function test_rowStatusIsNotCut_data() { return [{ tag: "en", lang: "en" }, { tag: "zh", lang: "zh" }] }
    function test_rowStatusIsNotCut(data) {
        L10n.setting = data.lang
        fakeSession.snapshot = { phase: "paused", progress: 0.42, totalBytes: 400000000, fileCount: 2, peerName: "Studio",
                                 sessionPaths: ["/home/u/a.mkv", "/home/u/b.mkv"] }
        AppContext.engineSession = fakeSession
        const s = createTemporaryObject(centreC, tc, { width: 1280, inShell: true })
        waitForRendering(s)
        const list = findByName(s, "queueList")
        let paused = 0
        for (let i = 0; i < list.count; ++i) {
            const st = findByName(list.itemAtIndex(i), "rowStatus")
            if (st.text === (data.lang === "en" ? "Paused · Resume" : "已暂停 · 继续")) ++paused
            verify(!st.truncated, st.text + " is cut")
        }
        compare(paused, 1)
        L10n.setting = "en"
    }

    // The phone's buttons say what the bar says ("全部暂停", never "暂停全部"),
    // and the pair sits whole inside the page margins, rounded alike.
    function test_phoneButtonsMatchTheBar_data() {
        return [{ tag: "en moving", lang: "en", phase: "transferring", bar: "barPauseAll" },
                { tag: "zh moving", lang: "zh", phase: "transferring", bar: "barPauseAll" },
                { tag: "zh paused", lang: "zh", phase: "paused", bar: "resumeAll" }]
    }
    function test_phoneButtonsMatchTheBar(data) {
        L10n.setting = data.lang
        fakeSession.snapshot = { phase: data.phase, progress: 0.4, totalBytes: 400000000, peerName: "Studio",
                                 sessionPaths: ["/home/u/movie.mkv"], fileCount: 1 }
        AppContext.engineSession = fakeSession
        const s = createTemporaryObject(centreC, tc, { width: 560, inShell: true })
        waitForRendering(s)
        const pause = findByName(s, "phonePauseResume")
        const cancel = findByName(s, "phoneCancelAll")
        compare(pause.label, findByName(s, data.bar).label)
        compare(cancel.radius, pause.radius)
        const right = cancel.mapToItem(s, cancel.width, 0).x
        verify(right <= s.width - 16, "Cancel all reaches " + right)
        compare(pause.mapToItem(s, 0, 0).x, s.width - right)
        L10n.setting = "en"
    }

    // Before any file is reached the batch is named by its files, and no time
    // left is shown until there is one.
    function test_progressNamesTheFilesBeforeAnyFigureIsKnown() {
        transferTest.setSnapshot({ phase: "transferring", progress: 0, totalBytes: 188743680, fileCount: 3, peerName: "Studio" })
        const p = createTemporaryObject(progressC, tc)
        p.controller.autoPoll = false
        tryCompare(p.controller, "view", "active")
        compare(findByName(p, "activeFile").text, "3 files · 180.0 MB")
        verify(!findByName(p, "etaText").visible)
        transferTest.setSnapshot({ phase: "transferring", progress: 0, totalBytes: 188743680, fileCount: 3, peerName: "Studio",
                                   sessionNames: ["a.mkv", "b.mkv", "c.mkv"] })
        p.controller.reload()
        // The batch stays named as the batch; its first files show below.
        compare(findByName(p, "activeFile").text, "3 files · 180.0 MB")
        compare(findByName(p, "firstNames").text, "a.mkv, b.mkv, c.mkv")
    }

    // The receiver is asked about the batch it is offered, not its first file,
    // and both progress screens show the batch: 501 files · 512.0 MB.
    function test_offerAndProgressShowTheWholeBatch() {
        transferTest.setStatus({ inboundOfferPending: true, inboundOfferName: "photo-000.jpg", inboundOfferBytes: 1000,
                                 inboundOfferPeerId: "peer-1", inboundOfferPeerName: "desk-a" })
        transferTest.setEngineSnapshot({ phase: "preparing", fileCount: 501, totalBytes: 536870912,
                                         pendingOffers: [{ offerId: "o1", peerId: "peer-1", name: "photo-000.jpg", size: 1000 }],
                                         sessions: [{ id: "s1", direction: "inbound", phase: "preparing", peerId: "peer-1",
                                                      fileCount: 501, totalBytes: 536870912 }] })
        AppContext.engineSession = transferTest.session
        transferTest.poll()
        tryVerify(function() { return !!transferTest.session.status && !!transferTest.session.snapshot })
        const r = createTemporaryObject(receiveC, tc)
        r.controller.autoTick = false
        tryCompare(findByName(r, "fileLine"), "text", "501 files · 512.0 MB")
        compare(findByName(r, "namesLine").text, "photo-000.jpg and 500 more files")
        r.destroy()

        transferTest.setSnapshot({ phase: "transferring", progress: 0.33, totalBytes: 536870912, fileCount: 501, peerName: "desk-a",
                                   sessionNames: ["photo-000.jpg", "photo-001.jpg", "photo-002.jpg", "photo-003.jpg"],
                                   sessionPaths: ["/in/photo-000.jpg", "/in/photo-001.jpg"], receiveInboxDir: "/in" })
        const p = createTemporaryObject(progressC, tc)
        p.controller.autoPoll = false
        tryCompare(p.controller, "view", "active")
        compare(findByName(p, "activeFile").text, "501 files · 512.0 MB")
        compare(findByName(p, "firstNames").text, "photo-000.jpg, photo-001.jpg, photo-002.jpg …")
    }

    // A batch the receiver declined is not shown on the sender as canceled by
    // anyone: it says the receiver did not take it.
    function test_declinedSendSaysSo() {
        const snap = { phase: "canceled", progress: 0, totalBytes: 400000000, fileCount: 1, peerName: "Studio",
                       sessionNames: ["movie.mkv"] }
        fakeSession.snapshot = snap
        AppContext.engineSession = fakeSession
        const c = createTemporaryObject(centreC, tc, { width: 1280, inShell: true })
        compare(c.view.outcome, "notAccepted")
        compare(c.ended, "Not accepted by the receiver")
        compare(c.endedBrief, "Not accepted")
        transferTest.setSnapshot(snap)
        const p = createTemporaryObject(progressC, tc)
        p.controller.autoPoll = false
        tryCompare(p.controller, "view", "canceled")
        compare(findByName(p, "canceledTitle").text, "Not accepted by the receiver")
        verify(findByName(p, "canceledHint").text.indexOf("pair again") >= 0)
    }

    // An offer declined here, before any file moved, reads on the centre as
    // what it was: a received batch, by its file's name, declined by this
    // device; the sender's declined batch keeps its names too.
    function test_declinedBatchRowsSayWhatAndWhichWay_data() {
        return [
            { tag: "receiver", outgoing: false, names: ["photo-000.jpg"], outcome: "declinedHere",
              line: "Received · Declined", name: "photo-000.jpg" },
            { tag: "sender", outgoing: true, names: ["movie.mkv"], outcome: "declinedByPeer",
              line: "Sent · Declined", name: "movie.mkv" },
        ]
    }
    // A send canceled here while it waited for its receiver may reach the
    // engine as a failure: the centre reads the cancel it recorded.
    // Its rows and counts read the cancel too: the file the cut stopped is
    // canceled, not failed, and nothing offers to retry it.
    function test_aSendCanceledHereThatTheEngineFailedReadsAsCanceled() {
        AppContext.historyStore = transferTest.history
        transferTest.recordEnded("desk-b", 2000, true, ["cut.bin"], "canceledHere")
        fakeSession.snapshot = { phase: "failed", progress: 0, totalBytes: 2000, fileCount: 1, failedFileCount: 1,
                                 peerName: "desk-b", sessionNames: ["cut.bin"],
                                 sessions: [{ id: "s1", direction: "outbound", phase: "failed" }] }
        AppContext.engineSession = fakeSession
        const c = createTemporaryObject(centreC, tc, { width: 1280, inShell: true })
        compare(c.view.outcome, "canceledHere")
        compare(c.ended, "Canceled by you")
        compare(c.view.phase, "canceled")
        compare(c.view.centreRows.length, 1)
        compare(c.view.centreRows[0].kind, "canceled")
        compare(findByName(c, "doneFailed").value, "0 / 0")
        // Its status in brief, its line in full; no Retry.
        tryVerify(function() { const st = findByName(c, "rowStatus"); return st && st.text === "Canceled" })
        compare(TransferLabels.rowLine(c.view.centreRows[0], c.view.inbound, c.ended), "Sent · Canceled by you")
        verify(findByName(c, "queueTitle").parent.children[1].text.indexOf("Failed 0") >= 0)
        AppContext.historyStore = null
    }

    // A send the receiver turns away at once, right after one canceled here
    // (no snapshot shows it under way): the centre reads the new batch's end,
    // not the one before's.
    function test_aBatchEndingShortRightAfterAnotherReadsItsOwnEnd() {
        AppContext.historyStore = transferTest.history
        transferTest.recordEnded("desk-b", 33554432, true, ["cut.bin"], "canceledHere")
        fakeSession.snapshot = { phase: "canceled", progress: 0, totalBytes: 33554432, fileCount: 1,
                                 peerName: "desk-b", sessionNames: ["cut.bin"] }
        AppContext.engineSession = fakeSession
        const c = createTemporaryObject(centreC, tc, { width: 1280, inShell: true })
        compare(c.ended, "Canceled by you")
        transferTest.recordEnded("desk-b", 6, true, ["after-forget.txt"], "notAccepted")
        fakeSession.snapshot = { phase: "canceled", progress: 0, totalBytes: 6, fileCount: 1,
                                 peerName: "desk-b", sessionNames: ["after-forget.txt"] }
        compare(c.view.outcome, "notAccepted")
        compare(c.ended, "Not accepted by the receiver")
        compare(c.endedBrief, "Not accepted")
        compare(TransferLabels.rowLine(c.view.centreRows[0], c.view.inbound, c.ended),
                "Sent · Not accepted by the receiver")
        AppContext.historyStore = null
    }

    function test_declinedBatchRowsSayWhatAndWhichWay(data) {
        const snap = { phase: "canceled", progress: 0, totalBytes: 1000, fileCount: 1, peerName: "desk-a" }
        AppContext.historyStore = transferTest.history
        transferTest.recordEnded("desk-a", 1000, data.outgoing, data.names, data.outcome)
        fakeSession.snapshot = snap
        AppContext.engineSession = fakeSession
        const c = createTemporaryObject(centreC, tc, { width: 1280, inShell: true })
        compare(c.view.outcome, data.outcome)
        compare(c.view.inbound, !data.outgoing)
        const rows = c.view.centreRows
        compare(rows.length, 1)
        compare(rows[0].name, data.name)
        compare(TransferLabels.rowLine(rows[0], c.view.inbound, c.endedBrief), data.line)
        AppContext.historyStore = null
    }

    // An offer turned away here is recorded as declined here, whether it is
    // one file or a batch: the offer names the batch by its first file, so
    // the decline is noted under the batch's own bytes, which its end carries.
    function test_aDeclinedOfferIsRecordedAsDeclined_data() {
        return [
            { tag: "one file", files: 1, bytes: 1200, timeout: false, outcome: "declinedHere",
              line: "Received · Declined by you" },
            { tag: "a batch", files: 3, bytes: 1301200, timeout: false, outcome: "declinedHere",
              line: "Received · Declined by you" },
            { tag: "a batch nobody answered", files: 3, bytes: 1301200, timeout: true, outcome: "declinedTimeout",
              line: "Received · Declined: no response" },
        ]
    }
    function test_aDeclinedOfferIsRecordedAsDeclined(data) {
        const names = ["notes.txt", "scan.pdf", "clip.mp4"].slice(0, data.files)
        const id = "in-" + data.tag
        const batch = { fileCount: data.files, totalBytes: data.bytes, peerName: "desk-a", primarySessionId: id }
        transferTest.setStatus({ inboundOfferPending: true, inboundOfferName: "notes.txt", inboundOfferBytes: 1200,
                                 inboundOfferPeerId: "peer-1", inboundOfferPeerName: "desk-a" })
        transferTest.setEngineSnapshot(Object.assign({ phase: "preparing",
            pendingOffers: [{ offerId: "o-" + data.tag, peerId: "peer-1", name: "notes.txt", size: 1200 }],
            sessions: [{ id: id, direction: "inbound", phase: "preparing", peerId: "peer-1",
                         fileCount: data.files, totalBytes: data.bytes }] }, batch))
        AppContext.engineSession = transferTest.session
        AppContext.historyStore = transferTest.history
        transferTest.poll()
        tryVerify(function() { const s = transferTest.session.snapshot; return !!s && s.primarySessionId === id })
        const r = createTemporaryObject(receiveC, tc)
        r.controller.autoTick = false
        const before = transferTest.calls().length
        if (data.timeout) for (let i = 0; i < 60; ++i) r.controller.tick()
        else r.controller.reject()
        tryVerify(function() { return transferTest.calls().slice(before).indexOf("reject") >= 0 })
        // The engine ends the batch it turned away; the session records it.
        transferTest.setStatus({})
        transferTest.setEngineSnapshot(Object.assign({ phase: "canceled", sessionNames: names,
            sessions: [{ id: id, direction: "inbound", phase: "canceled", peerId: "peer-1" }] }, batch))
        transferTest.poll()
        const c = createTemporaryObject(centreC, tc, { width: 1280, inShell: true })
        tryCompare(c.view, "phase", "canceled")
        tryCompare(c.view, "outcome", data.outcome)
        compare(c.view.centreRows[0].name, "notes.txt")
        compare(TransferLabels.rowLine(c.view.centreRows[0], c.view.inbound, c.ended), data.line)
        AppContext.historyStore = null
    }

    // The receiver lists a file once it has landed (the first one as it
    // begins): its type card reads the sizes of the files that arrived and
    // leaves the rest to the file under way, unlisted, so the pictures are
    // done and the large file is part way.
    function test_receiverTypeCardReadsTheFilesThatArrived() {
        const photos = ["r0.jpg", "r1.jpg", "r2.jpg"].map(n => transferTest.writeFile(n, "x".repeat(1000), false))
        fakeSession.snapshot = { phase: "paused", progress: 0.33, totalBytes: 3000 + 524288000, fileCount: 4,
                                 peerName: "desk-a", sessionPaths: photos,
                                 sessionNames: ["r0.jpg", "r1.jpg", "r2.jpg", "archive.bin"], primarySessionId: "in-5",
                                 sessions: [{ id: "in-5", direction: "inbound", phase: "paused" }] }
        AppContext.engineSession = fakeSession
        const c = createTemporaryObject(centreC, tc, { width: 1280, inShell: true })
        compare(c.view.inbound, true)
        const slices = () => c.view.centreSlices.map(t => t.key + " " + t.count + " " + t.size + " " + t.percent).join(", ")
        // The sizes are read off the UI thread.
        tryVerify(() => slices() === "image 3 2.9 KB 100, other 1 500.0 MB 33", 5000, slices())
    }

    // While the engine holds a batch its session says which way it goes: a
    // receive whose offer waits, or that ended before any file landed, is
    // never "Sent"; a send stays "Sent".
    function test_rowsTakeTheirDirectionFromTheEnginesSession_data() {
        return [
            { tag: "offer waiting", phase: "preparing", direction: "inbound", line: "Received" },
            { tag: "receive failed before a file", phase: "failed", direction: "inbound", line: "Received" },
            { tag: "send preparing", phase: "preparing", direction: "outbound", line: "Sent" },
        ]
    }
    function test_rowsTakeTheirDirectionFromTheEnginesSession(data) {
        fakeSession.snapshot = { phase: data.phase, progress: 0, totalBytes: 1000, fileCount: 1,
                                 peerName: "desk-a", sessionNames: ["photo-000.jpg"],
                                 primarySessionId: "s-1",
                                 sessions: [{ id: "s-1", direction: data.direction, phase: data.phase }] }
        AppContext.engineSession = fakeSession
        const c = createTemporaryObject(centreC, tc, { width: 1280, inShell: true })
        compare(c.view.inbound, data.direction === "inbound")
        const rows = c.view.centreRows
        compare(rows.length, 1)
        compare(rows[0].name, "photo-000.jpg")
        compare(TransferLabels.rowLine(rows[0], c.view.inbound, ""), data.line)
    }

    // A send that failed and that the engine tries again reads on the centre,
    // in each form, as that retry and why, not as a fresh start at 0 %.
    function test_aSendTheEngineTriesAgainReadsAsARetry_data() {
        return [
            { tag: "desktop", width: 1280, lang: "en", status: "Trying again", line: "Sent · The other device is unreachable" },
            { tag: "tablet", width: 800, lang: "en", status: "Trying again", line: "Sent · The other device is unreachable" },
            { tag: "phone zh", width: 480, lang: "zh", status: "正在重试", line: "发送 · 无法连接对方设备" },
        ]
    }
    function test_aSendTheEngineTriesAgainReadsAsARetry(data) {
        transferTest.setEngineSnapshot({ phase: "failed", progress: 0, fileCount: 1, totalBytes: 5000, peerName: "desk-b",
                                         sessionNames: ["after-cut.bin"], primarySessionId: "out-3",
                                         sessions: [{ id: "out-3", direction: "outbound", phase: "failed" }] })
        AppContext.engineSession = transferTest.session
        transferTest.poll()
        tryVerify(function() { const s = transferTest.session.snapshot; return !!s && s.primarySessionId === "out-3" })
        L10n.setting = data.lang
        const c = createTemporaryObject(centreC, tc, { width: data.width, inShell: true })
        verify(c.view.retrying)
        const texts = []
        const walk = function(item) {
            if (item.text !== undefined && item.visible) texts.push(String(item.text))
            for (let i = 0; i < item.children.length; ++i) walk(item.children[i])
        }
        tryVerify(function() { texts.length = 0; walk(c); return texts.indexOf(data.status) >= 0 }, 3000, texts.join(" | "))
        verify(texts.indexOf(data.line) >= 0, texts.join(" | "))
        L10n.setting = "en"
    }

    // A batch that completed with one file skipped by its sender: each side
    // counts two done and one failed, its failed row reads failed (the
    // batch's end, completed, is not that file's), and the other rows done.
    function test_aCompletedBatchWithASkippedFileReadsItOnBothSides_data() {
        return [
            { tag: "sender", direction: "outbound", names: ["swap-1.txt", "swap-2.bin", "swap-3.txt"],
              paths: ["/o/swap-1.txt", "/o/swap-3.txt"], failed: "swap-2.bin", line: "Sent", status: "Failed · Retry",
              queue: "Failed · tap to retry" },
            { tag: "receiver", direction: "inbound", names: ["swap-1.txt", "swap-3.txt"],
              paths: ["/in/swap-1.txt", "/in/swap-3.txt"], failed: "file_3", line: "Received", status: "Failed",
              queue: "Failed" },
        ]
    }
    function test_aCompletedBatchWithASkippedFileReadsItOnBothSides(data) {
        fakeSession.snapshot = { phase: "completed", progress: 1, totalBytes: 12000, fileCount: 3, failedFileCount: 1,
                                 peerName: "desk-b", sessionNames: data.names, sessionPaths: data.paths,
                                 primarySessionId: "s-9", sessions: [{ id: "s-9", direction: data.direction, phase: "completed" }] }
        AppContext.engineSession = fakeSession
        const c = createTemporaryObject(centreC, tc, { width: 1280, inShell: true })
        compare(c.view.outcome, "completed")
        const rows = c.view.centreRows
        compare(rows.map(r => r.name + ":" + r.kind).join(" "),
                rows.map(r => r.name + ":" + (r.name === data.failed ? "failed" : "done")).join(" "))
        compare(rows.length, 3)
        compare(findByName(c, "doneFailed").value, "2 / 1")
        const failed = rows.filter(r => r.kind === "failed")[0]
        compare(TransferLabels.rowLine(failed, c.view.inbound, c.ended), data.line)
        compare(TransferLabels.status(failed, true, c.endedBrief, c.view.inbound, false), data.status)
        // The queue screen reads its failed row alike.
        const q = createTemporaryObject(queueC, tc).screen
        tryVerify(() => q.rows.toList().some(r => r.kind === "failed"))
        compare(q.statusText(q.rows.toList().filter(r => r.kind === "failed")[0]), data.queue)
    }

    // The session hands the engine's sessions on: an offer still waiting for
    // its answer reads on the centre as a receive.
    function test_aWaitingOfferReadsAsAReceiveThroughTheSession() {
        transferTest.setStatus({ inboundOfferPending: true, inboundOfferName: "photo-000.jpg", inboundOfferBytes: 1000,
                                 inboundOfferPeerId: "peer-1", inboundOfferPeerName: "desk-a" })
        transferTest.setEngineSnapshot({ phase: "preparing", fileCount: 1, totalBytes: 1000, peerName: "desk-a",
                                         primarySessionId: "in-9",
                                         sessions: [{ id: "in-9", direction: "inbound", phase: "preparing" }] })
        AppContext.engineSession = transferTest.session
        transferTest.poll()
        tryVerify(function() { const s = transferTest.session.snapshot; return !!s && s.primarySessionId === "in-9" })
        const c = createTemporaryObject(centreC, tc, { width: 1280, inShell: true })
        compare(c.view.inbound, true)
        compare(TransferLabels.rowLine(c.view.centreRows[0], c.view.inbound, ""), "Received")
    }

    // A send the receiver would not take, before any file moved, offers to
    // pair again with that device, as history does, and that starts pairing
    // with it; one with no listed device, or an inbound one, offers nothing.
    function test_refusedSendOffersToPairAgain() {
        transferTest.setDevices([{ id: "dev-7", name: "Studio", fingerprintSuffix: "ab12", trusted: true, remoteTrusted: false },
                                 { id: "dev-8", name: "Other", fingerprintSuffix: "cd34", trusted: true }])
        const snap = { phase: "canceled", progress: 0, totalBytes: 400000000, fileCount: 1, peerName: "Studio",
                       peerFingerprint: "ab12", sessionNames: ["movie.mkv"] }
        transferTest.setSnapshot(snap)
        const r = createTemporaryObject(rootC, tc, { width: 500, height: 700, engineApi: transferTest.engine,
                                                     engineSession: transferTest.session })
        transferTest.poll()
        tryVerify(function() { return transferTest.session.devices.count === 2 })
        const nav = r.navigator
        nav.push("/transfer")
        const p = nav.currentPage.screenItem
        p.controller.autoPoll = false
        p.controller.reload()
        tryCompare(p.controller, "view", "canceled")
        verify(findByName(p, "canceledHint").text.indexOf("pair again") >= 0)
        // The hint is read whole, its way out included, also at 500 px.
        verify(!findByName(p, "canceledHint").truncated, "the hint is cut")
        const button = findByName(p, "pairAgain")
        tryVerify(function() { return button.visible }, 5000, "no Pair again beside the hint")
        compare(button.label, "Pair again")
        button.action()
        tryCompare(nav, "currentRouteName", "/pairing")
        compare(nav.currentPage.screenItem.peerId, "dev-7")
        tryVerify(function() { return transferTest.calls().indexOf("beginPairing dev-7") >= 0 }, 5000)
        transferTest.setDevices([])
    }
    function test_noPairAgainWhereItCannotHelp_data() {
        return [
            { tag: "device not listed", snap: { phase: "canceled", progress: 0, totalBytes: 400000000, fileCount: 1,
                                                peerName: "Gone", peerFingerprint: "ffff", sessionNames: ["movie.mkv"] } },
            { tag: "canceled after files moved", snap: { phase: "canceled", progress: 0.5, totalBytes: 400000000, fileCount: 2,
                                                         peerName: "Studio", peerFingerprint: "ab12",
                                                         sessionPaths: ["/home/u/a.mkv", "/home/u/b.mkv"] } },
        ]
    }
    function test_noPairAgainWhereItCannotHelp(data) {
        fakeSession.snapshot = data.snap
        fakeSession.devices = { count: 1, get: function(i) { return { id: "dev-7", name: "Studio", fingerprintSuffix: "ab12" } } }
        AppContext.engineSession = fakeSession
        transferTest.setSnapshot(data.snap)
        const p = createTemporaryObject(progressC, tc)
        p.controller.autoPoll = false
        tryCompare(p.controller, "view", "canceled")
        verify(!findByName(p, "pairAgain").visible)
        fakeSession.devices = null
    }

    // ---- the queues by keyboard alone ----

    // A batch of thousands, as the engine lists it (every name, the paths
    // reached so far): the centre counts and lists every row in each form,
    // and the tablet and phone forms count the six they show.
    function test_centreShowsAThousandsFileBatch_data() {
        return [{ tag: "desktop", w: 1280 }, { tag: "tablet", w: 800 }, { tag: "phone", w: 500 }]
    }
    function test_centreShowsAThousandsFileBatch(data) {
        const names = [], paths = []
        for (let i = 0; i < 3000; ++i) names.push("photo-" + i + ".jpg")
        for (let i = 0; i < 1200; ++i) paths.push("/src/" + names[i])
        fakeSession.snapshot = { phase: "transferring", progress: 0.4, totalBytes: 3000000, bytesPerSecond: 1000000,
                                 fileCount: 3000, peerName: "Studio", sessionNames: names, sessionPaths: paths,
                                 primarySessionId: "out-1", sessions: [{ id: "out-1", direction: "outbound", phase: "transferring" }] }
        AppContext.engineSession = fakeSession
        const c = createTemporaryObject(centreC, tc, { width: data.w, inShell: true })
        compare(c.rows.count, 3000)
        compare(c.doneRows, 1199)
        if (data.w >= 1024) {
            compare(findByName(c, "doneFailed").value, "1199 / 0")
            compare(findByName(c, "queueTitle").text, "File queue · 3000")
            tryCompare(findByName(c, "queueList"), "count", 3000)
        } else if (data.w >= 600) {
            compare(findByName(c, "queueTitle").text, "File queue · 6")
        } else {
            compare(findByName(c, "viewAll").label, "View all 3000")
            compare(findByName(c, "phoneFooter").text, "Done 6 · failed 0 · waiting 0")
        }
        // The batch moves on: the counts follow.
        paths.push("/src/" + names[1200])
        fakeSession.snapshot = Object.assign({}, fakeSession.snapshot, { progress: 0.41, sessionPaths: paths })
        compare(c.doneRows, 1200)
    }

    function focused() { return tc.Window.activeFocusItem }
    function within(item, outer) { for (let p = item; p; p = p.parent) if (p === outer) return true; return false }
    function ringOn(item) {
        const kids = item.children
        for (let i = 0; i < kids.length; ++i) if (kids[i].border !== undefined && kids[i].target === item) return kids[i].visible
        return false
    }
    // Tab until `pred` holds for the focused item; false after 30 presses.
    function tabUntil(pred) {
        for (let i = 0; i < 30; ++i) { keyClick(Qt.Key_Tab); if (pred(focused())) return true }
        return false
    }
    function rowOf(item) { for (let p = item; p; p = p.parent) if (p.index !== undefined && p.press !== undefined) return p; return null }

    // The file queue is one Tab stop: Tab reaches the current row, the arrows
    // move between rows, the active row's actions follow it in the Tab
    // order, Enter retries a failed row, and the next Tab leaves the list.
    function test_queueByKeyboardAlone() {
        const snap = { phase: "transferring", progress: 0.3, totalBytes: 500000000, bytesPerSecond: 1000000,
                       peerName: "Studio", sessionPaths: ["/home/u/a.mkv", "/home/u/b.mkv", "/home/u/c.mkv"],
                       fileCount: 3, queuedFileCount: 2, queuedNames: ["d.mkv", "e.mkv"] }
        fakeSession.snapshot = snap
        AppContext.engineSession = fakeSession
        const s = createTemporaryObject(queueC, tc).screen
        const list = findByName(s, "queueRows")
        tryVerify(function() { return list.count === 5 })
        compare(s.rows.toList().map(function(r) { return r.kind }), ["done", "done", "active", "waiting", "waiting"])
        s.forceActiveFocus()
        verify(tabUntil(function(f) { return within(f, list) }), "Tab never reaches the queue")
        compare(focused().objectName, "queueRowPress")
        compare(rowOf(focused()).index, 0)
        verify(ringOn(focused()), "no focus ring on the row")
        const calls = function(what) { return transferTest.calls().filter(function(c) { return c === what }).length }

        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Down)
        compare(rowOf(focused()).index, 2)
        verify(ringOn(focused()))
        // The active row's own actions follow it in the Tab order.
        keyClick(Qt.Key_Tab)
        compare(focused().objectName, "queuePause")
        verify(ringOn(focused()))
        const pauses = calls("pause")
        keyClick(Qt.Key_Return)
        tryVerify(function() { return calls("pause") === pauses + 1 })
        keyClick(Qt.Key_Tab)
        compare(focused().objectName, "queueCancel")
        keyClick(Qt.Key_Tab, Qt.ShiftModifier)
        keyClick(Qt.Key_Tab, Qt.ShiftModifier)
        compare(focused().objectName, "queueRowPress")
        compare(rowOf(focused()).index, 2)

        // The batch fails: a new reading of as many rows keeps the focus on
        // its row, and Space retries it.
        fakeSession.snapshot = Object.assign({}, snap, { phase: "failed", failedFileCount: 1 })
        compare(s.rows.get(2).kind, "failed")
        compare(focused().objectName, "queueRowPress")
        compare(rowOf(focused()).index, 2)
        const retries = calls("resume")
        keyClick(Qt.Key_Space)
        tryVerify(function() { return calls("resume") === retries + 1 })
        keyClick(Qt.Key_Up)
        compare(rowOf(focused()).index, 1)
        // Rows other than the current one are no Tab stops: one Tab leaves.
        keyClick(Qt.Key_Tab)
        compare(focused().objectName, "next")
        keyClick(Qt.Key_Tab, Qt.ShiftModifier)
        verify(within(focused(), list))
        compare(rowOf(focused()).index, 1)
    }

    // The centre's queue card: the same one Tab stop, and Enter opens a
    // received file, with the ring on the row.
    function test_centreQueueCardByKeyboard() {
        const opened = []
        const rows = [
            { kind: "done", name: "a.jpg", glyph: "image", progress: 1, path: "/in/a.jpg" },
            { kind: "done", name: "b.jpg", glyph: "image", progress: 1, path: "/in/b.jpg" },
            { kind: "active", name: "c.mkv", glyph: "video", progress: 0.4, path: "" },
            { kind: "waiting", name: "d.mkv", glyph: "video", progress: 0, path: "", position: 4 },
        ]
        const model = createTemporaryObject(rowsC, tc)
        model.assign(rows)
        const c = createTemporaryObject(cardC, tc, { rows: model, inbound: true, preview: function(p) { opened.push(p) } })
        const list = findByName(c, "queueList")
        tryVerify(function() { return list.count === 4 })
        c.forceActiveFocus()
        verify(tabUntil(function(f) { return within(f, list) }), "Tab never reaches the card's list")
        compare(rowOf(focused()).index, 0)
        verify(ringOn(focused()))
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Return)
        compare(opened, ["/in/b.jpg"])
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Return)              // a file still on its way opens nothing
        compare(opened, ["/in/b.jpg"])
        verify(ringOn(focused()))
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Down)                // stays on the last row
        compare(rowOf(focused()).index, 3)
        keyClick(Qt.Key_Tab)
        compare(focused().objectName, "cardAction")
        keyClick(Qt.Key_Tab)
        compare(rowOf(focused()).index, 3)
    }

    // The failed, declined and paused scenes in both languages and themes,
    // saved for review (tests/shots in the build folder) when CRVN_SHOTS is set.
    function test_scenesForReview() {
        if (!transferTest.shotsWanted()) skip("screenshots not asked for (CRVN_SHOTS)")
        const inbox = inboxWith("clip.mov.crvn.partial")
        const scenes = [
            { name: "failed-receive", screen: centreC, w: 1280,
              snap: { phase: "failed", progress: 0.19, totalBytes: 400000000, fileCount: 1, peerName: "Studio",
                      sessionPaths: [inbox + "/clip.mov"], receiveInboxDir: inbox } },
            { name: "declined-send", screen: centreC, w: 1280,
              snap: { phase: "canceled", progress: 0, totalBytes: 188743680, fileCount: 3, peerName: "Studio",
                      sessionNames: ["a.mkv", "b.mkv", "c.mkv"] } },
            { name: "paused-centre", screen: centreC, w: 1280,
              snap: { phase: "paused", progress: 0.42, totalBytes: 400000000, bytesPerSecond: 28416000, fileCount: 2,
                      peerName: "Studio", sessionPaths: ["/home/u/a.mkv", "/home/u/b.mkv"] } },
            { name: "paused-phone", screen: centreC, w: 500,
              snap: { phase: "paused", progress: 0.42, totalBytes: 400000000, bytesPerSecond: 28416000, fileCount: 2,
                      peerName: "Studio", sessionPaths: ["/home/u/a.mkv", "/home/u/b.mkv"] } },
            { name: "declined-receive", screen: centreC, w: 1280, history: true,
              snap: { phase: "canceled", progress: 0, totalBytes: 1000, fileCount: 1, peerName: "desk-a" } },
            { name: "offer-waiting-receive", screen: centreC, w: 1280,
              snap: { phase: "preparing", progress: 0, totalBytes: 1000, fileCount: 1, peerName: "desk-a",
                      primarySessionId: "in-1", sessions: [{ id: "in-1", direction: "inbound", phase: "preparing" }] } },
            { name: "declined-progress", screen: progressC, w: 1280,
              snap: { phase: "canceled", progress: 0, totalBytes: 188743680, fileCount: 3, peerName: "Studio" } },
            { name: "paused-progress", screen: progressC, w: 1280,
              snap: { phase: "paused", progress: 0.42, totalBytes: 400000000, bytesPerSecond: 28416000, fileCount: 1,
                      peerName: "Studio", sessionPaths: ["/home/u/a.mkv"] } },
            { name: "starting-progress", screen: progressC, w: 1280,
              snap: { phase: "transferring", progress: 0, totalBytes: 188743680, fileCount: 3, peerName: "Studio" } },
        ]
        // A batch of photos and one large archive, paused a third of the way:
        // the centre's type card with each type's own files, bytes and progress.
        const photos = ["p0.jpg", "p1.jpg", "p2.jpg"].map(n => transferTest.writeFile(n, "x".repeat(1000), false))
        photos.push(photos[0].substring(0, photos[0].lastIndexOf("/")) + "/archive.bin")   // under way: no size to read
        for (const w of [1280, 560])
            scenes.push({ name: "types-paused-" + w, screen: centreC, w: w,
                          snap: { phase: "paused", progress: 0.33, totalBytes: 3000 + 524288000, bytesPerSecond: 28416000,
                                  fileCount: 4, peerName: "Studio", sessionPaths: photos,
                                  sessionNames: ["p0.jpg", "p1.jpg", "p2.jpg", "archive.bin"] } })
        // The receiver asked to take a batch of 501 files, as the engine offers it.
        scenes.push({ name: "offer-batch-request", screen: receiveC, w: 1280, offer: true })
        scenes.push({ name: "offer-batch-request-narrow", screen: receiveC, w: 500, offer: true })
        // The keyboard's scenes, with the focus ring where a walk leaves it.
        const moving = { phase: "transferring", progress: 0.42, totalBytes: 400000000, bytesPerSecond: 28416000, fileCount: 3,
                         peerName: "Studio", sessionPaths: ["/home/u/a.mkv", "/home/u/b.mkv", "/home/u/c.mkv"],
                         queuedFileCount: 2, queuedNames: ["d.mkv", "e.mkv"] }
        const received = { phase: "transferring", progress: 0.6, totalBytes: 400000000, bytesPerSecond: 28416000, fileCount: 4,
                           peerName: "Studio", receiveInboxDir: "/in",
                           sessionPaths: ["/in/a.jpg", "/in/b.jpg", "/in/c.mkv"] }
        const refused = { phase: "canceled", progress: 0, totalBytes: 188743680, fileCount: 3, peerName: "Studio",
                          peerFingerprint: "ab12" }
        const row = function(s, name, i) {
            const list = findByName(s, name)
            list.currentIndex = i
            return list.currentItem.press
        }
        for (const w of [1280, 560]) {
            scenes.push({ name: "queue-row-focus-" + w, screen: queueC, w: w, snap: moving,
                          focus: s => row(s.screen, "queueRows", 2) })
            scenes.push({ name: "queue-action-focus-" + w, screen: queueC, w: w, snap: moving,
                          focus: s => findByName(row(s.screen, "queueRows", 2).parent, "queueCancel") })
            scenes.push({ name: "refused-pair-again-" + w, screen: progressC, w: w, snap: refused,
                          focus: s => findByName(s, "pairAgain") })
        }
        scenes.push({ name: "centre-row-focus-1280", screen: centreC, w: 1280, snap: received,
                      focus: s => row(s, "queueList", 1) })
        scenes.push({ name: "centre-row-focus-560", screen: centreC, w: 560, snap: received,
                      focus: s => findByName(s, "queueRowPress") })
        fakeSession.devices = { count: 1, get: function(i) { return { id: "dev-7", name: "Studio", fingerprintSuffix: "ab12" } } }
        // The receiver's declined offer, as the session records it.
        transferTest.recordEnded("desk-a", 1000, false, ["photo-000.jpg"], "declinedHere")
        for (const lang of ["en", "zh"]) {
            for (const mode of [1, 2]) {
                L10n.setting = lang
                Theme.mode = mode
                for (const sc of scenes) {
                    AppContext.historyStore = sc.history ? transferTest.history : null
                    if (sc.offer) {
                        transferTest.setStatus({ inboundOfferPending: true, inboundOfferName: "photo-000.jpg",
                                                 inboundOfferBytes: 1000, inboundOfferPeerId: "peer-1",
                                                 inboundOfferPeerName: "desk-a" })
                        transferTest.setEngineSnapshot({ phase: "preparing", fileCount: 501, totalBytes: 536870912,
                                                         pendingOffers: [{ offerId: "o1", peerId: "peer-1",
                                                                           name: "photo-000.jpg", size: 1000 }],
                                                         sessions: [{ id: "s1", direction: "inbound", phase: "preparing",
                                                                      peerId: "peer-1", fileCount: 501,
                                                                      totalBytes: 536870912 }] })
                        AppContext.engineSession = transferTest.session
                        transferTest.poll()
                        tryVerify(function() { return !!transferTest.session.status && !!transferTest.session.snapshot })
                    } else {
                        fakeSession.snapshot = sc.snap
                        transferTest.setSnapshot(sc.snap)
                        AppContext.engineSession = fakeSession
                    }
                    const props = sc.screen === centreC ? { width: sc.w, height: 800, inShell: true } : { width: sc.w, height: 800 }
                    const s = createTemporaryObject(sc.screen, tc, props)
                    if (sc.screen === progressC) { s.controller.autoPoll = false; s.controller.reload() }
                    if (sc.offer) { s.controller.autoTick = false; tryVerify(() => findByName(s, "fileLine").text.indexOf("512.0 MB") >= 0) }
                    waitForRendering(s)
                    wait(800)   // bars and theme colours animate into place
                    if (sc.focus) {
                        const f = sc.focus(s)
                        verify(f && f.visible, sc.name + ": nothing to focus")
                        f.forceActiveFocus(Qt.TabFocusReason)
                        waitForRendering(s)
                    }
                    const img = grabImage(s)
                    const path = transferTest.shotPath(sc.name + "-" + lang + "-" + (mode === 2 ? "dark" : "light"))
                    compare(img.width, sc.w)
                    img.save(path)
                    s.destroy()
                }
            }
        }
        fakeSession.devices = null
        AppContext.historyStore = null
        L10n.setting = "en"
        Theme.mode = 1
    }
}
