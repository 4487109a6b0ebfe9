import QtQuick
import Corvane.Design

Rectangle {
    property string label
    property string value
    property color valueColor: Theme.qel.text
    radius: 12
    color: Theme.qelCard; border.width: Theme.qelCardHairline ? 1 : 0; border.color: Theme.qel.hairline
    Column { x: 16; anchors.verticalCenter: parent.verticalCenter; width: parent.width - 32; spacing: 6
        QelText { width: parent.width; text: parent.parent.label; font.pixelSize: 12; color: Theme.qel.textSecondary }
        QelText { width: parent.width; text: parent.parent.value; font.pixelSize: 24; font.weight: Font.Bold; color: parent.parent.valueColor } }
}
