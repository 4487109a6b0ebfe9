import QtQuick
import Corvane.Design

// The detail list of a browser with sortable columns.
Rectangle {
    id: root
    // A list or a model of entry maps.
    property var entries: []
    property var leading: []
    property var tapAction: null
    property var doubleTapAction: null
    property var leadingAction: null
    property int focusIndex: -1
    // Called with the row the arrow keys move the keyboard focus to; the
    // owner makes it its focused entry. Space and Enter on the focused row
    // do what a double click does.
    property var focusAction: null
    property bool loading: false
    property string loadingText
    property Component empty: null
    property Component error: null
    property int sortKey: 0
    property bool ascending: true
    property var sortAction: null
    property bool showChecks: true
    radius: 12
    color: Theme.qelCard
    border.color: Theme.qelCardHairline ? Theme.qel.hairline : "transparent"
    clip: true

    component Header: Item {
        property int key
        property string label
        property string tip
        readonly property bool active: root.sortKey === key
        height: 32
        objectName: "sortHeader" + key
        Accessible.name: tip
        QelText {
            anchors.fill: parent
            horizontalAlignment: parent.key === 1 ? Text.AlignRight : Text.AlignLeft
            text: parent.label + (parent.active ? (root.ascending ? " ↑" : " ↓") : "")
            color: parent.active ? Theme.qel.text : Theme.qel.textSecondary
            font.pixelSize: 12
            font.weight: parent.active ? Font.DemiBold : Font.Normal
        }
        QelFocusArea { anchors.fill: parent; anchors.leftMargin: -6; anchors.rightMargin: -6; anchors.topMargin: 3; anchors.bottomMargin: 3
            radius: 4; accessibleName: parent.tip
            action: function() { if (root.sortAction) root.sortAction(parent.key) } }
    }

    Row {
        id: header
        x: 16; width: parent.width - 32; height: 32
        spacing: 8
        Header { key: 0; width: header.width - 150 - 80 - 16; label: T.t("Name", "名称"); tip: T.t("Sort by Name", "按名称排序") }
        Header { key: 2; width: 150; label: T.t("Date Modified", "修改时间"); tip: T.t("Sort by Date Modified", "按修改时间排序") }
        Header { key: 1; width: 80; label: T.t("Size", "大小"); tip: T.t("Sort by Size", "按大小排序") }
    }
    Rectangle { y: header.height; width: parent.width; height: 1; color: Theme.qel.hairline }
    Item {
        id: body
        y: header.height + 1
        width: parent.width
        height: parent.height - y
        readonly property bool hasRows: root.leading.length > 0 || list.count > 0
        QelText { anchors.centerIn: parent; visible: root.loading; text: root.loadingText; font.pixelSize: 12; color: Theme.qel.textSecondary }
        Loader { anchors.fill: parent; active: !root.loading && root.error !== null; sourceComponent: root.error }
        Loader { anchors.centerIn: parent; width: parent.width - 48; active: !root.loading && root.error === null && !body.hasRows; sourceComponent: root.empty }
        ListView {
            id: list
            objectName: "entryList"
            anchors.fill: parent
            visible: !root.loading && root.error === null && body.hasRows
            clip: true
            // One Tab stop for all rows: the arrows move within the list.
            activeFocusOnTab: count > 0
            Accessible.role: Accessible.List
            Keys.onPressed: (e) => {
                const page = Math.max(1, Math.floor(height / 45) - 1)
                let to = -1
                if (e.key === Qt.Key_Down) to = root.focusIndex + 1
                else if (e.key === Qt.Key_Up) to = root.focusIndex - 1
                else if (e.key === Qt.Key_PageDown) to = root.focusIndex + page
                else if (e.key === Qt.Key_PageUp) to = root.focusIndex - page
                else if (e.key === Qt.Key_Home) to = 0
                else if (e.key === Qt.Key_End) to = count - 1
                else if (e.key === Qt.Key_Space || e.key === Qt.Key_Return || e.key === Qt.Key_Enter) {
                    if (root.focusIndex >= 0 && root.doubleTapAction) root.doubleTapAction(root.focusIndex)
                    e.accepted = true
                    return
                } else return
                if ((e.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)) !== 0) return
                e.accepted = true
                list.moveFocus(to)
            }
            function moveFocus(to) {
                if (count === 0) return
                to = Math.max(0, Math.min(count - 1, to))
                if (to !== root.focusIndex && root.focusAction) root.focusAction(to)
                positionViewAtIndex(to, ListView.Contain)
            }
            onActiveFocusChanged: {
                if (activeFocus) {
                    restoreFocus = false
                    moveFocus(root.focusIndex >= 0 ? root.focusIndex : 0)
                } else if (!visible) {
                    // Hidden while a folder loads: the focus comes back with its rows.
                    restoreFocus = true
                }
            }
            property bool restoreFocus: false
            // A folder opened from the keyboard starts without a focused
            // row: its first row takes the focus while the list holds it.
            Connections {
                target: root
                function onFocusIndexChanged() { if (root.focusIndex < 0 && list.activeFocus) Qt.callLater(list.focusFirst) }
            }
            onCountChanged: if (root.focusIndex < 0 && activeFocus) Qt.callLater(focusFirst)
            function focusFirst() { if (activeFocus && root.focusIndex < 0 && count > 0) moveFocus(0) }
            onVisibleChanged: {
                if (!visible || !restoreFocus) return
                restoreFocus = false
                const holder = Window.activeFocusItem
                for (let p = parent; p; p = p.parent)
                    if (p === holder) { forceActiveFocus(); return }
            }
            header: Column {
                width: list.width
                Repeater {
                    model: root.leading
                    NavRow {
                        required property var modelData
                        width: list.width
                        title: modelData.title; subtitle: modelData.subtitle; icon: modelData.icon
                        action: function() { if (root.leadingAction) root.leadingAction(modelData.index) }
                    }
                }
            }
            model: root.entries
            // Rows scrolled out are reused for the rows scrolled in, so a long
            // folder costs no new delegates (and no garbage) per page.
            reuseItems: true
            delegate: Item {
                required property var modelData
                required property int index
                width: list.width; height: 45
                Rectangle { anchors.fill: parent; anchors.bottomMargin: 1; color: (modelData.selected || index === root.focusIndex) ? Theme.qel.fillSubtle : "transparent" }
                Row {
                    x: 16; width: parent.width - 32; height: 44
                    spacing: 8
                    Item {
                        width: root.showChecks ? 20 : 0; height: parent.height
                        QelCheck { anchors.verticalCenter: parent.verticalCenter; visible: root.showChecks && !modelData.isDir; checked: modelData.selected }
                    }
                    Item {
                        width: 18; height: parent.height
                        QelAssetIcon { anchors.centerIn: parent; visible: modelData.isDir; path: modelData.iconAsset || "assets/icons/filetype/folder.svg"; size: 18; color: Theme.qel.accent }
                        QelFileTypeGlyphView { anchors.centerIn: parent; visible: !modelData.isDir; glyph: modelData.glyph || "sheet"; size: 18; color: Theme.qel.textSecondary }
                    }
                    QelText { width: parent.width - 150 - 80 - 40 - (root.showChecks ? 28 : 0); height: parent.height; text: modelData.name; font.weight: Font.Medium }
                    QelText { width: 150; height: parent.height; text: modelData.modifiedText; color: Theme.qel.textSecondary; font.pixelSize: 12 }
                    QelText { width: 80; height: parent.height; horizontalAlignment: Text.AlignRight; text: modelData.sizeText; color: Theme.qel.textSecondary; font.pixelSize: 12 }
                }
                Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.qel.hairline; visible: index < list.count - 1 }
                EntryClickArea { id: click; anchors.fill: parent; index: parent.index; tapAction: root.tapAction; doubleTapAction: root.doubleTapAction }
                QelFocusRing { target: list; anchors.leftMargin: 2; anchors.rightMargin: 2; anchors.bottomMargin: 1; radius: 6
                    visible: list.activeFocus && index === root.focusIndex }
                // Rows are reused as the list scrolls: a click waiting for its
                // double-click interval belongs to the row it was made on.
                ListView.onPooled: click.cancel()
            }
        }
    }
}
