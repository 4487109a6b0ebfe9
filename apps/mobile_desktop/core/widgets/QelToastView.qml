import QtQuick
import Corvane.Design

// A one-line message near the top that leaves by itself after three seconds.
Item {
    id: root
    property string message
    property int lifetime: 3000
    property bool dismissing: false
    property bool removed: false
    property real fade: 0
    readonly property alias autoTimer: timer
    // As wide as its message, centred over the page beside any side
    // navigation: the toast covers, and takes the clicks of, only itself.
    readonly property real areaLeft: 16 + Math.max(0, QelOverlay.navigationInset)
    readonly property real areaWidth: parent ? Math.max(0, parent.width - 16 - areaLeft) : 0
    x: areaLeft + (areaWidth - width) / 2
    y: QelChrome.topInset + QelChrome.appBarHeight + 8
    width: Math.min(areaWidth, messageText.implicitWidth + 14 + 3 + 10 + 14)
    height: 44
    z: 200
    opacity: Math.max(0, Math.min(1, fade))

    function remove() {
        if (removed) return
        removed = true
        visible = false
        destroy()
    }
    function dismiss() {
        if (dismissing || removed) return
        dismissing = true
        timer.stop()
        fadeIn.stop()
        fadeOut.start()
    }

    NumberAnimation { id: fadeIn; target: root; property: "fade"; to: 1; duration: 120 }
    NumberAnimation {
        id: fadeOut
        target: root; property: "fade"; to: 0; duration: 240
        onFinished: root.remove()
    }
    Timer { id: timer; interval: root.lifetime; running: true; onTriggered: root.remove() }
    Component.onCompleted: fadeIn.start()

    Rectangle {
        anchors.fill: parent
        color: Theme.qel.surface
        border.width: 1
        border.color: Theme.qel.hairline
        radius: 4
        Accessible.role: Accessible.AlertMessage
        Accessible.name: root.message
        Row {
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            spacing: 10
            Rectangle { width: 3; height: 18; radius: 3; color: Theme.qel.accent; anchors.verticalCenter: parent.verticalCenter }
            QelText {
                id: messageText
                width: parent.width - 13
                height: parent.height
                text: root.message
                font.pixelSize: 13
                font.weight: Font.Medium
            }
        }
    }
    MouseArea {
        anchors.fill: parent
        property real startY: 0
        property real startT: 0
        onPressed: (m) => { startY = m.y; startT = Date.now() }
        onReleased: (m) => {
            const dy = m.y - startY
            const dt = Math.max(1, Date.now() - startT) / 1000
            if (Math.abs(dy) < 4) root.dismiss()
            else root.flick(dy / dt)
        }
    }
    // The end of a vertical drag: a quick upward flick dismisses.
    function flick(velocity) { if (velocity < -100) dismiss() }
}
