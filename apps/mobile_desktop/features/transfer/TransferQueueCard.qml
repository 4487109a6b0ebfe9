import QtQuick
import Corvane.Design
import Corvane.Transfer

// The transfer centre's queue card: wide (desktop) or narrow (tablet, six rows).
Rectangle {
    id: card
    // The rows to list (a TransferRowModel), with their counts.
    property TransferRowModel rows: null
    readonly property int rowCount: rows ? rows.count : 0
    property bool wide: true
    property string total: "0 B"
    property string speed: "—"
    property bool inbound: false
    // How a canceled batch ended: in full for the row's second line, in brief
    // for its status.
    property string endedLabel: ""
    property string endedBrief: ""
    // The send failed and the engine tries it again.
    property bool retrying: false
    property list<Item> actions
    property var preview: null
    // The footer counts what the card lists: an empty card totals nothing,
    // whatever the last batch left in the snapshot.
    readonly property string shownTotal: rowCount > 0 ? total : "0 B"
    readonly property string shownSpeed: rowCount > 0 ? speed : "—"
    readonly property int failedRows: rows ? rows.failedCount : 0
    readonly property int waitingRows: rows ? rows.waitingCount : 0
    readonly property int doneRows: rows ? rows.doneCount : 0
    readonly property int pausedRows: rows ? rows.pausedCount : 0
    // Back to the first row, as a card made anew.
    function toTop() {
        list.currentIndex = rowCount > 0 ? 0 : -1
        list.positionViewAtBeginning()
    }
    radius: 12
    color: Theme.qelCard; border.width: Theme.qelCardHairline ? 1 : 0; border.color: Theme.qel.hairline
    clip: true

    Item {
        id: header
        x: 16; y: 12; width: parent.width - 32; height: 28
        Row { anchors.verticalCenter: parent.verticalCenter; spacing: 12
            QelText { objectName: "queueTitle"; text: T.zh ? "文件队列 · " + card.rowCount + " 项" : "File queue · " + card.rowCount; font.weight: Font.DemiBold }
            QelText { color: Theme.qel.warning; font.pixelSize: 12
                text: card.wide ? (T.zh ? "按大小排序 · 失败 " + card.failedRows + " · 等待 " + card.waitingRows : "Sort by size · Failed " + card.failedRows + " · Waiting " + card.waitingRows)
                                : (T.zh ? "失败 " + card.failedRows + " · 等待 " + card.waitingRows : "Failed " + card.failedRows + " · Waiting " + card.waitingRows) } }
        Row { anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; spacing: 8; children: card.actions }
    }
    Column {
        visible: card.rowCount === 0
        anchors.centerIn: parent; spacing: 8
        QelUiIcon { anchors.horizontalCenter: parent.horizontalCenter; name: "history"; size: 32; color: Theme.qel.textSecondary; opacity: 0.55 }
        QelText { text: T.t("No transfers yet", "暂无传输记录"); color: Theme.qel.textSecondary }
    }
    // One Tab stop for the list: Tab reaches the current row, the arrows move
    // between rows, the next Tab leaves; Enter opens a received file. The
    ListView {
        id: list
        objectName: "queueList"
        visible: card.rowCount > 0
        x: 8; y: header.y + header.height + 8
        width: parent.width - 16; height: footer.y - y - 4
        clip: true
        // The rows' model: a new reading changes only the rows that differ
        // and adds new ones at the end, so the list keeps its delegates, the
        // current row and the keyboard focus. Each row reads its own values.
        model: card.rows
        onCurrentIndexChanged: if (activeFocus && currentItem) currentItem.press.forceActiveFocus(Qt.TabFocusReason)
        delegate: Item {
            id: row
            required property int index
            // Read once per change of the rows, not per property.
            readonly property var modelData: card.rows.at(index, card.rows.revision)
            readonly property string name: modelData.name
            readonly property string kind: modelData.kind
            readonly property real progress: modelData.progress
            readonly property string path: modelData.path
            readonly property string glyph: modelData.glyph
            readonly property bool opens: kind === "done" && path.length > 0 && !!card.preview
            readonly property alias press: press
            width: list.width; height: 60
            Rectangle { anchors.fill: parent; radius: 8; color: press.hovered && row.opens ? Theme.hover : "transparent" }
            QelIconChip { id: chip; x: 8; anchors.verticalCenter: parent.verticalCenter; fill: Theme.light ? Theme.qel.surface : Theme.qel.surfaceRaised
                QelFileTypeGlyphView { glyph: row.glyph; size: 18; color: Theme.qel.text } }
            Column { x: chip.x + chip.width + 12; anchors.verticalCenter: parent.verticalCenter; width: parent.width - x - rowStatus.width - 16; spacing: 4
                QelText { width: parent.width; text: row.name }
                QelText { width: parent.width; text: TransferLabels.rowLine(row, card.inbound, card.endedLabel, card.retrying); font.pixelSize: 11; color: Theme.qel.textSecondary }
                TransferProgressBar { width: parent.width; barHeight: 4; value: row.progress; color: TransferLabels.barColor(row.kind) } }
            // One width for every row, so that the bars line up; the wide form's
            // statuses ("Paused · Resume") need more.
            QelText { id: rowStatus; anchors.right: parent.right; anchors.rightMargin: 8; anchors.verticalCenter: parent.verticalCenter
                width: card.wide ? 124 : 88; horizontalAlignment: Text.AlignRight
                objectName: "rowStatus"; elide: Text.ElideRight
                text: TransferLabels.status(row, card.wide, card.endedBrief, card.inbound, card.retrying); color: TransferLabels.color(row.kind); font.pixelSize: 12; font.weight: Font.DemiBold }
            QelFocusArea {
                id: press
                objectName: "queueRowPress"
                anchors.fill: parent
                radius: 8
                // Kept while focused: the focus moves to the new current row after.
                activeFocusOnTab: row.ListView.isCurrentItem || activeFocus
                accessibleName: row.name + ", " + TransferLabels.status(row, card.wide, card.endedBrief, card.inbound, card.retrying)
                Accessible.role: row.opens ? Accessible.Button : Accessible.ListItem
                action: row.opens ? function() { card.preview(row.path) } : null
                onActiveFocusChanged: if (activeFocus) list.currentIndex = row.index
            }
        }
    }
    Rectangle { x: 0; y: footer.y - 1; width: parent.width; height: 1; color: Theme.qel.hairline }
    Item {
        id: footer
        x: 16; y: parent.height - 36; width: parent.width - 32; height: 36
        QelText { anchors.verticalCenter: parent.verticalCenter; font.pixelSize: 12; color: Theme.qel.textSecondary; width: parent.width - totalText.width - 12
            text: (T.zh ? "已完成 " + card.doneRows + " · 失败 " + card.failedRows + " · 已暂停 " + card.pausedRows
                        : "Done " + card.doneRows + " · Failed " + card.failedRows + " · Paused " + card.pausedRows)
                  + (card.wide ? "" : (T.zh ? " · 等待 " + card.waitingRows : " · Waiting " + card.waitingRows)) }
        QelText { id: totalText; objectName: "queueTotal"; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; font.pixelSize: 12; color: Theme.qel.textSecondary
            text: card.wide ? (T.zh ? "总计 " + card.shownTotal + " · 平均 " + card.shownSpeed : "Total " + card.shownTotal + " · avg " + card.shownSpeed)
                            : (T.zh ? "总计 " + card.shownTotal : "Total " + card.shownTotal) }
    }
}
