import QtQuick
import Corvane.Design

// A 4-pixel bar; without a value it runs an endless sweep.
Item {
    id: root
    property var value: undefined
    property bool stretch: false
    readonly property bool determinate: typeof value === "number"
    property real c: 0
    width: stretch && parent && parent.width > 0 ? parent.width : 160
    height: 4
    Accessible.name: "加载进度"
    Rectangle { anchors.fill: parent; radius: 4; color: Theme.qel.hairline; clip: true
        Rectangle { visible: root.determinate; height: parent.height; radius: 4; color: Theme.qel.accent
            width: parent.width * Math.max(0, Math.min(1, root.determinate ? root.value : 0.45)) }
        Rectangle {
            visible: !root.determinate
            readonly property real s: Math.max(0, Math.min(1, root.c * 1.4 - 0.4))
            readonly property real e: Math.max(0, Math.min(1, root.c * 1.4))
            x: parent.width * s; width: Math.max(0, parent.width * (e - s)); height: parent.height; radius: 2
            color: Theme.qel.accent
        }
    }
    NumberAnimation on c { from: 0; to: 1; duration: 1200; loops: Animation.Infinite; running: !root.determinate }
}
