import QtQuick
import Corvane.Design

// Which device a send goes to; closes with the tapped device.
QelGlassSurface {
    id: root
    property var modal: null
    property string title
    property var candidates: []
    width: parent ? parent.width : 420
    height: pickerColumn.height + 32
    Column {
        id: pickerColumn
        width: root.width - 32
        spacing: 8
        QelText { width: parent.width; horizontalAlignment: Text.AlignHCenter; text: root.title; font.pixelSize: 17; font.weight: Font.DemiBold }
        Repeater {
            model: root.candidates
            Item {
                required property var modelData
                width: parent.width; height: 52
                Row {
                    anchors.fill: parent; spacing: 12
                    QelPlatformGlyph { anchors.verticalCenter: parent.verticalCenter; os: modelData.os; hintName: modelData.name }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 70
                        QelText { width: parent.width; text: modelData.name; font.weight: Font.Medium }
                        QelText { width: parent.width; text: modelData.trusted ? T.t("Trusted", "已信任") : T.t("Unverified", "待验证"); font.pixelSize: 12; color: Theme.qel.textSecondary }
                    }
                    QelChevron { anchors.verticalCenter: parent.verticalCenter }
                }
                MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: if (root.modal) root.modal.close(modelData) }
            }
        }
    }
}
