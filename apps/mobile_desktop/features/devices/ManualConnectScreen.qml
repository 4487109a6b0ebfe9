import QtQuick
import Corvane.Design
import Corvane.Devices

// "/manual": host and port when discovery cannot find the peer.
Rectangle {
    id: root
    readonly property string screenName: "/manual"
    readonly property alias controller: ctl
    readonly property alias hostField: hostField
    readonly property alias portField: portField
    color: Theme.qel.bg

    ManualConnectController {
        id: ctl
        onPairingReady: (args) => {
            const p = QelNav.pageOf(root)
            if (p && p.navigator) p.navigator.replace("/pairing", args)
        }
    }
    function closeScreen() { const p = QelNav.pageOf(root); if (p && p.navigator) p.navigator.maybePop() }
    function connect() { ctl.connectTo(hostField.text, portField.text) }

    QelAppBar { id: bar; title: T.t("Manual connect", "手动连接") }

    Item {
        anchors.top: bar.bottom; anchors.bottom: parent.bottom; width: parent.width
        Item {
            id: box
            width: root.width >= 600 ? Math.min(480, parent.width - 48) : parent.width - 48
            x: (parent.width - width) / 2; y: 24; height: parent.height - 48

            Column {
                visible: ctl.connState === "input"
                width: parent.width; spacing: 16
                QelText { width: parent.width; wrapMode: Text.Wrap; maximumLineCount: 3; color: Theme.qel.textSecondary
                          text: T.t("When auto-discovery is unavailable, enter the peer's host address and port to connect.", "自动发现不可用时，输入对方主机地址和端口连接。") }
                Rectangle {
                    width: parent.width; height: hostCol.implicitHeight + 24; radius: 12; color: Theme.qelCard
                    border.width: Theme.qelCardHairline ? 1 : 0; border.color: Theme.qel.hairline
                    Column { id: hostCol; x: 12; y: 12; width: parent.width - 24; spacing: 6
                        QelText { text: T.t("Host address", "主机地址"); font.pixelSize: 12; color: Theme.qel.textSecondary }
                        QelTextField { id: hostField; objectName: "hostField"; width: parent.width; placeholder: T.t("e.g. 192.168.1.20", "例如 192.168.1.20") } }
                }
                Rectangle {
                    width: parent.width; height: portCol.implicitHeight + 24; radius: 12; color: Theme.qelCard
                    border.width: Theme.qelCardHairline ? 1 : 0; border.color: Theme.qel.hairline
                    Column { id: portCol; x: 12; y: 12; width: parent.width - 24; spacing: 6
                        QelText { text: T.t("Port", "端口"); font.pixelSize: 12; color: Theme.qel.textSecondary }
                        QelTextField { id: portField; objectName: "portField"; width: parent.width; text: "39551"
                                       Component.onCompleted: input.inputMethodHints = Qt.ImhDigitsOnly } }
                }
                QelPrimaryButton { objectName: "connectButton"; width: parent.width; height: 48; label: T.t("Connect", "连接"); action: root.connect }
            }
            Item {
                visible: ctl.connState === "connecting"
                anchors.fill: parent
                Column { anchors.centerIn: parent; spacing: 12
                    ProgressInline { width: 160; anchors.horizontalCenter: parent.horizontalCenter }
                    QelText { anchors.horizontalCenter: parent.horizontalCenter; text: T.t("Connecting…", "连接中…") } }
                QelSecondaryButton { objectName: "connectingCloseButton"; anchors.bottom: parent.bottom; width: parent.width; height: 48
                                     label: T.t("Close", "关闭"); action: function() { ctl.backToInput() } }
            }
            Column {
                visible: ctl.connState === "failed" || ctl.connState === "timeout"
                readonly property bool timedOut: ctl.connState === "timeout"
                readonly property color tone: timedOut ? Theme.qel.warning : Theme.qel.danger
                width: parent.width; spacing: 16; topPadding: 32
                Rectangle { anchors.horizontalCenter: parent.horizontalCenter; width: 72; height: 72; radius: 36
                    color: Theme.withAlpha(parent.tone, 0.15)
                    QelSemanticIcon { anchors.centerIn: parent; size: 36; name: parent.parent.timedOut ? "warning" : "error"; color: parent.parent.tone } }
                QelText { objectName: "issueTitle"; width: parent.width; horizontalAlignment: Text.AlignHCenter; font.pixelSize: 17; font.weight: Font.DemiBold
                          text: parent.timedOut ? T.t("Connection timed out", "连接超时") : T.t("Connection failed", "连接失败") }
                QelText { width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 3; color: Theme.qel.textSecondary
                          text: T.t("Check the peer address and port, and make sure the devices can reach each other.", "请确认对方地址和端口正确，并确保设备位于可互通的网络。") }
                QelPrimaryButton { objectName: "retryButton"; width: parent.width; height: 48; label: T.t("Retry", "重新连接"); action: root.connect }
                QelSecondaryButton { width: parent.width; height: 48; label: T.t("Close", "关闭"); action: root.closeScreen }
            }
        }
    }
}
