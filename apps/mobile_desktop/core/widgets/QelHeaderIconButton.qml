import QtQuick
import Corvane.Design
import QtQuick.Controls

// A 28-pixel round icon button of page headers.
FocusScope {
    id: root
    property string icon
    property string tooltip
    property string semanticLabel
    property var action: null
    property real iconSize: 16
    property color color: "transparent"
    readonly property bool enabledAction: typeof action === "function"
    property bool hovered: false
    implicitWidth: 28
    implicitHeight: 28
    // While focused it keeps taking the focus: losing its action, it hands
    // the focus on first (QelNav.yieldFocus).
    activeFocusOnTab: (enabledAction) || activeFocus
    onEnabledActionChanged: if (!enabledAction) QelNav.yieldFocus(root)
    Accessible.role: Accessible.Button
    Accessible.name: semanticLabel
    Rectangle {
        anchors.fill: parent
        radius: 14
        color: root.hovered ? Theme.qelGlass.highlight : "transparent"
        Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.OutCubic } }
    }
    QelAssetIcon {
        anchors.centerIn: parent
        path: root.icon
        size: root.iconSize
        color: root.color.a > 0 ? root.color : (root.enabledAction ? Theme.qel.text : Theme.qel.textSecondary)
    }
    QelFocusRing { target: root; radius: 14 }
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: root.enabledAction ? Qt.PointingHandCursor : Qt.ArrowCursor
        onEntered: if (root.enabledAction) root.hovered = true
        onExited: root.hovered = false
        onClicked: if (root.enabledAction) root.action()
    }
    ToolTip.visible: hovered && tooltip.length > 0
    ToolTip.text: tooltip
    ToolTip.delay: 500
    Keys.onPressed: (e) => { if ((e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space) && root.enabledAction) { root.action(); e.accepted = true } }
}
