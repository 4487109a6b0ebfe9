import QtQuick
import Corvane.Design
import Corvane.Devices

// The outbound pairing sheet: SAS, QR and countdown; closes with true once
// the engine lists the device as trusted.
QelGlassSurface {
    id: sheet
    objectName: "pairingSheet"
    property var modal: null
    property var device: ({})
    readonly property alias controller: ctl
    readonly property bool wideWindow: modal ? !modal.sheet : true
    padding: 0
    implicitHeight: col.implicitHeight + 40

    PairingSheetController {
        id: ctl
        device: sheet.device
        onCloseRequested: (result) => { if (sheet.modal) sheet.modal.close(result) }
    }
    Component.onCompleted: Qt.callLater(ctl.start)
    // Escape, Back and any other way out of the modal cancel the pairing
    // begun here, as the close icon does.
    function dismissRequested() { ctl.dismiss() }

    Column {
        id: col
        x: 20; y: 20; width: parent.width - 40; spacing: 12
        Item { width: parent.width; height: 28
            QelText { text: T.t("Pair device", "配对设备"); font.pixelSize: 17; font.weight: Font.DemiBold; anchors.verticalCenter: parent.verticalCenter }
            QelHeaderIconButton { objectName: "closeButton"; anchors.right: parent.right; icon: "assets/icons/ui/close.svg"; semanticLabel: T.t("Close", "关闭"); action: function() { ctl.dismiss() } } }
        QelText { width: parent.width; text: sheet.device.name || ""; font.weight: Font.DemiBold }
        // Once the peer turned the request away its code, QR and countdown
        // mean nothing more: the code stays dimmed, the rest goes.
        QelText { visible: !ctl.declined; width: parent.width; text: T.t("Ask the peer to confirm these digits match", "请让对方确认以下数字一致"); color: Theme.qel.textSecondary }
        ProgressInline { visible: ctl.loading; width: parent.width }
        Flow {
            visible: ctl.started
            width: parent.width; spacing: 12
            // The code sits on the page colour, set off from the sheet's surface.
            Rectangle {
                width: sheet.wideWindow && ctl.qrPayload.length > 0 ? parent.width - 152 : parent.width
                height: 88; radius: 12; color: Theme.qel.bg
                opacity: ctl.declined ? 0.4 : 1
                SasCodeView { objectName: "sasView"; anchors.centerIn: parent; code: ctl.sas.length > 0 ? ctl.sas : "······" }
            }
            QelText { visible: !sheet.wideWindow && !ctl.declined; width: parent.width; horizontalAlignment: Text.AlignHCenter
                      text: DevicesRoutes.countdown(ctl.secondsLeft); color: ctl.secondsLeft < 30 ? Theme.qel.warning : Theme.qel.textSecondary; font.bold: ctl.secondsLeft < 30 }
            Item {
                visible: ctl.qrPayload.length > 0 && !ctl.declined
                readonly property real side: sheet.wideWindow ? 140 : 200
                // Centred under the code in a narrow window.
                width: sheet.wideWindow ? side : parent.width; height: side
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: parent.side; height: parent.side; radius: 8; color: "white"
                    border.width: Theme.light ? 1 : 0; border.color: Theme.qel.hairline
                    QrCodeView { anchors.fill: parent; anchors.margins: 6; text: ctl.qrPayload; tile: 0 }
                }
            }
        }
        QelText { visible: sheet.wideWindow && !ctl.declined; width: parent.width; horizontalAlignment: Text.AlignHCenter
                  text: DevicesRoutes.countdown(ctl.secondsLeft); color: ctl.secondsLeft < 30 ? Theme.qel.warning : Theme.qel.textSecondary; font.bold: ctl.secondsLeft < 30 }
        LimitWarn {
            objectName: "declinedNotice"
            visible: ctl.declined; width: parent.width; iconName: "warning"; tone: Theme.qel.warning
            message: (sheet.device.name ? T.t("%1 declined the pairing.", "%1 拒绝了配对。").arg(sheet.device.name)
                                 : T.t("The other device declined the pairing.", "对方拒绝了配对。"))
        }
        QelButton {
            objectName: "waitButton"
            visible: !ctl.declined
            width: parent.width; height: 48
            label: ctl.started ? T.t("Waiting for peer…", "等待对方确认…") : T.t("Confirm", "确认")
            background: ctl.started ? Theme.qel.surface : Theme.qel.accent
            foreground: ctl.started ? Theme.qel.textSecondary : Theme.qel.onAccent
            borderColor: ctl.started ? Theme.qel.hairline : "transparent"
        }
    }
}
