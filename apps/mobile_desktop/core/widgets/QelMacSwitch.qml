import QtQuick
import Corvane.Design

Item {
    id: root
    property bool value: false
    property var changed: null
    readonly property bool enabledAction: typeof changed === "function"
    width: 34; height: 16
    opacity: enabledAction ? 1.0 : 0.4
    Accessible.role: Accessible.CheckBox
    Accessible.checked: value
    Rectangle {
        anchors.fill: parent; radius: 8
        color: root.value ? Theme.qel.accent : Theme.qel.switchTrackOff
        Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.OutCubic } }
    }
    Rectangle {
        width: 16; height: 16; radius: 8
        x: root.value ? root.width - 16 : 0
        color: Theme.qel.switchThumb
        border.width: 1; border.color: Theme.qel.hairline
        Behavior on x { NumberAnimation { duration: 120; easing.type: Easing.OutCubic } }
    }
    MouseArea { anchors.fill: parent; enabled: root.enabledAction; cursorShape: root.enabledAction ? Qt.PointingHandCursor : Qt.ArrowCursor; onClicked: root.changed(!root.value) }
}
