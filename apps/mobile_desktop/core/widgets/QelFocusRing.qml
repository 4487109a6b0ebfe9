import QtQuick
import Corvane.Design

// A ring in accent over its parent while `target` has keyboard focus. An
// `offset` draws it that far outside the parent: over a filled accent
// surface a ring drawn on top would be accent on accent.
Rectangle {
    property Item target: parent
    property real ringWidth: 2
    property real offset: 0
    anchors.fill: parent
    anchors.margins: -offset
    color: "transparent"
    border.color: Theme.qel.accent
    border.width: ringWidth
    visible: target !== null && target.activeFocus
    z: 10
}
