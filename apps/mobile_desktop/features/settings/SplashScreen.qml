import QtQuick
import Corvane.Design
import Corvane.Settings

// The first screen: checks that the engine answers, then goes on to the
// shell, or to onboarding on the first run.
Rectangle {
    id: root
    objectName: "splashScreen"
    color: Theme.qel.bg
    readonly property bool wide: width >= 600
    readonly property alias controller: ctl
    property alias delayMs: ctl.delayMs
    // Why the engine refused its data folder: its identity could not be
    // read. The start stops here; going on would show onboarding under a
    // new identity that no trusted device knows.
    property string dataDirFailure
    readonly property bool identityFailed: dataDirFailure.length > 0
    // The UI's store on its way in: "open", "opening" (slow: waited for
    // here) or "failed" (the error view, whose Retry opens it again). The
    // start never goes on without it, or it would look like a new install.
    property QtObject storeOpening: null
    readonly property string storeState: storeOpening ? storeOpening.state : "open"
    readonly property bool storeFailed: !identityFailed && storeState === "failed"
    readonly property bool storeWaiting: storeState === "opening"
    readonly property bool showsFailure: ctl.failed || identityFailed || storeFailed
    // The boot has ended; the splash goes on once the store is open too.
    property bool booted: false

    function goOn() {
        if (!booted || storeState !== "open") return
        const page = QelNav.pageOf(root)
        if (!page || !page.navigator) return
        const done = ctl.onboardingDone()
        // The shell the start built under the splash is shown as it is;
        // building another would hold the first frames after the splash.
        if (done && page.navigator.uncover("/")) return
        page.navigator.pushRemovingAll(done ? "/" : "/onboarding", undefined)
    }
    onStoreStateChanged: goOn()

    SplashController {
        id: ctl
        onFinished: { root.booted = true; root.goOn() }
    }
    Component.onCompleted: if (!identityFailed) ctl.boot()

    Column {
        id: waiting
        objectName: "splashWaiting"
        visible: !root.showsFailure
        anchors.centerIn: parent
        width: root.wide ? Math.min(480, root.width - 96) : root.width - 96
        spacing: 16
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 88; height: 88; radius: 20
            color: "#0B1E33"
            border.width: 1.5
            border.color: Theme.qel.accent
            // The dark artwork on the fixed dark tile in both themes.
            QelAssetIcon { anchors.centerIn: parent; size: 56; path: "assets/icons/brand/logomark-dark.svg" }
        }
        QelText {
            width: parent.width; horizontalAlignment: Text.AlignHCenter
            text: T.t("Corvane", "鸦帆"); font.pixelSize: 24; font.weight: Font.Bold
        }
        QelText {
            width: parent.width; horizontalAlignment: Text.AlignHCenter
            text: T.t("Near-field encrypted transfer", "近场密传 · 离线优先"); color: Theme.qel.textSecondary
        }
        ProgressInline { anchors.horizontalCenter: parent.horizontalCenter; width: 160 }
        QelText {
            width: parent.width; horizontalAlignment: Text.AlignHCenter
            text: T.t("Initializing secure engine…", "正在初始化安全引擎…")
            font.pixelSize: 12; color: Theme.qel.textSecondary
        }
        QelText {
            objectName: "splashStoreWaiting"
            visible: root.storeWaiting
            width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 3
            text: T.t("Still opening your saved settings and history. The disk is slow; Corvane waits for them.",
                      "仍在打开已保存的设置和传输记录。磁盘较慢，鸦帆会等待其打开。")
            font.pixelSize: 12; color: Theme.qel.textSecondary
        }
    }

    Column {
        id: errorBody
        objectName: "splashError"
        visible: root.showsFailure
        anchors.centerIn: parent
        width: root.wide ? Math.min(480, root.width - 48) : root.width - 48
        spacing: 12
        QelSemanticIcon { anchors.horizontalCenter: parent.horizontalCenter; name: "error"; size: 40; color: Theme.qel.danger }
        QelText {
            objectName: "splashErrorTitle"
            width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 2
            text: root.identityFailed ? T.t("Local identity store unavailable", "本地身份存储不可用")
                  : root.storeFailed ? T.t("Saved settings could not be opened", "无法打开已保存的设置")
                  : T.t("Engine failed to start", "引擎启动失败")
            font.pixelSize: 20; font.weight: Font.Bold
        }
        QelText {
            width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 4
            text: root.identityFailed
                  ? T.t("This device's identity could not be read. Corvane does not start under a new one, which no trusted device would know.",
                        "无法读取本机身份。鸦帆不会换用新身份启动，否则已信任的设备都将不再认识本机。")
                  : root.storeFailed
                  ? T.t("Your settings, history and trusted devices are kept as they are. Corvane does not start as new without them.",
                        "你的设置、传输记录和已信任设备均保持原样。鸦帆不会在没有它们的情况下作为新安装启动。")
                  : T.t("Could not load local identity", "无法载入本地身份，请重试")
            color: Theme.qel.textSecondary
        }
        // The engine's own words, as it gave them.
        QelText {
            objectName: "splashErrorReason"
            visible: root.identityFailed || root.storeFailed
            width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.WrapAtWordBoundaryOrAnywhere; maximumLineCount: 4
            text: root.identityFailed ? root.dataDirFailure : root.storeOpening ? root.storeOpening.failure : ""
            font.family: "monospace"; font.pixelSize: 12; color: Theme.qel.textSecondary
        }
        Item { width: 1; height: 8 }
        QelPrimaryButton {
            objectName: "splashRetry"
            visible: !root.identityFailed
            expand: true; height: 48
            label: T.t("Retry", "重试")
            action: function() {
                if (root.storeFailed) root.storeOpening.retry()
                if (ctl.failed) ctl.boot()
            }
        }
        // The folder is the host's to open again: a new start, not a retry here.
        QelPrimaryButton {
            objectName: "splashQuit"
            visible: root.identityFailed
            expand: true; height: 48
            label: T.t("Quit", "退出")
            action: function() { WindowChannel.call("close") }
        }
        QelSecondaryButton {
            objectName: "splashDetails"
            expand: true; height: 48
            label: T.t("Details", "查看详情")
            action: function() {
                const page = QelNav.pageOf(root)
                if (page && page.navigator) page.navigator.push("/error", root.identityFailed ? "E_IDENTITY_STORE"
                                                                         : root.storeFailed ? "E_APP_STORE" : "ENGINE_BOOT")
            }
        }
    }
}
