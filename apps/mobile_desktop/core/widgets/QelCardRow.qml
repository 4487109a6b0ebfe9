import QtQuick
import Corvane.Design

// A pressable card row shared by the file and folder rows.
FocusScope {
    id: root
    property real radius: 12
    property var action: null
    default property alias content: inner.data
    // While focused it keeps taking the focus: losing its action, it hands
    // the focus on first (QelNav.yieldFocus).
    activeFocusOnTab: (action !== null) || activeFocus
    onActionChanged: if (action === null) QelNav.yieldFocus(root)
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: mouse.pressed ? Theme.blend(Theme.qelCard, Theme.press) : mouse.containsMouse ? Theme.blend(Theme.qelCard, Theme.hover) : Theme.qelCard
    }
    // Below the content, so a control inside the row (a "Resend" or "Reset"
    // link) takes its own clicks; plain texts let them through to the row.
    MouseArea { id: mouse; anchors.fill: parent; hoverEnabled: true; cursorShape: Qt.PointingHandCursor; onClicked: if (root.action) root.action() }
    Item { id: inner; anchors.fill: parent; anchors.leftMargin: 12; anchors.rightMargin: 16 }
    QelFocusRing { target: root; radius: root.radius; ringWidth: 2 }
    Keys.onPressed: (e) => { if ((e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space) && root.action) { root.action(); e.accepted = true } }
}
