import QtQuick
import Corvane.Design

Rectangle {
    id: root
    default property alias content: box.data
    property real barHeight: Theme.appBar.height
    property real trailingPadding: 16
    property bool includeTopInset: false
    color: Theme.qel.bg
    implicitHeight: (includeTopInset ? QelChrome.topInset : 0) + barHeight
    Item {
        id: box
        y: root.includeTopInset ? QelChrome.topInset : 0
        x: QelChrome.leadingInset
        width: parent.width - QelChrome.leadingInset - root.trailingPadding
        height: root.barHeight
    }
}
