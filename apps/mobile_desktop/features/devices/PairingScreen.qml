import QtQuick
import QtQuick.Controls
import Corvane.Design
import Corvane.Devices

// "/pairing": the SAS for the peer's user to compare, this device's QR code,
// and the wait until the engine lists the peer as trusted.
Rectangle {
    id: root
    readonly property string screenName: "/pairing"
    property var peerId: null
    property var peerName: null
    property var peerFingerprint: null
    property bool autoConfirm: false
    // Hears the route's result once: a QrPairingResult map or undefined.
    property var onResult: null
    property bool resultSent: false
    readonly property alias controller: pairing
    color: Theme.qel.bg
    focus: true

    PairingController {
        id: pairing
        peerId: root.peerId || ""
        peerName: root.peerName || ""
        peerFingerprint: root.peerFingerprint || ""
        autoConfirm: root.autoConfirm
        onCloseRequested: (result) => root.finish(result)
    }
    // The screen takes the keyboard focus once it is on its navigator, so
    // Escape and Tab act on it rather than on the page it covers.
    Component.onCompleted: pairing.start()
    // Shown on its navigator, the screen takes the keyboard focus, so that
    // Escape and Tab act on it and not on the page it covers.
    readonly property bool takesFocus: true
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
    function finish(result) {
        sendResult(result)
        const p = QelNav.pageOf(root)
        if (p && p.navigator) p.navigator.maybePop()
    }
    function back() {
        if (pairing.phase === "trusted") finish(undefined)
        else pairing.close()
    }
    Keys.onEscapePressed: (e) => { e.accepted = true; back() }
    Keys.onBackPressed: (e) => { e.accepted = true; back() }

    QelAppBar {
        id: bar
        visible: pairing.phase !== "trusted"
        title: T.t("Pair device", "配对设备")
        closeStyle: true
        backHandler: function() { pairing.close() }
    }

    Flickable {
        anchors.top: bar.visible ? bar.bottom : parent.top; anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: Math.max(height, body.implicitHeight + 48)
        clip: true
        Item {
            id: body
            readonly property real maxW: root.width >= 600 ? 480 : root.width - 32
            width: Math.min(root.width - 32, maxW); x: (root.width - width) / 2; y: 24
            implicitHeight: pairing.phase === "showSas" ? showCol.implicitHeight : doneCol.implicitHeight

            Column {
                id: showCol
                visible: pairing.phase === "showSas"
                width: parent.width; spacing: 16
                // The app bar already says "Pair device": the heading names the peer.
                QelText { objectName: "peerHeading"; visible: pairing.peerName.length > 0; width: parent.width; horizontalAlignment: Text.AlignHCenter
                          font.pixelSize: 15; text: pairing.peerName; font.weight: Font.DemiBold }
                QelText { width: parent.width; horizontalAlignment: Text.AlignHCenter; color: Theme.qel.textSecondary
                          text: T.t("Ask the peer to confirm these digits match", "请让对方确认以下数字一致") }
                LimitWarn {
                    visible: pairing.peerMissing; width: parent.width; iconName: "warning"; tone: Theme.qel.warning
                    message: T.t("This device is no longer listed. Go back and choose it again.", "该设备已不在列表中，请返回重新选择。")
                }
                Rectangle {
                    width: parent.width; height: 88; radius: 12; color: Theme.qelCard
                    border.width: Theme.qelCardHairline ? 1 : 0; border.color: Theme.qel.hairline
                    SasCodeView { objectName: "sasView"; anchors.centerIn: parent; code: pairing.sas.length > 0 ? pairing.sas : "······" }
                }
                QelText {
                    objectName: "countdown"
                    width: parent.width; horizontalAlignment: Text.AlignHCenter
                    text: DevicesRoutes.countdown(pairing.secondsLeft)
                    color: pairing.secondsLeft < 30 ? Theme.qel.warning : Theme.qel.textSecondary
                    font.bold: pairing.secondsLeft < 30
                    Accessible.role: Accessible.StaticText
                }
                Rectangle {
                    readonly property real side: Math.max(140, Math.min(200, body.width * 0.55))
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: side; height: side; radius: 12; color: "white"
                    QrCodeView { visible: pairing.qrPayload.length > 0; anchors.fill: parent; anchors.margins: 6; text: pairing.qrPayload; tile: 0 }
                    QelUiIcon { visible: pairing.qrPayload.length === 0; anchors.centerIn: parent; name: "pair-qr"; size: 48; color: Theme.qel.textSecondary }
                }
                // Confirm sends nothing: the engine lists the peer as trusted
                // once its user confirmed the same digits.
                QelButton {
                    objectName: "confirmButton"
                    width: parent.width; height: 48
                    label: pairing.waitingForPeer ? T.t("Waiting for peer…", "等待对方确认…") : T.t("Confirm", "确认")
                    // Muted while waiting and before there is a code to confirm.
                    readonly property bool live: !pairing.waitingForPeer && pairing.sas.length > 0
                    background: live ? Theme.qel.accent : Theme.qel.surface
                    foreground: live ? Theme.qel.onAccent : Theme.qel.textSecondary
                    borderColor: live ? "transparent" : Theme.qel.hairline
                    action: live ? function() { pairing.confirm() } : null
                    opacity: live || pairing.waitingForPeer ? 1 : 0.5
                }
            }
            Column {
                id: doneCol
                visible: pairing.phase !== "showSas"
                width: parent.width; spacing: 16
                topPadding: 48
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 72; height: 72; radius: 36
                    color: Theme.withAlpha(pairing.phase === "trusted" ? Theme.qel.success : Theme.qel.warning, 0.15)
                    QelSemanticIcon { anchors.centerIn: parent; size: 36; name: pairing.phase === "trusted" ? "success" : "warning"
                                      color: pairing.phase === "trusted" ? Theme.qel.success : Theme.qel.warning }
                }
                QelText { objectName: "doneTitle"; width: parent.width; horizontalAlignment: Text.AlignHCenter; font.pixelSize: 17; font.weight: Font.DemiBold
                          wrapMode: Text.Wrap
                          text: pairing.phase === "trusted" ? T.t("Trusted", "已信任")
                              : pairing.phase === "declined" ? (pairing.peerName ? T.t("%1 declined the pairing", "%1 拒绝了配对").arg(pairing.peerName)
                                      : T.t("The other device declined the pairing", "对方拒绝了配对"))
                              : T.t("Pairing code expired", "配对码已过期") }
                QelPrimaryButton {
                    objectName: "doneButton"
                    width: parent.width; height: 48
                    label: pairing.phase === "trusted" ? T.t("Continue", "继续") : T.t("Re-initiate", "重新发起")
                    action: pairing.phase === "trusted" ? function() { root.finish(undefined) } : function() { pairing.reinitiate() }
                }
                QelSecondaryButton {
                    visible: pairing.phase === "expired" || pairing.phase === "declined"
                    width: parent.width; height: 48
                    label: T.t("Close", "关闭"); action: function() { pairing.close() }
                }
            }
        }
    }
}
