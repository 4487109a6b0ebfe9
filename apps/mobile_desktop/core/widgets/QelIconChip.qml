import QtQuick
import Corvane.Design

// A rounded tile holding one small glyph, centred. The holder takes the
// glyph's own size (never its children's bounding box, which a glyph
// centred in the holder would feed back into).
Rectangle {
    default property alias content: inner.data
    property color fill: "transparent"
    width: 32; height: 32; radius: 8
    color: fill.a > 0 ? fill : Theme.qel.fillSubtle
    Item {
        id: inner
        readonly property Item glyph: children.length > 0 ? children[0] : null
        anchors.centerIn: parent
        width: glyph ? glyph.width : 0
        height: glyph ? glyph.height : 0
    }
}
