import QtQuick
import Corvane.Design
import Corvane.Settings

// The local transfer history, split into "Received" and "Sent".
Rectangle {
    id: root
    objectName: "historyScreen"
    property bool inShell: false
    readonly property alias controller: ctl
    readonly property real gutter: width >= 1024 ? 24 : 16
    property bool alive: true
    color: Theme.qel.bg
    Component.onDestruction: alive = false

    HistoryController {
        id: ctl
        onToast: (m) => QelModals.toast(m)
        onResendNeedsTarget: (key) => {
            QelModals.showQelModal(targetPicker, 420, { properties: { targets: ctl.resendTargets() } })
                .then(function(id) { if (typeof id === "string" && id.length > 0 && root.alive) ctl.resend(key, id) })
        }
        onResent: {
            const page = QelNav.pageOf(root)
            if (!page || !page.navigator) return
            if (root.width >= 600) page.navigator.pushRemovingAll("/", { tab: 1 })
            else page.navigator.push("/transfer", undefined)
        }
    }
    Component.onCompleted: ctl.start()
    // The rows carry their texts in the language they were made in; the
    // phone layout keeps this screen while the language changes elsewhere.
    Connections { target: T; function onZhChanged() { ctl.changed() } }

    function nav() { const p = QelNav.pageOf(root); return p ? p.navigator : null }
    function openLive() { const n = nav(); if (n) n.push("/transfer", undefined) }
    function pairAgain(row) {
        const n = nav()
        if (n) n.push("/pairing", { peerId: row.deviceId, peerName: row.peerName })
    }
    function confirmClear() {
        QelModals.confirm(T.t("Clear all local transfer history? This can't be undone.", "清除全部本地传输记录？此操作不可撤销。"),
                          T.t("Close", "关闭"), Theme.qel.danger, T.t("Clear", "清除"), T.t("Clear", "清除"))
            .then(function(ok) { if (ok && root.alive) ctl.clear() })
    }
    function tapRow(row) {
        const n = nav()
        if (row.status === "failed") { if (n) n.push("/error", row.errorCode.length > 0 ? row.errorCode : "E_TRANSFER_FAILED"); return }
        if (root.inShell) { if (row.opensBatch && n) n.push("/history-batch", ctl.batchArgument(row.key)); return }
        if (row.expandable) ctl.toggleExpand(row.key)
    }

    Component {
        id: targetPicker
        Rectangle {
            property var modal: null
            property var targets: []
            color: Theme.qelCard; radius: Theme.dialog.radius
            border.width: 1; border.color: Theme.qel.hairline
            implicitHeight: pickCol.height + 48
            Column {
                id: pickCol
                x: 24; y: 24; width: parent.width - 48; spacing: 8
                QelText { text: T.t("Send again to", "重新发送到"); font.pixelSize: 18; font.weight: Font.Bold }
                QelText { visible: targets.length === 0; width: parent.width; wrapMode: Text.Wrap; color: Theme.qel.textSecondary; text: T.t("No trusted devices yet", "暂无已信任设备") }
                Repeater {
                    model: targets
                    SettingsNavCard { required property var modelData; title: modelData.name; chevron: true; action: function() { if (modal) modal.close(modelData.id) } }
                }
                QelSecondaryButton { label: T.t("Close", "关闭"); action: function() { if (modal) modal.close(undefined) } }
            }
        }
    }

    QelPageHeader {
        id: header
        width: parent.width
        visible: root.inShell
        height: visible ? implicitHeight : 0
        title: T.t("Transfer history", "传输历史")
        subtitle: T.t("Local transfer history", "本地传输记录")
        actions: [
            QelHeaderIconButton {
                objectName: "historyClear"
                visible: ctl.hasEntries
                icon: "assets/icons/ui/trash.svg"
                tooltip: T.t("Clear history", "清除记录"); semanticLabel: tooltip
                action: function() { root.confirmClear() }
            }
        ]
    }
    QelAppBar {
        id: bar
        visible: !root.inShell
        height: visible ? implicitHeight : 0
        y: header.height
        title: T.t("History", "历史")
        centerTitle: true
        hideLeading: true
        actions: [ QelAppBarTextAction { visible: ctl.hasEntries; label: T.t("Clear", "清除"); action: function() { root.confirmClear() } } ]
    }
    // With nothing recorded yet a running (or paused) transfer still shows,
    // above the empty state.
    HistoryLiveTile {
        id: emptyLive
        objectName: "liveTileAlone"
        x: root.gutter; y: header.height + bar.height + 8
        width: root.width - 2 * root.gutter
        info: ctl.hasEntries ? ({}) : ctl.liveTile
        open: root.openLive
    }
    EmptyState {
        objectName: "historyEmpty"
        visible: !ctl.hasEntries
        width: Math.min(parent.width - 48, 420)
        anchors.centerIn: parent
        anchors.verticalCenterOffset: emptyLive.height / 2
        icon: "history"
        title: T.t("No transfers yet", "暂无传输记录")
        message: T.t("Completed transfers will show up here.", "完成传输后会显示在此。")
        primaryLabel: T.t("Send files", "发送文件")
        primaryAction: function() { const n = root.nav(); if (n) n.pushRemovingAll("/", 0) }
    }
    Row {
        id: segments
        visible: ctl.hasEntries
        x: root.gutter; y: header.height + bar.height + 8
        spacing: 8
        QelFilterChip { objectName: "segmentReceived"; label: T.t("Received", "接收"); selected: ctl.segment === 0; action: function() { ctl.segment = 0 } }
        QelFilterChip { objectName: "segmentSent"; label: T.t("Sent", "发送"); selected: ctl.segment === 1; action: function() { ctl.segment = 1 } }
    }
    QelHeaderIconButton {
        objectName: "historyClearNarrow"
        visible: !root.inShell && ctl.hasEntries
        anchors.right: parent.right; anchors.rightMargin: root.gutter
        anchors.verticalCenter: segments.verticalCenter
        icon: "assets/icons/ui/trash.svg"
        tooltip: T.t("Clear history", "清除记录"); semanticLabel: tooltip
        action: function() { root.confirmClear() }
    }
    ListView {
        id: list
        objectName: "historyList"
        visible: ctl.hasEntries
        x: root.gutter
        y: segments.y + segments.height + 12
        width: root.width - 2 * root.gutter
        height: root.height - y - 12
        clip: true
        spacing: 8
        model: ctl.rows
        header: Column {
            width: list.width
            spacing: 8
            Item {
                visible: root.inShell
                width: parent.width; height: visible ? 24 : 0
                // Over the rows' columns: a row's content sits 12 in from its
                // left edge and 16 short of its right one.
                QelText { objectName: "fileHeader"; x: 12 + 48; text: T.t("File", "文件"); font.pixelSize: 12; color: Theme.qel.textSecondary }
                QelText { objectName: "statusHeader"; x: parent.width - 16 - 300; text: T.t("Status", "状态"); font.pixelSize: 12; color: Theme.qel.textSecondary }
            }
            HistoryLiveTile { objectName: "liveTile"; width: parent.width; info: ctl.liveTile; open: root.openLive }
            QelText {
                visible: list.count === 0
                width: parent.width; height: visible ? 120 : 0
                horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
                text: T.t("No transfers yet", "暂无传输记录"); color: Theme.qel.textSecondary
            }
        }
        delegate: Column {
            id: rowItem
            required property var modelData
            // The form, held by the row itself: while the screen is torn down
            // its id is gone before the rows' bindings stop running.
            readonly property bool shell: root ? root.inShell : false
            width: list.width
            spacing: 4
            // What happened, in words: who canceled or declined, or that the
            // receiver would not take it. The desktop form has no second line
            // to count the files that failed in a batch that completed.
            readonly property int failedFiles: modelData.failedFiles
            readonly property string statusText: modelData.status === "success"
                                                 ? (!rowItem.shell ? T.t("Success", "成功")
                                                    : failedFiles > 0 ? T.t("Completed · %1 failed", "已完成 · 失败 %1").arg(failedFiles)
                                                    : T.t("Completed", "已完成"))
                                               : modelData.hint.length === 0 ? modelData.outcomeLabel : modelData.outcomeBrief
            readonly property color statusColor: modelData.status === "success" && failedFiles > 0 ? Theme.qel.warning
                                               : modelData.status === "success" ? Theme.qel.success
                                               : modelData.status === "failed" || modelData.outcome === "refusedUntrusted" ? Theme.qel.danger
                                               : modelData.outcome === "notAccepted" ? Theme.qel.warning : Theme.qel.textSecondary
            readonly property bool hinted: modelData.hint.length > 0
            // Desktop form: glyph, name, status, time in columns under the
            // header. Narrow form: the peer with the status on the first line,
            // direction and details on the second, the time at the right.
            QelCardRow {
                objectName: "historyRow"
                width: parent.width; height: rowItem.hinted ? 84 : 64
                action: function() { root.tapRow(rowItem.modelData) }
                QelIconChip {
                    anchors.verticalCenter: parent.verticalCenter
                    QelFileTypeGlyphView { glyph: rowItem.modelData.glyph; size: 18; color: Theme.qel.textSecondary }
                }
                Column {
                    id: textCol
                    x: 48; anchors.verticalCenter: parent.verticalCenter
                    width: (rowItem.shell ? parent.width - 300 : timeText.x) - x - 12
                    spacing: 2
                    Row {
                        spacing: 8
                        QelText {
                            id: nameText
                            objectName: "historyRowTitle"
                            text: rowItem.shell ? rowItem.modelData.name : rowItem.modelData.peerName
                            font.weight: Font.Medium
                            width: Math.min(implicitWidth, textCol.width - (countChip.visible ? countChip.width + 8 : 0)
                                                           - (rowItem.shell ? 0 : statusRow.width + 8))
                        }
                        Rectangle {
                            id: countChip
                            visible: rowItem.shell && rowItem.modelData.showCountChip
                            anchors.verticalCenter: parent.verticalCenter
                            width: chip.implicitWidth + 12; height: 20; radius: 10; color: Theme.qel.fillSubtle
                            QelText { id: chip; anchors.centerIn: parent; font.pixelSize: 11; text: rowItem.modelData.fileCount + T.t(" files", " 个文件") }
                        }
                    }
                    QelText {
                        visible: !rowItem.shell
                        width: parent.width
                        text: rowItem.modelData.direction + " · " + rowItem.modelData.details
                        font.pixelSize: 12; color: Theme.qel.textSecondary
                    }
                    QelText {
                        objectName: "historyHint"
                        visible: rowItem.hinted
                        width: parent.width; elide: Text.ElideRight
                        text: rowItem.modelData.hint
                        font.pixelSize: 12; color: Theme.qel.textSecondary
                    }
                }
                Row {
                    id: statusRow
                    x: rowItem.shell ? parent.width - 300 : textCol.x + nameText.width + 8
                    y: rowItem.shell ? (parent.height - height) / 2 : textCol.y + (nameText.height - height) / 2
                    spacing: 8
                    QelText { objectName: "historyStatus"; anchors.verticalCenter: parent.verticalCenter; text: rowItem.statusText; color: rowItem.statusColor; font.pixelSize: rowItem.shell ? 14 : 12
                        width: Math.min(implicitWidth, rowItem.shell ? 300 - 90 - 12 - (pairAgain.visible ? pairAgain.width + 8 : 0) : implicitWidth); elide: Text.ElideRight }
                    QelAppBarTextAction {
                        id: pairAgain
                        objectName: "historyPairAgain"
                        anchors.verticalCenter: parent.verticalCenter
                        visible: rowItem.modelData.canPairAgain
                        label: T.t("Pair again", "重新配对")
                        action: function() { root.pairAgain(rowItem.modelData) }
                    }
                    QelAppBarTextAction {
                        objectName: "historyResend"
                        anchors.verticalCenter: parent.verticalCenter
                        visible: rowItem.modelData.canResend
                        label: T.t("Resend", "重新发送")
                        action: function() { ctl.resend(rowItem.modelData.key, "") }
                    }
                }
                QelText {
                    id: timeText
                    anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
                    width: rowItem.shell ? 90 : implicitWidth
                    horizontalAlignment: Text.AlignRight
                    text: rowItem.modelData.timeLabel; color: Theme.qel.textSecondary; font.pixelSize: 12
                }
            }
            Rectangle {
                id: filesBox
                objectName: "historyFiles"
                visible: !rowItem.shell && rowItem.modelData.expanded && rowItem.modelData.names.length > 0
                width: parent.width; height: visible ? filesCol.height + 24 : 0; radius: 12
                color: Theme.qel.fillSubtle
                Column {
                    id: filesCol
                    x: 16; y: 12; width: parent.width - 32; spacing: 6
                    QelText { text: T.t("Files", "文件列表"); font.weight: Font.DemiBold }
                    // Only an open list makes its rows: a batch of thousands
                    // of names costs nothing while its row is closed.
                    Repeater {
                        model: filesBox.visible ? rowItem.modelData.names : []
                        Row {
                            required property var modelData
                            spacing: 8
                            QelFileTypeGlyphView { glyph: modelData.glyph; size: 16; color: Theme.qel.textSecondary }
                            QelText { text: modelData.name; font.pixelSize: 12 }
                        }
                    }
                }
            }
        }
    }
}
