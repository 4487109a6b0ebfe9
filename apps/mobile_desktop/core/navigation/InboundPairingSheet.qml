import QtQuick
import Corvane.Design

// Another device asks to pair: its name and the code both devices show; the
// user confirms when they match or declines.
Rectangle {
    id: sheet
    objectName: "inboundPairingSheet"
    property var modal: null
    property QtObject host: null
    property string peerId
    property string peerName
    property string code
    property bool answering: false
    color: Theme.qelCard
    radius: Theme.dialog.radius
    border.width: 1
    border.color: Theme.qel.hairline
    implicitHeight: body.implicitHeight + 48
    focus: true

    function answer(confirm) {
        if (answering) return
        answering = true
        if (host) host.answerPairing(confirm)
        if (modal) modal.close(confirm)
    }

    Column {
        id: body
        x: 24; y: 24
        width: parent.width - 48
        spacing: 16
        QelText {
            width: parent.width
            text: T.t("Pairing request", "配对请求")
            font.pixelSize: 20
            font.weight: Font.DemiBold
        }
        QelText {
            objectName: "inboundPairingPeer"
            width: parent.width
            text: sheet.peerName
            textFormat: Text.PlainText
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }
        QelText {
            width: parent.width
            text: T.t("Check that this code matches the one shown on that device.",
                      "请确认此代码与对方设备上显示的一致。")
            color: Theme.qel.textSecondary
            wrapMode: Text.Wrap
        }
        SasCodeView { anchors.horizontalCenter: parent.horizontalCenter; code: sheet.code }
        Row {
            anchors.right: parent.right
            spacing: 12
            QelSecondaryButton {
                objectName: "inboundPairingDecline"
                label: T.t("Decline", "拒绝")
                action: function() { sheet.answer(false) }
            }
            QelPrimaryButton {
                objectName: "inboundPairingConfirm"
                label: T.t("Confirm", "确认")
                action: function() { sheet.answer(true) }
            }
        }
    }
}
