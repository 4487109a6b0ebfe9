import QtQuick
import Corvane.Design
import Corvane.Context
import Corvane.Transfer

// The decision about one incoming offer, with its 60-second auto-decline.
Rectangle {
    id: root
    color: Theme.qel.bg
    property alias controller: ctl
    readonly property var session: AppContext.engineSession
    readonly property string peerLine: ctl.peerName.length > 0 ? ctl.peerName : T.t("Unknown device", "未知设备")
    // A batch is shown as the batch ("501 files · 512.0 MB"), with its first
    // file's name below; a single file by its name and size.
    readonly property bool batch: ctl.batchFiles > 1
    readonly property string fileLine: batch
        ? (T.zh ? ctl.batchFiles + " 个文件" : ctl.batchFiles + " files") + (ctl.batchBytes > 0 ? " · " + ctl.batchSizeText : "")
        : (ctl.fileName.length > 0 ? ctl.fileName : T.t("Unknown file", "未知文件"))
          + (ctl.batchBytes > 0 ? " · " + ctl.batchSizeText : "")
    readonly property string namesLine: !batch || ctl.fileName.length === 0 ? ""
        : T.zh ? ctl.fileName + " 等 " + ctl.batchFiles + " 个文件"
               : ctl.fileName + " and " + (ctl.batchFiles - 1) + (ctl.batchFiles === 2 ? " more file" : " more files")
    readonly property string peerOs: {
        const devs = session ? session.devices : null
        if (!devs) return ""
        for (let i = 0; i < devs.count; ++i) {
            const d = devs.get(i)
            if (d.name === peerLine && d.os) return d.os
        }
        return ""
    }

    // Back while the offer waits declines it.
    function willPop() { return ctl.willPop() }
    function close() { const p = QelNav.pageOf(root); if (p && p.navigator) p.navigator.maybePop() }

    ReceiveRequestController {
        id: ctl
        objectName: "receiveController"
        onAcceptedNavigate: {
            const select = QelNav.maybeSelect(root)
            if (select) { select(1); return }
            const p = QelNav.pageOf(root)
            if (p && p.navigator) p.navigator.pushRemovingAll("/", 1)
        }
        onCloseRequested: root.close()
    }
    // The request takes the keyboard focus once it is shown, so Escape and
    // Tab act on it and not on the page it was opened over.
    Component.onCompleted: ctl.start()
    // Shown on its navigator, the screen takes the keyboard focus, so that
    // Escape and Tab act on it and not on the page it covers.
    readonly property bool takesFocus: true
    Component.onDestruction: ctl.stop()
    Keys.onEscapePressed: ctl.willPop()
    Keys.onBackPressed: ctl.willPop()
    focus: true

    QelAppBar { id: bar; title: T.t("Receive request", "接收请求"); backHandler: function() { root.close() }
        hideLeading: { const p = QelNav.pageOf(root); return !(p && p.navigator && p.navigator.depth > 1) } }

    Item {
        anchors.top: bar.bottom; anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom
        anchors.margins: Theme.pageGutter(root.width)

        Column {
            id: incoming
            objectName: "incomingView"
            visible: ctl.state === "incoming"
            width: Math.min(parent.width, 560)
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 14
            Rectangle {
                width: parent.width; height: 72; radius: 12
                color: Theme.qelCard; border.width: Theme.qelCardHairline ? 1 : 0; border.color: Theme.qel.hairline
                Row {
                    anchors.verticalCenter: parent.verticalCenter; x: 16; spacing: 12
                    width: parent.width - 32
                    Rectangle { width: 40; height: 40; radius: 20; color: Theme.qel.accent
                        QelPlatformGlyph { anchors.centerIn: parent; size: 22; os: root.peerOs; hintName: root.peerLine; color: Theme.qel.onAccent } }
                    QelText { objectName: "peerLine"; anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 52 - (badge.visible ? badge.width + 12 : 0)
                        text: root.peerLine; font.pixelSize: 15; font.weight: Font.DemiBold }
                    TrustBadge { id: badge; anchors.verticalCenter: parent.verticalCenter; visible: ctl.peerName.length > 0; label: T.t("Trusted", "已信任") }
                }
            }
            QelText { objectName: "fileLine"; width: parent.width; text: root.fileLine; font.pixelSize: 14; font.weight: Font.Medium }
            QelText { objectName: "namesLine"; visible: text.length > 0; width: parent.width; elide: Text.ElideMiddle
                text: root.namesLine; font.pixelSize: 13; color: Theme.qel.textSecondary }
            QelText { width: parent.width; text: T.t("Free space unknown", "本地剩余空间未知"); font.pixelSize: 13; color: Theme.qel.textSecondary }
            QelText {
                objectName: "countdown"
                width: parent.width
                text: T.zh ? ctl.secondsLeft + " 秒后自动拒绝" : "Auto-decline in " + ctl.secondsLeft + "s"
                color: ctl.urgent ? Theme.qel.warning : Theme.qel.textSecondary
                font.weight: ctl.urgent ? Font.DemiBold : Font.Medium
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            QelPrimaryButton { objectName: "acceptButton"; width: parent.width; height: 48; label: T.t("Accept", "接受"); action: function() { ctl.accept() } }
            QelSecondaryButton { objectName: "rejectButton"; width: parent.width; height: 48; label: T.t("Reject", "拒绝"); action: function() { ctl.reject() } }
        }

        ProgressInline { visible: ctl.state === "accepting"; anchors.centerIn: parent; width: 160 }

        Column {
            objectName: "infoView"
            visible: ctl.state === "rejecting" || ctl.state === "timeout" || ctl.state === "gone"
            anchors.centerIn: parent
            width: Math.min(parent.width, 420)
            spacing: 16
            Rectangle { anchors.horizontalCenter: parent.horizontalCenter; width: 72; height: 72; radius: 36
                color: Theme.withAlpha(Theme.qel.textSecondary, 0.15)
                QelUiIcon { visible: ctl.state === "rejecting"; anchors.centerIn: parent; name: "close"; size: 40; color: Theme.qel.textSecondary }
                QelSemanticIcon { visible: ctl.state !== "rejecting"; anchors.centerIn: parent; name: "neutral"; size: 40; color: Theme.qel.textSecondary } }
            QelText {
                objectName: "infoMessage"
                width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 3
                font.pixelSize: 16; font.weight: Font.DemiBold
                text: ctl.state === "rejecting" ? T.t("Transfer declined", "已拒绝接收")
                    : ctl.state === "timeout" ? T.t("No response; automatically declined", "超时未响应，已自动拒绝")
                    : T.t("This offer is no longer available", "该接收请求已失效")
            }
            QelPrimaryButton { visible: ctl.state !== "rejecting"; width: parent.width; label: T.t("Back to home", "返回首页"); action: function() { root.close() } }
        }
    }
}
