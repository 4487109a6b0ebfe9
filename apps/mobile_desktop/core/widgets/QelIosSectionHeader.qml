import QtQuick
import Corvane.Design

// The heading above a grouped card: the title and an optional trailing
// element on one baseline.
Item {
    id: root
    property string title
    property Component trailing: null
    width: parent ? parent.width : 300
    implicitHeight: Math.max(titleText.implicitHeight, trail.item ? trail.item.implicitHeight : 0)
    QelText {
        id: titleText
        x: 16
        width: root.width - 32 - (trail.item ? trail.item.width + 8 : 0)
        text: root.title
        color: Theme.qel.textSecondary
        font.pixelSize: 17
        verticalAlignment: Text.AlignBottom
    }
    Loader {
        id: trail
        sourceComponent: root.trailing
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.baseline: titleText.baseline
    }
}
