import QtQuick
import Corvane.Design

Rectangle {
    property string label
    height: 24; radius: 12
    color: Theme.qel.success
    implicitWidth: t.implicitWidth + 20
    QelText { id: t; anchors.centerIn: parent; text: parent.label; font.pixelSize: 12; font.weight: Font.DemiBold; color: Theme.qel.onAccent }
}
