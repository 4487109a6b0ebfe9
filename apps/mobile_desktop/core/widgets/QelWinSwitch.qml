import QtQuick
import Corvane.Design

// The settings switch; shows `value` until the screen rebuilds it.
Item {
    id: root
    property bool value: false
    property var changed: null
    readonly property bool enabledAction: typeof changed === "function"
    width: 40; height: 20
    opacity: enabledAction ? 1.0 : 0.4
    Accessible.role: Accessible.CheckBox
    Accessible.checked: value
    Rectangle {
        anchors.fill: parent
        radius: 10
        color: root.value ? Theme.qel.accent : "transparent"
        border.width: root.value ? 0 : 1
        border.color: Theme.qel.textSecondary
        Behavior on color { ColorAnimation { duration: 120 } }
    }
    Rectangle {
        property real d: root.value ? 14 : 12
        width: d; height: d; radius: d / 2
        x: root.value ? root.width - 3 - d : 3 + (14 - d) / 2
        y: (root.height - d) / 2
        color: root.value ? Theme.qel.onAccent : Theme.qel.textSecondary
        Behavior on x { NumberAnimation { duration: 120; easing.type: Easing.OutCubic } }
        Behavior on d { NumberAnimation { duration: 120 } }
    }
    MouseArea { anchors.fill: parent; enabled: root.enabledAction; onClicked: root.changed(!root.value) }
}
