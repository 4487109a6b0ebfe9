import QtQuick
import Corvane.Design

FocusScope {
    id: root
    property string label
    property var action: null
    property color color: Theme.qel.accent
    implicitWidth: txt.implicitWidth + 8
    implicitHeight: txt.implicitHeight + 16
    // While focused it keeps taking the focus: losing its action, it hands
    // the focus on first (QelNav.yieldFocus).
    activeFocusOnTab: (action !== null) || activeFocus
    onActionChanged: if (action === null) QelNav.yieldFocus(root)
    Accessible.role: Accessible.Button
    Accessible.name: label
    Rectangle { anchors.fill: parent; radius: 8; color: mouse.pressed ? Theme.press : mouse.containsMouse && root.action ? Theme.hover : "transparent" }
    QelText {
        id: txt
        anchors.centerIn: parent
        text: root.label
        color: root.color
        font.pixelSize: Theme.appBar.actionTextSize
        font.weight: Theme.appBar.actionTextWeight
    }
    QelFocusRing { target: root; radius: 8 }
    MouseArea { id: mouse; anchors.fill: parent; hoverEnabled: true; onClicked: if (root.action) root.action() }
    Keys.onPressed: (e) => { if ((e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space) && root.action) { root.action(); e.accepted = true } }
}
