import QtQuick
import Corvane.Design

// One modal over the whole overlay: a centred dialog on a dimmed band, or a
// bottom sheet in narrow windows when the caller asks for one.
FocusScope {
    id: page
    property Component content
    property var contentProperties: ({})
    property real contentWidth: 448
    property bool barrierDismissible: true
    property bool sheet: false
    property var resolve: null
    property bool closed: false
    property real t: 0
    readonly property real c: Math.max(0, Math.min(1, t))
    readonly property Item contentItem: loader.item
    anchors.fill: parent
    focus: true
    z: 100

    function close(value) {
        if (closed) return
        closed = true
        const r = resolve
        page.visible = false
        page.destroy()
        if (r) r(value)
    }

    function tapBarrier() { if (barrierDismissible) close(undefined) }
    Keys.onEscapePressed: (e) => { e.accepted = true; page.close(undefined) }

    // Swallows pointer input so nothing under the modal reacts.
    MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; hoverEnabled: true; onWheel: (w) => w.accepted = true }

    Rectangle {
        id: dim
        x: 0
        y: page.sheet ? 0 : 40
        width: parent.width
        height: page.sheet ? parent.height : parent.height - 80
        color: Theme.withAlpha(Theme.qel.scrim, Theme.dialog.barrierOpacity)
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            onClicked: page.tapBarrier()
        }
    }

    Item {
        id: holder
        width: page.sheet ? page.width : page.contentWidth
        height: loader.item ? loader.item.implicitHeight : 0
        x: (page.width - width) / 2
        y: page.sheet ? page.height - height : dim.y + (dim.height - height) / 2
        opacity: page.c
        scale: page.sheet ? 1 : 1.05 + (1 - 1.05) * page.c
        // Taps on the content never reach the dimmed area.
        MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons }
        Loader {
            id: loader
            width: parent.width
            focus: true
            sourceComponent: page.content
            onLoaded: {
                for (const k in page.contentProperties) item[k] = page.contentProperties[k]
                if (item.modal !== undefined) item.modal = page
            }
        }
    }

    NumberAnimation on t { from: 0; to: 1; duration: 320; easing: Theme.entranceCurve; running: true }
    Component.onCompleted: forceActiveFocus()
}
