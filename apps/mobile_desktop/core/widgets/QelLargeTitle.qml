import QtQuick
import Corvane.Design

// The large page title under a collapsing bar; gone once scrolled away.
Item {
    id: root
    property string title
    property QtObject collapse: null
    readonly property real fade: collapse ? collapse.largeT : 1
    width: parent ? parent.width : implicitWidth
    implicitHeight: fade > 0 ? label.implicitHeight + 8 : 0
    height: implicitHeight
    QelText {
        id: label
        visible: root.fade > 0
        width: parent.width
        text: root.title
        font.pixelSize: 34
        font.weight: Font.Bold
        opacity: root.fade
    }
}
