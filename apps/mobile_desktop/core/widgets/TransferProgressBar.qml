import QtQuick
import Corvane.Design

Item {
    id: root
    property real value: 0
    property real barHeight: 0
    property color color: Theme.qel.accent
    readonly property real fraction: Math.max(0, Math.min(1, value))
    height: barHeight > 0 ? barHeight : 3
    Rectangle { visible: root.barHeight <= 0; anchors.verticalCenter: parent.verticalCenter; width: parent.width; height: 1; radius: 0.5; color: Theme.qel.surfaceRaised }
    Rectangle { visible: root.barHeight > 0; anchors.fill: parent; radius: 4; color: Theme.qel.surfaceRaised }
    Rectangle { height: parent.height; radius: root.barHeight > 0 ? 4 : 1.5; color: root.color; width: parent.width * root.fraction
        Behavior on width { NumberAnimation { duration: 120 } } }
}
