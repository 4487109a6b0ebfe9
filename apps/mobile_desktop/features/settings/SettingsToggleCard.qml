import QtQuick
import Corvane.Design

// A settings card with a switch; without a change action the switch is dimmed.
Rectangle {
    id: root
    property string title
    property bool value: false
    property var changed: null
    width: parent ? parent.width : 300
    height: 56
    radius: 12
    color: Theme.qelCard
    border.width: Theme.light ? 1 : 0; border.color: Theme.qel.hairline
    QelText {
        x: 16; width: parent.width - sw.width - 44
        anchors.verticalCenter: parent.verticalCenter
        text: root.title
    }
    QelWinSwitch {
        id: sw
        anchors.right: parent.right; anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        value: root.value
        changed: root.changed
    }
}
