import QtQuick
import Corvane.Design

// The back or close control of an app bar.
FocusScope {
    id: root
    property bool close: false
    property var action: null
    implicitWidth: 22 + 8
    implicitHeight: 22 + 18
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: close ? T.t("Close", "关闭") : T.t("Back", "返回")
    Rectangle {
        anchors.fill: parent
        radius: 8
        color: mouse.pressed ? Theme.press : mouse.containsMouse ? Theme.hover : "transparent"
    }
    Loader {
        anchors.centerIn: parent
        width: 22; height: 22
        sourceComponent: root.close ? closeGlyph : backGlyph
    }
    Component { id: backGlyph; QelBackGlyph {} }
    Component { id: closeGlyph; QelCloseGlyph {} }
    QelFocusRing { target: root; radius: 8 }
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
