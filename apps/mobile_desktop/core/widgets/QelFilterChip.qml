import QtQuick
import Corvane.Design

Item {
    id: root
    property string label
    property bool selected: false
    property var action: null
    height: 30
    implicitWidth: t.implicitWidth + 24
    Rectangle { anchors.fill: parent; radius: 15; color: root.selected ? Theme.qel.fillSubtle : Theme.qel.surface }
    QelText { id: t; anchors.centerIn: parent; text: root.label; font.pixelSize: 12
        font.weight: root.selected ? Font.Medium : Font.Normal; color: root.selected ? Theme.qel.accent : Theme.qel.textSecondary }
    QelFocusArea {
        anchors.fill: parent; radius: 15; accessibleName: root.label; Accessible.checked: root.selected
        action: typeof root.action === "function" ? root.action : null
    }
}
