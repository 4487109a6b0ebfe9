import QtQuick
import QtTest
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
        const seen = []
        r.navigator.routeCountUpdated.connect(function() { seen.push(r.navigator.currentRouteName) })
        tryCompare(r.navigator, "currentRouteName", "/")
        compare(seen.indexOf("/onboarding"), -1)
        compare(r.navigator.depth, 1)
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
}
