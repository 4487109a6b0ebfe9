import QtQuick
import Corvane.Design

// The round back control of the large-title bar: a 44 × 44 tap area holding
// a 36-pixel raised circle with a chevron.
FocusScope {
    id: root
    property var action: null
    property string label: T.t("Back", "返回")
    // An icon of the caller's in place of the chevron (`QelIosCircleAction`).
    property Component icon: null
    implicitWidth: 44
    implicitHeight: 44
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: label

    // Without a blur effect the shadow is a soft ring under the circle.
    Rectangle {
        width: 36 + 4; height: width; radius: width / 2
        anchors.horizontalCenter: circle.horizontalCenter
        y: circle.y + (Theme.light ? 2 : 3) - 2
        color: Theme.withAlpha("black", Theme.light ? 0.06 : 0.13)
    }
    Rectangle {
        id: circle
        anchors.centerIn: parent
        width: 36; height: 36; radius: 18
        color: Theme.light ? "white" : "#FF2C2C2E"
        Rectangle { anchors.fill: parent; radius: 18; color: mouse.pressed ? Theme.press : mouse.containsMouse ? Theme.hover : "transparent" }
        Loader {
            anchors.centerIn: parent
            sourceComponent: root.icon ? root.icon : chevron
        }
    }
    Component { id: chevron; QelUiIcon { name: "chevron-left"; size: 20; color: Theme.qel.text } }
    QelFocusRing { target: root; radius: 18 }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: if (root.action) root.action()
    }
    Keys.onPressed: (e) => {
        if ((e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space) && root.action) {
            root.action(); e.accepted = true
        }
    }
}
