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

    // A root built by a test fills the shared context with its own objects:
    // every test starts from the recording engine again.
    function init() {
        AppContext.engineApi = transferTest.engine
        AppContext.engineSession = null
        QelOverlay.layer = layer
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
        const pic = createTemporaryObject(previewC, tc, { path: transferTest.writeFile("broken.png", "not a picture", false) })
        compare(pic.controller.kind, "image")
        tryVerify(function() { return findByName(pic, "imageError").visible }, 5000)
        const good = createTemporaryObject(previewC, tc, { path: transferTest.writeFile("notes.txt", "hello", false) })
        tryVerify(function() { return !good.controller.loading })
        verify(!findByName(good, "linesCutNotice").visible)
        verify(!findByName(good, "binaryNotice").visible)
    }

    function test_executableAsksBeforeItOpens() {
        const before = layer.children.length
        const p = createTemporaryObject(previewC, tc, { path: transferTest.writeFile("run.sh.bin", "#!/bin/sh\n", true) })
        compare(p.controller.kind, "system")
        verify(p.controller.needsConfirmToOpen)
        compare(layer.children.length, before)   // nothing opened or asked on its own
        findByName(p, "openElsewhere").action()
        compare(layer.children.length, before + 1)
        layer.children[layer.children.length - 1].destroy()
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

    function test_routesRefuseAPreviewWithoutPath() {
        compare(TransferRoutes.page("/preview", undefined), null)
        compare(TransferRoutes.page("/preview", "/tmp/a.txt").properties.path, "/tmp/a.txt")
        compare(TransferRoutes.page("/files", undefined), undefined)
        compare(TransferRoutes.tabPage(1, true).properties.inShell, true)
        compare(TransferRoutes.tabPage(2, true), undefined)
    }
}
