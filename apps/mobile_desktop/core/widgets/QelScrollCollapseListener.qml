import QtQuick

// Feeds the vertical scroll position of `flickable` into `collapse`.
QtObject {
    id: root
    property QtObject collapse: null
    property Flickable flickable: null
    readonly property real position: flickable ? flickable.contentY - flickable.originY : 0
    onPositionChanged: if (collapse) collapse.setOffset(position)
}
