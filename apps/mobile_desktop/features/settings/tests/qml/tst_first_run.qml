import QtQuick
import QtTest
import QtQuick.Controls
import Corvane.Design
import Corvane.Shell

TestCase {
    id: tc
    name: "FirstRun"
    width: 1280
    height: 800
    when: windowShown
    visible: true

    Component { id: rootComponent; RootContent { firstRoute: "/splash" } }

    function start(settings, engine) {
        const r = createTemporaryObject(rootComponent, tc, { width: 1280, height: 800, appSettings: settings, engineApi: engine })
        verify(r)
        return r
    }
    function screen(r) { return r.navigator.currentPage.screenItem }
    function chain(item) { let s = ""; for (let p = item; p; p = p.parent) s += (p.objectName || p.toString().split("(")[0]) + ":" + p.visible + " "; return s }
    function press(item) { if (item && !item.visible) console.log(chain(item)); verify(item, "control missing"); verify(item.visible, "control hidden: " + item.objectName); mouseClick(item) }

    function test_freshThenSecondStart() {
        const dir = kit.newDataDir()
        let settings = kit.openSettings(dir)
        verify(!settings.onboardingCompleted)
        let r = start(settings, kit.mockEngine())
        compare(r.navigator.currentRouteName, "/splash")
        tryCompare(r.navigator, "currentRouteName", "/onboarding")
        compare(r.navigator.depth, 1)       // the splash left the history
        press(findChild(screen(r), "onboardingSkip"))
        compare(r.navigator.currentRouteName, "/permission")
        compare(r.navigator.depth, 1)
        verify(settings.onboardingCompleted)
        press(findChild(screen(r), "permissionContinue"))
        compare(r.navigator.currentRouteName, "/")
        compare(r.navigator.depth, 1)
        kit.waitForWrites(settings)
        r.destroy()

        // A second start on the same data directory goes straight to the shell.
        settings = kit.openSettings(dir)
        verify(settings.onboardingCompleted)
        r = start(settings, kit.mockEngine())
        compare(r.navigator.currentRouteName, "/splash")
        // The shell the start built under the splash is the one shown after
        // it: building a second would hold the first frames after the splash.
        compare(r.navigator.depth, 2)
        const underSplash = r.navigator.currentPage.StackView.view.get(0)
        compare(underSplash.routeName, "/")
        const shell = underSplash.screenItem
        const seen = []
        r.navigator.routeCountUpdated.connect(function() { seen.push(r.navigator.currentRouteName) })
        tryCompare(r.navigator, "currentRouteName", "/")
        compare(seen.indexOf("/onboarding"), -1)
        compare(r.navigator.depth, 1)
        verify(r.navigator.currentPage.screenItem === shell, "a second shell was built")
    }

    function test_onboardingPagesThenGetStarted() {
        const settings = kit.openSettings(kit.newDataDir())
        const r = start(settings, kit.mockEngine())
        tryCompare(r.navigator, "currentRouteName", "/onboarding")
        const s = screen(r)
        const next = findChild(s, "onboardingNext")
        compare(next.label, "Next")
        compare(findChild(s, "onboardingDots").Accessible.name, "1 / 3")
        press(next); press(next)
        compare(s.currentPage, 2)
        compare(next.label, "Get started")
        compare(r.navigator.currentRouteName, "/onboarding")
        press(next)
        compare(r.navigator.currentRouteName, "/permission")
        verify(settings.onboardingCompleted)
    }

    function test_permissionScreenWithoutDevicePermissions_data() {
        return [{ tag: "continue", control: "permissionContinue" }, { tag: "later", control: "permissionLater" }]
    }
    function test_permissionScreenWithoutDevicePermissions(data) {
        const settings = kit.openSettings(kit.newDataDir())
        const r = start(settings, kit.mockEngine())
        r.navigator.start("/permission")
        const s = screen(r)
        verify(findChild(s, "permissionIntro").text.indexOf("needs no extra device permissions") > 0)
        press(findChild(s, data.control))
        compare(r.navigator.currentRouteName, "/")
        compare(r.navigator.depth, 1)
    }

    function test_engineFailureShowsErrorThenRetry() {
        const settings = kit.openSettings(kit.newDataDir())
        settings.completeOnboarding(true)
        const engine = kit.testEngine(true)
        const r = start(settings, engine)
        const s = screen(r)
        tryVerify(function() { return findChild(s, "splashError").visible })
        verify(!findChild(s, "splashWaiting").visible)
        press(findChild(s, "splashDetails"))
        compare(r.navigator.currentRouteName, "/error")
        r.navigator.maybePop()
        compare(r.navigator.currentRouteName, "/splash")
        verify(findChild(s, "splashError").visible)
        kit.setEngineFailStatus(engine, false)
        press(findChild(s, "splashRetry"))
        verify(findChild(s, "splashWaiting").visible)
        tryCompare(r.navigator, "currentRouteName", "/")
    }
    // The frameless window can always be minimised, maximised and closed:
    // exactly one set of caption buttons shows on every first-start route
    // and on the shell, at both widths; an app bar's own × never stands
    // beside the window's ×.
    function captionButtons(item, out) {
        if (!item.visible) return out
        if (item.glyph !== undefined && item.isClose !== undefined) out.push(item)
        for (let i = 0; i < item.children.length; ++i) captionButtons(item.children[i], out)
        return out
    }
    function closeControls(item, out) {
        if (!item.visible) return out
        if (item.close === true && item.action !== undefined && item.glyph === undefined) out.push(item)
        for (let i = 0; i < item.children.length; ++i) closeControls(item.children[i], out)
        return out
    }
    function test_firstStartWindowControls_data() {
        const rows = []
        for (const route of ["/splash", "/onboarding", "/permission", "/"])
            for (const w of [560, 1280]) rows.push({ tag: route + " " + w, route: route, w: w })
        return rows
    }
    function test_firstStartWindowControls(data) {
        const settings = kit.openSettings(kit.newDataDir())
        const r = createTemporaryObject(firstRouteRoot, tc, { width: data.w, height: 800, appSettings: settings,
                                                              engineApi: kit.mockEngine(), firstRoute: data.route })
        verify(r)
        compare(r.navigator.currentRouteName, data.route)
        waitForRendering(r)
        const glyphs = captionButtons(r, []).map(b => b.glyph).sort()
        compare(glyphs.join(","), "close,maximize,minimize")
        const windowClose = captionButtons(r, []).filter(b => b.isClose)[0]
        const closeLeft = windowClose.mapToItem(r, 0, 0).x
        for (const c of closeControls(r, [])) {
            const right = c.mapToItem(r, c.width, 0).x
            verify(right < closeLeft - 2 * 46, "an app bar's × stands beside the window's × at x " + right)
        }
    }
    Component { id: firstRouteRoot; RootContent {} }
    // An engine that refused its data folder (the identity could not be
    // read) stops the start at the splash with its reason; onboarding under
    // a new identity never shows.
    Component { id: closeCounter; QtObject { property int closes: 0; function close() { closes++ } } }
    function test_identityFailureStopsAtTheSplash() {
        const reason = "Bad state: native setDataDir failed (-1): E_IDENTITY_STORE"
        const controls = createTemporaryObject(closeCounter, tc)
        const r = createTemporaryObject(firstRouteRoot, tc, { width: 1280, height: 800, appSettings: kit.openSettings(kit.newDataDir()),
                                                              engineApi: kit.mockEngine(), firstRoute: "/splash",
                                                              windowControls: controls, dataDirFailure: reason })
        verify(r)
        const s = screen(r)
        verify(findChild(s, "splashError").visible)
        verify(!findChild(s, "splashWaiting").visible)
        compare(findChild(s, "splashErrorTitle").text, T.t("Local identity store unavailable", "本地身份存储不可用"))
        compare(findChild(s, "splashErrorReason").text, reason)
        verify(!findChild(s, "splashRetry").visible)
        press(findChild(s, "splashQuit"))
        compare(controls.closes, 1)
        compare(r.navigator.currentRouteName, "/splash")
        press(findChild(s, "splashDetails"))
        compare(r.navigator.currentRouteName, "/error")
        compare(screen(r).code, "E_IDENTITY_STORE")
    }

    // The UI's store, as the start-up hands it on: slow, then open, or failed.
    Component { id: fakeStore; QtObject { property string state: "opening"; property string failure: ""
                                          property string setAside: ""; property int retries: 0
                                          function retry() { retries++; state = "opening"; failure = "" } } }
    // A store slower than the start-up's limit: the splash says it still
    // opens and waits, and goes on by what the store said once it opened.
    function test_aSlowStoreIsWaitedForAtTheSplash() {
        const settings = kit.openSettings(kit.newDataDir())
        const store = createTemporaryObject(fakeStore, tc)
        const r = createTemporaryObject(firstRouteRoot, tc, { width: 1280, height: 800, appSettings: settings,
                                                              engineApi: kit.mockEngine(), firstRoute: "/splash",
                                                              storeOpening: store })
        verify(r)
        const s = screen(r)
        tryCompare(s, "booted", true)
        compare(r.navigator.currentRouteName, "/splash")
        verify(findChild(s, "splashWaiting").visible)
        verify(findChild(s, "splashStoreWaiting").visible)
        // The store's values arrive with it: onboarding was done.
        settings.completeOnboarding()
        store.state = "open"
        tryCompare(r.navigator, "currentRouteName", "/")
    }
    // A store that failed: the error view with the store's reason; Retry
    // opens it again and the splash waits again.
    function test_aFailedStoreShowsTheErrorWithRetry() {
        const settings = kit.openSettings(kit.newDataDir())
        const store = createTemporaryObject(fakeStore, tc, { state: "failed",
                                                             failure: "the data store is in use by another process" })
        const r = createTemporaryObject(firstRouteRoot, tc, { width: 1280, height: 800, appSettings: settings,
                                                              engineApi: kit.mockEngine(), firstRoute: "/splash",
                                                              storeOpening: store })
        verify(r)
        const s = screen(r)
        verify(findChild(s, "splashError").visible)
        compare(findChild(s, "splashErrorTitle").text, T.t("Saved settings could not be opened", "无法打开已保存的设置"))
        compare(findChild(s, "splashErrorReason").text, "the data store is in use by another process")
        // The keyboard reaches Retry first.
        keyClick(Qt.Key_Tab)
        verify(findChild(s, "splashRetry").activeFocus)
        press(findChild(s, "splashDetails"))
        compare(r.navigator.currentRouteName, "/error")
        compare(screen(r).code, "E_APP_STORE")
        r.navigator.maybePop()
        tryCompare(r.navigator, "currentRouteName", "/splash")
        press(findChild(s, "splashRetry"))
        compare(store.retries, 1)
        verify(findChild(s, "splashWaiting").visible)
        verify(findChild(s, "splashStoreWaiting").visible)
        store.state = "open"
        tryCompare(r.navigator, "currentRouteName", "/onboarding")
    }
}
