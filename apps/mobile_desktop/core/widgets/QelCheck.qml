import QtQuick
import Corvane.Design

Rectangle {
    property bool checked: false
    width: 20; height: 20; radius: 4
    color: checked ? Theme.qel.accent : "transparent"
    border.width: checked ? 0 : 2
    border.color: Theme.qel.textSecondary
    QelUiIcon { visible: parent.checked; anchors.centerIn: parent; name: "success"; size: 12; color: Theme.qel.onAccent }
}
