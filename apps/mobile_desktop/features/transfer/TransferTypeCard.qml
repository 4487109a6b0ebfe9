import QtQuick
import Corvane.Design
import Corvane.Transfer

// The breakdown by type: a stacked bar of each type's share of the bytes,
// and one legend line per type with its files, bytes and own progress.
Rectangle {
    id: card
    property var slices: []
    property bool compact: false
    property var colorOf: TransferLabels.centreColor
    radius: 12
    color: Theme.qelCard; border.width: Theme.qelCardHairline ? 1 : 0; border.color: Theme.qel.hairline
    clip: true
    Column {
        x: 16; y: 14; width: parent.width - 32; spacing: 12
        QelText { text: T.t("By type", "类型分布"); font.weight: Font.DemiBold }
        Rectangle { width: parent.width; height: 12; radius: 6; color: Theme.qel.surfaceRaised; clip: true
            Row { anchors.fill: parent
                Repeater { model: card.slices
                    Rectangle { required property var modelData; height: 12; width: card.width > 0 ? (parent.width * modelData.share / 100) : 0; color: card.colorOf(modelData.key) } } } }
        Repeater {
            model: card.slices
            Row {
                required property var modelData
                spacing: 8
                Rectangle { width: 8; height: 8; radius: 4; anchors.verticalCenter: parent.verticalCenter; color: card.colorOf(modelData.key) }
                QelText { font.pixelSize: 12
                    text: card.compact ? TransferLabels.bucket(modelData.key) + " · " + modelData.size + " · " + modelData.percent + "%"
                        : TransferLabels.bucket(modelData.key) + " · " + modelData.count + (T.zh ? " 个 · " : " · ") + modelData.size + " · " + modelData.percent + "%" }
            }
        }
    }
}
