import QtQuick
import Corvane.Design

// One caption button, 46 x 32, its glyph drawn from lines (no icon font here).
Item {
    id: root
    // "minimize", "maximize", "restore" or "close"
    property string glyph: "minimize"
    property color glyphColor: Theme.qel.text
    property bool lightTheme: Theme.light
    property bool isClose: glyph === "close"
    property var action: null
    property bool hovered: false
    readonly property color shownGlyph: hovered && isClose ? "#FFFFFFFF" : glyphColor
    width: 46
    height: 32
    Accessible.role: Accessible.Button
    Accessible.name: glyph

    Rectangle {
        anchors.fill: parent
        color: !root.hovered ? "transparent"
             : root.isClose ? "#FFC42B1C"
             : (root.lightTheme ? "#0A000000" : "#0FFFFFFF")
    }
    Item {
        anchors.centerIn: parent
        width: 10; height: 10
        Rectangle { visible: root.glyph === "minimize"; y: 5; width: 10; height: 1; color: root.shownGlyph }
        Rectangle { visible: root.glyph === "maximize"; anchors.fill: parent; color: "transparent"; border.width: 1; border.color: root.shownGlyph }
        Rectangle { visible: root.glyph === "restore"; x: 0; y: 2; width: 8; height: 8; color: "transparent"; border.width: 1; border.color: root.shownGlyph }
        Rectangle { visible: root.glyph === "restore"; x: 2; y: 0; width: 8; height: 1; color: root.shownGlyph }
        Rectangle { visible: root.glyph === "restore"; x: 9; y: 0; width: 1; height: 8; color: root.shownGlyph }
        Rectangle { visible: root.isClose; anchors.centerIn: parent; width: 13; height: 1; rotation: 45; color: root.shownGlyph; antialiasing: true }
        Rectangle { visible: root.isClose; anchors.centerIn: parent; width: 13; height: 1; rotation: -45; color: root.shownGlyph; antialiasing: true }
    }
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        onEntered: root.hovered = true
        onExited: root.hovered = false
        onClicked: if (root.action) root.action()
    }
}
