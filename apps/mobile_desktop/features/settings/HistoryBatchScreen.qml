import QtQuick
import Corvane.Design
import Corvane.Settings

// The files of one recorded batch as a small read-only browser.
Rectangle {
    id: root
    objectName: "historyBatchScreen"
    property var entry: null
    property bool grid: false
    property int focusIdx: -1
    readonly property alias controller: ctl
    color: Theme.qel.bg
    HistoryBatchController {
        id: ctl
        names: root.entry && root.entry.names ? root.entry.names : []
        endedAt: root.entry && root.entry.endedAt ? root.entry.endedAt : new Date()
        onChanged: root.focusIdx = -1
    }
    QelAppBar { id: bar; title: T.t("Transfer batch", "传输批次") }
    Row {
        id: toolbar
        x: 16; y: bar.height + 8; height: 36
        spacing: 8
        QelHeaderIconButton { objectName: "batchBack"; icon: "assets/icons/ui/chevron-left.svg"; tooltip: T.t("Back", "返回"); semanticLabel: tooltip; action: ctl.canGoBack ? function() { ctl.goBack() } : null }
        QelHeaderIconButton { objectName: "batchForward"; icon: "assets/icons/ui/chevron-right.svg"; tooltip: T.t("Forward", "前进"); semanticLabel: tooltip; action: ctl.canGoForward ? function() { ctl.goForward() } : null }
        Repeater {
            model: ctl.crumbs
            Row {
                required property var modelData
                required property int index
                spacing: 4
                QelText { visible: index > 0; text: "›"; color: Theme.qel.textSecondary; anchors.verticalCenter: parent.verticalCenter }
                QelAppBarTextAction {
                    anchors.verticalCenter: parent.verticalCenter
                    label: index === 0 ? T.t("Transfer batch", "传输批次") : modelData.label
                    color: modelData.key !== undefined && modelData.key !== null ? Theme.qel.accent : Theme.qel.text
                    action: (modelData.key !== undefined && modelData.key !== null) ? function() { ctl.jumpTo(modelData.key) } : null
                }
            }
        }
    }
    Row {
        anchors.right: parent.right; anchors.rightMargin: 16
        y: toolbar.y; spacing: 8
        QelSearchBar { width: 220; hint: T.t("Search", "搜索"); changed: function(t) { ctl.query = t } }
        QelHeaderIconButton { icon: root.grid ? "assets/icons/ui/view-list.svg" : "assets/icons/ui/view-grid.svg"; tooltip: T.t("View", "视图"); semanticLabel: tooltip; action: function() { root.grid = !root.grid } }
    }
    Item {
        id: content
        x: 16; y: toolbar.y + toolbar.height + 12
        width: root.width - 32; height: root.height - y - 16
        QelText {
            visible: ctl.empty || ctl.entryCount === 0
            anchors.centerIn: parent
            color: Theme.qel.textSecondary
            text: !ctl.empty && ctl.query.length > 0 ? T.t("No matching files", "没有找到匹配的文件") : T.t("No transfers yet", "暂无传输记录")
        }
        // Each heading starts where its column does.
        Item {
            id: listHeader
            visible: !root.grid && !ctl.empty
            width: parent.width; height: 28
            function arrow(key) { return ctl.sortKey === key ? (ctl.sortAscending ? " ↑" : " ↓") : "" }
            QelAppBarTextAction { x: 32; anchors.verticalCenter: parent.verticalCenter; label: T.t("Name", "名称") + listHeader.arrow("name"); color: Theme.qel.textSecondary; action: function() { ctl.sortBy("name") } }
            QelAppBarTextAction { x: parent.width * 0.6 - 4; anchors.verticalCenter: parent.verticalCenter; label: T.t("Modified", "修改时间") + listHeader.arrow("modified"); color: Theme.qel.textSecondary; action: function() { ctl.sortBy("modified") } }
            QelAppBarTextAction { x: parent.width * 0.85 - 4; anchors.verticalCenter: parent.verticalCenter; label: T.t("Size", "大小") + listHeader.arrow("size"); color: Theme.qel.textSecondary; action: function() { ctl.sortBy("size") } }
        }
        GridView {
            id: view
            objectName: "batchEntries"
            visible: !ctl.empty
            y: root.grid ? 0 : listHeader.height
            width: parent.width; height: parent.height - y
            clip: true
            cellWidth: root.grid ? 120 : width
            cellHeight: root.grid ? 110 : 40
            model: ctl.entryModel
            // One Tab stop for all rows: the arrows move within the view,
            // Enter opens a folder, Backspace goes back up.
            activeFocusOnTab: count > 0
            Accessible.role: Accessible.List
            readonly property int columns: root.grid ? Math.max(1, Math.floor(width / cellWidth)) : 1
            Keys.onPressed: (e) => {
                if ((e.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)) !== 0) return
                const f = root.focusIdx
                const page = Math.max(1, Math.floor(height / cellHeight) - 1) * columns
                let to = -1
                if (e.key === Qt.Key_Down) to = f < 0 ? 0 : f + columns
                else if (e.key === Qt.Key_Up) to = f < 0 ? 0 : f - columns
                else if (e.key === Qt.Key_Right && root.grid) to = f + 1
                else if (e.key === Qt.Key_Left && root.grid) to = f - 1
                else if (e.key === Qt.Key_PageDown) to = f + page
                else if (e.key === Qt.Key_PageUp) to = f - page
                else if (e.key === Qt.Key_Home) to = 0
                else if (e.key === Qt.Key_End) to = count - 1
                else if (e.key === Qt.Key_Return || e.key === Qt.Key_Enter) {
                    if (f >= 0) ctl.enter(f)
                    e.accepted = true
                    return
                } else if (e.key === Qt.Key_Backspace) {
                    if (ctl.canGoBack) ctl.goBack()
                    e.accepted = true
                    return
                } else return
                e.accepted = true
                if (count === 0) return
                to = Math.max(0, Math.min(count - 1, to))
                root.focusIdx = to
                positionViewAtIndex(to, GridView.Contain)
            }
            delegate: Rectangle {
                required property var modelData
                required property int index
                width: view.cellWidth - (root.grid ? 8 : 0); height: view.cellHeight - 4
                radius: 8
                color: index === root.focusIdx ? Theme.qel.fillSubtle : "transparent"
                border.width: index === root.focusIdx ? 1 : 0; border.color: Theme.qel.accent
                MouseArea {
                    anchors.fill: parent
                    onClicked: { root.focusIdx = index; view.forceActiveFocus() }
                    onDoubleClicked: ctl.enter(index)
                }
                QelFileTypeGlyphView {
                    visible: !modelData.folder
                    x: root.grid ? (parent.width - 40) / 2 : 8; y: root.grid ? 12 : (parent.height - 20) / 2
                    size: root.grid ? 40 : 20; glyph: modelData.glyph; color: Theme.qel.textSecondary
                }
                QelUiIcon {
                    visible: modelData.folder
                    x: root.grid ? (parent.width - 40) / 2 : 8; y: root.grid ? 12 : (parent.height - 20) / 2
                    size: root.grid ? 40 : 20; name: "folder"; color: Theme.qel.accent
                }
                QelText {
                    x: root.grid ? 4 : 36; y: root.grid ? 64 : (parent.height - height) / 2
                    width: root.grid ? parent.width - 8 : parent.width * 0.6 - 36
                    horizontalAlignment: root.grid ? Text.AlignHCenter : Text.AlignLeft
                    text: modelData.name
                }
                QelText {
                    visible: !root.grid
                    x: parent.width * 0.6; anchors.verticalCenter: parent.verticalCenter
                    text: Qt.formatDateTime(modelData.modified, "yyyy-MM-dd HH:mm"); color: Theme.qel.textSecondary; font.pixelSize: 12
                }
            }
        }
    }
}
