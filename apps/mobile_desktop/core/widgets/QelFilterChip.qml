import QtQuick
import Corvane.Design

FocusScope {
    id: root
    property string label
    property bool selected: false
    property var action: null
    height: 30
    implicitWidth: t.implicitWidth + 24
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.checked: selected
    Rectangle { anchors.fill: parent; radius: 15; color: root.selected ? Theme.qel.fillSubtle : Theme.qel.surface }
    QelText { id: t; anchors.centerIn: parent; text: root.label; font.pixelSize: 12
        font.weight: root.selected ? Font.Medium : Font.Normal; color: root.selected ? Theme.qel.accent : Theme.qel.textSecondary }
    QelFocusRing { target: root; radius: 15 }
    MouseArea { anchors.fill: parent; onClicked: if (root.action) root.action() }
    Keys.onPressed: (e) => { if ((e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space) && root.action) { root.action(); e.accepted = true } }
}
