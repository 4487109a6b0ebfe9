import QtQuick

// Tells a click from a double click: a single click is reported once the
// double-click interval has passed without a second one.
MouseArea {
    id: area
    property int index: -1
    property var tapAction: null
    property var doubleTapAction: null
    property int pendingModifiers: 0
    Timer {
        id: wait
        interval: Qt.styleHints.mouseDoubleClickInterval
        onTriggered: if (area.tapAction) area.tapAction(area.index, area.pendingModifiers)
    }
    function cancel() { wait.stop() }
    onClicked: (m) => { pendingModifiers = m.modifiers; wait.restart() }
    onDoubleClicked: { wait.stop(); if (doubleTapAction) doubleTapAction(index) }
}
