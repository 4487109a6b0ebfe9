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

    SplashController {
        id: ctl
        onFinished: (done) => {
            const page = QelNav.pageOf(root)
            if (page && page.navigator) page.navigator.pushRemovingAll(done ? "/" : "/onboarding", undefined)
        }
    }
    Component.onCompleted: ctl.boot()

    Column {
        id: waiting
        objectName: "splashWaiting"
        visible: !ctl.failed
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
    }

    Column {
        id: errorBody
        objectName: "splashError"
        visible: ctl.failed
        anchors.centerIn: parent
        width: root.wide ? Math.min(480, root.width - 48) : root.width - 48
        spacing: 12
        QelSemanticIcon { anchors.horizontalCenter: parent.horizontalCenter; name: "error"; size: 40; color: Theme.qel.danger }
        QelText {
            width: parent.width; horizontalAlignment: Text.AlignHCenter
            text: T.t("Engine failed to start", "引擎启动失败"); font.pixelSize: 20; font.weight: Font.Bold
        }
        QelText {
            width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 3
            text: T.t("Could not load local identity", "无法载入本地身份，请重试"); color: Theme.qel.textSecondary
        }
        Item { width: 1; height: 8 }
        QelPrimaryButton {
            objectName: "splashRetry"
            expand: true; height: 48
            label: T.t("Retry", "重试")
            action: function() { ctl.boot() }
        }
        QelSecondaryButton {
            objectName: "splashDetails"
            expand: true; height: 48
            label: T.t("Details", "查看详情")
            action: function() {
                const page = QelNav.pageOf(root)
                if (page && page.navigator) page.navigator.push("/error", "ENGINE_BOOT")
            }
        }
    }
}
