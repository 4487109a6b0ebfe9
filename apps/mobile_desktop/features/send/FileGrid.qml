import QtQuick
import Corvane.Design

// The icon grid of a browser: cells are built as they scroll into view.
Rectangle {
    id: root
    // A list or a model of entry maps.
    property var entries: []
    property var tapAction: null
    property var doubleTapAction: null
    property int focusIndex: -1
    property bool loading: false
    property string loadingText
    property Component empty: null
    property Component error: null
    radius: 12
    color: Theme.qelCard
    border.color: Theme.qelCardHairline ? Theme.qel.hairline : "transparent"
    clip: true

    QelText { anchors.centerIn: parent; visible: root.loading; text: root.loadingText; font.pixelSize: 12; color: Theme.qel.textSecondary }
    Loader { anchors.fill: parent; active: !root.loading && root.error !== null; sourceComponent: root.error }
    Loader { anchors.centerIn: parent; width: parent.width - 48; active: !root.loading && root.error === null && grid.count === 0; sourceComponent: root.empty }
    GridView {
        id: grid
        objectName: "entryGrid"
        anchors.fill: parent
        anchors.margins: 8
        visible: !root.loading && root.error === null && grid.count > 0
        model: root.entries
        readonly property int columns: Math.max(1, Math.floor((width + 8) / 120))
        cellWidth: Math.min(120, width / columns)
        cellHeight: 106
        clip: true
        delegate: Item {
            required property var modelData
            required property int index
            width: grid.cellWidth; height: grid.cellHeight
            readonly property bool marked: modelData.selected || index === root.focusIndex
            Rectangle {
                anchors.fill: parent; anchors.margins: 4
                radius: 8
                color: parent.marked ? Theme.qel.fillSubtle : "transparent"
                border.color: parent.marked ? Theme.qel.accent : "transparent"
                Column {
                    anchors.fill: parent; anchors.margins: 6
                    spacing: 4
                    Item {
                        width: parent.width; height: 46
                        QelAssetIcon { anchors.centerIn: parent; visible: modelData.isDir; path: modelData.iconAsset || "assets/icons/filetype/folder.svg"; size: 46; color: Theme.qel.accent }
                        QelFileTypeGlyphView { anchors.centerIn: parent; visible: !modelData.isDir; glyph: modelData.glyph || "sheet"; size: 46; color: Theme.qel.textSecondary }
                    }
                    QelText {
                        width: parent.width
                        text: modelData.name
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WrapAnywhere
                        maximumLineCount: 2
                        font.pixelSize: 12
                        font.weight: modelData.selected ? Font.DemiBold : Font.Normal
                    }
                }
            }
            EntryClickArea { anchors.fill: parent; index: parent.index; tapAction: root.tapAction; doubleTapAction: root.doubleTapAction }
        }
    }
}
