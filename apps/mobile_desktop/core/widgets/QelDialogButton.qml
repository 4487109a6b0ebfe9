import QtQuick
import Corvane.Design

// One half of the confirmation dialog's button bar.
FocusScope {
    id: root
    property string label
    property color fill: "transparent"
    property color labelColor: Theme.qel.text
    property var action: null
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: label
    Rectangle {
        anchors.fill: parent
        color: mouse.pressed ? Theme.blend(root.fill, Theme.press)
             : (mouse.containsMouse || root.activeFocus) ? Theme.blend(root.fill, Theme.hover) : root.fill
    }
    QelText {
        anchors.fill: parent
        anchors.margins: 8
        text: root.label
        color: root.labelColor
        horizontalAlignment: Text.AlignHCenter
    }
    // On a filled half the ring is drawn inside in the label's colour, which
    // shows on the fill where accent would not.
    QelFocusRing {
        readonly property bool filled: root.fill.a > 0
        target: root; ringWidth: 2; offset: filled ? -3 : 0; radius: filled ? 2 : 0
        border.color: filled ? root.labelColor : Theme.qel.accent
    }
    MouseArea { id: mouse; anchors.fill: parent; hoverEnabled: true; onClicked: if (root.action) root.action() }
    Keys.onPressed: (e) => { if ((e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space) && root.action) { root.action(); e.accepted = true } }
}
