import QtQuick
import Corvane.Design
import Corvane.Context
import Corvane.Transfer

// File by file: the current batch and the batches queued behind it.
Rectangle {
    id: root
    color: Theme.qel.bg
    readonly property var session: AppContext.engineSession
    property alias view: tv
    TransferView { id: tv; source: root.session ? root.session : null }
    TransferActions { id: actions }
    // Rows and counts from the view, derived once per snapshot.
    readonly property TransferRowModel rows: tv.queueModel
    readonly property int doneRows: rows.doneCount

    function statusText(r) {
        switch (r.kind) {
        case "active": return tv.retrying ? T.t("Trying again", "正在重试") : Math.round(r.progress * 100) + "%"
        case "waiting": return T.zh ? "等待中 · 第 " + r.position + " 位" : "Waiting · #" + r.position
        case "done": return T.t("Done", "已完成")
        // Only the sender can try a file again.
        // A file that failed in a batch that completed failed on its own.
        case "failed": return tv.inbound ? (tv.outcome.length > 0 && tv.outcome !== "completed" ? tv.outcomeLabel(T.zh) : T.t("Failed", "失败"))
                                         : T.t("Failed · tap to retry", "失败 · 点击重试")
        case "paused": return T.t("Paused", "已暂停")
        case "canceled": return tv.outcome.length > 0 ? tv.outcomeLabel(T.zh) : T.t("Canceled", "已取消")
        }
        return ""
    }

    QelAppBar { id: bar; title: T.t("File queue", "文件队列") }
    Item {
        id: header
        anchors.top: bar.bottom; x: 16; width: parent.width - 32; height: 36
        QelText { objectName: "queueHeader"; anchors.verticalCenter: parent.verticalCenter
            text: T.zh ? "共 " + root.rows.count + " 个文件 · " + tv.totalText : root.rows.count + " files · " + tv.totalText }
        QelText { objectName: "queueDone"; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; color: Theme.qel.success
            text: T.zh ? "已完成 " + root.doneRows : root.doneRows + " done" }
    }
    QelText { visible: root.rows.count === 0; anchors.centerIn: parent; text: T.t("Waiting", "等待中"); color: Theme.qel.textSecondary }
    // One Tab stop for the whole list: Tab reaches the current row (and the
    // actions on it), the arrows move between rows, the next Tab leaves.
    // The rows' model changes only the rows that differ, so that a new reading
    // keeps the current row and the keyboard focus; each row reads its own.
    ListView {
        id: list
        objectName: "queueRows"
        anchors.top: header.bottom; anchors.bottom: parent.bottom; x: 16; width: parent.width - 32
        spacing: 8; clip: true
        model: root.rows
        onCurrentIndexChanged: if (activeFocus && currentItem) currentItem.press.forceActiveFocus(Qt.TabFocusReason)
        delegate: Rectangle {
            id: row
            required property int index
            readonly property var modelData: root.rows.at(index, root.rows.revision)
            readonly property string name: modelData.name
            readonly property string kind: modelData.kind
            readonly property real progress: modelData.progress
            readonly property int position: modelData.position
            readonly property string glyph: modelData.glyph
            readonly property bool current: ListView.isCurrentItem
            readonly property alias press: press
            width: ListView.view.width
            height: body.height + 24
            radius: 12
            color: Theme.qelCard
            border.width: 1
            border.color: kind === "active" ? Theme.qel.accent : kind === "failed" ? Theme.qel.danger : Theme.qel.hairline
            QelFocusArea {
                id: press
                objectName: "queueRowPress"
                anchors.fill: parent
                radius: 12
                // Inside the row's own border, which is accent already on the
                // active row.
                ringOffset: -3
                activeFocusOnTab: row.current || activeFocus
                accessibleName: row.name + ", " + root.statusText(row)
                // Only the sender can try a file again.
                readonly property bool retries: row.kind === "failed" && !tv.inbound
                Accessible.role: retries ? Accessible.Button : Accessible.ListItem
                action: retries ? function() { actions.retry() } : null
                onActiveFocusChanged: if (activeFocus) list.currentIndex = row.index
            }
            Column {
                id: body
                x: 12; y: 12; width: parent.width - 24; spacing: 8
                Item { width: parent.width; height: 40
                    QelIconChip { id: chip; anchors.verticalCenter: parent.verticalCenter
                        QelFileTypeGlyphView { glyph: row.glyph; size: 18; color: Theme.qel.text } }
                    Column { x: chip.width + 12; anchors.verticalCenter: parent.verticalCenter; width: parent.width - x - status.width - 12
                        QelText { width: parent.width; text: row.name }
                        QelText { width: parent.width; text: TransferLabels.direction(tv.inbound); font.pixelSize: 11; color: Theme.qel.textSecondary } }
                    QelText { id: status; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
                        text: root.statusText(row); font.weight: row.kind === "active" ? Font.Bold : Font.Medium
                        color: row.kind === "waiting" ? Theme.qel.textSecondary : TransferLabels.color(row.kind) } }
                TransferProgressBar { visible: row.kind === "active" || row.kind === "done"; width: parent.width; barHeight: 4; value: row.progress
                    color: row.kind === "done" ? Theme.qel.success : Theme.qel.accent }
                QelText { visible: row.kind === "active"; width: parent.width; font.pixelSize: 12; color: Theme.qel.textSecondary
                    text: T.zh ? "分片 " + tv.chunkDone + "/" + tv.chunkTotal + " · " + tv.queueSpeed + " · 剩余 " + tv.queueEta
                               : "Chunk " + tv.chunkDone + "/" + tv.chunkTotal + " · " + tv.queueSpeed + " · " + tv.queueEta + " left" }
                Item { visible: row.kind === "active"; width: parent.width; height: 32
                    // These act on the whole transfer, not on this one file.
                    QelAppBarTextAction { objectName: "queuePause"; activeFocusOnTab: row.current || activeFocus
                        label: T.t("Pause transfer", "暂停整个传输"); action: function() { actions.pause() } }
                    QelAppBarTextAction { objectName: "queueCancel"; activeFocusOnTab: row.current || activeFocus
                        anchors.right: parent.right; label: T.t("Cancel transfer", "取消整个传输"); color: Theme.qel.danger
                        action: function() { TransferLabels.confirmCancel(function() { actions.cancel() }) } } }
            }
        }
    }
}
