import QtQuick
import Corvane.Design

Column {
    property string label
    property string value
    property color valueColor: Theme.qel.text
    spacing: 2
    QelText { width: parent.width; text: parent.label; font.pixelSize: 11; color: Theme.qel.textSecondary }
    QelText { width: parent.width; text: parent.value; font.pixelSize: 14; font.weight: Font.DemiBold; color: parent.valueColor }
}
