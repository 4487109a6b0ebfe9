import QtQuick
import Corvane.Design
import Corvane.Devices

// "/qr": this device's pairing code (show) or a pasted peer code (scan).
Rectangle {
    id: root
    readonly property string screenName: "/qr"
    property string mode: "show"
    property var onResult: null
    property bool resultSent: false
    readonly property alias controller: ctl
    readonly property alias pasteField: paste
    readonly property alias codeView: code
    color: Theme.qel.bg

    QrConnectController {
        id: ctl
        mode: root.mode
        onCopied: QelModals.toast(T.t("QR payload copied", "已复制二维码载荷"))
        onCopyFailed: QelModals.toast(T.t("Could not copy the QR payload", "无法复制二维码载荷"))
        onProblem: (kind) => QelModals.toast(kind === "relay" ? T.t("Relay unavailable: check Connected settings and retry.", "中继不可用：请检查 Connected 设置后重试。")
                                            : kind === "crossnetFailed" ? T.t("Failed to start cross-network sharing. Please retry.", "跨网分享开启失败，请重试。")
                                            : T.t("Invalid or expired QR", "二维码无效或已过期"))
        onPairingReady: (args) => {
            const p = QelNav.pageOf(root)
            if (!p || !p.navigator) return
            const a = Object.assign({}, args)
            a.onResult = function(r) { if (root) root.finish(r) }
            p.navigator.push("/pairing", a)
        }
    }
    Component.onCompleted: ctl.start()
    // Inline rather than through sendResult: when the whole engine is torn
    // down the screen's own functions are already gone by now.
    Component.onDestruction: {
        if (resultSent) return
        resultSent = true
        if (typeof onResult === "function") onResult(undefined)
    }

    function sendResult(r) {
        if (resultSent) return
        resultSent = true
        if (typeof onResult === "function") onResult(r)
    }
    // The pairing screen closed: this screen closes with its result.
    function finish(r) {
        sendResult(r)
        Qt.callLater(function() { const p = QelNav.pageOf(root); if (p && p.navigator) p.navigator.maybePop() })
    }

    QelAppBar {
        id: bar
        title: root.mode === "scan" ? T.t("Scan QR", "扫描二维码") : T.t("Show my QR", "显示我的二维码")
        closeStyle: true
    }
    Flickable {
        anchors.top: bar.bottom; anchors.bottom: parent.bottom; width: parent.width
        contentHeight: col.implicitHeight + 48
        clip: true
        Column {
            id: col
            width: root.width >= 600 ? 480 : root.width - 32
            x: (root.width - width) / 2; y: 16; spacing: 14
            QelText { width: parent.width; horizontalAlignment: Text.AlignHCenter; color: Theme.qel.textSecondary; wrapMode: Text.Wrap; maximumLineCount: 2
                      text: T.t("Both devices on the same LAN. Code expires in 2 minutes.", "双方需在同一局域网。二维码 2 分钟内有效。") }
            Row { visible: ctl.connecting; anchors.horizontalCenter: parent.horizontalCenter; spacing: 8
                ProgressInline { width: 120; anchors.verticalCenter: parent.verticalCenter }
                QelText { text: T.t("Connecting…", "连接中…") } }

            // scan
            Column {
                visible: root.mode === "scan"
                width: parent.width; spacing: 12
                Rectangle { width: parent.width; height: 160; radius: 12; color: Theme.qel.fillSubtle
                    QelText { anchors.centerIn: parent; text: T.t("Paste CRVN1 payload", "粘贴 CRVN1 载荷"); color: Theme.qel.textSecondary } }
                QelTextField { id: paste; objectName: "pasteField"; width: parent.width; placeholder: T.t("Paste CRVN1 payload", "粘贴 CRVN1 载荷") }
                QelPrimaryButton { width: parent.width; height: 48; label: T.t("Connect", "连接")
                                   action: ctl.busy ? null : function() { ctl.importText(paste.text) } }
            }
            // show
            Column {
                visible: root.mode === "show" && ctl.payload.length > 0
                width: parent.width; spacing: 10
                Rectangle { anchors.horizontalCenter: parent.horizontalCenter; width: 236; height: 236; radius: 16; color: "white"
                            border.width: Theme.light ? 1 : 0; border.color: Theme.qel.hairline
                    QrCodeView { id: code; objectName: "qrCode"; anchors.centerIn: parent; width: 220; height: 220; text: ctl.payload; tile: 48 } }
                QelText { anchors.horizontalCenter: parent.horizontalCenter; text: T.t("Short code", "短码"); color: Theme.qel.textSecondary; font.pixelSize: 12 }
                QelText { anchors.horizontalCenter: parent.horizontalCenter; text: ctl.shortCode.length > 0 ? ctl.shortCode : "----"
                          font.family: "IBM Plex Mono"; font.pixelSize: 26; font.weight: Font.DemiBold }
                QelText { anchors.horizontalCenter: parent.horizontalCenter; text: "CRVN:" + ctl.fingerprint; font.family: "IBM Plex Mono"; color: Theme.qel.textSecondary }
                QelText { anchors.horizontalCenter: parent.horizontalCenter; text: DevicesRoutes.countdown(ctl.secondsLeft)
                          color: ctl.secondsLeft < 30 ? Theme.qel.warning : Theme.qel.textSecondary; font.bold: ctl.secondsLeft < 30 }
                QelSecondaryButton { width: parent.width; height: 48; label: T.t("Copy QR payload", "复制二维码载荷"); action: function() { ctl.copy() } }
                QelSecondaryButton { width: parent.width; height: 44
                                     label: ctl.crossNetwork ? T.t("Back to LAN QR", "返回局域网二维码") : T.t("Cross-network share", "跨网分享")
                                     action: function() { ctl.toggleCrossNetwork() } }
            }
            Column {
                visible: root.mode === "show" && ctl.payload.length === 0
                width: parent.width; spacing: 12; topPadding: 24
                QelText { width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 2; color: Theme.qel.textSecondary
                          text: T.t("The QR code is temporarily unavailable. Please retry.", "暂时无法生成二维码，请重试。") }
                QelSecondaryButton { width: parent.width; height: 48; label: T.t("Retry", "重试"); action: function() { ctl.load(false) } }
            }
        }
    }
}
