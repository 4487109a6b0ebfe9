import QtQuick
import QtTest
import Corvane.Design
import Corvane.Shell

TestCase {
    id: tc
    name: "Shell"
    width: 1280
    height: 800
    when: windowShown

    Component { id: rootComponent; RootContent { firstRoute: "/" } }
    Component { id: fakeControls; QtObject {
        property int drags: 0
        property int maximizeCalls: 0
        property var maximizedAnswer: 1
        function isMaximized() { return maximizedAnswer }
        function maximizeOrRestore() { maximizeCalls++ }
        function drag() { drags++ }
        function getAccentColor() { return 0x000000FF }
    } }

    // The host's window controls as the appearance portal drives them.
    Component { id: fakePortalControls; QtObject {
        property bool darkMode: false
        function getAccentColor() { return null }
    } }

    function makeRoot(w, extra) {
        const r = createTemporaryObject(rootComponent, tc, Object.assign({ width: w, height: 700 }, extra || {}))
        verify(r)
        return r
    }
    function shellOf(r) { return r.navigator.currentPage.screenItem }
    function desktopOf(r) {
        const shell = shellOf(r)
        return findChild(shell, "") , shell.children[0].item
    }

    function test_shellChosenAt600_data() {
        return [{ tag: "599 phone", w: 599, desktop: false }, { tag: "600 desktop", w: 600, desktop: true }]
    }
    function test_shellChosenAt600(data) {
        const r = makeRoot(data.w)
        compare(shellOf(r).desktop, data.desktop)
        compare(ShellGlobals.desktopShellNavigator !== null, data.desktop)
    }

    function test_routeArgumentPicksTab_data() {
        return [
            { tag: "int 2 phone", w: 500, arg: 2, tab: 2, phone: 2 },
            { tag: "map tab 1", w: 500, arg: { tab: 1 }, tab: 1, phone: 1 },
            { tag: "map text tab", w: 500, arg: { tab: "1" }, tab: 0, phone: 0 },
            { tag: "5 phone settings", w: 500, arg: 5, tab: 5, phone: 4 },
            { tag: "5 desktop about", w: 900, arg: 5, tab: 5, phone: 4 },
        ]
    }
    function test_routeArgumentPicksTab(data) {
        const r = makeRoot(data.w)
        r.navigator.pushRemovingAll("/", data.arg)
        const shell = shellOf(r)
        compare(shell.tab, data.tab)
        compare(shell.phoneIndex, data.phone)
        if (data.w >= 600) compare(ShellGlobals.desktopShellNavigator.currentRouteName, "/about-tab")
    }

    function test_sideNavCollapsesBelow900() {
        const r = makeRoot(899)
        const desk = shellOf(r).children[0].item
        verify(desk.collapsed)
        r.width = 900
        verify(!desk.collapsed)
        desk.controller.toggleNav()
        verify(desk.collapsed)
        r.width = 1200
        verify(desk.collapsed)   // the user's choice holds when wide
    }

    function test_tabHistoryAndRouteDepth() {
        const r = makeRoot(1200)
        const desk = shellOf(r).children[0].item
        const nav = ShellGlobals.desktopShellNavigator
        compare(nav.depth, 2)                 // "/" under "/devices"
        compare(desk.controller.routeDepth, 1)
        desk.controller.selectTab(2)
        compare(nav.currentRouteName, "/history")
        compare(nav.depth, 2)
        nav.push("/pairing", { peerId: "p1" })
        tryCompare(desk.controller, "routeDepth", 2)
        verify(desk.controller.canGoBack)
        desk.controller.goBack()              // closes the page, not the tab
        compare(nav.currentRouteName, "/history")
        compare(desk.controller.currentTab, 2)
        desk.controller.goBack()
        compare(desk.controller.currentTab, 0)
        compare(nav.currentRouteName, "/devices")
        // An unknown name inside the shell shows the current tab anew.
        nav.push("/nowhere", undefined)
        compare(nav.currentPage.screenItem.screenName, "/devices")
    }

    function test_replacingTheShellStackWithTabArgument() {
        const r = makeRoot(1200)
        const desk = shellOf(r).children[0].item
        const nav = ShellGlobals.desktopShellNavigator
        desk.controller.selectTab(3)
        nav.pushRemovingAll("/", { tab: 1 })
        compare(nav.depth, 1)
        compare(nav.currentPage.screenItem.screenName, "/transfer-center")
        tryCompare(desk.controller, "currentTab", 1)
        tryCompare(desk.controller, "routeDepth", 0)
        compare(desk.controller.tabHistory, [0, 3])
    }

    function test_rootStartsWithShellUnderSplash() {
        const r = createTemporaryObject(rootComponent, tc, { width: 800, height: 600, firstRoute: "/splash" })
        // The splash stands over the shell; with no engine to answer it stays
        // and offers a retry (the way on is covered by the settings module).
        compare(r.navigator.currentRouteName, "/splash")
        compare(r.navigator.depth, 2)
        tryVerify(function() { return r.navigator.currentPage.screenItem.controller.failed })
    }

    function test_unknownRootRouteFailsAndKeepsStack() {
        const r = makeRoot(800)
        const before = r.navigator.depth
        let failed = false
        try { r.navigator.push("/nope", undefined) } catch (e) { failed = true }
        verify(failed)
        compare(r.navigator.depth, before)
        failed = false
        try { r.navigator.push("/history-batch", "x") } catch (e) { failed = true }
        verify(failed)
    }

    function test_routeArguments_data() {
        return [
            { tag: "pairing text yes", name: "/pairing", arg: { peerId: "a", autoConfirm: "true" }, key: "autoConfirm", want: false },
            { tag: "pairing no peer auto", name: "/pairing", arg: { autoConfirm: true }, key: "autoConfirm", want: true },
            { tag: "pairing not a map", name: "/pairing", arg: "a", key: "peerId", want: null },
            { tag: "qr scan", name: "/qr", arg: "scan", key: "mode", want: "scan" },
            { tag: "qr Scan", name: "/qr", arg: "Scan", key: "mode", want: "show" },
            { tag: "qr args", name: "/qr", arg: RouteTable.qrConnectArgs("scan"), key: "mode", want: "scan" },
            { tag: "files peer text", name: "/files", arg: "peer-1", key: "peerId", want: "peer-1" },
            { tag: "files args", name: "/files", arg: RouteTable.fileSelectArgs(null, ["/a", "/b", "/c"]), key: "paths", want: ["/a", "/b", "/c"] },
            { tag: "error code", name: "/error", arg: "E_NET", key: "code", want: "E_NET" },
            { tag: "error number", name: "/error", arg: 7, key: "code", want: "ENGINE_BOOT" },
            { tag: "about stand-alone", name: "/about", arg: undefined, key: "inShell", want: false },
            { tag: "legal", name: "/privacy", arg: undefined, key: "kind", want: "privacy" },
        ]
    }
    function test_routeArguments(data) {
        const r = makeRoot(500)
        const page = r.navigator.push(data.name, data.arg)
        const s = page.screenItem
        // Placeholders keep their arguments in `details`; built screens hold them as properties.
        const got = s.details !== undefined ? s.details[data.key] : data.key === "code" ? s.shownCode : s[data.key]
        compare(got, data.want)
    }

    // The pages still stacked go with their navigator, screens and all: none
    // is left to the garbage collector, which would take them later with
    // their scripts' objects already gone (TypeErrors).
    property int screensGone: 0
    Component { id: plainScreen; Item { QelTextField { width: 100 } Component.onDestruction: tc.screensGone++ } }
    Component { id: navigatorC; Navigator { width: 400; height: 300; generate: (n, a) => ({ screen: plainScreen, properties: {} }) } }
    function test_navigatorTakesItsPagesAlong() {
        failOnWarning(/.?/)
        screensGone = 0
        const nav = navigatorC.createObject(tc)
        nav.push("/a")
        nav.push("/b")
        nav.replace("/c")
        compare(screensGone, 0)
        wait(0)
        compare(screensGone, 1)              // the replaced one
        nav.destroy()
        tryCompare(tc, "screensGone", 3)
        gc()
        wait(0)
    }

    function test_filesRejectsOtherArgumentTypes() {
        let failed = false
        try { RouteTable.featurePage("/files", 42) } catch (e) { failed = true }
        verify(failed)
    }

    function test_windowControlsAndTitle() {
        const controls = createTemporaryObject(fakeControls, tc)
        const r = makeRoot(500, { windowControls: controls })
        // Host answers 1: understood as maximised.
        let found = null
        const stack = [r]
        while (stack.length) { const it = stack.pop(); if (it.maximised !== undefined && it.refresh) { found = it; break } for (let i = 0; i < it.children.length; ++i) stack.push(it.children[i]) }
        verify(found)
        compare(found.maximised, true)
        compare(r.appTitle, T.zh ? "鸦帆" : "Corvane")
        // The platform adds the display name to a title that does not end
        // with it: both follow the language, so English reads "Corvane" alone.
        compare(Qt.application.displayName, r.appTitle)
        compare(tc.Window.window.title, r.appTitle)
    }

    // In the system mode the theme follows the desktop's dark preference as
    // the portal reports it, while the UI runs; a chosen mode stays.
    function test_systemModeFollowsTheDesktopsDarkPreference() {
        const controls = createTemporaryObject(fakePortalControls, tc, { darkMode: true })
        const r = makeRoot(800, { windowControls: controls })
        compare(Theme.mode, 0)
        verify(!Theme.light)
        tryVerify(() => Qt.colorEqual(Theme.qel.bg, "#FF202020"))
        controls.darkMode = false
        verify(Theme.light)
        tryVerify(() => Qt.colorEqual(Theme.qel.bg, "#FFF3F3F3"))
        verify(Qt.colorEqual(r.color, "#FFF3F3F3"))
        controls.darkMode = true
        verify(!Theme.light)
        tryVerify(() => Qt.colorEqual(Theme.qel.bg, "#FF202020"))

        Theme.mode = 1                      // light, whatever the desktop says
        controls.darkMode = false
        controls.darkMode = true
        verify(Theme.light)
        Theme.mode = 0
        verify(!Theme.light)
        Theme.followSystemDark(null)        // a later root starts from scratch
        controls.darkMode = false
        verify(!Theme.light)
        Theme.systemDark = false
    }
}
