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
    // Called with the cell the arrow keys move the keyboard focus to; Space
    // and Enter on the focused cell do what a double click does.
    property var focusAction: null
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
        reuseItems: true
        // One Tab stop for all cells: the arrows move within the grid.
        activeFocusOnTab: count > 0
        Accessible.role: Accessible.List
        Keys.onPressed: (e) => {
            if ((e.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)) !== 0) return
            const f = root.focusIndex
            let to = -1
            if (e.key === Qt.Key_Right) to = f + 1
            else if (e.key === Qt.Key_Left) to = f - 1
            else if (e.key === Qt.Key_Down) to = f + columns
            else if (e.key === Qt.Key_Up) to = f - columns
            else if (e.key === Qt.Key_Home) to = 0
            else if (e.key === Qt.Key_End) to = count - 1
            else if (e.key === Qt.Key_Space || e.key === Qt.Key_Return || e.key === Qt.Key_Enter) {
                if (f >= 0 && root.doubleTapAction) root.doubleTapAction(f)
                e.accepted = true
                return
            } else return
            e.accepted = true
            grid.moveFocus(to)
        }
        function moveFocus(to) {
            if (count === 0) return
            to = Math.max(0, Math.min(count - 1, to))
            if (to !== root.focusIndex && root.focusAction) root.focusAction(to)
            positionViewAtIndex(to, GridView.Contain)
        }
        property bool restoreFocus: false
        // A folder opened from the keyboard starts without a focused cell:
        // its first cell takes the focus while the grid holds it.
        Connections {
            target: root
            function onFocusIndexChanged() { if (root.focusIndex < 0 && grid.activeFocus) Qt.callLater(grid.focusFirst) }
        }
        onCountChanged: if (root.focusIndex < 0 && activeFocus) Qt.callLater(focusFirst)
        function focusFirst() { if (activeFocus && root.focusIndex < 0 && count > 0) moveFocus(0) }
        onActiveFocusChanged: {
            if (activeFocus) {
                restoreFocus = false
                moveFocus(root.focusIndex >= 0 ? root.focusIndex : 0)
            } else if (!visible) {
                // Hidden while a folder loads: the focus comes back with its cells.
                restoreFocus = true
            }
        }
        onVisibleChanged: {
            if (!visible || !restoreFocus) return
            restoreFocus = false
            const holder = Window.activeFocusItem
            for (let p = parent; p; p = p.parent)
                if (p === holder) { forceActiveFocus(); return }
        }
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
            EntryClickArea { id: click; anchors.fill: parent; index: parent.index; tapAction: root.tapAction; doubleTapAction: root.doubleTapAction }
            QelFocusRing { target: grid; anchors.margins: 2; radius: 10; visible: grid.activeFocus && index === root.focusIndex }
            GridView.onPooled: click.cancel()
        }
    }
}
