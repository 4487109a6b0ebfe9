import QtQuick
import Corvane.Design

// The pressable area every clickable card, tile and link is made of: a click,
// or Enter / Space while it holds the keyboard focus, runs `action`; Tab
// reaches it while it has an action, and a focus ring shows while focused.
// Lay it over the item it makes pressable (anchors.fill: parent).
FocusScope {
    id: root
    property var action: null
    property real radius: 0
    property real ringWidth: 2
    // Outside the area, for filled surfaces that would hide the ring.
    property real ringOffset: 0
    property string accessibleName
    readonly property bool enabledAction: typeof action === "function"
    readonly property alias hovered: mouse.containsMouse
    readonly property alias pressed: mouse.pressed
    // While focused it keeps taking the focus: losing its action, it hands
    // the focus on first (QelNav.yieldFocus).
    activeFocusOnTab: (enabledAction) || activeFocus
    onEnabledActionChanged: if (!enabledAction) QelNav.yieldFocus(root)
    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    Accessible.onPressAction: activate()

    function activate() {
        if (enabledAction)
            action()
    }
    // A keyboard walk scrolls the focused area into view in its list.
    function revealInFlickable() {
        for (let p = parent; p; p = p.parent) {
            if (p.contentItem !== undefined && p.contentY !== undefined && p.contentHeight !== undefined) {
                const r = root.mapToItem(p.contentItem, 0, 0)
                const margin = 8
                if (r.y - margin < p.contentY)
                    p.contentY = Math.max(0, r.y - margin)
                else if (r.y + root.height + margin > p.contentY + p.height)
                    p.contentY = Math.min(Math.max(0, p.contentHeight - p.height), r.y + root.height + margin - p.height)
                return
            }
        }
    }
    onActiveFocusChanged: if (activeFocus) revealInFlickable()

    MouseArea {
        id: mouse
        anchors.fill: parent
        enabled: root.enabledAction
        hoverEnabled: true
        cursorShape: root.enabledAction ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: root.activate()
    }
    QelFocusRing { target: root; radius: root.radius + root.ringOffset; ringWidth: root.ringWidth; offset: root.ringOffset }
    Keys.onPressed: (e) => {
        if (root.enabledAction && (e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space)) {
            root.activate()
            e.accepted = true
        }
    }
}
