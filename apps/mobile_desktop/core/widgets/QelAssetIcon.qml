import QtQuick
import Corvane.Design

// An SVG asset scaled to fit a square, tinted when a colour is given.
Item {
    id: root
    property string path
    property string lightPath
    property real size: 24
    property color color: "transparent"
    property bool tinted: color.a > 0
    readonly property string shownPath: (lightPath.length > 0 && Theme.light) ? lightPath : path
    implicitWidth: size
    implicitHeight: size
    Image {
        anchors.fill: parent
        source: root.shownPath.length > 0 ? Theme.iconSource(root.shownPath, root.tinted ? root.color : Qt.color("transparent")) : ""
        sourceSize: Qt.size(Math.ceil(root.size * 2), Math.ceil(root.size * 2))
        fillMode: Image.PreserveAspectFit
        smooth: true
    }
}
