import QtQuick
import Corvane.Shell
import Corvane.Design
import Corvane.Context
import Corvane.Settings

// The top of the UI: theme and language, the root navigator starting at
// "/splash", the overlay layer and the caption buttons outside the desktop shell.
Rectangle {
    id: root
    property QtObject windowControls: null
    property QtObject engineApi: null
    // The engine poll: status, devices (a list model) and snapshot.
    property QtObject engineSession: null
    property QtObject appSettings: null
    property QtObject historyStore: null
    property QtObject trustedStore: null
    property QtObject routeTracker: null
    // Brings inbound pairing requests and file offers to the user.
    property QtObject promptHost: null
    property bool engineAvailable: true
    // The engine's reason for refusing the data folder; the splash shows it.
    property string dataDirFailure
    // The damaged store set aside at this start (its new file name), told once.
    property string storeSetAside
    // The UI's store on its way in (state "open", "opening" or "failed");
    // the splash waits on it. Null when there is none to wait for.
    property QtObject storeOpening: null
    readonly property string setAsideName: storeSetAside.length > 0 ? storeSetAside
                                           : storeOpening ? storeOpening.setAside : ""
    property string firstRoute: "/splash"
    readonly property alias navigator: nav
    readonly property alias overlayLayer: overlay
    readonly property string appTitle: T.t("Corvane", "鸦帆")
    color: Theme.qel.bg

    // The title the platform shows follows the language. The platform adds
    // the display name to a title that does not end with it, so both follow,
    // or an English window would read "鸦帆 — Corvane".
    Binding { target: Qt.application; property: "displayName"; value: root.appTitle }
    Binding { target: root.Window.window; property: "title"; value: root.appTitle; when: root.Window.window !== null }

    function settingValue(name) {
        return appSettings && appSettings[name] !== undefined && appSettings[name] !== null ? appSettings[name] : ""
    }
    Binding { target: L10n; property: "setting"; value: String(root.settingValue("locale")) }
    Binding {
        target: Theme; property: "mode"
        value: { const m = root.settingValue("themeMode"); return m === "light" || m === 1 ? 1 : m === "dark" || m === 2 ? 2 : 0 }
    }
    Component.onCompleted: {
        WindowChannel.controls = windowControls
        RouteTable.settings = appSettings
        RouteTable.engineApi = engineApi
        RouteTable.engineSession = engineSession
        SettingsRoutes.dataDirFailure = dataDirFailure
        SettingsRoutes.storeOpening = storeOpening
        AppContext.engineApi = engineApi
        AppContext.engineSession = engineSession
        AppContext.appSettings = appSettings
        AppContext.historyStore = historyStore
        AppContext.trustedStore = trustedStore
        AppContext.engineAvailable = engineAvailable
        QelOverlay.layer = overlay
        Theme.initAccent(windowControls)
        // In the system mode the theme follows the desktop's dark preference live.
        Theme.followSystemDark(windowControls)
        nav.start(firstRoute)
    }
    onWindowControlsChanged: {
        WindowChannel.controls = windowControls
        Theme.followSystemDark(windowControls)
    }

    Component { id: shellComponent; AppShell {} }
    Navigator {
        id: nav
        anchors.fill: parent
        focus: true
        tracker: root.routeTracker
        generate: function(name, arg) {
            if (name === "/" || name === "") return { screen: shellComponent, properties: {} }
            return RouteTable.featurePage(name, arg)
        }
    }
    // The window has no frame, so some page always draws its caption
    // buttons: the desktop shell its own, every other route these (the
    // splash, onboarding and permission screens included, at any width).
    Item {
        objectName: "rootWindowControls"
        anchors.right: parent.right
        width: 140; height: 56
        visible: !(root.width >= 600 && nav.currentRouteName === "/")
        QelWindowControls { anchors.right: parent.right }
    }
    // Without the engine library the UI runs on its in-memory engine: say so.
    LimitWarn {
        objectName: "engineUnavailableNotice"
        visible: !root.engineAvailable
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: Math.min(parent.width - 32, 560)
        z: 900
        iconName: "warning"
        tone: Theme.qel.warning
        message: T.t("Transfers are unavailable: the engine library was not found.",
                     "传输不可用：未找到引擎库。")
    }
    // Told once, at the start that found the saved settings unreadable.
    Rectangle {
        id: storeNotice
        objectName: "storeSetAsideNotice"
        property bool dismissed: false
        visible: root.setAsideName.length > 0 && !dismissed
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        // Above the phone layout's tab bar, and above the engine notice when both show.
        anchors.bottomMargin: (root.width < 600 ? 72 : 16) + (root.engineAvailable ? 0 : 64)
        width: Math.min(parent.width - 32, 560)
        height: noticeText.implicitHeight + 28
        z: 900
        radius: 10
        color: Theme.qelCard
        border.width: 1
        border.color: Theme.qel.hairline
        QelSemanticIcon { x: 12; y: 14; name: "warning"; size: 16; color: Theme.qel.warning }
        QelText {
            id: noticeText
            x: 36; y: 14
            width: parent.width - 48 - noticeOk.width - 12
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            maximumLineCount: 6
            font.pixelSize: 12
            text: T.t("Your saved settings could not be read and were set aside as “%1”. Corvane started with default settings and an empty history.",
                      "无法读取已保存的设置，已将其另存为“%1”。鸦帆已使用默认设置和空的传输记录启动。").arg(root.setAsideName)
        }
        QelSecondaryButton {
            id: noticeOk
            objectName: "storeSetAsideOk"
            anchors.right: parent.right; anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            label: T.t("OK", "知道了")
            action: function() { storeNotice.dismissed = true }
        }
    }
    // A setting that could not be written holds for this run only: say so.
    Connections {
        target: root.appSettings
        ignoreUnknownSignals: true
        function onWriteFailed(error) {
            QelModals.toast(T.t("Settings could not be saved: the change holds until Corvane quits.",
                                "无法保存设置：更改在退出鸦帆前有效。"))
        }
    }
    InboundPrompts { host: root.promptHost; rootNavigator: nav }
    Item { id: overlay; anchors.fill: parent; z: 1000 }
}
