import QtQuick
import Corvane.Design

// A ring in accent over its parent while `target` has keyboard focus.
Rectangle {
    property Item target: parent
    property real ringWidth: 2
    anchors.fill: parent
    color: "transparent"
    border.color: Theme.qel.accent
    border.width: ringWidth
    visible: target !== null && target.activeFocus
    z: 10
}
