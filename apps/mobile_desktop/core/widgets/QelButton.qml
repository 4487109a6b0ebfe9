import QtQuick
import Corvane.Design

// The push button: hover and press overlays, keyboard activation, disabled look.
FocusScope {
    id: root
    property string label
    // The action; none leaves the button disabled.
    property var action: null
    property color background: "transparent"
    property color foreground: Theme.qel.text
    property int fontWeight: Font.DemiBold
    property real radius: Theme.control.buttonRadius
    property color borderColor: "transparent"
    property bool expand: false
    property Component trailing: null
    readonly property bool enabledAction: typeof action === "function"
    property bool hovered: false
    property bool pressed: false
    signal activated()

    implicitHeight: Theme.control.buttonHeight
    implicitWidth: labelText.implicitWidth + (trailingLoader.active ? trailingLoader.width + 8 : 0) + 2 * Theme.control.buttonPaddingX
    width: expand && parent ? parent.width : implicitWidth
    // While focused it keeps taking the focus: losing its action, it hands
    // the focus on first (QelNav.yieldFocus).
    activeFocusOnTab: (enabledAction) || activeFocus
    onEnabledActionChanged: if (!enabledAction) QelNav.yieldFocus(root)
    opacity: enabledAction ? 1.0 : 0.45
    scale: pressed ? 0.97 : 1.0
    Behavior on scale { NumberAnimation { duration: 280; easing: Theme.pressCurve } }
    Behavior on opacity { NumberAnimation { duration: 280; easing: Theme.pressCurve } }

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: activate()

    function activate() {
        if (!enabledAction) return
        activated()
        action()
    }

    Rectangle {
        id: box
        anchors.fill: parent
        radius: root.radius
        color: !root.enabledAction ? root.background
             : root.pressed ? Theme.blend(root.background, Theme.press)
             : root.hovered ? Theme.blend(root.background, Theme.hover) : root.background
        border.width: root.borderColor.a > 0 ? 1 : 0
        border.color: root.borderColor
        QelText {
            id: labelText
            anchors.verticalCenter: parent.verticalCenter
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.horizontalCenterOffset: trailingLoader.active ? -(trailingLoader.width + 8) / 2 : 0
            text: root.label
            color: root.foreground
            font.pixelSize: Theme.control.buttonTextSize
            font.weight: root.fontWeight
            width: Math.min(implicitWidth, root.width - 2 * Theme.control.buttonPaddingX - (trailingLoader.active ? trailingLoader.width + 8 : 0))
        }
        Loader {
            id: trailingLoader
            active: root.trailing !== null
            sourceComponent: root.trailing
            anchors.left: labelText.right
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    // Keyboard focus stays visible on every button; on a filled button the
    // ring stands off the fill, where it shows against the page.
    QelFocusRing {
        readonly property real gap: root.background.a > 0 ? 3 : 0
        target: root; ringWidth: 2; offset: gap; radius: root.radius + gap
    }

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: root.enabledAction ? Qt.PointingHandCursor : Qt.ArrowCursor
        onEntered: if (root.enabledAction) root.hovered = true
        onExited: { root.hovered = false; root.pressed = false }
        onPressed: if (root.enabledAction) root.pressed = true
        onReleased: root.pressed = false
        onCanceled: root.pressed = false
        onClicked: if (containsMouse) root.activate()
    }
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            root.activate()
            event.accepted = true
        }
    }
}
