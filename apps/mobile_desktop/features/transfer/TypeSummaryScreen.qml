import QtQuick
import Corvane.Design
import Corvane.Context
import Corvane.Transfer

// The current session's files by type, a short summary and the file list for the clipboard.
Rectangle {
    id: root
    color: Theme.qel.bg
    readonly property var session: AppContext.engineSession
    property alias view: tv
    TransferView { id: tv; source: root.session ? root.session : null }
    readonly property var status: session ? session.status : undefined
    readonly property string localName: status && status.localName && status.localName.trim().length > 0 ? status.localName.trim() : "—"
    readonly property string peerName: tv.peerName.trim().length > 0 ? tv.peerName.trim() : "—"
    readonly property bool inbound: tv.hasSnapshot && tv.lastReceivePath.length > 0

    function exportList() {
        const paths = tv.sessionPaths
        if (paths.length === 0) return
        Qel.copyText(paths.join("\n"))
        QelModals.toast(T.t("File list copied", "已复制文件清单"))
    }

    QelAppBar { id: bar; title: T.t("Type summary", "类型汇总")
        actions: [ QelAppBarTextAction { label: T.t("Export list", "导出清单"); action: function() { root.exportList() } } ] }
    Flickable {
        anchors.top: bar.bottom; anchors.bottom: parent.bottom; width: parent.width
        contentHeight: col.height + 32; clip: true
        Column {
            id: col
            x: Theme.pageGutter(root.width); y: 8; width: Math.min(parent.width - 2 * x, 720); spacing: 12
            Rectangle { width: parent.width; height: bd.height + 28; radius: 12
                color: Theme.qelCard; border.width: Theme.qelCardHairline ? 1 : 0; border.color: Theme.qel.hairline
                Column { id: bd; x: 16; y: 14; width: parent.width - 32; spacing: 12
                    Item { width: parent.width; height: 20
                        QelText { text: T.t("File type breakdown", "文件类型分布"); font.weight: Font.DemiBold }
                        QelText { anchors.right: parent.right; color: Theme.qel.textSecondary; text: T.zh ? "共 " + tv.totalText : tv.totalText + " total" } }
                    Rectangle { width: parent.width; height: 12; radius: 6; color: Theme.qel.surfaceRaised; clip: true
                        Row { anchors.fill: parent
                            Repeater { model: tv.summarySlices
                                Rectangle { required property var modelData; height: 12; width: parent.width * modelData.percent / 100; color: TransferLabels.summaryColor(modelData.key) } } } }
                    Repeater { model: tv.summarySlices
                        Item { required property var modelData; width: bd.width; height: 24
                            Row { spacing: 8; anchors.verticalCenter: parent.verticalCenter
                                Rectangle { width: 8; height: 8; radius: 4; anchors.verticalCenter: parent.verticalCenter; color: TransferLabels.summaryColor(modelData.key) }
                                QelFileTypeGlyphView { glyph: TransferLabels.bucketGlyph(modelData.key); size: 16; color: Theme.qel.text }
                                QelText { text: TransferLabels.bucket(modelData.key) } }
                            QelText { anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; color: Theme.qel.textSecondary
                                text: modelData.count + (T.zh ? " 个 · " : " · ") + modelData.size + " · " + modelData.percent + "%" } } } } }
            QelPrimaryButton { width: parent.width; height: 48; label: T.t("Export file list", "导出文件清单"); action: function() { root.exportList() } }
            Column { width: parent.width; spacing: 6
                QelText { text: T.t("Type rules", "类型判定规则"); font.weight: Font.DemiBold }
                HintCard { width: parent.width
                    text: T.t("Grouped by extension; folder batch sends merge into one item.", "按扩展名归类；同一文件夹批量发送时自动合并为一项，避免列表冗长。") } }
            Rectangle { width: parent.width; height: sm.height + 28; radius: 12
                color: Theme.qelCard; border.width: Theme.qelCardHairline ? 1 : 0; border.color: Theme.qel.hairline
                Column { id: sm; x: 16; y: 14; width: parent.width - 32; spacing: 10
                    QelText { text: T.t("This transfer", "本次传输摘要"); font.weight: Font.DemiBold }
                    Repeater {
                        model: [
                            [T.t("Sender", "发送设备"), root.inbound ? root.peerName : root.localName],
                            [T.t("Receiver", "接收设备"), root.inbound ? root.localName : root.peerName],
                            [T.t("Path", "传输路径"), T.t("LAN direct", "局域网直连")],
                            [T.t("Cipher", "加密套件"), "X25519 + AES-256-GCM"],
                            [T.t("Started", "开始时间"), "—"]
                        ]
                        Item { required property var modelData; width: sm.width; height: 22
                            QelText { text: modelData[0]; color: Theme.qel.textSecondary }
                            QelText { anchors.right: parent.right; width: parent.width / 2; horizontalAlignment: Text.AlignRight; text: modelData[1] } } } } }
        }
    }
}
