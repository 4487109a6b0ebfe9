import QtQuick
import Corvane.Shell
import Corvane.Design

// Side navigation, title bar, caption buttons and the shell's own navigator.
FocusScope {
    id: shell
    property int initialTab: 0
    property real sideNavWidth: Theme.sidebar.expandedWidth
    readonly property alias controller: ctl
    readonly property alias navigator: nav
    readonly property real windowWidth: width
    readonly property bool collapsed: !(ctl.navExpanded && windowWidth >= 900)

    DesktopShellController {
        id: ctl
        initialTab: shell.initialTab
        onShowTabRequested: (route) => {
            QelModals.clearToasts()
            if (ShellGlobals.desktopShellNavigator) ShellGlobals.desktopShellNavigator.pushRemovingAll(route, undefined, 1)
        }
        onPopRequested: nav.maybePop()
    }

    // The transfer centre's tab is made once and shown again at each visit:
    // building it anew (its cards, its list) held the window up for a frame
    // of a few hundred milliseconds, right when an accepted batch begins.
    // It stays owned here between visits, out of the scene. Made at the
    // size it is shown at, so that it is made in the form (desktop, tablet)
    // it is shown in.
    Item { id: keeper; visible: false; width: nav.width; height: nav.height }
    property Item keptCentre: null
    function keptProperties(r) { return Object.assign({ "anchors.fill": keeper }, r.properties) }
    // Made ahead of its first visit, a piece per frame, once the shell shows:
    // a batch accepted before the centre was ever opened finds it made.
    property var centreBuild: null
    function buildCentre() {
        if (keptCentre || centreBuild) return
        const r = RouteTable.tabPage(1, true)
        if (!r || !r.screen) return
        const inc = r.screen.incubateObject(keeper, keptProperties(r), Qt.Asynchronous)
        if (!inc) return
        const done = function() {
            if (inc.status === Component.Ready && !keptCentre) keptCentre = inc.object
            if (centreBuild === inc) centreBuild = null
        }
        if (inc.status !== Component.Loading) { done(); return }
        centreBuild = inc
        inc.onStatusChanged = function() { if (inc.status !== Component.Loading) done() }
    }
    // Goes with the shell, unlike a call queued for later.
    Timer { id: centreSoon; interval: 0; onTriggered: shell.buildCentre() }
    function tabPage(tab) {
        const r = RouteTable.tabPage(tab, true)
        if (tab !== 1 || !r || !r.screen) return r
        if (centreBuild) centreBuild.forceCompletion()
        // Another page shows it (the same tab twice on the stack): that one makes its own.
        if (keptCentre && keptCentre.parent !== null && keptCentre.parent !== keeper) return r
        if (!keptCentre) keptCentre = r.screen.createObject(keeper, keptProperties(r))
        return keptCentre ? { screen: r.screen, properties: r.properties, kept: keptCentre } : r
    }

    function generate(name, arg) {
        if (name === "/" || name === "/devices") {
            const tab = name === "/" ? ShellTabs.tabOfArgument(arg) : -1
            if (tab >= 0) ctl.takeRouteTab(tab)
            return tabPage(ctl.currentTab)
        }
        const tabs = ["/devices", "/transfer-center", "/history", "/trusted", "/settings", "/about-tab"]
        const t = tabs.indexOf(name)
        if (t > 0) return tabPage(t)
        return RouteTable.featurePage(name, arg) || tabPage(ctl.currentTab)
    }

    Row {
        anchors.fill: parent
        AppSideNav {
            id: sideNav
            width: shell.collapsed ? 56 : shell.sideNavWidth
            height: parent.height
            selectedIndex: ctl.currentTab
            collapsed: shell.collapsed
            select: function(i) { ctl.selectTab(i) }
            toggle: function() { ctl.toggleNav() }
        }
        Rectangle {
            width: parent.width - (shell.collapsed ? 56 : shell.sideNavWidth)
            height: parent.height
            color: Theme.qel.bg
            Rectangle {
                id: titleBar
                width: parent.width; height: 40
                color: Theme.qel.surface
                QelWindowDragRegion {
                    width: parent.width - 140; height: parent.height
                    QelText { x: 16; width: parent.width - 16; height: parent.height; text: T.t("Corvane", "鸦帆"); font.pixelSize: 12; color: Theme.qel.textSecondary }
                }
            }
            Item {
                id: scope
                readonly property bool isDesktopShellScope: true
                readonly property var selectTab: function(i) { ctl.selectTab(i) }
                readonly property var toggleNav: function() { ctl.toggleNav() }
                readonly property bool navExpanded: ctl.navExpanded && shell.windowWidth >= 900
                readonly property bool canGoBack: ctl.canGoBack
                readonly property bool canGoForward: ctl.canGoForward
                readonly property var goBack: function() { ctl.goBack() }
                readonly property var goForward: function() { ctl.goForward() }
                y: 40
                width: parent.width; height: parent.height - 40
                Navigator {
                    id: nav
                    anchors.fill: parent
                    focus: true
                    generate: shell.generate
                    onRouteCountUpdated: ctl.updateRouteDepth(Math.max(0, routeCount - 1))
                }
            }
        }
    }
    Rectangle {
        anchors.right: parent.right
        width: 140; height: 40
        color: Theme.qel.surface
        QelWindowControls { anchors.right: parent.right }
    }
    Component.onCompleted: {
        ShellGlobals.publish(shell, nav)
        // Toasts stay off the side navigation.
        QelOverlay.navigation = sideNav
        nav.start(ShellTabs.tabRoute(ctl.currentTab))
        centreSoon.start()
    }
    Component.onDestruction: {
        // Not left half made under a keeper that goes.
        if (centreBuild) centreBuild.forceCompletion()
        ShellGlobals.withdraw(shell)
        if (QelOverlay.navigation === sideNav) QelOverlay.navigation = null
        ctl.dispose()
    }
}
