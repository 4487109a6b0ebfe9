import QtQuick
import Corvane.Design
import Corvane.Devices

// A peer asks to pair: its name and the SAS; Confirm tells the engine the
// codes match, Close turns the request away.
QelGlassSurface {
    id: sheet
    objectName: "inboundPairingSheet"
    property var modal: null
    property string peerId
    property string peerName
    property string sas
    readonly property alias controller: ctl
    padding: 0
    implicitHeight: col.implicitHeight + 40

    InboundPairingController {
        id: ctl
        peerId: sheet.peerId; peerName: sheet.peerName; sas: sheet.sas
        onCloseRequested: (result) => { if (sheet.modal) sheet.modal.close(result) }
    }
    Component.onCompleted: ctl.watch()
    // Escape, Back and any other way out of the modal are refused; when idle
    // they turn the request away, as Close does.
    function dismissRequested() { if (!ctl.busy) ctl.reject() }

    Column {
        id: col
        x: 20; y: 20; width: parent.width - 40; spacing: 12
        QelText { text: T.t("Pair device", "配对设备"); font.pixelSize: 17; font.weight: Font.DemiBold }
        QelText { objectName: "inboundPairingPeer"; width: parent.width; text: sheet.peerName; font.weight: Font.DemiBold }
        // Nothing is left to confirm once the asker has cancelled.
        QelText { objectName: "inboundInstruction"; visible: !ctl.peerCancelled; width: parent.width
                  text: T.t("Ask the peer to confirm these digits match", "请让对方确认以下数字一致"); color: Theme.qel.textSecondary }
        Rectangle { width: parent.width; height: 88; radius: 12; color: Theme.qel.bg
            opacity: ctl.peerCancelled ? 0.4 : 1
            SasCodeView { anchors.centerIn: parent; code: sheet.sas } }
        LimitWarn {
            objectName: "peerCancelledNotice"
            visible: ctl.peerCancelled; width: parent.width; iconName: "warning"; tone: Theme.qel.warning
            message: T.t("%1 cancelled the pairing. Nothing was stored.", "%1 已取消配对，未保存任何信息。").arg(sheet.peerName)
        }
        QelPrimaryButton { objectName: "confirmButton"; visible: !ctl.peerCancelled; width: parent.width; height: 48; label: T.t("Confirm", "确认")
                           action: ctl.busy ? null : function() { ctl.confirm() } }
        QelSecondaryButton { objectName: "closeButton"; width: parent.width; height: 48; label: T.t("Close", "关闭")
                             action: ctl.busy ? null : function() { ctl.reject() } }
    }
}
