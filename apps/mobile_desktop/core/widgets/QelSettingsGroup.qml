import QtQuick
import Corvane.Design

// Rows on one surface, divided by inset lines.
Rectangle {
    id: root
    default property alias rows: column.data
    color: Theme.qel.surface
    radius: 10
    clip: true
    implicitHeight: column.implicitHeight
    Column {
        id: column
        width: root.width
        onChildrenChanged: dividers.model = Math.max(0, children.length - 1)
    }
    Repeater {
        id: dividers
        Rectangle {
            required property int index
            x: 10; width: root.width - 20; height: 1
            y: column.children[index + 1] ? column.children[index + 1].y : 0
            color: Theme.qel.divider
        }
    }
}
