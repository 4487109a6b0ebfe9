import QtQuick
import Corvane.Design

Rectangle {
    default property alias content: inner.data
    property color fill: "transparent"
    width: 32; height: 32; radius: 8
    color: fill.a > 0 ? fill : Theme.qel.fillSubtle
    Item { id: inner; anchors.centerIn: parent; width: childrenRect.width; height: childrenRect.height }
}
