import QtQuick
import Corvane.Design

Rectangle {
    default property alias content: inner.data
    property real padding: 16
    color: Theme.qelCard
    radius: 12
    border.width: Theme.light ? 1 : 0
    border.color: Theme.qel.hairline
    Item { id: inner; anchors.fill: parent; anchors.margins: parent.padding }
}
