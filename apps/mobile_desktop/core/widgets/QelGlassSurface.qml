import QtQuick
import Corvane.Design

// A raised surface; inside a bottom sheet the sheet draws it instead.
Rectangle {
    default property alias content: inner.data
    property real padding: 16
    property bool inSheet: false
    color: inSheet ? "transparent" : Theme.qelCard
    radius: inSheet ? 0 : 12
    border.width: Theme.light && !inSheet ? 1 : 0
    border.color: Theme.qel.hairline
    Item { id: inner; anchors.fill: parent; anchors.margins: parent.padding }
}
